// A value's conversion between a VM and the engine costs what the value
// holds: what it holds in many places (an array, a table, a long string) is
// converted once and shared, in the engine and in every language that
// receives it; what cannot be shared counts against a budget whose refusal
// names the place; and a conversion stops when its call's time is up.
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>
#include "CallTimeLimit.h"
#include "EngineWorldTest.h"
#include "Engine/TavrinScriptLimits.h"
#include "SquirrelScripting/SqInternal.h"

using namespace Tavrin3D;

namespace
{
	// The game server's runtime with its three VMs, and hold(...), which
	// keeps the engine's form of each argument.
	class SharedValuesTest : public TestWorld::CGameServerLuaTest
	{
	protected:
		void ConfigureServer() override
		{
			m_pServer->GetResourceMgr()->GetScripting()->m_Global.RegisterFunction("hold", "*", NativeHold, this);
		}

		void TearDown() override
		{
			m_Held.clear();
			CGameServerLuaTest::TearDown();
		}

		static bool NativeHold(CNativeState* pState, int, void* pUser)
		{
			SharedValuesTest* pTest = static_cast<SharedValuesTest*>(pUser);
			for (size_t i = 0; i < pState->GetArgumentCount(); i++)
				pTest->m_Held.push_back(pState->GetArgument(i));
			return true;
		}

		// The distinct engine values a value is made of, itself included.
		static size_t DistinctParts(CArgument* pArgument)
		{
			std::set<CArgument*> seen;
			std::vector<CArgument*> todo{pArgument};
			while (!todo.empty())
			{
				CArgument* pPart = todo.back();
				todo.pop_back();
				if (!pPart || !seen.insert(pPart).second)
					continue;
				if (pPart->GetType() == ARGUMENT_ARRAY)
				{
					CArgumentArray* pArray = static_cast<CArgumentArray*>(pPart);
					for (size_t i = 0; i < pArray->GetCount(); i++)
						todo.push_back(pArray->Get(i));
				}
				else if (pPart->GetType() == ARGUMENT_MAP)
				{
					for (const auto& entry : *static_cast<CArgumentMap*>(pPart))
						todo.push_back(entry.second);
				}
			}
			return seen.size();
		}

		std::vector<Strong<CArgument>> m_Held;
	};

	struct tLanguage
	{
		const char* m_szName;   // as meta.xml names it
		const char* m_szFile;
		// A receiver of "Dag": records its resource, the sender, how deep the
		// tower is, whether each level holds the level below twice (the same
		// table or array), and how many strings the list holds and how long.
		const char* m_szReceiver;
		// A sender: a tower 40 arrays deep, each holding the one below twice
		// (2^40 leaves written out), and a list of 256 slots holding one
		// string of 1 MiB; it holds them and triggers "Dag" with them.
		const char* m_szSender;
	};

	const tLanguage g_rgLanguages[] = {
		{"lua", "main.lua",
			"addEvent('Dag', 3)\n"
			"addEventHandler('Dag', function(event, from, tower, list)\n"
			"  local depth, shared = 0, true\n"
			"  while type(tower) == 'table' do\n"
			"    depth = depth + 1\n"
			"    if type(tower[1]) == 'table' and tower[1] ~= tower[2] then shared = false end\n"
			"    tower = tower[1]\n"
			"  end\n"
			"  record(thisResource.name, from, depth, tostring(shared), #list, #list[256])\n"
			"end)\n",
			"addEvent('Dag', 3)\n"
			"local tower = {1}\n"
			"for i = 1, 40 do tower = {tower, tower} end\n"
			"local text = string.rep('x', 1 << 20)\n"
			"local list = {}\n"
			"for i = 1, 256 do list[i] = text end\n"
			"hold(tower, list)\n"
			"triggerEvent('Dag', nil, 'lua', tower, list)\n"},
		{"javascript", "main.js",
			"addEvent('Dag', 3);\n"
			"addEventHandler('Dag', function(event, from, tower, list) {\n"
			"  var depth = 0, shared = true;\n"
			"  while (Array.isArray(tower)) {\n"
			"    depth++;\n"
			"    if (Array.isArray(tower[0]) && tower[0] !== tower[1]) shared = false;\n"
			"    tower = tower[0];\n"
			"  }\n"
			"  record(thisResource.name, from, depth, String(shared), list.length, list[255].length);\n"
			"});\n",
			"addEvent('Dag', 3);\n"
			"var tower = [1];\n"
			"for (var i = 0; i < 40; i++) tower = [tower, tower];\n"
			"var text = 'x'.repeat(1 << 20);\n"
			"var list = [];\n"
			"for (var i = 0; i < 256; i++) list.push(text);\n"
			"hold(tower, list);\n"
			"triggerEvent('Dag', null, 'javascript', tower, list);\n"},
		{"squirrel", "main.nut",
			"addEvent(\"Dag\", 3);\n"
			"addEventHandler(\"Dag\", function(event, from, tower, list) {\n"
			"  local depth = 0, shared = true;\n"
			"  while (typeof tower == \"array\") {\n"
			"    depth++;\n"
			"    if (typeof tower[0] == \"array\" && tower[0] != tower[1]) shared = false;\n"
			"    tower = tower[0];\n"
			"  }\n"
			"  record(thisResource.name, from, depth, shared ? \"true\" : \"false\", list.len(), list[255].len());\n"
			"});\n",
			"addEvent(\"Dag\", 3);\n"
			"local tower = [1];\n"
			"for (local i = 0; i < 40; i++) tower = [tower, tower];\n"
			"local text = \"x\";\n"
			"for (local i = 0; i < 20; i++) text += text;\n"
			"local list = [];\n"
			"for (local i = 0; i < 256; i++) list.append(text);\n"
			"hold(tower, list);\n"
			"triggerEvent(\"Dag\", null, \"squirrel\", tower, list);\n"},
	};
}

// Each language hands the engine a tower of 41 arrays and a list of one
// string in 256 slots: the engine holds 42 values for the tower and 2 for the
// list, and each receiver, in each language, gets the tower shared the same
// way (2^40 leaves written out are never made).
TEST_F(SharedValuesTest, ValuesHoldingOnePartInManyPlacesCostWhatTheyHold)
{
	for (const tLanguage& language : g_rgLanguages)
	{
		ASSERT_NE(nullptr, StartScriptResource(std::string("r_") + language.m_szName, language.m_szFile, language.m_szName,
			language.m_szReceiver)) << language.m_szName << "\n" << Logged();
	}
	for (const tLanguage& language : g_rgLanguages)
	{
		m_Held.clear();
		Take();
		ASSERT_NE(nullptr, StartScriptResource(std::string("s_") + language.m_szName, language.m_szFile, language.m_szName,
			language.m_szSender)) << language.m_szName << "\n" << Logged();
		ASSERT_EQ(2u, m_Held.size()) << language.m_szName;
		EXPECT_EQ(42u, DistinctParts(m_Held[0])) << language.m_szName;
		EXPECT_EQ(2u, DistinctParts(m_Held[1])) << language.m_szName;
		std::vector<std::string> expected;
		for (const tLanguage& receiver : g_rgLanguages)
			expected.push_back(std::string("r_") + receiver.m_szName + " " + language.m_szName + " 41 true 256 1048576");
		EXPECT_EQ(expected, Take()) << language.m_szName << "\n" << Logged();
	}
}

// What cannot be shared (distinct long strings) is counted: past 64 MiB the
// value is refused with an error at the place of the call, in every language.
TEST_F(SharedValuesTest, AValueTooLargeToConvertIsRefusedWithItsPlace)
{
	const struct { const char* m_szName; const char* m_szFile; const char* m_szCode; const char* m_szPlace; } rgCases[] = {
		{"lua", "main.lua",
			"local list = {}\n"
			"for i = 1, 17 do list[i] = string.rep('x', 4 << 20) .. i end\n"
			"local ok, e = pcall(function() hold(list) end)\n"
			"record(e)\n",
			"/resources/big_lua/main.lua:3: value is too large to convert (more than 64 MiB)"},
		{"javascript", "main.js",
			"var list = [];\n"
			"for (var i = 0; i < 17; i++) list.push('x'.repeat(4 << 20) + i);\n"
			"try { hold(list); } catch (e) { record(String(e.message)); }\n",
			"value is too large to convert (more than 64 MiB)"},
		{"squirrel", "main.nut",
			"local text = \"x\";\n"
			"for (local i = 0; i < 22; i++) text += text;\n"
			"local list = [];\n"
			"for (local i = 0; i < 17; i++) list.append(text + i);\n"
			"try { hold(list); } catch (e) { record(e); }\n",
			"value is too large to convert (more than 64 MiB)"},
	};
	for (const auto& c : rgCases)
	{
		Take();
		m_Held.clear();
		ASSERT_NE(nullptr, StartScriptResource(std::string("big_") + c.m_szName, c.m_szFile, c.m_szName, c.m_szCode))
			<< c.m_szName << "\n" << Logged();
		std::vector<std::string> recorded = Take();
		ASSERT_EQ(1u, recorded.size()) << c.m_szName;
		EXPECT_NE(std::string::npos, recorded[0].find(c.m_szPlace)) << c.m_szName << ": " << recorded[0];
		EXPECT_TRUE(m_Held.empty()) << c.m_szName;
	}
}

// A conversion looks at its call's time as it goes: a call already past its
// time (here a Squirrel call whose time is 0 ms, so its script never looks)
// is stopped inside the conversion, at its place.
TEST_F(SharedValuesTest, AConversionPastItsCallsTimeStopsTheCall)
{
	TestSupport::CCallTimeLimit limit(0);
	ASSERT_EQ(nullptr, StartScriptResource("late", "main.nut", "squirrel", "hold(array(100000, 1));\n"));
	EXPECT_TRUE(m_Held.empty());
	EXPECT_NE(std::string::npos, Logged().find("sqvm: the call ran longer than 0 ms; stopped in resource 'late' at "
		"/resources/late/main.nut line 1.")) << Logged();
}

// What every language's conversion counts on: the call's time looked at every
// CHECK_PARTS parts, and the conversion stopped (not refused) once it is up;
// the budget's refusal names the limit passed.
TEST(ValueConversion, TheTimeIsLookedAtAsItGoesAndTheBudgetNamesItsLimit)
{
	struct tClock
	{
		size_t m_Looks = 0;
		bool m_bUp = false;
	} clock;
	CValueConversion conversion([](void* p) {
		tClock* pClock = static_cast<tClock*>(p);
		pClock->m_Looks++;
		return pClock->m_bUp;
	}, &clock);
	for (size_t i = 0; i < 3 * CValueConversion::CHECK_PARTS; i++)
		ASSERT_TRUE(conversion.Spend(1));
	EXPECT_EQ(3u, clock.m_Looks);
	clock.m_bUp = true;
	bool bGoing = true;
	for (size_t i = 0; i < CValueConversion::CHECK_PARTS && bGoing; i++)
		bGoing = conversion.Spend();
	EXPECT_FALSE(bGoing);
	EXPECT_TRUE(conversion.IsOutOfTime());
	EXPECT_EQ(nullptr, conversion.GetRefusal());

	CValueConversion bytes(nullptr, nullptr);
	EXPECT_TRUE(bytes.Spend(CValueConversion::MAX_BYTES));
	EXPECT_FALSE(bytes.Spend(1));
	EXPECT_STREQ("value is too large to convert (more than 64 MiB)", bytes.GetRefusal());
}
