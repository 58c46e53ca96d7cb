#pragma once
// The limits every script language holds its scripts to, so that one
// resource's runaway or hostile code fails inside that resource and the
// server goes on.
#include <cstddef>
#include "TavrinTypes.h"

namespace Tavrin3D
{
	namespace ScriptLimits
	{
		// A call into a script (a handler, a command, a timer, a resource's
		// start) that runs longer is stopped with a script error. Far beyond
		// what an honest handler takes, well before clients time out.
		constexpr uint64 CALL_TIME_MS = 5000;
		// The most one VM's heap may hold; reaching it fails the allocating
		// script with a script error.
		constexpr size_t VM_MEMORY = (size_t)1 << 30;
		// Calls into scripts nested through the engine (a handler triggering
		// its own event, exports calling each other) before the next is refused.
		constexpr uint32 NESTED_CALLS = 32;
		// The error a refused nested call fails with.
		constexpr const char* NESTED_CALLS_ERROR = "Too many nested script calls";

		// The time limit every script host holds its calls to now: CALL_TIME_MS
		// unless a test shortened it, so that a runaway script is stopped without
		// waiting out the server's limit. Calls under way keep the limit they
		// were started with. Safe from any thread (the JavaScript host's watchdog
		// reads it on its own).
		uint64 GetCallTimeMs();
		void SetCallTimeMs(uint64 uiMs);
	}

	// What is left of the native stack of this thread. However scripts nest
	// (through the engine, coroutines, threads, generators, library functions
	// that call them back), each step that can go deeper looks at what is
	// left and is refused with an error before the stack runs out.
	class CScriptStack
	{
	public:
		// Bytes of this thread's stack left below the caller's frame.
		static size_t Left();
		// The size of this thread's stack, from its top.
		static size_t GetSize();
		// What a call into a script needs left to be admitted: enough for
		// whatever the script does until it next comes back to a check (the
		// VMs' own bounded recursion), and for the error reports on the way out.
		static size_t GetEntryReserve();
		// Whether a call into a script may begin here.
		static bool HasRoomForCall() { return Left() >= GetEntryReserve(); }
	};

	// Counts the calls into scripts that the engine has under way on this
	// thread. A binding holds one around each call it makes into its VM on the
	// engine's behalf, and refuses the call when it is not Admitted(): too
	// many are under way, or too little is left of the stack.
	class CScriptCallDepth
	{
	public:
		CScriptCallDepth() : m_bAdmitted(HasRoom())
		{
			if (m_bAdmitted)
				Depth()++;
		}
		~CScriptCallDepth()
		{
			if (m_bAdmitted)
				Depth()--;
		}
		CScriptCallDepth(const CScriptCallDepth&) = delete;
		CScriptCallDepth& operator=(const CScriptCallDepth&) = delete;

		bool Admitted() const { return m_bAdmitted; }
		// Calls under way now on this thread.
		static uint32 GetDepth() { return Depth(); }
		// Whether one more call would be admitted here.
		static bool HasRoom() { return Depth() < ScriptLimits::NESTED_CALLS && CScriptStack::HasRoomForCall(); }

	private:
		static uint32& Depth()
		{
			static thread_local uint32 s_uiDepth = 0;
			return s_uiDepth;
		}
		bool m_bAdmitted;
	};
}
