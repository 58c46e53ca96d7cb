// Lua timers in the real server: the main loop advances them, an interval
// clears itself, and a stopped resource's timers stop with it.
#include <gtest/gtest.h>
#include "TestSupport.h"

using namespace TestSupport;

// The script sets a 50 ms timeout, an immediate, a 20 ms interval that clears itself on its third
// tick, and a 100 ms beat that only the resource's stop can end.
TEST(Timers, LuaTimersRunInTheMainLoop)
{
	CTempDir dir;
	// The server runs from a copy of its binary inside the temporary directory, next to the
	// server.xml and the clock resource written below.
	std::string program = dir.CopyProgram(ServerBinary());
	uint16_t port = PickFreePort(PORT_UDP);
	dir.WriteFile("server.xml", "<server><logpath>.</logpath><resources><resource src=\"clock\"/></resources></server>");
	dir.WriteFile("resources/clock/meta.xml", "<meta><script src=\"server.lua\" type=\"server\" language=\"lua\"/></meta>");
	dir.WriteFile("resources/clock/server.lua",
		"setTimeout(function(text) print(text) end, 50, 'timeout fired')\n"
		"setImmediate(function() print('immediate fired') end)\n"
		"local n = 0\n"
		"local ticker\n"
		"ticker = setInterval(function()\n"
		"  n = n + 1\n"
		"  print('tick ' .. n)\n"
		"  if n == 3 then print('cleared ' .. tostring(clearInterval(ticker))) end\n"
		"end, 20)\n"
		"setInterval(function() print('beat') end, 100)\n");

	CChildProcess process;
	ASSERT_TRUE(process.Start(program, ServerPortArgs(port), dir.GetPath(), STDIN_PIPE));
	ASSERT_TRUE(process.WaitForOutput("Resources loaded", 30.0)) << process.GetStdout();
	EXPECT_TRUE(process.WaitForOutput("immediate fired", 10.0)) << process.GetStdout();
	EXPECT_TRUE(process.WaitForOutput("timeout fired", 10.0)) << process.GetStdout();
	EXPECT_TRUE(process.WaitForOutput("cleared true", 10.0)) << process.GetStdout();
	EXPECT_TRUE(process.WaitForOutput("beat", 10.0)) << process.GetStdout();

	// Commands go in over the stdin pipe; the stop message marks where the beat interval must end.
	ASSERT_TRUE(process.WriteInput("stop clock\n"));
	ASSERT_TRUE(process.WaitForOutput("STOP: Resource clock stopped.", 10.0)) << process.GetStdout();
	ASSERT_TRUE(process.WriteInput("quit\n"));
	tRunResult result = process.Wait(30.0);
	EXPECT_EQ(0, result.m_iExitCode) << result.m_strStdout << result.m_strStderr;
	const std::string& out = result.m_strStdout;
	// The interval cleared itself after tick 3, so any fourth tick means clearInterval did not
	// stop it.
	EXPECT_EQ(std::string::npos, out.find("tick 4")) << out;
	size_t first = out.find("timeout fired");
	// Searching again from one past the first match finds nothing only if the timeout fired once.
	EXPECT_EQ(std::string::npos, out.find("timeout fired", first + 1)) << out;
	// Nothing of the stopped resource runs after its stop.
	size_t stopped = out.find("STOP: Resource clock stopped.");
	ASSERT_NE(std::string::npos, stopped);
	EXPECT_EQ(std::string::npos, out.find("beat", stopped)) << out;
}
