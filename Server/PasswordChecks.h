#pragma once
// Password checks for the main thread. bcrypt is slow on purpose (tens of
// milliseconds a check), so the checks run on a thread of their own: the main
// thread submits one, keeps going, and takes the answer on a later pass. The
// checks of each address are limited by its failures (CFailureThrottle), and
// addresses take turns on the one checker thread (CCheckQueue), so the CPU an
// attacker can spend is one core at most and nobody's check waits behind a
// flood from another address.
#include <functional>
#include <unordered_map>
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
		// Never checked: the queue made room for other addresses.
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

	// The thread's name is not copied.
	explicit CPasswordChecks(const TChar* szThreadName, Verifier verifier = Verifier(),
		size_t capacity = CCheckQueue::DEFAULT_CAPACITY);
	// Waits for the check that is running, if any; the others are dropped.
	~CPasswordChecks();
	CPasswordChecks(const CPasswordChecks&) = delete;
	CPasswordChecks& operator=(const CPasswordChecks&) = delete;

	// Main thread, as everything here. Queues a check of the password against
	// the stored one for a requester at the address; its ticket, or 0 when the
	// address may not have one now (too many failures or checks pending, or
	// no room left).
	uint64_t Submit(const TString& address, const TString& password, const Tavrin3D::CSecurePassword& stored);
	// The requester has gone: its check is dropped if it has not started, and
	// its answer is never given. A failure still counts against the address.
	void Cancel(uint64_t ticket);
	// The answers that came since the last call, in the order they came.
	// Refused passwords are counted against their addresses here.
	void TakeResults(std::vector<tResult>& results);

	// Checks asked for and not yet answered (waiting, running or done).
	size_t GetOutstanding() const { return m_Outstanding.size(); }
	CFailureThrottle& GetThrottle() { return m_Throttle; }

private:
	struct tOutstanding
	{
		TString m_strAddress;
		bool m_bCancelled = false;
	};
	struct tAnswer
	{
		uint64_t m_uiTicket;
		eOutcome m_eOutcome;
	};

	bool StartWorker();
	// The checker thread: runs checks until asked to stop.
	static int WorkerMain(Tavrin3D::Thread* pThread, void* pUser);
	void Work();
	bool Verify(const tCheckRequest& request);

	const TChar* m_szThreadName;
	Verifier m_Verifier;
	uint64_t m_uiNextTicket;
	CFailureThrottle m_Throttle;
	std::unordered_map<uint64_t, tOutstanding> m_Outstanding;
	std::unordered_map<TString, uint32_t> m_OutstandingPerAddress;

	// Shared with the checker thread, under m_Lock.
	Tavrin3D::CLockable m_Lock;
	CCheckQueue m_Queue;
	std::vector<tAnswer> m_Answers;
	bool m_bStop;
	// One count per request queued; the thread waits on it.
	Tavrin3D::CSemaphore m_Work;
	Tavrin3D::Strong<Tavrin3D::Thread> m_pWorker;
};
