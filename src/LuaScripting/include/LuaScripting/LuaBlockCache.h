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
}
