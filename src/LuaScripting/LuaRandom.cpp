// math.random and math.randomseed of one resource. Lua's own work on the C
// library's generator, one for the whole process: a resource that seeds it
// decides what every other resource draws. Each environment gets its own
// generator (xoshiro256**), seeded from the system's random source when the
// environment is made and by math.randomseed after that; the results keep
// the ranges and argument checks of Lua 5.3's functions.
#include "LuaInternal.h"
#include <cmath>
#include <cstring>
#include <random>

namespace Tavrin3D
{
	namespace
	{
		struct tGenerator
		{
			uint64 m_rgState[4];
		};

		uint64 SplitMix(uint64& x)
		{
			uint64 z = (x += 0x9E3779B97F4A7C15ull);
			z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
			z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
			return z ^ (z >> 31);
		}

		void Seed(tGenerator* pGenerator, uint64 uiSeed)
		{
			for (uint64& word : pGenerator->m_rgState)
				word = SplitMix(uiSeed);
		}

		uint64 Rotate(uint64 x, int k)
		{
			return (x << k) | (x >> (64 - k));
		}

		uint64 Next(tGenerator* pGenerator)
		{
			uint64* s = pGenerator->m_rgState;
			uint64 result = Rotate(s[1] * 5, 7) * 9;
			uint64 t = s[1] << 17;
			s[2] ^= s[0];
			s[3] ^= s[1];
			s[1] ^= s[2];
			s[0] ^= s[3];
			s[2] ^= t;
			s[3] = Rotate(s[3], 45);
			return result;
		}

		tGenerator* UpvalueGenerator(lua_State* L)
		{
			return static_cast<tGenerator*>(lua_touserdata(L, lua_upvalueindex(1)));
		}

		int LuaFunctionRandom(lua_State* L)
		{
			// 53 random bits: a number in [0, 1).
			double r = (double)(Next(UpvalueGenerator(L)) >> 11) * (1.0 / 9007199254740992.0);
			lua_Integer low, up;
			switch (lua_gettop(L))
			{
			case 0:
				lua_pushnumber(L, (lua_Number)r);
				return 1;
			case 1:
				low = 1;
				up = luaL_checkinteger(L, 1);
				break;
			case 2:
				low = luaL_checkinteger(L, 1);
				up = luaL_checkinteger(L, 2);
				break;
			default:
				return luaL_error(L, "wrong number of arguments");
			}
			luaL_argcheck(L, low <= up, 1, "interval is empty");
			luaL_argcheck(L, low >= 0 || up <= LUA_MAXINTEGER + low, 1, "interval too large");
			r *= (double)(up - low) + 1.0;
			lua_pushinteger(L, (lua_Integer)r + low);
			return 1;
		}

		int LuaFunctionRandomSeed(lua_State* L)
		{
			lua_Number n = luaL_checknumber(L, 1);
			// Whole numbers in range seed as that integer, so 42 and 42.0 give
			// the same sequence; any other number by its bits.
			uint64 uiSeed;
			if (n >= -9.2233720368547758e18 && n < 9.2233720368547758e18 && n == std::floor(n))
				uiSeed = (uint64)(lua_Integer)n;
			else
				memcpy(&uiSeed, &n, sizeof(uiSeed));
			tGenerator* pGenerator = UpvalueGenerator(L);
			Seed(pGenerator, uiSeed);
			Next(pGenerator);
			return 0;
		}
	}

	void LuaSetRandomFunctions(lua_State* L, int iMath)
	{
		iMath = lua_absindex(L, iMath);
		tGenerator* pGenerator = static_cast<tGenerator*>(lua_newuserdata(L, sizeof(tGenerator)));
		std::random_device device;
		Seed(pGenerator, ((uint64)device() << 32) ^ device());
		lua_pushvalue(L, -1);
		lua_pushcclosure(L, LuaFunctionRandom, 1);
		lua_setfield(L, iMath, "random");
		lua_pushcclosure(L, LuaFunctionRandomSeed, 1);
		lua_setfield(L, iMath, "randomseed");
	}
}
