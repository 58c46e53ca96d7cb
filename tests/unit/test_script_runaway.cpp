// The runaway table: script code that would hold a call into its VM for good,
// one row per shape and language (Lua, JavaScript, Squirrel). Every row runs
// as a resource's script in a server built as start-up builds it (all three
// VMs), is stopped at the time limit (shortened for the test, in every host
// alike) with a script error naming its resource, file and a line of its
// loop, and leaves the VM working for another resource.
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include "EngineWorldTest.h"
#include "CallTimeLimit.h"
#include "TestSupport.h"

using namespace Tavrin3D;

namespace
{
	struct tRunaway
	{
		const char* m_szName;      // the row's name in the test's name
		const char* m_szLanguage;  // the language value of meta.xml
		const char* m_szFile;      // the script's file name
		const char* m_szCode;      // the script: it runs away when the resource starts
		// What the error must show of its file and line, in the language's
		// words: the file and the line of the loop, whatever pass of it the
		// limit finds.
		const char* m_szPlace;
	};

	// What each language says of a stopped call, and a resource in it that
	// records "still working" when its check is called.
	struct tLanguage
	{
		const char* m_szLanguage;
		const char* m_szStopped;
		const char* m_szFile;
		const char* m_szScript;
		const char* m_szCheck;
	};

	const tLanguage g_rgLanguages[] = {
		{"lua", "Script call ran too long", "main.lua", "function check() record('still working') end\n", "check()"},
		{"javascript", "Script call ran too long", "main.js", "function check() { record('still working'); }\n", "check();"},
		{"squirrel", "the call ran longer than", "main.nut", "function check() { record(\"still working\"); }\n", "check();"},
	};

	const tLanguage& LanguageOf(const tRunaway& row)
	{
		for (const tLanguage& language : g_rgLanguages)
		{
			if (std::string(language.m_szLanguage) == row.m_szLanguage)
				return language;
		}
		ADD_FAILURE() << "no language " << row.m_szLanguage;
		return g_rgLanguages[0];
	}

	CScriptEnvironment* EnvironmentOf(CResource* pResource, const std::string& strLanguage)
	{
		if (strLanguage == "javascript")
			return pResource->GetJSEnvironment();
		if (strLanguage == "squirrel")
			return pResource->GetSquirrelEnvironment();
		return pResource->GetLuaEnvironment();
	}

	std::ostream& operator<<(std::ostream& out, const tRunaway& row)
	{
		return out << row.m_szLanguage << ": " << row.m_szCode;
	}

	const tRunaway g_rgRunaways[] = {
		// Lua: the count hook sees these.
		{"LuaLoop", "lua", "main.lua", "local n = 0\nwhile true do n = n + 1 end\n", "main.lua:2: Script call ran too long"},
		// Caught on the way out, the stop still names the loop's line.
		{"LuaLoopInPcall", "lua", "main.lua", "pcall(function()\n  while true do end\nend)\nlocal after = 1\n",
			"main.lua:2: Script call ran too long"},
		// Lua: library functions that work in C, where the hook never looks.
		{"LuaBacktrackingPattern", "lua", "main.lua", "local s = ('a'):rep(40)\nstring.find(s, ('a*'):rep(40) .. 'b')\n",
			"main.lua:2: Script call ran too long"},
		{"LuaLazyPatternOnALongText", "lua", "main.lua", "local s = ('a'):rep(300000)\nlocal found = s:find('.-b')\n",
			"main.lua:2: Script call ran too long"},
		{"LuaPatternThroughMatch", "lua", "main.lua", "local s = ('a'):rep(40)\nlocal m = s:match(('(a*)'):rep(20) .. 'b')\n",
			"main.lua:2: Script call ran too long"},
		{"LuaPatternThroughGmatch", "lua", "main.lua",
			"local s = ('a'):rep(40)\nfor w in s:gmatch(('a*'):rep(40) .. 'b') do end\n", "main.lua:2: Script call ran too long"},
		{"LuaPatternThroughGsub", "lua", "main.lua", "local s = ('a'):rep(40)\nlocal r = s:gsub(('a*'):rep(40) .. 'b', 'x')\n",
			"main.lua:2: Script call ran too long"},
		{"LuaPlainSearchForANearMiss", "lua", "main.lua",
			"local s = ('a'):rep(1 << 24)\nlocal p = ('a'):rep(1 << 23) .. 'b'\nlocal found = s:find(p, 1, true)\n",
			"main.lua:3: Script call ran too long"},
		{"LuaTableMoveOverAHugeRange", "lua", "main.lua", "local t = {}\ntable.move(t, 1, math.maxinteger // 2, 1, {})\n",
			"main.lua:2: Script call ran too long"},
		{"LuaTableInsertUnderAClaimedLength", "lua", "main.lua",
			"local t = setmetatable({}, {__len = function() return 1 << 50 end})\ntable.insert(t, 1, true)\n",
			"main.lua:2: Script call ran too long"},
		{"LuaTableRemoveUnderAClaimedLength", "lua", "main.lua",
			"local t = setmetatable({}, {__len = function() return 1 << 50 end})\ntable.remove(t, 1)\n",
			"main.lua:2: Script call ran too long"},
		{"LuaNestedCoroutines", "lua", "main.lua",
			"local function spin(n)\n  if n == 0 then while true do end end\n  return coroutine.wrap(spin)(n - 1)\nend\nspin(50)\n",
			"main.lua:2: Script call ran too long"},
		// JavaScript: the watchdog interrupts these.
		{"JSLoop", "javascript", "main.js", "var start = Date.now();\nvar n = 0; for (;;) { n++; }\n", "main.js Line: 2"},
		{"JSLoopInTryCatch", "javascript", "main.js", "for (;;) {\n  try { for (;;) {} } catch (e) {}\n}\n", "main.js Line: 2"},
		{"JSBacktrackingRegExp", "javascript", "main.js", "var s = 'a'.repeat(40) + 'b';\n/^(a+)+$/.test(s);\n",
			"main.js Line: 2"},
		{"JSSortComparator", "javascript", "main.js", "var a = [2, 1];\na.sort(function() { for (;;) {} });\n",
			"main.js Line: 2"},
		{"JSPromiseJob", "javascript", "main.js", "var p = Promise.resolve();\np.then(function() { for (;;) {} });\n",
			"main.js Line: 2"},
		{"JSIndexOfOverAHugeLength", "javascript", "main.js",
			"var like = {length: 2 ** 53 - 1};\nArray.prototype.indexOf.call(like, 1);\n", "main.js Line: 2"},
		// Squirrel: the patched VM checks every backward jump and call, under native frames too.
		{"SquirrelLoopOnOneLine", "squirrel", "main.nut", "while (true) {}",
			"main.nut line 1."},
		{"SquirrelForLoopOnOneLine", "squirrel", "main.nut", "for (local i = 0; ; i++) {}",
			"main.nut line 1."},
		{"SquirrelDoLoopOnOneLine", "squirrel", "main.nut", "local i = 0; do { i++; } while (true);",
			"main.nut line 1."},
		{"SquirrelLoopOverLines", "squirrel", "main.nut", "local i = 0;\nwhile (true) {\n\ti++;\n}",
			"main.nut line 3."},
		{"SquirrelLoopCallingAScriptFunction", "squirrel", "main.nut", "function f() { return 1; }\nwhile (true) f();",
			"main.nut line 2."},
		{"SquirrelSortsComparator", "squirrel", "main.nut", "local a = [3, 1, 2];\na.sort(function(x, y) {\n\twhile (true) {}\n});",
			"main.nut line 3."},
		{"SquirrelFunctionsCall", "squirrel", "main.nut", "function f() {\n\twhile (true) {}\n}\nf.call(this);",
			"main.nut line 2."},
		{"SquirrelFunctionsPcall", "squirrel", "main.nut", "function f() {\n\twhile (true) {}\n}\nf.pcall(this);",
			"main.nut line 2."},
		{"SquirrelFunctionsAcall", "squirrel", "main.nut", "function f() {\n\twhile (true) {}\n}\nf.acall([this]);",
			"main.nut line 2."},
		{"SquirrelArraysApply", "squirrel", "main.nut", "[1].apply(function(x) {\n\twhile (true) {}\n});",
			"main.nut line 2."},
		{"SquirrelArraysMap", "squirrel", "main.nut", "[1].map(function(x) {\n\twhile (true) {}\n});",
			"main.nut line 2."},
		{"SquirrelThreadsCall", "squirrel", "main.nut", "local t = newthread(function() {\n\twhile (true) {}\n});\nt.call();",
			"main.nut line 2."},
		{"SquirrelThreadsWakeup", "squirrel", "main.nut", "local t = newthread(function() {\n\tsuspend(1);\n\twhile (true) {}\n});\nt.call();\nt.wakeup();",
			"main.nut line 3."},
		{"SquirrelTostringThroughPrint", "squirrel", "main.nut", "class A {\n\tfunction _tostring() {\n\t\twhile (true) {}\n\t}\n}\nprint(A());",
			"main.nut line 3."},
		{"SquirrelCmp", "squirrel", "main.nut", "class A {\n\tfunction _cmp(o) {\n\t\twhile (true) {}\n\t}\n}\nlocal x = A() < A();",
			"main.nut line 3."},
		{"SquirrelDelegatesGet", "squirrel", "main.nut", "local t = {}.setdelegate({_get = function(k) {\n\twhile (true) {}\n}});\nlocal x = t.missing;",
			"main.nut line 2."},
		{"SquirrelGenerator", "squirrel", "main.nut", "function gen() {\n\tyield 1;\n\twhile (true) {}\n}\nlocal g = gen();\nresume g;\nresume g;",
			"main.nut line 3."},
		{"SquirrelLoopInACatchBlock", "squirrel", "main.nut", "try {\n\tthrow 1;\n} catch (e) {\n\twhile (true) {}\n}",
			"main.nut line 4."},
		{"SquirrelCatchingTheStopInALoop", "squirrel", "main.nut", "function spin() {\n\twhile (true) {\n\t\tlocal x = 1;\n\t}\n}\nwhile (true) {\n\ttry { spin(); } catch (e) { caught <- e; }\n}",
			"main.nut line 3."},
		{"SquirrelRegexpThatBacktracks", "squirrel", "main.nut", "local s = \"a\"; for (local i = 0; i < 17; i++) s += s;\nregexp(@\"a*a*a*a*a*a*b\").search(s);",
			"main.nut line 2."},
		// Each comparison is quick, but a sort of a million elements makes
		// some forty million of them: no machine finishes it within the limit.
		{"SquirrelSortOfALongArray", "squirrel", "main.nut", "local a = array(1000000, 0);\na.sort(function(x, y) { return x <=> y; });",
			"main.nut line 2."},
	};

	class ScriptRunawayTest : public TestWorld::CGameServerLuaTest, public ::testing::WithParamInterface<tRunaway>
	{
	};
}

TEST_P(ScriptRunawayTest, IsStoppedWithItsResourceFileAndLine)
{
	const tRunaway& row = GetParam();
	const tLanguage& language = LanguageOf(row);
	CResource* pGood = StartScriptResource("good", language.m_szFile, language.m_szLanguage, language.m_szScript);
	ASSERT_NE(nullptr, pGood) << Logged();

	{
		// Only the runaway's start meets the short limit.
		TestSupport::CCallTimeLimit limit;
		EXPECT_EQ(nullptr, StartScriptResource("runaway", row.m_szFile, row.m_szLanguage, row.m_szCode));
	}
	std::string log = Logged();
	EXPECT_TRUE(TestSupport::Contains(log, language.m_szStopped)) << log;
	EXPECT_TRUE(TestSupport::Contains(log, "resource 'runaway'")) << log;
	EXPECT_TRUE(TestSupport::Contains(log, std::string("/resources/runaway/") + row.m_szPlace)) << log;

	// The VM the call ran in serves the next call: the stop is over.
	Take();
	EXPECT_TRUE(RunIn(pGood, EnvironmentOf(pGood, row.m_szLanguage), language.m_szCheck, language.m_szFile)) << Logged();
	EXPECT_EQ(std::vector<std::string>{"still working"}, Take());
}

INSTANTIATE_TEST_SUITE_P(Rows, ScriptRunawayTest, ::testing::ValuesIn(g_rgRunaways),
	[](const ::testing::TestParamInfo<tRunaway>& info) { return std::string(info.param.m_szName); });
