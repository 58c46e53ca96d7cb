#pragma once
// The game server's resource manager: tells the clients when resources start
// and stop, and takes a stopping resource's elements out of the world.
#include "Multiplayer/NetGameResourceMgr.h"

class IServerView;
namespace Tavrin3D { class Packet; }

class CServerResourceMgr : public Tavrin3D::CNetGameResourceMgr
{
public:
	// Resource announcements to the clients go on this channel.
	enum { RESOURCE_CHANNEL = 9 };

	CServerResourceMgr(Tavrin3D::Context* pContext, IServerView* pServer);
	~CServerResourceMgr() override;

	// After a console start, stop or restart: packet 8 with the resource's
	// description when it runs, packet 9 with its name key when it does not.
	void RefreshResourceState(Tavrin3D::CResource* pResource) override;
	// Destroys the resource's elements (the clients are told), then what the
	// networked game keeps for it.
	void RemoveThingsAssociatedWithResource(Tavrin3D::CResource* pResource) override;

	// Resources the clients are told about: started and not on their way out.
	static bool IsAnnounced(Tavrin3D::CResource* pResource);
	// Packet 8 of a joining client's ready: the count, then the description of
	// every announced resource in table order.
	bool WriteAnnouncedResources(Tavrin3D::Stream* pStream) const;

	IServerView* GetServer() const { return m_pServer; }

private:
	// To every joined client; a client still joining gets the whole list
	// with its ready packet instead.
	void SendToJoinedClients(Tavrin3D::Packet* pPacket);

	IServerView* m_pServer;
};
