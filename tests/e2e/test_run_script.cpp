// scripts/run-server.sh run again while a server it started still runs: the
// new program takes its place beside the running one instead of failing with
// "Text file busy". The script runs in a copy of the tree whose dependency
// step, build tool and program are stand-ins (the program is sleep).
#include <chrono>
#include <climits>
#include <thread>
#include <unistd.h>
#include <gtest/gtest.h>
#include "TestSupport.h"
#include "Waits.h"

using namespace TestSupport;

namespace
{
	// The program a process runs, or an empty text.
	std::string ProgramOf(pid_t pid)
	{
		char szTarget[PATH_MAX];
		ssize_t length = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), szTarget, sizeof(szTarget) - 1);
		return length > 0 ? std::string(szTarget, (size_t)length) : std::string();
	}

	bool CopyFile(const std::string& source, const CTempDir& dir, const std::string& name)
	{
		std::string text;
		FILE* pFile = fopen(source.c_str(), "rb");
		if (!pFile)
			return false;
		char buffer[65536];
		size_t count;
		while ((count = fread(buffer, 1, sizeof(buffer), pFile)) > 0)
			text.append(buffer, count);
		fclose(pFile);
		return dir.WriteFile(name, text) && chmod(dir.File(name).c_str(), 0755) == 0;
	}
}

TEST(RunScript, RunAgainWhileTheServerRuns)
{
	CTempDir dir;
	ASSERT_TRUE(CopyFile(TAVRIN_SOURCE_DIR "/scripts/run-server.sh", dir, "scripts/run-server.sh"));
	ASSERT_TRUE(CopyFile("/bin/sleep", dir, "build/Server/ZelvoServer"));
	ASSERT_TRUE(CopyFile("/bin/true", dir, "scripts/install-deps.sh"));
	ASSERT_TRUE(CopyFile("/bin/true", dir, "tools/cmake"));
	ASSERT_TRUE(dir.WriteFile("Server/default/server.xml", "<server/>\n"));
	const char* szPath = getenv("PATH");
	std::vector<std::string> env = { "PATH=" + dir.File("tools") + ":" + (szPath ? szPath : "/usr/bin:/bin"),
		"BUILD_DIR=build", "RUN_DIR=run", "/bin/bash", dir.File("scripts/run-server.sh") };

	std::vector<std::string> first = env;
	first.push_back("60");
	CChildProcess running;
	ASSERT_TRUE(running.Start("/usr/bin/env", first, dir.GetPath()));
	std::string program = dir.File("run/ZelvoServer");
	WaitUntil([&] { return ProgramOf(running.GetPid()) == program; },
		[] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }, 30.0);
	ASSERT_EQ(program, ProgramOf(running.GetPid())) << running.GetStderr();

	std::vector<std::string> again = env;
	again.push_back("0");
	tRunResult result = RunProgram("/usr/bin/env", again, dir.GetPath(), 60.0);
	EXPECT_EQ(0, result.m_iExitCode) << result.m_strStderr;
	EXPECT_FALSE(Contains(result.m_strStderr, "Text file busy")) << result.m_strStderr;
	EXPECT_TRUE(dir.Exists("run/ZelvoServer"));
	EXPECT_TRUE(dir.Exists("run/server.xml"));

	running.Signal(SIGTERM);
	running.Wait(30.0);
}
