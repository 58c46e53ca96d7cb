// Vec2, Vec3 and Matrix4x4 values as the script VMs keep them: kinds,
// components, and the 'this' of a value's method.
#include <cstring>
#include "Engine/TavrinScriptValues.h"

namespace Tavrin3D
{
	namespace
	{
		// The engine types behind the kinds, and their floats.
		static_assert(sizeof(CVector2D) == 2 * sizeof(float), "a Vec2 is its two floats");
		static_assert(sizeof(CVector3D) == 3 * sizeof(float), "a Vec3 is its three floats");
		static_assert(sizeof(CMatrix4x4) == 16 * sizeof(float), "a Matrix4x4 is its sixteen floats");

		// Makes the object whose float components ComponentsOf later addresses; the class is set
		// here, and Load sets it again whenever it reuses the object.
		template<class T>
		CBaseObject* NewObject(ReflectedClass* pClass)
		{
			CObjectValue<T>* pObject = new CObjectValue<T>();
			pObject->SetReflectedClass(pClass);
			return pObject;
		}

		// The components of an object made by NewObject of the kind.
		float* ComponentsOf(CBaseObject* pObject, eValueKind kind)
		{
			// The kind must be the one the object was made for, since each cast trusts it; x is
			// the first float, and the static_asserts above tie each type's size to its floats.
			switch (kind)
			{
			case VALUE_VECTOR2D: return &static_cast<CObjectValue<CVector2D>*>(pObject)->m_Value.x;
			case VALUE_VECTOR3D: return &static_cast<CObjectValue<CVector3D>*>(pObject)->m_Value.x;
			case VALUE_MATRIX4X4: return static_cast<CObjectValue<CMatrix4x4>*>(pObject)->m_Value.m;
			default: return nullptr;
			}
		}
	}

	size_t ScriptValues::GetComponentCount(eValueKind kind)
	{
		// Indexed by kind, so this table's order must match eValueKind: VALUE_NONE has no
		// components, then Vec2, Vec3 and Matrix4x4; any kind at or past VALUE_KINDS gives 0.
		static const size_t s_rgCounts[VALUE_KINDS] = {0, 2, 3, 16};
		return kind < VALUE_KINDS ? s_rgCounts[kind] : 0;
	}

	// A null scripting, a kind without components, or a null entry in the scripting's global table
	// all give null.
	ReflectedClass* ScriptValues::GetClass(const CScripting* pScripting, eValueKind kind)
	{
		if (!pScripting)
			return nullptr;
		switch (kind)
		{
		case VALUE_VECTOR2D: return pScripting->m_Global.m_pVec2Class;
		case VALUE_VECTOR3D: return pScripting->m_Global.m_pVec3Class;
		case VALUE_MATRIX4X4: return pScripting->m_Global.m_pMatrix4x4Class;
		default: return nullptr;
		}
	}

	eValueKind ScriptValues::GetClassKind(const CScripting* pScripting, const ReflectedClass* pClass)
	{
		if (!pScripting || !pClass)
			return VALUE_NONE;
		// Compares class pointers for every value kind, so a class matches only if it is the very
		// class held for that kind; for example the Vec3 class matches at the second step and
		// gives VALUE_VECTOR3D.
		for (int kind = VALUE_VECTOR2D; kind < VALUE_KINDS; kind++)
		{
			if (pClass == GetClass(pScripting, (eValueKind)kind))
				return (eValueKind)kind;
		}
		return VALUE_NONE;
	}

	// pfComponents must hold as many floats as the kind read (16 suffice for any kind); for any
	// other argument type nothing is written and VALUE_NONE is returned.
	eValueKind ScriptValues::ReadArgument(const CArgument* pArgument, float* pfComponents)
	{
		if (!pArgument)
			return VALUE_NONE;
		switch (pArgument->GetType())
		{
		case ARGUMENT_VECTOR2D:
			memcpy(pfComponents, &static_cast<const CArgumentVector2D*>(pArgument)->GetValue(), sizeof(CVector2D));
			return VALUE_VECTOR2D;
		case ARGUMENT_VECTOR3D:
			memcpy(pfComponents, &static_cast<const CArgumentVector3D*>(pArgument)->GetValue(), sizeof(CVector3D));
			return VALUE_VECTOR3D;
		case ARGUMENT_MATRIX4X4:
			memcpy(pfComponents, static_cast<const CArgumentMatrix4x4*>(pArgument)->GetValue().m, sizeof(CMatrix4x4));
			return VALUE_MATRIX4X4;
		default:
			return VALUE_NONE;
		}
	}

	eValueKind ScriptValues::ReadObject(const CScripting* pScripting, CBaseObject* pObject, float* pfComponents)
	{
		eValueKind kind = pObject ? GetClassKind(pScripting, pObject->GetReflectedClass()) : VALUE_NONE;
		// The class's own natives make CObjectValue objects of its type; an
		// object of the class made otherwise is no value.
		switch (kind)
		{
		case VALUE_VECTOR2D:
			// Both tests must pass: the class must be the kind's, and when ObjectCast yields null
			// the object is no value even though its class matched.
			if (CObjectValue<CVector2D>* pValue = ObjectCast<CObjectValue<CVector2D>>(pObject))
			{
				memcpy(pfComponents, &pValue->m_Value, sizeof(CVector2D));
				return kind;
			}
			return VALUE_NONE;
		case VALUE_VECTOR3D:
			if (CObjectValue<CVector3D>* pValue = ObjectCast<CObjectValue<CVector3D>>(pObject))
			{
				memcpy(pfComponents, &pValue->m_Value, sizeof(CVector3D));
				return kind;
			}
			return VALUE_NONE;
		case VALUE_MATRIX4X4:
			if (CObjectValue<CMatrix4x4>* pValue = ObjectCast<CObjectValue<CMatrix4x4>>(pObject))
			{
				memcpy(pfComponents, pValue->m_Value.m, sizeof(CMatrix4x4));
				return kind;
			}
			return VALUE_NONE;
		default:
			return VALUE_NONE;
		}
	}

	// Returns a newly allocated argument, or null for a kind without components; pfComponents must
	// hold the kind's component count.
	CArgument* ScriptValues::NewArgument(eValueKind kind, const float* pfComponents)
	{
		switch (kind)
		{
		case VALUE_VECTOR2D: return new CArgumentVector2D(CVector2D(pfComponents[0], pfComponents[1]));
		case VALUE_VECTOR3D: return new CArgumentVector3D(CVector3D(pfComponents[0], pfComponents[1], pfComponents[2]));
		case VALUE_MATRIX4X4:
		{
			CMatrix4x4 mat;
			memcpy(mat.m, pfComponents, sizeof(mat.m));
			return new CArgumentMatrix4x4(mat);
		}
		default:
			return nullptr;
		}
	}

	// Maps kinds as NewArgument does, but hands the value to the list's Lend methods instead of
	// allocating an argument; an unknown kind adds nothing to the list.
	template<class TList>
	void ScriptValues::Lend(CReusableList<TList>& list, eValueKind kind, const float* pfComponents)
	{
		switch (kind)
		{
		case VALUE_VECTOR2D:
			list.LendVector2D(CVector2D(pfComponents[0], pfComponents[1]));
			break;
		case VALUE_VECTOR3D:
			list.LendVector3D(CVector3D(pfComponents[0], pfComponents[1], pfComponents[2]));
			break;
		case VALUE_MATRIX4X4:
		{
			CMatrix4x4 mat;
			memcpy(mat.m, pfComponents, sizeof(mat.m));
			list.LendMatrix4x4(mat);
			break;
		}
		default:
			break;
		}
	}

	// Only the CArgumentArray list is instantiated here, so a Lend on any other list type has no
	// definition to link against.
	template void ScriptValues::Lend(CReusableList<CArgumentArray>&, eValueKind, const float*);

	// CValueThis

	CValueThis::~CValueThis()
	{
		// Drops the one reference each slot holds; empty slots are skipped.
		for (CBaseObject* pObject : m_rgpObjects)
		{
			if (pObject)
				pObject->Release();
		}
	}

	// Gives a script 'this' object carrying the components, reusing the slot's object only while
	// this holder is its sole owner. Example: if a script kept last call's Vec3, its count is 2,
	// so it is released here and a fresh object made, leaving the kept one untouched by this call.
	CBaseObject* CValueThis::Load(const CScripting* pScripting, eValueKind kind, const float* pfComponents)
	{
		ReflectedClass* pClass = ScriptValues::GetClass(pScripting, kind);
		if (!pClass)
			return nullptr;
		// A reference into the slot array, so the assignments below update what the slot keeps;
		// kind is in range here because GetClass gave null for anything but the three value kinds.
		CBaseObject*& pObject = m_rgpObjects[kind];
		// Kept by someone since the last call: that one is theirs now.
		if (pObject && pObject->GetRefCount() != 1)
		{
			pObject->Release();
			pObject = nullptr;
		}
		if (!pObject)
		{
			switch (kind)
			{
			case VALUE_VECTOR2D: pObject = NewObject<CVector2D>(pClass); break;
			case VALUE_VECTOR3D: pObject = NewObject<CVector3D>(pClass); break;
			case VALUE_MATRIX4X4: pObject = NewObject<CMatrix4x4>(pClass); break;
			default: return nullptr;
			}
		}
		// Set on reuse as well, so the object carries the class GetClass returns now.
		pObject->SetReflectedClass(pClass);
		memcpy(ComponentsOf(pObject, kind), pfComponents, ScriptValues::GetComponentCount(kind) * sizeof(float));
		return pObject;
	}

	// Copies the slot's components back, so changes a native method made to 'this' reach the
	// caller's floats; with no object for the kind, pfComponents is left as it was.
	void CValueThis::Store(eValueKind kind, float* pfComponents)
	{
		CBaseObject* pObject = kind < VALUE_KINDS ? m_rgpObjects[kind] : nullptr;
		if (pObject)
			memcpy(pfComponents, ComponentsOf(pObject, kind), ScriptValues::GetComponentCount(kind) * sizeof(float));
	}
}
