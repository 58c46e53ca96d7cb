// The sdl and platform namespaces: the names a script would use on a client
// for the platform, the modifier keys and the tick count, answered the way a
// server without keyboard or window can.
#include "Engine/PlatformAPI.h"
#include "Engine/TavrinTime.h"

namespace Tavrin3D
{
	namespace Reflection
	{
		void RegisterSDLFunctions(CScripting* pScripting)
		{
			struct tNatives
			{
				static bool PlatformName(CNativeState* pState, int, void*)
				{
					pState->ReturnString("Linux");
					return true;
				}
				static bool SDLPlatform(CNativeState* pState, int, void*)
				{
					pState->ReturnString("Linux");
					return true;
				}
				static bool PlatformModState(CNativeState* pState, int, void*)
				{
					pState->ReturnNumber((int32)0);
					return true;
				}
				static bool SDLGetModState(CNativeState* pState, int, void*)
				{
					pState->ReturnNumber((int32)0);
					return true;
				}
				// Milliseconds since the process clock started, as 32 bits: negative
				// after about 24.9 days, 0 again after about 49.7.
				static bool PlatformTicks(CNativeState* pState, int, void*)
				{
					pState->ReturnNumber((int32)OS::GetTicks());
					return true;
				}
				static bool SDLTicks(CNativeState* pState, int, void*)
				{
					pState->ReturnNumber((int32)OS::GetTicks());
					return true;
				}
			};

			ReflectedNamespace* pPlatform = pScripting->m_Global.AddNamespace("platform");
			ReflectedNamespace* pSDL = pScripting->m_Global.AddNamespace("sdl");
			pPlatform->AddProperty(nullptr, "name", ARGUMENT_STRING, tNatives::PlatformName, (NativeFunction)nullptr);
			pSDL->AddProperty(nullptr, "platform", ARGUMENT_STRING, tNatives::SDLPlatform, (NativeFunction)nullptr);
			pPlatform->AddProperty(nullptr, "modState", ARGUMENT_INTEGER, tNatives::PlatformModState, (NativeFunction)nullptr);
			pSDL->RegisterFunction("getModState", "", tNatives::SDLGetModState, nullptr);
			pPlatform->AddProperty(nullptr, "ticks", ARGUMENT_INTEGER, tNatives::PlatformTicks, (NativeFunction)nullptr);
			pSDL->AddProperty(nullptr, "ticks", ARGUMENT_INTEGER, tNatives::SDLTicks, (NativeFunction)nullptr);
		}
	}
}
