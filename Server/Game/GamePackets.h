#pragma once
// The game's packets from clients: reports of what a ped or vehicle did, which
// trigger the game events and are relayed to the other clients, and the GTA IV
// matchmaking exchange. Every value comes from the client and is checked: the
// elements named must exist, be of the right kind and be synced by the sender.
#include <cstdint>

class CGTAServer;
class CGTAClient;
class CGTAServerManager;
namespace Tavrin3D
{
	class CNetMachine;
	class CNetObject;
	class Packet;
	class Stream;
}

// Game packet ids (client to server unless said otherwise; a relay to the
// other clients keeps the id).
enum eGamePacket : uint32_t
{
	GAME_PACKET_VEHICLE_ENTRY = 106,     // a ped enters (kinds 2, 3) or leaves (kind 1) a vehicle
	GAME_PACKET_PED_WASTED = 107,
	GAME_PACKET_VEHICLE_ENGINE = 120,
	GAME_PACKET_VEHICLE_SIREN = 121,
	GAME_PACKET_PED_FALL = 123,
	GAME_PACKET_PED_JUMP = 124,
	GAME_PACKET_PED_CROUCH = 125,
	GAME_PACKET_PED_UNCROUCH = 126,
	GAME_PACKET_PED_ACTION = 128,        // relayed as it is
	GAME_PACKET_PICKUP_COLLECTED = 132,
	GAME_PACKET_IV_PEER_MESSAGE = 133,   // forwarded to one client
	GAME_PACKET_IV_MATCHMAKING_REPLY = 134, // server to client
	GAME_PACKET_IV_QUICK_MATCH = 135,    // server to client
	GAME_PACKET_IV_SESSION_VALUES = 138,
	GAME_PACKET_IV_MATCHMAKING = 139,
	GAME_PACKET_IV_SESSION_DATA = 140,
	GAME_PACKET_IV_SESSION_QUERY = 141,
	GAME_PACKET_IV_SESSION_ANSWER = 142, // server to client
	GAME_PACKET_IV_PEER_MESSAGE2 = 143,  // forwarded to one client
	GAME_PACKET_PED_VALUE = 144,         // relayed as it is
	GAME_PACKET_PED_VALUE2 = 145,        // relayed as it is
	GAME_PACKET_PED_BYTES = 146,         // relayed as it is
	GAME_PACKET_PED_MOTION = 147,        // relayed when its value is in (0, 2]
	GAME_PACKET_PED_ACTION2 = 148,       // relayed as it is
	GAME_PACKET_ANTICHEAT = 149,
	GAME_PACKET_CAMERA_INTERIOR = 151,
};

// Handles one admitted packet of one client for the game server.
class CGamePacketHandler
{
public:
	// Relays of the reports go on this channel; the GTA IV peer messages on their own.
	enum { CHANNEL_RELAY = 6, CHANNEL_PEER_MESSAGE = 4 };
	// The largest value a 147 report may carry.
	static constexpr float MAX_MOTION_VALUE = 2.0f;

	CGamePacketHandler(CGTAServer* pServer, CGTAClient* pSender, Tavrin3D::Stream* pStream);

	// False when the packet is dropped (it must not reach the engine handler).
	bool Handle(uint32_t id);

private:
	// The element with the id when it is registered, of the kind and synced by
	// the sender; else null.
	Tavrin3D::CNetObject* GetSyncedElement(int32_t iId, uint32_t uiMask) const;
	// The registered element with the id of the kind, else null.
	Tavrin3D::CNetObject* GetElement(int32_t iId, uint32_t uiMask) const;
	// The client in a slot, else null; the console only when asked for (it
	// holds slot 255 but is never sent to).
	CGTAClient* GetClient(uint32_t uiSlot, bool bConsole = false) const;
	// To every client but the sender.
	void Relay(Tavrin3D::Packet* pPacket);
	// To one client: reliable, channel 0, low priority; never to the console.
	static void SendDirect(Tavrin3D::CNetMachine* pClient, Tavrin3D::Packet* pPacket);
	// The bytes of the packet not read yet, appended to the packet.
	bool CopyRest(Tavrin3D::Packet* pPacket);

	void VehicleEntry();
	void PedWasted();
	void VehicleEngine();
	void VehicleSiren();
	void PedFall();
	// A report of a ped id alone (jump, crouch, uncrouch and 148).
	void PedReport(uint32_t id);
	void PedAction();
	void PickupCollected();
	bool PeerMessage();
	bool PeerMessage2();
	bool SessionValues();
	bool Matchmaking();
	bool SessionData();
	bool SessionQuery();
	// 144 and 145: a ped id and one byte.
	void PedValue(uint32_t id);
	void PedBytes();
	bool PedMotion();
	void CameraInterior();

	CGTAServer* m_pServer;
	CGTAServerManager* m_pManager;
	CGTAClient* m_pSender;
	Tavrin3D::Stream* m_pStream;
};
