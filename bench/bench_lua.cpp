// Lua rows: a reflected native called from a Lua script beside a raw
// lua_CFunction doing the same work, and one event trigger with one Lua handler
// beside a raw lua_pcall of the same handler.
#include <benchmark/benchmark.h>
#include <lua.hpp>
#include "BenchScripts.h"
#include "Engine/TavrinContext.h"
#include "Engine/TavrinNative.h"
#include "LuaScripting/LuaScripting.h"
#include "Scripting/ResourceMgr.h"

using namespace Tavrin3D;

namespace
{
	enum { CALLS = 1000 };

	bool NativeWork(CNativeState* pState, int argc, void* pUser)
	{
		int32 iModel;
		float fHealth;
		size_t length;
		if (!pState->CheckNumber(0, iModel) || !pState->CheckNumber(1, fHealth))
			return false;
		if (!pState->CheckString(2, &length))
			return false;
		pState->ReturnNumber(iModel + static_cast<int32>(fHealth) + static_cast<int32>(length));
		return true;
	}

	int RawWork(lua_State* L)
	{
		lua_Integer iModel = luaL_checkinteger(L, 1);
		lua_Number fHealth = luaL_checknumber(L, 2);
		size_t length;
		luaL_checklstring(L, 3, &length);
		lua_pushinteger(L, iModel + (lua_Integer)fHealth + (lua_Integer)length);
		return 1;
	}

	const char* const LOOP =
		"local sum = 0\n"
		"for i = 1, 1000 do sum = sum + work(400, 1000.5, \"vehicle\") end\n"
		"return sum\n";

	// The server's script runtime with its Lua VM and one environment.
	struct tLuaWorld
	{
		tLuaWorld()
		{
			g_bAsserts = false;
			m_pContext = new Context();
			m_pManager = new CResourceMgr(m_pContext);
			m_pManager->GetScripting()->m_Global.RegisterFunction("work", "ifs", NativeWork, nullptr);
			CLuaScripting::Create(m_pManager->GetScripting());
			m_pManager->GetScripting()->DefineAllClasses();
			m_pType = m_pManager->GetEventHandlers()->CreateEventType("OnBench", "A benchmark event", 1, false);
			m_pEnvironment = m_pManager->GetScripting()->GetVM(CLuaScripting::VM_ID)->CreateEnvironment("bench");
		}

		~tLuaWorld()
		{
			m_pEnvironment->Destroy();
			delete m_pManager;
			delete m_pContext;
		}

		bool Run(const char* szScript)
		{
			return BenchScripts::RunScript(m_pEnvironment, szScript, "bench.lua");
		}

		Context* m_pContext;
		CResourceMgr* m_pManager;
		EventHandlers::CEventType* m_pType;
		CScriptEnvironment* m_pEnvironment;
	};
}

static void BM_LuaNativeCall(benchmark::State& st)
{
	tLuaWorld world;
	for (auto _ : st)
	{
		if (!world.Run(LOOP))
		{
			st.SkipWithError("script failed");
			break;
		}
	}
	st.SetItemsProcessed(st.iterations() * CALLS);
}
BENCHMARK(BM_LuaNativeCall);

static void BM_LuaRawCFunction(benchmark::State& st)
{
	lua_State* L = luaL_newstate();
	luaL_openlibs(L);
	lua_register(L, "work", RawWork);
	for (auto _ : st)
	{
		if (luaL_loadstring(L, LOOP) != LUA_OK || lua_pcall(L, 0, 1, 0) != LUA_OK)
		{
			st.SkipWithError("script failed");
			break;
		}
		lua_pop(L, 1);
	}
	st.SetItemsProcessed(st.iterations() * CALLS);
	lua_close(L);
}
BENCHMARK(BM_LuaRawCFunction);

static void BM_LuaEventTrigger(benchmark::State& st)
{
	tLuaWorld world;
	bool bLoaded = world.Run("count = 0\naddEventHandler(\"OnBench\", function(event, value) count = count + value end)\n");
	BenchScripts::TimeEventTriggers(st, world.m_pType, bLoaded);
}
BENCHMARK(BM_LuaEventTrigger);

// The handler of the trigger row called straight through lua_pcall in a bare
// state: nil for the event and the number as arguments.
static void BM_LuaRawPcall(benchmark::State& st)
{
	lua_State* L = luaL_newstate();
	luaL_openlibs(L);
	if (luaL_dostring(L, "count = 0\nhandler = function(event, value) count = count + value end\n") != LUA_OK)
	{
		st.SkipWithError("script failed");
		lua_close(L);
		return;
	}
	lua_getglobal(L, "handler");
	int iHandler = luaL_ref(L, LUA_REGISTRYINDEX);
	for (auto _ : st)
	{
		lua_rawgeti(L, LUA_REGISTRYINDEX, iHandler);
		lua_pushnil(L);
		lua_pushinteger(L, 1);
		if (lua_pcall(L, 2, 0, 0) != LUA_OK)
		{
			st.SkipWithError("call failed");
			break;
		}
	}
	st.SetItemsProcessed(st.iterations());
	lua_close(L);
}
BENCHMARK(BM_LuaRawPcall);
