#pragma once
// The game server: the base server with the world of the game on top (world
// elements, their manager and the game's clients).
#include "BaseServer.h"

class CGTAServerManager;

// Game ids whose wire formats or defaults differ.
enum eGameId : uint32_t
{
	GAME_ID_UNKNOWN = 0,
	GAME_ID_GTA_III = 1,
	GAME_ID_GTA_VC = 2,
	GAME_ID_GTA_SA = 3,
	GAME_ID_GTA_IV = 5,
};

// A connected client of the game.
class CGTAClient : public Tavrin3D::CNetMachine
{
public:
	explicit CGTAClient(Tavrin3D::CNetObjectMgr* pManager);

	// GTA IV matchmaking session.
	uint32_t m_uiSessionA;
	uint32_t m_uiSessionB;
	uint8_t m_bSessionData;
	uint8_t m_ucSessionDataLength;
	uint8_t m_rgucSessionData[256];
	// Set once the client passed the anticheat file check.
	uint8_t m_bAnticheatPassed;
	uint8_t m_ucCameraInterior;
};

class CGTAServer : public CBaseServer
{
public:
	explicit CGTAServer(Tavrin3D::Context* pContext);
	~CGTAServer() override;

	Tavrin3D::CNetMachine* NewMachine() override;
	void ManageElements(Tavrin3D::CNetMachine* pClient) override;
	void OnPlayerJoined(Tavrin3D::CNetMachine* pClient) override;

	// The element manager (the server's manager, owned by the base server).
	CGTAServerManager* GetGTAManager() const;

	uint32_t GetGameId() const { return m_Settings.m_uiGameId; }
	float GetStreamInDistance() const { return m_Settings.m_fStreamInDistance; }
	float GetStreamOutDistance() const { return m_Settings.m_fStreamOutDistance; }
	float GetPickupStreamInDistance() const { return m_fPickupStreamInDistance; }
	float GetPickupStreamOutDistance() const { return m_fPickupStreamOutDistance; }
	void SetPickupStreamInDistance(float f) { m_fPickupStreamInDistance = f; }
	void SetPickupStreamOutDistance(float f) { m_fPickupStreamOutDistance = f; }

protected:
	float m_fPickupStreamInDistance;
	float m_fPickupStreamOutDistance;
};
