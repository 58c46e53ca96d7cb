// Temporary: replaced by the context's logging.
#include <cstdio>
#include "Engine/TavrinDebug.h"

namespace Tavrin3D
{
	bool g_bAsserts = true;

	void _TShowAssert(const char* szExpression, const char* szFile, const char* szFunction, int iLine)
	{
		if (!g_bAsserts)
			return;
		fprintf(stderr, "Assertion failed!\n\nFile: %s\nFunction: %s\nLine: %d\n\nExpression: %s\n", szFile, szFunction, iLine, szExpression);
	}
}
