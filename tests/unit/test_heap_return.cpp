// Memory freed by the script heaps goes back to the system: once the heaps'
// total has fallen far from its highest, the next look (at most one per
// interval, on the main loop's schedule) has the C library return its free
// pages. (How much comes back is measured by bench_heap_return.)
#include <gtest/gtest.h>
#include <string>
#include "Scripting/HeapReturn.h"
#include "EngineWorldTest.h"

using namespace Tavrin3D;

TEST(HeapReturn, MemoryIsGivenBackAfterALargeDropOnly)
{
	const uint64 MB = 1 << 20;
	CHeapReturn heaps;
	EXPECT_FALSE(heaps.Look(10 * MB));
	EXPECT_FALSE(heaps.Look(300 * MB));
	// Small ups and downs are left to the allocator.
	EXPECT_FALSE(heaps.Look(300 * MB - CHeapReturn::DROP_BYTES + 1));
	EXPECT_FALSE(heaps.Look(290 * MB));
	EXPECT_TRUE(heaps.Look(12 * MB));
	// The highest is counted again from there.
	EXPECT_FALSE(heaps.Look(12 * MB));
	EXPECT_FALSE(heaps.Look(40 * MB));
	EXPECT_TRUE(heaps.Look(40 * MB - CHeapReturn::DROP_BYTES));
}

namespace
{
	using HeapReturnServerTest = TestWorld::CGameServerLuaTest;
}

// A Lua resource and a JavaScript resource fill their heaps and let go: the
// next look after the drop gives the memory back; the looks follow the
// interval, and the main loop's pass of the resource manager makes them.
TEST_F(HeapReturnServerTest, TheScriptHeapsGiveBackWhatTheyFreed)
{
	CResourceMgr* pResources = m_pServer->GetResourceMgr();
	CScripting* pScripting = pResources->GetScripting();
	CResource* pJS = StartScriptResource("bigjs", "main.js", "javascript",
		"var kept = [];\nfor (var i = 0; i < 300000; i++) kept.push({index: i, text: 'item ' + i});\n"
		"function drop() { kept = null; }\n");
	CResource* pLua = StartResource("biglua",
		"kept = {}\nfor i = 1, 300000 do kept[i] = {index = i, text = 'item ' .. i} end\n"
		"function drop() kept = nil end\n");
	ASSERT_NE(nullptr, pJS) << Logged();
	ASSERT_NE(nullptr, pLua);

	CHeapReturn heaps;
	heaps.Process(pScripting, 10000);
	EXPECT_EQ(0u, heaps.GetReturnCount());

	ASSERT_TRUE(Run(pLua, "drop()"));
	ASSERT_TRUE(RunIn(pJS, pJS->GetJSEnvironment(), "drop();", "drop.js"));
	pScripting->CollectGarbage();

	// Not before the interval is over.
	heaps.Process(pScripting, 10000 + CHeapReturn::INTERVAL_MS - 1);
	EXPECT_EQ(0u, heaps.GetReturnCount());
	heaps.Process(pScripting, 10000 + CHeapReturn::INTERVAL_MS);
	EXPECT_EQ(1u, heaps.GetReturnCount());
	// Nothing more to give back.
	heaps.Process(pScripting, 10000 + 5 * CHeapReturn::INTERVAL_MS);
	EXPECT_EQ(1u, heaps.GetReturnCount());
}

// The resource manager's pass runs the looks.
TEST_F(HeapReturnServerTest, TheMainLoopsPassLooksAtTheHeaps)
{
	CResourceMgr* pResources = m_pServer->GetResourceMgr();
	CResource* pLua = StartResource("biglua",
		"kept = {}\nfor i = 1, 300000 do kept[i] = {index = i, text = 'item ' .. i} end\n");
	ASSERT_NE(nullptr, pLua);
	FrameTimeInfo info(0.02, 0, 0.0);
	pResources->Process(&info);
	ASSERT_TRUE(Run(pLua, "kept = nil collectgarbage()"));
	uint64 uiStart = OS::GetMilliseconds();
	while (pResources->GetHeapReturn().GetReturnCount() == 0 && OS::GetMilliseconds() - uiStart < 30000)
	{
		pResources->Process(&info);
		OS::Delay(20);
	}
	EXPECT_EQ(1u, pResources->GetHeapReturn().GetReturnCount());
}
