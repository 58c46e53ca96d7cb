// The library's functions that allocate as much as a script asks for in one
// step (array(n), an array's resize, blob(n) and a blob's resize) first check
// that the VMs' heap ceiling leaves room: Squirrel cannot survive its allocator
// failing, so a request beyond the ceiling is refused with a script error
// before anything is allocated.
#include "SqInternal.h"

namespace Tavrin3D
{
	namespace
	{
		// Bytes an array element takes (one Squirrel object).
		const SQInteger ARRAY_ELEMENT_BYTES = (SQInteger)sizeof(HSQOBJECT);

		// The wrapper's free variables sit above the arguments, the last one
		// pushed first: the library's function on top, below it the bytes of
		// one unit the size argument counts.
		SQInteger CallLimited(HSQUIRRELVM v, const char* szWhat)
		{
			SQInteger iTop = sq_gettop(v);
			SQInteger iUnit = 1;
			sq_getinteger(v, iTop - 1, &iUnit);
			SQInteger iArguments = iTop - 2;   // 'this' included
			SQInteger iSize = 0;
			if (iArguments >= 2 && sq_gettype(v, 2) == OT_INTEGER && SQ_SUCCEEDED(sq_getinteger(v, 2, &iSize)) && iSize > 0
				&& (size_t)iSize > SqMemoryLeft() / (size_t)iUnit)
			{
				return sq_throwerror(v, szWhat);
			}
			if (SQ_FAILED(sq_reservestack(v, iArguments + 2)))
				return SQ_ERROR;
			sq_push(v, iTop);
			for (SQInteger i = 1; i <= iArguments; i++)
				sq_push(v, i);
			if (SQ_FAILED(sq_call(v, iArguments, SQTrue, SQFalse)))
				return SQ_ERROR;
			return 1;
		}

		SQInteger LimitedArray(HSQUIRRELVM v)
		{
			return CallLimited(v, "not enough memory for an array of that size");
		}

		SQInteger LimitedBlob(HSQUIRRELVM v)
		{
			return CallLimited(v, "not enough memory for a blob of that size");
		}

		// Wraps the named function of the table or class on top of the stack.
		void Wrap(HSQUIRRELVM v, const char* szName, SQFUNCTION pfnWrapper, SQInteger iUnit)
		{
			sq_pushstring(v, szName, -1);
			sq_pushstring(v, szName, -1);
			if (SQ_FAILED(sq_rawget(v, -3)))
			{
				sq_pop(v, 1);
				return;
			}
			sq_pushinteger(v, iUnit);
			sq_newclosure(v, pfnWrapper, 2);
			sq_setnativeclosurename(v, -1, szName);
			sq_newslot(v, -3, SQFalse);
		}
	}

	void SqLimitAllocations(HSQUIRRELVM v)
	{
		Wrap(v, "array", LimitedArray, ARRAY_ELEMENT_BYTES);
		if (SQ_SUCCEEDED(sq_getdefaultdelegate(v, OT_ARRAY)))
		{
			Wrap(v, "resize", LimitedArray, ARRAY_ELEMENT_BYTES);
			sq_pop(v, 1);
		}
		sq_pushstring(v, "blob", -1);
		if (SQ_SUCCEEDED(sq_rawget(v, -2)))
		{
			Wrap(v, "constructor", LimitedBlob, 1);
			Wrap(v, "resize", LimitedBlob, 1);
			sq_pop(v, 1);
		}
	}
}
