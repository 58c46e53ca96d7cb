#pragma once
// Argument and 'this' checks shared by the game's script natives, which all
// take the element manager as their user pointer.
#include "Engine/TavrinNative.h"
#include "GTAServerManager.h"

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

	inline bool OptionalVector3D(Tavrin3D::CNativeState* pState, size_t n, CVector3D& vec)
	{
		return pState->GetArgumentCount() <= n || pState->CheckVector3D(n, vec);
	}

	// A number argument that must be finite: NaN or infinity from a script
	// would otherwise end up in the element and in every packet about it.
	// The float form also refuses numbers beyond the range of a float.
	bool CheckFiniteNumber(Tavrin3D::CNativeState* pState, size_t n, double& dValue);
	bool CheckFiniteNumber(Tavrin3D::CNativeState* pState, size_t n, float& fValue);

	// 'this' as an element of the game class (or one derived from it); null
	// after recording the class error.
	template<class T> T* ThisElement(Tavrin3D::CNativeState* pState, CGTAServerManager* pManager, eGTAClass kind)
	{
		Tavrin3D::ReflectedClass* pClass = pManager->GetClass(kind);
		Tavrin3D::CBaseObject* pObject = nullptr;
		if (!pState->GetThis(pClass, &pObject))
			return nullptr;
		T* pElement = Tavrin3D::ObjectCast<T>(pObject);
		if (!pElement)
			pState->Error("%s expected for 'this'", pClass && pClass->GetName() ? pClass->GetName() : "Element");
		return pElement;
	}
}
