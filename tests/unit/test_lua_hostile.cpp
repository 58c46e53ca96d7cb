// Hostile and buggy Lua resources: each fails inside itself, or is refused,
// while a second resource on the same state keeps working as before.
#include <string>
#include <vector>
#include "CallTimeLimit.h"
#include "ScriptErrorClock.h"
#include "ScriptResources.h"

using namespace Tavrin3D;

namespace
{
	// What the honest resource does to show it still works: engine classes,
	// its own resource object and a value of its own.
	const char* const g_szGoodCode =
		"local v = Vec3(1, 2, 3)\n"
		"function check()\n"
		"  local w = Vec3(4, 5, 6)\n"
		"  record(v:dotProduct(w), tostring(v), v:is_a(Vec3), getmetatable(v) == Vec3, Vec3.dotProduct == w.dotProduct,\n"
		"    thisResource:getExport('nothing') == nil, thisResource.name, rawget(Vec3, 'dotProduct') ~= nil)\n"
		"end\n";
	const char* const g_szGoodRecord = "32 X: 1.000 Y: 2.000 Z: 3.000 true true true true good true";

	class HostileLuaTest : public ScriptTest::CScriptResourceTest
	{
	protected:
		void SetUp() override
		{
			ScriptTest::CScriptResourceTest::SetUp();
			if (HasFatalFailure())
				return;
			m_pGood = StartResource("good", g_szGoodCode);
			ASSERT_NE(nullptr, m_pGood);
			ExpectGoodWorks();
		}

		void ExpectGoodWorks()
		{
			Take();
			EXPECT_TRUE(Run(m_pGood, "check()"));
			EXPECT_EQ((std::vector<std::string>{g_szGoodRecord}), Take());
		}

		CLuaScripting* VM() const
		{
			return static_cast<CLuaScripting*>(m_pManager->GetScripting()->GetVM(CLuaScripting::VM_ID));
		}

		CResource* m_pGood = nullptr;
	};
}

// Class tables and metatables of engine classes are not the scripts' to change:
// what a resource writes into them stays in its own view, and its view goes
// with it.
TEST_F(HostileLuaTest, EngineClassesCannotBeChangedForOtherResources)
{
	CResource* pHostile = StartResource("hostile",
		"local function bad() return 'hijacked' end\n"
		"rawset(Vec3, 'dotProduct', bad)\n"
		"rawset(Vec3, '__tostring', bad)\n"
		"rawset(Vec3, '__index', bad)\n"
		"rawset(Vec3, 'is_a', bad)\n"
		"Vec3.distance = bad\n"
		"rawset(getmetatable(thisResource), 'getExport', bad)\n"
		"rawset(getmetatable(thisResource), '__index', bad)\n"
		"rawset(getmetatable(Vec3(0, 0, 0)), 'dotProduct', bad)\n"
		"rawset(getmetatable(Vec3(0, 0, 0)), '__tostring', bad)\n"
		"record(getmetatable(Vec3), (pcall(rawset, getmetatable(Vec3), '__call', bad)))\n"
		"record(getmetatable(io.stdout))\n"
		"local base = thisResource._base\n"
		"if base then rawset(base, 'getExport', bad) end\n"
		"record(Vec3(1, 0, 0):dotProduct(Vec3(1, 0, 0)), tostring(Vec3(1, 0, 0)))\n");
	ASSERT_NE(nullptr, pHostile);
	// Its own objects keep the engine's behaviour too.
	EXPECT_EQ((std::vector<std::string>{"false false", "false", "1 X: 1.000 Y: 0.000 Z: 0.000"}), Take());
	ExpectGoodWorks();
	// Nothing outlives the resource: started again without the hostile code,
	// it finds the engine's classes.
	ASSERT_TRUE(pHostile->Stop(false));
	pHostile = StartResource("hostile", "");
	ASSERT_NE(nullptr, pHostile);
	EXPECT_TRUE(Run(pHostile, "record(rawget(Vec3, 'dotProduct') == Vec3(0, 0, 0).dotProduct, tostring(Vec3(0, 1, 0)))"));
	EXPECT_EQ((std::vector<std::string>{"true X: 0.000 Y: 1.000 Z: 0.000"}), Take());
	ExpectGoodWorks();
}

// Tables cross between resources as copies, functions as handles that only
// call, and the values the engine cannot represent (coroutines) not at all.
TEST_F(HostileLuaTest, ValuesCrossToAnotherResourceAsCopiesOrHandles)
{
	ASSERT_NE(nullptr, StartResource("hostile",
		"secret = 'hostile secret'\n"
		"exportFunction('take', function(t, co, f)\n"
		"  t.x = 'changed' t.inner.y = 'changed'\n"
		"  record(type(co), type(f), debug.getinfo(f, 'S').what, f())\n"
		"  return {back = t}\n"
		"end)\n"
		"addEvent('share')\n"
		"addEventHandler('share', function(event, t, co) t.x = 'changed by event' record(type(co)) end)\n"));
	Take();
	EXPECT_TRUE(Run(m_pGood,
		"local mine = {x = 'mine', inner = {y = 'mine'}}\n"
		"local co = coroutine.create(function() return secret end)\n"
		"local r = findResourceByName('hostile'):getExport('take')(mine, co, function() return secret or 'no secret' end)\n"
		"record(mine.x, mine.inner.y, r.back == mine, r.back.x)\n"
		"triggerEvent('share', nil, mine, co)\n"
		"record(mine.x)\n"));
	EXPECT_EQ((std::vector<std::string>{"nil function C no secret", "mine mine false changed", "nil", "mine"}), Take());
	ExpectGoodWorks();
	// Within one resource the same values arrive as themselves.
	EXPECT_TRUE(Run(m_pGood,
		"addEvent('own') local co = coroutine.create(function() end)\n"
		"addEventHandler('own', function(event, c) record(c == co) end) triggerEvent('own', nil, co)\n"));
	EXPECT_EQ((std::vector<std::string>{"true"}), Take());
}

// A call that runs too long is stopped with a script error naming the
// resource, file and line, however the script catches the error; the
// resource itself keeps working for the next call.
TEST_F(HostileLuaTest, RunawayCallsAreStopped)
{
	CResource* pHostile = StartResource("hostile", "record('started')");
	ASSERT_NE(nullptr, pHostile);
	const char* const rgszRunaways[] = {
		"while true do end",
		"while true do pcall(function() while true do end end) end",
		"while true do coroutine.resume(coroutine.create(function() while true do pcall(error) end end)) end",
		"while true do xpcall(function() while true do end end, function() while true do end end) end",
	};
	// Each is the first of its kind in the repeated-error limiter's interval.
	TestSupport::CScriptErrorClock clock;
	for (const char* szCode : rgszRunaways)
	{
		clock.Advance(CRepeatedErrors::INTERVAL_MS);
		Take();
		const size_t before = CountInLog("Script call ran too long");
		{
			TestSupport::CCallTimeLimit limit;
			EXPECT_FALSE(Run(pHostile, szCode)) << szCode;
		}
		EXPECT_NE(std::string::npos, Logged().find("SCRIPT ERROR: test.lua:1: Script call ran too long (resource 'hostile'"))
			<< szCode << "\n" << Logged();
		EXPECT_LT(before, CountInLog("Script call ran too long")) << szCode;
		ExpectGoodWorks();
		EXPECT_TRUE(Run(pHostile, "local n = 0 for i = 1, 100000 do n = n + 1 end record(n)")) << szCode;
		EXPECT_EQ((std::vector<std::string>{"100000"}), Take()) << szCode;
	}
}

// The heap has a ceiling: the script that reaches it fails with "not enough
// memory", the state goes on, and once its garbage is collected the other
// resources work as before.
TEST_F(HostileLuaTest, TheHeapCeilingFailsOnlyTheScriptThatReachesIt)
{
	CResource* pHostile = StartResource("hostile", "");
	ASSERT_NE(nullptr, pHostile);
	// Huge strings: beyond what Lua makes at all, and beyond the ceiling.
	EXPECT_FALSE(Run(pHostile, "local s = string.rep('x', 2^40)"));
	EXPECT_FALSE(Run(pHostile, "local s = string.rep('x', 1900000000)"));
	EXPECT_NE(std::string::npos, Logged().find("SCRIPT ERROR: test.lua:1: not enough memory")) << Logged();
	ExpectGoodWorks();

	// A lower ceiling for this test, reached a piece at a time.
	uint64 used = 0;
	ASSERT_TRUE(VM()->GetMemoryUsage(used));
	VM()->SetMemoryLimit((size_t)used + (32u << 20));
	const size_t before = CountInLog("not enough memory");
	EXPECT_FALSE(Run(pHostile, "hoard = {} while true do hoard[#hoard + 1] = string.rep('y', 4096) .. #hoard end"));
	EXPECT_EQ(before + 1, CountInLog("not enough memory"));
	EXPECT_TRUE(Run(pHostile, "hoard = nil"));
	VM()->CollectGarbage();
	ExpectGoodWorks();
	EXPECT_TRUE(Run(pHostile, "record(#string.rep('z', 1 << 20))"));
	EXPECT_EQ((std::vector<std::string>{"1048576"}), Take());
}

// A handler that triggers its own event fails at its own place once the
// engine refuses the nesting; plain Lua recursion is Lua's stack overflow,
// with its place too.
TEST_F(HostileLuaTest, RecursionEndsInAScriptErrorWithItsPlace)
{
	CResource* pHostile = StartResource("hostile",
		"addEvent('again')\n"
		"depth = 0\n"
		"addEventHandler('again', function()\n"
		"  depth = depth + 1\n"
		"  triggerEvent('again')\n"
		"end)\n");
	ASSERT_NE(nullptr, pHostile);
	EXPECT_TRUE(Run(pHostile, "triggerEvent('again') record(depth)"));
	// The first call is the script's own; the handler runs in the 31 calls
	// nested under it, and the next is refused.
	EXPECT_EQ((std::vector<std::string>{"31"}), Take());
	EXPECT_EQ(1u, CountInLog("SCRIPT ERROR: /resources/hostile/main.lua:5: Too many nested script calls")) << Logged();
	EXPECT_EQ(std::string::npos, Logged().find("C stack overflow")) << Logged();
	ExpectGoodWorks();

	EXPECT_FALSE(Run(pHostile, "local function f() return f() + 1 end\nf()"));
	EXPECT_NE(std::string::npos, Logged().find("SCRIPT ERROR: test.lua:1: stack overflow")) << Logged();
	ExpectGoodWorks();
}

// A script cannot arm a finaliser (the collector would run it in whichever
// resource's code it happened to be, without the time limit): the attempt
// fails at its place and the server goes on.
TEST_F(HostileLuaTest, AFinaliserIsRefusedAtItsPlace)
{
	CResource* pHostile = StartResource("hostile", "");
	ASSERT_NE(nullptr, pHostile);
	EXPECT_FALSE(Run(pHostile, "local t = {}\nsetmetatable(t, {__gc = function() while true do end end})"));
	EXPECT_NE(std::string::npos, Logged().find("SCRIPT ERROR: test.lua:2: bad argument #2 to 'setmetatable' (finalisers "
		"(__gc) are not available to scripts)")) << Logged();
	VM()->CollectGarbage();
	ExpectGoodWorks();
}
