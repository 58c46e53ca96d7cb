// The running server: console input, commands, shut-down by quit and SIGINT,
// the log file, and start-up on a range of configuration files.
#include <csignal>
#include <gtest/gtest.h>
#include "TestSupport.h"

using namespace TestSupport;

namespace
{
	const char* const STARTED = "Resources loaded";
	const char* const LOG_STARTED = "--------------------- Logging Started ----------------------";
	const char* const LOG_ENDED = "---------------------- Logging Ended -----------------------";

	// A folder holding a copy of the server (its own directory is the root of
	// its file system) and a configuration.
	struct CServerDir
	{
		// The default configuration sets the log path to the directory itself, which is where Log
		// reads ServerLog.log from. The copy and the write use non-fatal checks, so a failure is
		// recorded and construction goes on; the test then fails at the steps that need the file.
		explicit CServerDir(const std::string& config = "<server><logpath>.</logpath></server>\n")
		{
			m_strProgram = m_Dir.CopyProgram(ServerBinary());
			EXPECT_FALSE(m_strProgram.empty());
			EXPECT_TRUE(m_Dir.WriteFile("server.xml", config));
		}

		// The result of ReadFile is ignored. A log that could not be read therefore fails the
		// callers' Contains checks rather than failing here.
		std::string Log() const
		{
			std::string text;
			m_Dir.ReadFile("ServerLog.log", text);
			return text;
		}

		CTempDir m_Dir;
		std::string m_strProgram;
	};

	// A free game port first, so that servers of tests running side by side
	// never meet; a port given by the test comes later and wins.
	std::vector<std::string> WithPort(const std::vector<std::string>& args)
	{
		// Example: args {"-port", "70000"} gives the picked port arguments followed by "-port
		// 70000". The PortOutOfRange case depends on that order.
		std::vector<std::string> all = ServerPortArgs(PickFreePort(PORT_UDP));
		all.insert(all.end(), args.begin(), args.end());
		return all;
	}

	// Starts the server with a pipe on its standard input and waits until it has started.
	void Start(CChildProcess& process, const CServerDir& dir, const std::vector<std::string>& args = {})
	{
		// A failed ASSERT in this helper returns only from Start, not from the calling test. The
		// caller then goes on, and its next WriteInput or Wait reports the failure.
		ASSERT_TRUE(process.Start(dir.m_strProgram, WithPort(args), dir.m_Dir.GetPath(), STDIN_PIPE));
		// Every successful start prints a line containing STARTED, even when resources fail ("0/1
		// Resources loaded, 1 failed"). The 30 s limit only covers start-up, and on failure both
		// output streams are printed.
		ASSERT_TRUE(process.WaitForOutput(STARTED, 30.0)) << process.GetStdout() << process.GetStderr();
	}


	// The last non-empty log-file line, without its time stamp.
	std::string LastLogLine(const std::string& log)
	{
		// Log lines end in "\r\n". For "A> x\r\nB> ---\r\n", end is the final terminator, begin
		// lands just after the first one, and the line is "B> ---", which returns "---". A log
		// with no terminator at all gives an empty string.
		size_t end = log.rfind("\r\n");
		if (end == std::string::npos)
			return std::string();
		// The search starts at end - 1 so that the terminator at end is not found a second time.
		size_t begin = log.rfind("\r\n", end - 1);
		// With no earlier terminator, the line is the file's first and starts at offset 0.
		begin = begin == std::string::npos ? 0 : begin + 2;
		std::string line = log.substr(begin, end - begin);
		// The time stamp is everything up to the first "> ". A line without "> " comes back whole.
		size_t stamp = line.find("> ");
		return stamp == std::string::npos ? line : line.substr(stamp + 2);
	}
}

TEST(Server, QuitOnTheConsoleShutsDownInOrder)
{
	CServerDir dir;
	CChildProcess process;
	Start(process, dir);
	ASSERT_TRUE(process.WriteInput("quit\n"));
	tRunResult result = process.Wait(30.0);
	EXPECT_EQ(0, result.m_iExitCode) << result.m_strStdout << result.m_strStderr;
	EXPECT_TRUE(Contains(result.m_strStdout, "Server shutting down...")) << result.m_strStdout;

	std::string log = dir.Log();
	// Checking the size first makes a missing or empty log fail here, before the three-byte UTF-8
	// byte order mark is compared.
	ASSERT_GE(log.size(), 3u);
	EXPECT_EQ("\xEF\xBB\xBF", log.substr(0, 3));
	EXPECT_TRUE(Contains(log, LOG_STARTED)) << log;
	EXPECT_TRUE(Contains(log, "[INFO]    Server is starting...\r\n")) << log;
	EXPECT_TRUE(Contains(log, "[INFO]    Server shutting down...\r\n")) << log;
	EXPECT_TRUE(Contains(log, LOG_ENDED)) << log;
	// The 60-dash line follows the LOG_ENDED banner, and LastLogLine strips its stamp. So this
	// check shows that nothing was written after the closing banner.
	EXPECT_EQ(std::string(60, '-'), LastLogLine(log)) << log;
}

// An m_iSignal of 0 below shows the process exited by itself rather than being killed by SIGINT.
// The server handles the signal and shuts down as it does for "exit".
TEST(Server, ExitAndSigintShutDownInOrder)
{
	struct tCase { const char* m_szName; bool m_bSignal; } cases[] = {
		{ "exit", false },
		{ "sigint", true },
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.m_szName);
		// Each case gets a fresh folder and process, so one case's log never satisfies another's
		// LOG_ENDED check.
		CServerDir dir;
		CChildProcess process;
		Start(process, dir);
		if (c.m_bSignal)
			ASSERT_TRUE(process.Signal(SIGINT));
		else
			ASSERT_TRUE(process.WriteInput("exit\n"));
		tRunResult result = process.Wait(30.0);
		EXPECT_EQ(0, result.m_iExitCode) << result.m_strStdout << result.m_strStderr;
		EXPECT_EQ(0, result.m_iSignal);
		EXPECT_TRUE(Contains(result.m_strStdout, "Server shutting down...")) << result.m_strStdout;
		EXPECT_TRUE(Contains(dir.Log(), LOG_ENDED));
	}
}

TEST(Server, ConsoleCommands)
{
	CServerDir dir;
	CChildProcess process;
	Start(process, dir);
	// A line too long to be a command is dropped whole: neither its start nor
	// its tail runs. The longest line that runs has 255 characters before its
	// line feed; one more and it is too long.
	std::string longLine = "say " + std::string(300, 'x') + " quit\n";
	// "say " plus 251 characters is 255, the longest line that runs. tooLong is 256, one past the
	// limit.
	std::string longest = "say " + std::string(251, 'z');
	std::string tooLong = "say " + std::string(252, 'y');
	ASSERT_EQ(255u, longest.size());
	// All lines are written before any wait. Waiting for the last line's answer at 131 therefore
	// means the console has already consumed every earlier line in order.
	ASSERT_TRUE(process.WriteInput("say hello there\n"));
	ASSERT_TRUE(process.WriteInput("frobnicate now\n"));
	// The tail " quit" would end the server if it ran. The "after" answer at 131, together with
	// the check at 142, shows it was dropped along with its start.
	ASSERT_TRUE(process.WriteInput(longLine));
	ASSERT_TRUE(process.WriteInput(tooLong + "\n"));
	ASSERT_TRUE(process.WriteInput(longest + "\n"));
	// Upper-case "SAY" still runs, so command names are matched without regard to case.
	ASSERT_TRUE(process.WriteInput("SAY after\n"));
	ASSERT_TRUE(process.WaitForOutput("Console: after", 30.0)) << process.GetStdout();
	ASSERT_TRUE(process.WriteInput("quit\n"));
	tRunResult result = process.Wait(30.0);
	EXPECT_EQ(0, result.m_iExitCode);

	const std::string& out = result.m_strStdout;
	// The surrounding line feeds make the match cover a whole output line, not part of a longer
	// one.
	EXPECT_TRUE(Contains(out, "\nConsole: hello there\n")) << out;
	EXPECT_TRUE(Contains(out, "\n'frobnicate' is not recognized as an internal or external command, operable program or batch file.\n")) << out;
	// An unknown command reaches the log at ERROR level, with the same text as on stdout.
	EXPECT_TRUE(Contains(dir.Log(), "> [ERROR]   'frobnicate' is not recognized as an internal or external command, operable program or batch file.\r\n"));
	EXPECT_FALSE(Contains(out, "xxxxx")) << out;
	EXPECT_FALSE(Contains(out, "yyyyy")) << out;
	EXPECT_FALSE(Contains(out, "'quit' is not")) << out;
	// The 251-character argument is printed in full, so the longest line that fits is not cut
	// short.
	EXPECT_TRUE(Contains(out, "Console: " + std::string(251, 'z') + "\n")) << out;
	EXPECT_TRUE(Contains(dir.Log(), "[INFO]    Console: hello there\r\n"));
}

TEST(Server, CommandLineFileRunsEveryLine)
{
	CServerDir dir;
	// Slash lines are commands; other lines are said with no client, which says
	// nothing; the last line has no line feed and still runs.
	ASSERT_TRUE(dir.m_Dir.WriteFile("commandline.txt", "/say ignored without a client\r\nplain chat\n/nosuchcommand\n/exit"));
	// The "/exit" line ends the server by itself. With stdin on /dev/null, the run finishes
	// without any console input.
	tRunResult result = RunProgram(dir.m_strProgram, WithPort({}), dir.m_Dir.GetPath(), 30.0, STDIN_DEVNULL);
	EXPECT_EQ(0, result.m_iExitCode) << result.m_strStdout << result.m_strStderr;
	EXPECT_TRUE(Contains(result.m_strStdout, "'nosuchcommand' is not recognized")) << result.m_strStdout;
	EXPECT_FALSE(Contains(result.m_strStdout, "plain chat"));
	EXPECT_FALSE(Contains(result.m_strStdout, "ignored without a client"));
}

TEST(Server, NoInputRunsWithoutReadingTheConsole)
{
	CServerDir dir;
	CChildProcess process;
	// Upper-case "-NOINPUT" is accepted as the option.
	ASSERT_TRUE(process.Start(dir.m_strProgram, WithPort({ "-NOINPUT" }), dir.m_Dir.GetPath(), STDIN_PIPE));
	ASSERT_TRUE(process.WaitForOutput(STARTED, 30.0));
	ASSERT_TRUE(process.WriteInput("say ignored\n"));
	// Something not happening cannot be waited for, so the test gives the server 300 ms in which a
	// console read would have printed "Console: ignored".
	usleep(300 * 1000);
	// SIGINT stops the server here, because a "quit" on the console would not be read.
	ASSERT_TRUE(process.Signal(SIGINT));
	tRunResult result = process.Wait(30.0);
	EXPECT_EQ(0, result.m_iExitCode);
	EXPECT_FALSE(Contains(result.m_strStdout, "Console: ignored"));
}

namespace
{
	struct tConfigCase
	{
		const char* m_szName;
		std::string m_strBody;            // children of the root element
		std::vector<std::string> m_Args;
		int m_iExitCode;                  // 0: runs until quit; 1: failed start
		std::string m_strExpected;        // a line the server prints
	};

	// Failures name the case, not its bytes.
	void PrintTo(const tConfigCase& c, std::ostream* pStream) { *pStream << c.m_szName; }

	// An empty fixture. Each case's data comes from GetParam and is listed at 207.
	class ServerConfig : public ::testing::TestWithParam<tConfigCase> {};
}

TEST_P(ServerConfig, StartsOrFailsWithItsLine)
{
	const tConfigCase& c = GetParam();
	CServerDir dir("<server>" + c.m_strBody + "</server>\n");
	// "quit" is queued on stdin before the run. A server that starts reads it and exits 0, and a
	// failed start ends with 1 without needing it.
	tRunResult result = RunProgram(dir.m_strProgram, WithPort(c.m_Args), dir.m_Dir.GetPath(), 30.0, STDIN_PIPE, "quit\n");
	EXPECT_EQ(c.m_iExitCode, result.m_iExitCode) << result.m_strStdout << result.m_strStderr;
	EXPECT_TRUE(Contains(result.m_strStdout, c.m_strExpected)) << result.m_strStdout;
	// A failed start ends on the prompt and never prints "Server is starting...", so the check
	// fails before start-up, not during shutdown.
	if (c.m_iExitCode == 1)
	{
		EXPECT_TRUE(Contains(result.m_strStdout, "Press any key to continue ...")) << result.m_strStdout;
		EXPECT_FALSE(Contains(result.m_strStdout, "Server is starting..."));
	}
	else
		EXPECT_TRUE(Contains(result.m_strStdout, "Server shutting down..."));
}

// The name generator turns each m_szName into the test name, so the names must stay unique and
// made of letters and digits. "TooManyPlayers" spells the element "MaxPlayers" and still gets its
// check. "-5" gets the upper-bound message, not the lower-bound one. "4294967297" is 2^32 + 1, and
// only the prompt is expected for it.
INSTANTIATE_TEST_SUITE_P(Cases, ServerConfig, ::testing::Values(
	tConfigCase{ "Defaults", "", {}, 0, "Multithreading: disabled" },
	tConfigCase{ "Multithreaded", "<multithreaded>true</multithreaded>", {}, 0, "Multithreading: enabled" },
	tConfigCase{ "DisabledByOption", "<multithreaded>true</multithreaded>", { "-disablemultithreaded" }, 0, "Multithreading: disabled" },
	tConfigCase{ "NoPlayers", "<maxplayers>0</maxplayers>", {}, 1, "The max players should at least be 1!" },
	tConfigCase{ "TooManyPlayers", "<MaxPlayers>128</MaxPlayers>", {}, 1, "The max players should not be set to anything more than 127!" },
	tConfigCase{ "NegativePlayers", "<maxplayers>-5</maxplayers>", {}, 1, "The max players should not be set to anything more than 127!" },
	tConfigCase{ "RconOnHttpPort", "<rcon>true</rcon><rconport>22000</rconport>", {}, 1, "The rconport and httpport cannot match!" },
	tConfigCase{ "BadSyncMethod", "<syncmethod>sometimes</syncmethod>", {}, 0, "Invalid syncmethod specified, using interval!" },
	tConfigCase{ "BadSyncPriority", "<syncpacketpriority>urgent</syncpacketpriority>", {}, 0, "Invalid syncpriority specified, using low!" },
	tConfigCase{ "MissingResource", "<resources><resource src=\"nothere\"/></resources>", {}, 0, "0/1 Resources loaded, 1 failed" },
	tConfigCase{ "CvarWithoutName", "<cvar value=\"1\"/>", {}, 0, "CVar in config without name attribute!" },
	tConfigCase{ "NotXml", "<unclosed>", {}, 1, "I can't start because server.xml failed to parse..." },
	tConfigCase{ "PortOutOfRange", "", { "-port", "70000" }, 1, "70000" },
	tConfigCase{ "PortBeyond32Bits", "", { "-port", "4294967297" }, 1, "Press any key" },
	tConfigCase{ "PlayerLimitOverride", "", { "-maxplayers", "300" }, 1, "300" },
	tConfigCase{ "NotUtf8", "<servername>\xff\xfe\xc3(</servername>", {}, 0, "Server is starting..." }),
	[](const ::testing::TestParamInfo<tConfigCase>& info) { return std::string(info.param.m_szName); });

// The configuration the run script lays out starts cleanly: no warning or error line.
TEST(Server, BundledDefaultConfigurationStartsCleanly)
{
	std::string config;
	// "rb" copies the bundled configuration byte for byte. fread is repeated in 4096-byte chunks
	// until it returns 0.
	FILE* pFile = fopen(TAVRIN_SOURCE_DIR "/Server/default/server.xml", "rb");
	ASSERT_NE(nullptr, pFile);
	char buffer[4096];
	size_t count;
	while ((count = fread(buffer, 1, sizeof(buffer), pFile)) > 0)
		config.append(buffer, count);
	fclose(pFile);

	CServerDir dir(config);
	// The example resource the run script lays beside it.
	for (const char* szFile : { "meta.xml", "server.lua" })
	{
		std::string text;
		FILE* pSource = fopen((std::string(TAVRIN_SOURCE_DIR "/Server/default/resources/example/") + szFile).c_str(), "rb");
		ASSERT_NE(nullptr, pSource) << szFile;
		while ((count = fread(buffer, 1, sizeof(buffer), pSource)) > 0)
			text.append(buffer, count);
		fclose(pSource);
		// The resource files keep their relative place under resources/example, so the copied
		// configuration finds them as it would beside the run script.
		ASSERT_TRUE(dir.m_Dir.WriteFile(std::string("resources/example/") + szFile, text));
	}
	CChildProcess process;
	Start(process, dir);
	// The answer "Hello, operator!" shows that the example resource's console command was
	// registered and runs.
	ASSERT_TRUE(process.WriteInput("hello operator\n"));
	ASSERT_TRUE(process.WaitForOutput("Hello, operator!", 10.0)) << process.GetStdout();
	ASSERT_TRUE(process.WriteInput("quit\n"));
	tRunResult result = process.Wait(30.0);
	EXPECT_EQ(0, result.m_iExitCode) << result.m_strStdout;
	EXPECT_TRUE(Contains(result.m_strStdout, "Example resource: the server has started")) << result.m_strStdout;
	// The level tags are padded to a fixed width, as at 139, so these strings match only the log's
	// own WARN and ERROR lines.
	EXPECT_FALSE(Contains(dir.Log(), "> [WARN]    ")) << dir.Log();
	EXPECT_FALSE(Contains(dir.Log(), "> [ERROR]   ")) << dir.Log();
	EXPECT_TRUE(Contains(dir.Log(), LOG_ENDED));
}
