// The per-state cache of small blocks (see LuaBlockCache.h).
#include "LuaScripting/LuaBlockCache.h"
#include <cstdlib>
#include <cstring>

namespace Tavrin3D
{
	void* CLuaBlockCache::Reallocate(void* pBlock, size_t oldSize, size_t newSize)
	{
		if (newSize == 0)
		{
			if (pBlock && IsSmall(oldSize))
				Give(pBlock, oldSize);
			else
				free(pBlock);
			return nullptr;
		}
		bool bSmall = IsSmall(newSize);
		if (!pBlock)
			return bSmall ? Take(newSize) : malloc(newSize);
		if (!IsSmall(oldSize))
		{
			if (!bSmall)
				return realloc(pBlock, newSize);
			// Shrunk to a small size: the block keeps its class's size at least,
			// and shrinking never fails (the old block does when nothing else).
			void* pNew = realloc(pBlock, ClassSize(newSize));
			return pNew ? pNew : pBlock;
		}
		// A small block holds its class's size: it stays while that is enough.
		if (bSmall && ClassSize(newSize) <= ClassSize(oldSize))
			return pBlock;
		void* pNew = bSmall ? Take(newSize) : malloc(newSize);
		if (!pNew)
			return nullptr;
		memcpy(pNew, pBlock, oldSize);
		Give(pBlock, oldSize);
		return pNew;
	}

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
