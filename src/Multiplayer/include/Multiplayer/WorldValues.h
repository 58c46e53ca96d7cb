#pragma once
// What the world stores of places, turns and speeds: finite numbers no
// larger than MAX_WORLD_VALUE. Whatever sets them - a client's sync, a map
// file, a script - is held to this one rule, since every client is sent what
// the world holds.
#include "Engine/TavrinMath.h"

namespace Tavrin3D
{
	// The largest magnitude of a coordinate, an angle, a speed or any other
	// number an element keeps about where it is and how it moves.
	constexpr float MAX_WORLD_VALUE = 100000.0f;

	// Finite and within MAX_WORLD_VALUE.
	bool IsWorldValue(double dValue);
	// Every component is a world value.
	bool IsWorldVector(const CVector3D& vec);
	// Every one of the 16 values is a world value.
	bool IsWorldMatrix(const CMatrix4x4& matrix);
}
