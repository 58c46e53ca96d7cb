#pragma once
// The services around the game port, as one object the server core drives:
// the remote console, the server-listing announcer and the LAN query handler.
#include <memory>
#include "ServerServices.h"

class CRConServer;
class CMasterlistAnnouncer;
class CFerrowGameProtocolHandler;

class CGamePortServices final : public IServerServices
{
public:
	CGamePortServices(IServerView* pServer, Tavrin3D::Context* pContext, Tavrin3D::CCommandHandlers* pCommands);
	~CGamePortServices() override;

	// The maker the game server hands to the core.
	static std::unique_ptr<IServerServices> Make(IServerView* pServer, Tavrin3D::Context* pContext,
		Tavrin3D::CCommandHandlers* pCommands);

	CRConServer* GetRConServer() const { return m_pRConServer.get(); }
	CMasterlistAnnouncer* GetMasterlist() const { return m_pMasterlist.get(); }
	CFerrowGameProtocolHandler* GetLANQuery() const { return m_pLANQuery.get(); }

	bool StartRemoteConsole(const Tavrin3D::CSecurePassword& password, uint16_t port,
		Tavrin3D::CHttpServer* pHttpServer) override;
	void UpdateRemoteConsole() override;
	bool RemoteConsoleHasConnections() override;
	void StopRemoteConsole() override;

	bool StartListing() override;
	void ProcessListing(float fFrameDelta) override;
	bool ListingHasConnections() override;
	void StopListing() override;
	void ListClientJoined(Tavrin3D::CNetMachine* pClient) override;
	void ListClientLeft(int32_t iSlot) override;
	void ListName(const TChar* szText, size_t length) override;
	void ListGameMode(const TChar* szText, size_t length) override;

	void RefreshQuerySnapshot(IServerView* pServer) override;
	bool ReceiveQuery(Tavrin3D::CNetSocket* pSocket, Tavrin3D::CENetSystem* pNetSystem) override;

private:
	// Made in this order (the LAN query first, as the server always did) and
	// destroyed in the reverse of the members' order below.
	std::unique_ptr<CRConServer> m_pRConServer;
	std::unique_ptr<CMasterlistAnnouncer> m_pMasterlist;
	std::unique_ptr<CFerrowGameProtocolHandler> m_pLANQuery;
};
