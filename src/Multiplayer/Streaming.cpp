// Streaming: which objects each machine has, by dimension, permission and
// distance; and the choice of syncers.
#include <algorithm>
#include <cmath>
#include <cstring>
#include "Multiplayer/NetObjectMgr.h"
#include "Multiplayer/StreamingIndex.h"
#include "Engine/TavrinStream.h"

namespace Tavrin3D
{
	namespace
	{
		// Effective dimension of an object: its parent's when parented.
		int32 GetEffectiveDimension(CNetObject* pObject)
		{
			return pObject->GetParent() ? pObject->GetParent()->GetDimension() : pObject->GetDimension();
		}

		// The dimension a machine sees: its player's parent's, or its player's; -1 without a player.
		int32 GetMachineDimension(CNetMachine* pMachine)
		{
			CNetObject* pPlayer = pMachine->GetPlayer();
			if (!pPlayer)
				return -1;
			return GetEffectiveDimension(pPlayer);
		}

		bool IsOnMachineDimension(CNetObject* pObject, CNetMachine* pMachine)
		{
			return GetMachineDimension(pMachine) == GetEffectiveDimension(pObject);
		}

		bool IsKeptForSyncer(CNetObject* pObject, CNetMachine* pMachine)
		{
			return pObject->GetFlag(tNetObjectFlags::ALWAYS_EXIST_FOR_SYNCER) && pObject->GetSyncer() == pMachine;
		}

		void SortUnique(std::vector<int32>& slots)
		{
			std::sort(slots.begin(), slots.end());
			slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
		}

		int32 ToCellCoordinate(float f)
		{
			float cell = std::floor(f / CStreamingIndex::CELL_SIZE);
			if (!(cell > -1.0e9f))
				return -1000000000;
			if (cell > 1.0e9f)
				return 1000000000;
			return (int32)cell;
		}
	}

	// CStreamingIndex

	uint64 CStreamingIndex::CellOf(float x, float y)
	{
		return ((uint64)(uint32)ToCellCoordinate(y) << 32) | (uint64)(uint32)ToCellCoordinate(x);
	}

	void CStreamingIndex::Clear()
	{
		m_bActive = false;
		m_Grid.clear();
		m_Cells.clear();
		m_Always.clear();
		m_fMaxStreamIn = 0.0f;
		for (size_t i = 0; i < MAX_MACHINES; i++)
		{
			m_SyncerKept[i].clear();
			m_Created[i].clear();
		}
	}

	void CStreamingIndex::Build(CNetObjectMgr& manager)
	{
		Clear();
		for (size_t slot = 0; slot < manager.GetCapacity(); slot++)
		{
			CNetObject* pObject = manager.GetObjectAt(slot);
			if (!pObject || pObject->IsLocal())
				continue;
			const uint8* pStates = pObject->GetMachineStates();
			bool bAlwaysStream = false;
			for (size_t i = 0; i < MAX_MACHINES; i += 8)
			{
				uint64 word;
				memcpy(&word, pStates + i, 8);
				if (word & 0x0808080808080808ull)
					bAlwaysStream = true;
				if (!(word & 0x0101010101010101ull))
					continue;
				for (size_t j = i; j < i + 8; j++)
				{
					if (pStates[j] & CNetObject::MACHINE_CREATED)
						m_Created[j].push_back((int32)slot);
				}
			}
			CNetMachine* pSyncer = pObject->GetSyncer();
			if (pSyncer && pObject->GetFlag(tNetObjectFlags::ALWAYS_EXIST_FOR_SYNCER) && pSyncer->GetIndex() >= 0 &&
				pSyncer->GetIndex() < MAX_MACHINES)
				m_SyncerKept[pSyncer->GetIndex()].push_back((int32)slot);

			if (bAlwaysStream || !pObject->GetFlag(tNetObjectFlags::DISTANCE_STREAMING))
			{
				m_Always.push_back((int32)slot);
				continue;
			}
			// A distance-streamed object without a position is never near anyone.
			CVector3D vec;
			if (!pObject->GetPosition(vec) || std::isnan(vec.x) || std::isnan(vec.y))
				continue;
			float fStreamIn = pObject->GetStreamInDistance();
			if (!(fStreamIn > 0.0f))
				continue;
			m_Grid.push_back({ CellOf(vec.x, vec.y), (int32)slot, vec.x, vec.y, fStreamIn });
			if (fStreamIn > m_fMaxStreamIn)
				m_fMaxStreamIn = fStreamIn;
		}
		std::sort(m_Grid.begin(), m_Grid.end(), [](const tGridEntry& a, const tGridEntry& b) { return a.m_uiCell < b.m_uiCell; });
		for (uint32 i = 0; i < (uint32)m_Grid.size(); i++)
		{
			if (m_Cells.empty() || m_Cells.back().m_uiCell != m_Grid[i].m_uiCell)
				m_Cells.push_back({ m_Grid[i].m_uiCell, i, i });
			m_Cells.back().m_uiEnd = i + 1;
		}
		m_bActive = true;
	}

	void CStreamingIndex::Query(float x, float y, std::vector<int32>& slots) const
	{
		if (m_Grid.empty() || std::isnan(x) || std::isnan(y))
			return;
		auto visit = [&](const tCell& cell) {
			for (uint32 i = cell.m_uiBegin; i < cell.m_uiEnd; i++)
			{
				const tGridEntry& entry = m_Grid[i];
				// A box around the object's stream-in sphere: the exact test follows.
				if (std::fabs(entry.m_fX - x) <= entry.m_fStreamIn && std::fabs(entry.m_fY - y) <= entry.m_fStreamIn)
					slots.push_back(entry.m_iSlot);
			}
		};
		double radius = (double)m_fMaxStreamIn + 1.0;
		double x0 = std::floor((x - radius) / CELL_SIZE), x1 = std::floor((x + radius) / CELL_SIZE);
		double y0 = std::floor((y - radius) / CELL_SIZE), y1 = std::floor((y + radius) / CELL_SIZE);
		double cells = (x1 - x0 + 1.0) * (y1 - y0 + 1.0);
		// Far-reaching objects (or a player far outside the map): walking every
		// occupied cell is cheaper than looking up each cell of the box.
		if (!std::isfinite(cells) || cells > (double)m_Cells.size() || x0 < -1.0e9 || x1 > 1.0e9 || y0 < -1.0e9 || y1 > 1.0e9)
		{
			for (const tCell& cell : m_Cells)
				visit(cell);
			return;
		}
		for (int32 cy = (int32)y0; cy <= (int32)y1; cy++)
		{
			for (int32 cx = (int32)x0; cx <= (int32)x1; cx++)
			{
				uint64 key = ((uint64)(uint32)cy << 32) | (uint64)(uint32)cx;
				auto it = std::lower_bound(m_Cells.begin(), m_Cells.end(), key,
					[](const tCell& cell, uint64 k) { return cell.m_uiCell < k; });
				if (it != m_Cells.end() && it->m_uiCell == key)
					visit(*it);
			}
		}
	}

	// CNetObjectMgr

	void CNetObjectMgr::BeginStreamingPass()
	{
		if (m_pStreamingIndex)
			m_pStreamingIndex->Build(*this);
	}

	void CNetObjectMgr::EndStreamingPass()
	{
		if (m_pStreamingIndex)
			m_pStreamingIndex->Clear();
	}

	bool CNetObjectMgr::IsStreamingPassActive() const
	{
		return m_pStreamingIndex && m_pStreamingIndex->m_bActive;
	}

	void CNetObjectMgr::OnSyncerChanged(CNetObject* pObject)
	{
		CNetMachine* pSyncer = pObject->GetSyncer();
		if (!IsStreamingPassActive() || !pSyncer || !pObject->GetFlag(tNetObjectFlags::ALWAYS_EXIST_FOR_SYNCER))
			return;
		int32 index = pSyncer->GetIndex();
		if (index >= 0 && index < CNetMachine::MAX_MACHINES && pObject->GetIndex() >= 0)
			m_pStreamingIndex->m_SyncerKept[index].push_back(pObject->GetIndex());
	}

	void CNetObjectMgr::NoteCreated(CNetMachine* pMachine, CNetObject* pObject)
	{
		int32 index = pMachine->GetIndex();
		if (IsStreamingPassActive() && index >= 0 && index < CNetMachine::MAX_MACHINES && pObject->GetIndex() >= 0)
			m_pStreamingIndex->m_Created[index].push_back(pObject->GetIndex());
	}

	void CNetObjectMgr::GetCreateCandidates(CNetMachine* pMachine, std::vector<int32>& slots)
	{
		slots.clear();
		int32 index = pMachine->GetIndex();
		if (!IsStreamingPassActive() || index < 0 || index >= CNetMachine::MAX_MACHINES)
		{
			for (size_t slot = 0; slot < m_Capacity; slot++)
				if (m_Used[slot])
					slots.push_back((int32)slot);
			return;
		}
		const CStreamingIndex& index_ = *m_pStreamingIndex;
		slots.insert(slots.end(), index_.m_Always.begin(), index_.m_Always.end());
		slots.insert(slots.end(), index_.m_SyncerKept[index].begin(), index_.m_SyncerKept[index].end());
		CNetObject* pPlayer = pMachine->GetPlayer();
		CVector3D vec;
		if (pPlayer && pPlayer->GetPosition(vec))
			index_.Query(vec.x, vec.y, slots);
		SortUnique(slots);
	}

	void CNetObjectMgr::GetCreatedCandidates(CNetMachine* pMachine, std::vector<int32>& slots)
	{
		slots.clear();
		int32 index = pMachine->GetIndex();
		if (!IsStreamingPassActive() || index < 0 || index >= CNetMachine::MAX_MACHINES)
		{
			for (size_t slot = 0; slot < m_Capacity; slot++)
				if (m_Used[slot] && m_Objects[slot]->IsCreatedFor((size_t)index))
					slots.push_back((int32)slot);
			return;
		}
		std::vector<int32>& created = m_pStreamingIndex->m_Created[index];
		SortUnique(created);
		slots = created;
	}

	bool CNetObjectMgr::OnStreamObjectInForClient(CNetObject* pObject, CNetMachine* pMachine)
	{
		if (!pObject || !pMachine)
			return false;
		if (!pObject->GetFlag(tNetObjectFlags::ON_ALL_DIMENSIONS) && !IsOnMachineDimension(pObject, pMachine))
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
		return !OnStreamInEvent(pObject, pMachine);
	}

	void CNetObjectMgr::CreateObjectsAsNeeded(CNetMachine* pMachine, uint32 uiTypeMask)
	{
		if (!pMachine || !pMachine->IsJoined() || !pMachine->IsObjectStreamingEnabled())
			return;
		int32 index = pMachine->GetIndex();
		if (index < 0 || index >= CNetMachine::MAX_MACHINES)
			return;
		Strong<CNetMachine> pHoldMachine = pMachine;

		std::vector<int32> slots;
		GetCreateCandidates(pMachine, slots);

		struct tEntry
		{
			Strong<CNetObject> m_pObject;
			int32 m_iId;
			size_t m_Offset, m_Length;
		};
		std::vector<tEntry> entries;
		Strong<Packet> pPacket;
		for (int32 slot : slots)
		{
			CNetObject* pObject = GetObjectAt((size_t)slot);
			if (!pObject || pObject->IsLocal() || pObject->IsCreatedFor((size_t)index) || !pObject->IsType(uiTypeMask))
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
			pObject->SetMachineState((size_t)index, CNetObject::MACHINE_CREATED, true);
			pObject->SetMachineState((size_t)index, CNetObject::MACHINE_DIRTY, false);
			NoteCreated(pMachine, pObject);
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
		pMachine->SendPacket(pPacket, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, CHANNEL_OBJECTS);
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

		std::vector<int32> slots;
		GetCreatedCandidates(pMachine, slots);

		std::vector<std::pair<Strong<CNetObject>, int32>> deleted;
		for (int32 slot : slots)
		{
			CNetObject* pObject = GetObjectAt((size_t)slot);
			if (!pObject || !pObject->IsCreatedFor((size_t)index))
				continue;
			bool bRemove = false;
			if (!pObject->GetFlag(tNetObjectFlags::ON_ALL_DIMENSIONS) && !IsOnMachineDimension(pObject, pMachine))
				bRemove = true;
			else if (!pObject->GetFlag(tNetObjectFlags::NETWORKED) || !pObject->CanExistForMachine(pMachine))
				bRemove = true;
			else if (!pObject->HasMachineState((size_t)index, CNetObject::MACHINE_ALWAYS_STREAM) &&
				!IsKeptForSyncer(pObject, pMachine) && pObject->GetFlag(tNetObjectFlags::DISTANCE_STREAMING))
			{
				// An unknown distance keeps the object.
				float fDistance = 0.0f;
				if (pObject->GetDistanceToMachine(pMachine, fDistance) && pObject->GetStreamOutDistance() < fDistance)
					bRemove = true;
			}
			if (!bRemove)
				continue;
			Strong<CNetObject> pHold = pObject;
			if (OnStreamOutEvent(pObject, pMachine))
				continue;
			if (!pObject->IsRegistered() || !pObject->IsCreatedFor((size_t)index))
				continue;
			pObject->SetCreatedFor((size_t)index, false);
			if (pObject->GetSyncer() == pMachine)
				pObject->SetSyncer(nullptr, false);
			if (pObject->GetFlag(tNetObjectFlags::TRANSIENT) && !pObject->IsCreatedForAnyone() &&
				DestroyObject(pObject, true, false))
				continue; // its destruction told everyone
			deleted.push_back({ pHold, pObject->GetId() });
		}

		// Only ids that still name what the machine lost: an object a handler
		// destroyed (already deleted for everyone) or sent again is left out.
		Strong<Packet> pPacket;
		uint32 count = 0;
		for (const auto& entry : deleted)
		{
			CNetObject* pObject = entry.first;
			if (!pObject->IsRegistered() || pObject->GetId() != entry.second || pObject->IsCreatedFor((size_t)index))
				continue;
			if (!pPacket)
			{
				pPacket = Strong<Packet>::Adopt(new Packet(PACKET_DELETE));
				CBinaryWriter(pPacket).WriteUInt16(0);
			}
			CBinaryWriter(pPacket).WriteInt32(entry.second);
			count++;
		}
		if (!count)
			return;
		pPacket->Seek(Packet::HEADER_SIZE, SEEK_ORIGIN_BEGIN);
		CBinaryWriter(pPacket).WriteUInt16((uint16)count);
		pPacket->Seek(0, SEEK_ORIGIN_END);
		pMachine->SendPacket(pPacket, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, CHANNEL_OBJECTS);
	}

	void CNetObjectMgr::ManageObjects(CNetMachine* pMachine)
	{
		if (!pMachine || !pMachine->IsJoined())
			return;
		Strong<CNetMachine> pHold = pMachine;
		CreateObjectsAsNeeded(pMachine, VEHICLE_TYPE_MASK);
		if (!pMachine->IsJoined())
			return;
		CreateObjectsAsNeeded(pMachine, 0);
		DeleteFarAwayStuff(pMachine);
	}

	void CNetObjectMgr::FindSyncers()
	{
		EndStreamingPass();
		if (!m_pNetMachines)
			return;
		for (size_t slot = 0; slot < m_Capacity; slot++)
		{
			CNetObject* pObject = GetObjectAt(slot);
			if (!pObject || !pObject->GetFlag(tNetObjectFlags::FIND_SYNCER) || pObject->GetSyncer() ||
				pObject->GetFlag(tNetObjectFlags::FORCED_SYNCER))
				continue;
			const uint8* pStates = pObject->GetMachineStates();
			for (int32 i = pObject->GetFirstCreatedIndex(); i >= 0 && i < CNetMachine::MAX_MACHINES; i++)
			{
				if (!(pStates[i] & CNetObject::MACHINE_CREATED))
					continue;
				CNetMachine* pMachine = m_pNetMachines->GetMachine((size_t)i);
				if (pMachine)
				{
					Strong<CNetObject> pHold = pObject;
					pObject->SetSyncer(pMachine, false);
					break;
				}
			}
		}
	}
}
