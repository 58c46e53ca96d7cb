// httpGet in the real server: a Lua resource fetches from the server's own
// resource HTTP port and prints what arrived; the server quits cleanly with a
// request still waiting for its answer.
#include <gtest/gtest.h>
#include <unistd.h>
#include "TcpSockets.h"
#include "TestSupport.h"

using namespace TestSupport;

namespace
{
	// SHA-256 of "hello.txt": the published name of the client file.
	const std::string HELLO_HASH = "734CAD14909BEDFAFB5B273B6B0EB01FBFA639587D217F78CE9639BBA41F4415";
}

TEST(HttpClient, LuaFetchesFromTheServersOwnHttpPort)
{
	CTempDir dir;
	std::string program = dir.CopyProgram(ServerBinary());
	uint16_t port = PickFreePort(PORT_UDP);
	std::vector<std::string> args = ServerPortArgs(port);
	ASSERT_EQ("-httpport", args[2]);
	std::string base = "http://127.0.0.1:" + args[3];

	// A listener on 127.0.0.1 that never answers: its request is still
	// pending when the server quits.
	uint16_t usSilent = 0;
	int iSilent = ListenTcp(usSilent);
	ASSERT_GE(iSilent, 0);
	std::string silent = "http://127.0.0.1:" + std::to_string(usSilent) + "/";

	dir.WriteFile("server.xml", "<server><logpath>.</logpath><resources><resource src=\"fetcher\"/></resources></server>");
	dir.WriteFile("resources/fetcher/meta.xml",
		"<meta><script src=\"server.lua\" type=\"server\" language=\"lua\"/><file src=\"hello.txt\" type=\"client\"/></meta>");
	dir.WriteFile("resources/fetcher/hello.txt", "hello from the resource server");
	dir.WriteFile("resources/fetcher/server.lua",
		"function fetch(url, body)\n"
		"  local got = ''\n"
		"  local made = httpGet(url, body, function(chunk) got = got .. chunk end,\n"
		"    function(result, status) print('fetched ' .. url .. ' ' .. result .. ' ' .. status .. ' [' .. got .. ']') end)\n"
		"  print('made ' .. tostring(made))\n"
		"end\n"
		"addCommandHandler('fetch', function(command, parameters)\n"
		"  fetch('" + base + "/sig', '')\n"
		"  fetch('" + base + "/resources/fetcher/" + HELLO_HASH + "', '')\n"
		"  fetch('" + base + "/nothing-here', 'posted')\n"
		"  fetch('" + silent + "', '')\n"
		"end)\n");

	CChildProcess process;
	ASSERT_TRUE(process.Start(program, args, dir.GetPath(), STDIN_PIPE));
	ASSERT_TRUE(process.WaitForOutput("Resources loaded", 30.0)) << process.GetStdout();
	ASSERT_TRUE(process.WriteInput("fetch\n"));
	EXPECT_TRUE(process.WaitForOutput("fetched " + base + "/sig 0 200 [DADU]", 20.0)) << process.GetStdout();
	EXPECT_TRUE(process.WaitForOutput("fetched " + base + "/resources/fetcher/" + HELLO_HASH +
		" 0 200 [hello from the resource server]", 20.0)) << process.GetStdout();
	// A body makes the request a POST, which the file server refuses.
	EXPECT_TRUE(process.WaitForOutput("fetched " + base + "/nothing-here 0 405", 20.0)) << process.GetStdout();
	EXPECT_FALSE(Contains(process.GetStdout(), "made false")) << process.GetStdout();
	EXPECT_FALSE(Contains(process.GetStdout(), "fetched " + silent)) << process.GetStdout();

	ASSERT_TRUE(process.WriteInput("quit\n"));
	tRunResult result = process.Wait(30.0);
	close(iSilent);
	EXPECT_EQ(0, result.m_iExitCode) << result.m_strStdout << result.m_strStderr;
	EXPECT_FALSE(Contains(result.m_strStdout, "fetched " + silent)) << result.m_strStdout;
	EXPECT_EQ("", FindSanitizerReport(result.m_strStdout + result.m_strStderr)) << result.m_strStderr;
}
