#pragma once
// CBaseObject: the counted base of every object scripts can see.
#include <cstddef>
#include <typeinfo>
#include "TavrinPointerSet.h"
#include "TavrinReference.h"

namespace Tavrin3D
{
	class ReflectedClass;
	class CArgument;
	class CScripting;
	namespace Interfaces { class IBaseObject; }

	// An attachment owned by one object: a script-language wrapper or a module's
	// destruction callback.
	class IUserData
	{
	public:
		virtual ~IUserData() {}
		// Asked (JavaScript wrapper only) when the object's count reaches zero;
		// true keeps the object alive until the wrapper is collected.
		virtual bool Destruct() { return false; }
	};

	class CBaseObject : public CRefCounted
	{
	public:
		CBaseObject();
		virtual ~CBaseObject();

		int32 Release() override;
		virtual ReflectedClass* GetReflectedClass() { return m_pReflectedClass; }
		// A new object argument sharing this object, owned by the caller.
		virtual CArgument* CreateArgument();

		// Destroys the object now (once).
		void Obliterate();
		bool IsObliterated() const { return m_bObliterated != 0; }

		void CreateReference(CBaseObject** ppCell);
		void RemoveReference(CBaseObject** ppCell);
		size_t GetWeakReferenceCount() const { return m_WeakReferences.GetCount(); }
		// Every weak reference to the object reads null from now on.
		void ClearWeakReferences();

		void SetReflectedClass(ReflectedClass* pClass) { m_pReflectedClass = pClass; }

		void* GetPrivate() const { return m_pPrivate; }
		void SetPrivate(void* p) { m_pPrivate = p; }

		// Attachment slots; each holds at most one entry and owns it.
		void AddUserData(IUserData* p);
		IUserData* GetUserData() const { return m_pUser; }
		void AddScriptReference(IUserData* p);
		IUserData* GetScriptReference() const { return m_pScriptReference; }
		void ClearScriptReference() { m_pScriptReference = nullptr; }
		void AddJSScriptReference(IUserData* p);
		IUserData* GetJSScriptReference() const { return m_pJSScriptReference; }
		void ClearJSScriptReference() { m_pJSScriptReference = nullptr; }
		void AddSqScriptReference(IUserData* p);
		IUserData* GetSqScriptReference() const { return m_pSqScriptReference; }
		void ClearSqScriptReference() { m_pSqScriptReference = nullptr; }

		// Objects placed in a pool give their slot back there when they die.
		void SetPool(Pool* pPool) { m_pPool = pPool; }
		Pool* GetPool() const { return m_pPool; }

		Interfaces::IBaseObject* GetCachedBaseObjectInterface() const { return m_pBaseObjectInterface; }
		void SetCachedBaseObjectInterface(Interfaces::IBaseObject* p) { m_pBaseObjectInterface = p; }

		CBaseObject(const CBaseObject&) = delete;
		CBaseObject& operator=(const CBaseObject&) = delete;

	protected:
		uint8 m_bObliterated;
		void* m_pPrivate;
		IUserData* m_pUser;
		IUserData* m_pScriptReference;
		IUserData* m_pJSScriptReference;
		IUserData* m_pSqScriptReference;
		// The cells (CBaseObject**) of the weak references to this object.
		CPointerSet m_WeakReferences;
		Pool* m_pPool;
		ReflectedClass* m_pReflectedClass;
		Interfaces::IBaseObject* m_pBaseObjectInterface;
	};

	// A base object boxing one plain value.
	template<class T>
	class CObjectValue : public CBaseObject
	{
	public:
		CObjectValue() : m_Value() {}
		explicit CObjectValue(const T& value) : m_Value(value) {}
		T m_Value;
	};

	// dynamic_cast<T*> of a base object, for the natives that check the kind of
	// 'this' or of an argument on every call: a cast walks the object's class
	// tree (a vehicle's is deep), so what it found for each dynamic type is
	// kept, per thread, and a later object of a type seen recently costs a
	// look at its type and most-derived address.
	template<class T>
	T* ObjectCast(CBaseObject* pObject)
	{
		if (!pObject)
			return nullptr;
		struct tSeen
		{
			const std::type_info* m_pType;
			ptrdiff_t m_Offset;   // of T from the most-derived object; -1: no T
		};
		enum { SEEN = 8 };
		thread_local tSeen s_rgSeen[SEEN] = {};
		thread_local unsigned s_uiNext = 0;
		const std::type_info* pType = &typeid(*pObject);
		char* pMost = static_cast<char*>(dynamic_cast<void*>(pObject));
		for (const tSeen& seen : s_rgSeen)
		{
			if (seen.m_pType == pType)
				return seen.m_Offset < 0 ? nullptr : reinterpret_cast<T*>(pMost + seen.m_Offset);
		}
		T* pResult = dynamic_cast<T*>(pObject);
		s_rgSeen[s_uiNext++ % SEEN] = {pType, pResult ? reinterpret_cast<char*>(pResult) - pMost : -1};
		return pResult;
	}
}
