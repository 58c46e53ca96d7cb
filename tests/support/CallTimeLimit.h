#pragma once
// The script call time limit of every script host, set for one test: a
// runaway script is stopped after a fraction of a second instead of the
// server's 5 s, and a test whose legitimate call runs long on a loaded
// machine can give it more.
#include "Engine/TavrinScriptLimits.h"

namespace TestSupport
{
	// Short enough that a runaway costs little, long enough that the runaway's
	// own start (loading its script) never meets it.
	const Tavrin3D::uint64 SHORT_CALL_TIME_MS = 200;

	// Sets the limit for the guard's lifetime, then puts the one before back.
	class CCallTimeLimit
	{
	public:
		explicit CCallTimeLimit(Tavrin3D::uint64 uiMs = SHORT_CALL_TIME_MS)
			: m_uiBefore(Tavrin3D::ScriptLimits::GetCallTimeMs())
		{
			Tavrin3D::ScriptLimits::SetCallTimeMs(uiMs);
		}
		~CCallTimeLimit() { Tavrin3D::ScriptLimits::SetCallTimeMs(m_uiBefore); }
		CCallTimeLimit(const CCallTimeLimit&) = delete;
		CCallTimeLimit& operator=(const CCallTimeLimit&) = delete;

	private:
		Tavrin3D::uint64 m_uiBefore;
	};
}
