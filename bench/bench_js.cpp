// JavaScript rows: a reflected native called from a compiled JavaScript loop
// beside a raw JSNative doing the same work from the same script, and one event
// trigger with one handler beside a raw JS::Call of the same handler.
#include <benchmark/benchmark.h>
#include <jsapi.h>
#include <js/CallAndConstruct.h>
#include <js/Conversions.h>
#include <js/String.h>
#include "BenchScripts.h"
#include "JSScripting/JSScripting.h"

using namespace Tavrin3D;

namespace
{
	// Takes the string's UTF-8 bytes as the reflected call does (without the
	// copy into an argument value, which is the binding's own cost).
	bool RawWork(JSContext* cx, unsigned argc, JS::Value* vp)
	{
		JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
		int32_t iModel;
		double fHealth;
		if (args.length() < 3 || !args[2].isString())
		{
			JS_ReportErrorUTF8(cx, "rawWork: bad arguments");
			return false;
		}
		if (!JS::ToInt32(cx, args[0], &iModel) || !JS::ToNumber(cx, args[1], &fHealth))
			return false;
		JS::RootedString string(cx, args[2].toString());
		JSLinearString* pLinear = JS_EnsureLinearString(cx, string);
		if (!pLinear)
			return false;
		// ASCII kept as Latin-1 is its own UTF-8, as the binding takes it.
		{
			JS::AutoCheckCannotGC nogc;
			size_t length = 0;
			if (const char* pChars = Tavrin3D::GetASCIIChars(nogc, pLinear, length))
			{
				benchmark::DoNotOptimize(pChars);
				args.rval().setInt32(iModel + static_cast<int32_t>(static_cast<float>(fHealth)) + static_cast<int32_t>(length));
				return true;
			}
		}
		char buffer[64];
		size_t length = JS::GetDeflatedUTF8StringLength(pLinear);
		if (length > sizeof(buffer))
		{
			JS_ReportErrorUTF8(cx, "rawWork: string too long");
			return false;
		}
		JS::DeflateStringToUTF8Buffer(pLinear, mozilla::Span<char>(buffer, length));
		benchmark::DoNotOptimize(buffer);
		args.rval().setInt32(iModel + static_cast<int32_t>(static_cast<float>(fHealth)) + static_cast<int32_t>(length));
		return true;
	}

	uint32 CreateJS(CScripting* pScripting)
	{
		CJSScripting::Create(pScripting);
		return CJSScripting::VM_ID;
	}

	// SpiderMonkey allows one VM per process, so the world lives for the whole
	// run. "rawWork" is a function of the environment's global.
	BenchScripts::tScriptWorld& JSWorld()
	{
		static BenchScripts::tScriptWorld world(CreateJS);
		static bool bLoaded = false;
		if (!bLoaded)
		{
			bLoaded = true;
			CJSScriptEnvironment* pEnvironment = static_cast<CJSScriptEnvironment*>(world.m_pEnvironment);
			JSContext* cx = pEnvironment ? pEnvironment->GetVM()->GetContext() : nullptr;
			if (!cx)
				return world;
			{
				JS::RootedObject global(cx, pEnvironment->GetGlobal());
				JSAutoRealm realm(cx, global);
				if (!JS_DefineFunction(cx, global, "rawWork", RawWork, 3, 0))
					return world;
			}
			world.Load(
				"var count = 0;\n"
				"function handler(event, value) { count += value; }\n"
				"addEventHandler(\"OnBench\", handler);\n"
				"addEventHandler(\"OnBenchNative\", function() {\n"
				"  var sum = 0;\n"
				"  for (var i = 0; i < 1000; i++) sum += work(400, 1000.5, \"vehicle\");\n"
				"  benchResult(sum);\n"
				"});\n"
				"addEventHandler(\"OnBenchRaw\", function() {\n"
				"  var sum = 0;\n"
				"  for (var i = 0; i < 1000; i++) sum += rawWork(400, 1000.5, \"vehicle\");\n"
				"  benchResult(sum);\n"
				"});\n"
				"function nested(n, shared) {\n"
				"  var t = [1];\n"
				"  for (var i = 0; i < n; i++) t = [t, shared ? t : 0];\n"
				"  return t;\n"
				"}\n"
				"var values = [nested(20, false), nested(20, true)];\n"
				"addEventHandler(\"OnBenchShared\", function(event, which) {\n"
				"  var v = values[which];\n"
				"  for (var i = 0; i < 100; i++) take(v);\n"
				"});\n"
				"addEventHandler(\"OnBenchReceive\", function(event, v) {});\n", "bench.js");
		}
		return world;
	}
}

static void BM_JSNativeCall(benchmark::State& st)
{
	BenchScripts::tScriptWorld& world = JSWorld();
	BenchScripts::TimeNativeLoops(st, world, world.m_pNative);
}
BENCHMARK(BM_JSNativeCall);

// The baseline of the row above: the same loop calling a JSNative.
static void BM_JSRawNative(benchmark::State& st)
{
	BenchScripts::tScriptWorld& world = JSWorld();
	BenchScripts::TimeNativeLoops(st, world, world.m_pRaw);
}
BENCHMARK(BM_JSRawNative);

static void BM_JSEventTrigger(benchmark::State& st)
{
	BenchScripts::tScriptWorld& world = JSWorld();
	BenchScripts::TimeEventTriggers(st, world.m_pTrigger, world.m_bReady);
}
BENCHMARK(BM_JSEventTrigger);

// The handler of the trigger row called straight through SpiderMonkey: its
// realm entered, null for the event and the number as arguments.
static void BM_JSRawCall(benchmark::State& st)
{
	BenchScripts::tScriptWorld& world = JSWorld();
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

// The value rows of bench_lua.cpp, in JavaScript.
static void BM_JSValueToEngine(benchmark::State& st)
{
	BenchScripts::TimeValuesToEngine(st, JSWorld());
}
BENCHMARK(BM_JSValueToEngine)->Arg(0)->Arg(1);

static void BM_JSValueFromEngine(benchmark::State& st)
{
	BenchScripts::TimeValuesFromEngine(st, JSWorld());
}
BENCHMARK(BM_JSValueFromEngine)->Arg(0)->Arg(1);
