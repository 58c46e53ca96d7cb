// Values between Lua and the engine: class tables, namespace tables, object
// userdata, native calls, and the engine's handles on Lua functions and values.
#include "LuaInternal.h"
#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>
#include "Engine/TavrinString.h"

namespace Tavrin3D
{
	struct CLuaScripting::tLuaClass
	{
		lua_State* m_pState;
		lua_State* m_pMainState;
		int m_iRef;
		char m_szName[64];
		CLuaScripting* m_pVM;
		// The class table (the VM's map from class tables to records is keyed by it).
		const void* m_pTable;
		// A value class (Vec2, Vec3, Matrix4x4): its instances are value userdata.
		eValueKind m_ValueKind;
		ReflectedClass* m_pReflected;
		// Vec3's class table when the class was defined (null: none was): the
		// fourth upvalue of the instance closures, which make the Vec3s read
		// with it while it is the VM's Vec3 class table. (The upvalue keeps
		// it, so no other table takes its address.)
		const void* m_pVec3Table;
		// The properties last found by key text. Lua keeps one copy of each
		// short string, and the property table holds the copy of every
		// property's name for as long as the class lives: a short key that
		// found a property is that copy, and its text stays where it is.
		struct tFoundProperty
		{
			const char* m_szKey;
			ReflectedProperty* m_pProperty;
		};
		enum { FOUND_PROPERTIES = 16 };
		tFoundProperty m_rgFound[FOUND_PROPERTIES];
	};

	namespace
	{
		// Registry keys (their addresses).
		// The key under which a class table's metatable holds the class table.
		char g_ViewClassKey;

		typedef CLuaScripting::tLuaClass tLuaClass;

		const char* const g_szNestingError = "table is cyclic or nested too deeply";

		// Strings this long or shorter exist once per state (Lua 5.3 interns up to 40 bytes).
		const size_t SHORT_STRING_LENGTH = 32;
	}

	namespace
	{
		// The record of the class whose class table is at the index; null for any other value.
		tLuaClass* ClassRecordOf(lua_State* L, int index)
		{
			if (lua_type(L, index) != LUA_TTABLE)
				return nullptr;
			return CLuaScripting::FromState(L)->FindClassRecord(lua_topointer(L, index));
		}
	}

	bool LuaIsClassTable(lua_State* L, int index)
	{
		return ClassRecordOf(L, index) != nullptr;
	}

	bool LuaPushClassOfView(lua_State* L, int index)
	{
		if (lua_type(L, index) != LUA_TTABLE || !lua_checkstack(L, 3) || !lua_getmetatable(L, index))
			return false;
		lua_rawgetp(L, -1, &g_ViewClassKey);
		lua_remove(L, -2);
		if (LuaIsClassTable(L, -1))
			return true;
		lua_pop(L, 1);
		return false;
	}

	void LuaPushClassView(lua_State* L, int iViews, int iClass)
	{
		iViews = lua_absindex(L, iViews);
		iClass = lua_absindex(L, iClass);
		luaL_checkstack(L, 6, nullptr);
		lua_pushvalue(L, iClass);
		if (lua_rawget(L, iViews) != LUA_TNIL)
			return;
		lua_pop(L, 1);
		// A copy of the class's fields; its base is the environment's view of
		// the base, so no path from it leads to a shared table.
		lua_newtable(L);
		int iView = lua_gettop(L);
		if (lua_getfield(L, iClass, "_base") == LUA_TTABLE)
		{
			LuaPushClassView(L, iViews, -1);
			lua_setfield(L, iView, "_base");
		}
		lua_pop(L, 1);
		lua_pushnil(L);
		while (lua_next(L, iClass))
		{
			if (lua_type(L, -2) == LUA_TSTRING
				&& (strcmp(lua_tostring(L, -2), "_base") == 0 || strcmp(lua_tostring(L, -2), "__metatable") == 0))
			{
				lua_pop(L, 1);
				continue;
			}
			lua_pushvalue(L, -2);
			lua_insert(L, -2);
			lua_rawset(L, iView);
		}
		// The class's own metatable: the constructor, and the way back to the class.
		if (lua_getmetatable(L, iClass))
			lua_setmetatable(L, iView);
		lua_pushvalue(L, iClass);
		lua_pushvalue(L, iView);
		lua_rawset(L, iViews);
	}

	namespace
	{
		// The bytes of a value userdata of the kind: its components.
		size_t ValueBoxSize(eValueKind kind)
		{
			return ScriptValues::GetComponentCount(kind) * sizeof(float);
		}

		// The class of a userdata this host made (an object's box, or a value of
		// a value class); null for any other value. Only the host sets the
		// metatables of userdata (scripts have no debug.setmetatable), and a
		// class table only on the boxes of its class, so the metatable tells.
		// (Every C function has room for the one value pushed here.)
		tLuaClass* BoxClass(lua_State* L, int index)
		{
			if (lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index))
				return nullptr;
			tLuaClass* pClass = CLuaScripting::FromState(L)->FindClassRecord(lua_topointer(L, -1));
			lua_pop(L, 1);
			return pClass;
		}

		// The box of a userdata this host made for an object; null for any other value.
		tObjectBox* ToObjectBox(lua_State* L, int index)
		{
			tLuaClass* pClass = BoxClass(L, index);
			return pClass && pClass->m_ValueKind == VALUE_NONE ? static_cast<tObjectBox*>(lua_touserdata(L, index)) : nullptr;
		}

		// Pushes a new value userdata of the kind holding the components; nil
		// when the value class is not defined. Its metatable, the class table,
		// comes from the index iClassTable when the caller has it there (a
		// closure's upvalue), else from the registry.
		void PushValueBox(lua_State* L, eValueKind kind, const float* pfComponents, int iClassTable = 0)
		{
			tLuaClass* pClass = LuaVMOf(L)->GetValueClass(kind);
			if (!pClass || !pClass->m_pVM || pClass->m_iRef < 0)
			{
				lua_pushnil(L);
				return;
			}
			size_t size = ValueBoxSize(kind);
			memcpy(lua_newuserdata(L, size), pfComponents, size);
			if (iClassTable)
				lua_pushvalue(L, iClassTable);
			else
				lua_rawgeti(L, LUA_REGISTRYINDEX, pClass->m_iRef);
			lua_setmetatable(L, -2);
		}

		// Appends a plain number or string through the call's spare values; false
		// (nothing appended) for every other kind.
		bool ReuseArgument(lua_State* L, int index, tNativeCallFrame& call)
		{
			switch (lua_type(L, index))
			{
			case LUA_TNUMBER:
				if (lua_isinteger(L, index))
				{
					lua_Integer iValue = lua_tointeger(L, index);
					if (iValue < INT32_MIN || iValue > 0x7FFFFFFE)
						return false;
					call.AddInteger((int32)iValue);
					return true;
				}
				call.AddDouble(lua_tonumber(L, index));
				return true;
			case LUA_TSTRING:
			{
				size_t length = 0;
				const char* pText = lua_tolstring(L, index, &length);
				call.AddString(pText, length);
				return true;
			}
			case LUA_TUSERDATA:
			{
				if (!lua_getmetatable(L, index))
					return false;
				tLuaClass* pClass = CLuaScripting::FromState(L)->FindClassRecord(lua_topointer(L, -1));
				lua_pop(L, 1);
				if (!pClass || pClass->m_ValueKind == VALUE_NONE)
					return false;
				ScriptValues::Lend(call.m_Arguments, pClass->m_ValueKind, static_cast<const float*>(lua_touserdata(L, index)));
				return true;
			}
			default:
				return false;
			}
		}

		// The engine's side of a native call, until the scope ends.
		// The native call's thread is the VM's call thread while it runs.
		struct tCallThread
		{
			tCallThread(CLuaScripting* pVM, lua_State* L) : m_pVM(pVM), m_pWas(pVM->SetCallThread(L)) {}
			~tCallThread() { m_pVM->SetCallThread(m_pWas); }
			tCallThread(const tCallThread&) = delete;
			tCallThread& operator=(const tCallThread&) = delete;
			CLuaScripting* m_pVM;
			lua_State* m_pWas;
		};

		struct tEngineSide
		{
			explicit tEngineSide(CLuaScripting* pVM) : m_pVM(pVM), m_bWasScriptSide(pVM->SetScriptSide(false)) {}
			~tEngineSide() { m_pVM->SetScriptSide(m_bWasScriptSide); }
			tEngineSide(const tEngineSide&) = delete;
			tEngineSide& operator=(const tEngineSide&) = delete;
			CLuaScripting* m_pVM;
			bool m_bWasScriptSide;
		};

		// The components of the Vec3 value at the index; null for any other
		// value. Leaves the value's metatable (if any) on the stack: the
		// caller's results go on top, so it need not be popped. (Only Vec3
		// userdata have Vec3's class table as metatable: scripts never get a
		// class table to set, and lua_touserdata gives null for anything but
		// a userdata.)
		const float* ToVector3Box(lua_State* L, int index)
		{
			if (!lua_getmetatable(L, index))
				return nullptr;
			const void* pTable = lua_topointer(L, -1);
			tLuaClass* pVec3 = LuaVMOf(L)->GetValueClass(VALUE_VECTOR3D);
			return pVec3 && pVec3->m_pTable == pTable ? static_cast<const float*>(lua_touserdata(L, index)) : nullptr;
		}

		// Pushes the error text of a typed access the engine refused (-1), once
		// the state is ready for the next access (Lua may raise instead).
		[[gnu::cold]] int PushRefusedAccess(lua_State* L, CLuaScripting* pVM, CNativeState& state)
		{
			char szError[CNativeState::ERROR_SIZE];
			_strlcpy(szError, state.GetError(), sizeof(szError));
			state.Reset();
			tEngineSide side(pVM);
			lua_pushstring(L, szError);
			return -1;
		}

		// The VM's typed access state, ready for an access of the engine object
		// in slot 1 (its 'this', lent: the userdata keeps its slot's count of
		// the object until the call returns, and typed access runs no script).
		// The access goes through the property's typed getter or setter: the
		// checks and errors of the getter or setter native, without argument
		// and result lists. Lend null again afterwards.
		inline CNativeState& LendTypedAccess(lua_State* L, CLuaScripting* pVM)
		{
			CLuaScriptEnvironment* pEnvironment = pVM->GetRunningEnvironment();
			CLuaObjectTable* pTable = pVM->GetObjectTable();
			CNativeState& state = pVM->GetTypedAccessState();
			state.SetResource(pEnvironment ? pEnvironment->GetResource() : nullptr);
			state.LendThis(pTable ? pTable->GetObject(static_cast<tObjectBox*>(lua_touserdata(L, 1))) : nullptr);
			g_szError[0] = '\0';
			return state;
		}

		// Reads a Vec3 property of the engine object in slot 1 (pRecord: the
		// class of the instance closure that runs it). Pushes the vector (1),
		// or the error text (-1).
		int ReadVector3Property(lua_State* L, const tLuaClass* pRecord, const ReflectedProperty& property)
		{
			CLuaScripting* pVM = LuaVMOf(L);
			CNativeState& state = LendTypedAccess(L, pVM);
			CVector3D vec;
			bool bDone = property.GetVector3(&state, vec);
			state.LendThis(nullptr);
			if (!bDone)
				return PushRefusedAccess(L, pVM, state);
			// The closure holds Vec3's class table while that is the VM's Vec3.
			tLuaClass* pVec3 = pVM->GetValueClass(VALUE_VECTOR3D);
			if (!pVec3 || !pRecord->m_pVec3Table || pRecord->m_pVec3Table != pVec3->m_pTable || !pVec3->m_pVM
				|| pVec3->m_iRef < 0)
			{
				PushValueBox(L, VALUE_VECTOR3D, &vec.x);
				return 1;
			}
			static_assert(sizeof(CVector3D) == 3 * sizeof(float), "a Vec3 value is its three floats");
			memcpy(lua_newuserdata(L, sizeof(CVector3D)), &vec, sizeof(CVector3D));
			lua_pushvalue(L, lua_upvalueindex(4));
			lua_setmetatable(L, -2);
			return 1;
		}

		// Writes the Vec3 components to a Vec3 property of the engine object in
		// slot 1. Pushes nothing (0), or the error text (-1).
		int WriteVector3Property(lua_State* L, const ReflectedProperty& property, const float* pfValue)
		{
			CLuaScripting* pVM = LuaVMOf(L);
			CNativeState& state = LendTypedAccess(L, pVM);
			bool bDone = property.SetVector3(&state, CVector3D(pfValue[0], pfValue[1], pfValue[2]));
			state.LendThis(nullptr);
			return bDone ? 0 : PushRefusedAccess(L, pVM, state);
		}

		// Runs a native: arguments from Lua slots first..first+count-1, 'this' from
		// thisIndex (0: none; pThisClass, when given, is the class of the userdata
		// there, already checked). Pushes the first result; -1 with the error text pushed.
		int InvokeNative(lua_State* L, const ScriptFunction& function, void* pUser, int iThisIndex, int iFirst, int iCount,
			tLuaClass* pThisClass = nullptr)
		{
			CLuaScripting* pVM = CLuaScripting::FromState(L);
			CLuaScriptEnvironment* pEnvironment = pVM->GetRunningEnvironment();

			// The call's list and state are reused; they are emptied again before
			// this returns, whatever happens.
			tEngineSide side(pVM);
			tCallThread thread(pVM, L);
			CNativeCallScope call(pVM->GetNativeCalls());
			CArgumentArray& arguments = call->m_Arguments;
			// One conversion for every argument: a table passed twice is one value.
			CValueConversion cost(CLuaScripting::IsConversionOutOfTime, pVM);
			for (int i = 0; i < iCount; i++)
			{
				if (ReuseArgument(L, iFirst + i, *call))
					continue;
				CArgument* pArgument = CLuaScripting::CreateArgument(L, iFirst + i, cost);
				if (cost.IsOutOfTime())
				{
					pVM->PushOverdue(L, 1);
					return -1;
				}
				if (cost.GetRefusal())
				{
					luaL_where(L, 1);
					lua_pushstring(L, cost.GetRefusal());
					lua_concat(L, 2);
					return -1;
				}
				if (pArgument)
					arguments.AddAndOwn(pArgument);
			}
			// A value's method sees the value's components as an object of its
			// class, and the value takes what the method left in them.
			CBaseObject* pThis = nullptr;
			eValueKind thisKind = VALUE_NONE;
			float* pfThisValue = nullptr;
			if (iThisIndex && !pThisClass)
				pThisClass = BoxClass(L, iThisIndex);
			if (iThisIndex && pThisClass)
			{
				thisKind = pThisClass->m_ValueKind;
				if (thisKind != VALUE_NONE)
				{
					pfThisValue = static_cast<float*>(lua_touserdata(L, iThisIndex));
					pThis = call->m_ValueThis.Load(pVM->GetScripting(), thisKind, pfThisValue);
				}
				else if (CLuaObjectTable* pTable = pVM->GetObjectTable())
					pThis = pTable->GetObject(static_cast<tObjectBox*>(lua_touserdata(L, iThisIndex)));
			}
			CNativeState& state = call->m_State;
			state.SetScripting(pVM->GetScripting());
			state.SetResource(pEnvironment ? pEnvironment->GetResource() : nullptr);
			state.SetCaller(pVM);
			state.SetArguments(&arguments);
			state.SetThis(pThis);
			g_szError[0] = '\0';
			bool bCalled = function.Call(&state, (int)arguments.GetCount(), pUser);
			if (pfThisValue)
				call->m_ValueThis.Store(thisKind, pfThisValue);
			// A call it made into the VM was refused, or the engine refused to
			// make one: either way the error belongs to the caller's place.
			if (call->m_bNestedRefused || (!bCalled && strcmp(state.GetError(), ScriptLimits::NESTED_CALLS_ERROR) == 0))
			{
				luaL_where(L, 1);
				lua_pushstring(L, ScriptLimits::NESTED_CALLS_ERROR);
				lua_concat(L, 2);
				return -1;
			}
			if (!bCalled)
			{
				lua_pushstring(L, state.GetError());
				return -1;
			}
			CArgument* pResult = state.GetReturnArgument();
			if (!pResult)
				return 0;
			if (!lua_checkstack(L, 4))
			{
				lua_pushstring(L, "stack overflow");
				return -1;
			}
			return CLuaScripting::PushArgument(pResult, L, pEnvironment);
		}

		// Raises the pushed error text once nothing of the call is left on the C++ side.
		int FinishNative(lua_State* L, int iResults)
		{
			if (iResults < 0)
				return lua_error(L);
			return iResults;
		}

		const ScriptFunction* UpvalueFunction(lua_State* L)
		{
			return static_cast<const ScriptFunction*>(lua_touserdata(L, lua_upvalueindex(1)));
		}

		int LuaFunctionStatic(lua_State* L)
		{
			int iCount = lua_gettop(L);
			return FinishNative(L, InvokeNative(L, *UpvalueFunction(L), lua_touserdata(L, lua_upvalueindex(2)), 0, 1, iCount));
		}

		int LuaFunctionThiscall(lua_State* L)
		{
			int iCount = lua_gettop(L);
			return FinishNative(L, InvokeNative(L, *UpvalueFunction(L), lua_touserdata(L, lua_upvalueindex(2)),
				iCount >= 1 ? 1 : 0, 2, iCount > 0 ? iCount - 1 : 0));
		}

		// Fills the components of a new value of the kind when its class's
		// constructor makes it of leading numbers and the Lua values
		// first..first+count-1 it reads are numbers (converted as the
		// constructor converts them); false, nothing filled, otherwise.
		bool FillFromNumbers(lua_State* L, eValueKind kind, int iFirst, int iCount, float* pfComponents)
		{
			tLuaClass* pClass = LuaVMOf(L)->GetValueClass(kind);
			if (!pClass || !pClass->m_pVM || pClass->m_iRef < 0 || !pClass->m_pReflected)
				return false;
			int iNumbers = std::min<int>(pClass->m_pReflected->m_ucComponentsFromNumbers,
				(int)ScriptValues::GetComponentCount(kind));
			if (iNumbers == 0)
				return false;
			iNumbers = std::min(iNumbers, std::max(iCount, 0));
			for (int i = 0; i < iNumbers; i++)
			{
				if (lua_type(L, iFirst + i) != LUA_TNUMBER)
					return false;
			}
			for (int i = 0; i < iNumbers; i++)
			{
				int index = iFirst + i;
				pfComponents[i] = lua_isinteger(L, index) ? static_cast<float>(lua_tointeger(L, index))
														 : static_cast<float>(lua_tonumber(L, index));
			}
			return true;
		}

		// Vec2(...), Vec3(...), Matrix4x4(...): a new value, which the class's
		// constructor fills as its 'this' (upvalues: the constructor, its user
		// pointer, the value kind and the class table: the kind's value class
		// is this class for as long as the closure's class lives).
		int LuaFunctionValueConstruct(lua_State* L)
		{
			int iCount = lua_gettop(L);
			eValueKind kind = (eValueKind)lua_tointeger(L, lua_upvalueindex(3));
			float rgfZero[ScriptValues::MAX_COMPONENTS] = {};
			if (!lua_checkstack(L, 4))
				return luaL_error(L, "stack overflow");
			if (FillFromNumbers(L, kind, 2, iCount - 1, rgfZero))
			{
				PushValueBox(L, kind, rgfZero, lua_upvalueindex(4));
				return 1;
			}
			PushValueBox(L, kind, rgfZero, lua_upvalueindex(4));
			int iValue = lua_gettop(L);
			int iResults = InvokeNative(L, *UpvalueFunction(L), lua_touserdata(L, lua_upvalueindex(2)),
				lua_isnil(L, iValue) ? 0 : iValue, 2, iCount > 0 ? iCount - 1 : 0);
			if (iResults != 0)
				return FinishNative(L, iResults);
			lua_pushvalue(L, iValue);
			return 1;
		}

		// An engine function value: its object's userdata is the upvalue and holds it.
		int LuaFunctionCallback(lua_State* L)
		{
			CFunction* pFunction = static_cast<CFunction*>(CLuaScripting::ToObject(L, lua_upvalueindex(1)));
			int iCount = lua_gettop(L);
			const ScriptFunction& callback = CLuaScripting::FromState(L)->GetCallbackFunction();
			return FinishNative(L, InvokeNative(L, callback, pFunction, 0, 1, iCount));
		}

		// The class record of an instance closure (__index, __newindex: the second upvalue).
		tLuaClass* ClosureRecord(lua_State* L)
		{
			return static_cast<tLuaClass*>(lua_touserdata(L, lua_upvalueindex(2)));
		}

		// How many properties the class and its bases have.
		lua_Integer CountProperties(const ReflectedClass* pClass)
		{
			lua_Integer count = 0;
			for (; pClass; pClass = pClass->GetBase())
				count += (lua_Integer)pClass->m_Properties.size();
			return count;
		}

		// Fills the table at the index with the class's properties by name, as
		// ReflectedClass::GetProperty finds them (the class first, then its
		// bases), and their count under the key 0.
		void FillPropertyTable(lua_State* L, int index, const ReflectedClass* pClass)
		{
			index = lua_absindex(L, index);
			lua_checkstack(L, 4);
			for (const ReflectedClass* pAt = pClass; pAt; pAt = pAt->GetBase())
			{
				for (ReflectedProperty* pProperty : pAt->m_Properties)
				{
					if (!pProperty->m_szName)
						continue;
					lua_pushstring(L, pProperty->m_szName);
					if (lua_rawget(L, index) == LUA_TNIL)
					{
						lua_pushstring(L, pProperty->m_szName);
						lua_pushlightuserdata(L, pProperty);
						lua_rawset(L, index);
					}
					lua_pop(L, 1);
				}
			}
			lua_pushinteger(L, CountProperties(pClass));
			lua_rawseti(L, index, 0);
		}

		// The property named by the string in slot 2 in the instance closure's
		// property table (the third upvalue), which is made again when
		// properties were added since; null when there is none.
		ReflectedProperty* FindInPropertyTable(lua_State* L, ReflectedClass* pClass)
		{
			int iTable = lua_upvalueindex(3);
			lua_pushvalue(L, 2);
			lua_rawget(L, iTable);
			ReflectedProperty* pProperty = static_cast<ReflectedProperty*>(lua_touserdata(L, -1));
			lua_pop(L, 1);
			if (pProperty)
				return pProperty;
			lua_rawgeti(L, iTable, 0);
			bool bCurrent = lua_tointeger(L, -1) == CountProperties(pClass);
			lua_pop(L, 1);
			if (bCurrent)
				return nullptr;
			FillPropertyTable(L, iTable, pClass);
			lua_pushvalue(L, 2);
			lua_rawget(L, iTable);
			pProperty = static_cast<ReflectedProperty*>(lua_touserdata(L, -1));
			lua_pop(L, 1);
			return pProperty;
		}

		// FindObjectProperty when the key is not among the last finds: the
		// property table's answer, noted in the find's place when it is one.
		[[gnu::noinline]] ReflectedProperty* FindAndNoteObjectProperty(lua_State* L, tLuaClass* pRecord, const char* szKey,
			size_t length, tLuaClass::tFoundProperty& found)
		{
			ReflectedProperty* pProperty = FindInPropertyTable(L, pRecord->m_pReflected);
			// Lua 5.3 keeps one copy of strings of up to 40 bytes; longer ones
			// are not cached: another may take this one's place.
			if (pProperty && length <= SHORT_STRING_LENGTH)
				found = {szKey, pProperty};
			return pProperty;
		}

		// The property of the instance closure's class named by the string in
		// slot 2 (its text szKey), from the class record's last finds or else
		// the property table (the third upvalue), which is made again when
		// properties were added since; null when there is none.
		ReflectedProperty* FindObjectProperty(lua_State* L, tLuaClass* pRecord, const char* szKey, size_t length)
		{
			tLuaClass::tFoundProperty& found = pRecord->m_rgFound[((uintptr_t)szKey >> 4) % tLuaClass::FOUND_PROPERTIES];
			if (found.m_szKey == szKey)
				return found.m_pProperty;
			return FindAndNoteObjectProperty(L, pRecord, szKey, length, found);
		}

		// The class of slot 1 when it is an instance of the closure's own class
		// (its metatable is the record's class table); null otherwise, and the
		// native call looks further. Leaves the metatable (if any) on the
		// stack: the caller's results go on top, so it need not be popped.
		tLuaClass* InstanceOfClosureClass(lua_State* L, tLuaClass* pRecord)
		{
			// Only this host's userdata have a class table as metatable.
			if (!lua_getmetatable(L, 1))
				return nullptr;
			return pRecord->m_pTable == lua_topointer(L, -1) ? pRecord : nullptr;
		}

		// obj.key: a property through its getter, else the class table's field.
		int LuaFunctionObjectIndex(lua_State* L)
		{
			tLuaClass* pRecord = ClosureRecord(L);
			size_t length = 0;
			const char* szKey = lua_type(L, 2) == LUA_TSTRING ? lua_tolstring(L, 2, &length) : nullptr;
			if (szKey)
			{
				if (ReflectedProperty* pProperty = FindObjectProperty(L, pRecord, szKey, length))
				{
					tLuaClass* pThisClass = InstanceOfClosureClass(L, pRecord);
					if (pProperty->HasVector3Getter() && pThisClass && pThisClass->m_ValueKind == VALUE_NONE)
						return FinishNative(L, ReadVector3Property(L, pRecord, *pProperty));
					return FinishNative(L, InvokeNative(L, pProperty->m_Getter, pProperty->m_pUser, 1, 0, 0, pThisClass));
				}
				// The finaliser is no method: a script calling it could release the object twice.
				if (strcmp(szKey, "__gc") == 0)
				{
					lua_pushnil(L);
					return 1;
				}
			}
			lua_pushvalue(L, 2);
			lua_rawget(L, lua_upvalueindex(1));
			// The base class (_base) is shared: scripts get their own view of it.
			if (LuaIsClassTable(L, -1))
			{
				CLuaScriptEnvironment* pEnvironment = CLuaScripting::FromState(L)->GetRunningEnvironment();
				if (!pEnvironment || !pEnvironment->PushClassViews(L) || lua_isnil(L, -1))
				{
					lua_pushnil(L);
					return 1;
				}
				LuaPushClassView(L, -1, -2);
			}
			return 1;
		}

		int LuaFunctionObjectNewIndex(lua_State* L)
		{
			tLuaClass* pRecord = ClosureRecord(L);
			// A number key becomes its text (in its slot) and is looked up by
			// it, as a string key is; any other key has no text.
			size_t length = 0;
			const char* szKey = lua_tolstring(L, 2, &length);
			ReflectedProperty* pProperty = szKey ? FindObjectProperty(L, pRecord, szKey, length) : nullptr;
			if (!pProperty)
				return luaL_error(L, "property '%s' not found", szKey ? szKey : luaL_typename(L, 2));
			if (pProperty->IsReadOnly())
				return luaL_error(L, "property '%s' readonly", szKey);
			tLuaClass* pThisClass = InstanceOfClosureClass(L, pRecord);
			if (pProperty->HasVector3Setter() && pThisClass && pThisClass->m_ValueKind == VALUE_NONE)
			{
				// Any other value goes the general way, which tells what is wrong with it.
				if (const float* pfValue = ToVector3Box(L, 3))
					return FinishNative(L, WriteVector3Property(L, *pProperty, pfValue));
			}
			return FinishNative(L, InvokeNative(L, pProperty->m_Setter, pProperty->m_pUser, 1, 3, 1, pThisClass) < 0 ? -1 : 0);
		}

		int LuaFunctionObjectToString(lua_State* L)
		{
			ReflectedClass* pClass = static_cast<ReflectedClass*>(lua_touserdata(L, lua_upvalueindex(1)));
			return FinishNative(L, InvokeNative(L, pClass->m_ToString.m_Function, pClass->m_ToString.m_pUser, 1, 0, 0));
		}

		int LuaFunctionObjectIsA(lua_State* L)
		{
			// Scripts name classes by their environment's views of them.
			if (LuaPushClassOfView(L, 2))
				lua_replace(L, 2);
			if (!lua_getmetatable(L, 1))
			{
				lua_pushboolean(L, 0);
				return 1;
			}
			for (int iGuard = 0; iGuard < 256; iGuard++)
			{
				if (lua_rawequal(L, -1, 2))
				{
					lua_pushboolean(L, 1);
					return 1;
				}
				if (lua_type(L, -1) != LUA_TTABLE)
					break;
				lua_pushliteral(L, "_base");
				lua_rawget(L, -2);
				lua_remove(L, -2);
				if (lua_isnil(L, -1))
					break;
			}
			lua_pushboolean(L, 0);
			return 1;
		}

		// The namespace property named by the key in slot 2 (its text into szKey,
		// null when the key is not a string or number); null when there is none.
		ReflectedProperty* FindNamespaceProperty(lua_State* L, ReflectedNamespace* pNamespace, const char*& szKey)
		{
			szKey = nullptr;
			if (lua_type(L, 2) != LUA_TSTRING && lua_type(L, 2) != LUA_TNUMBER)
				return nullptr;
			lua_pushvalue(L, 2);
			szKey = lua_tostring(L, -1);
			for (ReflectedProperty* pProperty : pNamespace->m_Properties)
			{
				if (pProperty->m_szName && strcmp(pProperty->m_szName, szKey) == 0)
					return pProperty;
			}
			SetError("Property %s not found.", szKey);
			return nullptr;
		}

		// A name the script stored is never a property's (a property's name goes
		// to its setter), so a stored value is returned without a search.
		int LuaFunctionNamespaceIndex(lua_State* L)
		{
			lua_pushvalue(L, 2);
			if (lua_rawget(L, lua_upvalueindex(1)) != LUA_TNIL)
				return 1;
			lua_pop(L, 1);
			ReflectedNamespace* pNamespace = static_cast<ReflectedNamespace*>(lua_touserdata(L, lua_upvalueindex(2)));
			const char* szKey;
			if (ReflectedProperty* pProperty = FindNamespaceProperty(L, pNamespace, szKey))
				return FinishNative(L, InvokeNative(L, pProperty->m_Getter, pProperty->m_pUser, 0, 0, 0));
			lua_pushvalue(L, 2);
			lua_rawget(L, lua_upvalueindex(1));
			return 1;
		}

		int LuaFunctionNamespaceNewIndex(lua_State* L)
		{
			ReflectedNamespace* pNamespace = static_cast<ReflectedNamespace*>(lua_touserdata(L, lua_upvalueindex(2)));
			CLuaScripting* pVM = CLuaScripting::FromState(L);
			bool bGlobal = pNamespace == &pVM->GetScripting()->m_Global;
			// A global the script already has is stored again without a search.
			if (bGlobal)
			{
				lua_pushvalue(L, 2);
				bool bStored = lua_rawget(L, lua_upvalueindex(1)) != LUA_TNIL;
				lua_pop(L, 1);
				if (bStored)
				{
					lua_pushvalue(L, 2);
					lua_pushvalue(L, 3);
					lua_rawset(L, lua_upvalueindex(1));
					return 0;
				}
			}
			const char* szKey;
			if (ReflectedProperty* pProperty = FindNamespaceProperty(L, pNamespace, szKey))
			{
				if (pProperty->IsReadOnly())
					return luaL_error(L, "property '%s' readonly", szKey);
				return FinishNative(L, InvokeNative(L, pProperty->m_Setter, pProperty->m_pUser, 0, 3, 1) < 0 ? -1 : 0);
			}
			if (!bGlobal)
				return luaL_error(L, "property '%s' not found", szKey ? szKey : luaL_typename(L, 2));
			// A resource's global variables live in its namespace metatable.
			lua_pushvalue(L, 2);
			lua_pushvalue(L, 3);
			lua_rawset(L, lua_upvalueindex(1));
			return 0;
		}

		void PushNativeClosure(lua_State* L, lua_CFunction pfn, const ScriptFunction* pFunction, void* pUser)
		{
			lua_pushlightuserdata(L, const_cast<ScriptFunction*>(pFunction));
			lua_pushlightuserdata(L, pUser);
			lua_pushcclosure(L, pfn, 2);
		}

		void DestroyClassRecord(void** ppData)
		{
			tLuaClass* pRecord = static_cast<tLuaClass*>(*ppData);
			*ppData = nullptr;
			if (!pRecord)
				return;
			if (pRecord->m_pVM)
			{
				if (pRecord->m_iRef >= 0)
					luaL_unref(pRecord->m_pMainState, LUA_REGISTRYINDEX, pRecord->m_iRef);
				// The class table (which views of it may keep alive) no longer names the record.
				pRecord->m_pVM->ForgetClassTable(pRecord->m_pTable);
				pRecord->m_pVM->ForgetClassRecord(pRecord);
			}
			delete pRecord;
		}

		tLuaClass* GetClassRecord(ReflectedClass* pClass)
		{
			void** ppData = pClass ? pClass->m_UserData.GetUserData(CLuaScripting::VM_ID) : nullptr;
			return ppData ? static_cast<tLuaClass*>(*ppData) : nullptr;
		}

		// One conversion of an engine value to Lua: the environment it is for,
		// the table on the stack that holds what each container and long
		// string of it was made into (so a part shared in the engine is shared
		// in Lua too, and made once), and its cost.
		struct tPush
		{
			tPush(lua_State* L, CLuaScriptEnvironment* pEnvironment)
				: m_pEnvironment(pEnvironment), m_Cost(CLuaScripting::IsConversionOutOfTime, CLuaScripting::FromState(L))
			{
			}
			CLuaScriptEnvironment* m_pEnvironment;
			int m_iMade = 0;
			CValueConversion m_Cost;
		};

		// Pushes what the part was made into before (true), or nothing (false).
		bool PushMade(lua_State* L, const tPush& push, const CArgument* pPart)
		{
			if (lua_rawgetp(L, push.m_iMade, pPart) != LUA_TNIL)
				return true;
			lua_pop(L, 1);
			return false;
		}

		// The value on top of the stack is what the part was made into.
		void NoteMade(lua_State* L, const tPush& push, const CArgument* pPart)
		{
			lua_pushvalue(L, -1);
			lua_rawsetp(L, push.m_iMade, pPart);
		}

		bool PushValue(const CArgument* pArgument, lua_State* L, tPush& push, uint32 iDepth);

		// A vector or matrix value arrives as a Vec2, Vec3 or Matrix4x4 value (nil
		// when the class is missing).
		void PushValueObject(lua_State* L, const CArgument* pArgument)
		{
			float rgfComponents[ScriptValues::MAX_COMPONENTS];
			eValueKind kind = ScriptValues::ReadArgument(pArgument, rgfComponents);
			if (kind == VALUE_NONE)
				lua_pushnil(L);
			else
				PushValueBox(L, kind, rgfComponents);
		}

		// False (nothing pushed) when the stack cannot grow.
		bool PushValue(const CArgument* pArgument, lua_State* L, tPush& push, uint32 iDepth)
		{
			if (!lua_checkstack(L, 4))
				return false;
			if (!pArgument)
			{
				lua_pushnil(L);
				return true;
			}
			switch (pArgument->GetType())
			{
			case ARGUMENT_BOOLEAN:
				lua_pushboolean(L, static_cast<const CArgumentBoolean*>(pArgument)->GetValue());
				break;
			case ARGUMENT_STRING:
			{
				const CArgumentString* pString = static_cast<const CArgumentString*>(pArgument);
				bool bShared = push.m_iMade && pString->GetLength() >= CValueConversion::SHARED_LENGTH;
				if (bShared && PushMade(L, push, pArgument))
					break;
				lua_pushlstring(L, pString->GetString(), pString->GetLength());
				if (bShared)
					NoteMade(L, push, pArgument);
				break;
			}
			case ARGUMENT_BYTES:
			{
				const CArgumentBytes* pBytes = static_cast<const CArgumentBytes*>(pArgument);
				lua_pushlstring(L, pBytes->GetData() ? (const char*)pBytes->GetData() : "", pBytes->GetLength());
				break;
			}
			case ARGUMENT_INTEGER:
				lua_pushinteger(L, static_cast<const CArgumentInteger*>(pArgument)->GetValue());
				break;
			case ARGUMENT_LONGINTEGER:
				lua_pushinteger(L, static_cast<const CArgumentLongInteger*>(pArgument)->GetValue());
				break;
			case ARGUMENT_FLOAT:
				lua_pushnumber(L, static_cast<const CArgumentFloat*>(pArgument)->GetValue());
				break;
			case ARGUMENT_DOUBLE:
				lua_pushnumber(L, static_cast<const CArgumentDouble*>(pArgument)->GetValue());
				break;
			case ARGUMENT_OBJECT:
			case ARGUMENT_NETOBJECT:
				CLuaScripting::PushObject(static_cast<const CArgumentObject*>(pArgument)->GetObject(), L);
				break;
			case ARGUMENT_VECTOR2D:
			case ARGUMENT_VECTOR3D:
			case ARGUMENT_MATRIX4X4:
				PushValueObject(L, pArgument);
				break;
			case ARGUMENT_LUAREF:
			{
				static_cast<const CArgumentLuaRef*>(pArgument)->Push(L, push.m_pEnvironment);
				break;
			}
			case ARGUMENT_ARRAY:
			{
				const CArgumentArray* pArray = static_cast<const CArgumentArray*>(pArgument);
				if (iDepth > MAX_ARGUMENT_DEPTH)
				{
					lua_pushnil(L);
					break;
				}
				if (PushMade(L, push, pArgument))
					break;
				lua_createtable(L, (int)std::min<size_t>(pArray->GetCount(), INT_MAX), 0);
				NoteMade(L, push, pArgument);
				// A conversion past the call's time leaves the rest out.
				for (size_t i = 0; i < pArray->GetCount() && push.m_Cost.Spend(); i++)
				{
					if (!PushValue(pArray->Get(i), L, push, iDepth + 1))
						break;
					lua_rawseti(L, -2, (lua_Integer)i + 1);
				}
				break;
			}
			case ARGUMENT_MAP:
			{
				const CArgumentMap* pMap = static_cast<const CArgumentMap*>(pArgument);
				if (iDepth > MAX_ARGUMENT_DEPTH)
				{
					lua_pushnil(L);
					break;
				}
				if (PushMade(L, push, pArgument))
					break;
				lua_createtable(L, 0, (int)std::min<size_t>(pMap->GetCount(), INT_MAX));
				NoteMade(L, push, pArgument);
				for (const auto& entry : *pMap)
				{
					if (!push.m_Cost.Spend())
						break;
					lua_pushlstring(L, entry.first.data(), entry.first.size());
					if (!PushValue(entry.second, L, push, iDepth + 1))
					{
						lua_pop(L, 1);
						break;
					}
					lua_rawset(L, -3);
				}
				break;
			}
			case ARGUMENT_FUNCTION:
			{
				CFunction* pFunction = static_cast<const CArgumentFunction*>(pArgument)->GetFunction();
				if (!pFunction)
				{
					lua_pushnil(L);
					break;
				}
				// Made as the scripting root's Function class whatever the
				// function's own class: only the callback closure sees it.
				CLuaScripting* pVM = CLuaScripting::FromState(L);
				tLuaClass* pClass = GetClassRecord(pVM->GetScripting()->m_pFunctionClass);
				CLuaObjectTable* pTable = pVM->GetObjectTable();
				if (!pClass || !pClass->m_pVM || !pTable)
				{
					lua_pushnil(L);
					break;
				}
				pTable->Push(L, pFunction, pClass->m_iRef);
				if (lua_isnil(L, -1))
					break;
				lua_pushcclosure(L, LuaFunctionCallback, 1);
				break;
			}
			default:
				lua_pushnil(L);
				break;
			}
			return true;
		}

		// One conversion of Lua values: its cost (with the parts met so far)
		// and the tables being converted, outermost first.
		struct tConversion
		{
			explicit tConversion(CValueConversion& cost) : m_Cost(cost) {}
			CValueConversion& m_Cost;
			std::vector<const void*> m_Path;
		};

		CArgument* ConvertValue(lua_State* L, int index, uint32 iDepth, tConversion& conversion);

		CArgument* ConvertTable(lua_State* L, int index, uint32 iDepth, tConversion& conversion)
		{
			const void* pTable = lua_topointer(L, index);
			if (CArgument* pMade = conversion.m_Cost.Find(pTable))
				return pMade;
			if (iDepth > MAX_ARGUMENT_DEPTH || !lua_checkstack(L, 6)
				|| std::find(conversion.m_Path.begin(), conversion.m_Path.end(), pTable) != conversion.m_Path.end())
			{
				conversion.m_Cost.Refuse(g_szNestingError);
				return nullptr;
			}
			CValueConversion& cost = conversion.m_Cost;
			conversion.m_Path.push_back(pTable);
			CArgument* pResult = nullptr;
			lua_Unsigned n = lua_rawlen(L, index);
			if (n > 0)
			{
				CArgumentArray* pArray = new CArgumentArray((size_t)std::min<lua_Unsigned>(n, 1 << 16));
				for (lua_Unsigned i = 1; i <= n && cost.Spend(); i++)
				{
					lua_rawgeti(L, index, (lua_Integer)i);
					CArgument* pElement = ConvertValue(L, -1, iDepth + 1, conversion);
					lua_pop(L, 1);
					if (pElement)
						pArray->AddAndOwn(pElement);
					else if (!cost.IsStopped())
						pArray->AddUndefined();
				}
				pResult = pArray;
			}
			else
			{
				size_t count = 0;
				lua_pushnil(L);
				while (lua_next(L, index))
				{
					lua_pop(L, 1);
					count++;
				}
				CArgumentMap* pMap = new CArgumentMap(count ? count : 1);
				lua_pushnil(L);
				while (lua_next(L, index))
				{
					// Key copy at -1, value at -2, key at -3: converting the copy leaves lua_next's key alone.
					lua_pushvalue(L, -2);
					int iKeyType = lua_type(L, -1);
					size_t length = 0;
					const char* pKey = iKeyType == LUA_TSTRING || iKeyType == LUA_TNUMBER ? lua_tolstring(L, -1, &length) : nullptr;
					if (pKey && cost.Spend(length))
					{
						CArgument* pValue = ConvertValue(L, -2, iDepth + 1, conversion);
						if (pValue)
							pMap->Set(pKey, length, pValue);
					}
					lua_pop(L, 2);
					if (cost.IsStopped())
					{
						lua_pop(L, 1);
						break;
					}
				}
				pResult = pMap;
			}
			conversion.m_Path.pop_back();
			if (cost.IsStopped())
			{
				pResult->Release();
				return nullptr;
			}
			cost.Remember(pTable, pResult);
			return pResult;
		}

		CArgument* ConvertValue(lua_State* L, int index, uint32 iDepth, tConversion& conversion)
		{
			index = lua_absindex(L, index);
			CLuaScripting* pVM = CLuaScripting::FromState(L);
			switch (lua_type(L, index))
			{
			case LUA_TNIL:
				return new CArgument();
			case LUA_TBOOLEAN:
				return new CArgumentBoolean(lua_toboolean(L, index) != 0);
			case LUA_TLIGHTUSERDATA:
				return CArgument::Create(ARGUMENT_UNDEFINED);
			case LUA_TNUMBER:
				if (lua_isinteger(L, index))
				{
					lua_Integer iValue = lua_tointeger(L, index);
					// 2147483647 and up, and everything below the 32-bit range, travel as 64-bit integers.
					if (iValue >= INT32_MIN && iValue <= 0x7FFFFFFE)
						return new CArgumentInteger((int32)iValue);
					return new CArgumentLongInteger((int64)iValue);
				}
				return new CArgumentDouble(lua_tonumber(L, index));
			case LUA_TSTRING:
			{
				size_t length = 0;
				const char* pText = lua_tolstring(L, index, &length);
				// A long string (Lua keeps one copy of it) met again is shared.
				bool bShared = length >= CValueConversion::SHARED_LENGTH;
				if (bShared)
				{
					if (CArgument* pMade = conversion.m_Cost.Find(pText))
						return pMade;
				}
				if (!conversion.m_Cost.Spend(length))
					return nullptr;
				CArgument* pString = new CArgumentString(pText, length);
				if (bShared)
					conversion.m_Cost.Remember(pText, pString);
				return pString;
			}
			case LUA_TFUNCTION:
			{
				CLuaFunction* pFunction = new CLuaFunction(L, index, pVM->GetRunningEnvironment());
				CArgument* pArgument = new CArgumentFunction(pFunction);
				pFunction->Release();
				return pArgument;
			}
			case LUA_TTABLE:
				return ConvertTable(L, index, iDepth, conversion);
			case LUA_TUSERDATA:
			{
				tLuaClass* pClass = BoxClass(L, index);
				if (pClass && pClass->m_ValueKind != VALUE_NONE)
					return ScriptValues::NewArgument(pClass->m_ValueKind, static_cast<const float*>(lua_touserdata(L, index)));
				if (pClass)
				{
					tObjectBox* pBox = static_cast<tObjectBox*>(lua_touserdata(L, index));
					CBaseObject* pObject = pVM->GetObjectTable() ? pVM->GetObjectTable()->GetObject(pBox) : nullptr;
					return pObject ? Reflection::ToArgument(pObject, pVM->GetScripting()) : new CArgument();
				}
				// A userdata this host did not make (a file handle): only a reference to it.
				return new CArgumentLuaRef(L, index, pVM->GetState());
			}
			default:
				return new CArgumentLuaRef(L, index, pVM->GetState());
			}
		}
	}

	// getmetatable for one environment (its views table is the upvalue): an
	// engine object's metatable is shown as the environment's view of its class.
	int LuaFunctionGetMetatable(lua_State* L)
	{
		luaL_checkany(L, 1);
		if (BoxClass(L, 1))
		{
			lua_getmetatable(L, 1);
			LuaPushClassView(L, lua_upvalueindex(1), -1);
			return 1;
		}
		if (!lua_getmetatable(L, 1))
		{
			lua_pushnil(L);
			return 1;
		}
		luaL_getmetafield(L, 1, "__metatable");
		return 1;
	}

	void LuaForgetState(CLuaScripting::tLuaClass* pRecord)
	{
		pRecord->m_pVM = nullptr;
		pRecord->m_pState = nullptr;
		pRecord->m_pMainState = nullptr;
		pRecord->m_iRef = -1;
	}

	// Class tables

	bool CLuaScripting::DefineClasses()
	{
		return m_pState && DefineClasses(&m_pScripting->m_Global);
	}

	bool CLuaScripting::DefineClasses(ReflectedNamespace* pNamespace)
	{
		lua_State* L = m_pState;
		for (ReflectedClass* pClass : pNamespace->m_Classes)
		{
			if (pClass->m_UserData.GetUserData(m_uiId))
				continue;
			lua_checkstack(L, 10);
			int iTop = lua_gettop(L);
			tLuaClass* pBase = nullptr;
			if (pClass->GetBase())
			{
				pBase = GetClassRecord(pClass->GetBase());
				if (!pBase)
				{
					TASSERT_TEXT("pLuaType");
					return false;
				}
				lua_rawgeti(L, LUA_REGISTRYINDEX, pBase->m_iRef);
			}
			int iBase = pBase ? lua_gettop(L) : 0;

			// The class table M: the class scripts see and every instance's metatable.
			lua_newtable(L);
			int iClass = lua_gettop(L);
			if (iBase)
			{
				lua_pushnil(L);
				while (lua_next(L, iBase))
				{
					lua_pushvalue(L, -2);
					lua_insert(L, -2);
					lua_rawset(L, iClass);
				}
				lua_pushvalue(L, iBase);
				lua_setfield(L, iClass, "_base");
			}
			lua_pushstring(L, pClass->GetName() ? pClass->GetName() : "");
			lua_setfield(L, iClass, "__name");
			// The class's metatable, shared by the environments' views of the
			// class: the constructor, and the class table for the host. Neither
			// table is handed to scripts (__metatable).
			lua_newtable(L);
			eValueKind valueKind = ScriptValues::GetClassKind(m_pScripting, pClass);
			if (pClass->HasConstructor() && valueKind != VALUE_NONE)
			{
				lua_pushlightuserdata(L, &pClass->m_Constructor.m_Function);
				lua_pushlightuserdata(L, pClass->m_Constructor.m_pUser);
				lua_pushinteger(L, valueKind);
				lua_pushvalue(L, iClass);
				lua_pushcclosure(L, LuaFunctionValueConstruct, 4);
				lua_setfield(L, -2, "__call");
			}
			else if (pClass->HasConstructor())
			{
				PushNativeClosure(L, LuaFunctionThiscall, &pClass->m_Constructor.m_Function, pClass->m_Constructor.m_pUser);
				lua_setfield(L, -2, "__call");
			}
			lua_pushboolean(L, 0);
			lua_setfield(L, -2, "__metatable");
			lua_pushvalue(L, iClass);
			lua_rawsetp(L, -2, &g_ViewClassKey);
			lua_setmetatable(L, iClass);
			lua_pushboolean(L, 0);
			lua_setfield(L, iClass, "__metatable");

			void** ppData = pClass->m_UserData.AddUserData(m_uiId, DestroyClassRecord);
			if (!ppData)
			{
				lua_settop(L, iTop);
				return false;
			}
			tLuaClass* pRecord = new tLuaClass();
			memset(pRecord->m_rgFound, 0, sizeof(pRecord->m_rgFound));
			pRecord->m_pState = L;
			pRecord->m_pMainState = L;
			pRecord->m_pVM = this;
			pRecord->m_ValueKind = valueKind;
			pRecord->m_pReflected = pClass;
			if (pRecord->m_ValueKind != VALUE_NONE)
				SetValueClass(pRecord->m_ValueKind, pRecord);
			_strlcpy(pRecord->m_szName, pClass->GetName() ? pClass->GetName() : "", sizeof(pRecord->m_szName));
			lua_pushvalue(L, iClass);
			pRecord->m_iRef = luaL_ref(L, LUA_REGISTRYINDEX);
			*ppData = pRecord;
			AddClassRecord(pRecord);

			pRecord->m_pTable = lua_topointer(L, iClass);
			SetClassTable(pRecord->m_pTable, pRecord);
			tLuaClass* pVec3 = GetValueClass(VALUE_VECTOR3D);
			pRecord->m_pVec3Table = pVec3 && pVec3->m_iRef >= 0 ? pVec3->m_pTable : nullptr;

			lua_pushstring(L, pRecord->m_szName);
			lua_pushvalue(L, iClass);
			lua_pushcclosure(L, LuaFunctionObjectIsA, 2);
			lua_setfield(L, iClass, "is_a");
			// The properties by name, shared by both closures.
			lua_newtable(L);
			FillPropertyTable(L, -1, pClass);
			int iProperties = lua_gettop(L);
			for (lua_CFunction pfnClosure : { LuaFunctionObjectIndex, LuaFunctionObjectNewIndex })
			{
				lua_pushvalue(L, iClass);
				lua_pushlightuserdata(L, pRecord);
				lua_pushvalue(L, iProperties);
				if (pRecord->m_pVec3Table)
					lua_rawgeti(L, LUA_REGISTRYINDEX, pVec3->m_iRef);
				else
					lua_pushnil(L);
				lua_pushcclosure(L, pfnClosure, 4);
				lua_setfield(L, iClass, pfnClosure == LuaFunctionObjectIndex ? "__index" : "__newindex");
			}
			if (pClass->m_ToString.m_Function.IsCallable())
			{
				lua_pushlightuserdata(L, pClass);
				lua_pushcclosure(L, LuaFunctionObjectToString, 1);
				lua_setfield(L, iClass, "__tostring");
			}
			for (ReflectedFunction* pMethod : pClass->m_Methods)
			{
				PushNativeClosure(L, LuaFunctionThiscall, &pMethod->m_Function, pMethod->m_pUser);
				lua_setfield(L, iClass, pMethod->m_Function.GetName() ? pMethod->m_Function.GetName() : "");
			}
			lua_settop(L, iTop);
		}
		for (ReflectedNamespace* pChild : pNamespace->m_Namespaces)
		{
			if (!DefineClasses(pChild))
				return false;
		}
		return true;
	}

	void CLuaScripting::RegisterLuaFunction(ReflectedFunction* pFunction, bool bThiscall)
	{
		PushNativeClosure(m_pState, bThiscall ? LuaFunctionThiscall : LuaFunctionStatic, &pFunction->m_Function, pFunction->m_pUser);
		lua_setfield(m_pState, -2, pFunction->m_Function.GetName() ? pFunction->m_Function.GetName() : "");
	}

	void CLuaScripting::RegisterNamespace(ReflectedNamespace* pNamespace, CLuaScriptEnvironment* pEnvironment)
	{
		lua_State* L = m_pState;
		lua_checkstack(L, 6);
		for (ReflectedFunction* pFunction : pNamespace->m_Functions)
			RegisterLuaFunction(pFunction, false);
		for (ReflectedClass* pClass : pNamespace->m_Classes)
		{
			tLuaClass* pRecord = GetClassRecord(pClass);
			if (!pRecord || !pEnvironment->PushClassViews(L))
				continue;
			lua_rawgeti(L, LUA_REGISTRYINDEX, pRecord->m_iRef);
			LuaPushClassView(L, -2, -1);
			lua_setfield(L, -4, pRecord->m_szName);
			lua_pop(L, 2);
		}
		for (ReflectedNamespace* pChild : pNamespace->m_Namespaces)
		{
			lua_newtable(L);
			RegisterNamespace(pChild, pEnvironment);
			if (pChild->GetAlias())
			{
				lua_pushvalue(L, -1);
				lua_setfield(L, -3, pChild->GetAlias());
			}
			lua_setfield(L, -2, pChild->GetName() ? pChild->GetName() : "");
		}
		lua_newtable(L);
		lua_pushvalue(L, -1);
		lua_pushlightuserdata(L, pNamespace);
		lua_pushcclosure(L, LuaFunctionNamespaceIndex, 2);
		lua_setfield(L, -2, "__index");
		lua_pushvalue(L, -1);
		lua_pushlightuserdata(L, pNamespace);
		lua_pushcclosure(L, LuaFunctionNamespaceNewIndex, 2);
		lua_setfield(L, -2, "__newindex");
		lua_setmetatable(L, -2);
	}

	// Objects

	void CLuaScripting::PushObject(CBaseObject* pObject, lua_State* L)
	{
		lua_checkstack(L, 6);
		if (!pObject)
		{
			lua_pushnil(L);
			return;
		}
		// A Vec2, Vec3 or Matrix4x4 object arrives as a value holding its components.
		float rgfComponents[ScriptValues::MAX_COMPONENTS];
		eValueKind kind = ScriptValues::ReadObject(FromState(L)->GetScripting(), pObject, rgfComponents);
		if (kind != VALUE_NONE)
		{
			PushValueBox(L, kind, rgfComponents);
			return;
		}
		// The class record is looked up on every push: once the registry is
		// cleared no object gets a new userdata.
		tLuaClass* pClass = GetClassRecord(pObject->GetReflectedClass());
		if (!pClass || !pClass->m_pVM)
		{
			lua_pushnil(L);
			return;
		}
		CLuaObjectTable* pTable = FromState(L)->GetObjectTable();
		if (!pTable)
		{
			lua_pushnil(L);
			return;
		}
		pTable->Push(L, pObject, pClass->m_iRef);
	}

	CBaseObject* CLuaScripting::ToObject(lua_State* L, int index)
	{
		tObjectBox* pBox = ToObjectBox(L, index);
		CLuaObjectTable* pTable = pBox ? FromState(L)->GetObjectTable() : nullptr;
		return pTable ? pTable->GetObject(pBox) : nullptr;
	}

	// Values

	CArgument* CLuaScripting::CreateArgument(lua_State* L, int index, CValueConversion& cost)
	{
		tConversion conversion(cost);
		return ConvertValue(L, index, 1, conversion);
	}

	CArgument* CLuaScripting::CreateArgument(lua_State* L, int index)
	{
		CValueConversion cost(IsConversionOutOfTime, FromState(L));
		return CreateArgument(L, index, cost);
	}

	bool CLuaScripting::IsConversionOutOfTime(void* pVM)
	{
		return static_cast<CLuaScripting*>(pVM)->CheckDeadline();
	}

	int CLuaScripting::PushArgument(const CArgument* pArgument, lua_State* L, CLuaScriptEnvironment* pEnvironment)
	{
		tPush push(L, pEnvironment);
		// Only a value that holds others can have shared parts.
		eArgumentType type = pArgument ? pArgument->GetType() : ARGUMENT_NIL;
		bool bParts = type == ARGUMENT_ARRAY || type == ARGUMENT_MAP;
		if (bParts && lua_checkstack(L, 2))
		{
			lua_newtable(L);
			push.m_iMade = lua_gettop(L);
		}
		else if (bParts)
		{
			// No room for the table of parts: the caller made room for one value.
			lua_pushnil(L);
			return 1;
		}
		if (!PushValue(pArgument, L, push, 1))
		{
			// The caller made room for one value; nested values that did not fit were left out.
			lua_pushnil(L);
		}
		if (push.m_iMade)
			lua_remove(L, push.m_iMade);
		return 1;
	}

	// CArgumentLuaRef

	CArgumentLuaRef::CArgumentLuaRef(lua_State* L, int index, lua_State* pMainState)
		: CArgument(ARGUMENT_LUAREF), m_pOwner(CLuaScripting::FromState(L)->GetRunningEnvironment())
	{
		if (lua_isnone(L, index))
		{
			lua_pushnil(L);
			m_Reference.Set(L, -1, pMainState);
			lua_pop(L, 1);
		}
		else
		{
			m_Reference.Set(L, index, pMainState);
		}
	}

	CArgument* CArgumentLuaRef::Clone()
	{
		CArgumentLuaRef* pClone = new CArgumentLuaRef();
		pClone->m_pOwner = m_pOwner.Get();
		lua_State* L = m_Reference.GetMainState();
		if (L && lua_checkstack(L, 1) && m_Reference.Push(L))
		{
			pClone->m_Reference.Set(L, -1, L);
			lua_pop(L, 1);
		}
		return pClone;
	}

	void CArgumentLuaRef::Push(lua_State* L, CLuaScriptEnvironment* pEnvironment) const
	{
		if (m_Reference.GetMainState() == CLuaScripting::FromState(L)->GetState() && pEnvironment
			&& m_pOwner.Get() == pEnvironment)
			m_Reference.Push(L);
		else
			lua_pushnil(L);
	}

	// CLuaFunction

	CLuaFunction::CLuaFunction(lua_State* L, int index, CLuaScriptEnvironment* pEnvironment) : m_pEnvironment(pEnvironment)
	{
		CLuaScripting* pVM = CLuaScripting::FromState(L);
		SetReflectedClass(pVM->GetScripting()->m_pFunctionClass);
		m_Function.Set(L, index, pVM->GetState());
	}

	bool CLuaFunction::Call(CArgumentArray* pArguments, CReturnValue* pReturn)
	{
		CLuaScriptEnvironment* pEnvironment = m_pEnvironment.Get();
		if (!pEnvironment)
			return SetError("The function's resource is no longer running");
		lua_State* L = pEnvironment->GetVM()->GetCallThread();
		size_t count = pArguments ? pArguments->GetCount() : 0;
		if (!L || count > INT_MAX - 8 || !lua_checkstack(L, (int)count + 8))
			return SetError("Too many arguments for a Lua call");
		m_Function.Push(L);
		for (size_t i = 0; i < count; i++)
		{
			lua_checkstack(L, 2);
			CLuaScripting::PushArgument(pArguments->Get(i), L, pEnvironment);
		}
		bool bSuccess = pEnvironment->Call((int)count, pReturn ? 1 : 0);
		if (bSuccess && pReturn)
		{
			// A function in the result belongs to this function's resource.
			pEnvironment->GetVM()->PushRunningEnvironment(pEnvironment);
			if (CArgument* pResult = CLuaScripting::CreateArgument(L, -1))
				pReturn->AddAndOwn(pResult);
			pEnvironment->GetVM()->PopRunningEnvironment();
			lua_pop(L, 1);
		}
		return bSuccess;
	}
}
