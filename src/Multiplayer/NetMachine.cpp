/*
 * Keeps the state of one machine, builds the packets that tell clients about it, and holds the
 * table of all machines. Changes are broadcast to everyone on the machines channel only when the
 * manager is the server. Each machine packet starts with a count of 1 and the machine index, and
 * the caller appends the fields after them. The player is held as an id, plus a pointer resolved
 * from that id on first use.
 */
#include "Multiplayer/NetMachine.h"
#include "Multiplayer/NetObject.h"
#include "Multiplayer/NetObjectMgr.h"
#include "Multiplayer/PacketsToClient.h"
#include "Network/NetCompatibilityShim.h"

namespace Tavrin3D
{
	using namespace ToClient;

	namespace
	{
		// A machine packet for one machine: u16 1, u32 index.
		Strong<Packet> NewMachinePacket(uint32 id, CNetMachine* pMachine)
		{
			Strong<Packet> pPacket = Strong<Packet>::Adopt(new Packet(id));
			CBinaryWriter writer(pPacket);
			writer.WriteUInt16(1);
			writer.WriteUInt32((uint32)pMachine->GetIndex());
			return pPacket;
		}
	}

	// CNetMachine

	CNetMachine::CNetMachine(CNetObjectMgr* pManager)
		: m_pManager(pManager), m_Peer(), m_uiGame(0), m_iIndex(-1), m_iPlayerId(-1), m_uiPeerData(0),
		  m_bJoined(0), m_bAdministrator(0), m_bConsole(0), m_bObjectStreaming(1)
	{
	}

	CNetMachine::~CNetMachine()
	{
	}

	// A class set on the object wins; otherwise the manager's client class is used, or null
	// without a manager.
	ReflectedClass* CNetMachine::GetReflectedClass()
	{
		if (m_pReflectedClass)
			return m_pReflectedClass;
		return m_pManager ? m_pManager->GetClientClass() : nullptr;
	}

	uint8 CNetMachine::GetFlags() const
	{
		return (uint8)((m_bAdministrator ? FLAG_ADMINISTRATOR : 0) | (m_bConsole ? FLAG_CONSOLE : 0));
	}

	// A failed lookup leaves the pointer null, so the id is looked up again on the next call.
	CNetObject* CNetMachine::GetPlayer()
	{
		if (m_pPlayer)
			return m_pPlayer;
		if (m_iPlayerId < 0 || !m_pManager)
			return nullptr;
		m_pPlayer = m_pManager->GetObjectFromId(m_iPlayerId);
		return m_pPlayer;
	}

	void CNetMachine::SetPlayer(CNetObject* pPlayer)
	{
		// Compared with GetPlayer rather than the raw pointer, so a player known only by id counts
		// as the current one.
		if (pPlayer == GetPlayer())
			return;
		m_pPlayer = pPlayer;
		m_iPlayerId = pPlayer ? pPlayer->GetId() : -1;
		if (pPlayer)
			pPlayer->SetName(m_strName.c_str());

		// Every machine learns this machine's player id; SendPlayer then tells the machine itself
		// which player it is.
		if (m_pManager && m_pManager->IsServer())
		{
			Strong<Packet> pPacket = NewMachinePacket(PACKET_MACHINE_PLAYER, this);
			CBinaryWriter(pPacket).WriteInt32(m_iPlayerId);
			m_pManager->SendEveryonePacket(pPacket, CNetObjectMgr::CHANNEL_MACHINES);
		}
		SendPlayer();
	}

	void CNetMachine::SendPlayer()
	{
		if (!m_pManager || !m_pManager->IsServer() || !IsJoined())
			return;
		int32 iPlayerId = -1;
		CNetObject* pPlayer = GetPlayer();
		// The machine is told -1 until the player has been created for its index.
		if (pPlayer && m_iIndex >= 0 && pPlayer->IsCreatedFor((size_t)m_iIndex))
			iPlayerId = pPlayer->GetId();
		Strong<Packet> pPacket = Strong<Packet>::Adopt(new Packet(PACKET_YOUR_PLAYER));
		CBinaryWriter(pPacket).WriteInt32(iPlayerId);
		SendPacket(pPacket, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, CNetObjectMgr::CHANNEL_MACHINES);
	}

	int32 CNetMachine::GetDimension()
	{
		CNetObject* pPlayer = GetPlayer();
		if (!pPlayer)
			return -1;
		// An attached player counts as being in its parent's dimension; a machine without a player
		// is in dimension -1.
		return pPlayer->GetParent() ? pPlayer->GetParent()->GetDimension() : pPlayer->GetDimension();
	}

	bool CNetMachine::IsObjectOnMyDimension(CNetObject* pObject)
	{
		if (!pObject)
			return false;
		int32 iDimension = pObject->GetParent() ? pObject->GetParent()->GetDimension() : pObject->GetDimension();
		// A machine with no player (-1) matches only objects whose effective dimension is -1.
		return GetDimension() == iDimension;
	}

	void CNetMachine::SendUpdate()
	{
		if (!m_pManager || !m_pManager->IsServer())
			return;
		Strong<Packet> pPacket = NewMachinePacket(PACKET_MACHINE_UPDATE, this);
		CBinaryWriter(pPacket).WriteUInt8(GetFlags());
		m_pManager->SendEveryonePacket(pPacket, CNetObjectMgr::CHANNEL_MACHINES);
	}

	bool CNetMachine::SendPacket(Packet* pPacket, ePacketPriority priority, ePacketFlags flags, uint8 channel)
	{
		// The console, and any machine without a peer or an event sink, is never sent anything.
		if (IsConsole() || !m_Peer || !m_pManager || !m_pManager->GetEventSink())
			return false;
		return m_pManager->GetEventSink()->SendPacket(m_Peer, pPacket, priority, flags, channel);
	}

	void CNetMachine::SendDataPacket(const TChar* szKey)
	{
		if (!m_pManager || !m_pManager->IsServer())
			return;
		Strong<Packet> pPacket = NewMachinePacket(PACKET_MACHINE_DATA, this);
		CBinaryWriter writer(pPacket);
		// The fields are an entry count of 1, then the key, a type byte and the value; a missing
		// key goes out as nil, which is how removals reach clients.
		writer.WriteUInt16(1);
		writer.WriteString(szKey);
		CArgument* pValue = m_Data.Get(szKey);
		if (!pValue)
		{
			writer.WriteUInt8(ARGUMENT_NIL);
		}
		else
		{
			writer.WriteUInt8(pValue->GetType());
			// Stored values were measured when they were stored, so they encode.
			if (!pValue->Write(pPacket))
				return;
		}
		m_pManager->SendEveryonePacket(pPacket, CNetObjectMgr::CHANNEL_MACHINES);
	}

	bool CNetMachine::SetData(const TChar* szKey, CArgument* pValue, bool bSync)
	{
		if (!CNetObjectMgr::SetData(m_Data, szKey, pValue))
			return false;
		if (bSync)
			SendDataPacket(szKey);
		return true;
	}

	bool CNetMachine::RemoveData(const TChar* szKey)
	{
		if (!szKey || !m_Data.Remove(szKey))
			return false;
		// Sent only on the server, because SendDataPacket checks for that.
		SendDataPacket(szKey);
		return true;
	}

	void CNetMachine::ClearData()
	{
		m_Data.Clear();
		if (m_pManager && m_pManager->IsServer())
		{
			Strong<Packet> pPacket = NewMachinePacket(PACKET_MACHINE_DATA_CLEARED, this);
			m_pManager->SendEveryonePacket(pPacket, CNetObjectMgr::CHANNEL_MACHINES);
		}
	}

	bool CNetMachine::Write(Stream* pStream)
	{
		if (!pStream)
			return false;
		CBinaryWriter writer(pStream);
		CNetObject* pPlayer = GetPlayer();
		// Layout: flags, the game id cut to 8 bits (300 is written as 44), the player id or -1,
		// the name, then the data map.
		if (!writer.WriteUInt8(GetFlags()) || !writer.WriteUInt8((uint8)m_uiGame) ||
			!writer.WriteInt32(pPlayer ? pPlayer->GetId() : -1) || !writer.WriteString(m_strName))
			return false;
		return CNetObjectMgr::WriteData(m_Data, pStream);
	}

	// CNetMachines

	CNetMachines::CNetMachines()
		: m_uiLocalMachine(CNetMachine::CONSOLE_INDEX)
	{
	}

	void CNetMachines::SetMachine(size_t index, CNetMachine* pMachine)
	{
		// Indices past the table are ignored.
		if (index < MAX_MACHINES)
			m_rgpMachines[index] = pMachine;
	}

	CNetMachine* CNetMachines::GetMachineFromPeer(tPeerHandle peer) const
	{
		// A null peer returns null rather than the first machine that has no peer.
		if (!peer)
			return nullptr;
		for (size_t i = 0; i < MAX_MACHINES; i++)
		{
			if (m_rgpMachines[i] && m_rgpMachines[i]->GetPeer() == peer)
				return m_rgpMachines[i];
		}
		return nullptr;
	}

	void CNetMachines::SendToClients(Packet* pPacket, ePacketPriority priority, ePacketFlags flags, uint8 channel,
		CNetMachine* pExcept) const
	{
		for (size_t i = 0; i < MAX_MACHINES; i++)
		{
			CNetMachine* pMachine = m_rgpMachines[i];
			// The excepted machine and the console are skipped; SendPacket itself drops any other
			// machine that cannot receive.
			if (pMachine && pMachine != pExcept && !pMachine->IsConsole())
				pMachine->SendPacket(pPacket, priority, flags, channel);
		}
	}

	CNetMachine* CNetMachines::FindMachineFromPlayer(CNetObject* pPlayer) const
	{
		if (!pPlayer)
			return nullptr;
		for (size_t i = 0; i < MAX_MACHINES; i++)
		{
			// Goes through GetPlayer, so it may resolve and cache each machine's player.
			if (m_rgpMachines[i] && m_rgpMachines[i]->GetPlayer() == pPlayer)
				return m_rgpMachines[i];
		}
		return nullptr;
	}
}
