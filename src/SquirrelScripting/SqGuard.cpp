// The runaway guard: a call into Squirrel that runs too long, lets the VMs'
// heap pass its ceiling or nests script calls too deep on one thread fails
// with a script error naming its resource and place. The library asks the
// guard on every backward jump and at the start of every call, script or
// native, and in its long-running natives (the watch hook that the project's
// patch gives Squirrel, scripts/squirrel/squirrel3.patch): no loop escapes
// it, whatever its shape, and the error unwinds through native frames (a
// sort's comparator, call, a thread, a metamethod) as any other error does.
// A call that ran too long or past the ceiling stays stopped: every later
// check fails again until the outermost guarded call returned, so a script
// that catches the error cannot keep the call going.
#include "SqInternal.h"
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "Engine/TavrinScriptLimits.h"

namespace Tavrin3D
{
	namespace
	{
		// Checks between two looks at the clock: a look costs some tens of
		// nanoseconds, a check a few.
		const uint32 CHECK_EVERY = 64;

		struct tGuard
		{
			uint32 m_uiCalls = 0;                // guarded calls under way
			uint32 m_uiChecks = 0;
			std::chrono::steady_clock::time_point m_Deadline;
			const char* m_szStop = nullptr;      // why the outermost call is being stopped, or null
			// Per guarded call under way, the error it is being stopped with: the
			// reason with the place where that call first met it.
			std::vector<std::string> m_Stops;
			uint64 m_uiCallTimeMs = 0;          // the limit of the outermost call under way
			size_t m_MemoryCeiling = ScriptLimits::VM_MEMORY;
		};
		tGuard g_Guard;

		char g_szTimeReason[64];

		const char* CheckTime()
		{
			if (std::chrono::steady_clock::now() < g_Guard.m_Deadline)
				return nullptr;
			snprintf(g_szTimeReason, sizeof(g_szTimeReason), "the call ran longer than %llu ms",
				(unsigned long long)g_Guard.m_uiCallTimeMs);
			return g_szTimeReason;
		}

		// Fails the check with the reason, the resource and the place where the
		// innermost guarded call met it first.
		SQRESULT Stop(HSQUIRRELVM v, const char* szReason)
		{
			std::vector<std::string>& stops = g_Guard.m_Stops;
			stops.resize(g_Guard.m_uiCalls);
			std::string& stop = stops.back();
			if (!stop.empty())
				return sq_throwerror(v, stop.c_str());
			CSqScripting* pVM = CSqScripting::FromVM(v);
			CSqScriptEnvironment* pEnvironment = pVM ? pVM->GetRunningEnvironment() : nullptr;
			CResource* pResource = pEnvironment ? pEnvironment->GetResource() : nullptr;
			const char* szResource = pResource ? pResource->GetName().c_str() : "";
			char szMessage[512];
			SQStackInfos info;
			if (SqScriptPlace(v, info))
				snprintf(szMessage, sizeof(szMessage), "%s; stopped in resource '%s' at %s line %d", szReason, szResource,
					info.source ? info.source : "unknown_source_file", (int)info.line);
			else
				snprintf(szMessage, sizeof(szMessage), "%s; stopped in resource '%s'", szReason, szResource);
			stop = szMessage;
			return sq_throwerror(v, szMessage);
		}

		SQRESULT WatchHook(HSQUIRRELVM v)
		{
			tGuard& guard = g_Guard;
			if (guard.m_uiCalls == 0)
				return SQ_OK;
			if (!guard.m_szStop)
			{
				uint64 bytes = 0;
				if (GetSquirrelHeapBytes(bytes) && bytes > guard.m_MemoryCeiling)
					guard.m_szStop = "not enough memory";
				else if (++guard.m_uiChecks % CHECK_EVERY == 0)
					guard.m_szStop = CheckTime();
			}
			if (guard.m_szStop)
				return Stop(v, guard.m_szStop);
			// The frame at this level exists only past the limit.
			SQStackInfos info;
			if (SQ_SUCCEEDED(sq_stackinfos(v, SQ_MAX_CALL_DEPTH, &info)))
				return sq_throwerror(v, "stack overflow");
			return SQ_OK;
		}
	}

	bool SqScriptPlace(HSQUIRRELVM v, SQStackInfos& info)
	{
		for (SQInteger iLevel = 0; SQ_SUCCEEDED(sq_stackinfos(v, iLevel, &info)); iLevel++)
		{
			if (!info.source || strcmp(info.source, "NATIVE") != 0)
				return true;
		}
		return false;
	}

	void SqGuardVM(HSQUIRRELVM v)
	{
		sq_setwatchhook(v, WatchHook);
	}

	CSqGuardedCall::CSqGuardedCall()
	{
		if (g_Guard.m_uiCalls++ == 0)
		{
			g_Guard.m_uiCallTimeMs = ScriptLimits::GetCallTimeMs();
			g_Guard.m_Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_Guard.m_uiCallTimeMs);
			g_Guard.m_szStop = nullptr;
			g_Guard.m_uiChecks = 0;
		}
	}

	CSqGuardedCall::~CSqGuardedCall()
	{
		if (g_Guard.m_Stops.size() >= g_Guard.m_uiCalls)
			g_Guard.m_Stops.resize(g_Guard.m_uiCalls - 1);
		if (--g_Guard.m_uiCalls == 0)
			g_Guard.m_szStop = nullptr;
	}

	bool SqIsOutOfTime()
	{
		if (g_Guard.m_uiCalls == 0)
			return false;
		if (!g_Guard.m_szStop)
			g_Guard.m_szStop = CheckTime();
		return g_Guard.m_szStop != nullptr;
	}

	size_t SqMemoryLeft()
	{
		uint64 bytes = 0;
		if (!GetSquirrelHeapBytes(bytes))
			return g_Guard.m_MemoryCeiling;
		return bytes >= g_Guard.m_MemoryCeiling ? 0 : (size_t)(g_Guard.m_MemoryCeiling - bytes);
	}

	void SqSetMemoryCeiling(size_t memoryCeiling)
	{
		g_Guard.m_MemoryCeiling = memoryCeiling;
	}
}
