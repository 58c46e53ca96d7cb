// Hostile and runaway Squirrel resources: each case fails inside its own
// resource (or is refused) while a second resource keeps working.
#include <gtest/gtest.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>
#include "Engine/RepeatedErrors.h"
#include "Engine/TavrinContext.h"
#include "Engine/TavrinScriptLimits.h"
#include "Scripting/HeapReturn.h"
#include "SquirrelScripting/SqInternal.h"
#include "CallTimeLimit.h"
#include "ScriptErrorClock.h"

using namespace Tavrin3D;

namespace
{
	class CThing : public CBaseObject
	{
	public:
		int32 m_iHealth = 100;
	};

	struct tWorld
	{
		ReflectedClass* m_pThingClass = nullptr;
		std::vector<std::string> m_Recorded;
		Strong<CFunction> m_pKept;
		uint32 m_uiTriggers = 0;
	};

	// Records the argument as text: strings as they are, integers and booleans as digits and words.
	bool NativeRecord(CNativeState* pState, int, void* pUser)
	{
		CArgument* pArgument = pState->GetArgument(0);
		std::string text = "?";
		int64 i = 0;
		if (pArgument && pArgument->IsString())
		{
			size_t length = 0;
			const TChar* sz = pArgument->ToString(&length);
			text.assign(sz, length);
		}
		else if (pArgument && pArgument->GetType() == ARGUMENT_BOOLEAN)
			text = pArgument->ToBoolean() ? "true" : "false";
		else if (pArgument && (pArgument->GetType() == ARGUMENT_INTEGER || pArgument->GetType() == ARGUMENT_LONGINTEGER) && pArgument->ToNumber(i))
			text = std::to_string(i);
		static_cast<tWorld*>(pUser)->m_Recorded.push_back(text);
		return true;
	}

	bool NativeKeep(CNativeState* pState, int, void* pUser)
	{
		CFunction* pFunction = pState->CheckFunction(0);
		if (!pFunction)
			return false;
		static_cast<tWorld*>(pUser)->m_pKept = pFunction;
		return true;
	}

	// Calls the kept function as an event would call its handler: true when it succeeded.
	bool NativeTrigger(CNativeState* pState, int, void* pUser)
	{
		tWorld* pWorld = static_cast<tWorld*>(pUser);
		pWorld->m_uiTriggers++;
		Strong<CFunction> pKept = pWorld->m_pKept;
		pState->ReturnBoolean(pKept && pKept->Call(nullptr, nullptr));
		return true;
	}

	// Calls the kept function with copies of this call's arguments, as an export
	// call, an event or a timer would, and returns its result.
	bool NativeCallKept(CNativeState* pState, int, void* pUser)
	{
		Strong<CFunction> pKept = static_cast<tWorld*>(pUser)->m_pKept;
		if (!pKept)
			return pState->Error("Nothing kept");
		CArgumentArray arguments;
		for (size_t i = 0; i < pState->GetArgumentCount(); i++)
			arguments.AddAndOwn(pState->GetArgument(i)->Clone());
		CReturnValue result;
		if (!pKept->Call(&arguments, &result))
			return pState->Error("The call failed");
		pState->Return(result.GetReturnArgument());
		return true;
	}

	bool ThingConstruct(CNativeState* pState, int, void* pUser)
	{
		CThing* pThing = new CThing();
		pThing->SetReflectedClass(static_cast<tWorld*>(pUser)->m_pThingClass);
		pState->ReturnObject(pThing);
		pThing->Release();
		return true;
	}

	bool ThingHeal(CNativeState* pState, int, void* pUser)
	{
		CBaseObject* pObject = nullptr;
		if (!pState->GetThis(static_cast<tWorld*>(pUser)->m_pThingClass, &pObject) || !pObject)
			return pState->Error("No thing");
		CThing* pThing = static_cast<CThing*>(pObject);
		pThing->m_iHealth += 10;
		pState->ReturnNumber(pThing->m_iHealth);
		return true;
	}

	class SquirrelHostileTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			m_pContext = new Context();
			ReflectedNamespace& global = m_pScripting->m_Global;
			global.RegisterFunction("record", "*", NativeRecord, &m_World);
			global.RegisterFunction("keep", "c", NativeKeep, &m_World);
			global.RegisterFunction("trigger", "", NativeTrigger, &m_World);
			global.RegisterFunction("callKept", "*", NativeCallKept, &m_World);
			m_World.m_pThingClass = global.NewClass("Thing", nullptr);
			m_World.m_pThingClass->RegisterConstructor("", ThingConstruct, &m_World);
			m_World.m_pThingClass->RegisterFunction("heal", "t", ThingHeal, &m_World);
			m_pVM = CSqScripting::Create(m_pScripting);
			ASSERT_NE(nullptr, m_pVM);
			ASSERT_TRUE(m_pVM->DefineClasses());
			m_pA = NewEnvironment("alpha");
			m_pB = NewEnvironment("beta");
		}

		void TearDown() override
		{
			SqSetMemoryCeiling(ScriptLimits::VM_MEMORY);
			m_World.m_pKept = nullptr;
			for (CSqScriptEnvironment* pEnvironment : {m_pA, m_pB})
			{
				if (!pEnvironment)
					continue;
				CResource* pResource = pEnvironment->GetResource();
				pEnvironment->SetResource(nullptr);
				pEnvironment->Destroy();
				if (pResource)
					pResource->Release();
			}
			delete m_pScripting;
			delete m_pContext;
		}

		CSqScriptEnvironment* NewEnvironment(const char* szResource)
		{
			CSqScriptEnvironment* pEnvironment = static_cast<CSqScriptEnvironment*>(m_pVM->CreateEnvironment(szResource));
			pEnvironment->SetResource(new CResource(nullptr, szResource));
			return pEnvironment;
		}

		bool Run(CSqScriptEnvironment* pEnvironment, const std::string& code, const char* szName = "test.nut")
		{
			std::string copy = code;
			Strong<CMemoryStream> pStream = Strong<CMemoryStream>::Adopt(new CMemoryStream(&copy[0], copy.size(), STREAM_ACCESS_READ));
			return pEnvironment->DoFile(pStream, szName);
		}

		// Runs the code and gives what the log shows; *pbResult gets DoFile's result.
		std::string RunLogged(CSqScriptEnvironment* pEnvironment, const std::string& code, const char* szName, bool* pbResult)
		{
			::testing::internal::CaptureStdout();
			*pbResult = Run(pEnvironment, code, szName);
			return ::testing::internal::GetCapturedStdout();
		}

		// The second resource still runs code and reaches the engine.
		void ExpectBetaWorks()
		{
			m_World.m_Recorded.clear();
			EXPECT_TRUE(Run(m_pB, "record(Thing().heal()); local b = blob(4); record(b.len()); record([1, 2].len());"));
			EXPECT_EQ((std::vector<std::string>{"110", "4", "2"}), m_World.m_Recorded);
		}

		Context* m_pContext = nullptr;
		CScripting* m_pScripting = new CScripting();
		CSqScripting* m_pVM = nullptr;
		CSqScriptEnvironment* m_pA = nullptr;
		CSqScriptEnvironment* m_pB = nullptr;
		tWorld m_World;
	};
}

TEST_F(SquirrelHostileTest, SharedClassesCannotBeChangedByAResource)
{
	const char* rgszAttempts[] = {
		"Thing.heal <- function() { return -1; }",
		"Thing.rawset(\"heal\", function() { return -1; })",
		"Thing.newmember(\"heal\", function() { return -1; })",
		"Thing.rawnewmember(\"extra\", function() { return -1; })",
		"Thing.setattributes(\"heal\", \"changed\")",
		"Thing()._tostring <- function() { return \"x\"; }",
		"blob.len <- function() { return -1; }",
		"blob.rawset(\"len\", function() { return -1; })",
		"stdout.getclass().rawset(\"extra\", function() { return -1; })",
	};
	for (const char* szAttempt : rgszAttempts)
	{
		bool bResult = false;
		RunLogged(m_pA, std::string("try { ") + szAttempt + "; } catch (e) {}", "hostile.nut", &bResult);
		EXPECT_TRUE(bResult) << szAttempt;
	}
	ExpectBetaWorks();
	m_World.m_Recorded.clear();
	EXPECT_TRUE(Run(m_pB, "record(Thing.getattributes(\"heal\")); record(\"extra\" in Thing); record(stdout.getclass().rawin(\"extra\"));"));
	EXPECT_EQ((std::vector<std::string>{"?", "false", "false"}), m_World.m_Recorded);
	// The resource itself sees no change either, and its own classes stay its own to shape.
	m_World.m_Recorded.clear();
	EXPECT_TRUE(Run(m_pA, "record(Thing().heal()); class Mine { } Mine.hello <- function() { return 5; } record(Mine().hello());"));
	EXPECT_EQ((std::vector<std::string>{"110", "5"}), m_World.m_Recorded);
}

// A script that catches the stop sees it, but cannot go on: every loop and
// every call of a script function fails again until the call returned.
TEST_F(SquirrelHostileTest, ACaughtStopCannotKeepTheCallGoing)
{
	TestSupport::CCallTimeLimit limit;
	bool bResult = true;
	std::string log = RunLogged(m_pA,
		"function spin() {\n\twhile (true) {}\n}\n"
		"function report(e) { record(\"reported\"); }\n"
		"try { spin(); } catch (e) {\n\trecord(e);\n\treport(e);\n\trecord(\"after\");\n}",
		"caught.nut", &bResult);
	EXPECT_FALSE(bResult);
	EXPECT_EQ(std::vector<std::string>{"the call ran longer than " + std::to_string(TestSupport::SHORT_CALL_TIME_MS) +
		" ms; stopped in resource 'alpha' at caught.nut line 2"},
		m_World.m_Recorded);
	EXPECT_NE(std::string::npos, log.find("stopped in resource 'alpha' at caught.nut line 2")) << log;
}

TEST_F(SquirrelHostileTest, ARunawayCallThroughTheEngineStopsEveryCallerUpToTheOutermost)
{
	TestSupport::CCallTimeLimit limit;
	ASSERT_TRUE(Run(m_pB, "keep(function() {\n\twhile (true) {\n\t\tlocal x = 1;\n\t}\n});"));
	bool bResult = true;
	std::string log = RunLogged(m_pA, "while (true) {\n\ttry { trigger(); } catch (e) {}\n}", "outer.nut", &bResult);
	EXPECT_FALSE(bResult);
	EXPECT_NE(std::string::npos, log.find("stopped in resource 'beta' at test.nut line 3")) << log;
	EXPECT_NE(std::string::npos, log.find("stopped in resource 'alpha' at outer.nut line 2")) << log;
	EXPECT_EQ(1u, m_World.m_uiTriggers);
	m_World.m_pKept = nullptr;
	ExpectBetaWorks();
}

TEST_F(SquirrelHostileTest, OversizedAllocationsAreRefusedWithAScriptError)
{
	const char* rgszCases[] = {
		"array(0x7fffffff, 0)",
		"array(0x7fffffffffff)",
		"[].resize(0x7fffffff, 0)",
		"blob(0x7fffffff)",
		"blob(4).resize(0x7fffffff)",
	};
	for (const char* szCase : rgszCases)
	{
		m_World.m_Recorded.clear();
		EXPECT_TRUE(Run(m_pA, std::string("try { ") + szCase + "; record(\"allocated\"); } catch (e) { record(e); }"));
		ASSERT_EQ(1u, m_World.m_Recorded.size()) << szCase;
		EXPECT_EQ(0u, m_World.m_Recorded[0].find("not enough memory for a")) << szCase << ": " << m_World.m_Recorded[0];
	}
	// Sizes within the ceiling still work.
	m_World.m_Recorded.clear();
	EXPECT_TRUE(Run(m_pA, "record(array(1000, 0).len()); local a = []; a.resize(10); record(a.len()); record(blob(100).len());"));
	EXPECT_EQ((std::vector<std::string>{"1000", "10", "100"}), m_World.m_Recorded);
	ExpectBetaWorks();
}

TEST_F(SquirrelHostileTest, GrowthPastTheHeapCeilingStopsTheCall)
{
	uint64 bytes = 0;
	ASSERT_TRUE(GetSquirrelHeapBytes(bytes));
	SqSetMemoryCeiling((size_t)bytes + (64u << 20));
	bool bResult = true;
	std::string log = RunLogged(m_pA, "local s = \"x\";\nwhile (true) {\n\ts = s + s;\n}", "grow.nut", &bResult);
	EXPECT_FALSE(bResult);
	EXPECT_NE(std::string::npos, log.find("not enough memory; stopped in resource 'alpha' at grow.nut line 3")) << log;
	m_pVM->CollectGarbage();
	ExpectBetaWorks();
}

// Script calls nested too deep fail with "stack overflow", a script error
// like any other: the script may catch it and go on.
TEST_F(SquirrelHostileTest, EndlessRecursionEndsInAStackOverflowError)
{
	bool bResult = false;
	std::string log = RunLogged(m_pA, "function f(n) {\n\treturn 1 + f(n + 1);\n}\ntry { f(0); } catch (e) { record(e); }", "deep.nut", &bResult);
	EXPECT_TRUE(bResult) << log;
	EXPECT_EQ(std::vector<std::string>{"stack overflow"}, m_World.m_Recorded);
	bResult = true;
	log = RunLogged(m_pA, "function f(n) {\n\treturn 1 + f(n + 1);\n}\nf(0);", "deep.nut", &bResult);
	EXPECT_FALSE(bResult);
	EXPECT_NE(std::string::npos, log.find("sqvm: stack overflow.")) << log;
	EXPECT_NE(std::string::npos, log.find("Stack Dump: resource 'alpha'")) << log;
	EXPECT_NE(std::string::npos, log.find("[1]: function [f()] deep.nut line [2]")) << log;
	ExpectBetaWorks();
}

TEST_F(SquirrelHostileTest, AHandlerThatTriggersItselfFailsWithItsPlace)
{
	ASSERT_TRUE(Run(m_pA, "keep(function() {\n\ttrigger();\n});"));
	bool bResult = false;
	std::string log = RunLogged(m_pA, "record(trigger());", "loop.nut", &bResult);
	EXPECT_TRUE(bResult);
	EXPECT_EQ(ScriptLimits::NESTED_CALLS, m_World.m_uiTriggers);
	EXPECT_NE(std::string::npos, log.find(std::string("sqvm: ") + ScriptLimits::NESTED_CALLS_ERROR + ".")) << log;
	EXPECT_NE(std::string::npos, log.find("test.nut line [2]")) << log;
	EXPECT_EQ(0u, CScriptCallDepth::GetDepth());
	m_World.m_pKept = nullptr;
	ExpectBetaWorks();
}

TEST_F(SquirrelHostileTest, ValuesHandedToAnotherResourceLeadNowhereButEngineObjectsStayShared)
{
	// The state another resource must not reach: a table, a class, the root table.
	const char* szAlpha =
		"secret <- {count = 1, inner = {n = 2}};\n"
		"class Hidden { x = 1; }\n"
		"thing <- Thing();\n"
		"function gen() { yield 1; }\n"
		"local values = {table = secret, nested = [secret, [secret.inner]], root = getroottable(),\n"
		"\tinstance = Hidden(), cls = Hidden, generator = gen(), weak = secret.weakref(), self = function() { return this; }};\n"
		"keep(function(what, arg) {\n"
		"\trecord(typeof arg);\n"
		"\tif (what == \"thing\") return arg == thing;\n"
		"\tif (what == \"call\") return this;\n"
		"\treturn values[what];\n"
		"});";
	ASSERT_TRUE(Run(m_pA, szAlpha));
	// An export call from the other resource: what it passes and what it receives.
	// Arrays arrive as copies whose tables are gone; the rest as nothing.
	const struct { const char* m_szCase; const char* m_szType; } rgCases[] = {{"table", "null"}, {"nested", "array"},
		{"root", "null"}, {"instance", "null"}, {"cls", "null"}, {"generator", "null"}, {"weak", "null"}, {"self", "null"},
		{"call", "null"}};
	for (const auto& test : rgCases)
	{
		const char* szCase = test.m_szCase;
		m_World.m_Recorded.clear();
		std::string code = std::string("local r = callKept(\"") + szCase + "\", {count = 50});\n"
			"try { r.count = 99; } catch (e) {}\n"
			"try { r[0].count = 99; } catch (e) {}\n"
			"try { r.secret.count = 99; } catch (e) {}\n"
			"try { r.secret <- null; } catch (e) {}\n"
			"try { r.getclass().rawset(\"x\", 99); } catch (e) {}\n"
			"try { r.getclass().hacked <- 1; } catch (e) {}\n"
			"try { r.ref().count = 99; } catch (e) {}\n"
			"try { r().secret.count = 99; } catch (e) {}\n"
			"record(typeof r);";
		EXPECT_TRUE(Run(m_pB, code)) << szCase;
		EXPECT_EQ((std::vector<std::string>{"null", test.m_szType}), m_World.m_Recorded) << szCase;
	}
	// The same for event arguments: the other resource's handler gets them.
	ASSERT_TRUE(Run(m_pB,
		"keep(function(t, list, root, instance, cls) {\n"
		"\tforeach (v in [t, list, root, instance, cls]) record(typeof v);\n"
		"\ttry { t.count = 99; } catch (e) {}\n"
		"\ttry { list[0].count = 99; } catch (e) {}\n"
		"\ttry { root.secret.count = 99; } catch (e) {}\n"
		"\ttry { instance.getclass().hacked <- 1; } catch (e) {}\n"
		"\ttry { cls.hacked <- 1; } catch (e) {}\n"
		"});"));
	m_World.m_Recorded.clear();
	EXPECT_TRUE(Run(m_pA, "callKept(secret, [secret, 1], getroottable(), Hidden(), Hidden);"));
	EXPECT_EQ((std::vector<std::string>{"null", "array", "null", "null", "null"}), m_World.m_Recorded);
	// The first resource's state is as it was.
	m_World.m_Recorded.clear();
	EXPECT_TRUE(Run(m_pA, "record(secret.count); record(secret.inner.n); record(Hidden().x); record(\"hacked\" in Hidden);"
		"record(\"secret\" in getroottable());"));
	EXPECT_EQ((std::vector<std::string>{"1", "2", "1", "false", "true"}), m_World.m_Recorded);
	// Engine objects cross as the same instance, in both directions.
	ASSERT_TRUE(Run(m_pA, "keep(function(what, arg) { if (what == \"thing\") return arg == thing; return thing; });"));
	m_World.m_Recorded.clear();
	EXPECT_TRUE(Run(m_pB, "local t = callKept(\"get\", null); record(t.heal()); record(callKept(\"thing\", t));"));
	EXPECT_TRUE(Run(m_pA, "record(thing.heal());"));
	EXPECT_EQ((std::vector<std::string>{"110", "true", "120"}), m_World.m_Recorded);
	m_World.m_pKept = nullptr;
	ExpectBetaWorks();
}

// What crashed the server (a processor trap, a read of memory that is not the
// script's, the C stack running out) is a script error the script can catch,
// or works.
TEST_F(SquirrelHostileTest, WhatCrashedTheServerIsAScriptError)
{
	const struct { const char* m_szCode; const char* m_szError; } rgCases[] = {
		{"local a = -0x7fffffffffffffff - 1; local b = a / -1;", "integer overflow"},
		{"local a = -0x7fffffffffffffff - 1; a /= -1;", "integer overflow"},
		{"regexp(\"x\").search(\"abc\", 100000000);", "invalid starting position"},
		{"regexp(\"x\").capture(\"abc\", -100000000);", "invalid starting position"},
		{"class Q {} regexp.match.call(Q(), \"x\");", "invalid regexp"},
		{"regexp.instance().match(\"x\");", "invalid regexp"},
		{"function f(n) { local t = newthread(f); return t.call(n + 1); } f(0);", "Native stack overflow"},
		{"local s = \"(\"; for (local i = 0; i < 18; i++) s += s; compilestring(s);", "the source is nested too deeply"},
		{"local s = \"-\"; for (local i = 0; i < 18; i++) s += s; compilestring(s + \"1\");", "the source is nested too deeply"},
		// Structures nested fifty thousand deep are released and collected.
		{"local a = []; for (local i = 0; i < 50000; i++) a = [a]; a = null;", "no error"},
		{"local t = {}; for (local i = 0; i < 50000; i++) t = {x = t}; t.x.x.y <- t; collectgarbage(); t = null; collectgarbage();",
			"no error"},
		{"local c = class {}; for (local i = 0; i < 50000; i++) c = class extends c {}; c = null;", "no error"},
	};
	for (const auto& test : rgCases)
	{
		m_World.m_Recorded.clear();
		EXPECT_TRUE(Run(m_pA, std::string("try { ") + test.m_szCode + " record(\"no error\"); } catch (e) { record(e); }"))
			<< test.m_szCode;
		EXPECT_EQ(std::vector<std::string>{test.m_szError}, m_World.m_Recorded) << test.m_szCode;
	}
	m_World.m_Recorded.clear();
	EXPECT_TRUE(Run(m_pA, "local a = -0x7fffffffffffffff - 1; record(a % -1); record(7 / -1); "
		"record(regexp(\"b\").search(\"abc\", 3) == null); record(regexp(\"b\").search(\"abc\", 1).begin);"));
	EXPECT_EQ((std::vector<std::string>{"0", "-7", "true", "1"}), m_World.m_Recorded);
	ExpectBetaWorks();
}

namespace
{
	size_t CountOf(const std::string& text, const std::string& part)
	{
		size_t count = 0;
		for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
			count++;
		return count;
	}
}

// A handler the engine calls every frame (with more arguments than it takes:
// it gets the first) that fails every time: the error names the resource and
// the failing line, and is logged once, not once a frame.
TEST_F(SquirrelHostileTest, AnEngineCallFailingEveryFrameIsLoggedOnceWithItsPlace)
{
	TestSupport::CScriptErrorClock clock;
	ASSERT_TRUE(Run(m_pA, "function onFrame(a) {\n  throw \"frame \" + a;\n}\nkeep(onFrame);", "handler.nut"));
	::testing::internal::CaptureStdout();
	for (int i = 0; i < 50; i++)
	{
		CArgumentArray arguments;
		arguments.AddAndOwn(new CArgumentInteger(1));
		arguments.AddAndOwn(new CArgumentInteger(2));
		EXPECT_FALSE(m_World.m_pKept->Call(&arguments, nullptr));
	}
	std::string log = ::testing::internal::GetCapturedStdout();
	EXPECT_EQ(1u, CountOf(log, "sqvm: frame 1.")) << log;
	EXPECT_NE(std::string::npos, log.find("Stack Dump: resource 'alpha'")) << log;
	EXPECT_NE(std::string::npos, log.find("function [onFrame()] handler.nut line [2]")) << log;
	// Once the interval is over, the next one is logged with the count held back.
	clock.Advance(CRepeatedErrors::INTERVAL_MS);
	::testing::internal::CaptureStdout();
	{
		CArgumentArray arguments;
		arguments.AddAndOwn(new CArgumentInteger(1));
		arguments.AddAndOwn(new CArgumentInteger(2));
		EXPECT_FALSE(m_World.m_pKept->Call(&arguments, nullptr));
	}
	log = ::testing::internal::GetCapturedStdout();
	EXPECT_EQ(1u, CountOf(log, "sqvm: frame 1 (and 49 times more since its last report).")) << log;
	m_World.m_pKept = nullptr;
	ExpectBetaWorks();
}

// A recursion through call ends in "Native stack overflow", logged once with a
// stack dump of bounded length, not once per level.
TEST_F(SquirrelHostileTest, ARecursionThroughCallLogsOneBoundedReport)
{
	bool bResult = true;
	std::string log = RunLogged(m_pA, "function f() {\n\tf.call(this);\n}\nf();", "recurse.nut", &bResult);
	EXPECT_FALSE(bResult);
	EXPECT_EQ(1u, CountOf(log, "sqvm: Native stack overflow.")) << log;
	EXPECT_NE(std::string::npos, log.find("recurse.nut line [2]")) << log;
	EXPECT_LE(CountOf(log, "\n"), 50u) << log;
	ExpectBetaWorks();
}

// Every resource draws from a random state of its own: a seed one resource
// sets does not make another replay its sequence.
TEST_F(SquirrelHostileTest, EachResourceHasItsOwnRandomState)
{
	const char* szDraw = "for (local i = 0; i < 5; i++) record(rand());";
	ASSERT_TRUE(Run(m_pA, std::string("srand(42); ") + szDraw));
	std::vector<std::string> seeded = m_World.m_Recorded;
	m_World.m_Recorded.clear();
	ASSERT_TRUE(Run(m_pA, std::string("srand(42); ") + szDraw));
	EXPECT_EQ(seeded, m_World.m_Recorded);
	ASSERT_TRUE(Run(m_pA, "srand(42);"));
	m_World.m_Recorded.clear();
	ASSERT_TRUE(Run(m_pB, szDraw));
	EXPECT_NE(seeded, m_World.m_Recorded);
	m_World.m_Recorded.clear();
	ASSERT_TRUE(Run(m_pB, "local ok = true; for (local i = 0; i < 1000; i++) { local r = rand(); ok = ok && r >= 0 && r <= RAND_MAX; }"
		"record(ok);"));
	EXPECT_EQ(std::vector<std::string>{"true"}, m_World.m_Recorded);
}

namespace
{
	// What this process holds in memory now, in bytes.
	size_t ResidentBytes()
	{
		FILE* pFile = fopen("/proc/self/statm", "r");
		unsigned long ulSize = 0, ulResident = 0;
		if (pFile)
		{
			if (fscanf(pFile, "%lu %lu", &ulSize, &ulResident) != 2)
				ulResident = 0;
			fclose(pFile);
		}
		return (size_t)ulResident * (size_t)sysconf(_SC_PAGESIZE);
	}
}

// What a script filled the heap with and let go goes back to the system, not
// only to the allocator, at the heap return's next look (the one mechanism
// all script heaps share).
TEST_F(SquirrelHostileTest, MemoryTheScriptsLetGoGoesBackToTheSystem)
{
	// A loaded machine must not make the call run into its time limit.
	TestSupport::CCallTimeLimit limit(120000);
	m_pVM->CollectGarbage();
	CHeapReturn heaps;
	heaps.Process(m_pScripting, CHeapReturn::INTERVAL_MS);
	size_t before = ResidentBytes();
	ASSERT_TRUE(Run(m_pA, "local item = \"item\"; for (local i = 0; i < 6; i++) item += item;\n"
		"bomb <- [];\nfor (local i = 0; i < 200000; i++) bomb.append(item + i);"));
	size_t peak = ResidentBytes();
	ASSERT_GT(peak, before + ((size_t)32 << 20)) << (before >> 20) << " MiB before, " << (peak >> 20) << " MiB after";
	// (What the growing array freed may go back at this look.)
	heaps.Process(m_pScripting, 2 * CHeapReturn::INTERVAL_MS);
	uint32 uiReturns = heaps.GetReturnCount();
	ASSERT_TRUE(Run(m_pA, "bomb = null;"));
	m_pVM->CollectGarbage();
	// Given back at the first look that finds the freeing over.
	heaps.Process(m_pScripting, 3 * CHeapReturn::INTERVAL_MS);
	heaps.Process(m_pScripting, 4 * CHeapReturn::INTERVAL_MS);
	EXPECT_EQ(uiReturns + 1, heaps.GetReturnCount());
	size_t after = ResidentBytes();
	EXPECT_LT(after - std::min(after, before), (peak - before) / 3)
		<< "before " << (before >> 20) << " MiB, peak " << (peak >> 20) << " MiB, after " << (after >> 20) << " MiB";
	ExpectBetaWorks();
}
