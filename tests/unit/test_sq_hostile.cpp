// Hostile and runaway Squirrel resources: each case fails inside its own
// resource (or is refused) while a second resource keeps working.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "Engine/TavrinContext.h"
#include "Engine/TavrinScriptLimits.h"
#include "SquirrelScripting/SqInternal.h"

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
			SqSetGuardLimits(ScriptLimits::CALL_TIME_MS, ScriptLimits::VM_MEMORY);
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

TEST_F(SquirrelHostileTest, RunawayCallsAreStoppedWithTheirPlace)
{
	SqSetGuardLimits(300, ScriptLimits::VM_MEMORY);
	const struct { const char* m_szCode; const char* m_szPlace; } rgCases[] = {
		// A loop over lines.
		{"local i = 0;\nwhile (true) {\n\ti++;\n}", "runaway.nut line 3"},
		// A one-line loop that calls a script function.
		{"function f() { return 1; }\nwhile (true) f();", "runaway.nut line 1"},
		// Catching the stop does not keep the loop alive.
		{"function spin() {\n\twhile (true) {\n\t\tlocal x = 1;\n\t}\n}\nwhile (true) {\n\ttry { spin(); } catch (e) { record(e); }\n}",
			"runaway.nut line 3"},
	};
	for (const auto& test : rgCases)
	{
		m_World.m_Recorded.clear();
		bool bResult = true;
		std::string log = RunLogged(m_pA, test.m_szCode, "runaway.nut", &bResult);
		EXPECT_FALSE(bResult) << test.m_szCode;
		EXPECT_NE(std::string::npos, log.find("the call ran longer than 300 ms; stopped in resource 'alpha' at " + std::string(test.m_szPlace)))
			<< test.m_szCode << "\n" << log;
		EXPECT_TRUE(m_World.m_Recorded.empty()) << test.m_szCode;
		ExpectBetaWorks();
	}
	// The resource goes on with its next call.
	m_World.m_Recorded.clear();
	EXPECT_TRUE(Run(m_pA, "record(\"again\");"));
	EXPECT_EQ(std::vector<std::string>{"again"}, m_World.m_Recorded);
}

TEST_F(SquirrelHostileTest, ARunawayCallThroughTheEngineStopsEveryCallerUpToTheOutermost)
{
	SqSetGuardLimits(300, ScriptLimits::VM_MEMORY);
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
	SqSetGuardLimits(ScriptLimits::CALL_TIME_MS, (size_t)bytes + (64u << 20));
	bool bResult = true;
	std::string log = RunLogged(m_pA, "local s = \"x\";\nwhile (true) {\n\ts = s + s;\n}", "grow.nut", &bResult);
	EXPECT_FALSE(bResult);
	EXPECT_NE(std::string::npos, log.find("not enough memory; stopped in resource 'alpha' at grow.nut line 3")) << log;
	m_pVM->CollectGarbage();
	ExpectBetaWorks();
}

TEST_F(SquirrelHostileTest, EndlessRecursionEndsInAStackOverflowError)
{
	bool bResult = true;
	std::string log = RunLogged(m_pA, "function f(n) {\n\treturn 1 + f(n + 1);\n}\ntry { f(0); } catch (e) { record(e); }", "deep.nut", &bResult);
	EXPECT_FALSE(bResult);
	EXPECT_NE(std::string::npos, log.find("stack overflow; stopped in resource 'alpha' at deep.nut line 2")) << log;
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
