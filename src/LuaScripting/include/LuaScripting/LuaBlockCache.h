#pragma once
// The small blocks a Lua state gives back, kept for its next allocations.
//
// A script that makes a value per call (a vector read from an element, a
// table per event) has the collector free thousands of small blocks at once
// and the next allocations take as many again; the C allocator serves such
// bursts from its slow path. Blocks of up to LARGEST bytes are kept here
// instead, in one list per size class, up to CAPACITY bytes in all (beyond
// that they go back to the C allocator), and are taken again first.
//
// Every block is an ordinary C allocation of at least its class's size, so
// the C allocator may grow, shrink or free any of them.
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace Tavrin3D
{
	class CLuaBlockCache
	{
	public:
		enum : size_t { GRAIN = 16, LARGEST = 128, CLASSES = LARGEST / GRAIN, CAPACITY = 1 << 20 };

		CLuaBlockCache() = default;
		// Gives every kept block back.
		~CLuaBlockCache() { Clear(); }
		CLuaBlockCache(const CLuaBlockCache&) = delete;
		CLuaBlockCache& operator=(const CLuaBlockCache&) = delete;

		// Whether blocks of this size (not 0) go through the cache.
		static bool IsSmall(size_t size) { return size - 1 < LARGEST; }
		// The bytes a block of a small size holds at least.
		static size_t ClassSize(size_t size) { return ((size - 1) / GRAIN + 1) * GRAIN; }

		// realloc for the blocks of one heap: a new block (pBlock null, oldSize
		// 0), a bigger or smaller one with the contents kept (null when there
		// is no memory, the old block kept), or none (newSize 0: frees it,
		// null). Small blocks go through the cache; shrinking never fails.
		// (Inline, as are Take and Give: a state calls it for every object
		// it makes and frees.)
		void* Reallocate(void* pBlock, size_t oldSize, size_t newSize);

		// A block of a small size; null when the C allocator has none.
		void* Take(size_t size);
		// Keeps (or frees) a block of a small size taken from Take or the C allocator.
		void Give(void* pBlock, size_t size);
		// The bytes kept now.
		size_t GetKept() const { return m_Kept; }
		// Gives every kept block back to the C allocator.
		void Clear();

	private:
		struct tFree
		{
			tFree* m_pNext;
		};
		static size_t ClassOf(size_t size) { return (size - 1) / GRAIN; }

		tFree* m_rgpFree[CLASSES] = {};
		size_t m_Kept = 0;   // bytes in the lists
	};

	inline void* CLuaBlockCache::Reallocate(void* pBlock, size_t oldSize, size_t newSize)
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

	inline void* CLuaBlockCache::Take(size_t size)
	{
		size_t index = ClassOf(size);
		tFree* pFree = m_rgpFree[index];
		if (!pFree)
			return malloc((index + 1) * GRAIN);
		tFree* pNext = pFree->m_pNext;
		m_rgpFree[index] = pNext;
		m_Kept -= (index + 1) * GRAIN;
		// The next block of the class, likely taken soon, has not been touched
		// since it was freed (a collection frees thousands at once): have it
		// on its way now rather than wait for it then.
		if (pNext)
			__builtin_prefetch(pNext, 1);
		return pFree;
	}

	inline void CLuaBlockCache::Give(void* pBlock, size_t size)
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
}
