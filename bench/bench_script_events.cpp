// One event trigger with one handler in JavaScript and in Squirrel, each beside
// a raw call of the same handler through its VM's own API in the same run (the
// Lua rows are in bench_lua.cpp). The handler adds the trigger's number to a
// script global, as a per-frame handler would.
#include <benchmark/benchmark.h>
#include <jsapi.h>
#include <js/CallAndConstruct.h>
#include <squirrel.h>
#include "BenchScripts.h"
#include "Engine/TavrinContext.h"
#include "JSScripting/JSScripting.h"
#include "Scripting/ResourceMgr.h"
#include "SquirrelScripting/SqScripting.h"

using namespace Tavrin3D;

namespace
{
	// The script runtime with one VM and one environment holding the handler.
	// SpiderMonkey allows one VM per process, so the worlds live for the whole run.
	struct tScriptWorld
	{
		tScriptWorld(bool bJavaScript, const char* szScript, const char* szFileName)
		{
			g_bAsserts = false;
			m_pContext = new Context();
			m_pManager = new CResourceMgr(m_pContext);
			CScripting* pScripting = m_pManager->GetScripting();
			uint32 uiVM = 0;
			if (bJavaScript)
			{
				CJSScripting::Create(pScripting);
				uiVM = 0x071F870A;
			}
			else
			{
				CSqScripting::Create(pScripting);
				uiVM = 0xF1941F25;
			}
			pScripting->DefineAllClasses();
			m_pType = m_pManager->GetEventHandlers()->CreateEventType("OnBench", "A benchmark event", 1, false);
			CScriptingVM* pVM = pScripting->GetVM(uiVM);
			m_pEnvironment = pVM ? pVM->CreateEnvironment("bench") : nullptr;
			m_bReady = BenchScripts::RunScript(m_pEnvironment, szScript, szFileName);
		}

		Context* m_pContext;
		CResourceMgr* m_pManager;
		EventHandlers::CEventType* m_pType;
		CScriptEnvironment* m_pEnvironment;
		bool m_bReady;
	};

	tScriptWorld& JSWorld()
	{
		static tScriptWorld world(true,
			"var count = 0;\n"
			"function handler(event, value) { count += value; }\n"
			"addEventHandler(\"OnBench\", handler);\n", "bench.js");
		return world;
	}

	tScriptWorld& SquirrelWorld()
	{
		static tScriptWorld world(false,
			"count <- 0;\n"
			"function handler(event, value) { ::count += value; }\n"
			"addEventHandler(\"OnBench\", handler);\n", "bench.nut");
		return world;
	}
}

static void BM_JSEventTrigger(benchmark::State& st)
{
	tScriptWorld& world = JSWorld();
	BenchScripts::TimeEventTriggers(st, world.m_pType, world.m_bReady);
}
BENCHMARK(BM_JSEventTrigger);

// The same handler called straight through SpiderMonkey: its realm entered,
// null for the event and the number as arguments.
static void BM_JSRawCall(benchmark::State& st)
{
	tScriptWorld& world = JSWorld();
	CJSScriptEnvironment* pEnvironment = static_cast<CJSScriptEnvironment*>(world.m_pEnvironment);
	if (!world.m_bReady)
	{
		st.SkipWithError("script failed");
		return;
	}
	JSContext* cx = pEnvironment->GetVM()->GetContext();
	JS::RootedObject global(cx, pEnvironment->GetGlobal());
	JSAutoRealm realm(cx, global);
	JS::RootedValue handler(cx);
	if (!JS_GetProperty(cx, global, "handler", &handler))
	{
		st.SkipWithError("no handler");
		return;
	}
	JS::RootedValueArray<2> arguments(cx);
	arguments[0].setNull();
	arguments[1].setInt32(1);
	JS::RootedValue result(cx);
	for (auto _ : st)
	{
		if (!JS::Call(cx, JS::NullHandleValue, handler, arguments, &result))
		{
			st.SkipWithError("call failed");
			break;
		}
	}
	st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_JSRawCall);

static void BM_SquirrelEventTrigger(benchmark::State& st)
{
	tScriptWorld& world = SquirrelWorld();
	BenchScripts::TimeEventTriggers(st, world.m_pType, world.m_bReady);
}
BENCHMARK(BM_SquirrelEventTrigger);

// The same handler called straight through Squirrel on the environment's
// thread: the root table as `this`, null for the event and the number.
static void BM_SquirrelRawCall(benchmark::State& st)
{
	tScriptWorld& world = SquirrelWorld();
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
