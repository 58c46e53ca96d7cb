#pragma once
// The game's packets from clients: reports of what a ped or vehicle did, which
// trigger the game events and are relayed to the other clients that have the
// element, and the GTA IV matchmaking exchange. Every value comes from the
// client and is checked: the elements named must exist, be of the right kind
// and be synced by the sender.
#include <cstdint>
#include "Multiplayer/PacketsToClient.h"
#include "Multiplayer/PacketsToServer.h"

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
	// To every client that has the element, but the sender.
	void Relay(Tavrin3D::CNetObject* pElement, Tavrin3D::Packet* pPacket);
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
