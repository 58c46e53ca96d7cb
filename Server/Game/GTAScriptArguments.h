#pragma once
// Argument and 'this' checks shared by the game's script natives, which all
// take the element manager as their user pointer.
#include "Engine/TavrinNative.h"
#include "GTAServerManager.h"
#include "Multiplayer/ElementArguments.h"

namespace GTAScript
{
	inline CGTAServerManager* Manager(void* pUser)
	{
		return static_cast<CGTAServerManager*>(pUser);
	}

	// Optional arguments: an absent one keeps the default; a present one must
	// pass its check (nil included).
	template<class T> bool OptionalNumber(Tavrin3D::CNativeState* pState, size_t n, T& value)
	{
		return pState->GetArgumentCount() <= n || pState->CheckNumber(n, value);
	}

	inline bool OptionalBoolean(Tavrin3D::CNativeState* pState, size_t n, bool& bValue)
	{
		return pState->GetArgumentCount() <= n || pState->CheckBoolean(n, bValue);
	}

	// A number argument that must be finite: NaN or infinity from a script
	// would otherwise end up in the element and in every packet about it.
	// The float form also refuses numbers beyond the range of a float.
	bool CheckFiniteNumber(Tavrin3D::CNativeState* pState, size_t n, double& dValue);
	bool CheckFiniteNumber(Tavrin3D::CNativeState* pState, size_t n, float& fValue);

	// 'this' as an element of the game class (or one derived from it) that is
	// not destroyed; null after recording the error.
	template<class T> T* ThisElement(Tavrin3D::CNativeState* pState, CGTAServerManager* pManager, eGTAClass kind)
	{
		return Tavrin3D::CheckThis<T>(pState, pManager->GetClass(kind), "Element");
	}

	// Argument n as an element of the game class (or one derived from it)
	// that is not destroyed; with bOptional null and undefined give null.
	template<class T> bool CheckElement(Tavrin3D::CNativeState* pState, Tavrin3D::ReflectedClass* pClass, size_t n,
		bool bOptional, T** ppOut)
	{
		return Tavrin3D::CheckArgument(pState, pClass, "Element", n, bOptional, ppOut);
	}
}
