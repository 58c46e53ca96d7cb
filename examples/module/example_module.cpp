// An example native module. It adds the namespace module.example to every
// script language:
//   module.example.add(a, b)            the sum of two integers
//   module.example.greet(name|greeting) "Hello, name!" (or "greeting, name!")
//   module.example.divide(a, b)         a / b as a number; fails for b == 0
//   module.example.version              read-only string property
//   module.example.Counter(start)       a class (JavaScript: new ...) with the
//                                       method step(|by) and the property value
//   EXAMPLE_ANSWER                      a global constant, 42
// It needs nothing but the public module header; build it with the CMake
// target tavrin_example_module (example.so) and name it in server.xml without
// the ".so": <modules><module src="./example"/></modules>.
#include <string>
#include "Engine/TavrinModule.h"

using namespace Tavrin3D::Interfaces;

TAVRIN_MODULE_EXPORT const char* MODULE_NAME = "example";

namespace
{
	// Kept from RegisterModule to UnregisterModule (each holds a reference).
	IModuleInterface* g_pModule = nullptr;
	IReflectedClass* g_pCounterClass = nullptr;

	// The Check* operations report a wrong argument with their own message
	// ("Expected integer for argument 1"); the native then returns false.
	bool Add(INativeState* pState, int, void*)
	{
		int a = 0, b = 0;
		if (!pState->CheckInt32(0, a) || !pState->CheckInt32(1, b))
			return false;
		return pState->ReturnInt32(a + b) == RESULT_OK;
	}

	// The optional second argument (mask "s|s"): argc says whether it came.
	bool Greet(INativeState* pState, int argc, void*)
	{
		size_t nameLength = 0, greetingLength = 5;
		const char* pName = pState->CheckString(0, &nameLength);
		if (!pName)
			return false;
		const char* pGreeting = "Hello";
		if (argc > 1 && !(pGreeting = pState->CheckString(1, &greetingLength)))
			return false;
		std::string text(pGreeting, greetingLength);
		text.append(", ").append(pName, nameLength).append("!");
		return pState->ReturnString(text.data(), text.size()) == RESULT_OK;
	}

	// A failure of the module's own: the text becomes the script error.
	bool Divide(INativeState* pState, int, void*)
	{
		double a = 0.0, b = 0.0;
		if (!pState->CheckDouble(0, a) || !pState->CheckDouble(1, b))
			return false;
		if (b == 0.0)
		{
			pState->SetError("Cannot divide %g by zero", a);
			return false;
		}
		return pState->ReturnDouble(a / b) == RESULT_OK;
	}

	bool GetVersion(INativeState* pState, int, void*)
	{
		return pState->ReturnStringZ("1.0") == RESULT_OK;
	}

	// Counter objects keep their value as the object's private data, freed by
	// the destructor callback when the object dies. That callback may run after
	// UnregisterModule, so it uses nothing the module released there.
	void CounterDestroyed(IBaseObject* pObject, void*)
	{
		delete static_cast<int*>(pObject->GetPrivate());
	}

	// The value of `this`, or null after setting the error (a method called on
	// an object of another class).
	int* CounterValue(INativeState* pState)
	{
		IBaseObject* pThis = nullptr;
		if (!pState->CheckThis(&pThis, g_pCounterClass))
			return nullptr;
		int* piValue = static_cast<int*>(pThis->GetPrivate());
		pThis->Release();
		return piValue;
	}

	bool CounterNew(INativeState* pState, int argc, void*)
	{
		int iStart = 0;
		if (argc > 0 && !pState->CheckInt32(0, iStart))
			return false;
		IBaseObject* pObject = nullptr;
		if (g_pModule->CreateInstance(ID_BaseObject, reinterpret_cast<void**>(&pObject)) != RESULT_OK)
		{
			pState->SetError("Cannot create a Counter");
			return false;
		}
		pObject->AssignClass(g_pCounterClass);
		pObject->SetPrivate(new int(iStart));
		pObject->AddDestructor(CounterDestroyed, nullptr);
		// The script's value holds the object from here; the view goes.
		Result result = pState->ReturnObject(pObject);
		pObject->Release();
		return result == RESULT_OK;
	}

	bool CounterStep(INativeState* pState, int argc, void*)
	{
		int* piValue = CounterValue(pState);
		int iBy = 1;
		if (!piValue || (argc > 0 && !pState->CheckInt32(0, iBy)))
			return false;
		*piValue += iBy;
		return pState->ReturnInt32(*piValue) == RESULT_OK;
	}

	bool CounterGetValue(INativeState* pState, int, void*)
	{
		int* piValue = CounterValue(pState);
		return piValue && pState->ReturnInt32(*piValue) == RESULT_OK;
	}

	// A setter reads the assigned value as argument 0.
	bool CounterSetValue(INativeState* pState, int, void*)
	{
		int* piValue = CounterValue(pState);
		return piValue && pState->CheckInt32(0, *piValue);
	}

	bool CounterToString(INativeState* pState, int, void*)
	{
		int* piValue = CounterValue(pState);
		if (!piValue)
			return false;
		std::string text = "Counter(" + std::to_string(*piValue) + ")";
		return pState->ReturnString(text.data(), text.size()) == RESULT_OK;
	}
}

// Everything scripts see is registered here, before any resource starts.
TAVRIN_MODULE_EXPORT void* RegisterModule(void*, IModuleInterface* pInterface)
{
	unsigned uiMajor = 0, uiMinor = 0;
	pInterface->GetAPIVersion(uiMajor, uiMinor);
	if (uiMajor != API_VERSION_MAJOR)
	{
		// The server logs the text and unloads the module.
		pInterface->SetError("module interface version 1 needed");
		return nullptr;
	}
	// The same name as MODULE_NAME: the functions go into module.example.
	IReflectedNamespace* pNamespace = nullptr;
	IScripting* pScripting = nullptr;
	IDefineHandlers* pDefines = nullptr;
	if (pInterface->SetInternalName("example") != RESULT_OK || pInterface->GetNamespace(&pNamespace) != RESULT_OK
		|| pInterface->GetScripting(&pScripting) != RESULT_OK)
	{
		if (pNamespace)
			pNamespace->Release();
		pInterface->SetError("cannot register the example module");
		return nullptr;
	}
	pInterface->AddRef();
	g_pModule = pInterface;

	pNamespace->RegisterFunction("add", "ii", Add, nullptr);
	pNamespace->RegisterFunction("greet", "s|s", Greet, nullptr);
	pNamespace->RegisterFunction("divide", "ff", Divide, nullptr);
	pNamespace->AddProperty(nullptr, "version", VALUE_STRING, GetVersion, nullptr);
	if (pNamespace->NewClass(&g_pCounterClass, "Counter", nullptr) == RESULT_OK)
	{
		g_pCounterClass->RegisterConstructor("|i", CounterNew, nullptr);
		g_pCounterClass->RegisterFunction("step", "t|i", CounterStep, nullptr);
		g_pCounterClass->AddProperty(nullptr, "value", VALUE_INT32, CounterGetValue, CounterSetValue);
		g_pCounterClass->RegisterToString(CounterToString, nullptr);
	}
	if (pScripting->GetDefineHandlers(&pDefines) == RESULT_OK)
	{
		pDefines->DefineSigned("EXAMPLE_ANSWER", 42);
		pDefines->Release();
	}
	pScripting->Release();
	pNamespace->Release();
	pInterface->Log(3, "Example module registered");
	// Whatever is returned here comes back to UnregisterModule.
	return &g_pModule;
}

// Every interface the module still holds is released here.
TAVRIN_MODULE_EXPORT void UnregisterModule(void*)
{
	g_pModule->Log(3, "Example module unregistered");
	if (g_pCounterClass)
		g_pCounterClass->Release();
	g_pModule->Release();
	g_pCounterClass = nullptr;
	g_pModule = nullptr;
}
