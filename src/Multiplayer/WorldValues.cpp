#include <cmath>
#include "Multiplayer/WorldValues.h"

namespace Tavrin3D
{
	bool IsWorldValue(double dValue)
	{
		return std::isfinite(dValue) && std::fabs(dValue) <= MAX_WORLD_VALUE;
	}

	bool IsWorldVector(const CVector3D& vec)
	{
		return IsWorldValue(vec.x) && IsWorldValue(vec.y) && IsWorldValue(vec.z);
	}

	bool IsWorldMatrix(const CMatrix4x4& matrix)
	{
		for (float f : matrix.m)
		{
			if (!IsWorldValue(f))
				return false;
		}
		return true;
	}
}
