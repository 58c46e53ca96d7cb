/*
 * A networked marker keeps its own position and radius and sends both only in its create body,
 * because it overrides no sync body.
 */
#pragma once
// Markers: a sphere at a position.
#include "GTAServerManager.h"

class CServerMarker : public Tavrin3D::CNetObject
{
public:
	explicit CServerMarker(CGTAServerManager* pManager);

	Tavrin3D::ReflectedClass* GetReflectedClass() override;

	bool ReadCreatePacket(Tavrin3D::Stream* pStream) override;
	bool WriteCreatePacket(Tavrin3D::Stream* pStream) override;
	bool SetPosition(const CVector3D& vecPosition) override;
	bool GetPosition(CVector3D& vecPosition) override;

	float GetRadius() const { return m_fRadius; }
	// Nothing is sent here; clients get the radius in the create body.
	void SetRadius(float fRadius) { m_fRadius = fRadius; }

protected:
	CVector3D m_vecPosition;
	float m_fRadius;
};
