#pragma once
// The Stream and TextReader script classes: byte-level and text-level access
// to engine streams handed to scripts.
#include "Engine/TavrinNative.h"

namespace Tavrin3D
{
	namespace Reflection
	{
		// Creates the Stream class (which the global namespace keeps for
		// ReturnStream and CheckStream) and the TextReader class (kept by the root).
		void RegisterStreamFunctions(CScripting* pScripting);

		// ReturnStream, with the new Stream object marked open, so that a script
		// dropping it without close is told about in the log. Null gives null.
		void ReturnScriptStream(CNativeState* pState, Stream* pStream);
	}
}
