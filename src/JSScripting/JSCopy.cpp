// Copies of script values that cross from one resource's global to another's.
// A cross-compartment wrapper would let the receiver walk from the value to
// the sender's global (value.constructor.constructor("return this")()), so the
// receiver gets a copy made in its own realm: plain objects, arrays, maps,
// sets and the standard value types are copied, functions arrive as handles
// that call back through the engine, and engine objects arrive as themselves.
// What the sender's value holds in more than one place (an object, a long
// string) is copied once and held the same way by the copy, cycles included,
// so a copy costs what the value holds; the copy is refused past a size, and
// stops with its call when the call's time is up. Everything read of the
// value (getters, proxy traps) runs in the sender's realm, as the sender.
#include "JSScripting/JSScripting.h"
#include <unordered_map>
#include <vector>
#include <jsfriendapi.h>
#include <js/Array.h>
#include <js/Conversions.h>
#include <js/experimental/TypedData.h>
#include <js/MapAndSet.h>
#include <js/Object.h>
#include <js/PropertyAndElement.h>
#include <js/StructuredClone.h>
#include <js/Zone.h>

namespace Tavrin3D
{
	namespace
	{
		// An engine value (a function handle or an engine object): data is its index in the copy's list.
		const uint32_t TAG_ENGINE_VALUE = JS_SCTAG_USER_MIN + 1;
		// An object without a value to copy (a promise, a weak map): arrives as an empty object.
		const uint32_t TAG_OPAQUE = JS_SCTAG_USER_MIN + 2;
		// The most a copy may hold (its strings' and buffers' bytes, each once);
		// beyond it the handing over fails.
		const size_t MAX_COPY_BYTES = (size_t)32 << 20;
		// Objects nested deeper are refused (a copy of each level is made in turn).
		const uint32 MAX_COPY_DEPTH = 4096;
		const char* const g_szCopyError = "value cannot be passed to another resource";
		const char* const g_szTooLarge = "value is too large to pass to another resource";

		// One copy: the sender's parts met so far (rooted, so their addresses
		// follow a moving collection) and their copies, and what it cost.
		struct tCopy
		{
			tCopy(CJSScripting* pVM, CJSScriptEnvironment* pSource)
				: m_pVM(pVM), m_pSource(pSource), m_From(pVM->GetContext()), m_To(pVM->GetContext()),
				  m_Cost(CJSScripting::IsConversionOutOfTime, pVM)
			{
			}

			// The copy of the part met before; false when it was not.
			bool Find(JS::HandleValue from, JS::MutableHandleValue to) const
			{
				auto found = m_Index.find(from.toGCThing());
				if (found == m_Index.end() || m_From[found->second] != from)
					return false;
				to.set(m_To[found->second]);
				return true;
			}
			bool Note(JS::HandleValue from, JS::HandleValue to)
			{
				if (!m_From.append(from) || !m_To.append(to))
					return false;
				m_Index[from.toGCThing()] = m_From.length() - 1;
				return true;
			}
			// False once the copy holds too much (or its call's time is up).
			bool Spend(size_t bytes)
			{
				m_Bytes += bytes;
				if (m_Bytes > MAX_COPY_BYTES)
					m_bTooLarge = true;
				return !m_bTooLarge && m_Cost.Spend();
			}

			CJSScripting* m_pVM;
			CJSScriptEnvironment* m_pSource;
			JS::RootedValueVector m_From;
			JS::RootedValueVector m_To;
			std::unordered_map<const void*, size_t> m_Index;
			CValueConversion m_Cost;
			size_t m_Bytes = 0;
			bool m_bTooLarge = false;
			// Engine values of the structured clones of single objects.
			std::vector<Strong<CArgument>> m_Values;
		};

		// The engine's value of an engine object (itself) or a function (a
		// handle calling it in the sender's realm); null for any other object.
		// Asked in the sender's realm.
		CArgument* EngineValueOf(tCopy& copy, JS::HandleObject object)
		{
			if (CJSReferenceable* pWrapper = CJSReferenceable::Get(object, copy.m_pVM))
				return pWrapper->GetObject() ? Reflection::ToArgument(pWrapper->GetObject(), copy.m_pVM->GetScripting()) : nullptr;
			if (!JS::IsCallable(object))
				return nullptr;
			CJSFunction* pFunction = new CJSFunction(copy.m_pVM, copy.m_pSource, object);
			CArgument* pArgument = new CArgumentFunction(pFunction);
			pFunction->Release();
			return pArgument;
		}

		bool WriteEngineValue(JSContext* cx, JSStructuredCloneWriter* pWriter, JS::HandleObject object, bool*, void* pClosure)
		{
			tCopy* pCopy = static_cast<tCopy*>(pClosure);
			CArgument* pArgument = EngineValueOf(*pCopy, object);
			if (!pArgument)
				return JS_WriteUint32Pair(pWriter, TAG_OPAQUE, 0);
			pCopy->m_Values.push_back(Strong<CArgument>::Adopt(pArgument));
			return JS_WriteUint32Pair(pWriter, TAG_ENGINE_VALUE, (uint32_t)(pCopy->m_Values.size() - 1));
		}

		JSObject* ReadEngineValue(JSContext* cx, JSStructuredCloneReader*, const JS::CloneDataPolicy&, uint32_t tag,
			uint32_t data, void* pClosure)
		{
			tCopy* pCopy = static_cast<tCopy*>(pClosure);
			if (tag == TAG_ENGINE_VALUE && data < pCopy->m_Values.size())
			{
				JS::RootedValue value(cx);
				if (!pCopy->m_pVM->GetJSValue(pCopy->m_Values[data], &value))
					return nullptr;
				if (value.isObject())
					return &value.toObject();
			}
			return JS_NewPlainObject(cx);
		}

		const JSStructuredCloneCallbacks g_CopyCallbacks = {ReadEngineValue, WriteEngineValue, nullptr, nullptr, nullptr,
			nullptr, nullptr, nullptr};

		bool CopyPart(tCopy& copy, JS::HandleValue from, JS::MutableHandleValue to, uint32 iDepth);

		// A standard object without parts of its own to copy (a date, a regular
		// expression, a buffer or view, a boxed number or string): the library's
		// structured clone of it alone, read in the receiver's realm.
		bool CloneSingle(tCopy& copy, JS::HandleObject source, JS::MutableHandleValue to)
		{
			JSContext* cx = copy.m_pVM->GetContext();
			JSAutoStructuredCloneBuffer buffer(JS::StructuredCloneScope::SameProcess, &g_CopyCallbacks, &copy);
			{
				JSAutoRealm realm(cx, source);
				JS::RootedValue sourceValue(cx, JS::ObjectValue(*source));
				if (!buffer.write(cx, sourceValue, &g_CopyCallbacks, &copy))
					return false;
			}
			if (!copy.Spend(buffer.data().Size()))
				return false;
			return buffer.read(cx, to, JS::CloneDataPolicy(), &g_CopyCallbacks, &copy);
		}

		// Copies the sender object's own enumerable properties (named by
		// strings) onto the copy, in their order.
		bool CopyProperties(tCopy& copy, JS::HandleObject source, JS::HandleObject target, uint32 iDepth)
		{
			JSContext* cx = copy.m_pVM->GetContext();
			JS::RootedIdVector ids(cx);
			{
				JSAutoRealm realm(cx, source);
				if (!js::GetPropertyKeys(cx, source, JSITER_OWNONLY, &ids))
					return false;
			}
			JS::RootedValue from(cx), to(cx);
			for (size_t i = 0; i < ids.length(); i++)
			{
				if (!copy.Spend(0))
					return false;
				{
					JSAutoRealm realm(cx, source);
					if (!JS_GetPropertyById(cx, source, ids[i], &from))
						return false;
				}
				if (!CopyPart(copy, from, &to, iDepth + 1))
					return false;
				JS_MarkCrossZoneId(cx, ids[i]);
				if (!JS_DefinePropertyById(cx, target, ids[i], to, JSPROP_ENUMERATE))
					return false;
			}
			return true;
		}

		// Copies the entries of the sender's map or set onto the copy.
		bool CopyEntries(tCopy& copy, JS::HandleObject source, JS::HandleObject target, bool bMap, uint32 iDepth)
		{
			JSContext* cx = copy.m_pVM->GetContext();
			// The entries are taken first (in the sender's realm): a key and
			// its value after it, or a set's values.
			JS::RootedValueVector entries(cx);
			{
				JSAutoRealm realm(cx, source);
				JS::RootedValue iterable(cx);
				if (!(bMap ? JS::MapEntries(cx, source, &iterable) : JS::SetValues(cx, source, &iterable)))
					return false;
				JS::RootedObject iterator(cx, &iterable.toObject());
				JS::RootedValue result(cx), done(cx), entry(cx), part(cx);
				for (;;)
				{
					if (!copy.Spend(0) || !JS_CallFunctionName(cx, iterator, "next", JS::HandleValueArray::empty(), &result)
						|| !result.isObject())
						return false;
					JS::RootedObject resultObject(cx, &result.toObject());
					if (!JS_GetProperty(cx, resultObject, "done", &done))
						return false;
					if (JS::ToBoolean(done))
						break;
					if (!JS_GetProperty(cx, resultObject, "value", &entry))
						return false;
					if (!bMap)
					{
						if (!entries.append(entry))
							return false;
						continue;
					}
					if (!entry.isObject())
						return false;
					JS::RootedObject pair(cx, &entry.toObject());
					for (uint32_t i = 0; i < 2; i++)
					{
						if (!JS_GetElement(cx, pair, i, &part) || !entries.append(part))
							return false;
					}
				}
			}
			JS::RootedValue from(cx), key(cx), value(cx);
			for (size_t i = 0; i < entries.length(); i += bMap ? 2 : 1)
			{
				from = entries[i];
				if (!CopyPart(copy, from, &key, iDepth + 1))
					return false;
				if (!bMap)
				{
					if (!JS::SetAdd(cx, target, key))
						return false;
					continue;
				}
				from = entries[i + 1];
				if (!CopyPart(copy, from, &value, iDepth + 1) || !JS::MapSet(cx, target, key, value))
					return false;
			}
			return true;
		}

		bool CopyObject(tCopy& copy, JS::HandleValue from, JS::MutableHandleValue to, uint32 iDepth)
		{
			JSContext* cx = copy.m_pVM->GetContext();
			JS::RootedObject source(cx, &from.toObject());
			if (iDepth > MAX_COPY_DEPTH || !CScriptStack::HasRoomForCall())
			{
				JS_ReportErrorUTF8(cx, "value is nested too deeply to pass to another resource");
				return false;
			}
			// Engine objects and functions go through the engine.
			Strong<CArgument> pEngineValue;
			js::ESClass kind = js::ESClass::Other;
			bool bArray = false;
			{
				JSAutoRealm realm(cx, source);
				pEngineValue = Strong<CArgument>::Adopt(EngineValueOf(copy, source));
				if (!pEngineValue && (!JS::GetBuiltinClass(cx, source, &kind) || !JS::IsArrayObject(cx, source, &bArray)))
					return false;
			}
			if (pEngineValue)
				return copy.m_pVM->GetJSValue(pEngineValue, to) && copy.Note(from, to);

			JS::RootedObject target(cx);
			switch (bArray ? js::ESClass::Array : kind)
			{
			case js::ESClass::Array:
			{
				uint32_t length = 0;
				{
					JSAutoRealm realm(cx, source);
					if (!JS::GetArrayLength(cx, source, &length))
						return false;
				}
				target = JS::NewArrayObject(cx, 0);
				if (target && !JS::SetArrayLength(cx, target, length))
					return false;
				break;
			}
			case js::ESClass::Object:
				target = JS_NewPlainObject(cx);
				break;
			case js::ESClass::Map:
				target = JS::NewMapObject(cx);
				break;
			case js::ESClass::Set:
				target = JS::NewSetObject(cx);
				break;
			case js::ESClass::Number:
			case js::ESClass::String:
			case js::ESClass::Boolean:
			case js::ESClass::BigInt:
			case js::ESClass::RegExp:
			case js::ESClass::Date:
			case js::ESClass::ArrayBuffer:
				return CloneSingle(copy, source, to) && copy.Note(from, to);
			default:
				// A typed array or a view reads its buffer; anything else (a
				// promise, a weak map, an error) arrives as an empty object.
				if (JS_IsArrayBufferViewObject(source))
					return CloneSingle(copy, source, to) && copy.Note(from, to);
				target = JS_NewPlainObject(cx);
				if (!target)
					return false;
				to.setObject(*target);
				return copy.Note(from, to);
			}
			if (!target)
				return false;
			to.setObject(*target);
			// Noted before its parts: a part that holds the object again gets the copy.
			if (!copy.Note(from, to))
				return false;
			if (kind == js::ESClass::Map || kind == js::ESClass::Set)
				return CopyEntries(copy, source, target, kind == js::ESClass::Map, iDepth);
			return CopyProperties(copy, source, target, iDepth);
		}

		bool CopyPart(tCopy& copy, JS::HandleValue from, JS::MutableHandleValue to, uint32 iDepth)
		{
			JSContext* cx = copy.m_pVM->GetContext();
			if (from.isSymbol())
			{
				JS_ReportErrorUTF8(cx, "%s", g_szCopyError);
				return false;
			}
			if (!from.isGCThing())
			{
				to.set(from);
				return true;
			}
			if (copy.Find(from, to))
				return true;
			if (from.isObject())
				return CopyObject(copy, from, to, iDepth);
			// A string or a big integer is made again in the receiver's zone.
			size_t bytes = from.isString() ? JS::GetStringLength(from.toString()) * 2 : 0;
			to.set(from);
			return copy.Spend(bytes) && JS_WrapValue(cx, to) && copy.Note(from, to);
		}
	}

	namespace JSUtil
	{
		CJSScriptEnvironment* EnvironmentOf(JSObject* pObject)
		{
			JS::Realm* pRealm = pObject ? JS::GetObjectRealmOrNull(pObject) : nullptr;
			return pRealm ? static_cast<CJSScriptEnvironment*>(JS::GetRealmPrivate(pRealm)) : nullptr;
		}

		bool CopyValue(CJSScripting* pVM, JS::HandleObject source, JS::MutableHandleValue value)
		{
			JSContext* cx = pVM->GetContext();
			tCopy copy(pVM, EnvironmentOf(source));
			JS::RootedValue from(cx, JS::ObjectValue(*source));
			if (CopyPart(copy, from, value, 1))
				return true;
			// The sender's exception (an object of its realm) must not reach the
			// receiver; a stopped script (no exception) stays stopped.
			if (!JS_IsExceptionPending(cx) && !copy.m_bTooLarge)
				return false;
			if (JS_IsThrowingOutOfMemory(cx))
			{
				JS_ClearPendingException(cx);
				JS_ReportOutOfMemory(cx);
				return false;
			}
			JS_ClearPendingException(cx);
			JS_ReportErrorUTF8(cx, "%s", copy.m_bTooLarge ? g_szTooLarge : g_szCopyError);
			return false;
		}
	}
}
