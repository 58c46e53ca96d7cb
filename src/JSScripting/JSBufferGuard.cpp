// The guarded buffer constructors. The library caps only its own heap; the
// contents of array buffers are allocated beside it and offer no hook. So
// every resource global gets native constructors in place of ArrayBuffer,
// SharedArrayBuffer and the typed arrays: they check the bytes asked for
// before the original allocates, construct the original with the caller's
// new.target (subclasses and instanceof work as before), and count what was
// made in a ledger that a finaliser pays back when the buffer dies.
#include "JSBufferGuard.h"
#include <atomic>
#include <cmath>
#include <string>
#include <js/ArrayBuffer.h>
#include <js/CallAndConstruct.h>
#include <js/Conversions.h>
#include <js/ErrorReport.h>
#include <js/ForOfIterator.h>
#include <js/PropertyAndElement.h>
#include <js/PropertyDescriptor.h>
#include <js/SharedArrayBuffer.h>
#include <js/Symbol.h>
#include <js/WeakMap.h>
#include <js/experimental/TypedData.h>
#include <jsfriendapi.h>
#include "Engine/TavrinScriptLimits.h"

namespace Tavrin3D
{
	namespace JSBufferGuard
	{
		namespace
		{
			// The most one allocation may ask for: a quarter of the VM's memory.
			const double MAX_ALLOCATION = (double)(ScriptLimits::VM_MEMORY / 4);
			// Contents this small live in (or beside) a collector cell and are
			// held by the heap's own ceiling; they are not counted.
			const size_t SMALL_BYTES = 96;

			// Reserved slots of a guarded constructor or method.
			const size_t SLOT_ORIGINAL = 0;
			const size_t SLOT_ELEMENT_SIZE = 1;

			// One context per process: one ledger total.
			std::atomic<uint64_t> g_LiveBytes(0);

			// A tag kept beside a counted buffer (a weak map's value under the
			// buffer's key): it dies with the buffer and pays its bytes back.
			void FinalizeTag(JS::GCContext*, JSObject* pTag)
			{
				JS::Value bytes = JS::GetReservedSlot(pTag, 0);
				if (bytes.isNumber())
					g_LiveBytes -= (uint64_t)bytes.toNumber();
			}
			const JSClassOps g_TagOps = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, FinalizeTag, nullptr, nullptr, nullptr};
			const JSClass g_TagClass = {"BufferTag", JSCLASS_HAS_RESERVED_SLOTS(1) | JSCLASS_FOREGROUND_FINALIZE, &g_TagOps, nullptr, nullptr, nullptr};

			const JSErrorFormatString g_RangeError = {"JSMSG_BUFFER_LIMIT", "{0}", 1, JSEXN_RANGEERR};
			const JSErrorFormatString* GetRangeError(void*, const unsigned)
			{
				return &g_RangeError;
			}

			bool Refuse(JSContext* cx, const std::string& message)
			{
				JS_ReportErrorNumberUTF8(cx, GetRangeError, nullptr, 0, message.c_str());
				return false;
			}

			// Live buffer memory may take a further dBytes: what is dead is
			// collected first when the total would pass the VM's memory.
			bool Admit(JSContext* cx, double dBytes)
			{
				if (dBytes > MAX_ALLOCATION)
					return Refuse(cx, "array buffer of " + std::to_string((uint64_t)dBytes) + " bytes exceeds the "
						+ std::to_string((uint64_t)MAX_ALLOCATION) + " a script may allocate at once");
				if ((double)g_LiveBytes.load() + dBytes <= (double)ScriptLimits::VM_MEMORY)
					return true;
				JS_GC(cx);
				if ((double)g_LiveBytes.load() + dBytes <= (double)ScriptLimits::VM_MEMORY)
					return true;
				return Refuse(cx, "array buffers would exceed the script memory limit");
			}

			// Counts the buffer memory of what an original made, under the ledger
			// of the current global.
			bool Account(JSContext* cx, JS::HandleObject object)
			{
				JS::RootedObject buffer(cx);
				size_t bytes = 0;
				if (JS::IsArrayBufferObject(object))
				{
					buffer = object;
					bytes = JS::GetArrayBufferByteLength(object);
				}
				else if (JS::IsSharedArrayBufferObject(object))
				{
					buffer = object;
					bytes = JS::GetSharedArrayBufferByteLength(object);
				}
				else if (JS_IsTypedArrayObject(object))
				{
					bytes = JS_GetTypedArrayByteLength(object);
					bool bShared = false;
					if (bytes > SMALL_BYTES)
						buffer = JS_GetArrayBufferViewBuffer(cx, object, &bShared);
					if (bytes > SMALL_BYTES && !buffer)
						return false;
				}
				if (!buffer || bytes <= SMALL_BYTES)
					return true;
				JSObject* pGlobal = JS::CurrentGlobalOrNull(cx);
				JS::Value ledgerValue = pGlobal ? JS::GetReservedSlot(pGlobal, GLOBAL_SLOT_LEDGER) : JS::UndefinedValue();
				if (!ledgerValue.isObject())
					return true;
				JS::RootedObject ledger(cx, &ledgerValue.toObject());
				JS::RootedObject tag(cx, JS_NewObject(cx, &g_TagClass));
				if (!tag)
					return false;
				JS::RootedValue tagValue(cx, JS::ObjectValue(*tag));
				if (!JS::SetWeakMapEntry(cx, ledger, buffer, tagValue))
					return false;
				// Counted once the tag holds it: the tag pays it back whatever follows.
				JS::SetReservedSlot(tag, 0, JS::NumberValue((double)bytes));
				g_LiveBytes += bytes;
				return Admit(cx, 0);
			}

			JS::Value Original(const JS::CallArgs& args)
			{
				return js::GetFunctionNativeReserved(&args.callee(), SLOT_ORIGINAL);
			}

			// Called without new, the original throws what it always throws.
			bool CallOriginal(JSContext* cx, const JS::CallArgs& args)
			{
				JS::RootedValue original(cx, Original(args));
				return JS::Call(cx, args.thisv(), original, JS::HandleValueArray(args), args.rval());
			}

			bool ConstructOriginal(JSContext* cx, const JS::CallArgs& args, const JS::HandleValueArray& arguments)
			{
				JS::RootedValue original(cx, Original(args));
				JS::RootedObject newTarget(cx, &args.newTarget().toObject());
				JS::RootedObject result(cx);
				if (!JS::Construct(cx, original, newTarget, arguments, &result) || !Account(cx, result))
					return false;
				args.rval().setObject(*result);
				return true;
			}

			// ArrayBuffer and SharedArrayBuffer: the length is read once, here.
			bool ConstructBuffer(JSContext* cx, unsigned argc, JS::Value* vp)
			{
				JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
				if (!args.isConstructing())
					return CallOriginal(cx, args);
				double dLength = 0;
				if (!JS::ToNumber(cx, args.get(0), &dLength))
					return false;
				if (dLength > 0 && !Admit(cx, std::floor(dLength)))
					return false;
				JS::RootedValueVector arguments(cx);
				if (!arguments.append(JS::NumberValue(dLength)))
					return false;
				for (unsigned i = 1; i < args.length(); i++)
				{
					if (!arguments.append(args[i]))
						return false;
				}
				return ConstructOriginal(cx, args, arguments);
			}

			// A typed array made from the values of a list or an array-like: the
			// values are taken once, counted as they come, and written into an
			// array of their number.
			bool ConstructFromValues(JSContext* cx, const JS::CallArgs& args, JS::HandleObject source, double dElementSize)
			{
				JS::RootedValueVector values(cx);
				const double dHeld = std::max(dElementSize, (double)sizeof(JS::Value));
				JS::ForOfIterator iterator(cx);
				JS::RootedValue sourceValue(cx, JS::ObjectValue(*source));
				if (!iterator.init(sourceValue, JS::ForOfIterator::AllowNonIterable))
					return false;
				double dLength = 0;
				if (iterator.valueIsIterable())
				{
					JS::RootedValue value(cx);
					for (;;)
					{
						bool bDone = false;
						if (!iterator.next(&value, &bDone))
							return false;
						if (bDone)
							break;
						if ((values.length() + 1) * dHeld > MAX_ALLOCATION)
						{
							iterator.closeThrow();
							return Admit(cx, (values.length() + 1) * dHeld);
						}
						if (!values.append(value))
							return false;
					}
					dLength = (double)values.length();
				}
				else
				{
					JS::RootedValue length(cx);
					if (!JS_GetProperty(cx, source, "length", &length) || !JS::ToNumber(cx, length, &dLength))
						return false;
					dLength = std::isnan(dLength) || dLength < 0 ? 0 : std::floor(dLength);
				}
				if (!Admit(cx, dLength * dElementSize))
					return false;
				JS::RootedValueArray<1> arguments(cx);
				arguments[0].setNumber(dLength);
				if (!ConstructOriginal(cx, args, arguments))
					return false;
				JS::RootedObject result(cx, &args.rval().toObject());
				JS::RootedValue value(cx);
				for (uint32_t i = 0; i < (uint32_t)dLength; i++)
				{
					if (iterator.valueIsIterable())
						value = values[i];
					else if (!JS_GetElement(cx, source, i, &value))
						return false;
					if (!JS_SetElement(cx, result, i, value))
						return false;
				}
				args.rval().setObject(*result);
				return true;
			}

			// The eleven typed arrays: a length, a typed array to copy, a buffer
			// to view, or values to take.
			bool ConstructTypedArray(JSContext* cx, unsigned argc, JS::Value* vp)
			{
				JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
				if (!args.isConstructing())
					return CallOriginal(cx, args);
				const double dElementSize = js::GetFunctionNativeReserved(&args.callee(), SLOT_ELEMENT_SIZE).toNumber();
				if (!args.get(0).isObject())
				{
					double dLength = 0;
					JS::RootedValue length(cx, args.get(0));
					if (!JS::ToNumber(cx, length, &dLength))
						return false;
					if (dLength > 0 && !Admit(cx, std::floor(dLength) * dElementSize))
						return false;
					return ConstructOriginal(cx, args, args);
				}
				JS::RootedObject source(cx, &args[0].toObject());
				// A view of a buffer allocates nothing.
				if (JS::UnwrapArrayBuffer(source) || JS::UnwrapSharedArrayBuffer(source))
					return ConstructOriginal(cx, args, args);
				if (JSObject* pView = js::UnwrapArrayBufferView(source))
				{
					if (JS_IsTypedArrayObject(pView))
					{
						if (!Admit(cx, (double)JS_GetTypedArrayLength(pView) * dElementSize))
							return false;
						return ConstructOriginal(cx, args, args);
					}
				}
				return ConstructFromValues(cx, args, source, dElementSize);
			}

			// A method that makes a new buffer by a default constructor the
			// guards do not see (slice, map, filter): what it made is counted.
			bool CallAccounted(JSContext* cx, unsigned argc, JS::Value* vp)
			{
				JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
				if (!CallOriginal(cx, args))
					return false;
				if (!args.rval().isObject())
					return true;
				JS::RootedObject result(cx, &args.rval().toObject());
				return Account(cx, result);
			}

			// A native in place of the original, with its length, name and own
			// properties; the original is kept in its reserved slot only.
			JSObject* NewGuard(JSContext* cx, JS::HandleObject original, JSNative native, unsigned flags)
			{
				JS::RootedValue name(cx);
				JS::RootedValue length(cx);
				std::string text;
				if (!JS_GetProperty(cx, original, "name", &name) || !JS_GetProperty(cx, original, "length", &length))
					return nullptr;
				JS::RootedString nameString(cx, JS::ToString(cx, name));
				JS::UniqueChars chars = nameString ? JS_EncodeStringToUTF8(cx, nameString) : nullptr;
				if (!chars)
					return nullptr;
				JSFunction* pFunction = js::NewFunctionWithReserved(cx, native, length.isInt32() ? length.toInt32() : 0, flags, chars.get());
				if (!pFunction)
					return nullptr;
				JS::RootedObject guard(cx, JS_GetFunctionObject(pFunction));
				js::SetFunctionNativeReserved(guard, SLOT_ORIGINAL, JS::ObjectValue(*original));
				return guard;
			}

			bool GuardMethod(JSContext* cx, JS::HandleObject prototype, const char* szName)
			{
				JS::RootedValue method(cx);
				if (!JS_GetProperty(cx, prototype, szName, &method))
					return false;
				if (!method.isObject())
					return true;
				JS::RootedObject original(cx, &method.toObject());
				JS::RootedObject guard(cx, NewGuard(cx, original, CallAccounted, 0));
				return guard && JS_DefineProperty(cx, prototype, szName, guard, 0);
			}

			bool GuardConstructor(JSContext* cx, JS::HandleObject global, const char* szName, JSNative native, int iElementSize)
			{
				JS::RootedValue value(cx);
				if (!JS_GetProperty(cx, global, szName, &value))
					return false;
				// Absent where the realm does not offer it (shared memory).
				if (!value.isObject())
					return true;
				JS::RootedObject original(cx, &value.toObject());
				JS::RootedObject guard(cx, NewGuard(cx, original, native, JSFUN_CONSTRUCTOR));
				JS::RootedObject parent(cx);
				if (!guard || !JS_GetPrototype(cx, original, &parent) || !JS_SetPrototype(cx, guard, parent))
					return false;
				js::SetFunctionNativeReserved(guard, SLOT_ELEMENT_SIZE, JS::Int32Value(iElementSize));
				// Its own properties (prototype, statics, the species getter) as they are.
				JS::RootedIdVector ids(cx);
				if (!js::GetPropertyKeys(cx, original, JSITER_OWNONLY | JSITER_HIDDEN | JSITER_SYMBOLS, &ids))
					return false;
				JS::Rooted<mozilla::Maybe<JS::PropertyDescriptor>> descriptor(cx);
				for (size_t i = 0; i < ids.length(); i++)
				{
					if (!JS_GetOwnPropertyDescriptorById(cx, original, ids[i], &descriptor))
						return false;
					if (descriptor.isNothing())
						continue;
					JS::Rooted<JS::PropertyDescriptor> own(cx, *descriptor);
					if (!JS_DefinePropertyById(cx, guard, ids[i], own))
						return false;
				}
				// Instances lead to the guard, never to the original.
				JS::RootedValue prototypeValue(cx);
				if (!JS_GetProperty(cx, original, "prototype", &prototypeValue) || !prototypeValue.isObject())
					return false;
				JS::RootedObject prototype(cx, &prototypeValue.toObject());
				if (!JS_DefineProperty(cx, prototype, "constructor", guard, 0))
					return false;
				if (iElementSize == 0 && !GuardMethod(cx, prototype, "slice"))
					return false;
				return JS_DefineProperty(cx, global, szName, guard, 0);
			}

			struct tTypedArray
			{
				const char* m_szName;
				int m_iElementSize;
			};
			const tTypedArray g_TypedArrays[] = {
				{"Int8Array", 1}, {"Uint8Array", 1}, {"Uint8ClampedArray", 1}, {"Int16Array", 2}, {"Uint16Array", 2},
				{"Int32Array", 4}, {"Uint32Array", 4}, {"Float32Array", 4}, {"Float64Array", 8}, {"BigInt64Array", 8},
				{"BigUint64Array", 8},
			};
		}

		bool Install(JSContext* cx, JS::HandleObject global)
		{
			JS::RootedObject ledger(cx, JS::NewWeakMapObject(cx));
			if (!ledger)
				return false;
			JS::SetReservedSlot(global, GLOBAL_SLOT_LEDGER, JS::ObjectValue(*ledger));
			// The typed arrays' shared prototype: its slice, map and filter make
			// arrays by the original constructors when a script's species says nothing.
			JS::RootedValue uint8(cx);
			JS::RootedObject typedArray(cx);
			JS::RootedValue prototypeValue(cx);
			if (!JS_GetProperty(cx, global, "Uint8Array", &uint8) || !uint8.isObject())
				return false;
			JS::RootedObject uint8Object(cx, &uint8.toObject());
			if (!JS_GetPrototype(cx, uint8Object, &typedArray) || !typedArray
				|| !JS_GetProperty(cx, typedArray, "prototype", &prototypeValue) || !prototypeValue.isObject())
				return false;
			JS::RootedObject typedArrayPrototype(cx, &prototypeValue.toObject());
			for (const char* szMethod : {"slice", "map", "filter"})
			{
				if (!GuardMethod(cx, typedArrayPrototype, szMethod))
					return false;
			}
			if (!GuardConstructor(cx, global, "ArrayBuffer", ConstructBuffer, 0)
				|| !GuardConstructor(cx, global, "SharedArrayBuffer", ConstructBuffer, 0))
				return false;
			for (const tTypedArray& type : g_TypedArrays)
			{
				if (!GuardConstructor(cx, global, type.m_szName, ConstructTypedArray, type.m_iElementSize))
					return false;
			}
			return true;
		}

		uint64_t GetLiveBytes()
		{
			return g_LiveBytes.load();
		}
	}
}
