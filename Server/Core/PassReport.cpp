/*
 * Times the main loop's passes and logs one summary line per interval, when an interval in seconds
 * is given through the environment. The loop adds each replication step's duration as it runs, and
 * EndPass counts the pass. Once the interval has elapsed, EndPass logs the pass count, CPU use,
 * step means, the replication step's 99th percentile and the longest pass. It then starts the next
 * interval from the current time and CPU total.
 */
#include "PassReport.h"
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <sys/resource.h>
#include "Engine/TavrinContext.h"

using namespace Tavrin3D;

namespace
{
	// Longer intervals than this (about 31 years) are taken for a mistake.
	const double MAX_INTERVAL_SECONDS = 1e9;

	// CPU seconds the process has used, every thread counted.
	double ProcessCpuSeconds()
	{
		rusage usage;
		if (getrusage(RUSAGE_SELF, &usage) != 0)
			return 0.0;
		// User and system time are summed with their microsecond parts added before dividing: 1 s
		// 600000 µs user plus 0 s 500000 µs system gives 1 + 1.1 = 2.1 seconds.
		return (double)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
			(double)(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
	}
}

CPassReport::CPassReport(double fIntervalSeconds)
	: m_fInterval(fIntervalSeconds > 0.0 ? fIntervalSeconds : 0.0), m_bStarted(false), m_fStartCpu(0.0), m_ulPasses(0),
	  m_fScriptMicroseconds(0.0), m_fFlushMicroseconds(0.0), m_fLongestMicroseconds(0.0)
{
}

CPassReport CPassReport::FromEnvironment()
{
	const char* szValue = getenv(VARIABLE);
	if (!szValue || !*szValue)
		return CPassReport();
	char* pEnd = nullptr;
	double fSeconds = strtod(szValue, &pEnd);
	// "2.5" gives a 2.5-second interval, while "2s" leaves text after the number and "0" or "inf"
	// fail the range checks, so each of these is refused with the warning.
	if (pEnd == szValue || *pEnd || !std::isfinite(fSeconds) || fSeconds <= 0.0 || fSeconds > MAX_INTERVAL_SECONDS)
	{
		Context::LogWarn("%s must be a number of seconds above 0, not '%s'; no pass report", VARIABLE, szValue);
		return CPassReport();
	}
	return CPassReport(fSeconds);
}

void CPassReport::AddReplicationStep(tClock::duration duration)
{
	// Durations are kept one per step as double microseconds, so the mean and p99 can be taken
	// from them when the interval ends.
	m_StepMicroseconds.push_back(std::chrono::duration<double, std::micro>(duration).count());
}

void CPassReport::EndPass()
{
	if (!IsEnabled())
		return;
	tClock::time_point now = tClock::now();
	if (!m_bStarted)
	{
		// The first interval starts with the first pass.
		m_bStarted = true;
		m_Start = now;
		m_fStartCpu = ProcessCpuSeconds();
		// Samples added before this first EndPass are dropped, so the first interval holds only
		// the passes that follow it.
		m_StepMicroseconds.clear();
		m_fScriptMicroseconds = m_fFlushMicroseconds = m_fLongestMicroseconds = 0.0;
		return;
	}
	// The pass is counted before the elapsed check, so passes that end inside the interval still
	// add to its total.
	m_ulPasses++;
	double fElapsed = std::chrono::duration<double>(now - m_Start).count();
	if (fElapsed < m_fInterval)
		return;

	double fCpu = ProcessCpuSeconds();
	double fMean = 0.0, fP99 = 0.0;
	if (!m_StepMicroseconds.empty())
	{
		fMean = std::accumulate(m_StepMicroseconds.begin(), m_StepMicroseconds.end(), 0.0) / (double)m_StepMicroseconds.size();
		// The p99 index is 99% of the sample count, rounded down: 200 samples give index 198, and
		// a single sample gives 0.
		size_t rank = (m_StepMicroseconds.size() * 99) / 100;
		if (rank >= m_StepMicroseconds.size())
			rank = m_StepMicroseconds.size() - 1;
		// nth_element puts the sample of that rank in its sorted place without sorting the rest;
		// the vector's new order does not matter, since it is cleared below.
		std::nth_element(m_StepMicroseconds.begin(), m_StepMicroseconds.begin() + (ptrdiff_t)rank, m_StepMicroseconds.end());
		fP99 = m_StepMicroseconds[rank];
	}
	double fPasses = m_ulPasses ? (double)m_ulPasses : 1.0;
	// The share of a core is CPU seconds over wall seconds: 0.5 CPU seconds in 10 s is 5%, and it
	// goes above 100% while several threads work.
	Context::Log("Passes: %lu in %.2f s, CPU %.3f ms per pass (%.1f%% of a core), replication step %.3f ms mean, %.3f ms p99, "
		"script step %.3f ms mean, flush %.3f ms mean, longest pass %.3f ms",
		m_ulPasses, fElapsed, m_ulPasses ? (fCpu - m_fStartCpu) * 1000.0 / (double)m_ulPasses : 0.0,
		(fCpu - m_fStartCpu) * 100.0 / fElapsed, fMean / 1000.0, fP99 / 1000.0, m_fScriptMicroseconds / fPasses / 1000.0,
		m_fFlushMicroseconds / fPasses / 1000.0, m_fLongestMicroseconds / 1000.0);
	// The next interval starts at this report, with this CPU total as its base, so no time falls
	// between two intervals.
	m_Start = now;
	m_fStartCpu = fCpu;
	m_ulPasses = 0;
	m_StepMicroseconds.clear();
	m_fScriptMicroseconds = m_fFlushMicroseconds = m_fLongestMicroseconds = 0.0;
}
