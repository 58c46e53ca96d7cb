#pragma once
// The value classes Vec2, Vec3 and Matrix4x4 and the global colour and polygon
// functions of the script API.
#include "Engine/TavrinNative.h"

namespace Tavrin3D
{
	namespace Reflection
	{
		// Registers the global functions toColour, collectAllGarbage and inPoly,
		// in that order.
		void RegisterGlobalFunctions(CScripting* pScripting);

		// Creates the Matrix4x4, Vec2 and Vec3 classes in the global namespace,
		// which keeps them for value conversion.
		void RegisterVectorClasses(CScripting* pScripting);
	}
}
