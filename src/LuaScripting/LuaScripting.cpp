#include "Engine/TavrinDefines.h"
// The Lua VM, its sandbox, the resource environments, chunk loading and the
// sandboxed load and print.
#include "LuaScripting/LuaScripting.h"
#include "LuaInternal.h"
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include "Engine/TavrinHash.h"
#include "Engine/TavrinTime.h"
#include "Engine/RepeatedErrors.h"

namespace Tavrin3D
{
	namespace
	{
		LuaConstantEnumerator g_pfnConstantEnumerator = nullptr;
		// Main states still open: references into a closed state are dropped quietly.
		std::unordered_set<lua_State*> g_LiveStates;

		// Instructions between two looks at the clock: some tens of microseconds
		// of Lua, so the look costs little and a runaway call is seen soon.
		const int HOOK_INSTRUCTIONS = 10000;

		// Stops a call past its deadline (RaiseOverdue).
		void LuaCountHook(lua_State* L, lua_Debug*)
		{
			CLuaScripting* pVM = CLuaScripting::FromState(L);
			if (!pVM->CheckDeadline())
			{
				// A coroutine left counting every instruction by an earlier call.
				if (lua_gethookcount(L) != HOOK_INSTRUCTIONS)
					lua_sethook(L, LuaCountHook, LUA_MASKCOUNT, HOOK_INSTRUCTIONS);
				return;
			}
			// In a hook, level 0 is the Lua function that was running.
			pVM->RaiseOverdue(L, 0);
		}

		int LuaPanic(lua_State* L)
		{
			const char* szMessage = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "error object is not a string";
			Context::LogMessage(LOGTYPE_CRITICAL, "PANIC: unprotected error in call to Lua API (%s)", szMessage);
			return 0;
		}

		// Fields copied from a library of the state into every environment's own table.
		struct tLibrary
		{
			const char* m_szName;
			std::vector<const char*> m_Members;
		};

		const char* const g_rgszBaseNames[] = {"assert", "collectgarbage", "error", "getmetatable", "ipairs", "next",
			"pairs", "pcall", "rawequal", "rawlen", "rawget", "rawset", "select", "setmetatable", "tonumber", "tostring",
			"xpcall", "type", "_VERSION"};

		// Left out on purpose: os.exit (ends the server), os.setlocale (changes
		// number parsing for the whole process), io.input and io.read (open files
		// by name, block the main loop on standard input), io.stdin, and the debug
		// functions that reach the registry, metatables, or another resource's
		// globals and locals through the functions on the call stack (get/set
		// upvalue and local, upvaluejoin), or stop the main loop (debug.debug).
		const tLibrary g_rgLibraries[] = {
			{"string", {"byte", "char", "dump", "find", "format", "gmatch", "gsub", "len", "lower", "match", "rep", "reverse",
				"sub", "upper", "pack", "packsize", "unpack"}},
			{"table", {"concat", "insert", "pack", "unpack", "remove", "move", "sort"}},
			{"math", {"abs", "acos", "asin", "atan", "ceil", "cos", "deg", "exp", "tointeger", "floor", "fmod", "ult", "log",
				"max", "min", "modf", "random", "randomseed", "rad", "sin", "sqrt", "tan", "type", "pi", "huge", "maxinteger",
				"mininteger"}},
			{"os", {"clock", "date", "difftime", "time"}},
			{"debug", {"getuservalue", "gethook", "getinfo", "upvalueid", "traceback"}},
			{"utf8", {"char", "charpattern", "codepoint", "codes", "len", "offset"}},
			{"coroutine", {"create", "resume", "running", "status", "wrap", "yield", "isyieldable"}},
			{"io", {"close", "flush", "type", "write", "stdout", "stderr"}},
		};

		// io.output limited to the handles a script already holds: no file is opened by name.
		int LuaFunctionOutput(lua_State* L)
		{
			if (!lua_isnoneornil(L, 1))
				luaL_checkudata(L, 1, LUA_FILEHANDLE);
			lua_getglobal(L, "io");
			lua_getfield(L, -1, "output");
			lua_remove(L, -2);
			lua_insert(L, 1);
			lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
			return lua_gettop(L);
		}

		// collectgarbage without the options that change the collector of the
		// whole state (every resource's): "stop", "restart", "setpause", "setstepmul".
		int LuaFunctionCollectGarbage(lua_State* L)
		{
			const char* szOption = luaL_optstring(L, 1, "collect");
			for (const char* szRefused : {"stop", "restart", "setpause", "setstepmul"})
			{
				if (strcmp(szOption, szRefused) == 0)
					return luaL_error(L, "collectgarbage option '%s' is not available to scripts", szOption);
			}
			lua_getglobal(L, "collectgarbage");
			lua_insert(L, 1);
			lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
			return lua_gettop(L);
		}

		// setmetatable without finalisers. Lua 5.3 runs a __gc from inside the
		// collector, with the count hook off, in whatever code made the
		// collection step (another resource's handler) and even after its own
		// resource stopped: neither the time limit nor the resource it belongs
		// to could hold for it. A table is armed for finalisation only when it
		// gets a metatable that has the field, so the field is refused here;
		// scripts cannot make userdata, the only other values with finalisers.
		int LuaFunctionSetMetatable(lua_State* L)
		{
			if (lua_type(L, 2) == LUA_TTABLE)
			{
				lua_pushliteral(L, "__gc");
				bool bFinaliser = lua_rawget(L, 2) != LUA_TNIL;
				lua_pop(L, 1);
				if (bFinaliser)
					return luaL_argerror(L, 2, "finalisers (__gc) are not available to scripts");
			}
			lua_getglobal(L, "setmetatable");
			lua_insert(L, 1);
			lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
			return lua_gettop(L);
		}

		// The message handler of every call the engine makes into the VM. It
		// runs where the error was raised, before the stack unwinds: an error
		// without a place of its own (one raised by a native or by the library
		// in C, error(msg, 0), a table or nil as the error value) gets the
		// place of the innermost Lua function.
		int LuaFunctionPlaceError(lua_State* L)
		{
			CLuaScripting* pVM = CLuaScripting::FromState(L);
			// The host's own text: never refused by the heap ceiling (an error
			// here would lose the script's error).
			bool bWasScriptSide = pVM->SetScriptSide(false);
			size_t length = 0;
			const char* szText = lua_type(L, 1) == LUA_TSTRING ? lua_tolstring(L, 1, &length) : nullptr;
			if (!szText || !LuaHasPlace(szText, length))
			{
				// Level 0 is this handler, level 1 what raised the error.
				LuaPushPlace(L, 1);
				if (lua_type(L, 1) == LUA_TSTRING || lua_type(L, 1) == LUA_TNUMBER)
					lua_pushvalue(L, 1);
				else
					lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
				lua_concat(L, 2);
			}
			pVM->SetScriptSide(bWasScriptSide);
			return 1;
		}

		// coroutine.resume's work (Lua's auxresume): moves the arguments, resumes,
		// moves the results or the error back; the count of results, or -1 with
		// the error on top.
		int ResumeCoroutine(lua_State* L, lua_State* co, int iArguments)
		{
			if (!lua_checkstack(co, iArguments))
			{
				lua_pushliteral(L, "too many arguments to resume");
				return -1;
			}
			if (lua_status(co) == LUA_OK && lua_gettop(co) == 0)
			{
				lua_pushliteral(L, "cannot resume dead coroutine");
				return -1;
			}
			lua_xmove(L, co, iArguments);
			int iStatus = lua_resume(co, L, iArguments);
			if (iStatus == LUA_OK || iStatus == LUA_YIELD)
			{
				int iResults = lua_gettop(co);
				if (!lua_checkstack(L, iResults + 1))
				{
					lua_pop(co, iResults);
					lua_pushliteral(L, "too many results to resume");
					return -1;
				}
				lua_xmove(co, L, iResults);
				return iResults;
			}
			lua_xmove(co, L, 1);
			return -1;
		}

		// A function made by coroutine.wrap. An error of the coroutine goes on
		// to the caller with the caller's place added only when it has none:
		// Lua's own adds one at every level, so an error through nested
		// coroutines (or a stopped call, raised again at every level) grows by
		// one place per level.
		int LuaFunctionWrapped(lua_State* L)
		{
			lua_State* co = lua_tothread(L, lua_upvalueindex(1));
			int iResults = ResumeCoroutine(L, co, lua_gettop(L));
			if (iResults >= 0)
				return iResults;
			size_t length = 0;
			const char* szText = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, &length) : nullptr;
			if (szText && !LuaHasPlace(szText, length))
			{
				luaL_where(L, 1);
				lua_insert(L, -2);
				lua_concat(L, 2);
			}
			return lua_error(L);
		}

		int LuaFunctionWrap(lua_State* L)
		{
			luaL_checktype(L, 1, LUA_TFUNCTION);
			lua_State* co = lua_newthread(L);
			lua_pushvalue(L, 1);
			lua_xmove(L, co, 1);
			lua_pushcclosure(L, LuaFunctionWrapped, 1);
			return 1;
		}

		// An error raised by the count hook (a call past its deadline) calls the
		// message handler while the hook is off: a handler that loops could never
		// be stopped. Such an error skips the script's handler.
		int LuaFunctionMessageHandler(lua_State* L)
		{
			if (CLuaScripting::FromState(L)->IsCallOverdue())
				return 1;
			lua_pushvalue(L, lua_upvalueindex(1));
			lua_insert(L, 1);
			lua_call(L, lua_gettop(L) - 1, 1);
			return 1;
		}

		int FinishProtectedCall(lua_State* L, int iStatus, lua_KContext extra)
		{
			if (iStatus != LUA_OK && iStatus != LUA_YIELD)
			{
				lua_pushboolean(L, 0);
				lua_pushvalue(L, -2);
				return 2;
			}
			return lua_gettop(L) - (int)extra;
		}

		// Lua's xpcall with the script's handler behind LuaFunctionMessageHandler.
		int LuaFunctionXpcall(lua_State* L)
		{
			int iCount = lua_gettop(L);
			luaL_checktype(L, 2, LUA_TFUNCTION);
			lua_pushvalue(L, 2);
			lua_pushcclosure(L, LuaFunctionMessageHandler, 1);
			lua_replace(L, 2);
			lua_pushboolean(L, 1);
			lua_pushvalue(L, 1);
			lua_rotate(L, 3, 2);
			int iStatus = lua_pcallk(L, iCount - 2, LUA_MULTRET, 2, 2, FinishProtectedCall);
			return FinishProtectedCall(L, iStatus, 2);
		}

		// load's reader over a function: each call gives the next piece.
		const int LOAD_RESERVED_SLOT = 5;
		const char* ReadFunctionChunk(lua_State* L, void*, size_t* pSize)
		{
			luaL_checkstack(L, 2, "too many nested functions");
			lua_pushvalue(L, 1);
			lua_call(L, 0, 1);
			if (lua_isnil(L, -1))
			{
				lua_pop(L, 1);
				*pSize = 0;
				return nullptr;
			}
			if (!lua_isstring(L, -1))
				luaL_error(L, "reader function must return a string");
			lua_replace(L, LOAD_RESERVED_SLOT);
			return lua_tolstring(L, LOAD_RESERVED_SLOT, pSize);
		}

		// load's reader over a string: the parser runs in C, where the count
		// hook never looks, so the text goes to it a piece at a time and the
		// call's deadline is looked at between pieces.
		struct tTextReader
		{
			const char* m_pText;
			size_t m_Left;
			CLuaWorkMeter* m_pMeter;
		};
		const size_t LOAD_PIECE = 64 * 1024;

		const char* ReadTextPiece(lua_State*, void* pUser, size_t* pSize)
		{
			tTextReader* pReader = static_cast<tTextReader*>(pUser);
			pReader->m_pMeter->Check();
			*pSize = std::min(pReader->m_Left, LOAD_PIECE);
			const char* pPiece = pReader->m_pText;
			pReader->m_pText += *pSize;
			pReader->m_Left -= *pSize;
			return *pSize ? pPiece : nullptr;
		}

		int LuaFunctionLoad(lua_State* L)
		{
			bool bEnvironment = !lua_isnone(L, 4);
			size_t length = 0;
			const char* pChunk = lua_tolstring(L, 1, &length);
			int iStatus;
			if (pChunk)
			{
				const char* szName = luaL_optstring(L, 2, pChunk);
				CLuaWorkMeter meter(L);
				tTextReader reader{pChunk, length, &meter};
				iStatus = lua_load(L, ReadTextPiece, &reader, szName, "t");
			}
			else
			{
				const char* szName = luaL_optstring(L, 2, "=(load)");
				luaL_checktype(L, 1, LUA_TFUNCTION);
				lua_settop(L, LOAD_RESERVED_SLOT);
				iStatus = lua_load(L, ReadFunctionChunk, nullptr, szName, "t");
			}
			if (iStatus != LUA_OK)
			{
				lua_pushnil(L);
				lua_insert(L, -2);
				return 2;
			}
			if (bEnvironment)
			{
				lua_pushvalue(L, 4);
			}
			else
			{
				CLuaScriptEnvironment* pEnvironment = CLuaScripting::FromState(L)->GetRunningEnvironment();
				if (!pEnvironment || !pEnvironment->PushTable(L))
					lua_pushnil(L);
			}
			if (!lua_setupvalue(L, -2, 1))
				lua_pop(L, 1);
			return 1;
		}

		int LuaFunctionPrint(lua_State* L)
		{
			int iCount = lua_gettop(L);
			luaL_Buffer buffer;
			luaL_buffinit(L, &buffer);
			for (int i = 1; i <= iCount; i++)
			{
				if (i > 1)
					luaL_addchar(&buffer, '\t');
				// The state's own tostring: a resource cannot replace it for print.
				lua_getglobal(L, "tostring");
				lua_pushvalue(L, i);
				lua_call(L, 1, 1);
				if (!lua_tostring(L, -1))
					return luaL_error(L, "'tostring' must return a string to 'print'");
				luaL_addvalue(&buffer);
			}
			luaL_pushresult(&buffer);
			Context::Log("%s", lua_tostring(L, -1));
			return 0;
		}

		void PublishConstant(void* pContext, const TChar* szName, bool bUnsigned, uint32 uiValue)
		{
			lua_State* L = static_cast<lua_State*>(pContext);
			if (!szName)
				return;
			lua_pushinteger(L, bUnsigned ? (lua_Integer)uiValue : (lua_Integer)(int32)uiValue);
			lua_setfield(L, -2, szName);
		}

		int LuaFunctionFullCollection(lua_State* L)
		{
			lua_gc(L, LUA_GCCOLLECT, 0);
			return 0;
		}

		struct tStreamReader
		{
			Stream* m_pStream;
			char m_rgBuffer[512];
		};

		const char* ReadStreamChunk(lua_State*, void* pUser, size_t* pSize)
		{
			tStreamReader* pReader = static_cast<tStreamReader*>(pUser);
			*pSize = pReader->m_pStream->Read(pReader->m_rgBuffer, sizeof(pReader->m_rgBuffer));
			return *pSize ? pReader->m_rgBuffer : nullptr;
		}
	}

	bool LuaHasPlace(const char* szText, size_t length)
	{
		// "<chunk>:<line>: " in the first line, as Lua and luaL_where write it.
		for (size_t i = 1; i < length && szText[i] != '\n'; i++)
		{
			if (szText[i] != ':')
				continue;
			size_t j = i + 1;
			while (j < length && isdigit((unsigned char)szText[j]))
				j++;
			if (j > i + 1 && j + 1 < length && szText[j] == ':' && szText[j + 1] == ' ')
				return true;
		}
		return false;
	}

	void LuaPushPlace(lua_State* L, int iLevel)
	{
		lua_Debug ar;
		for (; lua_getstack(L, iLevel, &ar); iLevel++)
		{
			if (lua_getinfo(L, "Sl", &ar) && ar.currentline > 0)
			{
				lua_pushfstring(L, "%s:%d: ", ar.short_src, ar.currentline);
				return;
			}
		}
		lua_pushliteral(L, "");
	}

	// The error value on top of the stack as log text.
	const char* LuaErrorText(lua_State* L, int index)
	{
		index = lua_absindex(L, index);
		if (lua_type(L, index) == LUA_TSTRING || lua_type(L, index) == LUA_TNUMBER)
			return lua_tostring(L, index);
		lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, index));
		lua_replace(L, index);
		return lua_tostring(L, index);
	}

	bool LuaIsLiveState(lua_State* L)
	{
		return L && g_LiveStates.count(L) != 0;
	}

	// CLuaStrongReference

	void CLuaStrongReference::Set(lua_State* L, int index, lua_State* pMainState)
	{
		lua_pushvalue(L, index);
		Clear();
		m_pState = L;
		m_pMainState = pMainState;
		m_iRef = luaL_ref(L, LUA_REGISTRYINDEX);
	}

	void CLuaStrongReference::Clear()
	{
		if (m_iRef >= 0 && m_pMainState && g_LiveStates.count(m_pMainState))
			luaL_unref(m_pMainState, LUA_REGISTRYINDEX, m_iRef);
		m_iRef = -1;
	}

	bool CLuaStrongReference::Push(lua_State* L) const
	{
		if (!lua_checkstack(L, 1))
			return false;
		if (m_iRef < 0 || !g_LiveStates.count(m_pMainState))
			lua_pushnil(L);
		else
			lua_rawgeti(L, LUA_REGISTRYINDEX, m_iRef);
		return true;
	}

	// CLuaScripting

	CLuaScripting::CLuaScripting(CScripting* pScripting)
		: m_pScripting(pScripting), m_pState(nullptr), m_uiId(CRC32Hash::GetHash("Lua", 3, false)),
		  m_CallbackFunction("", "", &Reflection::FunctionCallback)
	{
		m_TypedAccess.SetScripting(pScripting);
		m_pState = lua_newstate(Allocate, this);
		if (!m_pState)
			return;
		g_LiveStates.insert(m_pState);
		lua_atpanic(m_pState, LuaPanic);
		// Coroutines inherit the hook of the thread that makes them.
		lua_sethook(m_pState, LuaCountHook, LUA_MASKCOUNT, HOOK_INSTRUCTIONS);
		*static_cast<CLuaScripting**>(lua_getextraspace(m_pState)) = this;
		BuildSandbox();
		m_pObjects.reset(new CLuaObjectTable(m_pState));
	}

	CLuaScripting::~CLuaScripting()
	{
		if (m_pState)
		{
			if (m_pObjects)
				m_pObjects->Close();
			lua_close(m_pState);
			g_LiveStates.erase(m_pState);
		}
		// The objects Lua held are let go once nothing in the state can reach them.
		m_pObjects.reset();
		for (tLuaClass* pRecord : m_Classes)
			LuaForgetState(pRecord);
		m_Classes.clear();
		for (tLuaClass*& pValueClass : m_rgpValueClasses)
			pValueClass = nullptr;
		m_ClassTables.assign(m_ClassTables.size(), tClassTable{nullptr, nullptr});
		m_ClassTableCount = 0;
		m_RunningEnvironments.clear();
	}

	void* CLuaScripting::Allocate(void* pUser, void* pBlock, size_t oldSize, size_t newSize)
	{
		CLuaScripting* pVM = static_cast<CLuaScripting*>(pUser);
		tMemory* pMemory = &pVM->m_Memory;
		// Without a block, oldSize tells the kind of object, not a size.
		size_t old = pBlock ? oldSize : 0;
		if (newSize == 0)
		{
			pVM->m_Blocks.Reallocate(pBlock, old, 0);
			pMemory->m_Used -= old;
			return nullptr;
		}
		// Only growth is refused (Lua counts on shrinking never failing); Lua
		// then collects and tries once more before it raises "not enough memory".
		if (newSize > old && pMemory->m_bScriptSide && newSize - old > pMemory->m_Limit - std::min(pMemory->m_Limit, pMemory->m_Used))
		{
			pVM->NoteMemoryErrorPlace();
			return nullptr;
		}
		void* pNew = pVM->m_Blocks.Reallocate(pBlock, old, newSize);
		if (pNew)
			pMemory->m_Used = pMemory->m_Used - old + newSize;
		else if (newSize > old)
			pVM->NoteMemoryErrorPlace();
		return pNew;
	}

	void CLuaScripting::NoteMemoryErrorPlace()
	{
		// Only the call stack is read (no allocation): the innermost Lua function
		// of the main thread. In a coroutine, that is the line that resumed it
		// (the coroutine's own place goes with the error its resume returns).
		m_szMemoryErrorPlace[0] = '\0';
		if (!m_pState || m_uiCalls == 0)
			return;
		lua_Debug ar;
		for (int iLevel = 0; lua_getstack(m_pState, iLevel, &ar); iLevel++)
		{
			if (lua_getinfo(m_pState, "Sl", &ar) && ar.currentline > 0)
			{
				snprintf(m_szMemoryErrorPlace, sizeof(m_szMemoryErrorPlace), "%s:%d: ", ar.short_src, ar.currentline);
				return;
			}
		}
	}

	void CLuaScripting::EnterCall()
	{
		// The clock is read by the hook, not here: a short call never reads it.
		if (m_uiCalls++ == 0)
		{
			m_uiDeadline = 0;
			m_bOverdue = false;
			m_szMemoryErrorPlace[0] = '\0';
		}
	}

	void CLuaScripting::LeaveCall()
	{
		if (--m_uiCalls == 0 && m_bOverdue)
		{
			m_bOverdue = false;
			m_strOverdueError.clear();
			lua_sethook(m_pState, LuaCountHook, LUA_MASKCOUNT, HOOK_INSTRUCTIONS);
		}
	}

	int CLuaScripting::RaiseOverdue(lua_State* L, int iLevel)
	{
		PushOverdue(L, iLevel);
		return lua_error(L);
	}

	void CLuaScripting::PushOverdue(lua_State* L, int iLevel)
	{
		// From now on every instruction fails, on this coroutine and on the
		// main thread, so a script that catches the error (pcall in a loop)
		// cannot keep the call going: the error comes again until the
		// outermost call returns.
		lua_sethook(L, LuaCountHook, LUA_MASKCOUNT, 1);
		lua_sethook(m_pState, LuaCountHook, LUA_MASKCOUNT, 1);
		// The first raise names where the call was stopped; the raises after
		// it carry the same text, so the error logged at the end still names
		// that place and not the line of a handler that caught it on the way out.
		if (m_strOverdueError.empty())
		{
			CLuaScriptEnvironment* pEnvironment = GetRunningEnvironment();
			CResource* pResource = pEnvironment ? pEnvironment->GetResource() : nullptr;
			LuaPushPlace(L, iLevel);
			lua_pushfstring(L, "Script call ran too long (resource '%s', over %d ms)",
				pResource ? pResource->GetName().c_str() : "?", (int)ScriptLimits::GetCallTimeMs());
			lua_concat(L, 2);
			m_strOverdueError = lua_tostring(L, -1);
		}
		else
		{
			lua_pushlstring(L, m_strOverdueError.data(), m_strOverdueError.size());
		}
	}

	void CLuaWorkMeter::Check()
	{
		m_uiSteps = 0;
		if (m_pVM->CheckDeadline())
			m_pVM->RaiseOverdue(m_pState, 1);
	}

	bool CLuaScripting::CheckDeadline()
	{
		if (m_uiCalls == 0 || m_bOverdue)
			return m_bOverdue;
		// The first look of a call sets its deadline: it starts at most one
		// hook interval late.
		uint64 uiNow = OS::GetMilliseconds();
		if (m_uiDeadline == 0)
			m_uiDeadline = uiNow + ScriptLimits::GetCallTimeMs();
		else if (uiNow >= m_uiDeadline)
			m_bOverdue = true;
		return m_bOverdue;
	}

	bool CLuaScripting::RefuseNestedCall()
	{
		tNativeCallFrame* pFrame = m_NativeCalls.Innermost();
		if (!pFrame)
			return false;
		pFrame->m_bNestedRefused = true;
		return true;
	}

	void CLuaScripting::SetClassTable(const void* pTable, tLuaClass* pRecord)
	{
		if ((m_ClassTableCount + 1) * 2 > m_ClassTables.size())
		{
			std::vector<tClassTable> old;
			old.swap(m_ClassTables);
			m_ClassTables.assign(old.size() * 2, tClassTable{nullptr, nullptr});
			m_ClassTableCount = 0;
			for (const tClassTable& slot : old)
			{
				if (slot.m_pTable)
					SetClassTable(slot.m_pTable, slot.m_pRecord);
			}
		}
		size_t mask = m_ClassTables.size() - 1;
		size_t i = ClassTableSlot(pTable, mask);
		while (m_ClassTables[i].m_pTable && m_ClassTables[i].m_pTable != pTable)
			i = (i + 1) & mask;
		if (!m_ClassTables[i].m_pTable)
			m_ClassTableCount++;
		m_ClassTables[i] = {pTable, pRecord};
	}

	void CLuaScripting::ForgetClassTable(const void* pTable)
	{
		size_t mask = m_ClassTables.size() - 1;
		size_t i = ClassTableSlot(pTable, mask);
		while (m_ClassTables[i].m_pTable && m_ClassTables[i].m_pTable != pTable)
			i = (i + 1) & mask;
		if (!m_ClassTables[i].m_pTable)
			return;
		m_ClassTables[i] = {nullptr, nullptr};
		m_ClassTableCount--;
		// The members of the run after the hole are placed again, so every
		// probe still ends at the member it looks for.
		for (size_t j = (i + 1) & mask; m_ClassTables[j].m_pTable; j = (j + 1) & mask)
		{
			tClassTable moved = m_ClassTables[j];
			m_ClassTables[j] = {nullptr, nullptr};
			m_ClassTableCount--;
			SetClassTable(moved.m_pTable, moved.m_pRecord);
		}
	}

	void CLuaScripting::ForgetClassRecord(tLuaClass* pRecord)
	{
		m_Classes.erase(std::remove(m_Classes.begin(), m_Classes.end(), pRecord), m_Classes.end());
		for (tLuaClass*& pValueClass : m_rgpValueClasses)
		{
			if (pValueClass == pRecord)
				pValueClass = nullptr;
		}
	}

	CLuaScripting* CLuaScripting::Create(CScripting* pScripting)
	{
		CLuaScripting* pVM = new CLuaScripting(pScripting);
		if (!pScripting->AddVM(VM_ID, pVM))
		{
			delete pVM;
			return nullptr;
		}
		return pVM;
	}

	CLuaScripting* CLuaScripting::FromState(lua_State* L)
	{
		return LuaVMOf(L);
	}

	void CLuaScripting::SetConstantEnumerator(LuaConstantEnumerator pfnEnumerator)
	{
		g_pfnConstantEnumerator = pfnEnumerator;
	}

	void CLuaScripting::BuildSandbox()
	{
		lua_State* L = m_pState;
		luaL_requiref(L, "_G", luaopen_base, 1);
		for (const char* szName : {"dofile", "loadfile", "load", "print"})
		{
			lua_pushnil(L);
			lua_setfield(L, -2, szName);
		}
		lua_pop(L, 1);

		const struct { const char* m_szName; lua_CFunction m_pfnOpen; } rgLibraries[] = {
			{"table", luaopen_table}, {"string", luaopen_string}, {"utf8", luaopen_utf8}, {"math", luaopen_math},
			{"coroutine", luaopen_coroutine}, {"debug", luaopen_debug}, {"os", luaopen_os}, {"io", luaopen_io}};
		for (const auto& library : rgLibraries)
		{
			luaL_requiref(L, library.m_szName, library.m_pfnOpen, 1);
			lua_pop(L, 1);
		}
		lua_getglobal(L, "os");
		for (const char* szName : {"execute", "getenv", "remove", "rename", "tmpname"})
		{
			lua_pushnil(L);
			lua_setfield(L, -2, szName);
		}
		lua_pop(L, 1);
		lua_getglobal(L, "io");
		for (const char* szName : {"lines", "open", "popen", "tmpfile"})
		{
			lua_pushnil(L);
			lua_setfield(L, -2, szName);
		}
		lua_pop(L, 1);
		// The file handles (io.stdout) are shared: so is their metatable.
		if (luaL_getmetatable(L, LUA_FILEHANDLE) == LUA_TTABLE)
		{
			lua_pushboolean(L, 0);
			lua_setfield(L, -2, "__metatable");
		}
		lua_pop(L, 1);
		// Strings share the state's string table through their metatable: keep
		// scripts from reaching (and changing) it for every resource.
		lua_pushliteral(L, "");
		if (lua_getmetatable(L, -1))
		{
			lua_pushboolean(L, 0);
			lua_setfield(L, -2, "__metatable");
			lua_pop(L, 1);
		}
		lua_pop(L, 1);
		LuaInstallBoundedPatterns(L);
		LuaInstallBoundedTableFunctions(L);
		lua_gc(L, LUA_GCCOLLECT, 0);
	}

	void CLuaScripting::CollectGarbage()
	{
		if (!m_pState)
			return;
		// The objects whose userdata this cycle found dead are let go at its end
		// (by the host's own finaliser: scripts have none). What the collection
		// raises (no memory for the next cycle's sentinel) is logged, never the
		// server's end.
		lua_State* L = m_pState;
		lua_pushcfunction(L, LuaFunctionFullCollection);
		if (lua_pcall(L, 0, 0, 0) != LUA_OK)
		{
			Context::LogError("SCRIPT ERROR: %s", LuaErrorText(L, -1));
			lua_pop(L, 1);
		}
		if (m_pObjects && m_RunningEnvironments.empty())
			m_pObjects->Compact(m_pState);
	}

	bool CLuaScripting::GetMemoryUsage(uint64& bytes) const
	{
		if (!m_pState)
			return false;
		bytes = (uint64)lua_gc(m_pState, LUA_GCCOUNT, 0) * 1024 + (uint64)lua_gc(m_pState, LUA_GCCOUNTB, 0);
		return true;
	}

	bool CLuaScripting::GetCallerPlace(TString& strFile, int& iLine)
	{
		lua_State* L = m_pState ? GetCallThread() : nullptr;
		lua_Debug ar;
		for (int iLevel = 0; L && lua_getstack(L, iLevel, &ar); iLevel++)
		{
			if (lua_getinfo(L, "Sl", &ar) && ar.currentline > 0)
			{
				strFile = ar.short_src;
				iLine = ar.currentline;
				return true;
			}
		}
		return false;
	}

	CScriptEnvironment* CLuaScripting::CreateEnvironment(const TChar*)
	{
		if (!m_pState)
			return nullptr;
		lua_State* L = m_pState;
		CLuaScriptEnvironment* pEnvironment = new CLuaScriptEnvironment(this);
		lua_checkstack(L, 8);

		lua_newtable(L);
		pEnvironment->m_ClassViews.Set(L, -1, L);
		lua_pop(L, 1);

		lua_newtable(L);
		for (const char* szName : g_rgszBaseNames)
		{
			lua_getglobal(L, szName);
			lua_setfield(L, -2, szName);
		}
		pEnvironment->m_ClassViews.Push(L);
		lua_pushcclosure(L, LuaFunctionGetMetatable, 1);
		lua_setfield(L, -2, "getmetatable");
		lua_pushcfunction(L, LuaFunctionCollectGarbage);
		lua_setfield(L, -2, "collectgarbage");
		lua_pushcfunction(L, LuaFunctionSetMetatable);
		lua_setfield(L, -2, "setmetatable");
		lua_pushcfunction(L, LuaFunctionLoad);
		lua_setfield(L, -2, "load");
		lua_pushcfunction(L, LuaFunctionXpcall);
		lua_setfield(L, -2, "xpcall");
		lua_pushcfunction(L, LuaFunctionPrint);
		lua_setfield(L, -2, "print");
		lua_pushvalue(L, -1);
		lua_setfield(L, -2, "_G");

		for (const tLibrary& library : g_rgLibraries)
		{
			lua_createtable(L, 0, (int)library.m_Members.size());
			lua_getglobal(L, library.m_szName);
			for (const char* szMember : library.m_Members)
			{
				lua_getfield(L, -1, szMember);
				lua_setfield(L, -3, szMember);
			}
			lua_pop(L, 1);
			if (strcmp(library.m_szName, "io") == 0)
			{
				lua_pushcfunction(L, LuaFunctionOutput);
				lua_setfield(L, -2, "output");
			}
			else if (strcmp(library.m_szName, "coroutine") == 0)
			{
				lua_pushcfunction(L, LuaFunctionWrap);
				lua_setfield(L, -2, "wrap");
			}
			else if (strcmp(library.m_szName, "math") == 0)
				LuaSetRandomFunctions(L, -1);
			lua_setfield(L, -2, library.m_szName);
		}

		pEnvironment->m_Table.Set(L, -1, L);
		if (g_pfnConstantEnumerator)
			g_pfnConstantEnumerator(m_pScripting, PublishConstant, L);
		else if (CDefineHandlers* pDefines = m_pScripting->m_pDefineHandlers)
		{
			for (const CDefineHandlers::IntDefine& define : pDefines->GetDefines())
				PublishConstant(L, define.m_strName.c_str(), define.m_bUnsigned != 0, define.m_uiValue);
		}
		RegisterNamespace(&m_pScripting->m_Global, pEnvironment);
		lua_pop(L, 1);
		return pEnvironment;
	}

	// CLuaScriptEnvironment

	CLuaScriptEnvironment::CLuaScriptEnvironment(CLuaScripting* pVM) : m_pVM(pVM)
	{
	}

	CLuaScriptEnvironment::~CLuaScriptEnvironment()
	{
		m_Table.Clear();
		m_ClassViews.Clear();
	}

	bool CLuaScriptEnvironment::DoFile(Stream* pStream, const TChar* szFileName)
	{
		lua_State* L = m_pVM->GetCallThread();
		if (!L || !pStream)
			return false;
		lua_checkstack(L, 3);
		tStreamReader reader;
		reader.m_pStream = pStream;
		// "@name" makes Lua report places as "name:line:".
		std::string strChunkName = std::string("@") + (szFileName ? szFileName : "?");
		int iStatus = lua_load(L, ReadStreamChunk, &reader, strChunkName.c_str(), "t");
		if (iStatus != LUA_OK)
		{
			LogError(L, iStatus);
			return false;
		}
		m_Table.Push(L);
		if (!lua_setupvalue(L, -2, 1))
			lua_pop(L, 1);
		return Call(0, 0);
	}

	bool CLuaScriptEnvironment::Call(int iArguments, int iResults)
	{
		lua_State* L = m_pVM->GetCallThread();
		CScriptCallDepth depth;
		if (!depth.Admitted())
		{
			// A call nested too deep through the engine (a handler triggering its
			// own event): the native that made it fails at its caller's place.
			lua_pop(L, iArguments + 1);
			SetError("%s", ScriptLimits::NESTED_CALLS_ERROR);
			if (!m_pVM->RefuseNestedCall())
				Context::LogError("SCRIPT ERROR: %s", ScriptLimits::NESTED_CALLS_ERROR);
			return false;
		}
		AddRef();
		CResource* pResource = m_pResource;
		if (pResource)
		{
			pResource->AddRef();
			pResource->EnterScript();
		}
		m_pVM->PushRunningEnvironment(this);
		m_pVM->EnterCall();
		// The message handler goes below the function and its arguments.
		int iHandler = lua_gettop(L) - iArguments;
		lua_pushcfunction(L, LuaFunctionPlaceError);
		lua_insert(L, iHandler);
		bool bWasScriptSide = m_pVM->SetScriptSide(true);
		int iStatus = lua_pcall(L, iArguments, iResults, iHandler);
		m_pVM->SetScriptSide(bWasScriptSide);
		lua_remove(L, iHandler);
		bool bSuccess = iStatus == LUA_OK;
		// Logged while the call's state (its memory error's place) is at hand.
		if (!bSuccess)
			LogError(L, iStatus);
		m_pVM->LeaveCall();
		m_pVM->PopRunningEnvironment();
		if (pResource)
		{
			pResource->LeaveScript();
			pResource->Release();
		}
		Release();
		return bSuccess;
	}

	void CLuaScriptEnvironment::LogError(lua_State* L, int iStatus)
	{
		size_t length = 0;
		const char* szText = LuaErrorText(L, -1);
		if (szText)
			lua_tolstring(L, -1, &length);
		std::string text(szText ? szText : "", length);
		// A memory error skips the message handler: its place was noted when
		// the allocation failed. What has no place still names the resource.
		if (iStatus == LUA_ERRMEM)
			text = m_pVM->GetMemoryErrorPlace() + text;
		if (!LuaHasPlace(text.data(), text.size()) && m_pResource)
			text = "resource '" + m_pResource->GetName() + "': " + text;
		lua_pop(L, 1);
		CRepeatedErrors::ScriptErrors().LogError("SCRIPT ERROR: ", text.data(), text.size());
	}
}
