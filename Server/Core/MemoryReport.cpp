#include "MemoryReport.h"
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "Engine/TavrinContext.h"
#include "Engine/TavrinNative.h"

using namespace Tavrin3D;

namespace
{
	// Longer intervals than this (about 31 years) are taken for a mistake.
	const double MAX_INTERVAL_SECONDS = 1e9;

	// The VMs in the order of the line: the name they are registered under and
	// the name the line gives them.
	struct tVMName
	{
		const char* m_szRegistered;
		const char* m_szShown;
	};
	const tVMName VM_NAMES[] = {
		{ "Lua", "Lua" },
		{ "SpiderMonkey", "JavaScript" },
		{ "Squirrel", "Squirrel" },
	};

	TString Field(const char* szName, bool bKnown, uint64_t kb)
	{
		return TString(szName) + (bKnown ? " " + std::to_string(kb) + " KB" : TString(" n/a"));
	}
}

CMemoryReport::CMemoryReport(double fIntervalSeconds)
	: m_fInterval(fIntervalSeconds > 0.0 ? fIntervalSeconds : 0.0), m_bStarted(false)
{
}

CMemoryReport CMemoryReport::FromEnvironment()
{
	const char* szValue = getenv(VARIABLE);
	if (!szValue || !*szValue)
		return CMemoryReport();
	char* pEnd = nullptr;
	double fSeconds = strtod(szValue, &pEnd);
	if (pEnd == szValue || *pEnd || !std::isfinite(fSeconds) || fSeconds <= 0.0 || fSeconds > MAX_INTERVAL_SECONDS)
	{
		Context::LogWarn("%s must be a number of seconds above 0, not '%s'; no memory report", VARIABLE, szValue);
		return CMemoryReport();
	}
	return CMemoryReport(fSeconds);
}

void CMemoryReport::Process(CScripting* pScripting)
{
	if (!IsEnabled())
		return;
	tClock::time_point now = tClock::now();
	if (m_bStarted && now < m_Next)
		return;
	// The next line is due one interval after this one was due, so the lines
	// keep their pace; after a stall the schedule starts again from now.
	tClock::duration interval = std::chrono::duration_cast<tClock::duration>(std::chrono::duration<double>(m_fInterval));
	m_Next = m_bStarted && now < m_Next + interval ? m_Next + interval : now + interval;
	m_bStarted = true;
	Context::Log("%s", Measure(pScripting).c_str());
}

TString CMemoryReport::Measure(CScripting* pScripting)
{
	// Garbage that a collection would free is no leak: every VM collects first.
	if (pScripting)
		pScripting->CollectGarbage();
	uint64_t rss = 0;
	bool bRSS = GetResidentKB(rss);
	TString line = "Memory: " + Field("RSS", bRSS, rss);
	for (const tVMName& name : VM_NAMES)
	{
		CScriptingVM* pVM = pScripting ? pScripting->GetVM(name.m_szRegistered) : nullptr;
		uint64 bytes = 0;
		bool bKnown = pVM && pVM->GetMemoryUsage(bytes);
		line += ", " + Field(name.m_szShown, bKnown, bytes / 1024);
	}
	return line;
}

bool CMemoryReport::GetResidentKB(uint64_t& kb)
{
	FILE* pFile = fopen("/proc/self/status", "r");
	if (!pFile)
		return false;
	char szLine[256];
	bool bFound = false;
	while (!bFound && fgets(szLine, sizeof(szLine), pFile))
	{
		unsigned long long value = 0;
		if (strncmp(szLine, "VmRSS:", 6) == 0 && sscanf(szLine + 6, "%llu", &value) == 1)
		{
			kb = value;
			bFound = true;
		}
	}
	fclose(pFile);
	return bFound;
}
