// Squirrel resources in the real server: event handlers and commands at work,
// the engine's constants, the sandbox, errors reported with their place, and
// one resource's failure never stopping another.
#include <gtest/gtest.h>
#include "TestSupport.h"

using namespace TestSupport;

TEST(SquirrelResources, HandlersCommandsAndErrors)
{
	CTempDir dir;
	uint16_t port = PickFreePort(PORT_UDP);
	dir.WriteFile("server.xml", "<server><logpath>.</logpath><resources>"
		"<resource src=\"good\"/><resource src=\"broken\"/><resource src=\"faulty\"/><resource src=\"later\"/>"
		"</resources></server>");
	WriteScriptResource(dir, "good", "server.nut", "squirrel",
		"local started = 0;\n"
		"addEventHandler(\"OnResourceStart\", function(event, ...) {\n"
		"  started++;\n"
		"  print(\"squirrel saw start \" + started + \" \" + typeof event + \" \" + typeof vargv[0]);\n"
		"});\n"
		"addCommandHandler(\"sqcount\", function(command, ...) {\n"
		"  print(\"sq count is \" + started + \" \" + hasCommandHandler(\"sqcount\") + \" \" + vargv[0]);\n"
		"});\n"
		"addCommandHandler(\"sqboom\", function(command, ...) { throw \"sq kaboom\"; });\n"
		"print(\"sq constants \" + GAME_GTA_IV + \" \" + INVALID_NETWORK_ID + \" \" + SERVER_VERSION_PATCH);\n"
		"print(\"sq sandbox \" + (\"system\" in getroottable()) + \" \" + (\"file\" in getroottable()) + \" \" + (\"print\" in getroottable()));\n");
	WriteScriptResource(dir, "broken", "server.nut", "squirrel", "this is not squirrel (\n");
	WriteScriptResource(dir, "faulty", "server.nut", "squirrel", "local x = null;\nx.y <- 1;\n");
	WriteScriptResource(dir, "later", "server.nut", "squirrel", "print(\"later ran\");\n");

	CChildProcess process;
	ASSERT_TRUE(StartServerIn(process, dir, port)) << process.GetStdout();
	std::string output = process.GetStdout();
	EXPECT_TRUE(Contains(output, "sq constants 5 -1 12")) << output;
	EXPECT_TRUE(Contains(output, "sq sandbox false false true")) << output;
	EXPECT_TRUE(Contains(output, "later ran")) << output;
	EXPECT_TRUE(Contains(output, "2/4 Resources loaded, 2 failed")) << output;
	// The handler saw its own resource start and the one after it, with the
	// event and the resource as instances of their classes.
	EXPECT_TRUE(Contains(output, "squirrel saw start 1 CancellableEvent Resource")) << output;
	EXPECT_TRUE(Contains(output, "squirrel saw start 2 CancellableEvent Resource")) << output;
	// Each failure is reported with its file and line.
	EXPECT_TRUE(Contains(output, "server.nut' (Ln:1 Col:")) << output;
	EXPECT_TRUE(Contains(output, "Stack Dump:")) << output;
	EXPECT_TRUE(Contains(output, "server.nut line [2]")) << output;

	// Commands: a handler's error is logged and the server goes on.
	ASSERT_TRUE(process.WriteInput("sqboom\n"));
	EXPECT_TRUE(process.WaitForOutput("sqvm: sq kaboom.", 10.0)) << process.GetStdout();
	ASSERT_TRUE(process.WriteInput("sqcount now\n"));
	EXPECT_TRUE(process.WaitForOutput("sq count is 2 true now", 10.0)) << process.GetStdout();

	// A stopped resource's command is gone; the server keeps running.
	ASSERT_TRUE(process.WriteInput("stop good\n"));
	ASSERT_TRUE(process.WaitForOutput("Resource good stopped", 10.0)) << process.GetStdout();
	ASSERT_TRUE(process.WriteInput("sqcount again\n"));
	ASSERT_TRUE(process.WriteInput("quit\n"));
	tRunResult result = process.Wait(30.0);
	EXPECT_EQ(0, result.m_iExitCode) << result.m_strStdout << result.m_strStderr;
	EXPECT_FALSE(Contains(result.m_strStdout, "sq count is 2 true again")) << result.m_strStdout;
}
