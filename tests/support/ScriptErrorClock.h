#pragma once
// The clock of the script hosts' repeated-error limiter, moved by the test:
// the interval between two lines of one cause passes when the test says so,
// however long the calls in between take.
#include "Engine/RepeatedErrors.h"

namespace TestSupport
{
	class CScriptErrorClock
	{
	public:
		CScriptErrorClock() { Tavrin3D::CRepeatedErrors::ScriptErrors().SetClock(&Now); }
		~CScriptErrorClock() { Tavrin3D::CRepeatedErrors::ScriptErrors().SetClock(nullptr); }
		CScriptErrorClock(const CScriptErrorClock&) = delete;
		CScriptErrorClock& operator=(const CScriptErrorClock&) = delete;

		void Advance(Tavrin3D::uint64 uiMs) { s_uiNow += uiMs; }

	private:
		static Tavrin3D::uint64 Now() { return s_uiNow; }
		static inline Tavrin3D::uint64 s_uiNow = 1000000;
	};
}
