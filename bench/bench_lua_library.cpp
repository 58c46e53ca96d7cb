// Lua library rows: the pattern functions and table.sort held to the call's
// time limit, each beside the same work on Lua's own library in a bare state
// (the ratio is what the metering costs); and the memory the script heap
// gives back after a resource's heap was filled and let go, beside what the
// process kept before it was given back.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include "BenchLua.h"
#include "BenchScripts.h"
#include "LuaScripting/LuaScripting.h"
#include "Scripting/HeapReturn.h"
#include "MemoryReport.h"

using namespace Tavrin3D;

namespace
{
	// A page of text the pattern work runs over (about 6 KB).
	const char* const g_szText =
		"local text = ('The quick brown fox, aged 7, jumps over 12 lazy dogs at 3:45pm; key=value pairs '\n"
		"  .. 'like name=Ann age=42 city=Oslo follow. '):rep(40)\n";
	const char* const g_szPatternWork =
		"  local n = 0\n"
		"  for k, v in text:gmatch('(%w+)=(%w+)') do n = n + #k + #v end\n"
		"  n = n + select(2, text:gsub('%d+', '#'))\n"
		"  n = n + (text:find('Oslo follow', 1, true) or 0) + (text:find('%f[%a]lazy') or 0)\n"
		"  local a, b = text:match('aged (%d+).-(%d+) lazy')\n"
		"  n = n + #a + #b\n";
	const char* const g_szSortWork =
		"  local t = {}\n"
		"  for i = 1, 2000 do t[i] = (i * 7919) % 2003 end\n"
		"  table.sort(t)\n"
		"  table.sort(t, function(x, y) return x > y end)\n";

	uint32 CreateLua(CScripting* pScripting)
	{
		CLuaScripting::Create(pScripting);
		return CLuaScripting::VM_ID;
	}

	// A world whose "OnBench" handler does the work.
	BenchScripts::tScriptWorld* MakeWorld(const char* szWork)
	{
		BenchScripts::tScriptWorld* pWorld = new BenchScripts::tScriptWorld(CreateLua);
		std::string script = std::string(g_szText) + "addEventHandler(\"OnBench\", function(event, value)\n" + szWork + "end)\n";
		pWorld->Load(script.c_str(), "bench.lua");
		return pWorld;
	}

	// The same handler in a bare state with Lua's own libraries.
	void TimeRaw(benchmark::State& st, const char* szWork)
	{
		BenchLua::TimeRawHandler(st, std::string(g_szText) + "handler = function(event, value)\n" + szWork + "end\n");
	}
}

static void BM_LuaPatternFunctions(benchmark::State& st)
{
	static BenchScripts::tScriptWorld* s_pWorld = MakeWorld(g_szPatternWork);
	BenchScripts::TimeEventTriggers(st, s_pWorld->m_pTrigger, s_pWorld->m_bReady);
}
BENCHMARK(BM_LuaPatternFunctions);

// The baseline of the row above: Lua's own pattern functions.
static void BM_LuaPatternFunctionsRaw(benchmark::State& st)
{
	TimeRaw(st, g_szPatternWork);
}
BENCHMARK(BM_LuaPatternFunctionsRaw);

static void BM_LuaTableSort(benchmark::State& st)
{
	static BenchScripts::tScriptWorld* s_pWorld = MakeWorld(g_szSortWork);
	BenchScripts::TimeEventTriggers(st, s_pWorld->m_pTrigger, s_pWorld->m_bReady);
}
BENCHMARK(BM_LuaTableSort);

// The baseline of the row above: Lua's own table.sort.
static void BM_LuaTableSortRaw(benchmark::State& st)
{
	TimeRaw(st, g_szSortWork);
}
BENCHMARK(BM_LuaTableSortRaw);

// A resource fills its heap with small tables and strings and lets go; after
// a full collection the process keeps what the allocator kept ("kept_mb"), and
// after the heap return's look what is left ("returned_mb"). The counters are
// the resident set over the one before the heap was filled.
static void BM_LuaHeapReturn(benchmark::State& st)
{
	static BenchScripts::tScriptWorld* s_pWorld = MakeWorld("  count = (count or 0) + value\n");
	CScripting* pScripting = s_pWorld->m_pManager->GetScripting();
	double fKept = 0, fReturned = 0;
	for (auto _ : st)
	{
		pScripting->CollectGarbage();
		malloc_trim(0);
		uint64_t uiBase = 0, uiKept = 0, uiReturned = 0;
		CMemoryReport::GetResidentKB(uiBase);
		CHeapReturn heaps;
		heaps.Process(pScripting, 0);
		BenchScripts::RunScript(s_pWorld->m_pEnvironment,
			"local kept = {}\nfor i = 1, 1500000 do kept[i] = {i, 'item ' .. i} end\nheld = kept\n", "fill.lua");
		heaps.Process(pScripting, CHeapReturn::INTERVAL_MS);
		BenchScripts::RunScript(s_pWorld->m_pEnvironment, "held = nil\n", "drop.lua");
		pScripting->CollectGarbage();
		CMemoryReport::GetResidentKB(uiKept);
		heaps.Process(pScripting, 2 * CHeapReturn::INTERVAL_MS);
		CMemoryReport::GetResidentKB(uiReturned);
		if (heaps.GetReturnCount() != 1)
		{
			st.SkipWithError("the heap's drop was not seen");
			return;
		}
		fKept = (double)(uiKept - std::min(uiKept, uiBase)) / 1024.0;
		fReturned = (double)(uiReturned - std::min(uiReturned, uiBase)) / 1024.0;
	}
	st.counters["kept_mb"] = fKept;
	st.counters["returned_mb"] = fReturned;
}
BENCHMARK(BM_LuaHeapReturn)->Iterations(1)->Unit(benchmark::kMillisecond);
