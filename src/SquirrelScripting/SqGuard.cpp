// The runaway guard: a call into Squirrel that runs too long, recurses too
// deep or lets the VM's heap pass its ceiling is stopped. Squirrel 3.1 has no
// way to interrupt a running VM, and its debug hook can neither fail nor
// return an error; so the hook, called on every line event, throws a C++
// exception through the library. The library is built without exceptions:
// nothing of it runs while the exception passes, which leaves the thread it
// ran on unusable, so every call runs on a thread of its own
// (CSqScriptEnvironment::Call) that catches the exception and is dropped.
// The stop is thrown only where the library holds nothing on the C stack:
// at a line of a script function, with only script functions below it on
// the thread of the innermost call.
#include "SquirrelScripting/SqInternal.h"
#include <chrono>
#include <cstring>
#include "Engine/TavrinScriptLimits.h"

namespace Tavrin3D
{
	namespace
	{
		// How many line and call events pass between two looks at the clock.
		const uint32 CHECK_EVERY = 64;

		struct tGuard
		{
			uint32 m_uiCalls = 0;                // guarded calls under way (each can catch a stop)
			uint32 m_uiEvents = 0;
			std::chrono::steady_clock::time_point m_Deadline;
			const char* m_szStop = nullptr;      // why the outermost call is being stopped, or null
			const char* m_szDeep = nullptr;      // set when a call went too deep, until it is stopped
			uint64 m_uiCallTimeMs = ScriptLimits::CALL_TIME_MS;
			size_t m_MemoryCeiling = ScriptLimits::VM_MEMORY;
		};
		tGuard g_Guard;

		char g_szTimeMessage[64];

		const char* CheckTime()
		{
			if (std::chrono::steady_clock::now() < g_Guard.m_Deadline)
				return nullptr;
			snprintf(g_szTimeMessage, sizeof(g_szTimeMessage), "the call ran longer than %llu ms",
				(unsigned long long)g_Guard.m_uiCallTimeMs);
			return g_szTimeMessage;
		}

		[[noreturn]] void Stop(HSQUIRRELVM v, const char* szReason, const SQChar* szSource, SQInteger iLine)
		{
			CSqScripting* pVM = CSqScripting::FromVM(v);
			CSqScriptEnvironment* pEnvironment = pVM ? pVM->GetRunningEnvironment() : nullptr;
			CResource* pResource = pEnvironment ? pEnvironment->GetResource() : nullptr;
			Context::LogError("sqvm: %s; stopped in resource '%s' at %s line %d.", szReason,
				pResource ? pResource->GetName().c_str() : "", szSource ? szSource : "unknown_source_file", (int)iLine);
			SqLogStack(v);
			throw tSqStop();
		}

		// Whether a stop thrown now leaves the library nothing to undo: the
		// thread is the one the innermost guarded call runs on, and every frame
		// on it is a script function. A frame of a library function (a sort's
		// comparator, a coroutine's call, a metamethod) holds references that
		// would never be let go.
		bool CanStop(HSQUIRRELVM v)
		{
			CSqScripting* pVM = CSqScripting::FromVM(v);
			CSqScriptEnvironment* pEnvironment = pVM ? pVM->GetRunningEnvironment() : nullptr;
			if (!pEnvironment || pEnvironment->GetCallingThread() != v)
				return false;
			SQStackInfos info;
			for (SQInteger iLevel = 0; SQ_SUCCEEDED(sq_stackinfos(v, iLevel, &info)); iLevel++)
			{
				if (info.source && strcmp(info.source, "NATIVE") == 0)
					return false;
			}
			return true;
		}

		void GuardHook(HSQUIRRELVM v, SQInteger iType, const SQChar* szSource, SQInteger iLine, const SQChar*)
		{
			if (g_Guard.m_uiCalls == 0)
				return;
			// A call holds its callee while the call event runs: the stop waits
			// for the callee's first line.
			if (iType == 'c')
			{
				SQStackInfos info;
				if (!g_Guard.m_szDeep && SQ_SUCCEEDED(sq_stackinfos(v, SQ_MAX_CALL_DEPTH, &info)))
					g_Guard.m_szDeep = "stack overflow";
				return;
			}
			if (iType != 'l')
				return;
			uint64 bytes = 0;
			if (!g_Guard.m_szStop && GetSquirrelHeapBytes(bytes) && bytes > g_Guard.m_MemoryCeiling)
				g_Guard.m_szStop = "not enough memory";
			if (!g_Guard.m_szStop && ++g_Guard.m_uiEvents % CHECK_EVERY == 0)
				g_Guard.m_szStop = CheckTime();
			const char* szReason = g_Guard.m_szStop ? g_Guard.m_szStop : g_Guard.m_szDeep;
			if (szReason && CanStop(v))
			{
				g_Guard.m_szDeep = nullptr;
				Stop(v, szReason, szSource, iLine);
			}
		}
	}

	void SqGuardThread(HSQUIRRELVM v)
	{
		sq_setnativedebughook(v, GuardHook);
	}

	CSqGuardedCall::CSqGuardedCall()
	{
		if (g_Guard.m_uiCalls++ == 0)
		{
			g_Guard.m_Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_Guard.m_uiCallTimeMs);
			g_Guard.m_szStop = nullptr;
			g_Guard.m_szDeep = nullptr;
			g_Guard.m_uiEvents = 0;
		}
	}

	CSqGuardedCall::~CSqGuardedCall()
	{
		if (--g_Guard.m_uiCalls == 0)
		{
			g_Guard.m_szStop = nullptr;
			g_Guard.m_szDeep = nullptr;
		}
	}

	size_t SqMemoryLeft()
	{
		uint64 bytes = 0;
		if (!GetSquirrelHeapBytes(bytes))
			return g_Guard.m_MemoryCeiling;
		return bytes >= g_Guard.m_MemoryCeiling ? 0 : (size_t)(g_Guard.m_MemoryCeiling - bytes);
	}

	void SqSetGuardLimits(uint64 uiCallTimeMs, size_t memoryCeiling)
	{
		g_Guard.m_uiCallTimeMs = uiCallTimeMs;
		g_Guard.m_MemoryCeiling = memoryCeiling;
	}
}
