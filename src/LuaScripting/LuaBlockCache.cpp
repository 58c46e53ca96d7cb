// The per-state cache of small blocks (see LuaBlockCache.h): what is not inline.
#include "LuaScripting/LuaBlockCache.h"

namespace Tavrin3D
{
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
