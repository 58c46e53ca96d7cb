// Classes every resource shares (the engine's classes and the standard
// library's blob, regexp and file) are sealed: no script may add or replace
// their members or attributes, so one resource cannot change what another
// resource's calls do. Squirrel 3.1 lets a script replace a method of any
// class, instantiated or not, and offers no hook for it; every such change
// goes through SQClass::NewSlot or SQClass::SetAttributes, which the library
// calls through the dynamic linker, so the program's definitions below take
// their place, refuse sealed classes and hand everything else on.
#include <dlfcn.h>
#include <cstring>
#include <unordered_set>
#include "SquirrelScripting/SqInternal.h"

namespace
{
	std::unordered_set<const void*> g_SealedClasses;

	template <typename T>
	T NextDefinition(const char* szName)
	{
		static_assert(sizeof(T) == sizeof(void*), "a function pointer");
		void* p = dlsym(RTLD_NEXT, szName);
		T pfn;
		memcpy(&pfn, &p, sizeof(pfn));
		return pfn;
	}

	const char* const NEWSLOT_NAME = "_ZN7SQClass7NewSlotEP13SQSharedStateRK11SQObjectPtrS4_b";
	const char* const SETATTRIBUTES_NAME = "_ZN7SQClass13SetAttributesERK11SQObjectPtrS2_";

	typedef bool (*NewSlotFunction)(void*, void*, const void*, const void*, bool);
	typedef bool (*SetAttributesFunction)(void*, const void*, const void*);
}

// The library's own members, by their linker names ('this' comes first).
bool SqClassNewSlot(void* pClass, void* pSharedState, const void* pKey, const void* pValue, bool bStatic)
	__asm__("_ZN7SQClass7NewSlotEP13SQSharedStateRK11SQObjectPtrS4_b");
bool SqClassSetAttributes(void* pClass, const void* pKey, const void* pValue)
	__asm__("_ZN7SQClass13SetAttributesERK11SQObjectPtrS2_");

bool SqClassNewSlot(void* pClass, void* pSharedState, const void* pKey, const void* pValue, bool bStatic)
{
	static const NewSlotFunction s_pfnNext = NextDefinition<NewSlotFunction>(NEWSLOT_NAME);
	if (g_SealedClasses.count(pClass) || !s_pfnNext)
		return false;
	return s_pfnNext(pClass, pSharedState, pKey, pValue, bStatic);
}

bool SqClassSetAttributes(void* pClass, const void* pKey, const void* pValue)
{
	static const SetAttributesFunction s_pfnNext = NextDefinition<SetAttributesFunction>(SETATTRIBUTES_NAME);
	if (g_SealedClasses.count(pClass) || !s_pfnNext)
		return false;
	return s_pfnNext(pClass, pKey, pValue);
}

namespace Tavrin3D
{
	void* SqSealClass(HSQUIRRELVM v, SQInteger index)
	{
		HSQOBJECT object;
		sq_resetobject(&object);
		if (sq_gettype(v, index) != OT_CLASS || SQ_FAILED(sq_getstackobj(v, index, &object)))
			return nullptr;
		g_SealedClasses.insert(object._unVal.pClass);
		return object._unVal.pClass;
	}

	void SqUnsealClass(void* pClass)
	{
		g_SealedClasses.erase(pClass);
	}
}
