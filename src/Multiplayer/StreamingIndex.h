#pragma once
// The index of the streaming step: distance-streamed objects in a uniform
// grid by position, the objects every machine must look at whatever its
// position, the objects with sync pending, and each machine's created
// objects. It is kept across passes: an object tells the manager when
// something the index reads of it changes, and a pass refreshes only those.
#include <initializer_list>
#include <vector>
#include "Engine/TavrinTypes.h"
#include "Multiplayer/MachineStateTable.h"

namespace Tavrin3D
{
	class CNetObjectMgr;
	class CNetMachine;

	class CStreamingIndex
	{
	public:
		enum { MAX_MACHINES = CMachineStateTable::MACHINES };
		// Edge of a grid cell in world units.
		static constexpr float CELL_SIZE = 128.0f;
		// The full walk fetches the object this many slots ahead, its first
		// bytes (where a derived class keeps its position as well).
		enum { PREFETCH_AHEAD = 8, PREFETCH_BYTES = 448 };

		// One distance-streamed object (32 bytes: the index holds every one of
		// them three times, by slot, in the grid and in the scratch of its sort).
		struct tGridEntry
		{
			// Cell y in the high 32 bits, cell x in the low ones.
			uint64 m_uiCell;
			int32 m_iSlot;
			float m_fX, m_fY, m_fZ;
			float m_fStreamIn, m_fStreamOut;

			int32 GetCellX() const { return (int32)(uint32)m_uiCell; }
			int32 GetCellY() const { return (int32)(uint32)(m_uiCell >> 32); }
		};
		struct tCell
		{
			uint64 m_uiCell;
			uint32 m_uiBegin, m_uiEnd;
		};
		// What the index holds of the object in a slot.
		enum eKind : uint8
		{
			KIND_NONE,   // nothing: free, local, or distance-streamed without a place
			KIND_ALWAYS, // looked at by every machine
			KIND_GRID,   // in the grid
		};

		// Brings the index up to date with the objects: every slot on first
		// use, else only the slots marked since.
		void Refresh(CNetObjectMgr& manager);
		// Slots of grid objects whose stream-in circle on the ground holds the
		// point (a little wide: the exact test follows), unsorted, less those
		// set in the created bitmap (a cell whose objects all are is passed
		// over whole).
		void Query(float x, float y, const std::vector<uint64>& created, std::vector<int32>& slots) const;

		// The slots of all the lists, ascending and each once, less those set in
		// the excluded bitmap (slots outside the table's capacity are left out).
		void Merge(std::initializer_list<const std::vector<int32>*> lists, size_t capacity, const std::vector<uint64>& excluded,
			std::vector<int32>& slots);

		// Something the index reads of the object in the slot changed (and so
		// something the machines' checks read).
		void MarkStale(size_t slot)
		{
			MarkRead(slot);
			MarkChanged(slot);
		}
		// Only the place of the object in the slot changed. The index reads it
		// again, and until something else changes, the entry it reads is all a
		// machine's check needs of the object (GetCurrentGridEntry).
		void MarkMoved(size_t slot)
		{
			MarkRead(slot);
			NoteChange(slot, false);
		}
		// Something the machines' checks of what to create and what is far
		// away read of the object in the slot changed.
		void MarkChanged(size_t slot) { NoteChange(slot, true); }
		// The object's existence for a machine depends on other objects: the
		// machines' checks look at it whenever they look at anything.
		void SetAlwaysChecked(size_t slot, bool bValue)
		{
			if (slot / 64 < m_AlwaysChecked.size())
				m_AlwaysChecked[slot / 64] = bValue ? (m_AlwaysChecked[slot / 64] | (1ull << (slot % 64)))
													: (m_AlwaysChecked[slot / 64] & ~(1ull << (slot % 64)));
		}

		// What a machine's last check (of what to create, or of what is far
		// away) stood on. The next may look only at the objects that changed
		// since when the machine, its player, the player's place and the
		// dimension are the same, and the last was in this refresh or the one
		// before.
		struct tMachineCheck
		{
			CNetMachine* m_pMachine = nullptr;
			void* m_pPlayer = nullptr;
			int32 m_iPlayerId = -1;
			bool m_bPosition = false;
			float m_fX = 0.0f, m_fY = 0.0f, m_fZ = 0.0f;
			int32 m_iDimension = 0;
			// Refresh count of the check; 0 for none.
			uint32 m_uiRefresh = 0;
		};
		// How much a machine's check must look at.
		enum eCheck
		{
			CHECK_ALL,     // everything: the machine is not as it was
			CHECK_MOVED,   // everything, but only the player moved: an object
			               // that did not change needs only its distance tried
			CHECK_CHANGED, // only what changed: the machine is as it was
		};
		// How much the machine's far-away check must look at; for
		// CHECK_CHANGED and CHECK_MOVED, the slots (of the machine's created
		// ones) to look at, ascending, into `slots`: less the grid objects that
		// GetCurrentGridEntry gives and whose whole cell is in reach of the
		// player where `now` has it (`bLeftOut` tells whether any was). The
		// check is then recorded as standing on what is given.
		eCheck GetFarAwayCheck(size_t machine, const tMachineCheck& now, std::vector<int32>& slots, bool& bLeftOut);
		// The same for the check of what to create (of the objects the machine
		// does not have); CHECK_MOVED is asked to look at everything.
		bool GetChangedUncreated(size_t machine, const tMachineCheck& now, std::vector<int32>& slots);
		// Counts the changes to what the index reads of an object: a far-away
		// check whose list left objects out as in reach must look at them
		// again once this moves.
		uint32 GetReadCount() const { return m_uiReads; }
		// A grid object of which nothing changed since the machines' last
		// checks but (before this refresh) its place: its place and stream-out
		// distance as they stand, which alone decide whether it stays in reach
		// of a machine that stands as it did but for its player's place (null
		// otherwise). A crowd of moving objects is checked this way without
		// touching the objects.
		const tGridEntry* GetCurrentGridEntry(size_t slot) const
		{
			size_t word = slot / 64;
			uint64 bit = 1ull << (slot % 64);
			if (slot >= m_Kind.size() || m_Kind[slot] != KIND_GRID ||
				((m_OtherNow[word] | m_ChangedNext[word] | m_AlwaysChecked[word]) & bit))
				return nullptr;
			return &m_SlotEntry[slot];
		}
		// The machine's next checks look at everything.
		void ForgetMachineChecks(size_t machine)
		{
			m_FarChecks[machine].m_uiRefresh = 0;
			ForgetCreateCheck(machine);
		}
		// The machine's next check of what to create looks at everything (its
		// last one left objects it found uncreated).
		void ForgetCreateCheck(size_t machine) { m_CreateChecks[machine].m_uiRefresh = 0; }
		// Lists of the pass were added to outside the refresh: they are made
		// again from the slots' entries at the next one.
		void MarkSyncerListsStale() { m_bSyncerListsStale = true; }

		// Keeps the machine's created bitmap in step with an object's created bit.
		void SetCreated(size_t machine, size_t slot, bool bCreated, size_t capacity)
		{
			std::vector<uint64>& bits = m_CreatedBits[machine];
			if (bits.size() <= slot / 64)
			{
				if (!bCreated)
					return;
				bits.resize((capacity + 63) / 64, 0);
			}
			uint64 bit = 1ull << (slot % 64);
			bits[slot / 64] = bCreated ? (bits[slot / 64] | bit) : (bits[slot / 64] & ~bit);
		}
		// A slot given back: no machine has what was in it.
		void ForgetSlot(size_t slot)
		{
			for (std::vector<uint64>& bits : m_CreatedBits)
				if (slot / 64 < bits.size())
					bits[slot / 64] &= ~(1ull << (slot % 64));
			ClearDirty(slot);
			MarkStale(slot);
		}

		static uint64 CellOf(float x, float y);
		// Appends the slots whose bits are set in word `word` of a slot bitmap, ascending.
		static void AppendSlots(size_t word, uint64 bits, std::vector<int32>& slots)
		{
			for (; bits; bits &= bits - 1)
				slots.push_back((int32)(word * 64 + (size_t)__builtin_ctzll(bits)));
		}

		// Objects some machine that has them has sync pending for, one bit a
		// slot (a bit may stay set a while after): the sync step passes over
		// the others without touching them.
		void MarkDirty(size_t slot)
		{
			size_t word = slot / 64;
			if (word < m_DirtySlots.size())
			{
				m_DirtySlots[word] |= 1ull << (slot % 64);
				m_DirtyWords[word / 64] |= 1ull << (word % 64);
			}
		}
		void ClearDirty(size_t slot)
		{
			size_t word = slot / 64;
			if (word < m_DirtySlots.size() && !(m_DirtySlots[word] &= ~(1ull << (slot % 64))))
				m_DirtyWords[word / 64] &= ~(1ull << (word % 64));
		}
		// The slots of the machine's objects with sync pending for someone, ascending.
		void GetDirtyCreated(size_t machine, std::vector<int32>& slots) const
		{
			slots.clear();
			const std::vector<uint64>& created = m_CreatedBits[machine];
			for (size_t summary = 0; summary < m_DirtyWords.size(); summary++)
			{
				for (uint64 words = m_DirtyWords[summary]; words; words &= words - 1)
				{
					size_t word = summary * 64 + (size_t)__builtin_ctzll(words);
					if (word >= created.size())
						return;
					AppendSlots(word, created[word] & m_DirtySlots[word], slots);
				}
			}
		}

		// A pass is open and the index is to be refreshed at its first use.
		bool m_bPending = false;
		// Refreshed for the open pass.
		bool m_bActive = false;
		std::vector<tGridEntry> m_Grid;       // ordered by cell
		std::vector<tCell> m_Cells;           // ordered by cell (sparse layout only)
		// Dense layout, used when the occupied cells span a small enough box:
		// the entries of cell (x, y) are m_Grid[m_CellStart[i] .. m_CellStart[i + 1])
		// with i = (y - m_iMinY) * m_iWidth + (x - m_iMinX); a row of cells is one run.
		bool m_bDense = false;
		int32 m_iMinX = 0, m_iMinY = 0, m_iWidth = 0, m_iHeight = 0;
		std::vector<uint32> m_CellStart;
		std::vector<tGridEntry> m_Scratch;
		// At least the largest stream-in distance in the grid.
		float m_fMaxStreamIn = 0.0f;
		// At least every type bit of the objects in the grid.
		uint32 m_uiGridTypes = 0;
		// Objects that do not stream by distance or that some machine always
		// has streamed.
		std::vector<int32> m_Always;
		// Objects registered during the open pass.
		std::vector<int32> m_AddedInPass;
		// Objects kept for their syncer, by the syncer's index.
		std::vector<int32> m_SyncerKept[MAX_MACHINES];
		// Scratch of the candidate lookup, and of Merge (all clear between uses).
		std::vector<int32> m_Found;
		std::vector<uint64> m_SlotBits;
		// The slots of the objects created for each machine, one bit each, kept
		// as the objects' created bits change (not only during a pass): the
		// streaming and sync steps read a machine's objects here without
		// walking the table, and pass over what it has without touching it.
		// Empty for a machine that never had anything.
		std::vector<uint64> m_CreatedBits[MAX_MACHINES];

	private:
		// Reads the object in the slot into the slot's entries, and notes which
		// lists the change affects (all of them are made again after a full read).
		void Describe(CNetObjectMgr& manager, size_t slot, bool bFull);
		// The slot is to be read again at the next refresh.
		void MarkRead(size_t slot)
		{
			m_uiReads++;
			if (slot / 64 < m_Stale.size())
			{
				m_Stale[slot / 64] |= 1ull << (slot % 64);
				m_bAnyStale = true;
			}
		}
		// Notes a change for the machines' checks; bOther: not (only) of the place.
		void NoteChange(size_t slot, bool bOther)
		{
			size_t word = slot / 64;
			if (word < m_ChangedNext.size())
			{
				m_ChangedNext[word] |= 1ull << (slot % 64);
				m_ChangedWordsNext[word / 64] |= 1ull << (word % 64);
				if (bOther)
					m_OtherNext[word] |= 1ull << (slot % 64);
			}
		}
		// Makes the lists again from the slots' entries.
		void RebuildGrid();
		void RebuildAlways();
		void RebuildSyncerLists();
		// Lays the grid out densely when that is small enough; false otherwise.
		bool BuildDense();
		// How the machine stands against its last check in `last`, which then
		// records `now`.
		eCheck StandsAsBefore(tMachineCheck& last, const tMachineCheck& now);

		// By slot, as of the last refresh: the kind, the type mask, the grid
		// entry (KIND_GRID), its place in m_Grid, and the index of the machine
		// that keeps it as syncer (or -1).
		std::vector<uint8> m_Kind;
		std::vector<uint32> m_Types;
		std::vector<tGridEntry> m_SlotEntry;
		std::vector<uint32> m_GridPos;
		std::vector<int16> m_SyncerOf;
		// Slots to read again at the next refresh.
		std::vector<uint64> m_Stale;
		bool m_bAnyStale = false;
		// Every slot is to be read again.
		bool m_bAllStale = true;
		bool m_bGridStale = false, m_bAlwaysStale = false, m_bSyncerListsStale = false;
		std::vector<uint64> m_DirtySlots;
		// One bit a word of m_DirtySlots that has a bit set.
		std::vector<uint64> m_DirtyWords;
		// Slots changed before this refresh (since the one before) and since
		// it: a check at refresh n sees every change since its check at n - 1.
		std::vector<uint64> m_ChangedNow, m_ChangedNext;
		// Of those, the ones where something but the place changed (a subset).
		std::vector<uint64> m_OtherNow, m_OtherNext;
		std::vector<uint64> m_AlwaysChecked;
		// One bit a word of the bitmaps above that may have a bit set (now:
		// of m_ChangedNow or m_AlwaysChecked): the checks of a machine that
		// stands still walk only those words.
		std::vector<uint64> m_ChangedWordsNow, m_ChangedWordsNext;
		// Calls f(word) for each word that may hold a changed slot, ascending.
		template<class F> void ForEachChangedWord(F f) const
		{
			for (size_t summary = 0; summary < m_ChangedWordsNow.size(); summary++)
			{
				for (uint64 bits = m_ChangedWordsNow[summary] | m_ChangedWordsNext[summary]; bits; bits &= bits - 1)
					f(summary * 64 + (size_t)__builtin_ctzll(bits));
			}
		}
		uint32 m_uiRefreshes = 0;
		uint32 m_uiReads = 0;

		// What bounds the entries of one occupied cell of the grid: a player
		// that stands within the smallest stream-out distance of every point of
		// the box has every one of them in reach.
		struct tCellReach
		{
			// The entries' range in m_Grid.
			uint32 m_uiBegin, m_uiEnd;
			// Their slots, a word of the slot bitmaps each, in m_ReachWords.
			uint32 m_uiWordsBegin, m_uiWordsEnd;
			float m_fMinX, m_fMaxX, m_fMinY, m_fMaxY;
			// Of the heights that are numbers (an object at no height is never
			// out of reach); empty when there is none.
			float m_fMinZ, m_fMaxZ;
			// The smallest stream-out distance that is a number.
			float m_fStreamOut;
			// The refresh that last found a changed entry in it.
			uint32 m_uiChanged;
			bool m_bStale;
		};
		struct tSlotWord
		{
			uint32 m_uiWord;
			uint64 m_uiBits;
		};
		// Makes the cells' bounds and slot words again from the grid.
		void RebuildReach();
		// Bounds the cell's entries again from their places in the grid.
		void BoundCell(tCellReach& cell);
		// A grid entry changed within its cell.
		void MarkCellStale(size_t slot)
		{
			tCellReach& cell = m_Reach[m_ReachOf[slot]];
			if (!cell.m_bStale)
			{
				cell.m_bStale = true;
				m_StaleReach.push_back(m_ReachOf[slot]);
			}
		}
		// Brings the stale cells' bounds up to date and lists the cells that
		// hold an entry changed since the refresh before.
		void UpdateReach();
		// Whether every entry of the cell is surely in reach of the point.
		static bool IsCellInReach(const tCellReach& cell, float x, float y, float z);
		// Sets in m_InReach the slots of the cells (all, or only those with a
		// changed entry) wholly in reach of the machine's player; false when
		// there is none.
		bool MarkInReach(const tMachineCheck& now, bool bChangedOnly);
		// Lets go of what MarkInReach set.
		void ClearInReach();
		// The grid objects of which GetCurrentGridEntry gives the entry, in
		// the word, as it stands.
		uint64 GetCurrentGridBits(size_t word) const
		{
			return ~(m_OtherNow[word] | m_ChangedNext[word] | m_AlwaysChecked[word]);
		}
		std::vector<tCellReach> m_Reach;
		std::vector<tSlotWord> m_ReachWords;
		// By slot of a grid object: its cell in m_Reach.
		std::vector<uint32> m_ReachOf;
		// By cell of the dense layout: its index in m_Reach, or NO_CELL when
		// empty. (In the sparse layout m_Reach is in the order of m_Cells.)
		enum : uint32 { NO_CELL = 0xFFFFFFFFu };
		std::vector<uint32> m_DenseReach;
		// Whether the bitmap has every object of the cell.
		bool HasWholeCell(const tCellReach& cell, const std::vector<uint64>& bits) const
		{
			for (uint32 i = cell.m_uiWordsBegin; i < cell.m_uiWordsEnd; i++)
			{
				const tSlotWord& word = m_ReachWords[i];
				if (word.m_uiWord >= bits.size() || (word.m_uiBits & ~bits[word.m_uiWord]))
					return false;
			}
			return true;
		}
		std::vector<uint32> m_StaleReach;
		std::vector<uint32> m_ChangedReach;
		// Scratch of a far-away check: the slots found in reach, and the cells
		// that gave them.
		std::vector<uint64> m_InReach;
		std::vector<uint32> m_InReachCells;

		tMachineCheck m_FarChecks[MAX_MACHINES];
		tMachineCheck m_CreateChecks[MAX_MACHINES];
	};
}
