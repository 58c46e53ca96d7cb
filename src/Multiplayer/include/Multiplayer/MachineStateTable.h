#pragma once
// The replication state of one networked object for each of the 256 machine
// slots: one byte each (bit 0 created, 1 dirty, 2 exists-for, 3 always stream,
// 4 to 7 free for callers), stored compactly. The created and dirty bits, which
// the streaming and sync steps read for every object, are bitmaps; the other
// bits live in a block that is made only while some machine's differ from the
// default (exists-for alone), so most objects never have one.
#include <memory>
#include "Engine/TavrinTypes.h"

namespace Tavrin3D
{
	class CMachineStateTable
	{
	public:
		enum { MACHINES = 256, WORDS = MACHINES / 64 };
		enum : uint8
		{
			CREATED = 1 << 0,
			DIRTY = 1 << 1,
			EXISTS_FOR = 1 << 2,
			ALWAYS_STREAM = 1 << 3,
			// What every machine starts with.
			DEFAULT_STATE = EXISTS_FOR,
		};

		CMachineStateTable() : m_rguiCreated(), m_rguiDirty(), m_usOtherCount(0), m_usAlwaysStreamCount(0) {}
		CMachineStateTable(const CMachineStateTable&) = delete;
		CMachineStateTable& operator=(const CMachineStateTable&) = delete;

		// The state byte of a machine (index below MACHINES).
		uint8 Get(size_t index) const
		{
			uint8 ucState = (uint8)(HasBit(m_rguiCreated, index) ? CREATED : 0) | (uint8)(HasBit(m_rguiDirty, index) ? DIRTY : 0);
			return (uint8)(ucState | (m_pOther ? (uint8)(m_pOther[index] ^ DEFAULT_STATE) : (uint8)DEFAULT_STATE));
		}
		void Set(size_t index, uint8 ucState);

		// The created and dirty bits alone, without touching the others: the
		// streaming and sync steps change them for every object they send.
		bool IsCreated(size_t index) const { return HasBit(m_rguiCreated, index); }
		bool IsDirty(size_t index) const { return HasBit(m_rguiDirty, index); }
		void SetCreated(size_t index, bool bValue) { SetBit(m_rguiCreated, index, bValue); }
		void SetDirty(size_t index, bool bValue) { SetBit(m_rguiDirty, index, bValue); }
		void SetCreatedForAll(bool bValue) { Fill(m_rguiCreated, bValue); }
		void SetDirtyForAll(bool bValue) { Fill(m_rguiDirty, bValue); }

		// How many machines have the object created / always streamed.
		uint32 GetCreatedCount() const;
		uint32 GetAlwaysStreamCount() const { return m_usAlwaysStreamCount; }
		bool IsCreatedForAnyone() const { return (m_rguiCreated[0] | m_rguiCreated[1] | m_rguiCreated[2] | m_rguiCreated[3]) != 0; }
		bool IsDirtyForAnyone() const { return (m_rguiDirty[0] | m_rguiDirty[1] | m_rguiDirty[2] | m_rguiDirty[3]) != 0; }
		// Some machine that has the object created has it dirty.
		bool IsDirtyForAnyCreated() const
		{
			return ((m_rguiCreated[0] & m_rguiDirty[0]) | (m_rguiCreated[1] & m_rguiDirty[1]) | (m_rguiCreated[2] & m_rguiDirty[2]) |
				(m_rguiCreated[3] & m_rguiDirty[3])) != 0;
		}
		// The lowest machine index with the object created at or after `from`, or -1.
		int32 GetNextCreated(size_t from) const;
		// The created bits, 64 a word (bit i of word w: machine w * 64 + i).
		uint64 GetCreatedWord(size_t word) const { return word < WORDS ? m_rguiCreated[word] : 0; }

		// True while the block of the other bits exists (some machine's differ
		// from the default).
		bool HasOtherStates() const { return m_pOther != nullptr; }

	private:
		static bool HasBit(const uint64* pWords, size_t index) { return (pWords[index / 64] >> (index % 64)) & 1; }
		static void SetBit(uint64* pWords, size_t index, bool bValue)
		{
			uint64 uiBit = 1ull << (index % 64);
			pWords[index / 64] = bValue ? (pWords[index / 64] | uiBit) : (pWords[index / 64] & ~uiBit);
		}
		static void Fill(uint64* pWords, bool bValue)
		{
			for (size_t i = 0; i < WORDS; i++)
				pWords[i] = bValue ? ~0ull : 0;
		}

		uint64 m_rguiCreated[WORDS];
		uint64 m_rguiDirty[WORDS];
		// Bits 2 to 7 of each machine's state, XOR the default: zero is the
		// default. Null while every machine has the default.
		std::unique_ptr<uint8[]> m_pOther;
		// Machines whose byte in m_pOther is not zero.
		uint16 m_usOtherCount;
		uint16 m_usAlwaysStreamCount;
	};
}
