// The game layer's configuration in the real server: a game's enum header
// reaching scripts as constants, colour table lines it cannot read reported
// with their number, and a game without a colour table refused at start-up.
#include <gtest/gtest.h>
#include <string>
#include "TestSupport.h"

using namespace TestSupport;

TEST(GameConfig, HeaderConstantsReachScriptsAndBadColourLinesAreReported)
{
	CTempDir dir;
	std::string program = dir.CopyProgram(ServerBinary());
	uint16_t port = PickFreePort(PORT_UDP);
	// gta:vc makes the server read the VC enum header and the VC colour table written below, and
	// the consts resource prints the constants once it is loaded.
	dir.WriteFile("server.xml", "<server><logpath>.</logpath><game>gta:vc</game><minuteduration>3</minuteduration>"
		"<resources><resource src=\"consts\"/></resources></server>");
	// Files beside the program take the place of the built-in ones.
	dir.WriteFile("GTAInterface/GTAVCEnums.h",
		"#pragma once\n"
		"// Test constants.\n"
		"enum eTestValues : uint16_t\n"
		"{\n"
		"\tTEST_FIRST = 0x20,\n"
		"\tTEST_SECOND,\n"
		"\tTEST_HIGH = 0xFFFFFFFF,\n"
		"};\n");
	dir.WriteFile("vehiclecolours_vc.conf", "# model colour1 colour2\n130 1 2\n130 5\n131 3 4 5 6\n");
	dir.WriteFile("resources/consts/meta.xml", "<meta><script src=\"server.lua\" type=\"server\" language=\"lua\"/></meta>");
	// Lua concatenation turns each constant into text, so the printed line shows the values
	// exactly as the script sees them.
	dir.WriteFile("resources/consts/server.lua",
		"print(\"constants \" .. TEST_FIRST .. \" \" .. TEST_SECOND .. \" \" .. TEST_HIGH .. \" \" .. GAME_GTA_VC)\n");

	CChildProcess process;
	ASSERT_TRUE(process.Start(program, ServerPortArgs(port), dir.GetPath(), STDIN_PIPE));
	ASSERT_TRUE(process.WaitForOutput("Resources loaded", 30.0)) << process.GetStdout();
	// TEST_FIRST is 0x20, which is 32, and TEST_SECOND follows at 33. TEST_HIGH, 0xFFFFFFFF,
	// arrives as -1 because its 32 bits are read as signed, and GAME_GTA_VC must be 2.
	EXPECT_TRUE(Contains(process.GetStdout(), "constants 32 33 -1 2")) << process.GetStdout();
	// The report names vehiclecolours.conf rather than the _vc file, with the line number in
	// brackets.
	EXPECT_TRUE(Contains(process.GetStdout(), "vehiclecolours.conf[3] - bad syntax '130 5'")) << process.GetStdout();
	// Neither the bad colour line nor the header constants may make the resource fail to load.
	EXPECT_TRUE(Contains(process.GetStdout(), "1/1 Resources loaded, 0 failed")) << process.GetStdout();

	process.WriteInput("quit\n");
	tRunResult result = process.Wait(30.0);
	EXPECT_EQ(0, result.m_iExitCode) << result.m_strStdout << result.m_strStderr;
}

TEST(GameConfig, HeaderErrorIsLoggedAndStartUpGoesOn)
{
	CTempDir dir;
	std::string program = dir.CopyProgram(ServerBinary());
	uint16_t port = PickFreePort(PORT_UDP);
	dir.WriteFile("server.xml", "<server><logpath>.</logpath><game>gta:sa</game>"
		"<resources><resource src=\"consts\"/></resources></server>");
	dir.WriteFile("GTAInterface/GTASAEnums.h", "enum eOne { SA_KEPT, };\n\nenum eTwo { SA_LOST = 1 << 2, };\n");
	dir.WriteFile("resources/consts/meta.xml", "<meta><script src=\"server.lua\" type=\"server\" language=\"lua\"/></meta>");
	// tostring keeps the print working even if SA_LOST were nil. The expected 1 is the value read
	// before the shift stopped the parse.
	dir.WriteFile("resources/consts/server.lua", "print(\"kept \" .. SA_KEPT .. \" \" .. tostring(SA_LOST))\n");

	CChildProcess process;
	ASSERT_TRUE(process.Start(program, ServerPortArgs(port), dir.GetPath(), STDIN_PIPE));
	ASSERT_TRUE(process.WaitForOutput("Resources loaded", 30.0)) << process.GetStdout();
	// The error gives the file, the line and the token found where a comma was due.
	EXPECT_TRUE(Contains(process.GetStdout(), "GTASAEnums.h(3): got 'TK_SHIFTL' expected ','")) << process.GetStdout();
	// Members before the error stay defined, including the one it stopped in.
	EXPECT_TRUE(Contains(process.GetStdout(), "kept 0 1")) << process.GetStdout();

	process.WriteInput("quit\n");
	tRunResult result = process.Wait(30.0);
	EXPECT_EQ(0, result.m_iExitCode) << result.m_strStdout << result.m_strStderr;
}

TEST(GameConfig, GameWithoutColourTableDoesNotStart)
{
	CTempDir dir;
	std::string program = dir.CopyProgram(ServerBinary());
	uint16_t port = PickFreePort(PORT_UDP);
	// bully has no colour table, so start-up must be refused.
	dir.WriteFile("server.xml", "<server><logpath>.</logpath><game>bully</game></server>");
	// No quit is sent, because the server is expected to end on its own.
	tRunResult result = RunProgram(program, ServerPortArgs(port), dir.GetPath(), 30.0);
	EXPECT_EQ(1, result.m_iExitCode) << result.m_strStdout << result.m_strStderr;
	EXPECT_TRUE(Contains(result.m_strStdout, "Failed to load vehicle colours!")) << result.m_strStdout;
	// The refusal has to come before the server announces that it is starting.
	EXPECT_FALSE(Contains(result.m_strStdout, "Server is starting...")) << result.m_strStdout;
}
