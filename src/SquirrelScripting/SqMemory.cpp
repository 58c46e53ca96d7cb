// The Squirrel library's memory. The library is built to take its three
// allocation functions (sq_vm_malloc, sq_vm_realloc, sq_vm_free) from the
// program; these do what the library's own would (the C allocator), keep a
// count of the bytes held, which the runaway guard and the operator's memory
// report read, and of the bytes freed since the allocator last gave free
// memory back to the system. The C allocator keeps freed blocks for reuse:
// after a script filled the heap and let it go, the process would keep that
// memory for good; so once enough was freed, the next safe point (a call into
// Squirrel ending, a collection, an environment going) hands it back.
#include <atomic>
#include <cstdlib>
#include <malloc.h>
#include "SquirrelScripting/SqInternal.h"

#if defined(__SANITIZE_ADDRESS__)
#define TAVRIN_SQ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVRIN_SQ_ASAN 1
#endif
#endif
#ifdef TAVRIN_SQ_ASAN
// The sanitizer runtime's (not every compiler ships its header).
extern "C" void __sanitizer_purge_allocator(void);
#endif

namespace
{
	// Freed bytes that make it worth asking the allocator to give memory back:
	// at least this, and at least half of what the heap still holds, so that a
	// script that keeps allocating and freeing does not have the allocator
	// walk a large heap again and again.
	const int64_t GIVE_BACK_AFTER = (int64_t)8 << 20;

	// The usable size of every block the library holds. Squirrel runs on the
	// main thread only; the counts are atomic all the same, as it costs nothing.
	std::atomic<int64_t> g_HeapBytes(0);
	std::atomic<int64_t> g_FreedBytes(0);

	int64_t UsableSize(void* p)
	{
		return p ? (int64_t)malloc_usable_size(p) : 0;
	}

	void Held(int64_t change)
	{
		g_HeapBytes += change;
		if (change < 0)
			g_FreedBytes -= change;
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

	void SqGiveBackFreedMemory()
	{
		int64_t freed = g_FreedBytes;
		if (freed < GIVE_BACK_AFTER || freed < g_HeapBytes / 2)
			return;
		g_FreedBytes = 0;
#ifdef TAVRIN_SQ_ASAN
		// The sanitizer's allocator stands in for the C library's here.
		__sanitizer_purge_allocator();
#else
		malloc_trim(0);
#endif
	}
}
