// A Squirrel loop that never ends, in the real server: it is stopped at the
// time limit with its resource and place, whatever its shape; the console
// answers again once it was, and the first Ctrl-C ends the server.
#include <gtest/gtest.h>
#include <csignal>
#include "TestSupport.h"

using namespace TestSupport;

namespace
{
	// Generous: a runaway call is stopped after about 5 s.
	const double ANSWER_SECONDS = 30.0;

	// "spin" loops in its handler body on row 2, and "sortspin" loops inside the sort comparator
	// on row 3. Those row numbers are the m_iLine values expected at 366, so moving a row changes
	// them.
	const char* const SPINNER =
		"addCommandHandler(\"hello\", function(command, ...) { print(\"hello answers \" + vargv[0]); });\n"
		"addCommandHandler(\"spin\", function(command, ...) { print(\"spinning\"); while (true) {} });\n"
		"addCommandHandler(\"sortspin\", function(command, ...) { print(\"sort spinning\"); [2, 1].sort(function(a, b) { while (true) {} }); });\n";

	// Builds the folder and the resource only. Each test starts m_Process itself with
	// StartServerIn.
	class CSpinningServer
	{
	public:
		CSpinningServer()
		{
			m_usPort = PickFreePort(PORT_UDP);
			m_Dir.WriteFile("server.xml", "<server><logpath>.</logpath><resources><resource src=\"spinner\"/></resources></server>");
			WriteScriptResource(m_Dir, "spinner", "server.nut", "squirrel", SPINNER);
		}

		CTempDir m_Dir;
		uint16_t m_usPort;
		CChildProcess m_Process;
	};
}

TEST(SquirrelRunaway, TheConsoleAnswersOnceALoopIsStopped)
{
	CSpinningServer server;
	CChildProcess& process = server.m_Process;
	ASSERT_TRUE(StartServerIn(process, server.m_Dir, server.m_usPort)) << process.GetStdout();
	// Each command is paired with the script row at which its loop is reported as stopped.
	const struct { const char* m_szCommand; int m_iLine; } rgCases[] = {{"spin", 2}, {"sortspin", 3}};
	int iProbe = 0;
	for (const auto& test : rgCases)
	{
		// The tag differs on each pass, so the second wait cannot be satisfied by the first pass's
		// answer.
		std::string tag = std::to_string(++iProbe);
		// "hello" is sent right behind the loop command. Its answer can only appear after the
		// runaway call has been stopped and the console reads again.
		ASSERT_TRUE(process.WriteInput(std::string(test.m_szCommand) + "\nhello " + tag + "\n"));
		ASSERT_TRUE(process.WaitForOutput("hello answers " + tag, ANSWER_SECONDS)) << process.GetStdout();
		EXPECT_TRUE(Contains(process.GetStdout(), "sqvm: the call ran longer than 5000 ms; stopped in resource 'spinner' at /resources/spinner/server.nut line "
			+ std::to_string(test.m_iLine) + ".")) << process.GetStdout();
	}
	ASSERT_TRUE(process.WriteInput("quit\n"));
	tRunResult result = process.Wait(ANSWER_SECONDS);
	EXPECT_EQ(0, result.m_iExitCode) << result.m_strStdout << result.m_strStderr;
}

TEST(SquirrelRunaway, TheFirstInterruptEndsAServerWhoseLoopNeverEnds)
{
	CSpinningServer server;
	CChildProcess& process = server.m_Process;
	ASSERT_TRUE(StartServerIn(process, server.m_Dir, server.m_usPort)) << process.GetStdout();
	ASSERT_TRUE(process.WriteInput("spin\n"));
	ASSERT_TRUE(process.WaitForOutput("spinning", ANSWER_SECONDS)) << process.GetStdout();
	// The interrupt arrives while the "spin" loop is still running.
	ASSERT_TRUE(process.Signal(SIGINT));
	tRunResult result = process.Wait(ANSWER_SECONDS);
	// Not timing out means the server ended by itself, without the harness killing it.
	EXPECT_FALSE(result.m_bTimedOut);
	EXPECT_EQ(0, result.m_iExitCode) << result.m_strStdout << result.m_strStderr;
	EXPECT_TRUE(Contains(result.m_strStdout, "stopped in resource 'spinner' at /resources/spinner/server.nut line 2")) << result.m_strStdout;
	EXPECT_TRUE(Contains(result.m_strStdout, "Server shutting down...")) << result.m_strStdout;
}
