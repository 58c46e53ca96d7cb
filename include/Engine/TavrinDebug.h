#pragma once
// Assertion reports. A failed assertion is logged as an error and execution goes on.
#include "TavrinTypes.h"

namespace Tavrin3D
{
	// Assertion reports are on by default; the server switches them off at start-up.
	extern bool g_bAsserts;

	void _TShowAssert(const char* szExpression, const char* szFile, const char* szFunction, int iLine);
}

#define TASSERT(expr) \
	do { if (!(expr)) ::Tavrin3D::_TShowAssert(#expr, __FILE__, __func__, __LINE__); } while (0)

// Reports the expression text as given (used where the expression is a name, not code).
#define TASSERT_TEXT(text) ::Tavrin3D::_TShowAssert(text, __FILE__, __func__, __LINE__)
