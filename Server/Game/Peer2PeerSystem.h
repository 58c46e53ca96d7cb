#pragma once
// Client-created entities: vehicles and peds a client's game made by itself
// (ambient traffic, passers-by), announced to the server so that they become
// networked elements every client sees. Acts only while the server's
// synclocalentities switch is on.
#include <string>
#include <unordered_map>
#include <vector>
#include "Engine/TavrinReference.h"
#include "Multiplayer/NetMachine.h"
#include "Multiplayer/NetObject.h"
#include "Multiplayer/PacketsToClient.h"
#include "Multiplayer/PacketsToServer.h"

class CGTAServerManager;
namespace Tavrin3D { class Stream; }

class CPeer2PeerSystem
{
public:
	// A client's vehicle of creation kind 1 or 3 is refused this near an entity.
	static constexpr float NEARNESS_LIMIT = 10.0f;
	// How many of its entities one client may have in the world at once.
	enum { MAX_ENTITIES_PER_CLIENT = 32 };
	// How many entities the clients of one address may have in the world, those
	// of clients that left included: joining again starts nothing over. Two
	// clients' worth, for players behind one router.
	enum { MAX_ENTITIES_PER_ADDRESS = 2 * MAX_ENTITIES_PER_CLIENT };
	// Clients together may fill the element table only up to this share (in
	// quarters); the rest stays free for scripts and maps.
	enum { CLIENT_SHARE_QUARTERS = 3 };

	explicit CPeer2PeerSystem(CGTAServerManager* pManager);
	CPeer2PeerSystem(const CPeer2PeerSystem&) = delete;
	CPeer2PeerSystem& operator=(const CPeer2PeerSystem&) = delete;

	// Offered every admitted packet of a client; reads only 111 and 116, and
	// only when the switch is on. True when it handled the packet.
	bool ProcessPacket(Tavrin3D::CNetMachine* pSender, uint32_t id, Tavrin3D::Stream* pStream);

	// The entities of the client (in that slot) that are still in the world.
	size_t GetEntityCount(Tavrin3D::CNetMachine* pClient);
	// The entities still in the world that clients from the client's address made.
	size_t GetAddressEntityCount(Tavrin3D::CNetMachine* pClient);

private:
	bool IsEnabled() const;
	// Makes, reads and registers one announced entity.
	void CreateLocalEntity(Tavrin3D::CNetMachine* pSender, uint32_t uiType, Tavrin3D::Stream* pStream);
	// True when an entity stands nearer than the limit to the position.
	bool IsNearAnEntity(const CVector3D& vecPosition) const;
	// Whether the client may add one more entity to the world.
	bool HasRoomFor(Tavrin3D::CNetMachine* pClient);
	// Packet 112 to the announcing client.
	void SendAnswer(Tavrin3D::CNetMachine* pClient, uint32_t uiType, uint32_t uiLocalId, uint64_t uiToken, int32_t iId);

	struct tCreated
	{
		Tavrin3D::Weak<Tavrin3D::CNetMachine> m_pClient;
		Tavrin3D::Weak<Tavrin3D::CNetObject> m_pEntity;
	};

	CGTAServerManager* m_pManager;
	// The entities made for the clients, per slot of the announcing client.
	std::vector<tCreated> m_rgCreated[Tavrin3D::CNetMachine::MAX_MACHINES];
	// Every entity made for a client, whoever made it.
	std::vector<Tavrin3D::Weak<Tavrin3D::CNetObject>> m_All;
	// The same by the address (as text) of the client that made it; an
	// address is kept while it has entities in the world.
	std::unordered_map<std::string, std::vector<Tavrin3D::Weak<Tavrin3D::CNetObject>>> m_ByAddress;
};
