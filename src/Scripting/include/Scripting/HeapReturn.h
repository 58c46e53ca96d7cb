#pragma once
// Gives back to the system the memory the process has freed. What is freed
// (a script heap's collected objects, the engine's copies of a script's
// values, anything else) goes back to the C library's allocator, which keeps
// the pages for later: after a spike the process would keep its peak for
// good. On the main loop's schedule (at most one look per interval) the
// allocator is asked how much it holds free, and the script heaps and the
// engine's argument values how much they hold (and held at most since the
// last look, so a spike inside one call is seen); once what is free has
// grown far enough since memory was last given back, or what is held has
// fallen far enough from its highest, the allocator returns its free pages
// to the system. Whatever held the memory, it goes back within an interval
// of the spike's end. (Under the address sanitizer freed memory waits in
// its quarantine before it counts as free: the second measure sees it
// then. The JavaScript collector also gives its emptied chunks back by
// itself.)
#include "Engine/TavrinTypes.h"

namespace Tavrin3D
{
	class CScripting;

	class CHeapReturn
	{
	public:
		// Time between two looks at the allocator.
		static constexpr uint64 INTERVAL_MS = 200;
		// How far what the allocator holds free must grow before memory is
		// given back: a server that stopped a few resources of thousands of
		// elements keeps no more than this of their memory (and a return costs
		// a walk of the heap, so it is not made for less).
		static constexpr uint64 DROP_BYTES = (uint64)8 << 20;
		// Memory still being freed (more than this since the last look: a stop
		// of many resources frees over several passes) is given back once that
		// is over, in one return.
		static constexpr uint64 SETTLE_BYTES = (uint64)1 << 20;

		// Called on every pass of the main loop, with the process clock in ms.
		void Process(CScripting* pScripting, uint64 uiNow);
		// One look: the bytes the allocator holds free, and the bytes the
		// script heaps and argument values hold now and held at most since the
		// last look. Whether memory is to be given back now.
		bool Look(uint64 uiFreeBytes, uint64 uiHeldBytes, uint64 uiPeakHeldBytes);
		// Times memory was given back.
		uint32 GetReturnCount() const { return m_uiReturns; }
		// The bytes the allocator (the C library's, or the address sanitizer's
		// that stands in for it) holds free now.
		static uint64 GetFreeBytes();

	private:
		uint64 m_uiNextLook = 0;
		// The free bytes when memory was last given back (or the fewest since;
		// at first, those of the first look).
		uint64 m_uiFreeBase = ~(uint64)0;
		// The most held since memory was last given back.
		uint64 m_uiPeakHeld = 0;
		// What the last look found free and held.
		uint64 m_uiLastFree = 0;
		uint64 m_uiLastHeld = 0;
		uint32 m_uiReturns = 0;
	};
}
