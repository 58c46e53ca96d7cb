#pragma once
// What the world stores of places, turns and speeds: finite numbers no
// larger than MAX_WORLD_VALUE. Whatever sets them - a client's sync, a map
// file, a script - is held to this one rule, since every client is sent what
// the world holds.
#include <cmath>
#include "Engine/TavrinMath.h"

namespace Tavrin3D
{
	// The largest magnitude of a coordinate, an angle, a speed or any other
	// number an element keeps about where it is and how it moves.
	constexpr float MAX_WORLD_VALUE = 100000.0f;

	// Finite and within MAX_WORLD_VALUE (NaN compares false, infinity is beyond).
	inline bool IsWorldValue(double dValue) { return std::fabs(dValue) <= MAX_WORLD_VALUE; }
	inline bool IsWorldValue(float fValue) { return std::fabs(fValue) <= MAX_WORLD_VALUE; }
	// Every component is a world value (every script write of a place checks
	// one: all three are tested at once).
	inline bool IsWorldVector(const CVector3D& vec)
	{
		return IsWorldValue(vec.x) & IsWorldValue(vec.y) & IsWorldValue(vec.z);
	}
	// Every one of the 16 values is a world value.
	bool IsWorldMatrix(const CMatrix4x4& matrix);
}
