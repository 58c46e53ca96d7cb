// The module views of engine values, calls, objects and the registry. Each view
// is a small counted object implementing one interface of TavrinModule.h; a
// view of a counted engine object holds a strong reference to it, a view of a
// registry object a plain pointer (the registry outlives every module).
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include "Scripting/ModuleLoader.h"
#include "Engine/TavrinDefines.h"
#include "Engine/TavrinStream.h"
#include "Engine/TavrinString.h"
#include "StreamAPI.h"

namespace Tavrin3D
{
	using namespace Interfaces;

	// Modules read value types as the numbers of the public header.
	static constexpr bool SameType(eValueType value, eArgumentType argument)
	{
		// Both enumerators are cast to int before comparing, so the check depends only on their
		// numeric values and not on which enum type each belongs to.
		return static_cast<int>(value) == static_cast<int>(argument);
	}
	// This compile-time check requires each engine value tag to share its number with the matching
	// public argument tag, and requires exactly 22 argument tags. If either enum is renumbered or
	// grows, the build stops here. Without the check, GetType would hand modules numbers that mean
	// something else.
	static_assert(SameType(VALUE_NIL, ARGUMENT_NIL) && SameType(VALUE_BOOLEAN, ARGUMENT_BOOLEAN) &&
		SameType(VALUE_STRING, ARGUMENT_STRING) && SameType(VALUE_TABLE, ARGUMENT_TABLE) &&
		SameType(VALUE_INT32, ARGUMENT_INTEGER) && SameType(VALUE_FLOAT, ARGUMENT_FLOAT) &&
		SameType(VALUE_NETOBJECT, ARGUMENT_NETOBJECT) && SameType(VALUE_OBJECT, ARGUMENT_OBJECT) &&
		SameType(VALUE_VECTOR2D, ARGUMENT_VECTOR2D) && SameType(VALUE_VECTOR3D, ARGUMENT_VECTOR3D) &&
		SameType(VALUE_VECTOR4D, ARGUMENT_VECTOR4D) && SameType(VALUE_MATRIX4X4, ARGUMENT_MATRIX4X4) &&
		SameType(VALUE_UNDEFINED, ARGUMENT_UNDEFINED) && SameType(VALUE_LUA_REFERENCE, ARGUMENT_LUAREF) &&
		SameType(VALUE_JS_VALUE, ARGUMENT_JSVALUE) && SameType(VALUE_INT64, ARGUMENT_LONGINTEGER) &&
		SameType(VALUE_DOUBLE, ARGUMENT_DOUBLE) && SameType(VALUE_ARRAY, ARGUMENT_ARRAY) &&
		SameType(VALUE_DICTIONARY, ARGUMENT_MAP) && SameType(VALUE_FUNCTION, ARGUMENT_FUNCTION) &&
		SameType(VALUE_SQUIRREL_REFERENCE, ARGUMENT_SQREF) && SameType(VALUE_BYTES, ARGUMENT_BYTES)
		&& ARGUMENT_TYPE_COUNT == 22, "module value types follow the argument tags");

	namespace
	{
		// The counting common to every view. The count is plain: views are used on
		// the main thread only.
		template<class TInterface>
		class CView : public TInterface
		{
		public:
			// The count starts at 1 (see m_uiRefCount), so a new view already carries the
			// reference of whoever asked for it. AddRef returns the count after the increment.
			uint32_t AddRef() override { return ++m_uiRefCount; }
			// Calling Release on a count that is already zero returns 0 without calling Destroy a
			// second time. The call-state view relies on this, because its count can reach zero
			// while the view itself lives on until the call ends.
			uint32_t Release() override
			{
				// This guard keeps an extra Release on a zeroed count from wrapping the unsigned
				// counter round to its maximum.
				if (m_uiRefCount == 0)
					return 0;
				if (--m_uiRefCount == 0)
				{
					// For heap-made views, Destroy deletes this. No member may be read afterwards,
					// which is why the function returns 0 directly instead of returning
					// m_uiRefCount.
					Destroy();
					return 0;
				}
				return m_uiRefCount;
			}

		protected:
			// Serves the view's own identifier; other identifiers are left to the caller.
			Result Serve(const tUUID& id, const tUUID& own, void** ppOut)
			{
				// Serve handles three cases. A null output gives RESULT_NULL_POINTER. An
				// identifier other than the view's own gives RESULT_NOT_FOUND and leaves *ppOut
				// untouched. A match adds a reference, so the caller owns one count on the pointer
				// it receives.
				if (!ppOut)
					return RESULT_NULL_POINTER;
				if (id != own)
					return RESULT_NOT_FOUND;
				AddRef();
				*ppOut = static_cast<TInterface*>(this);
				return RESULT_OK;
			}
			// Each view decides how to drop its hold on the engine object. Heap views end by
			// deleting themselves.
			virtual void Destroy() = 0;

			// This is the creator's reference. Every constructor below leaves the count at 1, and
			// each Get*Interface function returns that count to its caller.
			uint32 m_uiRefCount = 1;
		};

		// Hands a view out through an output pointer: RESULT_OK, or the code for a null view.
		template<class T>
		Result HandOut(T* pView, T** ppOut)
		{
			*ppOut = pView;
			// The view is written out even when it is null. Its reference was already added by the
			// Get*Interface function that produced it, so HandOut adds none.
			return pView ? RESULT_OK : RESULT_NOT_FOUND;
		}

		// Views of engine objects that have no slot of their own for a cached view.
		std::unordered_map<const void*, void*> g_UncachedViews;

		// These are declared ahead because the view classes hand out one another's views before
		// their definitions.
		IStream* GetStreamInterface(Stream* pStream);
		IFunction* GetFunctionInterface(CFunction* pFunction);
		IArray* GetArrayInterface(CArgumentArray* pArray);
		IDictionary* GetDictionaryInterface(CArgumentMap* pMap);
		IScripting* GetScriptingInterface(CScripting* pScripting);
		IDefineHandlers* GetDefineHandlersInterface(CDefineHandlers* pDefines);

		// Engine objects behind views. Every view a module holds came from here, so
		// the casts are sound for any non-null pointer the module passes back.
		CArgument* ArgumentOf(IArgument* pView);
		// Defined at the end of the namespace as unchecked static_casts back to this file's view
		// classes. Only ClassOf accepts a null view.
		CArgumentArray* ArrayOf(IArray* pView);
		CBaseObject* ObjectOf(IBaseObject* pView);
		Stream* StreamOf(IStream* pView);
		ReflectedClass* ClassOf(IReflectedClass* pView);
		CScripting* ScriptingOf(IScripting* pView);

		// The stream held by a script Stream object, or null.
		Stream* StreamOfObject(CBaseObject* pObject)
		{
			// The dynamic_cast selects only objects that are a CObjectValue holding a
			// Strong<Stream>. Any other object, and a null pointer, both give nullptr.
			CObjectValue<Strong<Stream>>* pValue = dynamic_cast<CObjectValue<Strong<Stream>>*>(pObject);
			// The raw stream pointer is returned without adding a reference. Callers wrap it at
			// once in a stream view, which takes its own reference.
			return pValue ? pValue->m_Value.Get() : nullptr;
		}

		// Module natives run through views of their call state.
		bool InstallNativeCaller()
		{
			// This points ScriptFunction's module-native path at CallModuleNative, so every module
			// native runs behind a CNativeStateImpl. It is called before each registration or
			// creation of a native. Repeated calls only set the same pointer again.
			ScriptFunction::SetModuleNativeCaller(&CallModuleNative);
			return true;
		}

		// -------------------------------------------------------------------
		// Arguments

		class CArgumentImpl final : public CView<IArgument>
		{
		public:
			// The constructor takes a counted reference on the argument and records this view as
			// the argument's cached view, so GetArgumentInterface reuses it. The cached pointer is
			// not itself a counted reference. m_pText starts null and is handed to free in
			// Destroy.
			explicit CArgumentImpl(CArgument* pArgument) : m_pText(nullptr), m_pArgument(pArgument)
			{
				pArgument->AddRef();
				pArgument->SetCachedArgumentInterface(this);
			}

			CArgument* GetArgument() const { return m_pArgument; }

			// The array and dictionary views are served only when the value carries that tag. They
			// are views of the same engine object, reached by static_cast because the array and
			// map are themselves arguments. Each comes back with its own new reference.
			Result GetInterface(const tUUID& id, void** ppOut) override
			{
				if (!ppOut)
					return RESULT_NULL_POINTER;
				if (id == ID_Array && m_pArgument->IsArray())
					return HandOut(GetArrayInterface(static_cast<CArgumentArray*>(m_pArgument)), reinterpret_cast<IArray**>(ppOut));
				if (id == ID_Dictionary && m_pArgument->IsMap())
					return HandOut(GetDictionaryInterface(static_cast<CArgumentMap*>(m_pArgument)), reinterpret_cast<IDictionary**>(ppOut));
				// A function value without callable serves no function view (the output stays as it was).
				if (id == ID_Function && m_pArgument->IsFunction() && m_pArgument->ToFunction())
					return ToFunction(reinterpret_cast<IFunction**>(ppOut));
				// Any other identifier, including ID_Argument, falls to Serve. Serve returns this
				// view for ID_Argument and RESULT_NOT_FOUND for the rest.
				return Serve(id, ID_Argument, ppOut);
			}

			// A value whose Clone returns null yields RESULT_NOT_SUPPORTED with *ppOut null.
			// Otherwise the new view takes a reference and the clone's creation reference is
			// dropped, leaving the view as the clone's only owner.
			Result Clone(IArgument** ppOut) override
			{
				if (!ppOut)
					return RESULT_NULL_POINTER;
				*ppOut = nullptr;
				CArgument* pClone = m_pArgument->Clone();
				if (!pClone)
					return RESULT_NOT_SUPPORTED;
				*ppOut = GetArgumentInterface(pClone);
				pClone->Release();
				return RESULT_OK;
			}
			// The engine tag is passed through unchanged. The static_assert at the top guarantees
			// it reads as the matching public type number.
			uint8_t GetType() override { return m_pArgument->GetType(); }
			const char* GetTypeName() override { return GetArgumentTypeWord(m_pArgument->GetType()); }
			// Both nil and undefined count as null for a module.
			bool IsNull() override { return m_pArgument->IsNull() || m_pArgument->IsUndefined(); }
			bool IsBoolean() override { return m_pArgument->IsBoolean(); }
			bool IsString() override { return m_pArgument->IsString(); }
			bool IsObject() override { return m_pArgument->IsObject(); }
			bool IsVector2D() override { return m_pArgument->IsVector2D(); }
			bool IsVector3D() override { return m_pArgument->IsVector3D(); }
			// Vector4D is tested by its tag number directly.
			bool IsVector4D() override { return m_pArgument->GetType() == ARGUMENT_VECTOR4D; }
			bool IsMatrix4x4() override { return m_pArgument->IsMatrix4x4(); }
			bool IsNumber() override { return m_pArgument->IsNumber(); }
			bool IsArray() override { return m_pArgument->IsArray(); }
			bool IsDictionary() override { return m_pArgument->IsMap(); }
			bool IsFunction() override { return m_pArgument->IsFunction(); }

			// The boolean is carried in the result code: RESULT_OK for true, RESULT_NO for false,
			// and RESULT_FAILED after an assertion for a value that is not a boolean.
			Result ToBoolean() override
			{
				if (!m_pArgument->IsBoolean())
					return Mismatch("IsBoolean()");
				return m_pArgument->ToBoolean() ? RESULT_OK : RESULT_NO;
			}
			// Both outputs are required. The text pointer and the length written through pLength
			// come from the engine value's own ToString.
			Result ToString(const char** ppText, size_t* pLength) override
			{
				if (!ppText || !pLength)
					return RESULT_NULL_POINTER;
				if (!m_pArgument->IsString())
					return Mismatch("IsString()");
				*ppText = m_pArgument->ToString(pLength);
				return RESULT_OK;
			}
			Result ToObject(IBaseObject** ppOut, IReflectedClass* pClass) override
			{
				if (!ppOut)
					return RESULT_NULL_POINTER;
				*ppOut = nullptr;
				// Not an object (a programming error of the module) or not of the class:
				// no object of that class.
				if (!m_pArgument->IsObject())
				{
					Mismatch("IsObject()");
					return RESULT_NOT_FOUND;
				}
				// ClassOf maps a null class view to a null class. The engine's ToObject decides
				// whether the object matches and returns null when it does not.
				CBaseObject* pObject = m_pArgument->ToObject(ClassOf(pClass));
				if (!pObject)
					return RESULT_NOT_FOUND;
				*ppOut = GetBaseObjectInterface(pObject);
				return RESULT_OK;
			}
			// Both a non-vector tag and a refused conversion report a mismatch. The outputs are
			// written only after both checks pass.
			Result ToVector2D(float& x, float& y) override
			{
				CVector2D vec;
				if (!m_pArgument->IsVector2D() || !m_pArgument->ToVector2D(vec))
					return Mismatch("IsVector2D()");
				x = vec.x;
				y = vec.y;
				return RESULT_OK;
			}
			// This follows the same rule as ToVector2D: on failure x, y and z keep their previous
			// values.
			Result ToVector3D(float& x, float& y, float& z) override
			{
				CVector3D vec;
				if (!m_pArgument->IsVector3D() || !m_pArgument->ToVector3D(vec))
					return Mismatch("IsVector3D()");
				x = vec.x;
				y = vec.y;
				z = vec.z;
				return RESULT_OK;
			}
			// There is no Vector4D value: the outputs stay as they are.
			Result ToVector4D(float&, float&, float&, float&) override { return RESULT_NOT_SUPPORTED; }
			// pfMatrix must have room for 16 floats. The memcpy copies them in the order they lie
			// in CMatrix4x4, which the static_assert fixes at exactly 16 floats.
			Result ToMatrix4x4(float* pfMatrix) override
			{
				if (!pfMatrix)
					return RESULT_NULL_POINTER;
				CMatrix4x4 mat;
				if (!m_pArgument->IsMatrix4x4() || !m_pArgument->ToMatrix4x4(mat))
					return Mismatch("IsMatrix4x4()");
				static_assert(sizeof(CMatrix4x4) == 16 * sizeof(float), "a matrix is 16 floats");
				memcpy(pfMatrix, &mat, sizeof(mat));
				return RESULT_OK;
			}
			// The integer and float readers all go through Number, so each of them rejects
			// non-numeric tags the same way.
			Result ToInt32(int& iValue) override { return Number(iValue); }
			Result ToUInt32(unsigned int& uiValue) override { return Number(uiValue); }
			// The value is read through the engine's 64-bit type and then cast to long. iValue is
			// written only when the read returns RESULT_OK.
			Result ToInt64(long& iValue) override
			{
				int64 iWide = 0;
				Result result = Number(iWide);
				if (result == RESULT_OK)
					iValue = (long)iWide;
				return result;
			}
			// This is the unsigned counterpart: it reads as uint64, casts to unsigned long, and
			// leaves the output untouched on failure.
			Result ToUInt64(unsigned long& uiValue) override
			{
				uint64 uiWide = 0;
				Result result = Number(uiWide);
				if (result == RESULT_OK)
					uiValue = (unsigned long)uiWide;
				return result;
			}
			Result ToSingle(float& fValue) override { return Number(fValue); }
			Result ToDouble(double& dValue) override { return Number(dValue); }
			// A null output pointer is rejected before *ppOut is cleared. On success the caller
			// owns one reference to the function view, which is shared with any other holder of
			// that function through g_UncachedViews.
			Result ToFunction(IFunction** ppOut) override
			{
				if (!ppOut)
					return RESULT_NULL_POINTER;
				*ppOut = nullptr;
				if (!m_pArgument->IsFunction())
					TASSERT_TEXT("IsFunction()");
				CFunction* pFunction = m_pArgument->IsFunction() ? m_pArgument->ToFunction() : nullptr;
				if (!pFunction)
					return RESULT_ALREADY_RETURNED;
				*ppOut = GetFunctionInterface(pFunction);
				return RESULT_OK;
			}
			// Only an object value that wraps a Stream yields a stream view. Every other value
			// leaves *ppOut null.
			Result ToStream(IStream** ppOut) override
			{
				if (!ppOut)
					return RESULT_NULL_POINTER;
				*ppOut = nullptr;
				Stream* pStream = m_pArgument->IsObject() ? StreamOfObject(m_pArgument->ToObject()) : nullptr;
				if (!pStream)
					return RESULT_ALREADY_RETURNED;
				*ppOut = GetStreamInterface(pStream);
				return RESULT_OK;
			}

		private:
			// The cache slot is cleared before the reference is dropped. If Release destroys the
			// argument, it must not point at a freed view, and any later GetArgumentInterface call
			// then makes a fresh view.
			void Destroy() override
			{
				m_pArgument->SetCachedArgumentInterface(nullptr);
				m_pArgument->Release();
				free(m_pText);
				delete this;
			}
			// A read of another tag is a programming error of the module.
			static Result Mismatch(const char* szExpression)
			{
				// The assertion shows the check the module should have made first. The caller
				// returns RESULT_FAILED unchanged.
				TASSERT_TEXT(szExpression);
				return RESULT_FAILED;
			}
			// Number first rejects non-numeric tags with an assertion. It then lets the engine's
			// ToNumber convert into T. A conversion the engine refuses gives RESULT_FAILED without
			// any assertion.
			template<class T>
			Result Number(T& value)
			{
				if (!m_pArgument->IsNumber())
					return Mismatch("IsNumber()");
				return m_pArgument->ToNumber(value) ? RESULT_OK : RESULT_FAILED;
			}

			TChar* m_pText;
			// This is the strong reference taken in the constructor and dropped in Destroy.
			CArgument* m_pArgument;
		};

		class CArrayImpl final : public CView<IArray>
		{
		public:
			// The constructor follows the same pattern as the argument view: it takes one counted
			// reference on the array and caches itself on it, with the cache not counted.
			explicit CArrayImpl(CArgumentArray* pArray) : m_pArray(pArray)
			{
				pArray->AddRef();
				pArray->SetCachedArrayInterface(this);
			}
			CArgumentArray* GetArray() const { return m_pArray; }

			// ID_Argument gives the value view of this same array, with its own reference. A null
			// ppOut falls through to Serve, which reports it.
			Result GetInterface(const tUUID& id, void** ppOut) override
			{
				if (ppOut && id == ID_Argument)
				{
					*ppOut = GetArgumentInterface(m_pArray);
					return RESULT_OK;
				}
				return Serve(id, ID_Array, ppOut);
			}
			size_t GetCount() override { return m_pArray->GetCount(); }
			// The engine's Get returns null for an index past the end. In that case *ppOut is set
			// to null and the result is RESULT_OUT_OF_RANGE.
			Result GetAt(size_t n, IArgument** ppOut) override
			{
				if (!ppOut)
					return RESULT_NULL_POINTER;
				CArgument* pElement = m_pArray->Get(n);
				*ppOut = pElement ? GetArgumentInterface(pElement) : nullptr;
				return pElement ? RESULT_OK : RESULT_OUT_OF_RANGE;
			}
			Result Clear() override
			{
				m_pArray->Clear();
				return RESULT_OK;
			}
			// The limit 1 << 24 is 16,777,216 entries. For example, n = 16,777,217 returns
			// RESULT_OUT_OF_RANGE before the array is touched.
			Result Resize(size_t n) override
			{
				// Bounded like every other list: a module cannot make the server
				// reserve an absurd amount of memory.
				if (n > (size_t)1 << 24)
					return RESULT_OUT_OF_RANGE;
				m_pArray->Clear();
				CArgumentArray empty(n);
				empty.Move(m_pArray);
				return RESULT_OK;
			}
			Result Insert(IArgument* pArgument) override
			{
				if (!pArgument)
					return RESULT_NULL_POINTER;
				// A clone is appended, so a list may take a copy of itself.
				m_pArray->Add(ArgumentOf(pArgument));
				return RESULT_OK;
			}
			Result Move(IArray* pDest) override
			{
				if (!pDest)
					return RESULT_NULL_POINTER;
				// pDest must be a list view made by this file, because ArrayOf casts it without a
				// check.
				m_pArray->Move(ArrayOf(pDest));
				return RESULT_OK;
			}

		private:
			void Destroy() override
			{
				// This uses the same order as the argument view: uncache, release, then delete.
				m_pArray->SetCachedArrayInterface(nullptr);
				m_pArray->Release();
				delete this;
			}
			CArgumentArray* m_pArray;
		};

		class CDictionaryImpl final : public CView<IDictionary>
		{
		public:
			// The constructor follows the same pattern for maps: one counted reference, plus an
			// uncounted cache slot on the map.
			explicit CDictionaryImpl(CArgumentMap* pMap) : m_pMap(pMap)
			{
				pMap->AddRef();
				pMap->SetCachedDictionaryInterface(this);
			}

			// ID_Argument gives the value view of this same map. Other identifiers go through
			// Serve.
			Result GetInterface(const tUUID& id, void** ppOut) override
			{
				if (ppOut && id == ID_Argument)
				{
					*ppOut = GetArgumentInterface(m_pMap);
					return RESULT_OK;
				}
				return Serve(id, ID_Dictionary, ppOut);
			}
			Result Clear() override
			{
				m_pMap->Clear();
				return RESULT_OK;
			}
			Result Resize(size_t n) override
			{
				// This is the same 16,777,216-entry bound as the list view.
				if (n > (size_t)1 << 24)
					return RESULT_OUT_OF_RANGE;
				m_pMap->Clear();
				return RESULT_OK;
			}
			Result Remove(const char* szKey) override
			{
				if (!szKey)
					return RESULT_NULL_POINTER;
				// The engine's Remove reports whether the key was present. An absent key gives
				// RESULT_NOT_FOUND.
				return m_pMap->Remove(szKey) ? RESULT_OK : RESULT_NOT_FOUND;
			}
			Result Get(const char* szKey, IArgument** ppOut) override
			{
				if (!szKey || !ppOut)
					return RESULT_NULL_POINTER;
				// For an absent key, *ppOut is set to null and the result is RESULT_NOT_FOUND.
				CArgument* pValue = m_pMap->Get(szKey);
				*ppOut = pValue ? GetArgumentInterface(pValue) : nullptr;
				return pValue ? RESULT_OK : RESULT_NOT_FOUND;
			}
			Result Set(const char* szKey, IArgument* pValue) override
			{
				if (!szKey || !pValue)
					return RESULT_NULL_POINTER;
				// The check below compares engine pointers, so a view of the same map is caught
				// whichever view object the module passes in.
				CArgument* pArgument = ArgumentOf(pValue);
				// A map cannot hold itself.
				if (pArgument == m_pMap)
					return RESULT_FAILED;
				// A reference is added before the value goes into the map, so the map's entry and
				// the module's own view each hold one.
				pArgument->AddRef();
				m_pMap->Set(szKey, pArgument);
				return RESULT_OK;
			}

		private:
			void Destroy() override
			{
				m_pMap->SetCachedDictionaryInterface(nullptr);
				m_pMap->Release();
				delete this;
			}
			CArgumentMap* m_pMap;
		};

		// -------------------------------------------------------------------
		// Objects, streams and callables

		class CBaseObjectImpl final : public CView<IBaseObject>
		{
		public:
			// The constructor uses the same counted-reference and cached-slot pattern, here on the
			// base object.
			explicit CBaseObjectImpl(CBaseObject* pObject) : m_pObject(pObject)
			{
				pObject->AddRef();
				pObject->SetCachedBaseObjectInterface(this);
			}
			CBaseObject* GetObject() const { return m_pObject; }

			// ID_Stream is served only for an object that wraps a stream. Any other object gives
			// RESULT_NOT_FOUND and leaves *ppOut untouched.
			Result GetInterface(const tUUID& id, void** ppOut) override
			{
				if (ppOut && id == ID_Stream)
				{
					Stream* pStream = StreamOfObject(m_pObject);
					if (!pStream)
						return RESULT_NOT_FOUND;
					*ppOut = GetStreamInterface(pStream);
					return RESULT_OK;
				}
				return Serve(id, ID_BaseObject, ppOut);
			}
			// The module's pointer is stored on the object exactly as given, and GetPrivate
			// returns it unchanged.
			Result SetPrivate(void* pPrivate) override
			{
				m_pObject->SetPrivate(pPrivate);
				return RESULT_OK;
			}
			void* GetPrivate() override { return m_pObject->GetPrivate(); }
			// The result is RESULT_OK when the object's class is pClass or derives from it, and
			// RESULT_NO otherwise.
			Result IsA(IReflectedClass* pClass) override
			{
				if (!pClass)
					return RESULT_NULL_POINTER;
				return ReflectedClass::IsClassOrDerived(m_pObject->GetReflectedClass(), ClassOf(pClass)) ? RESULT_OK : RESULT_NO;
			}
			Result AddDestructor(ModuleDestructor pfnCallback, void* pUser) override;
			Result AssignClass(IReflectedClass* pClass) override
			{
				if (!pClass)
					return RESULT_NULL_POINTER;
				// This replaces the object's reflected class with the registry class behind the
				// view.
				m_pObject->SetReflectedClass(ClassOf(pClass));
				return RESULT_OK;
			}
			// The result is RESULT_OK even for an object without a class. GetClassInterface
			// returns null in that case, so *ppOut is null.
			Result GetReflectedClass(IReflectedClass** ppOut) override
			{
				if (!ppOut)
					return RESULT_NULL_POINTER;
				*ppOut = GetClassInterface(m_pObject->GetReflectedClass());
				return RESULT_OK;
			}

		private:
			void Destroy() override
			{
				// The pointer is copied first because m_pObject goes away with the view. The cache
				// slot is cleared before delete so the object is never left pointing at freed
				// memory.
				CBaseObject* pObject = m_pObject;
				pObject->SetCachedBaseObjectInterface(nullptr);
				delete this;
				// The object is released last. If this Release destroys it, a destruction callback
				// finds the cache empty and makes a view of its own.
				pObject->Release();
			}
			CBaseObject* m_pObject;
		};

		// A module's destruction callback in the object's module slot.
		class CEventDestruction : public IUserData
		{
		public:
			// The object is held by plain pointer, with no reference. The record lives in the
			// object's user data and is destroyed together with the object.
			CEventDestruction(CBaseObject* pObject, ModuleDestructor pfnCallback, void* pUser)
				: m_pObject(pObject), m_pfnCallback(pfnCallback), m_pUser(pUser) {}
			// Runs while the object is destroyed (already marked obliterated, so the
			// view's reference cannot start a second destruction).
			~CEventDestruction()
			{
				// The callback receives a counted view, reused or made here, and that view is
				// released right after the callback returns. A module that keeps it longer needs
				// its own AddRef.
				IBaseObject* pView = GetBaseObjectInterface(m_pObject);
				m_pfnCallback(pView, m_pUser);
				pView->Release();
			}

		private:
			CBaseObject* m_pObject;
			ModuleDestructor m_pfnCallback;
			void* m_pUser;
		};

		Result CBaseObjectImpl::AddDestructor(ModuleDestructor pfnCallback, void* pUser)
		{
			// An object that already carries user data of any kind is refused with
			// RESULT_NOT_SUPPORTED. A second AddDestructor on the same object therefore fails.
			if (!pfnCallback)
				return RESULT_NULL_POINTER;
			if (m_pObject->GetUserData())
				return RESULT_NOT_SUPPORTED;
			// The object takes ownership of the record, and its destructor runs the callback when
			// the object is destroyed.
			m_pObject->AddUserData(new CEventDestruction(m_pObject, pfnCallback, pUser));
			return RESULT_OK;
		}

		class CStreamImpl final : public CView<IStream>
		{
		public:
			// Stream has no cache slot of its own, so the view registers itself in g_UncachedViews
			// under the stream's address. It also takes one counted reference on the stream.
			explicit CStreamImpl(Stream* pStream) : m_pStream(pStream)
			{
				pStream->AddRef();
				g_UncachedViews[pStream] = this;
			}
			Stream* GetStream() const { return m_pStream; }

			Result GetInterface(const tUUID& id, void** ppOut) override
			{
				// ID_BaseObject gives the object view of the same stream. That view is cached on
				// the object, not in the map.
				if (ppOut && id == ID_BaseObject)
				{
					*ppOut = GetBaseObjectInterface(m_pStream);
					return RESULT_OK;
				}
				return Serve(id, ID_Stream, ppOut);
			}

		private:
			// The map entry is erased before delete and Release, so a later GetStreamInterface
			// makes a new view. The pointer is copied first because m_pStream is freed with the
			// view.
			void Destroy() override
			{
				Stream* pStream = m_pStream;
				g_UncachedViews.erase(pStream);
				delete this;
				pStream->Release();
			}
			Stream* m_pStream;
		};

		class CFunctionImpl final : public CView<IFunction>
		{
		public:
			// This is like the stream view: a counted reference, plus an entry in g_UncachedViews
			// keyed by the function's address.
			explicit CFunctionImpl(CFunction* pFunction) : m_pFunction(pFunction)
			{
				pFunction->AddRef();
				g_UncachedViews[pFunction] = this;
			}

			Result GetInterface(const tUUID& id, void** ppOut) override
			{
				// ID_BaseObject gives the cached object view of the function itself.
				if (ppOut && id == ID_BaseObject)
				{
					*ppOut = GetBaseObjectInterface(m_pFunction);
					return RESULT_OK;
				}
				return Serve(id, ID_Function, ppOut);
			}
			// A null argument list is treated as an empty one. Results go into a local
			// CReturnValue first. They are moved into pResults only when the call succeeds, and a
			// null pResults discards them. On failure the result is RESULT_FAILED and pResults is
			// left untouched.
			Result Call(IArray* pArguments, IArray* pResults) override
			{
				CArgumentArray empty;
				CArgumentArray* pList = pArguments ? ArrayOf(pArguments) : &empty;
				// The callable may release the last other reference to itself.
				Strong<CFunction> pKeep(m_pFunction);
				CReturnValue results;
				if (!m_pFunction->Call(pList, &results))
					return RESULT_FAILED;
				if (pResults)
					results.Move(ArrayOf(pResults));
				return RESULT_OK;
			}

		private:
			// This uses the same erase-delete-release order as the stream view.
			void Destroy() override
			{
				CFunction* pFunction = m_pFunction;
				g_UncachedViews.erase(pFunction);
				delete this;
				pFunction->Release();
			}
			CFunction* m_pFunction;
		};

		// A callable made by a module: calls the module native with its own copy
		// of the arguments.
		class CInlineFunction : public CFunction
		{
		public:
			// The scripting instance is held by plain pointer, with no reference taken. Its
			// m_pFunctionClass becomes this function's reflected class.
			CInlineFunction(CScripting* pScripting, ModuleNative pfnNative, void* pUser)
				: m_pScripting(pScripting), m_pUser(pUser), m_pfnNative(pfnNative)
			{
				SetReflectedClass(pScripting->m_pFunctionClass);
			}

			// Each incoming argument is added to a fresh local list, so the native works on its
			// own list instead of the caller's. For example, a call with 3 arguments builds a
			// 3-entry copy, and the native receives argc 3. The returned values move into pReturn
			// only when the native returns true.
			bool Call(CArgumentArray* pArguments, CReturnValue* pReturn) override
			{
				CArgumentArray copy;
				for (size_t i = 0, count = pArguments ? pArguments->GetCount() : 0; i < count; i++)
					copy.Add(pArguments->Get(i));
				// Each call starts with an empty error text, so a message left by an earlier call
				// is not seen as this one's.
				g_szError[0] = '\0';
				// The state is given the scripting instance and the copied list, and its second
				// argument is null.
				CNativeState state(m_pScripting, nullptr, &copy);
				bool bResult = CallModuleNative(m_pfnNative, &state, (int)copy.GetCount(), m_pUser);
				if (bResult && pReturn)
					state.GetReturnValue().Move(pReturn);
				return bResult;
			}

		private:
			CScripting* m_pScripting;
			void* m_pUser;
			ModuleNative m_pfnNative;
		};

		// -------------------------------------------------------------------
		// The call state

		class CNativeStateImpl final : public CView<INativeState>
		{
		public:
			// TEXT_SLOTS sizes the m_rgpTexts array. FORMAT_SIZE sizes the stack buffer that
			// SetError formats into.
			enum { TEXT_SLOTS = 64, FORMAT_SIZE = 4096 };

			// The empty initializer sets all 64 text slots to null, so the destructor's free calls
			// on unused slots do nothing.
			explicit CNativeStateImpl(CNativeState* pState) : m_pState(pState), m_rgpTexts() {}
			// Lives on the stack of the call: the view goes with the call whatever
			// the module did with its count.
			~CNativeStateImpl()
			{
				// The view's memory belongs to the stack frame of CallModuleNative. Only the texts
				// held in the slots are freed here.
				for (TChar* pText : m_rgpTexts)
					free(pText);
			}

			Result GetInterface(const tUUID& id, void** ppOut) override { return Serve(id, ID_NativeState, ppOut); }

			// Messages longer than 4095 characters are cut at that length by vsnprintf. The
			// formatted text is then passed through "%s", so percent signs in it are not read as a
			// second format.
			Result SetError(const char* szFormat, ...) override
			{
				if (!szFormat)
					return RESULT_NULL_POINTER;
				TChar szText[FORMAT_SIZE];
				va_list args;
				va_start(args, szFormat);
				vsnprintf(szText, sizeof(szText), szFormat, args);
				va_end(args);
				m_pState->Error("%s", szText);
				return RESULT_OK;
			}
			// The engine state returns null for an index past the last argument. In that case
			// *ppOut is null and the result is RESULT_OUT_OF_RANGE.
			Result GetArgument(size_t n, IArgument** ppOut) override
			{
				if (!ppOut)
					return RESULT_NULL_POINTER;
				CArgument* pArgument = m_pState->GetArgument(n);
				*ppOut = pArgument ? GetArgumentInterface(pArgument) : nullptr;
				return pArgument ? RESULT_OK : RESULT_OUT_OF_RANGE;
			}
			// The Check methods forward to the state's own checks. Those checks report any error
			// themselves, and false means the argument did not pass.
			bool CheckBoolean(size_t n, bool& bValue) override { return m_pState->CheckBoolean(n, bValue); }
			bool CheckInt32(size_t n, int& iValue) override { return m_pState->CheckNumber(n, iValue); }
			bool CheckUInt32(size_t n, unsigned int& uiValue) override { return m_pState->CheckNumber(n, uiValue); }
			// The value is read through int64 and cast to long. The output is written only when
			// the check passes.
			bool CheckInt64(size_t n, long& iValue) override
			{
				int64 iWide = 0;
				if (!m_pState->CheckNumber(n, iWide))
					return false;
				iValue = (long)iWide;
				return true;
			}
			// This reads through uint64 and casts to unsigned long. uiValue keeps its old value on
			// failure.
			bool CheckUInt64(size_t n, unsigned long& uiValue) override
			{
				uint64 uiWide = 0;
				if (!m_pState->CheckNumber(n, uiWide))
					return false;
				uiValue = (unsigned long)uiWide;
				return true;
			}
			bool CheckSingle(size_t n, float& fValue) override { return m_pState->CheckNumber(n, fValue); }
			bool CheckDouble(size_t n, double& dValue) override { return m_pState->CheckNumber(n, dValue); }
			const char* CheckString(size_t n, size_t* pLength) override { return m_pState->CheckString(n, pLength); }
			// The vector outputs are written only after the state's check succeeds.
			bool CheckVector2D(size_t n, float& x, float& y) override
			{
				CVector2D vec;
				if (!m_pState->CheckVector2D(n, vec))
					return false;
				x = vec.x;
				y = vec.y;
				return true;
			}
			bool CheckVector3D(size_t n, float& x, float& y, float& z) override
			{
				CVector3D vec;
				if (!m_pState->CheckVector3D(n, vec))
					return false;
				x = vec.x;
				y = vec.y;
				z = vec.z;
				return true;
			}
			bool CheckVector4D(size_t, float&, float&, float&, float&) override { return false; }
			// A null output returns false without asking the state, so no error text is set for
			// that case.
			bool CheckMatrix4x4(size_t n, float* pfMatrix) override
			{
				CMatrix4x4 mat;
				if (!pfMatrix || !m_pState->CheckMatrix4x4(n, mat))
					return false;
				memcpy(pfMatrix, &mat, sizeof(mat));
				return true;
			}
			// *ppOut is cleared first, so it stays null on failure, and ppOut itself may be null.
			// If the state's check passes without setting an object,
			// GetBaseObjectInterface(nullptr) returns null and true is still returned.
			bool CheckClass(IReflectedClass* pClass, size_t n, bool bOptional, IBaseObject** ppOut) override
			{
				if (ppOut)
					*ppOut = nullptr;
				CBaseObject* pObject = nullptr;
				if (!m_pState->CheckClass(ClassOf(pClass), n, bOptional, &pObject))
					return false;
				if (ppOut)
					*ppOut = GetBaseObjectInterface(pObject);
				return true;
			}
			// A missing or non-object argument reports "Expected Instance for argument N",
			// numbered from 1. For example, n = 0 reads as argument 1. An object value whose
			// engine object is null returns false without any message.
			bool CheckObject(size_t n, IBaseObject** ppOut) override
			{
				if (ppOut)
					*ppOut = nullptr;
				CArgument* pArgument = m_pState->GetArgument(n);
				if (pArgument && pArgument->IsObject())
				{
					CBaseObject* pObject = pArgument->ToObject();
					if (!pObject)
						return false;
					if (ppOut)
						*ppOut = GetBaseObjectInterface(pObject);
					return true;
				}
				return m_pState->Error("Expected %s for argument %d", "Instance", (int)(n + 1));
			}
			// The state's CheckFunction does the type test. A null result is passed on as false
			// with *ppOut still null.
			bool CheckFunction(size_t n, IFunction** ppOut) override
			{
				if (ppOut)
					*ppOut = nullptr;
				CFunction* pFunction = m_pState->CheckFunction(n);
				if (!pFunction)
					return false;
				if (ppOut)
					*ppOut = GetFunctionInterface(pFunction);
				return true;
			}
			bool CheckStream(size_t, IStream** ppOut) override
			{
				if (ppOut)
					*ppOut = nullptr;
				return false;
			}
			// The class test and its error message are left to the state's GetThis. On success the
			// caller owns a reference to the view of 'this'.
			bool CheckThis(IBaseObject** ppOut, IReflectedClass* pClass) override
			{
				if (ppOut)
					*ppOut = nullptr;
				CBaseObject* pThis = nullptr;
				if (!m_pState->GetThis(ClassOf(pClass), &pThis))
					return false;
				if (ppOut)
					*ppOut = GetBaseObjectInterface(pThis);
				return true;
			}
			// There are three outcomes. A call without 'this' gives RESULT_NOT_FOUND and sets no
			// error text. A null pClass accepts any class. A class mismatch sets an error and
			// gives RESULT_FAILED.
			Result GetThis(IBaseObject** ppOut, IReflectedClass* pClass) override
			{
				if (!ppOut)
					return RESULT_NULL_POINTER;
				*ppOut = nullptr;
				CBaseObject* pThis = m_pState->GetThis();
				if (!pThis)
					return RESULT_NOT_FOUND;
				ReflectedClass* pWanted = ClassOf(pClass);
				ReflectedClass* pInstanceClass = pThis->GetReflectedClass();
				if (!pInstanceClass)
					TASSERT_TEXT("pInstanceClass");
				if (pWanted && !ReflectedClass::IsClassOrDerived(pInstanceClass, pWanted))
				{
					// A class without a name gives the message " expected for 'this'".
					m_pState->Error("%s expected for 'this'", pWanted->GetName() ? pWanted->GetName() : "");
					return RESULT_FAILED;
				}
				*ppOut = GetBaseObjectInterface(pThis);
				return RESULT_OK;
			}

			// A native returns at most one value through this view. Once the state's return list
			// holds an entry, every Return method gives RESULT_ALREADY_RETURNED.
			Result Return(IArgument* pArgument) override
			{
				if (!pArgument)
					return RESULT_NULL_POINTER;
				if (Returned())
					return RESULT_ALREADY_RETURNED;
				m_pState->Return(ArgumentOf(pArgument));
				return RESULT_OK;
			}
			// Each value-building Return below makes a new engine value and goes through Append,
			// which either hands it to the state or releases it.
			Result ReturnNull() override { return Append(new CArgument()); }
			Result ReturnUndefined() override
			{
				if (Returned())
					return RESULT_ALREADY_RETURNED;
				m_pState->ReturnUndefined();
				return RESULT_OK;
			}
			Result ReturnBoolean(bool bValue) override { return Append(new CArgumentBoolean(bValue)); }
			Result ReturnString(const char* pText, size_t length) override
			{
				if (!pText)
					return RESULT_NULL_POINTER;
				return Append(new CArgumentString(pText, length));
			}
			Result ReturnStringZ(const char* szText) override
			{
				if (!szText)
					return RESULT_NULL_POINTER;
				return Append(new CArgumentString(szText));
			}
			Result ReturnInt32(int iValue) override { return Append(new CArgumentInteger(iValue)); }
			// The cast to int32 carries values above 2,147,483,647 over as negatives. For example,
			// 4,294,967,295 is returned as -1.
			Result ReturnUInt32(unsigned int uiValue) override { return Append(new CArgumentInteger((int32)uiValue)); }
			Result ReturnInt64(long iValue) override { return Append(new CArgumentLongInteger(iValue)); }
			Result ReturnUInt64(unsigned long uiValue) override { return Append(new CArgumentLongInteger((int64)uiValue)); }
			Result ReturnSingle(float fValue) override { return Append(new CArgumentFloat(fValue)); }
			Result ReturnDouble(double dValue) override { return Append(new CArgumentDouble(dValue)); }
			Result ReturnVector2D(float x, float y) override { return Append(new CArgumentVector2D(CVector2D(x, y))); }
			Result ReturnVector3D(float x, float y, float z) override { return Append(new CArgumentVector3D(CVector3D(x, y, z))); }
			Result ReturnVector4D(float, float, float, float) override
			{
				// The already-returned state is reported before the lack of a Vector4D value.
				return Returned() ? RESULT_ALREADY_RETURNED : RESULT_NOT_SUPPORTED;
			}
			Result ReturnMatrix4x4(const float* pfMatrix) override
			{
				if (!pfMatrix)
					return RESULT_NULL_POINTER;
				CMatrix4x4 mat;
				// Exactly 16 floats are read from pfMatrix, in CMatrix4x4 memory order.
				memcpy(static_cast<void*>(&mat), pfMatrix, sizeof(mat));
				return Append(new CArgumentMatrix4x4(mat));
			}
			Result ReturnObject(IBaseObject* pObject) override
			{
				if (!pObject)
					return RESULT_NULL_POINTER;
				if (Returned())
					return RESULT_ALREADY_RETURNED;
				// ObjectOf casts the view back to its engine object without a check. The state
				// decides how the object is returned to the script.
				m_pState->ReturnObject(ObjectOf(pObject));
				return RESULT_OK;
			}
			Result ReturnStream(IStream* pStream) override
			{
				if (!pStream)
					return RESULT_NULL_POINTER;
				if (Returned())
					return RESULT_ALREADY_RETURNED;
				// Made open like every stream handed to a script, so that one dropped
				// without close is reported in the log.
				Reflection::ReturnScriptStream(m_pState, StreamOf(pStream));
				return RESULT_OK;
			}

		private:
			// The view is not heap-made: its last Release changes nothing.
			void Destroy() override {}
			// The check reads the state's return list, so values returned by any means count, not
			// only those added through this view.
			bool Returned() const { return m_pState->GetReturnValue().GetCount() != 0; }
			// Appends the new value (taking it over) unless the call has a result.
			Result Append(CArgument* pValue)
			{
				// Append owns pValue whichever way it goes. It is released when the call already
				// has a result, and otherwise handed over with ReturnAndOwn.
				if (Returned())
				{
					pValue->Release();
					return RESULT_ALREADY_RETURNED;
				}
				m_pState->ReturnAndOwn(pValue);
				return RESULT_OK;
			}

			// The state is not counted. The view and the state both exist only for the duration of
			// one native call.
			CNativeState* m_pState;
			TChar* m_rgpTexts[TEXT_SLOTS];
		};

		// -------------------------------------------------------------------
		// The argument factory

		class CArgumentFactoryImpl final : public CView<IArgumentFactory>
		{
		public:
			// A factory holds no state. Each CreateInstance call makes a new factory, deleted on
			// its last Release.
			Result GetInterface(const tUUID& id, void** ppOut) override { return Serve(id, ID_ArgumentFactory, ppOut); }

			Result CreateNull(IArgument** ppOut) override { return Make(ppOut, new CArgument()); }
			Result CreateBoolean(IArgument** ppOut, bool bValue) override { return Make(ppOut, new CArgumentBoolean(bValue)); }
			Result CreateString(IArgument** ppOut, const char* pText, size_t length) override
			{
				if (!ppOut || !pText)
					return RESULT_NULL_POINTER;
				return Make(ppOut, new CArgumentString(pText, length));
			}
			Result CreateStringZ(IArgument** ppOut, const char* szText) override
			{
				if (!ppOut || !szText)
					return RESULT_NULL_POINTER;
				return Make(ppOut, new CArgumentString(szText));
			}
			Result CreateObject(IArgument** ppOut, IBaseObject* pObject) override
			{
				if (!ppOut || !pObject)
					return RESULT_NULL_POINTER;
				CBaseObject* pEngineObject = ObjectOf(pObject);
				// The engine object builds its own argument form through CreateArgument. A null
				// engine object falls back to a nil value.
				return Make(ppOut, pEngineObject ? pEngineObject->CreateArgument() : new CArgument());
			}
			Result CreateVector2D(IArgument** ppOut, float x, float y) override { return Make(ppOut, new CArgumentVector2D(CVector2D(x, y))); }
			Result CreateVector3D(IArgument** ppOut, float x, float y, float z) override
			{
				return Make(ppOut, new CArgumentVector3D(CVector3D(x, y, z)));
			}
			Result CreateVector4D(IArgument** ppOut, float, float, float, float) override
			{
				if (!ppOut)
					return RESULT_NULL_POINTER;
				*ppOut = nullptr;
				return RESULT_NOT_SUPPORTED;
			}
			Result CreateMatrix4x4(IArgument** ppOut, const float* pfMatrix) override
			{
				if (!ppOut || !pfMatrix)
					return RESULT_NULL_POINTER;
				CMatrix4x4 mat;
				memcpy(static_cast<void*>(&mat), pfMatrix, sizeof(mat));
				return Make(ppOut, new CArgumentMatrix4x4(mat));
			}
			Result CreateInt32(IArgument** ppOut, int iValue) override { return Make(ppOut, new CArgumentInteger(iValue)); }
			// As in ReturnUInt32, values above 2,147,483,647 are stored as negative 32-bit
			// integers.
			Result CreateUInt32(IArgument** ppOut, unsigned int uiValue) override { return Make(ppOut, new CArgumentInteger((int32)uiValue)); }
			Result CreateInt64(IArgument** ppOut, long iValue) override { return Make(ppOut, new CArgumentLongInteger(iValue)); }
			Result CreateUInt64(IArgument** ppOut, unsigned long uiValue) override { return Make(ppOut, new CArgumentLongInteger((int64)uiValue)); }
			Result CreateSingle(IArgument** ppOut, float fValue) override { return Make(ppOut, new CArgumentFloat(fValue)); }
			Result CreateDouble(IArgument** ppOut, double dValue) override { return Make(ppOut, new CArgumentDouble(dValue)); }
			Result CreateArray(IArgument** ppOut) override { return Make(ppOut, new CArgumentArray()); }
			Result CreateDictionary(IArgument** ppOut) override { return Make(ppOut, new CArgumentMap()); }
			// CArgument::Create builds the value from the undefined tag. A null result from it
			// becomes RESULT_CREATE_FAILED in Make.
			Result CreateUndefined(IArgument** ppOut) override { return Make(ppOut, CArgument::Create(ARGUMENT_UNDEFINED)); }
			// The inline function starts with one reference, and the CArgumentFunction takes its
			// own. The creation reference is then dropped, so the argument is the function's only
			// owner. Make does the same for the argument, leaving the module's view as the owner
			// of the whole chain.
			Result CreateFunction(IArgument** ppOut, IScripting* pScripting, ModuleNative pfnNative, void* pUser) override
			{
				if (!ppOut || !pScripting || !pfnNative)
					return RESULT_NULL_POINTER;
				InstallNativeCaller();
				CInlineFunction* pFunction = new CInlineFunction(ScriptingOf(pScripting), pfnNative, pUser);
				CArgument* pArgument = new CArgumentFunction(pFunction);
				pFunction->Release();
				return Make(ppOut, pArgument);
			}

		private:
			void Destroy() override { delete this; }
			// Hands out the view of a new value, which then holds its only reference.
			static Result Make(IArgument** ppOut, CArgument* pValue)
			{
				// A null output still takes ownership: the value is released so nothing is kept
				// alive. A null value, meaning nothing was built, gives RESULT_CREATE_FAILED with
				// *ppOut null.
				if (!ppOut)
				{
					if (pValue)
						pValue->Release();
					return RESULT_NULL_POINTER;
				}
				*ppOut = nullptr;
				if (!pValue)
					return RESULT_CREATE_FAILED;
				*ppOut = GetArgumentInterface(pValue);
				pValue->Release();
				return RESULT_OK;
			}
		};

		// -------------------------------------------------------------------
		// The registry

		// Registrations append like the registry's own: a name registered twice
		// keeps both records.

		class CReflectedClassImpl final : public CView<IReflectedClass>
		{
		public:
			// Registry classes are not counted. The view stores a plain pointer and records itself
			// in the class's m_pInterface slot, with no reference taken either way.
			explicit CReflectedClassImpl(ReflectedClass* pClass) : m_pText(nullptr), m_pClass(pClass)
			{
				pClass->m_pInterface = this;
			}
			ReflectedClass* GetClass() const { return m_pClass; }

			Result GetInterface(const tUUID& id, void** ppOut) override { return Serve(id, ID_ReflectedClass, ppOut); }
			const char* GetName() override { return m_pClass->GetName(); }
			Result Clear() override
			{
				m_pClass->Clear();
				return RESULT_OK;
			}
			// The result is RESULT_OK when the class answers IsA for the other class, and
			// RESULT_NO otherwise.
			Result IsA(IReflectedClass* pOther) override
			{
				if (!pOther)
					return RESULT_NULL_POINTER;
				return m_pClass->IsA(ClassOf(pOther)) ? RESULT_OK : RESULT_NO;
			}
			// The mask string is passed to the class as given. The native goes through
			// CallModuleNative, installed just before.
			Result RegisterConstructor(const char* szMask, ModuleNative pfnNative, void* pUser) override
			{
				if (!szMask || !pfnNative)
					return RESULT_NULL_POINTER;
				InstallNativeCaller();
				m_pClass->RegisterConstructor(szMask, pfnNative, pUser);
				return RESULT_OK;
			}
			Result RegisterClone(ModuleNative pfnNative, void* pUser) override
			{
				if (!pfnNative)
					return RESULT_NULL_POINTER;
				InstallNativeCaller();
				m_pClass->RegisterClone(pfnNative, pUser);
				return RESULT_OK;
			}
			Result RegisterMove(ModuleNative pfnNative, void* pUser) override
			{
				if (!pfnNative)
					return RESULT_NULL_POINTER;
				InstallNativeCaller();
				m_pClass->RegisterMove(pfnNative, pUser);
				return RESULT_OK;
			}
			Result RegisterToString(ModuleNative pfnNative, void* pUser) override
			{
				if (!pfnNative)
					return RESULT_NULL_POINTER;
				InstallNativeCaller();
				m_pClass->RegisterToString(pfnNative, pUser);
				return RESULT_OK;
			}
			Result RegisterFunction(const char* szName, const char* szMask, ModuleNative pfnNative, void* pUser) override
			{
				if (!szName || !szMask || !pfnNative)
					return RESULT_NULL_POINTER;
				InstallNativeCaller();
				// The ScriptFunction is a stack temporary that lasts only for this call.
				// RegisterFunction's bool result becomes RESULT_OK or RESULT_CREATE_FAILED.
				ScriptFunction function(szName, szMask, nullptr, pfnNative);
				return m_pClass->RegisterFunction(&function, pUser) ? RESULT_OK : RESULT_CREATE_FAILED;
			}
			Result AddProperty(void* pUser, const char* szName, unsigned char ucType, ModuleNative pfnGetter,
				ModuleNative pfnSetter) override
			{
				// Only the name and the getter are required. A null setter is passed on to the
				// class as it is.
				if (!szName || !pfnGetter)
					return RESULT_NULL_POINTER;
				InstallNativeCaller();
				return m_pClass->AddProperty(pUser, szName, ucType, pfnGetter, pfnSetter) ? RESULT_OK : RESULT_CREATE_FAILED;
			}

		private:
			void Destroy() override
			{
				// The slot is cleared so the next GetClassInterface call makes a new view. There
				// is no Release, because the class holds no count.
				m_pClass->m_pInterface = nullptr;
				free(m_pText);
				delete this;
			}
			TChar* m_pText;
			ReflectedClass* m_pClass;
		};

		class CReflectedNamespaceImpl final : public CView<IReflectedNamespace>
		{
		public:
			explicit CReflectedNamespaceImpl(ReflectedNamespace* pNamespace) : m_pText(nullptr), m_pNamespace(pNamespace)
			{
				// Like the class view, this records itself in the namespace's m_pInterface slot
				// without any counting.
				pNamespace->m_pInterface = this;
			}

			Result GetInterface(const tUUID& id, void** ppOut) override { return Serve(id, ID_ReflectedNamespace, ppOut); }
			Result Clear() override
			{
				m_pNamespace->Clear();
				return RESULT_OK;
			}
			// The search looks only at direct children, in order, and the first child with a
			// matching name wins. Children with a null name are skipped. No match sets the error
			// text "Namespace <name> not found." and returns RESULT_NOT_FOUND.
			Result GetNamespace(const char* szName, IReflectedNamespace** ppOut) override
			{
				if (!szName || !ppOut)
					return RESULT_NULL_POINTER;
				*ppOut = nullptr;
				for (ReflectedNamespace* pChild : m_pNamespace->m_Namespaces)
				{
					if (pChild->GetName() && strcmp(pChild->GetName(), szName) == 0)
					{
						*ppOut = GetNamespaceInterface(pChild);
						return RESULT_OK;
					}
				}
				Tavrin3D::SetError("Namespace %s not found.", szName);
				return RESULT_NOT_FOUND;
			}
			Result AddNamespace(const char* szName, IReflectedNamespace** ppOut) override
			{
				if (!szName || !ppOut)
					return RESULT_NULL_POINTER;
				// *ppOut is written even when the namespace was not made.
				// GetNamespaceInterface(nullptr) returns null, so the output is null together with
				// RESULT_CREATE_FAILED.
				ReflectedNamespace* pChild = m_pNamespace->AddNamespace(szName);
				*ppOut = GetNamespaceInterface(pChild);
				return pChild ? RESULT_OK : RESULT_CREATE_FAILED;
			}
			Result RegisterFunction(const char* szName, const char* szMask, ModuleNative pfnNative, void* pUser) override
			{
				if (!szName || !szMask || !pfnNative)
					return RESULT_NULL_POINTER;
				InstallNativeCaller();
				ScriptFunction function(szName, szMask, nullptr, pfnNative);
				return m_pNamespace->RegisterFunction(&function, pUser) ? RESULT_OK : RESULT_CREATE_FAILED;
			}
			Result AddProperty(void* pUser, const char* szName, unsigned char ucType, ModuleNative pfnGetter,
				ModuleNative pfnSetter) override
			{
				if (!szName || !pfnGetter)
					return RESULT_NULL_POINTER;
				InstallNativeCaller();
				return m_pNamespace->AddProperty(pUser, szName, ucType, pfnGetter, pfnSetter) ? RESULT_OK : RESULT_CREATE_FAILED;
			}
			Result NewClass(IReflectedClass** ppOut, const char* szName, IReflectedClass* pBase) override
			{
				if (!ppOut || !szName)
					return RESULT_NULL_POINTER;
				*ppOut = nullptr;
				// ClassOf turns a null base view into a null base class.
				ReflectedClass* pClass = m_pNamespace->NewClass(szName, ClassOf(pBase));
				if (!pClass)
					return RESULT_CREATE_FAILED;
				*ppOut = GetClassInterface(pClass);
				return RESULT_OK;
			}
			const char* GetName() override { return m_pNamespace->GetName(); }

		private:
			void Destroy() override
			{
				m_pNamespace->m_pInterface = nullptr;
				free(m_pText);
				delete this;
			}
			TChar* m_pText;
			ReflectedNamespace* m_pNamespace;
		};

		class CDefineHandlersImpl final : public CView<IDefineHandlers>
		{
		public:
			// The define table has no slot of its own, so the view registers itself in
			// g_UncachedViews. No reference is taken on the table.
			explicit CDefineHandlersImpl(CDefineHandlers* pDefines) : m_pDefines(pDefines) { g_UncachedViews[pDefines] = this; }

			Result GetInterface(const tUUID& id, void** ppOut) override { return Serve(id, ID_DefineHandlers, ppOut); }
			Result DefineSigned(const char* szName, int iValue) override
			{
				if (!szName)
					return RESULT_NULL_POINTER;
				// The name and value go to the table's Define. Int and unsigned int choose between
				// separate overloads.
				m_pDefines->Define(szName, iValue);
				return RESULT_OK;
			}
			Result DefineUnsigned(const char* szName, unsigned int uiValue) override
			{
				if (!szName)
					return RESULT_NULL_POINTER;
				m_pDefines->Define(szName, uiValue);
				return RESULT_OK;
			}

		private:
			void Destroy() override
			{
				// The map entry is erased so the next GetDefineHandlersInterface call makes a new
				// view.
				g_UncachedViews.erase(m_pDefines);
				delete this;
			}
			CDefineHandlers* m_pDefines;
		};

		class CScriptingImpl final : public CView<IScripting>
		{
		public:
			// The scripting instance is held by plain pointer. The view records itself in the
			// instance's m_pInterface slot, which GetScriptingInterface reads.
			explicit CScriptingImpl(CScripting* pScripting) : m_pScripting(pScripting) { pScripting->m_pInterface = this; }
			CScripting* GetScripting() const { return m_pScripting; }

			Result GetInterface(const tUUID& id, void** ppOut) override { return Serve(id, ID_Scripting, ppOut); }
			Result GetGlobal(IReflectedNamespace** ppOut) override
			{
				if (!ppOut)
					return RESULT_NULL_POINTER;
				*ppOut = GetNamespaceInterface(&m_pScripting->m_Global);
				return RESULT_OK;
			}
			Result CollectGarbage() override
			{
				m_pScripting->CollectGarbage();
				return RESULT_OK;
			}
			Result GetDefineHandlers(IDefineHandlers** ppOut) override
			{
				if (!ppOut)
					return RESULT_NULL_POINTER;
				*ppOut = GetDefineHandlersInterface(m_pScripting->m_pDefineHandlers);
				return *ppOut ? RESULT_OK : RESULT_NOT_FOUND;
			}

		private:
			void Destroy() override
			{
				m_pScripting->m_pInterface = nullptr;
				delete this;
			}
			CScripting* m_pScripting;
		};

		// -------------------------------------------------------------------
		// The module interface

		class CModuleInterfaceImpl final : public CView<IModuleInterface>
		{
		public:
			// m_pNamespace stays null until SetInternalName succeeds. m_bError stays 0 until the
			// module calls SetError.
			explicit CModuleInterfaceImpl(CScripting* pScripting) : m_pScripting(pScripting), m_pNamespace(nullptr), m_bError(0) {}

			// The flag is set by SetError and is not cleared anywhere in this file.
			bool HasError() const { return m_bError != 0; }

			Result GetInterface(const tUUID& id, void** ppOut) override { return Serve(id, ID_ModuleInterface, ppOut); }
			// The host's compiled API constants are written into both outputs.
			Result GetAPIVersion(unsigned& uiMajor, unsigned& uiMinor) override
			{
				uiMajor = API_VERSION_MAJOR;
				uiMinor = API_VERSION_MINOR;
				return RESULT_NO;
			}
			// Each factory request makes a new factory with count 1. A base-object request drops
			// the new object's creation reference once the view holds its own, so the view owns
			// the object. Other identifiers give RESULT_NOT_FOUND and leave *ppOut untouched.
			Result CreateInstance(const tUUID& id, void** ppOut) override
			{
				if (!ppOut)
					return RESULT_NULL_POINTER;
				if (id == ID_ArgumentFactory)
				{
					*ppOut = static_cast<IArgumentFactory*>(new CArgumentFactoryImpl());
					return RESULT_OK;
				}
				if (id == ID_BaseObject)
				{
					CBaseObject* pObject = new CBaseObject();
					*ppOut = GetBaseObjectInterface(pObject);
					pObject->Release();
					return RESULT_OK;
				}
				return RESULT_NOT_FOUND;
			}
			// GetScriptingInterface reuses the instance's cached view when there is one, adding a
			// reference.
			Result GetScripting(IScripting** ppOut) override
			{
				if (!ppOut)
					return RESULT_NULL_POINTER;
				*ppOut = GetScriptingInterface(m_pScripting);
				return RESULT_OK;
			}
			// SetInternalName must have succeeded first. Before that, the call sets the error text
			// and returns RESULT_FAILED without setting the error flag.
			Result GetNamespace(IReflectedNamespace** ppOut) override
			{
				if (!ppOut)
					return RESULT_NULL_POINTER;
				*ppOut = nullptr;
				if (!m_pNamespace)
				{
					// The text only: a failed look-up is not the module giving up
					// its registration.
					Tavrin3D::SetError("Module not registered");
					return RESULT_FAILED;
				}
				*ppOut = GetNamespaceInterface(m_pNamespace);
				return RESULT_OK;
			}
			// A module registers once per interface: a second call fails with "Module already
			// registered". A scripting instance without m_pModule gives RESULT_CREATE_FAILED.
			// Otherwise the new child namespace of m_pModule becomes the module's namespace.
			Result SetInternalName(const char* szName) override
			{
				if (!szName)
					return RESULT_NULL_POINTER;
				if (m_pNamespace)
				{
					Tavrin3D::SetError("Module already registered");
					return RESULT_FAILED;
				}
				if (!m_pScripting->m_pModule)
					return RESULT_CREATE_FAILED;
				m_pNamespace = m_pScripting->m_pModule->AddNamespace(szName);
				return m_pNamespace ? RESULT_OK : RESULT_CREATE_FAILED;
			}
			// The valid levels run from 0 to LOGTYPE_CRITICAL, and anything higher is
			// RESULT_OUT_OF_RANGE. The text is logged through "%s", so percent signs in it are
			// printed as they are.
			Result Log(unsigned uiLevel, const char* szText) override
			{
				if (!szText)
					return RESULT_NULL_POINTER;
				if (uiLevel > LOGTYPE_CRITICAL)
					return RESULT_OUT_OF_RANGE;
				Context::LogMessage((eLogType)uiLevel, "%s", szText);
				return RESULT_OK;
			}
			// A null text is recorded as an empty message. The flag this sets is what
			// ModuleInterfaceHasError reports.
			Result SetError(const char* szText) override
			{
				Tavrin3D::SetError("%s", szText ? szText : "");
				m_bError = 1;
				return RESULT_NO;
			}
			// g_szError is copied into one static 1024-character buffer, so a longer error is cut
			// at 1023 characters. Every module interface shares this buffer, and the next GetError
			// call overwrites it.
			const char* GetError() override
			{
				static TChar s_szError[1024];
				_strlcpy(s_szError, g_szError, sizeof(s_szError));
				return s_szError;
			}

		private:
			void Destroy() override { delete this; }

			CScripting* m_pScripting;
			ReflectedNamespace* m_pNamespace;
			uint8 m_bError;
		};

		// -------------------------------------------------------------------
		// Finding and making views

		template<class TImpl, class TObject>
		TImpl* UncachedView(TObject* pObject)
		{
			// g_UncachedViews maps an engine object's address to its single live view of the kind
			// registered at that address. A hit is cast back to TImpl and given a reference. A
			// miss makes a view that registers itself with count 1. Either way the caller receives
			// one reference.
			auto it = g_UncachedViews.find(pObject);
			if (it == g_UncachedViews.end())
				return new TImpl(pObject);
			TImpl* pView = static_cast<TImpl*>(it->second);
			pView->AddRef();
			return pView;
		}

		IStream* GetStreamInterface(Stream* pStream)
		{
			// A null stream gives a null view, so callers need no separate null check.
			return pStream ? UncachedView<CStreamImpl>(pStream) : nullptr;
		}
		IFunction* GetFunctionInterface(CFunction* pFunction)
		{
			return pFunction ? UncachedView<CFunctionImpl>(pFunction) : nullptr;
		}
		IDefineHandlers* GetDefineHandlersInterface(CDefineHandlers* pDefines)
		{
			return pDefines ? UncachedView<CDefineHandlersImpl>(pDefines) : nullptr;
		}
		IArray* GetArrayInterface(CArgumentArray* pArray)
		{
			if (!pArray)
				return nullptr;
			// A cached view is reused with a reference added. Otherwise the new view caches
			// itself, so repeated calls on one array return the same pointer.
			if (IArray* pView = pArray->GetCachedArrayInterface())
			{
				pView->AddRef();
				return pView;
			}
			return new CArrayImpl(pArray);
		}
		IDictionary* GetDictionaryInterface(CArgumentMap* pMap)
		{
			if (!pMap)
				return nullptr;
			if (IDictionary* pView = pMap->GetCachedDictionaryInterface())
			{
				pView->AddRef();
				return pView;
			}
			return new CDictionaryImpl(pMap);
		}
		// pScripting must not be null: this function reads m_pInterface before any check.
		IScripting* GetScriptingInterface(CScripting* pScripting)
		{
			if (IScripting* pView = pScripting->m_pInterface)
			{
				pView->AddRef();
				return pView;
			}
			return new CScriptingImpl(pScripting);
		}

		// These casts are sound only for views this file made. ClassOf is the only one that maps
		// null to null.
		CArgument* ArgumentOf(IArgument* pView) { return static_cast<CArgumentImpl*>(pView)->GetArgument(); }
		CArgumentArray* ArrayOf(IArray* pView) { return static_cast<CArrayImpl*>(pView)->GetArray(); }
		CBaseObject* ObjectOf(IBaseObject* pView) { return static_cast<CBaseObjectImpl*>(pView)->GetObject(); }
		Stream* StreamOf(IStream* pView) { return static_cast<CStreamImpl*>(pView)->GetStream(); }
		ReflectedClass* ClassOf(IReflectedClass* pView) { return pView ? static_cast<CReflectedClassImpl*>(pView)->GetClass() : nullptr; }
		CScripting* ScriptingOf(IScripting* pView) { return static_cast<CScriptingImpl*>(pView)->GetScripting(); }
	}

	// The native caller is installed before any module code can run. The caller owns the returned
	// interface, which starts with count 1.
	IModuleInterface* CreateModuleInterface(CScripting* pScripting)
	{
		InstallNativeCaller();
		return new CModuleInterfaceImpl(pScripting);
	}

	// pInterface must come from CreateModuleInterface, because the cast to CModuleInterfaceImpl is
	// not checked.
	bool ModuleInterfaceHasError(IModuleInterface* pInterface)
	{
		return static_cast<CModuleInterfaceImpl*>(pInterface)->HasError();
	}

	// A cached view is reused with one more reference. Otherwise a new view is made that caches
	// itself. For example, two calls for the same argument return the same pointer with the count
	// at 2, and each caller releases once.
	IArgument* GetArgumentInterface(CArgument* pArgument)
	{
		if (!pArgument)
			return nullptr;
		if (IArgument* pView = pArgument->GetCachedArgumentInterface())
		{
			pView->AddRef();
			return pView;
		}
		return new CArgumentImpl(pArgument);
	}

	// This is the same reuse-or-create rule, using the object's cached base-object slot.
	IBaseObject* GetBaseObjectInterface(CBaseObject* pObject)
	{
		if (!pObject)
			return nullptr;
		if (IBaseObject* pView = pObject->GetCachedBaseObjectInterface())
		{
			pView->AddRef();
			return pView;
		}
		return new CBaseObjectImpl(pObject);
	}

	// The namespace's m_pInterface slot serves as the cache. Registry namespaces themselves are
	// not counted.
	IReflectedNamespace* GetNamespaceInterface(ReflectedNamespace* pNamespace)
	{
		if (!pNamespace)
			return nullptr;
		if (IReflectedNamespace* pView = pNamespace->m_pInterface)
		{
			pView->AddRef();
			return pView;
		}
		return new CReflectedNamespaceImpl(pNamespace);
	}

	// The class view cache follows the same pattern as namespaces, through
	// ReflectedClass::m_pInterface.
	IReflectedClass* GetClassInterface(ReflectedClass* pClass)
	{
		if (!pClass)
			return nullptr;
		if (IReflectedClass* pView = pClass->m_pInterface)
		{
			pView->AddRef();
			return pView;
		}
		return new CReflectedClassImpl(pClass);
	}

	// The state view lives on this stack frame only for the duration of the native call. Its
	// destructor runs at return whatever count the module left, so a module must not keep the view
	// after returning. The native's bool becomes the call's result.
	bool CallModuleNative(ModuleNativeFunction pfnNative, CNativeState* pState, int argc, void* pUser)
	{
		CNativeStateImpl view(pState);
		return pfnNative(&view, argc, pUser);
	}
}
