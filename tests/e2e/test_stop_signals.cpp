// The signals a service manager sends: SIGTERM stops the server as gracefully
// as the first Ctrl-C (resources stopped and their OnResourceStop run, the log
// closed, status 0), a second stop signal ends it at once, and SIGHUP (a
// closed terminal, a log-rotation hook) leaves it running.
#include <chrono>
#include <csignal>
#include <thread>
#include <gtest/gtest.h>
#include "TestSupport.h"
#include "Waits.h"

using namespace TestSupport;

namespace
{
	const double ANSWER_SECONDS = 30.0;

	// Sends the signal and waits until the process has taken it (two pending
	// signals of one kind would be one).
	void SignalAndWaitTaken(CChildProcess& process, int signal)
	{
		ASSERT_TRUE(process.Signal(signal));
		ASSERT_TRUE(WaitSignalTaken(process.GetPid(), signal));
	}
}

// A resource that saves its state when it stops keeps it across SIGTERM; a
// SIGHUP before that changes nothing.
TEST(StopSignals, TermStopsGracefullyAndHangupIsIgnored)
{
	CTempDir dir;
	dir.WriteFile("server.xml", "<server><logpath>.</logpath><resources><resource src=\"keeper\"/></resources></server>");
	WriteScriptResource(dir, "keeper", "server.lua", "lua",
		"addCommandHandler(\"ping\", function() print(\"pong\") end)\n"
		"addEventHandler(\"OnResourceStop\", function(event, resource)\n"
		"  if resource == thisResource then\n"
		"    print(\"saved \" .. tostring(saveTextFile(\"state.txt\", \"kept\")))\n"
		"  end\n"
		"end)\n");
	CChildProcess process;
	ASSERT_TRUE(StartServerIn(process, dir, PickFreePort(PORT_UDP))) << process.GetStdout();

	SignalAndWaitTaken(process, SIGHUP);
	ASSERT_TRUE(process.WriteInput("ping\n"));
	EXPECT_TRUE(process.WaitForOutput("pong", ANSWER_SECONDS)) << process.GetStdout();

	ASSERT_TRUE(process.Signal(SIGTERM));
	tRunResult result = process.Wait(ANSWER_SECONDS);
	EXPECT_EQ(0, result.m_iExitCode) << "signal " << result.m_iSignal << "\n" << result.m_strStdout;
	EXPECT_TRUE(Contains(result.m_strStdout, "saved true")) << result.m_strStdout;
	EXPECT_TRUE(Contains(result.m_strStdout, "STOP: Resource keeper stopped.")) << result.m_strStdout;
	EXPECT_TRUE(Contains(result.m_strStdout, "Server shutting down...")) << result.m_strStdout;

	std::string state, log;
	ASSERT_TRUE(dir.ReadFile("resources/keeper/state.txt", state));
	EXPECT_EQ("\xEF\xBB\xBFkept", state);
	ASSERT_TRUE(dir.ReadFile("ServerLog.log", log));
	// The log ends on its closing banner.
	std::vector<std::string> lines = SplitLines(log);
	ASSERT_GE(lines.size(), 3u);
	EXPECT_TRUE(Contains(lines[lines.size() - 2], "> ---------------------- Logging Ended -----------------------\r")) << log;
	EXPECT_TRUE(Contains(lines.back(), "> " + std::string(60, '-') + "\r")) << log;
}

// Whatever the first signal was, a second one ends a server that a script
// holds up at once, with the status of that signal.
TEST(StopSignals, ASecondStopSignalEndsAServerStuckInAScript)
{
	struct
	{
		int m_iFirst;
		int m_iSecond;
		int m_iStatus;
		const char* m_szLine;
	} cases[] = {
		{ SIGTERM, SIGTERM, 128 + SIGTERM, "Terminated again: ending now." },
		{ SIGTERM, SIGINT, 128 + SIGINT, "Interrupted again: ending now." },
		{ SIGINT, SIGTERM, 128 + SIGTERM, "Terminated again: ending now." },
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(std::string(strsignal(c.m_iFirst)) + " then " + strsignal(c.m_iSecond));
		CTempDir dir;
		dir.WriteFile("server.xml", "<server><resources><resource src=\"stuck\"/></resources></server>");
		WriteScriptResource(dir, "stuck", "server.lua", "lua",
			"addCommandHandler(\"spin\", function() print(\"spinning\") while true do end end)\n");
		CChildProcess process;
		ASSERT_TRUE(StartServerIn(process, dir, PickFreePort(PORT_UDP))) << process.GetStdout();
		ASSERT_TRUE(process.WriteInput("spin\n"));
		ASSERT_TRUE(process.WaitForOutput("spinning", ANSWER_SECONDS)) << process.GetStdout();

		SignalAndWaitTaken(process, c.m_iFirst);
		ASSERT_TRUE(process.Signal(c.m_iSecond));
		tRunResult result = process.Wait(ANSWER_SECONDS);
		EXPECT_FALSE(result.m_bTimedOut);
		EXPECT_EQ(c.m_iStatus, result.m_iExitCode) << "signal " << result.m_iSignal;
		EXPECT_TRUE(Contains(result.m_strStderr, c.m_szLine)) << result.m_strStderr;
	}
}
