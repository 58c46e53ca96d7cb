#pragma once
// The value classes Vec2, Vec3 and Matrix4x4 and the global colour and polygon
// functions of the script API.
#include "Engine/TavrinNative.h"

namespace Tavrin3D
{
	namespace Reflection
	{
		// Creates the Vec2, Vec3 and Matrix4x4 classes in the global namespace
		// (which keeps them for value conversion) and registers the global
		// toColour and inPoly functions.
		void RegisterVectorFunctions(CScripting* pScripting);
	}
}
