// What a game mode's scripts pay to write and read an element's position,
// rotation and velocity and to make a Vec3, in Lua, JavaScript and Squirrel,
// each beside a raw native call of the same VM measured in the same row.
//
// A game server as start-up builds it runs one resource with a script in each
// language; each script makes 1,000 vehicles and, for every row, an event
// handler that does the row's operation once on each of them:
//
//   vehicles[i].position = p          (write rows)
//   local q = vehicles[i].position    (read rows)
//   local q = Vec3(i, 2, 3)           (Vec3 rows)
//   raw(vehicles[i], p)               (the baseline)
//   q = vehicles[i]                   (the loop alone)
//
// where raw is the VM's own native (lua_CFunction, JSNative, SQFUNCTION) that
// hands back its first argument. JavaScript has three rows more, which show
// the floor of a property of an engine object (an accessor of the resource's
// own realm): raw natives as the accessors of an object of that realm,
//
//   ownRaw.position = p               (a raw setter)
//   q = ownRaw.position               (a raw getter making a plain object)
//   q = ownRaw.vector                 (a raw getter making a Vec3)
//
// The last makes its Vec3 as a read of a vector property does, through the
// library's API (the class and prototype of the realm's Vec3, its slots
// written), without reading anything: what a read costs before the engine.
//
// Each iteration triggers the row's event, the baseline's and the loop's, and
// times each; the row's time is the operation's trigger. The loop's time,
// taken from both, leaves what the operation and the raw call themselves
// cost: x_raw is the one over the other (x_gross the same with the loop left
// in), raw_ns the raw call's own time and loop_ns the loop's time per vehicle.
// Each of the three is the median of its iterations, so that an iteration
// another process interrupted moves none of them; a run in which the raw call
// measured no longer than the loop says so (too_noisy) in place of ratios.
// A handler that stops on an error misses its last raw call, and fails the row.
// Between the triggers the server runs a replication pass (untimed), so every
// pass of the row sees its 1,000 moves as a pass of the server does.
//
// The VMs run as the server runs them, with their guards against runaway
// calls (Lua's count hook, Squirrel's debug hook) in place.
//
// SpiderMonkey allows one VM per thread, which the world takes: these rows
// live in a program of their own.
#include <benchmark/benchmark.h>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>
#include <jsapi.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Object.h>
#include <js/PropertyAndElement.h>
#include <js/SourceText.h>
#include <lua5.3/lua.hpp>
#include <squirrel.h>
#include "Engine/TavrinNative.h"
#include "JSScripting/JSScripting.h"
#include "LuaScripting/LuaScripting.h"
#include "Scripting/Events.h"
#include "Scripting/Resource.h"
#include "Scripting/ResourceMgr.h"
#include "SquirrelScripting/SqScripting.h"
#include "BenchGameServer.h"

using namespace Tavrin3D;

namespace
{
	enum { VEHICLES = 1000 };

	// The operations, as each language writes them on vehicle number i with
	// the vector p (the handlers loop over the vehicles).
	struct tOperation
	{
		const char* m_szName;
		const char* m_szLua;
		const char* m_szJS;
		const char* m_szSquirrel;
	};
	const tOperation g_rgOperations[] = {
		{ "Raw", "raw(vs[i], p)", "raw(vs[i], p)", "raw(vs[i], p)" },
		{ "Loop", "q = vs[i]", "q = vs[i]", "q = vs[i]" },
		{ "PositionWrite", "vs[i].position = p", "vs[i].position = p", "vs[i].position = p" },
		{ "PositionRead", "q = vs[i].position", "q = vs[i].position", "q = vs[i].position" },
		{ "RotationWrite", "vs[i].rotation = p", "vs[i].rotation = p", "vs[i].rotation = p" },
		{ "RotationRead", "q = vs[i].rotation", "q = vs[i].rotation", "q = vs[i].rotation" },
		{ "VelocityWrite", "vs[i].velocity = p", "vs[i].velocity = p", "vs[i].velocity = p" },
		{ "VelocityRead", "q = vs[i].velocity", "q = vs[i].velocity", "q = vs[i].velocity" },
		{ "Vec3New", "q = Vec3(i, 2, 3)", "q = new Vec3(i, 2, 3)", "q = Vec3(i, 2, 3)" },
		{ "RawSetter", nullptr, "ownRaw.position = p", nullptr },
		{ "RawGetter", nullptr, "q = ownRaw.position", nullptr },
		{ "RawVec3Getter", nullptr, "q = ownRaw.vector", nullptr },
	};
	enum { OPERATIONS = sizeof(g_rgOperations) / sizeof(g_rgOperations[0]) };
	enum { RAW, LOOP };

	enum eLanguage { LUA, JS, SQUIRREL, LANGUAGES };
	const char* const g_rgszLanguages[LANGUAGES] = { "Lua", "JS", "Squirrel" };

	// The code of a language's operation; null where the language has no such row.
	const char* OperationCode(int iLanguage, int iOperation)
	{
		const tOperation& operation = g_rgOperations[iOperation];
		return iLanguage == LUA ? operation.m_szLua : iLanguage == JS ? operation.m_szJS : operation.m_szSquirrel;
	}

	// The event of a language's operation.
	std::string EventName(int iLanguage, int iOperation)
	{
		return std::string("OnAccess") + g_rgszLanguages[iLanguage] + g_rgOperations[iOperation].m_szName;
	}

	// Counts the calls of the raw natives: each handler calls raw once after
	// its loop, so a handler that stopped on an error is seen.
	unsigned g_uiRawCalls = 0;

	int LuaRaw(lua_State* L)
	{
		g_uiRawCalls++;
		lua_settop(L, 1);
		return 1;
	}

	bool JSRaw(JSContext* cx, unsigned argc, JS::Value* vp)
	{
		g_uiRawCalls++;
		JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
		args.rval().set(args.get(0));
		return true;
	}

	bool JSRawSetter(JSContext* cx, unsigned argc, JS::Value* vp)
	{
		JS::CallArgsFromVp(argc, vp).rval().setUndefined();
		return true;
	}

	// A new plain object each time, as a getter of a vector property makes one.
	bool JSRawGetter(JSContext* cx, unsigned argc, JS::Value* vp)
	{
		JSObject* pObject = JS_NewPlainObject(cx);
		if (!pObject)
			return false;
		JS::CallArgsFromVp(argc, vp).rval().setObject(*pObject);
		return true;
	}

	// A Vec3 of the resource's realm (set up with ownRaw), whose class and
	// prototype the raw Vec3 getter gives its objects.
	JS::PersistentRootedObject* g_pVec3Template = nullptr;

	// A new Vec3 each time, made as a getter of a vector property makes one.
	bool JSRawVec3Getter(JSContext* cx, unsigned argc, JS::Value* vp)
	{
		JS::RootedObject prototype(cx);
		if (!JS_GetPrototype(cx, *g_pVec3Template, &prototype))
			return false;
		JSObject* pObject = JS_NewObjectWithGivenProto(cx, JS::GetClass(*g_pVec3Template), prototype);
		if (!pObject)
			return false;
		for (uint32_t i = 0; i < JSCLASS_RESERVED_SLOTS(JS::GetClass(pObject)); i++)
			JS::SetReservedSlot(pObject, i, JS::GetReservedSlot(*g_pVec3Template, i));
		JS::CallArgsFromVp(argc, vp).rval().setObject(*pObject);
		return true;
	}

	SQInteger SquirrelRaw(HSQUIRRELVM v)
	{
		g_uiRawCalls++;
		sq_push(v, 2);
		return 1;
	}

	// The script of a language: the vehicles, the vector and one handler per
	// operation it has; raw (and ownRaw) are already globals of the environment.
	std::string Script(int iLanguage)
	{
		std::string text;
		switch (iLanguage)
		{
		case LUA:
			text = "local vs = {}\n"
				"for i = 1, " + std::to_string(VEHICLES) + " do vs[i] = gta.createVehicle(90, Vec3(i, 0, 0)) end\n"
				"local p = Vec3(10, 20, 3)\n"
				"local raw = raw\n";
			break;
		case JS:
			text = "(function() {\n"
				"const vs = [];\n"
				"for (let i = 0; i < " + std::to_string(VEHICLES) + "; i++) vs.push(gta.createVehicle(90, new Vec3(i, 0, 0)));\n"
				"const p = new Vec3(10, 20, 3);\n"
				"const raw = globalThis.raw, ownRaw = globalThis.ownRaw;\n";
			break;
		default:
			text = "local vs = [];\n"
				"for (local i = 0; i < " + std::to_string(VEHICLES) + "; i++) vs.append(gta.createVehicle(90, Vec3(i, 0, 0)));\n"
				"local p = Vec3(10, 20, 3);\n"
				"local raw = ::raw;\n";
			break;
		}
		for (int i = 0; i < OPERATIONS; i++)
		{
			const char* szCode = OperationCode(iLanguage, i);
			if (!szCode)
				continue;
			std::string event = "addEventHandler(\"" + EventName(iLanguage, i) + "\", ";
			if (iLanguage == LUA)
				text += event + "function()\n  local q\n  for i = 1, #vs do " + szCode + " end\n  raw(nil, nil)\nend)\n";
			else if (iLanguage == JS)
				text += event + "function() {\n  let q;\n  for (let i = 0; i < vs.length; i++) " + szCode + ";\n  raw(null, null);\n});\n";
			else
				text += event + "function(event, value) {\n  local q, n = vs.len();\n  for (local i = 0; i < n; i++) " + szCode + ";\n  raw(null, null);\n});\n";
		}
		if (iLanguage == JS)
			text += "})();\n";
		return text;
	}

	// The game server as start-up builds it, with the resource "access" (one
	// placeholder script per language) under a temporary resources folder.
	class CAccessWorld
	{
	public:
		CAccessWorld()
		{
			m_Root = std::filesystem::temp_directory_path() / ("tavrin_element_access_" + std::to_string(getpid()));
			std::filesystem::path folder = m_Root / "resources" / "access";
			std::filesystem::remove_all(m_Root);
			std::filesystem::create_directories(folder);
			std::ofstream(folder / "meta.xml") << "<meta>"
				"<script src=\"main.lua\" type=\"server\" language=\"lua\"/>"
				"<script src=\"main.js\" type=\"server\" language=\"javascript\"/>"
				"<script src=\"main.nut\" type=\"server\" language=\"squirrel\"/></meta>";
			for (const char* szFile : { "main.lua", "main.js", "main.nut" })
				std::ofstream(folder / szFile) << "\n";

			g_bAsserts = false;
			if (!BenchGame::BuildGameServer(m_Root / "resources", m_Server))
				return;
			CResourceMgr* pResourceMgr = m_Server.m_pServer->GetResourceMgr();
			EventHandlers::CEventHandlers* pEvents = pResourceMgr->GetEventHandlers();
			for (int iLanguage = 0; iLanguage < LANGUAGES; iLanguage++)
				for (int i = 0; i < OPERATIONS; i++)
					m_rgpEvents[iLanguage][i] = pEvents->CreateEventType(EventName(iLanguage, i).c_str(), "An element access row", 1, false);
			pResourceMgr->RefreshResources(false);
			m_pResource = pResourceMgr->FindResourceByName("access");
			if (!m_pResource || !m_pResource->Start())
				return;
			for (int iLanguage = 0; iLanguage < LANGUAGES; iLanguage++)
				m_rgbReady[iLanguage] = AddRaw(iLanguage) && Run(iLanguage, Script(iLanguage));
		}

		~CAccessWorld() { std::filesystem::remove_all(m_Root); }

		bool IsReady(int iLanguage) const { return m_rgbReady[iLanguage]; }
		EventHandlers::CEventType* GetEvent(int iLanguage, int iOperation) const { return m_rgpEvents[iLanguage][iOperation]; }
		void Replicate() { m_Server.m_pServer->ReplicateWorld(); }

	private:
		CScriptEnvironment* GetEnvironment(int iLanguage) const
		{
			switch (iLanguage)
			{
			case LUA: return m_pResource->GetLuaEnvironment();
			case JS: return m_pResource->GetJSEnvironment();
			default: return m_pResource->GetSquirrelEnvironment();
			}
		}

		// The language's raw native as the global "raw" of the environment.
		bool AddRaw(int iLanguage)
		{
			CScriptEnvironment* pEnvironment = GetEnvironment(iLanguage);
			if (!pEnvironment)
				return false;
			switch (iLanguage)
			{
			case LUA:
			{
				CLuaScriptEnvironment* pLua = static_cast<CLuaScriptEnvironment*>(pEnvironment);
				lua_State* L = pLua->GetVM()->GetState();
				if (!pLua->PushTable(L))
					return false;
				lua_pushcfunction(L, LuaRaw);
				lua_setfield(L, -2, "raw");
				lua_pop(L, 1);
				return true;
			}
			case JS:
			{
				CJSScriptEnvironment* pJS = static_cast<CJSScriptEnvironment*>(pEnvironment);
				JSContext* cx = pJS->GetVM()->GetContext();
				JS::RootedObject global(cx, pJS->GetGlobal());
				JSAutoRealm realm(cx, global);
				// The object with raw accessors, in the resource's realm.
				JS::RootedObject ownRaw(cx, JS_NewPlainObject(cx));
				if (!ownRaw)
					return false;
				JS::RootedObject getter(cx, JS_GetFunctionObject(JS_NewFunction(cx, JSRawGetter, 0, 0, "get position")));
				JS::RootedObject setter(cx, JS_GetFunctionObject(JS_NewFunction(cx, JSRawSetter, 1, 0, "set position")));
				const char szVec3[] = "new Vec3(1, 2, 3)";
				JS::SourceText<mozilla::Utf8Unit> source;
				JS::CompileOptions options(cx);
				JS::RootedValue vec3(cx);
				if (!source.init(cx, szVec3, sizeof(szVec3) - 1, JS::SourceOwnership::Borrowed)
					|| !JS::Evaluate(cx, options, source, &vec3) || !vec3.isObject())
					return false;
				g_pVec3Template = new JS::PersistentRootedObject(cx, &vec3.toObject());
				JS::RootedObject vectorGetter(cx, JS_GetFunctionObject(JS_NewFunction(cx, JSRawVec3Getter, 0, 0, "get vector")));
				return getter && setter && vectorGetter && JS_DefineProperty(cx, ownRaw, "position", getter, setter, 0) &&
					JS_DefineProperty(cx, ownRaw, "vector", vectorGetter, nullptr, 0) &&
					JS_DefineProperty(cx, global, "ownRaw", ownRaw, 0) &&
					JS_DefineFunction(cx, global, "raw", JSRaw, 2, 0) != nullptr;
			}
			default:
			{
				HSQUIRRELVM v = static_cast<CSqScriptEnvironment*>(pEnvironment)->GetThread();
				SQInteger top = sq_gettop(v);
				sq_pushroottable(v);
				sq_pushstring(v, "raw", -1);
				sq_newclosure(v, SquirrelRaw, 0);
				bool bAdded = SQ_SUCCEEDED(sq_newslot(v, -3, SQFalse));
				sq_settop(v, top);
				return bAdded;
			}
			}
		}

		bool Run(int iLanguage, const std::string& code)
		{
			static const char* const s_rgszFiles[LANGUAGES] = { "access.lua", "access.js", "access.nut" };
			CResource::CScriptScope scope(m_pResource);
			std::string copy = code;
			Strong<CMemoryStream> pStream = Strong<CMemoryStream>::Adopt(new CMemoryStream(&copy[0], copy.size(), STREAM_ACCESS_READ));
			return GetEnvironment(iLanguage)->DoFile(pStream, s_rgszFiles[iLanguage]);
		}

		std::filesystem::path m_Root;
		BenchGame::tGameServer m_Server;
		CResource* m_pResource = nullptr;
		EventHandlers::CEventType* m_rgpEvents[LANGUAGES][OPERATIONS] = {};
		bool m_rgbReady[LANGUAGES] = {};
	};

	// Lives for the whole run (the JavaScript VM cannot be made again).
	CAccessWorld& World()
	{
		static CAccessWorld* s_pWorld = new CAccessWorld();
		return *s_pWorld;
	}

	// The middle of the times (they are reordered).
	double Median(std::vector<double>& rgfTimes)
	{
		auto middle = rgfTimes.begin() + rgfTimes.size() / 2;
		std::nth_element(rgfTimes.begin(), middle, rgfTimes.end());
		return *middle;
	}

	double Seconds(std::chrono::steady_clock::duration duration)
	{
		return std::chrono::duration<double>(duration).count();
	}

	// Kept out of line so profilers can name it.
	__attribute__((noinline)) void ElementAccess(benchmark::State& st, int iLanguage, int iOperation)
	{
		CAccessWorld& world = World();
		if (!world.IsReady(iLanguage))
		{
			st.SkipWithError("the script did not load");
			return;
		}
		EventHandlers::CEventType* pOperation = world.GetEvent(iLanguage, iOperation);
		EventHandlers::CEventType* pRaw = world.GetEvent(iLanguage, RAW);
		EventHandlers::CEventType* pLoop = world.GetEvent(iLanguage, LOOP);
		CArgumentArray arguments(1);
		arguments.AddNumber(1);
		std::vector<double> rgfOperation, rgfRaw, rgfLoop;
		// The raw calls a trigger of each handler makes when it runs to its end.
		const unsigned uiOperationCalls = strstr(OperationCode(iLanguage, iOperation), "raw(") ? VEHICLES + 1 : 1;
		const unsigned uiRawCalls = VEHICLES + 1;
		for (auto _ : st)
		{
			unsigned uiBefore = g_uiRawCalls;
			auto start = std::chrono::steady_clock::now();
			bool bTriggered = pOperation->Trigger(arguments);
			auto end = std::chrono::steady_clock::now();
			bTriggered = bTriggered && g_uiRawCalls - uiBefore == uiOperationCalls;
			world.Replicate();
			uiBefore = g_uiRawCalls;
			auto rawStart = std::chrono::steady_clock::now();
			bTriggered = pRaw->Trigger(arguments) && bTriggered;
			auto rawEnd = std::chrono::steady_clock::now();
			bTriggered = bTriggered && g_uiRawCalls - uiBefore == uiRawCalls;
			uiBefore = g_uiRawCalls;
			auto loopStart = std::chrono::steady_clock::now();
			bTriggered = pLoop->Trigger(arguments) && bTriggered;
			auto loopEnd = std::chrono::steady_clock::now();
			bTriggered = bTriggered && g_uiRawCalls - uiBefore == 1;
			if (!bTriggered)
			{
				st.SkipWithError("a handler failed");
				break;
			}
			st.SetIterationTime(Seconds(end - start));
			rgfOperation.push_back(Seconds(end - start));
			rgfRaw.push_back(Seconds(rawEnd - rawStart));
			rgfLoop.push_back(Seconds(loopEnd - loopStart));
		}
		st.SetItemsProcessed(st.iterations() * VEHICLES);
		if (st.error_occurred() || rgfOperation.empty())
			return;
		double fOperation = Median(rgfOperation), fRaw = Median(rgfRaw), fLoop = Median(rgfLoop);
		if (fRaw <= fLoop)
		{
			// (Benchmark's own first short runs of a row may come here too.)
			st.counters["too_noisy"] = 1;
			return;
		}
		st.counters["loop_ns"] = fLoop * 1e9 / VEHICLES;
		st.counters["raw_ns"] = (fRaw - fLoop) * 1e9 / VEHICLES;
		st.counters["x_raw"] = (fOperation - fLoop) / (fRaw - fLoop);
		st.counters["x_gross"] = fOperation / fRaw;
	}

	// One row per language and operation (the baseline's own row included: its x_raw is about 1).
	struct tRegistration
	{
		tRegistration()
		{
			for (int iLanguage = 0; iLanguage < LANGUAGES; iLanguage++)
				for (int i = 0; i < OPERATIONS; i++)
				{
					if (i == LOOP || !OperationCode(iLanguage, i))
						continue;
					benchmark::RegisterBenchmark(
						(std::string("BM_") + g_rgszLanguages[iLanguage] + "Element" + g_rgOperations[i].m_szName).c_str(),
						[iLanguage, i](benchmark::State& st) { ElementAccess(st, iLanguage, i); })->UseManualTime();
				}
		}
	} g_Registration;
}

BENCHMARK_MAIN();
