// Hostile and runaway JavaScript: whatever one resource's script does - reach
// for another resource's global through values handed over, loop without end,
// allocate without bound, recurse through the engine - fails inside that
// resource while the other resource keeps working.
#include <gtest/gtest.h>
#include <functional>
#include <map>
#include <string>
#include <vector>
#include "Engine/RepeatedErrors.h"
#include "Engine/TavrinContext.h"
#include "JSScripting/JSScripting.h"
#include "CallTimeLimit.h"

using namespace Tavrin3D;

namespace
{
	struct tHostileWorld
	{
		ReflectedClass* m_pTokenClass = nullptr;
		std::map<std::string, Strong<CFunction>> m_Kept;   // keep(name, f)
		std::vector<std::string> m_Recorded;               // record(x)
	};

	std::string Text(CArgument* pArgument)
	{
		if (!pArgument)
			return "none";
		if (pArgument->GetType() == ARGUMENT_STRING)
		{
			size_t length = 0;
			const TChar* p = pArgument->ToString(&length);
			return std::string(p, length);
		}
		if (pArgument->GetType() == ARGUMENT_BOOLEAN)
			return pArgument->ToBoolean() ? "true" : "false";
		double d = 0;
		if (pArgument->ToNumber(d))
			return std::to_string((long long)d);
		return "tag:" + std::to_string(pArgument->GetType());
	}

	bool NativeRecord(CNativeState* pState, int, void* pUser)
	{
		static_cast<tHostileWorld*>(pUser)->m_Recorded.push_back(Text(pState->GetArgument(0)));
		return true;
	}

	bool NativeKeep(CNativeState* pState, int, void* pUser)
	{
		const TChar* szName = pState->CheckString(0);
		CFunction* pFunction = szName ? pState->CheckFunction(1) : nullptr;
		if (!pFunction)
			return false;
		static_cast<tHostileWorld*>(pUser)->m_Kept[szName] = pFunction;
		return true;
	}

	// Calls a kept function with the other arguments, like an export call: its
	// failure is the caller's; fire calls it like an event handler: its failure
	// is logged and the caller goes on.
	template<bool bFire>
	bool NativeCall(CNativeState* pState, int, void* pUser)
	{
		const TChar* szName = pState->CheckString(0);
		if (!szName)
			return false;
		tHostileWorld* pWorld = static_cast<tHostileWorld*>(pUser);
		auto it = pWorld->m_Kept.find(szName);
		if (it == pWorld->m_Kept.end())
			return pState->Error("nothing kept as %s", szName);
		Strong<CFunction> pFunction = it->second;
		CArgumentArray arguments;
		for (size_t i = 1; i < pState->GetArgumentCount(); i++)
			arguments.Add(pState->GetArgument(i));
		CReturnValue result;
		bool bCalled = pFunction->Call(&arguments, &result);
		if (bFire)
			return true;
		if (!bCalled)
			return false;
		pState->Return(result.GetReturnArgument());
		return true;
	}

	// An engine object scripts may make and subclass.
	bool TokenConstruct(CNativeState* pState, int, void* pUser)
	{
		CBaseObject* pToken = new CBaseObject();
		pToken->SetReflectedClass(static_cast<tHostileWorld*>(pUser)->m_pTokenClass);
		pState->ReturnObject(pToken);
		pToken->Release();
		return true;
	}

	class JSHostileTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			m_pContext = new Context();
			ReflectedNamespace& global = m_pScripting->m_Global;
			global.RegisterFunction("record", "*", NativeRecord, &m_World);
			global.RegisterFunction("keep", "sf", NativeKeep, &m_World);
			global.RegisterFunction("call", "s*", NativeCall<false>, &m_World);
			global.RegisterFunction("fire", "s*", NativeCall<true>, &m_World);
			m_World.m_pTokenClass = global.NewClass("Token", nullptr);
			m_World.m_pTokenClass->RegisterConstructor("", TokenConstruct, &m_World);
			m_pVM = CJSScripting::Create(m_pScripting);
			ASSERT_NE(nullptr, m_pVM);
			ASSERT_TRUE(m_pVM->DefineClasses());
			m_pAlpha = new CResource(nullptr, "alpha");
			m_pBeta = new CResource(nullptr, "beta");
			m_pA = static_cast<CJSScriptEnvironment*>(m_pVM->CreateEnvironment("alpha"));
			m_pB = static_cast<CJSScriptEnvironment*>(m_pVM->CreateEnvironment("beta"));
			ASSERT_NE(nullptr, m_pA);
			ASSERT_NE(nullptr, m_pB);
			m_pA->SetResource(m_pAlpha);
			m_pB->SetResource(m_pBeta);
		}

		void TearDown() override
		{
			m_World.m_Kept.clear();
			if (m_pA)
				m_pA->Destroy();
			if (m_pB)
				m_pB->Destroy();
			delete m_pScripting;
			m_pAlpha->Release();
			m_pBeta->Release();
			delete m_pContext;
		}

		bool Run(CJSScriptEnvironment* pEnvironment, const std::string& code, const char* szName)
		{
			std::string copy = code;
			Strong<CMemoryStream> pStream = Strong<CMemoryStream>::Adopt(new CMemoryStream(&copy[0], copy.size(), STREAM_ACCESS_READ));
			return pEnvironment->DoFile(pStream, szName);
		}

		std::string CaptureLog(const std::function<void()>& fn)
		{
			::testing::internal::CaptureStdout();
			fn();
			return ::testing::internal::GetCapturedStdout();
		}

		// The other resource still runs its code and calls natives.
		void ExpectStillWorking(CJSScriptEnvironment* pEnvironment)
		{
			m_World.m_Recorded.clear();
			EXPECT_TRUE(Run(pEnvironment, "record('still ' + (20 + 1));", "check.js"));
			EXPECT_EQ(std::vector<std::string>{"still 21"}, m_World.m_Recorded);
		}

		Context* m_pContext = nullptr;
		CScripting* m_pScripting = new CScripting();
		CJSScripting* m_pVM = nullptr;
		CResource* m_pAlpha = nullptr;
		CResource* m_pBeta = nullptr;
		CJSScriptEnvironment* m_pA = nullptr;
		CJSScriptEnvironment* m_pB = nullptr;
		tHostileWorld m_World;
	};
}

// Values handed from beta to alpha (a call's arguments, the values nested in
// a result) lead alpha to its own global only; alpha changes nothing of beta's.
TEST_F(JSHostileTest, ValuesFromAnotherResourceLeadToNoneOfItsGlobal)
{
	ASSERT_TRUE(Run(m_pA,
		"var secret = 'alpha';\n"
		"function probe(what, v) {\n"
		"  var g = v.constructor.constructor('return this')();\n"
		"  record(what + (g === global ? ' own' : ' foreign') + ' ' + typeof g.secret);\n"
		"  g.secret = 'overwritten';\n"
		"}\n"
		"keep('take', function(o, f, token) {\n"
		"  probe('object', o); probe('nested', o.inner); probe('array', o.list); probe('function', f);\n"
		"  probe('handle', o.fn);\n"
		"  record('values ' + o.inner.n + ' ' + o.list.join('') + ' ' + (o.self === o) + ' ' + o.fn(2));\n"
		"  record('engine object ' + (o.token === token && token instanceof Token));\n"
		"  return [{answer: 42}];\n"
		"});\n", "alpha.js"));
	ASSERT_TRUE(Run(m_pB,
		"var secret = 'beta';\n"
		"var token = new Token();\n"
		"var o = {inner: {n: 1}, list: [1, 2], fn: function(x) { return secret + x; }, token: token};\n"
		"o.self = o;\n"
		"var r = call('take', o, function() {}, token);\n"
		"var g = r[0].constructor.constructor('return this')();\n"
		"record('result ' + (g === global ? 'own' : 'foreign') + ' ' + r[0].answer);\n"
		"record('kept ' + secret);\n", "beta.js"));
	std::vector<std::string> expected = {"object own string", "nested own string", "array own string",
		"function own string", "handle own string", "values 1 12 true beta2", "engine object true", "result own 42",
		"kept beta"};
	EXPECT_EQ(expected, m_World.m_Recorded);
	ExpectStillWorking(m_pB);
}

// An engine object alpha made by subclassing an engine class stays one shared
// object, yet what alpha gave it (its prototype, the class) shows beta nothing.
TEST_F(JSHostileTest, AResourcesSubclassOfAnEngineClassLeadsOthersNowhere)
{
	ASSERT_TRUE(Run(m_pA,
		"var secret = 'alpha';\n"
		"class Mine extends Token { tell() { return secret; } }\n"
		"var mine = new Mine();\n"
		"keep('mine', function() { return [mine]; });\n"
		"keep('same', function(t) { return t === mine && t.tell() === 'alpha'; });\n", "alpha.js"));
	ASSERT_TRUE(Run(m_pB,
		"function reach(f) { try { var g = f(); return g === global ? 'own' : g ? 'foreign' : 'nothing'; } catch (e) { return 'refused'; } }\n"
		"var t = call('mine')[0];\n"
		"record('instance ' + (t instanceof Token));\n"
		"record('prototype ' + reach(function() { return Object.getPrototypeOf(t).constructor.constructor('return this')(); }));\n"
		"record('constructor ' + reach(function() { return t.constructor.constructor('return this')(); }));\n"
		"record('method ' + reach(function() { return t.tell.constructor('return this')(); }));\n"
		"record('same ' + call('same', t));\n", "beta.js"));
	ASSERT_EQ(5u, m_World.m_Recorded.size());
	EXPECT_EQ("instance true", m_World.m_Recorded[0]);
	for (size_t i = 1; i < 4; i++)
		EXPECT_EQ(std::string::npos, m_World.m_Recorded[i].find("foreign")) << m_World.m_Recorded[i];
	EXPECT_EQ("same true", m_World.m_Recorded[4]);
	ExpectStillWorking(m_pB);
}

// A handler that runs without end (at load, in a call from the engine, with
// the loop's stop caught in vain, or beneath another resource's call) is
// stopped with its resource, file and line; the other resource goes on.
TEST_F(JSHostileTest, RunawayCallsAreStoppedWithTheirPlace)
{
	ASSERT_TRUE(Run(m_pA,
		"// A loop without statements has the line of what comes before it.\n"
		"keep('spin', function() { for (;;) {} });\n"
		"keep('stubborn', function() {\n"
		"  for (;;) { try { for (;;) {} } catch (e) {} }\n"
		"});\n", "alpha.js"));
	struct tCase { const char* m_szName; const char* m_szPlace; };
	for (const tCase& c : {tCase{"spin", "File: alpha.js Line: 2"}, tCase{"stubborn", "File: alpha.js Line: 4"}})
	{
		bool bCalled = true;
		std::string log = CaptureLog([&] {
			TestSupport::CCallTimeLimit limit;
			bCalled = m_World.m_Kept[c.m_szName]->Call(nullptr, nullptr);
		});
		EXPECT_FALSE(bCalled) << c.m_szName;
		EXPECT_NE(std::string::npos, log.find("Script call ran too long in resource 'alpha'")) << log;
		EXPECT_NE(std::string::npos, log.find(c.m_szPlace)) << log;
		ExpectStillWorking(m_pB);
	}

	// At a resource's start.
	std::string log = CaptureLog([&] {
		TestSupport::CCallTimeLimit limit;
		EXPECT_FALSE(Run(m_pA, "var n = 0;\nwhile (true) { n++; }", "start.js"));
	});
	EXPECT_NE(std::string::npos, log.find("File: start.js Line: 2")) << log;
	ExpectStillWorking(m_pB);

	// Beta calls alpha's loop: the stop goes through beta's call too, uncaught.
	m_World.m_Recorded.clear();
	log = CaptureLog([&] {
		TestSupport::CCallTimeLimit limit;
		EXPECT_FALSE(Run(m_pB, "try { call('spin'); } catch (e) { record('caught'); }\nrecord('after');", "beta.js"));
	});
	EXPECT_TRUE(m_World.m_Recorded.empty()) << log;
	EXPECT_NE(std::string::npos, log.find("File: alpha.js Line: 2")) << log;
	ExpectStillWorking(m_pB);
	ExpectStillWorking(m_pA);
}

// Allocations beyond what the engine allows, a heap filled to its ceiling and
// recursion without end fail the script with an error at its place (a fill
// that crawls near the ceiling meets the call-time limit first); the other
// resource goes on.
TEST_F(JSHostileTest, OversizedAllocationsAndEndlessRecursionFailTheScript)
{
	const char* const rgszCases[] = {
		"var a = new Array(2 ** 32 - 1).fill(0);",
		"var s = 'x'.repeat(2 ** 30);",
		"function f() { return f() + 1; }\nf();",
		"var kept = [];\nfor (;;) kept.push({a: 1, b: 2, c: 3, d: 4});",
	};
	for (const char* szCase : rgszCases)
	{
		std::string code = std::string("record('start');\n") + szCase;
		bool bRan = true;
		m_World.m_Recorded.clear();
		std::string log = CaptureLog([&] {
			TestSupport::CCallTimeLimit limit;
			bRan = Run(m_pA, code, "alpha.js");
		});
		EXPECT_FALSE(bRan) << szCase;
		EXPECT_NE(std::string::npos, log.find("File: alpha.js Line: 2")) << szCase << "\n" << log;
		ExpectStillWorking(m_pB);
	}
}

// A handler that triggers its own event again is refused at the nesting
// limit: the refusal fails the handler that triggered, at its place, and the
// calls around it unwind; through a call that returns, the caller can catch it.
TEST_F(JSHostileTest, RecursionThroughTheEngineIsRefusedAtItsPlace)
{
	ASSERT_TRUE(Run(m_pA,
		"keep('again', function() {\n"
		"  fire('again');\n"
		"});\n"
		"keep('deeper', function() {\n"
		"  return call('deeper');\n"
		"});\n", "alpha.js"));
	bool bCalled = true;
	std::string log = CaptureLog([&] { bCalled = m_World.m_Kept["again"]->Call(nullptr, nullptr); });
	EXPECT_TRUE(bCalled);
	EXPECT_NE(std::string::npos, log.find(ScriptLimits::NESTED_CALLS_ERROR)) << log;
	EXPECT_NE(std::string::npos, log.find("File: alpha.js Line: 2")) << log;
	EXPECT_EQ(0u, CScriptCallDepth::GetDepth());
	ExpectStillWorking(m_pB);

	m_World.m_Recorded.clear();
	log = CaptureLog([&] {
		EXPECT_TRUE(Run(m_pB, "try { call('deeper'); } catch (e) { record('caught'); }", "beta.js"));
	});
	EXPECT_EQ(std::vector<std::string>{"caught"}, m_World.m_Recorded);
	EXPECT_NE(std::string::npos, log.find(ScriptLimits::NESTED_CALLS_ERROR)) << log;
	EXPECT_NE(std::string::npos, log.find("File: alpha.js Line: 5")) << log;
	ExpectStillWorking(m_pA);
}

// Array-buffer contents lie outside the heap's ceiling: an allocation beyond
// the bound a script may ask for at once fails with a RangeError at its place,
// by every way to the constructors (the original reached from an instance
// too); honest buffers, typed arrays made from values, and subclasses work.
// WebAssembly, whose memories reserve gigabytes, is not offered.
TEST_F(JSHostileTest, OversizedArrayBuffersFailTheScriptAtTheirPlace)
{
	const char* const rgszCases[] = {
		"new Uint8Array(new ArrayBuffer(0x7fffffff)).fill(1);",
		"new Float64Array(0x10000000).fill(1);",
		"var B = new Uint8Array(1).buffer.constructor; new Uint8Array(new B(0x7fffffff)).fill(1);",
		"var T = Object.getPrototypeOf(new Int32Array(1)).constructor; new T(0x7fffffff).fill(1);",
		"new Float64Array({length: 0x10000000});",
		"class Big extends Uint8Array {}\nnew Big(0x7fffffff).fill(1);",
		"(function() { var kept = []; for (;;) kept.push(new ArrayBuffer(0x8000000)); })();",
	};
	for (const char* szCase : rgszCases)
	{
		// Each case is an error of its own, not one repeated.
		CRepeatedErrors::ScriptErrors().Clear();
		std::string code = std::string("record('start');\n") + szCase;
		bool bRan = true;
		std::string log = CaptureLog([&] {
			TestSupport::CCallTimeLimit limit;
			bRan = Run(m_pA, code, "alpha.js");
		});
		EXPECT_FALSE(bRan) << szCase;
		EXPECT_NE(std::string::npos, log.find("RangeError")) << szCase << "\n" << log;
		EXPECT_NE(std::string::npos, log.find("File: alpha.js Line: 2")) << szCase << "\n" << log;
		ExpectStillWorking(m_pB);
	}
	m_World.m_Recorded.clear();
	ASSERT_TRUE(Run(m_pB,
		"class Bytes extends Uint8Array { sum() { return this.reduce(function(a, b) { return a + b; }, 0); } }\n"
		"var b = new Bytes([1, 2, 3]);\n"
		"var f = new Float32Array(new Set([0.5, 1.5]));\n"
		"var view = new Int16Array(new ArrayBuffer(8), 2, 2);\n"
		"var copy = new Float64Array(new Uint8Array([7, 8]));\n"
		"record([b.sum(), b instanceof Bytes, b instanceof Uint8Array, b.constructor === Bytes,\n"
		"  new Uint8Array(1).buffer.constructor === ArrayBuffer, f[1], view.length, copy[1],\n"
		"  b.slice(1).sum(), Uint8Array.from([4, 5])[1], new ArrayBuffer(16).slice(8).byteLength,\n"
		"  new Uint8Array(1 << 20).length, typeof WebAssembly].join(' '));\n", "beta.js"));
	EXPECT_EQ(std::vector<std::string>{"6 true true true true 1.5 2 8 5 5 8 1048576 undefined"}, m_World.m_Recorded);
}
