// Trains: on the track they sync the track position and speed; derailed they
// sync as physical elements.
#include <cmath>
#include "Train.h"
#include "Engine/TavrinStream.h"

using namespace Tavrin3D;

// A new train starts on the track with both lights on and its track position and speed at zero.
CServerTrain::CServerTrain(CGTAServerManager* pManager)
	: CServerVehicle(pManager, ELEMENT_TYPE_TRAIN), m_ucTrack(0), m_bTrainFlag(0), m_bDerailed(0), m_bHeadlights(1),
	  m_bTaillights(1), m_fTrackPosition(0.0f), m_fSpeed(0.0f)
{
	// A train is kept by its syncer wherever the players are.
	SetFlag(tNetObjectFlags::DISTANCE_STREAMING, false);
	SetFlag(tNetObjectFlags::ALWAYS_EXIST_FOR_SYNCER, true);
}

ReflectedClass* CServerTrain::GetReflectedClass()
{
	CGTAServerManager* pManager = GetGTAManager();
	// Before the game classes exist the element is a plain Element.
	ReflectedClass* pClass = pManager ? pManager->GetClass(GTA_CLASS_TRAIN) : nullptr;
	return pClass ? pClass : CNetObject::GetReflectedClass();
}

uint8_t CServerTrain::GetTrainFlags() const
{
	// Packs the four stored states into their bits; a derailed train with only its headlights on
	// gives 2 | 4 = 6.
	return (uint8_t)((m_bTrainFlag ? TRAIN_FLAG : 0) | (m_bDerailed ? TRAIN_DERAILED : 0) | (m_bHeadlights ? TRAIN_HEADLIGHTS : 0) |
		(m_bTaillights ? TRAIN_TAILLIGHTS : 0));
}

bool CServerTrain::ReadCreatePacket(Stream* pStream)
{
	// The entity and vehicle parts are read here rather than through
	// CServerVehicle::ReadCreatePacket, because the train's flags and track follow them. All of it
	// is read before anything is applied.
	if (!ReadNetObjectCreatePart(pStream))
		return false;
	CBinaryReader reader(pStream);
	tEntityCreateData entity;
	tVehicleCreateData vehicle;
	uint8_t ucFlags = 0, ucTrack = 0;
	if (!ReadEntityCreateData(reader, entity) || !ReadVehicleCreateData(reader, vehicle) || !reader.ReadUInt8(&ucFlags) ||
		!reader.ReadUInt8(&ucTrack))
		return false;
	ApplyEntityCreateData(entity);
	ApplyVehicleCreateData(vehicle);
	// Bits above TRAIN_TAILLIGHTS are ignored.
	m_bTrainFlag = (ucFlags & TRAIN_FLAG) ? 1 : 0;
	m_bDerailed = (ucFlags & TRAIN_DERAILED) ? 1 : 0;
	m_bHeadlights = (ucFlags & TRAIN_HEADLIGHTS) ? 1 : 0;
	m_bTaillights = (ucFlags & TRAIN_TAILLIGHTS) ? 1 : 0;
	m_ucTrack = ucTrack;
	return true;
}

bool CServerTrain::WriteCreatePacket(Stream* pStream)
{
	CBinaryWriter writer(pStream);
	// The vehicle create body comes first, then the flags byte and the track, the same order
	// ReadCreatePacket reads.
	return CServerVehicle::WriteCreatePacket(pStream) && writer.WriteUInt8(GetTrainFlags()) && writer.WriteUInt8(m_ucTrack);
}

bool CServerTrain::ReadSyncPacket(Stream* pStream)
{
	CBinaryReader reader(pStream);
	uint8_t ucFlags = 0;
	// The flags byte decides the shape of the rest of the body. Only its derailed bit is used
	// here; the other bits of a sync are not stored.
	if (!reader.ReadUInt8(&ucFlags))
		return false;
	bool bDerailed = (ucFlags & TRAIN_DERAILED) != 0;
	// A derailed train sends a full physical body with matrix and velocities.
	if (bDerailed)
	{
		tPhysicalSyncData physical;
		if (!ReadPhysicalSyncData(pStream, physical))
			return false;
		ApplyPhysicalSyncData(physical);
	}
	else
	{
		// On the track only position and speed are taken; the matrix and velocities keep their
		// last values.
		float fTrackPosition = 0.0f, fSpeed = 0.0f;
		if (!ReadFiniteSingle(reader, fTrackPosition) || !ReadFiniteSingle(reader, fSpeed))
			return false;
		m_fTrackPosition = fTrackPosition;
		m_fSpeed = fSpeed;
	}
	// The derailed state changes only after the matching body has been read, so a failed read
	// keeps the previous shape.
	m_bDerailed = bDerailed ? 1 : 0;
	NoteSyncRead();
	return true;
}

bool CServerTrain::WriteSyncPacket(Stream* pStream)
{
	CBinaryWriter writer(pStream);
	if (!writer.WriteUInt8(GetTrainFlags()))
		return false;
	// The shape follows the stored state, whether the last sync or SetDerailed set it, so the
	// flags byte and the body that follows always agree.
	if (m_bDerailed)
		return WritePhysicalSyncData(pStream);
	// Written without the finite check that the read applies.
	return writer.WriteSingle(m_fTrackPosition) && writer.WriteSingle(m_fSpeed);
}
