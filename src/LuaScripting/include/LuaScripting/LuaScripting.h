#pragma once
#include <memory>
// The Lua host: one Lua 5.3 state shared by every resource, one sandboxed
// environment table per resource, and the bridge between Lua values and the
// engine's variant arguments, reflected classes and natives.
#include <string>
#include <vector>
#include "Engine/TavrinNative.h"
#include "Engine/TavrinScriptLimits.h"
#include "Engine/TavrinScriptValues.h"
#include "Scripting/NativeCallFrames.h"
#include "Scripting/Resource.h"
#include "Scripting/ValueConversion.h"
#include "LuaScripting/LuaBlockCache.h"

struct lua_State;

namespace Tavrin3D
{
	class CLuaScriptEnvironment;
	class CLuaObjectTable;

	// Live Lua wrapper records of engine objects.
	extern int g_iUserDataCount;

	// One registry reference to a Lua value; -1 means empty.
	class CLuaStrongReference
	{
	public:
		CLuaStrongReference() : m_pState(nullptr), m_pMainState(nullptr), m_iRef(-1) {}
		~CLuaStrongReference() { Clear(); }
		CLuaStrongReference(const CLuaStrongReference&) = delete;
		CLuaStrongReference& operator=(const CLuaStrongReference&) = delete;

		// Takes a reference to the value at the index (releasing a held one first).
		void Set(lua_State* L, int index, lua_State* pMainState);
		void Clear();
		// Pushes the value (nil when empty or the state is gone); false when nothing was pushed.
		bool Push(lua_State* L) const;
		bool IsEmpty() const { return m_iRef < 0; }
		lua_State* GetMainState() const { return m_pMainState; }

	private:
		lua_State* m_pState;
		lua_State* m_pMainState;
		int m_iRef;
	};

	// Receives one script constant: name, unsigned flag and its 32 bits.
	typedef void (*LuaConstantVisitor)(void* pContext, const TChar* szName, bool bUnsigned, uint32 uiValue);
	// Walks the constant list of the scripting root in list order.
	typedef void (*LuaConstantEnumerator)(CScripting* pScripting, LuaConstantVisitor pfnVisit, void* pContext);

	class CLuaScripting : public CScriptingVM
	{
	public:
		enum : uint32 { VM_ID = 0xEE3C71CB };   // CRC-32 of "Lua"

		explicit CLuaScripting(CScripting* pScripting);
		~CLuaScripting() override;
		CLuaScripting(const CLuaScripting&) = delete;
		CLuaScripting& operator=(const CLuaScripting&) = delete;

		// Makes the VM and hands it to the scripting root; null when the root's table is full.
		static CLuaScripting* Create(CScripting* pScripting);

		bool DefineClasses() override;
		bool DefineClasses(ReflectedNamespace* pNamespace);
		void CollectGarbage() override;
		CScriptEnvironment* CreateEnvironment(const TChar* szName) override;
		bool GetMemoryUsage(uint64& bytes) const override;
		bool GetCallerPlace(TString& strFile, int& iLine) override;

		// How environments find the script constants (set once at start-up).
		static void SetConstantEnumerator(LuaConstantEnumerator pfnEnumerator);

		// The heap ceiling: ScriptLimits::VM_MEMORY unless a host sets a lower one.
		void SetMemoryLimit(size_t bytes) { m_Memory.m_Limit = bytes; }
		// Whether what is allocated now counts against the ceiling: what scripts
		// allocate does; what the engine pushes for them does not (its failure
		// could not be caught). Returns the previous setting.
		bool SetScriptSide(bool bScriptSide)
		{
			bool bWas = m_Memory.m_bScriptSide;
			m_Memory.m_bScriptSide = bScriptSide;
			return bWas;
		}

		// A call into the VM on the engine's behalf begins or ends. The outermost
		// sets the deadline every call under it shares (ScriptLimits::GetCallTimeMs()).
		void EnterCall();
		void LeaveCall();
		// Whether the calls under way have run past their deadline (as the
		// count hook last found).
		bool IsCallOverdue() const { return m_uiCalls != 0 && m_bOverdue; }
		// The count hook's look at the clock: IsCallOverdue, brought up to date.
		bool CheckDeadline();
		// Raises the error of a call past its deadline in L, at the place of
		// the innermost Lua function from stack level iLevel up.
		int RaiseOverdue(lua_State* L, int iLevel);
		// The same error pushed, for a caller that raises it once it has let
		// go of what it holds.
		void PushOverdue(lua_State* L, int iLevel);
		// The place ("file:line: ") of the Lua code whose allocation failed last
		// in the calls under way (empty when none): a memory error is raised
		// without a message handler, so its place is noted when it happens.
		const char* GetMemoryErrorPlace() const { return m_szMemoryErrorPlace; }
		// A call into the VM nested too deep was refused: the native call under
		// way (if any) fails with the error, at its caller's place. False when
		// no native call of this VM is under way.
		bool RefuseNestedCall();

		// The thread the engine's calls into the VM run on: the one that made
		// the innermost native call under way (a coroutine's, when a coroutine
		// made it), so that Lua's count of nested C calls goes on through the
		// engine rather than starting afresh on the main thread; the main
		// thread when no native call is under way.
		lua_State* GetCallThread() const { return m_pCallThread ? m_pCallThread : m_pState; }
		// Makes the thread the one of the native call beginning; returns the
		// one to restore when it ends.
		lua_State* SetCallThread(lua_State* L)
		{
			lua_State* pWas = m_pCallThread;
			m_pCallThread = L;
			return pWas;
		}

		static CLuaScripting* FromState(lua_State* L);
		// The engine objects Lua holds (null without a state).
		CLuaObjectTable* GetObjectTable() const { return m_pObjects.get(); }
		lua_State* GetState() const { return m_pState; }
		CScripting* GetScripting() const { return m_pScripting; }
		// The environment whose code runs now, or null.
		CLuaScriptEnvironment* GetRunningEnvironment() const
		{
			return m_RunningEnvironments.empty() ? nullptr : m_RunningEnvironments.back();
		}
		void PushRunningEnvironment(CLuaScriptEnvironment* pEnvironment) { m_RunningEnvironments.push_back(pEnvironment); }
		void PopRunningEnvironment() { m_RunningEnvironments.pop_back(); }
		const ScriptFunction& GetCallbackFunction() const { return m_CallbackFunction; }

		// Fills the table on top of the stack with the namespace's functions,
		// classes and children and gives it the namespace metatable.
		void RegisterNamespace(ReflectedNamespace* pNamespace, CLuaScriptEnvironment* pEnvironment);
		void RegisterLuaFunction(ReflectedFunction* pFunction, bool bThiscall);

		// A Lua value as a new argument (owned by the caller); null when the value
		// has no argument form, or when the conversion is refused (a table that
		// contains itself or nests deeper than MAX_ARGUMENT_DEPTH, a value past
		// the conversion's budget) or out of time. Tables and long strings met
		// again within the conversion are converted once and shared.
		static CArgument* CreateArgument(lua_State* L, int index, CValueConversion& conversion);
		// The same with a conversion of its own.
		static CArgument* CreateArgument(lua_State* L, int index);
		// What a conversion of this VM looks at for the call's time.
		static bool IsConversionOutOfTime(void* pVM);
		// Pushes one Lua value for the argument (nil for null); returns 1.
		static int PushArgument(const CArgument* pArgument, lua_State* L, CLuaScriptEnvironment* pEnvironment);
		// Pushes the object's userdata (nil when it cannot have one).
		static void PushObject(CBaseObject* pObject, lua_State* L);
		// The object behind a userdata this host made, or null (any other value).
		static CBaseObject* ToObject(lua_State* L, int index);

		// The class record of one reflected class in this VM (defined with the bindings).
		struct tLuaClass;
		// Records are told when the state closes, so none touches it afterwards.
		void AddClassRecord(tLuaClass* pRecord) { m_Classes.push_back(pRecord); }
		void ForgetClassRecord(tLuaClass* pRecord);
		// The record of the value class of the kind (Vec2, Vec3, Matrix4x4), whose
		// values Lua keeps as value userdata; null before it is defined.
		tLuaClass* GetValueClass(eValueKind kind) const { return kind < VALUE_KINDS ? m_rgpValueClasses[kind] : nullptr; }
		void SetValueClass(eValueKind kind, tLuaClass* pRecord) { m_rgpValueClasses[kind] = pRecord; }
		// The record whose class table is the table at the address (lua_topointer); null for any other.
		tLuaClass* FindClassRecord(const void* pTable) const
		{
			size_t mask = m_ClassTables.size() - 1;
			for (size_t i = ClassTableSlot(pTable, mask);; i = (i + 1) & mask)
			{
				const tClassTable& slot = m_ClassTables[i];
				if (slot.m_pTable == pTable || !slot.m_pTable)
					return slot.m_pTable ? slot.m_pRecord : nullptr;
			}
		}
		void SetClassTable(const void* pTable, tLuaClass* pRecord);
		void ForgetClassTable(const void* pTable);

	private:
		void BuildSandbox();

		struct tMemory
		{
			size_t m_Used = 0;
			size_t m_Limit = ScriptLimits::VM_MEMORY;
			bool m_bScriptSide = false;
		};
		static void* Allocate(void* pUser, void* pBlock, size_t oldSize, size_t newSize);
		void NoteMemoryErrorPlace();
		char m_szMemoryErrorPlace[160] = {};

		tMemory m_Memory;
		// The state's small free blocks; given back once the state closed.
		CLuaBlockCache m_Blocks;
		uint32 m_uiCalls = 0;           // calls into the VM under way
		uint64 m_uiDeadline = 0;        // when they must end (ms, monotonic); 0 until the hook first looks
		bool m_bOverdue = false;
		std::string m_strOverdueError;  // what every raise of an overdue call says
		CScripting* m_pScripting;
		lua_State* m_pState;
		lua_State* m_pCallThread = nullptr;
		std::unique_ptr<CLuaObjectTable> m_pObjects;
		std::vector<CLuaScriptEnvironment*> m_RunningEnvironments;

		// The argument lists and call states of the native calls from Lua under way.
		CNativeCallFrames m_NativeCalls;

		// The call state of typed property access (ReflectedProperty::GetVector3
		// and SetVector3), which runs no script and so never nests: one is
		// enough, and it needs no argument or result list.
		CNativeState m_TypedAccess;

	public:
		CNativeCallFrames& GetNativeCalls() { return m_NativeCalls; }
		CNativeState& GetTypedAccessState() { return m_TypedAccess; }

	private:
		uint32 m_uiId;
		ScriptFunction m_CallbackFunction;
		std::vector<tLuaClass*> m_Classes;
		tLuaClass* m_rgpValueClasses[VALUE_KINDS] = {};
		// Class tables (their addresses) to their records: how a userdata's
		// metatable tells that the userdata is one this host made. Looked up
		// on every call that passes an engine object or a value, so an
		// open-addressed table (a power of two, at most half full) rather than
		// a map that divides.
		struct tClassTable
		{
			const void* m_pTable;
			tLuaClass* m_pRecord;
		};
		static size_t ClassTableSlot(const void* pTable, size_t mask)
		{
			return (size_t)(((uint64)(uintptr_t)pTable * 0x9E3779B97F4A7C15ull) >> 40) & mask;
		}
		std::vector<tClassTable> m_ClassTables = std::vector<tClassTable>(64, tClassTable{nullptr, nullptr});
		size_t m_ClassTableCount = 0;
	};

	class CLuaScriptEnvironment : public CBaseObject, public CScriptEnvironment
	{
	public:
		explicit CLuaScriptEnvironment(CLuaScripting* pVM);
		~CLuaScriptEnvironment() override;

		void Destroy() override { Release(); }
		bool DoFile(Stream* pStream, const TChar* szFileName) override;
		// Protected call of the function below the arguments on the VM's call
		// thread, with this environment marked as running; errors are logged.
		// True on success.
		bool Call(int iArguments, int iResults);

		CLuaScripting* GetVM() const { return m_pVM; }
		bool PushTable(lua_State* L) const { return m_Table.Push(L); }
		// Logs the error on top of the stack (and pops it) as this resource's
		// script error, with its place.
		void LogError(lua_State* L, int iStatus);
		// Pushes the table of this environment's own views of the classes.
		bool PushClassViews(lua_State* L) const { return m_ClassViews.Push(L); }

	private:
		friend class CLuaScripting;
		CLuaScripting* m_pVM;
		CLuaStrongReference m_Table;
		CLuaStrongReference m_ClassViews;
	};

	// An engine-held Lua function (event handlers, commands, timers, key binds).
	class CLuaFunction : public CFunction
	{
	public:
		// Refers to the value at the index; the environment is the running one.
		CLuaFunction(lua_State* L, int index, CLuaScriptEnvironment* pEnvironment);
		bool Call(CArgumentArray* pArguments, CReturnValue* pReturn) override;
		CLuaScriptEnvironment* GetEnvironment() const { return m_pEnvironment.Get(); }

	private:
		Weak<CLuaScriptEnvironment> m_pEnvironment;
		CLuaStrongReference m_Function;
	};

	// The argument that carries any Lua value the engine cannot represent (a
	// coroutine, a file handle). It belongs to the environment that made it:
	// given to another resource it arrives as nil, so no resource reaches
	// another's values through it.
	class CArgumentLuaRef : public CArgument
	{
	public:
		// The owner is the running environment.
		CArgumentLuaRef(lua_State* L, int index, lua_State* pMainState);
		CArgument* Clone() override;
		bool Read(Stream*) override { return false; }
		bool GetSize(size_t&) override { return false; }
		bool Write(Stream*) override { return false; }
		const CLuaStrongReference& GetReference() const { return m_Reference; }
		// Pushes the value for code of the environment: nil unless it is the owner.
		void Push(lua_State* L, CLuaScriptEnvironment* pEnvironment) const;

	private:
		CArgumentLuaRef() : CArgument(ARGUMENT_LUAREF) {}
		CLuaStrongReference m_Reference;
		Weak<CLuaScriptEnvironment> m_pOwner;
	};
}
