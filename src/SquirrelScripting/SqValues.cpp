// Values between Squirrel and the engine: reflected classes as Squirrel
// classes, namespaces as tables with a delegate, natives as native closures,
// engine objects as instances, and the engine's handles on Squirrel functions
// and values.
#include "SqInternal.h"
#include <sqstdblob.h>
#include <algorithm>
#include <climits>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace Tavrin3D
{
	struct CSqScripting::tSqClass
	{
		tSquirrelStrongReference m_Class;
		ReflectedClass* m_pClass;
		CSqScripting* m_pVM;
		// A value class (Vec2, Vec3, Matrix4x4): its instances hold their
		// components as the instance's user data (no engine object).
		eValueKind m_ValueKind = VALUE_NONE;
		// Property look-ups by key: the address of the key's text (Squirrel
		// keeps one copy of each string while it lives), checked by name.
		std::unordered_map<const SQChar*, ReflectedProperty*> m_Properties;
		// The last finds, one a slot chosen by the key's address, asked before
		// the map (an element's vector properties are read and written often).
		// Each holds its key string, so no other string can take the key's
		// address while it is here: the same address is the same text.
		struct tFoundProperty
		{
			tSquirrelStrongReference m_Key;
			const SQChar* m_szKey = nullptr;
			ReflectedProperty* m_pProperty = nullptr;
		};
		enum { FOUND_PROPERTIES = 16 };
		tFoundProperty m_rgFound[FOUND_PROPERTIES];
	};

	// What an instance's user pointer points at.
	struct CSqScriptReference::tBox
	{
		CSqScriptReference* m_pReference;   // null once the object died
		CBaseObject* m_pObject;             // the reference's object, read without a visit to it; null with it
		HSQOBJECT m_hInstance;
	};

	namespace
	{
		typedef CSqScripting::tSqClass tSqClass;
		typedef CSqScriptReference::tBox tBox;

		const char* const g_szNestingError = "array is cyclic or nested too deeply";

		bool SameInstance(const HSQOBJECT& a, const HSQOBJECT& b)
		{
			return sq_isinstance(a) && sq_isinstance(b) && a._unVal.pInstance == b._unVal.pInstance;
		}

		tSqClass* GetClassRecord(ReflectedClass* pClass)
		{
			void** ppData = pClass ? pClass->m_UserData.GetUserData(CSqScripting::VM_ID) : nullptr;
			return ppData ? static_cast<tSqClass*>(*ppData) : nullptr;
		}

		void DestroyClassRecord(void** ppData)
		{
			tSqClass* pRecord = static_cast<tSqClass*>(*ppData);
			*ppData = nullptr;
			if (!pRecord)
				return;
			if (pRecord->m_pVM)
				pRecord->m_pVM->ForgetClassRecord(pRecord);
			pRecord->m_Class.Clear();
			delete pRecord;
		}

		// The instance's release hook: the box goes and its object is let go.
		SQInteger Finaliser(SQUserPointer pUser, SQInteger)
		{
			tBox* pBox = static_cast<tBox*>(pUser);
			if (!pBox)
				return 0;
			CSqScriptReference* pReference = pBox->m_pReference;
			CBaseObject* pObject = nullptr;
			if (pReference)
			{
				pReference->m_Boxes.erase(std::remove(pReference->m_Boxes.begin(), pReference->m_Boxes.end(), pBox),
					pReference->m_Boxes.end());
				if (SameInstance(pReference->m_hInstance, pBox->m_hInstance))
					sq_resetobject(&pReference->m_hInstance);
				pObject = pReference->m_pObject;
			}
			delete pBox;
			if (pObject)
				pObject->Release();
			return 1;
		}

		// The class record of an instance of a class this host defined; null for any other value.
		tSqClass* InstanceClass(HSQUIRRELVM v, SQInteger index)
		{
			if (sq_gettype(v, index) != OT_INSTANCE)
				return nullptr;
			SQUserPointer pTag = nullptr;
			CSqScripting* pVM = CSqScripting::FromVM(v);
			if (SQ_FAILED(sq_gettypetag(v, index, &pTag)) || !pVM || !pVM->IsClassRecord(pTag))
				return nullptr;
			return static_cast<tSqClass*>(pTag);
		}

		// The box of an instance this host made for an object; null for any other value.
		tBox* ToBox(HSQUIRRELVM v, SQInteger index)
		{
			tSqClass* pClass = InstanceClass(v, index);
			SQUserPointer pUser = nullptr;
			if (!pClass || pClass->m_ValueKind != VALUE_NONE || SQ_FAILED(sq_getinstanceup(v, index, &pUser, nullptr)))
				return nullptr;
			return static_cast<tBox*>(pUser);
		}

		// The release hook of a value instance: there is nothing to release. It
		// marks the instance as made by this host (an instance made by the
		// class's instance() without its constructor has no hook and no value).
		SQInteger ValueMark(SQUserPointer, SQInteger)
		{
			return 1;
		}

		// The components of a value instance of a class this host defined, its
		// kind into `kind`; null for any other value.
		float* ToValue(HSQUIRRELVM v, SQInteger index, eValueKind& kind, tSqClass* pClass = nullptr)
		{
			kind = VALUE_NONE;
			if (!pClass)
				pClass = InstanceClass(v, index);
			SQUserPointer pUser = nullptr;
			if (!pClass || pClass->m_ValueKind == VALUE_NONE || sq_getreleasehook(v, index) != ValueMark ||
				SQ_FAILED(sq_getinstanceup(v, index, &pUser, nullptr)) || !pUser)
				return nullptr;
			kind = pClass->m_ValueKind;
			return static_cast<float*>(pUser);
		}

		// Makes the (new) value instance at the index hold the components.
		void SetValue(HSQUIRRELVM v, SQInteger index, eValueKind kind, const float* pfComponents)
		{
			SQUserPointer pUser = nullptr;
			if (SQ_FAILED(sq_getinstanceup(v, index, &pUser, nullptr)) || !pUser)
				return;
			memcpy(pUser, pfComponents, ScriptValues::GetComponentCount(kind) * sizeof(float));
			sq_setreleasehook(v, index, ValueMark);
		}

		// Pushes a new instance of the class, its constructor not run; false
		// (null pushed) when it cannot be made.
		bool PushNewInstance(HSQUIRRELVM v, tSqClass* pClass)
		{
			if (!pClass || !pClass->m_pVM || SQ_FAILED(sq_reservestack(v, 3)))
			{
				sq_pushnull(v);
				return false;
			}
			pClass->m_Class.Push(v);
			if (SQ_FAILED(sq_createinstance(v, -1)))
			{
				sq_pop(v, 1);
				sq_pushnull(v);
				return false;
			}
			sq_remove(v, -2);
			return true;
		}

		// Pushes a new value instance of the kind holding the components; null
		// when the value class is not defined.
		void PushValueInstance(HSQUIRRELVM v, eValueKind kind, const float* pfComponents)
		{
			CSqScripting* pVM = CSqScripting::FromVM(v);
			if (PushNewInstance(v, pVM ? pVM->GetValueClass(kind) : nullptr))
				SetValue(v, -1, kind, pfComponents);
		}

		// Whether the value is an instance of a class this host defined (with or without object).
		bool IsOurInstance(HSQUIRRELVM v, SQInteger index)
		{
			SQUserPointer pTag = nullptr;
			CSqScripting* pVM = CSqScripting::FromVM(v);
			return sq_gettype(v, index) == OT_INSTANCE && SQ_SUCCEEDED(sq_gettypetag(v, index, &pTag)) && pVM
				&& pVM->IsClassRecord(pTag);
		}

		struct tFreeVariables
		{
			void* m_pFirst;
			void* m_pSecond;
			SQInteger m_iParameters;   // 'this' included
		};

		// The two free variables every native closure of this host has; they sit
		// above the parameters, the last one pushed at closure creation first.
		tFreeVariables ReadFreeVariables(HSQUIRRELVM v)
		{
			tFreeVariables free = {nullptr, nullptr, 0};
			SQInteger iTop = sq_gettop(v);
			SQUserPointer p = nullptr;
			if (SQ_SUCCEEDED(sq_getuserpointer(v, iTop, &p)))
				free.m_pFirst = p;
			if (SQ_SUCCEEDED(sq_getuserpointer(v, iTop - 1, &p)))
				free.m_pSecond = p;
			free.m_iParameters = iTop - 2;
			return free;
		}

		enum eResult
		{
			RESULT_VALUE,     // push the first return value
			RESULT_ATTACH,    // attach the returned object to the instance at position 1
			RESULT_NONE,      // push nothing
		};

		// Appends a plain number or string, converted as ConvertValue does,
		// through the call's spare values; false (nothing appended) for every
		// other kind.
		bool ReuseArgument(HSQUIRRELVM v, SQInteger index, tNativeCallFrame& call)
		{
			switch (sq_gettype(v, index))
			{
			case OT_INTEGER:
			{
				SQInteger iValue = 0;
				sq_getinteger(v, index, &iValue);
				if (iValue < INT32_MIN || iValue >= 2147483647)
					return false;
				call.AddInteger((int32)iValue);
				return true;
			}
			case OT_FLOAT:
			{
				SQFloat fValue = 0;
				sq_getfloat(v, index, &fValue);
				call.AddFloat((float)fValue);
				return true;
			}
			case OT_STRING:
			{
				const SQChar* pText = nullptr;
				sq_getstring(v, index, &pText);
				SQInteger iLength = sq_getsize(v, index);
				call.AddString(pText ? pText : "", pText && iLength > 0 ? (size_t)iLength : 0);
				return true;
			}
			case OT_INSTANCE:
			{
				eValueKind kind;
				const float* pfComponents = ToValue(v, index, kind);
				if (!pfComponents)
					return false;
				ScriptValues::Lend(call.m_Arguments, kind, pfComponents);
				return true;
			}
			default:
				return false;
			}
		}

		// Makes the value instance at position 1 (being constructed or cloned)
		// hold what the call gave: the value its 'this' was left with, or the
		// value of the object it returned. False when it gave neither.
		bool AttachValue(HSQUIRRELVM v, tSqClass* pClass, CArgument* pResult, CValueThis& valueThis, bool bFilledThis)
		{
			float rgfComponents[ScriptValues::MAX_COMPONENTS];
			CSqScripting* pVM = CSqScripting::FromVM(v);
			eValueKind kind = VALUE_NONE;
			if (pResult && pResult->IsObject())
				kind = ScriptValues::ReadObject(pVM->GetScripting(), pResult->ToObject(), rgfComponents);
			else if (pResult)
				kind = ScriptValues::ReadArgument(pResult, rgfComponents);
			else if (bFilledThis)
			{
				kind = pClass->m_ValueKind;
				valueThis.Store(kind, rgfComponents);
			}
			if (kind != pClass->m_ValueKind)
				return false;
			SetValue(v, 1, kind, rgfComponents);
			return true;
		}

		// Runs a native with the Squirrel values first..first+count-1 as arguments
		// and the object (or value) at iThis as 'this' (0: none). Returns what the
		// native closure returns (an error when the native failed).
		SQInteger InvokeNative(HSQUIRRELVM v, const ScriptFunction& function, void* pUser, SQInteger iFirst,
			SQInteger iCount, SQInteger iThis, eResult result)
		{
			CSqScripting* pVM = CSqScripting::FromVM(v);
			CSqScriptEnvironment* pEnvironment = pVM ? pVM->GetRunningEnvironment() : nullptr;
			// The call's list and state are reused; they are emptied again before
			// this returns, whatever happens.
			CNativeCallFrames unhosted;
			CNativeCallScope call(pVM ? pVM->GetNativeCalls() : unhosted);
			CArgumentArray& arguments = call->m_Arguments;
			// One conversion for every argument: an array passed twice is one value.
			CValueConversion cost(CSqScripting::IsConversionOutOfTime, pVM);
			for (SQInteger i = 0; i < iCount; i++)
			{
				if (ReuseArgument(v, iFirst + i, *call))
					continue;
				CArgument* pArgument = CSqScripting::CreateArgument(v, iFirst + i, cost);
				// Past its time the call fails at its place, as the VM fails it.
				if (cost.IsOutOfTime())
					return sq_watch(v);
				if (cost.GetRefusal())
					return sq_throwerror(v, cost.GetRefusal());
				if (pArgument)
					arguments.AddAndOwn(pArgument);
			}
			// A value's method sees the value's components as an object of its
			// class, and the value takes what the method left in them. A value
			// being constructed starts as zeros.
			CBaseObject* pThis = nullptr;
			tSqClass* pThisClass = iThis ? InstanceClass(v, iThis) : nullptr;
			eValueKind thisKind = VALUE_NONE;
			float* pfThisValue = nullptr;
			bool bConstructValue = result == RESULT_ATTACH && iThis == 1 && pThisClass && pThisClass->m_ValueKind != VALUE_NONE;
			if (bConstructValue)
			{
				float rgfZero[ScriptValues::MAX_COMPONENTS] = {};
				pThis = call->m_ValueThis.Load(pVM->GetScripting(), pThisClass->m_ValueKind, rgfZero);
			}
			else if (pThisClass && (pfThisValue = ToValue(v, iThis, thisKind, pThisClass)) != nullptr)
				pThis = call->m_ValueThis.Load(pVM->GetScripting(), thisKind, pfThisValue);
			else if (pThisClass)
				pThis = CSqScripting::ToObject(v, iThis);
			CNativeState& state = call->m_State;
			state.SetScripting(pVM ? pVM->GetScripting() : nullptr);
			state.SetResource(pEnvironment ? pEnvironment->GetResource() : nullptr);
			state.SetCaller(pVM);
			state.SetArguments(&arguments);
			state.SetThis(pThis);
			g_szError[0] = '\0';
			HSQUIRRELVM pOuterThread = pVM ? pVM->SetCallingThread(v) : nullptr;
			bool bCalled = function.Call(&state, (int)arguments.GetCount(), pUser);
			if (pVM)
				pVM->SetCallingThread(pOuterThread);
			if (pfThisValue)
				call->m_ValueThis.Store(thisKind, pfThisValue);
			if (!bCalled)
				return sq_throwerror(v, state.GetError());
			CArgument* pResult = state.GetReturnArgument();
			switch (result)
			{
			case RESULT_ATTACH:
			{
				if (bConstructValue)
				{
					if (!AttachValue(v, pThisClass, pResult, call->m_ValueThis, true))
						return sq_throwerror(v, "Class not part of reflection");
					return 0;
				}
				if (!pResult)
					return 0;
				CBaseObject* pObject = pResult->IsObject() ? pResult->ToObject() : nullptr;
				if (!pObject || !GetClassRecord(pObject->GetReflectedClass()))
					return sq_throwerror(v, "Class not part of reflection");
				if (sq_gettype(v, 1) != OT_INSTANCE || !IsOurInstance(v, 1))
					return sq_throwerror(v, "the object is not a class instance");
				// A clone of a value: the new instance takes the value.
				tSqClass* pTarget = InstanceClass(v, 1);
				if (pTarget->m_ValueKind != VALUE_NONE)
				{
					if (!AttachValue(v, pTarget, pResult, call->m_ValueThis, false))
						return sq_throwerror(v, "Class not part of reflection");
					return 0;
				}
				CSqScriptReference::Attach(v, 1, pObject);
				return 0;
			}
			case RESULT_VALUE:
				if (!pResult)
					return 0;
				if (!CSqScripting::PushArgument(pResult, v))
					return sq_throwerror(v, "stack overflow");
				return 1;
			default:
				return 0;
			}
		}

		// The engine object instance at position 1 of a metamethod of the
		// record's class: true when it is one (its object into pObject, null
		// for an instance the class made without one). One look at the
		// instance: its type, its class and its user pointer.
		bool ObjectThis(HSQUIRRELVM v, const tSqClass* pRecord, CBaseObject*& pObject)
		{
			SQUserPointer pUser = nullptr;
			if (pRecord->m_ValueKind != VALUE_NONE || !pRecord->m_pVM
				|| SQ_FAILED(sq_getinstanceup(v, 1, &pUser, const_cast<tSqClass*>(pRecord))))
				return false;
			tBox* pBox = static_cast<tBox*>(pUser);
			pObject = pBox ? pBox->m_pObject : nullptr;
			return true;
		}

		// The components of the Vec3 value (made by its class) at the index;
		// null for any other value.
		const float* Vector3Value(HSQUIRRELVM v, SQInteger index, const CSqScripting& vm)
		{
			tSqClass* pVec3 = vm.GetValueClass(VALUE_VECTOR3D);
			SQUserPointer pUser = nullptr;
			if (!pVec3 || SQ_FAILED(sq_getinstanceup(v, index, &pUser, pVec3))
				|| !pUser || sq_getreleasehook(v, index) != ValueMark)
				return nullptr;
			return static_cast<const float*>(pUser);
		}

		// Pushes a new Vec3 instance holding the vector; null when the class is
		// gone or the instance cannot be made. The class object stays below it,
		// so this is for a native's result only (its frame goes on return).
		void PushVector3Result(HSQUIRRELVM v, const CSqScripting& vm, const CVector3D& vec)
		{
			tSqClass* pVec3 = vm.GetValueClass(VALUE_VECTOR3D);
			SQUserPointer pUser = nullptr;
			if (!pVec3 || !pVec3->m_pVM || SQ_FAILED(sq_reservestack(v, 2)))
			{
				sq_pushnull(v);
				return;
			}
			sq_pushobject(v, pVec3->m_Class.m_Object);
			if (SQ_FAILED(sq_createinstance(v, -1)))
			{
				sq_pushnull(v);
				return;
			}
			if (SQ_SUCCEEDED(sq_getinstanceup(v, -1, &pUser, nullptr)) && pUser)
			{
				memcpy(pUser, &vec.x, 3 * sizeof(float));
				sq_setreleasehook(v, -1, ValueMark);
			}
		}

		// Reads (pfValue null) or writes a Vec3 property of the engine object
		// (of an instance of the closure's class at position 1) through the
		// property's typed access: the checks and errors of its getter or
		// setter, without argument and result lists. Returns what the closure
		// returns (the vector read pushed, or an error).
		SQInteger InvokeVector3Access(HSQUIRRELVM v, CSqScripting& vm, CBaseObject* pObject,
			const ReflectedProperty& property, const float* pfValue)
		{
			CSqScriptEnvironment* pEnvironment = vm.GetRunningEnvironment();
			CNativeState& state = vm.GetTypedAccessState();
			state.SetResource(pEnvironment ? pEnvironment->GetResource() : nullptr);
			// The instance at position 1 keeps its box's count of the object
			// until the call returns, and typed access runs no script.
			state.LendThis(pObject);
			CVector3D vec;
			g_szError[0] = '\0';
			bool bDone = pfValue ? property.SetVector3(&state, CVector3D(pfValue[0], pfValue[1], pfValue[2]))
				: property.GetVector3(&state, vec);
			state.LendThis(nullptr);
			if (!bDone)
			{
				// sq_throwerror copies the text.
				SQInteger result = sq_throwerror(v, state.GetError());
				state.Reset();
				return result;
			}
			if (pfValue)
				return 0;
			PushVector3Result(v, vm, vec);
			return 1;
		}

		SQInteger ThisError(HSQUIRRELVM v)
		{
			return sq_throwerror(v, "the object is not a class instance");
		}

		SQInteger SquirrelFunctionStatic(HSQUIRRELVM v)
		{
			tFreeVariables free = ReadFreeVariables(v);
			return InvokeNative(v, *static_cast<const ScriptFunction*>(free.m_pFirst), free.m_pSecond, 2,
				free.m_iParameters - 1, 0, RESULT_VALUE);
		}

		SQInteger SquirrelFunctionThiscall(HSQUIRRELVM v)
		{
			tFreeVariables free = ReadFreeVariables(v);
			SQObjectType type = sq_gettype(v, 1);
			if (type != OT_INSTANCE && type != OT_NULL)
				return ThisError(v);
			return InvokeNative(v, *static_cast<const ScriptFunction*>(free.m_pFirst), free.m_pSecond, 2,
				free.m_iParameters - 1, type == OT_INSTANCE ? 1 : 0, RESULT_VALUE);
		}

		// Fills the components of a value of the class when its constructor
		// makes it of leading numbers and the Squirrel values
		// first..first+count-1 it reads are numbers (converted as the
		// constructor converts them); false, nothing filled, otherwise.
		bool FillFromNumbers(HSQUIRRELVM v, const tSqClass* pClass, SQInteger iFirst, SQInteger iCount, float* pfComponents)
		{
			if (!pClass->m_pClass)
				return false;
			SQInteger iNumbers = std::min<SQInteger>(pClass->m_pClass->m_ucComponentsFromNumbers,
				(SQInteger)ScriptValues::GetComponentCount(pClass->m_ValueKind));
			if (iNumbers == 0)
				return false;
			iNumbers = std::min<SQInteger>(iNumbers, std::max<SQInteger>(iCount, 0));
			for (SQInteger i = 0; i < iNumbers; i++)
			{
				SQObjectType type = sq_gettype(v, iFirst + i);
				if (type != OT_INTEGER && type != OT_FLOAT)
					return false;
			}
			for (SQInteger i = 0; i < iNumbers; i++)
			{
				SQInteger index = iFirst + i;
				if (sq_gettype(v, index) == OT_INTEGER)
				{
					SQInteger iValue = 0;
					sq_getinteger(v, index, &iValue);
					pfComponents[i] = static_cast<float>(iValue);
				}
				else
				{
					SQFloat fValue = 0;
					sq_getfloat(v, index, &fValue);
					pfComponents[i] = static_cast<float>(fValue);
				}
			}
			return true;
		}

		SQInteger SquirrelFunctionConstructor(HSQUIRRELVM v)
		{
			tFreeVariables free = ReadFreeVariables(v);
			// Only a value being constructed is 'this' of its constructor.
			tSqClass* pClass = InstanceClass(v, 1);
			float rgfComponents[ScriptValues::MAX_COMPONENTS] = {};
			if (pClass && pClass->m_ValueKind != VALUE_NONE
				&& FillFromNumbers(v, pClass, 2, free.m_iParameters - 1, rgfComponents))
			{
				SetValue(v, 1, pClass->m_ValueKind, rgfComponents);
				return 0;
			}
			return InvokeNative(v, *static_cast<const ScriptFunction*>(free.m_pFirst), free.m_pSecond, 2,
				free.m_iParameters - 1, pClass && pClass->m_ValueKind != VALUE_NONE ? 1 : 0, RESULT_ATTACH);
		}

		// _cloned(source) on the new instance: the clone function runs on the source's object.
		SQInteger SquirrelFunctionCloned(HSQUIRRELVM v)
		{
			tFreeVariables free = ReadFreeVariables(v);
			return InvokeNative(v, *static_cast<const ScriptFunction*>(free.m_pFirst), free.m_pSecond, 0, 0, 2,
				RESULT_ATTACH);
		}

		SQInteger SquirrelFunctionRefuseInherit(HSQUIRRELVM v)
		{
			return sq_throwerror(v, "this class cannot be inherited");
		}

		SQInteger SquirrelFunctionRefuseClone(HSQUIRRELVM v)
		{
			return sq_throwerror(v, "instances of this class cannot be cloned");
		}

		SQInteger SquirrelFunction_typeof(HSQUIRRELVM v)
		{
			ReflectedClass* pClass = static_cast<ReflectedClass*>(ReadFreeVariables(v).m_pFirst);
			sq_pushstring(v, pClass && pClass->GetName() ? pClass->GetName() : "", -1);
			return 1;
		}

		// A clean failure: Squirrel reports the index as missing.
		SQInteger MissingIndex(HSQUIRRELVM v)
		{
			sq_pushnull(v);
			return sq_throwobject(v);
		}

		// The text of the key string at position 2; null for any other key.
		const SQChar* KeyText(HSQUIRRELVM v)
		{
			const SQChar* szKey = nullptr;
			return SQ_SUCCEEDED(sq_getstring(v, 2, &szKey)) ? szKey : nullptr;
		}

		// The class record an instance metamethod's closure carries (its last free variable).
		tSqClass* ClosureRecord(HSQUIRRELVM v)
		{
			SQUserPointer pRecord = nullptr;
			return SQ_SUCCEEDED(sq_getuserpointer(v, -1, &pRecord)) ? static_cast<tSqClass*>(pRecord) : nullptr;
		}

		// Keeps the property found for the key string in slot 2 (szKey its
		// text) in the slot of the class record's last finds.
		void RememberFound(HSQUIRRELVM v, tSqClass* pRecord, tSqClass::tFoundProperty& found, const SQChar* szKey,
			ReflectedProperty* pProperty)
		{
			if (!pRecord->m_pVM)
				return;
			found.m_Key.Set(v, 2, pRecord->m_pVM->GetVM());
			found.m_szKey = szKey;
			found.m_pProperty = pProperty;
		}

		// The property of the class named by the key string in slot 2 (szKey
		// its text), as ReflectedClass::GetProperty finds it; what was found
		// for a key's text is kept with the class record.
		ReflectedProperty* FindProperty(HSQUIRRELVM v, ReflectedClass* pClass, tSqClass* pRecord, const SQChar* szKey)
		{
			if (!szKey || !pClass)
				return nullptr;
			if (!pRecord)
				return pClass->GetProperty(szKey);
			tSqClass::tFoundProperty& found = pRecord->m_rgFound[((uintptr_t)szKey >> 4) % tSqClass::FOUND_PROPERTIES];
			if (found.m_szKey == szKey)
				return found.m_pProperty;
			// The map holds no strings: its text may be a new string at the
			// address of one that went.
			auto it = pRecord->m_Properties.find(szKey);
			if (it != pRecord->m_Properties.end() && it->second && strcmp(it->second->m_szName, szKey) == 0)
			{
				RememberFound(v, pRecord, found, szKey, it->second);
				return it->second;
			}
			ReflectedProperty* pProperty = pClass->GetProperty(szKey);
			// Absent keys are asked again (a property may be added later); the
			// cache stays within the class's own names.
			if (pProperty)
			{
				pRecord->m_Properties[szKey] = pProperty;
				RememberFound(v, pRecord, found, szKey, pProperty);
			}
			return pProperty;
		}

		SQInteger SquirrelFunction_get(HSQUIRRELVM v)
		{
			tSqClass* pRecord = ClosureRecord(v);
			ReflectedProperty* pProperty = pRecord ? FindProperty(v, pRecord->m_pClass, pRecord, KeyText(v)) : nullptr;
			if (!pProperty)
				return MissingIndex(v);
			CBaseObject* pObject = nullptr;
			if (pProperty->HasVector3Getter() && ObjectThis(v, pRecord, pObject))
				return InvokeVector3Access(v, *pRecord->m_pVM, pObject, *pProperty, nullptr);
			return InvokeNative(v, pProperty->m_Getter, pProperty->m_pUser, 0, 0, 1, RESULT_VALUE);
		}

		SQInteger SquirrelFunction_set(HSQUIRRELVM v)
		{
			tSqClass* pRecord = ClosureRecord(v);
			ReflectedProperty* pProperty = pRecord ? FindProperty(v, pRecord->m_pClass, pRecord, KeyText(v)) : nullptr;
			if (!pProperty || pProperty->IsReadOnly())
				return MissingIndex(v);
			// Any value but a Vec3 goes the general way, which tells what is wrong with it.
			CBaseObject* pObject = nullptr;
			if (pProperty->HasVector3Setter() && ObjectThis(v, pRecord, pObject))
			{
				if (const float* pfValue = Vector3Value(v, 3, *pRecord->m_pVM))
					return InvokeVector3Access(v, *pRecord->m_pVM, pObject, *pProperty, pfValue);
			}
			return InvokeNative(v, pProperty->m_Setter, pProperty->m_pUser, 3, 1, 1, RESULT_NONE);
		}

		ReflectedProperty* FindNamespaceProperty(ReflectedNamespace* pNamespace, const SQChar* szKey)
		{
			if (!szKey)
				return nullptr;
			for (ReflectedProperty* pProperty : pNamespace->m_Properties)
			{
				if (pProperty->m_szName && strcmp(pProperty->m_szName, szKey) == 0)
					return pProperty;
			}
			SetError("Property %s not found.", szKey);
			return nullptr;
		}

		SQInteger SquirrelFunctionNamespace_get(HSQUIRRELVM v)
		{
			ReflectedNamespace* pNamespace = static_cast<ReflectedNamespace*>(ReadFreeVariables(v).m_pFirst);
			ReflectedProperty* pProperty = FindNamespaceProperty(pNamespace, KeyText(v));
			if (!pProperty)
				return MissingIndex(v);
			return InvokeNative(v, pProperty->m_Getter, pProperty->m_pUser, 0, 0, 0, RESULT_VALUE);
		}

		SQInteger SquirrelFunctionNamespace_set(HSQUIRRELVM v)
		{
			ReflectedNamespace* pNamespace = static_cast<ReflectedNamespace*>(ReadFreeVariables(v).m_pFirst);
			ReflectedProperty* pProperty = FindNamespaceProperty(pNamespace, KeyText(v));
			if (!pProperty || pProperty->IsReadOnly())
				return MissingIndex(v);
			return InvokeNative(v, pProperty->m_Setter, pProperty->m_pUser, 3, 1, 0, RESULT_NONE);
		}

		// Sets the named slot of the table or class on top of the stack to a native closure.
		void SetNativeSlot(HSQUIRRELVM v, const char* szName, SQFUNCTION pfn, const void* pFirst, void* pSecond,
			const char* szMask)
		{
			sq_pushstring(v, szName, -1);
			sq_pushuserpointer(v, const_cast<void*>(pFirst));
			sq_pushuserpointer(v, pSecond);
			sq_newclosure(v, pfn, 2);
			if (szMask)
				sq_setparamscheck(v, 0, szMask);
			sq_setnativeclosurename(v, -1, szName);
			sq_newslot(v, -3, SQFalse);
		}

		// A vector or matrix value arrives as a Vec2, Vec3 or Matrix4x4 instance
		// (null when the class is missing).
		void PushValueObject(HSQUIRRELVM v, const CArgument* pArgument)
		{
			float rgfComponents[ScriptValues::MAX_COMPONENTS];
			eValueKind kind = ScriptValues::ReadArgument(pArgument, rgfComponents);
			if (kind == VALUE_NONE)
				sq_pushnull(v);
			else
				PushValueInstance(v, kind, rgfComponents);
		}

		// One conversion of an engine value to Squirrel: the table on the stack
		// that holds what each container and long string of it was made into
		// (so a part shared in the engine is shared in Squirrel too, and made
		// once), and its cost.
		struct tPush
		{
			tPush() : m_Cost(CSqScripting::IsConversionOutOfTime, nullptr) {}
			SQInteger m_iMade = 0;
			CValueConversion m_Cost;
		};

		// Pushes what the part was made into before (true), or nothing (false).
		bool PushMade(HSQUIRRELVM v, const tPush& push, const CArgument* pPart)
		{
			sq_pushuserpointer(v, const_cast<CArgument*>(pPart));
			if (SQ_SUCCEEDED(sq_rawget(v, push.m_iMade)))
				return true;
			sq_reseterror(v);
			return false;
		}

		// The value on top of the stack is what the part was made into.
		void NoteMade(HSQUIRRELVM v, const tPush& push, const CArgument* pPart)
		{
			sq_pushuserpointer(v, const_cast<CArgument*>(pPart));
			sq_push(v, -2);
			sq_rawset(v, push.m_iMade);
		}

		bool PushValue(const CArgument* pArgument, HSQUIRRELVM v, tPush& push, uint32 iDepth)
		{
			if (SQ_FAILED(sq_reservestack(v, 4)))
				return false;
			if (!pArgument)
			{
				sq_pushnull(v);
				return true;
			}
			switch (pArgument->GetType())
			{
			case ARGUMENT_BOOLEAN:
				sq_pushbool(v, static_cast<const CArgumentBoolean*>(pArgument)->GetValue() ? SQTrue : SQFalse);
				break;
			case ARGUMENT_STRING:
			{
				const CArgumentString* pString = static_cast<const CArgumentString*>(pArgument);
				bool bShared = push.m_iMade && pString->GetLength() >= CValueConversion::SHARED_LENGTH;
				if (bShared && PushMade(v, push, pArgument))
					break;
				sq_pushstring(v, pString->GetString(), (SQInteger)pString->GetLength());
				if (bShared)
					NoteMade(v, push, pArgument);
				break;
			}
			case ARGUMENT_INTEGER:
				sq_pushinteger(v, static_cast<const CArgumentInteger*>(pArgument)->GetValue());
				break;
			case ARGUMENT_LONGINTEGER:
				sq_pushinteger(v, static_cast<const CArgumentLongInteger*>(pArgument)->GetValue());
				break;
			case ARGUMENT_FLOAT:
				sq_pushfloat(v, static_cast<const CArgumentFloat*>(pArgument)->GetValue());
				break;
			case ARGUMENT_DOUBLE:
				sq_pushfloat(v, (SQFloat)static_cast<const CArgumentDouble*>(pArgument)->GetValue());
				break;
			case ARGUMENT_OBJECT:
			case ARGUMENT_NETOBJECT:
				CSqScriptReference::PushReferenceable(static_cast<const CArgumentObject*>(pArgument)->GetObject(), v);
				break;
			case ARGUMENT_VECTOR2D:
			case ARGUMENT_VECTOR3D:
			case ARGUMENT_MATRIX4X4:
				PushValueObject(v, pArgument);
				break;
			case ARGUMENT_ARRAY:
			{
				const CArgumentArray* pArray = static_cast<const CArgumentArray*>(pArgument);
				if (PushMade(v, push, pArgument))
					break;
				sq_newarray(v, 0);
				if (iDepth > MAX_ARGUMENT_DEPTH)
					break;
				NoteMade(v, push, pArgument);
				// A conversion past the call's time leaves the rest out.
				for (size_t i = 0; i < pArray->GetCount() && push.m_Cost.Spend(); i++)
				{
					if (!PushValue(pArray->Get(i), v, push, iDepth + 1))
						break;
					sq_arrayappend(v, -2);
				}
				break;
			}
			case ARGUMENT_MAP:
			{
				const CArgumentMap* pMap = static_cast<const CArgumentMap*>(pArgument);
				if (PushMade(v, push, pArgument))
					break;
				sq_newtableex(v, (SQInteger)std::min<size_t>(pMap->GetCount(), 1u << 20));
				if (iDepth > MAX_ARGUMENT_DEPTH)
					break;
				NoteMade(v, push, pArgument);
				for (const auto& entry : *pMap)
				{
					if (!push.m_Cost.Spend())
						break;
					sq_pushstring(v, entry.first.data(), (SQInteger)entry.first.size());
					if (!PushValue(entry.second, v, push, iDepth + 1))
					{
						sq_pop(v, 1);
						break;
					}
					sq_newslot(v, -3, SQFalse);
				}
				break;
			}
			case ARGUMENT_BYTES:
			{
				const CArgumentBytes* pBytes = static_cast<const CArgumentBytes*>(pArgument);
				SQInteger iTop = sq_gettop(v);
				SQUserPointer pData = sqstd_createblob(v, (SQInteger)pBytes->GetLength());
				if (sq_gettop(v) != iTop + 1)
				{
					sq_settop(v, iTop);
					sq_pushnull(v);
				}
				else if (pData && pBytes->GetLength())
				{
					memcpy(pData, pBytes->GetData(), pBytes->GetLength());
				}
				break;
			}
			default:
				// Squirrel references (tables, classes, generators, ...) and script
				// functions are never pushed back: all resources share one VM, so
				// the value would hand its resource's state to whoever receives it.
				sq_pushnull(v);
				break;
			}
			return true;
		}

		// One conversion of Squirrel values: its cost (with the parts met so
		// far) and the arrays being converted, outermost first.
		struct tConversion
		{
			explicit tConversion(CValueConversion& cost) : m_Cost(cost) {}
			CValueConversion& m_Cost;
			std::vector<const void*> m_Path;
		};

		CArgument* ConvertValue(HSQUIRRELVM v, SQInteger index, uint32 iDepth, tConversion& conversion);

		CArgument* ConvertArray(HSQUIRRELVM v, SQInteger index, uint32 iDepth, tConversion& conversion)
		{
			HSQOBJECT object;
			sq_getstackobj(v, index, &object);
			const void* pArrayPointer = object._unVal.pArray;
			CValueConversion& cost = conversion.m_Cost;
			if (CArgument* pMade = cost.Find(pArrayPointer))
				return pMade;
			if (iDepth > MAX_ARGUMENT_DEPTH || SQ_FAILED(sq_reservestack(v, 4))
				|| std::find(conversion.m_Path.begin(), conversion.m_Path.end(), pArrayPointer) != conversion.m_Path.end())
			{
				cost.Refuse(g_szNestingError);
				return nullptr;
			}
			conversion.m_Path.push_back(pArrayPointer);
			SQInteger iSize = sq_getsize(v, index);
			CArgumentArray* pArray = new CArgumentArray(iSize > 0 ? (size_t)std::min<SQInteger>(iSize, 1 << 16) : 0);
			for (SQInteger i = 0; i < iSize && cost.Spend(); i++)
			{
				sq_pushinteger(v, i);
				if (SQ_FAILED(sq_rawget(v, index)))
				{
					pArray->AddUndefined();
					continue;
				}
				CArgument* pElement = ConvertValue(v, sq_gettop(v), iDepth + 1, conversion);
				sq_pop(v, 1);
				if (pElement)
					pArray->AddAndOwn(pElement);
				else if (!cost.IsStopped())
					pArray->AddUndefined();
			}
			conversion.m_Path.pop_back();
			if (cost.IsStopped())
			{
				pArray->Release();
				return nullptr;
			}
			cost.Remember(pArrayPointer, pArray);
			return pArray;
		}

		CArgument* ConvertValue(HSQUIRRELVM v, SQInteger index, uint32 iDepth, tConversion& conversion)
		{
			if (index < 0)
				index = sq_gettop(v) + index + 1;
			CSqScripting* pVM = CSqScripting::FromVM(v);
			switch (sq_gettype(v, index))
			{
			case OT_NULL:
				return new CArgument();
			case OT_BOOL:
			{
				SQBool bValue = SQFalse;
				sq_getbool(v, index, &bValue);
				return new CArgumentBoolean(bValue != SQFalse);
			}
			case OT_INTEGER:
			{
				SQInteger iValue = 0;
				sq_getinteger(v, index, &iValue);
				// 2147483647 and up, and everything below the 32-bit range, travel as 64-bit integers.
				if (iValue >= INT32_MIN && iValue < 2147483647)
					return new CArgumentInteger((int32)iValue);
				return new CArgumentLongInteger((int64)iValue);
			}
			case OT_FLOAT:
			{
				SQFloat fValue = 0;
				sq_getfloat(v, index, &fValue);
				return new CArgumentFloat((float)fValue);
			}
			case OT_STRING:
			{
				const SQChar* pText = nullptr;
				sq_getstring(v, index, &pText);
				SQInteger iLength = sq_getsize(v, index);
				size_t length = pText && iLength > 0 ? (size_t)iLength : 0;
				// Squirrel keeps one copy of each string: a long one met again is shared.
				bool bShared = pText && length >= CValueConversion::SHARED_LENGTH;
				if (bShared)
				{
					if (CArgument* pMade = conversion.m_Cost.Find(pText))
						return pMade;
				}
				if (!conversion.m_Cost.Spend(length))
					return nullptr;
				CArgument* pString = new CArgumentString(pText ? pText : "", length);
				if (bShared)
					conversion.m_Cost.Remember(pText, pString);
				return pString;
			}
			case OT_ARRAY:
				return ConvertArray(v, index, iDepth, conversion);
			case OT_CLOSURE:
			{
				CSqFunction* pFunction = new CSqFunction(v, index, pVM ? pVM->GetRunningEnvironment() : nullptr);
				CArgument* pArgument = new CArgumentFunction(pFunction);
				pFunction->Release();
				return pArgument;
			}
			case OT_INSTANCE:
			{
				SQUserPointer pTag = nullptr;
				if (SQ_SUCCEEDED(sq_gettypetag(v, index, &pTag)) && pVM && pVM->IsClassRecord(pTag))
				{
					eValueKind kind;
					if (const float* pfComponents = ToValue(v, index, kind, static_cast<tSqClass*>(pTag)))
						return ScriptValues::NewArgument(kind, pfComponents);
					CBaseObject* pObject = CSqScripting::ToObject(v, index);
					return pObject ? Reflection::ToArgument(pObject, pVM->GetScripting()) : new CArgument();
				}
				SQUserPointer pData = nullptr;
				if (SQ_SUCCEEDED(sqstd_getblob(v, index, &pData)))
				{
					// A blob met again is the same bytes.
					HSQOBJECT blob;
					sq_getstackobj(v, index, &blob);
					if (CArgument* pMade = conversion.m_Cost.Find(blob._unVal.pInstance))
						return pMade;
					SQInteger iSize = sqstd_getblobsize(v, index);
					size_t length = pData && iSize > 0 ? (size_t)iSize : 0;
					if (!conversion.m_Cost.Spend(length))
						return nullptr;
					CArgument* pBytes = new CArgumentBytes(pData, length);
					conversion.m_Cost.Remember(blob._unVal.pInstance, pBytes);
					return pBytes;
				}
				sq_reseterror(v);
				// A script class's instance is a value the engine has no form of,
				// like a table: no native takes it for null (which clears a
				// string property), every typed one refuses it.
				return new CArgumentSqRef(v, index, pVM ? pVM->GetVM() : v);
			}
			default:
				return new CArgumentSqRef(v, index, pVM ? pVM->GetVM() : v);
			}
		}
	}

	void SqForgetVM(CSqScripting::tSqClass* pRecord)
	{
		pRecord->m_pVM = nullptr;
		pRecord->m_Class.Clear();
		// A later VM's strings may take the addresses of this one's keys.
		for (CSqScripting::tSqClass::tFoundProperty& found : pRecord->m_rgFound)
		{
			found.m_Key.Clear();
			found.m_szKey = nullptr;
			found.m_pProperty = nullptr;
		}
		pRecord->m_Properties.clear();
	}

	// Classes

	bool CSqScripting::DefineClasses()
	{
		return m_pVM && DefineClasses(&m_pScripting->m_Global);
	}

	bool CSqScripting::DefineClasses(ReflectedNamespace* pNamespace)
	{
		HSQUIRRELVM v = m_pVM;
		for (ReflectedClass* pClass : pNamespace->m_Classes)
		{
			if (pClass->m_UserData.GetUserData(m_uiId))
				continue;
			sq_reservestack(v, 8);
			SQInteger iTop = sq_gettop(v);
			tSqClass* pBase = nullptr;
			if (pClass->GetBase())
			{
				pBase = GetClassRecord(pClass->GetBase());
				if (!pBase)
				{
					TASSERT_TEXT("pSqType");
					return false;
				}
				pBase->m_Class.Push(v);
			}
			if (SQ_FAILED(sq_newclass(v, pBase ? SQTrue : SQFalse)))
			{
				sq_settop(v, iTop);
				return false;
			}
			void** ppData = pClass->m_UserData.AddUserData(m_uiId, DestroyClassRecord);
			if (!ppData)
			{
				sq_settop(v, iTop);
				return false;
			}
			tSqClass* pRecord = new tSqClass();
			pRecord->m_Class.Set(v, -1, v);
			pRecord->m_pClass = pClass;
			pRecord->m_pVM = this;
			pRecord->m_ValueKind = ScriptValues::GetClassKind(m_pScripting, pClass);
			*ppData = pRecord;
			AddClassRecord(pRecord);
			sq_settypetag(v, -1, pRecord);
			if (pRecord->m_ValueKind != VALUE_NONE)
			{
				SetValueClass(pRecord->m_ValueKind, pRecord);
				sq_setclassudsize(v, -1, (SQInteger)(ScriptValues::GetComponentCount(pRecord->m_ValueKind) * sizeof(float)));
			}

			SetNativeSlot(v, "_inherited", SquirrelFunctionRefuseInherit, nullptr, nullptr, nullptr);
			SetNativeSlot(v, "_cloned", SquirrelFunctionRefuseClone, nullptr, nullptr, nullptr);
			if (pClass->HasConstructor())
				SetNativeSlot(v, "constructor", SquirrelFunctionConstructor, &pClass->m_Constructor.m_Function,
					pClass->m_Constructor.m_pUser, nullptr);
			if (pClass->m_ToString.m_Function.IsCallable())
				SetNativeSlot(v, "_tostring", SquirrelFunctionThiscall, &pClass->m_ToString.m_Function,
					pClass->m_ToString.m_pUser, "x");
			if (pClass->m_Clone.m_Function.IsCallable())
				SetNativeSlot(v, "_cloned", SquirrelFunctionCloned, &pClass->m_Clone.m_Function, pClass->m_Clone.m_pUser, "xx");
			SetNativeSlot(v, "_typeof", SquirrelFunction_typeof, pClass, nullptr, "x");
			// The instance metamethods find the class through its record.
			SetNativeSlot(v, "_get", SquirrelFunction_get, pRecord, nullptr, "x.");
			SetNativeSlot(v, "_set", SquirrelFunction_set, pRecord, nullptr, "x..");
			for (ReflectedFunction* pMethod : pClass->m_Methods)
			{
				const char* szName = pMethod->m_Function.GetName() ? pMethod->m_Function.GetName() : "";
				SetNativeSlot(v, szName, SquirrelFunctionThiscall, &pMethod->m_Function, pMethod->m_pUser, nullptr);
			}
			SealClass(v, -1);
			sq_settop(v, iTop);
		}
		for (ReflectedNamespace* pChild : pNamespace->m_Namespaces)
		{
			if (!DefineClasses(pChild))
				return false;
		}
		return true;
	}

	void CSqScripting::RegisterFunction(HSQUIRRELVM v, ScriptFunction* pFunction, void* pUser, bool bStatic)
	{
		SetNativeSlot(v, pFunction->GetName() ? pFunction->GetName() : "", bStatic ? SquirrelFunctionStatic : SquirrelFunctionThiscall,
			pFunction, pUser, nullptr);
	}

	void CSqScripting::RegisterFunctions(HSQUIRRELVM v, ReflectedNamespace* pNamespace)
	{
		sq_reservestack(v, 8);
		sq_newtable(v);
		SetNativeSlot(v, "_get", SquirrelFunctionNamespace_get, pNamespace, nullptr, "..");
		SetNativeSlot(v, "_set", SquirrelFunctionNamespace_set, pNamespace, nullptr, nullptr);
		sq_setdelegate(v, -2);
		for (ReflectedFunction* pFunction : pNamespace->m_Functions)
			RegisterFunction(v, &pFunction->m_Function, pFunction->m_pUser, true);
		for (ReflectedClass* pClass : pNamespace->m_Classes)
		{
			tSqClass* pRecord = GetClassRecord(pClass);
			if (!pRecord)
			{
				TASSERT_TEXT("pSqType");
				continue;
			}
			sq_pushstring(v, pClass->GetName() ? pClass->GetName() : "", -1);
			pRecord->m_Class.Push(v);
			sq_newslot(v, -3, SQFalse);
		}
		for (ReflectedNamespace* pChild : pNamespace->m_Namespaces)
		{
			sq_newtable(v);
			RegisterFunctions(v, pChild);
			if (pChild->GetAlias())
			{
				sq_pushstring(v, pChild->GetAlias(), -1);
				sq_push(v, -2);
				sq_newslot(v, -4, SQFalse);
			}
			sq_pushstring(v, pChild->GetName() ? pChild->GetName() : "", -1);
			sq_push(v, -2);
			sq_newslot(v, -4, SQFalse);
			sq_pop(v, 1);
		}
	}

	// Objects

	CSqScriptReference::CSqScriptReference(CBaseObject* pObject) : m_pObject(pObject)
	{
		sq_resetobject(&m_hInstance);
		g_iSqUserDataCount++;
	}

	CSqScriptReference::~CSqScriptReference()
	{
		// The object dies (possibly obliterated while instances still name it):
		// every instance forgets it; their boxes go with them.
		for (tBox* pBox : m_Boxes)
		{
			pBox->m_pReference = nullptr;
			pBox->m_pObject = nullptr;
		}
		m_Boxes.clear();
		g_iSqUserDataCount--;
	}

	void CSqScriptReference::Attach(HSQUIRRELVM v, SQInteger index, CBaseObject* pObject)
	{
		if (index < 0)
			index = sq_gettop(v) + index + 1;
		CSqScriptReference* pReference = static_cast<CSqScriptReference*>(pObject->GetSqScriptReference());
		if (!pReference)
		{
			pReference = new CSqScriptReference(pObject);
			pObject->AddSqScriptReference(pReference);
		}
		// An instance constructed a second time lets go of its first object.
		SQUserPointer pOld = nullptr;
		if (SQ_SUCCEEDED(sq_getinstanceup(v, index, &pOld, nullptr)) && pOld)
		{
			sq_setinstanceup(v, index, nullptr);
			sq_setreleasehook(v, index, nullptr);
			Finaliser(pOld, 0);
		}
		tBox* pBox = new tBox();
		pBox->m_pReference = pReference;
		pBox->m_pObject = pObject;
		sq_resetobject(&pBox->m_hInstance);
		sq_getstackobj(v, index, &pBox->m_hInstance);
		pReference->m_Boxes.push_back(pBox);
		pReference->m_hInstance = pBox->m_hInstance;
		sq_setinstanceup(v, index, pBox);
		sq_setreleasehook(v, index, Finaliser);
		pObject->AddRef();
	}

	void CSqScriptReference::PushReferenceable(CBaseObject* pObject, HSQUIRRELVM v)
	{
		if (!pObject)
		{
			sq_pushnull(v);
			return;
		}
		// A Vec2, Vec3 or Matrix4x4 object arrives as a value holding its components.
		CSqScripting* pVM = CSqScripting::FromVM(v);
		float rgfComponents[ScriptValues::MAX_COMPONENTS];
		eValueKind kind = pVM ? ScriptValues::ReadObject(pVM->GetScripting(), pObject, rgfComponents) : VALUE_NONE;
		if (kind != VALUE_NONE)
		{
			PushValueInstance(v, kind, rgfComponents);
			return;
		}
		// The class record is looked up on every push: once the registry is
		// cleared no object gets a new instance.
		tSqClass* pClass = GetClassRecord(pObject->GetReflectedClass());
		if (!pClass || !pClass->m_pVM || SQ_FAILED(sq_reservestack(v, 3)))
		{
			sq_pushnull(v);
			return;
		}
		CSqScriptReference* pReference = static_cast<CSqScriptReference*>(pObject->GetSqScriptReference());
		if (pReference && !sq_isnull(pReference->m_hInstance))
		{
			sq_pushobject(v, pReference->m_hInstance);
			return;
		}
		if (PushNewInstance(v, pClass))
			Attach(v, -1, pObject);
	}

	CBaseObject* CSqScripting::ToObject(HSQUIRRELVM v, SQInteger index)
	{
		tBox* pBox = ToBox(v, index);
		return pBox ? pBox->m_pObject : nullptr;
	}

	// Values

	CArgument* CSqScripting::CreateArgument(HSQUIRRELVM v, SQInteger index, CValueConversion& cost)
	{
		tConversion conversion(cost);
		return ConvertValue(v, index, 1, conversion);
	}

	CArgument* CSqScripting::CreateArgument(HSQUIRRELVM v, SQInteger index)
	{
		CValueConversion cost(IsConversionOutOfTime, nullptr);
		return CreateArgument(v, index, cost);
	}

	bool CSqScripting::IsConversionOutOfTime(void*)
	{
		return SqIsOutOfTime();
	}

	bool CSqScripting::PushArgument(const CArgument* pArgument, HSQUIRRELVM v)
	{
		tPush push;
		// Only a value that holds others can have shared parts.
		eArgumentType type = pArgument ? pArgument->GetType() : ARGUMENT_NIL;
		if (type == ARGUMENT_ARRAY || type == ARGUMENT_MAP)
		{
			if (SQ_FAILED(sq_reservestack(v, 2)))
				return false;
			sq_newtable(v);
			push.m_iMade = sq_gettop(v);
		}
		bool bPushed = PushValue(pArgument, v, push, 1);
		if (push.m_iMade)
			sq_remove(v, push.m_iMade);
		return bPushed;
	}

	// CArgumentSqRef

	CArgumentSqRef::CArgumentSqRef(HSQUIRRELVM v, SQInteger index, HSQUIRRELVM pMainVM) : CArgument(ARGUMENT_SQREF)
	{
		m_Reference.Set(v, index, pMainVM);
	}

	CArgument* CArgumentSqRef::Clone()
	{
		CArgumentSqRef* pClone = new CArgumentSqRef();
		HSQUIRRELVM pMainVM = m_Reference.m_pMainVM;
		if (!m_Reference.IsEmpty() && SqIsLiveVM(pMainVM) && SQ_SUCCEEDED(sq_reservestack(pMainVM, 1)))
		{
			m_Reference.Push(pMainVM);
			pClone->m_Reference.Set(pMainVM, -1, pMainVM);
			sq_pop(pMainVM, 1);
		}
		return pClone;
	}

	// CSqFunction

	CSqFunction::CSqFunction(HSQUIRRELVM v, SQInteger index, CSqScriptEnvironment* pEnvironment) : m_pEnvironment(pEnvironment)
	{
		CSqScripting* pVM = CSqScripting::FromVM(v);
		if (pVM)
			SetReflectedClass(pVM->GetScripting()->m_pFunctionClass);
		m_Function.Set(v, index, pVM ? pVM->GetVM() : v);
		SQInteger iParameters = 0, iDefaults = 0;
		SQBool bMore = SQFalse;
		if (SQ_SUCCEEDED(sq_getclosureparams(v, index, &iParameters, &iDefaults, &bMore)) && iParameters >= 1)
		{
			m_iParameters = iParameters - 1;
			m_iDefaults = iDefaults;
			m_bMore = bMore != SQFalse;
		}
		// The name, and the place of the script that hands the function over.
		m_Callee.m_strName = "unknown_function";
		if (SQ_SUCCEEDED(sq_reservestack(v, 1)) && SQ_SUCCEEDED(sq_getclosurename(v, index)))
		{
			const SQChar* szName = nullptr;
			if (sq_gettype(v, -1) == OT_STRING && SQ_SUCCEEDED(sq_getstring(v, -1, &szName)) && szName)
				m_Callee.m_strName = szName;
			sq_pop(v, 1);
		}
		SQStackInfos place;
		if (SqScriptPlace(v, place))
		{
			m_Callee.m_strSource = place.source ? place.source : "unknown_source_file";
			m_Callee.m_iLine = place.line;
		}
		else
			m_Callee.m_strSource = "unknown_source_file";
	}

	void CSqFunction::FitArguments(size_t count, size_t& passed, size_t& nulls) const
	{
		passed = count;
		nulls = 0;
		if (m_iParameters < 0)
			return;
		size_t declared = (size_t)m_iParameters;
		if (!m_bMore && passed > declared)
			passed = declared;
		// Parameters with defaults take them; with any number more the
		// library gives defaults to none.
		size_t needed = m_bMore ? declared : declared - std::min(declared, (size_t)m_iDefaults);
		if (passed < needed)
			nulls = needed - passed;
	}

	bool CSqFunction::Call(CArgumentArray* pArguments, CReturnValue* pReturn)
	{
		CSqScriptEnvironment* pEnvironment = m_pEnvironment.Get();
		if (!pEnvironment || pEnvironment->IsDestroyed() || !pEnvironment->GetVM() || !pEnvironment->GetThread())
			return SetError("The function's resource is no longer running");
		HSQUIRRELVM v = pEnvironment->GetThread();
		size_t count = 0, nulls = 0;
		FitArguments(pArguments ? pArguments->GetCount() : 0, count, nulls);
		if (count + nulls > 0xFFFF || SQ_FAILED(sq_reservestack(v, (SQInteger)(count + nulls) + 8)))
			return SetError("Too many arguments for a Squirrel call");
		Strong<CSqScriptEnvironment> pKeep(pEnvironment);
		SQInteger iTop = sq_gettop(v);
		pEnvironment->ActivateTables();
		m_Function.Push(v);
		sq_pushroottable(v);
		for (size_t i = 0; i < count; i++)
		{
			if (!CSqScripting::PushArgument(pArguments->Get(i), v))
				sq_pushnull(v);
		}
		for (size_t i = 0; i < nulls; i++)
			sq_pushnull(v);
		bool bSuccess = pEnvironment->Call((SQInteger)(count + nulls) + 1, pReturn != nullptr, &m_Callee);
		if (bSuccess && pReturn)
		{
			// A function in the result belongs to this function's resource.
			CSqScripting* pVM = pEnvironment->GetVM();
			pVM->PushRunningEnvironment(pEnvironment);
			if (CArgument* pResult = CSqScripting::CreateArgument(v, -1))
				pReturn->AddAndOwn(pResult);
			pVM->PopRunningEnvironment();
		}
		sq_settop(v, iTop + 1);
		pEnvironment->RestoreTables();
		return bSuccess;
	}
}
