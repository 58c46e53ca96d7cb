// JavaScript script errors name their resource's file and line whatever was
// thrown (values that are no Error, rejections nobody handles, the heap
// running out), and an error that repeats on every pass gets one report per
// interval.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <js/GCAPI.h>
#include "Engine/RepeatedErrors.h"
#include "JSScripting/JSScripting.h"
#include "EngineWorldTest.h"
#include "TestSupport.h"
#include "ScriptErrorClock.h"

using namespace Tavrin3D;

namespace
{
	class JSErrorPlaceTest : public TestWorld::CGameServerLuaTest
	{
	protected:
		CResource* StartJS(const std::string& strName, const std::string& strCode)
		{
			return StartScriptResource(strName, "main.js", "javascript", strCode);
		}

		// The error lines logged while the code ran in the resource.
		std::vector<std::string> ErrorsOf(CResource* pResource, const std::string& code)
		{
			// Records where the log ends so that only lines written by this run are collected.
			size_t from = Logged().size();
			// The code runs under the name /resources/thrower/test.js, so errors raised directly
			// in it report that file, while errors from functions defined at start report main.js.
			RunIn(pResource, pResource->GetJSEnvironment(), code, "/resources/thrower/test.js");
			std::vector<std::string> lines;
			std::string log = Logged().substr(from);
			// The prefix "[ERROR]" plus three spaces is 10 characters, which is why 10 is skipped.
			// Searching again from at + 1 finds each later prefix.
			for (size_t at = log.find("[ERROR]   "); at != std::string::npos; at = log.find("[ERROR]   ", at + 1))
			{
				// If the last line has no newline, find returns npos, and substr then takes the
				// rest of the log.
				std::string line = log.substr(at + 10, log.find('\n', at) - at - 10);
				if (!line.empty() && line.back() == '\r')
					line.pop_back();
				lines.push_back(line);
			}
			return lines;
		}

		CJSScripting* JavaScript() const
		{
			return static_cast<CJSScripting*>(m_pServer->GetResourceMgr()->GetScripting()->GetVM("SpiderMonkey"));
		}
	};
}

TEST_F(JSErrorPlaceTest, EveryErrorNamesItsFileAndLine)
{
	CResource* pResource = StartJS("thrower", "function fail() { throw 5; }\n");
	ASSERT_NE(nullptr, pResource);
	const struct { const char* m_szCode; const char* m_szMessage; const char* m_szPlace; } rgCases[] = {
		{"var a = 1;\nthrow new Error('boom');", "Error: boom", "File: /resources/thrower/test.js Line: 2"},
		{"var a = 1;\nthrow 5;", "uncaught exception: 5", "File: /resources/thrower/test.js Line: 2"},
		{"var a = 1;\nthrow null;", "uncaught exception: null", "File: /resources/thrower/test.js Line: 2"},
		{"var a = 1;\nthrow {};", "[object Object]", "File: /resources/thrower/test.js Line: 2"},
		{"fail();", "uncaught exception: 5", "File: /resources/thrower/main.js Line: 1"},
		{"var a = 1;\nPromise.reject(7);", "7", "File: /resources/thrower/test.js Line: 2"},
		// Queued here, run here at once.
		{"var a = 1;\nPromise.resolve().then(function() {\n  throw 'in a job';\n});", "in a job",
			"File: /resources/thrower/test.js Line: 2"},
		{"var a = 1;\nsetTimeout(function() {}, 'soon');", "Expected integer for argument 2",
			"File: /resources/thrower/test.js Line: 2"},
	};
	for (const auto& c : rgCases)
	{
		std::vector<std::string> errors = ErrorsOf(pResource, c.m_szCode);
		// Each error logs exactly two lines: first the message, then the place.
		ASSERT_EQ(2u, errors.size()) << c.m_szCode << "\n" << Logged();
		EXPECT_TRUE(TestSupport::Contains(errors[0], c.m_szMessage)) << c.m_szCode << "\n" << errors[0];
		// Index 0 means the line begins with the place text.
		EXPECT_EQ(0u, errors[1].find(c.m_szPlace)) << c.m_szCode << "\n" << errors[1];
	}
}

// A heap filled to its ceiling fails the script at its place.
TEST_F(JSErrorPlaceTest, RunningOutOfMemoryNamesTheLine)
{
	CResource* pResource = StartJS("thrower", "");
	ASSERT_NE(nullptr, pResource);
	JSContext* cx = JavaScript()->GetContext();
	// The old ceiling is saved so it can be restored before any assertion can stop the test.
	const uint32_t uiLimit = JS_GetGCParameter(cx, JSGC_MAX_BYTES);
	// Collecting first makes JSGC_BYTES count only live data, so the new ceiling leaves a small,
	// predictable 0x400000 bytes of room.
	JS_GC(cx);
	JS_SetGCParameter(cx, JSGC_MAX_BYTES, JS_GetGCParameter(cx, JSGC_BYTES) + 0x400000);
	std::vector<std::string> errors = ErrorsOf(pResource, "// Fills the heap.\nvar kept = []; for (;;) kept.push({a: kept.length});");
	JS_SetGCParameter(cx, JSGC_MAX_BYTES, uiLimit);
	ASSERT_EQ(2u, errors.size()) << Logged();
	EXPECT_TRUE(TestSupport::Contains(errors[0], "out of memory")) << errors[0];
	EXPECT_EQ(0u, errors[1].find("File: /resources/thrower/test.js Line: 2")) << errors[1];
}

// An error on every pass of the main loop gets one report per interval.
TEST_F(JSErrorPlaceTest, AnErrorOnEveryPassIsReportedOncePerInterval)
{
	// The script error clock only moves when Advance is called, so all 100 passes fall within one
	// reporting interval.
	TestSupport::CScriptErrorClock clock;
	CResource* pResource = StartJS("every", "var passes = 0;\nsetInterval(function() {\n  passes++;\n  throw new Error('failing again');\n}, 0);\n");
	ASSERT_NE(nullptr, pResource);
	CResourceMgr* pResources = m_pServer->GetResourceMgr();
	for (int i = 0; i < 100; i++)
	{
		FrameTimeInfo info(0.02, 0, 0.0);
		pResources->Process(&info);
	}
	EXPECT_EQ(1u, CountInLog("failing again")) << Logged();
	EXPECT_EQ(1u, CountInLog("File: /resources/every/main.js Line: 4")) << Logged();
	// Moving the clock forward by exactly one interval lets the next repeat be reported again.
	clock.Advance(CRepeatedErrors::INTERVAL_MS);
	FrameTimeInfo info(0.02, 0, 0.0);
	pResources->Process(&info);
	// The count of 99 matches passes 2 to 100, which were held back; the 101st pass reports them
	// together with its own error.
	EXPECT_EQ(1u, CountInLog("Error: failing again (and 99 times more since its last report)")) << Logged();
	EXPECT_EQ(2u, CountInLog("File: /resources/every/main.js Line: 4")) << Logged();
}
