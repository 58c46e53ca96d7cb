#pragma once
// Vehicles: physical elements with health, colours, locks, engine, damage
// state and nine seats.
#include "Ped.h"

class CServerVehicle : public CServerPhysical
{
public:
	enum { MAX_SEATS = 9, COLOURS = 4, DOORS = 6, LIGHTS = 4, PANELS = 7, WHEELS = 4, SYNC_VALUES = 3, EXTRA_VALUES = 2 };
	// Bits of the vehicle flags of the create body.
	enum : uint32_t { FLAG_STRONG_GRIP = 1 << 0, FLAG_RGB_COLOURS = 1 << 1, FLAG_ENGINE = 1 << 2 };
	// Kinds of the damage block of non-IV vehicle sync.
	enum : uint8_t { DAMAGE_NONE = 0, DAMAGE_FULL = 1, DAMAGE_WHEELS = 2, DAMAGE_NONE2 = 3 };
	static constexpr float FULL_HEALTH = 1000.0f;

	explicit CServerVehicle(CGTAServerManager* pManager);

	// The vehicle behind an element (type mask and class checked), or null.
	static CServerVehicle* FromObject(Tavrin3D::CNetObject* pObject);

	Tavrin3D::ReflectedClass* GetReflectedClass() override;

	// Takes its occupants out first: resource-less peds that are not players
	// are destroyed, every other ped leaves the vehicle.
	void Remove() override;
	bool ReadCreatePacket(Tavrin3D::Stream* pStream) override;
	bool ReadSyncPacket(Tavrin3D::Stream* pStream) override;
	bool WriteCreatePacket(Tavrin3D::Stream* pStream) override;
	bool WriteSyncPacket(Tavrin3D::Stream* pStream) override;
	// No sync while every seat is empty.
	bool CanSendSync() override;
	bool CanSendSync(Tavrin3D::CNetMachine* pMachine) override;
	bool CanSendSyncToAny() override;
	// No client takes over a vehicle in which a ped another client syncs sits.
	bool CanBeSyncer(Tavrin3D::CNetMachine* pMachine) override;
	// Stores the model (packet 105) and picks random colours without sending them.
	void SetModelIndex(int32_t iModel) override;

	float GetHealth() const { return m_fHealth; }
	void SetHealth(float fHealth) { m_fHealth = fHealth; }
	// Health back to full; packet 118.
	void Fix();

	bool GetSyncFlag() const { return m_bSyncFlag != 0; }
	float GetSyncValue(size_t index) const { return index < SYNC_VALUES ? m_rgfSyncValues[index] : 0.0f; }

	bool IsStrongGrip() const { return m_bStrongGrip != 0; }
	void SetStrongGrip(bool b) { m_bStrongGrip = b ? 1 : 0; }

	bool IsEngineOn() const { return m_bEngine != 0; }
	// Nothing when unchanged; else stores it and sends packet 120.
	void SetEngine(bool bEngine);

	bool IsSirenOn() const { return m_bSiren != 0; }
	// Nothing when unchanged; else stores it and sends packet 121.
	void SetSiren(bool bSiren);

	// The four colour indexes (index 0 to 3 for colour 1 to 4); stored only.
	uint8_t GetColour(size_t index) const { return index < COLOURS ? m_rgucColours[index] : 0; }
	void SetColour(size_t index, uint8_t ucColour) { if (index < COLOURS) m_rgucColours[index] = ucColour; }
	// The four 32-bit colours; stored only.
	uint32_t GetRGBColour(size_t index) const { return index < COLOURS ? m_rguiRGBColours[index] : 0; }
	void SetRGBColour(size_t index, uint32_t uiColour) { if (index < COLOURS) m_rguiRGBColours[index] = uiColour; }
	// When set, the RGB colours replace the indexed ones.
	bool HasRGBColours() const { return m_bRGBColours != 0; }
	void SetRGBColoursFlag(bool b) { m_bRGBColours = b ? 1 : 0; }
	// A random entry of the model's colour list; nothing is sent.
	void RandomiseColours();
	// Packet 117 with the current colours.
	void ApplyColourChanges();

	uint32_t GetLockedStatus() const { return m_uiLockedStatus; }
	bool IsLocked() const { return m_uiLockedStatus > 1; }
	// Nothing when unchanged; else stores it and sends packet 119.
	void SetDoorsLocked(uint32_t uiStatus);

	// The damage state carried by non-IV sync.
	uint8_t GetDamageKind() const { return m_ucDamageKind; }
	void SetDamageKind(uint8_t ucKind) { m_ucDamageKind = ucKind; }
	uint8_t GetDoorState(size_t index) const { return index < DOORS ? m_rgucDoorStates[index] : 0; }
	void SetDoorState(size_t index, uint8_t uc) { if (index < DOORS) m_rgucDoorStates[index] = uc; }
	uint8_t GetLightState(size_t index) const { return index < LIGHTS ? m_rgucLightStates[index] : 0; }
	void SetLightState(size_t index, uint8_t uc) { if (index < LIGHTS) m_rgucLightStates[index] = uc; }
	uint8_t GetPanelState(size_t index) const { return index < PANELS ? m_rgucPanelStates[index] : 0; }
	void SetPanelState(size_t index, uint8_t uc) { if (index < PANELS) m_rgucPanelStates[index] = uc; }
	uint8_t GetWheelState(size_t index) const { return index < WHEELS ? m_rgucWheelStates[index] : 0; }
	void SetWheelState(size_t index, uint8_t uc) { if (index < WHEELS) m_rgucWheelStates[index] = uc; }

	// Relayed values of non-IV sync.
	bool GetSyncByte() const { return m_bSyncByte != 0; }
	uint32_t GetSyncWord() const { return m_uiSyncWord; }
	uint8_t GetExtraFlags() const { return m_ucExtraFlags; }
	float GetExtraValue(size_t index) const { return index < EXTRA_VALUES ? m_rgfExtraValues[index] : 0.0f; }

	// The ped in the seat if that ped still says it sits there, else null
	// (null for a seat above 8).
	CServerPed* GetOccupant(size_t seat) const;
	// Points a seat's slot at a ped (ped sync does this); false for a seat above 8.
	bool SetOccupant(size_t seat, CServerPed* pPed);
	// True when some seat has an occupant.
	bool HasOccupants() const;
	// True when a ped other than the given one sits in the seat.
	bool IsSeatTakenByAnother(size_t seat, const CServerPed* pPed) const;

protected:
	CServerVehicle(CGTAServerManager* pManager, uint32_t uiTypeMask);

	// The vehicle's fields of a create body.
	struct tVehicleCreateData
	{
		uint32_t m_uiFlags;
		uint8_t m_ucLockedStatus;
		uint8_t m_rgucColours[COLOURS];
		uint32_t m_rguiRGBColours[COLOURS];
	};
	static bool ReadVehicleCreateData(Tavrin3D::CBinaryReader& reader, tVehicleCreateData& data);
	void ApplyVehicleCreateData(const tVehicleCreateData& data);
	bool WriteVehicleCreateData(Tavrin3D::Stream* pStream);

	// Everything of a vehicle sync body after the physical fields.
	struct tVehicleSyncData
	{
		uint8_t m_bSyncFlag;
		float m_fHealth;
		float m_rgfSyncValues[SYNC_VALUES];
		// Other games than GTA IV
		uint8_t m_bSyncByte;
		uint32_t m_uiSyncWord;
		uint8_t m_ucDamageKind;
		uint8_t m_rgucDoorStates[DOORS];
		uint8_t m_rgucLightStates[LIGHTS];
		uint8_t m_rgucPanelStates[PANELS];
		uint8_t m_rgucWheelStates[WHEELS];
		uint8_t m_ucExtraFlags;
		float m_rgfExtraValues[EXTRA_VALUES];
	};
	// Starts from the current values: a damage kind that does not carry a
	// field leaves it as it is.
	bool ReadVehicleSyncData(Tavrin3D::CBinaryReader& reader, tVehicleSyncData& data);
	void ApplyVehicleSyncData(const tVehicleSyncData& data);
	bool WriteVehicleSyncData(Tavrin3D::Stream* pStream);
	bool WriteDamageBlock(Tavrin3D::CBinaryWriter& writer);

	// A packet about the vehicle: i32 id, then the body.
	Tavrin3D::Strong<Tavrin3D::Packet> NewVehiclePacket(uint32_t uiId);

	float m_fHealth;
	float m_rgfSyncValues[SYNC_VALUES];
	uint8_t m_bSyncFlag;
	uint8_t m_bStrongGrip;
	uint8_t m_bEngine;
	uint8_t m_bSiren;
	uint8_t m_rgucColours[COLOURS];
	uint8_t m_bRGBColours;
	uint32_t m_rguiRGBColours[COLOURS];
	uint32_t m_uiLockedStatus;
	uint8_t m_bSyncByte;
	uint32_t m_uiSyncWord;
	uint8_t m_ucDamageKind;
	uint8_t m_rgucDoorStates[DOORS];
	uint8_t m_rgucLightStates[LIGHTS];
	uint8_t m_rgucPanelStates[PANELS];
	uint8_t m_rgucWheelStates[WHEELS];
	uint8_t m_ucExtraFlags;
	float m_rgfExtraValues[EXTRA_VALUES];
	Tavrin3D::Weak<CServerPed> m_rgpOccupants[MAX_SEATS];
};
