// The functions of the table library whose work in C has no bound of its own,
// held to the call's time limit: table.move (any range of indices),
// table.insert and table.remove (as many elements as a __len metamethod
// claims), table.concat (any range) and table.sort (n log n comparisons). They
// are Lua 5.3.6's ltablib.c functions (Copyright (C) 1994-2020 Lua.org,
// PUC-Rio; MIT licence, as in lua.h) with the same arguments, results and
// errors; their loops and the sort's comparisons are metered (CLuaWorkMeter).
#include "LuaInternal.h"
#include <climits>
#include <cstring>
#include <ctime>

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
			LuaCheckStackLeft(L);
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
			LuaCheckStackLeft(L);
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
			LuaCheckStackLeft(L);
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
			LuaCheckStackLeft(L);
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

		// The sort: Lua's quicksort, its comparisons metered.
		typedef unsigned int IdxT;
		// Arrays larger than this may use randomised pivots.
		const IdxT RANDOM_PIVOT_LIMIT = 100u;

		// A "random" number to move the pivot with, taken only after a badly
		// unbalanced partition.
		unsigned int RandomisePivot()
		{
			clock_t c = clock();
			time_t t = time(nullptr);
			unsigned int rgBuffer[(sizeof(c) + sizeof(t)) / sizeof(unsigned int)];
			memcpy(rgBuffer, &c, sizeof(c));
			memcpy(reinterpret_cast<char*>(rgBuffer) + sizeof(c), &t, sizeof(t));
			unsigned int uiRandom = 0;
			for (unsigned int uiWord : rgBuffer)
				uiRandom += uiWord;
			return uiRandom;
		}

		void Set2(lua_State* L, IdxT i, IdxT j)
		{
			lua_seti(L, 1, i);
			lua_seti(L, 1, j);
		}

		// Whether the value at a comes before the one at b (the script's
		// function in slot 2, or '<').
		int SortCompare(lua_State* L, CLuaWorkMeter& meter, int a, int b)
		{
			meter.Spend(1);
			if (lua_isnil(L, 2))
				return lua_compare(L, a, b, LUA_OPLT);
			lua_pushvalue(L, 2);
			lua_pushvalue(L, a - 1);
			lua_pushvalue(L, b - 2);
			lua_call(L, 2, 1);
			int iResult = lua_toboolean(L, -1);
			lua_pop(L, 1);
			return iResult;
		}

		// The partition around the pivot on top of the stack (a[lo] <= P ==
		// a[up - 1] <= a[up]); returns where the pivot ends.
		IdxT Partition(lua_State* L, CLuaWorkMeter& meter, IdxT lo, IdxT up)
		{
			IdxT i = lo;
			IdxT j = up - 1;
			for (;;)
			{
				while (lua_geti(L, 1, ++i), SortCompare(L, meter, -1, -2))
				{
					if (i == up - 1)
						luaL_error(L, "invalid order function for sorting");
					lua_pop(L, 1);
				}
				while (lua_geti(L, 1, --j), SortCompare(L, meter, -3, -1))
				{
					if (j < i)
						luaL_error(L, "invalid order function for sorting");
					lua_pop(L, 1);
				}
				if (j < i)
				{
					lua_pop(L, 1);
					Set2(L, up - 1, i);
					return i;
				}
				Set2(L, i, j);
			}
		}

		IdxT ChoosePivot(IdxT lo, IdxT up, unsigned int uiRandom)
		{
			IdxT r4 = (up - lo) / 4;
			return uiRandom % (r4 * 2) + (lo + r4);
		}

		void SortRange(lua_State* L, CLuaWorkMeter& meter, IdxT lo, IdxT up, unsigned int uiRandom)
		{
			while (lo < up)
			{
				lua_geti(L, 1, lo);
				lua_geti(L, 1, up);
				if (SortCompare(L, meter, -1, -2))
					Set2(L, lo, up);
				else
					lua_pop(L, 2);
				if (up - lo == 1)
					return;
				IdxT p = up - lo < RANDOM_PIVOT_LIMIT || uiRandom == 0 ? (lo + up) / 2 : ChoosePivot(lo, up, uiRandom);
				lua_geti(L, 1, p);
				lua_geti(L, 1, lo);
				if (SortCompare(L, meter, -2, -1))
					Set2(L, p, lo);
				else
				{
					lua_pop(L, 1);
					lua_geti(L, 1, up);
					if (SortCompare(L, meter, -1, -2))
						Set2(L, p, up);
					else
						lua_pop(L, 2);
				}
				if (up - lo == 2)
					return;
				lua_geti(L, 1, p);
				lua_pushvalue(L, -1);
				lua_geti(L, 1, up - 1);
				Set2(L, p, up - 1);
				p = Partition(L, meter, lo, up);
				// The smaller side recursively, the larger in this loop.
				IdxT n;
				if (p - lo < up - p)
				{
					SortRange(L, meter, lo, p - 1, uiRandom);
					n = p - lo;
					lo = p + 1;
				}
				else
				{
					SortRange(L, meter, p + 1, up, uiRandom);
					n = up - p;
					up = p - 1;
				}
				if ((up - lo) / 128 > n)
					uiRandom = RandomisePivot();
			}
		}

		int LuaFunctionSort(lua_State* L)
		{
			LuaCheckStackLeft(L);
			lua_Integer n = GetLength(L, 1, TAB_RW);
			if (n > 1)
			{
				luaL_argcheck(L, n < INT_MAX, 1, "array too big");
				if (!lua_isnoneornil(L, 2))
					luaL_checktype(L, 2, LUA_TFUNCTION);
				lua_settop(L, 2);
				CLuaWorkMeter meter(L);
				SortRange(L, meter, 1, (IdxT)n, 0);
			}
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
			{"sort", LuaFunctionSort},
			{nullptr, nullptr},
		};
		lua_getglobal(L, "table");
		luaL_setfuncs(L, rgFunctions, 0);
		lua_pop(L, 1);
	}
}
