#pragma once
// Entities that move: the sync body adds velocity and turn velocity.
#include "Entity.h"

class CServerPhysical : public CServerEntity
{
public:
	bool ReadSyncPacket(Tavrin3D::Stream* pStream) override;
	bool WriteSyncPacket(Tavrin3D::Stream* pStream) override;

	// Stored only; the next sync carries them.
	const CVector3D& GetVelocity() const { return m_vecVelocity; }
	void SetVelocity(const CVector3D& vec) { m_vecVelocity = vec; }
	const CVector3D& GetTurnVelocity() const { return m_vecTurnVelocity; }
	void SetTurnVelocity(const CVector3D& vec) { m_vecTurnVelocity = vec; }

protected:
	// Never made by itself: only as the base of objects, peds and vehicles.
	CServerPhysical(CGTAServerManager* pManager, uint32_t uiTypeMask);

	// Matrix, velocity and turn velocity of a sync body.
	struct tPhysicalSyncData
	{
		CMatrix4x4 m_Matrix;
		CVector3D m_vecVelocity;
		CVector3D m_vecTurnVelocity;
	};
	// The networked-object part and the physical fields, read whole and checked.
	bool ReadPhysicalSyncData(Tavrin3D::Stream* pStream, tPhysicalSyncData& data);
	void ApplyPhysicalSyncData(const tPhysicalSyncData& data);
	// The networked-object part, the matrix and both velocities.
	bool WritePhysicalSyncData(Tavrin3D::Stream* pStream);

	CVector3D m_vecVelocity;
	CVector3D m_vecTurnVelocity;
};
