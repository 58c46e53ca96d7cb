/*
 * Holds the per-machine state of one object: the created and dirty bits live in bitmaps, and every
 * other bit lives in a byte block that exists only while some machine differs from the default.
 */
#include "Multiplayer/MachineStateTable.h"

namespace Tavrin3D
{
	void CMachineStateTable::Set(size_t index, uint8 ucState)
	{
		SetBit(m_rguiCreated, index, (ucState & CREATED) != 0);
		SetBit(m_rguiDirty, index, (ucState & DIRTY) != 0);

		// The byte is stored XOR the default, so a machine at the default stores 0 and the counts
		// say how many machines differ.
		uint8 ucOther = (uint8)((ucState & ~(CREATED | DIRTY)) ^ DEFAULT_STATE);
		uint8 ucOld = m_pOther ? m_pOther[index] : 0;
		if (ucOther == ucOld)
			return;
		if (!m_pOther)
			m_pOther.reset(new uint8[MACHINES]());
		m_pOther[index] = ucOther;
		m_usOtherCount = (uint16)(m_usOtherCount + (ucOther != 0) - (ucOld != 0));
		m_usAlwaysStreamCount = (uint16)(m_usAlwaysStreamCount + ((ucOther & ALWAYS_STREAM) != 0) - ((ucOld & ALWAYS_STREAM) != 0));
		// Every machine is back to the default: the block goes.
		if (!m_usOtherCount)
			m_pOther.reset();
	}

	uint32 CMachineStateTable::GetCreatedCount() const
	{
		uint32 count = 0;
		for (uint64 uiWord : m_rguiCreated)
			count += (uint32)__builtin_popcountll(uiWord);
		return count;
	}

	int32 CMachineStateTable::GetNextCreated(size_t from) const
	{
		for (size_t word = from / 64; word < WORDS; word++)
		{
			uint64 uiBits = m_rguiCreated[word];
			// Bits below from are masked off in its own word: from 70 starts at bit 6 of word 1.
			if (word == from / 64)
				uiBits &= ~0ull << (from % 64);
			if (uiBits)
				return (int32)(word * 64 + (size_t)__builtin_ctzll(uiBits));
		}
		return -1;
	}
}
