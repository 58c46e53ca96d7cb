// Resources against the real server: discovery under resources/, start order
// through dependencies, failures beside working resources, the resource console
// commands and archive resources.
#include <gtest/gtest.h>
#include "TestSupport.h"

using namespace TestSupport;

namespace
{
	// Where a line stands in the output (npos when it does not).
	size_t At(const std::string& text, const std::string& part)
	{
		return text.find(part);
	}

	// Each instance owns a temporary directory with a server.xml listing the given resource
	// elements; tests write resource folders into m_Dir before calling Start, and read output or
	// ServerLog.log back after Quit.
	class CResourceServer
	{
	public:
		explicit CResourceServer(const std::string& resources)
		{
			m_strProgram = m_Dir.CopyProgram(ServerBinary());
			// The log path "." puts ServerLog.log inside m_Dir, where the tests later read it with
			// ReadFile.
			m_Dir.WriteFile("server.xml", "<server><logpath>.</logpath><resources>" + resources + "</resources></server>\n");
		}

		bool Start()
		{
			std::vector<std::string> args = ServerPortArgs(PickFreePort(PORT_UDP));
			// True only once "Resources loaded" has been printed, so every resource's start or
			// error line is already in the output; a failed launch or 30 seconds without that line
			// gives false.
			return m_Process.Start(m_strProgram, args, m_Dir.GetPath(), STDIN_PIPE)
				&& m_Process.WaitForOutput("Resources loaded", 30.0);
		}

		// Sends a console line and waits for the text it should print.
		bool Command(const std::string& line, const std::string& expected)
		{
			return m_Process.WriteInput(line + "\n") && m_Process.WaitForOutput(expected, 10.0);
		}

		// Returns after the process ends, so the stdout in the result also holds the shut-down
		// lines, such as the STOP messages.
		tRunResult Quit()
		{
			m_Process.WriteInput("quit\n");
			return m_Process.Wait(30.0);
		}

		// Members are destroyed in reverse order of declaration, so m_Process goes before m_Dir.
		CTempDir m_Dir;
		std::string m_strProgram;
		CChildProcess m_Process;
	};
}

TEST(Resources, StartOrderFailuresAndMissingResources)
{
	// Four resources are listed: game loads with its dependency, and Grouped is found as the
	// lower-case folder inside [maps]. NoSuchResource has no folder and broken names a path
	// outside itself, so two of the four fail.
	CResourceServer server("<resource src=\"game\"/><resource src=\"NoSuchResource\"/><resource src=\"broken\"/><resource src=\"Grouped\"/>");
	server.m_Dir.WriteFile("resources/game/meta.xml", "<meta><dependency src=\"base\"/></meta>");
	server.m_Dir.WriteFile("resources/base/meta.xml", "<meta/>");
	server.m_Dir.WriteFile("resources/[maps]/grouped/meta.xml", "<META/>");
	server.m_Dir.WriteFile("resources/broken/meta.xml", "<meta><file src=\"/server.xml\" type=\"client\"/></meta>");
	// Not listed in server.xml; the test later checks that "hidden" never appears in the output.
	server.m_Dir.WriteFile("resources/.hidden/meta.xml", "<meta/>");
	ASSERT_TRUE(server.Start()) << server.m_Process.GetStdout();
	tRunResult result = server.Quit();
	EXPECT_EQ(0, result.m_iExitCode);
	const std::string& out = result.m_strStdout;

	// The dependency starts before the resource that needs it.
	size_t base = At(out, "START: Resource base started.");
	size_t game = At(out, "START: Resource game started.");
	ASSERT_NE(std::string::npos, base) << out;
	ASSERT_NE(std::string::npos, game) << out;
	// base is not listed in server.xml, yet it starts, and it must print before game because
	// game's meta.xml names it as a dependency.
	EXPECT_LT(base, game);
	EXPECT_TRUE(Contains(out, "START: Resource grouped started.")) << out;
	EXPECT_TRUE(Contains(out, "Error loading resource NoSuchResource: resource not found!")) << out;
	// A path out of the resource is refused; the resource does not load.
	EXPECT_TRUE(Contains(out, "invalid path /server.xml in resource broken")) << out;
	EXPECT_TRUE(Contains(out, "Error loading resource broken")) << out;
	std::string log;
	ASSERT_TRUE(server.m_Dir.ReadFile("ServerLog.log", log));
	// Only the listed resources are counted, not base: game and grouped load, NoSuchResource and
	// broken fail, which gives "2/4" and "2 failed".
	EXPECT_TRUE(Contains(log, "> [WARN]    2/4 Resources loaded, 2 failed")) << log;
	EXPECT_FALSE(Contains(out, "hidden"));
	// Stopped in order at shut-down.
	EXPECT_TRUE(Contains(out, "STOP: Resource game stopped.")) << out;
}

TEST(Resources, ConsoleCommandsAndRefresh)
{
	CResourceServer server("<resource src=\"alpha\"/>");
	server.m_Dir.WriteFile("resources/alpha/meta.xml", "<meta/>");
	ASSERT_TRUE(server.Start()) << server.m_Process.GetStdout();
	// Upper-case ALPHA still finds the resource, and the reply uses its stored name, so the second
	// stop of the now stopped resource fails.
	EXPECT_TRUE(server.Command("stop ALPHA", "Stopped resource alpha")) << server.m_Process.GetStdout();
	EXPECT_TRUE(server.Command("stop alpha", "Failed to stop resource alpha"));
	EXPECT_TRUE(server.Command("start alpha", "Started resource alpha"));
	EXPECT_TRUE(server.Command("restart alpha", "Restarted resource alpha"));
	EXPECT_TRUE(server.Command("start nothere", "Unable to find the resource nothere!"));

	// A resource added while the server runs is found by refresh.
	server.m_Dir.WriteFile("resources/beta/meta.xml", "<meta/>");
	EXPECT_TRUE(server.Command("refresh", "Found new resource beta")) << server.m_Process.GetStdout();
	EXPECT_TRUE(server.Command("start beta", "Started resource beta"));
	// The count is 2 because alpha, after its restart, and beta both run at this point.
	EXPECT_TRUE(server.Command("stopall", "Stopped 2 resources")) << server.m_Process.GetStdout();
	tRunResult result = server.Quit();
	EXPECT_EQ(0, result.m_iExitCode);
}

TEST(Resources, ArchiveResource)
{
	CResourceServer server("<resource src=\"packed\"/>");
	CTempDir source;
	ASSERT_TRUE(source.WriteFile("meta.xml", "<meta><file src=\"data.txt\" type=\"client\"/></meta>"));
	ASSERT_TRUE(source.WriteFile("data.txt", "hello"));
	ASSERT_TRUE(server.m_Dir.WriteFile("resources/keep", ""));
	// "-C" makes meta.xml and data.txt sit at the archive's root; the archive's base name, packed,
	// is the resource name listed in server.xml.
	tRunResult tar = RunProgram("/bin/tar", { "-cf", server.m_Dir.File("resources/packed.tar"), "-C", source.GetPath(), "meta.xml", "data.txt" }, "");
	ASSERT_EQ(0, tar.m_iExitCode) << tar.m_strStderr;
	ASSERT_TRUE(server.Start()) << server.m_Process.GetStdout();
	tRunResult result = server.Quit();
	EXPECT_TRUE(Contains(result.m_strStdout, "START: Resource packed started.")) << result.m_strStdout;
	EXPECT_TRUE(Contains(result.m_strStdout, "1/1 Resources loaded, 0 failed")) << result.m_strStdout;
}

namespace
{
	struct tLanguage
	{
		const char* m_szLanguage;
		const char* m_szFile;
		const char* m_szScript;   // prints "ran " and the resource's name
	};

	// Lets gtest print a parameter by its language name instead of its raw bytes.
	void PrintTo(const tLanguage& language, std::ostream* pStream) { *pStream << language.m_szLanguage; }

	class ThousandResources : public ::testing::TestWithParam<tLanguage> {};
}

// A thousand resources of one language start with the server, run their
// script, and are stopped, started and restarted all together (by a Lua
// resource that walks the table) and one by one from the console.
TEST_P(ThousandResources, StartRunStopAndRestart)
{
	const tLanguage& language = GetParam();
	const int COUNT = 1000;
	// The driver plus r0 to r999 makes 1001 entries, which is why the load line expected below
	// reads "1001/1001".
	std::string resources = "<resource src=\"driver\"/>";
	for (int i = 0; i < COUNT; i++)
		resources += "<resource src=\"r" + std::to_string(i) + "\"/>";
	CResourceServer server(resources);
	for (int i = 0; i < COUNT; i++)
		ASSERT_TRUE(WriteScriptResource(server.m_Dir, "r" + std::to_string(i), language.m_szFile, language.m_szLanguage, language.m_szScript));
	// Registers stopeach, starteach and restarteach. Each one calls the method of that name on
	// every resource except the driver, counts the calls that return true, and prints a line such
	// as "stopeach 1000 of 1000", the driver being left out of the total.
	ASSERT_TRUE(WriteScriptResource(server.m_Dir, "driver", "driver.lua", "lua",
		"for _, action in ipairs({ \"stop\", \"start\", \"restart\" }) do\n"
		"  addCommandHandler(action .. \"each\", function()\n"
		"    local done = 0\n"
		"    for _, resource in ipairs(getResources()) do\n"
		"      if resource.name ~= \"driver\" and resource[action](resource) then done = done + 1 end\n"
		"    end\n"
		"    print(action .. \"each \" .. done .. \" of \" .. #getResources() - 1)\n"
		"  end)\n"
		"end\n"));
	ASSERT_TRUE(server.Start()) << server.m_Process.GetStdout();
	const std::string strTotal = " of " + std::to_string(COUNT);
	EXPECT_TRUE(server.m_Process.WaitForOutput(std::to_string(COUNT + 1) + "/" + std::to_string(COUNT + 1) + " Resources loaded, 0 failed", 10.0))
		<< server.m_Process.GetStdout().substr(0, 4000);
	EXPECT_EQ((size_t)COUNT, CountOf(server.m_Process.GetStdout(), "ran r"));

	EXPECT_TRUE(server.Command("stopeach", "stopeach " + std::to_string(COUNT) + strTotal));
	EXPECT_TRUE(server.Command("starteach", "starteach " + std::to_string(COUNT) + strTotal));
	EXPECT_TRUE(server.Command("restarteach", "restarteach " + std::to_string(COUNT) + strTotal));
	EXPECT_TRUE(server.Command("restart r999", "Restarted resource r999"));
	// Each start runs the script once: 1000 at server start, none on stopeach, 1000 on starteach,
	// 1000 on restarteach, and 1 on restart r999, which makes 3001.
	EXPECT_EQ((size_t)(3 * COUNT + 1), CountOf(server.m_Process.GetStdout(), "ran r"));
	tRunResult result = server.Quit();
	EXPECT_EQ(0, result.m_iExitCode) << result.m_strStderr;
	EXPECT_TRUE(Contains(result.m_strStdout, "STOP: Resource r999 stopped.")) << result.m_strStderr;
	// No error line at all.
	std::string log;
	ASSERT_TRUE(server.m_Dir.ReadFile("ServerLog.log", log));
	// The check looks for the ERROR level prefix in the log file, so an error from any of the
	// resources fails the test.
	EXPECT_FALSE(Contains(log, "> [ERROR]   ")) << log.substr(0, 4000);
}

// The name generator turns each language into a test name suffix such as /lua, /javascript or
// /squirrel.
INSTANTIATE_TEST_SUITE_P(Languages, ThousandResources, ::testing::Values(
	tLanguage{ "lua", "main.lua", "print(\"ran \" .. thisResource.name)\n" },
	tLanguage{ "javascript", "main.js", "console.log(\"ran \" + thisResource.name);\n" },
	tLanguage{ "squirrel", "main.nut", "print(\"ran \" + thisResource.name);\n" }),
	[](const ::testing::TestParamInfo<tLanguage>& info) { return std::string(info.param.m_szLanguage); });
