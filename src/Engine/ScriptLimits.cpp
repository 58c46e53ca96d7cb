// The script call time limit in force, shared by the three script hosts.
#include <atomic>
#include "Engine/TavrinScriptLimits.h"

namespace Tavrin3D
{
	namespace ScriptLimits
	{
		namespace
		{
			std::atomic<uint64> g_uiCallTimeMs(CALL_TIME_MS);
		}

		uint64 GetCallTimeMs()
		{
			return g_uiCallTimeMs.load(std::memory_order_relaxed);
		}

		void SetCallTimeMs(uint64 uiMs)
		{
			g_uiCallTimeMs.store(uiMs, std::memory_order_relaxed);
		}
	}
}
