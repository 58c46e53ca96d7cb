// Physical elements: the sync body adds velocity and turn velocity to the matrix.
#include "Physical.h"
#include "Engine/TavrinStream.h"

using namespace Tavrin3D;

// Passes the type mask straight to the entity base; the constructor is protected, so only derived
// element classes reach it.
CServerPhysical::CServerPhysical(CGTAServerManager* pManager, uint32_t uiTypeMask)
	: CServerEntity(pManager, uiTypeMask)
{
}

// Fills only the caller's struct and changes no member, so a caller can read more fields after it
// and apply everything only once every read has succeeded.
bool CServerPhysical::ReadPhysicalSyncData(Stream* pStream, tPhysicalSyncData& data)
{
	if (!ReadNetObjectSyncPart(pStream))
		return false;
	CBinaryReader reader(pStream);
	return ReadMatrix(reader, data.m_Matrix) && ReadFiniteVector(reader, data.m_vecVelocity) &&
		ReadFiniteVector(reader, data.m_vecTurnVelocity);
}

void CServerPhysical::ApplyPhysicalSyncData(const tPhysicalSyncData& data)
{
	m_Matrix = data.m_Matrix;
	NoteMoved();
	m_vecVelocity = data.m_vecVelocity;
	m_vecTurnVelocity = data.m_vecTurnVelocity;
}

bool CServerPhysical::WritePhysicalSyncData(Stream* pStream)
{
	CBinaryWriter writer(pStream);
	// Writes in the same order the read expects: the networked-object part, the 16 matrix floats,
	// velocity, then turn velocity.
	return CNetObject::WriteSyncPacket(pStream) && writer.WriteSingle(m_Matrix.m, 16) &&
		writer.WriteVector3D(m_vecVelocity) && writer.WriteVector3D(m_vecTurnVelocity);
}

bool CServerPhysical::ReadSyncPacket(Stream* pStream)
{
	tPhysicalSyncData data;
	if (!ReadPhysicalSyncData(pStream, data))
		return false;
	// Applied only after the whole body has been read, so a short packet leaves the element as it
	// was.
	ApplyPhysicalSyncData(data);
	NoteSyncRead();
	return true;
}

bool CServerPhysical::WriteSyncPacket(Stream* pStream)
{
	return WritePhysicalSyncData(pStream);
}
