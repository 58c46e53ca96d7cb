// The game server's packet handler: admission by connection and anticheat
// state, the client-created entities, the game packets, then the engine's.
#include "GamePackets.h"
#include <cmath>
#include <cstring>
#include <vector>
#include "Engine/TavrinStream.h"
#include "Scripting/Events.h"
#include "GTAServer.h"
#include "GTAServerManager.h"
#include "Peer2PeerSystem.h"
#include "Elements/Pickup.h"
#include "Elements/Vehicle.h"

using namespace Tavrin3D;
using namespace Tavrin3D::ToServer;

namespace
{
	// A byte the client sends as a signed value, widened as such.
	uint32 SignExtend(uint8 uc) { return (uint32)(int32)(int8)uc; }

	// Used by PedMotion so that a vector with a NaN or infinite part is never relayed to other
	// clients.
	bool IsFinite(const CVector3D& vec) { return std::isfinite(vec.x) && std::isfinite(vec.y) && std::isfinite(vec.z); }

	Strong<Packet> NewPacket(uint32 id) { return Strong<Packet>::Adopt(new Packet(id)); }

	// Triggers a game event when its type exists; true when a handler of a
	// cancellable event prevented the default.
	bool TriggerEvent(EventHandlers::CEventType* pType, const CArgumentArray& arguments)
	{
		// An event type that was never created counts as not prevented, so the caller goes on with
		// its default action.
		if (!pType)
			return false;
		// A non-cancellable event is triggered without a flag, so it can never stop the caller.
		if (!pType->IsCancellable())
		{
			pType->Trigger(arguments);
			return false;
		}
		bool bPrevented = false;
		// The handlers set bPrevented; its value after Trigger is the result.
		pType->Trigger(arguments, bPrevented);
		return bPrevented;
	}
}

// ---- Admission

void CGTAServer::ProcessPacket(const tPeerInfo& peer, uint32_t id, Stream* pStream)
{
	// Null while the peer has no client yet, which is the only state in which PACKET_CONNECT is
	// passed on.
	CNetMachine* pMachine = GetMachineFromPeer(peer.m_Peer);
	// Connect is handled before the anticheat gate; a connect from a peer that already has a
	// machine is dropped.
	if (id == PACKET_CONNECT)
	{
		// Only a peer without a client may connect.
		if (!pMachine)
			CBaseServer::ProcessPacket(peer, id, pStream);
		return;
	}
	// A machine that is not a CGTAClient gets no packet handled at all.
	CGTAClient* pClient = dynamic_cast<CGTAClient*>(pMachine);
	if (!pClient)
		return;
	// Event handlers run below may disconnect the client.
	Strong<CNetMachine> pHold = pClient;

	// Until the client's files matched, its answer is all that counts; after
	// that, further answers are ignored.
	if (!pClient->IsAnticheatPassed())
	{
		// Before the anticheat check passes, every other packet id is dropped here.
		if (id == GAME_PACKET_ANTICHEAT)
			CheckAnticheatAnswer(pClient, pStream);
		return;
	}
	if (id == GAME_PACKET_ANTICHEAT)
		return;

	// What the client makes the server do for everyone is limited.
	if (!IsWithinLimits(pClient, id))
		return;

	// The peer-to-peer system sees the packet before the game handler, so it also sees packets
	// that Handle then drops.
	CGTAServerManager* pManager = GetGTAManager();
	if (pManager && pManager->GetPeer2PeerSystem())
		pManager->GetPeer2PeerSystem()->ProcessPacket(pClient, id, pStream);
	// A temporary handler per packet; false means the packet stops here and the engine never sees
	// it.
	if (!CGamePacketHandler(this, pClient, pStream).Handle(id))
		return;
	// The engine gets the same stream after whatever the game handler has already read from it.
	ProcessClientPacket(pClient, peer, id, pStream);
}

// ---- Game packets

CGamePacketHandler::CGamePacketHandler(CGTAServer* pServer, CGTAClient* pSender, Stream* pStream)
	: m_pServer(pServer), m_pManager(pServer->GetGTAManager()), m_pSender(pSender), m_pStream(pStream)
{
}

// The void handlers never drop a packet; only the bool ones decide, so their result is returned as
// is.
bool CGamePacketHandler::Handle(uint32_t id)
{
	// With no stream nothing can be read, and the packet goes on to the engine untouched.
	if (!m_pStream)
		return true;
	// The element reports need the element manager; the rest does not.
	bool bElements = m_pManager != nullptr;
	switch (id)
	{
	// Without a manager the report is skipped, but the packet still goes on to the engine.
	case GAME_PACKET_VEHICLE_ENTRY: if (bElements) VehicleEntry(); break;
	case GAME_PACKET_PED_WASTED: if (bElements) PedWasted(); break;
	case GAME_PACKET_VEHICLE_ENGINE: if (bElements) VehicleEngine(); break;
	case GAME_PACKET_VEHICLE_SIREN: if (bElements) VehicleSiren(); break;
	case GAME_PACKET_PED_FALL: if (bElements) PedFall(); break;
	case GAME_PACKET_PED_JUMP:
	case GAME_PACKET_PED_CROUCH:
	case GAME_PACKET_PED_UNCROUCH:
	case GAME_PACKET_PED_ACTION2:
		if (bElements)
			PedReport(id);
		break;
	case GAME_PACKET_PED_ACTION: if (bElements) PedAction(); break;
	case GAME_PACKET_PICKUP_COLLECTED: if (bElements) PickupCollected(); break;
	// The GTA IV packets need no element manager and return their own verdict: false drops the
	// packet.
	case GAME_PACKET_IV_PEER_MESSAGE: return PeerMessage();
	case GAME_PACKET_IV_SESSION_VALUES: return SessionValues();
	case GAME_PACKET_IV_MATCHMAKING: return Matchmaking();
	case GAME_PACKET_IV_SESSION_DATA: return SessionData();
	case GAME_PACKET_IV_SESSION_QUERY: return SessionQuery();
	case GAME_PACKET_IV_PEER_MESSAGE2: return PeerMessage2();
	case GAME_PACKET_PED_VALUE:
	case GAME_PACKET_PED_VALUE2:
		if (bElements)
			PedValue(id);
		break;
	case GAME_PACKET_PED_BYTES: if (bElements) PedBytes(); break;
	// PedMotion checks the manager itself, after the payload has been read and its value checked.
	case GAME_PACKET_PED_MOTION: return PedMotion();
	case GAME_PACKET_CAMERA_INTERIOR: CameraInterior(); break;
	default:
		break;
	}
	// Ids this handler does not know always reach the engine.
	return true;
}

// Negative ids are rejected before any lookup; an element that is being deleted or not registered
// counts as absent.
CNetObject* CGamePacketHandler::GetElement(int32_t iId, uint32_t uiMask) const
{
	if (iId < 0 || !m_pManager)
		return nullptr;
	CNetObject* pObject = m_pManager->GetObjectFromId(iId);
	if (!pObject || !pObject->IsRegistered() || pObject->IsDeleting() || !pObject->IsType(uiMask))
		return nullptr;
	return pObject;
}

// Adds the ownership rule: only the client that syncs an element may report for it.
CNetObject* CGamePacketHandler::GetSyncedElement(int32_t iId, uint32_t uiMask) const
{
	CNetObject* pObject = GetElement(iId, uiMask);
	return pObject && pObject->GetSyncer() == m_pSender ? pObject : nullptr;
}

// Slots at or past MAX_MACHINES are rejected before GetMachine is asked.
CGTAClient* CGamePacketHandler::GetClient(uint32_t uiSlot, bool bConsole) const
{
	if (uiSlot >= CNetMachine::MAX_MACHINES)
		return nullptr;
	CNetMachine* pMachine = m_pServer->GetMachine(uiSlot);
	// A console machine passes only when bConsole is set; any other machine must have a peer.
	if (!pMachine || (pMachine->IsConsole() ? !bConsole : !pMachine->GetPeer()))
		return nullptr;
	return dynamic_cast<CGTAClient*>(pMachine);
}

// The static_assert stops the build if the two channel constants drift apart.
void CGamePacketHandler::Relay(CNetObject* pElement, Packet* pPacket)
{
	// On the object-related channel, which relays share.
	static_assert((int)CHANNEL_RELAY == (int)CNetObjectMgr::CHANNEL_OBJECT_UPDATES, "relays go on the element's channel");
	// The sender is passed so that it is left out of its own relay.
	pElement->SendObjectRelatedPacket(pPacket, m_pSender);
}

// A null client or the console is skipped, so callers need not check the target.
void CGamePacketHandler::SendDirect(CNetMachine* pClient, Packet* pPacket)
{
	if (pClient && !pClient->IsConsole())
		pClient->SendPacket(pPacket, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, 0);
}

// True when nothing is left to copy; false only when the packet took fewer bytes than were read.
bool CGamePacketHandler::CopyRest(Packet* pPacket)
{
	size_t position = m_pStream->Tell();
	size_t length = m_pStream->GetLength();
	if (position >= length)
		return true;
	// The bytes are the packet's own: as many as arrived, never more.
	std::vector<uint8> rest(length - position);
	// Read may return fewer bytes than asked for, so only `count` bytes are written.
	size_t count = m_pStream->Read(rest.data(), rest.size());
	return pPacket->Write(rest.data(), count) == count;
}

// Kind 1 is an exit, kinds 2 and 3 are entries that carry a vehicle id; any other kind is ignored.
void CGamePacketHandler::VehicleEntry()
{
	CBinaryReader reader(m_pStream);
	int32 iPed = -1;
	uint8 ucKind = 0;
	if (!reader.ReadInt32(&iPed) || !reader.ReadUInt8(&ucKind))
		return;
	// Held strongly because event handlers may remove the ped while it is still in use.
	Strong<CServerPed> pPed = dynamic_cast<CServerPed*>(GetSyncedElement(iPed, ELEMENT_TYPE_PED));
	if (!pPed)
		return;

	if (ucKind == 1)
	{
		// For an exit the vehicle comes from the server's own state of the ped, not from the
		// packet.
		int32 iVehicle = pPed->GetVehicleId();
		if (iVehicle == -1)
			return;
		// The ped's vehicle id comes with its sync: whatever it names goes to the handlers.
		Strong<CNetObject> pVehicle = GetElement(iVehicle, 0);
		CArgumentArray arguments(2);
		arguments.AddObject(pPed);
		if (pVehicle)
			arguments.AddObject(pVehicle);
		else
			arguments.AddNull();
		// A prevented event, or a handler that removed the ped, stops the broadcast.
		if (TriggerEvent(m_pManager->m_pOnPedExitVehicle, arguments) || !pPed->IsRegistered())
			return;
		// Unlike Relay, no sender is passed to SendObjectRelatedPacket here.
		Strong<Packet> pPacket = NewPacket(ToClient::GAME_PACKET_VEHICLE_ENTRY);
		CBinaryWriter writer(pPacket);
		writer.WriteInt32(pPed->GetId());
		writer.WriteUInt8(1);
		pPed->SendObjectRelatedPacket(pPacket);
	}
	else if (ucKind == 2 || ucKind == 3)
	{
		int32 iVehicle = -1;
		if (!reader.ReadInt32(&iVehicle))
			return;
		// A client enters only a vehicle it has.
		Strong<CServerVehicle> pVehicle = CServerVehicle::FromObject(GetElement(iVehicle, ELEMENT_TYPE_VEHICLE));
		if (!pVehicle || !pVehicle->IsCreatedFor(m_pSender))
			return;
		CArgumentArray arguments(3);
		arguments.AddObject(pPed);
		arguments.AddObject(pVehicle);
		// The event's third argument is 1 for kind 2 and 0 for kind 3.
		arguments.AddNumber((int32)(ucKind == 2 ? 1 : 0));
		if (TriggerEvent(m_pManager->m_pOnPedEnterVehicle, arguments) || !pPed->IsRegistered() || !pVehicle->IsRegistered())
			return;
		// A syncer a script forced stays, and so does the syncer of a vehicle
		// whose driver's seat another ped holds: a client that pulls the driver
		// out takes the vehicle when its sync puts its player in that seat.
		CNetMachine* pSyncer = pPed->GetSyncer();
		// The syncer changes only when TakeTurnAtSyncing also agrees.
		if (!pVehicle->GetFlag(tNetObjectFlags::FORCED_SYNCER) && !pVehicle->IsSeatTakenByAnother(0, pPed) &&
			pVehicle->GetSyncer() != pSyncer && m_pManager->TakeTurnAtSyncing(pSyncer, pVehicle))
			pVehicle->SetSyncer(pSyncer, false);
		// The reply carries the ped id, the kind as received and the vehicle id.
		Strong<Packet> pPacket = NewPacket(ToClient::GAME_PACKET_VEHICLE_ENTRY);
		CBinaryWriter writer(pPacket);
		writer.WriteInt32(pPed->GetId());
		writer.WriteUInt8(ucKind);
		writer.WriteInt32(pVehicle->GetId());
		pPed->SendObjectRelatedPacket(pPacket);
	}
}

// The ped is marked wasted before the event, so handlers already see it wasted; nothing is
// relayed.
void CGamePacketHandler::PedWasted()
{
	CBinaryReader reader(m_pStream);
	int32 iPed = -1, iAttacker = -1;
	uint8 ucValue1 = 0, ucValue2 = 0;
	if (!reader.ReadInt32(&iPed) || !reader.ReadInt32(&iAttacker) || !reader.ReadUInt8(&ucValue1) || !reader.ReadUInt8(&ucValue2))
		return;
	Strong<CServerPed> pPed = dynamic_cast<CServerPed*>(GetSyncedElement(iPed, ELEMENT_TYPE_PED));
	if (!pPed)
		return;
	pPed->SetWasted(true);
	// Any registered element may be the attacker; an unknown id becomes a null argument.
	CNetObject* pAttacker = GetElement(iAttacker, 0);
	CArgumentArray arguments(5);
	arguments.AddObject(pPed);
	if (pAttacker)
		arguments.AddObject(pAttacker);
	else
		arguments.AddNull();
	arguments.AddNumber((int32)ucValue1);
	arguments.AddNumber((int32)ucValue2);
	arguments.AddObject(m_pSender);
	TriggerEvent(m_pManager->m_pOnPedWasted, arguments);
}

// Any nonzero byte turns the engine on; only the vehicle's syncer may switch it.
void CGamePacketHandler::VehicleEngine()
{
	CBinaryReader reader(m_pStream);
	int32 iVehicle = -1;
	uint8 ucEngine = 0;
	if (!reader.ReadInt32(&iVehicle) || !reader.ReadUInt8(&ucEngine))
		return;
	if (CServerVehicle* pVehicle = CServerVehicle::FromObject(GetSyncedElement(iVehicle, ELEMENT_TYPE_VEHICLE)))
		pVehicle->SetEngine(ucEngine != 0);
}

void CGamePacketHandler::VehicleSiren()
{
	CBinaryReader reader(m_pStream);
	int32 iVehicle = -1;
	uint8 ucSiren = 0;
	if (!reader.ReadInt32(&iVehicle) || !reader.ReadUInt8(&ucSiren))
		return;
	// Sends 121 only when the siren changes.
	if (CServerVehicle* pVehicle = CServerVehicle::FromObject(GetSyncedElement(iVehicle, ELEMENT_TYPE_VEHICLE)))
		pVehicle->SetSiren(ucSiren != 0);
}

// The result of the event is ignored: the fall is relayed even if a handler prevented it.
void CGamePacketHandler::PedFall()
{
	CBinaryReader reader(m_pStream);
	int32 iPed = -1;
	uint32 uiA = 0, uiB = 0;
	uint8 ucC = 0;
	if (!reader.ReadInt32(&iPed) || !reader.ReadUInt32(&uiA) || !reader.ReadUInt32(&uiB) || !reader.ReadUInt8(&ucC))
		return;
	Strong<CNetObject> pPed = GetSyncedElement(iPed, ELEMENT_TYPE_PED);
	if (!pPed)
		return;
	CArgumentArray arguments(4);
	arguments.AddObject(pPed);
	arguments.AddNumber((int64)uiA);
	arguments.AddNumber((int64)uiB);
	// Scripts get the last byte sign-extended (0xFF becomes -1), while the relay carries the raw
	// byte.
	arguments.AddNumber((int32)(int8)ucC);
	TriggerEvent(m_pManager->m_pOnPedFall, arguments);
	Strong<Packet> pPacket = NewPacket(ToClient::GAME_PACKET_PED_FALL);
	CBinaryWriter writer(pPacket);
	writer.WriteInt32(iPed);
	writer.WriteUInt32(uiA);
	writer.WriteUInt32(uiB);
	writer.WriteUInt8(ucC);
	Relay(pPed, pPacket);
}

// GAME_PACKET_PED_ACTION2 has no event and is only relayed.
void CGamePacketHandler::PedReport(uint32_t id)
{
	CBinaryReader reader(m_pStream);
	int32 iPed = -1;
	if (!reader.ReadInt32(&iPed))
		return;
	Strong<CNetObject> pPed = GetSyncedElement(iPed, ELEMENT_TYPE_PED);
	if (!pPed)
		return;
	EventHandlers::CEventType* pType = nullptr;
	switch (id)
	{
	case GAME_PACKET_PED_JUMP: pType = m_pManager->m_pOnPedJump; break;
	case GAME_PACKET_PED_CROUCH: pType = m_pManager->m_pOnPedCrouch; break;
	case GAME_PACKET_PED_UNCROUCH: pType = m_pManager->m_pOnPedUncrouch; break;
	default: break;
	}
	if (pType)
	{
		CArgumentArray arguments(1);
		arguments.AddObject(pPed);
		TriggerEvent(pType, arguments);
	}
	// The relay reuses the id that was received, with the ped id as its whole payload.
	Strong<Packet> pPacket = NewPacket(id);
	CBinaryWriter(pPacket).WriteInt32(iPed);
	Relay(pPed, pPacket);
}

// No event; the three values are relayed exactly as read.
void CGamePacketHandler::PedAction()
{
	CBinaryReader reader(m_pStream);
	int32 iPed = -1;
	uint8 ucA = 0;
	uint32 uiB = 0, uiC = 0;
	if (!reader.ReadInt32(&iPed) || !reader.ReadUInt8(&ucA) || !reader.ReadUInt32(&uiB) || !reader.ReadUInt32(&uiC))
		return;
	CNetObject* pPed = GetSyncedElement(iPed, ELEMENT_TYPE_PED);
	if (!pPed)
		return;
	Strong<Packet> pPacket = NewPacket(ToClient::GAME_PACKET_PED_ACTION);
	CBinaryWriter writer(pPacket);
	writer.WriteInt32(iPed);
	writer.WriteUInt8(ucA);
	writer.WriteUInt32(uiB);
	writer.WriteUInt32(uiC);
	Relay(pPed, pPacket);
}

void CGamePacketHandler::PickupCollected()
{
	CBinaryReader reader(m_pStream);
	int32 iPickup = -1, iPed = -1;
	if (!reader.ReadInt32(&iPickup) || !reader.ReadInt32(&iPed))
		return;
	// The pickup must be synced by the sender, while the ped only has to exist as a ped.
	Strong<CNetObject> pPickup = GetSyncedElement(iPickup, ELEMENT_TYPE_PICKUP);
	Strong<CNetObject> pPed = GetElement(iPed, ELEMENT_TYPE_PED);
	// A client collects for its own player or a ped it syncs, never in another
	// client's name.
	if (!pPickup || !pPed || (pPed != m_pSender->GetPlayer() && pPed->GetSyncer() != m_pSender))
		return;
	CArgumentArray arguments(2);
	arguments.AddObject(pPickup);
	arguments.AddObject(pPed);
	// The event result is ignored and nothing is relayed.
	TriggerEvent(m_pManager->m_pOnPickupCollected, arguments);
}

// Dropped when native multiplayer is off or the value is 0; an unknown target leaves the packet
// handled and sends nothing.
bool CGamePacketHandler::PeerMessage()
{
	if (!m_pServer->IsIVNativeMultiplayer())
		return false;
	CBinaryReader reader(m_pStream);
	uint16 usTarget = 0, usValue = 0;
	if (!reader.ReadUInt16(&usTarget) || !reader.ReadUInt16(&usValue) || usValue == 0)
		return false;
	CGTAClient* pTarget = GetClient(usTarget);
	if (!pTarget)
		return true;
	Strong<Packet> pPacket = NewPacket(ToClient::GAME_PACKET_IV_PEER_MESSAGE);
	CBinaryWriter writer(pPacket);
	// The receiver sees the sender's slot in the place where the target slot was.
	writer.WriteUInt16((uint16)m_pSender->GetIndex());
	writer.WriteUInt16(usValue);
	// Sent unreliably and only when the rest of the payload was copied whole.
	if (CopyRest(pPacket))
		pTarget->SendPacket(pPacket, PACKET_PRIORITY_LOW, PACKET_FLAG_NONE, CHANNEL_PEER_MESSAGE);
	return true;
}

// Same rules as PeerMessage, but the target is the second field and the sender's slot replaces it
// there.
bool CGamePacketHandler::PeerMessage2()
{
	if (!m_pServer->IsIVNativeMultiplayer())
		return false;
	CBinaryReader reader(m_pStream);
	uint16 usA = 0, usTarget = 0, usB = 0;
	if (!reader.ReadUInt16(&usA) || !reader.ReadUInt16(&usTarget) || !reader.ReadUInt16(&usB) || usB == 0)
		return false;
	CGTAClient* pTarget = GetClient(usTarget);
	if (!pTarget)
		return true;
	Strong<Packet> pPacket = NewPacket(ToClient::GAME_PACKET_IV_PEER_MESSAGE2);
	CBinaryWriter writer(pPacket);
	writer.WriteUInt16(usA);
	writer.WriteUInt16((uint16)m_pSender->GetIndex());
	writer.WriteUInt16(usB);
	if (CopyRest(pPacket))
		pTarget->SendPacket(pPacket, PACKET_PRIORITY_LOW, PACKET_FLAG_NONE, CHANNEL_PEER_MESSAGE);
	return true;
}

// The first byte is skipped; each value is sign-extended, so 0xFF is stored as 0xFFFFFFFF. Native
// multiplayer is not checked here.
bool CGamePacketHandler::SessionValues()
{
	CBinaryReader reader(m_pStream);
	uint8 ucIgnored = 0, ucB = 0, ucA = 0;
	if (!reader.ReadUInt8(&ucIgnored) || !reader.ReadUInt8(&ucB) || !reader.ReadUInt8(&ucA))
		return false;
	m_pSender->SetSessionB(SignExtend(ucB));
	m_pSender->SetSessionA(SignExtend(ucA));
	return true;
}

// A configured iv_episode (anything but -1) replaces the client's byte; with iv_episode 2 the
// sender's B is 2 whatever it sent.
bool CGamePacketHandler::Matchmaking()
{
	CBinaryReader reader(m_pStream);
	uint8 ucB = 0;
	if (!reader.ReadUInt8(&ucB))
		return false;
	uint32 uiB = SignExtend(ucB);
	if (m_pServer->GetIVEpisode() != -1)
		uiB = (uint32)m_pServer->GetIVEpisode();
	m_pSender->SetSessionB(uiB);
	// Both a configured game mode and native multiplayer are needed for a quick match.
	if (m_pServer->GetIVGameMode() != -1 && m_pServer->IsIVNativeMultiplayer())
	{
		// A quick match: the session values are the game mode and the episode.
		m_pSender->SetSessionA((uint32)m_pServer->GetIVGameMode());
		Strong<Packet> pPacket = NewPacket(ToClient::GAME_PACKET_IV_QUICK_MATCH);
		CBinaryWriter writer(pPacket);
		writer.WriteUInt32(m_pSender->GetSessionA());
		writer.WriteUInt32(m_pSender->GetSessionB());
		SendDirect(m_pSender, pPacket);
	}
	else
	{
		// Without a quick match, session A is set to all ones and the client gets B back.
		m_pSender->SetSessionA(0xFFFFFFFFu);
		Strong<Packet> pPacket = NewPacket(ToClient::GAME_PACKET_IV_MATCHMAKING_REPLY);
		CBinaryWriter(pPacket).WriteUInt32(uiB);
		SendDirect(m_pSender, pPacket);
	}
	return true;
}

// If bit 0 of the flags is clear, the stored data is cleared and the rest of the byte is not
// looked at.
bool CGamePacketHandler::SessionData()
{
	if (!m_pServer->IsIVNativeMultiplayer())
		return false;
	CBinaryReader reader(m_pStream);
	uint8 ucFlags = 0;
	if (!reader.ReadUInt8(&ucFlags))
		return false;
	if (!(ucFlags & 1))
	{
		m_pSender->ClearSessionData();
		return true;
	}
	// Read whole before anything is stored; the length byte cannot exceed the buffer.
	uint8 ucLength = 0;
	uint8 rgucData[CGTAClient::MAX_SESSION_DATA];
	// A payload shorter than its length byte drops the packet and keeps the old data.
	if (!reader.ReadUInt8(&ucLength) || !reader.Read(rgucData, ucLength))
		return false;
	m_pSender->SetSessionData(rgucData, ucLength);
	return true;
}

// Unlike the other IV packets, a missing target id lets the packet through to the engine.
bool CGamePacketHandler::SessionQuery()
{
	if (!m_pServer->IsIVNativeMultiplayer())
		return false;
	CBinaryReader reader(m_pStream);
	uint16 usTarget = 0;
	if (!reader.ReadUInt16(&usTarget))
		return true;
	// The answer goes to the sender, so the console in its slot (listed to
	// every client with the machines) is answered for too: without session data.
	CGTAClient* pTarget = GetClient(usTarget, true);
	if (!pTarget)
		return true;
	Strong<Packet> pPacket = NewPacket(ToClient::GAME_PACKET_IV_SESSION_ANSWER);
	CBinaryWriter writer(pPacket);
	// The answer holds the slot as asked, a presence byte, and when present a length byte and the
	// data.
	writer.WriteUInt16(usTarget);
	writer.WriteUInt8(pTarget->HasSessionData() ? 1 : 0);
	if (pTarget->HasSessionData())
	{
		writer.WriteUInt8(pTarget->GetSessionDataLength());
		writer.Write(pTarget->GetSessionData(), pTarget->GetSessionDataLength());
	}
	SendDirect(m_pSender, pPacket);
	return true;
}

// Packets of both ids are relayed under the id that was received.
void CGamePacketHandler::PedValue(uint32_t id)
{
	CBinaryReader reader(m_pStream);
	int32 iPed = -1;
	uint8 ucValue = 0;
	if (!reader.ReadInt32(&iPed) || !reader.ReadUInt8(&ucValue))
		return;
	CNetObject* pPed = GetSyncedElement(iPed, ELEMENT_TYPE_PED);
	if (!pPed)
		return;
	Strong<Packet> pPacket = NewPacket(id);
	CBinaryWriter writer(pPacket);
	writer.WriteInt32(iPed);
	writer.WriteUInt8(ucValue);
	Relay(pPed, pPacket);
}

// The four bytes are relayed raw after the ped id, and no event fires.
void CGamePacketHandler::PedBytes()
{
	CBinaryReader reader(m_pStream);
	int32 iPed = -1;
	uint8 rgucBytes[4];
	if (!reader.ReadInt32(&iPed) || !reader.ReadUInt8(rgucBytes, 4))
		return;
	CNetObject* pPed = GetSyncedElement(iPed, ELEMENT_TYPE_PED);
	if (!pPed)
		return;
	Strong<Packet> pPacket = NewPacket(ToClient::GAME_PACKET_PED_BYTES);
	CBinaryWriter writer(pPacket);
	writer.WriteInt32(iPed);
	writer.Write(rgucBytes, 4);
	Relay(pPed, pPacket);
}

// Kind 1 carries a ped and a float; kind 2 adds two vectors before the float. A short or malformed
// packet is let through, but a bad float drops it.
bool CGamePacketHandler::PedMotion()
{
	CBinaryReader reader(m_pStream);
	uint8 ucKind = 0;
	int32 iPed = -1;
	if (!reader.ReadUInt8(&ucKind) || !reader.ReadInt32(&iPed) || (ucKind != 1 && ucKind != 2))
		return true;
	CVector3D vec1, vec2;
	float fValue = 0.0f;
	if (ucKind == 2 && (!reader.ReadVector3D(&vec1) || !reader.ReadVector3D(&vec2)))
		return true;
	if (!reader.ReadSingle(&fValue))
		return true;
	// NaN fails both comparisons.
	if (!(fValue > 0.0f && fValue <= MAX_MOTION_VALUE))
		return false;
	if (ucKind == 2 && (!IsFinite(vec1) || !IsFinite(vec2)))
		return true;
	// The manager is checked here because Handle calls PedMotion even when there is none.
	CNetObject* pPed = m_pManager ? GetSyncedElement(iPed, ELEMENT_TYPE_PED) : nullptr;
	if (!pPed)
		return true;
	Strong<Packet> pPacket = NewPacket(ToClient::GAME_PACKET_PED_MOTION);
	CBinaryWriter writer(pPacket);
	writer.WriteUInt8(ucKind);
	writer.WriteInt32(iPed);
	if (ucKind == 2)
	{
		writer.WriteVector3D(vec1);
		writer.WriteVector3D(vec2);
	}
	writer.WriteSingle(fValue);
	Relay(pPed, pPacket);
	return true;
}

// Needs no manager; the byte is only stored on the sender and not relayed.
void CGamePacketHandler::CameraInterior()
{
	uint8 ucInterior = 0;
	if (CBinaryReader(m_pStream).ReadUInt8(&ucInterior))
		m_pSender->SetCameraInterior(ucInterior);
}
