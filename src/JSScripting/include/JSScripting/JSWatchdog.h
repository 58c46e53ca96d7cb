#pragma once
// The watchdog of the JavaScript VM: a thread that sees how long the call the
// engine made into the VM has run and, past the limit, asks the VM to stop it
// through the context's interrupt callback.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

struct JSContext;

namespace Tavrin3D
{
	class CJSWatchdog
	{
	public:
		// Starts the thread; it requests interrupts of the given context when a
		// call runs past ScriptLimits::GetCallTimeMs().
		explicit CJSWatchdog(JSContext* cx);
		// Stops and joins the thread (before the context goes).
		~CJSWatchdog();
		CJSWatchdog(const CJSWatchdog&) = delete;
		CJSWatchdog& operator=(const CJSWatchdog&) = delete;

		// The outermost call into the VM begins and ends: a counter step each
		// (a plain store: only the VM's thread writes it), so the call costs no
		// clock reading; the thread does the timing.
		void Enter() { Step(); }
		void Leave() { Step(); }
		// Whether the call under way has run past the limit.
		bool HasExpired() const
		{
			uint64_t uiSerial = m_uiSerial.load(std::memory_order_acquire);
			return (uiSerial & 1) && m_uiExpired.load(std::memory_order_acquire) == uiSerial;
		}

	private:
		void Step() { m_uiSerial.store(m_uiSerial.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
		void Run();

		JSContext* m_pContext;
		// Odd while a call is under way; each call has its own pair of values.
		std::atomic<uint64_t> m_uiSerial;
		// The serial of the call found to run too long.
		std::atomic<uint64_t> m_uiExpired;
		std::mutex m_Mutex;
		std::condition_variable m_Wake;
		bool m_bStop;
		std::thread m_Thread;
	};
}
