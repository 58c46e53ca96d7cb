#pragma once
// What the process heap hands out while a test watches it: the largest block
// asked for (a reader that reserves for a length it was never given shows up
// here even when it frees the block again), and the bytes still held of the
// blocks the watching thread allocated (freed on whatever thread), which
// leaves out what other threads of the process, such as a script engine's
// helper threads, keep for themselves.
#include <cstddef>

namespace TestSupport
{
	class CHeapWatch
	{
	public:
		// Starts watching; one watch at a time, and the thread that makes it is
		// the watching thread.
		CHeapWatch();
		~CHeapWatch();
		CHeapWatch(const CHeapWatch&) = delete;
		CHeapWatch& operator=(const CHeapWatch&) = delete;

		// Whether the build lets a watch see the heap: the allocation hooks of
		// the sanitizers, or, without one, the test's own allocator entry points.
		static bool IsAvailable();

		// The largest block allocated on any thread since the watch began.
		size_t GetLargestBlock() const;
		// Bytes of the blocks the watching thread allocated since the watch
		// began that are not freed yet.
		size_t GetHeldBytes() const;
		// Whether the watching thread held more blocks at once than the watch
		// keeps track of (its held bytes then say too little).
		bool HasOverflowed() const;
	};
}
