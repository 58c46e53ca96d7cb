// Replication packets: create, sync and the packets clients send about the
// objects they have.
#include <algorithm>
#include <cstdint>
#include "Multiplayer/NetObjectMgr.h"
#include "Multiplayer/PacketsToClient.h"
#include "StreamingIndex.h"
#include "SyncEntryCache.h"
#include "Network/NetCompatibilityShim.h"
#include "Engine/TavrinStream.h"
#include "Engine/TavrinTime.h"

namespace Tavrin3D
{
	using namespace ToClient;

	namespace
	{
		size_t GetRemaining(Stream* pStream)
		{
			size_t length = pStream->GetLength(), position = pStream->Tell();
			return length > position ? length - position : 0;
		}

		// Made by a client (no script owns it) and gone once nobody has it.
		bool IsClientMade(CNetObject* pObject)
		{
			return pObject->GetFlag(tNetObjectFlags::TRANSIENT) && !pObject->GetResource();
		}
	}

	bool CNetObjectMgr::WriteCreateEntry(CNetObject* pObject, Stream* pStream)
	{
		Strong<CScratchStream> pScratch = Strong<CScratchStream>::Adopt(new CScratchStream());
		bool bOk = pObject->WriteIdentifier(pScratch) && pObject->WriteCreatePacket(pScratch) &&
			pObject->WriteSyncPacket(pScratch);
		// A half-written entry or one whose length cannot be told in 16 bits would
		// corrupt every entry after it.
		size_t length = pScratch->GetLength();
		if (!bOk || length > MAX_ENTRY_SIZE)
			return false;
		CBinaryWriter writer(pStream);
		return writer.WriteUInt16((uint16)length) && writer.Write(pScratch->GetData(), length);
	}

	bool CNetObjectMgr::SendCreatePacket(CNetMachine* pMachine, CNetObject* pObject)
	{
		if (!pMachine || !pObject)
			return false;
		if (pObject->IsLocal())
		{
			if (g_bAsserts)
				TASSERT_TEXT("!pObject->IsLocal()");
			return false;
		}
		if (!m_pNetMachines)
		{
			if (g_bAsserts)
				TASSERT_TEXT("m_pNetMachines != nullptr");
			return false;
		}
		int32 index = pMachine->GetIndex();
		if (index < 0 || index >= CNetMachine::MAX_MACHINES || pObject->IsCreatedFor((size_t)index))
			return false;
		Strong<CNetObject> pHold = pObject;
		Strong<CNetMachine> pHoldMachine = pMachine;
		if (!OnStreamObjectInForClient(pObject, pMachine))
			return false;
		// A handler may have destroyed the object or sent it meanwhile.
		if (!pObject->IsRegistered() || pObject->IsLocal() || pObject->IsCreatedFor((size_t)index))
			return false;

		Strong<Packet> pPacket = Strong<Packet>::Adopt(new Packet(PACKET_CREATE));
		CBinaryWriter(pPacket).WriteUInt16(1);
		if (!WriteCreateEntry(pObject, pPacket))
			return false;
		pObject->SetCreatedFor((size_t)index, true);
		m_BulkBytesInPass += SendPendingDeletes(pMachine);
		pMachine->SendPacket(pPacket, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, CHANNEL_OBJECTS);

		if (!pObject->GetSyncer() && !pObject->GetFlag(tNetObjectFlags::FORCED_SYNCER))
			pObject->SetSyncer(pMachine, false);
		return true;
	}

	size_t CNetObjectMgr::GetSyncPacketLimit(CNetMachine* pMachine) const
	{
		if (!m_pEventSink || !m_pEventSink->GetNetSystem())
			return SIZE_MAX;
		return m_pEventSink->GetNetSystem()->GetUnfragmentedLimit(pMachine->GetPeer());
	}

	size_t CNetObjectMgr::GetQueuedBytes(CNetMachine* pMachine) const
	{
		if (!m_pEventSink || !m_pEventSink->GetNetSystem())
			return 0;
		return m_pEventSink->GetNetSystem()->GetQueuedBytes(pMachine->GetPeer());
	}

	size_t CNetObjectMgr::GetTotalQueuedBytes() const
	{
		if (!m_pEventSink || !m_pEventSink->GetNetSystem())
			return 0;
		return m_pEventSink->GetNetSystem()->GetTotalQueuedBytes();
	}

	void CNetObjectMgr::SendSync(CNetMachine* pMachine, ePacketPriority priority, ePacketFlags flags)
	{
		m_pSyncEntries->BeginRound(m_Capacity);
		SendSyncInRound(pMachine, priority, flags);
		EndSyncRound();
	}

	void CNetObjectMgr::EndSyncRound()
	{
		CStreamingIndex* pPass = IsStreamingPassActive() ? m_pStreamingIndex : nullptr;
		for (int32 slot : m_HeldSyncSlots)
		{
			CNetObject* pObject = GetObjectAt((size_t)slot);
			if (pPass && pObject && pObject->IsDirtyForAnyCreated())
				pPass->MarkDirty((size_t)slot);
		}
		m_HeldSyncSlots.clear();
	}

	void CNetObjectMgr::SendSyncInRound(CNetMachine* pMachine, ePacketPriority priority, ePacketFlags flags)
	{
		if (!pMachine)
			return;
		int32 index = pMachine->GetIndex();
		if (index < 0 || index >= CNetMachine::MAX_MACHINES)
			return;

		// Within a pass, only the objects with sync pending for someone are looked at.
		CStreamingIndex* pPass = IsStreamingPassActive() ? m_pStreamingIndex : nullptr;
		std::vector<int32>& slots = m_SyncSlots;
		if (pPass)
			pPass->GetDirtyCreated((size_t)index, slots);
		else
			GetCreatedCandidates(pMachine, slots);

		// The batch goes in as many packets as it takes to keep each one within
		// what the transport sends whole: a fragmented packet would go reliably,
		// and one lost datagram would then hold up the whole channel. Each packet
		// carries its own count, so the client reads each alone.
		size_t limit = GetSyncPacketLimit(pMachine);
		CReusedPacket* pPacket = nullptr;
		uint32 count = 0;
		auto send = [&]()
		{
			pPacket->Seek(Packet::HEADER_SIZE, SEEK_ORIGIN_BEGIN);
			CBinaryWriter(pPacket).WriteUInt16((uint16)count);
			pPacket->Seek(0, SEEK_ORIGIN_END);
			pMachine->SendPacket(pPacket, priority, flags, CHANNEL_SYNC);
			pPacket->Restart();
			count = 0;
		};
		for (int32 slot : slots)
		{
			CNetObject* pObject = GetObjectAt((size_t)slot);
			if (!pObject || pObject->IsLocal() || !pObject->GetFlag(tNetObjectFlags::SEND_SYNC))
				continue;
			if (!pObject->IsCreatedFor((size_t)index) || !pObject->IsDirtyFor((size_t)index))
			{
				// Nothing pending for anyone who has it: the bit is let go.
				if (pPass && !pObject->IsDirtyForAnyCreated())
					pPass->ClearDirty((size_t)slot);
				continue;
			}
			// Sync that no machine can have now (an empty vehicle's, one
			// without syncer) stays pending; within a pass the object is set
			// aside for the rest of the round instead of being asked again for
			// every machine.
			if (pPass && !pObject->CanSendSyncToAny())
			{
				pPass->ClearDirty((size_t)slot);
				m_HeldSyncSlots.push_back(slot);
				continue;
			}
			if (!pObject->CanSendSync(pMachine))
				continue;
			const uint8* pEntry = nullptr;
			size_t length = 0;
			if (!m_pSyncEntries->Find((size_t)slot, pEntry, length))
			{
				Stream* pScratch = m_pSyncEntries->Begin();
				if (pObject->WriteIdentifier(pScratch) && pObject->WriteSyncPacket(pScratch))
					m_pSyncEntries->Store((size_t)slot, pEntry, length);
				else
					m_pSyncEntries->Fail((size_t)slot);
			}
			pObject->SetMachineState((size_t)index, CNetObject::MACHINE_DIRTY, false);
			if (pPass && !pObject->IsDirtyForAnyCreated())
				pPass->ClearDirty((size_t)slot);
			if (!pEntry || length > MAX_ENTRY_SIZE)
				continue;
			// An entry too long for any packet within the limit still goes, alone.
			if (count && (pPacket->GetLength() + sizeof(uint16) + length > limit || count >= 0xFFFF))
				send();
			if (!pPacket)
				pPacket = m_pSyncEntries->GetPacket(PACKET_SYNC);
			if (!count)
				CBinaryWriter(pPacket).WriteUInt16(0);
			CBinaryWriter writer(pPacket);
			writer.WriteUInt16((uint16)length);
			writer.Write(pEntry, length);
			count++;
		}
		if (count)
			send();
	}

	void CNetObjectMgr::SendSyncToAll(ePacketPriority priority, ePacketFlags flags)
	{
		if (!m_pNetMachines)
			return;
		m_pSyncEntries->BeginRound(m_Capacity);
		for (size_t i = 0; i < CNetMachines::MAX_MACHINES; i++)
		{
			Strong<CNetMachine> pMachine = m_pNetMachines->GetMachine(i);
			if (pMachine && pMachine->IsJoined() && !pMachine->IsConsole())
				SendSyncInRound(pMachine, priority, flags);
		}
		EndSyncRound();
	}

	uint32 CNetObjectMgr::ReadSync(CNetMachine* pSender, Stream* pStream, uint32* pMisfits)
	{
		if (!pSender || !pStream)
			return 0;
		CBinaryReader reader(pStream);
		uint16 count = 0;
		if (!reader.ReadUInt16(&count))
			return 0;
		uint32 applied = 0;
		for (uint32 i = 0; i < count; i++)
		{
			uint16 length = 0;
			uint32 uiType = 0;
			int32 iId = INVALID_NETWORK_ID;
			if (!reader.ReadUInt16(&length) || !reader.ReadUInt32(&uiType) || !reader.ReadInt32(&iId))
				break;
			if (length < ENTRY_HEADER_SIZE)
				break;
			size_t body = (size_t)length - ENTRY_HEADER_SIZE;
			// An entry cut short by the end of the packet is not applied at all.
			if (body > GetRemaining(pStream))
				break;
			size_t start = pStream->Tell();

			CNetObject* pObject = iId >= 0 ? GetObjectFromId(iId) : nullptr;
			// Only the object's syncer speaks for it, and only about the object
			// it is (the type must match).
			if (pObject && pObject->IsRegistered() && pObject->GetSyncer() == pSender &&
				pObject->GetTypeMask() == uiType && pObject->GetFlag(tNetObjectFlags::NETWORKED))
			{
				Strong<CNetObject> pHold = pObject;
				// The object sees exactly its entry: it can neither read into the
				// next entry nor past the packet.
				Strong<CStreamRangeStream> pWindow = Strong<CStreamRangeStream>::Adopt(new CStreamRangeStream(pStream, start, body));
				if (pObject->ReadSyncPacket(pWindow))
				{
					// Client input: counted for the sender's summary, never an assertion.
					if (pWindow->Tell() != body && pMisfits)
						(*pMisfits)++;
					pObject->SetDirtyForAll(true);
					applied++;
				}
			}
			if (!pStream->Seek((long)(start + body), SEEK_ORIGIN_BEGIN))
				break;
		}
		return applied;
	}

	void CNetObjectMgr::ReadDroppedObjects(CNetMachine* pSender, Stream* pStream)
	{
		if (!pSender || !pStream)
			return;
		int32 index = pSender->GetIndex();
		if (index < 0 || index >= CNetMachine::MAX_MACHINES)
			return;
		CBinaryReader reader(pStream);
		uint16 count = 0;
		if (!reader.ReadUInt16(&count))
			return;
		for (uint32 i = 0; i < count; i++)
		{
			int32 iId = INVALID_NETWORK_ID;
			if (!reader.ReadInt32(&iId))
				return;
			CNetObject* pObject = iId >= 0 ? GetObjectFromId(iId) : nullptr;
			if (!pObject || !pObject->IsRegistered())
				continue;
			Strong<CNetObject> pHold = pObject;
			pObject->SetCreatedFor((size_t)index, false);
			if (pObject->GetSyncer() == pSender)
			{
				// What a client made exists for its syncer alone to say: it goes
				// when that client drops it. A script's element (a train) stays.
				if (pObject->GetFlag(tNetObjectFlags::ALWAYS_EXIST_FOR_SYNCER) && IsClientMade(pObject))
				{
					DestroyObject(pObject, true, false);
					return;
				}
				// A client cannot sync what it does not have: another that has it takes over.
				pObject->SetSyncer(nullptr, false);
			}
			PossiblyDeleteObject(pObject);
		}
	}

	bool CNetObjectMgr::TakeTurnAtSyncing(CNetMachine* pMachine, CNetObject* pObject)
	{
		int32 index = pMachine->GetIndex();
		if (index < 0 || index >= CNetMachine::MAX_MACHINES)
			return false;
		std::vector<tTakeover>& recent = m_Takeovers[index];
		uint32 uiNow = OS::GetTicks();
		recent.erase(std::remove_if(recent.begin(), recent.end(), [uiNow](const tTakeover& takeover) {
			return uiNow - takeover.m_uiTime >= SYNCER_TAKEOVER_INTERVAL_MS;
		}), recent.end());
		int32 iId = pObject->GetId();
		for (const tTakeover& takeover : recent)
		{
			if (takeover.m_iId == iId)
				return false;
		}
		recent.push_back({ iId, uiNow });
		return true;
	}

	bool CNetObjectMgr::ReadSyncerRequest(CNetMachine* pSender, Stream* pStream)
	{
		if (!pSender || !pStream)
			return false;
		int32 iId = INVALID_NETWORK_ID;
		if (!CBinaryReader(pStream).ReadInt32(&iId) || iId < 0)
			return false;
		CNetObject* pObject = GetObjectFromId(iId);
		// A client can only take over what it has: otherwise any client could
		// become the syncer, and so the writer, of any object in the world.
		// Nor what another client holds (its player, a vehicle it sits in).
		if (!pObject || !pObject->IsRegistered() || !pObject->IsCreatedFor(pSender) || !pObject->CanBeSyncer(pSender) ||
			pObject->GetFlag(tNetObjectFlags::FORCED_SYNCER))
			return false;
		// Asking for what it syncs already changes nothing and tells no one.
		if (pObject->GetSyncer() == pSender)
			return true;
		if (!TakeTurnAtSyncing(pSender, pObject))
			return false;
		pObject->SetSyncer(pSender, false);
		return true;
	}

	void CNetObjectMgr::OnSyncerLacksObject(CNetObject* pObject)
	{
		if (pObject->m_bSyncerCheckQueued)
			return;
		pObject->m_bSyncerCheckQueued = 1;
		m_SyncersLacking.emplace_back(pObject);
	}

	void CNetObjectMgr::ReleaseSyncersWithout()
	{
		if (m_SyncersLacking.empty() || !m_pNetMachines)
			return;
		std::vector<Weak<CNetObject>> queued;
		queued.swap(m_SyncersLacking);
		for (const Weak<CNetObject>& pQueued : queued)
		{
			Strong<CNetObject> pObject = pQueued.Get();
			if (!pObject)
				continue;
			pObject->m_bSyncerCheckQueued = 0;
			CNetMachine* pSyncer = pObject->GetSyncer();
			if (!pSyncer || pObject->IsDeleting() || pObject->IsCreatedFor(pSyncer))
				continue;
			int32 index = pSyncer->GetIndex();
			bool bPlaced = pObject->IsRegistered() && index >= 0 && index < CNetMachine::MAX_MACHINES &&
				m_pNetMachines->GetMachine((size_t)index) == pSyncer && pSyncer->IsJoined() &&
				pSyncer->IsObjectStreamingEnabled() && pSyncer->GetPlayer();
			if (!bPlaced)
			{
				OnSyncerLacksObject(pObject);
				continue;
			}
			// The conditions of a stream-in that no distance changes.
			bool bCanHave = (pObject->GetFlag(tNetObjectFlags::ON_ALL_DIMENSIONS) || pSyncer->IsObjectOnMyDimension(pObject)) &&
				pObject->GetFlag(tNetObjectFlags::NETWORKED) && pObject->CanExistForMachine(pSyncer);
			if (bCanHave)
				OnSyncerLacksObject(pObject);
			else
				pObject->SetSyncer(nullptr, false);
		}
	}

	void CNetObjectMgr::ReadObjectStreaming(CNetMachine* pSender, Stream* pStream)
	{
		if (!pSender || !pStream)
			return;
		uint8 value = 0;
		bool bRead = CBinaryReader(pStream).ReadUInt8(&value);
		pSender->SetObjectStreamingEnabled(bRead && value != 0);
	}

	void CNetObjectMgr::OnMachineLeft(CNetMachine* pMachine)
	{
		if (!pMachine)
			return;
		int32 index = pMachine->GetIndex();
		Strong<CNetMachine> pHoldMachine = pMachine;
		bool bIndex = index >= 0 && index < CNetMachine::MAX_MACHINES;
		for (size_t slot = 0; slot < m_Capacity; slot++)
		{
			// Most objects have nothing of the machine: they are passed over
			// without a reference or a note to the streaming index.
			CNetObject* pFound = GetObjectAt(slot);
			if (!pFound || (pFound->GetSyncer() != pMachine && !pFound->GetFlag(tNetObjectFlags::TRANSIENT) &&
							   (!bIndex || pFound->HasResetMachineState((size_t)index))))
				continue;
			Strong<CNetObject> pObject = pFound;
			if (pObject->GetSyncer() == pMachine)
				pObject->SetSyncer(nullptr, false);
			if (bIndex)
				pObject->ResetMachineState((size_t)index);
			PossiblyDeleteObject(pObject);
		}
		if (index >= 0 && index < CNetMachine::MAX_MACHINES)
		{
			DropPendingDeletes((size_t)index);
			m_Takeovers[index].clear();
		}
		if (index >= 0 && index < CNetMachine::MAX_MACHINES && m_pStreamingIndex)
		{
			m_pStreamingIndex->m_SyncerKept[index].clear();
			m_pStreamingIndex->MarkSyncerListsStale();
			m_pStreamingIndex->ForgetMachineChecks((size_t)index);
		}
	}
}
