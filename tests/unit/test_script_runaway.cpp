// The runaway table: script code that would hold a call into its VM for good,
// one row per shape and language. Every row runs as a resource's script in a
// server built as start-up builds it (all three VMs), is stopped at the time
// limit with a script error naming its resource, file and line, and leaves
// another resource working.
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include "EngineWorldTest.h"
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
		const char* m_szPlace;     // what the error must show of its file and line, in the language's words
	};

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
	};

	class ScriptRunawayTest : public TestWorld::CGameServerLuaTest, public ::testing::WithParamInterface<tRunaway>
	{
	};
}

TEST_P(ScriptRunawayTest, IsStoppedWithItsResourceFileAndLine)
{
	const tRunaway& row = GetParam();
	CResource* pGood = StartResource("good", "function check() record('still working') end\n");
	ASSERT_NE(nullptr, pGood);

	EXPECT_EQ(nullptr, StartScriptResource("runaway", row.m_szFile, row.m_szLanguage, row.m_szCode));
	std::string log = Logged();
	EXPECT_TRUE(TestSupport::Contains(log, "ran too long")) << log;
	EXPECT_TRUE(TestSupport::Contains(log, "resource 'runaway'")) << log;
	EXPECT_TRUE(TestSupport::Contains(log, std::string("/resources/runaway/") + row.m_szPlace)) << log;

	Take();
	EXPECT_TRUE(Run(pGood, "check()"));
	EXPECT_EQ(std::vector<std::string>{"still working"}, Take());
}

INSTANTIATE_TEST_SUITE_P(Rows, ScriptRunawayTest, ::testing::ValuesIn(g_rgRunaways),
	[](const ::testing::TestParamInfo<tRunaway>& info) { return std::string(info.param.m_szName); });
