#include "Engine/RepeatedErrors.h"
#include <string>
#include <string_view>
#include "Engine/TavrinContext.h"

namespace Tavrin3D
{
	CRepeatedErrors& CRepeatedErrors::ScriptErrors()
	{
		// Kept with the context whose log it writes to: a new context starts
		// with no causes.
		static CRepeatedErrors s_Errors;
		Context* pContext = Context::Get();
		if (s_Errors.m_pContext != pContext)
		{
			s_Errors.Clear();
			s_Errors.m_pContext = pContext;
		}
		return s_Errors;
	}

	bool CRepeatedErrors::Admit(const TChar* pCause, size_t length, uint32& uiHeldBack)
	{
		return Admit(pCause, length, m_pfnClock(), uiHeldBack);
	}

	bool CRepeatedErrors::Admit(const TChar* pCause, size_t length, uint64 uiNow, uint32& uiHeldBack)
	{
		uint64 uiKey = std::hash<std::string_view>()(std::string_view(pCause ? pCause : "", pCause ? length : 0));
		auto it = m_Causes.find(uiKey);
		if (it != m_Causes.end())
		{
			tCause& cause = it->second;
			if (uiNow - cause.m_uiLast < INTERVAL_MS)
			{
				cause.m_uiHeldBack++;
				return false;
			}
			uiHeldBack = cause.m_uiHeldBack;
			cause.m_uiLast = uiNow;
			cause.m_uiHeldBack = 0;
			return true;
		}
		if (m_Causes.size() >= MAX_CAUSES)
			Forget(uiNow);
		m_Causes[uiKey] = tCause{uiNow, 0};
		uiHeldBack = 0;
		return true;
	}

	void CRepeatedErrors::Forget(uint64 uiNow)
	{
		// Causes whose interval is over lose only the count of lines held back
		// since their last one; if every cause is recent, all are forgotten
		// (each then gets one more line at most).
		for (auto it = m_Causes.begin(); it != m_Causes.end();)
			it = uiNow - it->second.m_uiLast >= INTERVAL_MS ? m_Causes.erase(it) : std::next(it);
		if (m_Causes.size() >= MAX_CAUSES)
			m_Causes.clear();
	}

	void CRepeatedErrors::Log(eLogType level, const TChar* szPrefix, const TChar* pText, size_t length)
	{
		uint32 uiHeldBack = 0;
		if (!Admit(pText, length, uiHeldBack))
			return;
		std::string text(pText ? pText : "", pText ? length : 0);
		if (uiHeldBack)
			Context::LogMessage(level, "%s%s (and %u times more since its last report)", szPrefix ? szPrefix : "", text.c_str(),
				uiHeldBack);
		else
			Context::LogMessage(level, "%s%s", szPrefix ? szPrefix : "", text.c_str());
	}
}
