#pragma once
// Players: the ped of a client. Non-IV player sync adds a block the server
// only relays.
#include "Ped.h"

class CServerPlayer : public CServerPed
{
public:
	enum { PLAYER_BLOCK_SIZE = 48 };

	explicit CServerPlayer(CGTAServerManager* pManager);

	Tavrin3D::ReflectedClass* GetReflectedClass() override;

	bool ReadSyncPacket(Tavrin3D::Stream* pStream) override;
	bool WriteSyncPacket(Tavrin3D::Stream* pStream) override;
	// Stores the position and tells the clients that have the player (packet 180).
	bool SetPosition(const CVector3D& vecPosition) override;

	// The relayed player block of non-IV sync.
	uint16_t GetPlayerBlockWord1() const { return m_usPlayerWord1; }
	const uint8_t* GetPlayerBlock() const { return m_rgucPlayerBlock; }
	uint32_t GetPlayerBlockDword() const { return m_uiPlayerDword; }
	bool GetPlayerBlockFlag() const { return m_bPlayerFlag != 0; }
	uint16_t GetPlayerBlockWord2() const { return m_usPlayerWord2; }

protected:
	struct tPlayerBlock
	{
		uint16_t m_usWord1;
		uint8_t m_rgucBlock[PLAYER_BLOCK_SIZE];
		uint32_t m_uiDword;
		uint8_t m_bFlag;
		uint16_t m_usWord2;
	};
	// The player's own syncer drives the vehicle it sits in at the wheel.
	void TakeOverDrivenVehicle();

	uint16_t m_usPlayerWord1;
	uint8_t m_rgucPlayerBlock[PLAYER_BLOCK_SIZE];
	uint32_t m_uiPlayerDword;
	uint8_t m_bPlayerFlag;
	uint16_t m_usPlayerWord2;
};
