#pragma once
// The sdl and platform namespaces of the script API.
#include "Engine/TavrinNative.h"

namespace Tavrin3D
{
	namespace Reflection
	{
		// Registers the platform name, the keyboard modifier state (always 0 on
		// the server: there is no keyboard) and the millisecond tick count in the
		// "platform" and "sdl" namespaces.
		void RegisterSDLFunctions(CScripting* pScripting);
	}
}
