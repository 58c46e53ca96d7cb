// Copies of script values that cross from one resource's global to another's.
// A cross-compartment wrapper would let the receiver walk from the value to
// the sender's global (value.constructor.constructor("return this")()), so the
// receiver gets a structured clone made in its own realm: plain objects,
// arrays and the standard value types are copied (cycles and shared parts
// kept), functions arrive as handles that call back through the engine, and
// engine objects arrive as themselves.
#include "JSScripting/JSScripting.h"
#include <vector>
#include <js/Object.h>
#include <js/StructuredClone.h>

namespace Tavrin3D
{
	namespace
	{
		// An engine value (a function handle or an engine object): data is its index in the copy's list.
		const uint32_t TAG_ENGINE_VALUE = JS_SCTAG_USER_MIN + 1;
		// An object without a value to copy (a promise, a weak map): arrives as an empty object.
		const uint32_t TAG_OPAQUE = JS_SCTAG_USER_MIN + 2;
		// The most a copied value may take serialised; beyond it the handing over fails.
		const size_t MAX_COPY_BYTES = (size_t)32 << 20;
		const char* const g_szCopyError = "value cannot be passed to another resource";

		struct tCopy
		{
			CJSScripting* m_pVM;
			CJSScriptEnvironment* m_pSource;
			std::vector<Strong<CArgument>> m_Values;
		};

		bool WriteEngineValue(JSContext* cx, JSStructuredCloneWriter* pWriter, JS::HandleObject object, bool*, void* pClosure)
		{
			tCopy* pCopy = static_cast<tCopy*>(pClosure);
			CArgument* pArgument = nullptr;
			if (CJSReferenceable* pWrapper = CJSReferenceable::Get(object, pCopy->m_pVM))
			{
				if (pWrapper->GetObject())
					pArgument = Reflection::ToArgument(pWrapper->GetObject(), pCopy->m_pVM->GetScripting());
			}
			else if (JS::IsCallable(object))
			{
				// Called in the sender's realm, like any function it handed to the engine.
				CJSFunction* pFunction = new CJSFunction(pCopy->m_pVM, pCopy->m_pSource, object);
				pArgument = new CArgumentFunction(pFunction);
				pFunction->Release();
			}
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
			tCopy copy{pVM, EnvironmentOf(source), {}};
			JSAutoStructuredCloneBuffer buffer(JS::StructuredCloneScope::SameProcess, &g_CopyCallbacks, &copy);
			bool bWritten;
			{
				// Read where the value lives: its getters run in their own realm and
				// nothing of that realm is wrapped into the receiver's on the way.
				JSAutoRealm realm(cx, source);
				JS::RootedValue sourceValue(cx, JS::ObjectValue(*source));
				bWritten = buffer.write(cx, sourceValue, &g_CopyCallbacks, &copy);
			}
			if (!bWritten || buffer.data().Size() > MAX_COPY_BYTES)
			{
				// The sender's exception (an object of its realm) must not reach the
				// receiver; a stopped script (no exception) stays stopped.
				if (!bWritten && !JS_IsExceptionPending(cx))
					return false;
				if (JS_IsThrowingOutOfMemory(cx))
				{
					JS_ClearPendingException(cx);
					JS_ReportOutOfMemory(cx);
					return false;
				}
				JS_ClearPendingException(cx);
				JS_ReportErrorUTF8(cx, "%s", bWritten ? "value is too large to pass to another resource" : g_szCopyError);
				return false;
			}
			return buffer.read(cx, value, JS::CloneDataPolicy(), &g_CopyCallbacks, &copy);
		}
	}
}
