// The operator's memory report: each script VM's heap follows what its scripts
// keep and let go, the line names every VM after collecting their garbage,
// the interval comes from the environment, and the lines keep their pace.
#include <gtest/gtest.h>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <string>
#include <unistd.h>
#include "Engine/TavrinContext.h"
#include "Engine/TavrinDefines.h"
#include "Engine/TavrinHash.h"
#include "Engine/TavrinStream.h"
#include "JSScripting/JSScripting.h"
#include "LuaScripting/LuaScripting.h"
#include "SquirrelScripting/SqScripting.h"
#include "MemoryReport.h"
#include "TestSupport.h"
#include "Waits.h"

using namespace Tavrin3D;
using TestSupport::WaitUntil;

namespace
{
	// Copies the code into a mutable local string because the memory stream is built over a char
	// pointer. The copy is opened read-only and outlives DoFile, which runs it under szName. The
	// result is DoFile's success flag.
	bool RunScript(CScriptEnvironment* pEnvironment, const std::string& code, const char* szName)
	{
		std::string copy = code;
		Strong<CMemoryStream> pStream = Strong<CMemoryStream>::Adopt(new CMemoryStream(&copy[0], copy.size(), STREAM_ACCESS_READ));
		return pEnvironment->DoFile(pStream, szName);
	}

	// Collects first so that the reading counts only what the scripts still reach, not garbage
	// waiting for the collector. A failed reading fails the test and yields 0.
	uint64 UsageAfterCollection(CScriptingVM* pVM)
	{
		pVM->CollectGarbage();
		uint64 bytes = 0;
		EXPECT_TRUE(pVM->GetMemoryUsage(bytes));
		return bytes;
	}

	// A VM that holds 4 KB until it collects its garbage, and 1 KB after.
	class CGarbageVM : public CScriptingVM
	{
	public:
		bool DefineClasses() override { return true; }
		void CollectGarbage() override { m_bCollected = true; }
		CScriptEnvironment* CreateEnvironment(const TChar*) override { return nullptr; }
		bool GetMemoryUsage(uint64& bytes) const override
		{
			// The reading depends on whether CollectGarbage ran, so a report that measures without
			// collecting would print 4 KB for this VM instead of the 1 KB the test expects.
			bytes = m_bCollected ? 1024 : 4096;
			return true;
		}
		bool m_bCollected = false;
	};

	// A VM without a heap count.
	class CSilentVM : public CGarbageVM
	{
	public:
		// Returning false makes the report print n/a for the language this VM is registered under,
		// as the JavaScript slot shows below.
		bool GetMemoryUsage(uint64&) const override { return false; }
	};

	// The line with every number written as '#'.
	std::string Shape(const std::string& line)
	{
		std::string shape;
		for (size_t i = 0; i < line.size(); i++)
		{
			// Each run of digits becomes a single '#', so "RSS 51234 KB" turns into "RSS # KB".
			// Other characters, a '.' inside a number included, are kept, so "1.5" becomes "#.#".
			if (!isdigit((unsigned char)line[i]))
				shape += line[i];
			else if (i == 0 || !isdigit((unsigned char)line[i - 1]))
				shape += '#';
		}
		return shape;
	}

	uint32 VMId(const char* szName)
	{
		// The ids given to AddVM below must equal the ones the report looks its VMs up by. The
		// expected line shows the "SpiderMonkey" id reported as JavaScript and the "Squirrel" id
		// as Squirrel.
		return CRC32Hash::GetHash(szName, strlen(szName), false);
	}

	// Sets an environment variable for the scope (unset with null) and puts
	// back what was there.
	class CScopedVariable
	{
	public:
		CScopedVariable(const char* szName, const char* szValue) : m_strName(szName)
		{
			// getenv's pointer is not kept across setenv or unsetenv, so the old value is copied
			// into a string before the variable is changed.
			const char* szOld = getenv(szName);
			m_bHad = szOld != nullptr;
			if (m_bHad)
				m_strOld = szOld;
			if (szValue)
				setenv(szName, szValue, 1);
			else
				unsetenv(szName);
		}
		~CScopedVariable()
		{
			// Restores the earlier value, or removes the variable if it did not exist, so later
			// cases see the environment as it was before.
			if (m_bHad)
				setenv(m_strName.c_str(), m_strOld.c_str(), 1);
			else
				unsetenv(m_strName.c_str());
		}

	private:
		std::string m_strName;
		std::string m_strOld;
		bool m_bHad;
	};
}

TEST(MemoryReport, EachVMsHeapFollowsWhatItsScriptsKeepAndLetGo)
{
	struct tCase
	{
		const char* m_szLanguage;
		std::function<CScriptingVM*(CScripting*)> m_fnCreate;
		const char* m_szFile;
		const char* m_szKeep;   // keeps some megabytes of strings in a global
		const char* m_szDrop;   // lets them go
	};
	// Each script keeps 100,000 strings in a global, enough to raise the collected heap by more
	// than 1 MB, and then drops the only reference to them.
	const tCase cases[] = {
		{ "Lua", [](CScripting* p) { return CLuaScripting::Create(p); }, "keep.lua",
			"kept = {} for i = 1, 100000 do kept[i] = 'kept string ' .. i end",
			"kept = nil" },
		{ "JavaScript", [](CScripting* p) { return CJSScripting::Create(p); }, "keep.js",
			"var kept = []; for (var i = 0; i < 100000; i++) kept.push({ text: 'kept string ' + i });",
			"kept = null;" },
		{ "Squirrel", [](CScripting* p) { return CSqScripting::Create(p); }, "keep.nut",
			"kept <- []; for (local i = 0; i < 100000; i++) kept.append(\"kept string \" + i);",
			"kept = null;" },
	};
	for (const tCase& test : cases)
	{
		SCOPED_TRACE(test.m_szLanguage);
		Context context;
		CDefineHandlers defines;
		CScripting* pScripting = new CScripting();
		// The define handlers live on the stack, so they must outlive every use through
		// pScripting, which is deleted at the end of this iteration.
		pScripting->m_pDefineHandlers = &defines;
		CScriptingVM* pVM = test.m_fnCreate(pScripting);
		ASSERT_NE(nullptr, pVM);
		ASSERT_TRUE(pVM->DefineClasses());
		CScriptEnvironment* pEnvironment = pVM->CreateEnvironment("test");
		ASSERT_NE(nullptr, pEnvironment);

		uint64 before = UsageAfterCollection(pVM);
		ASSERT_TRUE(RunScript(pEnvironment, test.m_szKeep, test.m_szFile));
		uint64 keeping = UsageAfterCollection(pVM);
		// Keeping must add more than 1 MiB (1,048,576 bytes) over the baseline. The streamed
		// numbers show the readings when this fails.
		EXPECT_GT(keeping, before + 1024 * 1024) << before << " " << keeping;
		ASSERT_TRUE(RunScript(pEnvironment, test.m_szDrop, test.m_szFile));
		uint64 after = UsageAfterCollection(pVM);
		// At most a quarter of the growth may remain after dropping. For example, with a baseline
		// of 2 MB and 10 MB while keeping, the limit is 2 + 8/4 = 4 MB.
		EXPECT_LT(after, before + (keeping - before) / 4) << before << " " << keeping << " " << after;

		// The environment is destroyed before the scripting object it came from is deleted.
		pEnvironment->Destroy();
		delete pScripting;
	}
}

TEST(MemoryReport, TheLineNamesEveryVMAfterCollectingItsGarbage)
{
	Context context;
	CScripting scripting;
	// Lua is the real one; JavaScript cannot tell; Squirrel has garbage to collect.
	ASSERT_NE(nullptr, CLuaScripting::Create(&scripting));
	CGarbageVM* pSquirrel = new CGarbageVM();
	// This registers a VM with no heap count under the JavaScript id, while Squirrel gets one that
	// reports 4 KB until collected.
	ASSERT_TRUE(scripting.AddVM(VMId("SpiderMonkey"), new CSilentVM()));
	ASSERT_TRUE(scripting.AddVM(VMId("Squirrel"), pSquirrel));

	std::string line = CMemoryReport::Measure(&scripting);
	// Measure must have collected the Squirrel VM's garbage, which is why its heap reads 1 KB
	// rather than 4 KB.
	EXPECT_TRUE(pSquirrel->m_bCollected);
	EXPECT_EQ("Memory: RSS # KB, Lua # KB, JavaScript n/a, Squirrel # KB", Shape(line));
	EXPECT_TRUE(TestSupport::Contains(line, "Squirrel 1 KB")) << line;
	EXPECT_FALSE(TestSupport::Contains(line, "RSS 0 KB") || TestSupport::Contains(line, "Lua 0 KB")) << line;

	// Without any VM every heap is unknown.
	EXPECT_EQ("Memory: RSS # KB, Lua n/a, JavaScript n/a, Squirrel n/a", Shape(CMemoryReport::Measure(nullptr)));
}

TEST(MemoryReport, TheIntervalComesFromTheEnvironment)
{
	struct tCase
	{
		const char* m_szValue;   // null: unset
		double m_fInterval;      // 0: off
		bool m_bWarns;
	};
	// Only a plain number of seconds above 0 enables the report. Empty and unset leave it off
	// silently. Zero, negatives, words, trailing units, nan, inf and the too-large 1e12 leave it
	// off with a warning.
	const tCase cases[] = {
		{ nullptr, 0.0, false },
		{ "", 0.0, false },
		{ "10", 10.0, false },
		{ "0.5", 0.5, false },
		{ "0", 0.0, true },
		{ "-3", 0.0, true },
		{ "ten", 0.0, true },
		{ "10s", 0.0, true },
		{ "nan", 0.0, true },
		{ "inf", 0.0, true },
		{ "1e12", 0.0, true },
	};
	Context context;
	for (const tCase& test : cases)
	{
		SCOPED_TRACE(test.m_szValue ? test.m_szValue : "(unset)");
		// Set anew for each case and put back when the iteration ends, so no case sees another's
		// value.
		CScopedVariable variable(CMemoryReport::VARIABLE, test.m_szValue);
		::testing::internal::CaptureStdout();
		CMemoryReport report = CMemoryReport::FromEnvironment();
		std::string output = ::testing::internal::GetCapturedStdout();
		EXPECT_EQ(test.m_fInterval > 0.0, report.IsEnabled());
		EXPECT_DOUBLE_EQ(test.m_fInterval, report.GetInterval());
		EXPECT_EQ(test.m_bWarns, TestSupport::Contains(output, "TAVRIN_MEMORY_REPORT must be a number of seconds above 0"))
			<< output;
	}
}

TEST(MemoryReport, LinesComeAtOnceAndThenOncePerInterval)
{
	Context context;
	auto fnLines = [](CMemoryReport& report) {
		::testing::internal::CaptureStdout();
		report.Process(nullptr);
		return TestSupport::CountOf(::testing::internal::GetCapturedStdout(), "Memory: RSS");
	};

	// The first pass reports; the next ones wait for the interval.
	CMemoryReport slow(3600.0);
	EXPECT_EQ(1u, fnLines(slow));
	// With an hour's interval, the pass right after the first prints nothing.
	EXPECT_EQ(0u, fnLines(slow));

	CMemoryReport fast(0.05);
	EXPECT_EQ(1u, fnLines(fast));
	size_t lines = 0;
	// Polls in 5 ms steps until a pass prints again, with the last argument bounding the wait.
	// Exactly one line must come, not a burst of missed ones.
	WaitUntil([&] { return lines != 0; }, [&] { usleep(5000); lines = fnLines(fast); }, 30.0);
	EXPECT_EQ(1u, lines);

	// Off: never a line.
	CMemoryReport off;
	// A report built without an interval is off, so a pass prints nothing, not even the first
	// line.
	EXPECT_EQ(0u, fnLines(off));
}
