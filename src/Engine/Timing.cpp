// The process clock, sleeps, shared objects and the frame timer.
#include <cerrno>
#include <climits>
#include <cmath>
#include <mutex>
#include <ctime>
#include <dlfcn.h>
#include "Engine/TavrinTime.h"
#include "Engine/TavrinDebug.h"

namespace Tavrin3D
{
	namespace OS
	{
		namespace
		{
			// The one-time setup runs under this flag, so threads that all call in first agree on
			// the clock choice and the start counter.
			std::once_flag g_ClockOnce;
			bool g_bRawMonotonic = false;
			// Ticks per second of ReadCounter: 1000000000 on the raw path, which reads
			// nanoseconds, and 1000000 otherwise, which reads microseconds. The default matches
			// the microsecond fallback.
			uint64 g_uiFrequency = 1000000;
			// The counter at first initialisation. GetMilliseconds counts from here, so its result
			// is time since the clock was first used.
			uint64 g_uiStartCounter = 0;

			// The unit of the result changes with g_bRawMonotonic, so a reading only makes sense
			// divided by g_uiFrequency.
			uint64 ReadCounter()
			{
				if (g_bRawMonotonic)
				{
					timespec ts;
					clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
					return (uint64)ts.tv_sec * 1000000000ULL + (uint64)ts.tv_nsec;
				}
				// Never the wall clock: a step of it would be taken for elapsed time.
				timespec ts;
				clock_gettime(CLOCK_MONOTONIC, &ts);
				return (uint64)ts.tv_sec * 1000000ULL + (uint64)ts.tv_nsec / 1000ULL;
			}
		}

		void Initialise()
		{
			std::call_once(g_ClockOnce, []()
			{
				timespec ts;
				// The raw clock is chosen only if reading it succeeds here.
				g_bRawMonotonic = clock_gettime(CLOCK_MONOTONIC_RAW, &ts) == 0;
				g_uiFrequency = g_bRawMonotonic ? 1000000000ULL : 1000000ULL;
				// Read after the flag and frequency are set, so the start counter has the same
				// unit as every later reading.
				g_uiStartCounter = ReadCounter();
			});
		}

		bool IsRawMonotonic()
		{
			// Each public reader calls Initialise first, so callers need no set-up call of their
			// own.
			Initialise();
			return g_bRawMonotonic;
		}

		uint64 GetPerformanceCounter()
		{
			Initialise();
			return ReadCounter();
		}

		uint64 GetPerformanceFrequency()
		{
			Initialise();
			return g_uiFrequency;
		}

		uint64 GetMilliseconds()
		{
			uint64 uiCounter = GetPerformanceCounter();
			// For example, at 1000000 ticks per second an elapsed 2500000 gives 2 * 1000 + 500000
			// * 1000 / 1000000 = 2500 ms.
			uint64 uiElapsed = uiCounter > g_uiStartCounter ? uiCounter - g_uiStartCounter : 0;
			// Whole seconds and the rest apart, so a long uptime cannot overflow.
			return uiElapsed / g_uiFrequency * 1000 + uiElapsed % g_uiFrequency * 1000 / g_uiFrequency;
		}

		uint32 GetTicks()
		{
			// Truncating to 32 bits wraps to 0 after 2^32 ms, about 49.7 days.
			return (uint32)GetMilliseconds();
		}

		void Delay(uint32 uiMilliseconds)
		{
			timespec request;
			request.tv_sec = uiMilliseconds / 1000;
			request.tv_nsec = (long)(uiMilliseconds % 1000) * 1000000L;
			timespec remaining;
			// A signal resumes the sleep for the time that is left, so the total is not cut short.
			// Any other error ends it.
			while (nanosleep(&request, &remaining) != 0 && errno == EINTR)
				request = remaining;
		}

		void* LoadObject(const TChar* szPath)
		{
			if (!szPath)
				return nullptr;
			// RTLD_NOW resolves every symbol at load, so an unresolvable one makes this return
			// null instead of failing at its first call.
			return dlopen(szPath, RTLD_NOW);
		}

		void UnloadObject(void* pHandle)
		{
			if (pHandle)
				dlclose(pHandle);
		}

		void* LoadFunction(void* pHandle, const TChar* szName)
		{
			// A null handle would make dlsym search every loaded object.
			if (!pHandle || !szName)
				return nullptr;
			void* pFunction = dlsym(pHandle, szName);
			if (pFunction)
				return pFunction;
			// Second try with a leading underscore, for objects whose symbol names carry one.
			TString prefixed = "_";
			prefixed += szName;
			return dlsym(pHandle, prefixed.c_str());
		}
	}

	// ---- TimeManager

	TimeManager::TimeManager()
		: TimeManager(OS::GetPerformanceCounter(), OS::GetPerformanceFrequency())
	{
	}

	// The defaults are a 1/60 s step and at most 0.0625 s of real time counted per frame.
	TimeManager::TimeManager(uint64 uiStartCounter, uint64 uiFrequency)
		: m_dAccumulator(0.0), m_uiLastCounter(uiStartCounter), m_uiFrequency(uiFrequency), m_uiSteps(0),
		m_dTick(1.0 / 60.0), m_dFrameDelta(0.0), m_dLargestDelta(0.0625), m_dTimeScale(1.0)
	{
		TASSERT(uiFrequency != 0);
	}

	bool TimeManager::Initialise(double dTick, double dLargestDelta)
	{
		// A rejected pair leaves the previous tick and limit in place.
		if (!std::isfinite(dTick) || !std::isfinite(dLargestDelta) || dTick <= 0.0 || dLargestDelta <= 0.0)
			return false;
		m_dTick = dTick;
		m_dLargestDelta = dLargestDelta;
		return true;
	}

	void TimeManager::Process()
	{
		Process(OS::GetPerformanceCounter());
	}

	void TimeManager::Process(uint64 uiCounter)
	{
		// A reading behind the last one (a counter handed in by hand) gives an empty frame.
		double dDelta = 0.0;
		if (uiCounter > m_uiLastCounter && m_uiFrequency != 0)
			dDelta = (double)(uiCounter - m_uiLastCounter) / (double)m_uiFrequency;
		m_uiLastCounter = uiCounter;

		// The clamp comes before scaling, so a 2 s stall counts as 0.0625 s, which is 3 steps at
		// 1/60 s with 0.0125 s carried over.
		if (dDelta > m_dLargestDelta)
			dDelta = m_dLargestDelta;

		dDelta *= m_dTimeScale;
		m_dAccumulator += dDelta;

		// For example, an accumulator of 0.04 with a tick of 1/60 gives floor(2.4) = 2 steps and
		// leaves about 0.00667 for the next frame.
		double dSteps = std::floor(m_dAccumulator / m_dTick);
		if (dSteps < 0.0)
			dSteps = 0.0;
		if (dSteps > (double)UINT32_MAX)
			dSteps = (double)UINT32_MAX;
		m_uiSteps = (uint32)dSteps;
		m_dAccumulator -= m_dTick * m_uiSteps;
		// Rounding in the subtraction could leave a tiny negative remainder, so it is floored at
		// 0.
		if (m_dAccumulator < 0.0)
			m_dAccumulator = 0.0;

		// The frame delta is stored clamped and scaled, the same amount that was added to the
		// accumulator.
		m_dFrameDelta = dDelta;
	}
}
