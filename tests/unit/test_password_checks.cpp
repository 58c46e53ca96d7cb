// Password checks off the main thread: the per-address failure throttle, the
// queue in which addresses take turns, the checker with its thread, and the
// admission that waits for a join password's check and goes on afterwards.
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>
#include <pthread.h>
#include <unistd.h>
#include "CheckQueue.h"
#include "FailureThrottle.h"
#include "PasswordChecks.h"
#include "PasswordWaits.h"
#include "GameServerTest.h"
#include "Waits.h"

using namespace Tavrin3D;
using TestSupport::WaitUntil;

namespace
{
	const uint64_t T0 = 1000000;

	tCheckRequest Request(uint64_t ticket, const std::string& address)
	{
		tCheckRequest request;
		request.m_uiTicket = ticket;
		request.m_strAddress = address;
		return request;
	}

	// Holds every check until opened; records the passwords in the order they
	// were checked. "right" is the right password.
	class CGate
	{
	public:
		CPasswordChecks::Verifier Verifier()
		{
			return [this](const TChar* szPassword, const CSecurePassword&)
			{
				std::unique_lock<std::mutex> lock(m_Mutex);
				m_Checked.push_back(szPassword);
				m_Changed.notify_all();
				m_Changed.wait(lock, [this] { return m_bOpen; });
				return std::string(szPassword) == "right";
			};
		}

		void Open()
		{
			std::lock_guard<std::mutex> lock(m_Mutex);
			m_bOpen = true;
			m_Changed.notify_all();
		}

		// True once `count` checks have started.
		bool WaitForChecks(size_t count)
		{
			std::unique_lock<std::mutex> lock(m_Mutex);
			return m_Changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_Checked.size() >= count; });
		}

		std::vector<std::string> GetChecked()
		{
			std::lock_guard<std::mutex> lock(m_Mutex);
			return m_Checked;
		}

	private:
		std::mutex m_Mutex;
		std::condition_variable m_Changed;
		std::vector<std::string> m_Checked;
		bool m_bOpen = false;
	};

	// Takes answers until `count` have come (or a generous deadline passed).
	std::vector<CPasswordChecks::tResult> WaitForResults(CPasswordChecks& checks, size_t count)
	{
		std::vector<CPasswordChecks::tResult> results;
		WaitUntil([&] { checks.TakeResults(results); return results.size() >= count; }, [] { usleep(1000); }, 30.0);
		return results;
	}

	// A checker whose checks wait at a gate; the gate opens before the checker
	// goes, which waits for its running check.
	struct GatedChecks : ::testing::Test
	{
		// One checker thread, so that the order of the checks is the order of their turns.
		GatedChecks() : m_pChecks(new CPasswordChecks("TestChecks", m_Gate.Verifier(), CCheckQueue::DEFAULT_CAPACITY, 1)) {}
		~GatedChecks() override
		{
			m_Gate.Open();
			m_pChecks.reset();
		}

		// A fresh checker whose queue holds `capacity` checks.
		void Rebuild(size_t capacity)
		{
			m_pChecks.reset(new CPasswordChecks("TestChecks", m_Gate.Verifier(), capacity, 1));
		}

		CGate m_Gate;
		CSecurePassword m_Stored;
		std::unique_ptr<CPasswordChecks> m_pChecks;
	};
}

// ---- The failure throttle

TEST(FailureThrottle, FailuresLimitOnlyTheirOwnAddress)
{
	CFailureThrottle throttle;
	const uint32_t limit = throttle.GetLimit();
	for (uint32_t i = 0; i < limit; i++)
	{
		EXPECT_TRUE(throttle.Allows("10.0.0.1", T0));
		throttle.RecordFailure("10.0.0.1", T0);
	}
	EXPECT_EQ(limit, throttle.GetPenalty("10.0.0.1", T0));
	EXPECT_FALSE(throttle.Allows("10.0.0.1", T0));
	// Another address is not touched by it.
	EXPECT_EQ(0u, throttle.GetPenalty("10.0.0.2", T0));
	EXPECT_TRUE(throttle.Allows("10.0.0.2", T0));
	EXPECT_EQ(1u, throttle.GetSize());
}

TEST(FailureThrottle, PenaltyWearsOffOnePeriodAtATime)
{
	const uint32_t limit = 5, forgive = 10000;
	CFailureThrottle throttle(limit, forgive);
	// More failures than the limit (checks that were pending when it was
	// reached) do not make the wait longer than the limit's.
	for (uint32_t i = 0; i < limit + 3; i++)
		throttle.RecordFailure("10.0.0.1", T0);
	EXPECT_FALSE(throttle.Allows("10.0.0.1", T0 + forgive - 1));
	// One period later one more check may run; when it fails too, the
	// address waits a whole period again.
	EXPECT_TRUE(throttle.Allows("10.0.0.1", T0 + forgive));
	throttle.RecordFailure("10.0.0.1", T0 + forgive);
	EXPECT_FALSE(throttle.Allows("10.0.0.1", T0 + 2 * forgive - 1));
	EXPECT_TRUE(throttle.Allows("10.0.0.1", T0 + 2 * forgive));
	// Left alone, it wears off completely.
	EXPECT_EQ(0u, throttle.GetPenalty("10.0.0.1", T0 + (limit + 1) * forgive));
}

TEST(FailureThrottle, TableIsBoundedAndKeepsTheHeaviestPenalties)
{
	const uint32_t limit = 5, forgive = 10000;
	CFailureThrottle throttle(limit, forgive, 4);
	for (uint32_t i = 0; i < limit; i++)
		throttle.RecordFailure("10.0.0.1", T0);
	// A flood of addresses that fail once each, as many as an attacker likes:
	// the table stays at its size and the locked-out address stays locked out.
	for (int i = 0; i < 1000; i++)
	{
		throttle.RecordFailure("172.16." + std::to_string(i / 250) + "." + std::to_string(i % 250), T0 + (uint64_t)i);
		ASSERT_LE(throttle.GetSize(), 4u);
	}
	EXPECT_EQ(limit, throttle.GetPenalty("10.0.0.1", T0 + 1000));
	// Penalties that have worn off make room before any other gives way.
	throttle.RecordFailure("10.0.0.2", T0 + 2 * forgive);
	throttle.RecordFailure("10.0.0.3", T0 + 2 * forgive);
	EXPECT_EQ(1u, throttle.GetPenalty("10.0.0.2", T0 + 2 * forgive));
	EXPECT_EQ(1u, throttle.GetPenalty("10.0.0.3", T0 + 2 * forgive));
	EXPECT_EQ(3u, throttle.GetPenalty("10.0.0.1", T0 + 2 * forgive));
}

// An address that has failed is known as one for long after its penalty has
// worn off; one that never failed stands first.
TEST(FailureThrottle, FailedAddressesAreRememberedAfterTheirPenalty)
{
	const uint32_t limit = 5, forgive = 10000, memory = 100000;
	CFailureThrottle throttle(limit, forgive, 16, memory);
	EXPECT_EQ(0u, throttle.GetRank("10.0.0.1", T0));
	throttle.RecordFailure("10.0.0.1", T0);
	throttle.RecordFailure("10.0.0.2", T0);
	throttle.RecordFailure("10.0.0.2", T0);
	EXPECT_EQ(2u, throttle.GetRank("10.0.0.1", T0));
	EXPECT_EQ(3u, throttle.GetRank("10.0.0.2", T0));
	// The penalty has worn off, the failure is still known.
	EXPECT_EQ(0u, throttle.GetPenalty("10.0.0.1", T0 + 2 * forgive));
	EXPECT_EQ(1u, throttle.GetRank("10.0.0.1", T0 + 2 * forgive));
	EXPECT_EQ(0u, throttle.GetRank("10.0.0.1", T0 + memory));
	// Forgotten addresses make room before remembered ones.
	CFailureThrottle small(limit, forgive, 2, memory);
	small.RecordFailure("10.0.0.1", T0);
	small.RecordFailure("10.0.0.2", T0 + memory / 2);
	small.RecordFailure("10.0.0.3", T0 + memory + 1);
	EXPECT_EQ(0u, small.GetRank("10.0.0.1", T0 + memory + 1));
	EXPECT_EQ(1u, small.GetRank("10.0.0.2", T0 + memory + 1));
	EXPECT_EQ(2u, small.GetRank("10.0.0.3", T0 + memory + 1));
}

// ---- The queue

TEST(CheckQueue, AddressesTakeTurnsWithOneCheckRunningEach)
{
	CCheckQueue queue;
	uint64_t evicted = 0;
	for (uint64_t i = 1; i <= 4; i++)
		ASSERT_TRUE(queue.Push(Request(i, "A"), &evicted));
	ASSERT_TRUE(queue.Push(Request(5, "B"), &evicted));
	ASSERT_TRUE(queue.Push(Request(6, "C"), &evicted));
	EXPECT_EQ(4u, queue.GetCount("A"));

	// While A's first check runs, A waits; B and C go, the one that came
	// last before the one that has waited longest.
	tCheckRequest request;
	std::vector<uint64_t> order;
	ASSERT_TRUE(queue.Pop(request));
	order.push_back(request.m_uiTicket);
	ASSERT_TRUE(queue.Pop(request));
	order.push_back(request.m_uiTicket);
	ASSERT_TRUE(queue.Pop(request));
	order.push_back(request.m_uiTicket);
	EXPECT_FALSE(queue.Pop(request));
	EXPECT_EQ((std::vector<uint64_t>{ 1, 6, 5 }), order);
	EXPECT_EQ(4u, queue.GetCount("A"));

	// A late newcomer gets its turn before A's second check.
	queue.Done("B");
	queue.Done("A");
	ASSERT_TRUE(queue.Push(Request(7, "D"), &evicted));
	queue.Done("C");
	order.clear();
	while (queue.Pop(request))
	{
		order.push_back(request.m_uiTicket);
		queue.Done(request.m_strAddress);
	}
	EXPECT_EQ((std::vector<uint64_t>{ 2, 7, 3, 4 }), order);
	EXPECT_EQ(0u, queue.GetWaiting());
	EXPECT_EQ(0u, queue.GetCount("A"));
}

TEST(CheckQueue, FullQueueTakesRoomFromTheFullestAddress)
{
	CCheckQueue queue(4);
	uint64_t evicted = 0;
	for (uint64_t i = 1; i <= 4; i++)
		ASSERT_TRUE(queue.Push(Request(i, "A"), &evicted));
	EXPECT_EQ(0u, evicted);
	// B gets A's newest places while A keeps more than B would have.
	EXPECT_TRUE(queue.Push(Request(5, "B"), &evicted));
	EXPECT_EQ(4u, evicted);
	EXPECT_TRUE(queue.Push(Request(6, "B"), &evicted));
	EXPECT_EQ(3u, evicted);
	// Even shares: nobody gives way, the newcomer is turned away.
	EXPECT_FALSE(queue.Push(Request(7, "B"), &evicted));
	EXPECT_EQ(0u, evicted);
	// A third address takes the newest place of the one of the two that came first.
	EXPECT_TRUE(queue.Push(Request(8, "C"), &evicted));
	EXPECT_EQ(2u, evicted);
	EXPECT_EQ(4u, queue.GetWaiting());
	EXPECT_FALSE(queue.Remove(4));
	EXPECT_FALSE(queue.Remove(7));
	EXPECT_FALSE(queue.Remove(evicted));

	tCheckRequest request;
	std::vector<uint64_t> order;
	while (queue.Pop(request))
	{
		order.push_back(request.m_uiTicket);
		queue.Done(request.m_strAddress);
	}
	EXPECT_EQ((std::vector<uint64_t>{ 1, 8, 5, 6 }), order);
}

// Addresses that have never failed are checked before those that have, and
// those that failed least before the others; among equals the one that came
// last and the one that has waited longest take turns about.
TEST(CheckQueue, NeverFailedFirstThenNewestAndLongestWaitingInTurn)
{
	std::unordered_map<std::string, uint32_t> ranks = { { "F1", 2 }, { "F2", 4 } };
	CCheckQueue::Rank rank = [&](const TString& address) { return ranks.count(address) ? ranks[address] : 0u; };
	CCheckQueue queue;
	uint64_t evicted = 0;
	ASSERT_TRUE(queue.Push(Request(1, "F2"), &evicted, rank));
	ASSERT_TRUE(queue.Push(Request(2, "F1"), &evicted, rank));
	for (uint64_t i = 3; i <= 7; i++)
		ASSERT_TRUE(queue.Push(Request(i, "N" + std::to_string(i)), &evicted, rank));
	tCheckRequest request;
	std::vector<uint64_t> order;
	while (queue.Pop(request, rank))
	{
		order.push_back(request.m_uiTicket);
		queue.Done(request.m_strAddress);
	}
	EXPECT_EQ((std::vector<uint64_t>{ 3, 7, 4, 6, 5, 2, 1 }), order);
}

// A full queue makes room for a newcomer from an address that has failed
// less: a waiting check of the address that has failed most gives way, and
// nothing gives way to an address that has failed more than every other.
TEST(CheckQueue, FullQueueMakesRoomAtTheExpenseOfFailedAddresses)
{
	std::unordered_map<std::string, uint32_t> ranks = { { "F", 3 }, { "G", 6 } };
	CCheckQueue::Rank rank = [&](const TString& address) { return ranks.count(address) ? ranks[address] : 0u; };
	CCheckQueue queue(3);
	uint64_t evicted = 0;
	ASSERT_TRUE(queue.Push(Request(1, "A"), &evicted, rank));
	ASSERT_TRUE(queue.Push(Request(2, "F"), &evicted, rank));
	ASSERT_TRUE(queue.Push(Request(3, "B"), &evicted, rank));
	// A newcomer that never failed takes the failed address's place.
	EXPECT_TRUE(queue.Push(Request(4, "C"), &evicted, rank));
	EXPECT_EQ(2u, evicted);
	// Among addresses that never failed, each with one waiting, the one that
	// came first gives way.
	EXPECT_TRUE(queue.Push(Request(5, "D"), &evicted, rank));
	EXPECT_EQ(1u, evicted);
	// An address that failed more than all waiting is turned away.
	EXPECT_FALSE(queue.Push(Request(6, "G"), &evicted, rank));
	EXPECT_EQ(0u, evicted);
	EXPECT_EQ(3u, queue.GetWaiting());
}

TEST(CheckQueue, AnAddressHoldsOnlyItsShare)
{
	CCheckQueue queue(100, 3);
	uint64_t evicted = 0;
	for (uint64_t i = 1; i <= 3; i++)
		ASSERT_TRUE(queue.Push(Request(i, "A"), &evicted));
	EXPECT_FALSE(queue.Push(Request(4, "A"), &evicted));
	EXPECT_TRUE(queue.Push(Request(5, "B"), &evicted));
	// The running check counts until it is done.
	tCheckRequest request;
	ASSERT_TRUE(queue.Pop(request));
	EXPECT_FALSE(queue.Push(Request(6, "A"), &evicted));
	queue.Done("A");
	EXPECT_TRUE(queue.Push(Request(7, "A"), &evicted));
	EXPECT_EQ(0u, evicted);
}

TEST(CheckQueue, OnlyWaitingRequestsCanBeRemoved)
{
	CCheckQueue queue;
	uint64_t evicted = 0;
	ASSERT_TRUE(queue.Push(Request(1, "A"), &evicted));
	ASSERT_TRUE(queue.Push(Request(2, "A"), &evicted));
	ASSERT_TRUE(queue.Push(Request(3, "B"), &evicted));
	tCheckRequest request;
	ASSERT_TRUE(queue.Pop(request));
	EXPECT_EQ(1u, request.m_uiTicket);
	EXPECT_FALSE(queue.Remove(1));    // running
	EXPECT_TRUE(queue.Remove(2));
	EXPECT_TRUE(queue.Remove(3));
	EXPECT_FALSE(queue.Remove(3));
	EXPECT_EQ(0u, queue.GetCount("B"));
	EXPECT_EQ(1u, queue.GetCount("A"));
	EXPECT_FALSE(queue.Pop(request));
	queue.Done("A");
	EXPECT_EQ(0u, queue.GetCount("A"));
	EXPECT_EQ(0u, queue.GetWaiting());
}

// ---- The checker

TEST(PasswordChecks, BcryptRunsOnTheCheckerThread)
{
	CSecurePassword stored;
	ASSERT_TRUE(stored.SetPassword("right"));
	std::mutex mutex;
	std::vector<pthread_t> threads;
	CPasswordChecks checks("TestChecks", [&](const TChar* szPassword, const CSecurePassword& password)
	{
		{
			std::lock_guard<std::mutex> lock(mutex);
			threads.push_back(pthread_self());
		}
		return password.Verify(szPassword);
	});
	uint64_t right = checks.Submit("10.0.0.1", "right", stored);
	uint64_t wrong = checks.Submit("10.0.0.2", "wrong", stored);
	ASSERT_NE(0u, right);
	ASSERT_NE(0u, wrong);
	std::vector<CPasswordChecks::tResult> results = WaitForResults(checks, 2);
	ASSERT_EQ(2u, results.size());
	// Two checker threads may answer in either order.
	if (results[0].m_uiTicket != right)
		std::swap(results[0], results[1]);
	EXPECT_EQ(right, results[0].m_uiTicket);
	EXPECT_EQ(CPasswordChecks::CHECK_ACCEPTED, results[0].m_eOutcome);
	EXPECT_EQ(wrong, results[1].m_uiTicket);
	EXPECT_EQ(CPasswordChecks::CHECK_REFUSED, results[1].m_eOutcome);
	std::lock_guard<std::mutex> lock(mutex);
	ASSERT_EQ(2u, threads.size());
	for (pthread_t thread : threads)
		EXPECT_FALSE(pthread_equal(thread, pthread_self()));
	EXPECT_EQ(0u, checks.GetOutstanding());
}

TEST_F(GatedChecks, AFloodFromOneAddressDelaysAnotherByOneCheckAtMost)
{
	// The flood queues as much as one address may; beyond it, nothing.
	std::vector<uint64_t> flood;
	for (int i = 0; i < 40; i++)
		flood.push_back(m_pChecks->Submit("10.0.0.66", "flood" + std::to_string(i), m_Stored));
	ASSERT_TRUE(m_Gate.WaitForChecks(1));
	size_t queued = std::count_if(flood.begin(), flood.end(), [](uint64_t ticket) { return ticket != 0; });
	EXPECT_EQ((size_t)CCheckQueue::DEFAULT_PER_ADDRESS, queued);
	uint64_t other = m_pChecks->Submit("10.0.0.1", "right", m_Stored);
	uint64_t third = m_pChecks->Submit("10.0.0.2", "wrong", m_Stored);
	ASSERT_NE(0u, other);
	ASSERT_NE(0u, third);
	m_Gate.Open();
	std::vector<CPasswordChecks::tResult> results = WaitForResults(*m_pChecks, queued + 2);
	ASSERT_EQ(queued + 2, results.size());
	// The others' checks come right after the flood's first; of the flood,
	// only as many are checked as its address may fail, the rest are refused
	// unchecked.
	const uint32_t limit = m_pChecks->GetLimit();
	std::vector<std::string> checked = m_Gate.GetChecked();
	ASSERT_EQ(limit + 2, checked.size());
	EXPECT_EQ("flood0", checked[0]);
	EXPECT_EQ("right", checked[1]);
	EXPECT_EQ("wrong", checked[2]);
	EXPECT_EQ("flood1", checked[3]);
	EXPECT_EQ(other, results[1].m_uiTicket);
	EXPECT_EQ(CPasswordChecks::CHECK_ACCEPTED, results[1].m_eOutcome);
	size_t throttled = std::count_if(results.begin(), results.end(),
		[](const CPasswordChecks::tResult& result) { return result.m_eOutcome == CPasswordChecks::CHECK_THROTTLED; });
	EXPECT_EQ(queued - limit, throttled);
}

// Wrong guesses from a crowd of addresses that have never failed are all
// waiting when the right password comes from one more: it is checked after
// about one of them, and the crowd's next guesses wait behind newcomers.
TEST_F(GatedChecks, ANewcomerWaitsAboutOneCheckBehindACrowd)
{
	std::vector<uint64_t> crowd;
	for (int i = 0; i < 40; i++)
		crowd.push_back(m_pChecks->Submit("10.1.0." + std::to_string(i), "crowd" + std::to_string(i), m_Stored));
	ASSERT_TRUE(m_Gate.WaitForChecks(1));
	uint64_t right = m_pChecks->Submit("10.0.0.1", "right", m_Stored);
	ASSERT_NE(0u, right);
	m_Gate.Open();
	std::vector<CPasswordChecks::tResult> results = WaitForResults(*m_pChecks, crowd.size() + 1);
	ASSERT_EQ(crowd.size() + 1, results.size());
	std::vector<std::string> checked = m_Gate.GetChecked();
	size_t position = std::find(checked.begin(), checked.end(), "right") - checked.begin();
	EXPECT_LE(position, 2u);
}

// Checks run on several threads at once, as many as the checker may have.
TEST(PasswordChecks, ChecksRunOnAsManyThreadsAsAllowed)
{
	CGate gate;
	CSecurePassword stored;
	CPasswordChecks checks("TestChecks", gate.Verifier(), CCheckQueue::DEFAULT_CAPACITY, 3);
	for (int i = 0; i < 6; i++)
		ASSERT_NE(0u, checks.Submit("10.0.0." + std::to_string(i), "wrong", stored));
	EXPECT_TRUE(gate.WaitForChecks(3));
	usleep(100000);
	EXPECT_EQ(3u, gate.GetChecked().size());
	EXPECT_EQ(3u, checks.GetWorkers());
	gate.Open();
	EXPECT_EQ(6u, WaitForResults(checks, 6).size());
	EXPECT_LE(CPasswordChecks::GetDefaultWorkers(), (size_t)CPasswordChecks::MAX_WORKERS);
	EXPECT_GE(CPasswordChecks::GetDefaultWorkers(), 1u);
}

TEST(PasswordChecks, OnlyFailedChecksCountAndOnlyAgainstTheirAddress)
{
	CSecurePassword stored;
	CPasswordChecks checks("TestChecks", [](const TChar* szPassword, const CSecurePassword&) { return std::string(szPassword) == "right"; });
	// Right passwords from one address, far more than the limit, one after another.
	for (int i = 0; i < 20; i++)
	{
		uint64_t ticket = checks.Submit("10.0.0.1", "right", stored);
		ASSERT_NE(0u, ticket) << i;
		std::vector<CPasswordChecks::tResult> results = WaitForResults(checks, 1);
		ASSERT_EQ(1u, results.size());
		EXPECT_EQ(CPasswordChecks::CHECK_ACCEPTED, results[0].m_eOutcome);
	}
	// And several at once.
	std::vector<uint64_t> tickets;
	for (int i = 0; i < 10; i++)
		tickets.push_back(checks.Submit("10.0.0.1", "right", stored));
	for (uint64_t ticket : tickets)
		ASSERT_NE(0u, ticket);
	std::vector<CPasswordChecks::tResult> together = WaitForResults(checks, tickets.size());
	ASSERT_EQ(tickets.size(), together.size());
	for (const CPasswordChecks::tResult& result : together)
		EXPECT_EQ(CPasswordChecks::CHECK_ACCEPTED, result.m_eOutcome);
	EXPECT_EQ(0u, checks.GetPenalty("10.0.0.1"));
	// Wrong ones from another address lock that address out, and only it.
	const uint32_t limit = checks.GetLimit();
	for (uint32_t i = 0; i < limit; i++)
		ASSERT_NE(0u, checks.Submit("10.0.0.2", "wrong", stored));
	EXPECT_EQ(limit, WaitForResults(checks, limit).size());
	EXPECT_EQ(0u, checks.Submit("10.0.0.2", "right", stored));
	EXPECT_NE(0u, checks.Submit("10.0.0.1", "right", stored));
	EXPECT_NE(0u, checks.Submit("10.0.0.3", "right", stored));
	EXPECT_EQ(2u, WaitForResults(checks, 2).size());
}

TEST_F(GatedChecks, AnswersForRequestersThatWentAreDropped)
{
	uint64_t running = m_pChecks->Submit("10.0.0.1", "wrong", m_Stored);
	ASSERT_TRUE(m_Gate.WaitForChecks(1));
	uint64_t waiting = m_pChecks->Submit("10.0.0.2", "wrong", m_Stored);
	uint64_t kept = m_pChecks->Submit("10.0.0.3", "right", m_Stored);
	m_pChecks->Cancel(running);
	m_pChecks->Cancel(waiting);
	m_Gate.Open();
	std::vector<CPasswordChecks::tResult> results = WaitForResults(*m_pChecks, 1);
	ASSERT_EQ(1u, results.size());
	EXPECT_EQ(kept, results[0].m_uiTicket);
	// Nothing more comes; the waiting check never ran, the running one's
	// failure counts all the same.
	usleep(20000);
	m_pChecks->TakeResults(results);
	EXPECT_EQ(1u, results.size());
	EXPECT_EQ((std::vector<std::string>{ "wrong", "right" }), m_Gate.GetChecked());
	EXPECT_EQ(1u, m_pChecks->GetPenalty("10.0.0.1"));
	EXPECT_EQ(0u, m_pChecks->GetPenalty("10.0.0.2"));
	EXPECT_EQ(0u, m_pChecks->GetOutstanding());
}

TEST_F(GatedChecks, FullQueueMakesRoomForNewAddresses)
{
	Rebuild(3);
	std::vector<uint64_t> flood;
	flood.push_back(m_pChecks->Submit("10.0.0.66", "flood", m_Stored));
	ASSERT_TRUE(m_Gate.WaitForChecks(1));
	for (int i = 0; i < 3; i++)
		flood.push_back(m_pChecks->Submit("10.0.0.66", "flood", m_Stored));
	for (uint64_t ticket : flood)
		ASSERT_NE(0u, ticket);
	// One running and three waiting: the queue is full. A newcomer takes the
	// place of the flood's newest, whose requester is told it was throttled;
	// once the shares are even, the newcomer is still served, at the expense
	// of the address that came first.
	uint64_t other = m_pChecks->Submit("10.0.0.1", "right", m_Stored);
	ASSERT_NE(0u, other);
	uint64_t another = m_pChecks->Submit("10.0.0.2", "right", m_Stored);
	ASSERT_NE(0u, another);
	uint64_t third = m_pChecks->Submit("10.0.0.3", "right", m_Stored);
	ASSERT_NE(0u, third);
	std::vector<CPasswordChecks::tResult> results;
	m_pChecks->TakeResults(results);
	ASSERT_EQ(3u, results.size());
	for (size_t i = 0; i < 3; i++)
	{
		EXPECT_EQ(flood[3 - i], results[i].m_uiTicket);
		EXPECT_EQ(CPasswordChecks::CHECK_THROTTLED, results[i].m_eOutcome);
	}
	m_Gate.Open();
	// The one that waited longest and the one that came last take turns.
	results = WaitForResults(*m_pChecks, 4);
	ASSERT_EQ(4u, results.size());
	EXPECT_EQ(flood[0], results[0].m_uiTicket);
	EXPECT_EQ(other, results[1].m_uiTicket);
	EXPECT_EQ(third, results[2].m_uiTicket);
	EXPECT_EQ(another, results[3].m_uiTicket);
	EXPECT_EQ(0u, m_pChecks->GetOutstanding());
}

TEST(PasswordChecks, ShutdownWithChecksInFlightWaitsOnlyForTheRunningOnes)
{
	std::atomic<int> checked(0);
	std::unique_ptr<CPasswordChecks> pChecks(new CPasswordChecks("TestChecks", [&](const TChar*, const CSecurePassword&)
	{
		checked++;
		usleep(50000);
		return false;
	}));
	CSecurePassword stored;
	for (int a = 0; a < 20; a++)
		for (int i = 0; i < 5; i++)
			ASSERT_NE(0u, pChecks->Submit("10.0.1." + std::to_string(a), "wrong", stored));
	while (checked.load() == 0)
		usleep(1000);
	size_t workers = pChecks->GetMaxWorkers();
	pChecks.reset();
	EXPECT_LE((size_t)checked.load(), workers);
}

// Without its thread the checker refuses every check rather than run bcrypt
// on the caller's thread, and tries the thread again at most once a second.
TEST(PasswordChecks, WithoutItsThreadChecksAreRefusedAndTheThreadIsRetriedOnceASecond)
{
	std::atomic<int> starts(0);
	std::atomic<bool> bCanStart(false);
	std::atomic<int> checked(0);
	CPasswordChecks checks("TestChecks", [&](const TChar* szPassword, const CSecurePassword&)
	{
		checked++;
		return std::string(szPassword) == "right";
	}, CCheckQueue::DEFAULT_CAPACITY, 1, [&](Thread* pThread)
	{
		starts++;
		return bCanStart.load() && pThread->Start();
	});
	CSecurePassword stored;
	auto start = std::chrono::steady_clock::now();
	for (int i = 0; i < 20; i++)
		EXPECT_EQ(0u, checks.Submit("10.0.0." + std::to_string(i), "right", stored)) << i;
	bool bWithinASecond = std::chrono::steady_clock::now() - start < std::chrono::milliseconds(900);
	if (bWithinASecond)
	{
		EXPECT_EQ(1, starts.load());
	}
	EXPECT_EQ(0, checked.load());
	EXPECT_EQ(0u, checks.GetOutstanding());
	// Refusals for want of a thread count against nobody.
	EXPECT_EQ(0u, checks.GetPenalty("10.0.0.1"));

	// Once the thread can start, the next try a second later starts it.
	bCanStart = true;
	uint64_t ticket = 0;
	WaitUntil([&] { return (ticket = checks.Submit("10.0.0.1", "right", stored)) != 0; }, [] { usleep(10000); }, 30.0);
	ASSERT_NE(0u, ticket);
	std::vector<CPasswordChecks::tResult> results = WaitForResults(checks, 1);
	ASSERT_EQ(1u, results.size());
	EXPECT_EQ(ticket, results[0].m_uiTicket);
	EXPECT_EQ(CPasswordChecks::CHECK_ACCEPTED, results[0].m_eOutcome);
	int startsNow = starts.load();
	EXPECT_NE(0u, checks.Submit("10.0.0.2", "right", stored));
	EXPECT_EQ(startsNow, starts.load());
	EXPECT_EQ(1u, WaitForResults(checks, 1).size());
}

// A requester that asks again while its check runs waits for the new check
// only: the first one's answer neither reaches it nor ends its wait.
TEST(PasswordWaits, ASecondCheckForARequesterReplacesTheFirst)
{
	CPasswordWaits<int, std::string> waits("TestChecks");
	CSecurePassword stored;
	ASSERT_TRUE(stored.SetPassword("right"));
	ASSERT_TRUE(waits.Submit(7, "10.0.0.1", "wrong", stored, "first"));
	ASSERT_TRUE(waits.Submit(7, "10.0.0.1", "right", stored, "second"));
	EXPECT_EQ(1u, waits.GetCount());
	EXPECT_TRUE(waits.IsWaiting(7));
	std::vector<std::string> answers;
	WaitUntil([&] {
		waits.TakeAnswers([&](int requester, std::string& kept, CPasswordChecks::eOutcome outcome) {
			answers.push_back(std::to_string(requester) + " " + kept + " " + std::to_string((int)outcome));
		});
		return !waits.IsWaiting(7);
	}, [] { usleep(1000); }, 30.0);
	EXPECT_EQ((std::vector<std::string>{ "7 second " + std::to_string((int)CPasswordChecks::CHECK_ACCEPTED) }), answers);
	EXPECT_EQ(0u, waits.GetCount());
}

// ---- Admission with a join password

namespace
{
	using GameTest::CGameWorld;
	using NetTest::PeerOf;
	using NetTest::tBytes;

	using GameTest::ConnectBody;

	struct PasswordAdmission : ::testing::Test
	{
		PasswordAdmission()
		{
			m_World.m_Server.GetSettings().SetGame("gta:iii");
			m_World.m_Server.GetSettings().m_Password.SetPassword("right");
		}

		// Passes until no connect waits for its check, or in the join line.
		bool Settle()
		{
			return WaitUntil([&] { return m_World.m_Server.GetPasswordChecksPending() == 0 && m_World.m_Server.GetJoinLineLength() == 0; },
				[&] { usleep(1000); m_World.m_Server.FinishPasswordChecks(); m_World.m_Server.RunJoinLine(); }, 30.0);
		}

		std::vector<tPeerHandle> Accepted() { return m_World.ReceiversOf(2); }

		CGameWorld m_World;
	};
}

TEST_F(PasswordAdmission, AdmissionGoesOnWhenTheCheckHasAnswered)
{
	struct
	{
		const char* m_szPassword;
		uint32_t m_uiCode;   // 0: admitted
	} cases[] = { { "right", 0 }, { "wrong", 4 }, { "", 4 } };
	int slot = 1;
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.m_szPassword);
		m_World.Sent().clear();
		m_World.Disconnected().clear();
		m_World.Receive(slot, 1, ConnectBody(c.m_szPassword, "Player" + std::to_string(slot)));
		// Nothing is decided while the check runs.
		EXPECT_TRUE(m_World.Sent().empty());
		EXPECT_TRUE(m_World.Disconnected().empty());
		ASSERT_TRUE(Settle());
		if (c.m_uiCode == 0)
		{
			EXPECT_EQ(std::vector<tPeerHandle>{ PeerOf(slot) }, Accepted());
			EXPECT_TRUE(m_World.Disconnected().empty());
			ASSERT_NE(nullptr, m_World.m_Server.GetMachineFromPeer(PeerOf(slot)));
			EXPECT_EQ("Player" + std::to_string(slot), m_World.m_Server.GetMachineFromPeer(PeerOf(slot))->GetName());
		}
		else
		{
			EXPECT_TRUE(Accepted().empty());
			ASSERT_EQ(1u, m_World.Disconnected().size());
			EXPECT_EQ(PeerOf(slot), m_World.Disconnected()[0].first);
			EXPECT_EQ(c.m_uiCode, m_World.Disconnected()[0].second);
		}
		slot++;
	}
	EXPECT_EQ(1u, m_World.m_Server.GetClientCount());

	// What follows the fields read is neither kept nor looked at, however long.
	tBytes body = ConnectBody("right", "Trailing");
	body.resize(body.size() + 100000, 0xAB);
	m_World.Receive(slot, 1, body);
	ASSERT_TRUE(Settle());
	ASSERT_NE(nullptr, m_World.m_Server.GetMachineFromPeer(PeerOf(slot)));
	EXPECT_EQ("Trailing", m_World.m_Server.GetMachineFromPeer(PeerOf(slot))->GetName());
}

TEST_F(PasswordAdmission, PeerThatGoesDuringItsCheckIsNeverAdmitted)
{
	// The peer sends the right password and goes; the transport reuses its
	// record for a new connection that asks with another name.
	m_World.Receive(5, 1, ConnectBody("right", "Ghost"));
	m_World.m_Server.OnPlayerDisconnect(PeerOf(5), 0);
	EXPECT_EQ(0u, m_World.m_Server.GetPasswordChecksPending());
	m_World.m_Server.OnPlayerConnect(PeerOf(5));
	m_World.Receive(5, 1, ConnectBody("right", "Second"));
	// A repeated connect packet while the check runs is ignored.
	m_World.Receive(5, 1, ConnectBody("right", "Third"));
	// Another address's check comes after the gone peer's on the one checker
	// thread: once it is answered, the gone peer's answer has come too.
	m_World.Receive(6, 1, ConnectBody("right", "Other"));
	ASSERT_TRUE(Settle());
	std::vector<tPeerHandle> accepted = Accepted();
	std::sort(accepted.begin(), accepted.end());
	EXPECT_EQ((std::vector<tPeerHandle>{ PeerOf(5), PeerOf(6) }), accepted);
	ASSERT_NE(nullptr, m_World.m_Server.GetMachineFromPeer(PeerOf(5)));
	EXPECT_EQ("Second", m_World.m_Server.GetMachineFromPeer(PeerOf(5))->GetName());
	EXPECT_EQ(2u, m_World.m_Server.GetClientCount());
	EXPECT_TRUE(m_World.Disconnected().empty());
}

TEST_F(PasswordAdmission, ServerWithoutAPasswordAdmitsAtOnce)
{
	m_World.m_Server.GetSettings().m_Password.Reset();
	m_World.Receive(2, 1, ConnectBody("anything", "Direct"));
	EXPECT_EQ(0u, m_World.m_Server.GetPasswordChecksPending());
	EXPECT_EQ(std::vector<tPeerHandle>{ PeerOf(2) }, Accepted());
}

TEST_F(PasswordAdmission, BanSetWhileTheCheckRunsRefusesTheJoin)
{
	m_World.Receive(3, 1, ConnectBody("right", "Banned"));
	m_World.m_Server.GetBanList().Add("10.0.0.3", 0);
	ASSERT_TRUE(Settle());
	EXPECT_TRUE(Accepted().empty());
	EXPECT_EQ(nullptr, m_World.m_Server.GetMachineFromPeer(PeerOf(3)));
	ASSERT_EQ(1u, m_World.Disconnected().size());
	EXPECT_EQ(PeerOf(3), m_World.Disconnected()[0].first);
	EXPECT_EQ((uint32_t)DISCONNECT_BANNED, m_World.Disconnected()[0].second);
	EXPECT_EQ(0u, m_World.m_Server.GetClientCount());
}
