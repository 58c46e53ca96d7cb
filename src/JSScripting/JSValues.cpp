// Values between JavaScript and the engine: reflected classes with their
// prototypes and constructors, namespace objects, object wrappers, native
// calls, and the engine's handles on JavaScript functions and objects.
#include "JSScripting/JSScripting.h"
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>
#include <jsfriendapi.h>
#include <mozilla/FloatingPoint.h>
#include <js/Array.h>
#include <js/MemoryFunctions.h>
#include <js/ArrayBuffer.h>
#include <js/CallAndConstruct.h>
#include <js/CharacterEncoding.h>
#include <js/Conversions.h>
#include <js/experimental/JitInfo.h>
#include <js/Object.h>
#include <js/shadow/Object.h>
#include <js/PropertyDescriptor.h>
#include <js/PropertyAndElement.h>
#include <js/String.h>
#include <js/Wrapper.h>
#include "Engine/TavrinScriptValues.h"
#include "Engine/TavrinString.h"

namespace Tavrin3D
{
	const char* GetASCIIChars(const JS::AutoCheckCannotGC& nogc, JSLinearString* pLinear, size_t& length)
	{
		if (!JS::LinearStringHasLatin1Chars(pLinear))
			return nullptr;
		const JS::Latin1Char* pChars = JS::GetLatin1LinearStringChars(nogc, pLinear);
		length = JS::GetLinearStringLength(pLinear);
		JS::Latin1Char high = 0;
		for (size_t i = 0; i < length; i++)
			high |= pChars[i];
		return high < 0x80 ? reinterpret_cast<const char*>(pChars) : nullptr;
	}

	int CJSReferenceable::m_iUserDataCount = 0;

	void JSFinaliseWrapper(JS::GCContext*, JSObject* pObject);

	namespace
	{
		// Arrays longer than this are refused: reading them would stall the server.
		const uint32_t MAX_ARRAY_LENGTH = 0x100000;
		const char* const g_szNestingError = "array is cyclic or nested too deeply";
		// What an engine object behind a JavaScript object takes, roughly, with its wrapper.
		const size_t WRAPPED_OBJECT_BYTES = 256;
		// The reserved slots of the JavaScript object of an engine object (or of
		// a prototype): its wrapper, and the engine object itself, which the
		// typed property accessors read without going through the wrapper.
		enum { WRAPPER_SLOT = 0, OBJECT_SLOT = 1, WRAPPER_SLOTS = 2 };

		bool MethodAddProperty(JSContext* cx, JS::HandleObject object, JS::HandleId id, JS::HandleValue);

		JSClassOps MakeWrapperOps()
		{
			JSClassOps ops = {};
			ops.addProperty = MethodAddProperty;
			ops.finalize = JSFinaliseWrapper;
			return ops;
		}
		const JSClassOps g_WrapperOps = MakeWrapperOps();

		// Holds one count of an engine function for the JavaScript function that calls it.
		void FinaliseFunctionHolder(JS::GCContext*, JSObject* pObject);
		JSClassOps MakeHolderOps()
		{
			JSClassOps ops = {};
			ops.finalize = FinaliseFunctionHolder;
			return ops;
		}
		const JSClassOps g_HolderOps = MakeHolderOps();
		const JSClass g_HolderClass = {"EngineFunction", JSCLASS_HAS_RESERVED_SLOTS(1) | JSCLASS_FOREGROUND_FINALIZE, &g_HolderOps, nullptr, nullptr, nullptr};

		// A namespace of the engine (reserved slot 0) in a resource's realm: an
		// ordinary object that gets its classes' constructors when first named.
		JSClassOps MakeNamespaceOps()
		{
			JSClassOps ops = {};
			ops.resolve = ResolveConstructor;
			ops.mayResolve = MayResolveConstructor;
			ops.enumerate = ResolveConstructors;
			return ops;
		}
		const JSClassOps g_NamespaceOps = MakeNamespaceOps();
		const JSClass g_NamespaceClass = {"Object", JSCLASS_HAS_RESERVED_SLOTS(1), &g_NamespaceOps, nullptr, nullptr, nullptr};

		void FinaliseFunctionHolder(JS::GCContext*, JSObject* pObject)
		{
			// Given back once the collection is over: it may be the last count.
			if (CFunction* pFunction = JS::GetMaybePtrFromReservedSlot<CFunction>(pObject, 0))
				CJSScripting::QueueRelease(pFunction);
		}

		std::string IdText(JSContext* cx, JS::HandleId id)
		{
			if (id.isInt())
				return std::to_string(id.toInt());
			if (id.isString())
			{
				JS::RootedValue value(cx, JS::StringValue(id.toString()));
				std::string text;
				if (JSUtil::ToString(cx, value, text))
					return text;
				JS_ClearPendingException(cx);
			}
			return "Symbol()";
		}

		bool MethodAddProperty(JSContext* cx, JS::HandleObject object, JS::HandleId id, JS::HandleValue)
		{
			CJSReferenceable* pWrapper = JS::GetMaybePtrFromReservedSlot<CJSReferenceable>(object, WRAPPER_SLOT);
			if (!pWrapper || !pWrapper->IsSealed())
				return true;
			std::string name = IdText(cx, id);
			JS_ReportErrorUTF8(cx, "can't define property \"%s\": Object is not extensible", name.c_str());
			return false;
		}

		CJSScriptingClass* GetClassBlock(ReflectedClass* pClass)
		{
			void** ppData = pClass ? pClass->m_UserData.GetUserData(CJSScripting::VM_ID) : nullptr;
			return ppData ? static_cast<CJSScriptingClass*>(*ppData) : nullptr;
		}

		void DestroyClassBlock(void** ppData)
		{
			CJSScriptingClass* pClass = static_cast<CJSScriptingClass*>(*ppData);
			*ppData = nullptr;
			delete pClass;
		}

		bool FreezeIfObject(JSContext* cx, JSObject* pObject)
		{
			if (!pObject)
				return true;
			JS::RootedObject object(cx, pObject);
			return JS_FreezeObject(cx, object);
		}

		JSFunction* NewNative(JSContext* cx, JSNative pfnNative, unsigned nargs, const char* szName,
			const ScriptFunction* pFunction, void* pUser)
		{
			JSFunction* pNew = js::NewFunctionWithReserved(cx, pfnNative, nargs, 0, szName);
			if (!pNew)
				return nullptr;
			JSObject* pObject = JS_GetFunctionObject(pNew);
			js::SetFunctionNativeReserved(pObject, 0, JS::PrivateValue(const_cast<ScriptFunction*>(pFunction)));
			js::SetFunctionNativeReserved(pObject, 1, JS::PrivateValue(pUser));
			return pNew;
		}

		// The user pointer of a native: a plain pointer, or the engine function its holder keeps.
		void* NativeUser(const JS::Value& value)
		{
			if (value.isObject())
				return JS::GetMaybePtrFromReservedSlot<void>(&value.toObject(), 0);
			return value.isUndefined() ? nullptr : value.toPrivate();
		}

		// Vec2, Vec3 and Matrix4x4 objects hold their components in reserved
		// slots (no engine object, no wrapper, no finaliser: a value read in a
		// loop is an ordinary short-lived object). The first slot tells whether
		// the object is sealed (scripts cannot add properties to it), as engine
		// objects are; an object of a script class extending one is not.
		enum { VALUE_SEALED_SLOT = 0, VALUE_FIRST_COMPONENT = 1 };

		bool MethodAddValueProperty(JSContext* cx, JS::HandleObject object, JS::HandleId id, JS::HandleValue);

		JSClassOps MakeValueOps()
		{
			JSClassOps ops = {};
			ops.addProperty = MethodAddValueProperty;
			return ops;
		}
		const JSClassOps g_ValueOps = MakeValueOps();
		const JSClass g_rgValueClasses[VALUE_KINDS] = {
			{"", 0, nullptr, nullptr, nullptr, nullptr},
			{"Vec2", JSCLASS_HAS_RESERVED_SLOTS(VALUE_FIRST_COMPONENT + 2), &g_ValueOps, nullptr, nullptr, nullptr},
			{"Vec3", JSCLASS_HAS_RESERVED_SLOTS(VALUE_FIRST_COMPONENT + 3), &g_ValueOps, nullptr, nullptr, nullptr},
			{"Matrix4x4", JSCLASS_HAS_RESERVED_SLOTS(VALUE_FIRST_COMPONENT + 16), &g_ValueOps, nullptr, nullptr, nullptr},
		};

		// The kind of a value object (not seen through a wrapper); VALUE_NONE for any other object.
		eValueKind ValueKindOf(JSObject* pObject)
		{
			const JSClass* pClass = JS::GetClass(pObject);
			if (pClass->cOps != &g_ValueOps)
				return VALUE_NONE;
			return static_cast<eValueKind>(pClass - g_rgValueClasses);
		}

		// The first of a value object's count components when they are its
		// fixed slots, as they are as a rule (found with one look at its
		// shape, not one per slot); null when they are not.
		inline JS::Value* FixedComponents(JSObject* pObject, size_t count)
		{
			JS::shadow::Object* pShadow = reinterpret_cast<JS::shadow::Object*>(pObject);
			if (__builtin_expect(pShadow->numFixedSlots() < VALUE_FIRST_COMPONENT + count, 0))
				return nullptr;
			return pShadow->fixedSlots() + VALUE_FIRST_COMPONENT;
		}

		inline void ReadComponents(JSObject* pObject, size_t count, float* pfComponents)
		{
			if (const JS::Value* pComponents = FixedComponents(pObject, count))
			{
				for (size_t i = 0; i < count; i++)
					pfComponents[i] = (float)pComponents[i].toNumber();
				return;
			}
			for (size_t i = 0; i < count; i++)
				pfComponents[i] = (float)JS::GetReservedSlot(pObject, VALUE_FIRST_COMPONENT + i).toNumber();
		}

		// The component slots hold numbers only (undefined before the first
		// write), none of them a GC thing: a component is stored as
		// JS::SetReservedSlot stores such a value (no barrier).
		inline void WriteComponents(JSObject* pObject, size_t count, const float* pfComponents)
		{
			if (JS::Value* pComponents = FixedComponents(pObject, count))
			{
				for (size_t i = 0; i < count; i++)
					pComponents[i] = JS::CanonicalizedDoubleValue((double)pfComponents[i]);
				return;
			}
			for (size_t i = 0; i < count; i++)
				JS::SetReservedSlot(pObject, VALUE_FIRST_COMPONENT + i, JS::CanonicalizedDoubleValue((double)pfComponents[i]));
		}

		void ReadValue(JSObject* pObject, eValueKind kind, float* pfComponents)
		{
			ReadComponents(pObject, ScriptValues::GetComponentCount(kind), pfComponents);
		}

		void WriteValue(JSObject* pObject, eValueKind kind, const float* pfComponents)
		{
			WriteComponents(pObject, ScriptValues::GetComponentCount(kind), pfComponents);
		}

		// The object a cross-compartment wrapper stands for, or the object itself
		// (most objects a script hands over are its own: the call is saved).
		inline JSObject* Unwrapped(JSObject* pObject)
		{
			return js::IsProxy(pObject) ? js::UncheckedUnwrap(pObject) : pObject;
		}

		// The kind and components of a value object, also seen through a
		// wrapper; VALUE_NONE for any other value.
		eValueKind ReadValueObject(JS::HandleValue value, float* pfComponents)
		{
			if (!value.isObject())
				return VALUE_NONE;
			JSObject* pObject = Unwrapped(&value.toObject());
			eValueKind kind = ValueKindOf(pObject);
			if (kind != VALUE_NONE)
				ReadValue(pObject, kind, pfComponents);
			return kind;
		}

		bool MethodAddValueProperty(JSContext* cx, JS::HandleObject object, JS::HandleId id, JS::HandleValue)
		{
			if (!JS::GetReservedSlot(object, VALUE_SEALED_SLOT).isTrue())
				return true;
			std::string name = IdText(cx, id);
			JS_ReportErrorUTF8(cx, "can't define property \"%s\": Object is not extensible", name.c_str());
			return false;
		}

		// A new sealed value object of the kind, its components still to be
		// written, made in the current realm with its prototype of the class;
		// null (with an exception or none) when it cannot be made.
		JSObject* AllocateValueObject(CJSScripting* pVM, eValueKind kind)
		{
			JSObject* pPrototype = pVM->GetValuePrototype(kind);
			if (!pPrototype)
				return nullptr;
			JSContext* cx = pVM->GetContext();
			JS::RootedObject prototype(cx, pPrototype);
			JSObject* pObject = JS_NewObjectWithGivenProto(cx, &g_rgValueClasses[kind], prototype);
			if (pObject)
				JS::SetReservedSlot(pObject, VALUE_SEALED_SLOT, JS::TrueValue());
			return pObject;
		}

		// The same holding the components.
		JSObject* NewValueObject(CJSScripting* pVM, eValueKind kind, const float* pfComponents)
		{
			JSObject* pObject = AllocateValueObject(pVM, kind);
			if (pObject)
				WriteValue(pObject, kind, pfComponents);
			return pObject;
		}

		// A new Vec3 holding the vector (the components written in place: a
		// typed read makes one each time).
		JSObject* NewVector3Object(CJSScripting* pVM, const CVector3D& vec)
		{
			JSObject* pObject = AllocateValueObject(pVM, VALUE_VECTOR3D);
			if (!pObject)
				return nullptr;
			const float rgfComponents[3] = {vec.x, vec.y, vec.z};
			WriteComponents(pObject, 3, rgfComponents);
			return pObject;
		}

		// A vector or matrix value arrives as a Vec2, Vec3 or Matrix4x4 object
		// (undefined when the class is missing).
		bool MakeValueObject(CJSScripting* pVM, const CArgument* pArgument, JS::MutableHandleValue value)
		{
			float rgfComponents[ScriptValues::MAX_COMPONENTS];
			eValueKind kind = ScriptValues::ReadArgument(pArgument, rgfComponents);
			JSObject* pObject = kind != VALUE_NONE ? NewValueObject(pVM, kind, rgfComponents) : nullptr;
			if (pObject)
				value.setObject(*pObject);
			else
				value.setUndefined();
			return pObject || !JS_IsExceptionPending(pVM->GetContext());
		}

		bool MakeString(JSContext* cx, const char* pText, size_t length, JS::MutableHandleValue value)
		{
			JSString* pString = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(pText, length));
			if (!pString)
			{
				// Text that is not valid UTF-8 arrives byte for byte.
				JS_ClearPendingException(cx);
				pString = JS_NewStringCopyN(cx, pText, length);
			}
			if (!pString)
				return false;
			value.setString(pString);
			return true;
		}

		// 64-bit integers are numbers like every other (doubles; beyond 2^53 the
		// nearest double), so scripts can compute with them.
		bool MakeLong(int64 iValue, JS::MutableHandleValue value)
		{
			value.setNumber((double)iValue);
			return true;
		}

		// One conversion of an engine value to JavaScript: what each container
		// and long string of it was made into (so a part shared in the engine
		// is shared in JavaScript too, and made once), and its cost.
		struct tToJS
		{
			explicit tToJS(CJSScripting* pVM)
				: m_Made(pVM->GetContext()), m_Cost(CJSScripting::IsConversionOutOfTime, pVM)
			{
			}
			JS::RootedValueVector m_Made;
			std::unordered_map<const CArgument*, size_t> m_Index;
			CValueConversion m_Cost;

			// What the part was made into before; false when it was not.
			bool Find(const CArgument* pPart, JS::MutableHandleValue value) const
			{
				auto found = m_Index.find(pPart);
				if (found == m_Index.end())
					return false;
				value.set(m_Made[found->second]);
				return true;
			}
			bool Note(const CArgument* pPart, JS::HandleValue value)
			{
				if (!m_Made.append(value))
					return false;
				m_Index.emplace(pPart, m_Made.length() - 1);
				return true;
			}
		};

		bool ToJS(CJSScripting* pVM, const CArgument* pArgument, JS::MutableHandleValue value, bool bReturn, uint32 iDepth,
			tToJS* pMade);

		// The values that need neither the context nor an allocation (nothing
		// for undefined, nil, booleans and numbers other than long integers),
		// read where they are; false for every other value, which ToJS converts.
		inline bool PlainToJS(const CArgument* pArgument, JS::MutableHandleValue value)
		{
			if (!pArgument)
			{
				value.setUndefined();
				return true;
			}
			switch (pArgument->GetType())
			{
			case ARGUMENT_NIL:
				value.setNull();
				return true;
			case ARGUMENT_BOOLEAN:
				value.setBoolean(static_cast<const CArgumentBoolean*>(pArgument)->GetValue());
				return true;
			case ARGUMENT_INTEGER:
				value.setInt32(static_cast<const CArgumentInteger*>(pArgument)->GetValue());
				return true;
			// A NaN keeps whatever bits it came with (a file read, another
			// language): JavaScript would take some of them for a pointer.
			case ARGUMENT_FLOAT:
				value.setNumber(JS::CanonicalizeNaN((double)static_cast<const CArgumentFloat*>(pArgument)->GetValue()));
				return true;
			case ARGUMENT_DOUBLE:
				value.setNumber(JS::CanonicalizeNaN(static_cast<const CArgumentDouble*>(pArgument)->GetValue()));
				return true;
			default:
				return false;
			}
		}

		// False once the conversion is refused (with the exception) or past its
		// call's time (the call is being stopped: no exception).
		bool Spend(JSContext* cx, CValueConversion& cost, size_t bytes = 0)
		{
			if (cost.Spend(bytes))
				return true;
			if (cost.GetRefusal() && !JS_IsExceptionPending(cx))
				JS_ReportErrorUTF8(cx, "%s", cost.GetRefusal());
			return false;
		}

		bool ContainerToJS(CJSScripting* pVM, const CArgument* pArgument, JS::MutableHandleValue value, uint32 iDepth,
			tToJS& made)
		{
			JSContext* cx = pVM->GetContext();
			if (iDepth > MAX_ARGUMENT_DEPTH)
			{
				value.setUndefined();
				return true;
			}
			if (made.Find(pArgument, value))
				return true;
			if (pArgument->GetType() == ARGUMENT_ARRAY)
			{
				const CArgumentArray* pArray = static_cast<const CArgumentArray*>(pArgument);
				JS::RootedObject array(cx, JS::NewArrayObject(cx, 0));
				if (!array)
					return false;
				value.setObject(*array);
				if (!made.Note(pArgument, value))
					return false;
				JS::RootedValue element(cx);
				for (size_t i = 0; i < pArray->GetCount(); i++)
				{
					if (!Spend(cx, made.m_Cost) || !ToJS(pVM, pArray->Get(i), &element, false, iDepth + 1, &made)
						|| !JS_SetElement(cx, array, (uint32_t)i, element))
						return false;
				}
				return true;
			}
			const CArgumentMap* pMap = static_cast<const CArgumentMap*>(pArgument);
			JS::RootedObject object(cx, JS_NewPlainObject(cx));
			if (!object)
				return false;
			value.setObject(*object);
			if (!made.Note(pArgument, value))
				return false;
			JS::RootedValue element(cx);
			for (const auto& entry : *pMap)
			{
				JS::RootedValue key(cx);
				if (!Spend(cx, made.m_Cost) || !MakeString(cx, entry.first.data(), entry.first.size(), &key))
					return false;
				JS::RootedId id(cx);
				if (!JS_ValueToId(cx, key, &id) || !ToJS(pVM, entry.second, &element, false, iDepth + 1, &made)
					|| !JS_DefinePropertyById(cx, object, id, element, JSPROP_ENUMERATE))
					return false;
			}
			return true;
		}

		// An engine argument as a JavaScript value. bReturn selects the table of
		// native results (objects that are none give null, matrices, value tags).
		bool ToJS(CJSScripting* pVM, const CArgument* pArgument, JS::MutableHandleValue value, bool bReturn, uint32 iDepth,
			tToJS* pMade)
		{
			if (PlainToJS(pArgument, value))
				return true;
			JSContext* cx = pVM->GetContext();
			switch (pArgument->GetType())
			{
			case ARGUMENT_LONGINTEGER:
				return MakeLong(static_cast<const CArgumentLongInteger*>(pArgument)->GetValue(), value);
			case ARGUMENT_STRING:
			{
				const CArgumentString* pString = static_cast<const CArgumentString*>(pArgument);
				const char* pText = pString->GetString();
				size_t length = strnlen(pText, pString->GetLength());
				// A long string met again in the value is the same string.
				bool bShared = pMade && length >= CValueConversion::SHARED_LENGTH;
				if (bShared && pMade->Find(pArgument, value))
					return true;
				return MakeString(cx, pText, length, value) && (!bShared || pMade->Note(pArgument, value));
			}
			case ARGUMENT_OBJECT:
			case ARGUMENT_NETOBJECT:
			{
				// A Vec2, Vec3 or Matrix4x4 object arrives as a value holding its components.
				CBaseObject* pEngineObject = static_cast<const CArgumentObject*>(pArgument)->GetObject();
				float rgfComponents[ScriptValues::MAX_COMPONENTS];
				eValueKind kind = ScriptValues::ReadObject(pVM->GetScripting(), pEngineObject, rgfComponents);
				if (kind != VALUE_NONE && (kind != VALUE_MATRIX4X4 || bReturn))
				{
					JSObject* pValue = NewValueObject(pVM, kind, rgfComponents);
					if (pValue)
						value.setObject(*pValue);
					else
						value.setUndefined();
					return pValue || !JS_IsExceptionPending(cx);
				}
				JSObject* pObject = JSUtil::Return(pVM, pEngineObject);
				if (pObject)
					value.setObject(*pObject);
				else if (bReturn)
					value.setNull();
				else
					value.setUndefined();
				return true;
			}
			case ARGUMENT_VECTOR2D:
			case ARGUMENT_VECTOR3D:
				return MakeValueObject(pVM, pArgument, value);
			case ARGUMENT_MATRIX4X4:
				if (!bReturn)
				{
					value.setUndefined();
					return true;
				}
				return MakeValueObject(pVM, pArgument, value);
			case ARGUMENT_JSVALUE:
			{
				JS::RootedObject object(cx, bReturn ? nullptr : static_cast<const CArgumentJSValue*>(pArgument)->GetObject());
				if (!object)
				{
					value.setNull();
					if (!bReturn)
						value.setUndefined();
					return true;
				}
				// An object of another resource's realm arrives as a copy (one
				// copy for all the places the value holds it).
				if (JS::GetCompartment(object) != js::GetContextCompartment(cx))
				{
					if (pMade && pMade->Find(pArgument, value))
						return true;
					return JSUtil::CopyValue(pVM, object, value) && (!pMade || pMade->Note(pArgument, value));
				}
				value.setObject(*object);
				return true;
			}
			case ARGUMENT_ARRAY:
			case ARGUMENT_MAP:
			{
				if (pMade)
					return ContainerToJS(pVM, pArgument, value, iDepth, *pMade);
				tToJS made(pVM);
				return ContainerToJS(pVM, pArgument, value, iDepth, made);
			}
			case ARGUMENT_FUNCTION:
			{
				CFunction* pFunction = static_cast<const CArgumentFunction*>(pArgument)->GetFunction();
				if (!pFunction)
				{
					value.setUndefined();
					return true;
				}
				JS::RootedObject holder(cx, JS_NewObject(cx, &g_HolderClass));
				if (!holder)
					return false;
				pFunction->AddRef();
				JS::SetReservedSlot(holder, 0, JS::PrivateValue(pFunction));
				JSFunction* pNew = NewNative(cx, MethodFunctionStatic, 0, "", &pVM->GetCallbackFunction(), nullptr);
				if (!pNew)
					return false;
				JSObject* pObject = JS_GetFunctionObject(pNew);
				js::SetFunctionNativeReserved(pObject, 1, JS::ObjectValue(*holder));
				value.setObject(*pObject);
				return true;
			}
			case ARGUMENT_BYTES:
			{
				const CArgumentBytes* pBytes = static_cast<const CArgumentBytes*>(pArgument);
				JS::RootedObject buffer(cx, JS::NewArrayBuffer(cx, pBytes->GetLength()));
				if (!buffer)
					return false;
				if (pBytes->GetLength())
				{
					JS::AutoCheckCannotGC nogc;
					bool bShared = false;
					uint8_t* pData = JS::GetArrayBufferData(buffer, &bShared, nogc);
					if (pData)
						memcpy(pData, pBytes->GetData(), pBytes->GetLength());
				}
				value.setObject(*buffer);
				return true;
			}
			case ARGUMENT_UNDEFINED:
				value.setUndefined();
				return true;
			default:
				if (bReturn)
					value.setNull();
				else
					value.setUndefined();
				return true;
			}
		}

		// One conversion of a JavaScript value to the engine: the arrays being
		// converted (outermost first), what each array, object and long string
		// met was made into (so a part met again is shared, not made again), and
		// its cost. A part is known by its address when met, and checked against
		// its rooted copy, whose address a moving collection keeps up to date:
		// a part that moved is made again, never taken for another.
		struct tConversion
		{
			explicit tConversion(CJSScripting* pVM)
				: m_Parts(pVM->GetContext()), m_Cost(CJSScripting::IsConversionOutOfTime, pVM)
			{
			}
			~tConversion()
			{
				for (auto& made : m_Made)
					made.second.m_pArgument->Release();
			}
			tConversion(const tConversion&) = delete;
			tConversion& operator=(const tConversion&) = delete;

			// What the part was made into, with a new reference; null when it was not.
			CArgument* Find(const JS::Value& part) const
			{
				auto found = m_Made.find(part.toGCThing());
				if (found == m_Made.end() || m_Parts[found->second.m_uiIndex] != part)
					return nullptr;
				found->second.m_pArgument->AddRef();
				return found->second.m_pArgument;
			}
			void Note(JS::HandleValue part, CArgument* pArgument)
			{
				if (!m_Parts.append(part))
					return;
				pArgument->AddRef();
				tMade& made = m_Made[part.toGCThing()];
				if (made.m_pArgument)
					made.m_pArgument->Release();
				made = tMade{m_Parts.length() - 1, pArgument};
			}

			struct tMade
			{
				size_t m_uiIndex;
				CArgument* m_pArgument;
			};
			std::vector<JSObject*> m_Path;
			JS::RootedValueVector m_Parts;
			std::unordered_map<const void*, tMade> m_Made;
			CValueConversion m_Cost;
		};

		CArgument* FromJS(CJSScripting* pVM, CJSScriptEnvironment* pEnvironment, JS::HandleValue value, uint32 iDepth,
			tConversion& conversion)
		{
			JSContext* cx = pVM->GetContext();
			if (value.isUndefined())
				return CArgument::Create(ARGUMENT_UNDEFINED);
			if (value.isNull())
				return new CArgument();
			if (value.isNumber())
			{
				// Whole numbers the engine computed as doubles (typed arrays, compiled
				// loops) are int32 values all the same and travel as integers.
				int32_t iValue = 0;
				if (mozilla::NumberIsInt32(value.toNumber(), &iValue))
					return new CArgumentInteger(iValue);
				return new CArgumentDouble(value.toNumber());
			}
			if (value.isBoolean())
				return new CArgumentBoolean(value.toBoolean());
			if (value.isString())
			{
				// A long string met again is the same string.
				bool bShared = JS::GetStringLength(value.toString()) >= CValueConversion::SHARED_LENGTH;
				if (bShared)
				{
					if (CArgument* pMade = conversion.Find(value))
						return pMade;
				}
				JS::RootedString string(cx, value.toString());
				JSLinearString* pLinear = JS_EnsureLinearString(cx, string);
				if (!pLinear)
					return nullptr;
				size_t length = JS::GetDeflatedUTF8StringLength(pLinear);
				if (!Spend(cx, conversion.m_Cost, length))
					return nullptr;
				std::string text(length, '\0');
				if (length)
					JS::DeflateStringToUTF8Buffer(pLinear, mozilla::Span<char>(&text[0], length));
				CArgument* pString = new CArgumentString(text.data(), text.size());
				if (bShared)
					conversion.Note(value, pString);
				return pString;
			}
			// Symbols and BigInts are no value the engine has: undefined, which
			// every native expecting a number refuses.
			if (!value.isObject())
				return CArgument::Create(ARGUMENT_UNDEFINED);

			JS::RootedObject object(cx, &value.toObject());
			if (JS::IsCallable(object))
			{
				// Called as the resource whose realm made it, whoever hands it over.
				CJSScriptEnvironment* pOwner = JSUtil::EnvironmentOf(Unwrapped(object));
				CJSFunction* pFunction = new CJSFunction(pVM, pOwner ? pOwner : pEnvironment, object);
				CArgument* pArgument = new CArgumentFunction(pFunction);
				pFunction->Release();
				return pArgument;
			}
			JSObject* pUnwrapped = Unwrapped(object);
			eValueKind kind = ValueKindOf(pUnwrapped);
			if (kind != VALUE_NONE)
			{
				float rgfComponents[ScriptValues::MAX_COMPONENTS];
				ReadValue(pUnwrapped, kind, rgfComponents);
				return ScriptValues::NewArgument(kind, rgfComponents);
			}
			// An array, object or buffer met again is the same value.
			if (CArgument* pMade = conversion.Find(value))
				return pMade;
			if (JS::IsArrayBufferObject(pUnwrapped))
			{
				size_t length = 0;
				bool bShared = false;
				uint8_t* pData = nullptr;
				JS::GetArrayBufferLengthAndData(pUnwrapped, &length, &bShared, &pData);
				if (!Spend(cx, conversion.m_Cost, length))
					return nullptr;
				CArgument* pBytes = new CArgumentBytes(pData, pData ? length : 0);
				conversion.Note(value, pBytes);
				return pBytes;
			}
			if (JS::GetClass(pUnwrapped)->cOps == &g_WrapperOps)
			{
				CJSReferenceable* pWrapper = JS::GetMaybePtrFromReservedSlot<CJSReferenceable>(pUnwrapped, WRAPPER_SLOT);
				if (pWrapper && pWrapper->GetObject())
					return Reflection::ToArgument(pWrapper->GetObject(), pVM->GetScripting());
				return CArgument::Create(ARGUMENT_UNDEFINED);
			}
			// An object that inherits from a reflected prototype without being one
			// of its objects (Object.create(Vec3.prototype)) names no engine object.
			bool bReferenceable = false;
			if (!pVM->GetReferenceableClass()->HasInstance(value, &bReferenceable))
				return nullptr;
			if (bReferenceable)
				return CArgument::Create(ARGUMENT_UNDEFINED);
			bool bArray = false;
			if (!JS::IsArrayObject(cx, object, &bArray))
				return nullptr;
			if (!bArray)
			{
				CArgument* pObject = new CArgumentJSValue(pVM, object);
				conversion.Note(value, pObject);
				return pObject;
			}

			if (iDepth > MAX_ARGUMENT_DEPTH
				|| std::find(conversion.m_Path.begin(), conversion.m_Path.end(), pUnwrapped) != conversion.m_Path.end())
			{
				JS_ReportErrorUTF8(cx, "%s", g_szNestingError);
				return nullptr;
			}
			uint32_t length = 0;
			if (!JS::GetArrayLength(cx, object, &length))
				return nullptr;
			if (length > MAX_ARRAY_LENGTH)
			{
				JS_ReportErrorUTF8(cx, "array is too long (%u elements)", length);
				return nullptr;
			}
			conversion.m_Path.push_back(pUnwrapped);
			CArgumentArray* pArray = new CArgumentArray(std::min<uint32_t>(length, 1024));
			JS::RootedValue element(cx);
			for (uint32_t i = 0; i < length; i++)
			{
				CArgument* pElement = nullptr;
				if (Spend(cx, conversion.m_Cost) && JS_GetElement(cx, object, i, &element))
					pElement = FromJS(pVM, pEnvironment, element, iDepth + 1, conversion);
				if (!pElement)
				{
					conversion.m_Path.pop_back();
					pArray->Release();
					return nullptr;
				}
				pArray->AddAndOwn(pElement);
			}
			conversion.m_Path.pop_back();
			conversion.Note(value, pArray);
			return pArray;
		}

		std::string FunctionName(JSContext* cx, const JS::CallArgs& args)
		{
			JS::RootedObject callee(cx, &args.callee());
			JS::RootedValue name(cx);
			std::string text;
			if (!JS_GetProperty(cx, callee, "name", &name) || !JSUtil::ToString(cx, name, text))
				JS_ClearPendingException(cx);
			return text;
		}

		// The construct handler of every reflected class: its reflected constructor
		// makes the engine object and the new JavaScript object is attached to it.
		bool ConstructReflected(CJSScriptingClass* pClass, JSContext* cx, JS::HandleObject object, const JS::CallArgs& args,
			bool bSubclass)
		{
			ReflectedClass* pReflected = pClass->GetReflectedClass();
			if (!pReflected || !pReflected->HasConstructor())
			{
				JS_ReportErrorUTF8(cx, "Illegal constructor.");
				return false;
			}
			CJSScripting* pVM = pClass->m_pVM;
			CJSScriptEnvironment* pEnvironment = pVM->GetCodeEnvironment();
			CCallArguments arguments(args.length());
			for (unsigned i = 0; i < args.length(); i++)
			{
				if (!pVM->AddJSValue(&arguments, pEnvironment, args[i]))
					return false;
			}
			CNativeState state(pVM->GetScripting(), pEnvironment ? pEnvironment->GetResource() : nullptr, &arguments);
			state.SetCaller(pVM);
			if (!pReflected->m_Constructor.Call(&state, (int)arguments.GetCount()))
			{
				JS_ReportErrorUTF8(cx, "%s", state.GetError());
				return false;
			}
			CArgument* pResult = state.GetReturnArgument();
			CBaseObject* pObject = pResult && pResult->IsObject() ? static_cast<CArgumentObject*>(pResult)->GetObject() : nullptr;
			if (!pObject)
			{
				JS_ReportErrorUTF8(cx, "Constructor failed!");
				return false;
			}
			// An object that already has its JavaScript object in this realm (a
			// constructor handing out a shared instance) keeps it: one object,
			// one JavaScript object.
			CJSObjectRecord* pRecord = static_cast<CJSObjectRecord*>(pObject->GetJSScriptReference());
			if (CJSReferenceable* pExisting = pRecord ? pRecord->Find(JS::GetCurrentRealmOrNull(cx)) : nullptr)
			{
				JSObject* pJSObject = pExisting->Get();
				if (!pJSObject)
					return false;
				args.rval().setObject(*pJSObject);
				return true;
			}
			CJSScriptingClass* pOwnClass = GetClassBlock(pObject->GetReflectedClass());
			CJSReferenceable* pWrapper = pOwnClass ? pOwnClass->Set(object, pObject) : nullptr;
			if (!pWrapper)
			{
				JS_ReportErrorUTF8(cx, "CJSScriptingClass::Set returned null!");
				return false;
			}
			if (bSubclass)
				pWrapper->SetSealed(false);
			args.rval().setObject(*object);
			return true;
		}
	}

	namespace
	{
		// Fills the components of a new value of the kind when its class's
		// constructor makes it of leading numbers and the arguments it reads
		// are numbers (converted as the constructor converts them); false,
		// nothing filled, otherwise.
		bool FillFromNumbers(const ReflectedClass* pReflected, eValueKind kind, const JS::CallArgs& args, float* pfComponents)
		{
			size_t numbers = std::min<size_t>(pReflected->m_ucComponentsFromNumbers, ScriptValues::GetComponentCount(kind));
			if (numbers == 0)
				return false;
			numbers = std::min<size_t>(numbers, args.length());
			for (size_t i = 0; i < numbers; i++)
			{
				if (!args[i].isNumber())
					return false;
			}
			for (size_t i = 0; i < numbers; i++)
				pfComponents[i] = static_cast<float>(args[i].toNumber());
			return true;
		}

		// The construct handler of Vec2, Vec3 and Matrix4x4: the class's
		// constructor fills the new value as its 'this' (see CValueThis).
		bool ConstructValue(CJSScriptingClass* pClass, JSContext* cx, JS::HandleObject object, const JS::CallArgs& args,
			bool bSubclass)
		{
			ReflectedClass* pReflected = pClass->GetReflectedClass();
			CJSScripting* pVM = pClass->m_pVM;
			eValueKind kind = ValueKindOf(object);
			if (!pReflected || !pReflected->HasConstructor() || kind == VALUE_NONE)
			{
				JS_ReportErrorUTF8(cx, "Illegal constructor.");
				return false;
			}
			float rgfComponents[ScriptValues::MAX_COMPONENTS] = {};
			if (FillFromNumbers(pReflected, kind, args, rgfComponents))
			{
				WriteValue(object, kind, rgfComponents);
				JS::SetReservedSlot(object, VALUE_SEALED_SLOT, JS::BooleanValue(!bSubclass));
				args.rval().setObject(*object);
				return true;
			}
			CJSScriptEnvironment* pEnvironment = pVM->GetCodeEnvironment();
			CNativeCallScope call(pVM->GetNativeCalls());
			CArgumentArray& arguments = call->m_Arguments;
			for (unsigned i = 0; i < args.length(); i++)
			{
				if (!pVM->AddJSValue(&arguments, pEnvironment, args[i]))
					return false;
			}
			CNativeState& state = call->m_State;
			state.SetScripting(pVM->GetScripting());
			state.SetResource(pEnvironment ? pEnvironment->GetResource() : nullptr);
			state.SetCaller(pVM);
			state.SetArguments(&arguments);
			state.SetThis(call->m_ValueThis.Load(pVM->GetScripting(), kind, rgfComponents));
			if (!pReflected->m_Constructor.Call(&state, (int)arguments.GetCount()))
			{
				JS_ReportErrorUTF8(cx, "%s", state.GetError());
				return false;
			}
			// A constructor that made an object of its own gives its value.
			CArgument* pResult = state.GetReturnArgument();
			if (!pResult)
				call->m_ValueThis.Store(kind, rgfComponents);
			else if (!pResult->IsObject() || ScriptValues::ReadObject(pVM->GetScripting(), pResult->ToObject(), rgfComponents) != kind)
			{
				JS_ReportErrorUTF8(cx, "Constructor failed!");
				return false;
			}
			WriteValue(object, kind, rgfComponents);
			JS::SetReservedSlot(object, VALUE_SEALED_SLOT, JS::BooleanValue(!bSubclass));
			args.rval().setObject(*object);
			return true;
		}
	}

	// Wrappers

	CJSReferenceable::CJSReferenceable(CJSScripting* pVM, CBaseObject* pObject, JSObject* pJSObject, CJSScriptingClass* pClass)
		: CJSRootHolder(pVM), m_pObject(pObject), m_pStrong(new JS::PersistentRootedObject(pVM->GetContext(), pJSObject)),
		  m_Weak(pJSObject), m_bSealed(true), m_pClass(pClass), m_pRealm(JS::GetObjectRealmOrNull(pJSObject)),
		  m_pRecord(nullptr)
	{
		m_iUserDataCount++;
		pVM->AddWrapper(this);
	}

	CJSReferenceable::~CJSReferenceable()
	{
		m_iUserDataCount--;
		if (m_pClass && !m_pObject && m_pClass->m_pPrototype == this)
			m_pClass->m_pPrototype = nullptr;
		if (m_pVM)
		{
			m_pVM->RemoveWrapper(this);
			// The engine object goes first (obliterated under its JavaScript
			// object): the JavaScript object no longer names it.
			if (JSObject* pJSObject = m_Weak.unbarrieredGet())
			{
				if (m_pVM->GetContext() && JS::GetMaybePtrFromReservedSlot<CJSReferenceable>(pJSObject, WRAPPER_SLOT) == this)
				{
					JS::SetReservedSlot(pJSObject, WRAPPER_SLOT, JS::UndefinedValue());
					JS::SetReservedSlot(pJSObject, OBJECT_SLOT, JS::UndefinedValue());
					ForgetAssociatedMemory(pJSObject);
				}
			}
		}
		m_pStrong.reset();
	}

	void CJSReferenceable::ForgetAssociatedMemory(JSObject* pJSObject) const
	{
		// Only wrappers of an engine object were told of (prototypes wrap none).
		if (m_pObject)
			JS::RemoveAssociatedMemory(pJSObject, WRAPPED_OBJECT_BYTES, JS::MemoryUse::Embedding1);
	}

	void CJSReferenceable::DropRoot()
	{
		m_pStrong.reset();
	}

	// Records

	CJSObjectRecord::~CJSObjectRecord()
	{
		// The engine object goes: no JavaScript object names it any longer.
		for (CJSReferenceable* pEntry : m_Entries)
		{
			pEntry->m_pRecord = nullptr;
			delete pEntry;
		}
	}

	bool CJSObjectRecord::Destruct()
	{
		bool bLives = false;
		for (CJSReferenceable* pEntry : m_Entries)
		{
			pEntry->m_pStrong.reset();
			CJSScripting* pVM = pEntry->GetVM();
			if (pVM && !pVM->IsClosing() && pVM->GetContext() && pEntry->m_Weak.unbarrieredGet())
				bLives = true;
		}
		return bLives;
	}

	CJSReferenceable* CJSReferenceable::Get(CJSScripting* pVM, CBaseObject* pObject)
	{
		if (!pObject || !pVM || !pVM->GetContext() || pVM->IsClosing())
			return nullptr;
		JSContext* cx = pVM->GetContext();
		mozilla::Maybe<JSAutoRealm> realm;
		if (!pVM->EnterAnyRealm(realm))
			return nullptr;
		CJSObjectRecord* pRecord = static_cast<CJSObjectRecord*>(pObject->GetJSScriptReference());
		if (CJSReferenceable* pWrapper = pRecord ? pRecord->Find(JS::GetCurrentRealmOrNull(cx)) : nullptr)
			return pWrapper;
		CJSScriptingClass* pClass = GetClassBlock(pObject->GetReflectedClass());
		if (!pClass)
			return nullptr;
		JS::RootedObject prototype(cx, pVM->GetPrototype(pClass));
		if (!prototype)
		{
			JS_ClearPendingException(cx);
			return nullptr;
		}
		JS::RootedObject object(cx);
		for (int i = 0; i < 10 && !object; i++)
		{
			object = JS_NewObjectWithGivenProto(cx, pClass->GetJSClass(), prototype);
			if (!object)
				JS_ClearPendingException(cx);
		}
		if (!object)
			return nullptr;
		// An engine object is the same to every script: none may give it
		// another prototype or, through the wrapper's add-property hook,
		// properties.
		bool bImmutable = false;
		if (!JS_SetImmutablePrototype(cx, object, &bImmutable) || !bImmutable)
		{
			JS_ClearPendingException(cx);
			return nullptr;
		}
		return pClass->Set(object, pObject);
	}

	CJSReferenceable* CJSReferenceable::Get(JSObject* pObject, CJSScripting*)
	{
		if (!pObject)
			return nullptr;
		JSObject* pUnwrapped = Unwrapped(pObject);
		if (!pUnwrapped || JS::GetClass(pUnwrapped)->cOps != &g_WrapperOps)
			return nullptr;
		return JS::GetMaybePtrFromReservedSlot<CJSReferenceable>(pUnwrapped, WRAPPER_SLOT);
	}

	JSObject* CJSReferenceable::Get()
	{
		if (!m_pVM || !m_pVM->GetContext())
			return nullptr;
		JSContext* cx = m_pVM->GetContext();
		JS::RootedObject object(cx, m_Weak.get());
		if (!object || !JS_WrapObject(cx, &object))
			return nullptr;
		return object;
	}

	void JSFinaliseWrapper(JS::GCContext*, JSObject* pObject)
	{
		CJSReferenceable* pWrapper = JS::GetMaybePtrFromReservedSlot<CJSReferenceable>(pObject, WRAPPER_SLOT);
		if (!pWrapper)
			return;
		// With the weak pointer cleared, the wrapper does not forget the memory a second time.
		*pWrapper->m_Weak.unsafeGet() = nullptr;
		pWrapper->ForgetAssociatedMemory(pObject);
		CBaseObject* pBaseObject = pWrapper->m_pObject;
		CJSObjectRecord* pRecord = pWrapper->m_pRecord;
		CJSScripting* pVM = pWrapper->m_pVM;
		if (pRecord)
			pRecord->m_Entries.erase(std::find(pRecord->m_Entries.begin(), pRecord->m_Entries.end(), pWrapper));
		delete pWrapper;
		// The object's JavaScript objects in other realms hold it yet.
		if (!pBaseObject || !pRecord || !pRecord->IsEmpty())
			return;
		if (pBaseObject->GetRefCount() <= 0 && pVM)
		{
			// Destroyed once the collection is over: its destruction runs engine code.
			pVM->QueueDestruction(pBaseObject);
			return;
		}
		pBaseObject->ClearJSScriptReference();
		delete pRecord;
	}

	// Classes

	CJSScriptingClass::CJSScriptingClass(CJSScripting* pVM, const TChar* szName, ReflectedClass* pReflected)
		: m_pVM(pVM), m_pBlock(new tClassBlock()), m_pJSClass(nullptr), m_pPrototype(nullptr), m_bAllowSubclass(true),
		  m_pfnConstruct(nullptr), m_pReflected(pReflected), m_pParent(nullptr), m_uiIndex(pVM ? pVM->TakeClassIndex() : 0)
	{
		_strlcpy(m_pBlock->m_szName, szName ? szName : "", sizeof(m_pBlock->m_szName));
		// A DOM class to the JIT: see IsWrapperClass.
		m_pBlock->m_Class = JSClass{m_pBlock->m_szName,
			JSCLASS_HAS_RESERVED_SLOTS(WRAPPER_SLOTS) | JSCLASS_FOREGROUND_FINALIZE | JSCLASS_IS_DOMJSCLASS, &g_WrapperOps,
			nullptr, nullptr, nullptr};
		m_pJSClass = &m_pBlock->m_Class;
	}

	CJSScriptingClass::~CJSScriptingClass()
	{
		if (m_pPrototype)
		{
			m_pPrototype->m_pClass = nullptr;
			m_pPrototype->DropRoot();
			m_pPrototype = nullptr;
		}
		// Objects of the class may still wait for finalisation.
		if (m_pVM)
		{
			m_pVM->ForgetClass(this);
			m_pVM->QueueClassBlock(m_pBlock);
		}
		else
			delete m_pBlock;
	}

	const char* CJSScriptingClass::GetName() const
	{
		return m_pBlock->m_szName;
	}

	JSObject* CJSScriptingClass::GetPrototype() const
	{
		return m_pPrototype ? m_pPrototype->m_Weak.get() : nullptr;
	}

	bool CJSScriptingClass::Initialise(CJSScripting* pVM, CJSScriptingClass* pParent)
	{
		JSContext* cx = pVM->GetContext();
		JS::RootedObject parentPrototype(cx);
		if (pParent)
		{
			parentPrototype = pParent->GetPrototype();
			if (!parentPrototype)
			{
				JS_ReportErrorUTF8(cx, "no parent prototype");
				return false;
			}
		}
		m_pParent = pParent;
		JS::RootedObject prototype(cx, MakePrototype(parentPrototype));
		if (!prototype)
			return false;
		m_pPrototype = CJSReferenceable::Get(prototype, pVM);
		// The VM global's prototype is held as long as the class.
		m_pPrototype->m_pStrong.reset(new JS::PersistentRootedObject(cx, prototype));
		JS::RootedObject global(cx, JS::CurrentGlobalOrNull(cx));
		JS::RootedObject constructor(cx, JSUtil::GetPrototypeConstructor(cx, prototype));
		return constructor && JS_DefineProperty(cx, global, GetName(), constructor, 0);
	}

	JSObject* CJSScriptingClass::MakePrototype(JS::HandleObject parentPrototype)
	{
		JSContext* cx = m_pVM->GetContext();
		JS::RootedObject parent(cx, parentPrototype ? parentPrototype.get() : JS::GetRealmObjectPrototype(cx));
		if (!parent)
			return nullptr;
		JS::RootedObject prototype(cx, JS_NewObjectWithGivenProto(cx, m_pJSClass, parent));
		JSFunction* pConstructor = prototype ? js::NewFunctionWithReserved(cx, MethodConstruct, 0, JSFUN_CONSTRUCTOR, GetName()) : nullptr;
		if (!pConstructor)
			return nullptr;
		// The constructor finds its prototype (and so its class) without a property lookup.
		JS::RootedObject constructor(cx, JS_GetFunctionObject(pConstructor));
		js::SetFunctionNativeReserved(constructor, 0, JS::ObjectValue(*prototype));
		if (!JS_LinkConstructorAndPrototype(cx, constructor, prototype))
			return nullptr;
		CJSReferenceable* pWrapper = new CJSReferenceable(m_pVM, nullptr, prototype, this);
		pWrapper->DropRoot();
		pWrapper->SetSealed(false);
		JS::SetReservedSlot(prototype, WRAPPER_SLOT, JS::PrivateValue(pWrapper));
		return prototype;
	}

	CJSReferenceable* CJSScriptingClass::Set(JSObject* pObject, CBaseObject* pBaseObject)
	{
		if (!pObject || !pBaseObject)
			return nullptr;
		CJSObjectRecord* pRecord = static_cast<CJSObjectRecord*>(pBaseObject->GetJSScriptReference());
		if (!pRecord)
		{
			pRecord = new CJSObjectRecord();
			pBaseObject->AddJSScriptReference(pRecord);
		}
		CJSReferenceable* pWrapper = new CJSReferenceable(m_pVM, pBaseObject, pObject, this);
		pWrapper->m_pRecord = pRecord;
		pRecord->m_Entries.push_back(pWrapper);
		JS::SetReservedSlot(pObject, WRAPPER_SLOT, JS::PrivateValue(pWrapper));
		JS::SetReservedSlot(pObject, OBJECT_SLOT, JS::PrivateValue(pBaseObject));
		// The collector sees only the JavaScript object, yet it keeps the engine
		// object alive once the engine lets go (a per-frame event, a vector) until
		// it is finalised: told of about what the engine object and its wrapper
		// take, the collector runs before a burst of them piles up.
		JS::AddAssociatedMemory(pObject, WRAPPED_OBJECT_BYTES, JS::MemoryUse::Embedding1);
		return pWrapper;
	}

	bool CJSScriptingClass::HasInstance(JS::HandleValue value, bool* pbResult)
	{
		JSContext* cx = m_pVM->GetContext();
		JS::RootedObject prototype(cx, m_pVM->GetPrototype(this));
		if (!prototype)
			return false;
		JS::RootedObject constructor(cx, JSUtil::GetPrototypeConstructor(cx, prototype));
		if (!constructor || !JS_WrapObject(cx, &constructor))
			return false;
		return JS_HasInstance(cx, constructor, value, pbResult);
	}

	// Definitions

	bool RegisterJSFunction(JSContext* cx, JS::HandleObject object, ReflectedFunction* pFunction, bool bStatic, void* pUser)
	{
		const char* szName = pFunction->m_Function.GetName() ? pFunction->m_Function.GetName() : "";
		JSFunction* pNew = NewNative(cx, bStatic ? MethodFunctionStatic : MethodFunctionThiscall,
			(unsigned)std::max(0, pFunction->m_Function.CalcArgumentCount()), szName, &pFunction->m_Function, pUser);
		if (!pNew)
			return false;
		JS::RootedObject function(cx, JS_GetFunctionObject(pNew));
		return JS_DefineProperty(cx, object, szName, function, JSPROP_READONLY);
	}

	bool RegisterJSProperty(JSContext* cx, JS::HandleObject object, void* pUser, const char* szName,
		const ScriptFunction* pGetter, const ScriptFunction* pSetter, bool bStatic)
	{
		JSNative pfnNative = bStatic ? MethodFunctionStatic : MethodFunctionThiscall;
		std::string getterName = std::string("get ") + szName;
		JSFunction* pGetterFunction = NewNative(cx, pfnNative, 0, getterName.c_str(), pGetter, pUser);
		if (!pGetterFunction)
			return false;
		JS::RootedObject getter(cx, JS_GetFunctionObject(pGetterFunction));
		JS::RootedObject setter(cx);
		if (pSetter && pSetter->IsCallable())
		{
			std::string setterName = std::string("set ") + szName;
			JSFunction* pSetterFunction = NewNative(cx, pfnNative, 1, setterName.c_str(), pSetter, pUser);
			if (!pSetterFunction)
				return false;
			setter = JS_GetFunctionObject(pSetterFunction);
		}
		return JS_DefineProperty(cx, object, szName, getter, setter, 0);
	}

	bool JSUtil::FreezeShared(JSContext* cx, JS::HandleObject object)
	{
		if (!JS_FreezeObject(cx, object))
			return false;
		// Its functions (methods, accessors, the constructor's prototype) are
		// objects of their own that every resource reaches through it.
		JS::RootedIdVector ids(cx);
		if (!js::GetPropertyKeys(cx, object, JSITER_OWNONLY | JSITER_HIDDEN | JSITER_SYMBOLS, &ids))
			return false;
		JS::Rooted<mozilla::Maybe<JS::PropertyDescriptor>> descriptor(cx);
		for (size_t i = 0; i < ids.length(); i++)
		{
			if (!JS_GetOwnPropertyDescriptorById(cx, object, ids[i], &descriptor))
				return false;
			if (descriptor.isNothing())
				continue;
			const JS::PropertyDescriptor& found = *descriptor;
			if (found.hasValue() && found.value().isObject() && !FreezeIfObject(cx, &found.value().toObject()))
				return false;
			if (found.hasGetter() && !FreezeIfObject(cx, found.getter()))
				return false;
			if (found.hasSetter() && !FreezeIfObject(cx, found.setter()))
				return false;
		}
		return true;
	}

	namespace
	{
		bool MethodVector3Get(JSContext* cx, unsigned argc, JS::Value* vp);
		bool MethodVector3Set(JSContext* cx, unsigned argc, JS::Value* vp);

		// The engine object of 'this' when it is one; null for anything else
		// (the general way then tells what is wrong).
		CBaseObject* ThisEngineObject(const JS::CallArgs& args)
		{
			if (!args.thisv().isObject())
				return nullptr;
			JSObject* pObject = Unwrapped(&args.thisv().toObject());
			if (JS::GetClass(pObject)->cOps != &g_WrapperOps)
				return nullptr;
			return JS::GetMaybePtrFromReservedSlot<CBaseObject>(pObject, OBJECT_SLOT);
		}

		// The components of a Vec3 object, also seen through a wrapper; false
		// for any other value.
		[[gnu::always_inline]] inline bool ReadVector3Object(const JS::Value& value, CVector3D& vec)
		{
			if (!value.isObject())
				return false;
			JSObject* pObject = &value.toObject();
			const JSClass* pClass = JS::GetClass(pObject);
			if (__builtin_expect(pClass != &g_rgValueClasses[VALUE_VECTOR3D], 0))
			{
				if (!pClass->isProxyObject())
					return false;
				pObject = js::UncheckedUnwrap(pObject);
				if (JS::GetClass(pObject) != &g_rgValueClasses[VALUE_VECTOR3D])
					return false;
			}
			// Each component goes straight into its own field: a copy of the
			// vector made from separately stored floats would have its load
			// wait for the stores.
			if (const JS::Value* pComponents = FixedComponents(pObject, 3))
			{
				vec.x = (float)pComponents[0].toNumber();
				vec.y = (float)pComponents[1].toNumber();
				vec.z = (float)pComponents[2].toNumber();
				return true;
			}
			float rgfComponents[3];
			ReadComponents(pObject, 3, rgfComponents);
			vec.x = rgfComponents[0];
			vec.y = rgfComponents[1];
			vec.z = rgfComponents[2];
			return true;
		}

		// The end of a typed access that failed or was stopped: the error
		// raised (unless the call is being stopped: that unwinds without an
		// exception, so no script catches it) and the state ready for the next.
		[[gnu::noinline, gnu::cold]] bool EndFailedAccess(JSContext* cx, CJSScripting* pVM, CNativeState& state,
			bool bDone)
		{
			bool bStopped = pVM->IsCallStopped();
			if (!bDone)
			{
				// The error text is copied; the state is ready for the next access.
				if (!bStopped)
					JS_ReportErrorUTF8(cx, "%s", state.GetError());
				state.Reset();
			}
			if (bStopped)
			{
				pVM->ReportStopped();
				return false;
			}
			return bDone;
		}

		// Reads (pValue null, into vec) or writes the property through its
		// typed access with the object as 'this': the getter's or setter's
		// checks and errors without argument and result lists. False with the
		// error raised (or the call stopped). Compiled into each accessor.
		[[gnu::always_inline]] inline bool AccessVector3(JSContext* cx, CJSScripting* pVM, CBaseObject* pThis,
			const ReflectedProperty& property, const CVector3D* pValue, CVector3D& vec)
		{
			// (The state has the resource of the code making the access.)
			CNativeState& state = pVM->GetTypedAccessState();
			// 'this' keeps its JavaScript object's count of the engine object
			// until the call returns, and typed access runs no script.
			state.LendThis(pThis);
			pVM->GetThreadError()[0] = '\0';
			bool bDone = pValue ? property.SetVector3(&state, *pValue) : property.GetVector3(&state, vec);
			state.LendThis(nullptr);
			if (__builtin_expect(bDone && !pVM->IsCallStopped(), 1))
				return true;
			return EndFailedAccess(cx, pVM, state, bDone);
		}

		// The property read as a new Vec3 object of the current realm.
		bool GetVector3(JSContext* cx, CJSScripting* pVM, CBaseObject* pThis, const ReflectedProperty& property,
			JS::MutableHandleValue result)
		{
			CVector3D vec;
			if (!AccessVector3(cx, pVM, pThis, property, nullptr, vec))
				return false;
			JSObject* pResult = NewVector3Object(pVM, vec);
			if (!pResult)
				return false;
			result.setObject(*pResult);
			return true;
		}

		const ReflectedProperty* CalleeProperty(const JS::CallArgs& args)
		{
			return static_cast<const ReflectedProperty*>(js::GetFunctionNativeReserved(&args.callee(), 0).toPrivate());
		}

		bool MethodVector3Get(JSContext* cx, unsigned argc, JS::Value* vp)
		{
			JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
			const ReflectedProperty* pProperty = CalleeProperty(args);
			CJSScripting* pVM = CJSScripting::FromContext(cx);
			if (CBaseObject* pThis = ThisEngineObject(args))
				return GetVector3(cx, pVM, pThis, *pProperty, args.rval());
			return MethodGeneric(cx, args, &pProperty->m_Getter, true, pProperty->m_pUser);
		}

		bool MethodVector3Set(JSContext* cx, unsigned argc, JS::Value* vp)
		{
			JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
			const ReflectedProperty* pProperty = CalleeProperty(args);
			CJSScripting* pVM = CJSScripting::FromContext(cx);
			CBaseObject* pThis = ThisEngineObject(args);
			CVector3D vec;
			if (pThis && args.length() == 1 && ReadVector3Object(args[0], vec))
			{
				args.rval().setUndefined();
				return AccessVector3(cx, pVM, pThis, *pProperty, &vec, vec);
			}
			return MethodGeneric(cx, args, &pProperty->m_Setter, true, pProperty->m_pUser);
		}

		// The JIT calls an accessor below directly (without a native call's
		// frame) once its inline cache has seen that the object is of a
		// wrapper class: it is the object itself, never a cross-compartment
		// wrapper. Anything but an engine object's object with a Vec3 (a
		// prototype, the object of a destroyed element, another value) takes
		// the accessor function, as a call that does not come from the JIT.
		[[gnu::noinline, gnu::cold]] bool CallAccessor(JSContext* cx, JS::HandleObject object,
			const ReflectedProperty& property, bool bSetter,
			JS::MutableHandleValue value)
		{
			JS::Rooted<mozilla::Maybe<JS::PropertyDescriptor>> descriptor(cx);
			JS::RootedObject holder(cx);
			const char* szName = property.m_szName ? property.m_szName : "";
			if (!JS_GetPropertyDescriptor(cx, object, szName, &descriptor, &holder))
				return false;
			JSObject* pFunction = nullptr;
			if (descriptor.isSome())
				pFunction = bSetter ? descriptor->setter() : descriptor->getter();
			if (!pFunction)
			{
				JS_ReportErrorUTF8(cx, "property \"%s\" has no %s", szName, bSetter ? "setter" : "getter");
				return false;
			}
			JS::RootedValue function(cx, JS::ObjectValue(*pFunction));
			JS::RootedValue thisValue(cx, JS::ObjectValue(*object));
			if (!bSetter)
				return JS::Call(cx, thisValue, function, JS::HandleValueArray::empty(), value);
			JS::RootedValue ignored(cx);
			return JS::Call(cx, thisValue, function, JS::HandleValueArray(value), &ignored);
		}

		template <size_t N>
		bool JitGetVector3(JSContext* cx, JS::HandleObject object, void*, JSJitGetterCallArgs args)
		{
			CJSScripting* pVM = CJSScripting::FromContext(cx);
			const ReflectedProperty& property = *pVM->GetJitProperty(N);
			if (CBaseObject* pThis = JS::GetMaybePtrFromReservedSlot<CBaseObject>(object, OBJECT_SLOT))
				return GetVector3(cx, pVM, pThis, property, args.rval());
			return CallAccessor(cx, object, property, false, args.rval());
		}

		template <size_t N>
		bool JitSetVector3(JSContext* cx, JS::HandleObject object, void*, JSJitSetterCallArgs args)
		{
			CJSScripting* pVM = CJSScripting::FromContext(cx);
			const ReflectedProperty& property = *pVM->GetJitProperty(N);
			CBaseObject* pThis = JS::GetMaybePtrFromReservedSlot<CBaseObject>(object, OBJECT_SLOT);
			CVector3D vec;
			if (pThis && ReadVector3Object(args[0], vec))
				return AccessVector3(cx, pVM, pThis, property, &vec, vec);
			return CallAccessor(cx, object, property, true, args[0]);
		}

		// What the JIT knows of the accessor of entry N: which call it may make
		// directly. It may not move, merge or drop it (it reaches the engine).
		template <JSJitInfo::OpType TYPE, size_t N>
		JSJitInfo MakeJitInfo()
		{
			JSJitInfo info = {};
			if constexpr (TYPE == JSJitInfo::Getter)
				info.getter = JitGetVector3<N>;
			else
				info.setter = JitSetVector3<N>;
			info.type_ = TYPE;
			info.aliasSet_ = JSJitInfo::AliasEverything;
			info.returnType_ = JSVAL_TYPE_UNKNOWN;
			return info;
		}

		typedef std::array<JSJitInfo, CJSScripting::JIT_PROPERTIES> tJitInfos;

		template <JSJitInfo::OpType TYPE, size_t... N>
		tJitInfos MakeJitInfos(std::index_sequence<N...>)
		{
			return tJitInfos{{MakeJitInfo<TYPE, N>()...}};
		}

		const tJitInfos g_rgJitGetters = MakeJitInfos<JSJitInfo::Getter>(std::make_index_sequence<CJSScripting::JIT_PROPERTIES>());
		const tJitInfos g_rgJitSetters = MakeJitInfos<JSJitInfo::Setter>(std::make_index_sequence<CJSScripting::JIT_PROPERTIES>());

		// Every wrapper class is an engine object's (or a prototype's): the
		// JIT checks that an object is of one before it calls an accessor
		// directly, and the accessor then finds what it needs in the object.
		bool IsWrapperClass(const JSClass* pClass, uint32_t, uint32_t)
		{
			return pClass->cOps == &g_WrapperOps;
		}
		const js::DOMCallbacks g_WrapperDOMCallbacks = {IsWrapperClass};

		// An accessor function of a typed Vec3 property: the native holding the
		// property (reserved slot 0), with the entry the JIT may call directly
		// when it has one.
		JSObject* NewVector3Accessor(JSContext* cx, JSNative pfnNative, unsigned nargs, const std::string& name,
			const JSJitInfo* pJitInfo, ReflectedProperty* pProperty)
		{
			JSFunction* pFunction = js::NewFunctionWithReserved(cx, pfnNative, nargs, 0, name.c_str());
			if (!pFunction)
				return nullptr;
			if (pJitInfo)
				SET_JITINFO(pFunction, pJitInfo);
			JSObject* pObject = JS_GetFunctionObject(pFunction);
			js::SetFunctionNativeReserved(pObject, 0, JS::PrivateValue(pProperty));
			return pObject;
		}

		// Defines the accessors of a class's Vec3 property that has typed
		// access: natives that take the typed way when 'this' is an engine
		// object and the value a Vec3, and that the JIT may call directly.
		bool RegisterVector3Property(CJSScripting* pVM, JS::HandleObject object, ReflectedProperty* pProperty, const char* szName)
		{
			JSContext* cx = pVM->GetContext();
			int iJit = pVM->TakeJitProperty(pProperty);
			JS::RootedObject getter(cx, NewVector3Accessor(cx, MethodVector3Get, 0, std::string("get ") + szName,
				iJit >= 0 ? &g_rgJitGetters[iJit] : nullptr, pProperty));
			if (!getter)
				return false;
			JS::RootedObject setter(cx);
			if (!pProperty->IsReadOnly())
			{
				setter = NewVector3Accessor(cx, MethodVector3Set, 1, std::string("set ") + szName,
					iJit >= 0 ? &g_rgJitSetters[iJit] : nullptr, pProperty);
				if (!setter)
					return false;
			}
			return JS_DefineProperty(cx, object, szName, getter, setter, 0);
		}
	}

	const js::DOMCallbacks* JSUtil::GetWrapperDOMCallbacks()
	{
		return &g_WrapperDOMCallbacks;
	}

	int CJSScripting::TakeJitProperty(const ReflectedProperty* pProperty)
	{
		for (int i = 0; i < JIT_PROPERTIES; i++)
		{
			if (!m_rgpJitProperties[i])
				m_rgpJitProperties[i] = pProperty;
			if (m_rgpJitProperties[i] == pProperty)
				return i;
		}
		return -1;
	}

	bool CJSScripting::DefineClasses()
	{
		if (!m_pContext)
			return false;
		JSContext* cx = m_pContext;
		JS::RootedObject global(cx, GetGlobal());
		JSAutoRealm realm(cx, global);
		if (!DefineClasses(&m_pScripting->m_Global))
		{
			HandleError();
			return false;
		}
		for (int kind = VALUE_NONE + 1; kind < VALUE_KINDS; kind++)
			m_rgpValueClasses[kind] = GetClassBlock(ScriptValues::GetClass(m_pScripting, static_cast<eValueKind>(kind)));
		return true;
	}

	bool CJSScripting::DefineClasses(ReflectedNamespace* pNamespace)
	{
		JSContext* cx = m_pContext;
		for (ReflectedClass* pClass : pNamespace->m_Classes)
		{
			if (pClass->m_UserData.GetUserData(VM_ID))
				continue;
			void** ppData = pClass->m_UserData.AddUserData(VM_ID, DestroyClassBlock);
			if (!ppData)
				return false;
			CJSScriptingClass* pBlock = new CJSScriptingClass(this, pClass->GetName(), pClass);
			*ppData = pBlock;
			m_ClassesByName[pNamespace].emplace(pBlock->GetName(), pBlock);
			bool bValueClass = ScriptValues::GetClassKind(m_pScripting, pClass) != VALUE_NONE;
			pBlock->m_pfnConstruct = bValueClass ? ConstructValue : ConstructReflected;

			CJSScriptingClass* pParent = m_pReferenceable;
			if (pClass->GetBase())
				pParent = GetClassBlock(pClass->GetBase());
			if (!pBlock->Initialise(this, pParent))
				return false;

			JS::RootedObject prototype(cx, pBlock->GetPrototype());
			if (!DefineMembers(pClass, prototype))
				return false;
			pBlock->m_pPrototype->SetSealed(true);
			// Prototypes and constructors are shared by every script of the realm: none may change them.
			JS::RootedObject constructor(cx, JSUtil::GetPrototypeConstructor(cx, prototype));
			if (!JSUtil::FreezeShared(cx, prototype) || (constructor && !JSUtil::FreezeShared(cx, constructor)))
				return false;
		}
		for (ReflectedNamespace* pChild : pNamespace->m_Namespaces)
		{
			if (!DefineClasses(pChild))
				return false;
		}
		return true;
	}

	bool CJSScripting::DefineMembers(ReflectedClass* pClass, JS::HandleObject prototype)
	{
		JSContext* cx = m_pContext;
		if (!pClass)
			return true;
		for (ReflectedFunction* pMethod : pClass->m_Methods)
		{
			if (!RegisterJSFunction(cx, prototype, pMethod, false, pMethod->m_pUser))
				return false;
		}
		bool bVec2 = pClass == m_pScripting->m_Global.m_pVec2Class;
		bool bVec3 = pClass == m_pScripting->m_Global.m_pVec3Class;
		for (ReflectedProperty* pProperty : pClass->m_Properties)
		{
			const char* szName = pProperty->m_szName ? pProperty->m_szName : "";
			if (pProperty->HasVector3Getter() && pProperty->HasVector3Setter() == !pProperty->IsReadOnly())
			{
				if (!RegisterVector3Property(this, prototype, pProperty, szName))
					return false;
			}
			else if (!RegisterJSProperty(cx, prototype, pProperty->m_pUser, szName, &pProperty->m_Getter, &pProperty->m_Setter, false))
				return false;
			// Index 0 of a vector reads x, 1 y, 2 z.
			const char* szIndex = nullptr;
			if ((bVec2 || bVec3) && strcmp(szName, "x") == 0)
				szIndex = "0";
			else if ((bVec2 || bVec3) && strcmp(szName, "y") == 0)
				szIndex = "1";
			else if (bVec3 && strcmp(szName, "z") == 0)
				szIndex = "2";
			if (szIndex && !RegisterJSProperty(cx, prototype, pProperty->m_pUser, szIndex, &pProperty->m_Getter,
				&pProperty->m_Setter, false))
				return false;
		}
		return true;
	}

	JSObject* CJSScripting::GetPrototype(CJSScriptingClass* pClass)
	{
		CJSScriptEnvironment* pEnvironment = GetCurrentEnvironment();
		if (!pEnvironment)
			return pClass->GetPrototype();
		if (JSObject* pPrototype = pEnvironment->FindPrototype(pClass->m_uiIndex))
			return pPrototype;
		return MakeRealmPrototype(pEnvironment, pClass);
	}

	JSObject* CJSScripting::FindValuePrototype(JS::Realm* pRealm, eValueKind kind)
	{
		// A resource's realm keeps its value prototypes in its global's slots
		// as well, found there without a search or a read barrier.
		CJSScriptEnvironment* pEnvironment = GetCurrentEnvironment();
		JSObject* pGlobal = pEnvironment ? pEnvironment->GetGlobal() : nullptr;
		uint32_t slot = GLOBAL_SLOT_VALUE_PROTOTYPES + kind - (VALUE_NONE + 1);
		JSObject* pPrototype = nullptr;
		if (pGlobal)
		{
			const JS::Value& prototype = JS::GetReservedSlot(pGlobal, slot);
			if (prototype.isObject())
				pPrototype = &prototype.toObject();
		}
		if (!pPrototype)
		{
			CJSScriptingClass* pBlock = GetValueClass(kind);
			pPrototype = pBlock ? GetPrototype(pBlock) : nullptr;
			if (!pPrototype || !pGlobal)
				return pPrototype;
			JS::SetReservedSlot(pGlobal, slot, JS::ObjectValue(*pPrototype));
		}
		// Kept while the global's slot holds it: until the realm or the class
		// goes, or a collection (which may move it) is over. A new one may
		// still be in the nursery, which every minor collection empties: it
		// is kept once it has moved out.
		if (js::gc::IsInsideNursery(pPrototype))
			return pPrototype;
		if (pRealm != m_pValueRealm)
		{
			ForgetValuePrototypes();
			m_pValueRealm = pRealm;
		}
		m_rgpValuePrototypes[kind] = pPrototype;
		return pPrototype;
	}

	JSObject* CJSScripting::MakeRealmPrototype(CJSScriptEnvironment* pEnvironment, CJSScriptingClass* pClass)
	{
		JSContext* cx = m_pContext;
		// A class the VM global has no prototype of (it could not be made) has none here either.
		if (!pClass->GetPrototype())
			return nullptr;
		JS::RootedObject parentPrototype(cx);
		if (pClass->m_pParent)
		{
			parentPrototype = GetPrototype(pClass->m_pParent);
			if (!parentPrototype)
				return nullptr;
		}
		JS::RootedObject prototype(cx, pClass->MakePrototype(parentPrototype));
		if (!prototype || !DefineMembers(pClass->GetReflectedClass(), prototype))
			return nullptr;
		CJSReferenceable::Get(prototype, this)->SetSealed(true);
		// Every script of the resource reaches them: none may change them for the others.
		JS::RootedObject constructor(cx, JSUtil::GetPrototypeConstructor(cx, prototype));
		if (!constructor || !JSUtil::FreezeShared(cx, prototype) || !JSUtil::FreezeShared(cx, constructor)
			|| !pEnvironment->KeepPrototype(pClass->m_uiIndex, prototype))
			return nullptr;
		return prototype;
	}

	const ReflectedNamespace* CJSScripting::NamespaceOf(JSObject* pObject) const
	{
		if (JS::GetClass(pObject) == &g_NamespaceClass)
			return JS::GetMaybePtrFromReservedSlot<ReflectedNamespace>(pObject, 0);
		if (JS_IsGlobalObject(pObject) && JSUtil::EnvironmentOf(pObject))
			return &m_pScripting->m_Global;
		return nullptr;
	}

	CJSScriptingClass* CJSScripting::FindClass(const ReflectedNamespace* pNamespace, jsid id) const
	{
		if (!pNamespace || !id.isAtom())
			return nullptr;
		auto names = m_ClassesByName.find(pNamespace);
		if (names == m_ClassesByName.end())
			return nullptr;
		JS::AutoCheckCannotGC nogc;
		size_t length = 0;
		const char* pChars = GetASCIIChars(nogc, JS_ASSERT_STRING_IS_LINEAR(id.toString()), length);
		if (!pChars)
			return nullptr;
		auto found = names->second.find(std::string_view(pChars, length));
		return found != names->second.end() && found->second->GetPrototype() ? found->second : nullptr;
	}

	bool CJSScripting::DefineConstructor(CJSScriptEnvironment* pEnvironment, JS::HandleObject object,
		CJSScriptingClass* pClass, bool* pbDefined)
	{
		*pbDefined = false;
		std::vector<bool>& defined = pEnvironment->m_ConstructorsDefined;
		if (pClass->m_uiIndex < defined.size() && defined[pClass->m_uiIndex])
			return true;
		if (pClass->m_uiIndex >= defined.size())
			defined.resize(m_uiClassCount);
		// Marked first: defining the property looks the name up again.
		defined[pClass->m_uiIndex] = true;
		JSContext* cx = m_pContext;
		JS::RootedObject prototype(cx, GetPrototype(pClass));
		JS::RootedObject constructor(cx, prototype ? JSUtil::GetPrototypeConstructor(cx, prototype) : nullptr);
		if (!constructor || !JS_DefineProperty(cx, object, pClass->GetName(), constructor, 0))
		{
			// Tried again when next named (the heap may have been full).
			defined[pClass->m_uiIndex] = false;
			return false;
		}
		*pbDefined = true;
		return true;
	}

	bool CJSScripting::DefineConstructors(CJSScriptEnvironment* pEnvironment, JS::HandleObject object,
		const ReflectedNamespace* pNamespace)
	{
		JSContext* cx = m_pContext;
		for (ReflectedClass* pClass : pNamespace->m_Classes)
		{
			CJSScriptingClass* pBlock = GetClassBlock(pClass);
			if (!pBlock || !pBlock->GetPrototype())
				continue;
			bool bHas = false;
			bool bDefined = false;
			if (!JS_AlreadyHasOwnProperty(cx, object, pBlock->GetName(), &bHas)
				|| (!bHas && !DefineConstructor(pEnvironment, object, pBlock, &bDefined)))
				return false;
		}
		return true;
	}

	bool ResolveConstructor(JSContext* cx, JS::HandleObject object, JS::HandleId id, bool* pbResolved)
	{
		*pbResolved = false;
		CJSScripting* pVM = CJSScripting::FromContext(cx);
		CJSScriptEnvironment* pEnvironment = JSUtil::EnvironmentOf(object);
		CJSScriptingClass* pClass = pVM && pEnvironment ? pVM->FindClass(pVM->NamespaceOf(object), id) : nullptr;
		if (!pClass)
			return true;
		JSAutoRealm realm(cx, object);
		return pVM->DefineConstructor(pEnvironment, object, pClass, pbResolved);
	}

	bool MayResolveConstructor(const JSAtomState&, jsid id, JSObject* pObject)
	{
		CJSScripting* pVM = CJSScripting::GetContextOwner();
		if (!pVM || !id.isAtom())
			return false;
		// Without the object, any namespace may have the name.
		return !pObject || pVM->FindClass(pVM->NamespaceOf(pObject), id) != nullptr;
	}

	bool ResolveConstructors(JSContext* cx, JS::HandleObject object)
	{
		CJSScripting* pVM = CJSScripting::FromContext(cx);
		CJSScriptEnvironment* pEnvironment = JSUtil::EnvironmentOf(object);
		const ReflectedNamespace* pNamespace = pVM && pEnvironment ? pVM->NamespaceOf(object) : nullptr;
		if (!pNamespace)
			return true;
		JSAutoRealm realm(cx, object);
		return pVM->DefineConstructors(pEnvironment, object, pNamespace);
	}

	bool CJSScripting::DefineNamespace(ReflectedNamespace* pNamespace, JS::HandleObject object)
	{
		JSContext* cx = m_pContext;
		// The classes come when they are first named (see ResolveConstructor).
		for (ReflectedFunction* pFunction : pNamespace->m_Functions)
		{
			if (!RegisterJSFunction(cx, object, pFunction, true, pFunction->m_pUser))
				return false;
		}
		for (ReflectedProperty* pProperty : pNamespace->m_Properties)
		{
			if (!RegisterJSProperty(cx, object, pProperty->m_pUser, pProperty->m_szName ? pProperty->m_szName : "",
				&pProperty->m_Getter, &pProperty->m_Setter, true))
				return false;
		}
		for (ReflectedNamespace* pChild : pNamespace->m_Namespaces)
		{
			JS::RootedObject child(cx, JS_NewObject(cx, &g_NamespaceClass));
			if (!child)
				return false;
			JS::SetReservedSlot(child, 0, JS::PrivateValue(pChild));
			if (!JS_DefineProperty(cx, object, pChild->GetName() ? pChild->GetName() : "", child, 0))
				return false;
			if (pChild->GetAlias() && !JS_DefineProperty(cx, object, pChild->GetAlias(), child, 0))
				return false;
			if (!DefineNamespace(pChild, child))
				return false;
		}
		return true;
	}

	// Calls

	bool MethodFunctionStatic(JSContext* cx, unsigned argc, JS::Value* vp)
	{
		JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
		JSObject* pCallee = &args.callee();
		const ScriptFunction* pFunction = static_cast<const ScriptFunction*>(js::GetFunctionNativeReserved(pCallee, 0).toPrivate());
		return MethodGeneric(cx, args, pFunction, false, NativeUser(js::GetFunctionNativeReserved(pCallee, 1)));
	}

	bool MethodFunctionThiscall(JSContext* cx, unsigned argc, JS::Value* vp)
	{
		JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
		JSObject* pCallee = &args.callee();
		const ScriptFunction* pFunction = static_cast<const ScriptFunction*>(js::GetFunctionNativeReserved(pCallee, 0).toPrivate());
		return MethodGeneric(cx, args, pFunction, true, NativeUser(js::GetFunctionNativeReserved(pCallee, 1)));
	}

	namespace
	{
		// Appends a number or a short string, converted as FromJS does, through
		// the call's spare values; false (nothing appended) for every other value.
		bool ReuseArgument(JS::HandleValue value, tNativeCallFrame& call)
		{
			if (value.isInt32())
			{
				call.AddInteger(value.toInt32());
				return true;
			}
			if (value.isDouble())
			{
				int32_t iValue = 0;
				if (mozilla::NumberIsInt32(value.toDouble(), &iValue))
					call.AddInteger(iValue);
				else
					call.AddDouble(value.toDouble());
				return true;
			}
			if (value.isObject())
			{
				float rgfComponents[ScriptValues::MAX_COMPONENTS];
				eValueKind kind = ReadValueObject(value, rgfComponents);
				if (kind == VALUE_NONE)
					return false;
				ScriptValues::Lend(call.m_Arguments, kind, rgfComponents);
				return true;
			}
			if (!value.isString())
				return false;
			// A rope is made flat by FromJS (which may allocate, so collect).
			if (!JS::shadow::AsShadowString(value.toString())->isLinear())
				return false;
			JSLinearString* pLinear = JS_ASSERT_STRING_IS_LINEAR(value.toString());
			{
				JS::AutoCheckCannotGC nogc;
				size_t length = 0;
				if (const char* pChars = GetASCIIChars(nogc, pLinear, length))
				{
					call.AddString(pChars, length);
					return true;
				}
			}
			char buffer[256];
			size_t length = JS::GetDeflatedUTF8StringLength(pLinear);
			if (length > sizeof(buffer))
				return false;
			if (length)
				JS::DeflateStringToUTF8Buffer(pLinear, mozilla::Span<char>(buffer, length));
			call.AddString(buffer, length);
			return true;
		}
	}

	bool MethodGeneric(JSContext* cx, const JS::CallArgs& args, const ScriptFunction* pFunction, bool bThiscall, void* pUser)
	{
		CJSScripting* pVM = CJSScripting::FromContext(cx);
		CJSScriptEnvironment* pEnvironment = pVM->GetCodeEnvironment();
		// The call's list and state are reused; they are emptied again before
		// this returns, whatever happens.
		CNativeCallScope call(pVM->GetNativeCalls());
		CArgumentArray& arguments = call->m_Arguments;
		for (unsigned i = 0; i < args.length(); i++)
		{
			if (!ReuseArgument(args[i], *call) && !pVM->AddJSValue(&arguments, pEnvironment, args[i]))
				return false;
		}
		CNativeState& state = call->m_State;
		state.SetScripting(pVM->GetScripting());
		state.SetResource(pEnvironment ? pEnvironment->GetResource() : nullptr);
		state.SetCaller(pVM);
		state.SetArguments(&arguments);
		// A value's method sees the value's components as an object of its
		// class, and the value takes what the method left in them.
		JS::RootedObject valueThis(cx);
		eValueKind thisKind = VALUE_NONE;
		float rgfThis[ScriptValues::MAX_COMPONENTS];
		if (bThiscall && args.thisv().isObject())
		{
			valueThis = Unwrapped(&args.thisv().toObject());
			thisKind = ValueKindOf(valueThis);
			if (thisKind == VALUE_NONE)
				valueThis = nullptr;
		}
		if (valueThis)
		{
			ReadValue(valueThis, thisKind, rgfThis);
			state.SetThis(call->m_ValueThis.Load(pVM->GetScripting(), thisKind, rgfThis));
		}
		else if (bThiscall)
		{
			CJSReferenceable* pWrapper = args.thisv().isObject() ? CJSReferenceable::Get(&args.thisv().toObject(), pVM) : nullptr;
			if (!pWrapper || !pWrapper->GetObject())
			{
				std::string name = FunctionName(cx, args);
				JS_ReportErrorUTF8(cx, "'%s' called on an object that does not implement interface %s.", name.c_str(),
					"Referenceable");
				return false;
			}
			state.SetThis(pWrapper->GetObject());
		}
		// A call into JavaScript nested beneath this native and refused fails this
		// native too, at its caller's place (the engine may have gone on without it).
		bool bRefusedAround = pVM->IsCallRefused();
		pVM->SetCallRefused(false);
		bool bCalled = pFunction && pFunction->Call(&state, (int)arguments.GetCount(), pUser);
		if (valueThis)
		{
			call->m_ValueThis.Store(thisKind, rgfThis);
			WriteValue(valueThis, thisKind, rgfThis);
		}
		bool bRefused = pVM->IsCallRefused();
		pVM->SetCallRefused(bRefusedAround);
		// A call being stopped unwinds without an exception, so no script catches it.
		if (pVM->IsCallStopped())
		{
			pVM->ReportStopped();
			return false;
		}
		if (!bCalled)
		{
			JS_ReportErrorUTF8(cx, "%s", state.GetError());
			return false;
		}
		if (bRefused)
		{
			JS_ReportErrorUTF8(cx, "%s", ScriptLimits::NESTED_CALLS_ERROR);
			return false;
		}
		const CArgument* pResult = state.GetReturnArgument();
		return PlainToJS(pResult, args.rval()) || pVM->GetReturnValue(pResult, args.rval());
	}

	bool MethodConstruct(JSContext* cx, unsigned argc, JS::Value* vp)
	{
		JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
		CJSScripting* pVM = CJSScripting::FromContext(cx);
		JS::RootedObject callee(cx, &args.callee());
		JS::Value prototypeValue = js::GetFunctionNativeReserved(callee, 0);
		JS::RootedObject prototype(cx, prototypeValue.isObject() ? &prototypeValue.toObject() : nullptr);
		CJSReferenceable* pPrototype = prototype ? CJSReferenceable::Get(prototype, pVM) : nullptr;
		CJSScriptingClass* pClass = pPrototype && !pPrototype->GetObject() ? pPrototype->GetClass() : nullptr;
		if (!pClass || !pClass->m_pfnConstruct)
		{
			JS_ReportErrorUTF8(cx, "Illegal constructor.");
			return false;
		}
		if (!args.isConstructing())
		{
			JS_ReportErrorUTF8(cx, "Constructor %s requires 'new'", pClass->GetName());
			return false;
		}
		bool bSubclass = Unwrapped(&args.newTarget().toObject()) != callee;
		if (bSubclass && !pClass->m_bAllowSubclass)
		{
			JS_ReportErrorUTF8(cx, "Illegal constructor.");
			return false;
		}
		// Values are objects of their own classes, with the class's prototype.
		eValueKind kind = ScriptValues::GetClassKind(pVM->GetScripting(), pClass->GetReflectedClass());
		const JSClass* pInstanceClass = kind != VALUE_NONE ? &g_rgValueClasses[kind] : pClass->GetJSClass();
		// A subclass's object has the prototype the subclass gives it.
		JS::RootedObject object(cx, bSubclass ? JS_NewObjectForConstructor(cx, pInstanceClass, args)
			: JS_NewObjectWithGivenProto(cx, pInstanceClass, prototype));
		if (!object)
			return false;
		return pClass->m_pfnConstruct(pClass, cx, object, args, bSubclass);
	}

	// Conversions

	bool CJSScripting::AddJSValue(CArgumentArray* pList, CJSScriptEnvironment* pEnvironment, JS::HandleValue value)
	{
		tConversion conversion(this);
		CArgument* pArgument = FromJS(this, pEnvironment, value, 1, conversion);
		if (!pArgument)
		{
			// A conversion past its call's time stops the call (no exception).
			if (!JS_IsExceptionPending(m_pContext) && !conversion.m_Cost.IsOutOfTime())
				JS_ReportErrorUTF8(m_pContext, "value cannot be converted");
			return false;
		}
		pList->AddAndOwn(pArgument);
		return true;
	}

	bool CJSScripting::IsConversionOutOfTime(void* pVM)
	{
		return static_cast<CJSScripting*>(pVM)->IsCallStopped();
	}

	bool CJSScripting::GetJSValue(const CArgument* pArgument, JS::MutableHandleValue value)
	{
		return ToJS(this, pArgument, value, false, 1, nullptr);
	}

	bool CJSScripting::GetReturnValue(const CArgument* pArgument, JS::MutableHandleValue value)
	{
		return ToJS(this, pArgument, value, true, 1, nullptr);
	}

	// Engine-held values

	CJSFunction::CJSFunction(CJSScripting* pVM, CJSScriptEnvironment* pEnvironment, JSObject* pFunction)
		: CJSRootHolder(pVM), m_pEnvironment(pEnvironment), m_pFunction(new JS::PersistentRootedObject(pVM->GetContext(), pFunction))
	{
		SetReflectedClass(pVM->GetScripting()->m_pFunctionClass);
	}

	CJSFunction::~CJSFunction()
	{
		DropRoot();
	}

	void CJSFunction::DropRoot()
	{
		m_pFunction.reset();
		ForgetVM();
	}

	CJSScriptEnvironment* CJSFunction::GetEnvironment() const
	{
		return static_cast<CJSScriptEnvironment*>(m_pEnvironment.Get());
	}

	bool CJSFunction::Call(CArgumentArray* pArguments, CReturnValue* pReturn)
	{
		CJSScriptEnvironment* pEnvironment = GetEnvironment();
		if (!pEnvironment || !pEnvironment->IsActive() || !pEnvironment->GetGlobal() || !m_pVM || !m_pFunction)
			return SetError("The function's resource is no longer running");
		CJSScripting* pVM = m_pVM;
		Strong<CBaseObject> pKeep(pEnvironment);
		bool bSuccess;
		{
			CJSCall call(pVM, pEnvironment);
			if (!call.Admitted())
				return false;
			bSuccess = Run(pVM, pEnvironment, pArguments, pReturn);
		}
		// Objects the collector let go of are destroyed once no script runs.
		pVM->DestroyPending();
		return bSuccess;
	}

	bool CJSFunction::Run(CJSScripting* pVM, CJSScriptEnvironment* pEnvironment, CArgumentArray* pArguments,
		CReturnValue* pReturn)
	{
		JSContext* cx = pVM->GetContext();
		JS::RootedObject global(cx, pEnvironment->GetGlobal());
		JSAutoRealm realm(cx, global);
		JS::RootedObject function(cx, m_pFunction->get());
		if (!JS_WrapObject(cx, &function))
		{
			pVM->HandleError();
			return false;
		}
		size_t count = pArguments ? pArguments->GetCount() : 0;
		JS::RootedValueVector values(cx);
		if (!values.resize(count))
		{
			pVM->HandleError();
			return false;
		}
		for (size_t i = 0; i < count; i++)
		{
			if (!pVM->GetJSValue(pArguments->Get(i), values[i]))
			{
				pVM->HandleError();
				return false;
			}
		}

		Strong<CResource> pResource(pEnvironment->GetResource());
		if (pResource)
			pResource->EnterScript();
		JS::RootedValue result(cx);
		bool bSuccess = JS::Call(cx, JS::NullHandleValue, function, JS::HandleValueArray(values), &result);
		if (bSuccess && pReturn && !pVM->AddJSValue(pReturn, pEnvironment, result))
			bSuccess = false;
		if (pResource)
			pResource->LeaveScript();
		if (!bSuccess)
			pVM->HandleError();
		return bSuccess;
	}

	CArgumentJSValue::CArgumentJSValue(CJSScripting* pVM, JSObject* pObject)
		: CArgument(ARGUMENT_JSVALUE), CJSRootHolder(pVM)
	{
		if (pVM && pVM->GetContext() && pObject)
			m_pObject.reset(new JS::PersistentRootedObject(pVM->GetContext(), pObject));
	}

	CArgumentJSValue::~CArgumentJSValue()
	{
		DropRoot();
	}

	CArgument* CArgumentJSValue::Clone()
	{
		return new CArgumentJSValue(m_pVM, GetObject());
	}

	void CArgumentJSValue::DropRoot()
	{
		m_pObject.reset();
		ForgetVM();
	}

	// Helpers

	namespace JSUtil
	{
		bool ToString(JSContext* cx, JS::HandleValue value, std::string& text)
		{
			JS::RootedString string(cx, JS::ToString(cx, value));
			if (!string)
				return false;
			JSLinearString* pLinear = JS_EnsureLinearString(cx, string);
			if (!pLinear)
				return false;
			size_t length = JS::GetDeflatedUTF8StringLength(pLinear);
			text.assign(length, '\0');
			if (length)
				JS::DeflateStringToUTF8Buffer(pLinear, mozilla::Span<char>(&text[0], length));
			return true;
		}

		JSObject* GetConstructorPrototype(JSContext* cx, JS::HandleObject constructor)
		{
			JS::RootedValue value(cx);
			if (!JS_GetProperty(cx, constructor, "prototype", &value))
				return nullptr;
			return value.isObject() ? &value.toObject() : nullptr;
		}

		JSObject* GetPrototypeConstructor(JSContext* cx, JS::HandleObject prototype)
		{
			JS::RootedValue value(cx);
			if (!JS_GetProperty(cx, prototype, "constructor", &value))
				return nullptr;
			return value.isObject() ? &value.toObject() : nullptr;
		}

		JSObject* Return(CJSScripting* pVM, CBaseObject* pObject)
		{
			CJSReferenceable* pWrapper = CJSReferenceable::Get(pVM, pObject);
			return pWrapper ? pWrapper->Get() : nullptr;
		}
	}
}
