// What each language receives of the values another resource hands it, as
// the README's "Resources" section says: an array, a table (map, plain
// object) and a function passed with an event, and an exported function.
#include <gtest/gtest.h>
#include "TestSupport.h"

using namespace TestSupport;

namespace
{
	// Each sender triggers OnGive with an array, a table and a function that
	// doubles its argument, and exports the same function as "twice".
	const char* const LUA_SENDER =
		"addEvent(\"OnGive\", 4)\n"
		"local function twice(x) return x * 2 end\n"
		"exportFunction(\"twice\", twice)\n"
		"addCommandHandler(\"give_lua\", function() triggerEvent(\"OnGive\", nil, \"lua\", { 1, 2 }, { a = 1 }, twice) end)\n";
	const char* const JS_SENDER =
		"function twice(x) { return x * 2; }\n"
		"exportFunction(\"twice\", twice);\n"
		"addCommandHandler(\"give_js\", function() { triggerEvent(\"OnGive\", null, \"js\", [1, 2], { a: 1 }, twice); });\n";
	const char* const SQ_SENDER =
		"function twice(x) { return x * 2; }\n"
		"exportFunction(\"twice\", twice);\n"
		"addCommandHandler(\"give_sq\", function(command, ...) { triggerEvent(\"OnGive\", null, \"sq\", [1, 2], { a = 1 }, twice); });\n";

	// Each receiver says what it got: the kinds of the three values, what
	// calling the function gave, and what the exports of every sender are.
	const char* const LUA_RECEIVER =
		"local function kind(v) return type(v) end\n"
		"local function call(f) if type(f) ~= 'function' then return '-' end local ok, r = pcall(f, 21) return ok and tostring(r) or 'error' end\n"
		"addEventHandler(\"OnGive\", function(event, from, array, map, f)\n"
		"  print('lua got from ' .. from .. ': ' .. kind(array) .. ' ' .. kind(map) .. ' ' .. kind(f) .. ' ' .. call(f))\n"
		"end)\n"
		"addCommandHandler(\"take_lua\", function()\n"
		"  for _, name in ipairs({ 'slua', 'sjs', 'ssq' }) do\n"
		"    local f = findResourceByName(name):getExport('twice')\n"
		"    print('lua export of ' .. name .. ': ' .. kind(f) .. ' ' .. call(f))\n"
		"  end\n"
		"end)\n";
	const char* const JS_RECEIVER =
		"function kind(v) { return v === null ? 'null' : Array.isArray(v) ? 'array' : typeof v; }\n"
		"function call(f) { if (typeof f !== 'function') return '-'; try { return String(f(21)); } catch (e) { return 'error'; } }\n"
		"addEventHandler(\"OnGive\", function(event, from, array, map, f) {\n"
		"  console.log('js got from ' + from + ': ' + kind(array) + ' ' + kind(map) + ' ' + kind(f) + ' ' + call(f));\n"
		"});\n"
		"addCommandHandler(\"take_js\", function() {\n"
		"  ['slua', 'sjs', 'ssq'].forEach(function(name) {\n"
		"    var f = findResourceByName(name).getExport('twice');\n"
		"    console.log('js export of ' + name + ': ' + kind(f) + ' ' + call(f));\n"
		"  });\n"
		"});\n";
	const char* const SQ_RECEIVER =
		"function call(f) { if (typeof f != \"function\") return \"-\"; try { return \"\" + f(21); } catch (e) { return \"error\"; } }\n"
		"addEventHandler(\"OnGive\", function(event, from, array, map, f) {\n"
		"  print(\"sq got from \" + from + \": \" + typeof array + \" \" + typeof map + \" \" + typeof f + \" \" + call(f));\n"
		"});\n"
		"addCommandHandler(\"take_sq\", function(command, ...) {\n"
		"  foreach (name in [\"slua\", \"sjs\", \"ssq\"]) {\n"
		"    local f = findResourceByName(name).getExport(\"twice\");\n"
		"    print(\"sq export of \" + name + \": \" + typeof f + \" \" + call(f));\n"
		"  }\n"
		"});\n";
}

TEST(ValuesBetweenResources, EachLanguageReceivesWhatTheReadmeSays)
{
	CTempDir dir;
	uint16_t port = PickFreePort(PORT_UDP);
	ASSERT_TRUE(dir.WriteFile("server.xml", "<server><logpath>.</logpath><resources>"
		"<resource src=\"slua\"/><resource src=\"sjs\"/><resource src=\"ssq\"/>"
		"<resource src=\"rlua\"/><resource src=\"rjs\"/><resource src=\"rsq\"/></resources></server>"));
	ASSERT_TRUE(WriteScriptResource(dir, "slua", "s.lua", "lua", LUA_SENDER));
	ASSERT_TRUE(WriteScriptResource(dir, "sjs", "s.js", "javascript", JS_SENDER));
	ASSERT_TRUE(WriteScriptResource(dir, "ssq", "s.nut", "squirrel", SQ_SENDER));
	ASSERT_TRUE(WriteScriptResource(dir, "rlua", "r.lua", "lua", LUA_RECEIVER));
	ASSERT_TRUE(WriteScriptResource(dir, "rjs", "r.js", "javascript", JS_RECEIVER));
	ASSERT_TRUE(WriteScriptResource(dir, "rsq", "r.nut", "squirrel", SQ_RECEIVER));
	CChildProcess process;
	ASSERT_TRUE(StartServerIn(process, dir, port)) << process.GetStdout();
	EXPECT_TRUE(Contains(process.GetStdout(), "6/6 Resources loaded")) << process.GetStdout();
	for (const char* szCommand : { "give_lua", "give_js", "give_sq", "take_lua", "take_js", "take_sq" })
		ASSERT_TRUE(process.WriteInput(std::string(szCommand) + "\n"));
	ASSERT_TRUE(process.WaitForOutput("sq export of ssq", 30.0)) << process.GetStdout();
	ASSERT_TRUE(process.WriteInput("quit\n"));
	tRunResult result = process.Wait(30.0);
	EXPECT_EQ(0, result.m_iExitCode) << result.m_strStderr;

	const char* const rgExpected[] = {
		// Lua: arrays and Lua tables as copies; JavaScript objects and Squirrel
		// tables as nil; functions that run in the resource that made them.
		"lua got from lua: table table function 42",
		"lua got from js: table nil function 42",
		"lua got from sq: table nil function 42",
		"lua export of slua: function 42",
		"lua export of sjs: function 42",
		"lua export of ssq: function 42",
		// JavaScript: arrays, Lua tables and JavaScript objects as copies;
		// Squirrel tables as undefined; functions as in Lua.
		"js got from lua: array object function 42",
		"js got from js: array object function 42",
		"js got from sq: array undefined function 42",
		"js export of slua: function 42",
		"js export of sjs: function 42",
		"js export of ssq: function 42",
		// Squirrel: arrays and Lua tables as copies; JavaScript objects,
		// Squirrel tables and every function as null.
		"sq got from lua: array table null -",
		"sq got from js: array null null -",
		"sq got from sq: array null null -",
		"sq export of slua: null -",
		"sq export of sjs: null -",
		"sq export of ssq: null -",
	};
	for (const char* szLine : rgExpected)
		EXPECT_TRUE(Contains(result.m_strStdout, szLine)) << szLine << "\n" << result.m_strStdout;
}
