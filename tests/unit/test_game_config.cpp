// The game layer's configuration: the keys of server.xml the game server
// reads after the base keys, the game's enum header and vehicle colour table,
// and the colour file parser on its own.
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>
#include "Engine/TavrinContext.h"
#include "Engine/TavrinDefines.h"
#include "Engine/TavrinFileSystem.h"
#include "Engine/TavrinHBF.h"
#include "Engine/TavrinStream.h"
#include "GTAServer.h"
#include "GTAServerManager.h"
#include "GameConfig.h"
#include "ServerConfiguration.h"
#include "TestSupport.h"
#include "World.h"

using namespace Tavrin3D;

namespace
{
	// Each test has a context whose log goes to memory and whose file system mounts the test's
	// temporary directory at its root, so the files a test writes there are the data files the
	// server finds.
	class GameConfigTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			m_pContext = new Context();
			m_pLog = Strong<CUnlimitedStream>::Adopt(new CUnlimitedStream());
			// An empty timestamp format makes each log line start with its level tag, which the
			// lines that HasLine looks for begin with.
			m_pContext->GetLog().SetTimestampFormat("");
			ASSERT_TRUE(m_pContext->GetLog().Open(m_pLog));
			m_pContext->InitialiseFileSystem();
			// Only the temporary directory is mounted here; the built-in archive is mounted by the
			// one test that needs it.
			m_pContext->GetFileSystem()->Mount(new CMountedPath(m_Dir.GetPath().c_str()));
			NewServer();
		}

		// A fresh server: each one reads its configuration once.
		void NewServer()
		{
			// The previous server goes first; every second Parse in a test is preceded by a fresh
			// server, as each server reads its configuration once.
			delete m_pServer;
			m_pServer = new CGTAServer(m_pContext);
			// The manager is built on the server's resource manager and then handed to the server.
			m_pManager = new CGTAServerManager(m_pServer, m_pServer->GetResourceMgr());
			m_pServer->SetManager(m_pManager);
		}

		void TearDown() override
		{
			// The server is deleted before the context it was built on, and the log stream is
			// released before the context goes.
			delete m_pServer;
			m_pLog = nullptr;
			delete m_pContext;
		}

		bool Parse(const std::string& strXml)
		{
			// Wrapped as one <server> document with the HTTP server turned off; the given keys
			// follow as further children.
			std::string text = "<server><httpserver>false</httpserver>" + strXml + "</server>";
			// The memory stream reads the string in place with read access; text lives to the end
			// of the function, past LoadXML.
			Strong<Stream> pStream = Strong<Stream>::Adopt(
				new CMemoryStream((void*)text.data(), text.size(), STREAM_ACCESS_READ));
			std::unique_ptr<CElementChunk> pRoot(CElementChunk::LoadXML(pStream));
			EXPECT_TRUE(pRoot) << text;
			if (!pRoot)
				return false;
			CServerConfiguration config(pRoot.get());
			// Gives ParseConfig's own result, so a start-up the server refuses shows as false.
			return m_pServer->ParseConfig(config);
		}

		// The value of the last constant of the name, or -12345 when there is none.
		int Constant(const std::string& strName) const
		{
			int iValue = -12345;
			// Every define is scanned, so a later constant of the same name wins; the stored
			// unsigned value is cast to int.
			for (const CDefineHandlers::IntDefine& define : m_pServer->GetResourceMgr()->GetDefineHandlers()->GetDefines())
			{
				if (define.m_strName == strName)
					iValue = (int)define.m_uiValue;
			}
			return iValue;
		}

		std::vector<std::vector<uint32_t>> Colours(uint32_t uiModel)
		{
			std::vector<std::vector<uint32_t>> colours;
			// GetDefinitions gives null for a model with no definitions, and the list then stays
			// empty.
			if (const std::vector<tVehicleColour>* pList = m_pManager->GetVehicleColours().GetDefinitions(uiModel))
			{
				for (const tVehicleColour& entry : *pList)
				{
					// The colour files only hold palette indices, so every entry parsed from them
					// is expected to have m_bRGB clear.
					EXPECT_EQ(0, entry.m_bRGB);
					// Unused slots read 0: a line with two colours gives { c1, c2, 0, 0 }.
					colours.push_back({ entry.m_rguiColours[0], entry.m_rguiColours[1], entry.m_rguiColours[2], entry.m_rguiColours[3] });
				}
			}
			return colours;
		}

		std::string Logged() const { return std::string((const char*)m_pLog->GetData(), m_pLog->GetLength()); }
		// The text must be followed by CRLF, so it has to end a log line; a longer line that
		// merely starts with it does not count.
		bool HasLine(const std::string& strLine) const { return Logged().find(strLine + "\r\n") != std::string::npos; }

		TestSupport::CTempDir m_Dir;
		Context* m_pContext = nullptr;
		Strong<CUnlimitedStream> m_pLog;
		CGTAServer* m_pServer = nullptr;
		CGTAServerManager* m_pManager = nullptr;
	};

	typedef std::vector<std::vector<uint32_t>> tColours;
}

TEST_F(GameConfigTest, ColourFileLines)
{
	// A line of 143 characters, longer than the 128 characters a warning quotes.
	const std::string strLong = "96 " + std::string(140, '1');
	// By line number: 1 is a comment and 2 empty; 3, 4, 6, 7, 8 and 15 are accepted, six in all;
	// 5, 9, 10, 11, 13 and 16 are warned about; 12, a long comment, and 14, a bare CRLF, are
	// passed over.
	const std::string text =
		"# comment\n"
		"\n"
		"90 1 2\r\n"
		"90 300 2 3 4\n"
		"90 1\n"
		"  91\t5 6  \n"
		"91 1 2 3 4 5\n"
		"92 -1 2\n"
		"93 4294967296 1 2\n"
		"-5 1 2\n"
		"abc\n"
		"#" + std::string(300, 'x') + "\n" +
		strLong + "\n"
		"\r\n"
		"94 4294967295 1 2\n"
		"95 1 x 2";
	Strong<Stream> pStream = Strong<Stream>::Adopt(new CMemoryStream((void*)text.data(), text.size(), STREAM_ACCESS_READ));
	// ParseVehicleColours gives the number of accepted lines, here the six listed above.
	EXPECT_EQ(6u, ParseVehicleColours(pStream, m_pManager->GetVehicleColours()));

	EXPECT_EQ((tColours{ { 1, 2, 0, 0 }, { 44, 2, 3, 4 } }), Colours(90));
	// Leading blanks and tabs are allowed, and a fifth colour is dropped: "91 1 2 3 4 5" gives {
	// 1, 2, 3, 4 }.
	EXPECT_EQ((tColours{ { 5, 6, 0, 0 }, { 1, 2, 3, 4 } }), Colours(91));
	EXPECT_EQ((tColours{ { 255, 2, 0, 0 } }), Colours(92));
	EXPECT_EQ((tColours{ { 255, 1, 2, 0 } }), Colours(94));
	// 4294967296 does not fit in 32 bits, so the whole line is refused; "95 1 x 2" is refused
	// although its first colour is good.
	EXPECT_EQ(nullptr, m_pManager->GetVehicleColours().GetDefinitions(93));
	EXPECT_EQ(nullptr, m_pManager->GetVehicleColours().GetDefinitions(95));

	// The bracketed number is the line in the file counted from 1, comment and empty lines
	// included.
	EXPECT_TRUE(HasLine("[WARN]    vehiclecolours.conf[5] - bad syntax '90 1'")) << Logged();
	EXPECT_TRUE(HasLine("[WARN]    vehiclecolours.conf[9] - bad syntax '93 4294967296 1 2'")) << Logged();
	EXPECT_TRUE(HasLine("[WARN]    vehiclecolours.conf[10] - bad syntax '-5 1 2'")) << Logged();
	EXPECT_TRUE(HasLine("[WARN]    vehiclecolours.conf[11] - bad syntax 'abc'")) << Logged();
	// Only the first 128 characters of an over-long line are quoted.
	EXPECT_TRUE(HasLine("[WARN]    vehiclecolours.conf[13] - bad syntax '" + strLong.substr(0, 128) + "'")) << Logged();
	EXPECT_TRUE(HasLine("[WARN]    vehiclecolours.conf[16] - bad syntax '95 1 x 2'")) << Logged();
	// Exactly those six lines.
	size_t count = 0;
	// Counts each occurrence of "bad syntax", searching again from one past the last hit.
	for (size_t at = Logged().find("bad syntax"); at != std::string::npos; at = Logged().find("bad syntax", at + 1))
		count++;
	EXPECT_EQ(6u, count);
}

TEST_F(GameConfigTest, ColourFileEncodingsAndGarbage)
{
	// UTF-16 with its byte-order mark.
	const std::string utf16("\xFF\xFE" "9\0" "0\0" " \0" "7\0" " \0" "8\0", 14);
	// The FF FE byte-order mark makes the parser read the rest as UTF-16, two bytes per character.
	Strong<Stream> pStream = Strong<Stream>::Adopt(new CMemoryStream((void*)utf16.data(), utf16.size(), STREAM_ACCESS_READ));
	EXPECT_EQ(1u, ParseVehicleColours(pStream, m_pManager->GetVehicleColours()));
	EXPECT_EQ((tColours{ { 7, 8, 0, 0 } }), Colours(90));

	// Zero bytes and stray bytes: lines read as far as their first zero byte.
	const std::string garbage("91 1 2\0 junk\n\0\n\xFF\xFE\xFD\n91 3 4", 25);
	pStream = Strong<Stream>::Adopt(new CMemoryStream((void*)garbage.data(), garbage.size(), STREAM_ACCESS_READ));
	// The first line is cut at its zero byte, leaving "91 1 2"; the line of a lone zero byte and
	// the line of stray bytes add nothing; the last line has no newline and still counts.
	EXPECT_EQ(2u, ParseVehicleColours(pStream, m_pManager->GetVehicleColours()));
	EXPECT_EQ((tColours{ { 1, 2, 0, 0 }, { 3, 4, 0, 0 } }), Colours(91));
}

TEST_F(GameConfigTest, DefaultsOfAGTAIIIServer)
{
	// A header of two constants, the second with the explicit value 7, and a colour table, without
	// which start-up fails.
	m_Dir.WriteFile("GTAInterface/GTAIIIEnums.h", "#pragma once\nenum eTest : uint8_t { TEST_A, TEST_B = 7, };\n");
	m_Dir.WriteFile("vehiclecolours.conf", "90 4 1\n");
	ASSERT_TRUE(Parse("<game>gta:iii</game><iv_nativemultiplayer>true</iv_nativemultiplayer>")) << Logged();

	EXPECT_EQ(0, Constant("TEST_A"));
	EXPECT_EQ(7, Constant("TEST_B"));
	EXPECT_EQ((tColours{ { 4, 1, 0, 0 } }), Colours(90));
	EXPECT_FALSE(m_pServer->GetSyncLocalEntities());
	EXPECT_FLOAT_EQ(50.0f, m_pServer->GetPickupStreamInDistance());
	EXPECT_FLOAT_EQ(100.0f, m_pServer->GetPickupStreamOutDistance());
	EXPECT_TRUE(m_pServer->IsTimeSyncEnabled());
	EXPECT_TRUE(m_pServer->IsWeatherSyncEnabled());
	// GTA IV's matchmaking is never on for another game.
	EXPECT_FALSE(m_pServer->IsIVNativeMultiplayer());
	// With nothing set, the test expects 8 and -1; the same values are used when given values are
	// out of range.
	EXPECT_EQ(8, m_pServer->GetIVGameMode());
	EXPECT_EQ(-1, m_pServer->GetIVEpisode());
	const tGameSwitches& switches = m_pServer->GetGameSwitches();
	EXPECT_FALSE(switches.m_bPlanes || switches.m_bTrains || switches.m_bStuntJumps || switches.m_bUniqueStuntJumps ||
		switches.m_bGunShops || switches.m_bToiletCamera);
	EXPECT_TRUE(switches.m_bNameTags);
	// The minute duration defaults to 1.0 for this game value, while the tests with the fourth
	// game value expect 2.0.
	EXPECT_DOUBLE_EQ(1.0, m_pManager->GetWorld()->GetMinuteDuration());
	EXPECT_EQ(std::string::npos, Logged().find("[ERROR]")) << Logged();
}

TEST_F(GameConfigTest, EveryKeyOfAGTAIVServer)
{
	// A table holding only a comment has no entries and still lets start-up go on.
	m_Dir.WriteFile("vehiclecolours_iv.conf", "# none\n");
	// Booleans are taken as 1 and 0 besides true and false, and the empty pickupstreamoutdistance
	// leaves its default of 100.
	ASSERT_TRUE(Parse("<game>gta:iv</game><synclocalentities>true</synclocalentities>"
		"<pickupstreamindistance>75.5</pickupstreamindistance><pickupstreamoutdistance></pickupstreamoutdistance>"
		"<planes>true</planes><trains>1</trains><stuntjumps>true</stuntjumps><uniquestuntjumps>true</uniquestuntjumps>"
		"<gunshops>true</gunshops><toiletcamera>true</toiletcamera><nametags>false</nametags>"
		"<timesync>false</timesync><weathersync>0</weathersync><iv_gamemode>-1</iv_gamemode><iv_episode>2</iv_episode>"))
		<< Logged();

	EXPECT_TRUE(m_pServer->GetSyncLocalEntities());
	EXPECT_FLOAT_EQ(75.5f, m_pServer->GetPickupStreamInDistance());
	EXPECT_FLOAT_EQ(100.0f, m_pServer->GetPickupStreamOutDistance());
	const tGameSwitches& switches = m_pServer->GetGameSwitches();
	EXPECT_TRUE(switches.m_bPlanes && switches.m_bTrains && switches.m_bStuntJumps && switches.m_bUniqueStuntJumps &&
		switches.m_bGunShops && switches.m_bToiletCamera);
	EXPECT_FALSE(switches.m_bNameTags);
	EXPECT_FALSE(m_pServer->IsTimeSyncEnabled());
	EXPECT_FALSE(m_pServer->IsWeatherSyncEnabled());
	EXPECT_TRUE(m_pServer->IsIVNativeMultiplayer());
	EXPECT_EQ(-1, m_pServer->GetIVGameMode());
	EXPECT_EQ(2, m_pServer->GetIVEpisode());
	// No enum header for the game: passed over without a word.
	EXPECT_DOUBLE_EQ(2.0, m_pManager->GetWorld()->GetMinuteDuration());
	EXPECT_EQ(std::string::npos, Logged().find("[ERROR]")) << Logged();
	// Every key given above is accepted, so not even a warning is logged.
	EXPECT_EQ(std::string::npos, Logged().find("[WARN]")) << Logged();
}

TEST_F(GameConfigTest, ValuesThatCannotBeUsedKeepTheirDefaults)
{
	m_Dir.WriteFile("vehiclecolours_iv.conf", "");
	// Each value is refused and its setting keeps the default, with a warning naming the given
	// value and the one used: 99999999999 and -3000000000 do not fit a 32-bit int, 0 is refused as
	// a duration and nan as a distance.
	ASSERT_TRUE(Parse("<game>gta:iv</game><iv_nativemultiplayer>false</iv_nativemultiplayer>"
		"<iv_gamemode>99999999999</iv_gamemode><iv_episode>-3000000000</iv_episode><minuteduration>0</minuteduration>"
		"<pickupstreamindistance>nan</pickupstreamindistance>"))
		<< Logged();
	EXPECT_FALSE(m_pServer->IsIVNativeMultiplayer());
	EXPECT_EQ(8, m_pServer->GetIVGameMode());
	EXPECT_EQ(-1, m_pServer->GetIVEpisode());
	EXPECT_DOUBLE_EQ(2.0, m_pManager->GetWorld()->GetMinuteDuration());
	EXPECT_FLOAT_EQ(50.0f, m_pServer->GetPickupStreamInDistance());
	EXPECT_TRUE(HasLine("[WARN]    The iv_gamemode value 99999999999 is out of range, using 8!")) << Logged();
	EXPECT_TRUE(HasLine("[WARN]    The iv_episode value -3000000000 is out of range, using -1!")) << Logged();
	EXPECT_TRUE(HasLine("[WARN]    The minuteduration value 0 is not a duration, using 2!")) << Logged();
	EXPECT_TRUE(HasLine("[WARN]    The pickupstreamindistance value nan is not a distance, using 50!")) << Logged();

	// A fresh server, since each reads its configuration once; a usable 3.5 is kept as given.
	NewServer();
	ASSERT_TRUE(Parse("<game>gta:iv</game><minuteduration>3.5</minuteduration>")) << Logged();
	EXPECT_DOUBLE_EQ(3.5, m_pManager->GetWorld()->GetMinuteDuration());
}

// The minute duration is a double: a decimal value keeps its precision, and so
// the milliseconds that clients are told (2.3 s is 2300 ms, not 2299).
TEST_F(GameConfigTest, MinuteDurationKeepsItsDecimalPrecision)
{
	m_Dir.WriteFile("vehiclecolours.conf", "");
	ASSERT_TRUE(Parse("<game>gta:iii</game><minuteduration>2.3</minuteduration>")) << Logged();
	// Compared exactly: the parsed value equals the double literal 2.3.
	EXPECT_EQ(2.3, m_pManager->GetWorld()->GetMinuteDuration());
	EXPECT_EQ(2300u, (uint32_t)(m_pManager->GetWorld()->GetMinuteDuration() * 1000.0));

	NewServer();
	// An empty minuteduration keeps this game value's default of 1.0.
	ASSERT_TRUE(Parse("<game>gta:iii</game><minuteduration></minuteduration>")) << Logged();
	EXPECT_EQ(1.0, m_pManager->GetWorld()->GetMinuteDuration());
}

TEST_F(GameConfigTest, MissingColourTableStopsStartUp)
{
	// Bully has no colour table at all; GTA III's is missing here.
	m_Dir.WriteFile("vehiclecolours_vc.conf", "90 1 2\n");
	// This game value has no colour table at all, so ParseConfig fails and logs the error.
	EXPECT_FALSE(Parse("<game>bully</game>"));
	EXPECT_TRUE(HasLine("[ERROR]   Failed to load vehicle colours!")) << Logged();

	// A new log stream replaces the old one, so the next HasLine can only match what the second
	// parse logs.
	m_pLog = Strong<CUnlimitedStream>::Adopt(new CUnlimitedStream());
	ASSERT_TRUE(m_pContext->GetLog().Open(m_pLog));
	NewServer();
	EXPECT_FALSE(Parse("<game>gta:iii</game>"));
	EXPECT_TRUE(HasLine("[ERROR]   Failed to load vehicle colours!")) << Logged();

	// Only this game value's table exists in the directory, so its start-up succeeds.
	NewServer();
	EXPECT_TRUE(Parse("<game>gta:vc</game>")) << Logged();
}

TEST_F(GameConfigTest, HeaderErrorsAreLoggedUnderTheConstantsName)
{
	m_Dir.WriteFile("GTAInterface/GTASAEnums.h", "enum eA { SA_ONE, };\nenum eB { SA_TWO = -1, };\n");
	m_Dir.WriteFile("vehiclecolours_sa.conf", "400 1 2\n");
	ASSERT_TRUE(Parse("<game>gta:sa</game>")) << Logged();
	EXPECT_EQ(0, Constant("SA_ONE"));
	EXPECT_EQ(-12345, Constant("SA_TWO"));
	EXPECT_TRUE(HasLine("[ERROR]   GTASAEnums.h(2): unexpected '-'")) << Logged();
}

TEST_F(GameConfigTest, AnticheatEntriesFromTheFirstFileOn)
{
	m_Dir.WriteFile("vehiclecolours.conf", "90 1 2\n");
	m_Dir.WriteFile("a.src", "first");
	m_Dir.WriteFile("b.src", "second");
	ASSERT_TRUE(Parse("<anticheat><before path=\"x.dat\" src=\"a.src\"/><file path=\"a.dat\" src=\"a.src\"/>"
		"<other path=\"b.dat\" src=\"b.src\"/><file src=\"c.src\"/><file path=\"d.dat\"/></anticheat>")) << Logged();
	const CAnticheat& anticheat = m_pServer->GetAnticheat();
	ASSERT_EQ(2u, anticheat.GetFileCount());
	// Entries keep their order in the configuration.
	EXPECT_EQ("a.dat", anticheat.GetFile(0).m_strGamePath);
	EXPECT_EQ("b.dat", anticheat.GetFile(1).m_strGamePath);
	EXPECT_TRUE(HasLine("[ERROR]   Anticheat file in config without path attribute!")) << Logged();
	// The error for a missing src names the path, while one without a path has no name to give.
	EXPECT_TRUE(HasLine("[ERROR]   Anticheat file d.dat in config without src attribute!")) << Logged();
}

// The headers and colour tables built into the program parse without a word.
TEST_F(GameConfigTest, BuiltinGameData)
{
	// Only this test mounts the archive built into the program, which supplies the headers and
	// colour tables the other tests write themselves.
	ASSERT_TRUE(m_pContext->MountBuiltinArchive());
	for (const char* szGame : { "gta:iii", "gta:vc", "gta:sa", "gta:iv" })
	{
		SCOPED_TRACE(szGame);
		// A fresh server for each game value; the define count taken before parsing is the base
		// the header's constants add to.
		NewServer();
		size_t before = m_pServer->GetResourceMgr()->GetDefineHandlers()->GetCount();
		ASSERT_TRUE(Parse(std::string("<game>") + szGame + "</game>")) << Logged();
		EXPECT_GT(m_pServer->GetResourceMgr()->GetDefineHandlers()->GetCount(), before);
		if (std::string(szGame) == "gta:iii")
		{
			// Only the first game value's table is checked for model 90.
			EXPECT_FALSE(Colours(90).empty());
		}
	}
	// The log is never reset in the loop, so these checks cover all four starts.
	EXPECT_EQ(std::string::npos, Logged().find("[ERROR]")) << Logged();
	EXPECT_EQ(std::string::npos, Logged().find("[WARN]")) << Logged();
}
