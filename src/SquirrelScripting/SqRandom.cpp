// Each resource's own random numbers. The library's rand and srand use the C
// library's one state for the whole process: after one resource's srand(42),
// every other resource's rand would replay the sequence of seed 42. Every
// environment gets its own rand and srand instead, over a state of its own
// (held by both closures, so it lives as long as either), seeded at random.
#include "SqInternal.h"
#include <random>

namespace Tavrin3D
{
	namespace
	{
		// splitmix64: a full-period generator of 64-bit values.
		uint64 Next(uint64& state)
		{
			uint64 z = (state += 0x9E3779B97F4A7C15ull);
			z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
			z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
			return z ^ (z >> 31);
		}

		// The state: the closure's free variable, above its parameters.
		uint64* StateOf(HSQUIRRELVM v)
		{
			SQUserPointer p = nullptr;
			if (SQ_FAILED(sq_getuserdata(v, sq_gettop(v), &p, nullptr)))
				return nullptr;
			return static_cast<uint64*>(p);
		}

		// A value from 0 to RAND_MAX (2147483647), as the library's rand gives.
		SQInteger Rand(HSQUIRRELVM v)
		{
			uint64* pState = StateOf(v);
			if (!pState)
				return sq_throwerror(v, "no random state");
			sq_pushinteger(v, (SQInteger)(Next(*pState) >> 33));
			return 1;
		}

		SQInteger Srand(HSQUIRRELVM v)
		{
			uint64* pState = StateOf(v);
			SQInteger iSeed = 0;
			if (!pState || SQ_FAILED(sq_getinteger(v, 2, &iSeed)))
				return sq_throwerror(v, "invalid param");
			*pState = (uint64)iSeed;
			return 0;
		}

		void SetClosure(HSQUIRRELVM v, const char* szName, SQFUNCTION pfn, SQInteger iParameters, const SQChar* szMask)
		{
			sq_pushstring(v, szName, -1);
			sq_push(v, -2);
			sq_newclosure(v, pfn, 1);
			sq_setparamscheck(v, iParameters, szMask);
			sq_setnativeclosurename(v, -1, szName);
			sq_newslot(v, -4, SQFalse);
		}
	}

	void SqInstallRandom(HSQUIRRELVM v)
	{
		static std::random_device s_Seeds;
		uint64* pState = static_cast<uint64*>(sq_newuserdata(v, sizeof(uint64)));
		*pState = ((uint64)s_Seeds() << 32) ^ s_Seeds();
		SetClosure(v, "rand", Rand, 1, nullptr);
		SetClosure(v, "srand", Srand, 2, ".n");
		sq_pop(v, 1);
	}
}
