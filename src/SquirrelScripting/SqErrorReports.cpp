// How Squirrel runtime errors reach the log: the message, the resource, the
// call stack (at most MAX_STACK_DUMP frames), or the function the engine
// called when the error came before its first line; one report per cause
// and interval.
#include "SquirrelScripting/SqErrorReports.h"
#include <algorithm>
#include <cstdio>
#include "Engine/TavrinTime.h"
#include "SquirrelScripting/SqInternal.h"

namespace Tavrin3D
{
	namespace
	{
		// The most frames an error's stack dump shows: a runaway recursion has
		// thousands, and the innermost tell where.
		const SQInteger MAX_STACK_DUMP = 40;

		const char* SourceOf(const SQStackInfos& info)
		{
			return info.source ? info.source : "unknown_source_file";
		}
	}

	bool CSqReportThrottle::Admit(const std::string& cause, uint64 uiNowMs, uint32* puiHeld)
	{
		*puiHeld = 0;
		auto it = m_Causes.find(cause);
		if (it != m_Causes.end())
		{
			if (uiNowMs - it->second.m_uiReportedMs < INTERVAL_MS)
			{
				it->second.m_uiHeld++;
				return false;
			}
			*puiHeld = it->second.m_uiHeld;
			it->second = {uiNowMs, 0};
			return true;
		}
		if (m_Causes.size() >= MAX_CAUSES)
			Forget(uiNowMs);
		m_Causes[cause] = {uiNowMs, 0};
		return true;
	}

	void CSqReportThrottle::Forget(uint64 uiNowMs)
	{
		// Causes whose interval is over lose only the count of held-back reports.
		for (auto it = m_Causes.begin(); it != m_Causes.end();)
			it = uiNowMs - it->second.m_uiReportedMs >= INTERVAL_MS ? m_Causes.erase(it) : std::next(it);
		while (m_Causes.size() >= MAX_CAUSES)
		{
			auto oldest = std::min_element(m_Causes.begin(), m_Causes.end(),
				[](const auto& a, const auto& b) { return a.second.m_uiReportedMs < b.second.m_uiReportedMs; });
			m_Causes.erase(oldest);
		}
	}

	void SqReportError(HSQUIRRELVM v, const SQChar* szMessage)
	{
		CSqScripting* pVM = CSqScripting::FromVM(v);
		CSqScriptEnvironment* pEnvironment = pVM ? pVM->GetRunningEnvironment() : nullptr;
		CResource* pResource = pEnvironment ? pEnvironment->GetResource() : nullptr;
		const tSqCallee* pCallee = pEnvironment ? pEnvironment->GetCallee() : nullptr;

		// Level 0 is the error handler itself when it reports.
		SQStackInfos first;
		bool bFrames = SQ_SUCCEEDED(sq_stackinfos(v, 1, &first));
		std::string cause = pResource ? pResource->GetName() : std::string();
		cause += '\n';
		cause += szMessage ? szMessage : "";
		cause += '\n';
		SQStackInfos place;
		if (SqScriptPlace(v, place))
			cause += std::string(SourceOf(place)) + ":" + std::to_string(place.line);
		else if (pCallee)
			cause += pCallee->m_strSource + ":" + std::to_string(pCallee->m_iLine);
		uint32 uiHeld = 0;
		if (pVM && !pVM->GetReportThrottle().Admit(cause, OS::GetMilliseconds(), &uiHeld))
			return;

		if (szMessage)
			Context::LogError("sqvm: %s.", szMessage);
		if (pResource)
			Context::LogError("Stack Dump: resource '%s'", pResource->GetName().c_str());
		else
			Context::LogError("Stack Dump:");
		if (!bFrames && pCallee)
		{
			Context::LogError("[1]: function [%s()] %s line [%d] (called by the engine; handed to it at this line)\n",
				pCallee->m_strName.c_str(), pCallee->m_strSource.c_str(), (int)pCallee->m_iLine);
		}
		SQStackInfos info;
		for (SQInteger iLevel = 1; SQ_SUCCEEDED(sq_stackinfos(v, iLevel, &info)); iLevel++)
		{
			if (iLevel > MAX_STACK_DUMP)
			{
				Context::LogError("[...]\n");
				break;
			}
			Context::LogError("[%d]: function [%s()] %s line [%d]\n", (int)iLevel,
				info.funcname ? info.funcname : "unknown_function", SourceOf(info), (int)info.line);
		}
		if (uiHeld > 0)
			Context::LogError("sqvm: the same error came %u more times since it was last logged.", uiHeld);
	}
}
