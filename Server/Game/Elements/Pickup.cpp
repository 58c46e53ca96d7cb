// Pickups: a model at a position; they take their own stream distances.
#include "Pickup.h"
#include "Engine/TavrinStream.h"

using namespace Tavrin3D;

CServerPickup::CServerPickup(CGTAServerManager* pManager)
	: CNetObject(pManager, ELEMENT_TYPE_PICKUP), m_iModel(0), m_uiPickupType(DEFAULT_PICKUP_TYPE), m_uiPickupValue(0)
{
	// Pickups seek no syncer and send no sync; the create packet is the only body this class
	// writes.
	SetFlag(tNetObjectFlags::FIND_SYNCER, false);
	SetFlag(tNetObjectFlags::SEND_SYNC, false);
	SetFlag(tNetObjectFlags::DISTANCE_STREAMING, true);
	// Without a manager the stream distances stay at the values the base class gives them.
	if (pManager)
	{
		SetStreamInDistance(pManager->GetPickupStreamInDistance());
		SetStreamOutDistance(pManager->GetPickupStreamOutDistance());
	}
}

ReflectedClass* CServerPickup::GetReflectedClass()
{
	CGTAServerManager* pManager = static_cast<CGTAServerManager*>(GetManager());
	// Before the game classes exist the element is a plain Element.
	ReflectedClass* pClass = pManager ? pManager->GetClass(GTA_CLASS_PICKUP) : nullptr;
	return pClass ? pClass : CNetObject::GetReflectedClass();
}

bool CServerPickup::SetPosition(const CVector3D& vecPosition)
{
	// Always accepted; the position is not checked here, while ReadCreatePacket rejects one that
	// fails IsValidPosition.
	m_vecPosition = vecPosition;
	NoteMoved();
	return true;
}

bool CServerPickup::GetPosition(CVector3D& vecPosition)
{
	vecPosition = m_vecPosition;
	return true;
}

bool CServerPickup::ReadCreatePacket(Stream* pStream)
{
	if (!CNetObject::ReadCreatePacket(pStream))
		return false;
	CBinaryReader reader(pStream);
	CVector3D vecPosition;
	int32_t iModel = 0;
	uint8_t ucType = 0;
	uint32_t uiValue = 0;
	// Every field is read into locals first, so a short packet or a rejected position leaves the
	// pickup unchanged. The order is position, model, type byte, then value.
	if (!reader.ReadVector3D(&vecPosition) || !IsValidPosition(vecPosition) || !reader.ReadInt32(&iModel) ||
		!reader.ReadUInt8(&ucType) || !reader.ReadUInt32(&uiValue))
		return false;
	m_vecPosition = vecPosition;
	NoteMoved();
	m_iModel = iModel;
	// The type arrives as a single byte; a larger type can only come from SetPickupType.
	m_uiPickupType = ucType;
	m_uiPickupValue = uiValue;
	return true;
}

bool CServerPickup::WriteCreatePacket(Stream* pStream)
{
	CBinaryWriter writer(pStream);
	// The cast keeps the low 8 bits of the type, so a type of 258 goes out as 2.
	return CNetObject::WriteCreatePacket(pStream) && writer.WriteVector3D(m_vecPosition) && writer.WriteInt32(m_iModel) &&
		writer.WriteUInt8((uint8_t)m_uiPickupType) && writer.WriteUInt32(m_uiPickupValue);
}
