// Lua script errors name their resource, file and line whatever raised them
// (a native's argument check, the library in C, the allocator, error() with
// a table or without a level), stay one line long through nested
// coroutines, and an error that repeats on every pass gets one line per
// interval.
#include <string>
#include <vector>
#include "Engine/RepeatedErrors.h"
#include "ScriptResources.h"
#include "TarFiles.h"
#include "TestSupport.h"
#include "ScriptErrorClock.h"

using namespace Tavrin3D;

namespace
{
	class LuaErrorPlaceTest : public ScriptTest::CScriptResourceTest
	{
	protected:
		CLuaScripting* VM() const
		{
			return static_cast<CLuaScripting*>(m_pManager->GetScripting()->GetVM(CLuaScripting::VM_ID));
		}

		// The lines logged while the code ran in the resource.
		std::vector<std::string> ErrorsOf(CResource* pResource, const std::string& code)
		{
			size_t from = Logged().size();
			Run(pResource, code);
			std::vector<std::string> lines;
			std::string log = Logged().substr(from);
			for (size_t at = log.find("SCRIPT ERROR: "); at != std::string::npos; at = log.find("SCRIPT ERROR: ", at + 1))
			{
				std::string line = log.substr(at, log.find('\n', at) - at);
				if (!line.empty() && line.back() == '\r')
					line.pop_back();
				lines.push_back(line);
			}
			return lines;
		}
	};

	struct tPlaceCase
	{
		const char* m_szCode;
		const char* m_szLine;  // the line logged, from "SCRIPT ERROR: " on
	};
}

TEST_F(LuaErrorPlaceTest, EveryErrorNamesItsFileAndLine)
{
	CResource* pResource = StartResource("placed", "function fail() error({}) end\n");
	ASSERT_NE(nullptr, pResource);
	const tPlaceCase rgCases[] = {
		// A native's argument check, called directly and as a method.
		{"local x = 1\nsetTimeout(function() end, 'soon')", "SCRIPT ERROR: test.lua:2: Expected integer for argument 2"},
		{"local v = Vec3(1, 2, 3)\nv:dotProduct('x')", "SCRIPT ERROR: test.lua:2: Expected"},
		// A callable that failed without a text of its own.
		{"local f = reflection.createFunction(function() error() end)\nreflection.call(f)",
			"SCRIPT ERROR: test.lua:2: Function call failed"},
		// Error values without a place.
		{"local t = {}\nerror(t)", "SCRIPT ERROR: test.lua:2: (error object is a table value)"},
		{"local n\nerror(n)", "SCRIPT ERROR: test.lua:2: (error object is a nil value)"},
		{"local m = 'bare'\nerror(m, 0)", "SCRIPT ERROR: test.lua:2: bare"},
		// From a function of the resource's own script.
		{"fail()", "SCRIPT ERROR: /resources/placed/main.lua:1: (error object is a table value)"},
		// The C stack running out in the library.
		{"local function f(s) return (s:gsub('.', f)) end\nf('ab')", "SCRIPT ERROR: test.lua:1: C stack overflow"},
		{"local t = setmetatable({}, {__tostring = function(s)\n  return tostring(s)\nend})\nprint(t)",
			"SCRIPT ERROR: test.lua:2: C stack overflow"},
	};
	for (const tPlaceCase& c : rgCases)
	{
		// The last line is the call's own (a failing callback logs its error first).
		std::vector<std::string> errors = ErrorsOf(pResource, c.m_szCode);
		ASSERT_FALSE(errors.empty()) << c.m_szCode << "\n" << Logged();
		EXPECT_EQ(0u, errors.back().find(c.m_szLine)) << c.m_szCode << "\n" << errors.back();
	}
}

// A script that catches a native's error still gets the native's own text.
TEST_F(LuaErrorPlaceTest, ACaughtErrorKeepsTheNativesText)
{
	CResource* pResource = StartResource("caught", "");
	ASSERT_NE(nullptr, pResource);
	ASSERT_TRUE(Run(pResource, "record(pcall(setTimeout, function() end, 'soon'))"));
	EXPECT_EQ((std::vector<std::string>{"false Expected integer for argument 2"}), Take());
}

// The heap's ceiling fails the script at the line that allocated.
TEST_F(LuaErrorPlaceTest, RunningOutOfMemoryNamesTheLine)
{
	CResource* pResource = StartResource("hoarder", "");
	ASSERT_NE(nullptr, pResource);
	uint64 used = 0;
	ASSERT_TRUE(VM()->GetMemoryUsage(used));
	VM()->SetMemoryLimit((size_t)used + (16u << 20));
	std::vector<std::string> errors = ErrorsOf(pResource, "hoard = {}\nwhile true do\n  hoard[#hoard + 1] = {}\nend");
	ASSERT_EQ(1u, errors.size()) << Logged();
	EXPECT_EQ("SCRIPT ERROR: test.lua:3: not enough memory", errors[0]);
	EXPECT_TRUE(Run(pResource, "hoard = nil"));
}

// An error through coroutines nested in coroutines is one place and its text,
// not one place per level.
TEST_F(LuaErrorPlaceTest, AnErrorThroughNestedCoroutinesStaysOneLine)
{
	CResource* pResource = StartResource("nested", "");
	ASSERT_NE(nullptr, pResource);
	std::vector<std::string> errors = ErrorsOf(pResource,
		"local function nest(n)\n"
		"  if n == 0 then error('deep down') end\n"
		"  return coroutine.wrap(nest)(n - 1)\n"
		"end\n"
		"nest(150)\n");
	ASSERT_EQ(1u, errors.size()) << Logged();
	EXPECT_EQ("SCRIPT ERROR: test.lua:2: deep down", errors[0]);
	// An error without a place gets the place where it left the coroutine.
	errors = ErrorsOf(pResource, "local f = coroutine.wrap(function() error('bare', 0) end)\nf()\n");
	ASSERT_EQ(1u, errors.size()) << Logged();
	EXPECT_EQ("SCRIPT ERROR: test.lua:2: bare", errors[0]);
}

// A handler that fails on every pass of the main loop gets one line per
// interval, and its next line tells how many were held back.
TEST_F(LuaErrorPlaceTest, AnErrorOnEveryPassIsLoggedOncePerInterval)
{
	TestSupport::CScriptErrorClock clock;
	CResource* pResource = StartResource("every",
		"passes = 0\n"
		"setInterval(function()\n"
		"  passes = passes + 1\n"
		"  error('failing again')\n"
		"end, 0)\n");
	ASSERT_NE(nullptr, pResource);
	for (int i = 0; i < 100; i++)
		Pass(0.02);
	ASSERT_TRUE(Run(pResource, "record(passes)"));
	EXPECT_EQ((std::vector<std::string>{"100"}), Take());
	EXPECT_EQ(1u, CountInLog("failing again")) << Logged();
	clock.Advance(CRepeatedErrors::INTERVAL_MS);
	Pass(0.02);
	EXPECT_EQ(2u, CountInLog("failing again")) << Logged();
	EXPECT_EQ(1u, CountInLog("main.lua:4: failing again (and 99 times more since its last report)")) << Logged();
}

// A script of an archive resource is named with its archive, so its errors
// name the resource as a folder's do.
TEST_F(LuaErrorPlaceTest, AnArchivesScriptErrorsNameTheArchive)
{
	Write("resources/packed.tar", TarFiles::MakeTar({
		{"meta.xml", TestWorld::g_szLuaMeta},
		{"main.lua", "local ready = true\nerror('packed failure')\n"},
	}));
	m_pManager->RefreshResources(false);
	CResource* pPacked = m_pManager->FindResourceByName("packed");
	ASSERT_NE(nullptr, pPacked);
	EXPECT_FALSE(pPacked->Start());
	EXPECT_EQ(1u, CountInLog("SCRIPT ERROR: /resources/packed.tar/main.lua:2: packed failure")) << Logged();
}
