// How Squirrel runtime errors reach the log: the message, the resource, the
// call stack (at most MAX_STACK_DUMP frames), or the function the engine
// called when the error came before its first line; one report per cause
// and interval (the limiter every script host shares).
#include <string>
#include "Engine/RepeatedErrors.h"
#include "SqInternal.h"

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
		if (!CRepeatedErrors::ScriptErrors().Admit(cause.data(), cause.size(), uiHeld))
			return;

		if (szMessage && uiHeld > 0)
			Context::LogError("sqvm: %s (and %u times more since its last report).", szMessage, uiHeld);
		else if (szMessage)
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
	}
}
