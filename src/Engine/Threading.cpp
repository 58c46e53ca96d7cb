// Threads, locks, events, the pumped event loop and the stop-signal hook.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <unistd.h>
#include "Engine/TavrinThreading.h"
#include "Engine/TavrinString.h"

namespace Tavrin3D
{
	static void InitRecursiveMutex(pthread_mutex_t* pMutex)
	{
		pthread_mutexattr_t attr;
		pthread_mutexattr_init(&attr);
		pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
		pthread_mutex_init(pMutex, &attr);
		pthread_mutexattr_destroy(&attr);
	}

	// ---- CLockable

	CLockable::CLockable()
	{
		InitRecursiveMutex(&m_Mutex);
	}

	CLockable::~CLockable()
	{
		pthread_mutex_destroy(&m_Mutex);
	}

	bool CLockable::Lock(bool bWait)
	{
		if (bWait)
			return pthread_mutex_lock(&m_Mutex) == 0;
		return pthread_mutex_trylock(&m_Mutex) == 0;
	}

	void CLockable::Unlock()
	{
		pthread_mutex_unlock(&m_Mutex);
	}

	CLockable::CLock::CLock(CLockable* pLockable, bool bWait)
		: m_pLockable(pLockable), m_bLocked(false)
	{
		if (m_pLockable)
			m_bLocked = m_pLockable->Lock(bWait);
	}

	CLockable::CLock::~CLock()
	{
		if (m_bLocked)
			m_pLockable->Unlock();
	}

	// ---- CSemaphore

	CSemaphore::CSemaphore(uint32 uiInitial)
	{
		sem_init(&m_Semaphore, 0, uiInitial);
	}

	CSemaphore::~CSemaphore()
	{
		sem_destroy(&m_Semaphore);
	}

	void CSemaphore::Post()
	{
		sem_post(&m_Semaphore);
	}

	void CSemaphore::Wait()
	{
		while (sem_wait(&m_Semaphore) != 0 && errno == EINTR)
		{
		}
	}

	bool CSemaphore::TryWait()
	{
		return sem_trywait(&m_Semaphore) == 0;
	}

	bool CSemaphore::WaitTimeout(uint32 uiMilliseconds)
	{
		timespec deadline;
		clock_gettime(CLOCK_MONOTONIC, &deadline);
		deadline.tv_sec += uiMilliseconds / 1000;
		deadline.tv_nsec += (long)(uiMilliseconds % 1000) * 1000000L;
		if (deadline.tv_nsec >= 1000000000L)
		{
			deadline.tv_sec++;
			deadline.tv_nsec -= 1000000000L;
		}
		for (;;)
		{
			if (sem_clockwait(&m_Semaphore, CLOCK_MONOTONIC, &deadline) == 0)
				return true;
			if (errno != EINTR)
				return false;
		}
	}

	int32 CSemaphore::Value()
	{
		int iValue = 0;
		sem_getvalue(&m_Semaphore, &iValue);
		return iValue;
	}

	// ---- Signalable

	Signalable::Signalable()
		: Signalable(false)
	{
	}

	Signalable::Signalable(bool bAutoReset)
		: m_uiWaiters(0), m_uiReleased(0), m_Wake(0), m_Acknowledge(0), m_bSignalled(false), m_bAutoReset(bAutoReset)
	{
		InitRecursiveMutex(&m_OuterMutex);
		InitRecursiveMutex(&m_InnerMutex);
	}

	Signalable::~Signalable()
	{
		pthread_mutex_destroy(&m_InnerMutex);
		pthread_mutex_destroy(&m_OuterMutex);
	}

	void Signalable::Signal()
	{
		pthread_mutex_lock(&m_OuterMutex);

		pthread_mutex_lock(&m_InnerMutex);
		m_bSignalled.store(true);
		uint32 uiToWake = m_uiWaiters - m_uiReleased;
		m_uiReleased += uiToWake;
		for (uint32 i = 0; i < uiToWake; i++)
			m_Wake.Post();
		pthread_mutex_unlock(&m_InnerMutex);

		// Return only once every woken waiter has acknowledged.
		for (uint32 i = 0; i < uiToWake; i++)
			m_Acknowledge.Wait();

		pthread_mutex_unlock(&m_OuterMutex);
	}

	bool Signalable::IsSignalled()
	{
		if (m_bAutoReset)
			return m_bSignalled.exchange(false);
		return m_bSignalled.load();
	}

	void Signalable::Reset()
	{
		m_bSignalled.store(false);
	}

	void Signalable::WaitForSignal()
	{
		pthread_mutex_lock(&m_InnerMutex);
		if (m_bSignalled.load())
		{
			if (m_bAutoReset)
				m_bSignalled.store(false);
			pthread_mutex_unlock(&m_InnerMutex);
			return;
		}
		m_uiWaiters++;
		pthread_mutex_unlock(&m_InnerMutex);

		m_Wake.Wait();
		m_Acknowledge.Post();
	}

	uint32 Signalable::GetWaitingCount()
	{
		pthread_mutex_lock(&m_InnerMutex);
		uint32 uiCount = m_uiWaiters - m_uiReleased;
		pthread_mutex_unlock(&m_InnerMutex);
		return uiCount;
	}

	// ---- Thread

	Thread::Thread(const TChar* szName)
		: m_szName(szName), m_bThread(false), m_Thread(), m_StartedEvent(), m_bRunning(false)
	{
	}

	Thread::~Thread()
	{
		// Reached only when the thread no longer uses the object (it holds a
		// reference while it runs); an unjoined thread is left to end on its own.
		if (m_bThread)
			pthread_detach(m_Thread);
	}

	bool Thread::Start()
	{
		if (m_bThread)
		{
			TASSERT_TEXT("!m_bThread");
			return false;
		}

		pthread_attr_t attr;
		if (pthread_attr_init(&attr) != 0)
			return false;
		if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE) != 0)
		{
			pthread_attr_destroy(&attr);
			return false;
		}

		m_StartedEvent.Reset();
		m_bRunning.store(true);
		AddRef(); // the thread's own reference, dropped when it ends
		int iResult = pthread_create(&m_Thread, &attr, ThreadMain, this);
		pthread_attr_destroy(&attr);
		if (iResult != 0)
		{
			m_bRunning.store(false);
			Release();
			return false;
		}
		m_bThread = true;
		return true;
	}

	void* Thread::ThreadMain(void* pThis)
	{
		Thread* pThread = static_cast<Thread*>(pThis);

		// Named from inside, so the name is in place before Main runs.
		if (pThread->m_szName)
		{
			TChar szName[16];
			_strlcpy(szName, pThread->m_szName, sizeof(szName));
			pthread_setname_np(pthread_self(), szName);
		}

		pThread->m_StartedEvent.Signal();
		int iResult = pThread->Main();
		pThread->m_bRunning.store(false);
		pThread->Release(); // may destroy the object: nothing of it is used below
		return reinterpret_cast<void*>(static_cast<intptr_t>(iResult));
	}

	bool Thread::Join(int* piExitCode)
	{
		if (!m_bThread)
			return false;
		void* pResult = nullptr;
		if (pthread_join(m_Thread, &pResult) != 0)
			return false;
		m_bThread = false;
		if (piExitCode)
			*piExitCode = static_cast<int>(reinterpret_cast<intptr_t>(pResult));
		return true;
	}

	CThreadCB::CThreadCB(const TChar* szName, Callback pfnCallback, void* pUser)
		: Thread(szName), m_pfnCallback(pfnCallback), m_pUser(pUser)
	{
	}

	int CThreadCB::Main()
	{
		if (!m_pfnCallback)
			return 0;
		return m_pfnCallback(this, m_pUser);
	}

	// ---- CPumpedEventLoop

	CPumpedEventLoop::CPumpedEventLoop(ReleaseFunc pfnRelease, size_t uiMaxPending)
		: m_Signal(true), m_pfnRelease(pfnRelease), m_uiMaxPending(uiMaxPending ? uiMaxPending : 1)
	{
	}

	CPumpedEventLoop::~CPumpedEventLoop()
	{
		Clear();
	}

	bool CPumpedEventLoop::Push(void* pEvent)
	{
		if (!pEvent)
			return false;

		bool bAccepted = false;
		{
			CLockable::CLock lock(&m_Lock);
			if (m_Pending.size() < m_uiMaxPending)
			{
				m_Pending.push_back(pEvent);
				bAccepted = true;
			}
		}

		if (!bAccepted)
		{
			if (m_pfnRelease)
				m_pfnRelease(pEvent);
			return false;
		}
		m_Signal.Signal();
		return true;
	}

	size_t CPumpedEventLoop::Count()
	{
		if (m_Processing.empty() && m_Signal.IsSignalled())
			Flush();
		return m_Processing.size();
	}

	void CPumpedEventLoop::Flush()
	{
		CLockable::CLock lock(&m_Lock);
		m_Processing.insert(m_Processing.end(), m_Pending.begin(), m_Pending.end());
		m_Pending.clear();
	}

	void* CPumpedEventLoop::GetEvent(size_t uiIndex) const
	{
		if (uiIndex >= m_Processing.size())
			return nullptr;
		return m_Processing[uiIndex];
	}

	void CPumpedEventLoop::ReleaseAll(std::vector<void*>& events)
	{
		if (m_pfnRelease)
		{
			for (void* pEvent : events)
				m_pfnRelease(pEvent);
		}
		events.clear();
	}

	void CPumpedEventLoop::ReleaseEvents()
	{
		ReleaseAll(m_Processing);
	}

	void CPumpedEventLoop::Clear()
	{
		CLockable::CLock lock(&m_Lock);
		ReleaseAll(m_Processing);
		ReleaseAll(m_Pending);
		m_Signal.Reset();
	}

	size_t CPumpedEventLoop::GetPendingCount()
	{
		CLockable::CLock lock(&m_Lock);
		return m_Pending.size();
	}

	// ---- Stop signals: SIGINT and SIGTERM

	namespace
	{
		// 0 armed, 1 interrupted and not yet seen, 2 seen. Lock-free atomics are
		// safe to change inside the handler.
		enum { INTERRUPT_ARMED = 0, INTERRUPT_PENDING = 1, INTERRUPT_SPENT = 2 };
		static_assert(ATOMIC_INT_LOCK_FREE == 2, "the interrupt flag must be lock-free");
		std::atomic<int> g_iInterruptState(INTERRUPT_SPENT);
		// Stop signals since the hook was installed. The first asks for a
		// graceful shut-down through the main loop; a main loop stuck in a
		// script or in its shut-down never gets there, so the second ends the
		// process itself.
		std::atomic<int> g_iInterruptCount(0);
		static_assert(INTERRUPTED_EXIT_CODE == 128 + SIGINT, "the status a shell gives a process SIGINT ended");

		// The signals that ask the server to stop: Ctrl-C, and what service
		// managers and container runtimes send (systemd, docker stop, Kubernetes).
		const int STOP_SIGNALS[] = { SIGINT, SIGTERM };

		void InterruptHandler(int iSignal)
		{
			if (g_iInterruptCount.fetch_add(1) >= 1)
			{
				// Only async-signal-safe calls from here on.
				static const char s_szInterrupted[] = "Interrupted again: ending now.\n";
				static const char s_szTerminated[] = "Terminated again: ending now.\n";
				ssize_t written = iSignal == SIGTERM ? write(STDERR_FILENO, s_szTerminated, sizeof(s_szTerminated) - 1)
					: write(STDERR_FILENO, s_szInterrupted, sizeof(s_szInterrupted) - 1);
				(void)written;
				// The status a shell gives a process that signal ended.
				_exit(128 + iSignal);
			}
			int iExpected = INTERRUPT_ARMED;
			g_iInterruptState.compare_exchange_strong(iExpected, INTERRUPT_PENDING);
		}
	}

	bool InstallInterruptHook()
	{
		g_iInterruptCount.store(0);
		g_iInterruptState.store(INTERRUPT_ARMED);

		struct sigaction action = {};
		action.sa_handler = InterruptHandler;
		action.sa_flags = 0;
		sigemptyset(&action.sa_mask);
		for (int iSignal : STOP_SIGNALS)
		{
			if (sigaction(iSignal, &action, nullptr) != 0)
			{
				g_iInterruptState.store(INTERRUPT_SPENT);
				return false;
			}
		}
		return true;
	}

	bool ConsumeInterrupt()
	{
		int iExpected = INTERRUPT_PENDING;
		return g_iInterruptState.compare_exchange_strong(iExpected, INTERRUPT_SPENT);
	}

	bool PollInterrupt(Signalable* pEvent)
	{
		if (!ConsumeInterrupt())
			return false;
		if (pEvent)
			pEvent->Signal();
		return true;
	}
}
