// Gives the script heaps' freed memory back to the system (see HeapReturn.h).
#include "Scripting/HeapReturn.h"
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

	bool CHeapReturn::Look(uint64 uiHeapBytes)
	{
		if (uiHeapBytes > m_uiPeak)
			m_uiPeak = uiHeapBytes;
		if (m_uiPeak - uiHeapBytes < DROP_BYTES)
			return false;
		m_uiPeak = uiHeapBytes;
		return true;
	}

	void CHeapReturn::Process(CScripting* pScripting, uint64 uiNow)
	{
		if (!pScripting || uiNow < m_uiNextLook)
			return;
		m_uiNextLook = uiNow + INTERVAL_MS;
		uint64 uiTotal = 0;
		for (uint32 i = 0; i < pScripting->m_VMCount; i++)
		{
			uint64 uiBytes = 0;
			if (pScripting->m_rgVMs[i].m_pVM && pScripting->m_rgVMs[i].m_pVM->GetMemoryUsage(uiBytes))
				uiTotal += uiBytes;
		}
		if (!Look(uiTotal))
			return;
		GiveBackFreePages();
		m_uiReturns++;
	}
}
