// The Squirrel VM, its sandbox, the resource environments (threads with their
// own root and constant tables), script loading and the error reports.
#include "SqInternal.h"
#include <sqstdaux.h>
#include <sqstdblob.h>
#include <sqstdio.h>
#include <sqstdmath.h>
#include <sqstdstring.h>
#include <sqstdsystem.h>
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include "Engine/TavrinDefines.h"
#include "Engine/TavrinHash.h"
#include "Engine/TavrinScriptLimits.h"

namespace Tavrin3D
{
	namespace
	{
		// Main VMs still open: references into a closed VM are dropped quietly.
		std::unordered_set<HSQUIRRELVM> g_LiveVMs;

		const SQInteger STACK_SIZE = 1024;

		// Removed from the VM's root table: they reach the file system or the process.
		const char* const g_rgszRemoved[] = {"file", "system", "remove", "rename", "loadfile", "dofile", "writeclosuretofile"};

		// The names every environment's root table takes from the VM's root table (not stdin: a
		// script reading it would stall the main loop and take the console's lines).
		const char* const g_rgszEnvironmentNames[] = {"seterrorhandler", "setdebughook", "enabledebuginfo",
			"getstackinfos", "getroottable", "setroottable", "getconsttable", "setconsttable", "assert", "print", "error",
			"compilestring", "newthread", "suspend", "array", "type", "callee", "dummy", "collectgarbage",
			"resurrectunreachable", "_versionnumber_", "_version_", "_charsize_", "_intsize_", "_floatsize_", "blob",
			"casti2f", "castf2i", "swap2", "swap4", "swapfloat", "sqrt", "sin", "cos", "asin", "acos", "log", "log10",
			"tan", "atan", "atan2", "pow", "floor", "ceil", "exp", "srand", "rand", "fabs", "abs", "RAND_MAX", "PI",
			"clock", "time", "date", "regexp", "format", "strip", "lstrip", "rstrip", "split", "escape", "startswith",
			"endswith", "stdout", "stderr"};

		void FormatInto(char* szBuffer, size_t size, const SQChar* szFormat, va_list args)
		{
			vsnprintf(szBuffer, size, szFormat, args);
		}

		void SquirrelPrint(HSQUIRRELVM, const SQChar* szFormat, ...)
		{
			char szBuffer[4096];
			va_list args;
			va_start(args, szFormat);
			FormatInto(szBuffer, sizeof(szBuffer), szFormat, args);
			va_end(args);
			Context::Log("%s", szBuffer);
		}

		void SquirrelError(HSQUIRRELVM, const SQChar* szFormat, ...)
		{
			char szBuffer[4096];
			va_list args;
			va_start(args, szFormat);
			FormatInto(szBuffer, sizeof(szBuffer), szFormat, args);
			va_end(args);
			Context::LogError("%s", szBuffer);
		}

		void SquirrelCompilerError(HSQUIRRELVM, const SQChar* szDescription, const SQChar* szSource, SQInteger iLine,
			SQInteger iColumn)
		{
			Context::LogError("sqvm: '%s' (Ln:%d Col:%d) : %s.", szSource ? szSource : "", (int)iLine, (int)iColumn,
				szDescription ? szDescription : "");
		}

		// The runtime error handler: the message (string errors only), then the call stack.
		SQInteger SquirrelRuntimeError(HSQUIRRELVM v)
		{
			const SQChar* szError = nullptr;
			if (sq_gettop(v) >= 2 && sq_gettype(v, 2) == OT_STRING && SQ_SUCCEEDED(sq_getstring(v, 2, &szError)))
				SqReportError(v, szError);
			else
				SqReportError(v, nullptr);
			return 0;
		}

		// Line information stays on (the VM's switch, shared by every resource):
		// errors name their lines.
		SQInteger SquirrelKeepDebugInfo(HSQUIRRELVM)
		{
			return 0;
		}

		// The constructor of the io library's file class, replaced once stdout,
		// stdin and stderr exist: the class stays reachable through those
		// instances (getclass, constructor) and must not open files by name.
		SQInteger SquirrelRefuseFile(HSQUIRRELVM v)
		{
			return sq_throwerror(v, "files cannot be opened by scripts");
		}

		// newthread with the library's own function as free variable: the library
		// reads its argument as a script function without checking, so a native
		// function given to it would crash the server.
		SQInteger SquirrelNewThread(HSQUIRRELVM v)
		{
			SQInteger iTop = sq_gettop(v);
			if (iTop < 3 || sq_gettype(v, 2) != OT_CLOSURE)
				return sq_throwerror(v, "newthread expects a script function");
			sq_push(v, iTop);
			sq_push(v, 1);
			sq_push(v, 2);
			if (SQ_FAILED(sq_call(v, 2, SQTrue, SQFalse)))
				return SQ_ERROR;
			return 1;
		}

		// Hands the compiler one character per call, 0 at the end.
		struct tSourceReader
		{
			explicit tSourceReader(Stream* pStream) : m_Reader(pStream), m_Length(0), m_Position(0) {}
			CTextReader m_Reader;
			char m_rgBuffer[512];
			size_t m_Length;
			size_t m_Position;
		};

		SQInteger ReadSourceCharacter(SQUserPointer pUser)
		{
			tSourceReader* pReader = static_cast<tSourceReader*>(pUser);
			if (pReader->m_Position == pReader->m_Length)
			{
				pReader->m_Length = pReader->m_Reader.Read(pReader->m_rgBuffer, sizeof(pReader->m_rgBuffer));
				pReader->m_Position = 0;
				if (pReader->m_Length == 0)
					return 0;
			}
			return (unsigned char)pReader->m_rgBuffer[pReader->m_Position++];
		}

		// Reads an integer slot of the root table on top of the stack; -1 when absent.
		SQInteger RootInteger(HSQUIRRELVM v, const char* szName)
		{
			SQInteger iValue = -1;
			sq_pushstring(v, szName, -1);
			if (SQ_SUCCEEDED(sq_rawget(v, -2)))
			{
				if (SQ_FAILED(sq_getinteger(v, -1, &iValue)))
					iValue = -1;
				sq_pop(v, 1);
			}
			return iValue;
		}
	}

	int g_iSqUserDataCount = 0;

	bool SqIsLiveVM(HSQUIRRELVM v)
	{
		return v && g_LiveVMs.count(v) != 0;
	}

	// tSquirrelStrongReference

	void tSquirrelStrongReference::Set(HSQUIRRELVM v, SQInteger index, HSQUIRRELVM pMainVM)
	{
		HSQOBJECT object;
		sq_resetobject(&object);
		sq_getstackobj(v, index, &object);
		sq_addref(pMainVM, &object);
		Clear();
		m_pVM = v;
		m_pMainVM = pMainVM;
		m_Object = object;
	}

	void tSquirrelStrongReference::Clear()
	{
		if (!sq_isnull(m_Object) && SqIsLiveVM(m_pMainVM))
			sq_release(m_pMainVM, &m_Object);
		sq_resetobject(&m_Object);
		m_pVM = nullptr;
		m_pMainVM = nullptr;
	}

	void tSquirrelStrongReference::Push(HSQUIRRELVM v) const
	{
		if (sq_isnull(m_Object) || !SqIsLiveVM(m_pMainVM))
			sq_pushnull(v);
		else
			sq_pushobject(v, m_Object);
	}

	// CSqScripting

	CSqScripting::CSqScripting(CScripting* pScripting)
		: m_pScripting(pScripting), m_pVM(nullptr), m_uiId(CRC32Hash::GetHash("Squirrel", 8, false))
	{
		m_TypedAccess.SetScripting(pScripting);
	}

	CSqScripting::~CSqScripting()
	{
		std::vector<CSqScriptEnvironment*> environments;
		environments.swap(m_Environments);
		for (CSqScriptEnvironment* pEnvironment : environments)
		{
			pEnvironment->ReleaseReferences();
			pEnvironment->m_pVM = nullptr;
		}
		m_BaseConstants.Clear();
		if (m_pVM)
		{
			sq_close(m_pVM);
			g_LiveVMs.erase(m_pVM);
			m_pVM = nullptr;
		}
		for (const tSqClass* pRecord : m_Classes)
			SqForgetVM(const_cast<tSqClass*>(pRecord));
		m_Classes.clear();
		for (tSqClass*& pValueClass : m_rgpValueClasses)
			pValueClass = nullptr;
		m_RunningEnvironments.clear();
	}

	bool CSqScripting::Open()
	{
		m_pVM = sq_open(STACK_SIZE);
		if (!m_pVM)
			return false;
		g_LiveVMs.insert(m_pVM);
		HSQUIRRELVM v = m_pVM;
		sq_setforeignptr(v, this);
		sq_setsharedforeignptr(v, this);
		sq_enabledebuginfo(v, SQTrue);
		SqGuardVM(v);
		sq_setprintfunc(v, SquirrelPrint, SquirrelError);
		sq_setcompilererrorhandler(v, SquirrelCompilerError);
		sq_newclosure(v, SquirrelRuntimeError, 0);
		sq_seterrorhandler(v);

		sq_pushroottable(v);
		sqstd_register_bloblib(v);
		sqstd_register_iolib(v);
		sqstd_register_mathlib(v);
		sqstd_register_systemlib(v);
		sqstd_register_stringlib(v);

		// The integer and float sizes the library was built with must be the ones
		// this host is compiled for, or every value crossing the API is misread.
		SQInteger iIntegerSize = RootInteger(v, "_intsize_");
		SQInteger iFloatSize = RootInteger(v, "_floatsize_");
		if (iIntegerSize != (SQInteger)sizeof(SQInteger) || iFloatSize != (SQInteger)sizeof(SQFloat))
		{
			Context::LogError("The Squirrel library uses %d-byte integers and %d-byte floats; this server needs %d and %d",
				(int)iIntegerSize, (int)iFloatSize, (int)sizeof(SQInteger), (int)sizeof(SQFloat));
			sq_pop(v, 1);
			return false;
		}

		sq_pushstring(v, "newthread", -1);
		sq_pushstring(v, "newthread", -1);
		if (SQ_SUCCEEDED(sq_rawget(v, -3)))
		{
			sq_newclosure(v, SquirrelNewThread, 1);
			sq_setparamscheck(v, 2, ".c");
			sq_setnativeclosurename(v, -1, "newthread");
			sq_newslot(v, -3, SQFalse);
		}
		else
		{
			sq_pop(v, 1);
		}
		// A root table of null would crash the next compilation on that thread.
		sq_pushstring(v, "setroottable", -1);
		if (SQ_SUCCEEDED(sq_rawget(v, -2)))
		{
			sq_setparamscheck(v, 2, ".t");
			sq_pop(v, 1);
		}
		sq_pushstring(v, "enabledebuginfo", -1);
		sq_newclosure(v, SquirrelKeepDebugInfo, 0);
		sq_setnativeclosurename(v, -1, "enabledebuginfo");
		sq_newslot(v, -3, SQFalse);
		SqLimitAllocations(v);
		sq_pushstring(v, "file", -1);
		if (SQ_SUCCEEDED(sq_rawget(v, -2)))
		{
			sq_pushstring(v, "constructor", -1);
			sq_newclosure(v, SquirrelRefuseFile, 0);
			sq_newslot(v, -3, SQFalse);
			sq_pop(v, 1);
		}
		for (const char* szName : g_rgszRemoved)
		{
			sq_pushstring(v, szName, -1);
			sq_deleteslot(v, -2, SQFalse);
		}
		// The library's classes (blob, regexp, and file through stdout) are
		// shared by every resource.
		sq_pushnull(v);
		while (SQ_SUCCEEDED(sq_next(v, -2)))
		{
			if (sq_gettype(v, -1) == OT_INSTANCE && SQ_SUCCEEDED(sq_getclass(v, -1)))
			{
				SealClass(v, -1);
				sq_pop(v, 1);
			}
			SealClass(v, -1);
			sq_pop(v, 2);
		}
		sq_pop(v, 2);

		sq_pushconsttable(v);
		m_BaseConstants.Set(v, -1, v);
		sq_pop(v, 1);
		sq_collectgarbage(v);
		return true;
	}

	CSqScripting* CSqScripting::Create(CScripting* pScripting)
	{
		CSqScripting* pVM = new CSqScripting(pScripting);
		if (!pVM->Open() || !pScripting->AddVM(VM_ID, pVM))
		{
			delete pVM;
			return nullptr;
		}
		return pVM;
	}

	CSqScripting* CSqScripting::FromVM(HSQUIRRELVM v)
	{
		return static_cast<CSqScripting*>(sq_getsharedforeignptr(v));
	}

	void CSqScripting::SealClass(HSQUIRRELVM v, SQInteger index)
	{
		if (sq_gettype(v, index) == OT_CLASS)
			sq_sealclass(v, index);
	}

	void CSqScripting::RemoveEnvironment(CSqScriptEnvironment* pEnvironment)
	{
		m_Environments.erase(std::remove(m_Environments.begin(), m_Environments.end(), pEnvironment), m_Environments.end());
	}

	void CSqScripting::CollectGarbage()
	{
		if (m_pVM)
			sq_collectgarbage(m_pVM);
	}

	bool CSqScripting::GetMemoryUsage(uint64& bytes) const
	{
		return m_pVM && GetSquirrelHeapBytes(bytes);
	}

	bool CSqScripting::GetCallerPlace(TString& strFile, int& iLine)
	{
		SQStackInfos place;
		if (!m_pCallingThread || !SqScriptPlace(m_pCallingThread, place))
			return false;
		strFile = place.source ? place.source : "unknown_source_file";
		iLine = (int)place.line;
		return true;
	}

	CScriptEnvironment* CSqScripting::CreateEnvironment(const TChar*)
	{
		if (!m_pVM)
			return nullptr;
		HSQUIRRELVM v = m_pVM;
		SQInteger iTop = sq_gettop(v);
		CSqScriptEnvironment* pEnvironment = new CSqScriptEnvironment(this);
		AddEnvironment(pEnvironment);

		HSQUIRRELVM pThread = sq_newthread(v, STACK_SIZE);
		if (!pThread)
		{
			sq_settop(v, iTop);
			pEnvironment->Destroy();
			return nullptr;
		}
		pEnvironment->m_pThread = pThread;
		pEnvironment->m_Thread.Set(v, -1, v);
		sq_setforeignptr(pThread, this);
		sq_pop(v, 1);

		// The environment's root table: the whitelisted names of the VM's root table.
		sq_newtable(v);
		sq_pushroottable(v);
		for (const char* szName : g_rgszEnvironmentNames)
		{
			sq_pushstring(v, szName, -1);
			sq_pushstring(v, szName, -1);
			if (SQ_SUCCEEDED(sq_rawget(v, -3)))
				sq_newslot(v, -4, SQFalse);
			else
				sq_pop(v, 1);
		}
		sq_pop(v, 1);
		SqInstallRandom(v);
		sq_move(pThread, v, -1);
		sq_setroottable(pThread);

		// The constant table: a copy of the VM's first one plus the engine's constants.
		m_BaseConstants.Push(v);
		sq_clone(v, -1);
		if (CDefineHandlers* pDefines = m_pScripting->m_pDefineHandlers)
		{
			for (const CDefineHandlers::IntDefine& define : pDefines->GetDefines())
			{
				sq_pushstring(v, define.m_strName.c_str(), -1);
				sq_pushinteger(v, define.m_bUnsigned ? (SQInteger)define.m_uiValue : (SQInteger)(int32)define.m_uiValue);
				sq_newslot(v, -3, SQFalse);
			}
		}
		pEnvironment->m_Constants.Set(v, -1, v);
		sq_pop(v, 2);

		// The global namespace lives in the root table.
		RegisterFunctions(v, &m_pScripting->m_Global);
		sq_settop(v, iTop);
		return pEnvironment;
	}

	// CSqScriptEnvironment

	CSqScriptEnvironment::CSqScriptEnvironment(CSqScripting* pVM)
		: m_pVM(pVM), m_pThread(nullptr), m_pRunner(nullptr), m_pCalling(nullptr), m_pCallee(nullptr), m_uiCalls(0),
		m_bDestroyed(false)
	{
	}

	CSqScriptEnvironment::~CSqScriptEnvironment()
	{
		if (!m_bDestroyed && m_pVM)
			m_pVM->RemoveEnvironment(this);
		ReleaseReferences();
	}

	void CSqScriptEnvironment::ReleaseReferences()
	{
		m_Constants.Clear();
		m_Runner.Clear();
		m_pRunner = nullptr;
		m_Thread.Clear();
		m_pThread = nullptr;
	}

	void CSqScriptEnvironment::Destroy()
	{
		if (m_bDestroyed)
			return;
		m_bDestroyed = true;
		if (m_pVM)
			m_pVM->RemoveEnvironment(this);
		// Code of this environment may still be running (a script that stopped
		// its own resource): the thread goes once that call returned.
		Release();
	}

	void CSqScriptEnvironment::ActivateTables()
	{
		HSQUIRRELVM v = m_pThread;
		sq_pushconsttable(v);
		m_Constants.Push(v);
		sq_setconsttable(v);
	}

	void CSqScriptEnvironment::RestoreTables()
	{
		HSQUIRRELVM v = m_pThread;
		sq_pushconsttable(v);
		m_Constants.Set(v, -1, m_pVM->GetVM());
		sq_pop(v, 1);
		sq_setconsttable(v);
	}

	HSQUIRRELVM CSqScriptEnvironment::NewRunner(tSquirrelStrongReference& reference)
	{
		HSQUIRRELVM pMain = m_pVM->GetVM();
		if (SQ_FAILED(sq_reservestack(pMain, 2)))
			return nullptr;
		HSQUIRRELVM pRunner = sq_newthread(pMain, STACK_SIZE);
		if (!pRunner)
			return nullptr;
		reference.Set(pMain, -1, pMain);
		sq_pop(pMain, 1);
		sq_setforeignptr(pRunner, m_pVM);
		sq_pushroottable(m_pThread);
		sq_move(pRunner, m_pThread, -1);
		sq_pop(m_pThread, 1);
		sq_setroottable(pRunner);
		return pRunner;
	}

	bool CSqScriptEnvironment::Call(SQInteger iArguments, bool bResult, const tSqCallee* pCallee)
	{
		HSQUIRRELVM v = m_pThread;
		SQInteger iClosure = sq_gettop(v) - iArguments;
		CScriptCallDepth depth;
		if (!depth.Admitted())
		{
			// The refusal is the caller's error: it is logged at the caller's place.
			sq_settop(v, iClosure);
			CSqScriptEnvironment* pCaller = m_pVM->GetRunningEnvironment();
			if (pCaller && pCaller->m_pCalling)
				SqReportError(pCaller->m_pCalling, ScriptLimits::NESTED_CALLS_ERROR);
			else
				Context::LogError("sqvm: %s.", ScriptLimits::NESTED_CALLS_ERROR);
			SetError("%s", ScriptLimits::NESTED_CALLS_ERROR);
			return false;
		}
		// A call under way keeps the usual thread: this one gets its own.
		tSquirrelStrongReference nested;
		HSQUIRRELVM pRunner = m_uiCalls == 0 ? m_pRunner : nullptr;
		if (!pRunner)
			pRunner = NewRunner(m_uiCalls == 0 ? m_Runner : nested);
		if (!pRunner || SQ_FAILED(sq_reservestack(pRunner, iArguments + 8)))
		{
			sq_settop(v, iClosure);
			return SetError("stack overflow");
		}
		if (m_uiCalls == 0)
			m_pRunner = pRunner;
		for (SQInteger i = iClosure; i <= iClosure + iArguments; i++)
			sq_move(pRunner, v, i);
		sq_settop(v, iClosure);

		AddRef();
		m_uiCalls++;
		HSQUIRRELVM pOuterCalling = m_pCalling;
		const tSqCallee* pOuterCallee = m_pCallee;
		m_pCalling = pRunner;
		m_pCallee = pCallee;
		CResource* pResource = m_pResource;
		if (pResource)
		{
			pResource->AddRef();
			pResource->EnterScript();
		}
		m_pVM->PushRunningEnvironment(this);
		bool bSuccess = false;
		{
			CSqGuardedCall guard;
			bSuccess = SQ_SUCCEEDED(sq_call(pRunner, iArguments, bResult ? SQTrue : SQFalse, SQTrue));
			// suspend() outside a thread made by newthread would leave the
			// thread suspended with the frame still on it: the code simply goes
			// on, as if suspend had returned null.
			while (bSuccess && sq_getvmstate(pRunner) == SQ_VMSTATE_SUSPENDED)
				bSuccess = SQ_SUCCEEDED(sq_wakeupvm(pRunner, SQFalse, bResult ? SQTrue : SQFalse, SQTrue, SQFalse));
		}
		m_pVM->PopRunningEnvironment();
		if (bSuccess && bResult)
			sq_move(v, pRunner, -1);
		sq_settop(pRunner, 0);
		m_pCalling = pOuterCalling;
		m_pCallee = pOuterCallee;
		m_uiCalls--;
		if (pResource)
		{
			pResource->LeaveScript();
			pResource->Release();
		}
		Release();
		return bSuccess;
	}

	bool CSqScriptEnvironment::DoFile(Stream* pStream, const TChar* szFileName)
	{
		if (!pStream || !m_pVM || !m_pThread || m_bDestroyed)
			return false;
		HSQUIRRELVM v = m_pThread;
		if (SQ_FAILED(sq_reservestack(v, 4)))
			return false;
		// Kept alive until the tables are restored, whatever the script does to its resource.
		Strong<CSqScriptEnvironment> pKeep(this);
		SQInteger iTop = sq_gettop(v);
		ActivateTables();
		bool bSuccess = false;
		{
			tSourceReader reader(pStream);
			m_pVM->PushRunningEnvironment(this);
			bool bCompiled = SQ_SUCCEEDED(sq_compile(v, ReadSourceCharacter, &reader, szFileName ? szFileName : "?", SQTrue));
			m_pVM->PopRunningEnvironment();
			if (bCompiled)
			{
				sq_pushroottable(v);
				bSuccess = Call(1, false);
			}
		}
		sq_settop(v, iTop + 1);
		RestoreTables();
		return bSuccess;
	}
}
