// Native modules in the real server: the `modules` element of server.xml loads
// the libraries before any resource starts, their functions and classes reach
// Lua resources, failing modules are reported and skipped without stopping the
// start, and the working module is unregistered at shut-down.
#include <string>
#include <gtest/gtest.h>
#include "TestSupport.h"

using namespace TestSupport;

namespace
{
	const std::string g_strModuleDir = TAVRIN_TEST_MODULE_DIR;
}

TEST(Modules, LoadedFromConfigurationAndUsedByResources)
{
	CTempDir dir;
	std::string program = dir.CopyProgram(ServerBinary());
	uint16_t port = PickFreePort(PORT_UDP);
	// The paths name the libraries without their ".so" suffix, which the server appends.
	dir.WriteFile("server.xml", "<server><logpath>.</logpath>"
		"<modules>"
		"<module src=\"" + g_strModuleDir + "/test_module\"/>"
		"<module src=\"" + g_strModuleDir + "/test_module_failing\"/>"
		"<module/>"
		"</modules>"
		"<resources><resource src=\"usemod\"/></resources></server>");
	dir.WriteFile("resources/usemod/meta.xml", "<meta><script src=\"server.lua\" type=\"server\" language=\"lua\"/></meta>");
	dir.WriteFile("resources/usemod/server.lua",
		"print(\"sum \" .. module.testmod.add(20, 22))\n"
		"local c = module.testmod.Counter(10)\n"
		"print(\"counter \" .. c:next() .. \" \" .. c:next())\n"
		"print(\"answer \" .. TESTMODULE_ANSWER)\n"
		"local ok, e = pcall(module.testmod.fail)\n"
		"print(\"fail \" .. tostring(ok) .. \" \" .. tostring(e))\n"
		"print(\"leftover \" .. module.failmod.leftover())\n"
		"addCommandHandler(\"twice\", function() print(\"twice \" .. select('#', module.testmod.twice())) end)\n");

	CChildProcess process;
	ASSERT_TRUE(process.Start(program, ServerPortArgs(port), dir.GetPath(), STDIN_PIPE));
	ASSERT_TRUE(process.WaitForOutput("Resources loaded", 30.0)) << process.GetStdout() << process.GetStderr();
	const std::string& out = process.GetStdout();
	EXPECT_TRUE(Contains(out, "Loading modules...")) << out;
	EXPECT_TRUE(Contains(out, "test module registered")) << out;
	EXPECT_TRUE(Contains(out, "Loaded module " + g_strModuleDir + "/test_module")) << out;
	EXPECT_TRUE(Contains(out, "Module test_module_failing failed to register: refusing to register")) << out;
	EXPECT_TRUE(Contains(out, "Error loading module " + g_strModuleDir + "/test_module_failing!")) << out;
	EXPECT_TRUE(Contains(out, "Error loading module: attribute src not defined!")) << out;
	EXPECT_TRUE(Contains(out, "1/3 Modules loaded, 2 failed")) << out;
	// Modules load before the resources, which see their registrations.
	EXPECT_LT(out.find("1/3 Modules loaded"), out.find("sum 42")) << out;
	EXPECT_TRUE(Contains(out, "counter 11 12")) << out;
	EXPECT_TRUE(Contains(out, "answer 42")) << out;
	EXPECT_TRUE(Contains(out, "fail false")) << out;
	EXPECT_TRUE(Contains(out, "module failure 42")) << out;
	EXPECT_TRUE(Contains(out, "leftover 7")) << out;
	EXPECT_TRUE(Contains(out, "1/1 Resources loaded")) << out;

	// A module native returns at most one value.
	ASSERT_TRUE(process.WriteInput("twice\n"));
	EXPECT_TRUE(process.WaitForOutput("twice 1", 10.0)) << process.GetStdout();

	ASSERT_TRUE(process.WriteInput("quit\n"));
	tRunResult result = process.Wait(30.0);
	EXPECT_EQ(0, result.m_iExitCode) << result.m_strStdout << result.m_strStderr;
	EXPECT_TRUE(Contains(result.m_strStdout, "test module unregistered")) << result.m_strStdout;
	EXPECT_FALSE(Contains(result.m_strStdout, "failing module unregistered")) << result.m_strStdout;
}

TEST(Modules, MissingLibrariesDoNotStopTheStart)
{
	CTempDir dir;
	std::string program = dir.CopyProgram(ServerBinary());
	uint16_t port = PickFreePort(PORT_UDP);
	dir.WriteFile("server.xml", "<server><logpath>.</logpath><modules>"
		"<module src=\"" + g_strModuleDir + "/no_such_module\"/>"
		"<module src=\"" + g_strModuleDir + "/test_module_noentry\"/>"
		"</modules></server>");

	CChildProcess process;
	ASSERT_TRUE(process.Start(program, ServerPortArgs(port), dir.GetPath(), STDIN_PIPE));
	ASSERT_TRUE(process.WaitForOutput("Resources loaded", 30.0)) << process.GetStdout() << process.GetStderr();
	const std::string& out = process.GetStdout();
	EXPECT_TRUE(Contains(out, "Module no_such_module failed to load!")) << out;
	EXPECT_TRUE(Contains(out, "'RegisterModule' undefined in module test_module_noentry!")) << out;
	EXPECT_TRUE(Contains(out, "0/2 Modules loaded, 2 failed")) << out;

	ASSERT_TRUE(process.WriteInput("quit\n"));
	tRunResult result = process.Wait(30.0);
	EXPECT_EQ(0, result.m_iExitCode) << result.m_strStdout << result.m_strStderr;
}
