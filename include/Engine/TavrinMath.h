#pragma once
// Single-precision vectors and the row-major 4x4 matrix.
#include "TavrinTypes.h"

namespace Tavrin3D
{
	struct CVector2D
	{
		float x = 0.0f, y = 0.0f;
		CVector2D() = default;
		CVector2D(float fX, float fY) : x(fX), y(fY) {}
		bool operator==(const CVector2D& o) const { return x == o.x && y == o.y; }
	};

	struct CVector3D
	{
		float x = 0.0f, y = 0.0f, z = 0.0f;
		CVector3D() = default;
		CVector3D(float fX, float fY, float fZ) : x(fX), y(fY), z(fZ) {}
		bool operator==(const CVector3D& o) const { return x == o.x && y == o.y && z == o.z; }
	};

	struct CVector4D
	{
		float x = 0.0f, y = 0.0f, z = 0.0f, w = 0.0f;
		CVector4D() = default;
		CVector4D(float fX, float fY, float fZ, float fW) : x(fX), y(fY), z(fZ), w(fW) {}
		bool operator==(const CVector4D& o) const { return x == o.x && y == o.y && z == o.z && w == o.w; }
	};

	// Element (r, c), 1-based, lives at m[4 * (r - 1) + (c - 1)].
	struct CMatrix4x4
	{
		float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
		bool operator==(const CMatrix4x4& o) const
		{
			for (int i = 0; i < 16; i++)
				if (m[i] != o.m[i])
					return false;
			return true;
		}
	};
}

using Tavrin3D::CVector2D;
using Tavrin3D::CVector3D;
using Tavrin3D::CVector4D;
using Tavrin3D::CMatrix4x4;
