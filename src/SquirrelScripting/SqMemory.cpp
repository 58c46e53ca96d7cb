// The Squirrel library's memory. The library is built to take its three
// allocation functions (sq_vm_malloc, sq_vm_realloc, sq_vm_free) from the
// program; these do what the library's own would (the C allocator) and keep a
// count of the bytes held, which the runaway guard, the operator's memory
// report and the heap return (Scripting/HeapReturn.h, which gives freed
// memory back to the system for all script heaps alike) read.
#include <atomic>
#include <cstdlib>
#include <malloc.h>
#include "SqInternal.h"

namespace
{
	// The usable size of every block the library holds. Squirrel runs on the
	// main thread only, which alone changes the count: it is atomic so that a
	// reader elsewhere sees a whole value, and is changed without a locked
	// read-modify-write (a value made and dropped per property read pays two).
	std::atomic<int64_t> g_HeapBytes(0);

	int64_t UsableSize(void* p)
	{
		return p ? (int64_t)malloc_usable_size(p) : 0;
	}

	void Held(int64_t change)
	{
		g_HeapBytes.store(g_HeapBytes.load(std::memory_order_relaxed) + change, std::memory_order_relaxed);
	}
}

void* sq_vm_malloc(SQUnsignedInteger size)
{
	void* p = malloc((size_t)size);
	Held(UsableSize(p));
	return p;
}

void* sq_vm_realloc(void* p, SQUnsignedInteger, SQUnsignedInteger size)
{
	int64_t before = UsableSize(p);
	void* pNew = realloc(p, (size_t)size);
	// A failed growth leaves the old block in place; a size of 0 frees it.
	if (pNew || size == 0)
		Held(UsableSize(pNew) - before);
	return pNew;
}

void sq_vm_free(void* p, SQUnsignedInteger)
{
	Held(-UsableSize(p));
	free(p);
}

namespace Tavrin3D
{
	bool GetSquirrelHeapBytes(uint64& bytes)
	{
		int64_t held = g_HeapBytes;
		if (held < 0)
			return false;
		bytes = (uint64)held;
		return true;
	}
}
