#pragma once
// The value classes of the script API: Vec2, Vec3 and Matrix4x4. A script VM
// keeps each such value itself, as its components, rather than as an engine
// object with a wrapper: a game mode reads and writes positions by the
// thousand every frame, and a value made, passed or read that way allocates
// nothing of the engine's. What the bindings share lives here: the kind of a
// class or an argument, the components of a value, and the object a native
// sees as 'this' when a script calls a method of a value.
#include "TavrinNative.h"

namespace Tavrin3D
{
	enum eValueKind : uint8
	{
		VALUE_NONE,
		VALUE_VECTOR2D,
		VALUE_VECTOR3D,
		VALUE_MATRIX4X4,
		VALUE_KINDS,
	};

	namespace ScriptValues
	{
		// The most floats a value has (a matrix).
		enum { MAX_COMPONENTS = 16 };

		// Floats of a value of the kind (0 for none).
		size_t GetComponentCount(eValueKind kind);
		// The scripting root's own class of the kind (null when it has none).
		ReflectedClass* GetClass(const CScripting* pScripting, eValueKind kind);
		// The kind of a class: only the scripting root's own value classes are
		// values; a class derived from one keeps its objects.
		eValueKind GetClassKind(const CScripting* pScripting, const ReflectedClass* pClass);
		// The kind and components of a vector or matrix argument (tags 8, 9,
		// 11); VALUE_NONE for any other argument.
		eValueKind ReadArgument(const CArgument* pArgument, float* pfComponents);
		// The kind and components of an object of a value class (exactly);
		// VALUE_NONE for any other object.
		eValueKind ReadObject(const CScripting* pScripting, CBaseObject* pObject, float* pfComponents);
		// A new argument of the kind with the components (owned by the caller).
		CArgument* NewArgument(eValueKind kind, const float* pfComponents);
		// Lends the value to a call's list (no allocation once the list has a spare).
		template<class TList>
		void Lend(CReusableList<TList>& list, eValueKind kind, const float* pfComponents);
	}

	// The objects a native sees as 'this' when a script calls a method (or a
	// property) of a value: one per kind, loaded with the value's components
	// before the call and read back after it, so that a method that changes
	// 'this' (normalise, the setters) changes the script's value. Kept from
	// call to call; an object a native kept a reference to is let go and a new
	// one made next time.
	class CValueThis
	{
	public:
		CValueThis() = default;
		~CValueThis();
		CValueThis(const CValueThis&) = delete;
		CValueThis& operator=(const CValueThis&) = delete;

		// The object of the kind, of its class, holding the components; null
		// when the root has no class of the kind.
		CBaseObject* Load(const CScripting* pScripting, eValueKind kind, const float* pfComponents);
		// The components of the object of the kind as the call left them.
		void Store(eValueKind kind, float* pfComponents);

	private:
		CBaseObject* m_rgpObjects[VALUE_KINDS] = {};
	};
}
