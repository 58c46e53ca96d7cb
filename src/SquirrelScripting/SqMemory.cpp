// How much memory the Squirrel library holds. Squirrel 3.1 keeps no count of
// its own, but every allocation of its VMs goes through three functions
// (sq_vm_malloc, sq_vm_realloc, sq_vm_free) that the shared library calls
// through the dynamic linker, so the program's own definitions take their
// place. They do what the library's do (the C allocator) and keep a count of
// the bytes held, which the operator's memory report reads.
#include <atomic>
#include <cstdlib>
#include <malloc.h>
#include "SquirrelScripting/SqScripting.h"

namespace
{
	// The usable size of every block the library holds. Squirrel runs on the
	// main thread only; the count is atomic all the same, as it costs nothing.
	std::atomic<int64_t> g_HeapBytes(0);
	// Set by the first allocation: a library linked so that it bypasses these
	// definitions never calls in, and then there is no count to report.
	std::atomic<bool> g_bCounting(false);

	int64_t UsableSize(void* p)
	{
		return p ? (int64_t)malloc_usable_size(p) : 0;
	}
}

// The library's allocation functions (declared in its private headers only).
void* sq_vm_malloc(SQUnsignedInteger size);
void* sq_vm_realloc(void* p, SQUnsignedInteger oldsize, SQUnsignedInteger size);
void sq_vm_free(void* p, SQUnsignedInteger size);

void* sq_vm_malloc(SQUnsignedInteger size)
{
	void* p = malloc((size_t)size);
	g_HeapBytes += UsableSize(p);
	g_bCounting = true;
	return p;
}

void* sq_vm_realloc(void* p, SQUnsignedInteger, SQUnsignedInteger size)
{
	int64_t before = UsableSize(p);
	void* pNew = realloc(p, (size_t)size);
	// A failed growth leaves the old block in place; a size of 0 frees it.
	if (pNew || size == 0)
		g_HeapBytes += UsableSize(pNew) - before;
	g_bCounting = true;
	return pNew;
}

void sq_vm_free(void* p, SQUnsignedInteger)
{
	g_HeapBytes -= UsableSize(p);
	free(p);
}

namespace Tavrin3D
{
	bool GetSquirrelHeapBytes(uint64& bytes)
	{
		int64_t held = g_HeapBytes;
		if (!g_bCounting || held < 0)
			return false;
		bytes = (uint64)held;
		return true;
	}
}
