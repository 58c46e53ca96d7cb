#pragma once
// Peds: physical elements with a heading, health, weapons and a vehicle state.
#include "Physical.h"

class CServerVehicle;

// Where a ped stands with respect to a vehicle.
enum eVehicleEnteringState : uint32_t
{
	VEHICLE_ENTERING_STATE_NONE = 0,
	VEHICLE_ENTERING_STATE_ENTERING = 1,
	VEHICLE_ENTERING_STATE_ENTERING2 = 2,
	VEHICLE_ENTERING_STATE_INSIDE = 3,
	VEHICLE_ENTERING_STATE_EXITING = 4,
};

class CServerPed : public CServerPhysical
{
public:
	// Seats 0 (driver) to 8.
	enum { MAX_SEATS = 9 };
	// The ped type scripts' createPed gives.
	enum { SCRIPT_PED_TYPE = 21 };

	explicit CServerPed(CGTAServerManager* pManager);

	Tavrin3D::ReflectedClass* GetReflectedClass() override;

	bool ReadCreatePacket(Tavrin3D::Stream* pStream) override;
	bool ReadSyncPacket(Tavrin3D::Stream* pStream) override;
	bool WriteCreatePacket(Tavrin3D::Stream* pStream) override;
	bool WriteSyncPacket(Tavrin3D::Stream* pStream) override;
	// A ped in a vehicle exists for a client only where the vehicle does.
	bool CanExistForMachine(Tavrin3D::CNetMachine* pMachine) override;
	// A client's player is synced by no other client that asks.
	bool CanBeSyncer(Tavrin3D::CNetMachine* pMachine) override;
	// In a vehicle, it follows whether the client has the vehicle.
	bool ExistenceFollowsOthers() const override { return m_iVehicleId != Tavrin3D::INVALID_NETWORK_ID; }
	// A registered ped is linked to the vehicle id it names (the manager's
	// links); removal unlinks it and keeps the id.
	void OnCreated() override;
	void Remove() override;

	// The matrix as the entity's, and both the rotation and the heading fields.
	void SetHeading(float fHeading) override;
	// The heading field.
	float GetHeading() override;

	uint32_t GetPedType() const { return m_uiPedType; }
	void SetPedType(uint32_t uiType) { m_uiPedType = uiType; }

	// The heading from which ped sync rebuilds the matrix.
	float GetPedRotation() const { return m_fRotation; }

	float GetHealth() const { return m_fHealth; }
	void SetHealth(float fHealth) { m_fHealth = fHealth; }
	float GetArmour() const { return m_fArmour; }
	void SetArmour(float fArmour) { m_fArmour = fArmour; }

	eVehicleEnteringState GetVehicleEnteringState() const { return m_VehicleEnteringState; }
	// The network id of the vehicle the entering state refers to (-1 none).
	int32_t GetVehicleId() const { return m_iVehicleId; }
	uint8_t GetSeat() const { return m_ucSeat; }
	// The registered vehicle that the vehicle id names, whatever the entering
	// state, or null.
	CServerVehicle* GetVehicle() const;
	// With a vehicle: state, vehicle and seat are stored, the ped's syncer is
	// sent the vehicles it should have first, then packet 101. Without one:
	// state and vehicle id -1, then packet 101.
	void SetVehicleEnteringState(CServerVehicle* pVehicle, uint8_t ucSeat, eVehicleEnteringState state);

	uint16_t GetWeapon() const { return m_usWeapon; }
	uint16_t GetAmmunition() const { return m_usAmmunition; }
	uint16_t GetClipAmmunition() const { return m_usClipAmmunition; }
	uint8_t GetWeaponState() const { return m_ucWeaponState; }
	// With bMakeCurrent the weapon and its ammunition become current; packet
	// 129 goes out in every case.
	void GiveWeapon(uint32_t uiWeapon, uint32_t uiAmmunition, bool bMakeCurrent);

	bool IsWasted() const { return m_bWasted != 0; }
	void SetWasted(bool bWasted) { m_bWasted = bWasted ? 1 : 0; }

	// Relayed values of the non-IV ped sync.
	uint8_t GetPedSyncByte() const { return m_ucPedSyncByte; }
	uint32_t GetBlobLength() const { return m_Blob.GetLength(); }
	const uint8_t* GetBlob() const { return m_Blob.GetData(); }

	// Triggers OnPedSpawn with the ped.
	void OnSpawned();

protected:
	CServerPed(CGTAServerManager* pManager, uint32_t uiTypeMask);

	// Everything of a ped sync body, read whole and checked before any of it
	// is applied.
	struct tPedSyncData
	{
		int32_t m_iSyncReferenceId;
		CVector3D m_vecPosition;
		CVector3D m_vecSyncReference;
		CVector3D m_vecVelocity;
		float m_fRotation;
		float m_fHeading;
		float m_fHealth;
		uint8_t m_ucVehicleEnteringState;
		int32_t m_iVehicleId;
		uint8_t m_ucSeat;
		uint16_t m_usWeapon;
		// GTA IV
		uint32_t m_uiExtendedSyncLength;
		// Other games
		uint16_t m_usAmmunition;
		uint16_t m_usClipAmmunition;
		uint8_t m_ucWeaponState;
		float m_fArmour;
		uint8_t m_ucPedSyncByte;
		uint32_t m_uiBlobLength;
		// The extended block (GTA IV) or the blob (other games).
		uint8_t m_rgucBlock[MAX_SYNC_BLOCK];
	};
	// False for a body cut short or holding a value the server reads that its
	// own writer never writes (a position outside the world, a velocity,
	// heading or health that is no number, an entering state above 4, a seat
	// above 8).
	bool ReadPedSyncData(Tavrin3D::Stream* pStream, tPedSyncData& data);
	// True when the body's vehicle part was taken (MayTakeVehicleState): only
	// then is the seat it names filled.
	bool ApplyPedSyncData(const tPedSyncData& data);
	bool WritePedSyncData(Tavrin3D::Stream* pStream);
	// Whether the body's vehicle, seat and entering state may be taken: no
	// vehicle (-1), or a registered one the ped's client (its syncer) has, in
	// a seat no other ped sits in. A claim on an id no vehicle has (yet) is
	// not kept for whatever takes that id.
	bool MayTakeVehicleState(const tPedSyncData& data) const;
	// Once a whole body was applied: the vehicle's occupant slot for the seat.
	void UpdateOccupancy();
	// Sets the rotation of the matrix to a turn about the up axis.
	void SetMatrixHeading(float fHeading);
	// The registered vehicle with the network id, or null.
	CServerVehicle* FindVehicle(int32_t iId) const;
	// Every change of the vehicle id goes through here: the manager's links
	// let a vehicle's removal find the registered peds that name it.
	void SetVehicleId(int32_t iId);

	uint32_t m_uiPedType;
	float m_fRotation;
	float m_fHeading;
	float m_fHealth;
	float m_fArmour;
	uint8_t m_ucPedSyncByte;
	eVehicleEnteringState m_VehicleEnteringState;
	int32_t m_iVehicleId;
	uint8_t m_ucSeat;
	uint16_t m_usWeapon;
	uint16_t m_usAmmunition;
	uint16_t m_usClipAmmunition;
	uint8_t m_ucWeaponState;
	uint8_t m_bWasted;
	CRelayBlock m_Blob;
};
