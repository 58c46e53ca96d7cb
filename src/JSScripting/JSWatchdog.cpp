// The watchdog thread of the JavaScript VM.
#include "JSScripting/JSWatchdog.h"
#include <chrono>
#include <js/Interrupt.h>
#include "Engine/TavrinScriptLimits.h"

namespace Tavrin3D
{
	namespace
	{
		// How often the thread looks: a call is stopped at most this much past the limit.
		const std::chrono::milliseconds TICK(100);
	}

	CJSWatchdog::CJSWatchdog(JSContext* cx)
		: m_pContext(cx), m_uiSerial(0), m_uiExpired(0), m_bStop(false)
	{
		m_Thread = std::thread(&CJSWatchdog::Run, this);
	}

	CJSWatchdog::~CJSWatchdog()
	{
		{
			std::lock_guard<std::mutex> lock(m_Mutex);
			m_bStop = true;
		}
		m_Wake.notify_all();
		m_Thread.join();
	}

	void CJSWatchdog::Run()
	{
		using Clock = std::chrono::steady_clock;
		uint64_t uiSeen = 0;
		Clock::time_point since;
		std::chrono::milliseconds limit(ScriptLimits::GetCallTimeMs());
		std::unique_lock<std::mutex> lock(m_Mutex);
		while (!m_Wake.wait_for(lock, TICK, [this] { return m_bStop; }))
		{
			uint64_t uiSerial = m_uiSerial.load(std::memory_order_acquire);
			Clock::time_point now = Clock::now();
			if (!(uiSerial & 1) || uiSerial != uiSeen)
			{
				// Idle, or a call the thread has not seen before: timed from now,
				// against the limit in force now.
				uiSeen = uiSerial;
				since = now;
				limit = std::chrono::milliseconds(ScriptLimits::GetCallTimeMs());
				continue;
			}
			if (now - since >= limit)
			{
				// Asked again on every tick until the call ends: a script stopped
				// inside a nested call is stopped in the calls around it too.
				m_uiExpired.store(uiSerial, std::memory_order_release);
				JS_RequestInterruptCallback(m_pContext);
			}
		}
	}
}
