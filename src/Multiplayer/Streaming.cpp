// Streaming: which objects each machine has, by dimension, permission and
// distance; and the choice of syncers.
#include <algorithm>
#include <cmath>
#include <cstring>
#include "Multiplayer/NetObjectMgr.h"
#include "Multiplayer/PacketsToClient.h"
#include "StreamingIndex.h"
#include "Engine/TavrinStream.h"
#include "Engine/TavrinTime.h"

namespace Tavrin3D
{
	using namespace ToClient;

	namespace
	{
		// Effective dimension of an object: its parent's when parented.
		int32 GetEffectiveDimension(CNetObject* pObject)
		{
			return pObject->GetParent() ? pObject->GetParent()->GetDimension() : pObject->GetDimension();
		}

		bool IsKeptForSyncer(CNetObject* pObject, CNetMachine* pMachine)
		{
			return pObject->GetFlag(tNetObjectFlags::ALWAYS_EXIST_FOR_SYNCER) && pObject->GetSyncer() == pMachine;
		}

		// Where the machine stands now, as its streaming checks record it.
		CStreamingIndex::tMachineCheck ReadMachineCheck(CNetMachine* pMachine)
		{
			CStreamingIndex::tMachineCheck now;
			CNetObject* pPlayer = pMachine->GetPlayer();
			CVector3D vecPlayer;
			now.m_pMachine = pMachine;
			now.m_pPlayer = pPlayer;
			now.m_iPlayerId = pPlayer ? pPlayer->GetId() : -1;
			now.m_bPosition = pPlayer && pPlayer->GetPosition(vecPlayer);
			if (now.m_bPosition)
				now.m_fX = vecPlayer.x, now.m_fY = vecPlayer.y, now.m_fZ = vecPlayer.z;
			now.m_iDimension = pMachine->GetDimension();
			return now;
		}
	}

	// CNetObjectMgr

	void CNetObjectMgr::BeginStreamingPass()
	{
		BeginStreamingPass(OS::GetMilliseconds());
	}

	void CNetObjectMgr::BeginStreamingPass(uint64 uiNowMs)
	{
		// The rate's credit since the last pass, up to a pass's share.
		if (m_fBulkRate > 0.0)
		{
			if (m_uiBulkCreditMs && uiNowMs > m_uiBulkCreditMs)
				m_fBulkCredit += (double)(uiNowMs - m_uiBulkCreditMs) / 1000.0 * m_fBulkRate;
			m_uiBulkCreditMs = uiNowMs;
			m_fBulkCredit = std::min(m_fBulkCredit, (double)BULK_BYTES_PER_PASS);
			m_BulkPassShare = m_fBulkCredit > 0.0 ? (size_t)m_fBulkCredit : 0;
		}
		else
			m_BulkPassShare = BULK_BYTES_PER_PASS;
		m_uiBulkWantingLast = std::max<uint32>(1, m_uiBulkWanting);
		m_uiBulkWanting = 0;
		if (!m_pStreamingIndex)
			return;
		m_pStreamingIndex->m_bActive = false;
		m_pStreamingIndex->m_bPending = true;
		m_pStreamingIndex->m_AddedInPass.clear();
		m_bInStreamingPass = true;
		m_BulkBytesInPass = 0;
	}

	void CNetObjectMgr::EndStreamingPass()
	{
		if (m_bInStreamingPass && m_fBulkRate > 0.0)
			m_fBulkCredit -= (double)m_BulkBytesInPass;
		if (!m_pStreamingIndex)
			return;
		m_pStreamingIndex->m_bActive = false;
		m_pStreamingIndex->m_bPending = false;
		m_pStreamingIndex->m_AddedInPass.clear();
		m_bInStreamingPass = false;
		m_BulkBytesInPass = 0;
	}

	bool CNetObjectMgr::UseStreamingIndex()
	{
		if (!m_pStreamingIndex)
			return false;
		if (m_pStreamingIndex->m_bPending && !m_pStreamingIndex->m_bActive)
			m_pStreamingIndex->Refresh(*this);
		return m_pStreamingIndex->m_bActive;
	}

	bool CNetObjectMgr::IsStreamingPassActive() const
	{
		return m_pStreamingIndex && m_pStreamingIndex->m_bActive;
	}

	// Asked of every move a script or a sync makes: kept in line here, where all its callers are.
	inline bool CNetObjectMgr::IsIndexed(CNetObject* pObject) const
	{
		int32 slot = pObject->GetIndex();
		return m_pStreamingIndex && slot >= 0 && (size_t)slot < m_Capacity && m_Objects[(size_t)slot] == pObject;
	}

	void CNetObjectMgr::OnStreamingChanged(CNetObject* pObject)
	{
		if (!IsIndexed(pObject))
			return;
		m_pStreamingIndex->MarkStale((size_t)pObject->GetIndex());
		OnParentChanged(pObject);
	}

	void CNetObjectMgr::OnMoved(CNetObject* pObject)
	{
		if (!IsIndexed(pObject))
			return;
		m_pStreamingIndex->MarkMoved((size_t)pObject->GetIndex());
		if (pObject->GetChildCount())
			OnParentChanged(pObject);
	}

	void CNetObjectMgr::OnParentChanged(CNetObject* pParent)
	{
		// An attached object may be where its parent is: the children are read again too.
		for (uint32 i = 0; pParent->GetChildCount() && i < CNetObject::MAX_CHILDREN; i++)
			if (CNetObject* pChild = pParent->GetChild(i))
				OnStreamingChanged(pChild);
	}

	void CNetObjectMgr::OnSyncerChanged(CNetObject* pObject)
	{
		if (!IsIndexed(pObject))
			return;
		m_pStreamingIndex->MarkStale((size_t)pObject->GetIndex());
		// Within a pass the new syncer finds the object at once; the lists are
		// made again from the objects at the next refresh.
		CNetMachine* pSyncer = pObject->GetSyncer();
		if (!IsStreamingPassActive() || !pSyncer || !pObject->GetFlag(tNetObjectFlags::ALWAYS_EXIST_FOR_SYNCER))
			return;
		int32 index = pSyncer->GetIndex();
		if (index >= 0 && index < CNetMachine::MAX_MACHINES)
		{
			m_pStreamingIndex->m_SyncerKept[index].push_back(pObject->GetIndex());
			m_pStreamingIndex->MarkSyncerListsStale();
		}
	}

	void CNetObjectMgr::OnCreatedChanged(CNetObject* pObject, size_t index)
	{
		if (index >= CNetMachine::MAX_MACHINES || !IsIndexed(pObject))
			return;
		bool bCreated = pObject->IsCreatedFor(index);
		m_pStreamingIndex->SetCreated(index, (size_t)pObject->GetIndex(), bCreated, m_Capacity);
		// Created behind the streaming step's back, it may be far away.
		m_pStreamingIndex->MarkChanged((size_t)pObject->GetIndex());
		// Sync pending from before the machine had the object is now due.
		if (bCreated && pObject->IsDirtyFor(index))
			m_pStreamingIndex->MarkDirty((size_t)pObject->GetIndex());
	}

	void CNetObjectMgr::OnStreamedFor(CNetObject* pObject, size_t index)
	{
		if (index >= CNetMachine::MAX_MACHINES || !IsIndexed(pObject))
			return;
		size_t slot = (size_t)pObject->GetIndex();
		bool bCreated = pObject->IsCreatedFor(index);
		m_pStreamingIndex->SetCreated(index, slot, bCreated, m_Capacity);
		// The step found the object where it stands: no machine's next check
		// need look at it for this, but when it streams in from further than it
		// streams out, the next check may find it the other way.
		if (!(pObject->GetStreamInDistance() <= pObject->GetStreamOutDistance()))
			m_pStreamingIndex->MarkChanged(slot);
		if (bCreated && pObject->IsDirtyFor(index))
			m_pStreamingIndex->MarkDirty(slot);
	}

	void CNetObjectMgr::OnDirtied(CNetObject* pObject)
	{
		if (IsIndexed(pObject))
			m_pStreamingIndex->MarkDirty((size_t)pObject->GetIndex());
	}

	void CNetObjectMgr::GetCreateCandidates(CNetMachine* pMachine, uint32 uiTypeMask, std::vector<int32>& slots)
	{
		slots.clear();
		int32 index = pMachine->GetIndex();
		if (index < 0 || index >= CNetMachine::MAX_MACHINES || !UseStreamingIndex())
		{
			for (size_t slot = 0; slot < m_Capacity; slot++)
				if (m_Used[slot])
					slots.push_back((int32)slot);
			return;
		}
		CStreamingIndex& index_ = *m_pStreamingIndex;
		std::vector<int32>& found = index_.m_Found;
		found.clear();
		// Grid objects are looked up only when some of them can be of the type asked for.
		CNetObject* pPlayer = pMachine->GetPlayer();
		CVector3D vec;
		if ((index_.m_uiGridTypes & uiTypeMask) == uiTypeMask && pPlayer && pPlayer->GetPosition(vec))
			index_.Query(vec.x, vec.y, index_.m_CreatedBits[index], found);
		// What the machine has already is left out: in a crowd most of what is
		// near is, and none of it need be looked at.
		index_.Merge({ &found, &index_.m_SyncerKept[index], &index_.m_Always, &index_.m_AddedInPass }, m_Capacity,
			index_.m_CreatedBits[index], slots);
	}

	void CNetObjectMgr::GetCreatedCandidates(CNetMachine* pMachine, std::vector<int32>& slots)
	{
		slots.clear();
		int32 index = pMachine->GetIndex();
		if (index < 0 || index >= CNetMachine::MAX_MACHINES)
			return;
		if (!m_pStreamingIndex)
		{
			for (size_t slot = 0; slot < m_Capacity; slot++)
				if (m_Used[slot] && m_Objects[slot]->IsCreatedFor((size_t)index))
					slots.push_back((int32)slot);
			return;
		}
		const std::vector<uint64>& bits = m_pStreamingIndex->m_CreatedBits[index];
		for (size_t word = 0; word < bits.size(); word++)
			CStreamingIndex::AppendSlots(word, bits[word], slots);
	}

	bool CNetObjectMgr::OnStreamObjectInForClient(CNetObject* pObject, CNetMachine* pMachine)
	{
		if (!pObject || !pMachine)
			return false;
		if (!pObject->GetFlag(tNetObjectFlags::ON_ALL_DIMENSIONS) && !pMachine->IsObjectOnMyDimension(pObject))
			return false;
		if (!pObject->GetFlag(tNetObjectFlags::NETWORKED) || !pObject->CanExistForMachine(pMachine))
			return false;
		int32 index = pMachine->GetIndex();
		bool bAlwaysStream = index >= 0 && pObject->HasMachineState((size_t)index, CNetObject::MACHINE_ALWAYS_STREAM);
		if (!bAlwaysStream && !IsKeptForSyncer(pObject, pMachine) && pObject->GetFlag(tNetObjectFlags::DISTANCE_STREAMING))
		{
			float fDistance = 0.0f;
			if (!pObject->GetDistanceToMachine(pMachine, fDistance) || !(pObject->GetStreamInDistance() > fDistance))
				return false;
		}
		m_uiStreamInEvents++;
		bool bPrevented = OnStreamInEvent(pObject, pMachine);
		// A handler is asked again at the next check, whatever else changes.
		if (bPrevented && IsIndexed(pObject))
			m_pStreamingIndex->MarkChanged((size_t)pObject->GetIndex());
		return !bPrevented;
	}

	size_t CNetObjectMgr::GetBulkRoom(CNetMachine* pMachine) const
	{
		size_t room = BULK_BYTES_PER_MACHINE;
		if (m_bInStreamingPass)
		{
			// Each machine that wanted more in the last pass has an equal part of
			// this one's share (one entry at least), so none waits on the slots before it.
			size_t part = std::max<size_t>(1, m_BulkPassShare / m_uiBulkWantingLast);
			room = std::min({ room, part, m_BulkPassShare - std::min(m_BulkBytesInPass, m_BulkPassShare) });
		}
		if (GetTotalQueuedBytes() >= MAX_TOTAL_QUEUED_BYTES)
			return 0;
		size_t queued = GetQueuedBytes(pMachine);
		return std::min(room, MAX_QUEUED_BYTES - std::min(queued, (size_t)MAX_QUEUED_BYTES));
	}

	void CNetObjectMgr::SendPendingDeletesInRoom(CNetMachine* pMachine)
	{
		size_t bytes = SendPendingDeletes(pMachine, m_BulkRoom);
		if (m_BulkRoom != SIZE_MAX)
			m_BulkRoom -= std::min(m_BulkRoom, bytes);
		m_BulkBytesInPass += bytes;
		// No create may overtake a delete still waiting.
		if (GetPendingDeleteCount((size_t)pMachine->GetIndex()))
			m_bCreatesCut = true;
	}

	void CNetObjectMgr::BeginBulk(CNetMachine* pMachine)
	{
		m_BulkRoom = GetBulkRoom(pMachine);
		m_bCreatesCut = false;
	}

	void CNetObjectMgr::EndBulk(CNetMachine* pMachine)
	{
		// What was left uncreated for want of room has not changed since the
		// check found it: the next check must look at everything again.
		int32 index = pMachine->GetIndex();
		if (m_bCreatesCut && m_pStreamingIndex && index >= 0 && index < CNetMachine::MAX_MACHINES)
			m_pStreamingIndex->ForgetCreateCheck((size_t)index);
		if (m_bCreatesCut && m_bInStreamingPass)
			m_uiBulkWanting++;
		m_BulkRoom = SIZE_MAX;
		m_bCreatesCut = false;
	}

	void CNetObjectMgr::CreateObjectsAsNeeded(CNetMachine* pMachine, uint32 uiTypeMask)
	{
		if (!pMachine)
			return;
		Strong<CNetMachine> pHold = pMachine;
		BeginBulk(pMachine);
		CreateNeededObjects(pMachine, uiTypeMask);
		EndBulk(pMachine);
	}

	void CNetObjectMgr::CreateNeededObjects(CNetMachine* pMachine, uint32 uiTypeMask)
	{
		if (!pMachine || !pMachine->IsJoined() || !pMachine->IsObjectStreamingEnabled())
			return;
		int32 index = pMachine->GetIndex();
		if (index < 0 || index >= CNetMachine::MAX_MACHINES)
			return;
		CSlotListPool::CBorrowed slots(m_SlotLists);
		GetCreateCandidates(pMachine, uiTypeMask, *slots);
		CreateObjectsFrom(pMachine, uiTypeMask, *slots, nullptr);
	}

	void CNetObjectMgr::CreateObjectsFrom(CNetMachine* pMachine, uint32 uiTypeMask, const std::vector<int32>& slots,
		std::vector<int32>* pUncreated)
	{
		int32 index = pMachine->GetIndex();
		Strong<CNetMachine> pHoldMachine = pMachine;

		struct tEntry
		{
			Strong<CNetObject> m_pObject;
			int32 m_iId;
			size_t m_Offset, m_Length;
		};
		std::vector<tEntry> entries;
		Strong<Packet> pPacket;
		size_t written = 0;
		for (int32 slot : slots)
		{
			CNetObject* pObject = GetObjectAt((size_t)slot);
			if (!pObject || pObject->IsLocal() || pObject->IsCreatedFor((size_t)index))
				continue;
			// The machine's room for this step is used up: the rest wait (and
			// are asked nothing) until a later pass.
			if (written >= m_BulkRoom)
			{
				m_bCreatesCut = true;
				break;
			}
			if (pUncreated)
				pUncreated->push_back(slot);
			if (!pObject->IsType(uiTypeMask))
				continue;
			Strong<CNetObject> pHold = pObject;
			if (!OnStreamObjectInForClient(pObject, pMachine))
				continue;
			// A handler may have destroyed it, or sent it itself.
			if (!pObject->IsRegistered() || pObject->IsLocal() || pObject->IsCreatedFor((size_t)index))
				continue;
			if (!pPacket)
			{
				pPacket = Strong<Packet>::Adopt(new Packet(PACKET_CREATE));
				CBinaryWriter(pPacket).WriteUInt16(0);
			}
			// The entry carries this machine as syncer when it takes the object over.
			bool bTookOver = false;
			if (!pObject->GetSyncer() && !pObject->GetFlag(tNetObjectFlags::FORCED_SYNCER))
			{
				pObject->SetSyncer(pMachine, false);
				bTookOver = true;
			}
			size_t offset = pPacket->GetLength();
			if (entries.size() >= 0xFFFF || !WriteCreateEntry(pObject, pPacket))
			{
				// Not sent: the machine does not have it and syncs nothing of it.
				if (bTookOver && pObject->GetSyncer() == pMachine)
					pObject->SetSyncer(nullptr, false);
				continue;
			}
			entries.push_back({ pHold, pObject->GetId(), offset, pPacket->GetLength() - offset });
			written += pPacket->GetLength() - offset;
			pObject->SetStreamedFor((size_t)index, true);
			pObject->SetMachineState((size_t)index, CNetObject::MACHINE_DIRTY, false);
		}
		if (entries.empty())
			return;

		// A handler run later in the batch may have destroyed an object already
		// written (its delete has gone out): sending its create now would leave a
		// ghost on the client. Such entries are dropped.
		bool bAllValid = true;
		for (const tEntry& entry : entries)
		{
			CNetObject* pObject = entry.m_pObject;
			if (!pObject->IsRegistered() || pObject->GetId() != entry.m_iId || !pObject->IsCreatedFor((size_t)index))
				bAllValid = false;
		}
		if (!bAllValid)
		{
			Strong<Packet> pKept = Strong<Packet>::Adopt(new Packet(PACKET_CREATE));
			CBinaryWriter(pKept).WriteUInt16(0);
			std::vector<tEntry> kept;
			for (tEntry& entry : entries)
			{
				CNetObject* pObject = entry.m_pObject;
				if (!pObject->IsRegistered() || pObject->GetId() != entry.m_iId || !pObject->IsCreatedFor((size_t)index))
					continue;
				pKept->Write(pPacket->GetData() + entry.m_Offset, entry.m_Length);
				kept.push_back(std::move(entry));
			}
			entries.swap(kept);
			pPacket = pKept;
			if (entries.empty())
				return;
		}

		bool bPlayer = false;
		CNetObject* pPlayer = pMachine->GetPlayer();
		for (const tEntry& entry : entries)
			if (entry.m_pObject == pPlayer)
				bPlayer = true;
		pPacket->Seek(Packet::HEADER_SIZE, SEEK_ORIGIN_BEGIN);
		CBinaryWriter(pPacket).WriteUInt16((uint16)entries.size());
		pPacket->Seek(0, SEEK_ORIGIN_END);
		// An id freed by a destruction (a handler's, during the batch) may be
		// one of these now: its delete goes first.
		m_BulkBytesInPass += SendPendingDeletes(pMachine);
		pMachine->SendPacket(pPacket, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, CHANNEL_OBJECTS);
		if (m_BulkRoom != SIZE_MAX)
			m_BulkRoom -= std::min(m_BulkRoom, written);
		m_BulkBytesInPass += pPacket->GetLength();
		if (bPlayer)
			pMachine->SendPlayer();
	}

	void CNetObjectMgr::DeleteFarAwayStuff(CNetMachine* pMachine)
	{
		if (!m_bServer || !pMachine || !pMachine->IsJoined())
			return;
		int32 index = pMachine->GetIndex();
		if (index < 0 || index >= CNetMachine::MAX_MACHINES)
			return;
		Strong<CNetMachine> pHoldMachine = pMachine;

		// The machine's dimension and its player's position, read once and read
		// again whenever a handler may have run.
		CStreamingIndex::tMachineCheck machine;
		CVector3D vecPlayer;
		auto readMachine = [&]() {
			machine = ReadMachineCheck(pMachine);
			vecPlayer = CVector3D(machine.m_fX, machine.m_fY, machine.m_fZ);
		};
		readMachine();

		// Within a pass, when the machine stands where its last check stood,
		// only what changed since can have gone out of its reach; when only its
		// player moved, what did not change needs only its distance tried. Of
		// those, the ones whose whole cell is in reach are not even looked at.
		CSlotListPool::CBorrowed borrowed(m_SlotLists);
		std::vector<int32>& slots = *borrowed;
		const CStreamingIndex::tMachineCheck start = machine;
		CStreamingIndex::eCheck check = CStreamingIndex::CHECK_ALL;
		bool bLeftOut = false;
		uint32 uiReads = 0;
		if (UseStreamingIndex())
		{
			check = m_pStreamingIndex->GetFarAwayCheck((size_t)index, start, slots, bLeftOut);
			uiReads = m_pStreamingIndex->GetReadCount();
		}
		if (check == CStreamingIndex::CHECK_ALL)
			GetCreatedCandidates(pMachine, slots);
		// After a handler the machine is read again; one that changed the
		// machine leaves the rest of the walk to look at everything, as the
		// next check will. So does one that changed an object when the list
		// holds only some of the machine's objects (those that changed, or
		// those not found in reach of the player where it stood, as they stood).
		auto afterHandler = [&](size_t next) {
			readMachine();
			if (check == CStreamingIndex::CHECK_ALL)
				return;
			const CStreamingIndex::tMachineCheck& now = machine;
			bool bSamePlace = now.m_fX == start.m_fX && now.m_fY == start.m_fY && now.m_fZ == start.m_fZ;
			bool bWholeList = check == CStreamingIndex::CHECK_MOVED && !bLeftOut;
			if (now.m_pPlayer == start.m_pPlayer && now.m_iPlayerId == start.m_iPlayerId && now.m_iDimension == start.m_iDimension &&
				now.m_bPosition && (bWholeList || (bSamePlace && m_pStreamingIndex->GetReadCount() == uiReads)))
				return;
			if (check == CStreamingIndex::CHECK_CHANGED || bLeftOut)
			{
				// What is left is every created object after the one just looked at.
				int32 current = slots[next - 1];
				CSlotListPool::CBorrowed all(m_SlotLists);
				GetCreatedCandidates(pMachine, *all);
				slots.resize(next);
				for (int32 slot : *all)
					if (slot > current)
						slots.push_back(slot);
			}
			check = CStreamingIndex::CHECK_ALL;
		};

		std::vector<std::pair<Strong<CNetObject>, int32>> deleted;
		for (size_t i = 0; i < slots.size(); i++)
		{
			int32 slot = slots[i];
			if (check != CStreamingIndex::CHECK_ALL && machine.m_bPosition)
			{
				// Nothing of it changed but maybe its place: it is in reach if its distance is.
				if (const CStreamingIndex::tGridEntry* pEntry = m_pStreamingIndex->GetCurrentGridEntry((size_t)slot))
				{
					if (!(pEntry->m_fStreamOut < CNetObject::GetDistance(vecPlayer, CVector3D(pEntry->m_fX, pEntry->m_fY, pEntry->m_fZ))))
						continue;
				}
			}
			CNetObject* pObject = GetObjectAt((size_t)slot);
			if (!pObject || !pObject->IsCreatedFor((size_t)index))
				continue;
			bool bRemove = false;
			if (!pObject->GetFlag(tNetObjectFlags::ON_ALL_DIMENSIONS) && machine.m_iDimension != GetEffectiveDimension(pObject))
				bRemove = true;
			else if (!pObject->GetFlag(tNetObjectFlags::NETWORKED) || !pObject->CanExistForMachine(pMachine))
				bRemove = true;
			else if (!pObject->HasMachineState((size_t)index, CNetObject::MACHINE_ALWAYS_STREAM) &&
				!IsKeptForSyncer(pObject, pMachine) && pObject->GetFlag(tNetObjectFlags::DISTANCE_STREAMING))
			{
				// An unknown distance keeps the object.
				CVector3D vecObject;
				if (machine.m_bPosition && pObject->GetPosition(vecObject) &&
					pObject->GetStreamOutDistance() < CNetObject::GetDistance(vecPlayer, vecObject))
					bRemove = true;
			}
			if (!bRemove)
				continue;
			Strong<CNetObject> pHold = pObject;
			bool bPrevented = OnStreamOutEvent(pObject, pMachine);
			afterHandler(i + 1);
			// A handler is asked again at the next check, whatever else changes.
			if (bPrevented && IsIndexed(pObject))
				m_pStreamingIndex->MarkChanged((size_t)slot);
			if (bPrevented || !pObject->IsRegistered() || !pObject->IsCreatedFor((size_t)index))
				continue;
			pObject->SetStreamedFor((size_t)index, false);
			if (pObject->GetSyncer() == pMachine)
				pObject->SetSyncer(nullptr, false);
			// What changed of the object so far is the walk's own doing.
			if (m_pStreamingIndex)
				uiReads = m_pStreamingIndex->GetReadCount();
			// A destruction runs scripts even when it is refused: read the machine again.
			bool bDestroyed = PossiblyDeleteObject(pObject);
			afterHandler(i + 1);
			if (bDestroyed)
				continue; // its destruction told everyone
			deleted.push_back({ pHold, pObject->GetId() });
		}

		// Only ids that still name what the machine lost: an object a handler
		// destroyed (its id already queued) or sent again is left out. They go
		// in one packet with whatever destructions left queued for the machine.
		std::vector<int32>& pending = m_PendingDeletes[index];
		for (const auto& entry : deleted)
		{
			CNetObject* pObject = entry.first;
			if (pObject->IsRegistered() && pObject->GetId() == entry.second && !pObject->IsCreatedFor((size_t)index))
				pending.push_back(entry.second);
		}
		SendPendingDeletesInRoom(pMachine);
	}

	void CNetObjectMgr::ManageObjects(CNetMachine* pMachine)
	{
		if (!pMachine || !pMachine->IsJoined())
			return;
		Strong<CNetMachine> pHold = pMachine;
		if (!pMachine->IsObjectStreamingEnabled() || pMachine->GetIndex() < 0 || pMachine->GetIndex() >= CNetMachine::MAX_MACHINES)
		{
			BeginBulk(pMachine);
			DeleteFarAwayStuff(pMachine);
			EndBulk(pMachine);
			return;
		}
		// The candidates of any type serve the vehicles too (those of other
		// types are passed over), and serve again for everything else unless a
		// stream-in handler ran meanwhile: nothing else changes what they are.
		// With no handler run, nothing was created either: only the candidates
		// the vehicles' turn found not created yet need looking at again.
		// When the machine stands where its last check stood, only what changed
		// since can have come within its reach.
		// Deletes still waiting go first. A machine whose transport is full,
		// or a pass that sent its share, leaves the check of what to create
		// for a later pass.
		BeginBulk(pMachine);
		SendPendingDeletesInRoom(pMachine);
		if (m_BulkRoom == 0 || m_bCreatesCut)
		{
			m_bCreatesCut = true;
			DeleteFarAwayStuff(pMachine);
			EndBulk(pMachine);
			return;
		}
		CSlotListPool::CBorrowed slots(m_SlotLists), uncreated(m_SlotLists);
		if (!UseStreamingIndex() ||
			!m_pStreamingIndex->GetChangedUncreated((size_t)pMachine->GetIndex(), ReadMachineCheck(pMachine), *slots))
			GetCreateCandidates(pMachine, 0, *slots);
		uint32 uiEvents = m_uiStreamInEvents;
		CreateObjectsFrom(pMachine, VEHICLE_TYPE_MASK, *slots, &*uncreated);
		if (!pMachine->IsJoined())
		{
			EndBulk(pMachine);
			return;
		}
		if (!m_bCreatesCut)
		{
			if (uiEvents == m_uiStreamInEvents)
				CreateObjectsFrom(pMachine, 0, *uncreated, nullptr);
			else
				CreateNeededObjects(pMachine, 0);
		}
		DeleteFarAwayStuff(pMachine);
		EndBulk(pMachine);
	}

	void CNetObjectMgr::FindSyncers()
	{
		EndStreamingPass();
		ReleaseSyncersWithout();
		if (!m_pNetMachines || !m_bSyncerSearchDue)
			return;
		// Only an object some machine has can be given a syncer: the others
		// are not looked at. (Setting a syncer may run scripts: the slots are
		// the search's own.)
		CSlotListPool::CBorrowed borrowed(m_SlotLists);
		std::vector<int32>& slots = *borrowed;
		if (m_pStreamingIndex)
		{
			std::vector<uint64>& created = m_pStreamingIndex->m_SlotBits;
			created.assign((m_Capacity + 63) / 64, 0);
			for (const std::vector<uint64>& bits : m_pStreamingIndex->m_CreatedBits)
			{
				for (size_t word = 0; word < bits.size() && word < created.size(); word++)
					created[word] |= bits[word];
			}
			for (size_t word = 0; word < created.size(); word++)
			{
				CStreamingIndex::AppendSlots(word, created[word], slots);
				created[word] = 0;
			}
		}
		else
		{
			for (size_t slot = 0; slot < m_Capacity; slot++)
				if (m_Used[slot])
					slots.push_back((int32)slot);
		}
		for (int32 slot : slots)
		{
			CNetObject* pObject = GetObjectAt((size_t)slot);
			if (!pObject || !pObject->GetFlag(tNetObjectFlags::FIND_SYNCER) || pObject->GetSyncer() ||
				pObject->GetFlag(tNetObjectFlags::FORCED_SYNCER))
				continue;
			for (int32 i = pObject->GetFirstCreatedIndex(); i >= 0 && i < CNetMachine::MAX_MACHINES;
				 i = pObject->GetFirstCreatedIndex((size_t)i + 1))
			{
				CNetMachine* pMachine = m_pNetMachines->GetMachine((size_t)i);
				if (pMachine)
				{
					Strong<CNetObject> pHold = pObject;
					pObject->SetSyncer(pMachine, false);
					break;
				}
			}
		}
		// Every object that wants a syncer has one now, or was created for no
		// machine: nothing to do until one of them changes.
		m_bSyncerSearchDue = false;
	}
}
