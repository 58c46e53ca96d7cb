// Matrix products, rotations, inverses and the named colours.
#include "Engine/TavrinMath.h"
#include <cmath>

namespace Tavrin3D
{
	// Every colour except Transparent has 0xFF in the top byte. Green has 0x7F where Lime has
	// 0xFF.
	const CARGB CARGB::Black(0xFF000000u);
	const CARGB CARGB::White(0xFFFFFFFFu);
	const CARGB CARGB::Transparent(0x00000000u);
	const CARGB CARGB::Red(0xFFFF0000u);
	const CARGB CARGB::Lime(0xFF00FF00u);
	const CARGB CARGB::Green(0xFF007F00u);
	const CARGB CARGB::Blue(0xFF0000FFu);
	const CARGB CARGB::Yellow(0xFFFFFF00u);
	const CARGB CARGB::Fuchsia(0xFFFF00FFu);
	const CARGB CARGB::Aqua(0xFF00FFFFu);
	const CARGB CARGB::Silver(0xFFC3C3C3u);
	const CARGB CARGB::Orange(0xFFFF7F00u);
	const CARGB CARGB::SkyBlue(0xFF66CCFFu);

	void CMatrix4x4::SetMultiply(const CMatrix4x4& a, const CMatrix4x4& b)
	{
		// Formed apart, so this may be a or b.
		float r[16];
		// The matrix is row-major and r = a times b: entry (row, col) is row of a dotted with
		// column col of b. With TransformCoordinate's row vectors, the product applies a first,
		// then b.
		for (int row = 0; row < 4; row++)
			for (int col = 0; col < 4; col++)
				r[row * 4 + col] = a.m[row * 4 + 0] * b.m[0 * 4 + col] + a.m[row * 4 + 1] * b.m[1 * 4 + col] +
					a.m[row * 4 + 2] * b.m[2 * 4 + col] + a.m[row * 4 + 3] * b.m[3 * 4 + col];
		for (int i = 0; i < 16; i++)
			m[i] = r[i];
	}

	void CMatrix4x4::SetRotateX(float fAngle)
	{
		float c = cosf(fAngle), s = sinf(fAngle);
		SetIdentity();
		// With row vectors, an angle of pi/2 takes (0,1,0) to (0,0,1).
		m[5] = c, m[6] = s;
		m[9] = -s, m[10] = c;
	}

	void CMatrix4x4::SetRotateY(float fAngle)
	{
		float c = cosf(fAngle), s = sinf(fAngle);
		SetIdentity();
		// An angle of pi/2 takes (0,0,1) to (1,0,0) and (1,0,0) to (0,0,-1).
		m[0] = c, m[2] = -s;
		m[8] = s, m[10] = c;
	}

	void CMatrix4x4::SetRotateZ(float fAngle)
	{
		float c = cosf(fAngle), s = sinf(fAngle);
		SetIdentity();
		// An angle of pi/2 takes (1,0,0) to (0,1,0).
		m[0] = c, m[1] = s;
		m[4] = -s, m[5] = c;
	}

	void CMatrix4x4::SetRotate(const CVector3D& vecAngles)
	{
		CMatrix4x4 x, y, z;
		x.SetRotateX(vecAngles.x);
		y.SetRotateY(vecAngles.y);
		z.SetRotateZ(vecAngles.z);
		// The order is X, then Y, then Z, so points turn about X first. The second multiply reads
		// and writes this matrix, which SetMultiply allows.
		SetMultiply(x, y);
		SetMultiply(*this, z);
	}

	void CMatrix4x4::SetTranslate(const CVector3D& vec)
	{
		SetIdentity();
		// Translation goes in the bottom row, which TransformCoordinate adds to every point.
		m[12] = vec.x, m[13] = vec.y, m[14] = vec.z;
	}

	void CMatrix4x4::SetScale(const CVector3D& vec)
	{
		// All sixteen entries are cleared, so the result holds only the three scales and m[15] =
		// 1.
		for (int i = 0; i < 16; i++)
			m[i] = 0.0f;
		m[0] = vec.x, m[5] = vec.y, m[10] = vec.z, m[15] = 1.0f;
	}

	bool CMatrix4x4::SetInverse(const CMatrix4x4& mat, float& fReciprocal)
	{
		// The adjugate (the transposed matrix of cofactors), the closed form of the
		// 4x4 inverse. Formed apart, so mat may be this matrix.
		const float* s = mat.m;
		float a[16];
		a[0] = s[5] * s[10] * s[15] - s[5] * s[11] * s[14] - s[9] * s[6] * s[15] + s[9] * s[7] * s[14] +
			s[13] * s[6] * s[11] - s[13] * s[7] * s[10];
		a[4] = -s[4] * s[10] * s[15] + s[4] * s[11] * s[14] + s[8] * s[6] * s[15] - s[8] * s[7] * s[14] -
			s[12] * s[6] * s[11] + s[12] * s[7] * s[10];
		a[8] = s[4] * s[9] * s[15] - s[4] * s[11] * s[13] - s[8] * s[5] * s[15] + s[8] * s[7] * s[13] +
			s[12] * s[5] * s[11] - s[12] * s[7] * s[9];
		a[12] = -s[4] * s[9] * s[14] + s[4] * s[10] * s[13] + s[8] * s[5] * s[14] - s[8] * s[6] * s[13] -
			s[12] * s[5] * s[10] + s[12] * s[6] * s[9];
		a[1] = -s[1] * s[10] * s[15] + s[1] * s[11] * s[14] + s[9] * s[2] * s[15] - s[9] * s[3] * s[14] -
			s[13] * s[2] * s[11] + s[13] * s[3] * s[10];
		a[5] = s[0] * s[10] * s[15] - s[0] * s[11] * s[14] - s[8] * s[2] * s[15] + s[8] * s[3] * s[14] +
			s[12] * s[2] * s[11] - s[12] * s[3] * s[10];
		a[9] = -s[0] * s[9] * s[15] + s[0] * s[11] * s[13] + s[8] * s[1] * s[15] - s[8] * s[3] * s[13] -
			s[12] * s[1] * s[11] + s[12] * s[3] * s[9];
		a[13] = s[0] * s[9] * s[14] - s[0] * s[10] * s[13] - s[8] * s[1] * s[14] + s[8] * s[2] * s[13] +
			s[12] * s[1] * s[10] - s[12] * s[2] * s[9];
		a[2] = s[1] * s[6] * s[15] - s[1] * s[7] * s[14] - s[5] * s[2] * s[15] + s[5] * s[3] * s[14] +
			s[13] * s[2] * s[7] - s[13] * s[3] * s[6];
		a[6] = -s[0] * s[6] * s[15] + s[0] * s[7] * s[14] + s[4] * s[2] * s[15] - s[4] * s[3] * s[14] -
			s[12] * s[2] * s[7] + s[12] * s[3] * s[6];
		a[10] = s[0] * s[5] * s[15] - s[0] * s[7] * s[13] - s[4] * s[1] * s[15] + s[4] * s[3] * s[13] +
			s[12] * s[1] * s[7] - s[12] * s[3] * s[5];
		a[14] = -s[0] * s[5] * s[14] + s[0] * s[6] * s[13] + s[4] * s[1] * s[14] - s[4] * s[2] * s[13] -
			s[12] * s[1] * s[6] + s[12] * s[2] * s[5];
		a[3] = -s[1] * s[6] * s[11] + s[1] * s[7] * s[10] + s[5] * s[2] * s[11] - s[5] * s[3] * s[10] -
			s[9] * s[2] * s[7] + s[9] * s[3] * s[6];
		a[7] = s[0] * s[6] * s[11] - s[0] * s[7] * s[10] - s[4] * s[2] * s[11] + s[4] * s[3] * s[10] +
			s[8] * s[2] * s[7] - s[8] * s[3] * s[6];
		a[11] = -s[0] * s[5] * s[11] + s[0] * s[7] * s[9] + s[4] * s[1] * s[11] - s[4] * s[3] * s[9] -
			s[8] * s[1] * s[7] + s[8] * s[3] * s[5];
		a[15] = s[0] * s[5] * s[10] - s[0] * s[6] * s[9] - s[4] * s[1] * s[10] + s[4] * s[2] * s[9] +
			s[8] * s[1] * s[6] - s[8] * s[2] * s[5];

		// The determinant is expanded along the first row, using the cofactors just formed in
		// a[0], a[4], a[8] and a[12].
		float fDeterminant = s[0] * a[0] + s[1] * a[4] + s[2] * a[8] + s[3] * a[12];
		// Only an exact zero is refused, and then this matrix and fReciprocal are left as they
		// were. A nearly singular matrix still passes and gives very large entries.
		if (fDeterminant == 0.0f)
			return false;
		// fReciprocal hands the caller 1/det, so a determinant of 4 gives 0.25.
		fReciprocal = 1.0f / fDeterminant;
		for (int i = 0; i < 16; i++)
			m[i] = a[i] * fReciprocal;
		return true;
	}

	CVector3D CMatrix4x4::TransformCoordinate(const CVector3D& vec) const
	{
		// The point is treated as the row vector (x, y, z, 1) times the matrix. The fourth column
		// is never read, so there is no divide by w.
		return CVector3D(vec.x * m[0] + vec.y * m[4] + vec.z * m[8] + m[12],
			vec.x * m[1] + vec.y * m[5] + vec.z * m[9] + m[13],
			vec.x * m[2] + vec.y * m[6] + vec.z * m[10] + m[14]);
	}
}
