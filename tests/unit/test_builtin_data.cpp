// The game data shipped in the built-in archive: every enum header turns into
// script constants without a parse error and without silently dropping a
// member, and every vehicle colour table loads without a syntax warning.
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "Engine/TavrinDefines.h"
#include "Engine/TavrinFileSystem.h"
#include "Engine/TavrinStream.h"
#include "GameConfig.h"
#include "GTAServerManager.h"
#include "TestSupport.h"

using namespace Tavrin3D;

namespace
{
	// Reads the stream in 512-byte chunks until Read returns 0, so an empty or unreadable stream
	// gives an empty string rather than an error.
	std::string ReadAll(Stream* pStream)
	{
		std::string text;
		char buffer[512];
		size_t n;
		while ((n = pStream->Read(buffer, sizeof(buffer))) > 0)
			text.append(buffer, n);
		return text;
	}

	// Strips spaces, tabs and carriage returns at both ends, so " A,\r" becomes "A,"; a line of
	// only those characters gives an empty string, which ReadLayout then skips.
	std::string Trim(const std::string& text)
	{
		size_t first = text.find_first_not_of(" \t\r");
		if (first == std::string::npos)
			return std::string();
		size_t last = text.find_last_not_of(" \t\r");
		return text.substr(first, last - first + 1);
	}

	// Returns the run of letters, digits and underscores at the start, so "CONTROL_CROSS = 16,"
	// gives "CONTROL_CROSS" and a line starting with "=" gives an empty string.
	std::string LeadingIdentifier(const std::string& text)
	{
		size_t length = 0;
		while (length < text.size() && (isalnum((unsigned char)text[length]) || text[length] == '_'))
			length++;
		return text.substr(0, length);
	}

	// What a header declares, read line by line: the shipped headers keep one
	// declaration or member a line, so this view is independent of the parser.
	struct tHeaderLayout
	{
		std::vector<std::string> m_Enums;
		std::vector<std::string> m_Members;
		std::vector<std::string> m_BadLines;	// member lines the parser would not define
	};

	// Walks the header as a two-state machine. Outside a body it records each "enum " line's name
	// and waits for a lone "{". Inside a body it treats each line as a member until a lone "};".
	// Blank lines, preprocessor lines and "//" lines are skipped in both states.
	tHeaderLayout ReadLayout(const std::string& text)
	{
		tHeaderLayout layout;
		bool bInBody = false;
		for (const std::string& raw : TestSupport::SplitLines(text))
		{
			std::string line = Trim(raw);
			if (line.empty() || line[0] == '#' || line.compare(0, 2, "//") == 0)
				continue;
			if (!bInBody)
			{
				// The five characters of "enum " are skipped, so "enum eControl" records
				// "eControl"; a brace on the same line as the enum does not start a body, since
				// only a line equal to "{" does.
				if (line.compare(0, 5, "enum ") == 0)
					layout.m_Enums.push_back(LeadingIdentifier(line.substr(5)));
				else if (line == "{")
					bInBody = true;
				continue;
			}
			// Only the exact trimmed text "};" closes the body; any other line inside, even a lone
			// "}", is judged as a member line.
			if (line == "};")
			{
				bInBody = false;
				continue;
			}
			// Every member, the last one included, needs its comma.
			std::string name = LeadingIdentifier(line);
			// A line is bad when it starts with no identifier or its last character is not a
			// comma, so "X = 1" and "= 2," both land in m_BadLines with their untrimmed text.
			if (name.empty() || line.back() != ',')
				layout.m_BadLines.push_back(raw);
			else
				layout.m_Members.push_back(name);
		}
		return layout;
	}

	// m_szPath opens the header in the archive, m_szName is the name given to the define parser,
	// m_Enums lists the enum names in file order and m_Values maps constant names to their
	// expected int values.
	struct tHeaderCase
	{
		const char* m_szPath;
		const char* m_szName;
		std::vector<std::string> m_Enums;
		std::map<std::string, int> m_Values;	// spot checks of well-known values
	};

	// Built once, on the first call, as a function-local static, and shared by every later call.
	const std::vector<tHeaderCase>& HeaderCases()
	{
		static const std::vector<tHeaderCase> cases = {
			{ "/GTAInterface/GTAIIIEnums.h", "GTAIIIEnums.h",
				{ "eControl", "eVehicleOffsets", "eCorona", "ePedComponent", "eExplosion", "ePathNodeType",
					"eDrivingStyle", "eThreatType", "ePedStats", "ePedWalkStyle", "eCutscene", "eGarageIndex",
					"eRadarSprite", "eBlipColour", "ePickupType", "eCamMode", "eStats", "eCheat" },
				{ { "CONTROL_RIGHTSHOCK", 19 }, { "CORONATYPE_NONE", 10 }, { "PEDPIECE_HEAD", 6 },
					{ "EXPLOSION_HELI_BOMB", 9 }, { "DRIVINGSTYLE_STOP_FOR_CARS_IGNORE_LIGHTS", 4 },
					{ "THREAT_GANG9", 0x8000 }, { "PEDSTAT_TOUGH_GIRL", 24 }, { "RADAR_SPRITE_WEAPON", 20 },
					{ "PICKUP_ON_STREET_SLOW", 14 }, { "MODE_FOLLOWPED", 4 }, { "MODE_HELICANNON_1STPERSON", 44 } } },
			{ "/GTAInterface/GTAVCEnums.h", "GTAVCEnums.h",
				{ "eControl", "eCorona", "eGameState", "ePedComponent", "eExplosion", "eGarageIndex",
					"eRadarSprite", "eStats", "eCheat" },
				{ { "CONTROL_CROSS", 16 }, { "GS_PLAYING_GAME", 9 }, { "EXPLOSION_BOAT", 5 },
					{ "EXPLOSION_HELI_BOMB", 11 }, { "RADAR_SPRITE_TOMMY", 29 }, { "RADAR_SPRITE_RADIO_WAVE", 39 } } },
			{ "/GTAInterface/GTASAEnums.h", "GTASAEnums.h",
				{ "eGarageIndex", "eRadarSprite", "eStats", "ePedVoices" },
				{ { "RADAR_SPRITE_NONE", 0 }, { "RADAR_SPRITE_WAYPOINT", 41 }, { "RADAR_SPRITE_SPRAY", 63 },
					{ "STAT_FAT", 21 }, { "STAT_RIFLE_SKILL", 79 }, { "STAT_CYCLING_SKILL", 230 } } },
			{ "/GTAInterface/GTAIVEnums.h", "GTAIVEnums.h",
				{ "eWeapon", "eWeaponSlot", "eModel", "eIntStatistic", "eFloatStatistic", "ePickupType", "ePedType",
					"ePedBodyPart", "ePedComponent", "ePedRace", "ePedBone", "ePedClimbState", "ePedMoveState",
					"ePedPropType", "eCheat", "eAchievement", "eVehicleDoor", "eVehicleDoorLock",
					"eVehicleDrivingStyle", "eVehicleTyre", "eVehicleLights", "eVehicleWindow", "eVehicleExtra",
					"eBlipDisplay", "eBlipPriority", "eBlipSprite", "eBlipType", "eWeather", "eLanguage", "eHUDType",
					"eMapArea", "eSound", "eTrainStation", "eRadioStation", "eInteriorRoomKey", "ePadButton",
					"eTextFont", "eInput" },
				// Model ids are the game's hashes of the model names; those above
				// 0x7FFFFFFF read back negative.
				{ { "WEAPON_MINIGUN", 20 }, { "MODEL_ADMIRAL", 0x4B5C5320 }, { "MODEL_INFERNUS", 0x18F25AC7 },
					{ "MODEL_POLICE", 0x79FBB0C5 }, { "MODEL_BANSHEE", (int)0xC1E908D2 }, { "PED_COMPONENT_FACE", 10 }, { "VEHICLE_DOOR_TRUNK", 5 },
					{ "VEHICLE_EXTRA_9", 9 }, { "WEATHER_SUNNY_WINDY_2", 9 }, { "LANGUAGE_JAPANESE", 6 },
					{ "MODEL_M_Y_MULTIPLAYER", (int)2274661858u }, { "MODEL_CJ_YOG_USED", (int)2377506929u },
					{ "WEAPON_ANYWEAPON", 57 }, { "STAT_GANG_MEMBER_COUNT", 502 }, { "PED_TYPE_PROSTITUTE", 20 },
					{ "BONE_UNKNOWN", -1 }, { "BLIP_BASE", 94 }, { "HUD_COLOUR_RADAR_DAMAGE", 25 }, { "NUM_INPUTS", 187 } } },
		};
		return cases;
	}

	// Each test gets its own archive from CreateBuiltinArchive and deletes it in TearDown.
	class BuiltinDataTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			m_pArchive = CreateBuiltinArchive();
			// A failed ASSERT in SetUp keeps the test body from running, so no test reaches a null
			// archive.
			ASSERT_NE(m_pArchive, nullptr);
		}
		void TearDown() override { delete m_pArchive; }

		std::string Read(const char* szPath)
		{
			// Adopt takes the reference Open returns. A path the archive lacks gives an empty
			// string, which the callers' ASSERT_FALSE(text.empty()) reports.
			Strong<Stream> pStream = Strong<Stream>::Adopt(m_pArchive->Open(szPath, false));
			return pStream ? ReadAll(pStream) : std::string();
		}

		CTARArchive* m_pArchive = nullptr;
	};
}

TEST_F(BuiltinDataTest, EnumHeadersDefineEveryMemberWithoutErrors)
{
	for (const tHeaderCase& test : HeaderCases())
	{
		// Adds the header path to every failure reported in this iteration.
		SCOPED_TRACE(test.m_szPath);
		std::string text = Read(test.m_szPath);
		ASSERT_FALSE(text.empty());
		tHeaderLayout layout = ReadLayout(text);
		EXPECT_EQ(layout.m_Enums, test.m_Enums);
		// The message after << is only built when the expectation fails, so front() is reached
		// only when m_BadLines holds at least one line.
		EXPECT_TRUE(layout.m_BadLines.empty()) << layout.m_BadLines.front();

		CDefineHandlers defines;
		// Opens a fresh stream, because the one Read used has already been read to its end.
		Strong<Stream> pStream = Strong<Stream>::Adopt(m_pArchive->Open(test.m_szPath, false));
		ASSERT_TRUE(pStream);
		::testing::internal::CaptureStdout();
		// Parse errors and warnings go to stdout, so requiring an empty capture catches problems
		// that the returned defines would not show.
		defines.Process(pStream, test.m_szName);
		std::string log = ::testing::internal::GetCapturedStdout();
		EXPECT_EQ(log, "");

		// Every member line became a constant, in order, each name once.
		std::vector<std::string> names;
		std::map<std::string, int> values;
		for (const CDefineHandlers::IntDefine& define : defines.GetDefines())
		{
			// Every constant is expected to be signed.
			EXPECT_EQ(define.m_bUnsigned, 0) << define.m_strName;
			names.push_back(define.m_strName);
			// The cast to int lets model hashes above 0x7FFFFFFF compare with the negative values
			// in HeaderCases, such as (int)0xC1E908D2 for MODEL_BANSHEE. emplace returns false in
			// second for a name already seen.
			EXPECT_TRUE(values.emplace(define.m_strName, (int)define.m_uiValue).second)
				<< define.m_strName << " is defined twice";
		}
		// Comparing the whole vectors checks both that no member was dropped and that the order
		// matches the header.
		EXPECT_EQ(names, layout.m_Members);

		for (const auto& expected : test.m_Values)
		{
			auto it = values.find(expected.first);
			// ASSERT ends the whole test at the first missing spot-check name, before it would be
			// dereferenced on the next line.
			ASSERT_NE(it, values.end()) << expected.first;
			EXPECT_EQ(it->second, expected.second) << expected.first;
		}
	}
}

TEST_F(BuiltinDataTest, VehicleColourTablesLoadWithoutWarnings)
{
	struct tColourCase
	{
		const char* m_szPath;
		// Inclusive bounds checked against each data line's leading number; the last table accepts
		// any 32-bit model.
		uint32_t m_uiFirstModel;	// the game's range of vehicle model ids
		uint32_t m_uiLastModel;
	};
	const tColourCase cases[] = {
		{ "/vehiclecolours.conf", 90, 150 },
		{ "/vehiclecolours_vc.conf", 130, 236 },
		{ "/vehiclecolours_sa.conf", 400, 611 },
		{ "/vehiclecolours_iv.conf", 0, 0xFFFFFFFF },
	};
	for (const tColourCase& test : cases)
	{
		SCOPED_TRACE(test.m_szPath);
		std::string text = Read(test.m_szPath);
		ASSERT_FALSE(text.empty());
		// The table must open with a comment line.
		ASSERT_EQ(text[0], '#');	// each table says what it holds

		std::map<uint32_t, size_t> expectedSets;
		size_t dataLines = 0;
		for (const std::string& line : TestSupport::SplitLines(text))
		{
			// Every line, comments included, must fit in 127 characters.
			EXPECT_LE(line.size(), 127u) << line;
			// Blank lines, comment lines and lines holding only a carriage return are not data;
			// every other line counts as one colour set.
			if (line.empty() || line[0] == '#' || line[0] == '\r')
				continue;
			dataLines++;
			unsigned long model = 0;
			// The leading number of a data line is its model; a line that does not start with a
			// number ends the test here.
			ASSERT_EQ(sscanf(line.c_str(), "%lu", &model), 1) << line;
			EXPECT_GE(model, test.m_uiFirstModel) << line;
			EXPECT_LE(model, test.m_uiLastModel) << line;
			// Counts the sets each model should end up with, so eight lines for model 400 give
			// expectedSets[400] == 8.
			expectedSets[(uint32_t)model]++;
		}

		CVehicleColours colours;
		Strong<Stream> pStream = Strong<Stream>::Adopt(m_pArchive->Open(test.m_szPath, false));
		ASSERT_TRUE(pStream);
		::testing::internal::CaptureStdout();
		// The parser returns how many sets it added. This must equal the data line count, so no
		// line was rejected or merged.
		size_t added = ParseVehicleColours(pStream, colours);
		std::string log = ::testing::internal::GetCapturedStdout();
		EXPECT_EQ(log, "");
		EXPECT_EQ(added, dataLines);
		for (const auto& model : expectedSets)
		{
			const std::vector<tVehicleColour>* pList = colours.GetDefinitions(model.first);
			ASSERT_NE(pList, nullptr) << model.first;
			EXPECT_EQ(pList->size(), model.second) << model.first;
			for (const tVehicleColour& colour : *pList)
			{
				// Each set is expected to be non-RGB, with every colour entry below 256.
				EXPECT_EQ(colour.m_bRGB, 0);
				for (uint32_t uiColour : colour.m_rguiColours)
					EXPECT_LT(uiColour, 256u);
			}
		}
	}
}

TEST_F(BuiltinDataTest, ColourSetsKeepTheirOrder)
{
	CVehicleColours colours;
	Strong<Stream> pStream = Strong<Stream>::Adopt(m_pArchive->Open("/vehiclecolours_sa.conf", false));
	ASSERT_TRUE(pStream);
	::testing::internal::CaptureStdout();
	// Only the stored sets are checked here. The count and the log are checked by the previous
	// test, so the captured output is discarded.
	ParseVehicleColours(pStream, colours);
	::testing::internal::GetCapturedStdout();

	// The Landstalker's eight sets, first and last; the police car's one.
	const std::vector<tVehicleColour>* pLandstalker = colours.GetDefinitions(400);
	ASSERT_NE(pLandstalker, nullptr);
	ASSERT_EQ(pLandstalker->size(), 8u);
	const uint32_t rguiFirst[4] = { 4, 1, 0, 0 };
	const uint32_t rguiLast[4] = { 36, 1, 0, 0 };
	// memcmp over all four entries checks the third and fourth slots too.
	EXPECT_EQ(0, memcmp(pLandstalker->front().m_rguiColours, rguiFirst, sizeof(rguiFirst)));
	EXPECT_EQ(0, memcmp(pLandstalker->back().m_rguiColours, rguiLast, sizeof(rguiLast)));
	// Only the first two colours are checked for model 596.
	const std::vector<tVehicleColour>* pPolice = colours.GetDefinitions(596);
	ASSERT_NE(pPolice, nullptr);
	ASSERT_EQ(pPolice->size(), 1u);
	EXPECT_EQ(pPolice->front().m_rguiColours[0], 0u);
	EXPECT_EQ(pPolice->front().m_rguiColours[1], 1u);
}

// Each game's table covers its models as the game's own colour data does:
// models, sets, four-colour sets, and one model's sets in the game's order.
TEST_F(BuiltinDataTest, ColourTablesCoverTheGamesModels)
{
	// Each inner vector holds one set's four colours.
	typedef std::vector<std::vector<uint32_t>> tSets;
	struct tCoverageCase
	{
		const char* m_szPath;
		size_t m_Models;
		size_t m_Sets;
		size_t m_FourColourSets;	// sets whose third or fourth colour is not 0
		uint32_t m_uiModel;
		tSets m_ModelSets;
	};
	const tCoverageCase cases[] = {
		{ "/vehiclecolours.conf", 53, 254, 0, 90,
			{ { 11, 73, 0, 0 }, { 18, 74, 0, 0 }, { 23, 75, 0, 0 }, { 41, 76, 0, 0 }, { 64, 73, 0, 0 }, { 52, 74, 0, 0 },
				{ 56, 75, 0, 0 }, { 32, 76, 0, 0 } } },
		{ "/vehiclecolours_vc.conf", 103, 523, 0, 131,
			{ { 62, 37, 0, 0 }, { 78, 38, 0, 0 }, { 2, 62, 0, 0 }, { 3, 87, 0, 0 }, { 2, 78, 0, 0 }, { 5, 78, 0, 0 },
				{ 5, 62, 0, 0 }, { 7, 78, 0, 0 } } },
		// 24 four-colour sets, one of them (the camper's) with 0 and 0 last.
		{ "/vehiclecolours_sa.conf", 199, 1157, 23, 446,
			{ { 0, 0, 0, 1 }, { 1, 5, 1, 1 }, { 3, 3, 0, 1 }, { 1, 22, 1, 1 }, { 1, 35, 1, 1 }, { 1, 44, 1, 1 },
				{ 1, 53, 1, 1 }, { 1, 57, 1, 1 } } },
		{ "/vehiclecolours_iv.conf", 0, 0, 0, 0, {} },
	};
	for (const tCoverageCase& test : cases)
	{
		SCOPED_TRACE(test.m_szPath);
		CVehicleColours colours;
		Strong<Stream> pStream = Strong<Stream>::Adopt(m_pArchive->Open(test.m_szPath, false));
		ASSERT_TRUE(pStream);
		::testing::internal::CaptureStdout();
		// The count of added sets returned by the parser must equal m_Sets.
		EXPECT_EQ(test.m_Sets, ParseVehicleColours(pStream, colours));
		::testing::internal::GetCapturedStdout();

		std::set<uint32_t> models;
		size_t fourColour = 0;
		// Models are gathered from the raw text, skipping comment lines and lines whose first
		// field is not a number. The std::set keeps each model once, in ascending order.
		for (const std::string& line : TestSupport::SplitLines(Read(test.m_szPath)))
		{
			unsigned long model = 0;
			if (line.empty() || line[0] == '#' || sscanf(line.c_str(), "%lu", &model) != 1)
				continue;
			models.insert((uint32_t)model);
		}
		tSets modelSets;
		for (uint32_t uiModel : models)
		{
			const std::vector<tVehicleColour>* pList = colours.GetDefinitions(uiModel);
			ASSERT_NE(pList, nullptr) << uiModel;
			for (const tVehicleColour& colour : *pList)
			{
				// A set counts as four-colour when its third or fourth entry is non-zero, so a set
				// ending in 0 and 0 is not counted.
				if (colour.m_rguiColours[2] || colour.m_rguiColours[3])
					fourColour++;
				// Collects m_uiModel's sets in the order GetDefinitions returns them, which must
				// match m_ModelSets entry by entry.
				if (uiModel == test.m_uiModel)
					modelSets.push_back(std::vector<uint32_t>(colour.m_rguiColours, colour.m_rguiColours + 4));
			}
		}
		// For the last table every count is 0 and m_ModelSets is empty, so that table must hold no
		// data lines at all.
		EXPECT_EQ(test.m_Models, models.size());
		EXPECT_EQ(test.m_FourColourSets, fourColour);
		EXPECT_EQ(test.m_ModelSets, modelSets);
	}
}
