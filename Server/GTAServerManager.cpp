// The game's element manager.
#include "GTAServerManager.h"
#include "GTAServer.h"

using namespace Tavrin3D;

// No event hook is set yet; the server is kept so that the game id and the distance getters can
// read its settings.
CGTAServerManager::CGTAServerManager(CGTAServer* pServer, CResourceMgr* pResourceMgr, size_t capacity)
	: CServerManager(pResourceMgr, capacity), m_pOnPedEnterVehicle(nullptr), m_pOnPedExitVehicle(nullptr),
	  m_pOnPedWasted(nullptr), m_pOnPedSpawn(nullptr), m_pOnPedFall(nullptr), m_pOnPedJump(nullptr),
	  m_pOnPedCrouch(nullptr), m_pOnPedUncrouch(nullptr), m_pOnPickupCollected(nullptr), m_pServer(pServer)
{
	// Each game class slot starts null, so until it is filled an element of that class reflects as
	// a plain element (see CServerBlip::GetReflectedClass).
	for (ReflectedClass*& pClass : m_rgpClasses)
		pClass = nullptr;
}

CGTAServerManager::~CGTAServerManager()
{
	// Every element goes while this manager's hooks still run.
	DestroyAllObjects();
	// The vehicle colours are cleared only after every element is gone.
	m_VehicleColours.Clear();
}

CNetObject* CGTAServerManager::Create(int type)
{
	(void)type;
	return nullptr;
}

bool CGTAServerManager::LoadMap(const CElementChunk* pRoot, CResource* pResource)
{
	(void)pRoot;
	(void)pResource;
	return true;
}

void CGTAServerManager::GetXMLElementPosition(const CElementChunk* pElement, CVector3D& vecPosition)
{
	(void)pElement;
	(void)vecPosition;
}

uint32_t CGTAServerManager::GetGameId() const
{
	// Without a server the game id reads as GAME_ID_UNKNOWN, and both element stream distances
	// read as 0.
	return m_pServer ? m_pServer->GetGameId() : GAME_ID_UNKNOWN;
}

float CGTAServerManager::GetStreamInDistance() const
{
	return m_pServer ? m_pServer->GetStreamInDistance() : 0.0f;
}

float CGTAServerManager::GetStreamOutDistance() const
{
	return m_pServer ? m_pServer->GetStreamOutDistance() : 0.0f;
}

float CGTAServerManager::GetPickupStreamInDistance() const
{
	// The pickup fallbacks 50 and 100 match a new server's starting values, so a manager without a
	// server streams pickups as a fresh server would.
	return m_pServer ? m_pServer->GetPickupStreamInDistance() : 50.0f;
}

float CGTAServerManager::GetPickupStreamOutDistance() const
{
	return m_pServer ? m_pServer->GetPickupStreamOutDistance() : 100.0f;
}
