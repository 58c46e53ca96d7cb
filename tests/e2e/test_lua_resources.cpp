// Lua resources in the real server: handlers, commands and natives at work,
// errors reported with their place, one resource's failure never stopping another.
#include <gtest/gtest.h>
#include "TestClient.h"
#include "TestSupport.h"

using namespace TestSupport;

TEST(LuaResources, HandlersCommandsAndErrors)
{
	CTempDir dir;
	uint16_t port = PickFreePort(PORT_UDP);
	// Only the resource "good" can load; "broken" and "faulty" fail, which makes the "1/3
	// Resources loaded, 2 failed" summary checked below.
	dir.WriteFile("server.xml", "<server><logpath>.</logpath><resources>"
		"<resource src=\"good\"/><resource src=\"broken\"/><resource src=\"faulty\"/></resources></server>");
	WriteScriptResource(dir, "good", "server.lua", "lua",
		"local joined = 0\n"
		"addEventHandler(\"OnPlayerJoined\", function(event, client)\n"
		"  joined = joined + 1\n"
		"  print(\"joined \" .. joined)\n"
		"end)\n"
		"addEventHandler(\"OnPlayerConnect\", function(event, address)\n"
		"  if address == \"127.0.0.1\" then print(\"connect from \" .. address) end\n"
		"end)\n"
		"addCommandHandler(\"count\", function(command, parameters)\n"
		"  print(\"count is \" .. joined .. \" \" .. tostring(hasCommandHandler(\"count\")))\n"
		"end)\n"
		"addCommandHandler(\"boom\", function() error(\"kaboom\") end)\n"
		"print(\"package \" .. tostring(package) .. \" require \" .. tostring(require))\n"
		"print(\"constants \" .. GAME_GTA_IV .. \" \" .. INVALID_NETWORK_ID .. \" \" .. SERVER_VERSION_PATCH)\n");
	// A syntax error, reported at server.lua:1.
	WriteScriptResource(dir, "broken", "server.lua", "lua", "this is not lua (\n");
	WriteScriptResource(dir, "faulty", "server.lua", "lua", "local x = nil\nx.y = 1\n");

	CChildProcess process;
	ASSERT_TRUE(StartServerIn(process, dir, port)) << process.GetStdout();
	// These top-level prints ran while the resource loaded, so the output is read straight away;
	// it shows that package and require are nil in resources.
	EXPECT_TRUE(Contains(process.GetStdout(), "package nil require nil")) << process.GetStdout();
	EXPECT_TRUE(Contains(process.GetStdout(), "constants 5 -1 12")) << process.GetStdout();
	EXPECT_TRUE(Contains(process.GetStdout(), "1/3 Resources loaded, 2 failed")) << process.GetStdout();
	// Each failure is reported with its file and line.
	EXPECT_TRUE(Contains(process.GetStdout(), "server.lua:1:")) << process.GetStdout();
	EXPECT_TRUE(Contains(process.GetStdout(), "server.lua:2:")) << process.GetStdout();

	// A client that joins reaches the handlers.
	CTestClient client;
	ASSERT_TRUE(JoinAsPlayer(client, port, "Alice"));
	EXPECT_TRUE(process.WaitForOutput("connect from 127.0.0.1", 10.0)) << process.GetStdout();
	EXPECT_TRUE(process.WaitForOutput("joined 1", 10.0)) << process.GetStdout();

	// Commands: a handler's error is logged and the server goes on.
	ASSERT_TRUE(process.WriteInput("boom\n"));
	EXPECT_TRUE(process.WaitForOutput("kaboom", 10.0)) << process.GetStdout();
	ASSERT_TRUE(process.WriteInput("count\n"));
	// "1 true" shows that the joined count survived the failing boom handler and that
	// hasCommandHandler sees the count handler it is called from.
	EXPECT_TRUE(process.WaitForOutput("count is 1 true", 10.0)) << process.GetStdout();
	client.Disconnect();

	ASSERT_TRUE(process.WriteInput("quit\n"));
	// A zero exit code after quit shows that none of the earlier script errors stopped the server.
	tRunResult result = process.Wait(30.0);
	EXPECT_EQ(0, result.m_iExitCode) << result.m_strStdout << result.m_strStderr;
}
