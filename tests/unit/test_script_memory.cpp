// Script calls keep no memory. Every way the engine calls into a script (the
// per-frame event, network events, timers, key binds, commands) and element
// create/destroy cycles run many times in each language; after one full
// collection each script heap, and what the server's thread allocated on the
// process heap, are where they were after a short warm-up. A call that leaves
// anything behind (a wrapper waiting for a later collection cycle, a registry
// entry, an engine object) shows up as growth with the number of calls.
// What other threads keep (the JavaScript engine's helper threads allocate
// for themselves whenever they like) is not the calls' doing and is left out.
#include <gtest/gtest.h>
#include <algorithm>
#include <string>
#include "EngineWorldTest.h"
#include "HeapWatch.h"
#include "NetRecording.h"
#include "JSScripting/JSScripting.h"
#include "LuaScripting/LuaScripting.h"
#include "SquirrelScripting/SqScripting.h"
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's own count of live allocations (its malloc is not glibc's).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

using namespace Tavrin3D;
using NetTest::tBytes;

namespace
{
	// Bytes the process has allocated and not freed.
	size_t HeapBytes()
	{
#if defined(__SANITIZE_ADDRESS__)
		return __sanitizer_get_current_allocated_bytes();
#else
		return mallinfo2().uordblks;
#endif
	}

	enum eLanguage { LUA, JAVASCRIPT, SQUIRREL };
	enum eSource { PER_FRAME, NETWORK_EVENT, TIMERS, KEY_BIND, COMMAND, ELEMENTS };

	struct tCase
	{
		eLanguage m_eLanguage;
		eSource m_eSource;
		const char* m_szName;
		// The resource's script: it counts its calls in "calls" and records
		// "done" when done() says the last one came.
		const char* m_szCode;
	};

	// Failures name the case, not its bytes.
	void PrintTo(const tCase& c, std::ostream* pStream) { *pStream << c.m_szName; }

	// The warm-up lets every table reach the size it keeps (the Lua slot table
	// holds as many entries as one collection cycle makes userdata).
	const size_t WARM_UP = 20000;
	const size_t CALLS = 20000;
	static_assert(WARM_UP + CALLS == 40000, "the scripts record 'done' at their 40000th call");

	const tCase g_rgCases[] = {
		{LUA, PER_FRAME, "LuaPerFrame",
			"calls = 0 addEventHandler('OnProcess', function(event, delta) calls = calls + 1 if calls == 40000 then record('done') end end)"},
		{JAVASCRIPT, PER_FRAME, "JavaScriptPerFrame",
			"var calls = 0; addEventHandler('OnProcess', function(event, delta) { if (++calls == 40000) record('done'); });"},
		{SQUIRREL, PER_FRAME, "SquirrelPerFrame",
			"calls <- 0; addEventHandler(\"OnProcess\", function(event, delta) { if (++::calls == 40000) record(\"done\"); });"},

		{LUA, NETWORK_EVENT, "LuaNetworkEvent",
			"calls = 0 addNetworkHandler('ping', function(client, value) calls = calls + value if calls == 40000 then record('done') end end)"},
		{JAVASCRIPT, NETWORK_EVENT, "JavaScriptNetworkEvent",
			"var calls = 0; addNetworkHandler('ping', function(client, value) { calls += value; if (calls == 40000) record('done'); });"},
		{SQUIRREL, NETWORK_EVENT, "SquirrelNetworkEvent",
			"calls <- 0; addNetworkHandler(\"ping\", function(client, value) { ::calls += value; if (::calls == 40000) record(\"done\"); });"},

		// A repeating timer that fires every pass and makes and clears a one-shot one.
		{LUA, TIMERS, "LuaTimers",
			"calls = 0 setInterval(function() calls = calls + 1 if calls == 40000 then record('done') end clearTimeout(setTimeout(function() end, 60000)) end, 1)"},
		{JAVASCRIPT, TIMERS, "JavaScriptTimers",
			"var calls = 0; setInterval(function() { if (++calls == 40000) record('done'); clearTimeout(setTimeout(function() {}, 60000)); }, 1);"},
		{SQUIRREL, TIMERS, "SquirrelTimers",
			"calls <- 0; setInterval(function() { if (++::calls == 40000) record(\"done\"); clearTimeout(setTimeout(function() {}, 60000)); }, 1);"},

		{LUA, KEY_BIND, "LuaKeyBind",
			"calls = 0 bindKey(32, 2, function(key, client) calls = calls + 1 if calls == 40000 then record('done') end end)"},
		{JAVASCRIPT, KEY_BIND, "JavaScriptKeyBind",
			"var calls = 0; bindKey(32, 2, function(key, client) { if (++calls == 40000) record('done'); });"},
		{SQUIRREL, KEY_BIND, "SquirrelKeyBind",
			"calls <- 0; bindKey(32, 2, function(key, client) { if (++::calls == 40000) record(\"done\"); });"},

		{LUA, COMMAND, "LuaCommand",
			"calls = 0 addCommandHandler('go', function(command, parameters, client) calls = calls + 1 if calls == 40000 then record('done') end end)"},
		{JAVASCRIPT, COMMAND, "JavaScriptCommand",
			"var calls = 0; addCommandHandler('go', function(command, parameters, client) { if (++calls == 40000) record('done'); });"},
		{SQUIRREL, COMMAND, "SquirrelCommand",
			"calls <- 0; addCommandHandler(\"go\", function(command, parameters, client) { if (++::calls == 40000) record(\"done\"); });"},

		// An object made and destroyed every frame, with a vector made per call.
		{LUA, ELEMENTS, "LuaElements",
			"calls = 0 addEventHandler('OnProcess', function(event, delta)\n"
			"  destroyElement(gta.createObject(1337, Vec3(1, 2, 3))) calls = calls + 1 if calls == 40000 then record('done') end end)"},
		{JAVASCRIPT, ELEMENTS, "JavaScriptElements",
			"var calls = 0; addEventHandler('OnProcess', function(event, delta) {\n"
			"  destroyElement(gta.createObject(1337, new Vec3(1, 2, 3))); if (++calls == 40000) record('done'); });"},
		{SQUIRREL, ELEMENTS, "SquirrelElements",
			"calls <- 0; addEventHandler(\"OnProcess\", function(event, delta) {\n"
			"  destroyElement(gta.createObject(1337, Vec3(1.0, 2.0, 3.0))); if (++::calls == 40000) record(\"done\"); });"},
	};

	class ScriptMemoryTest : public TestWorld::CGameServerLuaTest, public ::testing::WithParamInterface<tCase>
	{
	protected:
		void SetUp() override
		{
			TestWorld::CGameServerLuaTest::SetUp();
			if (HasFatalFailure())
				return;
			m_pClient = AddClient(0, "Ann");
		}

		CResource* StartScript(const tCase& test)
		{
			static const char* const rgszLanguage[] = {"lua", "javascript", "squirrel"};
			static const char* const rgszFile[] = {"main.lua", "main.js", "main.nut"};
			Write(std::string("resources/memory/meta.xml"), std::string("<meta><script src=\"") +
				rgszFile[test.m_eLanguage] + "\" type=\"server\" language=\"" + rgszLanguage[test.m_eLanguage] + "\"/></meta>");
			Write(std::string("resources/memory/") + rgszFile[test.m_eLanguage], test.m_szCode);
			CResourceMgr* pResourceMgr = m_pServer->GetResourceMgr();
			pResourceMgr->RefreshResources(false);
			CResource* pResource = pResourceMgr->FindResourceByName("memory");
			return pResource && pResource->Start() ? pResource : nullptr;
		}

		// One call of the source into the script.
		void Drive(eSource source)
		{
			FrameTimeInfo frame(1.0 / 60.0, 0, 0.0);
			switch (source)
			{
			case PER_FRAME:
			case ELEMENTS:
				m_pServer->OnProcess(&frame);
				break;
			case NETWORK_EVENT:
				Receive(0, PACKET_NETWORK_EVENT, TestWorld::Concat({NameBytes("ping"), NetTest::U8(1),
					NetTest::U8(ARGUMENT_INTEGER), NetTest::I32(1)}));
				break;
			case TIMERS:
				m_pServer->GetResourceMgr()->Process(&frame);
				break;
			case KEY_BIND:
				Receive(0, PACKET_KEY, TestWorld::Concat({NetTest::U8(1), NetTest::U32(44), NetTest::U32(32),
					NetTest::U16(0), NetTest::U32(0)}));
				break;
			case COMMAND:
				Receive(0, PACKET_COMMAND, TestWorld::Concat({NetTest::U32(2), TestWorld::Bytes("go"), NetTest::U32(1),
					TestWorld::Bytes("x")}));
				break;
			}
			// What the server sent is recorded, not memory the calls keep.
			m_Sink.Sent().clear();
		}

		static tBytes NameBytes(const std::string& name)
		{
			CUnlimitedStream stream;
			CBinaryWriter(&stream).WriteString(name);
			return tBytes(stream.GetData(), stream.GetData() + stream.GetLength());
		}

		struct tHeaps
		{
			size_t m_Server;   // the server thread's blocks on the process heap since the watch began
			uint64 m_Lua;
			uint64 m_JavaScript;
			uint64 m_Squirrel;
		};

		// After one full collection of every VM.
		tHeaps Measure(const TestSupport::CHeapWatch& heap)
		{
			CScripting* pScripting = m_pServer->GetResourceMgr()->GetScripting();
			m_pServer->GetResourceMgr()->CollectGarbage();
			tHeaps heaps = {heap.GetHeldBytes(), 0, 0, 0};
			struct { uint32 m_uiId; uint64* m_pBytes; } vms[] = {
				{CLuaScripting::VM_ID, &heaps.m_Lua},
				{CJSScripting::VM_ID, &heaps.m_JavaScript},
				{CSqScripting::VM_ID, &heaps.m_Squirrel},
			};
			for (const auto& vm : vms)
			{
				CScriptingVM* pVM = pScripting->GetVM(vm.m_uiId);
				EXPECT_TRUE(pVM && pVM->GetMemoryUsage(*vm.m_pBytes)) << std::hex << vm.m_uiId;
			}
			return heaps;
		}

		CNetMachine* m_pClient = nullptr;
	};
}

TEST_P(ScriptMemoryTest, RepeatedCallsKeepNothingOnceCollected)
{
	const tCase& test = GetParam();
	CResource* pResource = StartScript(test);
	ASSERT_NE(nullptr, pResource) << Logged();

	for (size_t i = 0; i < WARM_UP; i++)
		Drive(test.m_eSource);
	ASSERT_TRUE(TestSupport::CHeapWatch::IsAvailable());
	TestSupport::CHeapWatch heap;
	tHeaps before = Measure(heap);
	for (size_t i = 0; i < CALLS / 2; i++)
		Drive(test.m_eSource);
	tHeaps middle = Measure(heap);
	for (size_t i = CALLS / 2; i < CALLS; i++)
		Drive(test.m_eSource);
	tHeaps after = Measure(heap);
	ASSERT_FALSE(heap.HasOverflowed());

	// Growth allowed: a few blocks of bookkeeping, never anything per call.
	const uint64 SLACK = 16 * 1024;
	auto Growth = [](uint64 before, uint64 after) { return after > before ? after - before : 0; };
	// A block the server's thread allocated may still wait for a helper
	// thread's free when a collection returns; a byte kept per call grows both
	// halves by more than half the slack.
	EXPECT_LE(std::min(Growth(before.m_Server, middle.m_Server), Growth(middle.m_Server, after.m_Server)), SLACK / 2)
		<< "server's heap";
	EXPECT_LE(Growth(before.m_Lua, after.m_Lua), SLACK) << "Lua heap";
	EXPECT_LE(Growth(before.m_JavaScript, after.m_JavaScript), 4 * SLACK) << "JavaScript heap";
	EXPECT_LE(Growth(before.m_Squirrel, after.m_Squirrel), SLACK) << "Squirrel heap";

	// Every call reached the script.
	EXPECT_EQ(std::vector<std::string>{"done"}, Take()) << Logged();
}

INSTANTIATE_TEST_SUITE_P(Cases, ScriptMemoryTest, ::testing::ValuesIn(g_rgCases),
	[](const ::testing::TestParamInfo<tCase>& info) { return std::string(info.param.m_szName); });

// Engine objects a script has dropped wait for its collector, which sees only
// their small script-side wrappers: unless the collector is told what they
// keep alive, a per-frame event piles up tens of megabytes of dead events
// between collections. Here no collection is forced.
class ScriptPileUpTest : public ScriptMemoryTest
{
};

TEST_P(ScriptPileUpTest, DroppedObjectsDoNotPileUpBetweenCollections)
{
	ASSERT_NE(nullptr, StartScript(GetParam())) << Logged();
	const size_t FRAMES = 200000;
	size_t start = HeapBytes();
	size_t most = 0;
	for (size_t i = 0; i < FRAMES; i++)
	{
		Drive(PER_FRAME);
		if (i % 5000 == 0)
			most = std::max(most, HeapBytes() > start ? HeapBytes() - start : 0);
	}
	EXPECT_LT(most, (size_t)24 * 1024 * 1024);
}

// Every trigger of the per-frame event makes an event object.
INSTANTIATE_TEST_SUITE_P(PerFrame, ScriptPileUpTest, ::testing::Values(g_rgCases[0], g_rgCases[1], g_rgCases[2]),
	[](const ::testing::TestParamInfo<tCase>& info) { return std::string(info.param.m_szName); });
