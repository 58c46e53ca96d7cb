// The streaming index: refreshed per pass from the objects marked since the
// last one, laid out as a grid by cell for the candidate lookups.
#include <algorithm>
#include <cmath>
#include <limits>
#include "Multiplayer/NetObjectMgr.h"
#include "StreamingIndex.h"

namespace Tavrin3D
{
	namespace
	{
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

	uint64 CStreamingIndex::CellOf(float x, float y)
	{
		return ((uint64)(uint32)ToCellCoordinate(y) << 32) | (uint64)(uint32)ToCellCoordinate(x);
	}

	void CStreamingIndex::Describe(CNetObjectMgr& manager, size_t slot, bool bFull)
	{
		CNetObject* pObject = manager.GetObjectAt(slot);
		uint8 ucKind = KIND_NONE;
		int16 sSyncer = -1;
		tGridEntry entry{};
		if (pObject && !pObject->IsLocal())
		{
			if (bFull && pObject->IsDirtyForAnyCreated())
				MarkDirty(slot);
			CNetMachine* pSyncer = pObject->GetSyncer();
			if (pSyncer && pObject->GetFlag(tNetObjectFlags::ALWAYS_EXIST_FOR_SYNCER) && pSyncer->GetIndex() >= 0 &&
				pSyncer->GetIndex() < MAX_MACHINES)
				sSyncer = (int16)pSyncer->GetIndex();

			CVector3D vec;
			float fStreamIn = pObject->GetStreamInDistance();
			if (pObject->GetAlwaysStreamCount() != 0 || !pObject->GetFlag(tNetObjectFlags::DISTANCE_STREAMING))
				ucKind = KIND_ALWAYS;
			// A distance-streamed object without a position is never near anyone.
			else if (pObject->GetPosition(vec) && !std::isnan(vec.x) && !std::isnan(vec.y) && fStreamIn > 0.0f)
			{
				ucKind = KIND_GRID;
				entry = { CellOf(vec.x, vec.y), (int32)slot, vec.x, vec.y, vec.z, fStreamIn, pObject->GetStreamOutDistance() };
			}
			m_Types[slot] = pObject->GetTypeMask();
		}
		SetAlwaysChecked(slot, pObject && pObject->ExistenceFollowsOthers());

		if (bFull)
		{
			m_Kind[slot] = ucKind;
			m_SyncerOf[slot] = sSyncer;
			m_SlotEntry[slot] = entry;
			return;
		}
		if (m_SyncerOf[slot] != sSyncer)
		{
			m_SyncerOf[slot] = sSyncer;
			m_bSyncerListsStale = true;
		}
		uint8 ucOld = m_Kind[slot];
		if ((ucOld == KIND_ALWAYS) != (ucKind == KIND_ALWAYS))
			m_bAlwaysStale = true;
		if (ucOld == KIND_GRID && ucKind == KIND_GRID && m_SlotEntry[slot].m_uiCell == entry.m_uiCell && !m_bGridStale)
		{
			// Within its cell: the grid's copy is updated where it lies.
			m_Grid[m_GridPos[slot]] = entry;
			MarkCellStale(slot);
			m_uiGridTypes |= m_Types[slot];
			m_fMaxStreamIn = std::max(m_fMaxStreamIn, entry.m_fStreamIn);
		}
		else if (ucOld == KIND_GRID || ucKind == KIND_GRID)
			m_bGridStale = true;
		m_Kind[slot] = ucKind;
		m_SlotEntry[slot] = entry;
	}

	void CStreamingIndex::Refresh(CNetObjectMgr& manager)
	{
		const size_t capacity = manager.GetCapacity();
		const size_t words = (capacity + 63) / 64;
		// Changes marked from here on are the next refresh's; the machines'
		// checks of this one see both.
		m_uiRefreshes = m_uiRefreshes + 1 ? m_uiRefreshes + 1 : 1;
		if (m_ChangedNext.size() != words)
		{
			m_ChangedNow.assign(words, 0);
			m_ChangedNext.assign(words, 0);
			m_OtherNow.assign(words, 0);
			m_OtherNext.assign(words, 0);
			m_ChangedWordsNow.assign((words + 63) / 64, 0);
			m_ChangedWordsNext.assign((words + 63) / 64, 0);
			for (size_t machine = 0; machine < MAX_MACHINES; machine++)
				ForgetMachineChecks(machine);
		}
		else
		{
			m_ChangedNow.swap(m_ChangedNext);
			m_OtherNow.swap(m_OtherNext);
			m_ChangedWordsNow.swap(m_ChangedWordsNext);
			// What was now is let go, word by word (the other changes are a
			// subset of the changes).
			for (size_t summary = 0; summary < m_ChangedWordsNext.size(); summary++)
			{
				for (uint64 bits = m_ChangedWordsNext[summary]; bits; bits &= bits - 1)
				{
					size_t word = summary * 64 + (size_t)__builtin_ctzll(bits);
					m_ChangedNext[word] = 0;
					m_OtherNext[word] = 0;
				}
				m_ChangedWordsNext[summary] = 0;
			}
		}
		if (m_Kind.size() != capacity)
		{
			m_Kind.assign(capacity, KIND_NONE);
			m_Types.assign(capacity, 0);
			m_SlotEntry.assign(capacity, tGridEntry{});
			m_GridPos.assign(capacity, 0);
			m_SyncerOf.assign(capacity, -1);
			m_AlwaysChecked.assign(words, 0);
			m_ReachOf.assign(capacity, 0);
			m_InReach.assign(words, 0);
			m_bAllStale = true;
		}
		if (m_bAllStale)
		{
			m_Stale.assign(words, 0);
			m_DirtySlots.assign(words, 0);
			m_DirtyWords.assign((words + 63) / 64, 0);
			for (size_t slot = 0; slot < capacity; slot++)
			{
				// The walk touches every object, most of them out of cache: the
				// objects a few slots ahead are fetched meanwhile.
				if (slot + PREFETCH_AHEAD < capacity)
				{
					if (const char* pAhead = (const char*)manager.GetObjectAt(slot + PREFETCH_AHEAD))
					{
						for (size_t offset = 0; offset < PREFETCH_BYTES; offset += 64)
							__builtin_prefetch(pAhead + offset);
					}
				}
				Describe(manager, slot, true);
			}
			m_bAllStale = false;
			m_bAnyStale = false;
			m_bGridStale = m_bAlwaysStale = m_bSyncerListsStale = true;
		}
		else if (m_bAnyStale)
		{
			m_bAnyStale = false;
			for (size_t word = 0; word < m_Stale.size(); word++)
			{
				for (uint64 bits = m_Stale[word]; bits; bits &= bits - 1)
					Describe(manager, word * 64 + (size_t)__builtin_ctzll(bits), false);
				m_Stale[word] = 0;
			}
		}
		if (m_bGridStale)
			RebuildGrid();
		if (m_bAlwaysStale)
			RebuildAlways();
		if (m_bSyncerListsStale)
			RebuildSyncerLists();
		UpdateReach();
		for (size_t word = 0; word < words; word++)
			if (m_AlwaysChecked[word])
				m_ChangedWordsNow[word / 64] |= 1ull << (word % 64);
		m_bActive = true;
	}

	void CStreamingIndex::RebuildReach()
	{
		m_Reach.clear();
		m_ReachWords.clear();
		m_StaleReach.clear();
		auto add = [&](uint32 begin, uint32 end) {
			tCellReach cell{};
			cell.m_uiBegin = begin;
			cell.m_uiEnd = end;
			cell.m_uiWordsBegin = (uint32)m_ReachWords.size();
			// A cell's entries lie in slot order: a word's bits come together.
			for (uint32 i = begin; i < end; i++)
			{
				size_t slot = (size_t)m_Grid[i].m_iSlot;
				m_ReachOf[slot] = (uint32)m_Reach.size();
				uint32 word = (uint32)(slot / 64);
				if (m_ReachWords.size() == cell.m_uiWordsBegin || m_ReachWords.back().m_uiWord != word)
					m_ReachWords.push_back({ word, 0 });
				m_ReachWords.back().m_uiBits |= 1ull << (slot % 64);
			}
			cell.m_uiWordsEnd = (uint32)m_ReachWords.size();
			BoundCell(cell);
			m_Reach.push_back(cell);
		};
		m_DenseReach.clear();
		if (m_bDense)
		{
			m_DenseReach.assign(m_CellStart.size() - 1, NO_CELL);
			for (size_t i = 0; i + 1 < m_CellStart.size(); i++)
			{
				if (m_CellStart[i] < m_CellStart[i + 1])
				{
					m_DenseReach[i] = (uint32)m_Reach.size();
					add(m_CellStart[i], m_CellStart[i + 1]);
				}
			}
		}
		else
		{
			for (const tCell& cell : m_Cells)
				add(cell.m_uiBegin, cell.m_uiEnd);
		}
	}

	void CStreamingIndex::BoundCell(tCellReach& cell)
	{
		const float fInf = std::numeric_limits<float>::infinity();
		cell.m_fMinX = cell.m_fMinY = cell.m_fMinZ = cell.m_fStreamOut = fInf;
		cell.m_fMaxX = cell.m_fMaxY = cell.m_fMaxZ = -fInf;
		for (uint32 i = cell.m_uiBegin; i < cell.m_uiEnd; i++)
		{
			const tGridEntry& entry = m_Grid[i];
			cell.m_fMinX = std::min(cell.m_fMinX, entry.m_fX);
			cell.m_fMaxX = std::max(cell.m_fMaxX, entry.m_fX);
			cell.m_fMinY = std::min(cell.m_fMinY, entry.m_fY);
			cell.m_fMaxY = std::max(cell.m_fMaxY, entry.m_fY);
			// An object at no height, or with no stream-out distance, is never
			// out of reach: it bounds nothing.
			if (!std::isnan(entry.m_fZ))
			{
				cell.m_fMinZ = std::min(cell.m_fMinZ, entry.m_fZ);
				cell.m_fMaxZ = std::max(cell.m_fMaxZ, entry.m_fZ);
			}
			if (!std::isnan(entry.m_fStreamOut))
				cell.m_fStreamOut = std::min(cell.m_fStreamOut, entry.m_fStreamOut);
		}
	}

	void CStreamingIndex::UpdateReach()
	{
		for (uint32 index : m_StaleReach)
		{
			BoundCell(m_Reach[index]);
			m_Reach[index].m_bStale = false;
		}
		m_StaleReach.clear();
		// The grid objects changed since the refresh before of which nothing
		// but the place changed: what a machine that stands still must look at.
		m_ChangedReach.clear();
		for (size_t summary = 0; summary < m_ChangedWordsNow.size(); summary++)
		{
			for (uint64 words = m_ChangedWordsNow[summary]; words; words &= words - 1)
			{
				size_t word = summary * 64 + (size_t)__builtin_ctzll(words);
				for (uint64 bits = m_ChangedNow[word] & ~m_OtherNow[word]; bits; bits &= bits - 1)
				{
					size_t slot = word * 64 + (size_t)__builtin_ctzll(bits);
					if (m_Kind[slot] != KIND_GRID)
						continue;
					tCellReach& cell = m_Reach[m_ReachOf[slot]];
					if (cell.m_uiChanged != m_uiRefreshes)
					{
						cell.m_uiChanged = m_uiRefreshes;
						m_ChangedReach.push_back(m_ReachOf[slot]);
					}
				}
			}
		}
	}

	bool CStreamingIndex::IsCellInReach(const tCellReach& cell, float x, float y, float z)
	{
		// The farthest point of the box, in double.
		double dx = std::max(std::fabs((double)x - cell.m_fMinX), std::fabs((double)x - cell.m_fMaxX));
		double dy = std::max(std::fabs((double)y - cell.m_fMinY), std::fabs((double)y - cell.m_fMaxY));
		double dz = cell.m_fMinZ <= cell.m_fMaxZ
			? std::max(std::fabs((double)z - cell.m_fMinZ), std::fabs((double)z - cell.m_fMaxZ))
			: 0.0;
		// An object's own distance is worked out in float, a few roundings
		// above the exact one: the room left covers them. (A coordinate that is
		// no number fails the comparison.)
		return std::sqrt(dx * dx + dy * dy + dz * dz) * (1.0 + 1.0e-6) < (double)cell.m_fStreamOut;
	}

	bool CStreamingIndex::MarkInReach(const tMachineCheck& now, bool bChangedOnly)
	{
		if (!now.m_bPosition || m_InReach.size() != m_Stale.size())
			return false;
		auto visit = [&](uint32 index) {
			const tCellReach& cell = m_Reach[index];
			if (!IsCellInReach(cell, now.m_fX, now.m_fY, now.m_fZ))
				return;
			m_InReachCells.push_back(index);
			for (uint32 i = cell.m_uiWordsBegin; i < cell.m_uiWordsEnd; i++)
				m_InReach[m_ReachWords[i].m_uiWord] |= m_ReachWords[i].m_uiBits;
		};
		if (bChangedOnly)
		{
			for (uint32 index : m_ChangedReach)
				visit(index);
		}
		else
		{
			for (uint32 index = 0; index < (uint32)m_Reach.size(); index++)
				visit(index);
		}
		return !m_InReachCells.empty();
	}

	void CStreamingIndex::ClearInReach()
	{
		for (uint32 index : m_InReachCells)
		{
			const tCellReach& cell = m_Reach[index];
			for (uint32 i = cell.m_uiWordsBegin; i < cell.m_uiWordsEnd; i++)
				m_InReach[m_ReachWords[i].m_uiWord] = 0;
		}
		m_InReachCells.clear();
	}

	CStreamingIndex::eCheck CStreamingIndex::GetFarAwayCheck(size_t machine, const tMachineCheck& now,
		std::vector<int32>& slots, bool& bLeftOut)
	{
		bLeftOut = false;
		eCheck check = StandsAsBefore(m_FarChecks[machine], now);
		if (check == CHECK_ALL)
			return check;
		slots.clear();
		const std::vector<uint64>& created = m_CreatedBits[machine];
		// What the machine has of a word, less what is surely in reach.
		auto take = [&](size_t word, uint64 has, bool bReach) {
			if (bReach)
			{
				uint64 inReach = has & m_InReach[word] & GetCurrentGridBits(word);
				bLeftOut |= inReach != 0;
				has &= ~inReach;
			}
			AppendSlots(word, has, slots);
		};
		if (check == CHECK_MOVED)
		{
			// Every cell's bounds are tried only when the machine has more
			// objects than there are cells.
			size_t count = 0;
			for (uint64 bits : created)
				count += (size_t)__builtin_popcountll(bits);
			bool bReach = count > m_Reach.size() && MarkInReach(now, false);
			for (size_t word = 0; word < created.size(); word++)
				take(word, created[word], bReach);
			if (bReach)
				ClearInReach();
			return check;
		}
		bool bReach = MarkInReach(now, true);
		ForEachChangedWord([&](size_t word) {
			if (word < created.size())
				take(word, created[word] & (m_ChangedNow[word] | m_ChangedNext[word] | m_AlwaysChecked[word]), bReach);
		});
		if (bReach)
			ClearInReach();
		return check;
	}

	CStreamingIndex::eCheck CStreamingIndex::StandsAsBefore(tMachineCheck& last, const tMachineCheck& now)
	{
		bool bSameMachine = last.m_uiRefresh && (last.m_uiRefresh == m_uiRefreshes || last.m_uiRefresh + 1 == m_uiRefreshes) &&
			last.m_pMachine == now.m_pMachine && last.m_pPlayer == now.m_pPlayer && last.m_iPlayerId == now.m_iPlayerId &&
			last.m_iDimension == now.m_iDimension && last.m_bPosition && now.m_bPosition;
		bool bSamePlace = last.m_fX == now.m_fX && last.m_fY == now.m_fY && last.m_fZ == now.m_fZ;
		last = now;
		last.m_uiRefresh = m_uiRefreshes;
		return !bSameMachine ? CHECK_ALL : bSamePlace ? CHECK_CHANGED : CHECK_MOVED;
	}

	bool CStreamingIndex::GetChangedUncreated(size_t machine, const tMachineCheck& now, std::vector<int32>& slots)
	{
		if (StandsAsBefore(m_CreateChecks[machine], now) != CHECK_CHANGED)
			return false;
		slots.clear();
		const std::vector<uint64>& created = m_CreatedBits[machine];
		ForEachChangedWord([&](size_t word) {
			uint64 has = word < created.size() ? created[word] : 0;
			AppendSlots(word, ~has & (m_ChangedNow[word] | m_ChangedNext[word] | m_AlwaysChecked[word]), slots);
		});
		return true;
	}

	void CStreamingIndex::RebuildGrid()
	{
		m_bGridStale = false;
		m_Grid.clear();
		m_Cells.clear();
		m_bDense = false;
		m_iMinX = m_iMinY = m_iWidth = m_iHeight = 0;
		m_CellStart.clear();
		m_fMaxStreamIn = 0.0f;
		m_uiGridTypes = 0;
		for (size_t slot = 0; slot < m_Kind.size(); slot++)
		{
			if (m_Kind[slot] != KIND_GRID)
				continue;
			// Room for every slot at once: growing by doubling would leave up to
			// half of it unused for good.
			if (m_Grid.capacity() < m_Kind.size())
				m_Grid.reserve(m_Kind.size());
			const tGridEntry& entry = m_SlotEntry[slot];
			m_Grid.push_back(entry);
			m_uiGridTypes |= m_Types[slot];
			m_fMaxStreamIn = std::max(m_fMaxStreamIn, entry.m_fStreamIn);
		}
		if (!BuildDense())
		{
			std::sort(m_Grid.begin(), m_Grid.end(), [](const tGridEntry& a, const tGridEntry& b) {
				return a.m_uiCell != b.m_uiCell ? a.m_uiCell < b.m_uiCell : a.m_iSlot < b.m_iSlot;
			});
			for (uint32 i = 0; i < (uint32)m_Grid.size(); i++)
			{
				if (m_Cells.empty() || m_Cells.back().m_uiCell != m_Grid[i].m_uiCell)
					m_Cells.push_back({ m_Grid[i].m_uiCell, i, i });
				m_Cells.back().m_uiEnd = i + 1;
			}
		}
		for (uint32 i = 0; i < (uint32)m_Grid.size(); i++)
			m_GridPos[(size_t)m_Grid[i].m_iSlot] = i;
		RebuildReach();
	}

	void CStreamingIndex::RebuildAlways()
	{
		m_bAlwaysStale = false;
		m_Always.clear();
		for (size_t slot = 0; slot < m_Kind.size(); slot++)
			if (m_Kind[slot] == KIND_ALWAYS)
				m_Always.push_back((int32)slot);
	}

	void CStreamingIndex::RebuildSyncerLists()
	{
		m_bSyncerListsStale = false;
		for (std::vector<int32>& list : m_SyncerKept)
			list.clear();
		for (size_t slot = 0; slot < m_SyncerOf.size(); slot++)
			if (m_SyncerOf[slot] >= 0)
				m_SyncerKept[(size_t)m_SyncerOf[slot]].push_back((int32)slot);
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

	void CStreamingIndex::Query(float x, float y, const std::vector<uint64>& created, std::vector<int32>& slots) const
	{
		if (m_Grid.empty() || std::isnan(x) || std::isnan(y))
			return;
		auto visitCell = [&](uint32 index) {
			const tCellReach& cell = m_Reach[index];
			// In a crowd a client has most of what is near it: such cells need
			// no look at their objects.
			if (HasWholeCell(cell, created))
				return;
			for (uint32 i = cell.m_uiBegin; i < cell.m_uiEnd; i++)
			{
				const tGridEntry& entry = m_Grid[i];
				size_t slot = (size_t)entry.m_iSlot;
				if (slot / 64 < created.size() && (created[slot / 64] & (1ull << (slot % 64))))
					continue;
				// The circle the object's stream-in sphere casts on the ground,
				// in double and a little wide: the exact test follows, and
				// nothing it would take may be left out.
				double dx = (double)entry.m_fX - x, dy = (double)entry.m_fY - y, r = entry.m_fStreamIn;
				if (dx * dx + dy * dy <= r * r * (1.0 + 1.0e-9) + 1.0e-9)
					slots.push_back(entry.m_iSlot);
			}
		};
		auto visit = [&](const tCell& cell) { visitCell((uint32)(&cell - m_Cells.data())); };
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
				for (int32 cx = cx0; cx <= cx1; cx++)
					if (m_DenseReach[row + (size_t)cx] != NO_CELL)
						visitCell(m_DenseReach[row + (size_t)cx]);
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
			AppendSlots(word, m_SlotBits[word] & (word < excluded.size() ? ~excluded[word] : ~0ull), slots);
			m_SlotBits[word] = 0;
		}
	}
}
