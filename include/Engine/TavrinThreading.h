#pragma once
// Threads, locks, events, the pumped event loop and the stop-signal hook.
#include <atomic>
#include <vector>
#include <pthread.h>
#include <semaphore.h>
#include "TavrinTypes.h"
#include "TavrinReference.h"

namespace Tavrin3D
{
	// A recursive mutex: the holder may lock it again, and must unlock it as often.
	class CLockable
	{
	public:
		CLockable();
		~CLockable();
		CLockable(const CLockable&) = delete;
		CLockable& operator=(const CLockable&) = delete;

		// Blocks until the lock is held; with bWait false, gives up at once when
		// another thread holds it. True when the lock is now held.
		bool Lock(bool bWait = true);
		void Unlock();

		// Holds the lock for the lifetime of the guard.
		class CLock
		{
		public:
			explicit CLock(CLockable* pLockable, bool bWait = true);
			~CLock();
			CLock(const CLock&) = delete;
			CLock& operator=(const CLock&) = delete;

			bool IsLocked() const { return m_bLocked; }

		private:
			CLockable* m_pLockable;
			bool m_bLocked;
		};

	private:
		pthread_mutex_t m_Mutex;
	};

	// An unnamed counting semaphore.
	class CSemaphore
	{
	public:
		explicit CSemaphore(uint32 uiInitial = 0);
		~CSemaphore();
		CSemaphore(const CSemaphore&) = delete;
		CSemaphore& operator=(const CSemaphore&) = delete;

		void Post();
		// Waits for a count; an interrupted wait is resumed.
		void Wait();
		bool TryWait();
		// False when no count arrived within uiMilliseconds.
		bool WaitTimeout(uint32 uiMilliseconds);
		int32 Value();

	private:
		sem_t m_Semaphore;
	};

	// An event. Signal sets it and wakes every thread blocked in WaitForSignal,
	// returning once each of them has acknowledged. The server's threads only
	// poll IsSignalled. An auto-reset event is cleared by the poll that sees it.
	class Signalable
	{
	public:
		Signalable();
		explicit Signalable(bool bAutoReset);
		~Signalable();
		Signalable(const Signalable&) = delete;
		Signalable& operator=(const Signalable&) = delete;

		void Signal();
		bool IsSignalled();
		void Reset();
		// Blocks until the event is signalled. Returns at once when it already is
		// (clearing it when auto-reset), so a signal given before the wait is not lost.
		void WaitForSignal();
		// Threads blocked in WaitForSignal and not yet woken.
		uint32 GetWaitingCount();

	private:
		pthread_mutex_t m_OuterMutex;
		pthread_mutex_t m_InnerMutex;
		uint32 m_uiWaiters;
		uint32 m_uiReleased;
		CSemaphore m_Wake;
		CSemaphore m_Acknowledge;
		std::atomic<bool> m_bSignalled;
		bool m_bAutoReset;
	};

	// A named joinable thread. Counted: the running thread holds a reference of
	// its own until it ends, so the owner may release the object at any time.
	// Started once; joined, or detached when the object dies unjoined.
	class Thread : public CRefCounted
	{
	public:
		// The name is not copied; names longer than 15 bytes are shortened for the system.
		explicit Thread(const TChar* szName);
		virtual ~Thread();
		Thread(const Thread&) = delete;
		Thread& operator=(const Thread&) = delete;

		virtual int Main() = 0;

		// False when already started or when the thread cannot be created.
		bool Start();
		// Waits for the thread to end; its Main result goes to *piExitCode.
		// False when the thread is not started (or already joined).
		bool Join(int* piExitCode = nullptr);
		bool IsRunning() const { return m_bRunning.load(); }
		bool IsStarted() const { return m_bThread; }
		const TChar* GetName() const { return m_szName; }
		// Set by the thread itself before Main runs.
		Signalable* GetStartedEvent() { return &m_StartedEvent; }

	private:
		static void* ThreadMain(void* pThis);

		const TChar* m_szName;
		bool m_bThread;
		pthread_t m_Thread;
		Signalable m_StartedEvent;
		std::atomic<bool> m_bRunning;
	};

	// A thread running a plain callback.
	class CThreadCB : public Thread
	{
	public:
		typedef int (*Callback)(Thread* pThread, void* pUser);

		CThreadCB(const TChar* szName, Callback pfnCallback, void* pUser);
		int Main() override;

	private:
		Callback m_pfnCallback;
		void* m_pUser;
	};

	// The hand-over queue from other threads to the main loop. Producers Push
	// from any thread; the main thread calls Count, reads the events with
	// GetEvent, then ReleaseEvents. The pending list is bounded: an event pushed
	// when it is full is refused and released at once.
	class CPumpedEventLoop
	{
	public:
		typedef void (*ReleaseFunc)(void* pEvent);
		enum { DEFAULT_MAX_PENDING = 1024 };

		explicit CPumpedEventLoop(ReleaseFunc pfnRelease, size_t uiMaxPending = DEFAULT_MAX_PENDING);
		~CPumpedEventLoop();
		CPumpedEventLoop(const CPumpedEventLoop&) = delete;
		CPumpedEventLoop& operator=(const CPumpedEventLoop&) = delete;

		// Any thread. False (and the event released) when it is null or the pending list is full.
		bool Push(void* pEvent);

		// Main thread. Takes the pending events when the processing list is empty
		// and something was pushed; returns the number of events to process.
		size_t Count();
		// Moves every pending event, in order, to the processing list.
		void Flush();
		// The processing list's event at uiIndex, null beyond its end.
		void* GetEvent(size_t uiIndex) const;
		// Releases every event of the processing list and empties it.
		void ReleaseEvents();
		// Releases the events of both lists and forgets any push.
		void Clear();

		size_t GetPendingCount();
		size_t GetMaxPending() const { return m_uiMaxPending; }

	private:
		void ReleaseAll(std::vector<void*>& events);

		CLockable m_Lock;
		Signalable m_Signal;
		std::vector<void*> m_Pending;
		std::vector<void*> m_Processing;
		ReleaseFunc m_pfnRelease;
		size_t m_uiMaxPending;
	};

	// Stop signals: SIGINT and SIGTERM. The handler only records the first in a
	// lock-free flag; the main loop polls it and does the work (signals its
	// shutdown event), so either stops the server the same graceful way. The
	// second, of either kind, ends the process at once with 128 + its number,
	// after a short line on standard error: a main loop held up (by a script
	// that never returns, or a shut-down that hangs) can always be ended.

	// The status a second interrupt (SIGINT) ends the process with, as a shell
	// reports a process that SIGINT ended; a second SIGTERM gives 128 + 15.
	constexpr int INTERRUPTED_EXIT_CODE = 128 + 2;

	// Installs the handler for both signals (no flags, empty mask) and arms it
	// for one stop.
	bool InstallInterruptHook();
	// True exactly once: for the first stop signal since the hook was installed.
	bool ConsumeInterrupt();
	// Consumes the interrupt and, when there was one, signals pEvent (may be null).
	bool PollInterrupt(Signalable* pEvent);
}
