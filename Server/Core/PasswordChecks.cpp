#include <algorithm>
#include <thread>
#include "PasswordChecks.h"
#include "Engine/TavrinContext.h"
#include "Engine/TavrinTime.h"

using namespace Tavrin3D;

size_t CPasswordChecks::GetDefaultWorkers()
{
	size_t cores = std::thread::hardware_concurrency();
	return std::min<size_t>(MAX_WORKERS, std::max<size_t>(1, cores / 2));
}

CPasswordChecks::CPasswordChecks(const TChar* szThreadName, Verifier verifier, size_t capacity, size_t workers, Starter starter)
	: m_szThreadName(szThreadName), m_Verifier(std::move(verifier)), m_Starter(std::move(starter)),
	  m_MaxWorkers(std::min<size_t>(MAX_WORKERS, workers ? workers : GetDefaultWorkers())), m_uiNextTicket(1),
	  m_uiWorkerRetryAt(0), m_bWorkerFailed(false), m_Queue(capacity), m_bStop(false), m_Idle(0)
{
}

CPasswordChecks::~CPasswordChecks()
{
	{
		std::lock_guard<std::mutex> lock(m_Mutex);
		m_bStop = true;
	}
	m_WorkReady.notify_all();
	// Checks that are running end first (bcrypt cannot be interrupted); the
	// waiting ones are dropped with the queue.
	for (Strong<Thread>& pWorker : m_Workers)
		pWorker->Join();
}

CCheckQueue::Rank CPasswordChecks::RankAt(uint64_t now)
{
	return [this, now](const TString& address) { return m_Throttle.GetRank(address, now); };
}

uint64_t CPasswordChecks::Submit(const TString& address, const TString& password, const CSecurePassword& stored)
{
	{
		std::lock_guard<std::mutex> lock(m_Mutex);
		if (!m_Throttle.Allows(address, OS::GetMilliseconds()))
			return 0;
	}
	// bcrypt never runs on the caller's thread: without a checker thread
	// every check is refused, rather than stall the main loop with them.
	if (m_Workers.empty() && !StartWorker())
		return 0;

	tCheckRequest request;
	request.m_uiTicket = m_uiNextTicket;
	request.m_strAddress = address;
	// bcrypt reads no further than its key length: a longer text (a connect
	// packet may be megabytes long) is not kept while the check waits.
	request.m_strPassword = password.substr(0, BCrypt::KEY_MAX);
	request.m_Stored = stored;
	bool bMoreWorkers;
	{
		std::lock_guard<std::mutex> lock(m_Mutex);
		uint64_t evicted = 0;
		if (!m_Queue.Push(std::move(request), &evicted, RankAt(OS::GetMilliseconds())))
			return 0;
		if (evicted)
			m_Answers.push_back({ evicted, CHECK_THROTTLED });
		// Another thread helps when more waits than the idle ones can take.
		bMoreWorkers = m_Queue.GetWaiting() > m_Idle;
	}
	m_WorkReady.notify_one();
	if (bMoreWorkers)
		StartWorker();
	m_Outstanding.insert(m_uiNextTicket);
	return m_uiNextTicket++;
}

void CPasswordChecks::Cancel(uint64_t ticket)
{
	if (!m_Outstanding.erase(ticket))
		return;
	// A check that is running or done answers later, to nobody.
	std::lock_guard<std::mutex> lock(m_Mutex);
	m_Queue.Remove(ticket);
}

void CPasswordChecks::TakeResults(std::vector<tResult>& results)
{
	std::vector<tAnswer> answers;
	{
		std::lock_guard<std::mutex> lock(m_Mutex);
		if (m_Answers.empty())
			return;
		answers.swap(m_Answers);
	}
	for (const tAnswer& answer : answers)
		if (m_Outstanding.erase(answer.m_uiTicket))
			results.push_back({ answer.m_uiTicket, answer.m_eOutcome });
}

uint32_t CPasswordChecks::GetPenalty(const TString& address)
{
	std::lock_guard<std::mutex> lock(m_Mutex);
	return m_Throttle.GetPenalty(address, OS::GetMilliseconds());
}

bool CPasswordChecks::StartWorker()
{
	if (m_Workers.size() >= m_MaxWorkers)
		return true;
	uint64_t now = OS::GetMilliseconds();
	if (m_bWorkerFailed && now < m_uiWorkerRetryAt)
		return !m_Workers.empty();
	Strong<Thread> pWorker = Strong<Thread>::Adopt(new CThreadCB(m_szThreadName, &WorkerMain, this));
	if (!(m_Starter ? m_Starter(pWorker) : pWorker->Start()))
	{
		if (!m_bWorkerFailed && m_Workers.empty())
			Context::LogError("The thread %s could not start; passwords are refused until it does", m_szThreadName);
		m_bWorkerFailed = true;
		m_uiWorkerRetryAt = now + WORKER_RETRY_MS;
		return !m_Workers.empty();
	}
	m_bWorkerFailed = false;
	m_Workers.push_back(pWorker);
	return true;
}

int CPasswordChecks::WorkerMain(Thread*, void* pUser)
{
	static_cast<CPasswordChecks*>(pUser)->Work();
	return 0;
}

void CPasswordChecks::Work()
{
	std::unique_lock<std::mutex> lock(m_Mutex);
	for (;;)
	{
		tCheckRequest request;
		m_Idle++;
		// Ranks are read when the check is taken: failures that came since
		// the request was queued count.
		m_WorkReady.wait(lock, [&] { return m_bStop || m_Queue.Pop(request, RankAt(OS::GetMilliseconds())); });
		m_Idle--;
		if (m_bStop)
			return;
		lock.unlock();
		eOutcome outcome = Check(request);
		lock.lock();
		// The address's next check may start only now that this one's failure counts.
		m_Queue.Done(request.m_strAddress);
		m_Answers.push_back({ request.m_uiTicket, outcome });
		if (m_Queue.HasTurns())
			m_WorkReady.notify_one();
	}
}

CPasswordChecks::eOutcome CPasswordChecks::Check(const tCheckRequest& request)
{
	// The address may have run out of checks while this one waited.
	{
		std::lock_guard<std::mutex> lock(m_Mutex);
		if (!m_Throttle.Allows(request.m_strAddress, OS::GetMilliseconds()))
			return CHECK_THROTTLED;
	}
	bool bAccepted = m_Verifier ? m_Verifier(request.m_strPassword.c_str(), request.m_Stored)
		: request.m_Stored.Verify(request.m_strPassword.c_str());
	if (bAccepted)
		return CHECK_ACCEPTED;
	std::lock_guard<std::mutex> lock(m_Mutex);
	m_Throttle.RecordFailure(request.m_strAddress, OS::GetMilliseconds());
	return CHECK_REFUSED;
}
