#pragma once
// The JavaScript host: one SpiderMonkey context shared by every resource, one
// global object in its own compartment per running resource with JavaScript
// scripts, and the bridge between JavaScript values and the engine's variant
// arguments, reflected classes and natives.
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#include <jsapi.h>
#include <js/Promise.h>
#include "Engine/TavrinNative.h"
#include "Engine/TavrinScriptLimits.h"
#include "JSScripting/JSWatchdog.h"
#include "Scripting/NativeCallFrames.h"
#include "Scripting/Resource.h"
#include "Scripting/ValueConversion.h"

namespace js
{
	struct JSDOMCallbacks;
}

namespace Tavrin3D
{
	class CJSScriptEnvironment;
	class CJSScriptingClass;
	class CJSScripting;

	// The reserved slots of every global (the VM's and each environment's).
	enum : uint32_t
	{
		GLOBAL_SLOT_PROTOTYPES = 1,   // the array of the realm's prototypes (slot 0: the buffer ledger)
		GLOBAL_SLOT_VALUE_PROTOTYPES, // the prototypes of Vec2, Vec3 and Matrix4x4 (one slot each)
	};

	// The characters of a string kept as Latin-1 that is all ASCII (most
	// names and keys), which are their own UTF-8; null for any other string.
	// Valid while nothing can collect.
	const char* GetASCIIChars(const JS::AutoCheckCannotGC& nogc, JSLinearString* pLinear, size_t& length);

	// Something that keeps a persistent root in the VM's context. The VM drops
	// every such root before it destroys the context, so a holder that outlives
	// the VM (an engine-held function of a stopped resource) never touches a
	// dead context.
	class CJSRootHolder
	{
	public:
		explicit CJSRootHolder(CJSScripting* pVM);
		virtual ~CJSRootHolder();
		CJSRootHolder(const CJSRootHolder&) = delete;
		CJSRootHolder& operator=(const CJSRootHolder&) = delete;

		// The context is about to go: drop the root and forget the VM.
		virtual void DropRoot() = 0;
		CJSScripting* GetVM() const { return m_pVM; }

	protected:
		void ForgetVM();
		CJSScripting* m_pVM;
	};

	class CJSObjectRecord;

	// The JavaScript object of one engine object in one realm (or of a class
	// prototype, without object).
	class CJSReferenceable : public CJSRootHolder
	{
	public:
		CJSReferenceable(CJSScripting* pVM, CBaseObject* pObject, JSObject* pJSObject, CJSScriptingClass* pClass);
		~CJSReferenceable() override;

		void DropRoot() override;

		// The wrapper of the object in the current realm, made on first use
		// (null when its class has no JavaScript class).
		static CJSReferenceable* Get(CJSScripting* pVM, CBaseObject* pObject);
		// The wrapper behind a JavaScript object this host made (seen through
		// cross-compartment wrappers); null for every other object.
		static CJSReferenceable* Get(JSObject* pObject, CJSScripting* pVM);
		// Its JavaScript object wrapped into the current compartment; null when it is gone.
		JSObject* Get();

		CBaseObject* GetObject() const { return m_pObject; }
		bool IsSealed() const { return m_bSealed; }
		void SetSealed(bool bSealed) { m_bSealed = bSealed; }
		CJSScriptingClass* GetClass() const { return m_pClass; }
		// Live wrappers.
		static int m_iUserDataCount;

	private:
		friend class CJSScripting;
		friend class CJSScriptingClass;
		friend class CJSObjectRecord;
		friend void JSFinaliseWrapper(JS::GCContext*, JSObject*);
		// Tells the collector the engine object's memory no longer hangs on the
		// JavaScript object; called once, while that object still lives.
		void ForgetAssociatedMemory(JSObject* pJSObject) const;
		CBaseObject* m_pObject;
		std::unique_ptr<JS::PersistentRootedObject> m_pStrong;
		JS::Heap<JSObject*> m_Weak;
		bool m_bSealed;
		CJSScriptingClass* m_pClass;
		// The realm of the JavaScript object and the record that lists it (null for a prototype).
		JS::Realm* m_pRealm;
		CJSObjectRecord* m_pRecord;
	};

	// The JavaScript objects of one engine object, one in each realm it was
	// handed to (so a script's access to it is a call within its own realm).
	// The engine object lives while the engine holds it or any of them lives;
	// while the engine holds it, they live too (the same object each time).
	class CJSObjectRecord : public IUserData
	{
	public:
		~CJSObjectRecord() override;
		// The engine let go: the JavaScript objects are no longer held; true
		// while one of them lives on.
		bool Destruct() override;

		// The entry of the realm; null when it has none.
		CJSReferenceable* Find(JS::Realm* pRealm) const
		{
			for (CJSReferenceable* pEntry : m_Entries)
			{
				if (pEntry->m_pRealm == pRealm && pEntry->m_Weak.unbarrieredGet())
					return pEntry;
			}
			return nullptr;
		}
		bool IsEmpty() const { return m_Entries.empty(); }

	private:
		friend class CJSScriptingClass;
		friend void JSFinaliseWrapper(JS::GCContext*, JSObject*);
		std::vector<CJSReferenceable*> m_Entries;
	};

	// The JavaScript class of one reflected class (or the root class "Referenceable").
	class CJSScriptingClass
	{
	public:
		typedef bool (*ConstructHandler)(CJSScriptingClass* pClass, JSContext* cx, JS::HandleObject object,
			const JS::CallArgs& args, bool bSubclass);

		CJSScriptingClass(CJSScripting* pVM, const TChar* szName, ReflectedClass* pReflected);
		~CJSScriptingClass();
		CJSScriptingClass(const CJSScriptingClass&) = delete;
		CJSScriptingClass& operator=(const CJSScriptingClass&) = delete;

		// Makes the prototype and constructor in the current compartment; the
		// prototype inherits from the parent's (or the standard object prototype).
		bool Initialise(CJSScripting* pVM, CJSScriptingClass* pParent);
		// A new prototype of the class in the current realm, inheriting from
		// the given one (the standard object prototype for null), with its
		// constructor; its wrapper is not rooted (the realm keeps it).
		JSObject* MakePrototype(JS::HandleObject parentPrototype);
		// Makes and attaches a wrapper; null when either is null.
		CJSReferenceable* Set(JSObject* pObject, CBaseObject* pBaseObject);
		// Whether the value is an object of this class or of a class derived from it.
		bool HasInstance(JS::HandleValue value, bool* pbResult);

		const JSClass* GetJSClass() const { return m_pJSClass; }
		const char* GetName() const;
		JSObject* GetPrototype() const;
		ReflectedClass* GetReflectedClass() const { return m_pReflected; }

		// The JavaScript class lives apart from the record: objects of the class
		// may still wait for finalisation after the record is gone.
		struct tClassBlock
		{
			char m_szName[64];
			JSClass m_Class;
		};

		CJSScripting* m_pVM;
		tClassBlock* m_pBlock;
		JSClass* m_pJSClass;
		CJSReferenceable* m_pPrototype;
		bool m_bAllowSubclass;
		ConstructHandler m_pfnConstruct;
		ReflectedClass* m_pReflected;
		CJSScriptingClass* m_pParent;
		// Its place in each realm's table of prototypes.
		uint32 m_uiIndex;
	};

	// An engine-held JavaScript function (event handlers, commands, timers).
	class CJSFunction : public CFunction, public CJSRootHolder
	{
	public:
		CJSFunction(CJSScripting* pVM, CJSScriptEnvironment* pEnvironment, JSObject* pFunction);
		~CJSFunction() override;
		bool Call(CArgumentArray* pArguments, CReturnValue* pReturn) override;
		void DropRoot() override;
		CJSScriptEnvironment* GetEnvironment() const;

	private:
		// The call itself, once admitted: its arguments converted in the
		// environment's realm, the function run, its result taken back.
		bool Run(CJSScripting* pVM, CJSScriptEnvironment* pEnvironment, CArgumentArray* pArguments, CReturnValue* pReturn);
		Weak<CBaseObject> m_pEnvironment;
		std::unique_ptr<JS::PersistentRootedObject> m_pFunction;
	};

	// The argument that carries any JavaScript object the engine cannot represent.
	class CArgumentJSValue : public CArgument, public CJSRootHolder
	{
	public:
		CArgumentJSValue(CJSScripting* pVM, JSObject* pObject);
		~CArgumentJSValue() override;
		CArgument* Clone() override;
		bool Read(Stream*) override { return false; }
		bool GetSize(size_t&) override { return false; }
		bool Write(Stream*) override { return false; }
		void DropRoot() override;
		// The held object (null once the VM is gone).
		JSObject* GetObject() const { return m_pObject ? m_pObject->get() : nullptr; }

	private:
		std::unique_ptr<JS::PersistentRootedObject> m_pObject;
	};

	class CJSScripting : public CScriptingVM
	{
	public:
		enum : uint32 { VM_ID = 0x071F870A };   // CRC-32 of "SpiderMonkey"

		explicit CJSScripting(CScripting* pScripting);
		~CJSScripting() override;
		CJSScripting(const CJSScripting&) = delete;
		CJSScripting& operator=(const CJSScripting&) = delete;

		// Starts the library once per process, makes the VM and hands it to the
		// scripting root; null when the library or the context cannot be had.
		static CJSScripting* Create(CScripting* pScripting);

		bool DefineClasses() override;
		bool DefineClasses(ReflectedNamespace* pNamespace);
		void CollectGarbage() override;
		CScriptEnvironment* CreateEnvironment(const TChar* szName) override;
		bool GetMemoryUsage(uint64& bytes) const override;
		bool GetCallerPlace(TString& strFile, int& iLine) override;

		// Reports and clears the pending exception (a given exception value).
		// Safe at any time: without a context or an exception it does nothing,
		// and outside every realm the report is built in the VM global's.
		void HandleError();
		// szOccasion tells reports of one value apart that are no repeats (a
		// rejection reported again when a handler is added late).
		void HandleError(JS::HandleValue value, const char* szOccasion = "");

		// The VM of the context: the one VM's without a call into the library
		// (every accessor and native asks this first).
		static CJSScripting* FromContext(JSContext* cx)
		{
			CJSScripting* pOwner = s_pContextOwner;
			return pOwner && pOwner->m_pContext == cx ? pOwner : FromContextPrivate(cx);
		}
		JSContext* GetContext() const { return m_pContext; }
		CScripting* GetScripting() const { return m_pScripting; }
		JSObject* GetGlobal() const { return m_pGlobal ? m_pGlobal->get() : nullptr; }
		CJSScriptingClass* GetReferenceableClass() const { return m_pReferenceable; }
		// The environment of the current realm (null for the VM global's and
		// outside every realm); the one of the realm last asked about is kept.
		CJSScriptEnvironment* GetCurrentEnvironment()
		{
			JS::Realm* pRealm = js::GetContextRealm(m_pContext);
			if (pRealm != m_pLastRealm)
			{
				m_pLastRealm = pRealm;
				m_pLastEnvironment = pRealm ? static_cast<CJSScriptEnvironment*>(JS::GetRealmPrivate(pRealm)) : nullptr;
			}
			return m_pLastEnvironment;
		}
		// The environment whose code runs now, whose resource every engine
		// call made by that code acts for: the current realm's (a resource's
		// script, getter, proxy trap or promise job runs in its own realm,
		// whoever caused it to run); in the VM global's realm (a method of an
		// engine prototype the VM global holds), the innermost script's; with
		// no script at all, the one the engine called into last.
		CJSScriptEnvironment* GetCodeEnvironment()
		{
			if (CJSScriptEnvironment* pEnvironment = GetCurrentEnvironment())
				return pEnvironment;
			return FindCallerEnvironment();
		}
		// The call state of typed property access, with the resource of the
		// code that makes the access.
		CNativeState& GetTypedAccessState()
		{
			CJSScriptEnvironment* pEnvironment = GetCodeEnvironment();
			if (pEnvironment != m_pTypedAccessEnvironment)
				NoteTypedAccessEnvironment(pEnvironment);
			return m_TypedAccess;
		}
		// A realm that goes (or gets its environment) is looked up again.
		void ForgetRealm()
		{
			m_pLastRealm = nullptr;
			m_pLastEnvironment = nullptr;
			ForgetValuePrototypes();
			NoteTypedAccessEnvironment(nullptr);
		}
		// The class of Vec2, Vec3 or Matrix4x4 values; null for any other kind.
		CJSScriptingClass* GetValueClass(eValueKind kind) const { return m_rgpValueClasses[kind]; }
		// The class's prototype in the current realm: the resource's own (made,
		// with its members and frozen, on first use) or the VM global's. Null
		// with a pending exception (or none) when it cannot be made.
		JSObject* GetPrototype(CJSScriptingClass* pClass);
		// The same for the class of a kind of value (Vec2, Vec3, Matrix4x4):
		// a typed read makes a value each time, so the prototypes of the
		// realm last asked about are kept at hand.
		JSObject* GetValuePrototype(eValueKind kind)
		{
			JS::Realm* pRealm = js::GetContextRealm(m_pContext);
			JSObject* pPrototype = m_rgpValuePrototypes[kind];
			if (pRealm == m_pValueRealm && pPrototype)
				return pPrototype;
			return FindValuePrototype(pRealm, kind);
		}
		// The next free place in the realms' tables of prototypes.
		uint32 TakeClassIndex() { return m_uiClassCount++; }
		// The namespace an object of a resource's realm stands for (its global:
		// the global namespace); null for every other object. Makes no collection.
		const ReflectedNamespace* NamespaceOf(JSObject* pObject) const;
		// The class of the namespace the name is of; null for any other name.
		// Makes no collection.
		CJSScriptingClass* FindClass(const ReflectedNamespace* pNamespace, jsid id) const;
		// Defines the class's constructor on the object that stands for its
		// namespace, once (a script that deletes it keeps it deleted); the
		// environment's realm is entered. False with a pending exception.
		bool DefineConstructor(CJSScriptEnvironment* pEnvironment, JS::HandleObject object, CJSScriptingClass* pClass,
			bool* pbDefined);
		// The same for every class of the namespace the object has no property of.
		bool DefineConstructors(CJSScriptEnvironment* pEnvironment, JS::HandleObject object, const ReflectedNamespace* pNamespace);
		// The VM that has the process's context (null when none).
		static CJSScripting* GetContextOwner();
		const ScriptFunction& GetCallbackFunction() const { return m_CallbackFunction; }

		CJSScriptEnvironment* GetRunningEnvironment() const
		{
			return m_RunningEnvironments.empty() ? nullptr : m_RunningEnvironments.back();
		}
		// The outermost call into the VM begins with the first running
		// environment and ends with the last (see CJSCall).
		void PushRunningEnvironment(CJSScriptEnvironment* pEnvironment);
		void PopRunningEnvironment();
		// Whether the call under way ran too long: it is being stopped, and no
		// call into the VM is admitted until it has ended.
		bool IsCallStopped() const { return m_pWatchdog && m_pWatchdog->HasExpired(); }
		// Logs, once per stopped call, that the call ran too long, at the place
		// the script was stopped.
		void ReportStopped();
		// A nested call was refused beneath the native now running (so the
		// native's caller fails with the refusal, at its own place).
		void SetCallRefused(bool bRefused) { m_bCallRefused = bRefused; }
		bool IsCallRefused() const { return m_bCallRefused; }
		// The argument lists and call states of the native calls from JavaScript under way.
		CNativeCallFrames& GetNativeCalls() { return m_NativeCalls; }
		// The last-error text of the VM's thread (g_szError), found without
		// the look-up a thread-local variable of another file costs.
		TChar* GetThreadError() const { return m_pszThreadError; }
		// The typed Vec3 properties whose accessors the JIT may call directly
		// (their JSJitInfo names an entry of this table); null past the last.
		enum { JIT_PROPERTIES = 16 };
		const ReflectedProperty* GetJitProperty(size_t index) const { return m_rgpJitProperties[index]; }
		// The property's entry, taken on first use; -1 when the table is full.
		int TakeJitProperty(const ReflectedProperty* pProperty);

		// Fills the object with the namespace's classes, functions, properties and children.
		bool DefineNamespace(ReflectedNamespace* pNamespace, JS::HandleObject object);

		// A JavaScript value as a new argument appended to the list; false with a
		// pending exception when it cannot be converted.
		bool AddJSValue(CArgumentArray* pList, CJSScriptEnvironment* pEnvironment, JS::HandleValue value);
		// The JavaScript value of an argument in the current compartment.
		bool GetJSValue(const CArgument* pArgument, JS::MutableHandleValue value);
		// The value a native's result gives a script.
		bool GetReturnValue(const CArgument* pArgument, JS::MutableHandleValue value);
		// What a conversion of this VM looks at for the call's time.
		static bool IsConversionOutOfTime(void* pVM);

		// Bookkeeping of roots, wrappers and class blocks (see the .cpp files).
		void AddRootHolder(CJSRootHolder* pHolder) { m_RootHolders.insert(pHolder); }
		void RemoveRootHolder(CJSRootHolder* pHolder) { m_RootHolders.erase(pHolder); }
		void AddWrapper(CJSReferenceable* pWrapper) { m_Wrappers.insert(pWrapper); }
		void RemoveWrapper(CJSReferenceable* pWrapper) { m_Wrappers.erase(pWrapper); }
		void QueueClassBlock(CJSScriptingClass::tClassBlock* pBlock) { m_WaitingBlocks.push_back(pBlock); }
		// The wrappers of a class that goes no longer name it.
		void ForgetClass(CJSScriptingClass* pClass);
		void AddEnvironment(CJSScriptEnvironment* pEnvironment) { m_Environments.insert(pEnvironment); }
		void RemoveEnvironment(CJSScriptEnvironment* pEnvironment) { m_Environments.erase(pEnvironment); }
		// An object whose JavaScript object was collected while the engine had let
		// go of it: destroyed once the collection is over and no script runs
		// (DestroyPending), since its destruction runs engine code. The queue
		// holds it weakly: the engine may take it again meanwhile and let it go
		// for good, and then its entry reads null.
		void QueueDestruction(CBaseObject* pObject) { m_PendingDestruction.emplace_back(pObject); }
		// A count a finaliser has to give back, given back once the collection is over.
		static void QueueRelease(CBaseObject* pObject);
		void DestroyPending();
		bool IsClosing() const { return m_bClosing; }
		// Enters the VM global's realm when no realm is entered; false when
		// there is none to enter.
		bool EnterAnyRealm(mozilla::Maybe<JSAutoRealm>& realm);

	private:
		bool Start();
		// GetCodeEnvironment outside every resource's realm.
		CJSScriptEnvironment* FindCallerEnvironment();
		// Gives the typed access state the environment's resource.
		void NoteTypedAccessEnvironment(CJSScriptEnvironment* pEnvironment);
		// GetValuePrototype past the kept prototypes: a resource's realm's
		// prototype is kept (its global's slot holds it).
		JSObject* FindValuePrototype(JS::Realm* pRealm, eValueKind kind);
		// The kept prototypes are looked up again (a realm or a class went,
		// or a collection may have moved them).
		void ForgetValuePrototypes()
		{
			m_pValueRealm = nullptr;
			for (JSObject*& pPrototype : m_rgpValuePrototypes)
				pPrototype = nullptr;
		}
		static void UpdateWeakPointers(JSTracer* trc, void* pData);
		// Makes the class's prototype in the environment's realm (the current one).
		JSObject* MakeRealmPrototype(CJSScriptEnvironment* pEnvironment, CJSScriptingClass* pClass);
		// Defines a class's methods and properties on a prototype of it.
		bool DefineMembers(ReflectedClass* pClass, JS::HandleObject prototype);
		// Logs the error line and, when the place is known, the place line (once
		// per cause and interval). An exception for running out of memory has
		// no place of its own: the place noted when it happened is given.
		void Report(const JS::ExceptionStack& stack, bool bOutOfMemory, const char* szOccasion = "");
		// The place of the script running now ("File: ... Line: ... Column: ..."),
		// or empty.
		std::string DescribeCaller();
		static void NoteOutOfMemory(JSContext* cx, void* pData);
		// Frees the blocks of deleted classes, once no object of theirs waits
		// for finalisation (after a full collection, or with the context gone).
		void FreeWaitingBlocks();

		CScripting* m_pScripting;
		uint32 m_uiId;
		// The library allows one context per thread: the VM that has it.
		static inline CJSScripting* s_pContextOwner = nullptr;
		// The VM the context's private names.
		static CJSScripting* FromContextPrivate(JSContext* cx);
		JSContext* m_pContext;
		std::unique_ptr<JS::PersistentRootedObject> m_pGlobal;
		std::vector<CJSScriptEnvironment*> m_RunningEnvironments;
		CJSScriptingClass* m_pReferenceable;
		ScriptFunction m_CallbackFunction;
		std::unordered_set<CJSReferenceable*> m_Wrappers;
		std::unordered_set<CJSScriptEnvironment*> m_Environments;
		// The classes of each namespace by name (names kept by the classes).
		std::unordered_map<const ReflectedNamespace*, std::unordered_map<std::string_view, CJSScriptingClass*>> m_ClassesByName;
		CJSScriptingClass* m_rgpValueClasses[VALUE_KINDS];
		JS::Realm* m_pLastRealm;
		CJSScriptEnvironment* m_pLastEnvironment;
		// The value prototypes of m_pValueRealm found so far (null: not yet).
		JS::Realm* m_pValueRealm = nullptr;
		JSObject* m_rgpValuePrototypes[VALUE_KINDS] = {};
		uint32 m_uiClassCount;
		std::vector<CJSScriptingClass::tClassBlock*> m_WaitingBlocks;
		std::unordered_set<CJSRootHolder*> m_RootHolders;
		std::vector<Weak<CBaseObject>> m_PendingDestruction;
		std::unique_ptr<JS::JobQueue> m_pJobQueue;
		std::unique_ptr<CJSWatchdog> m_pWatchdog;
		CNativeCallFrames m_NativeCalls;
		// The call state of typed property access (ReflectedProperty::GetVector3
		// and SetVector3), which runs no script and so never nests: one is
		// enough, and it needs no argument or result list.
		CNativeState m_TypedAccess;
		// The environment whose resource it has.
		CJSScriptEnvironment* m_pTypedAccessEnvironment = nullptr;
		TChar* m_pszThreadError;
		const ReflectedProperty* m_rgpJitProperties[JIT_PROPERTIES];
		bool m_bStopReported;
		bool m_bCallRefused;
		bool m_bClosing;
		// Where the heap last ran out in the calls under way (the place line).
		std::string m_strOutOfMemoryPlace;
	};

	// One call into the VM on the engine's behalf (a resource's start, a
	// handler, a command, a timer, an export): held against the limit of calls
	// nested through the engine, and timed by the watchdog when outermost.
	// While admitted, its environment is the running one.
	class CJSCall
	{
	public:
		CJSCall(CJSScripting* pVM, CJSScriptEnvironment* pEnvironment);
		~CJSCall();
		CJSCall(const CJSCall&) = delete;
		CJSCall& operator=(const CJSCall&) = delete;
		// False when refused (too deeply nested, or inside a call being
		// stopped), with the thread's error text set.
		bool Admitted() const { return m_bAdmitted; }

	private:
		CScriptCallDepth m_Depth;
		CJSScripting* m_pVM;
		bool m_bAdmitted;
	};

	class CJSScriptEnvironment : public CBaseObject, public CScriptEnvironment, public CJSRootHolder
	{
	public:
		explicit CJSScriptEnvironment(CJSScripting* pVM);
		~CJSScriptEnvironment() override;

		// Unroots the global and drops the creator's count; the compartment's
		// count goes when the collector destroys the compartment.
		void Destroy() override;
		bool DoFile(Stream* pStream, const TChar* szFileName) override;
		bool DoFile(Stream* pStream, const TChar* szFileName, JS::MutableHandleValue result);
		void DropRoot() override;

		JSObject* GetGlobal() const { return m_pGlobal ? m_pGlobal->get() : nullptr; }
		// False once the resource let go of the environment (Destroy).
		bool IsActive() const { return !m_bDestroyed; }

		// The realm's prototype of the class at the index; null until it is made.
		JSObject* FindPrototype(uint32 uiIndex) const
		{
			return uiIndex < m_Prototypes.size() ? m_Prototypes[uiIndex].get() : nullptr;
		}
		// Keeps the realm's new prototype at the index (held by the global,
		// found through the table). False with a pending exception.
		bool KeepPrototype(uint32 uiIndex, JS::HandleObject prototype);

	private:
		friend class CJSScripting;
		std::unique_ptr<JS::PersistentRootedObject> m_pGlobal;
		bool m_bDestroyed;
		// The realm's prototypes by class index, held weakly: the global holds them.
		std::vector<JS::Heap<JSObject*>> m_Prototypes;
		// The class indices whose constructors the global or a namespace object was given.
		std::vector<bool> m_ConstructorsDefined;
	};

	namespace JSUtil
	{
		// The language's string conversion as UTF-8; false with a pending exception.
		bool ToString(JSContext* cx, JS::HandleValue value, std::string& text);
		// The constructor's "prototype" property (null when it is no object).
		JSObject* GetConstructorPrototype(JSContext* cx, JS::HandleObject constructor);
		// The prototype's "constructor" property (null when it is no object).
		JSObject* GetPrototypeConstructor(JSContext* cx, JS::HandleObject prototype);
		// The object's JavaScript object in the current compartment, or null.
		JSObject* Return(CJSScripting* pVM, CBaseObject* pObject);
		// The environment whose global the object's realm has (null for the VM global's).
		CJSScriptEnvironment* EnvironmentOf(JSObject* pObject);
		// A copy, made in the current realm, of an object of another resource's
		// realm: its values, with functions as handles made here and engine
		// objects as themselves, so nothing of the other global is reached
		// through it. False with a pending exception (or stopped) on failure.
		bool CopyValue(CJSScripting* pVM, JS::HandleObject source, JS::MutableHandleValue value);
		// Freezes an object every script of a realm reaches (a class's
		// prototype or constructor) and the functions it holds, so that no
		// script can change them for the others. False with a pending exception.
		bool FreezeShared(JSContext* cx, JS::HandleObject object);
		// What tells the JIT that an object is an engine object's (or a
		// prototype's), whose typed accessors it may then call directly.
		const js::JSDOMCallbacks* GetWrapperDOMCallbacks();
	}

	// Native entries of the functions this host publishes.
	bool MethodFunctionStatic(JSContext* cx, unsigned argc, JS::Value* vp);
	bool MethodFunctionThiscall(JSContext* cx, unsigned argc, JS::Value* vp);
	bool MethodConstruct(JSContext* cx, unsigned argc, JS::Value* vp);
	bool MethodGeneric(JSContext* cx, const JS::CallArgs& args, const ScriptFunction* pFunction, bool bThiscall, void* pUser);

	// The hooks of the objects that hold the engine's classes in a resource's
	// realm (its global and namespace objects): a class's constructor, and
	// its prototype in the realm, are made when a script first names it or
	// lists the object's properties (or an object of the class arrives), so
	// a resource pays for the classes it uses only.
	bool ResolveConstructor(JSContext* cx, JS::HandleObject object, JS::HandleId id, bool* pbResolved);
	bool MayResolveConstructor(const JSAtomState& names, jsid id, JSObject* pObject);
	bool ResolveConstructors(JSContext* cx, JS::HandleObject object);

	// Defines a native function (thiscall for class members) on the object.
	bool RegisterJSFunction(JSContext* cx, JS::HandleObject object, ReflectedFunction* pFunction, bool bStatic, void* pUser);
	// Defines an accessor property on the object.
	bool RegisterJSProperty(JSContext* cx, JS::HandleObject object, void* pUser, const char* szName,
		const ScriptFunction* pGetter, const ScriptFunction* pSetter, bool bStatic);
}
