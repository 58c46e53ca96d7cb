/*
 * Groups the remote console, the masterlist announcer and the LAN query handler behind the
 * IServerServices interface. All three are created in the constructor. Every other method forwards
 * to exactly one of them, so the caller starts, updates and stops each service on its own. The
 * remote console takes its password before it starts. A LAN query is answered from the snapshot of
 * the last RefreshQuerySnapshot and not from the live server.
 */
#include "GamePortServices.h"
#include "Scripting/Commands.h"
#include "LANQuery.h"
#include "RemoteConsole.h"
#include "ServerListing.h"

using namespace Tavrin3D;

CGamePortServices::CGamePortServices(IServerView* pServer, Context* pContext, CCommandHandlers* pCommands)
	: m_pLANQuery(new CFerrowGameProtocolHandler())
{
	m_pRConServer.reset(new CRConServer(pCommands));
	m_pMasterlist.reset(new CMasterlistAnnouncer(pServer, pContext));
}

CGamePortServices::~CGamePortServices() = default;

std::unique_ptr<IServerServices> CGamePortServices::Make(IServerView* pServer, Context* pContext, CCommandHandlers* pCommands)
{
	// Callers receive the services through the interface type only.
	return std::make_unique<CGamePortServices>(pServer, pContext, pCommands);
}

bool CGamePortServices::StartRemoteConsole(const CSecurePassword& password, uint16_t port, CHttpServer* pHttpServer)
{
	// The password is set before the server starts, so the first connection is already checked
	// against it.
	m_pRConServer->SetPassword(password);
	return m_pRConServer->StartServer(port, nullptr, pHttpServer);
}

void CGamePortServices::UpdateRemoteConsole()
{
	m_pRConServer->UpdateNetwork();
}

bool CGamePortServices::RemoteConsoleHasConnections()
{
	return m_pRConServer->HasConnections();
}

void CGamePortServices::StopRemoteConsole()
{
	m_pRConServer->StopServer();
}

bool CGamePortServices::StartListing()
{
	return m_pMasterlist->StartMasterlist();
}

void CGamePortServices::ProcessListing(float fFrameDelta)
{
	m_pMasterlist->Process(fFrameDelta);
}

bool CGamePortServices::ListingHasConnections()
{
	return m_pMasterlist->HasConnections();
}

void CGamePortServices::StopListing()
{
	m_pMasterlist->StopServer();
}

void CGamePortServices::ListClientJoined(CNetMachine* pClient)
{
	m_pMasterlist->SendJoined(pClient);
}

void CGamePortServices::ListClientLeft(int32_t iSlot)
{
	m_pMasterlist->SendLeft(iSlot);
}

void CGamePortServices::ListName(const TChar* szText, size_t length)
{
	m_pMasterlist->SetName(szText, length);
}

void CGamePortServices::ListGameMode(const TChar* szText, size_t length)
{
	m_pMasterlist->SetGameMode(szText, length);
}

void CGamePortServices::RefreshQuerySnapshot(IServerView* pServer)
{
	// Until this is called, queries are answered from an empty snapshot.
	m_pLANQuery->Refresh(pServer);
}

bool CGamePortServices::ReceiveQuery(CNetSocket* pSocket, CENetSystem* pNetSystem)
{
	// The sender is the address of the datagram the net system last received, or 0 when there is
	// none.
	return m_pLANQuery->ReceiveDatagram(pSocket, GetDatagramSender(pNetSystem));
}
