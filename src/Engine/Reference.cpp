/*
 * Allocates engine memory. _TAlloc, _TRealloc and _TFree wrap malloc, realloc and free, and CBase
 * routes new and delete through them or through a Pool. CRefCounted keeps an atomic count and
 * deletes the object when it drops to zero. A Pool serves runs of fixed-size slots from one block,
 * with a record per slot holding a used flag and, on a run's first slot, the run length. Delete
 * must get the exact pointer New returned.
 */
#include <cstdlib>
#include "Engine/TavrinReference.h"

namespace Tavrin3D
{
	void* _TAlloc(size_t size)
	{
		// A zero size asks for 1 byte so a real pointer comes back, and failure throws instead of
		// returning null.
		void* p = malloc(size ? size : 1);
		if (!p)
			throw std::bad_alloc();
		return p;
	}

	void* _TRealloc(void* p, size_t size)
	{
		// Unlike _TAlloc, a failed realloc returns null and leaves p's block as it was.
		return realloc(p, size ? size : 1);
	}

	void _TFree(void* p)
	{
		if (p)
			free(p);
	}

	void* CBase::operator new(size_t size)
	{
		return _TAlloc(size);
	}

	void CBase::operator delete(void* p)
	{
		_TFree(p);
	}

	void* CBase::operator new(size_t size, Pool* pPool)
	{
		void* p = pPool ? pPool->New(size) : nullptr;
		if (!p)
			throw std::bad_alloc();
		return p;
	}

	void CBase::operator delete(void* p, Pool* pPool)
	{
		// Only reached when a constructor throws during pooled placement.
		if (pPool)
			pPool->Delete(p);
	}

	int32 CRefCounted::GetRefCount()
	{
		return m_iRefCount.load();
	}

	int32 CRefCounted::AddRef()
	{
		return m_iRefCount.fetch_add(1) + 1;
	}

	int32 CRefCounted::Release()
	{
		int32 iBefore = m_iRefCount.fetch_sub(1);
		// Only the call that takes the count from 1 or below deletes the object.
		if (iBefore > 1)
			return iBefore - 1;
		delete this;
		return 0;
	}

	Pool::Pool(size_t slotSize, size_t slotCount)
		: m_SlotSize(slotSize ? slotSize : 1), m_SlotCount(slotCount), m_UsedCount(0), m_iLowestFree(slotCount ? 0 : -1)
	{
		m_pRecords = static_cast<tRecord*>(calloc(slotCount ? slotCount : 1, sizeof(tRecord)));
		m_pBase = static_cast<uint8*>(malloc(m_SlotSize * (slotCount ? slotCount : 1)));
		if (!m_pRecords || !m_pBase)
		{
			free(m_pRecords);
			free(m_pBase);
			throw std::bad_alloc();
		}
	}

	Pool::~Pool()
	{
		free(m_pRecords);
		free(m_pBase);
	}

	bool Pool::Exists(const void* p) const
	{
		const uint8* pByte = static_cast<const uint8*>(p);
		if (pByte < m_pBase || pByte >= m_pBase + m_SlotSize * m_SlotCount)
			return false;
		return (size_t)(pByte - m_pBase) % m_SlotSize == 0;
	}

	void* Pool::New(size_t size)
	{
		// Sizes are rounded up to whole slots, so 40 bytes in 16-byte slots take 3. The run length
		// must fit the 16-bit record.
		size_t run = (size + m_SlotSize - 1) / m_SlotSize;
		if (run == 0)
			run = 1;
		if (run > 0xFFFF || run > m_SlotCount)
			return nullptr;
		size_t start = m_iLowestFree >= 0 ? (size_t)m_iLowestFree : 0;
		for (size_t i = start; i + run <= m_SlotCount; i++)
		{
			size_t j = 0;
			while (j < run && !m_pRecords[i + j].m_usUsed)
				j++;
			if (j < run)
			{
				// The search jumps past the used slot it met, so the next try starts just after
				// it.
				i += j;
				continue;
			}
			for (j = 0; j < run; j++)
				m_pRecords[i + j].m_usUsed = 1;
			m_pRecords[i].m_usRun = (uint16)run;
			m_UsedCount++;
			// The lowest-free mark moves only when this run started on it. It moves to the next
			// unused slot after the run, or to -1 when none is left.
			if ((long)i == m_iLowestFree)
			{
				size_t k = i + run;
				while (k < m_SlotCount && m_pRecords[k].m_usUsed)
					k++;
				m_iLowestFree = k < m_SlotCount ? (long)k : -1;
			}
			return m_pBase + i * m_SlotSize;
		}
		return nullptr;
	}

	void Pool::Delete(void* p)
	{
		if (!Exists(p))
		{
			TASSERT_TEXT("Exists(p)");
			return;
		}
		size_t index = (size_t)(static_cast<uint8*>(p) - m_pBase) / m_SlotSize;
		size_t run = m_pRecords[index].m_usRun;
		for (size_t j = 0; j < run && index + j < m_SlotCount; j++)
			m_pRecords[index + j].m_usUsed = 0;
		m_pRecords[index].m_usRun = 0;
		// A freed slot below the mark, or any freed slot when the pool was full, becomes the new
		// starting point.
		if (m_iLowestFree == -1 || m_iLowestFree > (long)index)
			m_iLowestFree = (long)index;
		if (run)
			m_UsedCount--;
	}
}
