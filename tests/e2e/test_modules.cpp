// Native modules in the real server: the `modules` element of server.xml loads
// the libraries before any resource starts, their functions and classes reach
// resources of every script language, failing modules are reported (with the
// system loader's reason when the library cannot be opened) and skipped
// without stopping the start, leaving nothing any language can see, and
// working modules are unregistered at shut-down.
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "TestSupport.h"

using namespace TestSupport;

namespace
{
	const std::string g_strModuleDir = TAVRIN_TEST_MODULE_DIR;

	// The line after the first one that holds `text`; empty when there is none.
	std::string LineAfter(const std::string& output, const std::string& text)
	{
		std::vector<std::string> lines = SplitLines(output);
		for (size_t i = 0; i + 1 < lines.size(); i++)
		{
			if (Contains(lines[i], text))
				return lines[i + 1];
		}
		return std::string();
	}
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
		"<resources><resource src=\"usemod\"/><resource src=\"usemodjs\"/><resource src=\"usemodsq\"/></resources></server>");
	dir.WriteFile("resources/usemod/meta.xml", "<meta><script src=\"server.lua\" type=\"server\" language=\"lua\"/></meta>");
	dir.WriteFile("resources/usemod/server.lua",
		"print(\"sum \" .. module.testmod.add(20, 22))\n"
		"local c = module.testmod.Counter(10)\n"
		"print(\"counter \" .. c:next() .. \" \" .. c:next())\n"
		"print(\"answer \" .. TESTMODULE_ANSWER)\n"
		"local ok, e = pcall(module.testmod.fail)\n"
		"print(\"fail \" .. tostring(ok) .. \" \" .. tostring(e))\n"
		"print(\"lua leftovers \" .. tostring(module.failmod) .. \" \" .. tostring(leftoverFunction) .. \" \" .. tostring(leftoverProperty)"
		" .. \" \" .. tostring(leftovers) .. \" \" .. tostring(LeftoverClass) .. \" \" .. tostring(LEFTOVER_CONSTANT))\n"
		"addCommandHandler(\"twice\", function() print(\"twice \" .. select('#', module.testmod.twice())) end)\n");

	// What the failed module registered before refusing is seen by no language.
	WriteScriptResource(dir, "usemodjs", "server.js", "javascript",
		"console.log('js sum ' + module.testmod.add(1, 2));\n"
		"console.log('js leftovers ' + [typeof module.failmod, typeof leftoverFunction, typeof leftoverProperty,\n"
		"  typeof leftovers, typeof LeftoverClass, typeof LEFTOVER_CONSTANT].join(' '));\n");
	WriteScriptResource(dir, "usemodsq", "server.nut", "squirrel",
		"print(\"sq sum \" + module.testmod.add(3, 4));\n"
		"local seen = [];\n"
		"foreach (name in [\"leftoverFunction\", \"leftoverProperty\", \"leftovers\", \"LeftoverClass\", \"LEFTOVER_CONSTANT\"]) {\n"
		"\ttry { compilestring(\"return \" + name)(); seen.append(name); } catch (e) {}\n"
		"}\n"
		"try { local m = module.failmod; seen.append(\"failmod\"); } catch (e) {}\n"
		"print(\"sq leftovers \" + seen.len());\n");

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
	EXPECT_TRUE(Contains(out, "lua leftovers nil nil nil nil nil nil")) << out;
	EXPECT_TRUE(Contains(out, "js sum 3")) << out;
	EXPECT_TRUE(Contains(out, "js leftovers undefined undefined undefined undefined undefined undefined")) << out;
	EXPECT_TRUE(Contains(out, "sq sum 7")) << out;
	EXPECT_TRUE(Contains(out, "sq leftovers 0")) << out;
	EXPECT_TRUE(Contains(out, "3/3 Resources loaded")) << out;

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

// The example module shipped with the sources, loaded by a path relative to the
// working directory and called from Lua, JavaScript and Squirrel: functions
// with optional arguments, a property, a class with a constructor, a method, a
// property with a setter and toString, a constant, and errors raised by the
// argument checks and by the module itself.
TEST(Modules, ExampleModuleServesEveryScriptLanguage)
{
	CTempDir dir;
	uint16_t port = PickFreePort(PORT_UDP);
	dir.CopyProgram(TAVRIN_EXAMPLE_MODULE);
	dir.WriteFile("server.xml", "<server><logpath>.</logpath>"
		"<modules><module src=\"./example\"/></modules>"
		"<resources><resource src=\"lua\"/><resource src=\"js\"/><resource src=\"sq\"/></resources></server>");
	WriteScriptResource(dir, "lua", "server.lua", "lua",
		"local ex = module.example\n"
		"local c = ex.Counter(5)\n"
		"local s1, s2 = c:step(), c:step(10)\n"
		"c.value = 100\n"
		"local _, e1 = pcall(ex.add, \"x\", 1)\n"
		"local _, e2 = pcall(ex.divide, 1, 0)\n"
		"print(\"lua: \" .. table.concat({ex.add(2, 3), ex.greet(\"Ann\"), ex.greet(\"Ann\", \"Hi\"), ex.divide(7, 2),\n"
		"  ex.version, s1, s2, c.value, reflection.tostring(c), EXAMPLE_ANSWER, tostring(e1), tostring(e2)}, \"|\"))\n");
	WriteScriptResource(dir, "js", "server.js", "javascript",
		"var ex = module.example;\n"
		"var c = new ex.Counter(5);\n"
		"var s1 = c.step(), s2 = c.step(10);\n"
		"c.value = 100;\n"
		"function failureOf(f) { try { f(); return 'no error'; } catch (e) { return e instanceof Error ? e.message : String(e); } }\n"
		"console.log('js: ' + [ex.add(2, 3), ex.greet('Ann'), ex.greet('Ann', 'Hi'), ex.divide(7, 2),\n"
		"  ex.version, s1, s2, c.value, reflection.tostring(c), EXAMPLE_ANSWER,\n"
		"  failureOf(function() { ex.add('x', 1); }), failureOf(function() { ex.divide(1, 0); })].join('|'));\n");
	WriteScriptResource(dir, "sq", "server.nut", "squirrel",
		"local ex = module.example;\n"
		"local c = ex.Counter(5);\n"
		"local s1 = c.step();\n"
		"local s2 = c.step(10);\n"
		"c.value = 100;\n"
		"local function failureOf(f) { try { f(); return \"no error\"; } catch (e) { return e; } }\n"
		"print(\"sq: \" + ex.add(2, 3) + \"|\" + ex.greet(\"Ann\") + \"|\" + ex.greet(\"Ann\", \"Hi\") + \"|\" + ex.divide(7, 2)\n"
		"  + \"|\" + ex.version + \"|\" + s1 + \"|\" + s2 + \"|\" + c.value + \"|\" + reflection.tostring(c) + \"|\" + EXAMPLE_ANSWER\n"
		"  + \"|\" + failureOf(function() { ex.add(\"x\", 1); }) + \"|\" + failureOf(function() { ex.divide(1, 0); }));\n");

	CChildProcess process;
	ASSERT_TRUE(StartServerIn(process, dir, port)) << process.GetStdout() << process.GetStderr();
	const std::string& out = process.GetStdout();
	EXPECT_TRUE(Contains(out, "Example module registered")) << out;
	EXPECT_TRUE(Contains(out, "Loaded module ./example")) << out;
	EXPECT_TRUE(Contains(out, "1/1 Modules loaded, 0 failed")) << out;
	EXPECT_TRUE(Contains(out, "3/3 Resources loaded")) << out;
	const std::string strExpected =
		"5|Hello, Ann!|Hi, Ann!|3.5|1.0|6|16|100|Counter(100)|42|Expected integer for argument 1|Cannot divide 1 by zero";
	for (const char* szLanguage : {"lua", "js", "sq"})
		EXPECT_TRUE(Contains(out, std::string(szLanguage) + ": " + strExpected)) << szLanguage << "\n" << out;

	ASSERT_TRUE(process.WriteInput("quit\n"));
	tRunResult result = process.Wait(30.0);
	EXPECT_EQ(0, result.m_iExitCode) << result.m_strStdout << result.m_strStderr;
	EXPECT_TRUE(Contains(result.m_strStdout, "Example module unregistered")) << result.m_strStdout;
}

// A library the system loader cannot open is reported with the loader's own
// reason on the line after the warning: a missing file, a file that is no
// library, and a bare name, which the loader looks for only in the system's
// library paths (not in the working directory, where this one lies).
TEST(Modules, LoadFailuresGiveTheSystemLoadersReason)
{
	CTempDir dir;
	uint16_t port = PickFreePort(PORT_UDP);
	dir.CopyProgram(TAVRIN_EXAMPLE_MODULE);
	dir.WriteFile("broken.so", std::string(256, '#'));
	dir.WriteFile("server.xml", "<server><logpath>.</logpath><modules>"
		"<module src=\"modules/missing\"/>"
		"<module src=\"./broken\"/>"
		"<module src=\"example\"/>"
		"</modules></server>");

	CChildProcess process;
	ASSERT_TRUE(StartServerIn(process, dir, port)) << process.GetStdout() << process.GetStderr();
	const std::string& out = process.GetStdout();
	struct tCase
	{
		const char* m_szName;
		const char* m_szReason;
	};
	for (const tCase& c : {tCase{"missing", "modules/missing.so: cannot open shared object file"},
			 tCase{"broken", "./broken.so: invalid ELF header"},
			 tCase{"example", "example.so: cannot open shared object file"}})
	{
		std::string strWarning = std::string("Module ") + c.m_szName + " failed to load!";
		EXPECT_TRUE(Contains(out, strWarning)) << out;
		EXPECT_TRUE(Contains(LineAfter(out, strWarning), std::string("Module ") + c.m_szName + ": " + c.m_szReason)) << out;
	}
	EXPECT_TRUE(Contains(out, "0/3 Modules loaded, 3 failed")) << out;

	ASSERT_TRUE(process.WriteInput("quit\n"));
	tRunResult result = process.Wait(30.0);
	EXPECT_EQ(0, result.m_iExitCode) << result.m_strStdout << result.m_strStderr;
}
