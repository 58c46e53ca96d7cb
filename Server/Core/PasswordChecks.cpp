#include "PasswordChecks.h"
#include "Engine/TavrinContext.h"
#include "Engine/TavrinTime.h"

using namespace Tavrin3D;

CPasswordChecks::CPasswordChecks(const TChar* szThreadName, Verifier verifier, size_t capacity, Starter starter)
	: m_szThreadName(szThreadName), m_Verifier(std::move(verifier)), m_Starter(std::move(starter)), m_uiNextTicket(1),
	  m_uiWorkerRetryAt(0), m_bWorkerFailed(false), m_Queue(capacity), m_bStop(false)
{
}

CPasswordChecks::~CPasswordChecks()
{
	if (!m_pWorker)
		return;
	{
		CLockable::CLock lock(&m_Lock);
		m_bStop = true;
	}
	m_Work.Post();
	// A check that is running ends first (bcrypt cannot be interrupted); the
	// waiting ones are dropped with the queue.
	m_pWorker->Join();
}

uint64_t CPasswordChecks::Submit(const TString& address, const TString& password, const CSecurePassword& stored)
{
	{
		CLockable::CLock lock(&m_Lock);
		if (!m_Throttle.Allows(address, OS::GetMilliseconds()))
			return 0;
	}
	// bcrypt never runs on the caller's thread: without the checker thread
	// every check is refused, rather than stall the main loop with them.
	if (!StartWorker())
		return 0;

	tCheckRequest request;
	request.m_uiTicket = m_uiNextTicket;
	request.m_strAddress = address;
	// bcrypt reads no further than its key length: a longer text (a connect
	// packet may be megabytes long) is not kept while the check waits.
	request.m_strPassword = password.substr(0, BCrypt::KEY_MAX);
	request.m_Stored = stored;
	{
		CLockable::CLock lock(&m_Lock);
		uint64_t evicted = 0;
		if (!m_Queue.Push(std::move(request), &evicted))
			return 0;
		if (evicted)
			m_Answers.push_back({ evicted, CHECK_THROTTLED });
		else
			m_Work.Post();
	}
	m_Outstanding.insert(m_uiNextTicket);
	return m_uiNextTicket++;
}

void CPasswordChecks::Cancel(uint64_t ticket)
{
	if (!m_Outstanding.erase(ticket))
		return;
	// A check that is running or done answers later, to nobody.
	CLockable::CLock lock(&m_Lock);
	m_Queue.Remove(ticket);
}

void CPasswordChecks::TakeResults(std::vector<tResult>& results)
{
	std::vector<tAnswer> answers;
	{
		CLockable::CLock lock(&m_Lock);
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
	CLockable::CLock lock(&m_Lock);
	return m_Throttle.GetPenalty(address, OS::GetMilliseconds());
}

bool CPasswordChecks::StartWorker()
{
	if (m_pWorker)
		return true;
	uint64_t now = OS::GetMilliseconds();
	if (m_bWorkerFailed && now < m_uiWorkerRetryAt)
		return false;
	Strong<Thread> pWorker = Strong<Thread>::Adopt(new CThreadCB(m_szThreadName, &WorkerMain, this));
	if (!(m_Starter ? m_Starter(pWorker) : pWorker->Start()))
	{
		if (!m_bWorkerFailed)
			Context::LogError("The thread %s could not start; passwords are refused until it does", m_szThreadName);
		m_bWorkerFailed = true;
		m_uiWorkerRetryAt = now + WORKER_RETRY_MS;
		return false;
	}
	m_bWorkerFailed = false;
	m_pWorker = pWorker;
	return true;
}

int CPasswordChecks::WorkerMain(Thread*, void* pUser)
{
	static_cast<CPasswordChecks*>(pUser)->Work();
	return 0;
}

void CPasswordChecks::Work()
{
	for (;;)
	{
		m_Work.Wait();
		tCheckRequest request;
		{
			CLockable::CLock lock(&m_Lock);
			if (m_bStop)
				return;
			// A count whose request was cancelled or gave way finds nothing.
			if (!m_Queue.Pop(request))
				continue;
		}
		eOutcome outcome = Check(request);
		CLockable::CLock lock(&m_Lock);
		// The address's next check may start only now that this one's failure counts.
		m_Queue.Done(request.m_strAddress);
		m_Answers.push_back({ request.m_uiTicket, outcome });
	}
}

CPasswordChecks::eOutcome CPasswordChecks::Check(const tCheckRequest& request)
{
	// The address may have run out of checks while this one waited.
	{
		CLockable::CLock lock(&m_Lock);
		if (!m_Throttle.Allows(request.m_strAddress, OS::GetMilliseconds()))
			return CHECK_THROTTLED;
	}
	bool bAccepted = m_Verifier ? m_Verifier(request.m_strPassword.c_str(), request.m_Stored)
		: request.m_Stored.Verify(request.m_strPassword.c_str());
	if (bAccepted)
		return CHECK_ACCEPTED;
	CLockable::CLock lock(&m_Lock);
	m_Throttle.RecordFailure(request.m_strAddress, OS::GetMilliseconds());
	return CHECK_REFUSED;
}
