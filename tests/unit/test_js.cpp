// The JavaScript host: resource environments with their own globals, values
// between JavaScript and the engine, natives called from JavaScript, engine
// objects as unique JavaScript objects, and engine calls into JavaScript functions.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include "Engine/TavrinDefines.h"
#include "JSScripting/JSScripting.h"
#include "ScriptHostTest.h"

using namespace Tavrin3D;
using namespace ScriptNatives;

namespace
{
	// Traits that hand ScriptHostTest the JavaScript VM and environment types, the file name
	// scripts run under, a keep signature and the user-data counter kept on CJSReferenceable.
	// Every test below runs through this struct.
	struct tJSHost
	{
		using VM = CJSScripting;
		using Environment = CJSScriptEnvironment;
		// Errors report this name, so the handler failure in EngineCallsJavaScriptFunctions is
		// expected at "File: test.js Line: 2".
		static constexpr const char* s_szFileName = "test.js";
		static constexpr const char* s_szKeepSignature = "f";
		static int UserDataCount() { return CJSReferenceable::m_iUserDataCount; }
	};

	// Fixture that adds, on top of what ScriptHostTest registers, the constants, natives,
	// properties and namespace that only these JavaScript tests use.
	class JSTest : public ScriptHostTest<tJSHost>
	{
	protected:
		// Each registration here is checked by a test further down: the two constants by
		// ConstantsAreReadOnlyGlobals; threeArgs, NoConstructor and the g alias by
		// NativeFailuresAndMisuseBecomeExceptions; the y and z properties by
		// ObjectsAreUniqueJavaScriptObjectsOfTheirClass.
		void RegisterHostNatives(ReflectedNamespace& global) override
		{
			// 0xFFFFFFFF does not fit an int32, so scripts read it as the double 4.29497e+09,
			// while ALL_BITS_S stays the int -1.
			m_Defines.Define("ALL_BITS_U", 0xFFFFFFFFu);
			m_Defines.Define("ALL_BITS_S", -1);
			// The constants reach scripts as globals through this handler set, which the fixture
			// owns as a member.
			m_pScripting->m_pDefineHandlers = &m_Defines;
			// The signature "iic|s" has three entries before the bar, and scripts see
			// threeArgs.length as 3.
			global.RegisterFunction("threeArgs", "iic|s", NativeRecord, &m_World);
			// Vec3Get<1> and Vec3Get<2> read the y and z components; no setter is given. A
			// subclass of Vec3 built with (7, 8, 9) reads m.y as 8.
			m_World.m_pVec3Class->AddProperty(&m_World, "y", ARGUMENT_FLOAT, Vec3Get<1>, (NativeFunction)nullptr);
			m_World.m_pVec3Class->AddProperty(&m_World, "z", ARGUMENT_FLOAT, Vec3Get<2>, (NativeFunction)nullptr);
			// A class with a null constructor makes `new NoConstructor()` throw "Illegal
			// constructor.".
			global.NewClass("NoConstructor", nullptr);
			ReflectedNamespace* pGame = global.AddNamespace("game");
			// The alias makes `g` and `game` the same object in scripts.
			pGame->SetAlias("g");
			pGame->RegisterFunction("record", "*", NativeRecord, &m_World);
		}

		CDefineHandlers m_Defines;
	};
}

// Each JavaScript expression is handed to record, and the description record stores is compared.
// 2147483647 is the largest int32, so one more becomes a double. A whole number held as a double,
// such as a Float64Array element or the sum 100000 × 0.5 = 50000, still comes as an int. -0 stays
// a double because an int would lose its sign. Symbols, BigInts and objects that merely inherit
// from a class prototype come as undefined. Plain objects, including ones with a null prototype,
// come as jsvalue.
TEST_F(JSTest, JavaScriptValuesBecomeArgumentsOfTheirKind)
{
	const struct { const char* m_szJS; const char* m_szExpected; } rgCases[] = {
		{"undefined", "undefined"},
		{"null", "nil"},
		{"true", "bool:true"},
		{"2147483647", "int:2147483647"},
		{"2147483648", "double:2.14748e+09"},
		{"1.5", "double:1.5"},
		// Whole numbers held as doubles are int32 values all the same; -0 is not one.
		{"new Float64Array([3])[0]", "int:3"},
		{"(function() { var s = 0; for (var i = 0; i < 100000; i++) s += 0.5; return s; })()", "int:50000"},
		{"new Float64Array([-2147483648])[0]", "int:-2147483648"},
		{"new Float64Array([2147483648])[0]", "double:2.14748e+09"},
		{"-0", "double:-0"},
		{"'h\\u00e9'", "string:h\xC3\xA9"},
		{"Symbol('s')", "undefined"},
		{"9007199254740993n", "undefined"},
		{"function() {}", "function"},
		{"({a: 1})", "jsvalue"},
		{"[1, 'a']", "[int:1,string:a]"},
		{"[[1], []]", "[[int:1],[]]"},
		{"new Uint8Array([1, 2, 255]).buffer", "bytes:1,2,255"},
		{"new Vec3(1, 2, 3)", "vec3:1,2,3"},
		{"new Thing(5)", "object"},
		{"Thing.prototype", "undefined"},
		{"Object.create(Thing.prototype)", "undefined"},
		{"Object.create(Object.create(Vec3.prototype))", "undefined"},
		{"Object.create(null)", "jsvalue"},
	};
	// The failure message names the expression so the failing case can be found in the table.
	for (const auto& test : rgCases)
		EXPECT_EQ(test.m_szExpected, Record1(std::string("record(") + test.m_szJS + ")")) << test.m_szJS;
	// A string with a zero inside keeps its whole length.
	EXPECT_EQ(std::string("string:a\0b", 10), Record1("record('a\\0b')"));
}

// Calls reuse their argument values, but never one a native kept.
TEST_F(JSTest, ArgumentValuesANativeKeepsStayAsTheyWere)
{
	// Each value is held by a native, and then twelve more calls run. The held value must still
	// describe as it did when it was kept.
	const struct { const char* m_szJS; const char* m_szExpected; } rgCases[] = {
		{"5", "int:5"},
		{"7.5", "double:7.5"},
		{"'kept text'", "string:kept text"},
		{"'k\\u00e9pt'", "string:k\xC3\xA9pt"},
	};
	for (const auto& test : rgCases)
	{
		// Cleared each round so that the twelve records counted below belong to this case alone.
		m_World.m_Recorded.clear();
		// Three loop rounds of four record calls make the 12 records: for i, i + 0.5, 'other ' + i
		// and 'é' + i.
		ASSERT_TRUE(Run(m_pA, std::string("hold(") + test.m_szJS + ");\n"
			"for (var i = 0; i < 3; i++) { record(i); record(i + 0.5); record('other ' + i); record('\\u00e9' + i); }\n"));
		EXPECT_EQ(test.m_szExpected, Describe(m_World.LastHeld())) << test.m_szJS;
		ASSERT_EQ(12u, m_World.m_Recorded.size());
		// Index 9 is round 2's second call, so 2 + 0.5 = 2.5.
		EXPECT_EQ("double:2.5", m_World.m_Recorded[9]);
		// Index 11 is round 2's fourth call, 'é' + 2, which gives the UTF-8 bytes of é followed by
		// "2".
		EXPECT_EQ("string:\xC3\xA9" "2", m_World.m_Recorded[11]);
	}
}

// Each engine value is returned by makeValue. The script records its typeof and then the value
// itself, so each case checks both the JavaScript kind and the description after the round trip.
TEST_F(JSTest, EngineValuesReachJavaScriptAndComeBack)
{
	// The nested array, the map and the array holding a matrix need building before the table.
	// Adopt below takes each raw pointer from the table.
	CArgumentArray* pNested = new CArgumentArray();
	pNested->AddNumber((int32)7);
	pNested->AddString("x");
	CArgumentMap* pMap = new CArgumentMap();
	pMap->Set("k", new CArgumentInteger(2));
	CArgumentArray* pWithMatrix = new CArgumentArray();
	pWithMatrix->AddAndOwn(new CArgumentMatrix4x4());
	// Long integers always arrive as numbers and come back as doubles, even 1 << 40 =
	// 1099511627776. A bare CArgument is typeof object and comes back as nil. The map comes back
	// as jsvalue.
	const struct { CArgument* m_pValue; const char* m_szType; const char* m_szBack; } rgCases[] = {
		{new CArgument(), "object", "nil"},
		{new CArgumentBoolean(true), "boolean", "bool:true"},
		{new CArgumentInteger(-5), "number", "int:-5"},
		{new CArgumentLongInteger(-5000000000LL), "number", "double:-5e+09"},
		{new CArgumentLongInteger(INT64_MAX), "number", "double:9.22337e+18"},
		{new CArgumentLongInteger(1LL << 40), "number", "double:1.09951e+12"},
		{new CArgumentFloat(0.25f), "number", "double:0.25"},
		{new CArgumentString("hi"), "string", "string:hi"},
		{CArgument::Create(ARGUMENT_UNDEFINED), "undefined", "undefined"},
		{new CArgumentVector3D(CVector3D(1, 2, 3)), "object", "vec3:1,2,3"},
		{pNested, "object", "[int:7,string:x]"},
		{pWithMatrix, "object", "[undefined]"},
		{new CArgumentBytes("\x01\x02", 2), "object", "bytes:1,2"},
		{pMap, "object", "jsvalue"},
	};
	for (const auto& test : rgCases)
	{
		// Each round gives makeValue a new value to return.
		m_World.m_pValue = Strong<CArgument>::Adopt(test.m_pValue);
		std::vector<std::string> recorded = Recorded("var v = makeValue(); record(typeof v); record(v);");
		ASSERT_EQ(2u, recorded.size());
		EXPECT_EQ(std::string("string:") + test.m_szType, recorded[0]) << test.m_szBack;
		EXPECT_EQ(test.m_szBack, recorded[1]);
	}
	// The map's key reaches JavaScript as the property k, which holds the integer 2.
	EXPECT_EQ("int:2", Record1("record(makeValue().k)"));
	// Index 1 of a vector reads y; a matrix result needs the Matrix4x4 class (none here).
	m_World.m_pValue = Strong<CArgument>::Adopt(new CArgumentVector3D(CVector3D(1, 2, 3)));
	EXPECT_EQ("int:2", Record1("record(makeValue()[1])"));
	m_World.m_pValue = Strong<CArgument>::Adopt(new CArgumentMatrix4x4());
	EXPECT_EQ("undefined", Record1("record(makeValue())"));
}

// Each case runs inside try, and only the caught message is recorded. A substring of the expected
// error is enough to pass.
TEST_F(JSTest, CyclicDeepAndHugeArraysAreRefusedWithAnError)
{
	// The second case nests 200 arrays, past the depth limit. 4294967295 is the largest length an
	// array can have.
	const struct { const char* m_szCode; const char* m_szError; } rgCases[] = {
		{"var a = []; a.push(a); record(a);", "array is cyclic or nested too deeply"},
		{"var a = [], c = a; for (var i = 0; i < 200; i++) { var n = []; c.push(n); c = n; } record(a);", "array is cyclic or nested too deeply"},
		{"var a = []; a.length = 4294967295; record(a);", "array is too long"},
	};
	for (const auto& test : rgCases)
	{
		std::string code = std::string("try { ") + test.m_szCode + " } catch (e) { record(String(e.message)); }";
		std::vector<std::string> recorded = Recorded(code);
		ASSERT_EQ(1u, recorded.size()) << test.m_szCode;
		EXPECT_NE(std::string::npos, recorded[0].find(test.m_szError)) << recorded[0];
	}
	// An array reached twice without a cycle is fine.
	EXPECT_EQ("[[],[]]", Record1("var s = []; record([s, s]);"));

	// Engine values nested beyond the limit are cut.
	CArgumentArray* pOuter = new CArgumentArray();
	// Builds a chain of 500 engine arrays, each owned by the one around it.
	CArgumentArray* pCurrent = pOuter;
	for (int i = 0; i < 500; i++)
	{
		CArgumentArray* pInner = new CArgumentArray();
		pCurrent->AddAndOwn(pInner);
		pCurrent = pInner;
	}
	m_World.m_pValue = Strong<CArgument>::Adopt(pOuter);
	// The script counts arrays until it meets a non-array. Reading 64 shows that deeper levels are
	// cut off.
	EXPECT_EQ("int:64", Record1("var v = makeValue(), n = 0; while (Array.isArray(v)) { n++; v = v[0]; } record(n);"));
}

// What resource A sets must not be seen by resource B.
TEST_F(JSTest, EnvironmentsHaveTheirOwnGlobals)
{
	// `global.secret === secret` being true shows that `global` names the environment's own global
	// object.
	EXPECT_EQ((std::vector<std::string>{"bool:true", "int:5"}),
		Recorded("var secret = 5; Array.prototype.evil = 1; record(global.secret === secret); record(secret);"));
	EXPECT_EQ((std::vector<std::string>{"string:undefined", "string:undefined"}),
		Recorded("record(typeof secret); record(typeof [].evil);", m_pB));
	// The shared classes cannot be changed by one resource for the others.
	EXPECT_TRUE(Run(m_pA, "try { Thing.prototype.heal = null; } catch (e) {} try { Thing.extra = 1; } catch (e) {}"
		" try { Object.getPrototypeOf(Thing.prototype).evil = 1; } catch (e) {}"));
	// B still sees heal as a function, and neither the added static nor the prototype member that
	// A tried to add.
	EXPECT_EQ((std::vector<std::string>{"string:function", "string:undefined", "string:undefined"}),
		Recorded("record(typeof new Thing().heal); record(typeof Thing.extra); record(typeof new Thing().evil);", m_pB));
	// No host beyond the language: nothing reads files, loads code or leaves the process.
	EXPECT_EQ("string:undefined undefined undefined undefined function function",
		Record1("record([typeof require, typeof load, typeof quit, typeof os, typeof collectGarbage, typeof Reflect.parse].join(' '));"));
}

TEST_F(JSTest, ConstantsAreReadOnlyGlobals)
{
	// In sloppy code the assignment to ALL_BITS_S is dropped quietly, so it still reads -1. An
	// ordinary global still works.
	EXPECT_EQ((std::vector<std::string>{"double:4.29497e+09", "int:-1", "int:-1", "bool:true"}),
		Recorded("record(ALL_BITS_U); record(ALL_BITS_S); ALL_BITS_S = 3; record(ALL_BITS_S);"
			" var mine = 1; record(mine === 1);"));
	// Strict code gets a TypeError for the same assignment.
	EXPECT_EQ("string:TypeError", Record1("(function() { 'use strict'; try { ALL_BITS_S = 3; } catch (e) { record(e.name); } })();"));
}

TEST_F(JSTest, ErrorsAreLoggedWithTheirPlace)
{
	// Each script runs under the name place.js, and the log must hold both the error text and its
	// file and line. Throwing a bare object logs "[object Object]".
	const struct { const char* m_szCode; const char* m_szLog; const char* m_szPlace; } rgCases[] = {
		{"var x = = 1;", "SyntaxError", "File: place.js Line: 1"},
		{"var a = 1;\nvar b = 2;\nthrow new Error('boom');", "Error: boom", "File: place.js Line: 3"},
		{"null.x;", "TypeError", "File: place.js Line: 1"},
		{"throw {};", "[object Object]", "File: place.js Line: 1"},
	};
	for (const auto& test : rgCases)
	{
		bool bResult = true;
		std::string log = CaptureLog([&] { bResult = Run(m_pA, test.m_szCode, "place.js"); });
		EXPECT_FALSE(bResult) << test.m_szCode;
		EXPECT_NE(std::string::npos, log.find(test.m_szLog)) << log;
		EXPECT_NE(std::string::npos, log.find(test.m_szPlace)) << log;
	}
	// A throw fails the run, yet statements before it have already taken effect: early stays 1.
	EXPECT_FALSE(Run(m_pA, "var early = 1;\nthrow 'late';"));
	EXPECT_EQ("int:1", Record1("record(early)"));
}

TEST_F(JSTest, ConsoleWritesItsFirstArgument)
{
	// console.log writes only its first argument, and a call with none writes "undefined".
	// console.assert writes its message only when the condition is false.
	std::string log = CaptureLog([&] {
		EXPECT_TRUE(Run(m_pA, "console.log('alpha', 'beta'); console.log(); console.info('inf');"
			" console.assert(0, 'assert message'); console.assert(1, 'never');"));
	});
	EXPECT_NE(std::string::npos, log.find("alpha")) << log;
	EXPECT_EQ(std::string::npos, log.find("beta")) << log;
	EXPECT_NE(std::string::npos, log.find("undefined")) << log;
	EXPECT_NE(std::string::npos, log.find("inf")) << log;
	EXPECT_NE(std::string::npos, log.find("assert message")) << log;
	EXPECT_EQ(std::string::npos, log.find("never")) << log;
	// The message is converted even when the condition holds.
	EXPECT_EQ("string:thrown", Record1("try { console.assert(true, { toString() { throw 'thrown'; } }); } catch (e) { record(e); }"));
	// The object's shape: its members in order, their lengths, info being log itself.
	EXPECT_EQ("string:assert/2,log/1,info/1,warn/1,error/1", Record1("record(Object.getOwnPropertyNames(console)"
		".map(function(n) { return n + '/' + console[n].length; }).join());"));
	// info is the very function log is, not a copy.
	EXPECT_EQ("bool:true", Record1("record(console.info === console.log);"));
}

TEST_F(JSTest, PromisesRunAtOnceAndRejectionsAreReported)
{
	// The then callback is recorded before 'after', so promise jobs run before control returns to
	// the script.
	EXPECT_EQ((std::vector<std::string>{"string:job", "string:after"}),
		Recorded("Promise.resolve().then(function() { record('job'); }); record('after');"));
	std::string log = CaptureLog([&] {
		EXPECT_TRUE(Run(m_pA, "var p = Promise.reject(new Error('nobody listens')); p.catch(function() {});"));
	});
	// The rejection message must appear at least twice in the log, even though a catch is attached
	// afterwards.
	size_t first = log.find("nobody listens");
	ASSERT_NE(std::string::npos, first) << log;
	EXPECT_NE(std::string::npos, log.find("nobody listens", first + 1)) << log;
}

TEST_F(JSTest, NativesSeeTheResourceWhoseCodeRuns)
{
	// Two resources, one per environment, so whoAmI can tell which environment's code is running.
	CResource* pAlpha = new CResource(nullptr, "alpha");
	CResource* pBeta = new CResource(nullptr, "beta");
	m_pA->SetResource(pAlpha);
	m_pB->SetResource(pBeta);
	// B keeps a function that asks whoAmI. A then calls that function through callKept.
	EXPECT_TRUE(Run(m_pB, "keep(function() { return whoAmI(); });"));
	std::vector<std::string> recorded = Recorded("record(whoAmI()); record(callKept()); record(whoAmI());");
	ASSERT_EQ(3u, recorded.size());
	// Inside the kept function the native sees beta as the running resource, although A made the
	// call.
	EXPECT_EQ("string:beta running", recorded[1]);
	EXPECT_NE(std::string::npos, recorded[0].find("alpha"));
	// Once the call returns, beta is no longer marked as running a script.
	EXPECT_FALSE(pBeta->IsRunningScript());
	// The environments drop their resources before the test releases its references.
	m_pA->SetResource(nullptr);
	m_pB->SetResource(nullptr);
	pAlpha->Release();
	pBeta->Release();
}

TEST_F(JSTest, NativeFailuresAndMisuseBecomeExceptions)
{
	// Each misuse must become a JavaScript exception whose message is recorded. Calling heal or
	// the health getter on an object that no Thing constructor built names the Referenceable
	// interface. Adding a property to a Thing fails because the object is not extensible.
	const struct { const char* m_szCode; const char* m_szExpected; } rgCases[] = {
		{"needNumber('x')", "string:Expected integer for argument 1"},
		{"Vec3(1, 2, 3)", "string:Constructor Vec3 requires 'new'"},
		{"new Thing().heal.call({})", "string:'heal' called on an object that does not implement interface Referenceable."},
		{"Object.getOwnPropertyDescriptor(Thing.prototype, 'health').get.call(Object.create(Thing.prototype))",
			"string:'get health' called on an object that does not implement interface Referenceable."},
		{"(function() { var t = new Thing(); t.extra = 1; })()", "string:can't define property \"extra\": Object is not extensible"},
		{"new NoConstructor()", "string:Illegal constructor."},
	};
	for (const auto& test : rgCases)
	{
		// 'no error' is recorded only when the code does not throw, which makes such a case fail
		// against its expected message.
		EXPECT_EQ(test.m_szExpected, Record1(std::string("try { ") + test.m_szCode + "; record('no error'); } catch (e) { record(e.message); }"))
			<< test.m_szCode;
	}
	// The same native that refused 'x' gives 42 for 21.
	EXPECT_EQ("int:42", Record1("record(needNumber(21))"));
	EXPECT_EQ("int:3", Record1("record(threeArgs.length)"));
	EXPECT_EQ("string:x", Record1("record(g === game ? 'x' : 'y'); "));
}

TEST_F(JSTest, ObjectsAreUniqueJavaScriptObjectsOfTheirClass)
{
	// A Thing's properties and methods work, its prototype chain reaches Referenceable, and index
	// access on a Vec3 reads a component. A script class extending Vec3 keeps both its own field
	// and the engine component.
	const char* szCode =
		"var t = new Thing(50);\n"
		"record(t.health); t.health = 70; record(t.heal());\n"
		"record(t instanceof Thing); record(Object.getPrototypeOf(Thing.prototype).constructor.name);\n"
		"t.fixed = 1; record(t.fixed);\n"
		"var v = new Vec3(4, 5, 6); record(v.x); record(v[2]);\n"
		"class Mine extends Vec3 { constructor() { super(7, 8, 9); this.tag = 'mine'; } }\n"
		"var m = new Mine(); record(m.tag); record(m.y); record(m instanceof Vec3);\n";
	EXPECT_EQ((std::vector<std::string>{"int:50", "int:80", "bool:true", "string:Referenceable", "int:80",
		"int:4", "int:6", "string:mine", "int:8", "bool:true"}), Recorded(szCode));

	// The script's own Thing lives while the script reaches it.
	m_pVM->CollectGarbage();
	// After a collection, only the script's t is counted as a live Thing.
	EXPECT_EQ(1, g_iLiveThings);

	CThing* pThing = new CThing();
	pThing->SetReflectedClass(m_World.m_pThingClass);
	m_World.m_pValue = Strong<CArgument>::Adopt(pThing->CreateArgument());
	// The same engine object gives the same JavaScript object each time it comes out.
	EXPECT_EQ("bool:true", Record1("record(makeValue() === makeValue())"));
	EXPECT_TRUE(Run(m_pB, "var held = makeValue();"));
	// The same object in another environment is the same engine object.
	EXPECT_EQ((std::vector<std::string>{"int:100"}), Recorded("record(held.health)", m_pB));
	m_World.m_pValue = nullptr;
	pThing->Release();
	// JavaScript still reaches it: the engine object lives on.
	EXPECT_EQ(2, g_iLiveThings);
	EXPECT_EQ((std::vector<std::string>{"int:100"}), Recorded("record(held.health)", m_pB));
	EXPECT_TRUE(Run(m_pB, "held = null;"));
	// Each collection after a script drops its reference lowers the live count by one: 2 → 1 → 0.
	m_pVM->CollectGarbage();
	EXPECT_EQ(1, g_iLiveThings);
	EXPECT_TRUE(Run(m_pA, "t = null;"));
	m_pVM->CollectGarbage();
	EXPECT_EQ(0, g_iLiveThings);
}

TEST_F(JSTest, AnObjectDestroyedUnderItsJavaScriptObjectIsNoLongerReached)
{
	// An engine object obliterated while a script still holds its JavaScript object.
	CThing* pThing = new CThing();
	pThing->SetReflectedClass(m_World.m_pThingClass);
	m_World.m_pValue = Strong<CArgument>::Adopt(pThing->CreateArgument());
	EXPECT_TRUE(Run(m_pA, "var held = makeValue();"));
	m_World.m_pValue = nullptr;
	pThing->AddRef();
	pThing->Obliterate();
	// No Thing is alive any more. The script's object must now refuse calls with an error naming
	// Referenceable, and reads as undefined when passed to record.
	EXPECT_EQ(0, g_iLiveThings);
	EXPECT_EQ((std::vector<std::string>{"bool:true", "undefined"}),
		Recorded("try { held.heal(); } catch (e) { record(e.message.indexOf('Referenceable') > 0); } record(held);"));
	m_pVM->CollectGarbage();
}

TEST_F(JSTest, ScriptObjectsAndFunctionsTravelThroughTheEngine)
{
	// A plain object goes out as a held value and comes back as the same object.
	EXPECT_TRUE(Run(m_pA, "var o = {n: 1}; hold(o); keep(function(x) { return x === o; });"));
	// A plain script object reaches the engine as ARGUMENT_JSVALUE. Passed back to the kept
	// function, it compares identical to o.
	ASSERT_TRUE(m_World.LastHeld());
	EXPECT_EQ(ARGUMENT_JSVALUE, m_World.LastHeld()->GetType());
	CArgumentArray arguments;
	arguments.Add(m_World.LastHeld());
	CReturnValue result;
	ASSERT_TRUE(m_World.m_pKept->Call(&arguments, &result));
	EXPECT_EQ("bool:true", Describe(result.GetReturnArgument()));
	// A native returning it gives null.
	m_World.m_pValue = m_World.LastHeld();
	EXPECT_EQ("nil", Record1("record(makeValue())"));

	// An engine function handed to JavaScript calls back into the engine.
	EXPECT_TRUE(Run(m_pB, "keep(function(a, b) { return a + '-' + b; });"));
	// B's kept function is wrapped as an engine function value, and m_pKept is cleared so that
	// only m_pValue refers to it. Calling it from A's script runs B's function, which gives 'x-3'.
	m_World.m_pValue = Strong<CArgument>::Adopt(new CArgumentFunction(m_World.m_pKept));
	m_World.m_pKept = nullptr;
	EXPECT_EQ("string:x-3", Record1("record(makeValue()('x', 3))"));
	m_World.m_pValue = nullptr;
	m_pVM->CollectGarbage();
}

TEST_F(JSTest, EngineCallsJavaScriptFunctions)
{
	// The engine calls the kept function with "x" and 3 and reads its return value.
	EXPECT_TRUE(Run(m_pA, "keep(function(a, b) { return a + '-' + b; });"));
	CArgumentArray arguments;
	arguments.AddString("x");
	arguments.AddNumber((int32)3);
	CReturnValue result;
	EXPECT_TRUE(m_World.m_pKept->Call(&arguments, &result));
	EXPECT_EQ("string:x-3", Describe(result.GetReturnArgument()));

	EXPECT_TRUE(Run(m_pA, "keep(function() {\n  throw new Error('handler failed');\n});"));
	bool bResult = true;
	std::string log = CaptureLog([&] { bResult = m_World.m_pKept->Call(&arguments, nullptr); });
	EXPECT_FALSE(bResult);
	EXPECT_NE(std::string::npos, log.find("handler failed")) << log;
	EXPECT_NE(std::string::npos, log.find("File: test.js Line: 2")) << log;

	// Once its resource stopped the function is not run, before and after the collection.
	CJSScriptEnvironment* pEnvironment = NewEnvironment();
	EXPECT_TRUE(Run(pEnvironment, "keep(function() { record('ran'); return 1; });"));
	pEnvironment->Destroy();
	m_World.m_Recorded.clear();
	EXPECT_FALSE(m_World.m_pKept->Call(&arguments, nullptr));
	m_pVM->CollectGarbage();
	EXPECT_FALSE(m_World.m_pKept->Call(&arguments, nullptr));
	EXPECT_TRUE(m_World.m_Recorded.empty());
}

TEST_F(JSTest, EngineHeldFunctionsMayOutliveTheVM)
{
	// The engine keeps its own reference to the function while both environments and the scripting
	// object are deleted. A fresh CScripting takes the old one's place.
	EXPECT_TRUE(Run(m_pA, "keep(function() { return 1; });"));
	Strong<CFunction> pKept = m_World.m_pKept;
	m_World.m_pKept = nullptr;
	m_pA->Destroy();
	m_pB->Destroy();
	m_pA = m_pB = nullptr;
	delete m_pScripting;
	m_pScripting = new CScripting();
	// Call returns false instead of running the function.
	EXPECT_FALSE(pKept->Call(nullptr, nullptr));
}

// The library runs one context per thread: a second VM is refused instead of crashing.
TEST_F(JSTest, ASecondVMInTheProcessIsRefused)
{
	// A second scripting object asks for a JavaScript VM. Create gives nullptr and logs "already
	// running", and no VM is registered for it.
	CScripting* pOther = new CScripting();
	std::string log = CaptureLog([&] { EXPECT_EQ(nullptr, CJSScripting::Create(pOther)); });
	EXPECT_NE(std::string::npos, log.find("already running")) << log;
	EXPECT_EQ(nullptr, pOther->GetVM(CJSScripting::VM_ID));
	delete pOther;
	// The first VM still runs natives after the refusal.
	EXPECT_EQ("int:42", Record1("record(needNumber(21))"));
}
