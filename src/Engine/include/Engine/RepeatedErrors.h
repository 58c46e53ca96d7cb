#pragma once
// One log line per cause and interval for errors a script can make again and
// again: a handler that fails on every frame, a timer that fails on every
// tick. The first error of a cause is logged; the same cause again within the
// interval is only counted, and its next line says how many were held back.
#include <unordered_map>
#include "Engine/TavrinContext.h"
#include "Engine/TavrinTime.h"

namespace Tavrin3D
{
	class CRepeatedErrors
	{
	public:
		// A cause gets at most one line in this time.
		static constexpr uint64 INTERVAL_MS = 2000;
		// Causes remembered at once; beyond it the ones seen longest ago are forgotten.
		static constexpr size_t MAX_CAUSES = 1024;

		// The limiter the script hosts share (main thread only).
		static CRepeatedErrors& ScriptErrors();

		// Milliseconds of a steady clock.
		typedef uint64 (*tClock)();
		// The clock Admit and Log read when they are given no time: the process
		// clock, or one a test moves by hand (null puts the process clock back).
		void SetClock(tClock pfnClock) { m_pfnClock = pfnClock ? pfnClock : OS::GetMilliseconds; }

		// Whether the cause (any text that tells it apart: the message with its
		// place) gets a line at the time given (milliseconds of the process
		// clock); when it does, uiHeldBack is how many of its lines were held
		// back since its last one.
		bool Admit(const TChar* pCause, size_t length, uint64 uiNow, uint32& uiHeldBack);
		// The same at the clock's time now.
		bool Admit(const TChar* pCause, size_t length, uint32& uiHeldBack);

		// Logs "<szPrefix><text>" at the level when its cause (the text) is
		// due, with the count of the lines held back since its last one.
		void Log(eLogType level, const TChar* szPrefix, const TChar* pText, size_t length);
		void LogError(const TChar* szPrefix, const TChar* pText, size_t length)
		{
			Log(LOGTYPE_ERROR, szPrefix, pText, length);
		}

		void Clear() { m_Causes.clear(); }

	private:
		struct tCause
		{
			uint64 m_uiLast;      // when its last line was logged
			uint32 m_uiHeldBack;  // lines held back since
		};
		void Forget(uint64 uiNow);

		// Keyed by a 64-bit hash of the cause: long messages cost no memory here.
		std::unordered_map<uint64, tCause> m_Causes;
		Context* m_pContext = nullptr;
		tClock m_pfnClock = OS::GetMilliseconds;
	};
}
