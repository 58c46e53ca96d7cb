#pragma once
// What the script rows of every language share: the script runtime with one
// VM and one environment, running a script given as text, the native that the
// native-call rows call, and the timed loop of one event trigger, so the rows
// of the three languages measure the very same thing.
#include <benchmark/benchmark.h>
#include <string>
#include "Engine/TavrinContext.h"
#include "Engine/TavrinNative.h"
#include "Engine/TavrinStream.h"
#include "Scripting/Events.h"
#include "Scripting/Resource.h"
#include "Scripting/ResourceMgr.h"

namespace BenchScripts
{
	// Native calls made by one trigger of a native-call handler.
	enum { CALLS_PER_TRIGGER = 1000 };

	// The work every native-call row does, here as a reflected native: three
	// arguments (integer, float, string) in, one integer out. Each language
	// has a raw native of its own VM doing the same.
	inline bool NativeWork(Tavrin3D::CNativeState* pState, int argc, void* pUser)
	{
		Tavrin3D::int32 iModel;
		float fHealth;
		size_t length;
		if (!pState->CheckNumber(0, iModel) || !pState->CheckNumber(1, fHealth))
			return false;
		if (!pState->CheckString(2, &length))
			return false;
		pState->ReturnNumber(iModel + static_cast<Tavrin3D::int32>(fHealth) + static_cast<Tavrin3D::int32>(length));
		return true;
	}

	// What one trigger of a native-call handler sums: every call returns 1407.
	const Tavrin3D::int32 SUM_PER_TRIGGER = CALLS_PER_TRIGGER * (400 + 1000 + 7);

	// Handlers hand their sum to "benchResult", so a row sees that its calls
	// ran and gave the right values.
	inline bool NativeResult(Tavrin3D::CNativeState* pState, int argc, void* pUser)
	{
		return pState->CheckNumber(0, *static_cast<Tavrin3D::int32*>(pUser));
	}

	// What "take" was last given: the engine's form of a script value.
	inline bool NativeTake(Tavrin3D::CNativeState* pState, int argc, void* pUser)
	{
		Tavrin3D::CArgument* pArgument = pState->GetArgument(0);
		*static_cast<Tavrin3D::Strong<Tavrin3D::CArgument>*>(pUser) = pArgument;
		return true;
	}

	// The value rows' handlers, in each language: "values" holds, under 0, a
	// plain value of 21 nested arrays of two elements (an array and a number)
	// and, under 1, one whose 21 arrays hold the array below twice (written
	// out, 2^20 arrays); "OnBenchShared" hands the value its argument names
	// to "take" a hundred times, "OnBenchReceive" takes an engine value.
	enum { TAKES_PER_TRIGGER = 100, VALUE_DEPTH = 20 };

	inline bool RunScript(Tavrin3D::CScriptEnvironment* pEnvironment, const char* szScript, const char* szFileName)
	{
		std::string strCopy = szScript;
		Tavrin3D::Strong<Tavrin3D::Stream> pStream = Tavrin3D::Strong<Tavrin3D::Stream>::Adopt(
			new Tavrin3D::CMemoryStream(&strCopy[0], strCopy.size(), Tavrin3D::STREAM_ACCESS_READ));
		return pEnvironment && pEnvironment->DoFile(pStream, szFileName);
	}

	// The script runtime with one VM, the reflected native "work", and one
	// environment. Its script is compiled once and adds handlers to the
	// events: "OnBench" (one handler's cost), "OnBenchNative" (calls "work"
	// CALLS_PER_TRIGGER times) and "OnBenchRaw" (the same loop calling
	// "rawWork", which the row's raw native is put in the environment as).
	struct tScriptWorld
	{
		// pfnCreateVM makes the VM and returns its id.
		tScriptWorld(Tavrin3D::uint32 (*pfnCreateVM)(Tavrin3D::CScripting*))
		{
			Tavrin3D::g_bAsserts = false;
			m_pContext = new Tavrin3D::Context();
			m_pManager = new Tavrin3D::CResourceMgr(m_pContext);
			Tavrin3D::CScripting* pScripting = m_pManager->GetScripting();
			pScripting->m_Global.RegisterFunction("work", "ifs", NativeWork, nullptr);
			pScripting->m_Global.RegisterFunction("benchResult", "i", NativeResult, &m_iResult);
			pScripting->m_Global.RegisterFunction("take", ".", NativeTake, &m_pTaken);
			Tavrin3D::uint32 uiVM = pfnCreateVM(pScripting);
			pScripting->DefineAllClasses();
			Tavrin3D::EventHandlers::CEventHandlers* pEvents = m_pManager->GetEventHandlers();
			m_pTrigger = pEvents->CreateEventType("OnBench", "A benchmark event", 1, false);
			m_pNative = pEvents->CreateEventType("OnBenchNative", "Calls a reflected native in a loop", 1, false);
			m_pRaw = pEvents->CreateEventType("OnBenchRaw", "Calls a raw native in a loop", 1, false);
			m_pShared = pEvents->CreateEventType("OnBenchShared", "Hands a value to the engine in a loop", 1, false);
			m_pReceive = pEvents->CreateEventType("OnBenchReceive", "Receives a value from the engine", 1, false);
			Tavrin3D::CScriptingVM* pVM = pScripting->GetVM(uiVM);
			m_pEnvironment = pVM ? pVM->CreateEnvironment("bench") : nullptr;
		}

		bool Load(const char* szScript, const char* szFileName)
		{
			m_bReady = RunScript(m_pEnvironment, szScript, szFileName);
			return m_bReady;
		}

		Tavrin3D::Context* m_pContext;
		Tavrin3D::CResourceMgr* m_pManager;
		Tavrin3D::EventHandlers::CEventType* m_pTrigger;
		Tavrin3D::EventHandlers::CEventType* m_pNative;
		Tavrin3D::EventHandlers::CEventType* m_pRaw;
		Tavrin3D::EventHandlers::CEventType* m_pShared;
		Tavrin3D::EventHandlers::CEventType* m_pReceive;
		Tavrin3D::Strong<Tavrin3D::CArgument> m_pTaken;
		Tavrin3D::CScriptEnvironment* m_pEnvironment;
		bool m_bReady = false;
		Tavrin3D::int32 m_iResult = 0;
	};

	// Each iteration triggers the event with the number 1 as its argument;
	// the row is skipped when the handlers' script did not load.
	inline void TimeEventTriggers(benchmark::State& st, Tavrin3D::EventHandlers::CEventType* pType, bool bScriptLoaded,
		int iItemsPerTrigger = 1)
	{
		if (!bScriptLoaded)
		{
			st.SkipWithError("script failed");
			return;
		}
		Tavrin3D::CArgumentArray arguments(1);
		arguments.AddNumber(1);
		for (auto _ : st)
			pType->Trigger(arguments);
		st.SetItemsProcessed(st.iterations() * iItemsPerTrigger);
	}

	// One of the native-call events, after a first trigger that must hand
	// over the right sum; items are native calls.
	inline void TimeNativeLoops(benchmark::State& st, tScriptWorld& world, Tavrin3D::EventHandlers::CEventType* pType)
	{
		Tavrin3D::CArgumentArray arguments(1);
		arguments.AddNumber(1);
		world.m_iResult = 0;
		if (world.m_bReady && (!pType->Trigger(arguments) || world.m_iResult != SUM_PER_TRIGGER))
		{
			st.SkipWithError("the handler did not sum its calls right");
			return;
		}
		TimeEventTriggers(st, pType, world.m_bReady, CALLS_PER_TRIGGER);
	}

	// The value rows: st.range(0) is 0 for the plain value, 1 for the shared
	// one. A value to the engine: a trigger whose handler hands the value to
	// "take" TAKES_PER_TRIGGER times (items are values handed over).
	inline void TimeValuesToEngine(benchmark::State& st, tScriptWorld& world)
	{
		Tavrin3D::CArgumentArray arguments(1);
		arguments.AddNumber((Tavrin3D::int32)st.range(0));
		world.m_pTaken = nullptr;
		if (world.m_bReady && (!world.m_pShared->Trigger(arguments) || !world.m_pTaken))
		{
			st.SkipWithError("the handler handed nothing over");
			return;
		}
		TimeEventTriggers(st, world.m_pShared, world.m_bReady, TAKES_PER_TRIGGER);
		world.m_pTaken = nullptr;
	}

	// A value from the engine: the engine's form of the value, as a trigger's
	// argument to a handler that does nothing with it.
	inline void TimeValuesFromEngine(benchmark::State& st, tScriptWorld& world)
	{
		Tavrin3D::CArgumentArray arguments(1);
		arguments.AddNumber((Tavrin3D::int32)st.range(0));
		world.m_pTaken = nullptr;
		if (!world.m_bReady || !world.m_pShared->Trigger(arguments) || !world.m_pTaken)
		{
			st.SkipWithError("the handler handed nothing over");
			return;
		}
		Tavrin3D::CArgumentArray value(1);
		value.Add(world.m_pTaken);
		world.m_pTaken = nullptr;
		for (auto _ : st)
			world.m_pReceive->Trigger(value);
		st.SetItemsProcessed(st.iterations());
	}
}
