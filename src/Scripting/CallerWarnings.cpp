// Warnings about a script's call, with its caller's resource and place (see CallerWarnings.h).
#include "Scripting/CallerWarnings.h"
#include <cstdarg>
#include <cstdio>
#include <string>
#include "Engine/RepeatedErrors.h"
#include "Scripting/Resource.h"

namespace Tavrin3D
{
	// Formats the message, adds the calling resource's name and the caller's file and line when
	// either is known, and logs the text as a script warning; a null call logs the bare message.
	void WarnCaller(const CNativeState* pCall, const TChar* szFormat, ...)
	{
		TChar szText[CNativeState::ERROR_SIZE];
		va_list args;
		va_start(args, szFormat);
		vsnprintf(szText, sizeof(szText), szFormat, args);
		va_end(args);
		std::string text = szText;
		CResource* pResource = pCall ? pCall->GetResource() : nullptr;
		TString strFile;
		int iLine = 0;
		bool bPlace = pCall && pCall->GetCaller() && pCall->GetCaller()->GetCallerPlace(strFile, iLine);
		if (pResource || bPlace)
		{
			text += " (";
			if (pResource)
				text += "resource '" + pResource->GetName() + "'" + (bPlace ? ", " : "");
			if (bPlace)
				text += strFile + ":" + std::to_string(iLine);
			text += ")";
		}
		CRepeatedErrors::ScriptErrors().Log(LOGTYPE_WARN, "", text.data(), text.size());
	}
}
