// The log file under an operator's tools: rotation that empties it in place
// (copytruncate), a second server writing to it, and writes that fail for a
// while; and standard output without colour when it is no terminal.
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>
#include <sys/resource.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include "TestSupport.h"

using namespace TestSupport;

namespace
{
	const double ANSWER_SECONDS = 30.0;
	const std::string UTF8_MARK = "\xEF\xBB\xBF";

	// A resource whose console command "note TEXT" logs TEXT.
	void WriteNoteResource(const CTempDir& dir)
	{
		dir.WriteFile("server.xml", "<server><logpath>.</logpath><resources><resource src=\"notes\"/></resources></server>");
		WriteScriptResource(dir, "notes", "server.lua", "lua",
			"addCommandHandler(\"note\", function(command, text) print(text) end)\n");
	}

	void Note(CChildProcess& process, const std::string& text)
	{
		ASSERT_TRUE(process.WriteInput("note " + text + "\n"));
		ASSERT_TRUE(process.WaitForOutput(text, ANSWER_SECONDS)) << process.GetStdout();
	}

	std::string ReadLog(const CTempDir& dir)
	{
		std::string log;
		dir.ReadFile("ServerLog.log", log);
		return log;
	}
}

// Emptied in place by log rotation, the log goes on from its new start: no
// hole of zero bytes where the old lines were, and it starts with the mark
// again.
TEST(LogFile, RotationThatEmptiesItInPlaceLeavesNoHole)
{
	CTempDir dir;
	WriteNoteResource(dir);
	CChildProcess process;
	ASSERT_TRUE(StartServerIn(process, dir, PickFreePort(PORT_UDP))) << process.GetStdout();
	Note(process, "before rotation");
	ASSERT_TRUE(Contains(ReadLog(dir), "before rotation"));

	ASSERT_EQ(0, truncate(dir.File("ServerLog.log").c_str(), 0));
	Note(process, "after rotation");
	ASSERT_TRUE(process.WriteInput("quit\n"));
	EXPECT_EQ(0, process.Wait(ANSWER_SECONDS).m_iExitCode);

	std::string log = ReadLog(dir);
	EXPECT_EQ(std::string::npos, log.find('\0')) << "a hole of " << CountOf(log, std::string(1, '\0')) << " zero bytes";
	EXPECT_EQ(0u, log.find(UTF8_MARK + "<"));
	EXPECT_TRUE(Contains(log, "after rotation"));
	EXPECT_FALSE(Contains(log, "before rotation"));
}

// Two servers logging into one file at the same time leave every line whole.
TEST(LogFile, TwoServersLoggingToOneFileKeepWholeLines)
{
	const int LINES = 300;
	const std::string PADDING(1500, 'x');
	CTempDir dir;
	std::string program = dir.CopyProgram(ServerBinary());
	dir.WriteFile("server.xml", "<server><logpath>.</logpath><resources><resource src=\"writer\"/></resources></server>");
	// Each server writes its lines when told, a few at a pass, so both write
	// at the same time.
	WriteScriptResource(dir, "writer", "server.lua", "lua",
		"addCommandHandler(\"write\", function(command, name)\n"
		"  local n = 0\n"
		"  local timer\n"
		"  timer = setInterval(function()\n"
		"    for i = 1, 10 do\n"
		"      n = n + 1\n"
		"      print(name .. ' ' .. n .. ' " + PADDING + " end')\n"
		"    end\n"
		"    if n >= " + std::to_string(LINES) + " then clearInterval(timer) print(name .. ' done') end\n"
		"  end, 1)\n"
		"end)\n");

	CChildProcess first, second;
	ASSERT_TRUE(first.Start(program, ServerPortArgs(PickFreePort(PORT_UDP)), dir.GetPath(), STDIN_PIPE));
	ASSERT_TRUE(second.Start(program, ServerPortArgs(PickFreePort(PORT_UDP)), dir.GetPath(), STDIN_PIPE));
	ASSERT_TRUE(first.WaitForOutput("Resources loaded", ANSWER_SECONDS)) << first.GetStdout();
	ASSERT_TRUE(second.WaitForOutput("Resources loaded", ANSWER_SECONDS)) << second.GetStdout();
	ASSERT_TRUE(first.WriteInput("write first\n"));
	ASSERT_TRUE(second.WriteInput("write second\n"));
	EXPECT_TRUE(first.WaitForOutput("first done", ANSWER_SECONDS));
	EXPECT_TRUE(second.WaitForOutput("second done", ANSWER_SECONDS));
	first.WriteInput("quit\n");
	second.WriteInput("quit\n");
	EXPECT_EQ(0, first.Wait(ANSWER_SECONDS).m_iExitCode);
	EXPECT_EQ(0, second.Wait(ANSWER_SECONDS).m_iExitCode);

	// A whole line: "<time> [INFO]    NAME NUMBER PADDING end" and CRLF.
	auto IsWhole = [&](const std::string& line, const std::string& name) {
		size_t label = line.find("> [INFO]    " + name + " ");
		if (line.empty() || line[0] != '<' || label == std::string::npos || line.find('<', 1) != std::string::npos)
			return false;
		size_t number = label + strlen("> [INFO]    ") + name.size() + 1;
		size_t space = line.find(' ', number);
		return space != std::string::npos && space > number &&
			line.find_first_not_of("0123456789", number) == space &&
			line.compare(space, std::string::npos, " " + PADDING + " end\r") == 0;
	};
	std::string log = ReadLog(dir);
	int counts[2] = {};
	size_t broken = 0;
	for (const std::string& line : SplitLines(log))
	{
		if (line.find("first") == std::string::npos && line.find("second") == std::string::npos)
			continue;
		if (line.find(" done\r") != std::string::npos || line.find("write ") != std::string::npos)
			continue;
		if (IsWhole(line, "first"))
			counts[0]++;
		else if (IsWhole(line, "second"))
			counts[1]++;
		else
			broken++;
	}
	EXPECT_EQ(0u, broken);
	EXPECT_EQ(LINES, counts[0]);
	EXPECT_EQ(LINES, counts[1]);
}

// While the log cannot be written one console line says so; one more says when
// it works again, and how many lines the file misses. The file-size limit of
// the server alone stands in for a full disk.
TEST(LogFile, FailingWritesAreToldOnceAndTheirEndOnce)
{
	CTempDir dir;
	WriteNoteResource(dir);
	CChildProcess process;
	ASSERT_TRUE(StartServerIn(process, dir, PickFreePort(PORT_UDP))) << process.GetStdout();
	Note(process, "before the limit");

	// The file may grow by a few bytes only: the first line lost is cut short
	// by the system, the others refused whole.
	rlimit own;
	ASSERT_EQ(0, prlimit(process.GetPid(), RLIMIT_FSIZE, nullptr, &own));
	rlimit full = own;
	full.rlim_cur = ReadLog(dir).size() + 10;
	ASSERT_EQ(0, prlimit(process.GetPid(), RLIMIT_FSIZE, &full, nullptr));
	Note(process, "lost one");
	Note(process, "lost two");
	Note(process, "lost three");
	ASSERT_EQ(0, prlimit(process.GetPid(), RLIMIT_FSIZE, &own, nullptr));
	Note(process, "after the limit");
	ASSERT_TRUE(process.WriteInput("quit\n"));
	tRunResult result = process.Wait(ANSWER_SECONDS);
	EXPECT_EQ(0, result.m_iExitCode) << "signal " << result.m_iSignal;

	const std::string& out = result.m_strStdout;
	EXPECT_EQ(1u, CountOf(out, "Cannot write to the log file ./ServerLog.log (File too large)")) << out;
	EXPECT_EQ(1u, CountOf(out, "Writing to the log file ./ServerLog.log works again; 3 lines are missing from it")) << out;
	// The cut line is gone whole (it counts among the missing ones), and the
	// lines around it are whole: each begins with its time stamp and ends
	// with its line end, none glued to a piece of another.
	std::string log = ReadLog(dir);
	EXPECT_TRUE(Contains(log, "before the limit\r\n<"));
	EXPECT_FALSE(Contains(log, "lost"));
	EXPECT_TRUE(Contains(log, "after the limit\r\n"));
	EXPECT_TRUE(Contains(log, "[WARN]    Writing to the log file ./ServerLog.log works again"));
	ASSERT_EQ(0u, log.find(UTF8_MARK));
	std::string lines = log.substr(UTF8_MARK.size());
	ASSERT_GE(lines.size(), 2u);
	EXPECT_EQ("\r\n", lines.substr(lines.size() - 2));
	for (size_t start = 0; start < lines.size();)
	{
		size_t end = lines.find("\r\n", start);
		ASSERT_NE(std::string::npos, end) << lines.substr(start);
		std::string line = lines.substr(start, end - start);
		size_t stamped = line.find("> ");
		EXPECT_EQ(0u, line.find('<')) << line;
		EXPECT_TRUE(stamped != std::string::npos && line.find('<', 1) > stamped) << line;
		start = end + 2;
	}
}

// Standard output that is a pipe (a journal, a redirect) carries the plain
// lines; the log file is as it always was.
TEST(LogFile, NoColourSequencesOnAPipe)
{
	CTempDir dir;
	WriteNoteResource(dir);
	CChildProcess process;
	ASSERT_TRUE(StartServerIn(process, dir, PickFreePort(PORT_UDP))) << process.GetStdout();
	Note(process, "plain");
	ASSERT_TRUE(process.WriteInput("quit\n"));
	tRunResult result = process.Wait(ANSWER_SECONDS);
	EXPECT_FALSE(Contains(result.m_strStdout, "\033")) << result.m_strStdout;
	EXPECT_TRUE(Contains(result.m_strStdout, "\nplain\n"));
	std::string log = ReadLog(dir);
	EXPECT_TRUE(Contains(log, "[INFO]    plain\r\n"));
	EXPECT_FALSE(Contains(log, "\033"));
}
