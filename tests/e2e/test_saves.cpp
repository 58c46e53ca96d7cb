// Files that scripts save whole stay whole: a server killed while it saves, or
// a disk that fills up under a save, leaves the old content or the new one,
// never an empty or cut file, and a save that failed says so.
#include <chrono>
#include <csignal>
#include <random>
#include <thread>
#include <gtest/gtest.h>
#include "TestSupport.h"

using namespace TestSupport;

namespace
{
	const std::string UTF8_MARK = "\xEF\xBB\xBF";
	const size_t FIRST_LENGTH = 300000;
	const size_t SECOND_LENGTH = 500000;

	// Saves without pause, alternating between two texts: state.txt with
	// saveTextFile, stream.bin through createFile and a stream.
	const char* const SAVER_SCRIPT = R"(
local texts = { string.rep("A", 300000), string.rep("B", 500000) }
local round = 0
local function save()
  round = round + 1
  local text = texts[round % 2 + 1]
  saveTextFile("state.txt", text)
  local stream = createFile("stream.bin")
  stream:writeBytes(text)
  stream:close()
end
save()
print("first round saved")
setInterval(function()
  local start = os.clock()
  repeat save() until os.clock() - start > 0.05
end, 1)
)";

	bool IsOneOfTheTexts(const std::string& content, const std::string& prefix)
	{
		return content == prefix + std::string(FIRST_LENGTH, 'A') || content == prefix + std::string(SECOND_LENGTH, 'B');
	}

	// What a content is, for failure messages: its length and first byte.
	std::string Describe(const std::string& content)
	{
		return std::to_string(content.size()) + " bytes" + (content.empty() ? "" : ", starting with " + content.substr(0, 4));
	}

	bool CanMountInOwnNamespace()
	{
		tRunResult result = RunProgram("/usr/bin/unshare", { "-Urm", "/bin/sh", "-c",
			"mkdir -p probe && mount -t tmpfs -o size=64k tmpfs probe" }, CTempDir().GetPath(), 30.0);
		return result.m_iExitCode == 0;
	}
}

// Killed at random moments while it saves in a loop, the server leaves each
// file with one of the two texts it saves, whole.
TEST(Saves, AFileSavedWholeIsWholeAfterAKill)
{
	CTempDir dir;
	std::string program = dir.CopyProgram(ServerBinary());
	dir.WriteFile("server.xml", "<server><resources><resource src=\"saver\"/></resources></server>");
	WriteScriptResource(dir, "saver", "server.lua", "lua", SAVER_SCRIPT);
	std::mt19937 random(std::random_device{}());

	for (int round = 0; round < 6; round++)
	{
		SCOPED_TRACE("kill " + std::to_string(round + 1));
		CChildProcess process;
		ASSERT_TRUE(process.Start(program, ServerPortArgs(PickFreePort(PORT_UDP)), dir.GetPath(), STDIN_PIPE));
		ASSERT_TRUE(process.WaitForOutput("first round saved", 60.0)) << process.GetStdout() << process.GetStderr();
		std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 400));
		ASSERT_TRUE(process.Signal(SIGKILL));
		tRunResult result = process.Wait(30.0);
		ASSERT_EQ(SIGKILL, result.m_iSignal);

		std::string state, stream;
		ASSERT_TRUE(dir.ReadFile("resources/saver/state.txt", state));
		ASSERT_TRUE(dir.ReadFile("resources/saver/stream.bin", stream));
		EXPECT_TRUE(IsOneOfTheTexts(state, UTF8_MARK)) << "state.txt: " << Describe(state);
		EXPECT_TRUE(IsOneOfTheTexts(stream, "")) << "stream.bin: " << Describe(stream);
	}
}

// On a file system too small for the new text, both ways of saving fail and
// say so, the old content stays, and the space of the failed attempt is given
// back. The file system is a small one in a namespace of the server's own,
// gone when the server ends.
TEST(Saves, AFullDiskLeavesTheOldContentAndTheSaveFails)
{
	if (!CanMountInOwnNamespace())
		GTEST_SKIP() << "this system gives no private mount namespace";
	CTempDir dir;
	std::string program = dir.CopyProgram(ServerBinary());
	dir.WriteFile("server.xml", "<server><resources><resource src=\"saver\"/></resources></server>");
	WriteScriptResource(dir, "saver", "server.lua", "lua", R"(
local old = string.rep("old ", 100)
local new = string.rep("new ", 100000)
local function report(name, value) print("RESULT " .. name .. " " .. tostring(value)) end

report("first save", saveTextFile("data/state.txt", old))
local first = createFile("data/stream.bin")
first:writeBytes(old)
first:close()

report("full save", saveTextFile("data/state.txt", new))
local stream = createFile("data/stream.bin")
local written = pcall(function() stream:writeBytes(new) end)
local closed = pcall(function() stream:close() end)
report("full stream", written and closed)

report("state kept", loadTextFile("data/state.txt") == old)
local kept = openFile("data/stream.bin")
report("stream kept", kept:readBytes(kept.length) == old)
kept:close()
report("space back", saveTextFile("data/state.txt", string.rep("x", 100000)))
)");
	ASSERT_TRUE(dir.WriteFile("resources/saver/data/.keep", ""));

	std::vector<std::string> args = { "-Urm", "/bin/sh", "-c",
		"mount -t tmpfs -o size=256k tmpfs resources/saver/data && exec \"$0\" \"$@\"", program };
	std::vector<std::string> ports = ServerPortArgs(PickFreePort(PORT_UDP));
	args.insert(args.end(), ports.begin(), ports.end());
	args.push_back("-noinput");
	CChildProcess process;
	ASSERT_TRUE(process.Start("/usr/bin/unshare", args, dir.GetPath(), STDIN_DEVNULL));
	ASSERT_TRUE(process.WaitForOutput("RESULT space back", 60.0)) << process.GetStdout() << process.GetStderr();
	ASSERT_TRUE(process.Signal(SIGINT));
	tRunResult result = process.Wait(60.0);
	EXPECT_EQ(0, result.m_iExitCode);

	const std::string& out = result.m_strStdout;
	for (const char* szLine : { "RESULT first save true", "RESULT full save false", "RESULT full stream false",
		"RESULT state kept true", "RESULT stream kept true", "RESULT space back true" })
		EXPECT_TRUE(Contains(out, szLine)) << szLine << "\n" << out;
}
