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

	// Element (r, c), 1-based, lives at m[4 * (r - 1) + (c - 1)]. Points are
	// row vectors multiplied from the left: the translation is the fourth row.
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

		void SetIdentity() { *this = CMatrix4x4(); }
		// this = a x b; either may be this matrix.
		void SetMultiply(const CMatrix4x4& a, const CMatrix4x4& b);
		// Rotation about x, then y, then z (radians): Rx x Ry x Rz.
		void SetRotate(const CVector3D& vecAngles);
		void SetRotateX(float fAngle);
		void SetRotateY(float fAngle);
		void SetRotateZ(float fAngle);
		// The identity with the translation (m41, m42, m43) = vec.
		void SetTranslate(const CVector3D& vec);
		// The scale (m11, m22, m33) = vec with m44 = 1, every other element 0.
		void SetScale(const CVector3D& vec);
		// this = the inverse of mat (which may be this matrix), by the adjugate over
		// the determinant; fReciprocal receives 1 / determinant. A determinant of
		// exactly 0 leaves this matrix and fReciprocal as they were and gives false.
		bool SetInverse(const CMatrix4x4& mat, float& fReciprocal);
		// The point vec (w = 1) times this matrix; the fourth column is ignored and
		// nothing is divided by w.
		CVector3D TransformCoordinate(const CVector3D& vec) const;
	};

	// A 32-bit colour 0xAARRGGBB (stored little-endian: blue, green, red, alpha).
	struct CARGB
	{
		uint32 m_uiColour = 0;
		CARGB() = default;
		constexpr explicit CARGB(uint32 uiColour) : m_uiColour(uiColour) {}
		constexpr CARGB(uint8 a, uint8 r, uint8 g, uint8 b)
			: m_uiColour(((uint32)a << 24) | ((uint32)r << 16) | ((uint32)g << 8) | b) {}
		constexpr uint8 GetAlpha() const { return (uint8)(m_uiColour >> 24); }
		constexpr uint8 GetRed() const { return (uint8)(m_uiColour >> 16); }
		constexpr uint8 GetGreen() const { return (uint8)(m_uiColour >> 8); }
		constexpr uint8 GetBlue() const { return (uint8)m_uiColour; }
		bool operator==(const CARGB& o) const { return m_uiColour == o.m_uiColour; }

		static const CARGB Black, White, Transparent, Red, Lime, Green, Blue, Yellow, Fuchsia, Aqua, Silver,
			Orange, SkyBlue;
	};
}

using Tavrin3D::CVector2D;
using Tavrin3D::CVector3D;
using Tavrin3D::CVector4D;
using Tavrin3D::CMatrix4x4;
using Tavrin3D::CARGB;
