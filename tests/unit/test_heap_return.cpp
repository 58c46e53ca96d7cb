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
	const uint64 DROP = CHeapReturn::DROP_BYTES;
	CHeapReturn heaps;
	// What the script heaps and argument values hold: given back once it
	// has fallen far from its highest, and has stopped falling.
	EXPECT_FALSE(heaps.Look(0, 10 * MB, 10 * MB));
	EXPECT_FALSE(heaps.Look(0, 300 * MB, 300 * MB));
	// Small ups and downs are left to the allocator.
	EXPECT_FALSE(heaps.Look(0, 300 * MB - DROP + 1, 300 * MB - DROP + 1));
	EXPECT_FALSE(heaps.Look(0, 300 * MB - DROP / 2, 300 * MB - DROP / 2));
	EXPECT_FALSE(heaps.Look(0, 12 * MB, 12 * MB));
	EXPECT_TRUE(heaps.Look(0, 12 * MB, 12 * MB));
	// The highest is counted again from there.
	EXPECT_FALSE(heaps.Look(0, 12 * MB, 12 * MB));
	EXPECT_FALSE(heaps.Look(0, 40 * MB, 40 * MB));
	EXPECT_FALSE(heaps.Look(0, 40 * MB - DROP, 40 * MB - DROP));
	EXPECT_TRUE(heaps.Look(0, 40 * MB - DROP, 40 * MB - DROP));
	// A spike that came and went between two looks is seen by its highest.
	EXPECT_TRUE(heaps.Look(0, 40 * MB - DROP, 500 * MB));
	EXPECT_FALSE(heaps.Look(0, 40 * MB - DROP, 40 * MB - DROP));

	// What the allocator holds free, whatever held it before: given back once
	// it has grown far since the last time (the first look sets the mark) and
	// has stopped growing.
	CHeapReturn allocator;
	EXPECT_FALSE(allocator.Look(100 * MB, 0, 0));
	EXPECT_FALSE(allocator.Look(100 * MB + DROP - 1, 0, 0));
	EXPECT_TRUE(allocator.Look(100 * MB + DROP, 0, 0));
	// Pages given back still count as free: no return again for them.
	EXPECT_FALSE(allocator.Look(100 * MB + DROP, 0, 0));
	// Taken again and freed again: given back again, once freeing is over.
	EXPECT_FALSE(allocator.Look(20 * MB, 0, 0));
	EXPECT_FALSE(allocator.Look(20 * MB + DROP, 0, 0));
	EXPECT_FALSE(allocator.Look(20 * MB + 2 * DROP, 0, 0));
	EXPECT_TRUE(allocator.Look(20 * MB + 2 * DROP + CHeapReturn::SETTLE_BYTES, 0, 0));
}

// The engine counts what its argument values hold, and the most they held
// since it was last asked: a value built and let go within one call shows.
TEST(HeapReturn, ArgumentValuesCountWhatTheyHold)
{
	CArgument::TakePeakHeldBytes();
	uint64 uiBefore = CArgument::GetHeldBytes();
	{
		Strong<CArgumentArray> pArray = Strong<CArgumentArray>::Adopt(new CArgumentArray());
		std::string text(1 << 20, 'x');
		for (int i = 0; i < 8; i++)
			pArray->AddString(text.data(), text.size());
		pArray->AddBytes(text.data(), text.size());
		EXPECT_GE(CArgument::GetHeldBytes(), uiBefore + 9 * text.size());
	}
	EXPECT_EQ(uiBefore, CArgument::GetHeldBytes());
	EXPECT_GE(CArgument::TakePeakHeldBytes(), uiBefore + 9 * (1u << 20));
	EXPECT_LT(CArgument::TakePeakHeldBytes(), uiBefore + (1u << 20));
}

namespace
{
	using HeapReturnServerTest = TestWorld::CGameServerLuaTest;
}

// A Lua resource and a JavaScript resource fill their heaps and let go: the
// first look that finds the freeing over gives the memory back; the looks
// follow the interval, and the main loop's pass of the resource manager
// makes them.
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
	// The first look sees the heaps fall; the next finds them fallen.
	heaps.Process(pScripting, 10000 + CHeapReturn::INTERVAL_MS);
	EXPECT_EQ(0u, heaps.GetReturnCount());
	heaps.Process(pScripting, 10000 + 2 * CHeapReturn::INTERVAL_MS);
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

// The engine's copies of a script's values, made and let go within one call
// (an event handed 48 MiB of distinct strings, which every handler gets),
// are given back once a look finds the freeing over, though no script heap
// changed.
TEST_F(HeapReturnServerTest, ArgumentCopiesOfASpikeAreGivenBack)
{
	CResourceMgr* pResources = m_pServer->GetResourceMgr();
	CScripting* pScripting = pResources->GetScripting();
	CResource* pLua = StartResource("spike",
		"addEvent('Spike', 1)\n"
		"addEventHandler('Spike', function(event, list) end)\n"
		"list = {}\n"
		"for i = 1, 6 do list[i] = string.rep('x', 8 << 20) .. i end\n");
	ASSERT_NE(nullptr, pLua);
	CHeapReturn heaps;
	heaps.Process(pScripting, 10000);
	EXPECT_EQ(0u, heaps.GetReturnCount());
	ASSERT_TRUE(Run(pLua, "triggerEvent('Spike', nil, list)"));
	heaps.Process(pScripting, 10000 + CHeapReturn::INTERVAL_MS);
	heaps.Process(pScripting, 10000 + 2 * CHeapReturn::INTERVAL_MS);
	EXPECT_EQ(1u, heaps.GetReturnCount());
}
