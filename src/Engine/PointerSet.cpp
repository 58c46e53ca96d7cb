#include <cstring>
#include "Engine/TavrinPointerSet.h"
#include "Engine/TavrinReference.h"

namespace Tavrin3D
{
	uint32 CPointerSet::HomeSlot(void* p) const
	{
		// Fibonacci hashing: the multiply spreads the aligned low bits of an
		// address over the top bits, which pick the slot.
		uint64 h = (uint64)(uintptr_t)p * 0x9E3779B97F4A7C15ull;
		return (uint32)(h >> (64 - __builtin_ctz(m_uiCapacity)));
	}

	uint32 CPointerSet::FindSlot(void* p) const
	{
		uint32 mask = m_uiCapacity - 1;
		uint32 i = HomeSlot(p);
		while (m_ppSlots[i] && m_ppSlots[i] != p)
			i = (i + 1) & mask;
		return i;
	}

	void CPointerSet::Rehash(uint32 uiCapacity)
	{
		void** ppOld = m_ppSlots;
		uint32 uiOldCapacity = m_uiCapacity;
		m_ppSlots = static_cast<void**>(_TAlloc(uiCapacity * sizeof(void*)));
		memset(m_ppSlots, 0, uiCapacity * sizeof(void*));
		m_uiCapacity = uiCapacity;
		for (uint32 i = 0; i < uiOldCapacity; i++)
		{
			if (ppOld[i])
				m_ppSlots[FindSlot(ppOld[i])] = ppOld[i];
		}
		_TFree(ppOld);
	}

	bool CPointerSet::Insert(void* p)
	{
		if (!p)
			return false;
		if (!m_uiCapacity)
		{
			if (!m_uiCount)
			{
				m_pSingle = p;
				m_uiCount = 1;
				return true;
			}
			if (m_pSingle == p)
				return false;
			// The second member: both go into a block.
			void* pFirst = m_pSingle;
			m_ppSlots = nullptr;
			Rehash(MIN_CAPACITY);
			m_ppSlots[FindSlot(pFirst)] = pFirst;
		}
		uint32 i = FindSlot(p);
		if (m_ppSlots[i] == p)
			return false;
		// At most three quarters full, so every probe meets an empty slot.
		if ((uint64)(m_uiCount + 1) * 4 > (uint64)m_uiCapacity * 3)
		{
			Rehash(m_uiCapacity * 2);
			i = FindSlot(p);
		}
		m_ppSlots[i] = p;
		m_uiCount++;
		return true;
	}

	bool CPointerSet::Erase(void* p)
	{
		if (!p || !m_uiCount)
			return false;
		if (!m_uiCapacity)
		{
			if (m_pSingle != p)
				return false;
			m_pSingle = nullptr;
			m_uiCount = 0;
			return true;
		}
		uint32 i = FindSlot(p);
		if (m_ppSlots[i] != p)
			return false;
		m_ppSlots[i] = nullptr;
		m_uiCount--;
		if (!m_uiCount)
		{
			Clear();
			return true;
		}

		// Backward shift: a member further along the run whose home slot is not
		// between the hole and itself moves into the hole, so every probe still
		// finds what it looks for without tombstones.
		uint32 mask = m_uiCapacity - 1;
		for (uint32 j = (i + 1) & mask; m_ppSlots[j]; j = (j + 1) & mask)
		{
			uint32 home = HomeSlot(m_ppSlots[j]);
			bool bStays = (i <= j) ? (i < home && home <= j) : (i < home || home <= j);
			if (bStays)
				continue;
			m_ppSlots[i] = m_ppSlots[j];
			m_ppSlots[j] = nullptr;
			i = j;
		}

		if (m_uiCapacity > 8 && (uint64)m_uiCount * 8 < m_uiCapacity)
			Rehash(m_uiCapacity / 2);
		return true;
	}

	void CPointerSet::Clear()
	{
		if (m_uiCapacity)
			_TFree(m_ppSlots);
		m_ppSlots = nullptr;
		m_uiCount = 0;
		m_uiCapacity = 0;
	}
}
