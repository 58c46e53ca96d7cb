/*
 * Sends a failed assertion to the error log with its file, function, line and expression, unless
 * g_bAsserts is false.
 */
#include "Engine/TavrinDebug.h"
#include "Engine/TavrinContext.h"

namespace Tavrin3D
{
	bool g_bAsserts = true;

	void _TShowAssert(const char* szExpression, const char* szFile, const char* szFunction, int iLine)
	{
		if (!g_bAsserts)
			return;
		Context::LogError("Assertion failed!\n\nFile: %s\nFunction: %s\nLine: %d\n\nExpression: %s",
			szFile ? szFile : "", szFunction ? szFunction : "", iLine, szExpression ? szExpression : "");
	}
}
