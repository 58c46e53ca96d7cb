#pragma once
// The process clock, sleeps, shared objects and the fixed-step frame timer.
#include "TavrinTypes.h"

namespace Tavrin3D
{
	namespace OS
	{
		// Picks the clock once per process: the raw monotonic clock in nanoseconds
		// when it works, else the monotonic clock in microseconds; never the wall
		// clock, whose steps would pass for elapsed time. The clock functions
		// below initialise it on first use too.
		void Initialise();
		bool IsRawMonotonic();
		uint64 GetPerformanceCounter();
		uint64 GetPerformanceFrequency();
		// Milliseconds since initialisation.
		uint64 GetMilliseconds();
		// The same, cut to 32 bits (wraps after about 49 days).
		uint32 GetTicks();
		// Sleeps at least uiMilliseconds; an interrupted sleep is resumed.
		void Delay(uint32 uiMilliseconds);

		// dlopen with immediate binding; null on failure.
		void* LoadObject(const TChar* szPath);
		void UnloadObject(void* pHandle);
		// The symbol szName, or else "_" followed by szName; null when neither exists.
		void* LoadFunction(void* pHandle, const TChar* szName);
	}

	// The timing of one frame, handed to per-frame processing.
	class FrameTimeInfo
	{
	public:
		FrameTimeInfo() : m_dFrameDelta(0.0), m_uiSteps(0), m_dTick(0.0) {}
		FrameTimeInfo(double dFrameDelta, uint32 uiSteps, double dTick)
			: m_dFrameDelta(dFrameDelta), m_uiSteps(uiSteps), m_dTick(dTick) {}

		// Seconds this frame advanced the game (clamped and scaled).
		double GetTimeStep() const { return m_dFrameDelta; }
		// Fixed ticks due this frame.
		uint32 GetSteps() const { return m_uiSteps; }
		double GetTick() const { return m_dTick; }

	private:
		double m_dFrameDelta;
		uint32 m_uiSteps;
		double m_dTick;
	};

	// The main loop's frame timer: measures the time since the last frame,
	// clamps it to the largest delta, scales it and turns it into fixed ticks,
	// carrying the remainder to the next frame.
	class TimeManager
	{
	public:
		// Reads the process clock.
		TimeManager();
		// Counts from uiStartCounter on a clock of uiFrequency ticks a second
		// (used with Process(counter) to feed readings by hand).
		TimeManager(uint64 uiStartCounter, uint64 uiFrequency);

		// False (and nothing changed) unless both are positive and finite.
		bool Initialise(double dTick, double dLargestDelta);

		// One frame, timed by the process clock.
		void Process();
		// One frame ending at uiCounter. A reading behind the last one counts as no time.
		void Process(uint64 uiCounter);

		FrameTimeInfo GetFrameTimeInfo() const { return FrameTimeInfo(m_dFrameDelta, m_uiSteps, m_dTick); }
		double GetFrameDelta() const { return m_dFrameDelta; }
		uint32 GetSteps() const { return m_uiSteps; }
		double GetAccumulator() const { return m_dAccumulator; }
		double GetTick() const { return m_dTick; }
		double GetLargestDelta() const { return m_dLargestDelta; }
		double GetTimeScale() const { return m_dTimeScale; }

	private:
		double m_dAccumulator;
		uint64 m_uiLastCounter;
		uint64 m_uiFrequency;
		uint32 m_uiSteps;
		double m_dTick;
		double m_dFrameDelta;
		double m_dLargestDelta;
		double m_dTimeScale;
	};
}
