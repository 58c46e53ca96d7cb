#pragma once
// The services around the game port as the server core drives them: the
// remote console, the server-listing announcer and the LAN query answers. The
// services layer implements them (GamePortServices.h); the game server hands
// the core a maker of them, and the core owns what it makes. The services see
// the server only through its view (ServerView.h).
#include <cstddef>
#include <cstdint>
#include <memory>
#include "Engine/TavrinTypes.h"

namespace Tavrin3D
{
	class CCommandHandlers;
	class CENetSystem;
	class CHttpServer;
	class CNetMachine;
	class CNetSocket;
	class CSecurePassword;
	class Context;
}
class IServerView;

class IServerServices
{
public:
	virtual ~IServerServices() = default;

	// The remote console: started by the start-up when `rcon` is on, serviced
	// every pass, stopped by the server's destructor.
	virtual bool StartRemoteConsole(const Tavrin3D::CSecurePassword& password, uint16_t port,
		Tavrin3D::CHttpServer* pHttpServer) = 0;
	virtual void UpdateRemoteConsole() = 0;
	virtual bool RemoteConsoleHasConnections() = 0;
	virtual void StopRemoteConsole() = 0;

	// The server-listing announcer: a connection attempt on start, a step every
	// pass while `serverbrowser` is on, and the changes the listing is told of.
	virtual bool StartListing() = 0;
	virtual void ProcessListing(float fFrameDelta) = 0;
	virtual bool ListingHasConnections() = 0;
	virtual void StopListing() = 0;
	virtual void ListClientJoined(Tavrin3D::CNetMachine* pClient) = 0;
	virtual void ListClientLeft(int32_t iSlot) = 0;
	virtual void ListName(const TChar* szText, size_t length) = 0;
	virtual void ListGameMode(const TChar* szText, size_t length) = 0;

	// The LAN query answers: the snapshot refreshed from the server (under the
	// server lock), and a datagram on the game port that may be a query (the
	// transport tells who sent it).
	virtual void RefreshQuerySnapshot(IServerView* pServer) = 0;
	virtual bool ReceiveQuery(Tavrin3D::CNetSocket* pSocket, Tavrin3D::CENetSystem* pNetSystem) = 0;
};

// Makes the services of a server, given its view, its context and its command table.
using ServerServicesMaker = std::unique_ptr<IServerServices> (*)(IServerView* pServer, Tavrin3D::Context* pContext,
	Tavrin3D::CCommandHandlers* pCommands);
