#pragma once
// Gives back to the system the memory that script heaps have freed. What a
// heap frees goes back to the C library's allocator, which keeps the pages for
// later: after a script that filled its heap is stopped, the process would
// keep its peak for good. On the main loop's schedule (at most one look per
// interval, one counter per VM read) the heaps' total is compared with its
// highest since memory was last given back; once it has fallen far enough,
// the allocator returns its free pages to the system. This is the one way the
// Lua, Squirrel and JavaScript heaps give memory back (the JavaScript
// collector also gives its emptied chunks back by itself).
#include "Engine/TavrinTypes.h"

namespace Tavrin3D
{
	class CScripting;

	class CHeapReturn
	{
	public:
		// Time between two looks at the heaps.
		static constexpr uint64 INTERVAL_MS = 1000;
		// How far the total must fall before memory is given back.
		static constexpr uint64 DROP_BYTES = (uint64)32 << 20;

		// Called on every pass of the main loop, with the process clock in ms.
		void Process(CScripting* pScripting, uint64 uiNow);
		// One look at a total: whether memory is to be given back now.
		bool Look(uint64 uiHeapBytes);
		// Times memory was given back.
		uint32 GetReturnCount() const { return m_uiReturns; }

	private:
		uint64 m_uiNextLook = 0;
		uint64 m_uiPeak = 0;
		uint32 m_uiReturns = 0;
	};
}
