// The JavaScript VM, the resource environments (one global per compartment),
// script loading, error reports, console and the promise callbacks.
#include "JSScripting/JSScripting.h"
#include "JSBufferGuard.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <jsfriendapi.h>
#include <js/Array.h>
#include <js/CallAndConstruct.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/Context.h>
#include <js/ContextOptions.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/GlobalObject.h>
#include <js/Initialization.h>
#include <js/MemoryCallbacks.h>
#include <js/Interrupt.h>
#include <js/Promise.h>
#include <js/PropertyAndElement.h>
#include <js/Realm.h>
#include <js/SourceText.h>
#include <js/SavedFrameAPI.h>
#include <js/Stack.h>
#include <js/Wrapper.h>
#include "Engine/RepeatedErrors.h"
#include "Engine/TavrinDefines.h"
#include "Engine/TavrinHash.h"
#include "Engine/TavrinStream.h"

namespace Tavrin3D
{
	namespace
	{
		// One global class for the VM global and every environment global.
		JSClassOps g_GlobalOps = {};

		// The most the context's heap may hold. One environment (a global with
		// the standard classes and the whole script API) takes about 165 KiB of
		// it, so a thousand resources take about 165 MiB and the rest is left to
		// their scripts; a script that runs away still meets the limit long
		// before the machine runs out of memory.
		const uint32_t HEAP_LIMIT = 0x40000000;
		const uint32_t NURSERY_SIZE = 0x1000000;
		// Megabytes of memory told of beside the collector's own heap (what
		// wrapped engine objects take) before a zone is collected: the library's
		// 38 lets a per-frame event in a small game mode hold tens of megabytes
		// of dead events between collections, where a collection of such a heap
		// takes a millisecond or two.
		const uint32_t MALLOC_THRESHOLD_MB = 8;
		// Frames looked at for the place of a stopped call (the library's own skipped).
		const uint32_t STOP_FRAMES = 64;
		const JSClass g_GlobalClass = {"Global", JSCLASS_GLOBAL_FLAGS, &g_GlobalOps, nullptr, nullptr, nullptr};
		static_assert(GLOBAL_SLOT_VALUE_PROTOTYPES + VALUE_KINDS - 1 <= JSCLASS_GLOBAL_APPLICATION_SLOTS,
			"the global's slots hold a prototype per kind of value");

		enum eLibraryState { LIBRARY_UNTRIED, LIBRARY_READY, LIBRARY_FAILED };
		eLibraryState g_LibraryState = LIBRARY_UNTRIED;
		// Counts finalisers gave up, given back outside the collection.
		std::vector<CBaseObject*> g_PendingReleases;

		void ShutDownLibrary()
		{
			JS_ShutDown();
		}

		bool StartLibrary()
		{
			if (g_LibraryState == LIBRARY_UNTRIED)
			{
				g_GlobalOps.trace = JS_GlobalObjectTraceHook;
				g_GlobalOps.resolve = ResolveConstructor;
				g_GlobalOps.mayResolve = MayResolveConstructor;
				g_GlobalOps.enumerate = ResolveConstructors;
				const char* szError = JS_InitWithFailureDiagnostic();
				if (szError)
				{
					Context::LogError("%s", szError);
					g_LibraryState = LIBRARY_FAILED;
				}
				else
				{
					g_LibraryState = LIBRARY_READY;
					// The library's own clean-up at exit expects to be shut down first.
					std::atexit(ShutDownLibrary);
				}
			}
			return g_LibraryState == LIBRARY_READY;
		}

		// Asked for by the watchdog: a call that ran too long ends here, with no
		// exception, so no script can catch it.
		bool InterruptCall(JSContext* cx)
		{
			CJSScripting* pVM = CJSScripting::FromContext(cx);
			if (!pVM || !pVM->IsCallStopped())
				return true;
			pVM->ReportStopped();
			return false;
		}

		CJSScriptEnvironment* EnvironmentOfRealm(JS::Realm* pRealm)
		{
			return pRealm ? static_cast<CJSScriptEnvironment*>(JS::GetRealmPrivate(pRealm)) : nullptr;
		}

		// The wrapper through which one realm sees another's object. Between two
		// resources' realms it is opaque: values cross as copies, and what is
		// reached otherwise (the prototype a resource gave an engine object by
		// subclassing its class) leads nowhere. The VM global's objects and what
		// they reach stay fully visible (a resource sees the engine's objects
		// and classes as objects of its own realm).
		JSObject* WrapObject(JSContext* cx, JS::HandleObject, JS::HandleObject object)
		{
			CJSScriptEnvironment* pFrom = JSUtil::EnvironmentOf(object);
			CJSScriptEnvironment* pTo = pFrom ? EnvironmentOfRealm(JS::GetCurrentRealmOrNull(cx)) : nullptr;
			if (pTo && pFrom != pTo)
				return js::Wrapper::New(cx, object, &js::OpaqueCrossCompartmentWrapper::singleton);
			return js::Wrapper::New(cx, object, &js::CrossCompartmentWrapper::singleton);
		}
		const JSWrapObjectCallbacks g_WrapCallbacks = {WrapObject, nullptr};

		// Promise jobs run as soon as they are queued; nothing waits for later.
		class CImmediateJobQueue : public JS::JobQueue
		{
		public:
			JSObject* getIncumbentGlobal(JSContext* cx) override
			{
				return JS::CurrentGlobalOrNull(cx);
			}
			bool enqueuePromiseJob(JSContext* cx, JS::HandleObject, JS::HandleObject job, JS::HandleObject,
				JS::HandleObject) override
			{
				CJSScripting* pVM = CJSScripting::FromContext(cx);
				JSAutoRealm realm(cx, job);
				JS::RootedValue result(cx);
				if (!JS::Call(cx, JS::UndefinedHandleValue, job, JS::HandleValueArray::empty(), &result))
				{
					// A job stopped for running too long stops the code that
					// queued it too (an uncatchable failure, no exception).
					if (pVM->IsCallStopped())
						return false;
					pVM->HandleError();
				}
				return true;
			}
			void runJobs(JSContext*) override {}
			bool empty() const override { return true; }

		private:
			class CSaved : public SavedJobQueue {};
			js::UniquePtr<SavedJobQueue> saveJobQueue(JSContext*) override
			{
				return js::UniquePtr<SavedJobQueue>(js_new<CSaved>());
			}
		};

		void TrackRejection(JSContext* cx, bool, JS::HandleObject promise, JS::PromiseRejectionHandlingState state, void*)
		{
			CJSScripting* pVM = CJSScripting::FromContext(cx);
			JSAutoRealm realm(cx, promise);
			JS::RootedValue reason(cx, JS::GetPromiseResult(promise));
			pVM->HandleError(reason, state == JS::PromiseRejectionHandlingState::Handled ? "handled late" : "");
		}

		void DestroyRealm(JS::GCContext*, JS::Realm* pRealm)
		{
			// The compartment's count of its environment.
			if (CJSScriptEnvironment* pEnvironment = EnvironmentOfRealm(pRealm))
			{
				JS::SetRealmPrivate(pRealm, nullptr);
				pEnvironment->Release();
			}
			if (CJSScripting* pOwner = CJSScripting::GetContextOwner())
				pOwner->ForgetRealm();
		}

		bool FunctionCollectGarbage(JSContext* cx, unsigned argc, JS::Value* vp)
		{
			JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
			JS_GC(cx);
			args.rval().setUndefined();
			return true;
		}

		// log, info, warn and error write their first argument only.
		template<int iKind>
		bool FunctionConsoleWrite(JSContext* cx, unsigned argc, JS::Value* vp)
		{
			JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
			std::string text;
			if (!JSUtil::ToString(cx, args.get(0), text))
				return false;
			if (iKind == 0)
				Context::Log("%s", text.c_str());
			else if (iKind == 1)
				Context::LogWarn("%s", text.c_str());
			else
				Context::LogError("%s", text.c_str());
			args.rval().setUndefined();
			return true;
		}

		bool FunctionConsoleAssert(JSContext* cx, unsigned argc, JS::Value* vp)
		{
			JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
			bool bCondition = JS::ToBoolean(args.get(0));
			std::string text;
			if (!JSUtil::ToString(cx, args.get(1), text))
				return false;
			if (!bCondition)
				Context::LogError("%s", text.c_str());
			args.rval().setUndefined();
			return true;
		}

		bool DefineConsole(JSContext* cx, JS::HandleObject global)
		{
			// Defined in the order assert, log, info, warn, error (the order scripts
			// see when they list the object's properties).
			JS::RootedObject console(cx, JS_NewPlainObject(cx));
			if (!console || !JS_DefineFunction(cx, console, "assert", FunctionConsoleAssert, 2, 0))
				return false;
			JSFunction* pLog = JS_DefineFunction(cx, console, "log", FunctionConsoleWrite<0>, 1, 0);
			if (!pLog)
				return false;
			JS::RootedObject log(cx, JS_GetFunctionObject(pLog));
			return JS_DefineProperty(cx, console, "info", log, 0)
				&& JS_DefineFunction(cx, console, "warn", FunctionConsoleWrite<1>, 1, 0)
				&& JS_DefineFunction(cx, console, "error", FunctionConsoleWrite<2>, 1, 0)
				&& JS_DefineProperty(cx, global, "console", console, 0);
		}

		bool DefineConstants(JSContext* cx, JS::HandleObject global, CScripting* pScripting)
		{
			CDefineHandlers* pDefines = pScripting->m_pDefineHandlers;
			if (!pDefines)
				return true;
			for (const CDefineHandlers::IntDefine& define : pDefines->GetDefines())
			{
				bool bDefined = define.m_bUnsigned
					? JS_DefineProperty(cx, global, define.m_strName.c_str(), (uint32_t)define.m_uiValue, JSPROP_READONLY)
					: JS_DefineProperty(cx, global, define.m_strName.c_str(), (int32_t)define.m_uiValue, JSPROP_READONLY);
				if (!bDefined)
					return false;
			}
			return true;
		}
	}

	// CJSRootHolder

	CJSRootHolder::CJSRootHolder(CJSScripting* pVM) : m_pVM(pVM)
	{
		if (m_pVM)
			m_pVM->AddRootHolder(this);
	}

	CJSRootHolder::~CJSRootHolder()
	{
		ForgetVM();
	}

	void CJSRootHolder::ForgetVM()
	{
		if (m_pVM)
			m_pVM->RemoveRootHolder(this);
		m_pVM = nullptr;
	}

	// CJSScripting

	CJSScripting::CJSScripting(CScripting* pScripting)
		: m_pScripting(pScripting), m_uiId(CRC32Hash::GetHash("SpiderMonkey", 12, false)), m_pContext(nullptr),
		  m_pReferenceable(nullptr), m_CallbackFunction("", "", &Reflection::FunctionCallback), m_rgpValueClasses(), m_pLastRealm(nullptr),
		  m_pLastEnvironment(nullptr), m_uiClassCount(0), m_rgpJitProperties(), m_bStopReported(false),
		  m_bCallRefused(false), m_bClosing(false)
	{
		m_TypedAccess.SetScripting(pScripting);
		// The library runs the VM on the thread that makes it.
		m_pszThreadError = g_szError;
		m_pReferenceable = new CJSScriptingClass(this, "Referenceable", nullptr);
	}

	CJSScripting::~CJSScripting()
	{
		m_bClosing = true;
		m_RunningEnvironments.clear();
		NoteTypedAccessEnvironment(nullptr);
		if (m_pContext)
		{
			// Every root goes before the context: engine-held functions and values
			// of stopped resources, object wrappers, environment globals.
			std::vector<CJSRootHolder*> holders(m_RootHolders.begin(), m_RootHolders.end());
			for (CJSRootHolder* pHolder : holders)
				pHolder->DropRoot();
			m_pGlobal.reset();
			m_pWatchdog.reset();
			JS_RemoveWeakPointerZonesCallback(m_pContext, UpdateWeakPointers);
			JS_DestroyContext(m_pContext);
			m_pContext = nullptr;
			s_pContextOwner = nullptr;
		}
		DestroyPending();
		// Holders still alive (engine-held functions) no longer name this VM.
		std::vector<CJSRootHolder*> holders(m_RootHolders.begin(), m_RootHolders.end());
		for (CJSRootHolder* pHolder : holders)
			pHolder->DropRoot();
		m_RootHolders.clear();
		m_Wrappers.clear();
		// Its class block joins the waiting ones.
		delete m_pReferenceable;
		FreeWaitingBlocks();
		m_RunningEnvironments.clear();
	}

	CJSScripting* CJSScripting::Create(CScripting* pScripting)
	{
		if (!StartLibrary())
			return nullptr;
		if (s_pContextOwner)
		{
			Context::LogError("A JavaScript VM is already running in this process");
			return nullptr;
		}
		CJSScripting* pVM = new CJSScripting(pScripting);
		if (!pVM->Start() || !pScripting->AddVM(VM_ID, pVM))
		{
			delete pVM;
			return nullptr;
		}
		return pVM;
	}

	bool CJSScripting::Start()
	{
		m_pContext = JS_NewContext(HEAP_LIMIT);
		if (!m_pContext)
			return false;
		s_pContextOwner = this;
		JS_SetGCParameter(m_pContext, JSGC_MAX_NURSERY_BYTES, NURSERY_SIZE);
		JS_SetGCParameter(m_pContext, JSGC_MALLOC_THRESHOLD_BASE, MALLOC_THRESHOLD_MB);
		JS_SetContextPrivate(m_pContext, this);
		// JavaScript's own recursion ends ("too much recursion") when half of
		// what a call into a script needs is left of the stack: the engine's
		// calls into any VM are refused before that, and the error's report
		// has the rest.
		size_t stackSize = CScriptStack::GetSize();
		size_t reserve = CScriptStack::GetEntryReserve() / 2;
		if (stackSize > reserve)
			JS_SetNativeStackQuota(m_pContext, stackSize - reserve);
		// A WebAssembly memory reserves gigabytes beside the heap, out of every guard's sight.
		JS::ContextOptionsRef(m_pContext).setWasm(false);
		m_pGlobal.reset(new JS::PersistentRootedObject(m_pContext));
		m_pJobQueue.reset(new CImmediateJobQueue());
		JS::SetJobQueue(m_pContext, m_pJobQueue.get());
		JS::SetPromiseRejectionTrackerCallback(m_pContext, TrackRejection, this);
		JS::SetDestroyRealmCallback(m_pContext, DestroyRealm);
		JS_AddWeakPointerZonesCallback(m_pContext, UpdateWeakPointers, this);
		JS_AddInterruptCallback(m_pContext, InterruptCall);
		JS::SetOutOfMemoryCallback(m_pContext, NoteOutOfMemory, this);
		JS_SetWrapObjectCallbacks(m_pContext, &g_WrapCallbacks);
		js::SetDOMCallbacks(m_pContext, JSUtil::GetWrapperDOMCallbacks());
		if (!JS::InitSelfHostedCode(m_pContext))
		{
			m_pGlobal.reset();
			JS_DestroyContext(m_pContext);
			m_pContext = nullptr;
			s_pContextOwner = nullptr;
			return false;
		}
		m_pWatchdog.reset(new CJSWatchdog(m_pContext));
		JSContext* cx = m_pContext;
		JS::RealmOptions options;
		JS::RootedObject global(cx, JS_NewGlobalObject(cx, &g_GlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
		if (!global)
		{
			HandleError();
			return false;
		}
		*m_pGlobal = global;
		JSAutoRealm realm(cx, global);
		if (!m_pReferenceable->Initialise(this, nullptr))
		{
			HandleError();
			return false;
		}
		m_pReferenceable->m_pPrototype->SetSealed(true);
		// The VM global's prototypes are frozen as each realm's are: none may
		// change them for the others.
		JS::RootedObject prototype(cx, m_pReferenceable->GetPrototype());
		JS::RootedObject constructor(cx, JSUtil::GetPrototypeConstructor(cx, prototype));
		JS::RootedObject objectPrototype(cx, JS::GetRealmObjectPrototype(cx));
		JS::RootedObject functionPrototype(cx, JS::GetRealmFunctionPrototype(cx));
		if (!constructor || !objectPrototype || !functionPrototype || !JSUtil::FreezeShared(cx, prototype)
			|| !JSUtil::FreezeShared(cx, constructor) || !JSUtil::FreezeShared(cx, objectPrototype)
			|| !JSUtil::FreezeShared(cx, functionPrototype))
		{
			HandleError();
			return false;
		}
		return true;
	}

	void CJSScripting::PushRunningEnvironment(CJSScriptEnvironment* pEnvironment)
	{
		if (m_RunningEnvironments.empty())
		{
			m_bStopReported = false;
			m_bCallRefused = false;
			m_strOutOfMemoryPlace.clear();
			// An environment made since (perhaps where a gone one was) is looked up again.
			NoteTypedAccessEnvironment(nullptr);
			if (m_pWatchdog)
				m_pWatchdog->Enter();
		}
		m_RunningEnvironments.push_back(pEnvironment);
	}

	void CJSScripting::PopRunningEnvironment()
	{
		m_RunningEnvironments.pop_back();
		if (m_RunningEnvironments.empty() && m_pWatchdog)
			m_pWatchdog->Leave();
	}

	CJSScriptEnvironment* CJSScripting::FindCallerEnvironment()
	{
		JSObject* pGlobal = m_pContext ? JS::GetScriptedCallerGlobal(m_pContext) : nullptr;
		if (CJSScriptEnvironment* pEnvironment = pGlobal ? JSUtil::EnvironmentOf(pGlobal) : nullptr)
			return pEnvironment;
		return GetRunningEnvironment();
	}

	void CJSScripting::NoteTypedAccessEnvironment(CJSScriptEnvironment* pEnvironment)
	{
		m_pTypedAccessEnvironment = pEnvironment;
		m_TypedAccess.SetResource(pEnvironment ? pEnvironment->GetResource() : nullptr);
	}

	void CJSScripting::ReportStopped()
	{
		if (m_bStopReported)
			return;
		m_bStopReported = true;
		JSContext* cx = m_pContext;
		CJSScriptEnvironment* pEnvironment = nullptr;
		if (JS::Realm* pRealm = JS::GetCurrentRealmOrNull(cx))
			pEnvironment = EnvironmentOfRealm(pRealm);
		if (!pEnvironment)
			pEnvironment = GetRunningEnvironment();
		CResource* pResource = pEnvironment ? pEnvironment->GetResource() : nullptr;
		if (pResource)
			Context::LogError("Script call ran too long in resource '%s'", pResource->GetName().c_str());
		else
			Context::LogError("Script call ran too long");
		// The youngest frame of script code (not the library's own, such as
		// Array.prototype.fill) is the place the stop came to.
		const JS::SavedFrameSelfHosted exclude = JS::SavedFrameSelfHosted::Exclude;
		JS::RootedObject frame(cx);
		JS::RootedString source(cx);
		uint32_t uiLine = 0, uiColumn = 0;
		if (JS::CaptureCurrentStack(cx, &frame, JS::StackCapture(JS::MaxFrames(STOP_FRAMES))) && frame
			&& JS::GetSavedFrameSource(cx, nullptr, frame, &source, exclude) == JS::SavedFrameResult::Ok && source
			&& JS::GetSavedFrameLine(cx, nullptr, frame, &uiLine, exclude) == JS::SavedFrameResult::Ok
			&& JS::GetSavedFrameColumn(cx, nullptr, frame, &uiColumn, exclude) == JS::SavedFrameResult::Ok)
		{
			JS::RootedValue sourceValue(cx, JS::StringValue(source));
			std::string file;
			if (JSUtil::ToString(cx, sourceValue, file))
				Context::LogError("File: %s Line: %u Column: %u", file.c_str(), uiLine, uiColumn);
		}
		JS_ClearPendingException(cx);
	}

	// CJSCall

	CJSCall::CJSCall(CJSScripting* pVM, CJSScriptEnvironment* pEnvironment) : m_pVM(pVM), m_bAdmitted(false)
	{
		if (!m_Depth.Admitted())
		{
			SetError("%s", ScriptLimits::NESTED_CALLS_ERROR);
			m_pVM->SetCallRefused(true);
			return;
		}
		if (m_pVM->IsCallStopped())
		{
			SetError("Script call ran too long");
			return;
		}
		m_bAdmitted = true;
		m_pVM->PushRunningEnvironment(pEnvironment);
	}

	CJSCall::~CJSCall()
	{
		if (m_bAdmitted)
			m_pVM->PopRunningEnvironment();
	}

	CJSScripting* CJSScripting::GetContextOwner()
	{
		return s_pContextOwner;
	}

	CJSScripting* CJSScripting::FromContextPrivate(JSContext* cx)
	{
		return static_cast<CJSScripting*>(JS_GetContextPrivate(cx));
	}

	void CJSScripting::UpdateWeakPointers(JSTracer* trc, void* pData)
	{
		CJSScripting* pVM = static_cast<CJSScripting*>(pData);
		pVM->ForgetValuePrototypes();
		for (CJSReferenceable* pWrapper : pVM->m_Wrappers)
		{
			if (pWrapper->m_Weak)
				JS_UpdateWeakPointerAfterGC(trc, &pWrapper->m_Weak);
		}
		for (CJSScriptEnvironment* pEnvironment : pVM->m_Environments)
		{
			for (JS::Heap<JSObject*>& prototype : pEnvironment->m_Prototypes)
			{
				if (prototype)
					JS_UpdateWeakPointerAfterGC(trc, &prototype);
			}
		}
	}

	void CJSScripting::ForgetClass(CJSScriptingClass* pClass)
	{
		ForgetValuePrototypes();
		for (CJSScriptingClass*& pValueClass : m_rgpValueClasses)
		{
			if (pValueClass == pClass)
				pValueClass = nullptr;
		}
		for (auto& names : m_ClassesByName)
		{
			auto found = names.second.find(pClass->GetName());
			if (found != names.second.end() && found->second == pClass)
				names.second.erase(found);
		}
		for (CJSReferenceable* pWrapper : m_Wrappers)
		{
			if (pWrapper->m_pClass == pClass)
				pWrapper->m_pClass = nullptr;
		}
	}

	void CJSScripting::QueueRelease(CBaseObject* pObject)
	{
		g_PendingReleases.push_back(pObject);
	}

	void CJSScripting::DestroyPending()
	{
		if (!m_RunningEnvironments.empty())
			return;
		while (!g_PendingReleases.empty())
		{
			CBaseObject* pObject = g_PendingReleases.back();
			g_PendingReleases.pop_back();
			pObject->Release();
		}
		while (!m_PendingDestruction.empty())
		{
			CBaseObject* pObject = m_PendingDestruction.back();
			m_PendingDestruction.pop_back();
			// Gone already (taken again by the engine and let go), or taken
			// again and still held, or handed to a script again meanwhile: it
			// lives on.
			CJSObjectRecord* pRecord = pObject ? static_cast<CJSObjectRecord*>(pObject->GetJSScriptReference()) : nullptr;
			if (pObject && pObject->GetRefCount() == 0 && (!pRecord || pRecord->IsEmpty()))
				pObject->Obliterate();
		}
	}

	void CJSScripting::CollectGarbage()
	{
		if (m_pContext)
			JS_GC(m_pContext);
		DestroyPending();
		FreeWaitingBlocks();
	}

	void CJSScripting::FreeWaitingBlocks()
	{
		for (CJSScriptingClass::tClassBlock* pBlock : m_WaitingBlocks)
			delete pBlock;
		m_WaitingBlocks.clear();
	}

	bool CJSScripting::GetMemoryUsage(uint64& bytes) const
	{
		if (!m_pContext)
			return false;
		// The collector's own heap; what its things allocate beside it shows in the process's RSS.
		bytes = JS_GetGCParameter(m_pContext, JSGC_BYTES);
		return true;
	}

	bool CJSScripting::EnterAnyRealm(mozilla::Maybe<JSAutoRealm>& realm)
	{
		if (JS::GetCurrentRealmOrNull(m_pContext))
			return true;
		JSObject* pGlobal = GetGlobal();
		if (!pGlobal)
			return false;
		realm.emplace(m_pContext, pGlobal);
		return true;
	}

	void CJSScripting::HandleError()
	{
		JSContext* cx = m_pContext;
		if (!cx || !JS_IsExceptionPending(cx))
			return;
		// The exception is read inside a realm. Outside every realm (a global
		// that could not be made) the VM global's serves; while the VM is still
		// being made there is none, and only the kind of error is known.
		mozilla::Maybe<JSAutoRealm> realm;
		if (!EnterAnyRealm(realm))
		{
			Context::LogError("%s", JS_IsThrowingOutOfMemory(cx) ? "JavaScript: out of memory" : "JavaScript: uncaught exception");
			JS_ClearPendingException(cx);
			return;
		}
		bool bOutOfMemory = JS_IsThrowingOutOfMemory(cx);
		JS::ExceptionStack stack(cx);
		if (!JS::StealPendingExceptionStack(cx, &stack))
		{
			JS_ClearPendingException(cx);
			return;
		}
		Report(stack, bOutOfMemory);
	}

	void CJSScripting::HandleError(JS::HandleValue value, const char* szOccasion)
	{
		JSContext* cx = m_pContext;
		mozilla::Maybe<JSAutoRealm> realm;
		if (!cx || !EnterAnyRealm(realm))
			return;
		JS::RootedValue exception(cx, value);
		if (!JS_WrapValue(cx, &exception))
		{
			JS_ClearPendingException(cx);
			return;
		}
		JS::RootedObject stackObject(cx);
		if (exception.isObject())
		{
			JS::RootedObject object(cx, &exception.toObject());
			stackObject = JS::ExceptionStackOrNull(object);
		}
		JS::ExceptionStack stack(cx, exception, stackObject);
		Report(stack, false, szOccasion);
	}

	bool CJSScripting::GetCallerPlace(TString& strFile, int& iLine)
	{
		JS::AutoFilename filename;
		unsigned uiLine = 0, uiColumn = 0;
		if (!m_pContext || !JS::DescribeScriptedCaller(m_pContext, &filename, &uiLine, &uiColumn) || !filename.get())
			return false;
		strFile = filename.get();
		iLine = (int)uiLine;
		return true;
	}

	std::string CJSScripting::DescribeCaller()
	{
		JS::AutoFilename filename;
		unsigned uiLine = 0, uiColumn = 0;
		if (!m_pContext || !JS::DescribeScriptedCaller(m_pContext, &filename, &uiLine, &uiColumn) || !filename.get())
			return std::string();
		char szPlace[64];
		snprintf(szPlace, sizeof(szPlace), " Line: %u Column: %u", uiLine, uiColumn);
		return std::string("File: ") + filename.get() + szPlace;
	}

	void CJSScripting::NoteOutOfMemory(JSContext*, void* pData)
	{
		// Called where the heap ran out, before the stack unwinds; the first
		// place of the calls under way is kept (what runs on the way out may
		// run out again elsewhere).
		CJSScripting* pVM = static_cast<CJSScripting*>(pData);
		if (pVM->m_strOutOfMemoryPlace.empty() && !pVM->m_RunningEnvironments.empty())
			pVM->m_strOutOfMemoryPlace = pVM->DescribeCaller();
	}

	void CJSScripting::Report(const JS::ExceptionStack& stack, bool bOutOfMemory, const char* szOccasion)
	{
		JSContext* cx = m_pContext;
		JS::ErrorReportBuilder builder(cx);
		if (!builder.init(cx, stack, JS::ErrorReportBuilder::WithSideEffects))
		{
			JS_ClearPendingException(cx);
			return;
		}
		std::string message = builder.toStringResult().c_str() ? builder.toStringResult().c_str() : "";
		std::string place;
		const JSErrorReport* pReport = builder.report();
		if (pReport && pReport->filename)
		{
			char szPlace[64];
			snprintf(szPlace, sizeof(szPlace), " Line: %d Column: %d", (int)pReport->lineno, (int)pReport->column);
			place = std::string("File: ") + pReport->filename + szPlace;
		}
		else if (bOutOfMemory)
			place = m_strOutOfMemoryPlace;
		if (place.empty())
			place = DescribeCaller();
		JS_ClearPendingException(cx);
		// A handler that fails on every frame gets one report per interval.
		std::string cause = message + "\n" + place + "\n" + (szOccasion ? szOccasion : "");
		uint32 uiHeldBack = 0;
		if (!CRepeatedErrors::ScriptErrors().Admit(cause.data(), cause.size(), uiHeldBack))
			return;
		if (uiHeldBack)
			Context::LogError("%s (and %u times more since its last report)", message.c_str(), uiHeldBack);
		else
			Context::LogError("%s", message.c_str());
		if (!place.empty())
			Context::LogError("%s", place.c_str());
	}

	CScriptEnvironment* CJSScripting::CreateEnvironment(const TChar*)
	{
		if (!m_pContext)
			return nullptr;
		JSContext* cx = m_pContext;
		CJSScriptEnvironment* pEnvironment = new CJSScriptEnvironment(this);
		JS::RealmOptions options;
		JS::RootedObject global(cx, JS_NewGlobalObject(cx, &g_GlobalClass, nullptr, JS::DontFireOnNewGlobalHook, options));
		if (!global)
		{
			HandleError();
			pEnvironment->Destroy();
			return nullptr;
		}
		*pEnvironment->m_pGlobal = global;
		// The compartment holds one count of its environment until it is destroyed.
		JS::SetRealmPrivate(JS::GetObjectRealmOrNull(global), pEnvironment);
		ForgetRealm();
		pEnvironment->AddRef();
		{
			JSAutoRealm realm(cx, global);
			bool bDefined = JS_DefineProperty(cx, global, "global", global, 0)
				&& JS::InitRealmStandardClasses(cx)
				&& JSBufferGuard::Install(cx, global)
				&& JS_InitReflectParse(cx, global)
				&& JS_DefineFunction(cx, global, "collectGarbage", FunctionCollectGarbage, 0, 0)
				&& DefineConsole(cx, global)
				&& DefineConstants(cx, global, m_pScripting)
				&& DefineNamespace(&m_pScripting->m_Global, global);
			if (!bDefined)
			{
				HandleError();
				pEnvironment->Destroy();
				return nullptr;
			}
			JS_FireOnNewGlobalObject(cx, global);
		}
		return pEnvironment;
	}

	// CJSScriptEnvironment

	CJSScriptEnvironment::CJSScriptEnvironment(CJSScripting* pVM)
		: CJSRootHolder(pVM), m_pGlobal(new JS::PersistentRootedObject(pVM->GetContext())), m_bDestroyed(false)
	{
		pVM->AddEnvironment(this);
	}

	CJSScriptEnvironment::~CJSScriptEnvironment()
	{
		DropRoot();
	}

	void CJSScriptEnvironment::DropRoot()
	{
		m_pGlobal.reset();
		if (m_pVM)
			m_pVM->RemoveEnvironment(this);
		m_Prototypes.clear();
		ForgetVM();
	}

	bool CJSScriptEnvironment::KeepPrototype(uint32 uiIndex, JS::HandleObject prototype)
	{
		JSContext* cx = m_pVM->GetContext();
		JS::RootedObject global(cx, JS::CurrentGlobalOrNull(cx));
		JS::Value tableValue = JS::GetReservedSlot(global, GLOBAL_SLOT_PROTOTYPES);
		JS::RootedObject table(cx, tableValue.isObject() ? &tableValue.toObject() : nullptr);
		if (!table)
		{
			table = JS::NewArrayObject(cx, 0);
			if (!table)
				return false;
			JS::SetReservedSlot(global, GLOBAL_SLOT_PROTOTYPES, JS::ObjectValue(*table));
		}
		if (!JS_DefineElement(cx, table, uiIndex, prototype, 0))
			return false;
		if (uiIndex >= m_Prototypes.size())
			m_Prototypes.resize(uiIndex + 1);
		m_Prototypes[uiIndex] = prototype;
		return true;
	}

	void CJSScriptEnvironment::Destroy()
	{
		m_bDestroyed = true;
		m_pGlobal.reset();
		Release();
	}

	bool CJSScriptEnvironment::DoFile(Stream* pStream, const TChar* szFileName)
	{
		if (!m_pVM || !m_pVM->GetContext())
			return false;
		JS::RootedValue result(m_pVM->GetContext());
		return DoFile(pStream, szFileName, &result);
	}

	bool CJSScriptEnvironment::DoFile(Stream* pStream, const TChar* szFileName, JS::MutableHandleValue result)
	{
		if (!m_pVM || !pStream || !GetGlobal())
			return false;
		JSContext* cx = m_pVM->GetContext();
		CTextReader reader(pStream);
		std::string text;
		if (reader.DetermineEncoding() && reader.Load() && reader.GetText())
			text.assign(reader.GetText(), reader.GetLength());

		JS::RootedObject global(cx, GetGlobal());
		JSAutoRealm realm(cx, global);
		JS::CompileOptions options(cx);
		options.setFileAndLine(szFileName ? szFileName : "", 1);
		JS::SourceText<mozilla::Utf8Unit> source;
		if (!source.init(cx, text.data(), text.size(), JS::SourceOwnership::Borrowed))
		{
			m_pVM->HandleError();
			return false;
		}
		Strong<CBaseObject> pKeep(this);
		CJSScripting* pVM = m_pVM;
		bool bSuccess;
		{
			CJSCall call(pVM, this);
			if (!call.Admitted())
			{
				Context::LogError("%s", g_szError);
				return false;
			}
			bSuccess = JS::Evaluate(cx, options, source, result);
			// Reported inside the call: the report may run the error's own code.
			if (!bSuccess)
				pVM->HandleError();
		}
		pVM->DestroyPending();
		return bSuccess;
	}
}
