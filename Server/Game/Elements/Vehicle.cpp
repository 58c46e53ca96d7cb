// Vehicles: health, colours, locks, engine, siren, damage state and occupants.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "Vehicle.h"
#include "Ped.h"
#include "Engine/TavrinContext.h"
#include "Engine/TavrinStream.h"
#include "Network/Packet.h"

using namespace Tavrin3D;
using namespace Tavrin3D::ToClient;

// Delegates with the plain vehicle type; subclasses such as trains pass their own type mask to the
// second constructor.
CServerVehicle::CServerVehicle(CGTAServerManager* pManager)
	: CServerVehicle(pManager, ELEMENT_TYPE_VEHICLE)
{
}

// Starts at full health with locked status 1 and no damage. The colours stay zero until
// RandomiseColours or a create packet sets them.
CServerVehicle::CServerVehicle(CGTAServerManager* pManager, uint32_t uiTypeMask)
	: CServerPhysical(pManager, uiTypeMask), m_fHealth(FULL_HEALTH), m_rgfSyncValues(), m_bSyncFlag(0), m_bStrongGrip(0),
	  m_bEngine(0), m_bSiren(0), m_rgucColours(), m_bRGBColours(0), m_rguiRGBColours(), m_uiLockedStatus(1), m_bSyncByte(0),
	  m_uiSyncWord(0), m_ucDamageKind(DAMAGE_NONE), m_rgucDoorStates(), m_rgucLightStates(), m_rgucPanelStates(),
	  m_rgucWheelStates(), m_ucExtraFlags(0), m_rgfExtraValues()
{
}

CServerVehicle* CServerVehicle::FromObject(CNetObject* pObject)
{
	// The mask check rejects non-vehicles cheaply; dynamic_cast still returns null if the type
	// does not match.
	if (!pObject || !pObject->IsType(ELEMENT_TYPE_VEHICLE))
		return nullptr;
	return dynamic_cast<CServerVehicle*>(pObject);
}

ReflectedClass* CServerVehicle::GetReflectedClass()
{
	CGTAServerManager* pManager = GetGTAManager();
	// Before the game classes exist the element is a plain Element.
	ReflectedClass* pClass = pManager ? pManager->GetClass(GTA_CLASS_VEHICLE) : nullptr;
	return pClass ? pClass : CNetObject::GetReflectedClass();
}

// ---- Occupants

CServerPed* CServerVehicle::GetOccupant(size_t seat) const
{
	// With an invalid id there is no vehicle id to match against, so no seat has an occupant.
	if (seat >= MAX_SEATS || GetId() == INVALID_NETWORK_ID)
		return nullptr;
	// The weak slot may be empty if the ped is gone.
	CServerPed* pPed = m_rgpOccupants[seat].Get();
	// The slot keeps the last ped that sat there; it counts while the ped says so.
	if (!pPed || pPed->GetVehicleId() != GetId() || pPed->GetSeat() != seat)
		return nullptr;
	return pPed;
}

bool CServerVehicle::SetOccupant(size_t seat, CServerPed* pPed)
{
	if (seat >= MAX_SEATS)
		return false;
	// Stored without checks, and null clears the slot; GetOccupant decides later whether the ped
	// still counts.
	m_rgpOccupants[seat] = pPed;
	return true;
}

bool CServerVehicle::HasOccupants() const
{
	// Goes through GetOccupant, so slots holding peds that have since left do not count.
	for (size_t seat = 0; seat < MAX_SEATS; seat++)
	{
		if (GetOccupant(seat))
			return true;
	}
	return false;
}

bool CServerVehicle::IsSeatTakenByAnother(size_t seat, const CServerPed* pPed) const
{
	CServerPed* pOccupant = GetOccupant(seat);
	// An empty seat, or one that pPed itself holds, gives false.
	return pOccupant && pOccupant != pPed;
}

bool CServerVehicle::CanSendSync()
{
	// With no occupants no sync goes out, whatever the base allows; the same holds for the two
	// overloads below.
	return HasOccupants() && CNetObject::CanSendSync();
}

bool CServerVehicle::CanSendSync(CNetMachine* pMachine)
{
	return HasOccupants() && CNetObject::CanSendSync(pMachine);
}

bool CServerVehicle::CanSendSyncToAny()
{
	return HasOccupants() && CNetObject::CanSendSyncToAny();
}

bool CServerVehicle::CanBeSyncer(CNetMachine* pMachine)
{
	if (!CServerPhysical::CanBeSyncer(pMachine))
		return false;
	// A machine qualifies only if every occupant with a syncer is synced by that same machine. For
	// example, with the driver synced by A and a passenger by B, neither A nor B can sync the
	// vehicle.
	for (size_t seat = 0; seat < MAX_SEATS; seat++)
	{
		CServerPed* pOccupant = GetOccupant(seat);
		if (pOccupant && pOccupant->GetSyncer() && pOccupant->GetSyncer() != pMachine)
			return false;
	}
	return true;
}

void CServerVehicle::Remove()
{
	CGTAServerManager* pManager = GetGTAManager();
	int32_t iId = GetId();
	if (pManager && iId != INVALID_NETWORK_ID)
	{
		// Every ped that refers to this vehicle is gathered first: destroying one
		// changes the links, and the id is about to be given back. A ped left
		// pointing at it would later point at whatever takes the id.
		std::vector<Strong<CServerPed>> peds;
		pManager->GetPedVehicleLinks().Gather(iId, peds);
		for (CServerPed* pPed : peds)
		{
			// Checked again for each ped, since an earlier step of this loop may have changed it.
			if (!pPed->IsRegistered() || pPed->GetVehicleId() != iId)
				continue;
			// A ped no script owns (a client's ambient ped) goes with its vehicle.
			if (pPed->GetVehicleEnteringState() == VEHICLE_ENTERING_STATE_INSIDE && !pPed->IsType(ELEMENT_TYPE_PLAYER) &&
				!pPed->GetResource() && pManager->DestroyObject(pPed, true, false))
				continue;
			// Any ped not destroyed is taken out of the vehicle, with no vehicle, seat 0 and no
			// entering state.
			pPed->SetVehicleEnteringState(nullptr, 0, VEHICLE_ENTERING_STATE_NONE);
		}
	}
	// The slots are cleared even without a manager or a valid id.
	for (Weak<CServerPed>& pOccupant : m_rgpOccupants)
		pOccupant = nullptr;
	// The base removal runs last, after every ped has let go of the vehicle.
	CServerPhysical::Remove();
}

// ---- Model and colours

void CServerVehicle::SetModelIndex(int32_t iModel)
{
	CServerEntity::SetModelIndex(iModel);
	// A new model draws new colours but sends nothing; ApplyColourChanges tells the clients.
	RandomiseColours();
}

void CServerVehicle::RandomiseColours()
{
	CGTAServerManager* pManager = GetGTAManager();
	// Colour definitions are looked up by model index; without a manager there are none.
	const std::vector<tVehicleColour>* pList = pManager ? pManager->GetVehicleColours().GetDefinitions((uint32_t)m_iModelIndex) : nullptr;
	if (!pList || pList->empty())
	{
		// With no definitions, the colours keep their previous values.
		Context::LogWarn("Cannot randomise car colour %d!", m_iModelIndex);
		return;
	}
	// Two draws, the first shifted; taken one after the other so the order is fixed.
	uint32_t uiHigh = (uint32_t)rand();
	// For example, rand() giving 5 then 7 makes (5 << 1) | 1 = 11, which picks entry 3 of a list
	// of 4.
	uint32_t uiRandom = (uiHigh << 1) | ((uint32_t)rand() & 1);
	const tVehicleColour& colour = (*pList)[uiRandom % pList->size()];
	if (colour.m_bRGB)
	{
		// Only the colour set in use is written; the other keeps its old values.
		m_bRGBColours = 1;
		for (size_t i = 0; i < COLOURS; i++)
			m_rguiRGBColours[i] = colour.m_rguiColours[i];
	}
	else
	{
		for (size_t i = 0; i < COLOURS; i++)
			m_rgucColours[i] = (uint8_t)colour.m_rguiColours[i];
		m_bRGBColours = 0;
	}
}

Strong<Packet> CServerVehicle::NewVehiclePacket(uint32_t uiId)
{
	Strong<Packet> pPacket = Strong<Packet>::Adopt(new Packet(uiId));
	// Every vehicle packet starts with the vehicle's id.
	CBinaryWriter(pPacket).WriteInt32(GetId());
	return pPacket;
}

void CServerVehicle::ApplyColourChanges()
{
	Strong<Packet> pPacket = NewVehiclePacket(ELEMENT_PACKET_VEHICLE_COLOURS);
	CBinaryWriter writer(pPacket);
	// The RGB flag byte is followed by COLOURS values, each 32-bit for RGB or a byte for palette
	// indices, the same layout as the colour part of the create body.
	writer.WriteUInt8(m_bRGBColours);
	if (m_bRGBColours)
		writer.WriteUInt32(m_rguiRGBColours, COLOURS);
	else
		writer.WriteUInt8(m_rgucColours, COLOURS);
	SendElementPacket(pPacket);
}

// ---- Health, locks, engine, siren

void CServerVehicle::Fix()
{
	// Health is reset on the server before the clients are told.
	m_fHealth = FULL_HEALTH;
	Strong<Packet> pPacket = NewVehiclePacket(ELEMENT_PACKET_VEHICLE_FIX);
	SendElementPacket(pPacket);
}

void CServerVehicle::SetDoorsLocked(uint32_t uiStatus)
{
	// An unchanged status sends nothing. The status goes out as one byte.
	if (uiStatus == m_uiLockedStatus)
		return;
	m_uiLockedStatus = uiStatus;
	Strong<Packet> pPacket = NewVehiclePacket(ELEMENT_PACKET_VEHICLE_LOCKED);
	CBinaryWriter(pPacket).WriteUInt8((uint8_t)uiStatus);
	SendElementPacket(pPacket);
}

void CServerVehicle::SetEngine(bool bEngine)
{
	// Compared as booleans, so repeating the current state sends no packet; the siren works the
	// same way.
	if ((m_bEngine != 0) == bEngine)
		return;
	m_bEngine = bEngine ? 1 : 0;
	Strong<Packet> pPacket = NewVehiclePacket(ELEMENT_PACKET_VEHICLE_ENGINE);
	CBinaryWriter(pPacket).WriteUInt8(m_bEngine);
	SendElementPacket(pPacket);
}

void CServerVehicle::SetSiren(bool bSiren)
{
	if ((m_bSiren != 0) == bSiren)
		return;
	m_bSiren = bSiren ? 1 : 0;
	Strong<Packet> pPacket = NewVehiclePacket(ELEMENT_PACKET_VEHICLE_SIREN);
	CBinaryWriter(pPacket).WriteUInt8(m_bSiren);
	SendElementPacket(pPacket);
}

// ---- Create body

bool CServerVehicle::ReadVehicleCreateData(CBinaryReader& reader, tVehicleCreateData& data)
{
	// The flags word, then the locked byte, then colours whose width the RGB flag picks.
	if (!reader.ReadUInt32(&data.m_uiFlags) || !reader.ReadUInt8(&data.m_ucLockedStatus))
		return false;
	if (data.m_uiFlags & FLAG_RGB_COLOURS)
		return reader.ReadUInt32(data.m_rguiRGBColours, COLOURS);
	return reader.ReadUInt8(data.m_rgucColours, COLOURS);
}

void CServerVehicle::ApplyVehicleCreateData(const tVehicleCreateData& data)
{
	// Flag bits other than these three are ignored.
	m_bStrongGrip = (data.m_uiFlags & FLAG_STRONG_GRIP) ? 1 : 0;
	m_bEngine = (data.m_uiFlags & FLAG_ENGINE) ? 1 : 0;
	m_bRGBColours = (data.m_uiFlags & FLAG_RGB_COLOURS) ? 1 : 0;
	m_uiLockedStatus = data.m_ucLockedStatus;
	// Only the colour set in use is copied; the other keeps its previous values.
	if (m_bRGBColours)
		memcpy(m_rguiRGBColours, data.m_rguiRGBColours, sizeof(m_rguiRGBColours));
	else
		memcpy(m_rgucColours, data.m_rgucColours, sizeof(m_rgucColours));
}

bool CServerVehicle::WriteVehicleCreateData(Stream* pStream)
{
	CBinaryWriter writer(pStream);
	// Only the three known bits are rebuilt, so other bits of a received flags word do not reach
	// the clients.
	uint32_t uiFlags = (m_bStrongGrip ? (uint32_t)FLAG_STRONG_GRIP : 0u) | (m_bRGBColours ? (uint32_t)FLAG_RGB_COLOURS : 0u) |
		(m_bEngine ? (uint32_t)FLAG_ENGINE : 0u);
	if (!writer.WriteUInt32(uiFlags) || !writer.WriteUInt8((uint8_t)m_uiLockedStatus))
		return false;
	if (m_bRGBColours)
		return writer.WriteUInt32(m_rguiRGBColours, COLOURS);
	return writer.WriteUInt8(m_rgucColours, COLOURS);
}

bool CServerVehicle::ReadCreatePacket(Stream* pStream)
{
	// The entity and vehicle parts are both read before either is applied.
	if (!ReadNetObjectCreatePart(pStream))
		return false;
	CBinaryReader reader(pStream);
	tEntityCreateData entity;
	tVehicleCreateData vehicle;
	if (!ReadEntityCreateData(reader, entity) || !ReadVehicleCreateData(reader, vehicle))
		return false;
	ApplyEntityCreateData(entity);
	ApplyVehicleCreateData(vehicle);
	return true;
}

bool CServerVehicle::WriteCreatePacket(Stream* pStream)
{
	// The entity create body, then the vehicle part, the same order ReadCreatePacket reads.
	return CServerEntity::WriteCreatePacket(pStream) && WriteVehicleCreateData(pStream);
}

// ---- Sync body

bool CServerVehicle::ReadVehicleSyncData(CBinaryReader& reader, tVehicleSyncData& data)
{
	// Fields that the body does not carry keep their values.
	data.m_bSyncByte = m_bSyncByte;
	data.m_uiSyncWord = m_uiSyncWord;
	data.m_ucDamageKind = m_ucDamageKind;
	memcpy(data.m_rgucDoorStates, m_rgucDoorStates, sizeof(data.m_rgucDoorStates));
	memcpy(data.m_rgucLightStates, m_rgucLightStates, sizeof(data.m_rgucLightStates));
	memcpy(data.m_rgucPanelStates, m_rgucPanelStates, sizeof(data.m_rgucPanelStates));
	memcpy(data.m_rgucWheelStates, m_rgucWheelStates, sizeof(data.m_rgucWheelStates));
	data.m_ucExtraFlags = m_ucExtraFlags;
	memcpy(data.m_rgfExtraValues, m_rgfExtraValues, sizeof(data.m_rgfExtraValues));

	uint32_t uiFlags = 0;
	// Health must be finite, but the sync values are taken as they come. Only bit 0 of the flags
	// word is kept.
	if (!reader.ReadUInt32(&uiFlags) || !ReadFiniteSingle(reader, data.m_fHealth) ||
		!reader.ReadSingle(data.m_rgfSyncValues, SYNC_VALUES))
		return false;
	data.m_bSyncFlag = (uiFlags & 1) ? 1 : 0;
	// An IV body ends here; the other fields keep the copies taken above.
	if (IsGTAIV())
		return true;

	uint8_t ucDamage = 0;
	if (!reader.ReadUInt8(&data.m_bSyncByte) || !reader.ReadUInt32(&data.m_uiSyncWord) || !reader.ReadUInt8(&ucDamage))
		return false;
	// Any non-zero byte becomes 1.
	data.m_bSyncByte = data.m_bSyncByte ? 1 : 0;
	// The low two bits of the damage byte give the kind. For full damage the byte is also the
	// lowest byte of a 32-bit word.
	data.m_ucDamageKind = (uint8_t)(ucDamage & 3);
	if (data.m_ucDamageKind == DAMAGE_FULL)
	{
		uint8_t rgucRest[3];
		uint8_t ucWheels = 0;
		if (!reader.ReadUInt8(rgucRest, 3) || !reader.ReadUInt8(&ucWheels))
			return false;
		// The word holds the kind in bits 0-1, two bits per door from bit 2 (door 1 at bits 4-5),
		// one bit per light from bit 14 and two bits per panel from bit 18. The wheels are two
		// bits each in a separate byte.
		uint32_t uiWord = ucDamage | ((uint32_t)rgucRest[0] << 8) | ((uint32_t)rgucRest[1] << 16) | ((uint32_t)rgucRest[2] << 24);
		for (size_t i = 0; i < DOORS; i++)
			data.m_rgucDoorStates[i] = (uint8_t)((uiWord >> (2 + 2 * i)) & 3);
		for (size_t i = 0; i < LIGHTS; i++)
			data.m_rgucLightStates[i] = (uint8_t)((uiWord >> (14 + i)) & 1);
		for (size_t i = 0; i < PANELS; i++)
			data.m_rgucPanelStates[i] = (uint8_t)((uiWord >> (18 + 2 * i)) & 3);
		for (size_t i = 0; i < WHEELS; i++)
			data.m_rgucWheelStates[i] = (uint8_t)((ucWheels >> (2 * i)) & 3);
	}
	else if (data.m_ucDamageKind == DAMAGE_WHEELS)
	{
		// This kind carries only two wheels, packed into the damage byte itself at bits 2-3 and
		// 4-5.
		data.m_rgucWheelStates[0] = (uint8_t)((ucDamage >> 2) & 3);
		data.m_rgucWheelStates[1] = (uint8_t)((ucDamage >> 4) & 3);
	}

	// Bit 0, whether the extra values follow, is the only extra flag; the
	// byte goes to the other clients as it is.
	if (!reader.ReadUInt8(&data.m_ucExtraFlags) || data.m_ucExtraFlags > 1)
		return false;
	// The extra values come only when bit 0 is set; otherwise the copies taken above stay.
	if (data.m_ucExtraFlags & 1)
		return reader.ReadSingle(data.m_rgfExtraValues, EXTRA_VALUES);
	return true;
}

void CServerVehicle::ApplyVehicleSyncData(const tVehicleSyncData& data)
{
	// An IV sync updates only the flag, health and sync values; everything else stays as it was.
	m_bSyncFlag = data.m_bSyncFlag;
	m_fHealth = data.m_fHealth;
	memcpy(m_rgfSyncValues, data.m_rgfSyncValues, sizeof(m_rgfSyncValues));
	if (IsGTAIV())
		return;
	m_bSyncByte = data.m_bSyncByte;
	m_uiSyncWord = data.m_uiSyncWord;
	m_ucDamageKind = data.m_ucDamageKind;
	memcpy(m_rgucDoorStates, data.m_rgucDoorStates, sizeof(m_rgucDoorStates));
	memcpy(m_rgucLightStates, data.m_rgucLightStates, sizeof(m_rgucLightStates));
	memcpy(m_rgucPanelStates, data.m_rgucPanelStates, sizeof(m_rgucPanelStates));
	memcpy(m_rgucWheelStates, data.m_rgucWheelStates, sizeof(m_rgucWheelStates));
	m_ucExtraFlags = data.m_ucExtraFlags;
	memcpy(m_rgfExtraValues, data.m_rgfExtraValues, sizeof(m_rgfExtraValues));
}

bool CServerVehicle::WriteDamageBlock(CBinaryWriter& writer)
{
	// Masked to two bits, as the read does. Any kind other than full or wheel damage is sent as
	// that single byte.
	uint8_t ucKind = (uint8_t)(m_ucDamageKind & 3);
	if (ucKind == DAMAGE_FULL)
	{
		uint32_t uiWord = ucKind;
		for (size_t i = 0; i < DOORS; i++)
			uiWord |= (uint32_t)(m_rgucDoorStates[i] & 3) << (2 + 2 * i);
		for (size_t i = 0; i < LIGHTS; i++)
			uiWord |= (uint32_t)(m_rgucLightStates[i] & 1) << (14 + i);
		for (size_t i = 0; i < PANELS; i++)
			uiWord |= (uint32_t)(m_rgucPanelStates[i] & 3) << (18 + 2 * i);
		uint8_t ucWheels = 0;
		for (size_t i = 0; i < WHEELS; i++)
			ucWheels = (uint8_t)(ucWheels | ((m_rgucWheelStates[i] & 3) << (2 * i)));
		// Five bytes: the packed word and the wheel byte, matching the read of the damage byte,
		// three more bytes and the wheel byte.
		return writer.WriteUInt32(uiWord) && writer.WriteUInt8(ucWheels);
	}
	if (ucKind == DAMAGE_WHEELS)
		return writer.WriteUInt8((uint8_t)(ucKind | ((m_rgucWheelStates[0] & 3) << 2) | ((m_rgucWheelStates[1] & 3) << 4)));
	return writer.WriteUInt8(ucKind);
}

bool CServerVehicle::WriteVehicleSyncData(Stream* pStream)
{
	CBinaryWriter writer(pStream);
	// The flags word carries only bit 0.
	if (!writer.WriteUInt32(m_bSyncFlag ? 1u : 0u) || !writer.WriteSingle(m_fHealth) ||
		!writer.WriteSingle(m_rgfSyncValues, SYNC_VALUES))
		return false;
	if (IsGTAIV())
		return true;
	if (!writer.WriteUInt8(m_bSyncByte ? 1 : 0) || !writer.WriteUInt32(m_uiSyncWord) || !WriteDamageBlock(writer) ||
		!writer.WriteUInt8(m_ucExtraFlags))
		return false;
	// The extra values follow only when bit 0 of the extra flags is set, as the read expects.
	if (m_ucExtraFlags & 1)
		return writer.WriteSingle(m_rgfExtraValues, EXTRA_VALUES);
	return true;
}

bool CServerVehicle::ReadSyncPacket(Stream* pStream)
{
	// Read whole and checked into copies first: a short or insane body changes nothing.
	tPhysicalSyncData physical;
	tVehicleSyncData vehicle;
	if (!ReadPhysicalSyncData(pStream, physical))
		return false;
	CBinaryReader reader(pStream);
	if (!ReadVehicleSyncData(reader, vehicle))
		return false;
	// Both parts are applied only after both have been read.
	ApplyPhysicalSyncData(physical);
	ApplyVehicleSyncData(vehicle);
	NoteSyncRead();
	return true;
}

bool CServerVehicle::WriteSyncPacket(Stream* pStream)
{
	// The physical part, then the vehicle part, the same order ReadSyncPacket reads.
	return WritePhysicalSyncData(pStream) && WriteVehicleSyncData(pStream);
}
