#include <termios.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/wait.h>
#include <csignal>
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>
#include "TestSupport.h"

using namespace TestSupport;

namespace
{
	const char* const MISSING_CONFIG_LINE = "I can't start because server.xml doesn't exist...";
	const char* const PROMPT = "Press any key to continue ...";

	struct tMissingConfigCase
	{
		const char* m_szName;
		std::vector<std::string> m_Args;
		eStdin m_Stdin;
		bool m_bWriteDefaultConfig;   // a server.xml that must be ignored
		const char* m_szLine;         // the line naming the missing file
	};

	// Failures name the case, not its bytes.
	void PrintTo(const tMissingConfigCase& c, std::ostream* pStream) { *pStream << c.m_szName; }

	class StartupMissingConfig : public ::testing::TestWithParam<tMissingConfigCase> {};
}

// A start without a configuration file ends on the error line and the prompt,
// and without a terminal it never waits for a key.
TEST_P(StartupMissingConfig, FailsWithPromptAndExitCodeOne)
{
	const tMissingConfigCase& c = GetParam();
	CTempDir dir;
	if (c.m_bWriteDefaultConfig)
	{
		ASSERT_TRUE(dir.WriteFile("server.xml", "<server><servername>x</servername></server>\n"));
	}

	tRunResult result = RunProgram(ServerBinary(), c.m_Args, dir.GetPath(), 30.0, c.m_Stdin);
	ASSERT_TRUE(result.m_bStarted);
	EXPECT_FALSE(result.m_bTimedOut);
	EXPECT_EQ(1, result.m_iExitCode) << result.m_strStdout << result.m_strStderr;

	const std::string& out = result.m_strStdout;
	std::string errorLine = std::string(c.m_szLine) + "\n";
	size_t errorAt = out.find(errorLine);
	ASSERT_NE(std::string::npos, errorAt) << out;
	size_t promptAt = out.find(std::string(PROMPT) + "\n", errorAt);
	EXPECT_NE(std::string::npos, promptAt) << out;
	EXPECT_EQ(std::string::npos, out.find("Server shutting down..."));
}

INSTANTIATE_TEST_SUITE_P(Cases, StartupMissingConfig, ::testing::Values(
	tMissingConfigCase{ "DevNullInput", {}, STDIN_DEVNULL, false, MISSING_CONFIG_LINE },
	tMissingConfigCase{ "ClosedInput", {}, STDIN_CLOSED, false, MISSING_CONFIG_LINE },
	tMissingConfigCase{ "PipedInput", {}, STDIN_PIPE, false, MISSING_CONFIG_LINE },
	tMissingConfigCase{ "OtherConfigMissing", { "-config", "other.xml" }, STDIN_DEVNULL, true,
		"I can't start because other.xml doesn't exist..." },
	tMissingConfigCase{ "OtherConfigCapitals", { "-CONFIG", "other.xml", "-noinput" }, STDIN_CLOSED, true,
		"I can't start because other.xml doesn't exist..." },
	// With -noinput nobody is at a keyboard, even when there is a terminal.
	tMissingConfigCase{ "NoInputOnTerminal", { "-noinput" }, STDIN_TERMINAL, false, MISSING_CONFIG_LINE }),
	[](const ::testing::TestParamInfo<tMissingConfigCase>& info) { return std::string(info.param.m_szName); });

// With a configuration file present the server runs until told to quit, then
// shuts down in order and exits 0.
TEST(Startup, PresentConfigRunsUntilQuit)
{
	struct tCase
	{
		const char* m_szFile;
		std::vector<std::string> m_Args;
	};
	const tCase cases[] = {
		{ "server.xml", {} },
		{ "other.xml", { "-config", "other.xml" } },
		{ "server.xml", { "-config" } },   // -config without a value keeps server.xml
	};
	for (const tCase& c : cases)
	{
		SCOPED_TRACE(c.m_szFile);
		CTempDir dir;
		ASSERT_TRUE(dir.WriteFile(c.m_szFile, "<server><servername>Test</servername></server>\n"));
		std::vector<std::string> args = ServerPortArgs(PickFreePort(PORT_UDP));
		args.insert(args.end(), c.m_Args.begin(), c.m_Args.end());
		tRunResult result = RunProgram(ServerBinary(), args, dir.GetPath(), 30.0, STDIN_PIPE, "quit\n");
		EXPECT_EQ(0, result.m_iExitCode) << result.m_strStdout << result.m_strStderr;
		EXPECT_NE(std::string::npos, result.m_strStdout.find("\nServer shutting down...\n")) << result.m_strStdout;
		EXPECT_EQ(std::string::npos, result.m_strStdout.find(PROMPT));
		EXPECT_EQ(std::string::npos, result.m_strStdout.find(MISSING_CONFIG_LINE));
	}
}

// A server started with a low soft limit on open files takes all the system
// allows it (its listeners and their downloads need many).
TEST(Startup, RaisesItsOpenFileLimitToTheHardLimit)
{
	rlimit own;
	ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &own));
	if (own.rlim_max != RLIM_INFINITY && own.rlim_max <= 256)
		GTEST_SKIP() << "the hard limit leaves nothing to raise";
	CTempDir dir;
	ASSERT_TRUE(dir.WriteFile("server.xml", "<server/>\n"));
	CChildProcess process;
	// The child inherits the lowered limit; the test's own is put back at once.
	rlimit low = own;
	low.rlim_cur = 256;
	ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
	bool bStarted = process.Start(ServerBinary(), ServerPortArgs(PickFreePort(PORT_UDP)), dir.GetPath(), STDIN_PIPE);
	ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &own));
	ASSERT_TRUE(bStarted);
	ASSERT_TRUE(process.WaitForOutput("Server is starting...", 30.0)) << process.GetStdout() << process.GetStderr();

	rlimit child;
	ASSERT_EQ(0, prlimit(process.GetPid(), RLIMIT_NOFILE, nullptr, &child));
	EXPECT_EQ(own.rlim_max, child.rlim_cur);
	EXPECT_EQ(own.rlim_max, child.rlim_max);
	process.WriteInput("quit\n");
	EXPECT_EQ(0, process.Wait(30.0).m_iExitCode) << process.GetStdout();
}

// The program found through a copy in another folder behaves the same.
TEST(Startup, CopiedProgramRunsFromItsFolder)
{
	CTempDir dir;
	std::string program = dir.CopyProgram(ServerBinary());
	ASSERT_FALSE(program.empty());
	ASSERT_TRUE(dir.WriteFile("server.xml", "<server/>\n"));
	tRunResult result = RunProgram(program, ServerPortArgs(PickFreePort(PORT_UDP)), dir.GetPath(), 30.0, STDIN_PIPE, "quit\n");
	EXPECT_EQ(0, result.m_iExitCode) << result.m_strStdout << result.m_strStderr;
}

// On a terminal the failed start waits for one key (no Enter needed) and puts
// the terminal back as it found it.
TEST(Startup, FailedStartOnTerminalWaitsForOneKey)
{
	CTempDir dir;
	CChildProcess process;
	ASSERT_TRUE(process.Start(ServerBinary(), {}, dir.GetPath(), STDIN_TERMINAL));
	ASSERT_TRUE(process.WaitForOutput(PROMPT, 30.0)) << process.GetStdout() << process.GetStderr();

	// Still waiting: no key has been pressed yet.
	usleep(300 * 1000);
	siginfo_t info = {};
	ASSERT_EQ(0, waitid(P_PID, (id_t)process.GetPid(), &info, WEXITED | WNOHANG | WNOWAIT));
	EXPECT_EQ(0, info.si_pid) << "the program ended before a key was pressed";
	EXPECT_EQ(std::string::npos, process.GetStdout().find(std::string(PROMPT) + "\n"));

	ASSERT_TRUE(process.WriteInput("x"));
	tRunResult result = process.Wait(30.0);
	EXPECT_EQ(1, result.m_iExitCode) << result.m_strStdout << result.m_strStderr;
	EXPECT_NE(std::string::npos, result.m_strStdout.find(std::string(PROMPT) + "\n"));

	struct termios settings;
	ASSERT_EQ(0, tcgetattr(process.GetInputFd(), &settings));
	EXPECT_TRUE(settings.c_lflag & ICANON);
	EXPECT_TRUE(settings.c_lflag & ECHO);
}

// Every start that fails names what failed and why, on the lines an operator
// reads, and ends on the prompt with status 1.
TEST(Startup, FailedStartsNameWhatAndWhy)
{
	uint16_t usPort = PickFreePort(PORT_UDP);
	std::string strPort = std::to_string(usPort);
	struct
	{
		const char* m_szName;
		std::string m_strConfig;
		std::vector<std::string> m_Args;   // after the ports
		bool m_bTakeGamePort;              // something else holds the game port
		std::vector<std::string> m_Lines;
	} cases[] = {
		{ "game port taken", "<server/>", {}, true,
			{ "Cannot open the game port on 0.0.0.0:" + strPort + " (UDP): Address already in use", "Failed to start the server!" } },
		{ "address not on this host", "<server/>", { "-bindip", "192.0.2.1" }, false,
			{ "Cannot open the game port on 192.0.2.1:" + strPort + " (UDP): Cannot assign requested address",
				"Failed to start the server!" } },
		{ "broken XML", "<server>\n  <port>1</port\n</server>\n", {}, false,
			{ "I can't start because server.xml failed to parse... line 3, column 1: Error reading end tag." } },
		{ "other file, broken", "<server><servername>x</server>", { "-config", "other.xml" }, false,
			{ "I can't start because other.xml failed to parse... line 1, column 22: Error reading end tag." } },
		{ "port beyond 16 bits in the file", "<server><port>70000</port></server>", {}, false,
			{ "The port value 70000 is out of range: a port is a number from 1 to 65535!" } },
		{ "port 0 in the file", "<server><httpport>0</httpport></server>", {}, false,
			{ "The httpport value 0 is out of range: a port is a number from 1 to 65535!" } },
		{ "port beyond 16 bits on the command line", "<server/>", { "-rconport", "70000" }, false,
			{ "Invalid -rconport value 70000 given on the command line: a port is a number from 1 to 65535!" } },
		{ "a game this server does not run", "<server><game>gta:v</game></server>", {}, false,
			{ "The game gta:v is not one this server runs (gta:iii, gta:vc, gta:sa or gta:iv)!",
				"Failed to load vehicle colours!" } },
		{ "player limit beyond the file's", "<server/>", { "-maxplayers", "200" }, false,
			{ "Invalid -maxplayers value 200 given on the command line: the player limit is a number from 1 to 127!" } },
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.m_szName);
		CTempDir dir;
		ASSERT_TRUE(dir.WriteFile("server.xml", c.m_strConfig));
		ASSERT_TRUE(dir.WriteFile("other.xml", c.m_strConfig));
		int blocker = -1;
		if (c.m_bTakeGamePort)
		{
			blocker = socket(AF_INET, SOCK_DGRAM, 0);
			sockaddr_in address = {};
			address.sin_family = AF_INET;
			address.sin_port = htons(usPort);
			ASSERT_EQ(0, bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
		}
		std::vector<std::string> args = ServerPortArgs(usPort);
		args.insert(args.end(), c.m_Args.begin(), c.m_Args.end());
		tRunResult result = RunProgram(ServerBinary(), args, dir.GetPath(), 30.0, STDIN_DEVNULL);
		if (blocker >= 0)
			close(blocker);
		EXPECT_EQ(1, result.m_iExitCode);
		std::string out = "\n" + result.m_strStdout;
		size_t at = 0;
		for (const std::string& line : c.m_Lines)
		{
			size_t found = out.find("\n" + line, at);
			EXPECT_NE(std::string::npos, found) << line << "\n" << out;
			at = found == std::string::npos ? at : found;
		}
		EXPECT_NE(std::string::npos, out.find(PROMPT, at)) << out;
	}
}

// A script in a language the server does not know fails its resource's start
// with a line that names the value and the ones it accepts.
TEST(Startup, UnknownScriptLanguageIsNamed)
{
	CTempDir dir;
	ASSERT_TRUE(dir.WriteFile("server.xml", "<server><resources><resource src=\"odd\"/></resources></server>"));
	ASSERT_TRUE(WriteScriptResource(dir, "odd", "server.py", "python", "print('hi')\n"));
	std::string program = dir.CopyProgram(ServerBinary());
	tRunResult result = RunProgram(program, ServerPortArgs(PickFreePort(PORT_UDP)), dir.GetPath(), 30.0,
		STDIN_PIPE, "quit\n");
	EXPECT_EQ(0, result.m_iExitCode);
	EXPECT_TRUE(Contains(result.m_strStdout,
		"START: Script /resources/odd/server.py in resource odd has the unknown language 'python' (lua, javascript or squirrel)!\n"
		"START: Resource odd failed to load!")) << result.m_strStdout;
}

// The harness itself: a program that hangs is killed and fails the test, and a
// sanitizer report in its output fails the test.
TEST(Harness, TimeoutKillsTheProgramAndFails)
{
	static tRunResult s_result;
	EXPECT_NONFATAL_FAILURE(
		s_result = RunProgram("/bin/sh", { "-c", "echo started; exec sleep 30" }, "", 0.5),
		"did not end within");
	EXPECT_TRUE(s_result.m_bTimedOut);
	EXPECT_EQ(SIGKILL, s_result.m_iSignal);
	EXPECT_EQ("started\n", s_result.m_strStdout);
}

TEST(Harness, SanitizerReportFailsTheTest)
{
	EXPECT_NONFATAL_FAILURE(
		RunProgram("/bin/sh", { "-c", "echo '==7==ERROR: AddressSanitizer: heap-use-after-free' >&2" }, ""),
		"sanitizer report: ==7==ERROR: AddressSanitizer: heap-use-after-free");

	const struct { const char* m_szText; const char* m_szReport; } cases[] = {
		{ "all well\n", "" },
		{ "x\na.cpp:3:5: runtime error: signed integer overflow\ny", "a.cpp:3:5: runtime error: signed integer overflow" },
		{ "==1==ERROR: LeakSanitizer: detected memory leaks", "==1==ERROR: LeakSanitizer: detected memory leaks" },
	};
	for (const auto& c : cases)
		EXPECT_EQ(c.m_szReport, FindSanitizerReport(c.m_szText));
}

TEST(Harness, InputOutputExitCodeAndFiles)
{
	CTempDir dir;
	tRunResult result = RunProgram("/bin/sh", { "-c", "cat; echo err >&2; echo made > out.txt; exit 3" },
		dir.GetPath(), 30.0, STDIN_PIPE, "line one\n");
	EXPECT_EQ(3, result.m_iExitCode);
	EXPECT_EQ("line one\n", result.m_strStdout);
	EXPECT_EQ("err\n", result.m_strStderr);
	std::string text;
	ASSERT_TRUE(dir.ReadFile("out.txt", text));
	EXPECT_EQ("made\n", text);

	uint16_t port = PickFreePort(PORT_BOTH);
	EXPECT_NE(0, port);
}
