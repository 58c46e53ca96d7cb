#include <cmath>
#include "Multiplayer/WorldValues.h"

namespace Tavrin3D
{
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
