// The game server.
#include "GTAServer.h"
#include <cstring>
#include "GTAServerManager.h"
#include "GamePortServices.h"
#include "World.h"

using namespace Tavrin3D;

CGTAClient::CGTAClient(CNetObjectMgr* pManager)
	: CNetMachine(pManager), m_uiSessionA(0xFFFFFFFFu), m_uiSessionB(0), m_bSessionData(false), m_ucSessionDataLength(0),
	  m_bAnticheatPassed(false), m_ucCameraInterior(0)
{
	// The session data buffer starts zeroed, and m_bSessionData stays false until SetSessionData
	// is called.
	memset(m_rgucSessionData, 0, sizeof(m_rgucSessionData));
}

void CGTAClient::SetSessionData(const uint8_t* pData, uint8_t ucLength)
{
	// No bound is checked here, so the caller must keep ucLength within the size of
	// m_rgucSessionData.
	memcpy(m_rgucSessionData, pData, ucLength);
	m_ucSessionDataLength = ucLength;
	m_bSessionData = true;
}

void CGTAClient::ClearSessionData()
{
	// Only the flag and the length are reset. The old bytes stay in the buffer until the next
	// SetSessionData overwrites them.
	m_bSessionData = false;
	m_ucSessionDataLength = 0;
}

CGTAServer::CGTAServer(Context* pContext)
	: CBaseServer(pContext, CGamePortServices::Make), m_fPickupStreamInDistance(50.0f), m_fPickupStreamOutDistance(100.0f), m_bTimeSync(true),
	  m_bWeatherSync(true)
{
}

CGTAServer::~CGTAServer()
{
}

CNetMachine* CGTAServer::NewMachine()
{
	// Every connection gets a CGTAClient, so the machines of this server can be treated as
	// CGTAClient.
	return new CGTAClient(GetManager());
}

void CGTAServer::ManageElements(CNetMachine* pClient)
{
	CBaseServer::ManageElements(pClient);
}

void CGTAServer::OnPlayerJoined(CNetMachine* pClient)
{
	// The base class handles the join first, and the world state follows it to the joining client.
	CBaseServer::OnPlayerJoined(pClient);
	// The world state: minute duration, clock, weather, timer, bridge.
	if (CWorld* pWorld = GetGTAManager() ? GetGTAManager()->GetWorld() : nullptr)
		pWorld->SendWorldState(pClient);
}

void CGTAServer::OnProcess(const FrameTimeInfo* pFrameInfo)
{
	// The world clock advances by the frame's time step before the base processing runs.
	if (CWorld* pWorld = GetGTAManager() ? GetGTAManager()->GetWorld() : nullptr)
		pWorld->Process(pFrameInfo->GetTimeStep());
	// OnProcess with the frame's seconds.
	CBaseServer::OnProcess(pFrameInfo);
}

CGTAServerManager* CGTAServer::GetGTAManager() const
{
	return static_cast<CGTAServerManager*>(GetManager());
}
