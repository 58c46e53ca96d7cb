// The game data shipped in the built-in archive, seen from the real server:
// every vehicle model of a game's colour table is created with one of its
// colour sets (the colours a client is sent), a model the game gives no sets
// keeps its warning, and scripts in all three languages see the enumerations'
// values.
#include <gtest/gtest.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include "ReplicaView.h"
#include "TestClient.h"
#include "TestSupport.h"
#include "WireIds.h"

using namespace TestSupport;

namespace
{
	typedef std::vector<uint8_t> tColourSet;	// four indexed colours

	// A colour table as the source tree ships it: model to its sets, read
	// independently of the server's own reader.
	std::map<int32_t, std::set<tColourSet>> ReadColourTable(const std::string& path)
	{
		std::map<int32_t, std::set<tColourSet>> table;
		FILE* pFile = fopen(path.c_str(), "rb");
		if (!pFile)
			return table;
		char szLine[256];
		while (fgets(szLine, sizeof(szLine), pFile))
		{
			if (szLine[0] == '#' || szLine[0] == '\r' || szLine[0] == '\n')
				continue;
			int model = 0, rgColours[4] = { 0, 0, 0, 0 };
			if (sscanf(szLine, "%d %d %d %d %d", &model, &rgColours[0], &rgColours[1], &rgColours[2], &rgColours[3]) >= 3)
				table[model].insert({ (uint8_t)rgColours[0], (uint8_t)rgColours[1], (uint8_t)rgColours[2], (uint8_t)rgColours[3] });
		}
		fclose(pFile);
		return table;
	}

	// The members of a shipped enum header and their values, read line by line
	// (the header keeps one member a line): all of them, or those of the one
	// enumeration named.
	std::vector<std::pair<std::string, int32_t>> ReadHeaderMembers(const std::string& path,
		const std::string& enumeration = std::string())
	{
		std::vector<std::pair<std::string, int32_t>> members;
		FILE* pFile = fopen(path.c_str(), "rb");
		if (!pFile)
			return members;
		char szLine[256];
		uint32_t uiCounter = 0;
		bool bInside = enumeration.empty();
		while (fgets(szLine, sizeof(szLine), pFile))
		{
			char szName[128];
			char szValue[32];
			if (strncmp(szLine, "enum ", 5) == 0)
			{
				uiCounter = 0;
				if (!enumeration.empty())
					bInside = sscanf(szLine + 5, "%127[A-Za-z0-9_]", szName) == 1 && enumeration == szName;
			}
			else if (!bInside)
				continue;
			else if (sscanf(szLine, " %127[A-Za-z0-9_] = %31[0-9A-Fa-fx],", szName, szValue) == 2)
			{
				uiCounter = (uint32_t)strtoul(szValue, nullptr, 0);
				members.push_back({ szName, (int32_t)uiCounter++ });
			}
			else if (sscanf(szLine, " %127[A-Za-z0-9_],", szName) == 1)
				members.push_back({ szName, (int32_t)uiCounter++ });
		}
		fclose(pFile);
		return members;
	}

	struct tGameCase
	{
		const char* m_szGame;        // the server's game key
		uint8_t m_ucClientGame;      // the game a client says it plays
		const char* m_szColourFile;
		size_t m_Models;             // the models the game gives colour sets
		int32_t m_iModelWithoutSets; // a vehicle the game gives no colour sets
	};

	const tGameCase g_rgGames[] = {
		{ "gta:iii", 1, "vehiclecolours.conf", 53, 122 },
		{ "gta:vc", 2, "vehiclecolours_vc.conf", 103, 162 },
		{ "gta:sa", 3, "vehiclecolours_sa.conf", 199, 520 },
	};

	// Scripts in the three languages that count the members they see as
	// integers and add up their values into n and sum.
	void CountMembers(const std::vector<std::pair<std::string, int32_t>>& members, std::string& lua, std::string& js,
		std::string& sq, int64_t& iSum)
	{
		lua = "local n, sum = 0, 0\n";
		js = "var n = 0, sum = 0;\n";
		sq = "local n = 0, sum = 0;\n";
		for (const auto& member : members)
		{
			iSum += member.second;
			const std::string& name = member.first;
			lua += "if math.type(" + name + ") == \"integer\" then n = n + 1; sum = sum + " + name + " end\n";
			js += "if (typeof " + name + " === \"number\") { n++; sum += " + name + "; }\n";
			sq += "if (typeof " + name + " == \"integer\") { n++; sum += " + name + "; }\n";
		}
	}

	// Starts a server on the game with one resource per language and expects
	// each to have printed its language's name followed by the expected text.
	void ExpectEveryLanguagePrints(const std::string& game, const std::string& lua, const std::string& js,
		const std::string& sq, const std::string& expected)
	{
		CTempDir dir;
		uint16_t port = PickFreePort(PORT_UDP);
		dir.WriteFile("server.xml", "<server><logpath>.</logpath><game>" + game + "</game><resources>"
			"<resource src=\"lua\"/><resource src=\"js\"/><resource src=\"sq\"/></resources></server>");
		ASSERT_TRUE(WriteScriptResource(dir, "lua", "server.lua", "lua", lua));
		ASSERT_TRUE(WriteScriptResource(dir, "js", "server.js", "javascript", js));
		ASSERT_TRUE(WriteScriptResource(dir, "sq", "server.nut", "squirrel", sq));

		CChildProcess process;
		ASSERT_TRUE(StartServerIn(process, dir, port)) << process.GetStdout();
		std::string output = process.GetStdout();
		for (const char* szLanguage : { "lua", "js", "sq" })
			EXPECT_TRUE(Contains(output, szLanguage + expected)) << szLanguage + expected << "\n" << output.substr(0, 4000);
		EXPECT_TRUE(Contains(output, "3/3 Resources loaded, 0 failed")) << output.substr(0, 4000);

		process.WriteInput("quit\n");
		tRunResult result = process.Wait(30.0);
		EXPECT_EQ(0, result.m_iExitCode) << result.m_strStdout << result.m_strStderr;
	}
}

TEST(GameData, VehiclesOfEveryTabledModelGetOneOfTheirColourSets)
{
	for (const tGameCase& game : g_rgGames)
	{
		SCOPED_TRACE(game.m_szGame);
		std::map<int32_t, std::set<tColourSet>> table =
			ReadColourTable(std::string(TAVRIN_SOURCE_DIR "/data/builtin/") + game.m_szColourFile);
		ASSERT_EQ(game.m_Models, table.size());
		ASSERT_EQ(0u, table.count(game.m_iModelWithoutSets));

		// One vehicle of each model (and one of the model without sets) near
		// the origin, where the joining player is spawned.
		std::string models;
		for (const auto& entry : table)
			models += std::to_string(entry.first) + ", ";
		models += std::to_string(game.m_iModelWithoutSets);
		std::string script =
			"local models = { " + models + " }\n"
			"addEventHandler(\"OnPlayerJoined\", function(event, client)\n"
			"  spawnPlayer(client, Vec3(0, 0, 0))\n"
			"end)\n"
			"for i, model in ipairs(models) do\n"
			"  gta.createVehicle(model, Vec3((i % 10) * 3, (i // 10) * 3, 0))\n"
			"end\n"
			"print(\"vehicles created \" .. #models)\n";

		CTempDir dir;
		uint16_t port = PickFreePort(PORT_UDP);
		dir.WriteFile("server.xml", std::string("<server><logpath>.</logpath><game>") + game.m_szGame +
			"</game><resources><resource src=\"cars\"/></resources></server>");
		ASSERT_TRUE(WriteScriptResource(dir, "cars", "server.lua", "lua", script));
		CChildProcess process;
		ASSERT_TRUE(StartServerIn(process, dir, port)) << process.GetStdout();
		ASSERT_TRUE(process.WaitForOutput("vehicles created " + std::to_string(table.size() + 1), 10.0))
			<< process.GetStdout();

		// Only the model without sets is left uncoloured, with its warning.
		const std::string& output = process.GetStdout();
		EXPECT_EQ(1u, CountOf(output, "Cannot randomise car colour")) << output;
		EXPECT_TRUE(Contains(output, "Cannot randomise car colour " + std::to_string(game.m_iModelWithoutSets) + "!"))
			<< output;

		CTestClient client;
		CReplicaView view;
		ASSERT_TRUE(JoinGame(client, port, "Driver", game.m_ucClientGame));
		for (double waited = 0; waited < 60.0 && view.GetIdsOfType(TYPE_VEHICLE).size() < table.size() + 1; waited += 0.05)
		{
			client.Pump(0.05);
			view.ConsumeInbox(client);
		}
		std::vector<int32_t> vehicles = view.GetIdsOfType(TYPE_VEHICLE);
		ASSERT_EQ(table.size() + 1, vehicles.size()) << process.GetStdout();
		EXPECT_TRUE(view.GetErrors().empty()) << view.GetErrors().front();

		// The create body: model, interior, creation kind, flags, lock state,
		// then the four indexed colours (flag 2 would mark RGB colours).
		std::set<int32_t> seen;
		for (int32_t iId : vehicles)
		{
			const std::vector<uint8_t>& body = view.Get(iId)->m_Body;
			ASSERT_GE(body.size(), 15u);
			int32_t iModel = 0;
			uint32_t uiFlags = 0;
			memcpy(&iModel, body.data(), 4);
			memcpy(&uiFlags, body.data() + 6, 4);
			EXPECT_EQ(0u, uiFlags & 2) << iModel;
			tColourSet colours(body.begin() + 11, body.begin() + 15);
			seen.insert(iModel);
			if (iModel == game.m_iModelWithoutSets)
				EXPECT_EQ(tColourSet(4, 0), colours);
			else
			{
				ASSERT_EQ(1u, table.count(iModel)) << iModel;
				EXPECT_EQ(1u, table[iModel].count(colours))
					<< "model " << iModel << " got " << (int)colours[0] << " " << (int)colours[1] << " "
					<< (int)colours[2] << " " << (int)colours[3];
			}
		}
		EXPECT_EQ(table.size() + 1, seen.size());

		client.Disconnect();
		process.WriteInput("quit\n");
		tRunResult result = process.Wait(30.0);
		EXPECT_EQ(0, result.m_iExitCode) << result.m_strStdout << result.m_strStderr;
	}
}

// Weapon, weather, model-name hashes (one above 2^31, read back negative with
// its bits kept), a bone of -1 and the last member of the header.
TEST(GameData, GTAIVEnumerationsReachScriptsInEveryLanguage)
{
	const char* szValues =
		"WEAPON_DEAGLE + \" \" + WEATHER_EXTRA_SUNNY + \" \" + MODEL_PLAYER + \" \" + MODEL_M_Y_MULTIPLAYER + \" \" + "
		"BONE_UNKNOWN + \" \" + PED_TYPE_PROSTITUTE + \" \" + NUM_INPUTS";
	std::string lua = szValues;
	for (size_t at = lua.find(" + "); at != std::string::npos; at = lua.find(" + ", at))
		lua.replace(at, 3, " .. ");
	ExpectEveryLanguagePrints("gta:iv", "print(\"lua iv \" .. " + lua + ")\n",
		std::string("console.log(\"js iv \" + ") + szValues + ");\n", std::string("print(\"sq iv \" + ") + szValues + ");\n",
		" iv 9 0 1862763509 -2020305438 -1 20 187");
}

// Every member of the shipped header is a number to scripts of every
// language, with its value: each script counts the members it sees and adds
// up their values.
TEST(GameData, EveryGTAIVMemberIsAConstantInEveryLanguage)
{
	std::vector<std::pair<std::string, int32_t>> members =
		ReadHeaderMembers(TAVRIN_SOURCE_DIR "/data/builtin/GTAInterface/GTAIVEnums.h");
	ASSERT_GT(members.size(), 2900u);
	int64_t iSum = 0;
	std::string lua, js, sq;
	CountMembers(members, lua, js, sq, iSum);
	lua += "print(\"lua all \" .. n .. \" \" .. sum)\n";
	js += "console.log(\"js all \" + n + \" \" + sum);\n";
	sq += "print(\"sq all \" + n + \" \" + sum);\n";
	ExpectEveryLanguagePrints("gta:iv", lua, js, sq, " all " + std::to_string(members.size()) + " " + std::to_string(iSum));
}

// The enumerations filled from public material about the single-player games,
// on the game whose header holds each: a few members with their values, and
// every member of the enumeration a number to scripts of every language (each
// script counts the members it sees and adds up their values).
TEST(GameData, GatheredEnumerationsReachScriptsInEveryLanguage)
{
	struct tEnumCase
	{
		const char* m_szGame;
		const char* m_szHeader;
		const char* m_szEnum;
		size_t m_Members;
		std::vector<std::pair<const char*, int32_t>> m_Samples;
	};
	const tEnumCase rgCases[] = {
		{ "gta:iii", "GTAIIIEnums.h", "ePedWalkStyle", 25,
			{ { "WALKSTYLE_MAN", 0 }, { "WALKSTYLE_PLAYERBBBAT", 5 }, { "WALKSTYLE_SEXYWOMAN", 15 },
				{ "WALKSTYLE_ROCKETRIGHT", 24 } } },
		{ "gta:sa", "GTASAEnums.h", "ePedVoices", 345,
			{ { "VOICE_GEN_BBDYG1", 0 }, { "VOICE_GEN_HFYBE", 60 }, { "VOICE_GEN_WMYBE", 180 },
				{ "VOICE_EMG_MCOP6", 31 }, { "VOICE_GNG_OGLOC", 25 }, { "VOICE_GFD_WMYPIZZ", 17 } } },
		{ "gta:iv", "GTAIVEnums.h", "ePedMoveState", 3,
			{ { "PED_MOVE_STATE_WALK", 2 }, { "PED_MOVE_STATE_RUN", 3 }, { "PED_MOVE_STATE_SPRINT", 4 } } },
	};
	for (const tEnumCase& test : rgCases)
	{
		SCOPED_TRACE(test.m_szEnum);
		std::vector<std::pair<std::string, int32_t>> members =
			ReadHeaderMembers(std::string(TAVRIN_SOURCE_DIR "/data/builtin/GTAInterface/") + test.m_szHeader, test.m_szEnum);
		ASSERT_EQ(test.m_Members, members.size());

		int64_t iSum = 0;
		std::string lua, js, sq;
		CountMembers(members, lua, js, sq, iSum);
		std::string samples, expected = " enum " + std::to_string(members.size()) + " " + std::to_string(iSum);
		for (const auto& sample : test.m_Samples)
		{
			samples += std::string(" + \" \" + ") + sample.first;
			expected += " " + std::to_string(sample.second);
		}
		std::string luaSamples = samples;
		for (size_t at = luaSamples.find(" + "); at != std::string::npos; at = luaSamples.find(" + ", at))
			luaSamples.replace(at, 3, " .. ");
		lua += "print(\"lua enum \" .. n .. \" \" .. sum" + luaSamples + ")\n";
		js += "console.log(\"js enum \" + n + \" \" + sum" + samples + ");\n";
		sq += "print(\"sq enum \" + n + \" \" + sum" + samples + ");\n";

		ExpectEveryLanguagePrints(test.m_szGame, lua, js, sq, expected);
	}
}
