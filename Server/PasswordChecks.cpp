/*
 * Runs password checks off the main thread and hands the answers back by ticket. Submit asks the
 * failure throttle with the address's count of pending checks, numbers the request, and queues it
 * for a worker thread that is started on the first Submit; if the thread cannot start, the check
 * runs inline instead. The worker sleeps on the semaphore, pops a request under m_Lock, verifies
 * it unlocked, and appends an answer. TakeResults swaps those answers out, counts refusals against
 * the address and drops cancelled tickets. Only the queue, the answer list and the stop flag are
 * shared with the worker; both outstanding maps are touched on the main thread alone.
 */
#include "PasswordChecks.h"
#include "BanList.h"

using namespace Tavrin3D;

// Tickets start at 1 because Submit returns 0 for a refused request.
CPasswordChecks::CPasswordChecks(const TChar* szThreadName, Verifier verifier, size_t capacity)
	: m_szThreadName(szThreadName), m_Verifier(std::move(verifier)), m_uiNextTicket(1), m_Queue(capacity), m_bStop(false)
{
}

CPasswordChecks::~CPasswordChecks()
{
	// No thread was ever started, so every check ran inline and there is nothing to stop.
	if (!m_pWorker)
		return;
	{
		CLockable::CLock lock(&m_Lock);
		m_bStop = true;
	}
	// The extra count wakes the worker even with an empty queue; it reads m_bStop before popping,
	// so it returns without running any other waiting request.
	m_Work.Post();
	// A check that is running ends first (bcrypt cannot be interrupted); the
	// waiting ones are dropped with the queue.
	m_pWorker->Join();
}

uint64_t CPasswordChecks::Submit(const TString& address, const TString& password, const CSecurePassword& stored)
{
	auto counted = m_OutstandingPerAddress.find(address);
	// An address with nothing outstanding has no entry and counts as 0 pending.
	uint32_t pending = counted != m_OutstandingPerAddress.end() ? counted->second : 0;
	if (!m_Throttle.Allows(address, pending, CBanList::Now()))
		return 0;

	tCheckRequest request;
	// The number is used up before the push, so a push that fails leaves a gap in the tickets.
	request.m_uiTicket = m_uiNextTicket++;
	request.m_strAddress = address;
	request.m_strPassword = password;
	request.m_Stored = stored;
	uint64_t ticket = request.m_uiTicket;

	// A failed start leaves m_pWorker empty, so the next Submit tries to start the thread again.
	if (!m_pWorker && !StartWorker())
	{
		// Without a thread the check runs here: slower for everyone, but the
		// right password is still let in.
		eOutcome outcome = Verify(request) ? CHECK_ACCEPTED : CHECK_REFUSED;
		CLockable::CLock lock(&m_Lock);
		// Put in the same list as the worker's answers so that TakeResults handles both kinds in
		// one way.
		m_Answers.push_back({ ticket, outcome });
	}
	else
	{
		CLockable::CLock lock(&m_Lock);
		uint64_t evicted = 0;
		// Push may make room by evicting another waiting request, whose ticket comes back in
		// evicted.
		if (!m_Queue.Push(std::move(request), &evicted))
			return 0;
		// The evicted request's count is still in m_Work and now stands for this one, so posting
		// none keeps one count per queued request.
		if (evicted)
			m_Answers.push_back({ evicted, CHECK_THROTTLED });
		else
			m_Work.Post();
	}
	// Recorded for inline and queued checks alike, so TakeResults can match the answer to its
	// address.
	m_Outstanding[ticket].m_strAddress = address;
	m_OutstandingPerAddress[address]++;
	return ticket;
}

void CPasswordChecks::Cancel(uint64_t ticket)
{
	auto it = m_Outstanding.find(ticket);
	if (it == m_Outstanding.end())
		return;
	bool bRemoved;
	{
		CLockable::CLock lock(&m_Lock);
		// Remove succeeds only while the request is still waiting; its count stays in m_Work.
		bRemoved = m_Queue.Remove(ticket);
	}
	if (!bRemoved)
	{
		// Running or done: the answer comes and is dropped then.
		it->second.m_bCancelled = true;
		return;
	}
	// A removed request gives no answer, so its address count is released here.
	auto counted = m_OutstandingPerAddress.find(it->second.m_strAddress);
	if (counted != m_OutstandingPerAddress.end() && --counted->second == 0)
		m_OutstandingPerAddress.erase(counted);
	m_Outstanding.erase(it);
}

void CPasswordChecks::TakeResults(std::vector<tResult>& results)
{
	std::vector<tAnswer> answers;
	{
		CLockable::CLock lock(&m_Lock);
		if (m_Answers.empty())
			return;
		// The lock is held only for the swap; matching the answers runs unlocked.
		answers.swap(m_Answers);
	}
	uint64_t now = CBanList::Now();
	for (const tAnswer& answer : answers)
	{
		auto it = m_Outstanding.find(answer.m_uiTicket);
		// An answer without a record is skipped, and no count is touched.
		if (it == m_Outstanding.end())
			continue;
		const TString& address = it->second.m_strAddress;
		if (answer.m_eOutcome == CHECK_REFUSED)
			m_Throttle.RecordFailure(address, now);
		auto counted = m_OutstandingPerAddress.find(address);
		if (counted != m_OutstandingPerAddress.end() && --counted->second == 0)
			m_OutstandingPerAddress.erase(counted);
		if (!it->second.m_bCancelled)
			results.push_back({ answer.m_uiTicket, answer.m_eOutcome });
		m_Outstanding.erase(it);
	}
}

bool CPasswordChecks::StartWorker()
{
	Strong<Thread> pWorker = Strong<Thread>::Adopt(new CThreadCB(m_szThreadName, &WorkerMain, this));
	if (!pWorker->Start())
		return false;
	// Set only after a successful start, so Submit and the destructor can tell whether a thread is
	// running.
	m_pWorker = pWorker;
	return true;
}

void CPasswordChecks::Work()
{
	for (;;)
	{
		m_Work.Wait();
		tCheckRequest request;
		{
			CLockable::CLock lock(&m_Lock);
			// Stop is checked before popping, so once asked to stop no further request is started.
			if (m_bStop)
				return;
			// A count whose request was cancelled or gave way finds nothing.
			if (!m_Queue.Pop(request))
				continue;
		}
		// The check runs with the lock released, so Submit and TakeResults are not held up while
		// it runs.
		bool bAccepted = Verify(request);
		CLockable::CLock lock(&m_Lock);
		// The queue is told the address's check has finished, under the lock and before the answer
		// is published.
		m_Queue.Done(request.m_strAddress);
		m_Answers.push_back({ request.m_uiTicket, bAccepted ? CHECK_ACCEPTED : CHECK_REFUSED });
	}
}

bool CPasswordChecks::Verify(const tCheckRequest& request)
{
	// A verifier given at construction replaces the stored password's own check.
	if (m_Verifier)
		return m_Verifier(request.m_strPassword.c_str(), request.m_Stored);
	return request.m_Stored.Verify(request.m_strPassword.c_str());
}

// Thread entry point; pUser is the object that StartWorker passed in.
int CPasswordChecks::WorkerMain(Thread*, void* pUser)
{
	static_cast<CPasswordChecks*>(pUser)->Work();
	return 0;
}
