/*
 * Checks for the arguments of element natives. Each reads an argument through the native state
 * and, when the value or the calling resource is unacceptable, returns what pState->Error gives
 * back, with a message that names the argument by its position counted from 1. The world checks
 * first read the typed value and only then test it against the world-value rules, so a wrong type
 * and an out-of-range value fail with different messages.
 */
#include "Multiplayer/ElementArguments.h"
#include "Multiplayer/WorldValues.h"
#include "Scripting/Resource.h"

namespace Tavrin3D
{
	const TChar* const ELEMENT_DESTROYED = "The element has been destroyed";

	namespace
	{
		// The refusal of a value that is of the right type but no world value.
		bool WorldValueError(CNativeState* pState, const TChar* szWhat, size_t n)
		{
			// n is zero-based: n 2 is reported as argument 3.
			return pState->Error("Expected %s within %g for argument %d", szWhat, (double)MAX_WORLD_VALUE,
				static_cast<int>(n + 1));
		}
	}

	const TChar* ClassName(ReflectedClass* pClass, const TChar* szDefault)
	{
		return pClass && pClass->GetName() ? pClass->GetName() : szDefault;
	}

	bool CheckCanOwnElements(CNativeState* pState, CResource* pResource)
	{
		if (pResource->CanOwnElements())
			return true;
		// A resource that was started but can no longer own elements is reported as stopping; one
		// that was never started is reported as not running.
		return pState->Error("Resource %s is %s", pResource->GetName().c_str(),
			pResource->IsStarted() ? "stopping" : "not running");
	}

	bool CheckCallerCanOwnElements(CNativeState* pState)
	{
		CResource* pResource = pState->GetResource();
		// A call with no resource passes unchecked.
		return !pResource || CheckCanOwnElements(pState, pResource);
	}

	bool CheckWorldPosition(CNativeState* pState, size_t n, CVector3D& vec)
	{
		if (!pState->CheckVector3D(n, vec))
			return false;
		return IsWorldVector(vec) || WorldValueError(pState, "a position of finite coordinates", n);
	}

	bool CheckWorldVector(CNativeState* pState, size_t n, CVector3D& vec)
	{
		return pState->CheckVector3D(n, vec) && CheckWorldVectorValue(pState, n, vec);
	}

	bool RefuseWorldVector(CNativeState* pState, size_t n)
	{
		return WorldValueError(pState, "a vector of finite numbers", n);
	}

	bool CheckWorldNumber(CNativeState* pState, size_t n, float& fValue)
	{
		// Read wide: a number beyond a float's range is refused, not narrowed.
		double dValue = 0.0;
		if (!pState->CheckNumber(n, dValue))
			return false;
		if (!IsWorldValue(dValue))
			return WorldValueError(pState, "a finite number", n);
		// The value is narrowed only after the check, so fValue is left untouched when the number
		// is refused.
		fValue = (float)dValue;
		return true;
	}

	bool CheckWorldMatrix(CNativeState* pState, size_t n, CMatrix4x4& matrix)
	{
		if (!pState->CheckMatrix4x4(n, matrix))
			return false;
		return IsWorldMatrix(matrix) || WorldValueError(pState, "a matrix of finite numbers", n);
	}

	bool OptionalWorldPosition(CNativeState* pState, size_t n, CVector3D& vec)
	{
		// An absent argument (a count of n or less) is accepted and leaves vec as it was, so the
		// caller's default stands.
		return pState->GetArgumentCount() <= n || CheckWorldPosition(pState, n, vec);
	}

	bool OptionalWorldNumber(CNativeState* pState, size_t n, float& fValue)
	{
		return pState->GetArgumentCount() <= n || CheckWorldNumber(pState, n, fValue);
	}
}
