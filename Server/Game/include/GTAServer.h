#pragma once
// The game server: the base server with the world of the game on top (world
// elements, their manager and the game's clients).
#include "BaseServer.h"
#include "Anticheat.h"
#include "GameNames.h"

class CGTAServerManager;

// A connected client of the game.
class CGTAClient : public Tavrin3D::CNetMachine
{
public:
	explicit CGTAClient(Tavrin3D::CNetObjectMgr* pManager);

	// Whether the client passed the anticheat file check: until then only its
	// answer to the check is read.
	bool IsAnticheatPassed() const { return m_bAnticheatPassed; }
	void SetAnticheatPassed(bool bPassed) { m_bAnticheatPassed = bPassed; }

	// The interior the client's camera is in.
	uint8_t GetCameraInterior() const { return m_ucCameraInterior; }
	void SetCameraInterior(uint8_t ucInterior) { m_ucCameraInterior = ucInterior; }

	// GTA IV matchmaking session: its two values, and the data the client
	// stored for others to query (at most MAX_SESSION_DATA bytes).
	enum { MAX_SESSION_DATA = 256 };
	uint32_t GetSessionA() const { return m_uiSessionA; }
	uint32_t GetSessionB() const { return m_uiSessionB; }
	void SetSessionA(uint32_t uiA) { m_uiSessionA = uiA; }
	void SetSessionB(uint32_t uiB) { m_uiSessionB = uiB; }
	bool HasSessionData() const { return m_bSessionData; }
	const uint8_t* GetSessionData() const { return m_rgucSessionData; }
	uint8_t GetSessionDataLength() const { return m_ucSessionDataLength; }
	void SetSessionData(const uint8_t* pData, uint8_t ucLength);
	void ClearSessionData();

private:
	uint32_t m_uiSessionA;
	uint32_t m_uiSessionB;
	bool m_bSessionData;
	uint8_t m_ucSessionDataLength;
	uint8_t m_rgucSessionData[MAX_SESSION_DATA];
	bool m_bAnticheatPassed;
	uint8_t m_ucCameraInterior;
};

// Game switches read from the configuration and kept for the game; the
// server itself does not act on them.
struct tGameSwitches
{
	bool m_bPlanes = false;
	bool m_bTrains = false;
	bool m_bStuntJumps = false;
	bool m_bUniqueStuntJumps = false;
	bool m_bGunShops = false;
	bool m_bToiletCamera = false;
	bool m_bNameTags = true;
};

class CGTAServer : public CBaseServer
{
public:
	explicit CGTAServer(Tavrin3D::Context* pContext);
	~CGTAServer() override;

	Tavrin3D::CNetMachine* NewMachine() override;
	void ManageElements(Tavrin3D::CNetMachine* pClient) override;
	void OnPlayerJoined(Tavrin3D::CNetMachine* pClient) override;
	// Admits each packet by the sender's state (a client whose anticheat check
	// has not passed gets only its answer read), offers it to the
	// client-created entities, handles the game's ids and passes it on to the
	// engine handler unless it was dropped.
	void ProcessPacket(const Tavrin3D::tPeerInfo& peer, uint32_t id, Tavrin3D::Stream* pStream) override;
	// Sends a joining client the anticheat request (packet 149).
	void OnPlayerJoin(Tavrin3D::CNetMachine* pClient) override;

	// Hashes a file (through the file system) that every client must hold as
	// gamePath; false, with its warning, when the source is blank or unreadable.
	bool AddFileToAnticheat(const char* szGamePath, const char* szSource);
	const CAnticheat& GetAnticheat() const { return m_Anticheat; }
	// Checks a client's answer to the anticheat request: it passes, or it is
	// disconnected with its warning.
	void CheckAnticheatAnswer(CGTAClient* pClient, Tavrin3D::Stream* pStream);

	// synclocalentities: clients may announce the vehicles and peds their game made.
	bool GetSyncLocalEntities() const { return m_bSyncLocalEntities; }
	void SetSyncLocalEntities(bool b) { m_bSyncLocalEntities = b; }
	// iv_nativemultiplayer: the GTA IV matchmaking relays (never on for other games).
	bool IsIVNativeMultiplayer() const { return m_bIVNativeMultiplayer && GetGameId() == GAME_ID_GTA_IV; }
	void SetIVNativeMultiplayer(bool b) { m_bIVNativeMultiplayer = b; }
	// iv_gamemode (-1: no automatic quick matches) and iv_episode (-1: the client's own).
	int32_t GetIVGameMode() const { return m_iIVGameMode; }
	void SetIVGameMode(int32_t i) { m_iIVGameMode = i; }
	int32_t GetIVEpisode() const { return m_iIVEpisode; }
	void SetIVEpisode(int32_t i) { m_iIVEpisode = i; }
	// The game frame: the world (timer, clock, resync every ten seconds and
	// the sends due), then OnProcess.
	void OnProcess(const Tavrin3D::FrameTimeInfo* pFrameInfo) override;

	// The element manager (the server's manager, owned by the base server).
	CGTAServerManager* GetGTAManager() const;

	uint32_t GetGameId() const { return m_Settings.m_uiGameId; }
	float GetStreamInDistance() const { return m_Settings.m_fStreamInDistance; }
	float GetStreamOutDistance() const { return m_Settings.m_fStreamOutDistance; }
	float GetPickupStreamInDistance() const { return m_fPickupStreamInDistance; }
	float GetPickupStreamOutDistance() const { return m_fPickupStreamOutDistance; }
	void SetPickupStreamInDistance(float f) { m_fPickupStreamInDistance = f; }
	void SetPickupStreamOutDistance(float f) { m_fPickupStreamOutDistance = f; }
	// Whether the world's clock and weather packets go out (timesync,
	// weathersync; the game-layer configuration sets them, and gives
	// minuteduration to CWorld::StoreMinuteDuration).
	bool IsTimeSyncEnabled() const { return m_bTimeSync; }
	void SetTimeSyncEnabled(bool b) { m_bTimeSync = b; }
	bool IsWeatherSyncEnabled() const { return m_bWeatherSync; }
	void SetWeatherSyncEnabled(bool b) { m_bWeatherSync = b; }

	// The base configuration, then the game layer's keys: anticheat files, the
	// game's enum header into constants, pickup distances, the switches, the
	// vehicle colour table (its absence stops start-up) and the minute duration.
	bool ParseConfig(const CServerConfiguration& config) override;
	const tGameSwitches& GetGameSwitches() const { return m_Switches; }

protected:
	float m_fPickupStreamInDistance;
	float m_fPickupStreamOutDistance;
	bool m_bTimeSync;
	bool m_bWeatherSync;
	CAnticheat m_Anticheat;
	bool m_bSyncLocalEntities = false;
	bool m_bIVNativeMultiplayer = true;
	int32_t m_iIVGameMode = 8;
	int32_t m_iIVEpisode = -1;
	tGameSwitches m_Switches;
};
