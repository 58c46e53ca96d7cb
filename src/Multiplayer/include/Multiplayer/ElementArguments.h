#pragma once
// The checks script natives make of the objects and world values they are
// given, shared by the client and element API and by the game's natives:
// 'this' and object arguments must be of the expected class and kind, an
// element among them must not be destroyed, and places, turns and speeds
// must be world values (WorldValues.h).
#include <type_traits>
#include "Engine/TavrinNative.h"
#include "Multiplayer/NetObject.h"

namespace Tavrin3D
{
	class CResource;

	// The error of a call on a destroyed element.
	extern const TChar* const ELEMENT_DESTROYED;

	// The class's name, or the default when it has none.
	const TChar* ClassName(ReflectedClass* pClass, const TChar* szDefault);

	// 'this' of the class that is also of the native kind T (an object merely
	// given the class, or a derived one, is refused too); an element must not
	// be destroyed, but for the few reads that say what it is and that it is
	// gone (bDestroyedToo). Null after recording the error.
	template<class T>
	T* CheckThis(CNativeState* pState, ReflectedClass* pClass, const TChar* szClass, bool bDestroyedToo = false)
	{
		CBaseObject* pThis = nullptr;
		if (!pState->GetThis(pClass, &pThis))
			return nullptr;
		T* pObject = ObjectCast<T>(pThis);
		if (!pObject)
		{
			pState->Error("%s expected for 'this'", ClassName(pClass, szClass));
			return nullptr;
		}
		if constexpr (std::is_base_of<CNetObject, T>::value)
		{
			if (pObject->IsDestroyed() && !bDestroyedToo)
			{
				pState->Error("%s", ELEMENT_DESTROYED);
				return nullptr;
			}
		}
		return pObject;
	}

	// Argument n of the class and of the native kind T; with bOptional null
	// and undefined give null. An element must not be destroyed: it can be
	// nobody's player, parent or anything else any more.
	template<class T>
	bool CheckArgument(CNativeState* pState, ReflectedClass* pClass, const TChar* szClass, size_t n, bool bOptional,
		T** ppOut)
	{
		*ppOut = nullptr;
		CBaseObject* pObject = nullptr;
		if (!pState->CheckClass(pClass, n, bOptional, &pObject))
			return false;
		if (!pObject)
			return true;
		T* pTyped = ObjectCast<T>(pObject);
		if (!pTyped)
			return pState->Error("Expected %s for argument %d", ClassName(pClass, szClass), static_cast<int>(n + 1));
		if constexpr (std::is_base_of<CNetObject, T>::value)
		{
			if (pTyped->IsDestroyed())
				return pState->Error("The element for argument %d has been destroyed", static_cast<int>(n + 1));
		}
		*ppOut = pTyped;
		return true;
	}

	// Whether the resource may own elements (CResource::CanOwnElements);
	// false after recording the error.
	bool CheckCanOwnElements(CNativeState* pState, CResource* pResource);
	// The same for the calling resource, which an element about to be made
	// will belong to (a call without a resource gives it to nobody).
	bool CheckCallerCanOwnElements(CNativeState* pState);

	// Argument n as a position, a vector, a number or a matrix the world keeps.
	bool CheckWorldPosition(CNativeState* pState, size_t n, CVector3D& vec);
	bool CheckWorldVector(CNativeState* pState, size_t n, CVector3D& vec);
	// The value check of CheckWorldVector alone, for argument n already read
	// as a vector (a typed write makes it: compiled into the writer).
	bool RefuseWorldVector(CNativeState* pState, size_t n);
	inline bool CheckWorldVectorValue(CNativeState* pState, size_t n, const CVector3D& vec)
	{
		return IsWorldVector(vec) || RefuseWorldVector(pState, n);
	}
	bool CheckWorldNumber(CNativeState* pState, size_t n, float& fValue);
	bool CheckWorldMatrix(CNativeState* pState, size_t n, CMatrix4x4& matrix);
	// The same for optional arguments: an absent one keeps the default.
	bool OptionalWorldPosition(CNativeState* pState, size_t n, CVector3D& vec);
	bool OptionalWorldNumber(CNativeState* pState, size_t n, float& fValue);
}
