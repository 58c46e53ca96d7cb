// The Squirrel host: sandboxed resource environments with their own constants,
// values between Squirrel and the engine, natives called from Squirrel,
// engine objects as class instances, and engine calls into Squirrel functions.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include "Engine/TavrinDefines.h"
#include "SquirrelScripting/SqScripting.h"
#include "ScriptHostTest.h"

using namespace Tavrin3D;
using namespace ScriptNatives;

namespace
{
	// Getter for both game.setting and game.readOnly: pSetting is the int32 handed to AddProperty,
	// so the two properties read the same m_iSetting. In the last check of
	// NativeFailuresBecomeSquirrelErrors it reads 3, and reads 9 once a script has written through
	// game.setting.
	bool NativeGetSetting(CNativeState* pState, int, void* pSetting)
	{
		pState->ReturnNumber(*static_cast<int32*>(pSetting));
		return true;
	}

	// The native's result is exactly what CheckNumber returns, with argument 0 read into the
	// registered int32. A non-number argument therefore fails the property write, and the script
	// sees that as an error.
	bool NativeSetSetting(CNativeState* pState, int, void* pSetting)
	{
		return pState->CheckNumber(0, *static_cast<int32*>(pSetting));
	}

	// The clone function registered for Thing at 781. The copy is a fresh Thing whose health is
	// one higher. In ClassesRefuseInheritance… `clone` of Thing(5) records 5 for the original and
	// 6 for the copy, and `c == t` is false because they are two objects.
	bool ThingClone(CNativeState* pState, int, void* pWorld)
	{
		CThing* pThing = ThisThing(pState, pWorld);
		if (!pThing)
			return false;
		CThing* pCopy = NewThing(static_cast<tScriptWorld*>(pWorld), pThing->m_iHealth + 1);
		// The Release drops the count this native got from NewThing. After it, the copy lives only
		// as long as the value ReturnObject gave the script; the check that g_iLiveThings is 0
		// after collection relies on this.
		pState->ReturnObject(pCopy);
		pCopy->Release();
		return true;
	}

	// The tostring function registered for Thing at 782: "Thing " plus the health. For example,
	// Thing(50) with health set to 70 and then healed gives "Thing 80" in
	// ObjectsAreInstancesOfTheirClass.
	bool ThingToString(CNativeState* pState, int, void* pWorld)
	{
		CThing* pThing = ThisThing(pState, pWorld);
		if (!pThing)
			return false;
		// The std::string temporary lives until the end of this full expression. ReturnString
		// therefore has to take the text during the call, not keep the pointer.
		pState->ReturnString(("Thing " + std::to_string(pThing->m_iHealth)).c_str());
		return true;
	}

	// A constructor that hands back a value that is no object.
	bool BrokenConstruct(CNativeState* pState, int, void*)
	{
		// Gives a number where a constructor is expected to give an object. Broken() must then
		// fail with "Class not part of reflection" rather than produce an instance.
		pState->ReturnNumber(1);
		return true;
	}

	// The parameters that ScriptHostTest is instantiated with, so the shared host tests run
	// against the Squirrel VM and its environments.
	struct tSquirrelHost
	{
		using VM = CSqScripting;
		using Environment = CSqScriptEnvironment;
		// The name under which Run's code appears in the logs, as in "test.nut line [1]" in
		// EngineCallsSquirrelFunctions.
		static constexpr const char* s_szFileName = "test.nut";
		// The signature keep is registered with; the hostile tests register keep with the same "c"
		// and read the argument with CheckFunction.
		static constexpr const char* s_szKeepSignature = "c";
		// TheSameObjectIsTheSameInstanceWhileItLives expects this to be 1 after the same Thing was
		// pushed twice, so the count tracks instances, not pushes.
		static int UserDataCount() { return g_iSqUserDataCount; }
	};

	class SquirrelTest : public ScriptHostTest<tSquirrelHost>
	{
	protected:
		// Adds what only this host tests: Thing's clone and tostring, a class whose constructor
		// misbehaves, a namespace with an alias, two properties and three constants.
		void RegisterHostNatives(ReflectedNamespace& global) override
		{
			// Pointing the scripting at m_Defines is what makes ALL_BITS_U, ALL_BITS_S and SEVEN
			// script constants. compilestring code sees them too, as at 977.
			m_pScripting->m_pDefineHandlers = &m_Defines;
			m_World.m_pThingClass->RegisterClone(ThingClone, &m_World);
			m_World.m_pThingClass->RegisterToString(ThingToString, &m_World);
			global.NewClass("Broken", nullptr)->RegisterConstructor("", BrokenConstruct, nullptr);
			ReflectedNamespace* pGame = global.AddNamespace("game");
			// "gta" reaches the same namespace: a value written as game.setting = 9 reads back as
			// gta.setting 9.
			pGame->SetAlias("gta");
			pGame->RegisterFunction("describe", "*", NativeDescribe, nullptr);
			pGame->AddProperty(&m_iSetting, "setting", ARGUMENT_INTEGER, NativeGetSetting, NativeSetSetting);
			// With a null setter, assigning readOnly fails with the same "does not exist" message
			// as a key that names nothing, as the case at 1049 expects.
			pGame->AddProperty(&m_iSetting, "readOnly", ARGUMENT_INTEGER, NativeGetSetting, (NativeFunction)nullptr);
			// 0xFFFFFFFF does not fit an int32, so it arrives as long 4294967295, while -1 stays
			// int.
			m_Defines.Define("ALL_BITS_U", 0xFFFFFFFFu);
			m_Defines.Define("ALL_BITS_S", -1);
			m_Defines.Define("SEVEN", 7);
		}

		// What the code's error message is when run inside try/catch.
		std::string Caught(const std::string& code)
		{
			// A thrown error is recorded instead of failing the run. The result is "string:no
			// error" when the code ran through, or the caught value's description otherwise.
			return Record1("try { " + code + "; record(\"no error\"); } catch (e) { record(e); }");
		}

		CDefineHandlers m_Defines;
		int32 m_iSetting = 3; // the namespace property game.setting
	};
}

TEST_F(SquirrelTest, TheLibraryKeeps64BitIntegersAnd32BitFloats)
{
	// (1 << 40) + 1 is 1099511627777, beyond int32, so it is described as long. _intsize_ 8 and
	// _floatsize_ 4 show 64-bit integers with 32-bit floats.
	EXPECT_EQ((std::vector<std::string>{"int:8", "int:4", "long:1099511627777", "bool:true"}),
		Recorded("record(_intsize_); record(_floatsize_); record((1 << 40) + 1); record(0x7FFFFFFFFFFFFFFF > 0);"));
	// PI prints as 3.14159274 because it is held as a 32-bit float.
	EXPECT_EQ((std::vector<std::string>{"float:3.14159274", "long:2147483647"}), Recorded("record(PI); record(RAND_MAX);"));
}

TEST_F(SquirrelTest, SquirrelValuesBecomeArgumentsOfTheirKind)
{
	// The int/long split follows the cases: 2147483646 and -2147483648 come as int, while
	// 2147483647 and -2147483649 come as long. 0.1 shows the 32-bit float rounding.
	const struct { const char* m_szSquirrel; const char* m_szExpected; } rgCases[] = {
		{"null", "nil"},
		{"true", "bool:true"},
		{"2147483646", "int:2147483646"},
		{"2147483647", "long:2147483647"},
		{"-2147483648", "int:-2147483648"},
		{"-2147483649", "long:-2147483649"},
		{"0.1", "float:0.100000001"},
		{"\"a\\0b\"", "(embedded zero)"},
		{"[1, 2, null, [3]]", "[int:1,int:2,nil,[int:3]]"},
		{"[]", "[]"},
		{"function() {}", "function"},
		{"{a = 1}", "sqref"},
		{"print", "sqref"},
		{"Thing", "sqref"},
		{"newthread(function() {})", "sqref"},
		{"blob(3)", "bytes:0,0,0"},
		{"Thing(5)", "object"},
		{"Vec3(1, 2, 3)", "vec3:1,2,3"},
		{"Thing.instance()", "nil"},
		// Instances of the library's and the script's own classes have no
		// engine form: references, which every typed native refuses.
		{"stdout", "sqref"},
		{"(class {})()", "sqref"},
	};
	for (const auto& test : rgCases)
	{
		std::string expected = test.m_szExpected;
		// The expected text holds a zero byte, so it is built with an explicit length of 10: seven
		// for "string:" plus a, the zero and b.
		if (strcmp(test.m_szSquirrel, "\"a\\0b\"") == 0)
			expected = std::string("string:a\0b", 10);
		EXPECT_EQ(expected, Record1(std::string("record(") + test.m_szSquirrel + ")")) << test.m_szSquirrel;
	}
}

// Calls reuse their argument values, but never one a native kept.
TEST_F(SquirrelTest, ArgumentValuesANativeKeepsStayAsTheyWere)
{
	// hold keeps its argument. The loop then makes nine more calls with ints, floats and strings;
	// if a kept value were reused for them, its description would have changed.
	const struct { const char* m_szSquirrel; const char* m_szExpected; } rgCases[] = {
		{"5", "int:5"},
		{"7.5", "float:7.5"},
		{"\"kept text\"", "string:kept text"},
	};
	for (const auto& test : rgCases)
	{
		m_World.m_Recorded.clear();
		ASSERT_TRUE(Run(m_pA, std::string("hold(") + test.m_szSquirrel + ");\n"
			"for (local i = 0; i < 3; i++) { record(i); record(i + 0.5); record(\"other \" + i); }\n"));
		EXPECT_EQ(test.m_szExpected, Describe(m_World.LastHeld())) << test.m_szSquirrel;
		ASSERT_EQ(9u, m_World.m_Recorded.size());
		// Three records per pass, so indices 6 to 8 come from i = 2: 2, 2 + 0.5 and "other 2".
		EXPECT_EQ("float:2.5", m_World.m_Recorded[7]);
		EXPECT_EQ("string:other 2", m_World.m_Recorded[8]);
	}
}

TEST_F(SquirrelTest, EngineValuesReachSquirrel)
{
	CArgumentArray* pNested = new CArgumentArray();
	pNested->AddNumber((int32)7);
	pNested->AddString("x");
	CArgumentMap* pMap = new CArgumentMap();
	pMap->Set("k", new CArgumentInteger(2));
	pMap->Set("list", pNested);
	CThing* pThing = NewThing(&m_World, 1);
	// Filled inside the block from a kept Squirrel function. Its case expects null: an engine
	// function argument does not arrive as callable.
	CArgumentFunction* pFunction = nullptr;
	{
		EXPECT_TRUE(Run(m_pA, "keep(function() {})"));
		pFunction = new CArgumentFunction(m_World.m_pKept);
	}
	// Each case gives what typeof sees in Squirrel and what comes back. A long 5 fits an int and
	// returns as int:5; the double 0.1 narrows to float; an engine map arrives as a table but
	// returns only as a reference.
	const struct { CArgument* m_pValue; const char* m_szType; const char* m_szBack; } rgCases[] = {
		{new CArgument(), "null", "nil"},
		{new CArgumentBoolean(true), "bool", "bool:true"},
		{new CArgumentInteger(-5), "integer", "int:-5"},
		{new CArgumentLongInteger(-5000000000LL), "integer", "long:-5000000000"},
		{new CArgumentLongInteger(5), "integer", "int:5"},
		{new CArgumentFloat(0.25f), "float", "float:0.25"},
		{new CArgumentDouble(0.1), "float", "float:0.100000001"},
		{new CArgumentString("hi", 2), "string", "string:hi"},
		{new CArgumentBytes("\x01\x02", 2), "blob", "bytes:1,2"},
		{new CArgumentBytes(), "blob", "bytes:"},
		{CArgument::Create(ARGUMENT_UNDEFINED), "null", "nil"},
		{new CArgumentVector3D(CVector3D(1, 2, 3)), "Vec3", "vec3:1,2,3"},
		{pThing->CreateArgument(), "Thing", "object"},
		{pMap, "table", "sqref"},
		{pFunction, "null", "nil"},
	};
	// From here the Thing is held for the loop by the argument made in its case.
	pThing->Release();
	for (const auto& test : rgCases)
	{
		// Adopting replaces the previous case's value, so makeValue always gives the current one.
		m_World.m_pValue = Strong<CArgument>::Adopt(test.m_pValue);
		std::vector<std::string> recorded = Recorded("local v = makeValue(); record(typeof v); record(v);");
		ASSERT_EQ(2u, recorded.size());
		EXPECT_EQ(std::string("string:") + test.m_szType, recorded[0]) << test.m_szBack;
		EXPECT_EQ(test.m_szBack, recorded[1]);
	}
	// A table from the engine is a new table; an array a new array.
	CArgumentMap* pTable = new CArgumentMap();
	pTable->Set("k", new CArgumentInteger(2));
	CArgumentArray* pList = new CArgumentArray();
	pList->AddNumber((int32)7);
	pList->AddString("x");
	pTable->Set("list", pList);
	m_World.m_pValue = Strong<CArgument>::Adopt(pTable);
	EXPECT_EQ((std::vector<std::string>{"int:2", "[int:7,string:x]"}), Recorded("local v = makeValue(); record(v.k); record(v.list);"));
	// A Squirrel reference that comes back is null.
	EXPECT_TRUE(Run(m_pA, "keep(function() { return {a = 1}; })"));
	CReturnValue result;
	ASSERT_TRUE(m_World.m_pKept->Call(nullptr, &result));
	ASSERT_EQ("sqref", Describe(result.GetReturnArgument()));
	m_World.m_pValue = result.GetReturnArgument();
	EXPECT_EQ("string:null", Record1("record(typeof makeValue())"));
}

TEST_F(SquirrelTest, CyclicAndTooDeepArraysAreRefusedWithAnError)
{
	// A self-holding array, a two-array cycle, and a 200-deep chain without a cycle all fail with
	// the same message.
	const char* rgszCases[] = {
		"local a = []; a.append(a); describe(a)",
		"local a = [1]; local b = [a]; a.append(b); describe(b)",
		"local a = []; local c = a; for (local i = 0; i < 200; i++) { local n = []; c.append(n); c = n; } describe(a)",
	};
	for (const char* szCode : rgszCases)
		EXPECT_EQ("string:array is cyclic or nested too deeply", Caught(szCode)) << szCode;
	// An array reached twice without a cycle is fine.
	EXPECT_EQ("string:[[],[]]", Record1("local s = []; record(describe([s, s]));"));
}

// 500 nested engine arrays. The script walks v[0] and counts arrays until a level is empty; 65
// means the push stops after that many levels instead of building all 501.
TEST_F(SquirrelTest, DeeplyNestedEngineValuesArePushedWithoutOverflow)
{
	CArgumentArray* pOuter = new CArgumentArray();
	CArgumentArray* pCurrent = pOuter;
	for (int i = 0; i < 500; i++)
	{
		CArgumentArray* pInner = new CArgumentArray();
		pCurrent->AddAndOwn(pInner);
		pCurrent = pInner;
	}
	m_World.m_pValue = Strong<CArgument>::Adopt(pOuter);
	EXPECT_EQ("int:65", Record1("local v = makeValue(); local n = 0; while (typeof v == \"array\") { n++; v = v.len() ? v[0] : null; } record(n);"));
}

TEST_F(SquirrelTest, SandboxHidesTheFileSystemAndTheProcess)
{
	// Nor standard input: reading it would stall the main loop and take the console's lines.
	const char* rgszAbsent[] = {"getenv", "system", "remove", "rename", "dofile", "loadfile", "writeclosuretofile", "file",
		"stdin"};
	// Each name must be absent from the root table of a resource environment.
	for (const char* szName : rgszAbsent)
		EXPECT_EQ("bool:false", Record1(std::string("record(\"") + szName + "\" in getroottable())")) << szName;
	const char* rgszPresent[] = {"print", "stdout", "stderr", "regexp", "compilestring", "blob", "format",
		"split", "sqrt", "RAND_MAX", "clock", "date", "array", "newthread"};
	for (const char* szName : rgszPresent)
		EXPECT_EQ("bool:true", Record1(std::string("record(\"") + szName + "\" in getroottable())")) << szName;
	// The file class stays reachable through the standard streams, but opens nothing by name.
	EXPECT_EQ("string:files cannot be opened by scripts", Caught("stdout.getclass()(\"sq_sandbox.txt\", \"w\")"));
	EXPECT_EQ("string:files cannot be opened by scripts", Caught("stdout.constructor.call(stdout, \"sq_sandbox.txt\", \"w\")"));
	// The library functions that would leave a thread unusable are tamed: a null
	// root table is refused, and suspend() on a resource's own thread goes on.
	EXPECT_EQ("string:parameter 1 has an invalid type 'null' ; expected: 'table'", Caught("setroottable(null)"));
	// suspend() returns and the script goes on, so both records arrive.
	EXPECT_EQ((std::vector<std::string>{"string:before", "string:after"}),
		Recorded("record(\"before\"); suspend(); record(\"after\");"));
	EXPECT_EQ("bool:true", Record1("record(compilestring(\"return 1\")() == 1);"));
	// A native function handed to newthread is refused instead of being read as a script function.
	EXPECT_EQ("string:newthread expects a script function", Caught("newthread(print)"));
	// newthread with a script function still works: 4 * 2 gives 8.
	EXPECT_EQ("int:8", Record1("local t = newthread(function(a) { return a * 2; }); record(t.call(4));"));
	EXPECT_EQ("bool:true", Record1("record(regexp(\"a+\").match(\"aaa\"))"));
	EXPECT_EQ("string:7", Record1("record(compilestring(\"return SEVEN.tostring()\")())"));
}

TEST_F(SquirrelTest, ResourcesHaveTheirOwnGlobalsAndConstants)
{
	EXPECT_EQ((std::vector<std::string>{"long:4294967295", "int:-1", "int:7"}),
		Recorded("record(ALL_BITS_U); record(ALL_BITS_S); record(SEVEN);"));
	// A constant declared by one script is known to the resource's later scripts only.
	EXPECT_TRUE(Run(m_pA, "const LIMIT = 12; secret <- 5;"));
	EXPECT_EQ((std::vector<std::string>{"int:12", "int:5"}), Recorded("record(LIMIT); record(secret);"));
	// Run against m_pB, which must see neither alpha's constant nor its global.
	EXPECT_EQ((std::vector<std::string>{"bool:false", "bool:false"}),
		Recorded("record(\"LIMIT\" in getconsttable()); record(\"secret\" in getroottable());", m_pB));
	// LIMIT is unknown in beta, so compiling or running the script fails. CaptureLog keeps the
	// expected error out of the test output.
	CaptureLog([&] { EXPECT_FALSE(Run(m_pB, "record(LIMIT);")); });
	// A constant declared by a script that failed later is kept too.
	CaptureLog([&] { EXPECT_FALSE(Run(m_pB, "const LATE = 1; throw \"stop\";")); });
	EXPECT_EQ((std::vector<std::string>{"int:1"}), Recorded("record(LATE);", m_pB));
	// Assigning a global that was never declared fails as in plain Squirrel.
	CaptureLog([&] { EXPECT_FALSE(Run(m_pA, "undeclared = 1;")); });
}

TEST_F(SquirrelTest, ErrorsAreLoggedWithTheirPlace)
{
	// Per case, texts the log must and must not hold. A compile error has Ln/Col and no stack
	// dump; a thrown table gives a stack dump but no "sqvm:" line; a native failure inside f shows
	// both frames.
	const struct { const char* m_szCode; std::vector<const char*> m_Present; std::vector<const char*> m_Absent; } rgCases[] = {
		{"local x = = 1;", {"sqvm: 'place.nut' (Ln:1 Col:"}, {"Stack Dump:"}},
		{"local a = 1;\nlocal b = 2;\nthrow \"boom\";", {"sqvm: boom.", "Stack Dump:", "place.nut line [3]"}, {}},
		{"throw {};", {"Stack Dump:", "place.nut line [1]"}, {"sqvm:"}},
		{"function f() { needNumber(\"x\"); }\nf();", {"sqvm: Expected integer for argument 1.", "[1]: function [f()] place.nut line [1]",
			"[2]: function [main()] place.nut line [2]"}, {}},
	};
	for (const auto& test : rgCases)
	{
		bool bResult = true;
		std::string log = CaptureLog([&] { bResult = Run(m_pA, test.m_szCode, "place.nut"); });
		EXPECT_FALSE(bResult) << test.m_szCode;
		for (const char* szPart : test.m_Present)
			EXPECT_NE(std::string::npos, log.find(szPart)) << szPart << "\n" << log;
		for (const char* szPart : test.m_Absent)
			EXPECT_EQ(std::string::npos, log.find(szPart)) << szPart << "\n" << log;
	}
	// What ran before the error stays; the environment stays usable.
	CaptureLog([&] { EXPECT_FALSE(Run(m_pA, "early <- 1;\nthrow \"late\";")); });
	EXPECT_EQ("int:1", Record1("record(early)"));
}

TEST_F(SquirrelTest, PrintIsCutAt4095Characters)
{
	// The second print gets 5000 y's followed by END, so it must be cut.
	std::string log = CaptureLog([&] { Run(m_pA, "print(format(\"%s|\", \"x\".tostring()));local s = \"\"; for (local i = 0; i < 5000; i++) s += \"y\"; print(s + \"END\");"); });
	EXPECT_NE(std::string::npos, log.find("x|")) << log.substr(0, 200);
	// Exactly 4095 y's reach the log, no 4096th, and never the END that follows them.
	EXPECT_NE(std::string::npos, log.find(std::string(4095, 'y')));
	EXPECT_EQ(std::string::npos, log.find(std::string(4096, 'y')));
	EXPECT_EQ(std::string::npos, log.find("END"));
}

TEST_F(SquirrelTest, NativesSeeTheResourceWhoseCodeRuns)
{
	CResource* pAlpha = new CResource(nullptr, "alpha");
	CResource* pBeta = new CResource(nullptr, "beta");
	m_pA->SetResource(pAlpha);
	m_pB->SetResource(pBeta);
	EXPECT_TRUE(Run(m_pB, "keep(function() { return whoAmI(); })"));
	// callKept runs beta's function from alpha's code. whoAmI inside it reports beta, and alpha's
	// next call reports alpha again.
	EXPECT_EQ((std::vector<std::string>{"string:alpha running", "string:beta running", "string:alpha running"}),
		Recorded("record(whoAmI()); record(callKept()); record(whoAmI());"));
	// Once every call has returned, neither resource is marked as running a script.
	EXPECT_FALSE(pAlpha->IsRunningScript());
	EXPECT_FALSE(pBeta->IsRunningScript());
	// The environments let go of the resources before the test's own Release, so the resources are
	// not left attached to the environments.
	m_pA->SetResource(nullptr);
	m_pB->SetResource(nullptr);
	pAlpha->Release();
	pBeta->Release();
}

TEST_F(SquirrelTest, NativeFailuresBecomeSquirrelErrors)
{
	// A null expectation only requires some error: the text for takeThing({}) is left unchecked.
	// failSilently fails with an empty message.
	const struct { const char* m_szCode; const char* m_szExpected; } rgCases[] = {
		{"needNumber(\"x\")", "string:Expected integer for argument 1"},
		{"needNumber()", "string:Expected integer for argument 1"},
		{"failSilently()", "string:"},
		{"takeThing(stdout)", "string:Expected Thing for argument 1"},
		{"takeThing({})", nullptr},
		{"game.nothing = 1", "string:the index 'nothing' does not exist"},
		{"game.readOnly = 1", "string:the index 'readOnly' does not exist"},
		{"local x = game.nothing", "string:the index 'nothing' does not exist"},
		{"Thing.heal.call({})", "string:the object is not a class instance"},
	};
	for (const auto& test : rgCases)
	{
		std::string caught = Caught(test.m_szCode);
		EXPECT_NE("string:no error", caught) << test.m_szCode;
		if (test.m_szExpected)
		{
			EXPECT_EQ(test.m_szExpected, caught) << test.m_szCode;
		}
	}
	EXPECT_EQ((std::vector<std::string>{"int:42", "int:1", "string:int:1 string:a", "string:int:1", "int:3", "int:9"}),
		Recorded("record(needNumber(21)); record(two()); record(game.describe(1, \"a\")); record(gta.describe(1));"
			" record(game.setting); game.setting = 9; record(gta.setting);"));
}

TEST_F(SquirrelTest, ObjectsAreInstancesOfTheirClass)
{
	// Special(1) is a Thing but t is not a Special. Health 50, set to 70 and healed, is 80 in
	// health, tostring and takeThing alike. Writing fixed fails like a missing key.
	const char* szCode =
		"local t = Thing(50);\n"
		"record(t.health); t.health = 70; record(t.heal());\n"
		"record(t instanceof Thing); record(Special(1) instanceof Thing); record(t instanceof Special);\n"
		"record(typeof t); record(typeof Special(2)); record(t.tostring()); record(takeThing(t));\n"
		"try { t.fixed = 1; } catch (e) { record(e); }\n"
		"try { t.nothing = 1; } catch (e) { record(e); }\n"
		"try { local n = t.nothing; } catch (e) { record(e); }\n"
		"local v = Vec3(4, 5, 6); record(v.x); record(typeof v);\n";
	EXPECT_EQ((std::vector<std::string>{"int:50", "int:80", "bool:true", "bool:true", "bool:false", "string:Thing",
		"string:Special", "string:Thing 80", "int:80", "string:the index 'fixed' does not exist",
		"string:the index 'nothing' does not exist", "string:the index 'nothing' does not exist", "float:4", "string:Vec3"}),
		Recorded(szCode));
}

TEST_F(SquirrelTest, ClassesRefuseInheritanceAndCloneOnlyThroughTheirCloneFunction)
{
	// Neither deriving from an engine class nor cloning Vec3, which registers no clone function,
	// is allowed.
	EXPECT_EQ("string:this class cannot be inherited", Caught("class Mine extends Thing {}"));
	EXPECT_EQ("string:instances of this class cannot be cloned", Caught("local c = clone Vec3(1, 2, 3)"));
	EXPECT_EQ((std::vector<std::string>{"int:5", "int:6", "bool:false", "string:Thing"}),
		Recorded("local t = Thing(5); local c = clone t; record(t.health); record(c.health); record(c == t); record(typeof c);"));
	EXPECT_EQ("string:Class not part of reflection", Caught("Broken()"));
	// An instance constructed again lets go of its first object.
	EXPECT_EQ((std::vector<std::string>{"int:9", "int:1"}),
		Recorded("local t = Thing(1); t.constructor(9); record(t.health); record(liveThings());"));
	// After collection, every Thing the scripts made is gone.
	m_pVM->CollectGarbage();
	EXPECT_EQ(0, g_iLiveThings);
}

TEST_F(SquirrelTest, TheSameObjectIsTheSameInstanceWhileItLives)
{
	CThing* pThing = NewThing(&m_World, 100);
	m_World.m_pValue = Strong<CArgument>::Adopt(pThing->CreateArgument());
	// Two pushes of one object give one instance: equal, and usable as the same table key.
	EXPECT_EQ("bool:true", Record1("local a = makeValue(); local b = makeValue(); local s = {}; s[a] <- 1; record(a == b && s[b] == 1);"));
	EXPECT_EQ(1, g_iSqUserDataCount);
	// Two counts in all: the test's own pointer and the argument in m_pValue; no count is left
	// from the two pushes.
	EXPECT_EQ(1, pThing->GetRefCount() - 1);   // the argument holds one count, nothing else is left
	EXPECT_EQ("bool:true", Record1("held <- makeValue(); record(held.health == 100);"));
	// The global held adds the third count. Setting it to null drops it at once, without a
	// collection, as 1116 expects.
	EXPECT_EQ(3, pThing->GetRefCount());
	EXPECT_EQ("bool:true", Record1("record(makeValue() == held);"));
	EXPECT_TRUE(Run(m_pA, "held = null;"));
	EXPECT_EQ(2, pThing->GetRefCount());
	m_World.m_pValue = nullptr;
	pThing->Release();
	EXPECT_EQ(0, g_iLiveThings);
}

TEST_F(SquirrelTest, AnObjectDestroyedUnderItsInstanceIsNoLongerReached)
{
	CThing* pThing = NewThing(&m_World, 100);
	m_World.m_pValue = Strong<CArgument>::Adopt(pThing->CreateArgument());
	EXPECT_TRUE(Run(m_pA, "held <- makeValue();"));
	m_World.m_pValue = nullptr;
	pThing->Release();
	// The object is gone while the script still holds its instance. A property read fails as "No
	// thing", a typed native refuses it, and the instance itself records as nil.
	pThing->Obliterate();
	EXPECT_EQ(0, g_iLiveThings);
	EXPECT_EQ((std::vector<std::string>{"string:No thing", "string:Expected Thing for argument 1", "nil"}),
		Recorded("try { record(held.health); } catch (e) { record(e); }\n"
			"try { record(takeThing(held)); } catch (e) { record(e); }\nrecord(held);"));
	EXPECT_TRUE(Run(m_pA, "held = null;"));
}

TEST_F(SquirrelTest, EngineCallsSquirrelFunctions)
{
	EXPECT_TRUE(Run(m_pA, "keep(function(a, b) { return a + \"-\" + b; })"));
	ASSERT_TRUE(m_World.m_pKept);
	CArgumentArray arguments;
	arguments.AddString("x");
	arguments.AddNumber((int32)3);
	CReturnValue result;
	// The engine's "x" and 3 come in as a and b, giving "x-3".
	EXPECT_TRUE(m_World.m_pKept->Call(&arguments, &result));
	EXPECT_EQ("string:x-3", Describe(result.GetReturnArgument()));

	// A function uses the constants of its resource.
	EXPECT_TRUE(Run(m_pA, "const MINE = 4; keep(function() { return compilestring(\"return MINE\")(); })"));
	CReturnValue constant;
	EXPECT_TRUE(m_World.m_pKept->Call(nullptr, &constant));
	EXPECT_EQ("int:4", Describe(constant.GetReturnArgument()));

	// A function that fails reports false and logs; the engine goes on.
	EXPECT_TRUE(Run(m_pA, "keep(function(a, b) { throw \"handler failed\"; })"));
	bool bResult = true;
	// The failure is logged with its message and place, and the call reports false.
	std::string log = CaptureLog([&] { bResult = m_World.m_pKept->Call(&arguments, nullptr); });
	EXPECT_FALSE(bResult);
	EXPECT_NE(std::string::npos, log.find("sqvm: handler failed.")) << log;
	EXPECT_NE(std::string::npos, log.find("test.nut line [1]")) << log;

	// Once its environment is gone the function is not run.
	CSqScriptEnvironment* pEnvironment = NewEnvironment();
	EXPECT_TRUE(Run(pEnvironment, "keep(function() { return 1; })"));
	// After Destroy, the kept function refuses to run and leaves its reason in g_szError.
	pEnvironment->Destroy();
	EXPECT_FALSE(m_World.m_pKept->Call(&arguments, nullptr));
	EXPECT_STREQ("The function's resource is no longer running", g_szError);
}

// A function the engine calls with three arguments gets as many as it
// declares, the first ones first, and null (or its defaults) for the rest, as
// in Lua and JavaScript; one that takes any number gets them all.
TEST_F(SquirrelTest, EngineCallsFitTheParametersAFunctionDeclares)
{
	const struct { const char* m_szFunction; const char* m_szRecorded; } rgCases[] = {
		{"function() { record(\"none\"); }", "string:none"},
		{"function(a) { record(a); }", "string:x"},
		{"function(a, b) { record(a + \" \" + b); }", "string:x 2"},
		{"function(a, b, c) { record(a + \" \" + b + \" \" + c); }", "string:x 2 true"},
		{"function(a, b, c, d, e) { record(a + \" \" + b + \" \" + c + \" \" + typeof d + \" \" + typeof e); }",
			"string:x 2 true null null"},
		{"function(a, b, c, d = 4, e = 5) { record(a + \" \" + d + \" \" + e); }", "string:x 4 5"},
		{"function(a, b = 9) { record(a + \" \" + b); }", "string:x 2"},
		{"function(a, ...) { record(a + \" \" + vargv.len() + \" \" + vargv[1]); }", "string:x 2 true"},
		{"function(a, b, c, d, ...) { record(a + \" \" + typeof d + \" \" + vargv.len()); }", "string:x null 0"},
	};
	// Three arguments for every case: "x", 2 and true.
	CArgumentArray arguments;
	arguments.AddString("x");
	arguments.AddNumber((int32)2);
	arguments.AddBoolean(true);
	for (const auto& c : rgCases)
	{
		m_World.m_Recorded.clear();
		ASSERT_TRUE(Run(m_pA, std::string("keep(") + c.m_szFunction + ")")) << c.m_szFunction;
		// The log is captured so a failing function's output shows up only with the mismatch.
		std::string log = CaptureLog([&] { EXPECT_TRUE(m_World.m_pKept->Call(&arguments, nullptr)) << c.m_szFunction; });
		EXPECT_EQ(std::vector<std::string>{c.m_szRecorded}, m_World.m_Recorded) << c.m_szFunction << "\n" << log;
	}
}

TEST_F(SquirrelTest, FunctionsReturnedToTheEngineKeepTheirResource)
{
	EXPECT_TRUE(Run(m_pA, "keep(function() { return function() { return \"inner\"; }; })"));
	CReturnValue outer;
	ASSERT_TRUE(m_World.m_pKept->Call(nullptr, &outer));
	// The returned function comes back as an engine function and can be called on its own, outside
	// the outer call.
	CFunction* pInner = outer.GetReturnArgument() ? outer.GetReturnArgument()->ToFunction() : nullptr;
	ASSERT_NE(nullptr, pInner);
	CReturnValue inner;
	EXPECT_TRUE(pInner->Call(nullptr, &inner));
	EXPECT_EQ("string:inner", Describe(inner.GetReturnArgument()));
}

TEST_F(SquirrelTest, AVMClosedBeforeItsObjectsLetsThemGo)
{
	CThing* pThing = NewThing(&m_World, 1);
	m_World.m_pValue = Strong<CArgument>::Adopt(pThing->CreateArgument());
	EXPECT_TRUE(Run(m_pA, "held <- makeValue(); keep(function() { return held; });"));
	m_World.m_pValue = nullptr;
	CFunction* pKept = m_World.m_pKept;
	// The extra count keeps the function alive after m_World lets it go, so it is still there once
	// its VM is gone.
	pKept->AddRef();
	m_World.m_pKept = nullptr;
	m_pA->Destroy();
	m_pB->Destroy();
	m_pA = m_pB = nullptr;
	// Deleting the scripting closes the VM. The new one gives TearDown something to delete.
	delete m_pScripting;
	m_pScripting = new CScripting();
	// The function outlived its VM: calling or dropping it is safe.
	EXPECT_FALSE(pKept->Call(nullptr, nullptr));
	pKept->Release();
	// Only the test's own count is left: closing the VM let go of the instance that held kept.
	EXPECT_EQ(1, pThing->GetRefCount());
	pThing->Release();
}
