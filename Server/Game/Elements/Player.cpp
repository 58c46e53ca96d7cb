// Players: the ped of a client, with the relayed player block of non-IV sync.
#include <cstring>
#include "Player.h"
#include "Vehicle.h"
#include "Engine/TavrinStream.h"
#include "Network/Packet.h"

using namespace Tavrin3D;
using namespace Tavrin3D::ToClient;

// The player block starts with the flag at 1, the second word at 4 and everything else zero.
// WriteSyncPacket sends these values until the first non-IV sync replaces them.
CServerPlayer::CServerPlayer(CGTAServerManager* pManager)
	: CServerPed(pManager, ELEMENT_TYPE_PLAYER), m_usPlayerWord1(0), m_rgucPlayerBlock(), m_uiPlayerDword(0),
	  m_bPlayerFlag(1), m_usPlayerWord2(4)
{
	SetFlag(tNetObjectFlags::ALWAYS_EXIST_FOR_SYNCER, true);
}

ReflectedClass* CServerPlayer::GetReflectedClass()
{
	CGTAServerManager* pManager = GetGTAManager();
	// Before the game classes exist the element is a plain Element.
	ReflectedClass* pClass = pManager ? pManager->GetClass(GTA_CLASS_PLAYER) : nullptr;
	return pClass ? pClass : CNetObject::GetReflectedClass();
}

bool CServerPlayer::SetPosition(const CVector3D& vecPosition)
{
	// The base stores the position, then a packet holding the id and position goes to the clients.
	// The method returns true whatever the base returned.
	CServerEntity::SetPosition(vecPosition);
	Strong<Packet> pPacket = Strong<Packet>::Adopt(new Packet(ELEMENT_PACKET_PLAYER_POSITION));
	CBinaryWriter writer(pPacket);
	writer.WriteInt32(GetId());
	writer.WriteVector3D(vecPosition);
	SendElementPacket(pPacket);
	return true;
}

void CServerPlayer::TakeOverDrivenVehicle()
{
	// Only a ped in seat 0 that is fully inside the vehicle can pass its syncer on to it.
	if (m_ucSeat != 0 || m_VehicleEnteringState != VEHICLE_ENTERING_STATE_INSIDE)
		return;
	CNetMachine* pSyncer = GetSyncer();
	CServerVehicle* pVehicle = GetVehicle();
	// Nothing changes if there is no syncer or vehicle, if the vehicle already has this syncer, if
	// its syncer was forced, or if the manager refuses the turn.
	if (!pSyncer || !pVehicle || pVehicle->GetSyncer() == pSyncer || pVehicle->GetFlag(tNetObjectFlags::FORCED_SYNCER) ||
		!GetManager()->TakeTurnAtSyncing(pSyncer, pVehicle))
		return;
	pVehicle->SetSyncer(pSyncer, false);
}

bool CServerPlayer::ReadSyncPacket(Stream* pStream)
{
	// The ped body and the player block are read whole before anything changes.
	tPedSyncData data;
	if (!ReadPedSyncData(pStream, data))
		return false;
	tPlayerBlock block;
	// Only non-IV sync carries the block, so an IV body ends after the ped data.
	bool bBlock = !IsGTAIV();
	if (bBlock)
	{
		CBinaryReader reader(pStream);
		if (!reader.ReadUInt16(&block.m_usWord1) || !reader.Read(block.m_rgucBlock, PLAYER_BLOCK_SIZE) ||
			!reader.ReadUInt32(&block.m_uiDword) || !reader.ReadUInt8(&block.m_bFlag) || !reader.ReadUInt16(&block.m_usWord2))
			return false;
	}

	// A true result means the ped data changed the vehicle state. Occupancy is then updated and
	// the driven vehicle considered, after the block copy and NoteSyncRead have run.
	bool bVehicleTaken = ApplyPedSyncData(data);
	if (bBlock)
	{
		m_usPlayerWord1 = block.m_usWord1;
		memcpy(m_rgucPlayerBlock, block.m_rgucBlock, PLAYER_BLOCK_SIZE);
		m_uiPlayerDword = block.m_uiDword;
		m_bPlayerFlag = block.m_bFlag;
		m_usPlayerWord2 = block.m_usWord2;
	}
	NoteSyncRead();
	if (bVehicleTaken)
	{
		// Occupancy is updated before the takeover, so the vehicle's seats are current when its
		// syncer may change.
		UpdateOccupancy();
		TakeOverDrivenVehicle();
	}
	return true;
}

bool CServerPlayer::WriteSyncPacket(Stream* pStream)
{
	if (!WritePedSyncData(pStream))
		return false;
	if (IsGTAIV())
		return true;
	CBinaryWriter writer(pStream);
	// Same order as the read: word, 48 block bytes, dword, flag byte, word, which is 57 bytes
	// after the ped body.
	return writer.WriteUInt16(m_usPlayerWord1) && writer.WriteUInt8(m_rgucPlayerBlock, PLAYER_BLOCK_SIZE) &&
		writer.WriteUInt32(m_uiPlayerDword) && writer.WriteUInt8(m_bPlayerFlag) && writer.WriteUInt16(m_usPlayerWord2);
}
