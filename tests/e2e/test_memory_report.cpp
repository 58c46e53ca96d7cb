// The memory report of the real server: with TAVRIN_MEMORY_REPORT set it logs
// its resident set and every script VM's heap while it runs, and the Lua heap
// in those lines follows what a resource keeps.
#include <gtest/gtest.h>
#include <chrono>
#include <cstdlib>
#include <string>
#include "TestSupport.h"

using namespace TestSupport;

namespace
{
	const char* const LINE_START = "Memory: RSS ";

	// The number after "<name> " in the last whole memory line that starts at
	// `from` or later; -1 when there is none or the value is not a number.
	long LastValue(const std::string& output, size_t from, const std::string& name)
	{
		size_t end = output.rfind('\n');
		if (end == std::string::npos)
			return -1;
		size_t line = output.rfind(LINE_START, end);
		if (line == std::string::npos || line < from)
			return -1;
		size_t at = output.find(name + " ", line);
		if (at == std::string::npos || at > output.find('\n', line))
			return -1;
		const char* szNumber = output.c_str() + at + name.size() + 1;
		char* pEnd = nullptr;
		long value = strtol(szNumber, &pEnd, 10);
		return pEnd == szNumber ? -1 : value;
	}

	// Collects the server's output until a whole memory line from `from` on
	// gives the value, for at most 30 seconds; the value or -1.
	long WaitForValue(CChildProcess& process, size_t from, const std::string& name)
	{
		auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
		long value = LastValue(process.GetStdout(), from, name);
		while (value < 0 && std::chrono::steady_clock::now() < deadline)
		{
			// Waits a little for text that never comes, taking in what does.
			process.WaitForOutput("\x01", 0.2);
			value = LastValue(process.GetStdout(), from, name);
		}
		return value;
	}
}

TEST(MemoryReport, TheServerReportsItsMemoryAndTheHeapsFollowTheScripts)
{
	CTempDir dir;
	uint16_t port = PickFreePort(PORT_UDP);
	dir.WriteFile("server.xml", "<server><logpath>.</logpath><resources>"
		"<resource src=\"keeper\"/><resource src=\"js\"/><resource src=\"sq\"/></resources></server>");
	WriteScriptResource(dir, "keeper", "server.lua", "lua",
		"addCommandHandler(\"keep\", function()\n"
		"  kept = {}\n"
		"  for i = 1, 100000 do kept[i] = 'kept string ' .. i end\n"
		"  print('kept them')\n"
		"end)\n");
	WriteScriptResource(dir, "js", "server.js", "javascript", "var ready = true;\n");
	WriteScriptResource(dir, "sq", "server.nut", "squirrel", "local ready = true;\n");

	setenv("TAVRIN_MEMORY_REPORT", "0.2", 1);
	CChildProcess process;
	bool bStarted = StartServerIn(process, dir, port);
	unsetenv("TAVRIN_MEMORY_REPORT");
	ASSERT_TRUE(bStarted) << process.GetStdout();

	// Every figure is known.
	ASSERT_GT(WaitForValue(process, 0, "RSS"), 0) << process.GetStdout();
	std::string output = process.GetStdout();
	for (const char* szName : { "Lua", "JavaScript", "Squirrel" })
		EXPECT_GT(LastValue(output, 0, szName), 0) << szName << "\n" << output;
	long before = LastValue(output, 0, "Lua");

	// What a resource keeps shows in the next lines.
	ASSERT_TRUE(process.WriteInput("keep\n"));
	ASSERT_TRUE(process.WaitForOutput("kept them", 30.0)) << process.GetStdout();
	long after = WaitForValue(process, process.GetStdout().find("kept them"), "Lua");
	EXPECT_GT(after, before + 1024) << process.GetStdout();

	ASSERT_TRUE(process.WriteInput("quit\n"));
	tRunResult result = process.Wait(30.0);
	EXPECT_EQ(0, result.m_iExitCode) << result.m_strStdout << result.m_strStderr;
}
