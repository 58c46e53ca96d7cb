#pragma once
// The operator's memory report: with the environment variable
// TAVRIN_MEMORY_REPORT=<seconds> set, the main loop logs one line at its first
// pass and then every <seconds>: the process's resident set and the heap of
// each script VM, measured after a full collection of every VM. Memory that is
// kept for good under a steady load (a leak) shows as numbers that keep rising.
#include <chrono>
#include "Engine/TavrinTypes.h"

namespace Tavrin3D
{
	class CScripting;
}

class CMemoryReport
{
public:
	// The variable that turns the report on.
	static constexpr const char* VARIABLE = "TAVRIN_MEMORY_REPORT";

	// Off.
	CMemoryReport() : CMemoryReport(0.0) {}
	// One line every fIntervalSeconds; off unless the interval is above 0.
	explicit CMemoryReport(double fIntervalSeconds);

	// The report the variable asks for: unset or empty is off; a value that is
	// not a number of seconds above 0 is off with a warning saying so.
	static CMemoryReport FromEnvironment();

	bool IsEnabled() const { return m_fInterval > 0.0; }
	double GetInterval() const { return m_fInterval; }

	// Logs the line when it is due: at the first call, then once per interval.
	void Process(Tavrin3D::CScripting* pScripting);

	// Runs a full collection in every VM and measures: "Memory: RSS <n> KB,
	// Lua <n> KB, JavaScript <n> KB, Squirrel <n> KB" ("n/a" where a VM is
	// missing or cannot tell).
	static TString Measure(Tavrin3D::CScripting* pScripting);
	// The process's resident set in KB; false when it cannot be read.
	static bool GetResidentKB(uint64_t& kb);

private:
	typedef std::chrono::steady_clock tClock;

	double m_fInterval;
	bool m_bStarted;
	tClock::time_point m_Next;
};
