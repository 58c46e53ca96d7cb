// JavaScript resources in the real server: an event handler and commands at
// work, errors reported with their place, one resource's failure never
// stopping another.
#include <gtest/gtest.h>
#include "TestClient.h"
#include "TestSupport.h"

using namespace TestSupport;

TEST(JSResources, HandlersCommandsAndErrors)
{
	CTempDir dir;
	uint16_t port = PickFreePort(PORT_UDP);
	dir.WriteFile("server.xml", "<server><logpath>.</logpath><resources>"
		"<resource src=\"good\"/><resource src=\"broken\"/><resource src=\"faulty\"/></resources></server>");
	WriteScriptResource(dir, "good", "server.js", "javascript",
		"var joined = 0;\n"
		"addEventHandler(\"OnPlayerJoined\", function(event, client) {\n"
		"  joined++;\n"
		"  console.log(\"joined \" + joined);\n"
		"});\n"
		"addCommandHandler(\"jscount\", function(command, parameters) {\n"
		"  console.log(\"count is \" + joined + \" \" + hasCommandHandler(\"jscount\"));\n"
		"});\n"
		"addCommandHandler(\"jsboom\", function() {\n"
		"  throw new Error(\"kaboom\");\n"
		"});\n"
		"console.log(\"sandbox \" + typeof require + \" \" + typeof process);\n"
		"console.log(\"constants \" + GAME_GTA_IV + \" \" + SERVER_VERSION_PATCH);\n");
	WriteScriptResource(dir, "broken", "server.js", "javascript", "this is not javascript (\n");
	WriteScriptResource(dir, "faulty", "server.js", "javascript", "var x = null;\nx.y = 1;\n");

	CChildProcess process;
	ASSERT_TRUE(StartServerIn(process, dir, port)) << process.GetStdout();
	EXPECT_TRUE(Contains(process.GetStdout(), "sandbox undefined undefined")) << process.GetStdout();
	EXPECT_TRUE(Contains(process.GetStdout(), "constants 5 12")) << process.GetStdout();
	EXPECT_TRUE(Contains(process.GetStdout(), "1/3 Resources loaded, 2 failed")) << process.GetStdout();
	// Each failure is reported with its file and line.
	EXPECT_TRUE(Contains(process.GetStdout(), "server.js Line: 1")) << process.GetStdout();
	EXPECT_TRUE(Contains(process.GetStdout(), "server.js Line: 2")) << process.GetStdout();

	// A client that joins reaches the handler.
	CTestClient client;
	ASSERT_TRUE(JoinAsPlayer(client, port, "Alice"));
	EXPECT_TRUE(process.WaitForOutput("joined 1", 10.0)) << process.GetStdout();

	// Commands: a handler's error is logged with its place and the server goes on.
	ASSERT_TRUE(process.WriteInput("jsboom\n"));
	EXPECT_TRUE(process.WaitForOutput("kaboom", 10.0)) << process.GetStdout();
	EXPECT_TRUE(process.WaitForOutput("server.js Line: 10", 10.0)) << process.GetStdout();
	ASSERT_TRUE(process.WriteInput("jscount\n"));
	EXPECT_TRUE(process.WaitForOutput("count is 1 true", 10.0)) << process.GetStdout();
	client.Disconnect();

	// Stopping the resource drops its handlers; the command is gone.
	ASSERT_TRUE(process.WriteInput("stop good\n"));
	ASSERT_TRUE(process.WriteInput("jscount\n"));
	ASSERT_TRUE(process.WriteInput("quit\n"));
	tRunResult result = process.Wait(30.0);
	EXPECT_EQ(0, result.m_iExitCode) << result.m_strStdout << result.m_strStderr;
	EXPECT_EQ(1u, CountOf(result.m_strStdout, "count is")) << result.m_strStdout;
}
