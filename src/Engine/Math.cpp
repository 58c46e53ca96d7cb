// Matrix products, rotations and the named colours.
#include "Engine/TavrinMath.h"
#include <cmath>

namespace Tavrin3D
{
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
		m[5] = c, m[6] = s;
		m[9] = -s, m[10] = c;
	}

	void CMatrix4x4::SetRotateY(float fAngle)
	{
		float c = cosf(fAngle), s = sinf(fAngle);
		SetIdentity();
		m[0] = c, m[2] = -s;
		m[8] = s, m[10] = c;
	}

	void CMatrix4x4::SetRotateZ(float fAngle)
	{
		float c = cosf(fAngle), s = sinf(fAngle);
		SetIdentity();
		m[0] = c, m[1] = s;
		m[4] = -s, m[5] = c;
	}

	void CMatrix4x4::SetRotate(const CVector3D& vecAngles)
	{
		CMatrix4x4 x, y, z;
		x.SetRotateX(vecAngles.x);
		y.SetRotateY(vecAngles.y);
		z.SetRotateZ(vecAngles.z);
		SetMultiply(x, y);
		SetMultiply(*this, z);
	}
}
