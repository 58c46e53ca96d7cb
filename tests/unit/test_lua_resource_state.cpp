// What one Lua resource keeps is its own: it cannot leave code behind that the
// collector later runs inside another resource or after it stopped (no
// finalisers), and it draws its random numbers from a generator of its own.
#include <string>
#include <vector>
#include "EngineWorldTest.h"

using namespace Tavrin3D;

namespace
{
	using LuaResourceStateTest = TestWorld::CGameServerLuaTest;
}

// A finaliser would run whenever the collector runs: in another resource's
// call, with its identity and files, or after its own resource stopped. No
// script can arm one, whichever way it writes the field; a metatable that
// gets the field later never makes its table a finalised one.
TEST_F(LuaResourceStateTest, ScriptsCannotInstallFinalisers)
{
	CResource* pPlanter = StartResource("planter",
		"local function plant(mt) return pcall(setmetatable, {}, mt) end\n"
		"record(plant({__gc = function() record('finaliser ran as', thisResource.name) gta.createVehicle(90) end}))\n"
		"record(plant({__gc = false}))\n"
		"record(plant({__gc = 'later'}))\n"
		"local mt = {}\n"
		"setmetatable({}, mt)\n"
		"mt.__gc = function() record('late finaliser ran') end\n"
		"record(getmetatable(setmetatable({}, {__index = {}})) ~= nil)\n");
	ASSERT_NE(nullptr, pPlanter) << Logged();
	std::vector<std::string> recorded = Take();
	ASSERT_EQ(4u, recorded.size());
	for (size_t i = 0; i < 3; i++)
		EXPECT_NE(std::string::npos, recorded[i].find("finalisers (__gc) are not available to scripts")) << recorded[i];
	EXPECT_EQ("true", recorded[3]);

	CResource* pOther = StartResource("other", "function busy() local t = {} for i = 1, 1000 do t[i] = {} end end\n");
	ASSERT_NE(nullptr, pOther);
	ASSERT_TRUE(Run(pOther, "busy() collectgarbage()"));
	ASSERT_TRUE(pPlanter->Stop(false));
	m_pServer->GetResourceMgr()->CollectGarbage();
	m_pServer->GetResourceMgr()->CollectGarbage();
	EXPECT_TRUE(Take().empty());
	// Nothing was made by a resource that has stopped.
	EXPECT_TRUE(Run(pOther, "record(getVehicleCount())"));
	EXPECT_EQ((std::vector<std::string>{"0"}), Take());
}

// One resource's seed decides only its own numbers: seeded alike, two
// resources draw alike; one that seeds again replays its own sequence while
// the other's goes on untouched.
TEST_F(LuaResourceStateTest, EachResourceHasItsOwnRandomNumbers)
{
	const char* const szDraw =
		"function draw() local t = {} for i = 1, 8 do t[i] = math.random(1, 1000000) end return table.concat(t, ',') end\n";
	CResource* pA = StartResource("alpha", szDraw);
	CResource* pB = StartResource("beta", szDraw);
	ASSERT_NE(nullptr, pA);
	ASSERT_NE(nullptr, pB);

	ASSERT_TRUE(Run(pA, "math.randomseed(42) record(draw())"));
	ASSERT_TRUE(Run(pB, "math.randomseed(7) record(draw())"));
	ASSERT_TRUE(Run(pA, "math.randomseed(42)"));
	ASSERT_TRUE(Run(pB, "record(draw())"));
	ASSERT_TRUE(Run(pA, "record(draw())"));
	ASSERT_TRUE(Run(pB, "math.randomseed(42) record(draw())"));
	std::vector<std::string> recorded = Take();
	ASSERT_EQ(5u, recorded.size());
	const std::string& alpha42 = recorded[0];
	EXPECT_NE(alpha42, recorded[1]);
	// Beta's sequence goes on after alpha seeds again: not alpha's.
	EXPECT_NE(alpha42, recorded[2]);
	// Alpha replays its own.
	EXPECT_EQ(alpha42, recorded[3]);
	// The same seed gives the same numbers in any resource.
	EXPECT_EQ(alpha42, recorded[4]);

	// The ranges and checks of math.random stay.
	ASSERT_TRUE(Run(pA,
		"local ok = true\n"
		"for i = 1, 2000 do\n"
		"  local r, n, m = math.random(), math.random(6), math.random(-3, 3)\n"
		"  ok = ok and r >= 0 and r < 1 and n >= 1 and n <= 6 and m >= -3 and m <= 3 and math.type(n) == 'integer'\n"
		"end\n"
		"record(ok, select(2, pcall(function() return math.random(2, 1) end)),\n"
		"  select(2, pcall(function() return math.random(1, 2, 3) end)))\n"));
	EXPECT_EQ((std::vector<std::string>{"true test.lua:6: bad argument #1 to 'random' (interval is empty) test.lua:7: wrong "
		"number of arguments"}), Take());
	// Two new resources do not start alike.
	CResource* pC = StartResource("gamma", szDraw);
	CResource* pD = StartResource("delta", szDraw);
	ASSERT_TRUE(pC && pD);
	ASSERT_TRUE(Run(pC, "record(draw())"));
	ASSERT_TRUE(Run(pD, "record(draw())"));
	recorded = Take();
	ASSERT_EQ(2u, recorded.size());
	EXPECT_NE(recorded[0], recorded[1]);
}
