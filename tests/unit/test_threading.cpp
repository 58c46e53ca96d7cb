/*
 * Tests the engine's threading and timing pieces: the recursive CLockable and its CLock guard,
 * Signalable events in manual and auto-reset modes, CSemaphore, and Thread and CThreadCB start,
 * join and naming. CPumpedEventLoop tests cover batching: producers push into a pending list,
 * Count hands that list over as a batch when none is open, and ReleaseEvents frees the batch
 * through the release callback. Further tests drive the fixed-step TimeManager with made-up
 * counter values, the OS clock and shared-object helpers, and the SIGINT/SIGTERM interrupt hook.
 * Test threads meet the code under test through yielding spin-waits, and the signal cases that end
 * a process run as gtest death tests in child processes.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>
#include <dlfcn.h>
#include <sched.h>
#include <unistd.h>
#include "Engine/TavrinThreading.h"
#include "Engine/TavrinTime.h"

using namespace Tavrin3D;

namespace
{
	// Turns assertion reports off for the scope of a test that provokes one.
	struct CQuietAsserts
	{
		// The saved value is restored on destruction, so assertion reports are not left off for
		// later tests.
		bool m_bSaved;
		CQuietAsserts() : m_bSaved(g_bAsserts) { g_bAsserts = false; }
		~CQuietAsserts() { g_bAsserts = m_bSaved; }
	};

	// Busy-waits while yielding the CPU. There is no timeout, so a condition that never holds
	// hangs the test.
	template<class F>
	void SpinUntil(F condition)
	{
		while (!condition())
			sched_yield();
	}
}

// ---- Locks

TEST(ThreadingLock, RecursiveHolderKeepsOtherThreadsOutUntilFullyUnlocked)
{
	CLockable lock;
	ASSERT_TRUE(lock.Lock());
	ASSERT_TRUE(lock.Lock());
	ASSERT_TRUE(lock.Lock(false)); // the holder may always re-enter

	// Tries the lock from a fresh thread without blocking. That thread unlocks only if it got the
	// lock, so the main thread's hold count is not touched.
	auto otherThreadGetsIt = [&lock]()
	{
		bool bGot = false;
		std::thread other([&]()
		{
			bGot = lock.Lock(false);
			if (bGot)
				lock.Unlock();
		});
		other.join();
		return bGot;
	};

	// The lock is held three deep here. After two Unlock calls it is still held once, and only the
	// third lets another thread in.
	EXPECT_FALSE(otherThreadGetsIt());
	lock.Unlock();
	lock.Unlock();
	EXPECT_FALSE(otherThreadGetsIt()); // still held once
	lock.Unlock();
	EXPECT_TRUE(otherThreadGetsIt());
}

TEST(ThreadingLock, GuardUnlocksOnlyWhatItLocked)
{
	CLockable lock;
	{
		// The nested try-guard succeeds because the same thread re-enters. Both guards unlock when
		// the scope ends, leaving the lock free for the holder thread below.
		CLockable::CLock guard(&lock);
		EXPECT_TRUE(guard.IsLocked());
		CLockable::CLock nested(&lock, false);
		EXPECT_TRUE(nested.IsLocked());
	}

	// A try-guard that failed must not unlock the other thread's hold.
	std::atomic<int> iStage(0);
	// Stage protocol: the holder sets 1 once it holds the lock and waits for 2, which the main
	// thread sets after probing.
	std::thread holder([&]()
	{
		lock.Lock();
		iStage = 1;
		SpinUntil([&]() { return iStage.load() == 2; });
		lock.Unlock();
	});
	SpinUntil([&]() { return iStage.load() == 1; });
	{
		// Fails while the holder thread has the lock. Its destructor must not unlock the holder's
		// hold.
		CLockable::CLock attempt(&lock, false);
		EXPECT_FALSE(attempt.IsLocked());
	}
	std::atomic<bool> bStillHeld(false);
	// A third thread's try confirms the lock is still held after the failed guard was destroyed.
	std::thread prober([&]() { bStillHeld = !lock.Lock(false); if (!bStillHeld) lock.Unlock(); });
	prober.join();
	EXPECT_TRUE(bStillHeld.load());
	iStage = 2;
	holder.join();

	// A guard over a null lockable reports not locked and has nothing to unlock.
	CLockable::CLock none(nullptr);
	EXPECT_FALSE(none.IsLocked());
}

namespace
{
	// m_iInside counts threads inside the critical section. m_lTotal is a plain long changed only
	// under the lock, so a lost update would leave it below 4*20000.
	struct tContention
	{
		CLockable m_Lock;
		std::atomic<int> m_iInside{0};
		std::atomic<bool> m_bOverlap{false};
		long m_lTotal = 0;
	};

	int ContendingWorker(Thread*, void* pUser)
	{
		tContention* pShared = static_cast<tContention*>(pUser);
		for (int i = 0; i < 20000; i++)
		{
			CLockable::CLock guard(&pShared->m_Lock);
			// Re-entering on every iteration exercises the recursive count under contention.
			CLockable::CLock reentered(&pShared->m_Lock);
			// A non-zero result from fetch_add means another thread was inside at the same moment.
			if (pShared->m_iInside.fetch_add(1) != 0)
				pShared->m_bOverlap = true;
			pShared->m_lTotal++;
			pShared->m_iInside.fetch_sub(1);
		}
		return 0;
	}
}

TEST(ThreadingLock, ExcludesOtherThreads)
{
	tContention shared;
	std::vector<CThreadCB*> workers;
	for (int i = 0; i < 4; i++)
	{
		workers.push_back(new CThreadCB("LockWorker", ContendingWorker, &shared));
		ASSERT_TRUE(workers.back()->Start());
	}
	for (CThreadCB* pWorker : workers)
	{
		EXPECT_TRUE(pWorker->Join());
		pWorker->Release();
	}
	EXPECT_FALSE(shared.m_bOverlap.load());
	EXPECT_EQ(shared.m_lTotal, 4 * 20000);
}

// ---- Events

TEST(ThreadingEvent, PollingFollowsTheResetMode)
{
	// For each reset mode, the results of three polls after two signals.
	struct tCase
	{
		bool m_bAutoReset;
		bool m_bPolls[3];
	};
	const tCase cases[] = {
		{false, {true, true, true}},   // stays set until Reset
		{true, {true, false, false}},  // the first poll takes it
	};
	for (const tCase& c : cases)
	{
		SCOPED_TRACE(c.m_bAutoReset ? "auto-reset" : "manual");
		Signalable event(c.m_bAutoReset);
		EXPECT_FALSE(event.IsSignalled());
		event.Signal();
		event.Signal(); // signals do not count up
		for (bool bExpected : c.m_bPolls)
			EXPECT_EQ(event.IsSignalled(), bExpected);
		// In both modes, Reset after Signal leaves the event clear.
		event.Signal();
		event.Reset();
		EXPECT_FALSE(event.IsSignalled());
	}

	// A default-constructed event acts as manual-reset: both polls after one signal are true.
	Signalable defaultEvent;
	defaultEvent.Signal();
	EXPECT_TRUE(defaultEvent.IsSignalled());
	EXPECT_TRUE(defaultEvent.IsSignalled());
}

TEST(ThreadingEvent, SignalWakesEveryWaiterAndWaitsForThem)
{
	Signalable event;
	std::atomic<int> iWoken(0);
	std::vector<std::thread> waiters;
	for (int i = 0; i < 3; i++)
		waiters.emplace_back([&]() { event.WaitForSignal(); iWoken++; });

	// Waits until all three threads are counted as waiting, so the Signal below reaches real
	// waiters.
	SpinUntil([&]() { return event.GetWaitingCount() == 3; });
	EXPECT_EQ(iWoken.load(), 0);
	event.Signal();
	// Signal returns only once every waiter has left the wait, so the waiting count is already 0.
	// iWoken may still lag until the joins.
	EXPECT_EQ(event.GetWaitingCount(), 0u);
	for (std::thread& waiter : waiters)
		waiter.join();
	EXPECT_EQ(iWoken.load(), 3);
	// A manual-reset event stays set after waking its waiters.
	EXPECT_TRUE(event.IsSignalled());
}

TEST(ThreadingEvent, WaitAfterSignalReturnsAtOnce)
{
	// A wait that starts after the signal must not sleep until a next one.
	Signalable manual;
	manual.Signal();
	std::thread late([&]() { manual.WaitForSignal(); });
	late.join();
	EXPECT_TRUE(manual.IsSignalled());

	Signalable automatic(true);
	automatic.Signal();
	std::thread lateAuto([&]() { automatic.WaitForSignal(); });
	lateAuto.join();
	EXPECT_FALSE(automatic.IsSignalled()); // the waiter took it
}

TEST(ThreadingSemaphore, CountsPostsAndWaits)
{
	// The count starts at 2. TryWait and Wait take both units, then TryWait and a short timed wait
	// fail. Post gives one back, WaitTimeout takes it, and the value is 0.
	CSemaphore semaphore(2);
	EXPECT_EQ(semaphore.Value(), 2);
	EXPECT_TRUE(semaphore.TryWait());
	semaphore.Wait();
	EXPECT_FALSE(semaphore.TryWait());
	EXPECT_FALSE(semaphore.WaitTimeout(1));
	semaphore.Post();
	EXPECT_TRUE(semaphore.WaitTimeout(1000));
	EXPECT_EQ(semaphore.Value(), 0);
}

// ---- Threads

namespace
{
	struct tNameProbe
	{
		// 32 bytes is more than the 16 bytes, terminator included, that Linux keeps for a thread
		// name.
		char m_szSeen[32];
		bool m_bStartedSeen;
		int m_iExitCode;
	};

	int ReportName(Thread* pThread, void* pUser)
	{
		tNameProbe* pProbe = static_cast<tNameProbe*>(pUser);
		pthread_getname_np(pthread_self(), pProbe->m_szSeen, sizeof(pProbe->m_szSeen));
		// The started event is already signalled by the time the thread function runs.
		pProbe->m_bStartedSeen = pThread->GetStartedEvent()->IsSignalled();
		return pProbe->m_iExitCode;
	}
}

TEST(ThreadingThread, RunsNamedAndJoinsWithItsResult)
{
	struct tCase
	{
		const char* m_szName;
		const char* m_szSystemName;
		int m_iExitCode;
	};
	const tCase cases[] = {
		{"InputThread", "InputThread", 0},
		{"HttpMgr", "HttpMgr", 7},
		{"NetworkThread", "NetworkThread", -3},
		{"AVeryLongThreadNameIndeed", "AVeryLongThread", 1}, // the system keeps 15 bytes
	};
	for (const tCase& c : cases)
	{
		SCOPED_TRACE(c.m_szName);
		tNameProbe probe = {};
		probe.m_iExitCode = c.m_iExitCode;
		Strong<CThreadCB> pThread = Strong<CThreadCB>::Adopt(new CThreadCB(c.m_szName, ReportName, &probe));
		EXPECT_FALSE(pThread->IsRunning());
		ASSERT_TRUE(pThread->Start());
		// A sentinel that Join must overwrite with the thread's return value.
		int iExitCode = 12345;
		ASSERT_TRUE(pThread->Join(&iExitCode));
		EXPECT_EQ(iExitCode, c.m_iExitCode);
		EXPECT_STREQ(probe.m_szSeen, c.m_szSystemName);
		EXPECT_TRUE(probe.m_bStartedSeen);
		// After Join the thread is neither running nor started. GetName still returns the full
		// name even when the system's copy was cut short.
		EXPECT_FALSE(pThread->IsRunning());
		EXPECT_FALSE(pThread->IsStarted());
		EXPECT_STREQ(pThread->GetName(), c.m_szName);
	}
}

namespace
{
	struct tGated
	{
		Signalable m_Gate;
		std::atomic<int> m_iRuns{0};
	};

	// Counts the run and then blocks on the gate, so the test can check state while the thread is
	// running.
	int RunBehindGate(Thread*, void* pUser)
	{
		tGated* pGated = static_cast<tGated*>(pUser);
		pGated->m_iRuns++;
		pGated->m_Gate.WaitForSignal();
		return 0;
	}
}

TEST(ThreadingThread, StartsOnceAndJoinsOnce)
{
	// The misuse calls below (a join before any start, a second start, a second join) run with
	// assertion reports off.
	CQuietAsserts quiet;
	tGated gated;
	Strong<CThreadCB> pThread = Strong<CThreadCB>::Adopt(new CThreadCB("Gated", RunBehindGate, &gated));

	EXPECT_FALSE(pThread->Join()); // never started
	ASSERT_TRUE(pThread->Start());
	EXPECT_TRUE(pThread->IsRunning());
	EXPECT_FALSE(pThread->Start()); // no second thread
	gated.m_Gate.Signal();
	EXPECT_TRUE(pThread->Join());
	EXPECT_FALSE(pThread->Join());
	EXPECT_EQ(gated.m_iRuns.load(), 1);

	// Joined, it may run again.
	gated.m_Gate.Reset();
	gated.m_Gate.Signal();
	ASSERT_TRUE(pThread->Start());
	EXPECT_TRUE(pThread->Join());
	EXPECT_EQ(gated.m_iRuns.load(), 2);
}

namespace
{
	// Reports its destruction through an atomic and writes a member after waiting, so the test can
	// see whether the object outlives the owner's release.
	class CWatchedThread : public Thread
	{
	public:
		CWatchedThread(Signalable* pGate, std::atomic<bool>* pDestroyed)
			: Thread("Watched"), m_pGate(pGate), m_pDestroyed(pDestroyed) {}
		~CWatchedThread() override { m_pDestroyed->store(true); }

		int Main() override
		{
			m_pGate->WaitForSignal();
			m_iSteps = 1; // touches the object after the owner let go
			return 0;
		}

	private:
		Signalable* m_pGate;
		std::atomic<bool>* m_pDestroyed;
		int m_iSteps = 0;
	};
}

TEST(ThreadingThread, OwnerMayReleaseARunningThread)
{
	// As at shut-down with the console input thread: released, never joined.
	Signalable gate;
	std::atomic<bool> bDestroyed(false);
	CWatchedThread* pThread = new CWatchedThread(&gate, &bDestroyed);
	ASSERT_TRUE(pThread->Start());
	// Drops the test's only reference while Main is blocked on the gate.
	pThread->Release();
	EXPECT_FALSE(bDestroyed.load()); // the running thread keeps it alive
	gate.Signal();
	// The destructor runs once Main returns. If it never runs, the test hangs here.
	SpinUntil([&]() { return bDestroyed.load(); });
}

// ---- Pumped event loop

namespace
{
	// Holds the values the release callback has seen. The mutex guards it because a refused Push
	// releases its event on the pushing thread.
	std::mutex g_ReleasedMutex;
	std::vector<int> g_Released;

	// Release callback for the loops: records the int's value, then frees it.
	void ReleaseIntEvent(void* pEvent)
	{
		int* pValue = static_cast<int*>(pEvent);
		{
			std::lock_guard<std::mutex> guard(g_ReleasedMutex);
			g_Released.push_back(*pValue);
		}
		delete pValue;
	}

	// Swaps the list out, so each call returns only what was released since the previous call.
	std::vector<int> TakeReleased()
	{
		std::lock_guard<std::mutex> guard(g_ReleasedMutex);
		std::vector<int> released;
		released.swap(g_Released);
		return released;
	}

	int EventValue(CPumpedEventLoop& loop, size_t index)
	{
		return *static_cast<int*>(loop.GetEvent(index));
	}

	// Clears the record before and after every test, so no test sees another's releases.
	class PumpedLoopTest : public ::testing::Test
	{
	protected:
		void SetUp() override { TakeReleased(); }
		void TearDown() override { TakeReleased(); }
	};
}

TEST_F(PumpedLoopTest, DeliversInOrderAndReleasesEachBatch)
{
	CPumpedEventLoop loop(ReleaseIntEvent);
	EXPECT_EQ(loop.Count(), 0u);
	// On an empty loop, any index gives null.
	EXPECT_EQ(loop.GetEvent(0), nullptr);

	for (int i = 1; i <= 3; i++)
		ASSERT_TRUE(loop.Push(new int(i)));
	ASSERT_EQ(loop.Count(), 3u);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(EventValue(loop, i), i + 1);
	EXPECT_EQ(loop.GetEvent(3), nullptr);

	// A push while a batch is open waits for the next batch.
	ASSERT_TRUE(loop.Push(new int(4)));
	EXPECT_EQ(loop.Count(), 3u);
	EXPECT_TRUE(TakeReleased().empty());
	loop.ReleaseEvents();
	EXPECT_EQ(TakeReleased(), (std::vector<int>{1, 2, 3}));

	ASSERT_EQ(loop.Count(), 1u);
	EXPECT_EQ(EventValue(loop, 0), 4);
	loop.ReleaseEvents();
	EXPECT_EQ(loop.Count(), 0u);
	EXPECT_EQ(TakeReleased(), (std::vector<int>{4}));

	// A null event is refused and not counted.
	EXPECT_FALSE(loop.Push(nullptr));
	EXPECT_EQ(loop.Count(), 0u);
}

TEST_F(PumpedLoopTest, RefusesAndReleasesBeyondItsBound)
{
	// Bound 3 applies to the pending list. Pushes past it are refused and their events released at
	// once, as 99 and 100 show.
	CPumpedEventLoop loop(ReleaseIntEvent, 3);
	EXPECT_EQ(loop.GetMaxPending(), 3u);
	for (int i = 1; i <= 3; i++)
		ASSERT_TRUE(loop.Push(new int(i)));
	EXPECT_FALSE(loop.Push(new int(99)));
	EXPECT_FALSE(loop.Push(new int(100)));
	EXPECT_EQ(TakeReleased(), (std::vector<int>{99, 100})); // freed at once, not leaked
	EXPECT_EQ(loop.GetPendingCount(), 3u);

	ASSERT_EQ(loop.Count(), 3u);
	EXPECT_EQ(EventValue(loop, 2), 3);
	// The batch being processed does not hold places in the pending list.
	for (int i = 4; i <= 6; i++)
		EXPECT_TRUE(loop.Push(new int(i)));
	// Once 1 to 3 are released, the next Count takes 4 to 6 as the new batch.
	loop.ReleaseEvents();
	ASSERT_EQ(loop.Count(), 3u);
	EXPECT_EQ(EventValue(loop, 0), 4);
	loop.ReleaseEvents();
	EXPECT_EQ(TakeReleased(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

TEST_F(PumpedLoopTest, ClearReleasesBothListsOnceAndDestructorClears)
{
	{
		CPumpedEventLoop loop(ReleaseIntEvent);
		loop.Push(new int(1));
		loop.Push(new int(2));
		ASSERT_EQ(loop.Count(), 2u); // 1 and 2 are being processed
		loop.Push(new int(3));
		loop.Push(new int(4));       // 3 and 4 are pending
		loop.Clear();
		// Sorted because the test does not fix the order in which the two lists are released.
		std::vector<int> released = TakeReleased();
		std::sort(released.begin(), released.end());
		EXPECT_EQ(released, (std::vector<int>{1, 2, 3, 4}));
		EXPECT_EQ(loop.Count(), 0u);
		EXPECT_EQ(loop.GetEvent(0), nullptr);

		// Whatever Flush does with 5, both 5 and 6 must each be released exactly once by the end
		// of the scope, through the destructor if not before.
		loop.Push(new int(5));
		loop.Flush();
		loop.Push(new int(6));
	}
	std::vector<int> released = TakeReleased();
	std::sort(released.begin(), released.end());
	EXPECT_EQ(released, (std::vector<int>{5, 6}));
}

namespace
{
	struct tProducer
	{
		CPumpedEventLoop* m_pLoop;
		int m_iId;
	};

	// Each value encodes producer id*100000 plus a sequence number, so the consumer can recover
	// both. This holds while PRODUCED_EACH is below 100000.
	const int PRODUCED_EACH = 1000;

	int Produce(Thread*, void* pUser)
	{
		tProducer* pProducer = static_cast<tProducer*>(pUser);
		for (int i = 0; i < PRODUCED_EACH; i++)
			pProducer->m_pLoop->Push(new int(pProducer->m_iId * 100000 + i));
		return 0;
	}
}

TEST_F(PumpedLoopTest, ManyProducersOneConsumerLoseNothing)
{
	const int iProducers = 4;
	// The bound equals the total, so no push is ever refused and every value must arrive.
	CPumpedEventLoop loop(ReleaseIntEvent, iProducers * PRODUCED_EACH);
	tProducer producers[iProducers];
	std::vector<Strong<CThreadCB>> threads;
	for (int i = 0; i < iProducers; i++)
	{
		producers[i] = {&loop, i};
		threads.push_back(Strong<CThreadCB>::Adopt(new CThreadCB("Producer", Produce, &producers[i])));
		ASSERT_TRUE(threads.back()->Start());
	}

	std::vector<int> lastSeen(iProducers, -1);
	int iReceived = 0;
	bool bInOrder = true;
	// Consumer loop: Count takes a batch, each value must be its producer's last sequence plus
	// one, and ReleaseEvents frees the batch. An empty batch yields the CPU.
	while (iReceived < iProducers * PRODUCED_EACH)
	{
		size_t count = loop.Count();
		for (size_t i = 0; i < count; i++)
		{
			int iValue = EventValue(loop, i);
			int& iLast = lastSeen[iValue / 100000];
			if (iValue % 100000 != iLast + 1)
				bInOrder = false;
			iLast = iValue % 100000;
			iReceived++;
		}
		loop.ReleaseEvents();
		if (count == 0)
			sched_yield();
	}
	for (auto& pThread : threads)
		EXPECT_TRUE(pThread->Join());

	EXPECT_TRUE(bInOrder);
	EXPECT_EQ(iReceived, iProducers * PRODUCED_EACH);
	EXPECT_EQ(loop.Count(), 0u);
	EXPECT_EQ(TakeReleased().size(), size_t(iProducers * PRODUCED_EACH));
}

// ---- Frame timer

TEST(TimingFrameTimer, StartsWithTheServerDefaults)
{
	// Start counter 0 and frequency 1000000 make the Process counters below microseconds.
	TimeManager timer(0, 1000000);
	EXPECT_DOUBLE_EQ(timer.GetTick(), 1.0 / 60.0);
	EXPECT_DOUBLE_EQ(timer.GetLargestDelta(), 0.0625);
	EXPECT_DOUBLE_EQ(timer.GetTimeScale(), 1.0);
	EXPECT_DOUBLE_EQ(timer.GetAccumulator(), 0.0);
	EXPECT_EQ(timer.GetSteps(), 0u);
}

TEST(TimingFrameTimer, ClampsAndCarriesTheRemainder)
{
	struct tFrame
	{
		uint64 m_uiCounter; // microseconds since the timer was made
		double m_dDelta;
		uint32 m_uiSteps;
		double m_dCarried;
	};
	struct tCase
	{
		const char* m_szName;
		std::vector<tFrame> m_Frames;
	};
	// Worked example: a 0.5 s stall is cut to 0.0625, three ticks (0.05) run and 0.0125 carries
	// over. A counter that goes back from 100000 to 50000 gives a delta of 0, and the next frame
	// measures 0.01 from 50000. That leaves 0.0125+0.01 = 0.0225 accumulated, one step, and
	// 0.0725-4/60 carried.
	const double tick = 1.0 / 60.0;
	const tCase cases[] = {
		{"half-second stall counts as the largest delta", {{500000, 0.0625, 3, 0.0625 - 3 * tick}}},
		{"two short frames", {{10000, 0.01, 0, 0.01}, {20000, 0.01, 1, 0.02 - tick}}},
		{"two and a bit ticks", {{40000, 0.04, 2, 0.04 - 2 * tick}}},
		{"no time passed", {{0, 0.0, 0, 0.0}}},
		{"clock set back gives an empty frame",
			{{100000, 0.0625, 3, 0.0625 - 3 * tick}, {50000, 0.0, 0, 0.0625 - 3 * tick},
			 {60000, 0.01, 1, 0.0725 - 4 * tick}}},
	};
	for (const tCase& c : cases)
	{
		SCOPED_TRACE(c.m_szName);
		TimeManager timer(0, 1000000);
		for (const tFrame& frame : c.m_Frames)
		{
			timer.Process(frame.m_uiCounter);
			EXPECT_NEAR(timer.GetFrameDelta(), frame.m_dDelta, 1e-12);
			EXPECT_EQ(timer.GetSteps(), frame.m_uiSteps);
			EXPECT_NEAR(timer.GetAccumulator(), frame.m_dCarried, 1e-12);

			FrameTimeInfo info = timer.GetFrameTimeInfo();
			EXPECT_DOUBLE_EQ(info.GetTimeStep(), timer.GetFrameDelta());
			EXPECT_EQ(info.GetSteps(), timer.GetSteps());
			EXPECT_DOUBLE_EQ(info.GetTick(), tick);
		}
	}
}

TEST(TimingFrameTimer, InitialiseTakesOnlyUsableValues)
{
	struct tCase
	{
		double m_dTick;
		double m_dLargest;
		bool m_bAccepted;
	};
	// Rejected inputs are a zero or negative tick, a zero largest delta, a NaN tick and an
	// infinite largest delta. A rejected call leaves the defaults of 1/60 and 0.0625.
	const tCase cases[] = {
		{0.0, 0.0625, false},
		{-1.0 / 60.0, 0.0625, false},
		{1.0 / 60.0, 0.0, false},
		{NAN, 0.0625, false},
		{1.0 / 60.0, INFINITY, false},
		{1.0 / 30.0, 0.25, true},
	};
	for (const tCase& c : cases)
	{
		SCOPED_TRACE(testing::Message() << c.m_dTick << " / " << c.m_dLargest);
		// Frequency 1000 makes the counter milliseconds, so Process(210) is 0.21 s. When accepted,
		// the delta is min(0.21, 0.25) = 0.21 with floor(0.21*30) = 6 steps; under the defaults it
		// is 0.0625 with 3 steps.
		TimeManager timer(0, 1000);
		EXPECT_EQ(timer.Initialise(c.m_dTick, c.m_dLargest), c.m_bAccepted);
		double expectedTick = c.m_bAccepted ? c.m_dTick : 1.0 / 60.0;
		double expectedLargest = c.m_bAccepted ? c.m_dLargest : 0.0625;
		EXPECT_DOUBLE_EQ(timer.GetTick(), expectedTick);
		EXPECT_DOUBLE_EQ(timer.GetLargestDelta(), expectedLargest);

		// A 0.21 s frame on a millisecond clock runs with whatever is in place.
		timer.Process(210);
		double expectedDelta = std::min(0.21, expectedLargest);
		EXPECT_NEAR(timer.GetFrameDelta(), expectedDelta, 1e-12);
		EXPECT_EQ(timer.GetSteps(), (uint32)std::floor(expectedDelta / expectedTick));
	}
}

TEST(TimingFrameTimer, RealClockFramesStayWithinTheClamp)
{
	// Uses the real clock. Each frame must stay within [0, 0.0625], and after stepping the
	// accumulator must hold less than one tick.
	TimeManager timer;
	for (int i = 0; i < 3; i++)
	{
		timer.Process();
		EXPECT_GE(timer.GetFrameDelta(), 0.0);
		EXPECT_LE(timer.GetFrameDelta(), 0.0625);
		EXPECT_LT(timer.GetAccumulator(), timer.GetTick());
	}
}

// ---- Process clock and shared objects

TEST(TimingClock, CounterIsMonotonicAndDelayWaitsAtLeastAsAsked)
{
	OS::Initialise();
	OS::Initialise(); // once per process; a second call changes nothing
	uint64 frequency = OS::GetPerformanceFrequency();
	// The frequency is 1000000000 when the raw monotonic clock is in use, and 1000000 otherwise.
	EXPECT_EQ(frequency, OS::IsRawMonotonic() ? 1000000000ULL : 1000000ULL);

	if (OS::IsRawMonotonic())
	{
		uint64 previous = OS::GetPerformanceCounter();
		for (int i = 0; i < 1000; i++)
		{
			uint64 now = OS::GetPerformanceCounter();
			ASSERT_GE(now, previous);
			previous = now;
		}
	}

	// Delay(20) must advance the tick count by at least 20, and the counter by at least
	// frequency/50, which is 1/50 s or 20 ms.
	uint32 before = OS::GetTicks();
	uint64 counterBefore = OS::GetPerformanceCounter();
	OS::Delay(20);
	uint64 counterAfter = OS::GetPerformanceCounter();
	uint32 after = OS::GetTicks();
	EXPECT_GE(after - before, 20u);
	EXPECT_GE(counterAfter - counterBefore, frequency / 50);
}

TEST(TimingSharedObject, FindsSymbolsPlainOrWithLeadingUnderscore)
{
	// libc.so.6 is glibc's shared object name on Linux.
	void* pLibrary = OS::LoadObject("libc.so.6");
	ASSERT_NE(pLibrary, nullptr);

	struct tCase
	{
		const char* m_szAsked;
		const char* m_szExported; // null when nothing should be found
	};
	const tCase cases[] = {
		{"puts", "puts"},
		{"IO_putc", "_IO_putc"}, // exported only with the underscore
		{"no_such_function_anywhere", nullptr},
	};
	for (const tCase& c : cases)
	{
		SCOPED_TRACE(c.m_szAsked);
		// The expected address comes from dlsym on the name as exported.
		void* pExpected = c.m_szExported ? dlsym(pLibrary, c.m_szExported) : nullptr;
		if (c.m_szExported)
		{
			ASSERT_NE(pExpected, nullptr);
		}
		EXPECT_EQ(OS::LoadFunction(pLibrary, c.m_szAsked), pExpected);
	}
	EXPECT_EQ(OS::LoadFunction(pLibrary, nullptr), nullptr);
	EXPECT_EQ(OS::LoadFunction(nullptr, "puts"), nullptr);
	OS::UnloadObject(pLibrary);

	EXPECT_EQ(OS::LoadObject("/nonexistent/libnothing.so"), nullptr);
	EXPECT_EQ(OS::LoadObject(nullptr), nullptr);
	OS::UnloadObject(nullptr);
}

// ---- Stop signals: SIGINT and SIGTERM

namespace
{
	// Saves the SIGINT and SIGTERM actions before each test and restores them after, so a hook one
	// test installs does not reach the next.
	class InterruptTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			sigaction(SIGINT, nullptr, &m_SavedInterrupt);
			sigaction(SIGTERM, nullptr, &m_SavedTerminate);
		}
		void TearDown() override
		{
			sigaction(SIGINT, &m_SavedInterrupt, nullptr);
			sigaction(SIGTERM, &m_SavedTerminate, nullptr);
		}
		struct sigaction m_SavedInterrupt;
		struct sigaction m_SavedTerminate;
	};
}

TEST_F(InterruptTest, TheFirstInterruptIsSeenOnce)
{
	ASSERT_TRUE(InstallInterruptHook());
	EXPECT_FALSE(ConsumeInterrupt()); // nothing yet

	raise(SIGINT);
	// One raise yields one true result; the flag is then consumed.
	EXPECT_TRUE(ConsumeInterrupt());
	EXPECT_FALSE(ConsumeInterrupt());

	struct sigaction current;
	sigaction(SIGINT, nullptr, &current);
	// The hook leaves a real handler installed, neither the default action nor ignore.
	EXPECT_NE(current.sa_handler, SIG_DFL);
	EXPECT_NE(current.sa_handler, SIG_IGN);
}

TEST_F(InterruptTest, TheSecondInterruptEndsTheProcessAtOnce)
{
	// Whether or not the main loop saw the first: a loop stuck in a script
	// never looks, and one that saw it may hang in its shut-down.
	for (bool bSeen : { false, true })
	{
		SCOPED_TRACE(bSeen ? "first seen" : "first not seen");
		// Each block runs in a child process. _exit(0) is reached only if the second SIGINT failed
		// to end the process, and the status check then fails. The expected line must appear on
		// stderr.
		EXPECT_EXIT(
			{
				InstallInterruptHook();
				raise(SIGINT);
				if (bSeen)
					ConsumeInterrupt();
				raise(SIGINT);
				_exit(0);
			},
			::testing::ExitedWithCode(INTERRUPTED_EXIT_CODE), "Interrupted again: ending now.");
	}
	// 130 is 128 plus SIGINT's number 2.
	EXPECT_EQ(130, INTERRUPTED_EXIT_CODE);
}

// SIGTERM (service managers, container runtimes) asks for the same graceful
// stop as SIGINT, once; a second stop signal of either kind ends the process
// with its own status.
TEST_F(InterruptTest, TerminateStopsLikeInterrupt)
{
	ASSERT_TRUE(InstallInterruptHook());
	raise(SIGTERM);
	EXPECT_TRUE(ConsumeInterrupt());
	EXPECT_FALSE(ConsumeInterrupt());

	// The exit status and line follow the second signal: a second SIGTERM gives 128+SIGTERM, a
	// second SIGINT gives 130. The kind of the first signal does not matter.
	const struct { int m_iFirst; int m_iSecond; int m_iStatus; const char* m_szLine; } cases[] = {
		{ SIGTERM, SIGTERM, 128 + SIGTERM, "Terminated again: ending now." },
		{ SIGINT, SIGTERM, 128 + SIGTERM, "Terminated again: ending now." },
		{ SIGTERM, SIGINT, INTERRUPTED_EXIT_CODE, "Interrupted again: ending now." },
	};
	for (const auto& c : cases)
	{
		EXPECT_EXIT(
			{
				InstallInterruptHook();
				raise(c.m_iFirst);
				raise(c.m_iSecond);
				_exit(0);
			},
			::testing::ExitedWithCode(c.m_iStatus), c.m_szLine);
	}
}

TEST_F(InterruptTest, PollSignalsTheShutdownEventOnce)
{
	ASSERT_TRUE(InstallInterruptHook());
	Signalable shutdown;
	// With no pending interrupt, PollInterrupt returns false and leaves the event untouched. With
	// one, it signals the event and returns true, consuming the interrupt, so the next poll is
	// false. A null event gives false.
	EXPECT_FALSE(PollInterrupt(&shutdown));
	EXPECT_FALSE(shutdown.IsSignalled());

	raise(SIGINT);
	EXPECT_TRUE(PollInterrupt(&shutdown));
	EXPECT_TRUE(shutdown.IsSignalled());

	shutdown.Reset();
	EXPECT_FALSE(PollInterrupt(&shutdown));
	EXPECT_FALSE(shutdown.IsSignalled());
	EXPECT_FALSE(PollInterrupt(nullptr));
}
