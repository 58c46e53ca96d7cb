#pragma once
// Warnings about a script's call that goes on, or is refused without an
// error (an event triggered with too few arguments, a handler for an event
// that does not exist, a console command the resource may not run): each
// names the calling resource and the file and line of its script, in the
// one form every language shares.
#include "Engine/TavrinNative.h"

namespace Tavrin3D
{
	// Logs "<text> (resource '<name>', <file>:<line>)" (with what is known of
	// the caller); a repeat of it within the interval of CRepeatedErrors is
	// only counted. A call made by the engine itself names no caller.
	void WarnCaller(const CNativeState* pCall, const TChar* szFormat, ...) TAVRIN_PRINTF(2, 3);
}
