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

		bool IsKeptForSyncer(CNetObject* pObject, CNetMachine* pMachine)
		{
			return pObject->GetFlag(tNetObjectFlags::ALWAYS_EXIST_FOR_SYNCER) && pObject->GetSyncer() == pMachine;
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
		m_bPending = false;
		m_bActive = false;
		m_Grid.clear();
		m_Cells.clear();
		m_bDense = false;
		m_iMinX = m_iMinY = m_iWidth = m_iHeight = 0;
		m_CellStart.clear();
		m_DirtySlots.clear();
		m_Always.clear();
		m_fMaxStreamIn = 0.0f;
		m_uiGridTypes = 0;
		for (size_t i = 0; i < MAX_MACHINES; i++)
			m_SyncerKept[i].clear();
	}

	void CStreamingIndex::Build(CNetObjectMgr& manager)
	{
		Clear();
		const size_t capacity = manager.GetCapacity();
		// Room for every object at once (a little over): growing by doubling
		// would leave up to half of it unused for good.
		if (m_Grid.capacity() < manager.GetObjectCount())
			m_Grid.reserve(manager.GetObjectCount() + manager.GetObjectCount() / 8);
		m_DirtySlots.assign((capacity + 63) / 64, 0);
		for (size_t slot = 0; slot < capacity; slot++)
		{
			// The walk touches every object, most of them out of cache during a
			// busy pass: the objects a few slots ahead are fetched meanwhile.
			if (slot + PREFETCH_AHEAD < capacity)
			{
				if (const char* pAhead = (const char*)manager.GetObjectAt(slot + PREFETCH_AHEAD))
				{
					for (size_t offset = 0; offset < PREFETCH_BYTES; offset += 64)
						__builtin_prefetch(pAhead + offset);
				}
			}
			CNetObject* pObject = manager.GetObjectAt(slot);
			if (!pObject || pObject->IsLocal())
				continue;
			if (pObject->IsDirtyForAnyone())
				MarkDirty(slot);
			bool bAlwaysStream = pObject->GetAlwaysStreamCount() != 0;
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
			int32 cx = ToCellCoordinate(vec.x), cy = ToCellCoordinate(vec.y);
			m_Grid.push_back({ ((uint64)(uint32)cy << 32) | (uint64)(uint32)cx, (int32)slot, vec.x, vec.y, fStreamIn });
			m_uiGridTypes |= pObject->GetTypeMask();
			if (fStreamIn > m_fMaxStreamIn)
				m_fMaxStreamIn = fStreamIn;
		}
		if (BuildDense())
		{
			m_bActive = true;
			return;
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

	bool CStreamingIndex::BuildDense()
	{
		if (m_Grid.empty())
			return false;
		int64 minX = m_Grid[0].GetCellX(), maxX = minX, minY = m_Grid[0].GetCellY(), maxY = minY;
		for (const tGridEntry& entry : m_Grid)
		{
			minX = std::min<int64>(minX, entry.GetCellX());
			maxX = std::max<int64>(maxX, entry.GetCellX());
			minY = std::min<int64>(minY, entry.GetCellY());
			maxY = std::max<int64>(maxY, entry.GetCellY());
		}
		int64 width = maxX - minX + 1, height = maxY - minY + 1;
		// Objects scattered far apart would make the cell table mostly empty.
		int64 limit = std::max<int64>(4096, 4 * (int64)m_Grid.size());
		if (width > limit || height > limit || width * height > limit)
			return false;
		m_bDense = true;
		m_iMinX = (int32)minX;
		m_iMinY = (int32)minY;
		m_iWidth = (int32)width;
		m_iHeight = (int32)height;
		// Counting sort by cell. Each cell's entry first holds the end of its
		// run, and serves as the write cursor going down: walking the grid
		// backwards keeps the slot order within a cell and leaves every entry
		// at the start of its run, with no cursor table of its own.
		const size_t cells = (size_t)(width * height);
		auto CellOf = [&](const tGridEntry& entry) {
			return (size_t)((entry.GetCellY() - m_iMinY) * m_iWidth + (entry.GetCellX() - m_iMinX));
		};
		m_CellStart.assign(cells + 1, 0);
		for (const tGridEntry& entry : m_Grid)
			m_CellStart[CellOf(entry)]++;
		for (size_t i = 1; i < cells; i++)
			m_CellStart[i] += m_CellStart[i - 1];
		m_CellStart[cells] = (uint32)m_Grid.size();
		// The two buffers trade places: both keep the grid's room, so neither
		// grows again on the next pass.
		if (m_Scratch.capacity() < m_Grid.capacity())
			m_Scratch.reserve(m_Grid.capacity());
		m_Scratch.resize(m_Grid.size());
		for (size_t i = m_Grid.size(); i-- > 0;)
			m_Scratch[--m_CellStart[CellOf(m_Grid[i])]] = m_Grid[i];
		m_Grid.swap(m_Scratch);
		return true;
	}

	void CStreamingIndex::Query(float x, float y, std::vector<int32>& slots) const
	{
		if (m_Grid.empty() || std::isnan(x) || std::isnan(y))
			return;
		auto visitRange = [&](uint32 begin, uint32 end) {
			for (uint32 i = begin; i < end; i++)
			{
				const tGridEntry& entry = m_Grid[i];
				// A box around the object's stream-in sphere: the exact test follows.
				if (std::fabs(entry.m_fX - x) <= entry.m_fStreamIn && std::fabs(entry.m_fY - y) <= entry.m_fStreamIn)
					slots.push_back(entry.m_iSlot);
			}
		};
		auto visit = [&](const tCell& cell) { visitRange(cell.m_uiBegin, cell.m_uiEnd); };
		double radius = (double)m_fMaxStreamIn + 1.0;
		double x0 = std::floor((x - radius) / CELL_SIZE), x1 = std::floor((x + radius) / CELL_SIZE);
		double y0 = std::floor((y - radius) / CELL_SIZE), y1 = std::floor((y + radius) / CELL_SIZE);
		if (m_bDense)
		{
			// The box clipped to the occupied cells (comparisons in double: the
			// box may reach far beyond any int32).
			double lowX = std::max(x0, (double)m_iMinX), highX = std::min(x1, (double)m_iMinX + m_iWidth - 1);
			double lowY = std::max(y0, (double)m_iMinY), highY = std::min(y1, (double)m_iMinY + m_iHeight - 1);
			if (!(lowX <= highX) || !(lowY <= highY))
				return;
			int32 cx0 = (int32)lowX - m_iMinX, cx1 = (int32)highX - m_iMinX;
			for (int32 cy = (int32)lowY - m_iMinY; cy <= (int32)highY - m_iMinY; cy++)
			{
				size_t row = (size_t)cy * (size_t)m_iWidth;
				visitRange(m_CellStart[row + (size_t)cx0], m_CellStart[row + (size_t)cx1 + 1]);
			}
			return;
		}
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

	void CStreamingIndex::Merge(std::initializer_list<const std::vector<int32>*> lists, size_t capacity,
		const std::vector<uint64>& excluded, std::vector<int32>& slots)
	{
		// A bit for each slot of the table: marking and then reading the bits
		// in order sorts and removes duplicates in one walk, where sorting the
		// lists would cost every machine a sort a pass.
		size_t words = (capacity + 63) / 64;
		if (m_SlotBits.size() < words)
			m_SlotBits.assign(words, 0);
		size_t low = words, high = 0;
		for (const std::vector<int32>* pList : lists)
		{
			for (int32 slot : *pList)
			{
				if (slot < 0 || (size_t)slot >= capacity)
					continue;
				size_t word = (size_t)slot / 64;
				m_SlotBits[word] |= 1ull << ((size_t)slot % 64);
				low = std::min(low, word);
				high = std::max(high, word + 1);
			}
		}
		slots.clear();
		for (size_t word = low; word < high; word++)
		{
			uint64 bits = m_SlotBits[word];
			if (word < excluded.size())
				bits &= ~excluded[word];
			for (; bits; bits &= bits - 1)
				slots.push_back((int32)(word * 64 + (size_t)__builtin_ctzll(bits)));
			m_SlotBits[word] = 0;
		}
	}

	// CNetObjectMgr

	void CNetObjectMgr::BeginStreamingPass()
	{
		if (!m_pStreamingIndex)
			return;
		if (m_pStreamingIndex->m_bActive)
			m_pStreamingIndex->Clear();
		m_pStreamingIndex->m_bPending = true;
	}

	void CNetObjectMgr::EndStreamingPass()
	{
		if (!m_pStreamingIndex)
			return;
		// An index never built has nothing to let go.
		if (m_pStreamingIndex->m_bActive)
			m_pStreamingIndex->Clear();
		m_pStreamingIndex->m_bPending = false;
	}

	bool CNetObjectMgr::UseStreamingIndex()
	{
		if (!m_pStreamingIndex)
			return false;
		if (m_pStreamingIndex->m_bPending && !m_pStreamingIndex->m_bActive)
			m_pStreamingIndex->Build(*this);
		return m_pStreamingIndex->m_bActive;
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

	void CNetObjectMgr::OnCreatedChanged(CNetObject* pObject, size_t index)
	{
		int32 slot = pObject->GetIndex();
		if (!m_pStreamingIndex || index >= CNetMachine::MAX_MACHINES || slot < 0 || (size_t)slot >= m_Capacity ||
			m_Objects[(size_t)slot] != pObject)
			return;
		m_pStreamingIndex->SetCreated(index, (size_t)slot, pObject->IsCreatedFor(index), m_Capacity);
	}

	void CNetObjectMgr::OnDirtied(CNetObject* pObject)
	{
		int32 slot = pObject->GetIndex();
		if (IsStreamingPassActive() && slot >= 0 && (size_t)slot < m_Capacity && m_Objects[(size_t)slot] == pObject)
			m_pStreamingIndex->MarkDirty((size_t)slot);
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
			index_.Query(vec.x, vec.y, found);
		// What the machine has already is left out: in a crowd most of what is
		// near is, and none of it need be looked at.
		index_.Merge({ &found, &index_.m_SyncerKept[index], &index_.m_Always }, m_Capacity, index_.m_CreatedBits[index], slots);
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
		size_t count = 0;
		for (uint64 word_bits : bits)
			count += (size_t)__builtin_popcountll(word_bits);
		slots.reserve(count);
		for (size_t word = 0; word < bits.size(); word++)
		{
			for (uint64 word_bits = bits[word]; word_bits; word_bits &= word_bits - 1)
				slots.push_back((int32)(word * 64 + (size_t)__builtin_ctzll(word_bits)));
		}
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
		return !OnStreamInEvent(pObject, pMachine);
	}

	void CNetObjectMgr::CreateObjectsAsNeeded(CNetMachine* pMachine, uint32 uiTypeMask)
	{
		if (!pMachine || !pMachine->IsJoined() || !pMachine->IsObjectStreamingEnabled())
			return;
		int32 index = pMachine->GetIndex();
		if (index < 0 || index >= CNetMachine::MAX_MACHINES)
			return;
		std::vector<int32> slots;
		GetCreateCandidates(pMachine, uiTypeMask, slots);
		CreateObjectsFrom(pMachine, uiTypeMask, slots, nullptr);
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
		for (int32 slot : slots)
		{
			CNetObject* pObject = GetObjectAt((size_t)slot);
			if (!pObject || pObject->IsLocal() || pObject->IsCreatedFor((size_t)index))
				continue;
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
			pObject->SetMachineState((size_t)index, CNetObject::MACHINE_CREATED, true);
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

		// The machine's dimension and its player's position, read once and read
		// again whenever a handler may have run.
		int32 iMachineDimension = 0;
		bool bPlayerPosition = false;
		CVector3D vecPlayer;
		auto readMachine = [&]() {
			iMachineDimension = pMachine->GetDimension();
			CNetObject* pPlayer = pMachine->GetPlayer();
			bPlayerPosition = pPlayer && pPlayer->GetPosition(vecPlayer);
		};
		readMachine();

		std::vector<std::pair<Strong<CNetObject>, int32>> deleted;
		for (int32 slot : slots)
		{
			CNetObject* pObject = GetObjectAt((size_t)slot);
			if (!pObject || !pObject->IsCreatedFor((size_t)index))
				continue;
			bool bRemove = false;
			if (!pObject->GetFlag(tNetObjectFlags::ON_ALL_DIMENSIONS) && iMachineDimension != GetEffectiveDimension(pObject))
				bRemove = true;
			else if (!pObject->GetFlag(tNetObjectFlags::NETWORKED) || !pObject->CanExistForMachine(pMachine))
				bRemove = true;
			else if (!pObject->HasMachineState((size_t)index, CNetObject::MACHINE_ALWAYS_STREAM) &&
				!IsKeptForSyncer(pObject, pMachine) && pObject->GetFlag(tNetObjectFlags::DISTANCE_STREAMING))
			{
				// An unknown distance keeps the object.
				CVector3D vecObject;
				if (bPlayerPosition && pObject->GetPosition(vecObject) &&
					pObject->GetStreamOutDistance() < CNetObject::GetDistance(vecPlayer, vecObject))
					bRemove = true;
			}
			if (!bRemove)
				continue;
			Strong<CNetObject> pHold = pObject;
			bool bPrevented = OnStreamOutEvent(pObject, pMachine);
			readMachine();
			if (bPrevented || !pObject->IsRegistered() || !pObject->IsCreatedFor((size_t)index))
				continue;
			pObject->SetCreatedFor((size_t)index, false);
			if (pObject->GetSyncer() == pMachine)
				pObject->SetSyncer(nullptr, false);
			// A destruction runs scripts even when it is refused: read the machine again.
			bool bDestroyed = PossiblyDeleteObject(pObject);
			readMachine();
			if (bDestroyed)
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
		if (!pMachine->IsObjectStreamingEnabled() || pMachine->GetIndex() < 0 || pMachine->GetIndex() >= CNetMachine::MAX_MACHINES)
		{
			DeleteFarAwayStuff(pMachine);
			return;
		}
		// The candidates of any type serve the vehicles too (those of other
		// types are passed over), and serve again for everything else unless a
		// stream-in handler ran meanwhile: nothing else changes what they are.
		// With no handler run, nothing was created either: only the candidates
		// the vehicles' turn found not created yet need looking at again.
		std::vector<int32> slots, uncreated;
		GetCreateCandidates(pMachine, 0, slots);
		uint32 uiEvents = m_uiStreamInEvents;
		CreateObjectsFrom(pMachine, VEHICLE_TYPE_MASK, slots, &uncreated);
		if (!pMachine->IsJoined())
			return;
		if (uiEvents == m_uiStreamInEvents)
			CreateObjectsFrom(pMachine, 0, uncreated, nullptr);
		else
			CreateObjectsAsNeeded(pMachine, 0);
		DeleteFarAwayStuff(pMachine);
	}

	void CNetObjectMgr::FindSyncers()
	{
		EndStreamingPass();
		if (!m_pNetMachines || !m_bSyncerSearchDue)
			return;
		// Only an object some machine has can be given a syncer: the others
		// are not looked at. (Setting a syncer may run scripts: the slots are
		// the search's own.)
		std::vector<int32> slots;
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
				for (uint64 bits = created[word]; bits; bits &= bits - 1)
					slots.push_back((int32)(word * 64 + (size_t)__builtin_ctzll(bits)));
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
