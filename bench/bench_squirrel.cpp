// Squirrel rows: a reflected native called from a compiled Squirrel loop beside
// a raw SQFUNCTION doing the same work from the same script, one event
// trigger with one handler beside a raw sq_call of the same handler, and a
// plain loop under the runaway guard beside the same loop without it (and
// with a debug hook on every line, what a guard on line events costs).
#include <benchmark/benchmark.h>
#include <squirrel.h>
#include "BenchScripts.h"
#include "SquirrelScripting/SqInternal.h"

using namespace Tavrin3D;

namespace
{
	SQInteger RawWork(HSQUIRRELVM v)
	{
		SQInteger iModel;
		SQFloat fHealth;
		const SQChar* szName;
		if (SQ_FAILED(sq_getinteger(v, 2, &iModel)) || SQ_FAILED(sq_getfloat(v, 3, &fHealth))
			|| SQ_FAILED(sq_getstring(v, 4, &szName)))
			return sq_throwerror(v, "rawWork: bad arguments");
		sq_pushinteger(v, iModel + (SQInteger)fHealth + sq_getsize(v, 4));
		return 1;
	}

	uint32 CreateSquirrel(CScripting* pScripting)
	{
		CSqScripting::Create(pScripting);
		return CSqScripting::VM_ID;
	}

	// "rawWork" is a slot of the environment's root table.
	BenchScripts::tScriptWorld& SquirrelWorld()
	{
		static BenchScripts::tScriptWorld world(CreateSquirrel);
		static bool bLoaded = false;
		if (!bLoaded)
		{
			bLoaded = true;
			CSqScriptEnvironment* pEnvironment = static_cast<CSqScriptEnvironment*>(world.m_pEnvironment);
			if (!pEnvironment)
				return world;
			HSQUIRRELVM v = pEnvironment->GetThread();
			SQInteger top = sq_gettop(v);
			sq_pushroottable(v);
			sq_pushstring(v, "rawWork", -1);
			sq_newclosure(v, RawWork, 0);
			sq_setparamscheck(v, 4, ".ins");
			bool bAdded = SQ_SUCCEEDED(sq_newslot(v, -3, SQFalse));
			sq_settop(v, top);
			if (!bAdded)
				return world;
			world.Load(
				"count <- 0;\n"
				"function handler(event, value) { ::count += value; }\n"
				"addEventHandler(\"OnBench\", handler);\n"
				"addEventHandler(\"OnBenchNative\", function(event, value) {\n"
				"  local sum = 0;\n"
				"  for (local i = 0; i < 1000; i++) sum += work(400, 1000.5, \"vehicle\");\n"
				"  benchResult(sum);\n"
				"});\n"
				"addEventHandler(\"OnBenchRaw\", function(event, value) {\n"
				"  local sum = 0;\n"
				"  for (local i = 0; i < 1000; i++) sum += rawWork(400, 1000.5, \"vehicle\");\n"
				"  benchResult(sum);\n"
				"});\n"
				"function loop(n) {\n"
				"  local sum = 0;\n"
				"  for (local i = 0; i < n; i++) {\n"
				"    sum += i;\n"
				"  }\n"
				"  return sum;\n"
				"}\n"
				"function nested(n, shared) {\n"
				"  local t = [1];\n"
				"  for (local i = 0; i < n; i++) t = [t, shared ? t : 0];\n"
				"  return t;\n"
				"}\n"
				"values <- [nested(20, false), nested(20, true)];\n"
				"addEventHandler(\"OnBenchShared\", function(event, which) {\n"
				"  local v = ::values[which];\n"
				"  for (local i = 0; i < 100; i++) take(v);\n"
				"});\n"
				"addEventHandler(\"OnBenchReceive\", function(event, v) {});\n", "bench.nut");
		}
		return world;
	}
}

static void BM_SquirrelNativeCall(benchmark::State& st)
{
	BenchScripts::tScriptWorld& world = SquirrelWorld();
	BenchScripts::TimeNativeLoops(st, world, world.m_pNative);
}
BENCHMARK(BM_SquirrelNativeCall);

// The baseline of the row above: the same loop calling an SQFUNCTION.
static void BM_SquirrelRawNative(benchmark::State& st)
{
	BenchScripts::tScriptWorld& world = SquirrelWorld();
	BenchScripts::TimeNativeLoops(st, world, world.m_pRaw);
}
BENCHMARK(BM_SquirrelRawNative);

static void BM_SquirrelEventTrigger(benchmark::State& st)
{
	BenchScripts::tScriptWorld& world = SquirrelWorld();
	BenchScripts::TimeEventTriggers(st, world.m_pTrigger, world.m_bReady);
}
BENCHMARK(BM_SquirrelEventTrigger);

// The same handler called straight through Squirrel on the environment's
// thread: the root table as `this`, null for the event and the number.
static void BM_SquirrelRawCall(benchmark::State& st)
{
	BenchScripts::tScriptWorld& world = SquirrelWorld();
	if (!world.m_bReady)
	{
		st.SkipWithError("script failed");
		return;
	}
	HSQUIRRELVM v = static_cast<CSqScriptEnvironment*>(world.m_pEnvironment)->GetThread();
	SQInteger top = sq_gettop(v);
	sq_pushroottable(v);
	sq_pushstring(v, "handler", -1);
	if (SQ_FAILED(sq_get(v, -2)))
	{
		sq_settop(v, top);
		st.SkipWithError("no handler");
		return;
	}
	HSQOBJECT handler;
	sq_getstackobj(v, -1, &handler);
	sq_addref(v, &handler);
	sq_settop(v, top);
	for (auto _ : st)
	{
		sq_pushobject(v, handler);
		sq_pushroottable(v);
		sq_pushnull(v);
		sq_pushinteger(v, 1);
		if (SQ_FAILED(sq_call(v, 3, SQFalse, SQTrue)))
		{
			st.SkipWithError("call failed");
			break;
		}
		sq_settop(v, top);
	}
	sq_release(v, &handler);
	st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_SquirrelRawCall);

namespace
{
	void CountLine(HSQUIRRELVM, SQInteger, const SQChar*, SQInteger, const SQChar*)
	{
		static volatile SQInteger s_iLines = 0;
		s_iLines = s_iLines + 1;
	}

	enum eLoopWatch
	{
		LOOP_GUARDED,     // the runaway guard, as every engine call has it
		LOOP_BARE,        // no hook at all
		LOOP_LINE_HOOK,   // a native debug hook called on every line
	};

	// One call of loop(10000) on the environment's thread per iteration.
	void TimeLoop(benchmark::State& st, eLoopWatch watch)
	{
		BenchScripts::tScriptWorld& world = SquirrelWorld();
		if (!world.m_bReady)
		{
			st.SkipWithError("script failed");
			return;
		}
		CSqScriptEnvironment* pEnvironment = static_cast<CSqScriptEnvironment*>(world.m_pEnvironment);
		HSQUIRRELVM v = pEnvironment->GetThread();
		HSQUIRRELVM pMain = pEnvironment->GetVM()->GetVM();
		SQInteger top = sq_gettop(v);
		if (watch != LOOP_GUARDED)
			sq_setwatchhook(pMain, nullptr);
		if (watch == LOOP_LINE_HOOK)
			sq_setnativedebughook(v, CountLine);
		for (auto _ : st)
		{
			CSqGuardedCall guard;
			sq_pushroottable(v);
			sq_pushstring(v, "loop", -1);
			sq_get(v, -2);
			sq_pushroottable(v);
			sq_pushinteger(v, 10000);
			if (SQ_FAILED(sq_call(v, 2, SQTrue, SQTrue)))
			{
				st.SkipWithError("call failed");
				break;
			}
			sq_settop(v, top);
		}
		sq_settop(v, top);
		sq_setnativedebughook(v, nullptr);
		SqGuardVM(pMain);
		st.SetItemsProcessed(st.iterations() * 10000);
	}
}

static void BM_SquirrelLoopGuarded(benchmark::State& st)
{
	TimeLoop(st, LOOP_GUARDED);
}
BENCHMARK(BM_SquirrelLoopGuarded);

// The baseline of the row above: the same loop with nothing watching it.
static void BM_SquirrelLoopBare(benchmark::State& st)
{
	TimeLoop(st, LOOP_BARE);
}
BENCHMARK(BM_SquirrelLoopBare);

static void BM_SquirrelLoopLineHook(benchmark::State& st)
{
	TimeLoop(st, LOOP_LINE_HOOK);
}
BENCHMARK(BM_SquirrelLoopLineHook);

// The value rows of bench_lua.cpp, in Squirrel.
static void BM_SquirrelValueToEngine(benchmark::State& st)
{
	BenchScripts::TimeValuesToEngine(st, SquirrelWorld());
}
BENCHMARK(BM_SquirrelValueToEngine)->Arg(0)->Arg(1);

static void BM_SquirrelValueFromEngine(benchmark::State& st)
{
	BenchScripts::TimeValuesFromEngine(st, SquirrelWorld());
}
BENCHMARK(BM_SquirrelValueFromEngine)->Arg(0)->Arg(1);
