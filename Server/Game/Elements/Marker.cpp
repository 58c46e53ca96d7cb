// Markers: a sphere of a radius at a position.
#include "Marker.h"
#include "Engine/TavrinStream.h"

using namespace Tavrin3D;

// The radius starts at 1.0. Markers never get a syncer or send sync, but they stream in and out by
// distance.
CServerMarker::CServerMarker(CGTAServerManager* pManager)
	: CNetObject(pManager, ELEMENT_TYPE_MARKER), m_fRadius(1.0f)
{
	SetFlag(tNetObjectFlags::FIND_SYNCER, false);
	SetFlag(tNetObjectFlags::SEND_SYNC, false);
	SetFlag(tNetObjectFlags::DISTANCE_STREAMING, true);
	if (pManager)
	{
		SetStreamInDistance(pManager->GetStreamInDistance());
		SetStreamOutDistance(pManager->GetStreamOutDistance());
	}
}

ReflectedClass* CServerMarker::GetReflectedClass()
{
	CGTAServerManager* pManager = static_cast<CGTAServerManager*>(GetManager());
	// Before the game classes exist the element is a plain Element.
	ReflectedClass* pClass = pManager ? pManager->GetClass(GTA_CLASS_MARKER) : nullptr;
	return pClass ? pClass : CNetObject::GetReflectedClass();
}

bool CServerMarker::SetPosition(const CVector3D& vecPosition)
{
	// The own position is used, not a matrix; NoteMoved follows, as it does for entities.
	m_vecPosition = vecPosition;
	NoteMoved();
	return true;
}

bool CServerMarker::GetPosition(CVector3D& vecPosition)
{
	vecPosition = m_vecPosition;
	return true;
}

bool CServerMarker::ReadCreatePacket(Stream* pStream)
{
	if (!CNetObject::ReadCreatePacket(pStream))
		return false;
	CBinaryReader reader(pStream);
	CVector3D vecPosition;
	float fRadius = 0.0f;
	// The position must pass IsValidPosition. The fields are assigned only after the position and
	// radius have both been read, so a short body leaves the marker unchanged.
	if (!reader.ReadVector3D(&vecPosition) || !IsValidPosition(vecPosition) || !reader.ReadSingle(&fRadius))
		return false;
	m_vecPosition = vecPosition;
	NoteMoved();
	m_fRadius = fRadius;
	return true;
}

bool CServerMarker::WriteCreatePacket(Stream* pStream)
{
	CBinaryWriter writer(pStream);
	// The writer shares the stream, so the position and radius follow the base part, in the order
	// ReadCreatePacket reads them.
	return CNetObject::WriteCreatePacket(pStream) && writer.WriteVector3D(m_vecPosition) && writer.WriteSingle(m_fRadius);
}
