// Refusals and warnings about a script's call name the calling resource and
// the file and line of its script, in one form for the three languages: an
// event triggered with too few arguments, a handler for an event that does
// not exist, a console command only the console may run (said once), and a
// value of the wrong kind for a property.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "EngineWorldTest.h"

using namespace Tavrin3D;

namespace
{
	using ScriptRefusalTest = TestWorld::CGameServerLuaTest;

	struct tLanguage
	{
		const char* m_szName;   // as meta.xml names it
		const char* m_szFile;
		// The script: line 1 declares JE with two required arguments, line 2
		// triggers it with one, line 3 adds a handler for a missing event,
		// lines 4 and 5 run a console-only command twice.
		const char* m_szScript;
	};

	const tLanguage g_rgLanguages[] = {
		{"lua", "main.lua",
			"addEvent(\"JE\", 2)\n"
			"triggerEvent(\"JE\", nil, 1)\n"
			"addEventHandler(\"OnNoSuchEvent\", function() end)\n"
			"consoleCommand(\"/stop other\")\n"
			"consoleCommand(\"/stop other\")\n"},
		{"javascript", "main.js",
			"addEvent(\"JE\", 2);\n"
			"triggerEvent(\"JE\", null, 1);\n"
			"addEventHandler(\"OnNoSuchEvent\", function() {});\n"
			"consoleCommand(\"/stop other\");\n"
			"consoleCommand(\"/stop other\");\n"},
		{"squirrel", "main.nut",
			"addEvent(\"JE\", 2);\n"
			"triggerEvent(\"JE\", null, 1);\n"
			"addEventHandler(\"OnNoSuchEvent\", function() {});\n"
			"consoleCommand(\"/stop other\");\n"
			"consoleCommand(\"/stop other\");\n"},
	};
}

TEST_F(ScriptRefusalTest, WarningsNameTheResourceFileAndLineAlikeInEveryLanguage)
{
	ASSERT_NE(nullptr, StartResource("other", "x = 1"));
	for (const tLanguage& language : g_rgLanguages)
	{
		std::string strName = std::string("r_") + language.m_szName;
		std::string strPlace = "/resources/" + strName + "/" + language.m_szFile + ":";
		ASSERT_NE(nullptr, StartScriptResource(strName, language.m_szFile, language.m_szName, language.m_szScript))
			<< language.m_szName << "\n" << Logged();
		const std::string suffix = " (resource '" + strName + "', " + strPlace;
		EXPECT_EQ(1u, CountInLog("TriggerWithEvent: Event 'JE' triggered with 1 arguments but requires 2 arguments" + suffix + "2)"))
			<< language.m_szName << "\n" << Logged();
		EXPECT_EQ(1u, CountInLog("AddEventHandler: Event 'OnNoSuchEvent' doesn't exist" + suffix + "3)"))
			<< language.m_szName << "\n" << Logged();
		// Said once, at the first refusal, however often the resource asks.
		EXPECT_EQ(1u, CountInLog("consoleCommand: 'stop' is refused: only the console and privileged resources may run it"
			+ suffix + "4)")) << language.m_szName << "\n" << Logged();
		EXPECT_EQ(0u, CountInLog("consoleCommand: 'stop' is refused: only the console and privileged resources may run it"
			+ suffix + "5)")) << language.m_szName << "\n" << Logged();
	}
	EXPECT_TRUE(m_pServer->GetResourceMgr()->FindResourceByName("other")->IsStarted()) << Logged();
}

// A Squirrel class's instance given to a string property is refused like any
// value of the wrong kind, not taken for null (which clears the property).
TEST_F(ScriptRefusalTest, AScriptClassInstanceIsNoValueOfAnEngineKind)
{
	ASSERT_NE(nullptr, StartScriptResource("sq", "main.nut", "squirrel",
		"class SomeClass {}\n"
		"local car = gta.createVehicle(90);\n"
		"car.name = \"kept\";\n"
		"try { car.name = SomeClass(); record(\"accepted\"); } catch (e) { record(e); }\n"
		"record(car.name);\n"))
		<< Logged();
	EXPECT_EQ((std::vector<std::string>{"Expected string for argument 1", "kept"}), Take()) << Logged();
}
