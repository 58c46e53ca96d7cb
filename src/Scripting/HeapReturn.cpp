#include "Scripting/HeapReturn.h"
#include <malloc.h>
#include "Engine/TavrinNative.h"

namespace Tavrin3D
{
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
		malloc_trim(0);
		m_uiReturns++;
	}
}
