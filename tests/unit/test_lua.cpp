// The Lua host: sandboxed resource environments, values between Lua and the
// engine, natives called from Lua, engine objects as userdata, and engine
// calls into Lua functions.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "LuaScripting/LuaScripting.h"
#include "ScriptHostTest.h"

using namespace Tavrin3D;
using namespace ScriptNatives;

namespace
{
	std::vector<std::pair<std::string, std::pair<bool, uint32>>> g_Constants;

	// Hands each entry of g_Constants to the visitor in stored order. The bool travels as the
	// third argument: ConstantsAreGlobalsOfEveryNewEnvironment shows true makes 0xFFFFFFFF arrive
	// as long:4294967295, while false makes it arrive as int:-1.
	void ListConstants(CScripting*, LuaConstantVisitor pfnVisit, void* pContext)
	{
		for (const auto& constant : g_Constants)
			pfnVisit(pContext, constant.first.c_str(), constant.second.first, constant.second.second);
	}

	// Supplies the shared ScriptHostTest template with the Lua VM and environment types.
	// s_szFileName is the chunk name that shows up in error positions such as "test.lua:1:".
	// UserDataCount reports g_iUserDataCount, which TheSameObjectIsTheSameUserdataUntilCollected
	// expects to be 1 for one object fetched twice.
	struct tLuaHost
	{
		using VM = CLuaScripting;
		using Environment = CLuaScriptEnvironment;
		static constexpr const char* s_szFileName = "test.lua";
		static constexpr const char* s_szKeepSignature = "f";
		static int UserDataCount() { return g_iUserDataCount; }
	};

	class LuaTest : public ScriptHostTest<tLuaHost>
	{
	protected:
		void RegisterHostNatives(ReflectedNamespace& global) override
		{
			// describe accepts any arguments ("*"). Given 1 and 'a' it yields "int:1 string:a", so
			// the Lua-to-engine conversion can be checked from inside scripts.
			global.AddNamespace("game")->RegisterFunction("describe", "*", NativeDescribe, nullptr);
			CLuaScripting::SetConstantEnumerator(ListConstants);
		}

		// g_Constants is file-level state that outlives a fixture. The enumerator is unset and the
		// list emptied so that a later test's environments start with no constants.
		void TearDown() override
		{
			ScriptHostTest::TearDown();
			CLuaScripting::SetConstantEnumerator(nullptr);
			g_Constants.clear();
		}
	};
}

TEST_F(LuaTest, LuaValuesBecomeArgumentsOfTheirKind)
{
	// Each row holds Lua source and the description the engine gives its converted value. The
	// integer rows mark the kind boundary: 2147483646 and -2147483648 stay int, while 2147483647
	// and -2147483649 become long. A sequence with a nil hole still becomes an array, and a key
	// that is neither string nor number ({[true] = 1}) is dropped.
	const struct { const char* m_szLua; const char* m_szExpected; } rgCases[] = {
		{"nil", "nil"},
		{"true", "bool:true"},
		{"2147483646", "int:2147483646"},
		{"2147483647", "long:2147483647"},
		{"-2147483648", "int:-2147483648"},
		{"-2147483649", "long:-2147483649"},
		{"math.mininteger", "long:-9223372036854775808"},
		{"1.5", "double:1.5"},
		{"'a\\0b'", "(embedded zero)"},
		{"{}", "{}"},
		{"{1, 2, nil, 4}", "[int:1,int:2,nil,int:4]"},
		{"{a = 1}", "{a=int:1}"},
		{"{[1.5] = true}", "{1.5=bool:true}"},
		{"{[true] = 1, b = 2}", "{b=int:2}"},
		{"{{1}, {x = {}}}", "[[int:1],{x={}}]"},
		{"print", "function"},
		{"coroutine.create(print)", "luaref"},
		{"io.stdout", "luaref"},
		{"Vec3(1, 2, 3)", "vec3:1,2,3"},
	};
	for (const auto& test : rgCases)
	{
		std::string expected = test.m_szExpected;
		// A literal holding \0 would end at the zero, so this expectation is built with an
		// explicit length: "string:" (7) plus 'a', '\0', 'b' (3) gives 10.
		if (strcmp(test.m_szLua, "'a\\0b'") == 0)
			expected = std::string("string:a\0b", 10);
		// The Lua text is streamed after the check so a failure names the case that produced it.
		EXPECT_EQ(expected, Record1(std::string("record(") + test.m_szLua + ")")) << test.m_szLua;
	}
}

TEST_F(LuaTest, EngineValuesReachLuaAndComeBack)
{
	// The nested array sits under "list" in the map, so the last case checks that an array inside
	// a map converts back as [int:7,string:x].
	CArgumentArray* pNested = new CArgumentArray();
	pNested->AddNumber((int32)7);
	pNested->AddString("x");
	CArgumentMap* pMap = new CArgumentMap();
	pMap->Set("k", new CArgumentInteger(2));
	pMap->Set("list", pNested);
	// Each row gives a value, the Lua type the script should see, and its description after
	// returning to the engine. A long of 5 comes back as int:5, a float comes back as a double,
	// raw bytes become a Lua string, and an undefined argument becomes nil.
	const struct { CArgument* m_pValue; const char* m_szLuaType; const char* m_szBack; } rgCases[] = {
		{new CArgument(), "nil", "nil"},
		{new CArgumentBoolean(true), "boolean", "bool:true"},
		{new CArgumentInteger(-5), "number", "int:-5"},
		{new CArgumentLongInteger(-5000000000LL), "number", "long:-5000000000"},
		{new CArgumentLongInteger(5), "number", "int:5"},
		{new CArgumentFloat(0.25f), "number", "double:0.25"},
		{new CArgumentDouble(2.5), "number", "double:2.5"},
		{new CArgumentString("hi"), "string", "string:hi"},
		{new CArgumentBytes("\x01\x02", 2), "string", "string:\x01\x02"},
		{CArgument::Create(ARGUMENT_UNDEFINED), "nil", "nil"},
		{new CArgumentVector3D(CVector3D(1, 2, 3)), "userdata", "vec3:1,2,3"},
		{pMap, "table", "{k=int:2,list=[int:7,string:x]}"},
	};
	for (const auto& test : rgCases)
	{
		// Whatever m_pValue holds is what makeValue gives the script, so each case is installed
		// here before its script runs.
		m_World.m_pValue = Strong<CArgument>::Adopt(test.m_pValue);
		// The first recording is the Lua type name of the value; the second is the value converted
		// back, so exactly two recordings are expected.
		std::vector<std::string> recorded = Recorded("local v = makeValue() record(type(v)) record(v)");
		ASSERT_EQ(2u, recorded.size());
		EXPECT_EQ(std::string("string:") + test.m_szLuaType, recorded[0]) << test.m_szBack;
		EXPECT_EQ(test.m_szBack, recorded[1]);
	}
}

TEST_F(LuaTest, CyclicAndTooDeepTablesAreRefusedWithAnError)
{
	// All three rows must fail: a table holding itself through a field, one holding itself through
	// an array slot, and a chain 200 tables deep.
	const char* rgszCases[] = {
		"local t = {} t.a = t return describe(t)",
		"local t = {1} t[2] = t return describe(t)",
		"local t = {} local c = t for i = 1, 200 do c.n = {} c = c.n end return describe(t)",
	};
	for (const char* szCode : rgszCases)
	{
		// The call is wrapped in pcall so both the false status and the message with its chunk
		// position are recorded instead of the script failing.
		std::string code = std::string("local ok, e = pcall(function() ") + szCode + " end) record(ok) record(e)";
		EXPECT_EQ((std::vector<std::string>{"bool:false", "string:test.lua:1: table is cyclic or nested too deeply"}),
			Recorded(code)) << szCode;
	}
	// A table reached twice without a cycle is fine.
	EXPECT_EQ("string:{a={},b={}}", Record1("local s = {} record(describe({a = s, b = s}))"));
}

TEST_F(LuaTest, DeeplyNestedEngineValuesArePushedWithoutOverflow)
{
	CArgumentArray* pOuter = new CArgumentArray();
	CArgumentArray* pCurrent = pOuter;
	// Builds a chain 501 arrays deep counting the outer one. The script walks v[1] while it is a
	// table and counts only 64, so the nesting pushed into Lua stops at that depth.
	for (int i = 0; i < 500; i++)
	{
		CArgumentArray* pInner = new CArgumentArray();
		pCurrent->AddAndOwn(pInner);
		pCurrent = pInner;
	}
	m_World.m_pValue = Strong<CArgument>::Adopt(pOuter);
	EXPECT_EQ("string:64", Record1("local v, n = makeValue(), 0 while type(v) == 'table' do n = n + 1 v = v[1] end record(tostring(n))"));
}

TEST_F(LuaTest, SandboxHidesDangerousFunctionsAndKeepsTheRest)
{
	// Each name is evaluated as a Lua expression and must be nil. The second list must still
	// exist, so hiding is per function and not per library.
	const char* rgszAbsent[] = {"package", "require", "dofile", "loadfile", "os.execute", "os.getenv", "os.remove",
		"os.exit", "os.setlocale", "io.open", "io.popen", "io.lines", "io.input", "io.read", "io.stdin",
		"debug.getregistry", "debug.setmetatable", "debug.getmetatable", "debug.setupvalue", "debug.upvaluejoin",
		"debug.sethook", "debug.setlocal", "debug.debug", "debug.getupvalue", "debug.getlocal"};
	for (const char* szName : rgszAbsent)
		EXPECT_EQ("bool:true", Record1(std::string("record(") + szName + " == nil)")) << szName;
	const char* rgszPresent[] = {"io.write", "io.output", "io.stdout", "os.time", "os.clock", "debug.traceback",
		"collectgarbage", "load", "print", "string.format", "table.concat", "math.floor", "utf8.char", "coroutine.wrap"};
	for (const char* szName : rgszPresent)
		EXPECT_EQ("bool:true", Record1(std::string("record(") + szName + " ~= nil)")) << szName;

	// Files cannot be opened by name through io.output, and the shared string table stays out of reach.
	EXPECT_EQ("bool:false", Record1("record(pcall(io.output, 'somefile.txt'))"));
	// getmetatable on a string yields false rather than the metatable, yet the next line shows
	// string methods still work through it.
	EXPECT_EQ("bool:false", Record1("record(getmetatable(''))"));
	EXPECT_EQ("bool:true", Record1("record(('x'):rep(3) == 'xxx')"));
	// The collector is shared by every resource: scripts may run it and read it, not stop or tune it.
	EXPECT_EQ((std::vector<std::string>{"bool:false", "bool:false", "bool:true", "bool:true"}),
		Recorded("record(pcall(collectgarbage, 'stop')) record(pcall(collectgarbage, 'setpause', 1000))"
			" record(pcall(collectgarbage)) record(collectgarbage('count') > 0)"));
}

TEST_F(LuaTest, LoadTakesTextOnlyAndTheRunningEnvironment)
{
	// load called without an environment compiles into the running one, so a global set just
	// before is visible to the loaded chunk.
	EXPECT_EQ("bool:true", Record1("secret = 4 record(load('return secret')() == 4)"));
	EXPECT_EQ("bool:false", Record1("record(load(string.dump(function() end)) ~= nil)"));
	// Bytecode is refused even when mode 'b' is asked for, with a message containing "binary". The
	// next line shows 'b' still loads text, and an explicit nil environment leaves the chunk
	// without globals so it fails when run.
	EXPECT_EQ("bool:true", Record1("local f, e = load(string.dump(function() end), 'n', 'b', {}) record(f == nil and e:find('binary') ~= nil)"));
	EXPECT_EQ("int:3", Record1("record(load('return x', 'n', 'b', {x = 3})())"));
	EXPECT_EQ("bool:false", Record1("record(pcall(load('return y', 'n', 't', nil)))"));
	// load also takes a reader function. It is called until it returns nil, so here the two pieces
	// are joined into "return 'ab'".
	EXPECT_EQ("string:ab", Record1("local parts = {'return ', \"'ab'\"} local i = 0 record(load(function() i = i + 1 return parts[i] end)())"));
}

TEST_F(LuaTest, EnvironmentsAreIsolated)
{
	// In environment A a global lands outside the raw _G yet still reads back. Removing
	// string.format there leaves B's copy in place, as the following check in B shows.
	EXPECT_TRUE(Run(m_pA, "secret = 5 string.format = nil record(rawget(_G, 'secret') == nil) record(secret)"));
	EXPECT_EQ((std::vector<std::string>{"bool:true", "int:5"}), m_World.m_Recorded);
	EXPECT_EQ((std::vector<std::string>{"bool:true", "bool:true"}),
		Recorded("record(secret == nil) record(string.format('%d', 1) == '1')", m_pB));
}

TEST_F(LuaTest, ConstantsAreGlobalsOfEveryNewEnvironment)
{
	// Set before the environment is made, since the test expects constants to be globals of each
	// new environment.
	g_Constants = {{"ALL_BITS_U", {true, 0xFFFFFFFFu}}, {"ALL_BITS_S", {false, 0xFFFFFFFFu}}, {"SEVEN", {false, 7}}};
	CLuaScriptEnvironment* pEnvironment = NewEnvironment();
	EXPECT_EQ((std::vector<std::string>{"long:4294967295", "int:-1", "int:7"}),
		Recorded("record(ALL_BITS_U) record(ALL_BITS_S) record(SEVEN)", pEnvironment));
	pEnvironment->Destroy();
}

TEST_F(LuaTest, ErrorsAreLoggedWithTheirPlace)
{
	// The chunk name passed to Run ("place.lua") prefixes each logged error. The third row shows
	// that a non-string error object is reported by its type.
	const struct { const char* m_szCode; const char* m_szLog; } rgCases[] = {
		{"local x = = 1", "SCRIPT ERROR: place.lua:1:"},
		{"local a = 1\nlocal b = 2\nerror('boom')", "SCRIPT ERROR: place.lua:3: boom"},
		{"error({})", "SCRIPT ERROR: place.lua:1: (error object is a table value)"},
	};
	for (const auto& test : rgCases)
	{
		bool bResult = true;
		std::string log = CaptureLog([&] { bResult = Run(m_pA, test.m_szCode, "place.lua"); });
		EXPECT_FALSE(bResult) << test.m_szCode;
		EXPECT_NE(std::string::npos, log.find(test.m_szLog)) << log;
	}
	// What ran before the error stays; the state stays usable.
	EXPECT_FALSE(Run(m_pA, "early = 1\nerror('late')"));
	EXPECT_EQ("int:1", Record1("record(early)"));
}

TEST_F(LuaTest, PrintJoinsItsArgumentsWithTabs)
{
	std::string log = CaptureLog([&] { Run(m_pA, "print(1, nil, true) print()"); });
	EXPECT_NE(std::string::npos, log.find("1\tnil\ttrue")) << log;
}

TEST_F(LuaTest, NativesSeeTheResourceWhoseCodeRuns)
{
	// whoAmI reports the resource of the code that is running. callKept runs B's function from
	// inside A, so the name switches to beta for that call and back to alpha afterwards.
	CResource* pAlpha = new CResource(nullptr, "alpha");
	CResource* pBeta = new CResource(nullptr, "beta");
	m_pA->SetResource(pAlpha);
	m_pB->SetResource(pBeta);
	EXPECT_TRUE(Run(m_pB, "keep(function() return whoAmI() end)"));
	EXPECT_EQ((std::vector<std::string>{"string:alpha running", "string:beta running", "string:alpha running"}),
		Recorded("record(whoAmI()) record(callKept()) record(whoAmI())"));
	// Neither resource is marked as running once the scripts have returned.
	EXPECT_FALSE(pAlpha->IsRunningScript());
	EXPECT_FALSE(pBeta->IsRunningScript());
	// The resources are detached from the environments before being released.
	m_pA->SetResource(nullptr);
	m_pB->SetResource(nullptr);
	pAlpha->Release();
	pBeta->Release();
}

TEST_F(LuaTest, NativeFailuresBecomeLuaErrors)
{
	// A null expectation means only the false status is checked, not the message. failSilently
	// fails with an empty message.
	const struct { const char* m_szCall; const char* m_szExpected; } rgCases[] = {
		{"needNumber('x')", "string:Expected integer for argument 1"},
		{"needNumber()", "string:Expected integer for argument 1"},
		{"failSilently()", "string:"},
		{"takeThing(io.stdout)", nullptr},
		{"takeThing({})", nullptr},
		{"game.nothing = 1", "string:test.lua:1: property 'nothing' not found"},
	};
	for (const auto& test : rgCases)
	{
		// An assignment is not an expression that can follow return, so calls containing '=' are
		// wrapped in an immediately called function.
		std::vector<std::string> recorded = Recorded(std::string("local ok, e = pcall(function() return ") +
			(strchr(test.m_szCall, '=') ? std::string("(function() ") + test.m_szCall + " end)()" : test.m_szCall) +
			" end) record(ok) record(e)");
		ASSERT_EQ(2u, recorded.size());
		EXPECT_EQ("bool:false", recorded[0]) << test.m_szCall;
		if (test.m_szExpected)
		{
			EXPECT_EQ(test.m_szExpected, recorded[1]) << test.m_szCall;
		}
	}
	EXPECT_EQ("int:42", Record1("record(needNumber(21))"));
	// Counts the values two() hands back to Lua: 1.
	EXPECT_EQ("int:1", Record1("record(select('#', two()))"));
	EXPECT_EQ("string:int:1 string:a", Record1("record(game.describe(1, 'a'))"));
}

TEST_F(LuaTest, ObjectsAreUserdataOfTheirClass)
{
	// The script sets health to 70 and heal then returns 80. Special objects count as Thing but
	// not the reverse. The fourth and fifth lines check the errors for a readonly property and a
	// missing one, and the sixth checks there is no __gc field and that takeThing accepts the
	// userdata.
	const char* szCode =
		"local t = Thing(50)\n"
		"record(t.health) t.health = 70 record(t:heal())\n"
		"record(t:is_a(Thing)) record(Special(1):is_a(Thing)) record(t:is_a(Special))\n"
		"record(select(2, pcall(function() t.fixed = 1 end)))\n"
		"record(select(2, pcall(function() t.nothing = 1 end)))\n"
		"record(t.__gc == nil) record(takeThing(t))\n"
		"local v = Vec3(4, 5, 6) record(v.x) record(v:is_a(Vec3)) record(v:is_a(Thing))\n";
	EXPECT_EQ((std::vector<std::string>{"int:50", "int:80", "bool:true", "bool:true", "bool:false",
		"string:test.lua:4: property 'fixed' readonly", "string:test.lua:5: property 'nothing' not found",
		"bool:true", "int:80", "double:4", "bool:true", "bool:false"}), Recorded(szCode));
}

TEST_F(LuaTest, TheSameObjectIsTheSameUserdataUntilCollected)
{
	CThing* pThing = new CThing();
	pThing->SetReflectedClass(m_World.m_pThingClass);
	m_World.m_pValue = Strong<CArgument>::Adopt(pThing->CreateArgument());
	// Two fetches of the same object compare equal and index the same table slot, and only one
	// userdata exists for it.
	EXPECT_EQ("bool:true", Record1("local a, b = makeValue(), makeValue() local s = {} s[a] = 1 record(a == b and s[b] == 1)"));
	EXPECT_EQ(1, g_iUserDataCount);
	m_pVM->CollectGarbage();
	// m_pValue still holds the object, so a collection keeps it reachable and its health is
	// unchanged.
	EXPECT_EQ("bool:true", Record1("record(makeValue().health == 100)"));
	// Dropping the engine's hold, then collecting and releasing, must leave no live Things.
	m_World.m_pValue = nullptr;
	m_pVM->CollectGarbage();
	pThing->Release();
	EXPECT_EQ(0, g_iLiveThings);
}

TEST_F(LuaTest, AnObjectDestroyedUnderItsUserdataIsNoLongerReached)
{
	CThing* pThing = new CThing();
	pThing->SetReflectedClass(m_World.m_pThingClass);
	m_World.m_pValue = Strong<CArgument>::Adopt(pThing->CreateArgument());
	// The global held keeps the userdata alive after the object below it is obliterated.
	EXPECT_TRUE(Run(m_pA, "held = makeValue()"));
	m_World.m_pValue = nullptr;
	pThing->Release();
	pThing->Obliterate();
	EXPECT_EQ(0, g_iLiveThings);
	// Both reading a property and passing the userdata to a native fail once the object is gone.
	EXPECT_EQ((std::vector<std::string>{"bool:false", "bool:false"}),
		Recorded("record(pcall(function() return held.health end)) record(pcall(takeThing, held))"));
	// Its slot, given back by a full collection and made again for new
	// objects, never makes the old userdata name one of them.
	m_pVM->CollectGarbage();
	// Four new objects are made after the collection, so any reused slot would be among them; held
	// must still fail while fresh[1] works.
	EXPECT_TRUE(Run(m_pA, "fresh = {} for i = 1, 4 do fresh[i] = Thing(i) end"));
	EXPECT_EQ((std::vector<std::string>{"bool:false", "int:1"}),
		Recorded("record(pcall(function() return held.health end)) record(fresh[1].health)"));
	EXPECT_TRUE(Run(m_pA, "held = nil fresh = nil"));
	m_pVM->CollectGarbage();
}

// Objects a long-running script drops are let go while it still runs, as the
// collector's cycles end: a loop making many never holds them all.
TEST_F(LuaTest, ObjectsDroppedInALongLoopAreReleasedAsItRuns)
{
	// liveThings is sampled every iteration and the peak kept. A peak below 20000 of the 100000
	// made shows dropped objects being let go while the loop runs.
	std::vector<std::string> recorded = Recorded(
		"local most = 0\n"
		"for i = 1, 100000 do local t = Thing(i) if liveThings() > most then most = liveThings() end end\n"
		"record(most < 20000)\n");
	EXPECT_EQ((std::vector<std::string>{"bool:true"}), recorded);
	// After the script ends, one full collection must let go of every Thing it made.
	m_pVM->CollectGarbage();
	EXPECT_EQ(0, g_iLiveThings);
}

TEST_F(LuaTest, FunctionsReturnedToTheEngineKeepTheirResource)
{
	EXPECT_TRUE(Run(m_pA, "keep(function() return function() return 'inner' end end)"));
	CReturnValue outer;
	// The kept function returns an inner function, which reaches the engine as a function argument
	// and can be called on its own.
	ASSERT_TRUE(m_World.m_pKept->Call(nullptr, &outer));
	CFunction* pInner = outer.GetReturnArgument() ? outer.GetReturnArgument()->ToFunction() : nullptr;
	ASSERT_NE(nullptr, pInner);
	CReturnValue inner;
	EXPECT_TRUE(pInner->Call(nullptr, &inner));
	EXPECT_EQ("string:inner", Describe(inner.GetReturnArgument()));
}

// Userdata have no finalizer (the objects are let go once per collection
// cycle), so there is none a script could call by hand either.
TEST_F(LuaTest, ObjectUserdataHaveNoFinaliser)
{
	// Neither class table nor the instance metatable has __gc, and the object still reads
	// normally.
	std::vector<std::string> recorded = Recorded(
		"local t = Thing(5) record(rawget(Thing, '__gc') == nil) record(getmetatable(t).__gc == nil)\n"
		"record(rawget(Vec3, '__gc') == nil) record(t.health)\n");
	EXPECT_EQ((std::vector<std::string>{"bool:true", "bool:true", "bool:true", "int:5"}), recorded);
	m_pVM->CollectGarbage();
	EXPECT_EQ(0, g_iLiveThings);
}

TEST_F(LuaTest, EngineCallsLuaFunctions)
{
	// "x" and 3 are passed from an engine array, and the kept function joins them into "x-3".
	EXPECT_TRUE(Run(m_pA, "keep(function(a, b) return a .. '-' .. tostring(b) end)"));
	ASSERT_TRUE(m_World.m_pKept);
	CArgumentArray arguments;
	arguments.AddString("x");
	arguments.AddNumber((int32)3);
	CReturnValue result;
	EXPECT_TRUE(m_World.m_pKept->Call(&arguments, &result));
	EXPECT_EQ("string:x-3", Describe(result.GetReturnArgument()));

	// A function that fails reports false and logs; the engine goes on.
	EXPECT_TRUE(Run(m_pA, "keep(function() error('handler failed') end)"));
	bool bResult = true;
	// A null result pointer is allowed. The call returns false and the error is logged with its
	// chunk position.
	std::string log = CaptureLog([&] { bResult = m_World.m_pKept->Call(&arguments, nullptr); });
	EXPECT_FALSE(bResult);
	EXPECT_NE(std::string::npos, log.find("SCRIPT ERROR: test.lua:1: handler failed")) << log;

	// Once its environment is gone the function is not run.
	CLuaScriptEnvironment* pEnvironment = NewEnvironment();
	EXPECT_TRUE(Run(pEnvironment, "keep(function() return 1 end)"));
	pEnvironment->Destroy();
	// keep replaced m_pKept with a function from an environment that has since been destroyed, so
	// calling it returns false.
	EXPECT_FALSE(m_World.m_pKept->Call(&arguments, nullptr));
}

// Calls reuse their argument values, but never one a native kept.
TEST_F(LuaTest, ArgumentValuesANativeKeepsStayAsTheyWere)
{
	// Each hold call keeps three values, so one call plus three loop calls gives 12. The later
	// calls and the final record reuse argument values; the checks show the first call's and last
	// call's kept values still hold what was passed.
	ASSERT_TRUE(Run(m_pA, "hold(5, 7.5, 'kept text')\nfor i = 1, 3 do hold(i, i + 0.5, 'other ' .. i) end\nrecord(11, 1.25, 'x')\n"));
	ASSERT_EQ(12u, m_World.m_Held.size());
	int32 iValue = 0;
	ASSERT_TRUE(m_World.m_Held[0]->ToNumber(iValue));
	EXPECT_EQ(5, iValue);
	double dValue = 0;
	ASSERT_TRUE(m_World.m_Held[1]->ToNumber(dValue));
	EXPECT_EQ(7.5, dValue);
	EXPECT_STREQ("kept text", m_World.m_Held[2]->ToString(nullptr));
	// Index 9 is the first value of the fourth call, where i was 3.
	ASSERT_TRUE(m_World.m_Held[9]->ToNumber(iValue));
	EXPECT_EQ(3, iValue);
	EXPECT_STREQ("other 3", m_World.m_Held[11]->ToString(nullptr));
}

namespace
{
	// Backing store for the properties below, shared between the global and game properties. It is
	// reset at the start of the test because its value survives between tests.
	int32 g_iLuaSetting = 3;

	bool NativeGetLuaSetting(CNativeState* pState, int, void*)
	{
		pState->ReturnNumber(g_iLuaSetting);
		return true;
	}

	bool NativeSetLuaSetting(CNativeState* pState, int, void*)
	{
		// Reads argument 0 into the setting and returns its result; a non-integer fails with
		// "Expected integer for argument 1".
		return pState->CheckNumber(0, g_iLuaSetting);
	}
}

// Namespace properties are read and written through their natives; other keys
// are global variables in the global namespace and errors in the others.
TEST_F(LuaTest, NamespacePropertiesGoThroughTheirNatives)
{
	g_iLuaSetting = 3;
	ReflectedNamespace& global = m_pScripting->m_Global;
	global.AddProperty(nullptr, "level", ARGUMENT_INTEGER, NativeGetLuaSetting, NativeSetLuaSetting);
	// A null setter makes the property readonly, so assigning it raises the readonly error.
	global.AddProperty(nullptr, "fixedLevel", ARGUMENT_INTEGER, NativeGetLuaSetting, (NativeFunction)nullptr);
	ReflectedNamespace* pGame = global.AddNamespace("game");
	ASSERT_NE(nullptr, pGame);
	pGame->AddProperty(nullptr, "setting", ARGUMENT_INTEGER, NativeGetLuaSetting, NativeSetLuaSetting);
	pGame->AddProperty(nullptr, "readOnly", ARGUMENT_INTEGER, NativeGetLuaSetting, (NativeFunction)nullptr);
	// Rows two and three show that level and game.setting share one value through the same
	// natives. Reading an unknown key in game gives nil, but writing one raises an error. An
	// unknown global is stored as a variable that is not in the raw _G.
	const struct { const char* m_szCode; const char* m_szExpected; } rgCases[] = {
		{"record(level)", "int:3"},
		{"level = 8 record(game.setting)", "int:8"},
		{"game.setting = 4 record(level)", "int:4"},
		{"record(game.nothing)", "nil"},
		{"record(pcall(function() game.readOnly = 1 end))", "bool:false"},
		{"local ok, e = pcall(function() game.readOnly = 1 end) record(e)", "string:test.lua:1: property 'readOnly' readonly"},
		{"local ok, e = pcall(function() fixedLevel = 1 end) record(e)", "string:test.lua:1: property 'fixedLevel' readonly"},
		{"local ok, e = pcall(function() game.setting = 'x' end) record(e)", "string:Expected integer for argument 1"},
		{"mine = 5 record(rawget(_G, 'mine') == nil and mine == 5)", "bool:true"},
	};
	for (const auto& test : rgCases)
		EXPECT_EQ(test.m_szExpected, Record1(test.m_szCode)) << test.m_szCode;
}
