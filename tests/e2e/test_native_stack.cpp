// Recursion that goes through the engine with coroutines, generators and
// threads between its levels, in each language and round the three: every
// chain ends in a script error with its place, never in a signal, whatever
// each level takes of the native stack (the sanitizer build's frames are
// several times as large as the optimised build's).
#include <gtest/gtest.h>
#include <cstdlib>
#include <string>
#include "TestSupport.h"

using namespace TestSupport;

namespace
{
	// Each dig recurses through a library function that calls the script
	// back, then triggers an event again from the bottom.
	const char* const LUA_DIGGER = R"(addEvent("LWrap", 0) addEvent("LResume", 0)
addEvent("ToLua", 1) addEvent("ToJS", 1) addEvent("ToSq", 1)
local function dig(n, f) if n == 0 then return f() end string.gsub("a", "a", function() dig(n - 1, f) end) end
addEventHandler("LWrap", function() coroutine.wrap(function() dig(180, function() triggerEvent("LWrap", nil) end) end)() end)
addEventHandler("LResume", function()
  local ok, e = coroutine.resume(coroutine.create(function() dig(120, function() triggerEvent("LResume", nil) end) end))
  if not ok then error(e, 0) end
end)
addEventHandler("ToLua", function(e, n) coroutine.wrap(function() dig(150, function() triggerEvent("ToJS", nil, n + 1) end) end)() end)
addCommandHandler("lwrap", function() triggerEvent("LWrap", nil) print("lwrap done") end)
addCommandHandler("lresume", function() triggerEvent("LResume", nil) print("lresume done") end)
addCommandHandler("ring", function() triggerEvent("ToLua", nil, 0) print("ring done") end)
)";

	const char* const JS_DIGGER = R"(addEvent("JGenerator", 0); addEvent("JPromise", 0);
function dig(n, f) { if (n == 0) return f(); "a".replace(/a/, function() { dig(n - 1, f); return ""; }); }
function* deeper(n, f) { dig(n, f); yield 1; }
addEventHandler("JGenerator", function() { deeper(200, function() { triggerEvent("JGenerator", null); }).next(); });
addEventHandler("JPromise", function() { Promise.resolve().then(function() { dig(100, function() { triggerEvent("JPromise", null); }); }); });
addEventHandler("ToJS", function(e, n) { deeper(200, function() { triggerEvent("ToSq", null, n + 1); }).next(); });
addCommandHandler("jgenerator", function() { triggerEvent("JGenerator", null); console.log("jgenerator done"); });
addCommandHandler("jpromise", function() { triggerEvent("JPromise", null); console.log("jpromise done"); });
)";

	const char* const SQ_DIGGER = R"(addEvent("SThread", 0); addEvent("SGenerator", 0);
function dig(n, f) { if (n == 0) return f(); [1].map(function(x) { dig(n - 1, f); return x; }); }
addEventHandler("SThread", function(e) { newthread(function() { dig(60, function() { triggerEvent("SThread", null); }); }).call(); });
addEventHandler("SGenerator", function(e) { local g = (function() { dig(60, function() { triggerEvent("SGenerator", null); }); yield 1; })(); resume g; });
addEventHandler("ToSq", function(e, n) { local g = (function() { dig(60, function() { triggerEvent("ToLua", null, n + 1); }); yield 1; })(); resume g; });
addCommandHandler("sthread", function(c, ...) { triggerEvent("SThread", null); print("sthread done"); });
addCommandHandler("sgenerator", function(c, ...) { triggerEvent("SGenerator", null); print("sgenerator done"); });
)";

	// The chains on the server program: each command ends its chain with an
	// error at its place, and the server quits cleanly afterwards.
	void ExpectChainsToEndInErrors(const std::string& program)
	{
		CTempDir dir;
		uint16_t port = PickFreePort(PORT_UDP);
		ASSERT_TRUE(dir.WriteFile("server.xml", "<server><logpath>.</logpath><resources><resource src=\"dl\"/>"
			"<resource src=\"dj\"/><resource src=\"ds\"/></resources></server>"));
		ASSERT_TRUE(WriteScriptResource(dir, "dl", "d.lua", "lua", LUA_DIGGER));
		ASSERT_TRUE(WriteScriptResource(dir, "dj", "d.js", "javascript", JS_DIGGER));
		ASSERT_TRUE(WriteScriptResource(dir, "ds", "d.nut", "squirrel", SQ_DIGGER));
		CChildProcess process;
		ASSERT_TRUE(StartServerIn(process, dir, port, program)) << process.GetStdout();
		ASSERT_TRUE(Contains(process.GetStdout(), "3/3 Resources loaded")) << process.GetStdout();
		for (const char* szCommand : { "lwrap", "lresume", "jgenerator", "jpromise", "sthread", "sgenerator", "ring" })
		{
			ASSERT_TRUE(process.WriteInput(std::string(szCommand) + "\n"));
			ASSERT_TRUE(process.WaitForOutput(std::string(szCommand) + " done", 60.0)) << szCommand << "\n" << process.GetStdout();
		}
		ASSERT_TRUE(process.WriteInput("quit\n"));
		tRunResult result = process.Wait(60.0);
		EXPECT_EQ(0, result.m_iExitCode) << result.m_strStderr;
		const std::string& out = result.m_strStdout;

		// Each language's chain stopped in its own words, with its place.
		EXPECT_TRUE(Contains(out, "SCRIPT ERROR: /resources/dl/d.lua:")) << out;
		EXPECT_TRUE(Contains(out, "File: /resources/dj/d.js Line: ")) << out;
		EXPECT_TRUE(Contains(out, "] /resources/ds/d.nut line [")) << out;
		for (const std::string& line : SplitLines(out))
		{
			// An error without its place would name none of the files.
			if (Contains(line, "Too many nested script calls") || Contains(line, "stack overflow") || Contains(line, "too much recursion"))
			{
				EXPECT_TRUE(Contains(line, "/resources/d") || Contains(line, "sqvm: ") || Contains(line, "Error: ")) << line;
			}
		}
	}
}

// The sanitizer build (whose frames are several times as large), and the
// optimised build when TAVRIN_PLAIN_SERVER names one (it nests deeper).
TEST(NativeStack, ChainsThroughTheEngineEndInAnErrorWithTheirPlace)
{
	ExpectChainsToEndInErrors(ServerBinary());
	if (const char* szPlain = getenv("TAVRIN_PLAIN_SERVER"))
		ExpectChainsToEndInErrors(szPlain);
}
