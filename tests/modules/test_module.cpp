// A native module for the tests, built against the public module header only.
// TEST_MODULE_FAIL makes its registration fail; TEST_MODULE_NO_ENTRY leaves
// out the entry point.
#include <cstdio>
#include <cstring>
#include "Engine/TavrinModule.h"

using namespace Tavrin3D::Interfaces;

#ifndef TEST_MODULE_NO_ENTRY
#ifdef TEST_MODULE_FAIL
namespace
{
	// leftover(): registered before the registration fails, which takes it
	// out again.
	bool Leftover(INativeState* pState, int, void*)
	{
		pState->ReturnInt32(7);
		return true;
	}
}
#else
namespace
{
	IArgumentFactory* g_pFactory = nullptr;
	int g_iUnregistered = 0;

	// add(a, b): the sum of two integers.
	bool Add(INativeState* pState, int, void*)
	{
		int a = 0, b = 0;
		if (!pState->CheckInt32(0, a) || !pState->CheckInt32(1, b))
			return false;
		pState->ReturnInt32(a + b);
		return true;
	}

	// twice(): returns two values; the second is refused.
	bool Twice(INativeState* pState, int, void*)
	{
		pState->ReturnInt32(1);
		return pState->ReturnInt32(2) == RESULT_ALREADY_RETURNED;
	}

	// big(): ReturnUInt32 of a value above the signed range.
	bool Big(INativeState* pState, int, void*)
	{
		return pState->ReturnUInt32(4000000000u) == RESULT_OK;
	}

	// fail(): raises an error in the calling script.
	bool Fail(INativeState* pState, int, void*)
	{
		pState->SetError("module failure %d", 42);
		return false;
	}

	// argc(...): the argument count and the last argument's type name.
	bool Count(INativeState* pState, int argc, void*)
	{
		IArgument* pArgument = nullptr;
		if (pState->GetArgument((size_t)argc, &pArgument) != RESULT_OUT_OF_RANGE || pArgument)
			return pState->SetError("argument past the end") != 0;
		if (pState->GetArgument(0, nullptr) != RESULT_NULL_POINTER)
			return pState->SetError("null output accepted") != 0;
		pState->ReturnInt32(argc);
		return true;
	}

	// dup(): registered twice, answering 1 and 2.
	bool DupFirst(INativeState* pState, int, void*)
	{
		return pState->ReturnInt32(1) == RESULT_OK;
	}

	bool DupSecond(INativeState* pState, int, void*)
	{
		return pState->ReturnInt32(2) == RESULT_OK;
	}

	// makeAdder(): a callable made by the module (adds its first two arguments
	// and reports the argument count as third result element).
	bool InlineNative(INativeState* pState, int argc, void*)
	{
		int a = 0, b = 0;
		pState->CheckInt32(0, a);
		pState->CheckInt32(1, b);
		pState->ReturnInt32(a + b + 1000 * argc);
		return true;
	}

	IScripting* g_pScripting = nullptr;

	bool MakeAdder(INativeState* pState, int, void*)
	{
		IArgument* pFunction = nullptr;
		if (g_pFactory->CreateFunction(&pFunction, g_pScripting, InlineNative, nullptr) != RESULT_OK)
			return pState->SetError("CreateFunction failed") != 0;
		pState->Return(pFunction);
		pFunction->Release();
		return true;
	}

	// callWith(f, x): calls the script function with x and returns its result.
	bool CallWith(INativeState* pState, int, void*)
	{
		IFunction* pFunction = nullptr;
		if (!pState->CheckFunction(0, &pFunction))
			return false;
		IArgument* pList = nullptr;
		IArgument* pResultList = nullptr;
		g_pFactory->CreateArray(&pList);
		g_pFactory->CreateArray(&pResultList);
		IArray* pArguments = nullptr;
		IArray* pResults = nullptr;
		pList->GetInterface(ID_Array, reinterpret_cast<void**>(&pArguments));
		pResultList->GetInterface(ID_Array, reinterpret_cast<void**>(&pResults));
		IArgument* pValue = nullptr;
		pState->GetArgument(1, &pValue);
		if (pValue)
		{
			pArguments->Insert(pValue);
			pValue->Release();
		}
		Result result = pFunction->Call(pArguments, pResults);
		IArgument* pFirst = nullptr;
		if (result == RESULT_OK && pResults->GetAt(0, &pFirst) == RESULT_OK)
		{
			pState->Return(pFirst);
			pFirst->Release();
		}
		pArguments->Release();
		pResults->Release();
		pList->Release();
		pResultList->Release();
		pFunction->Release();
		return result == RESULT_OK;
	}

	// Counter objects: a class with a constructor, a method and a destructor.
	IReflectedClass* g_pCounterClass = nullptr;
	int g_iDestroyed = 0;

	void CounterDestroyed(IBaseObject* pObject, void*)
	{
		delete static_cast<int*>(pObject->GetPrivate());
		g_iDestroyed++;
	}

	bool CounterNew(INativeState* pState, int, void* pModule)
	{
		int iStart = 0;
		pState->CheckInt32(0, iStart);
		IBaseObject* pObject = nullptr;
		static_cast<IModuleInterface*>(pModule)->CreateInstance(ID_BaseObject, reinterpret_cast<void**>(&pObject));
		pObject->AssignClass(g_pCounterClass);
		pObject->SetPrivate(new int(iStart));
		pObject->AddDestructor(CounterDestroyed, nullptr);
		Result second = pObject->AddDestructor(CounterDestroyed, nullptr);
		pState->ReturnObject(pObject);
		pObject->Release();
		return second == RESULT_NOT_SUPPORTED;
	}

	bool CounterNext(INativeState* pState, int, void*)
	{
		IBaseObject* pThis = nullptr;
		if (pState->GetThis(&pThis, g_pCounterClass) != RESULT_OK)
			return false;
		int* piValue = static_cast<int*>(pThis->GetPrivate());
		pState->ReturnInt32(++*piValue);
		pThis->Release();
		return true;
	}

	// toString of counters; the first one registered is replaced by the second.
	bool CounterToStringOld(INativeState* pState, int, void*)
	{
		return pState->ReturnStringZ("old") == RESULT_OK;
	}

	bool CounterToString(INativeState* pState, int, void*)
	{
		IBaseObject* pThis = nullptr;
		if (!pState->CheckThis(&pThis, g_pCounterClass))
			return false;
		char szText[32];
		snprintf(szText, sizeof(szText), "Counter(%d)", *static_cast<int*>(pThis->GetPrivate()));
		pThis->Release();
		return pState->ReturnStringZ(szText) == RESULT_OK;
	}

	bool Destroyed(INativeState* pState, int, void*)
	{
		pState->ReturnInt32(g_iDestroyed);
		return true;
	}

	IModuleInterface* g_pModule = nullptr;
}
#endif

TAVRIN_MODULE_EXPORT const char* MODULE_NAME = "testmodule";

TAVRIN_MODULE_EXPORT void* RegisterModule(void*, IModuleInterface* pModule)
{
#ifdef TEST_MODULE_FAIL
	// Something in every place a module can register, then the refusal: none
	// of it may stay for scripts to see or call.
	IReflectedNamespace* pNamespace = nullptr;
	if (pModule->SetInternalName("failmod") == RESULT_OK && pModule->GetNamespace(&pNamespace) == RESULT_OK)
	{
		pNamespace->RegisterFunction("leftover", "", Leftover, nullptr);
		IReflectedClass* pClass = nullptr;
		if (pNamespace->NewClass(&pClass, "Leftover", nullptr) == RESULT_OK)
		{
			pClass->RegisterConstructor("", Leftover, nullptr);
			pClass->RegisterFunction("value", "t", Leftover, nullptr);
			pClass->Release();
		}
		pNamespace->Release();
	}
	IScripting* pScripting = nullptr;
	if (pModule->GetScripting(&pScripting) == RESULT_OK)
	{
		IReflectedNamespace* pGlobal = nullptr;
		if (pScripting->GetGlobal(&pGlobal) == RESULT_OK)
		{
			pGlobal->RegisterFunction("leftoverFunction", "", Leftover, nullptr);
			pGlobal->AddProperty(nullptr, "leftoverProperty", 4, Leftover, nullptr);
			IReflectedNamespace* pChild = nullptr;
			if (pGlobal->AddNamespace("leftovers", &pChild) == RESULT_OK)
			{
				pChild->RegisterFunction("inside", "", Leftover, nullptr);
				pChild->Release();
			}
			IReflectedClass* pClass = nullptr;
			if (pGlobal->NewClass(&pClass, "LeftoverClass", nullptr) == RESULT_OK)
			{
				pClass->RegisterConstructor("", Leftover, nullptr);
				pClass->Release();
			}
			pGlobal->Release();
		}
		IDefineHandlers* pDefines = nullptr;
		if (pScripting->GetDefineHandlers(&pDefines) == RESULT_OK)
		{
			pDefines->DefineSigned("LEFTOVER_CONSTANT", 7);
			pDefines->Release();
		}
		pScripting->Release();
	}
	pModule->SetError("refusing to register");
	return nullptr;
#else
	g_iDestroyed = 0;
	pModule->AddRef();
	g_pModule = pModule;
	IReflectedNamespace* pNamespace = nullptr;
	if (pModule->GetNamespace(&pNamespace) != RESULT_FAILED || strcmp(pModule->GetError(), "Module not registered") != 0)
		return nullptr;
	pModule->SetInternalName("testmod");
	pModule->GetNamespace(&pNamespace);
	pModule->CreateInstance(ID_ArgumentFactory, reinterpret_cast<void**>(&g_pFactory));
	pModule->GetScripting(&g_pScripting);
	pNamespace->RegisterFunction("add", "ii", Add, nullptr);
	pNamespace->RegisterFunction("twice", "", Twice, nullptr);
	pNamespace->RegisterFunction("big", "", Big, nullptr);
	pNamespace->RegisterFunction("fail", "", Fail, nullptr);
	pNamespace->RegisterFunction("argc", "*", Count, nullptr);
	pNamespace->RegisterFunction("makeAdder", "", MakeAdder, nullptr);
	pNamespace->RegisterFunction("callWith", "c.", CallWith, nullptr);
	pNamespace->RegisterFunction("destroyed", "", Destroyed, nullptr);
	// A second function of an existing name is registered like the first.
	pNamespace->RegisterFunction("dup", "", DupFirst, nullptr);
	if (pNamespace->RegisterFunction("dup", "", DupSecond, nullptr) != RESULT_OK)
		pModule->Log(5, "duplicate function refused");
	pNamespace->NewClass(&g_pCounterClass, "Counter", nullptr);
	g_pCounterClass->RegisterConstructor("|i", CounterNew, pModule);
	g_pCounterClass->RegisterFunction("next", "t", CounterNext, nullptr);
	g_pCounterClass->RegisterToString(CounterToStringOld, nullptr);
	g_pCounterClass->RegisterToString(CounterToString, nullptr);
	IDefineHandlers* pDefines = nullptr;
	if (g_pScripting->GetDefineHandlers(&pDefines) == RESULT_OK)
	{
		pDefines->DefineSigned("TESTMODULE_ANSWER", 42);
		pDefines->Release();
	}
	pNamespace->Release();
	pModule->Log(3, "test module registered");
	return &g_iUnregistered;
#endif
}

#ifdef TEST_MODULE_FAIL
// Never called: a module whose registration failed is not unregistered.
TAVRIN_MODULE_EXPORT void UnregisterModule(void*)
{
	printf("failing module unregistered\n");
	fflush(stdout);
}
#else
TAVRIN_MODULE_EXPORT void UnregisterModule(void* pRegistered)
{
	if (pRegistered != &g_iUnregistered)
		return;
	g_pModule->Log(3, "test module unregistered");
	if (g_pCounterClass)
		g_pCounterClass->Release();
	if (g_pFactory)
		g_pFactory->Release();
	if (g_pScripting)
		g_pScripting->Release();
	g_pModule->Release();
	g_pCounterClass = nullptr;
	g_pFactory = nullptr;
	g_pScripting = nullptr;
	g_pModule = nullptr;
}
#endif
#else
TAVRIN_MODULE_EXPORT const char* MODULE_NAME = "noentry";
#endif
