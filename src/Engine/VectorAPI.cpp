// The Vec2, Vec3 and Matrix4x4 script classes and the global toColour and
// inPoly functions. Every language gets the same single-precision arithmetic:
// the natives compute here and hand vectors back as vector values, which each
// binding turns into its own script form.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include "Engine/VectorAPI.h"

namespace Tavrin3D
{
	namespace
	{
		// inPoly takes the point and at most this many polygon points.
		enum { MAX_POLYGON_POINTS = 128 };
		// The buffer toString formats into; a longer text is refused.
		enum { STRING_BUFFER_SIZE = 128 };

		// The value of 'this' when it is an object of the class given as the user
		// pointer, or of a class derived from it served by the same kind of object.
		template<class T>
		CObjectValue<T>* ThisValue(CNativeState* pState, void* pUser)
		{
			// Every registration passes the class itself as the user pointer, so it is cast back
			// here.
			ReflectedClass* pClass = static_cast<ReflectedClass*>(pUser);
			CBaseObject* pObject = nullptr;
			// If GetThis fails, null is returned and no error is added here.
			if (!pState->GetThis(pClass, &pObject))
				return nullptr;
			// 'this' has to be a CObjectValue of exactly T. An object of another kind reports the
			// error below and still returns null.
			CObjectValue<T>* pValue = ObjectCast<CObjectValue<T>>(pObject);
			if (!pValue)
				pState->Error("%s expected for 'this'", pClass && pClass->GetName() ? pClass->GetName() : "");
			return pValue;
		}

		// A new object of the class given as the user pointer holding the value;
		// the return list holds the only reference.
		template<class T>
		void ReturnNewObject(CNativeState* pState, void* pUser, const T& value)
		{
			CObjectValue<T>* pObject = new CObjectValue<T>(value);
			// Tagging the object with the class is what lets ThisValue and ReturnConstructed
			// accept it as that class later.
			pObject->SetReflectedClass(static_cast<ReflectedClass*>(pUser));
			pState->ReturnObject(pObject);
			pObject->Release();
		}

		// What a constructor makes. A script VM that keeps values itself calls
		// the constructor with its new value (as an object of the class, see
		// CValueThis) as 'this': that is filled and nothing is returned. Called
		// without one, the constructor returns a new object.
		template<class T>
		void ReturnConstructed(CNativeState* pState, void* pUser, const T& value)
		{
			CBaseObject* pThis = pState->GetThis();
			// The reflected class must be the user pointer itself, not just a class derived from
			// it. Anything else, or no 'this', gets a new object returned instead.
			CObjectValue<T>* pValue = pThis && pThis->GetReflectedClass() == pUser ? ObjectCast<CObjectValue<T>>(pThis) : nullptr;
			if (pValue)
				pValue->m_Value = value;
			else
				ReturnNewObject(pState, pUser, value);
		}

		// The first `count` arguments as numbers, as far as they are given; the
		// values of missing ones are left as they are.
		bool ReadGivenNumbers(CNativeState* pState, float* pfValues, size_t count)
		{
			// Extra arguments are ignored, and missing ones keep the caller's defaults. Vec3(1, 2)
			// gives (1, 2, 0).
			size_t given = std::min(count, pState->GetArgumentCount());
			for (size_t i = 0; i < given; i++)
			{
				// The first argument that is not a number stops the read with false, and the
				// constructor then returns nothing.
				if (!pState->CheckNumber(i, pfValues[i]))
					return false;
			}
			return true;
		}

		bool ReturnFormatted(CNativeState* pState, const TChar* szText, int iLength)
		{
			// snprintf gives the length it would have needed. A length of 128 or more means the
			// text was cut off, and a negative one means formatting failed. Both become a script
			// error.
			if (iLength < 0 || iLength >= STRING_BUFFER_SIZE)
				return pState->Error("Unable to generate the string");
			pState->ReturnString(szText, static_cast<size_t>(iLength));
			return true;
		}

		// Blend factors of the clamped blends lie in [-1, 1].
		float ClampFactor(float t)
		{
			// A NaN factor is passed through unchanged, because both comparisons are false for it.
			return t < -1.0f ? -1.0f : (t > 1.0f ? 1.0f : t);
		}

		// from + t (to - from), per component.
		void LinearBlend(const float* pfFrom, const float* pfTo, float t, float* pfOut, int count)
		{
			// From (0, 0) to (2, 4) with t = 0.5 gives (1, 2). With t outside [0, 1] the point
			// goes on along the same line past either end.
			for (int i = 0; i < count; i++)
				pfOut[i] = pfFrom[i] + t * (pfTo[i] - pfFrom[i]);
		}

		// The vectors are taken as they are (not normalised): the angle is
		// acos(from . to) scaled by t, the direction is (to - from) scaled by the dot
		// product, made unit length when it has a length. A dot product outside
		// [-1, 1] gives NaN components.
		void SphericalBlend(const float* pfFrom, const float* pfTo, float t, float* pfOut, int count)
		{
			float fDot = 0.0f;
			for (int i = 0; i < count; i++)
				fDot += pfFrom[i] * pfTo[i];
			// The dot product is used as a cosine, so the angle only has meaning when both vectors
			// are unit length.
			float fAngle = acosf(fDot) * t;
			// This buffer has three slots, so count must not exceed 3. Both callers pass 2 or 3.
			float rgfDirection[3];
			float fSquared = 0.0f;
			for (int i = 0; i < count; i++)
			{
				// Because the difference is scaled by the dot product, a negative dot flips the
				// direction and a zero dot gives a zero direction. From (1, 0) to (0, 1) gives a
				// dot of 0 and a result of (cos(pi t / 2), 0).
				rgfDirection[i] = (pfTo[i] - pfFrom[i]) * fDot;
				fSquared += rgfDirection[i] * rgfDirection[i];
			}
			float fLength = sqrtf(fSquared);
			// A zero-length direction stays zero, which avoids dividing by zero.
			if (fLength > 0.0f)
			{
				float fScale = 1.0f / fLength;
				for (int i = 0; i < count; i++)
					rgfDirection[i] *= fScale;
			}
			float fCos = cosf(fAngle), fSin = sinf(fAngle);
			for (int i = 0; i < count; i++)
				pfOut[i] = pfFrom[i] * fCos + rgfDirection[i] * fSin;
		}

		void Blend(bool bSpherical, const float* pfFrom, const float* pfTo, float t, float* pfOut, int count)
		{
			if (bSpherical)
				SphericalBlend(pfFrom, pfTo, t, pfOut, count);
			else
				LinearBlend(pfFrom, pfTo, t, pfOut, count);
		}

		float SquaredLength(const CVector3D& vec)
		{
			return vec.x * vec.x + vec.y * vec.y + vec.z * vec.z;
		}

		CVector3D Difference(const CVector3D& a, const CVector3D& b)
		{
			return CVector3D(a.x - b.x, a.y - b.y, a.z - b.z);
		}

		// Vec2

		bool FunctionVector2DConstructor(CNativeState* pState, int argc, void* pUser)
		{
			// Missing components default to zero, so Vec2() is (0, 0).
			float rgfValues[2] = {0.0f, 0.0f};
			if (!ReadGivenNumbers(pState, rgfValues, 2))
				return false;
			ReturnConstructed(pState, pUser, CVector2D(rgfValues[0], rgfValues[1]));
			return true;
		}

		// One instantiation per component, chosen by member pointer, so x and y share this code.
		template<float CVector2D::*pComponent>
		bool FunctionVector2DGetComponent(CNativeState* pState, int argc, void* pUser)
		{
			CObjectValue<CVector2D>* pThis = ThisValue<CVector2D>(pState, pUser);
			if (!pThis)
				return false;
			pState->ReturnNumber(pThis->m_Value.*pComponent);
			return true;
		}

		template<float CVector2D::*pComponent>
		bool FunctionVector2DSetComponent(CNativeState* pState, int argc, void* pUser)
		{
			CObjectValue<CVector2D>* pThis = ThisValue<CVector2D>(pState, pUser);
			float fValue = 0.0f;
			if (!pThis || !pState->CheckNumber(0, fValue))
				return false;
			// This writes into 'this' itself. The setter returns nothing.
			pThis->m_Value.*pComponent = fValue;
			return true;
		}

		bool FunctionVector2DToString(CNativeState* pState, int argc, void* pUser)
		{
			CObjectValue<CVector2D>* pThis = ThisValue<CVector2D>(pState, pUser);
			if (!pThis)
				return false;
			TChar szText[STRING_BUFFER_SIZE];
			// Three decimals per component, so (1, 2.5) formats as "X: 1.000 Y: 2.500".
			int iLength = snprintf(szText, sizeof(szText), "X: %.3f Y: %.3f", static_cast<double>(pThis->m_Value.x),
				static_cast<double>(pThis->m_Value.y));
			return ReturnFormatted(pState, szText, iLength);
		}

		bool FunctionVector2DClone(CNativeState* pState, int argc, void* pUser)
		{
			CObjectValue<CVector2D>* pThis = ThisValue<CVector2D>(pState, pUser);
			if (!pThis)
				return false;
			// The clone is a separate object of the same class holding a copy of the value. Later
			// changes to one do not reach the other.
			ReturnNewObject(pState, pUser, pThis->m_Value);
			return true;
		}

		bool FunctionVector2DAddPolar(CNativeState* pState, int argc, void* pUser)
		{
			CObjectValue<CVector2D>* pThis = ThisValue<CVector2D>(pState, pUser);
			float fDistance = 0.0f, fAngle = 0.0f;
			if (!pThis || !pState->CheckNumber(0, fDistance) || !pState->CheckNumber(1, fAngle))
				return false;
			const CVector2D& vec = pThis->m_Value;
			// The angle goes to cosf and sinf, so it is in radians. The result is a new vector
			// value and 'this' is left unchanged. For example, (1, 1) with distance 2 and angle 0
			// gives (3, 1).
			pState->ReturnVector2D(CVector2D(vec.x + fDistance * cosf(fAngle), vec.y + fDistance * sinf(fAngle)));
			return true;
		}

		bool Vector2DBlend(CNativeState* pState, void* pUser, bool bSpherical, bool bClamp)
		{
			CObjectValue<CVector2D>* pThis = ThisValue<CVector2D>(pState, pUser);
			CVector2D vecTo;
			float t = 0.0f;
			// Argument 0 is the target vector and argument 1 is the blend factor. 'this' is the
			// start point.
			if (!pThis || !pState->CheckVector2D(0, vecTo) || !pState->CheckNumber(1, t))
				return false;
			// Only the interpolate variants clamp. The extrapolate variants use the factor as
			// given.
			if (bClamp)
				t = ClampFactor(t);
			// The components are copied into arrays so the 2D and 3D paths can share Blend.
			const float rgfFrom[2] = {pThis->m_Value.x, pThis->m_Value.y};
			const float rgfTo[2] = {vecTo.x, vecTo.y};
			float rgfResult[2];
			Blend(bSpherical, rgfFrom, rgfTo, t, rgfResult, 2);
			pState->ReturnVector2D(CVector2D(rgfResult[0], rgfResult[1]));
			return true;
		}

		bool FunctionVector2DInterpolate(CNativeState* pState, int argc, void* pUser)
		{
			return Vector2DBlend(pState, pUser, false, true);
		}

		bool FunctionVector2DExtrapolate(CNativeState* pState, int argc, void* pUser)
		{
			return Vector2DBlend(pState, pUser, false, false);
		}

		bool FunctionVector2DSphericalInterpolate(CNativeState* pState, int argc, void* pUser)
		{
			return Vector2DBlend(pState, pUser, true, true);
		}

		bool FunctionVector2DSphericalExtrapolate(CNativeState* pState, int argc, void* pUser)
		{
			return Vector2DBlend(pState, pUser, true, false);
		}

		bool FunctionVector2DCartesianToPolar(CNativeState* pState, int argc, void* pUser)
		{
			CObjectValue<CVector2D>* pThis = ThisValue<CVector2D>(pState, pUser);
			if (!pThis)
				return false;
			const CVector2D& vec = pThis->m_Value;
			// The result is packed as (radius, angle), with the angle from atan2f in [-pi, pi].
			// For example, (0, 2) gives (2, pi/2).
			pState->ReturnVector2D(CVector2D(sqrtf(vec.x * vec.x + vec.y * vec.y), atan2f(vec.y, vec.x)));
			return true;
		}

		// Vec3

		bool FunctionVector3DConstructor(CNativeState* pState, int argc, void* pUser)
		{
			// Missing components default to zero, so Vec3() is (0, 0, 0).
			float rgfValues[3] = {0.0f, 0.0f, 0.0f};
			if (!ReadGivenNumbers(pState, rgfValues, 3))
				return false;
			ReturnConstructed(pState, pUser, CVector3D(rgfValues[0], rgfValues[1], rgfValues[2]));
			return true;
		}

		template<float CVector3D::*pComponent>
		bool FunctionVector3DGetComponent(CNativeState* pState, int argc, void* pUser)
		{
			CObjectValue<CVector3D>* pThis = ThisValue<CVector3D>(pState, pUser);
			if (!pThis)
				return false;
			pState->ReturnNumber(pThis->m_Value.*pComponent);
			return true;
		}

		template<float CVector3D::*pComponent>
		bool FunctionVector3DSetComponent(CNativeState* pState, int argc, void* pUser)
		{
			CObjectValue<CVector3D>* pThis = ThisValue<CVector3D>(pState, pUser);
			float fValue = 0.0f;
			if (!pThis || !pState->CheckNumber(0, fValue))
				return false;
			pThis->m_Value.*pComponent = fValue;
			return true;
		}

		bool FunctionVector3DGetLength(CNativeState* pState, int argc, void* pUser)
		{
			CObjectValue<CVector3D>* pThis = ThisValue<CVector3D>(pState, pUser);
			if (!pThis)
				return false;
			// This is the getter of the read-only length property. It reads 'this' and never
			// changes it.
			pState->ReturnNumber(sqrtf(SquaredLength(pThis->m_Value)));
			return true;
		}

		bool FunctionVector3DGetSquaredLength(CNativeState* pState, int argc, void* pUser)
		{
			CObjectValue<CVector3D>* pThis = ThisValue<CVector3D>(pState, pUser);
			if (!pThis)
				return false;
			pState->ReturnNumber(SquaredLength(pThis->m_Value));
			return true;
		}

		bool FunctionVector3DToString(CNativeState* pState, int argc, void* pUser)
		{
			CObjectValue<CVector3D>* pThis = ThisValue<CVector3D>(pState, pUser);
			if (!pThis)
				return false;
			const CVector3D& vec = pThis->m_Value;
			TChar szText[STRING_BUFFER_SIZE];
			int iLength = snprintf(szText, sizeof(szText), "X: %.3f Y: %.3f Z: %.3f", static_cast<double>(vec.x),
				static_cast<double>(vec.y), static_cast<double>(vec.z));
			return ReturnFormatted(pState, szText, iLength);
		}

		bool FunctionVector3DClone(CNativeState* pState, int argc, void* pUser)
		{
			CObjectValue<CVector3D>* pThis = ThisValue<CVector3D>(pState, pUser);
			if (!pThis)
				return false;
			ReturnNewObject(pState, pUser, pThis->m_Value);
			return true;
		}

		// 'this' and the Vec3 argument of the "tv" methods.
		CObjectValue<CVector3D>* ThisAndVector(CNativeState* pState, void* pUser, CVector3D& vec)
		{
			// Returns null if either 'this' or argument 0 as a Vec3 fails. Callers only test the
			// pointer.
			CObjectValue<CVector3D>* pThis = ThisValue<CVector3D>(pState, pUser);
			if (!pThis || !pState->CheckVector3D(0, vec))
				return nullptr;
			return pThis;
		}

		bool FunctionVector3DDistance(CNativeState* pState, int argc, void* pUser)
		{
			CVector3D vec;
			CObjectValue<CVector3D>* pThis = ThisAndVector(pState, pUser, vec);
			if (!pThis)
				return false;
			// The Euclidean distance between 'this' and the argument. (0, 0, 0) to (3, 4, 0) gives
			// 5.
			pState->ReturnNumber(sqrtf(SquaredLength(Difference(pThis->m_Value, vec))));
			return true;
		}

		bool FunctionVector3DSquaredDistance(CNativeState* pState, int argc, void* pUser)
		{
			CVector3D vec;
			CObjectValue<CVector3D>* pThis = ThisAndVector(pState, pUser, vec);
			if (!pThis)
				return false;
			pState->ReturnNumber(SquaredLength(Difference(pThis->m_Value, vec)));
			return true;
		}

		bool FunctionVector3DDotProduct(CNativeState* pState, int argc, void* pUser)
		{
			CVector3D vec;
			CObjectValue<CVector3D>* pThis = ThisAndVector(pState, pUser, vec);
			if (!pThis)
				return false;
			const CVector3D& a = pThis->m_Value;
			pState->ReturnNumber(a.x * vec.x + a.y * vec.y + a.z * vec.z);
			return true;
		}

		bool FunctionVector3DAbsDotProduct(CNativeState* pState, int argc, void* pUser)
		{
			CVector3D vec;
			CObjectValue<CVector3D>* pThis = ThisAndVector(pState, pUser, vec);
			if (!pThis)
				return false;
			const CVector3D& a = pThis->m_Value;
			// Absolute values are taken term by term, not on the sum. (1, -1, 0) with (1, 1, 0)
			// gives 2 here, while dotProduct gives 0.
			pState->ReturnNumber(fabsf(a.x * vec.x) + fabsf(a.y * vec.y) + fabsf(a.z * vec.z));
			return true;
		}

		bool FunctionVector3DNormalise(CNativeState* pState, int argc, void* pUser)
		{
			CObjectValue<CVector3D>* pThis = ThisValue<CVector3D>(pState, pUser);
			if (!pThis)
				return false;
			// Unlike most methods here, this changes 'this' in place. It returns the length the
			// vector had before, so a zero vector stays zero and returns 0.
			CVector3D& vec = pThis->m_Value;
			float fLength = sqrtf(SquaredLength(vec));
			if (fLength > 0.0f)
			{
				float fScale = 1.0f / fLength;
				vec.x *= fScale;
				vec.y *= fScale;
				vec.z *= fScale;
			}
			pState->ReturnNumber(fLength);
			return true;
		}

		bool FunctionVector3DCrossProduct(CNativeState* pState, int argc, void* pUser)
		{
			CVector3D vec;
			CObjectValue<CVector3D>* pThis = ThisAndVector(pState, pUser, vec);
			if (!pThis)
				return false;
			const CVector3D& a = pThis->m_Value;
			// For example, (1, 0, 0) crossed with (0, 1, 0) gives (0, 0, 1).
			pState->ReturnVector3D(
				CVector3D(a.y * vec.z - a.z * vec.y, a.z * vec.x - a.x * vec.z, a.x * vec.y - a.y * vec.x));
			return true;
		}

		bool FunctionVector3DMidPoint(CNativeState* pState, int argc, void* pUser)
		{
			CVector3D vec;
			CObjectValue<CVector3D>* pThis = ThisAndVector(pState, pUser, vec);
			if (!pThis)
				return false;
			const CVector3D& a = pThis->m_Value;
			// The average of the two points. 'this' is not changed.
			pState->ReturnVector3D(CVector3D((a.x + vec.x) * 0.5f, (a.y + vec.y) * 0.5f, (a.z + vec.z) * 0.5f));
			return true;
		}

		bool FunctionVector3DAddPolar(CNativeState* pState, int argc, void* pUser)
		{
			CObjectValue<CVector3D>* pThis = ThisValue<CVector3D>(pState, pUser);
			float fDistance = 0.0f, fAngle = 0.0f;
			if (!pThis || !pState->CheckNumber(0, fDistance) || !pState->CheckNumber(1, fAngle))
				return false;
			const CVector3D& vec = pThis->m_Value;
			pState->ReturnVector3D(
				CVector3D(vec.x + fDistance * cosf(fAngle), vec.y + fDistance * sinf(fAngle), vec.z));
			return true;
		}

		bool FunctionVector3DAddSpherical(CNativeState* pState, int argc, void* pUser)
		{
			CObjectValue<CVector3D>* pThis = ThisValue<CVector3D>(pState, pUser);
			float fRadius = 0.0f, fPolar = 0.0f, fAzimuth = 0.0f;
			if (!pThis || !pState->CheckNumber(0, fRadius) || !pState->CheckNumber(1, fPolar) ||
				!pState->CheckNumber(2, fAzimuth))
				return false;
			const CVector3D& vec = pThis->m_Value;
			// The polar angle is measured from +z and the azimuth in the xy plane from +x. A
			// radius of 1 with polar angle 0 adds (0, 0, 1).
			float fSinPolar = sinf(fPolar);
			pState->ReturnVector3D(CVector3D(vec.x + fRadius * fSinPolar * cosf(fAzimuth),
				vec.y + fRadius * fSinPolar * sinf(fAzimuth), vec.z + fRadius * cosf(fPolar)));
			return true;
		}

		bool Vector3DBlend(CNativeState* pState, void* pUser, bool bSpherical, bool bClamp)
		{
			CVector3D vecTo;
			float t = 0.0f;
			// ThisAndVector reads the target from argument 0, so the factor comes from argument 1,
			// the same layout as the Vec2 blends.
			CObjectValue<CVector3D>* pThis = ThisAndVector(pState, pUser, vecTo);
			if (!pThis || !pState->CheckNumber(1, t))
				return false;
			if (bClamp)
				t = ClampFactor(t);
			const float rgfFrom[3] = {pThis->m_Value.x, pThis->m_Value.y, pThis->m_Value.z};
			const float rgfTo[3] = {vecTo.x, vecTo.y, vecTo.z};
			float rgfResult[3];
			Blend(bSpherical, rgfFrom, rgfTo, t, rgfResult, 3);
			pState->ReturnVector3D(CVector3D(rgfResult[0], rgfResult[1], rgfResult[2]));
			return true;
		}

		bool FunctionVector3DInterpolate(CNativeState* pState, int argc, void* pUser)
		{
			return Vector3DBlend(pState, pUser, false, true);
		}

		bool FunctionVector3DExtrapolate(CNativeState* pState, int argc, void* pUser)
		{
			return Vector3DBlend(pState, pUser, false, false);
		}

		bool FunctionVector3DSphericalInterpolate(CNativeState* pState, int argc, void* pUser)
		{
			return Vector3DBlend(pState, pUser, true, true);
		}

		bool FunctionVector3DSphericalExtrapolate(CNativeState* pState, int argc, void* pUser)
		{
			return Vector3DBlend(pState, pUser, true, false);
		}

		bool FunctionVector3DCartesianToPolar(CNativeState* pState, int argc, void* pUser)
		{
			CObjectValue<CVector3D>* pThis = ThisValue<CVector3D>(pState, pUser);
			if (!pThis)
				return false;
			const CVector3D& vec = pThis->m_Value;
			// The result is cylindrical: (radius in the xy plane, angle from atan2f, z unchanged).
			pState->ReturnVector3D(CVector3D(sqrtf(vec.x * vec.x + vec.y * vec.y), atan2f(vec.y, vec.x), vec.z));
			return true;
		}

		bool FunctionVector3DCartesianToSpherical(CNativeState* pState, int argc, void* pUser)
		{
			CObjectValue<CVector3D>* pThis = ThisValue<CVector3D>(pState, pUser);
			if (!pThis)
				return false;
			const CVector3D& vec = pThis->m_Value;
			float fRadius = sqrtf(SquaredLength(vec));
			// The result is laid out as (radius, polar angle from +z, azimuth). (0, 0, 2) gives
			// (2, 0, 0).
			pState->ReturnVector3D(CVector3D(fRadius, acosf(vec.z / fRadius), atan2f(vec.y, vec.x)));
			return true;
		}

		// Matrix4x4

		bool FunctionMatrix4x4Constructor(CNativeState* pState, int argc, void* pUser)
		{
			// No arguments are read. The new matrix holds whatever CMatrix4x4's default
			// construction gives.
			ReturnConstructed(pState, pUser, CMatrix4x4());
			return true;
		}

		// The element accessors m11 ... m44 (row and column from 0).
		template<int iRow, int iColumn>
		bool FunctionMatrix4x4GetIndex(CNativeState* pState, int argc, void* pUser)
		{
			CObjectValue<CMatrix4x4>* pThis = ThisValue<CMatrix4x4>(pState, pUser);
			if (!pThis)
				return false;
			// Row-major storage. m23 is row 1, column 2, so it reads m[1 * 4 + 2] = m[6].
			pState->ReturnNumber(pThis->m_Value.m[iRow * 4 + iColumn]);
			return true;
		}

		template<int iRow, int iColumn>
		bool FunctionMatrix4x4SetIndex(CNativeState* pState, int argc, void* pUser)
		{
			CObjectValue<CMatrix4x4>* pThis = ThisValue<CMatrix4x4>(pState, pUser);
			float fValue = 0.0f;
			if (!pThis || !pState->CheckNumber(0, fValue))
				return false;
			// Same index as the getter of the same name, written in place.
			pThis->m_Value.m[iRow * 4 + iColumn] = fValue;
			return true;
		}

		bool FunctionMatrix4x4SetIdentity(CNativeState* pState, int argc, void* pUser)
		{
			CObjectValue<CMatrix4x4>* pThis = ThisValue<CMatrix4x4>(pState, pUser);
			if (!pThis)
				return false;
			pThis->m_Value.SetIdentity();
			return true;
		}

		bool FunctionMatrix4x4SetTranslate(CNativeState* pState, int argc, void* pUser)
		{
			CObjectValue<CMatrix4x4>* pThis = ThisValue<CMatrix4x4>(pState, pUser);
			CVector3D vec;
			if (!pThis || !pState->CheckVector3D(0, vec))
				return false;
			// The vector goes straight to SetTranslate on 'this'. Nothing is returned.
			pThis->m_Value.SetTranslate(vec);
			return true;
		}

		bool FunctionMatrix4x4SetScale(CNativeState* pState, int argc, void* pUser)
		{
			CObjectValue<CMatrix4x4>* pThis = ThisValue<CMatrix4x4>(pState, pUser);
			CVector3D vec;
			if (!pThis || !pState->CheckVector3D(0, vec))
				return false;
			pThis->m_Value.SetScale(vec);
			return true;
		}

		template<void (CMatrix4x4::*pfnRotate)(float)>
		bool Matrix4x4RotateAxis(CNativeState* pState, void* pUser)
		{
			CObjectValue<CMatrix4x4>* pThis = ThisValue<CMatrix4x4>(pState, pUser);
			float fAngle = 0.0f;
			// The angle is handed to the matrix member as is. Any unit conversion is up to that
			// member.
			if (!pThis || !pState->CheckNumber(0, fAngle))
				return false;
			(pThis->m_Value.*pfnRotate)(fAngle);
			return true;
		}

		bool FunctionMatrix4x4SetRotateX(CNativeState* pState, int argc, void* pUser)
		{
			// One template instantiation per axis, chosen by member pointer.
			return Matrix4x4RotateAxis<&CMatrix4x4::SetRotateX>(pState, pUser);
		}

		bool FunctionMatrix4x4SetRotateY(CNativeState* pState, int argc, void* pUser)
		{
			return Matrix4x4RotateAxis<&CMatrix4x4::SetRotateY>(pState, pUser);
		}

		bool FunctionMatrix4x4SetRotateZ(CNativeState* pState, int argc, void* pUser)
		{
			return Matrix4x4RotateAxis<&CMatrix4x4::SetRotateZ>(pState, pUser);
		}

		bool FunctionMatrix4x4SetRotate(CNativeState* pState, int argc, void* pUser)
		{
			CObjectValue<CMatrix4x4>* pThis = ThisValue<CMatrix4x4>(pState, pUser);
			CVector3D vecAngles;
			if (!pThis || !pState->CheckVector3D(0, vecAngles))
				return false;
			pThis->m_Value.SetRotate(vecAngles);
			return true;
		}

		// Multiplies the matrix by each argument from `first` on, in order. Each
		// argument is checked when its turn comes: a failing one stops the call and
		// the products made so far stay.
		bool MultiplyByArguments(CNativeState* pState, CMatrix4x4& mat, size_t first)
		{
			// Each argument is read in turn, with the running matrix passed first and the argument
			// second. So a.multiply(b, c) applies b and then c in SetMultiply's order.
			for (size_t i = first; i < pState->GetArgumentCount(); i++)
			{
				CMatrix4x4 matFactor;
				if (!pState->CheckMatrix4x4(i, matFactor))
					return false;
				mat.SetMultiply(mat, matFactor);
			}
			return true;
		}

		bool FunctionMatrix4x4SetMultiply(CNativeState* pState, int argc, void* pUser)
		{
			CObjectValue<CMatrix4x4>* pThis = ThisValue<CMatrix4x4>(pState, pUser);
			CMatrix4x4 matFirst;
			if (!pThis || !pState->CheckMatrix4x4(0, matFirst))
				return false;
			// 'this' is replaced by the first argument before the rest are checked. A later
			// failing argument therefore still leaves the old value lost.
			pThis->m_Value = matFirst;
			return MultiplyByArguments(pState, pThis->m_Value, 1);
		}

		bool FunctionMatrix4x4Multiply(CNativeState* pState, int argc, void* pUser)
		{
			CObjectValue<CMatrix4x4>* pThis = ThisValue<CMatrix4x4>(pState, pUser);
			if (!pThis)
				return false;
			// With no arguments, 'this' is left unchanged and the call succeeds.
			return MultiplyByArguments(pState, pThis->m_Value, 0);
		}

		// A singular matrix is no failure: the result is null and 'this' stays as it was.
		bool FunctionMatrix4x4SetInverse(CNativeState* pState, int argc, void* pUser)
		{
			CObjectValue<CMatrix4x4>* pThis = ThisValue<CMatrix4x4>(pState, pUser);
			CMatrix4x4 mat;
			if (!pThis || !pState->CheckMatrix4x4(0, mat))
				return false;
			float fReciprocal = 0.0f;
			// The inverse is written into 'this' only on success, and the number SetInverse
			// reports back is returned.
			if (pThis->m_Value.SetInverse(mat, fReciprocal))
				pState->ReturnNumber(fReciprocal);
			else
				pState->ReturnNull();
			return true;
		}

		bool FunctionMatrix4x4TransformCoordinate(CNativeState* pState, int argc, void* pUser)
		{
			CObjectValue<CMatrix4x4>* pThis = ThisValue<CMatrix4x4>(pState, pUser);
			CVector3D vec;
			if (!pThis || !pState->CheckVector3D(0, vec))
				return false;
			pState->ReturnVector3D(pThis->m_Value.TransformCoordinate(vec));
			return true;
		}

		// An index below `limit`. It is read as an unsigned 64-bit integer, so a
		// negative integer is out of range too.
		bool CheckIndex(CNativeState* pState, size_t n, uint64 limit, uint64& index)
		{
			// Read through the uint64 overload of CheckNumber, which is why a negative index lands
			// at or above the limit.
			if (!pState->CheckNumber(n, index))
				return false;
			if (index >= limit)
				return pState->Error("invalid index");
			return true;
		}

		bool FunctionMatrix4x4GetElement(CNativeState* pState, int argc, void* pUser)
		{
			CObjectValue<CMatrix4x4>* pThis = ThisValue<CMatrix4x4>(pState, pUser);
			uint64 index = 0;
			// The limit is 16 elements in the same row-major order as m11 to m44. Index 6 is m23.
			if (!pThis || !CheckIndex(pState, 0, 16, index))
				return false;
			pState->ReturnNumber(pThis->m_Value.m[index]);
			return true;
		}

		bool FunctionMatrix4x4SetElement(CNativeState* pState, int argc, void* pUser)
		{
			CObjectValue<CMatrix4x4>* pThis = ThisValue<CMatrix4x4>(pState, pUser);
			uint64 index = 0;
			float fValue = 0.0f;
			if (!pThis || !CheckIndex(pState, 0, 16, index) || !pState->CheckNumber(1, fValue))
				return false;
			pThis->m_Value.m[index] = fValue;
			return true;
		}

		bool FunctionMatrix4x4GetVector3(CNativeState* pState, int argc, void* pUser)
		{
			CObjectValue<CMatrix4x4>* pThis = ThisValue<CMatrix4x4>(pState, pUser);
			uint64 row = 0;
			if (!pThis || !CheckIndex(pState, 0, 4, row))
				return false;
			// Only the first three of the row's four elements are returned. Row 3 gives m[12],
			// m[13] and m[14].
			const float* pfRow = &pThis->m_Value.m[row * 4];
			pState->ReturnVector3D(CVector3D(pfRow[0], pfRow[1], pfRow[2]));
			return true;
		}

		// Global functions

		// ARGB from red, green, blue and an optional alpha (255 when not given), each
		// reduced to its low 8 bits; the 32 bits come back as a signed integer.
		bool FunctionToColour(CNativeState* pState, int argc, void* pUser)
		{
			int32 rgiComponents[4] = {0, 0, 0, 255};
			// Three or four arguments are read. A fifth and any after it are ignored.
			size_t count = pState->GetArgumentCount() >= 4 ? 4 : 3;
			for (size_t i = 0; i < count; i++)
			{
				if (!pState->CheckNumber(i, rgiComponents[i]))
					return false;
			}
			// For example, (255, 128, 0) with the default alpha gives 0xFFFF8000. Out-of-range
			// values wrap, so 256 becomes 0 and -1 becomes 255.
			uint32 uiColour = (static_cast<uint32>(rgiComponents[3] & 0xFF) << 24) |
				(static_cast<uint32>(rgiComponents[0] & 0xFF) << 16) | (static_cast<uint32>(rgiComponents[1] & 0xFF) << 8) |
				static_cast<uint32>(rgiComponents[2] & 0xFF);
			// Any alpha of 128 or more sets the top bit, so such colours come back negative. The
			// example above returns -32768.
			pState->ReturnNumber(static_cast<int32>(uiColour));
			return true;
		}

		// Whether the point lies inside the polygon given by the further arguments,
		// by counting the edges crossed above the point (an odd count is inside).
		bool FunctionInPoly(CNativeState* pState, int argc, void* pUser)
		{
			size_t count = pState->GetArgumentCount();
			// The count includes the point itself. It is checked before any reading, so at most
			// 128 vertices go into rgPoints.
			if (count > MAX_POLYGON_POINTS + 1)
				return pState->Error("Too many points");
			CVector2D vecPoint;
			if (!pState->CheckVector2D(0, vecPoint))
				return false;
			CVector2D rgPoints[MAX_POLYGON_POINTS];
			// With only the point given, there are no vertices, the loop does not run, and the
			// result is false.
			size_t points = count - 1;
			for (size_t i = 0; i < points; i++)
			{
				if (!pState->CheckVector2D(i + 1, rgPoints[i]))
					return false;
			}

			bool bInside = false;
			for (size_t i = 0; i < points; i++)
			{
				const CVector2D& vecFrom = rgPoints[i];
				// The last vertex wraps to index 0, which closes the polygon.
				const CVector2D& vecTo = rgPoints[i + 1 < points ? i + 1 : 0];
				float fMinX = std::min(vecFrom.x, vecTo.x), fMaxX = std::max(vecFrom.x, vecTo.x);
				// The x range is half-open, (min, max]. A vertex shared by two edges is counted
				// for only one of them, and an exactly vertical edge (min equal to max) never
				// passes.
				if (!(fMinX < vecPoint.x && vecPoint.x <= fMaxX))
					continue;
				// This skips edges whose endpoints both lie at or below the point's y, with the
				// first endpoint taken strictly.
				if (!(vecPoint.y < vecFrom.y || vecPoint.y <= vecTo.y))
					continue;
				float fDeltaX = vecTo.x - vecFrom.x;
				// A fixed large slope replaces the division when |dx| is below 1e-6, so nearly
				// vertical edges do not divide by almost nothing.
				float fSlope = fabsf(fDeltaX) < 1e-6f ? 4294967296.0f : (vecTo.y - vecFrom.y) / fDeltaX;
				// The edge's y at the point's x is from.y + slope * (point.x - from.x). For the
				// square (0,0), (2,0), (2,2), (0,2) and the point (1,1), only the top edge reaches
				// here (slope 0, y 2), and 1 <= 2 gives inside.
				if (vecPoint.y <= vecFrom.y - fSlope * vecFrom.x + fSlope * vecPoint.x)
					bInside = !bInside;
			}
			pState->ReturnBoolean(bInside);
			return true;
		}

		void RegisterVec2(ReflectedNamespace& global)
		{
			ReflectedClass* pClass = global.NewClass("Vec2", nullptr);
			pClass->RegisterConstructor("t|ff", FunctionVector2DConstructor, pClass);
			pClass->m_ucComponentsFromNumbers = 2;
			// Every property and method gets pClass as its user pointer, which ThisValue and
			// ReturnNewObject read back as the expected class.
			pClass->AddProperty(pClass, "x", ARGUMENT_FLOAT, FunctionVector2DGetComponent<&CVector2D::x>,
				FunctionVector2DSetComponent<&CVector2D::x>);
			pClass->AddProperty(pClass, "y", ARGUMENT_FLOAT, FunctionVector2DGetComponent<&CVector2D::y>,
				FunctionVector2DSetComponent<&CVector2D::y>);
			pClass->RegisterToString(FunctionVector2DToString, pClass);
			pClass->RegisterClone(FunctionVector2DClone, pClass);
			pClass->RegisterFunction("addPolar", "tff", FunctionVector2DAddPolar, pClass);
			pClass->RegisterFunction("interpolate", "tzf", FunctionVector2DInterpolate, pClass);
			pClass->RegisterFunction("extrapolate", "tzf", FunctionVector2DExtrapolate, pClass);
			pClass->RegisterFunction("sphericalInterpolate", "tzf", FunctionVector2DSphericalInterpolate, pClass);
			pClass->RegisterFunction("sphericalExtrapolate", "tzf", FunctionVector2DSphericalExtrapolate, pClass);
			pClass->RegisterFunction("cartesianToPolar", "t", FunctionVector2DCartesianToPolar, pClass);
		}

		void RegisterVec3(ReflectedNamespace& global)
		{
			ReflectedClass* pClass = global.NewClass("Vec3", nullptr);
			pClass->RegisterConstructor("t|fff", FunctionVector3DConstructor, pClass);
			pClass->m_ucComponentsFromNumbers = 3;
			pClass->AddProperty(pClass, "x", ARGUMENT_FLOAT, FunctionVector3DGetComponent<&CVector3D::x>,
				FunctionVector3DSetComponent<&CVector3D::x>);
			pClass->AddProperty(pClass, "y", ARGUMENT_FLOAT, FunctionVector3DGetComponent<&CVector3D::y>,
				FunctionVector3DSetComponent<&CVector3D::y>);
			pClass->AddProperty(pClass, "z", ARGUMENT_FLOAT, FunctionVector3DGetComponent<&CVector3D::z>,
				FunctionVector3DSetComponent<&CVector3D::z>);
			// A null setter leaves length and squaredLength read-only. Both are computed on each
			// read.
			pClass->AddProperty(pClass, "length", ARGUMENT_FLOAT, FunctionVector3DGetLength, (NativeFunction)nullptr);
			pClass->AddProperty(pClass, "squaredLength", ARGUMENT_FLOAT, FunctionVector3DGetSquaredLength,
				(NativeFunction)nullptr);
			pClass->RegisterToString(FunctionVector3DToString, pClass);
			pClass->RegisterClone(FunctionVector3DClone, pClass);
			pClass->RegisterFunction("distance", "tv", FunctionVector3DDistance, pClass);
			pClass->RegisterFunction("squaredDistance", "tv", FunctionVector3DSquaredDistance, pClass);
			pClass->RegisterFunction("dotProduct", "tv", FunctionVector3DDotProduct, pClass);
			pClass->RegisterFunction("absDotProduct", "tv", FunctionVector3DAbsDotProduct, pClass);
			// normalise is the only Vec3 method that changes 'this' itself. The other methods
			// return new values.
			pClass->RegisterFunction("normalise", "t", FunctionVector3DNormalise, pClass);
			pClass->RegisterFunction("crossProduct", "tv", FunctionVector3DCrossProduct, pClass);
			pClass->RegisterFunction("midPoint", "tv", FunctionVector3DMidPoint, pClass);
			pClass->RegisterFunction("addPolar", "tff", FunctionVector3DAddPolar, pClass);
			pClass->RegisterFunction("addSpherical", "tfff", FunctionVector3DAddSpherical, pClass);
			pClass->RegisterFunction("interpolate", "tvf", FunctionVector3DInterpolate, pClass);
			pClass->RegisterFunction("extrapolate", "tvf", FunctionVector3DExtrapolate, pClass);
			pClass->RegisterFunction("sphericalInterpolate", "tvf", FunctionVector3DSphericalInterpolate, pClass);
			pClass->RegisterFunction("sphericalExtrapolate", "tvf", FunctionVector3DSphericalExtrapolate, pClass);
			pClass->RegisterFunction("cartesianToPolar", "t", FunctionVector3DCartesianToPolar, pClass);
			pClass->RegisterFunction("cartesianToSpherical", "t", FunctionVector3DCartesianToSpherical, pClass);
		}

		void RegisterMatrix4x4(ReflectedNamespace& global)
		{
			ReflectedClass* pClass = global.NewClass("Matrix4x4", nullptr);
			pClass->RegisterConstructor("t", FunctionMatrix4x4Constructor, pClass);

			// This table drives the 16 element properties. The names count from 1 and the template
			// arguments from 0, so m11 is <0, 0>.
			const struct
			{
				const TChar* m_szName;
				NativeFunction m_pfnGet;
				NativeFunction m_pfnSet;
			} rgElements[] = {
				{"m11", FunctionMatrix4x4GetIndex<0, 0>, FunctionMatrix4x4SetIndex<0, 0>},
				{"m12", FunctionMatrix4x4GetIndex<0, 1>, FunctionMatrix4x4SetIndex<0, 1>},
				{"m13", FunctionMatrix4x4GetIndex<0, 2>, FunctionMatrix4x4SetIndex<0, 2>},
				{"m14", FunctionMatrix4x4GetIndex<0, 3>, FunctionMatrix4x4SetIndex<0, 3>},
				{"m21", FunctionMatrix4x4GetIndex<1, 0>, FunctionMatrix4x4SetIndex<1, 0>},
				{"m22", FunctionMatrix4x4GetIndex<1, 1>, FunctionMatrix4x4SetIndex<1, 1>},
				{"m23", FunctionMatrix4x4GetIndex<1, 2>, FunctionMatrix4x4SetIndex<1, 2>},
				{"m24", FunctionMatrix4x4GetIndex<1, 3>, FunctionMatrix4x4SetIndex<1, 3>},
				{"m31", FunctionMatrix4x4GetIndex<2, 0>, FunctionMatrix4x4SetIndex<2, 0>},
				{"m32", FunctionMatrix4x4GetIndex<2, 1>, FunctionMatrix4x4SetIndex<2, 1>},
				{"m33", FunctionMatrix4x4GetIndex<2, 2>, FunctionMatrix4x4SetIndex<2, 2>},
				{"m34", FunctionMatrix4x4GetIndex<2, 3>, FunctionMatrix4x4SetIndex<2, 3>},
				{"m41", FunctionMatrix4x4GetIndex<3, 0>, FunctionMatrix4x4SetIndex<3, 0>},
				{"m42", FunctionMatrix4x4GetIndex<3, 1>, FunctionMatrix4x4SetIndex<3, 1>},
				{"m43", FunctionMatrix4x4GetIndex<3, 2>, FunctionMatrix4x4SetIndex<3, 2>},
				{"m44", FunctionMatrix4x4GetIndex<3, 3>, FunctionMatrix4x4SetIndex<3, 3>},
			};
			// Every element gets the same float type and the same class as its user pointer.
			for (const auto& element : rgElements)
				pClass->AddProperty(pClass, element.m_szName, ARGUMENT_FLOAT, element.m_pfnGet, element.m_pfnSet);

			pClass->RegisterFunction("setIdentity", "t", FunctionMatrix4x4SetIdentity, pClass);
			pClass->RegisterFunction("setTranslate", "tv", FunctionMatrix4x4SetTranslate, pClass);
			pClass->RegisterFunction("setScale", "tv", FunctionMatrix4x4SetScale, pClass);
			pClass->RegisterFunction("setRotateX", "tf", FunctionMatrix4x4SetRotateX, pClass);
			pClass->RegisterFunction("setRotateY", "tf", FunctionMatrix4x4SetRotateY, pClass);
			pClass->RegisterFunction("setRotateZ", "tf", FunctionMatrix4x4SetRotateZ, pClass);
			pClass->RegisterFunction("setRotate", "tv", FunctionMatrix4x4SetRotate, pClass);
			pClass->RegisterFunction("setMultiply", "txx*", FunctionMatrix4x4SetMultiply, pClass);
			// multiply folds into 'this' as it stands, while setMultiply first replaces 'this'
			// with its first argument.
			pClass->RegisterFunction("multiply", "tx*", FunctionMatrix4x4Multiply, pClass);
			pClass->RegisterFunction("setInverse", "tx", FunctionMatrix4x4SetInverse, pClass);
			pClass->RegisterFunction("transformCoordinate", "tv", FunctionMatrix4x4TransformCoordinate, pClass);
			pClass->RegisterFunction("getElement", "ti", FunctionMatrix4x4GetElement, pClass);
			pClass->RegisterFunction("setElement", "tif", FunctionMatrix4x4SetElement, pClass);
			pClass->RegisterFunction("getVector3", "ti", FunctionMatrix4x4GetVector3, pClass);
		}
	}

	void Reflection::RegisterGlobalFunctions(CScripting* pScripting)
	{
		ReflectedNamespace& global = pScripting->m_Global;
		// These globals get a null user pointer, and neither FunctionToColour nor FunctionInPoly
		// reads it.
		global.RegisterFunction("toColour", "iii|i", FunctionToColour, nullptr);
		RegisterGarbageFunction(pScripting);
		global.RegisterFunction("inPoly", "z*", FunctionInPoly, nullptr);
	}

	void Reflection::RegisterVectorClasses(CScripting* pScripting)
	{
		ReflectedNamespace& global = pScripting->m_Global;
		RegisterMatrix4x4(global);
		RegisterVec2(global);
		RegisterVec3(global);
	}
}
