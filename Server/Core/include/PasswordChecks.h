#pragma once
// Password checks for the main thread. bcrypt is slow on purpose (tens of
// milliseconds a check), so the checks run on checker threads of their own:
// the main thread submits one, keeps going, and takes the answer on a later
// pass. There are as many checker threads as half the machine's cores (at
// least 1, at most MAX_WORKERS), started as the work needs them, so a crowd of
// wrong guesses takes at most that many cores from the rest. Addresses take
// turns (CCheckQueue): those that have never failed go first, so nobody's
// check waits behind a flood from addresses that have. Each address runs one
// check at a time and its failures are counted (CFailureThrottle) before its
// next check starts, so an address gets only a few wrong guesses checked
// before it must wait.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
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
	// give their own). Runs on a checker thread.
	typedef std::function<bool(const TChar* szPassword, const Tavrin3D::CSecurePassword& stored)> Verifier;
	// What starts a checker thread (its Start by default; tests make it fail).
	typedef std::function<bool(Tavrin3D::Thread* pThread)> Starter;

	enum : size_t { MAX_WORKERS = 8 };
	// The checker threads for this machine: half its cores, at least 1 and at
	// most MAX_WORKERS.
	static size_t GetDefaultWorkers();

	// The threads' name is not copied. `workers` 0 takes the default.
	explicit CPasswordChecks(const TChar* szThreadName, Verifier verifier = Verifier(),
		size_t capacity = CCheckQueue::DEFAULT_CAPACITY, size_t workers = 0, Starter starter = Starter());
	// Waits for the checks that are running, if any; the others are dropped.
	~CPasswordChecks();
	CPasswordChecks(const CPasswordChecks&) = delete;
	CPasswordChecks& operator=(const CPasswordChecks&) = delete;

	// Main thread, as the rest. Queues a check of the password against the
	// stored one for a requester at the address; its ticket, or 0 when the
	// address may not have one now (too many failures, too many checks
	// waiting, or no room left) or no checker thread can run it. Between
	// checks waiting, the one of an address that has never failed goes first.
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
	// Checker threads running now, and at most.
	size_t GetWorkers() const { return m_Workers.size(); }
	size_t GetMaxWorkers() const { return m_MaxWorkers; }

private:
	struct tAnswer
	{
		uint64_t m_uiTicket;
		eOutcome m_eOutcome;
	};

	// Starts one more checker thread unless as many run as may; tried at
	// most once per WORKER_RETRY_MS after a failure, so that a system out of
	// threads is not asked on every check. True when at least one runs.
	bool StartWorker();
	// A checker thread: runs checks until asked to stop.
	static int WorkerMain(Tavrin3D::Thread* pThread, void* pUser);
	void Work();
	// Checks the request and counts a failure (without the lock held).
	eOutcome Check(const tCheckRequest& request);
	// Where an address stands for its turn (with the lock held).
	CCheckQueue::Rank RankAt(uint64_t now);

	enum : uint64_t { WORKER_RETRY_MS = 1000 };

	const TChar* m_szThreadName;
	Verifier m_Verifier;
	Starter m_Starter;
	size_t m_MaxWorkers;
	uint64_t m_uiNextTicket;
	// The tickets whose answers are still to be handed on; an answer to any
	// other ticket (its requester has gone) is dropped.
	std::unordered_set<uint64_t> m_Outstanding;
	// When a checker thread may next be tried (main thread), and whether the
	// last try failed.
	uint64_t m_uiWorkerRetryAt;
	bool m_bWorkerFailed;
	// The checker threads (main thread).
	std::vector<Tavrin3D::Strong<Tavrin3D::Thread>> m_Workers;

	// Shared with the checker threads, under m_Mutex.
	std::mutex m_Mutex;
	CFailureThrottle m_Throttle;
	CCheckQueue m_Queue;
	std::vector<tAnswer> m_Answers;
	bool m_bStop;
	// Checker threads waiting for work.
	size_t m_Idle;
	// Signalled when a check may be taken, and on stop.
	std::condition_variable m_WorkReady;
};
