// Blips: a radar marker at a position or on its parent element.
#include "Blip.h"
#include "Engine/TavrinStream.h"
#include "Engine/TavrinTime.h"

using namespace Tavrin3D;

CServerBlip::CServerBlip(CGTAServerManager* pManager)
	: CNetObject(pManager, ELEMENT_TYPE_BLIP), m_ucBlipFlags(BLIP_FLAG_DISPLAY0), m_ucSize(3), m_uiIconOrColour(0x00FF00FF)
{
	// The blip sends its sync without a client being sought to sync it, is streamed by distance,
	// and is synced only while it has no parent.
	SetFlag(tNetObjectFlags::FIND_SYNCER, false);
	SetFlag(tNetObjectFlags::SEND_SYNC, true);
	SetFlag(tNetObjectFlags::DISTANCE_STREAMING, true);
	SetFlag(tNetObjectFlags::ONLY_SYNC_IF_DETACHED, true);
	// Without a manager the stream distances keep the element's own defaults.
	if (pManager)
	{
		SetStreamInDistance(pManager->GetStreamInDistance());
		SetStreamOutDistance(pManager->GetStreamOutDistance());
	}
}

ReflectedClass* CServerBlip::GetReflectedClass()
{
	CGTAServerManager* pManager = static_cast<CGTAServerManager*>(GetManager());
	// Before the game classes exist the element is a plain Element.
	ReflectedClass* pClass = pManager ? pManager->GetClass(GTA_CLASS_BLIP) : nullptr;
	return pClass ? pClass : CNetObject::GetReflectedClass();
}

// Icon and colour share one field, and the icon flag tells which one it holds, so each setter sets
// or clears that flag.
void CServerBlip::SetIcon(uint32_t uiIcon)
{
	m_uiIconOrColour = uiIcon;
	SetBlipFlag(BLIP_FLAG_ICON, true);
}

void CServerBlip::SetColour(uint32_t uiColour)
{
	m_uiIconOrColour = uiColour;
	SetBlipFlag(BLIP_FLAG_ICON, false);
}

bool CServerBlip::SetPosition(const CVector3D& vecPosition)
{
	m_vecPosition = vecPosition;
	NoteMoved();
	return true;
}

bool CServerBlip::GetPosition(CVector3D& vecPosition)
{
	// An attached blip reports its parent's position when the parent is transformable and gives
	// one; otherwise it reports its stored position, and the call always succeeds.
	CNetObject* pParent = GetParent();
	if (pParent && pParent->IsType(ELEMENT_TYPE_TRANSFORMABLE) && pParent->GetPosition(vecPosition))
		return true;
	vecPosition = m_vecPosition;
	return true;
}

bool CServerBlip::ReadCreatePacket(Stream* pStream)
{
	if (!CNetObject::ReadCreatePacket(pStream))
		return false;
	CBinaryReader reader(pStream);
	CVector3D vecPosition;
	uint8_t ucFlags = 0, ucSize = 0;
	uint32_t uiIconOrColour = 0;
	// Every field is read into locals first, so a short packet or an invalid position leaves the
	// blip as the base read left it.
	if (!reader.ReadVector3D(&vecPosition) || !IsValidPosition(vecPosition) || !reader.ReadUInt8(&ucFlags) ||
		!reader.ReadUInt8(&ucSize) || !reader.ReadUInt32(&uiIconOrColour))
		return false;
	m_vecPosition = vecPosition;
	NoteMoved();
	m_ucBlipFlags = ucFlags;
	m_ucSize = ucSize;
	m_uiIconOrColour = uiIconOrColour;
	return true;
}

bool CServerBlip::WriteCreatePacket(Stream* pStream)
{
	CVector3D vecPosition;
	// The effective position is written, so an attached blip is sent where its parent is.
	GetPosition(vecPosition);
	CBinaryWriter writer(pStream);
	return CNetObject::WriteCreatePacket(pStream) && writer.WriteVector3D(vecPosition) && writer.WriteUInt8(m_ucBlipFlags) &&
		writer.WriteUInt8(m_ucSize) && writer.WriteUInt32(m_uiIconOrColour);
}

bool CServerBlip::ReadSyncPacket(Stream* pStream)
{
	CNetSyncData* pSyncData = GetNetSyncData();
	// A sync block is read only when the blip has sync data, and a failed block rejects the packet
	// before the position is read.
	if (pSyncData && !pSyncData->ReadSyncBlock(pStream))
		return false;
	CVector3D vecPosition;
	if (!CBinaryReader(pStream).ReadVector3D(&vecPosition) || !IsValidPosition(vecPosition))
		return false;
	// An attached blip is where its parent is.
	if (!GetParent())
	{
		m_vecPosition = vecPosition;
		NoteMoved();
	}
	// The sync time is stamped even for an attached blip, whose position read from the packet is
	// dropped.
	m_uiLastSyncTime = OS::GetTicks();
	return true;
}

bool CServerBlip::WriteSyncPacket(Stream* pStream)
{
	CVector3D vecPosition;
	GetPosition(vecPosition);
	// As with the create packet, the sync carries the effective position, which is the parent's
	// for an attached blip.
	return CNetObject::WriteSyncPacket(pStream) && CBinaryWriter(pStream).WriteVector3D(vecPosition);
}
