#pragma once
// The raw baseline of the Lua rows: a handler in a bare Lua state with Lua's
// own libraries, called straight through lua_pcall with nil for the event and
// the number 1, as an event trigger calls a handler.
#include <benchmark/benchmark.h>
#include <string>
#include <lua.hpp>

namespace BenchLua
{
	// The script must set the global "handler"; the row is skipped when it fails.
	inline void TimeRawHandler(benchmark::State& st, const std::string& script)
	{
		lua_State* L = luaL_newstate();
		luaL_openlibs(L);
		if (luaL_dostring(L, script.c_str()) != LUA_OK)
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
}
