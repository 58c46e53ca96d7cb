// The "reflection" namespace of the script API and the global collectAllGarbage.
#include "Engine/TavrinNative.h"

namespace Tavrin3D
{
	namespace
	{
		// Said when a callable fails without leaving a text of its own.
		const TChar* const CALL_FAILED = "Function call failed";

		// Argument n as an object argument that holds an object.
		CBaseObject* CheckObject(CNativeState* pState, size_t n)
		{
			// GetArgument may yield null for a position past the end; the object is taken only
			// from an argument that exists and holds an object, so a missing argument, a
			// non-object and a null object all end as nullptr.
			CArgument* pArgument = pState->GetArgument(n);
			CBaseObject* pObject = pArgument && pArgument->IsObject() ? pArgument->ToObject() : nullptr;
			// Positions in the message count from 1, so n = 0 is reported as "argument 1".
			if (!pObject)
				pState->Error("Expected %s for argument %d", "Object", static_cast<int>(n + 1));
			// After the error has been set, a null result tells the caller to return false at
			// once.
			return pObject;
		}

		ReflectedClass* CheckReflectedClass(CNativeState* pState, CBaseObject* pObject)
		{
			// pObject is never null here, since callers pass only what CheckObject accepted.
			ReflectedClass* pClass = pObject->GetReflectedClass();
			if (!pClass)
				pState->Error("Class not part of reflection");
			return pClass;
		}

		// Runs a special function of the object's class in a call of its own; its
		// failure becomes the failure of the calling native.
		bool CallSpecial(CNativeState* pState, const ReflectedFunction& function, CBaseObject* pThis,
			CArgumentArray* pArguments, CNativeState& call)
		{
			// The nested state gets the caller's scripting and resource. Because the caller owns
			// `call`, its return argument can still be read after this returns, as clone and
			// tostring do.
			call.SetScripting(pState->GetScripting());
			call.SetResource(pState->GetResource());
			call.SetArguments(pArguments);
			call.SetThis(pThis);
			if (!function.Call(&call, static_cast<int>(call.GetArgumentCount())))
				return pState->Error("%s", call.GetError());
			return true;
		}

		// Calls a callable with copies of the state's arguments from `first` on and
		// returns a copy of its first result. A failing callable fails the call with
		// the text it left.
		bool CallFunction(CNativeState* pState, CFunction* pFunction, size_t first)
		{
			size_t count = pState->GetArgumentCount();
			// Sized for the forwarded tail, e.g. 3 arguments with first = 1 gives room for 2
			// (arguments 1 and 2). When first is past the end the size is 0 and the loop adds
			// nothing.
			CArgumentArray arguments(count > first ? count - first : 0);
			for (size_t i = first; i < count; i++)
				arguments.Add(pState->GetArgument(i));

			CReturnValue results;
			bool bResult = pFunction->Call(&arguments, &results);
			// The copied arguments are cleared whether or not the call succeeded.
			arguments.Clear();
			if (!bResult)
			{
				// The callable's text is in g_szError; when that is empty the generic text is used
				// instead.
				pState->Error("%s", g_szError[0] != '\0' ? g_szError : CALL_FAILED);
				results.Clear();
				return false;
			}
			// A callable that returns nothing leaves the native with no return value, and that is
			// not an error.
			if (results.GetReturnArgument())
				pState->Return(results.GetReturnArgument());
			results.Clear();
			return true;
		}

		bool ReflectionClone(CNativeState* pState, int argc, void* pUser)
		{
			CBaseObject* pObject = CheckObject(pState, 0);
			if (!pObject)
				return false;
			ReflectedClass* pClass = CheckReflectedClass(pState, pObject);
			if (!pClass)
				return false;
			if (!pClass->m_Clone.m_Function.IsCallable())
				return pState->Error("Class is not cloneable");

			CNativeState call;
			if (!CallSpecial(pState, pClass->m_Clone, pObject, nullptr, call))
				return false;
			CArgument* pResult = call.GetReturnArgument();
			// A clone must be a non-null object; any other result counts as no result.
			if (!pResult || !pResult->IsObject() || !pResult->ToObject())
				return pState->Error("Clone didn't return anything");
			pState->Return(pResult);
			return true;
		}

		bool ReflectionMove(CNativeState* pState, int argc, void* pUser)
		{
			CBaseObject* pTarget = CheckObject(pState, 0);
			if (!pTarget)
				return false;
			CBaseObject* pSource = CheckObject(pState, 1);
			if (!pSource)
				return false;
			// An object cannot be moved into itself.
			if (pTarget == pSource)
				return pState->Error("Cannot move to same place");
			ReflectedClass* pClass = CheckReflectedClass(pState, pTarget);
			if (!pClass)
				return false;
			if (!pClass->m_Move.m_Function.IsCallable())
				return pState->Error("Class is not movable");

			// The target is passed as `this` and the source as the single argument.
			CArgumentArray arguments(1);
			arguments.AddObject(pSource);
			CNativeState call;
			bool bResult = CallSpecial(pState, pClass->m_Move, pTarget, &arguments, call);
			// The nested state is reset and the argument array cleared before the result is
			// checked, so both happen on failure too.
			call.Reset();
			arguments.Clear();
			if (!bResult)
				return false;
			pState->ReturnBoolean(true);
			return true;
		}

		bool ReflectionToString(CNativeState* pState, int argc, void* pUser)
		{
			CBaseObject* pObject = CheckObject(pState, 0);
			if (!pObject)
				return false;
			ReflectedClass* pClass = CheckReflectedClass(pState, pObject);
			if (!pClass)
				return false;
			if (!pClass->m_ToString.m_Function.IsCallable())
				return pState->Error("Class doesn't implement ToString");

			CNativeState call;
			if (!CallSpecial(pState, pClass->m_ToString, pObject, nullptr, call))
				return false;
			CArgument* pResult = call.GetReturnArgument();
			// A missing result and a result of the wrong type are reported separately.
			if (!pResult)
				return pState->Error("ToString didn't return anything");
			if (!pResult->IsString())
				return pState->Error("ToString didn't return a string");
			size_t length = 0;
			const TChar* pText = pResult->ToString(&length);
			pState->ReturnString(pText, length);
			return true;
		}

		bool ReflectionCreateFunction(CNativeState* pState, int argc, void* pUser)
		{
			CFunction* pFunction = pState->CheckFunction(0);
			if (!pFunction)
				return false;
			// The callable argument is returned unchanged as an object.
			pState->ReturnObject(pFunction);
			return true;
		}

		bool ReflectionCall(CNativeState* pState, int argc, void* pUser)
		{
			CScripting* pScripting = static_cast<CScripting*>(pUser);
			// pUser is the CScripting given at registration. Without it there is no function class
			// to check against.
			ReflectedClass* pFunctionClass = pScripting ? pScripting->m_pFunctionClass : nullptr;
			CBaseObject* pObject = nullptr;
			if (!pState->CheckClass(pFunctionClass, 0, false, &pObject))
				return false;
			// Only callables belong to the class, but a module could give the class
			// to another kind of object.
			CFunction* pFunction = dynamic_cast<CFunction*>(pObject);
			if (!pFunction)
				return pState->Error("Expected %s for argument %d", pFunctionClass ? pFunctionClass->GetName() : "Function", 1);
			// Holds a reference to the callable for as long as it runs.
			Strong<CFunction> pHold(pFunction);
			// Arguments from the second one on are forwarded, so call(f, 1, 2) runs f(1, 2).
			return CallFunction(pState, pFunction, 1);
		}

		bool CollectAllGarbage(CNativeState* pState, int argc, void* pUser)
		{
			// With no scripting, nothing is collected, but the call still succeeds.
			if (CScripting* pScripting = static_cast<CScripting*>(pUser))
				pScripting->CollectGarbage();
			return true;
		}
	}

	bool Reflection::FunctionCallback(CNativeState* pState, int argc, void* pUser)
	{
		// pUser is the callable bound to this native, and every argument from the first one on is
		// forwarded to it.
		CFunction* pFunction = static_cast<CFunction*>(pUser);
		if (!pFunction)
			return pState->Error("%s", CALL_FAILED);
		Strong<CFunction> pHold(pFunction);
		return CallFunction(pState, pFunction, 0);
	}

	void Reflection::RegisterGarbageFunction(CScripting* pScripting)
	{
		// Registered in the global namespace with an empty argument spec.
		pScripting->m_Global.RegisterFunction("collectAllGarbage", "", CollectAllGarbage, pScripting);
	}

	void Reflection::RegisterReflectionFunctions(CScripting* pScripting)
	{
		// m_pReflection is used without a check, so it must already exist when this runs.
		ReflectedNamespace* pReflection = pScripting->m_pReflection;
		pReflection->RegisterFunction("clone", "x", ReflectionClone, pScripting);
		pReflection->RegisterFunction("move", "xx", ReflectionMove, pScripting);
		pReflection->RegisterFunction("tostring", "x", ReflectionToString, pScripting);
		pReflection->RegisterFunction("createFunction", "c", ReflectionCreateFunction, pScripting);
		pReflection->RegisterFunction("call", "x", ReflectionCall, pScripting);
	}
}
