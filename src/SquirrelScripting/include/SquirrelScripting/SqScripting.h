#pragma once
// The Squirrel host: one Squirrel VM shared by every resource, one thread with
// its own root table and constant table per resource, and the bridge between
// Squirrel values and the engine's variant arguments, reflected classes and
// natives.
#include <squirrel.h>
#include <string>
#include <unordered_set>
#include <vector>
#include "Engine/TavrinNative.h"
#include "Scripting/NativeCallFrames.h"
#include "Scripting/Resource.h"
#include "Scripting/ValueConversion.h"

namespace Tavrin3D
{
	class CSqScriptEnvironment;

	// Live Squirrel wrapper records of engine objects.
	extern int g_iSqUserDataCount;
	// The bytes that every Squirrel VM of the process holds (SqMemory.cpp);
	// false only when the count went wrong.
	bool GetSquirrelHeapBytes(uint64& bytes);

	// A script function the engine calls: its name and where the script
	// handed it to the engine, for errors that come before its first line.
	struct tSqCallee
	{
		std::string m_strName;
		std::string m_strSource;
		SQInteger m_iLine = 0;
	};

	// One counted Squirrel reference to a value; null when empty. A reference
	// into a VM that was closed is dropped quietly.
	struct tSquirrelStrongReference
	{
		tSquirrelStrongReference() : m_pVM(nullptr), m_pMainVM(nullptr) { sq_resetobject(&m_Object); }
		~tSquirrelStrongReference() { Clear(); }
		tSquirrelStrongReference(const tSquirrelStrongReference&) = delete;
		tSquirrelStrongReference& operator=(const tSquirrelStrongReference&) = delete;

		// Takes a reference to the value at the index (releasing a held one first).
		void Set(HSQUIRRELVM v, SQInteger index, HSQUIRRELVM pMainVM);
		void Clear();
		// Pushes the value (null when empty or the VM is gone).
		void Push(HSQUIRRELVM v) const;
		bool IsEmpty() const { return sq_isnull(m_Object); }

		HSQUIRRELVM m_pVM;
		HSQUIRRELVM m_pMainVM;
		HSQOBJECT m_Object;
	};

	// The argument that carries any Squirrel value the engine cannot represent.
	class CArgumentSqRef : public CArgument
	{
	public:
		CArgumentSqRef(HSQUIRRELVM v, SQInteger index, HSQUIRRELVM pMainVM);
		CArgument* Clone() override;
		bool Read(Stream*) override { return false; }
		bool GetSize(size_t&) override { return false; }
		bool Write(Stream*) override { return false; }
		const tSquirrelStrongReference& GetReference() const { return m_Reference; }

	private:
		CArgumentSqRef() : CArgument(ARGUMENT_SQREF) {}
		tSquirrelStrongReference m_Reference;
	};

	// The Squirrel wrapper record of one engine object, kept in its Squirrel slot
	// for as long as the object lives. Every instance naming the object points at
	// a box of its own; the boxes forget the record when the object dies first.
	class CSqScriptReference : public IUserData
	{
	public:
		struct tBox;

		explicit CSqScriptReference(CBaseObject* pObject);
		~CSqScriptReference() override;

		// Pushes the object's instance: the same one while it lives, a new one
		// (holding one count of the object) otherwise; null for a null object or
		// one whose class has no Squirrel class.
		static void PushReferenceable(CBaseObject* pObject, HSQUIRRELVM v);
		// Makes the instance at the index name the object (one count of it);
		// a box the instance had before lets go of its object.
		static void Attach(HSQUIRRELVM v, SQInteger index, CBaseObject* pObject);

		CBaseObject* m_pObject;
		HSQOBJECT m_hInstance;   // the instance pushes hand out; no Squirrel reference held
		std::vector<tBox*> m_Boxes;
	};

	class CSqScripting : public CScriptingVM
	{
	public:
		enum : uint32 { VM_ID = 0xF1941F25 };   // CRC-32 of "Squirrel"

		explicit CSqScripting(CScripting* pScripting);
		~CSqScripting() override;
		CSqScripting(const CSqScripting&) = delete;
		CSqScripting& operator=(const CSqScripting&) = delete;

		// Makes the VM and hands it to the scripting root; null when the library
		// does not use 64-bit integers and 32-bit floats, or the root's table is full.
		static CSqScripting* Create(CScripting* pScripting);

		bool DefineClasses() override;
		bool DefineClasses(ReflectedNamespace* pNamespace);
		void CollectGarbage() override;
		CScriptEnvironment* CreateEnvironment(const TChar* szName) override;
		bool GetMemoryUsage(uint64& bytes) const override;
		bool GetCallerPlace(TString& strFile, int& iLine) override;

		static CSqScripting* FromVM(HSQUIRRELVM v);
		// The thread that makes the innermost native call under way (null
		// when none); set as the call begins, the previous one returned.
		HSQUIRRELVM SetCallingThread(HSQUIRRELVM v)
		{
			HSQUIRRELVM pWas = m_pCallingThread;
			m_pCallingThread = v;
			return pWas;
		}
		HSQUIRRELVM GetVM() const { return m_pVM; }
		CScripting* GetScripting() const { return m_pScripting; }
		// The environment whose code runs now, or null.
		CSqScriptEnvironment* GetRunningEnvironment() const
		{
			return m_RunningEnvironments.empty() ? nullptr : m_RunningEnvironments.back();
		}
		void PushRunningEnvironment(CSqScriptEnvironment* pEnvironment) { m_RunningEnvironments.push_back(pEnvironment); }
		void PopRunningEnvironment() { m_RunningEnvironments.pop_back(); }
		// The argument lists and call states of the native calls from Squirrel under way.
		CNativeCallFrames& GetNativeCalls() { return m_NativeCalls; }
		// The call state of typed property access (ReflectedProperty::GetVector3
		// and SetVector3), which runs no script and so never nests: one is
		// enough, and it needs no argument or result list.
		CNativeState& GetTypedAccessState() { return m_TypedAccess; }

		// Fills the table on top of the stack with the namespace's functions,
		// classes and children and gives it the namespace delegate.
		void RegisterFunctions(HSQUIRRELVM v, ReflectedNamespace* pNamespace);
		// Sets a slot of the table on top of the stack to a native closure.
		void RegisterFunction(HSQUIRRELVM v, ScriptFunction* pFunction, void* pUser, bool bStatic);

		// A Squirrel value as a new argument (owned by the caller); null when the
		// value has no argument form, or when the conversion is refused (an array
		// that contains itself or nests deeper than MAX_ARGUMENT_DEPTH, a value
		// past the conversion's budget) or out of time. Arrays and long strings
		// met again within the conversion are converted once and shared.
		static CArgument* CreateArgument(HSQUIRRELVM v, SQInteger index, CValueConversion& conversion);
		// The same with a conversion of its own.
		static CArgument* CreateArgument(HSQUIRRELVM v, SQInteger index);
		// What a conversion of this VM looks at for the call's time.
		static bool IsConversionOutOfTime(void*);
		// Pushes one Squirrel value for the argument (null for a null argument);
		// false when nothing was pushed (the stack cannot grow).
		static bool PushArgument(const CArgument* pArgument, HSQUIRRELVM v);
		// The object behind an instance this host made, or null (any other value).
		static CBaseObject* ToObject(HSQUIRRELVM v, SQInteger index);

		// The class record of one reflected class in this VM; its address is the
		// Squirrel class's type tag.
		struct tSqClass;
		bool IsClassRecord(const void* pTag) const { return pTag && m_Classes.count(static_cast<const tSqClass*>(pTag)) != 0; }
		void AddClassRecord(tSqClass* pRecord) { m_Classes.insert(pRecord); }
		void ForgetClassRecord(tSqClass* pRecord)
		{
			m_Classes.erase(pRecord);
			for (tSqClass*& pValueClass : m_rgpValueClasses)
				pValueClass = pValueClass == pRecord ? nullptr : pValueClass;
		}
		// The record of the value class of the kind (Vec2, Vec3, Matrix4x4), whose
		// instances hold their components themselves; null before it is defined.
		tSqClass* GetValueClass(eValueKind kind) const { return kind < VALUE_KINDS ? m_rgpValueClasses[kind] : nullptr; }
		void SetValueClass(eValueKind kind, tSqClass* pRecord) { m_rgpValueClasses[kind] = pRecord; }

		// Seals the class at the index (any other value is left as it is): scripts
		// can no longer add or replace its members or attributes, so a class every
		// resource shares stays as the host made it.
		void SealClass(HSQUIRRELVM v, SQInteger index);

		void AddEnvironment(CSqScriptEnvironment* pEnvironment) { m_Environments.push_back(pEnvironment); }
		void RemoveEnvironment(CSqScriptEnvironment* pEnvironment);
		// The constant table the VM started with: every environment's starts as a copy of it.
		const tSquirrelStrongReference& GetBaseConstants() const { return m_BaseConstants; }

	private:
		bool Open();

		CScripting* m_pScripting;
		HSQUIRRELVM m_pVM;
		std::vector<CSqScriptEnvironment*> m_RunningEnvironments;
		std::vector<CSqScriptEnvironment*> m_Environments;
		CNativeCallFrames m_NativeCalls;
		HSQUIRRELVM m_pCallingThread = nullptr;
		CNativeState m_TypedAccess;
		uint32 m_uiId;
		tSquirrelStrongReference m_BaseConstants;
		std::unordered_set<const tSqClass*> m_Classes;
		tSqClass* m_rgpValueClasses[VALUE_KINDS] = {};
	};

	class CSqScriptEnvironment : public CBaseObject, public CScriptEnvironment
	{
	public:
		explicit CSqScriptEnvironment(CSqScripting* pVM);
		~CSqScriptEnvironment() override;

		// Leaves the VM's list and drops the thread and constant table; engine
		// functions of this environment fail from now on.
		void Destroy() override;
		bool DoFile(Stream* pStream, const TChar* szFileName) override;

		// Runs the closure below iArguments values (its 'this' first) with this
		// environment running and its constant table active; errors go to the
		// error handler. The values are taken from this environment's thread and
		// the call runs on a thread of its own (so that even an error before the
		// closure's first line reaches the error handler, which names pCallee
		// when given), under the runaway guard. The closure stays; with bResult
		// the call's value is pushed after it. True on success; false too when
		// the call is nested too deeply through the engine.
		bool Call(SQInteger iArguments, bool bResult, const tSqCallee* pCallee = nullptr);
		// Makes this environment's constant table the active one, saving the active one on the thread's stack.
		void ActivateTables();
		// The active constant table becomes this environment's; the saved one is active again.
		void RestoreTables();

		CSqScripting* GetVM() const { return m_pVM; }
		HSQUIRRELVM GetThread() const { return m_pThread; }
		// The thread the innermost call under way runs on, or null.
		HSQUIRRELVM GetCallingThread() const { return m_pCalling; }
		// The engine's callee of the innermost call under way, or null.
		const tSqCallee* GetCallee() const { return m_pCallee; }
		bool IsDestroyed() const { return m_bDestroyed; }
		// Drops the Squirrel references (the VM is closing or the environment is destroyed).
		void ReleaseReferences();

	private:
		friend class CSqScripting;
		CSqScripting* m_pVM;
		HSQUIRRELVM m_pThread;
		// A thread that runs a call with this environment's root table; null when none could be made.
		HSQUIRRELVM NewRunner(tSquirrelStrongReference& reference);

		tSquirrelStrongReference m_Thread;
		tSquirrelStrongReference m_Constants;
		// The thread calls run on while none is under way; nested calls each get a new one.
		HSQUIRRELVM m_pRunner;
		tSquirrelStrongReference m_Runner;
		HSQUIRRELVM m_pCalling;   // the thread of the innermost call under way, or null
		const tSqCallee* m_pCallee;
		uint32 m_uiCalls;
		bool m_bDestroyed;
	};

	// An engine-held Squirrel function (event handlers, commands, timers, key binds).
	class CSqFunction : public CFunction
	{
	public:
		// Refers to the value at the index; the environment is the running one.
		CSqFunction(HSQUIRRELVM v, SQInteger index, CSqScriptEnvironment* pEnvironment);
		bool Call(CArgumentArray* pArguments, CReturnValue* pReturn) override;
		CSqScriptEnvironment* GetEnvironment() const { return m_pEnvironment.Get(); }

	private:
		// How many of the engine's arguments a call passes (the first ones),
		// and how many nulls follow them, for a function that declares the
		// parameters it does: as in Lua and JavaScript, a function declaring
		// fewer gets the first arguments and one declaring more gets null
		// for the rest (or their defaults).
		void FitArguments(size_t count, size_t& passed, size_t& nulls) const;

		Weak<CSqScriptEnvironment> m_pEnvironment;
		tSquirrelStrongReference m_Function;
		tSqCallee m_Callee;
		// The parameters it declares ('this' not counted), how many of them
		// have defaults and whether it takes any number more; -1: not known.
		SQInteger m_iParameters = -1;
		SQInteger m_iDefaults = 0;
		bool m_bMore = true;
	};
}
