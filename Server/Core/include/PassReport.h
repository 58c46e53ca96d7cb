#pragma once
// The operator's pass report: with the environment variable
// TAVRIN_PASS_REPORT=<seconds> set, the main loop logs one line every
// <seconds> on what its passes cost over that time: how many ran, the
// process's CPU per pass, the mean and 99th percentile of the replication
// step (streaming, sync and syncer search), and the means of the script step
// (the game frame with OnProcess) and of the flush that sends what the pass
// queued, and the longest pass (everything but the wait between passes, the
// console lines it ran included). Unset, a pass pays one test of a flag.
#include <algorithm>
#include <chrono>
#include <vector>

class CPassReport
{
public:
	static constexpr const char* VARIABLE = "TAVRIN_PASS_REPORT";

	// Off.
	CPassReport() : CPassReport(0.0) {}
	// One line every fIntervalSeconds; off unless the interval is above 0.
	explicit CPassReport(double fIntervalSeconds);

	// The report the variable asks for: unset or empty is off; a value that is
	// not a number of seconds above 0 is off with a warning saying so.
	static CPassReport FromEnvironment();

	bool IsEnabled() const { return m_fInterval > 0.0; }

	typedef std::chrono::steady_clock tClock;

	// Records one replication step's time.
	void AddReplicationStep(tClock::duration duration);
	// Records one script step's time, and one flush's.
	void AddScriptStep(tClock::duration duration) { m_fScriptMicroseconds += Microseconds(duration); }
	void AddFlush(tClock::duration duration) { m_fFlushMicroseconds += Microseconds(duration); }
	// Records a whole pass's time (it counts in the line that follows it).
	void AddPass(tClock::duration duration) { m_fLongestMicroseconds = std::max(m_fLongestMicroseconds, Microseconds(duration)); }
	// Counts the pass and logs the line when one is due.
	void EndPass();

private:
	static double Microseconds(tClock::duration duration)
	{
		return std::chrono::duration<double, std::micro>(duration).count();
	}

	double m_fInterval;
	bool m_bStarted;
	tClock::time_point m_Start;
	double m_fStartCpu;
	unsigned long m_ulPasses;
	// The replication steps of this interval, in microseconds.
	std::vector<double> m_StepMicroseconds;
	// The script steps' and flushes' time in this interval, in microseconds.
	double m_fScriptMicroseconds;
	double m_fFlushMicroseconds;
	// The longest pass recorded in this interval, in microseconds.
	double m_fLongestMicroseconds;
};
