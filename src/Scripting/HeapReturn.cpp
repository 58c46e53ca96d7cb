// Gives the process's freed memory back to the system (see HeapReturn.h).
#include "Scripting/HeapReturn.h"
#include <algorithm>
#include <malloc.h>
#include "Engine/TavrinNative.h"

#if defined(__SANITIZE_ADDRESS__)
#define TAVRIN_HEAP_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVRIN_HEAP_ASAN 1
#endif
#endif
#ifdef TAVRIN_HEAP_ASAN
// The sanitizer runtime's (not every compiler ships its header).
extern "C" void __sanitizer_purge_allocator(void);
extern "C" size_t __sanitizer_get_heap_size(void);
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace Tavrin3D
{
	namespace
	{
		// Has the allocator return its free pages to the system.
		void GiveBackFreePages()
		{
#ifdef TAVRIN_HEAP_ASAN
			// The sanitizer's allocator stands in for the C library's here.
			__sanitizer_purge_allocator();
#else
			malloc_trim(0);
#endif
		}
	}

	uint64 CHeapReturn::GetFreeBytes()
	{
#ifdef TAVRIN_HEAP_ASAN
		size_t heap = __sanitizer_get_heap_size();
		size_t allocated = __sanitizer_get_current_allocated_bytes();
		return heap > allocated ? heap - allocated : 0;
#else
		// Free chunks of every arena, the small ones kept for reuse included.
		return mallinfo2().fordblks;
#endif
	}

	bool CHeapReturn::Look(uint64 uiFreeBytes, uint64 uiHeldBytes, uint64 uiPeakHeldBytes)
	{
		// Freed memory taken again lowers the mark: what was given back and
		// then used counts as not free.
		if (uiFreeBytes < m_uiFreeBase)
			m_uiFreeBase = uiFreeBytes;
		m_uiPeakHeld = std::max(m_uiPeakHeld, std::max(uiHeldBytes, uiPeakHeldBytes));
		bool bFreed = uiFreeBytes - m_uiFreeBase >= DROP_BYTES;
		bool bDropped = m_uiPeakHeld - uiHeldBytes >= DROP_BYTES;
		bool bStillFreeing = uiFreeBytes > m_uiLastFree + SETTLE_BYTES || uiHeldBytes + SETTLE_BYTES < m_uiLastHeld;
		m_uiLastFree = uiFreeBytes;
		m_uiLastHeld = uiHeldBytes;
		if ((!bFreed && !bDropped) || bStillFreeing)
			return false;
		// The allocator still counts pages it gave back as free.
		m_uiFreeBase = uiFreeBytes;
		m_uiPeakHeld = uiHeldBytes;
		return true;
	}

	void CHeapReturn::Process(CScripting* pScripting, uint64 uiNow)
	{
		if (!pScripting || uiNow < m_uiNextLook)
			return;
		m_uiNextLook = uiNow + INTERVAL_MS;
		uint64 uiHeaps = 0;
		for (uint32 i = 0; i < pScripting->m_VMCount; i++)
		{
			uint64 uiBytes = 0;
			if (pScripting->m_rgVMs[i].m_pVM && pScripting->m_rgVMs[i].m_pVM->GetMemoryUsage(uiBytes))
				uiHeaps += uiBytes;
		}
		uint64 uiPeakArguments = CArgument::TakePeakHeldBytes();
		if (!Look(GetFreeBytes(), uiHeaps + CArgument::GetHeldBytes(), uiHeaps + uiPeakArguments))
			return;
		GiveBackFreePages();
		m_uiReturns++;
	}
}
