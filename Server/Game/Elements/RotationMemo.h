#pragma once
// The last conversions between an entity's Euler angles and the rotation rows
// of its matrix, so that setting the same angles again, or reading the angles
// of rows that have not changed since they were last read, costs a comparison
// instead of the trigonometry. Each is keyed by the exact bits of what was
// converted, so what it gives back is what the conversion would give.
#include <cstring>
#include "Engine/TavrinMath.h"

class CRotationMemo
{
public:
	// The rotation rows: the first three rows of the matrix (12 values).
	enum { ROW_VALUES = 12 };

	// The rows last made of these angles, or null.
	const float* FindRows(const CVector3D& vecAngles) const
	{
		return m_bMade && memcmp(&m_vecMadeOf, &vecAngles, sizeof(CVector3D)) == 0 ? m_rgfMade : nullptr;
	}
	void KeepRows(const CVector3D& vecAngles, const float* pfRows)
	{
		m_vecMadeOf = vecAngles;
		memcpy(m_rgfMade, pfRows, sizeof(m_rgfMade));
		m_bMade = true;
	}

	// The angles last read of these rows; false when they were not.
	bool FindAngles(const float* pfRows, CVector3D& vecAngles) const
	{
		if (!m_bRead || memcmp(m_rgfReadOf, pfRows, sizeof(m_rgfReadOf)) != 0)
			return false;
		vecAngles = m_vecRead;
		return true;
	}
	void KeepAngles(const float* pfRows, const CVector3D& vecAngles)
	{
		memcpy(m_rgfReadOf, pfRows, sizeof(m_rgfReadOf));
		m_vecRead = vecAngles;
		m_bRead = true;
	}

private:
	CVector3D m_vecMadeOf;
	float m_rgfMade[ROW_VALUES];
	float m_rgfReadOf[ROW_VALUES];
	CVector3D m_vecRead;
	bool m_bMade = false;
	bool m_bRead = false;
};
