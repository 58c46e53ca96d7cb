// Script timers: setTimeout, setInterval and setImmediate as Lua scripts use
// them, the fixed table of 4096 slots, clearing, the resource's stop, and
// callbacks that change the table while it is being advanced.
#include <cmath>
#include <limits>
#include "ScriptResources.h"
#include "Scripting/Timers.h"

using namespace Tavrin3D;
using namespace Tavrin3D::TimerHandlers;

namespace
{
	class TimerTest : public ScriptTest::CScriptResourceTest
	{
	protected:
		// dropTimersOf(name): removes the resource's timers at once, as a stop
		// from outside its own code does; stopResource(name): a script's stop.
		static bool NativeDropTimersOf(CNativeState* pState, int, void* pUser)
		{
			TimerTest* pTest = static_cast<TimerTest*>(pUser);
			const TChar* szName = pState->CheckString(0);
			if (!szName)
				return false;
			pTest->m_pManager->GetTimers()->RemoveTimers(pTest->m_pManager->FindResourceByName(szName));
			return true;
		}

		static bool NativeStopResource(CNativeState* pState, int, void* pUser)
		{
			TimerTest* pTest = static_cast<TimerTest*>(pUser);
			const TChar* szName = pState->CheckString(0);
			if (!szName)
				return false;
			CResource* pResource = pTest->m_pManager->FindResourceByName(szName);
			pState->ReturnBoolean(pResource && pResource->Stop(false));
			return true;
		}

		void RegisterNatives(CScripting* pScripting) override
		{
			pScripting->m_Global.RegisterFunction("dropTimersOf", "s", NativeDropTimersOf, this);
			pScripting->m_Global.RegisterFunction("stopResource", "s", NativeStopResource, this);
		}

		CTimerHandlers* Timers() const { return m_pManager->GetTimers(); }
	};

	// An engine-side callable that counts its calls.
	class CCountingFunction : public CFunction
	{
	public:
		bool Call(CArgumentArray*, CReturnValue*) override
		{
			m_iCalls++;
			return true;
		}
		int m_iCalls = 0;
	};

	// Takes every timer out of the table from inside its own call, then still
	// uses itself: only the timer table's reference keeps it alive.
	class CClearingFunction : public CFunction
	{
	public:
		CClearingFunction(CTimerHandlers* pTimers, int* piCalls) : m_pTimers(pTimers), m_piCalls(piCalls) {}
		bool Call(CArgumentArray* pArguments, CReturnValue*) override
		{
			m_pTimers->RemoveTimers();
			(*m_piCalls) += 1 + (int)(pArguments ? pArguments->GetCount() : 0);
			return true;
		}
		CTimerHandlers* m_pTimers;
		int* m_piCalls;
	};
}

TEST_F(TimerTest, ImmediateAndZeroTimeoutFireOnceAtTheNextUpdateWithTheirArguments)
{
	CResource* pResource = StartResource("game",
		"setImmediate(record, 'immediate', 1, true)\n"
		"setTimeout(record, 0, 'timeout', 2.5)\n"
		"setTimeout(function(...) record('n', select('#', ...)) end, 0)\n");
	ASSERT_NE(nullptr, pResource) << Logged();
	EXPECT_TRUE(Take().empty());
	EXPECT_EQ(3u, Timers()->GetCount());

	Pass(0.0);
	EXPECT_EQ((std::vector<std::string>{ "immediate 1 true", "timeout 2.5", "n 0" }), Take());
	EXPECT_EQ(0u, Timers()->GetCount());
	Pass(0.016);
	EXPECT_TRUE(Take().empty());
}

// Each timer fires at most once per pass; its lateness is not carried over.
TEST_F(TimerTest, TimersFireWhenTheirIntervalIsReachedAtMostOncePerPass)
{
	struct tCase
	{
		const char* m_szSet;   // how the timer is made
		int m_iPasses;         // passes of 0.0625 s
		const char* m_szFired; // one character per pass: 'x' fired, '.' not
	};
	const tCase rgCases[] = {
		{ "setTimeout(tick, 100)", 4, ".x.." },
		{ "setTimeout(tick, 62)", 3, "x.." },
		{ "setInterval(tick, 10)", 3, "xxx" },       // shorter than a frame: once per pass
		{ "setInterval(tick, 100)", 6, ".x.x.x" },   // 0.125 s reached, then counting from 0 again
		{ "setInterval(tick, 0)", 3, "xxx" },
		{ "setImmediate(tick)", 3, "x.." },
	};
	int i = 0;
	for (const tCase& test : rgCases)
	{
		std::string strName = "r" + std::to_string(i++);
		CResource* pResource = StartResource(strName, std::string("function tick() record('x') end\n") + test.m_szSet + "\n");
		ASSERT_NE(nullptr, pResource) << Logged();
		std::string strFired;
		for (int pass = 0; pass < test.m_iPasses; pass++)
		{
			Pass(0.0625);
			strFired += Take().empty() ? "." : "x";
		}
		EXPECT_EQ(test.m_szFired, strFired) << test.m_szSet;
		EXPECT_TRUE(pResource->Stop(false));
		EXPECT_EQ(0u, Timers()->GetCount());
	}
}

TEST_F(TimerTest, DelaysAreReadAsUnsignedMillisecondsWithoutWrapping)
{
	// A negative delay means "as soon as possible", not 49 days; a delay beyond
	// 32 bits is the longest one, not wrapped around to 5 ms.
	CResource* pResource = StartResource("game",
		"negative = setTimeout(record, -1, 'negative')\n"
		"huge = setTimeout(record, 4294967296 + 5, 'huge')\n");
	ASSERT_NE(nullptr, pResource) << Logged();
	Pass(0.0625);
	EXPECT_EQ((std::vector<std::string>{ "negative" }), Take());
	ASSERT_EQ(1u, Timers()->GetCount());
	EXPECT_DOUBLE_EQ(4294967.295, Timers()->GetTimerAt(1)->GetInterval());
}

TEST_F(TimerTest, WrongArgumentsAreScriptErrors)
{
	CResource* pResource = StartResource("game", "");
	ASSERT_NE(nullptr, pResource) << Logged();
	const char* rgszCalls[] = {
		"setTimeout(5, 10)",
		"setTimeout(record, 'soon')",
		"setInterval(record)",
		"setImmediate()",
		"clearTimeout({})",
		"clearInterval(5)",
		"clearImmediate()",
	};
	for (const char* szCall : rgszCalls)
		EXPECT_FALSE(Run(pResource, szCall)) << szCall;
	EXPECT_EQ(0u, Timers()->GetCount());
}

TEST_F(TimerTest, ClearingGivesTrueOnlyForALiveTimer)
{
	CResource* pResource = StartResource("game",
		"once = setTimeout(record, 0, 'once')\n"
		"every = setInterval(record, 0, 'every')\n"
		"record(type(once), tostring(once ~= every))\n");
	ASSERT_NE(nullptr, pResource) << Logged();
	EXPECT_EQ((std::vector<std::string>{ "userdata true" }), Take());
	Pass(0.0);
	EXPECT_EQ((std::vector<std::string>{ "once", "every" }), Take());
	// The expired timeout's slot is free; a new timer takes it.
	ASSERT_TRUE(Run(pResource,
		"record(clearTimeout(once))\n"
		"again = setTimeout(record, 1000, 'again')\n"
		"record(clearTimeout(once), clearInterval(every), clearImmediate(every))\n"));
	EXPECT_EQ((std::vector<std::string>{ "false", "false true false" }), Take());
	ASSERT_EQ(1u, Timers()->GetCount());
	EXPECT_EQ(0, Timers()->GetTimerAt(0)->GetSlot());
	Pass(0.0625);
	EXPECT_TRUE(Take().empty());
}

TEST_F(TimerTest, TheTableHolds4096TimersAndReusesAFreedSlot)
{
	// One resource holds at most a quarter of the table: four fill it.
	const char* szFill = "timers = {}\n"
		"for i = 1, 1024 do timers[i] = setTimeout(record, 1000, i) end\n";
	for (const char* szName : { "a", "b", "c" })
		ASSERT_NE(nullptr, StartResource(szName, szFill)) << Logged();
	CResource* pResource = StartResource("game",
		std::string(szFill) +
		"record(#timers, tostring(setTimeout(record, 0, 'refused')), tostring(setImmediate(record)))\n"
		"record(clearTimeout(timers[100]))\n"
		"fresh = setInterval(record, 0, 'fresh')\n"
		"record(type(fresh), tostring(setImmediate(record)))\n");
	ASSERT_NE(nullptr, pResource) << Logged();
	EXPECT_EQ((std::vector<std::string>{ "1024 nil nil", "true", "userdata nil" }), Take());
	EXPECT_EQ(4096u, Timers()->GetCount());
	// The new timer is in the slot where the cleared one was.
	ASSERT_NE(nullptr, Timers()->GetTimerAt(3 * 1024 + 99));
	EXPECT_EQ(0, Timers()->GetTimerAt(3 * 1024 + 99)->GetRemainingRepeats());
	Pass(0.0625);
	EXPECT_EQ((std::vector<std::string>{ "fresh" }), Take());
	// A refused timer never fires.
	for (int i = 0; i < 3; i++)
		Pass(0.0625);
	EXPECT_EQ(3u, Take().size());
}

TEST_F(TimerTest, AResourceThatLeaksTimersLeavesTheOthersTheirs)
{
	CResource* pLeak = StartResource("leak",
		"for i = 1, 5000 do setInterval(function() end, 1000) end\n"
		"record(tostring(setImmediate(record)))\n");
	ASSERT_NE(nullptr, pLeak) << Logged();
	EXPECT_EQ((std::vector<std::string>{ "nil" }), Take());
	EXPECT_EQ((size_t)CTimerHandlers::PER_RESOURCE, Timers()->GetCountOf(pLeak));
	// Said once, not once per refused timer.
	const std::string log = Logged();
	const std::string said = "Resource 'leak' holds 1024 timers";
	ASSERT_NE(std::string::npos, log.find(said)) << log;
	EXPECT_EQ(std::string::npos, log.find(said, log.find(said) + 1)) << log;

	CResource* pGame = StartResource("game", "setImmediate(record, 'game')\n");
	ASSERT_NE(nullptr, pGame) << Logged();
	Pass(0.0);
	EXPECT_EQ((std::vector<std::string>{ "game" }), Take());
	// Its stop gives its share back.
	EXPECT_TRUE(pLeak->Stop(false));
	EXPECT_EQ(0u, Timers()->GetCountOf(pLeak));
	EXPECT_EQ(0u, Timers()->GetCount());
}

TEST_F(TimerTest, ATimerMadeInACallbackInAHigherSlotRunsInTheSamePass)
{
	CResource* pResource = StartResource("game",
		"gap = setTimeout(record, 5000, 'gap')\n"            // slot 0
		"setTimeout(function()\n"                              // slot 1
		"  clearTimeout(gap)\n"
		"  setInterval(record, 0, 'low')\n"                    // slot 0: next pass
		"  setInterval(record, 0, 'high')\n"                   // slot 2: this pass
		"end, 0)\n");
	ASSERT_NE(nullptr, pResource) << Logged();
	Pass(0.0);
	EXPECT_EQ((std::vector<std::string>{ "high" }), Take());
	Pass(0.0);
	EXPECT_EQ((std::vector<std::string>{ "low", "high" }), Take());
}

TEST_F(TimerTest, StoppingAResourceRemovesOnlyItsTimers)
{
	CResource* pA = StartResource("a", "setInterval(record, 0, 'a') setTimeout(record, 100, 'a-late')");
	CResource* pB = StartResource("b", "setInterval(record, 0, 'b')");
	ASSERT_NE(nullptr, pA) << Logged();
	ASSERT_NE(nullptr, pB) << Logged();
	Pass(0.0);
	EXPECT_EQ((std::vector<std::string>{ "a", "b" }), Take());
	EXPECT_TRUE(pA->Stop(false));
	EXPECT_EQ(1u, Timers()->GetCount());
	Pass(0.0625);
	Pass(0.0625);
	EXPECT_EQ((std::vector<std::string>{ "b", "b" }), Take());
	// Started again, it begins without its old timers.
	ASSERT_TRUE(pA->Start());
	EXPECT_EQ(3u, Timers()->GetCount());
}

// Callbacks that clear timers, their own included, or take their resource's
// timers away while the table is being walked.
TEST_F(TimerTest, CallbacksMayChangeTheTableWhileItIsAdvanced)
{
	CResource* pResource = StartResource("game",
		// Clears itself on its second call.
		"n = 0\n"
		"self = setInterval(function() n = n + 1 record('self', n) if n == 2 then record(clearInterval(self)) end end, 0)\n"
		// Clears itself and gets its slot back for a new timeout: the new one is
		// neither run nor counted down by the pass that ran the old one.
		"function swap() clearTimeout(swapper) swapper = setTimeout(record, 0, 'swapped in') end\n"
		"swapper = setTimeout(swap, 0)\n"
		// Clears a later timer before it is reached.
		"setTimeout(function() record('clears later', clearTimeout(later)) end, 0)\n"
		"later = setTimeout(record, 0, 'later must not run')\n");
	ASSERT_NE(nullptr, pResource) << Logged();
	Pass(0.0);
	EXPECT_EQ((std::vector<std::string>{ "self 1", "clears later true" }), Take());
	Pass(0.0);
	EXPECT_EQ((std::vector<std::string>{ "self 2", "true", "swapped in" }), Take());
	Pass(0.0);
	EXPECT_TRUE(Take().empty());
	EXPECT_EQ(0u, Timers()->GetCount());
}

TEST_F(TimerTest, ACallbackTakingAwayItsResourcesTimersEndsThemSafely)
{
	CResource* pOther = StartResource("other", "setInterval(record, 0, 'other')");
	CResource* pResource = StartResource("game",
		"setInterval(function() record('first') dropTimersOf('game') dropTimersOf('other') end, 0)\n"
		"setInterval(record, 0, 'second')\n");
	ASSERT_NE(nullptr, pOther) << Logged();
	ASSERT_NE(nullptr, pResource) << Logged();
	Pass(0.0);
	// other's timer (slot 0) ran before; the rest went during the first call.
	EXPECT_EQ((std::vector<std::string>{ "other", "first" }), Take());
	EXPECT_EQ(0u, Timers()->GetCount());
	Pass(0.0);
	EXPECT_TRUE(Take().empty());
}

TEST_F(TimerTest, ACallbackStoppingItsOwnResourceStopsItAfterTheCall)
{
	CResource* pResource = StartResource("game",
		"setInterval(function() record('stopping', stopResource('game')) record('still running') end, 0)\n"
		"setInterval(record, 0, 'next')\n");
	ASSERT_NE(nullptr, pResource) << Logged();
	Pass(0.0);
	std::vector<std::string> recorded = Take();
	ASSERT_GE(recorded.size(), 2u);
	EXPECT_EQ("stopping true", recorded[0]);
	EXPECT_EQ("still running", recorded[1]);
	// By the next pass the stop has happened and took every timer with it.
	Pass(0.0);
	EXPECT_FALSE(pResource->IsStarted());
	EXPECT_EQ(0u, Timers()->GetCount());
	Pass(0.0);
	EXPECT_TRUE(Take().empty());
}

TEST_F(TimerTest, ATimerKeptByAScriptOutlivesItsSlotAndNeverFiresAgain)
{
	CResource* pResource = StartResource("game", "kept = setInterval(record, 0, 'tick')\n");
	ASSERT_NE(nullptr, pResource) << Logged();
	Pass(0.0);
	ASSERT_TRUE(Run(pResource, "record(clearInterval(kept)) record(clearInterval(kept))"));
	EXPECT_EQ((std::vector<std::string>{ "tick", "true", "false" }), Take());
	Pass(0.0);
	ASSERT_TRUE(Run(pResource, "record(type(kept)) kept = nil collectgarbage()"));
	EXPECT_EQ((std::vector<std::string>{ "userdata" }), Take());
}

// The engine side: odd frame times and a timer removed while it is called.
TEST_F(TimerTest, OddFrameTimesNeitherStallNorRewindTimers)
{
	Strong<CCountingFunction> pFunction = Strong<CCountingFunction>::Adopt(new CCountingFunction());
	// Held like a script holds it: the test reads it after it left the table.
	Strong<CScriptTimer> pTimer(Timers()->AddTimer(nullptr, 0.1, 0, pFunction));
	ASSERT_NE(nullptr, pTimer);
	Timers()->Update(std::numeric_limits<double>::quiet_NaN());
	Timers()->Update(-5.0);
	Timers()->Update(-std::numeric_limits<double>::infinity());
	EXPECT_EQ(0.0, pTimer->GetElapsed());
	EXPECT_EQ(0, pFunction->m_iCalls);
	Timers()->Update(0.1);
	EXPECT_EQ(1, pFunction->m_iCalls);
	// An infinite step counts as none; a huge one fires once and starts
	// counting again from 0.
	Timers()->Update(std::numeric_limits<double>::infinity());
	EXPECT_EQ(1, pFunction->m_iCalls);
	Timers()->Update(1e300);
	EXPECT_EQ(2, pFunction->m_iCalls);
	EXPECT_EQ(0.0, pTimer->GetElapsed());

	// Bad intervals and repeat counts: "at the next update" and "forever".
	CScriptTimer* pOdd = Timers()->AddTimer(nullptr, std::nan(""), -7, pFunction);
	ASSERT_NE(nullptr, pOdd);
	EXPECT_EQ(0.0, pOdd->GetInterval());
	EXPECT_EQ(0, pOdd->GetRemainingRepeats());
	EXPECT_EQ(nullptr, Timers()->AddTimer(nullptr, 1.0, 1, nullptr));

	// Another table's timer is not this table's to remove.
	CTimerHandlers other(nullptr);
	EXPECT_FALSE(other.RemoveTimer(pTimer));
	EXPECT_TRUE(Timers()->RemoveTimer(pTimer));
	EXPECT_FALSE(Timers()->RemoveTimer(pTimer));
	EXPECT_FALSE(Timers()->RemoveTimer(nullptr));
}

// Nothing but the table holds the timer, its function and its arguments: a
// call that empties the table must still find all three alive until it returns.
TEST_F(TimerTest, ATimerOnlyTheTableHeldSurvivesRemovingItselfDuringItsCall)
{
	int iCalls = 0;
	CFunction* pFunction = new CClearingFunction(Timers(), &iCalls);
	CArgumentArray arguments;
	arguments.AddString("kept");
	ASSERT_NE(nullptr, Timers()->AddTimer(nullptr, 0.0, 0, pFunction, &arguments));
	ASSERT_NE(nullptr, Timers()->AddTimer(nullptr, 0.0, 0, pFunction));
	pFunction->Release();
	Timers()->Update(0.0);
	EXPECT_EQ(2, iCalls);
	EXPECT_EQ(0u, Timers()->GetCount());
	Timers()->Update(0.0);
	EXPECT_EQ(2, iCalls);
}

// The main loop of an idle server sleeps until the time the table tells: it
// must never be later than the earliest live timer, and a pass of that length
// must fire something (timers made and cleared by callbacks included).
TEST_F(TimerTest, TheTimeToTheNextDueTimerIsTheEarliestLiveOne)
{
	EXPECT_TRUE(std::isinf(Timers()->GetTimeToNextDue()));
	CResource* pResource = StartResource("game",
		"setInterval(record, 30, 'a')\n"
		"setInterval(record, 70, 'b')\n"
		"slow = setTimeout(record, 45, 'c')\n"
		"setTimeout(function() record('d') clearTimeout(slow) setTimeout(record, 10, 'e') end, 20)\n");
	ASSERT_NE(nullptr, pResource) << Logged();
	EXPECT_DOUBLE_EQ(0.02, Timers()->GetTimeToNextDue());

	auto earliestLive = [this]() {
		double dEarliest = HUGE_VAL;
		for (size_t slot = 0; slot < Timers()->GetCapacity(); slot++)
			if (CScriptTimer* pTimer = Timers()->GetTimerAt(slot))
				dEarliest = std::min(dEarliest, pTimer->GetInterval() - pTimer->GetElapsed());
		return dEarliest;
	};
	std::string strFired;
	for (int pass = 0; pass < 12; pass++)
	{
		double dWait = Timers()->GetTimeToNextDue();
		ASSERT_LE(dWait, earliestLive() + 1e-12) << "pass " << pass;
		// The loop's wait ends no sooner than asked.
		Pass(dWait + 1e-9);
		std::vector<std::string> fired = Take();
		EXPECT_FALSE(fired.empty()) << "pass " << pass << " after waiting " << dWait;
		for (const std::string& strName : fired)
			strFired += strName;
		strFired += ' ';
	}
	EXPECT_EQ(0u, strFired.find("d a e ")) << strFired;
	EXPECT_EQ(std::string::npos, strFired.find('c')) << strFired;
	EXPECT_TRUE(pResource->Stop(false));
	EXPECT_TRUE(std::isinf(Timers()->GetTimeToNextDue()));
}
