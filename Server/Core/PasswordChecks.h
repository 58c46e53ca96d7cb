#pragma once
// Password checks for the main thread. bcrypt is slow on purpose (tens of
// milliseconds a check), so the checks run on a thread of their own: the main
// thread submits one, keeps going, and takes the answer on a later pass.
// Addresses take turns on the one checker thread (CCheckQueue), so nobody's
// check waits behind a flood from another address and an attacker can spend
// one core at most. Each address runs one check at a time and its failures
// are counted (CFailureThrottle) before its next check starts, so an address
// gets only a few wrong guesses checked before it must wait.
#include <cstdint>
#include <functional>
#include <unordered_set>
#include <vector>
#include "Engine/TavrinThreading.h"
#include "CheckQueue.h"
#include "FailureThrottle.h"

class CPasswordChecks
{
public:
	enum eOutcome
	{
		CHECK_ACCEPTED,
		CHECK_REFUSED,
		// Never checked: the address had failed too often by its turn, or the
		// queue made room for other addresses.
		CHECK_THROTTLED,
	};

	struct tResult
	{
		uint64_t m_uiTicket;
		eOutcome m_eOutcome;
	};

	// What checks a password against the stored one (bcrypt by default; tests
	// give their own). Runs on the checker thread.
	typedef std::function<bool(const TChar* szPassword, const Tavrin3D::CSecurePassword& stored)> Verifier;
	// What starts the checker thread (its Start by default; tests make it fail).
	typedef std::function<bool(Tavrin3D::Thread* pThread)> Starter;

	// The thread's name is not copied.
	explicit CPasswordChecks(const TChar* szThreadName, Verifier verifier = Verifier(),
		size_t capacity = CCheckQueue::DEFAULT_CAPACITY, Starter starter = Starter());
	// Waits for the check that is running, if any; the others are dropped.
	~CPasswordChecks();
	CPasswordChecks(const CPasswordChecks&) = delete;
	CPasswordChecks& operator=(const CPasswordChecks&) = delete;

	// Main thread, as the rest. Queues a check of the password against the
	// stored one for a requester at the address; its ticket, or 0 when the
	// address may not have one now (too many failures, too many checks
	// waiting, or no room left) or no checker thread can run it.
	uint64_t Submit(const TString& address, const TString& password, const Tavrin3D::CSecurePassword& stored);
	// The requester has gone: its check is dropped if it has not started, and
	// its answer is never given. A failure still counts against the address.
	void Cancel(uint64_t ticket);
	// The answers that came since the last call, in the order they came.
	void TakeResults(std::vector<tResult>& results);

	// Checks asked for, neither answered nor cancelled (waiting, running or done).
	size_t GetOutstanding() const { return m_Outstanding.size(); }
	// Failures still counted against the address.
	uint32_t GetPenalty(const TString& address);
	uint32_t GetLimit() const { return m_Throttle.GetLimit(); }

private:
	struct tAnswer
	{
		uint64_t m_uiTicket;
		eOutcome m_eOutcome;
	};

	// Starts the checker thread unless it runs; tried at most once per
	// WORKER_RETRY_MS, so that a system out of threads is not asked on every check.
	bool StartWorker();
	// The checker thread: runs checks until asked to stop.
	static int WorkerMain(Tavrin3D::Thread* pThread, void* pUser);
	void Work();
	// Checks the request and counts a failure (without the lock held).
	eOutcome Check(const tCheckRequest& request);

	enum : uint64_t { WORKER_RETRY_MS = 1000 };

	const TChar* m_szThreadName;
	Verifier m_Verifier;
	Starter m_Starter;
	uint64_t m_uiNextTicket;
	// The tickets whose answers are still to be handed on; an answer to any
	// other ticket (its requester has gone) is dropped.
	std::unordered_set<uint64_t> m_Outstanding;
	// When the checker thread may next be tried (main thread), and whether the
	// last try failed.
	uint64_t m_uiWorkerRetryAt;
	bool m_bWorkerFailed;

	// Shared with the checker thread, under m_Lock.
	Tavrin3D::CLockable m_Lock;
	CFailureThrottle m_Throttle;
	CCheckQueue m_Queue;
	std::vector<tAnswer> m_Answers;
	bool m_bStop;
	// One count per request queued; the thread waits on it.
	Tavrin3D::CSemaphore m_Work;
	Tavrin3D::Strong<Tavrin3D::Thread> m_pWorker;
};
