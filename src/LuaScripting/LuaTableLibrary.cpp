// The functions of the table library whose work in C has no bound of its own,
// held to the call's time limit: table.move (any range of indices),
// table.insert and table.remove (as many elements as a __len metamethod
// claims), table.concat (any range) and table.sort (n log n comparisons). They
// are Lua 5.3.6's ltablib.c functions (Copyright (C) 1994-2020 Lua.org,
// PUC-Rio; MIT licence, as in lua.h) with the same arguments, results and
// errors; their loops are metered (CLuaWorkMeter), and sort hands Lua's own
// sort a comparison that looks at the deadline as it goes.
#include "LuaScripting/LuaInternal.h"
#include <climits>

namespace Tavrin3D
{
	namespace
	{
		enum : int
		{
			TAB_R = 1,   // read
			TAB_W = 2,   // write
			TAB_L = 4,   // length
			TAB_RW = TAB_R | TAB_W,
		};

		bool CheckField(lua_State* L, const char* szKey, int n)
		{
			lua_pushstring(L, szKey);
			return lua_rawget(L, -n) != LUA_TNIL;
		}

		// The argument is a table, or has a metatable with the metamethods
		// that stand in for what is asked of it.
		void CheckTable(lua_State* L, int arg, int what)
		{
			if (lua_type(L, arg) == LUA_TTABLE)
				return;
			int n = 1;
			if (lua_getmetatable(L, arg) && (!(what & TAB_R) || CheckField(L, "__index", ++n))
				&& (!(what & TAB_W) || CheckField(L, "__newindex", ++n)) && (!(what & TAB_L) || CheckField(L, "__len", ++n)))
				lua_pop(L, n);
			else
				luaL_checktype(L, arg, LUA_TTABLE);
		}

		lua_Integer GetLength(lua_State* L, int arg, int what)
		{
			CheckTable(L, arg, what | TAB_L);
			return luaL_len(L, arg);
		}

		int LuaFunctionInsert(lua_State* L)
		{
			lua_Integer e = GetLength(L, 1, TAB_RW) + 1;
			lua_Integer pos;
			switch (lua_gettop(L))
			{
			case 2:
				pos = e;
				break;
			case 3:
			{
				CLuaWorkMeter meter(L);
				pos = luaL_checkinteger(L, 2);
				luaL_argcheck(L, 1 <= pos && pos <= e, 2, "position out of bounds");
				for (lua_Integer i = e; i > pos; i--)
				{
					meter.Spend(1);
					lua_geti(L, 1, i - 1);
					lua_seti(L, 1, i);
				}
				break;
			}
			default:
				return luaL_error(L, "wrong number of arguments to 'insert'");
			}
			lua_seti(L, 1, pos);
			return 0;
		}

		int LuaFunctionRemove(lua_State* L)
		{
			lua_Integer size = GetLength(L, 1, TAB_RW);
			lua_Integer pos = luaL_optinteger(L, 2, size);
			if (pos != size)
				luaL_argcheck(L, 1 <= pos && pos <= size + 1, 1, "position out of bounds");
			CLuaWorkMeter meter(L);
			lua_geti(L, 1, pos);
			for (; pos < size; pos++)
			{
				meter.Spend(1);
				lua_geti(L, 1, pos + 1);
				lua_seti(L, 1, pos);
			}
			lua_pushnil(L);
			lua_seti(L, 1, pos);
			return 1;
		}

		int LuaFunctionMove(lua_State* L)
		{
			lua_Integer f = luaL_checkinteger(L, 2);
			lua_Integer e = luaL_checkinteger(L, 3);
			lua_Integer t = luaL_checkinteger(L, 4);
			int tt = !lua_isnoneornil(L, 5) ? 5 : 1;
			CheckTable(L, 1, TAB_R);
			CheckTable(L, tt, TAB_W);
			if (e >= f)
			{
				luaL_argcheck(L, f > 0 || e < LUA_MAXINTEGER + f, 3, "too many elements to move");
				lua_Integer n = e - f + 1;
				luaL_argcheck(L, t <= LUA_MAXINTEGER - n + 1, 4, "destination wrap around");
				CLuaWorkMeter meter(L);
				// In increasing order where the ranges allow it (better for rehashing).
				if (t > e || t <= f || (tt != 1 && !lua_compare(L, 1, tt, LUA_OPEQ)))
				{
					for (lua_Integer i = 0; i < n; i++)
					{
						meter.Spend(1);
						lua_geti(L, 1, f + i);
						lua_seti(L, tt, t + i);
					}
				}
				else
				{
					for (lua_Integer i = n - 1; i >= 0; i--)
					{
						meter.Spend(1);
						lua_geti(L, 1, f + i);
						lua_seti(L, tt, t + i);
					}
				}
			}
			lua_pushvalue(L, tt);
			return 1;
		}

		void AddField(lua_State* L, luaL_Buffer* b, lua_Integer i)
		{
			lua_geti(L, 1, i);
			if (!lua_isstring(L, -1))
				luaL_error(L, "invalid value (%s) at index %d in table for 'concat'", luaL_typename(L, -1), i);
			luaL_addvalue(b);
		}

		int LuaFunctionConcat(lua_State* L)
		{
			luaL_Buffer b;
			lua_Integer last = GetLength(L, 1, TAB_R);
			size_t lsep;
			const char* sep = luaL_optlstring(L, 2, "", &lsep);
			lua_Integer i = luaL_optinteger(L, 3, 1);
			last = luaL_optinteger(L, 4, last);
			CLuaWorkMeter meter(L);
			luaL_buffinit(L, &b);
			for (; i < last; i++)
			{
				meter.Spend(1);
				AddField(L, &b, i);
				luaL_addlstring(&b, sep, lsep);
			}
			if (i == last)
				AddField(L, &b, i);
			luaL_pushresult(&b);
			return 1;
		}

		// Comparisons between two looks at the clock.
		const lua_Integer SORT_CHECK = 1024;

		// The comparison sort makes: the script's function (upvalue 1) or '<';
		// upvalue 2 counts the comparisons since the clock was last looked at.
		int LuaFunctionSortCompare(lua_State* L)
		{
			lua_Integer n = lua_tointeger(L, lua_upvalueindex(2)) + 1;
			if (n >= SORT_CHECK)
			{
				n = 0;
				CLuaScripting* pVM = CLuaScripting::FromState(L);
				if (pVM->CheckDeadline())
					return pVM->RaiseOverdue(L, 1);
			}
			lua_pushinteger(L, n);
			lua_replace(L, lua_upvalueindex(2));
			if (lua_isnil(L, lua_upvalueindex(1)))
			{
				lua_pushboolean(L, lua_compare(L, 1, 2, LUA_OPLT));
				return 1;
			}
			lua_pushvalue(L, lua_upvalueindex(1));
			lua_insert(L, 1);
			lua_call(L, 2, 1);
			return 1;
		}

		// table.sort: Lua's sort (upvalue 1) with the comparison above.
		int LuaFunctionSort(lua_State* L)
		{
			CheckTable(L, 1, TAB_RW | TAB_L);
			if (!lua_isnoneornil(L, 2))
				luaL_checktype(L, 2, LUA_TFUNCTION);
			lua_settop(L, 2);
			lua_pushinteger(L, 0);
			lua_pushcclosure(L, LuaFunctionSortCompare, 2);
			lua_pushvalue(L, lua_upvalueindex(1));
			lua_insert(L, 1);
			lua_call(L, 2, 0);
			return 0;
		}
	}

	void LuaInstallBoundedTableFunctions(lua_State* L)
	{
		const luaL_Reg rgFunctions[] = {
			{"insert", LuaFunctionInsert},
			{"remove", LuaFunctionRemove},
			{"move", LuaFunctionMove},
			{"concat", LuaFunctionConcat},
			{nullptr, nullptr},
		};
		lua_getglobal(L, "table");
		luaL_setfuncs(L, rgFunctions, 0);
		lua_getfield(L, -1, "sort");
		lua_pushcclosure(L, LuaFunctionSort, 1);
		lua_setfield(L, -2, "sort");
		lua_pop(L, 1);
	}
}
