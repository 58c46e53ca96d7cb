#pragma once
// Bounds what repeated script errors write to the log: one report per cause
// and interval, the repeats in between only counted.
#include <string>
#include <unordered_map>
#include "Engine/TavrinTypes.h"

namespace Tavrin3D
{
	class CSqReportThrottle
	{
	public:
		// A cause reported again within this time is only counted.
		static const uint64 INTERVAL_MS = 10000;
		// Causes remembered at most; the oldest are forgotten first.
		static const size_t MAX_CAUSES = 256;

		// Whether the cause may be reported at uiNowMs; *puiHeld gets how many
		// reports of it were held back since it was last let through.
		bool Admit(const std::string& cause, uint64 uiNowMs, uint32* puiHeld);

	private:
		struct tCause
		{
			uint64 m_uiReportedMs;
			uint32 m_uiHeld;
		};
		void Forget(uint64 uiNowMs);
		std::unordered_map<std::string, tCause> m_Causes;
	};
}
