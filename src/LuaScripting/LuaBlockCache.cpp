// The per-state cache of small blocks (see LuaBlockCache.h).
#include "LuaScripting/LuaBlockCache.h"
#include <cstdlib>

namespace Tavrin3D
{
	void* CLuaBlockCache::Take(size_t size)
	{
		size_t index = ClassOf(size);
		tFree* pFree = m_rgpFree[index];
		if (!pFree)
			return malloc((index + 1) * GRAIN);
		m_rgpFree[index] = pFree->m_pNext;
		m_Kept -= (index + 1) * GRAIN;
		return pFree;
	}

	void CLuaBlockCache::Give(void* pBlock, size_t size)
	{
		size_t index = ClassOf(size);
		size_t bytes = (index + 1) * GRAIN;
		if (m_Kept + bytes > CAPACITY)
		{
			free(pBlock);
			return;
		}
		tFree* pFree = static_cast<tFree*>(pBlock);
		pFree->m_pNext = m_rgpFree[index];
		m_rgpFree[index] = pFree;
		m_Kept += bytes;
	}

	void CLuaBlockCache::Clear()
	{
		for (tFree*& pList : m_rgpFree)
		{
			while (pList)
			{
				tFree* pNext = pList->m_pNext;
				free(pList);
				pList = pNext;
			}
		}
		m_Kept = 0;
	}
}
