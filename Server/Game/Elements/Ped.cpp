// Peds: heading, health, weapons and the vehicle a ped enters, sits in or leaves.
#include <cmath>
#include <cstring>
#include "Ped.h"
#include "Vehicle.h"
#include "Engine/TavrinStream.h"
#include "Network/Packet.h"
#include "Scripting/Events.h"

using namespace Tavrin3D;
using namespace Tavrin3D::ToClient;

CServerPed::CServerPed(CGTAServerManager* pManager)
	: CServerPed(pManager, ELEMENT_TYPE_PED)
{
}

CServerPed::CServerPed(CGTAServerManager* pManager, uint32_t uiTypeMask)
	: CServerPhysical(pManager, uiTypeMask), m_uiPedType(0), m_fRotation(0.0f), m_fHeading(0.0f), m_fHealth(100.0f),
	  m_fArmour(0.0f), m_ucPedSyncByte(0), m_VehicleEnteringState(VEHICLE_ENTERING_STATE_NONE), m_iVehicleId(-1), m_ucSeat(0),
	  m_usWeapon(0), m_usAmmunition(0), m_usClipAmmunition(0), m_ucWeaponState(0), m_bWasted(0)
{
}

ReflectedClass* CServerPed::GetReflectedClass()
{
	CGTAServerManager* pManager = GetGTAManager();
	// Before the game classes exist the element is a plain Element.
	ReflectedClass* pClass = pManager ? pManager->GetClass(GTA_CLASS_PED) : nullptr;
	return pClass ? pClass : CNetObject::GetReflectedClass();
}

// ---- Heading

void CServerPed::SetMatrixHeading(float fHeading)
{
	CServerEntity::SetHeading(fHeading);
}

void CServerPed::SetHeading(float fHeading)
{
	SetMatrixHeading(fHeading);
	m_fRotation = fHeading;
	m_fHeading = fHeading;
}

float CServerPed::GetHeading()
{
	return m_fHeading;
}

// ---- Vehicles

CServerVehicle* CServerPed::FindVehicle(int32_t iId) const
{
	CNetObjectMgr* pManager = GetManager();
	if (iId == INVALID_NETWORK_ID || !pManager)
		return nullptr;
	CNetObject* pObject = pManager->GetObjectFromId(iId);
	if (!pObject || !pObject->IsRegistered())
		return nullptr;
	return CServerVehicle::FromObject(pObject);
}

CServerVehicle* CServerPed::GetVehicle() const
{
	return FindVehicle(m_iVehicleId);
}

bool CServerPed::MayTakeVehicleState(const tPedSyncData& data) const
{
	if (data.m_iVehicleId == INVALID_NETWORK_ID)
		return true;
	CServerVehicle* pVehicle = FindVehicle(data.m_iVehicleId);
	if (!pVehicle)
		return false;
	// A client cannot sit in what it does not have; nor, by claiming the
	// driver's seat, take another client's car and its sync.
	if (!pVehicle->IsCreatedFor(GetSyncer()))
		return false;
	return data.m_ucSeat >= MAX_SEATS || !pVehicle->IsSeatTakenByAnother(data.m_ucSeat, this);
}

bool CServerPed::CanExistForMachine(CNetMachine* pMachine)
{
	// A client that does not have the vehicle could not place the ped in it.
	// The usual rule still holds: a ped hidden from a client stays hidden in a
	// vehicle too.
	if (!CNetObject::CanExistForMachine(pMachine))
		return false;
	CServerVehicle* pVehicle = GetVehicle();
	return !pVehicle || pVehicle->IsCreatedFor(pMachine);
}

bool CServerPed::CanBeSyncer(CNetMachine* pMachine)
{
	if (!CServerPhysical::CanBeSyncer(pMachine))
		return false;
	CNetMachines* pMachines = GetManager() ? GetManager()->GetNetMachines() : nullptr;
	for (size_t i = 0; pMachines && i < CNetMachines::MAX_MACHINES; i++)
	{
		CNetMachine* pOwner = pMachines->GetMachine(i);
		if (pOwner && pOwner != pMachine && pOwner->GetPlayer() == this)
			return false;
	}
	return true;
}

void CServerPed::SetVehicleEnteringState(CServerVehicle* pVehicle, uint8_t ucSeat, eVehicleEnteringState state)
{
	m_VehicleEnteringState = state;
	if (pVehicle)
	{
		SetVehicleId(pVehicle->GetId());
		m_ucSeat = ucSeat;
		// The syncer's client must have the vehicle before it hears of the ped in it.
		CNetMachine* pSyncer = GetSyncer();
		CNetObjectMgr* pManager = GetManager();
		if (pSyncer && pManager)
			pManager->CreateObjectsAsNeeded(pSyncer, ELEMENT_TYPE_VEHICLE);
	}
	else
	{
		SetVehicleId(INVALID_NETWORK_ID);
	}

	Strong<Packet> pPacket = Strong<Packet>::Adopt(new Packet(ELEMENT_PACKET_VEHICLE_ENTERING_STATE));
	CBinaryWriter writer(pPacket);
	writer.WriteInt32(GetId());
	writer.WriteInt32(m_iVehicleId);
	writer.WriteUInt8(ucSeat);
	writer.WriteUInt8((uint8_t)state);
	SendElementPacket(pPacket);
}

void CServerPed::SetVehicleId(int32_t iId)
{
	if (iId == m_iVehicleId)
		return;
	CGTAServerManager* pManager = GetGTAManager();
	if (pManager && IsRegistered())
		pManager->GetPedVehicleLinks().Move(this, m_iVehicleId, iId);
	m_iVehicleId = iId;
	// Whether it exists for a client now follows another vehicle, or none.
	NoteStreamingChanged();
}

void CServerPed::OnCreated()
{
	CServerPhysical::OnCreated();
	// A client's ped may name its vehicle before it is registered.
	if (CGTAServerManager* pManager = GetGTAManager())
		pManager->GetPedVehicleLinks().Move(this, INVALID_NETWORK_ID, m_iVehicleId);
}

void CServerPed::Remove()
{
	// A ped taken out of the world is no vehicle's concern any more.
	if (CGTAServerManager* pManager = GetGTAManager())
		pManager->GetPedVehicleLinks().Move(this, m_iVehicleId, INVALID_NETWORK_ID);
	CServerPhysical::Remove();
}

void CServerPed::UpdateOccupancy()
{
	if (m_ucSeat >= MAX_SEATS)
		return;
	CServerVehicle* pVehicle = GetVehicle();
	if (pVehicle)
		pVehicle->SetOccupant(m_ucSeat, this);
}

// ---- Weapons and spawning

void CServerPed::GiveWeapon(uint32_t uiWeapon, uint32_t uiAmmunition, bool bMakeCurrent)
{
	if (bMakeCurrent)
	{
		m_usWeapon = (uint16_t)uiWeapon;
		m_usAmmunition = (uint16_t)uiAmmunition;
	}
	Strong<Packet> pPacket = Strong<Packet>::Adopt(new Packet(ELEMENT_PACKET_GIVE_WEAPON));
	CBinaryWriter writer(pPacket);
	writer.WriteInt32(GetId());
	writer.WriteUInt32(uiWeapon);
	writer.WriteUInt32(uiAmmunition);
	writer.WriteUInt8(bMakeCurrent ? 1 : 0);
	SendElementPacket(pPacket);
}

void CServerPed::OnSpawned()
{
	CGTAServerManager* pManager = GetGTAManager();
	if (!pManager || !pManager->m_pOnPedSpawn)
		return;
	// The ped stays alive through the handlers, whatever they do with it.
	Strong<CServerPed> pHold = this;
	CArgumentArray arguments(1);
	arguments.AddObject(this);
	pManager->m_pOnPedSpawn->Trigger(arguments);
}

// ---- Create body: the entity's fields and the ped type

bool CServerPed::ReadCreatePacket(Stream* pStream)
{
	if (!ReadNetObjectCreatePart(pStream))
		return false;
	CBinaryReader reader(pStream);
	tEntityCreateData entity;
	uint32_t uiPedType = 0;
	if (!ReadEntityCreateData(reader, entity) || !reader.ReadUInt32(&uiPedType))
		return false;
	ApplyEntityCreateData(entity);
	m_uiPedType = uiPedType;
	return true;
}

bool CServerPed::WriteCreatePacket(Stream* pStream)
{
	return CServerEntity::WriteCreatePacket(pStream) && CBinaryWriter(pStream).WriteUInt32(m_uiPedType);
}

// ---- Sync body

bool CServerPed::ReadPedSyncData(Stream* pStream, tPedSyncData& data)
{
	if (!ReadNetObjectSyncPart(pStream))
		return false;
	CBinaryReader reader(pStream);
	if (!reader.ReadInt32(&data.m_iSyncReferenceId) || !reader.ReadVector3D(&data.m_vecPosition) ||
		!IsValidPosition(data.m_vecPosition) || !reader.ReadVector3D(&data.m_vecSyncReference) ||
		!ReadFiniteVector(reader, data.m_vecVelocity) || !ReadFiniteSingle(reader, data.m_fRotation) ||
		!ReadFiniteSingle(reader, data.m_fHeading) || !ReadFiniteSingle(reader, data.m_fHealth) ||
		!reader.ReadUInt8(&data.m_ucVehicleEnteringState) || !reader.ReadInt32(&data.m_iVehicleId) ||
		!reader.ReadUInt8(&data.m_ucSeat) || !reader.ReadUInt16(&data.m_usWeapon))
		return false;
	// The entering state and the seat are the server's to read (a seat indexes
	// the vehicle's occupants) and go to the other clients' games as they
	// stand: they keep to what the server's own writer writes. The values the
	// server only relays are kept bit for bit.
	if (data.m_ucVehicleEnteringState > VEHICLE_ENTERING_STATE_EXITING || data.m_ucSeat >= MAX_SEATS)
		return false;

	// A block length outside 1 to MAX_SYNC_BLOCK carries no bytes and leaves no block.
	if (IsGTAIV())
	{
		uint16_t usLength = 0;
		if (!reader.ReadUInt16(&usLength))
			return false;
		data.m_uiExtendedSyncLength = 0;
		if (usLength >= 1 && usLength <= MAX_SYNC_BLOCK)
		{
			if (!reader.Read(data.m_rgucBlock, usLength))
				return false;
			data.m_uiExtendedSyncLength = usLength;
		}
		return true;
	}

	uint8_t ucBlobPresent = 0;
	if (!reader.ReadUInt16(&data.m_usAmmunition) || !reader.ReadUInt16(&data.m_usClipAmmunition) ||
		!reader.ReadUInt8(&data.m_ucWeaponState) || !ReadFiniteSingle(reader, data.m_fArmour) ||
		!reader.ReadUInt8(&data.m_ucPedSyncByte) || !reader.ReadUInt8(&ucBlobPresent))
		return false;
	data.m_uiBlobLength = 0;
	if (ucBlobPresent & 1)
	{
		uint16_t usLength = 0;
		if (!reader.ReadUInt16(&usLength))
			return false;
		if (usLength >= 1 && usLength <= MAX_SYNC_BLOCK)
		{
			if (!reader.Read(data.m_rgucBlock, usLength))
				return false;
			data.m_uiBlobLength = usLength;
		}
	}
	return true;
}

bool CServerPed::ApplyPedSyncData(const tPedSyncData& data)
{
	m_iSyncReferenceId = data.m_iSyncReferenceId;
	m_vecSyncReference = data.m_vecSyncReference;
	m_vecVelocity = data.m_vecVelocity;
	m_fRotation = data.m_fRotation;
	m_fHeading = data.m_fHeading;
	// The body carries no matrix: it is the position turned by the rotation.
	SetMatrixHeading(data.m_fRotation);
	CServerEntity::SetPosition(data.m_vecPosition);
	m_fHealth = data.m_fHealth;
	// A vehicle part that may not be taken is ignored: the ped stays where it was.
	bool bVehicleTaken = MayTakeVehicleState(data);
	if (bVehicleTaken)
	{
		m_VehicleEnteringState = (eVehicleEnteringState)data.m_ucVehicleEnteringState;
		SetVehicleId(data.m_iVehicleId);
		m_ucSeat = data.m_ucSeat;
	}
	m_usWeapon = data.m_usWeapon;
	if (IsGTAIV())
	{
		m_ExtendedSync.Assign(data.m_rgucBlock, data.m_uiExtendedSyncLength);
		return bVehicleTaken;
	}
	m_usAmmunition = data.m_usAmmunition;
	m_usClipAmmunition = data.m_usClipAmmunition;
	m_ucWeaponState = data.m_ucWeaponState;
	m_fArmour = data.m_fArmour;
	m_ucPedSyncByte = data.m_ucPedSyncByte;
	m_Blob.Assign(data.m_rgucBlock, data.m_uiBlobLength);
	return bVehicleTaken;
}

bool CServerPed::WritePedSyncData(Stream* pStream)
{
	if (!CNetObject::WriteSyncPacket(pStream))
		return false;
	CBinaryWriter writer(pStream);
	CVector3D vecPosition(m_Matrix.m[12], m_Matrix.m[13], m_Matrix.m[14]);
	if (!writer.WriteInt32(m_iSyncReferenceId) || !writer.WriteVector3D(vecPosition) ||
		!writer.WriteVector3D(m_vecSyncReference) || !writer.WriteVector3D(m_vecVelocity) ||
		!writer.WriteSingle(m_fRotation) || !writer.WriteSingle(m_fHeading) || !writer.WriteSingle(m_fHealth) ||
		!writer.WriteUInt8((uint8_t)m_VehicleEnteringState) || !writer.WriteInt32(m_iVehicleId) ||
		!writer.WriteUInt8(m_ucSeat) || !writer.WriteUInt16(m_usWeapon))
		return false;

	if (IsGTAIV())
	{
		uint16_t usLength = (uint16_t)m_ExtendedSync.GetLength();
		return writer.WriteUInt16(usLength) && (usLength == 0 || writer.WriteUInt8(m_ExtendedSync.GetData(), usLength));
	}

	bool bBlob = m_Blob.GetLength() >= 1;
	if (!writer.WriteUInt16(m_usAmmunition) || !writer.WriteUInt16(m_usClipAmmunition) ||
		!writer.WriteUInt8(m_ucWeaponState) || !writer.WriteSingle(m_fArmour) || !writer.WriteUInt8(m_ucPedSyncByte) ||
		!writer.WriteUInt8(bBlob ? 1 : 0))
		return false;
	if (bBlob)
		return writer.WriteUInt16((uint16_t)m_Blob.GetLength()) && writer.WriteUInt8(m_Blob.GetData(), m_Blob.GetLength());
	return true;
}

bool CServerPed::ReadSyncPacket(Stream* pStream)
{
	// Read whole and checked into a copy first: a short or insane body changes nothing.
	tPedSyncData data;
	if (!ReadPedSyncData(pStream, data))
		return false;
	bool bVehicleTaken = ApplyPedSyncData(data);
	NoteSyncRead();
	if (bVehicleTaken)
		UpdateOccupancy();
	return true;
}

bool CServerPed::WriteSyncPacket(Stream* pStream)
{
	return WritePedSyncData(pStream);
}
