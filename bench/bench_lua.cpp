// Lua rows: a reflected native called from a compiled Lua loop beside a raw
// lua_CFunction doing the same work from the same script, and one event
// trigger with one Lua handler beside a raw lua_pcall of the same handler.
#include <benchmark/benchmark.h>
#include <lua.hpp>
#include "BenchLua.h"
#include "BenchScripts.h"
#include "LuaScripting/LuaScripting.h"

using namespace Tavrin3D;

namespace
{
	int RawWork(lua_State* L)
	{
		lua_Integer iModel = luaL_checkinteger(L, 1);
		lua_Number fHealth = luaL_checknumber(L, 2);
		size_t length;
		luaL_checklstring(L, 3, &length);
		lua_pushinteger(L, iModel + (lua_Integer)fHealth + (lua_Integer)length);
		return 1;
	}

	uint32 CreateLua(CScripting* pScripting)
	{
		CLuaScripting::Create(pScripting);
		return CLuaScripting::VM_ID;
	}

	// The server's Lua VM (runaway guard and all) with the handlers compiled
	// once; "rawWork" is put in the environment's table.
	BenchScripts::tScriptWorld& LuaWorld()
	{
		static BenchScripts::tScriptWorld world(CreateLua);
		static bool bLoaded = false;
		if (!bLoaded)
		{
			bLoaded = true;
			CLuaScriptEnvironment* pEnvironment = static_cast<CLuaScriptEnvironment*>(world.m_pEnvironment);
			lua_State* L = pEnvironment ? pEnvironment->GetVM()->GetState() : nullptr;
			if (L && pEnvironment->PushTable(L))
			{
				lua_pushcfunction(L, RawWork);
				lua_setfield(L, -2, "rawWork");
				lua_pop(L, 1);
				world.Load(
					"count = 0\n"
					"addEventHandler(\"OnBench\", function(event, value) count = count + value end)\n"
					"addEventHandler(\"OnBenchNative\", function()\n"
					"  local sum = 0\n"
					"  for i = 1, 1000 do sum = sum + work(400, 1000.5, \"vehicle\") end\n"
					"  benchResult(sum)\n"
					"end)\n"
					"addEventHandler(\"OnBenchRaw\", function()\n"
					"  local sum = 0\n"
					"  for i = 1, 1000 do sum = sum + rawWork(400, 1000.5, \"vehicle\") end\n"
					"  benchResult(sum)\n"
					"end)\n"
					"local function nested(n, shared)\n"
					"  local t = {1}\n"
					"  for i = 1, n do t = {t, shared and t or 0} end\n"
					"  return t\n"
					"end\n"
					"values = {[0] = nested(20, false), [1] = nested(20, true)}\n"
					"addEventHandler(\"OnBenchShared\", function(event, which)\n"
					"  local v = values[which]\n"
					"  for i = 1, 100 do take(v) end\n"
					"end)\n"
					"addEventHandler(\"OnBenchReceive\", function(event, v) end)\n"
					, "bench.lua");
			}
		}
		return world;
	}
}

static void BM_LuaNativeCall(benchmark::State& st)
{
	BenchScripts::tScriptWorld& world = LuaWorld();
	BenchScripts::TimeNativeLoops(st, world, world.m_pNative);
}
BENCHMARK(BM_LuaNativeCall);

// The baseline of the row above: the same loop calling a lua_CFunction.
static void BM_LuaRawCFunction(benchmark::State& st)
{
	BenchScripts::tScriptWorld& world = LuaWorld();
	BenchScripts::TimeNativeLoops(st, world, world.m_pRaw);
}
BENCHMARK(BM_LuaRawCFunction);

static void BM_LuaEventTrigger(benchmark::State& st)
{
	BenchScripts::tScriptWorld& world = LuaWorld();
	BenchScripts::TimeEventTriggers(st, world.m_pTrigger, world.m_bReady);
}
BENCHMARK(BM_LuaEventTrigger);

// The handler of the trigger row called straight through lua_pcall in a bare
// state: nil for the event and the number as arguments.
static void BM_LuaRawPcall(benchmark::State& st)
{
	BenchLua::TimeRawHandler(st, "count = 0\nhandler = function(event, value) count = count + value end\n");
}
BENCHMARK(BM_LuaRawPcall);

// A value of 21 nested arrays handed to the engine (0: each holds a number
// and the array below; 1: each holds the array below twice, so that written
// out it is 2^20 arrays), beside each other: the shared one costs what it
// holds. Then the engine's form of each handed to a handler.
static void BM_LuaValueToEngine(benchmark::State& st)
{
	BenchScripts::TimeValuesToEngine(st, LuaWorld());
}
BENCHMARK(BM_LuaValueToEngine)->Arg(0)->Arg(1);

static void BM_LuaValueFromEngine(benchmark::State& st)
{
	BenchScripts::TimeValuesFromEngine(st, LuaWorld());
}
BENCHMARK(BM_LuaValueFromEngine)->Arg(0)->Arg(1);
