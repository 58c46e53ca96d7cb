// The game server.
#include "GTAServer.h"
#include <cstring>
#include "GTAServerManager.h"

using namespace Tavrin3D;

// A new client has no session data, has not passed the anticheat check and has camera interior 0.
CGTAClient::CGTAClient(CNetObjectMgr* pManager)
	: CNetMachine(pManager), m_uiSessionA(0xFFFFFFFFu), m_uiSessionB(0), m_bSessionData(0), m_ucSessionDataLength(0),
	  m_bAnticheatPassed(0), m_ucCameraInterior(0)
{
	// All 256 session bytes start zeroed, matching the zero data length set above.
	memset(m_rgucSessionData, 0, sizeof(m_rgucSessionData));
}

// The pickup stream distances start at 50 and 100, the same values the element manager falls back
// to when it has no server.
CGTAServer::CGTAServer(Context* pContext)
	: CBaseServer(pContext), m_fPickupStreamInDistance(50.0f), m_fPickupStreamOutDistance(100.0f)
{
}

CGTAServer::~CGTAServer()
{
}

CNetMachine* CGTAServer::NewMachine()
{
	// Each machine the base server asks for is a game client bound to the server's element
	// manager.
	return new CGTAClient(m_pManager);
}

void CGTAServer::ManageElements(CNetMachine* pClient)
{
	CBaseServer::ManageElements(pClient);
}

void CGTAServer::OnPlayerJoined(CNetMachine* pClient)
{
	// The world state (clock, weather, timer) is sent here with the world.
	CBaseServer::OnPlayerJoined(pClient);
}

CGTAServerManager* CGTAServer::GetGTAManager() const
{
	// The cast holds only while m_pManager is a CGTAServerManager.
	return static_cast<CGTAServerManager*>(m_pManager);
}
