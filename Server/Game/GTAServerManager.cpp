// The game's element manager: the element factory, map loading, the game's
// event types and script classes.
#include "GTAServerManager.h"
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <strings.h>
#include "GTAServer.h"
#include "World.h"
#include "Peer2PeerSystem.h"
#include "Engine/TavrinHBF.h"
#include "Engine/TavrinNative.h"
#include "Scripting/Events.h"
#include "Scripting/ResourceMgr.h"
#include "Multiplayer/NetGameResourceMgr.h"
#include "Elements/Blip.h"
#include "Elements/Building.h"
#include "Elements/Marker.h"
#include "Elements/Object.h"
#include "Elements/Pickup.h"
#include "Elements/Player.h"
#include "Elements/Train.h"

using namespace Tavrin3D;

namespace
{
	// Used to turn map headings from degrees into radians.
	const double PI = 3.14159265358979323846;

	// The attribute as a decimal number; false when it is missing or its value
	// is no world value (such a value would poison the element's transform
	// and every distance computed from it).
	bool ReadFloatAttribute(const CElementChunk* pElement, const TChar* szName, float& fValue)
	{
		const TChar* szText = pElement->Attribute(szName);
		if (!szText)
			return false;
		// strtod stops at the first character it cannot use, so "12.5abc" reads as 12.5, and text
		// with no leading number reads as 0.
		double dValue = strtod(szText, nullptr);
		if (!IsWorldValue(dValue))
			return false;
		fValue = (float)dValue;
		return true;
	}

	// The attribute as a decimal integer (cut to the 32-bit range); false when missing.
	bool ReadIntegerAttribute(const CElementChunk* pElement, const TChar* szName, int32& iValue)
	{
		const TChar* szText = pElement->Attribute(szName);
		if (!szText)
			return false;
		long lValue = strtol(szText, nullptr, 10);
		// strtol saturates at the limits of long. Where long is 64-bit, this clamp keeps
		// 3000000000 as 2147483647 instead of wrapping it to a negative value.
		if (lValue > INT32_MAX)
			lValue = INT32_MAX;
		else if (lValue < INT32_MIN)
			lValue = INT32_MIN;
		iValue = (int32)lValue;
		return true;
	}
}

CGTAServerManager::CGTAServerManager(CGTAServer* pServer, CResourceMgr* pResourceMgr, size_t capacity)
	: CServerManager(pResourceMgr, capacity), m_pOnPedEnterVehicle(nullptr), m_pOnPedExitVehicle(nullptr),
	  m_pOnPedWasted(nullptr), m_pOnPedSpawn(nullptr), m_pOnPedFall(nullptr), m_pOnPedJump(nullptr),
	  m_pOnPedCrouch(nullptr), m_pOnPedUncrouch(nullptr), m_pOnPickupCollected(nullptr), m_pServer(pServer),
	  m_pNamespace(nullptr)
{
	// Class slots stay null until RegisterClasses fills them.
	for (ReflectedClass*& pClass : m_rgpClasses)
		pClass = nullptr;
	// The world and the peer-to-peer system are created with the manager and released in the
	// destructor.
	m_pWorld = Strong<CWorld>::Adopt(new CWorld(this));
	m_pPeer2PeerSystem = new CPeer2PeerSystem(this);
	// Without a resource manager, no event types are created and every event pointer stays null,
	// and no map loader is installed.
	if (m_pResourceMgr)
	{
		CreateEventTypes();
		// Map files of starting resources load here, and the elements of a
		// stopping resource go with it.
		m_pResourceMgr->SetMapLoader(this);
		// Only a network resource manager is given this manager as its element manager.
		if (CNetGameResourceMgr* pNetResources = dynamic_cast<CNetGameResourceMgr*>(m_pResourceMgr))
			pNetResources->SetElementManager(this);
	}
}

CGTAServerManager::~CGTAServerManager()
{
	if (m_pResourceMgr)
	{
		// The manager unhooks only where it is still the one installed, so a manager that took
		// over later stays in place.
		if (m_pResourceMgr->GetMapLoader() == this)
			m_pResourceMgr->SetMapLoader(nullptr);
		CNetGameResourceMgr* pNetResources = dynamic_cast<CNetGameResourceMgr*>(m_pResourceMgr);
		if (pNetResources && pNetResources->GetElementManager() == this)
			pNetResources->SetElementManager(nullptr);
	}
	// Every element goes while this manager's hooks still run.
	DestroyAllObjects();
	// The world is released only after the elements, and the peer-to-peer system after the world.
	m_pWorld = nullptr;
	delete m_pPeer2PeerSystem;
	m_pPeer2PeerSystem = nullptr;
	m_VehicleColours.Clear();
}

void CGTAServerManager::CreateEventTypes()
{
	EventHandlers::CEventHandlers* pEvents = m_pResourceMgr->GetEventHandlers();
	// With no event handlers every event pointer stays null, so code firing these events must
	// allow for null.
	if (!pEvents)
		return;
	// Of these nine event types, only the vehicle enter and exit events pass true as the last
	// argument.
	m_pOnPedEnterVehicle = pEvents->CreateEventType("OnPedEnterVehicle", "Called when a ped is entering a vehicle.", 3, true);
	m_pOnPedExitVehicle = pEvents->CreateEventType("OnPedExitVehicle", "Called when a ped is exiting a vehicle.", 2, true);
	m_pOnPedWasted = pEvents->CreateEventType("OnPedWasted", "Called when a ped is wasted.", 5, false);
	m_pOnPedSpawn = pEvents->CreateEventType("OnPedSpawn", "Called when a ped is spawned.", 1, false);
	m_pOnPedFall = pEvents->CreateEventType("OnPedFall", "Called when a ped starts falling to floor", 4, false);
	m_pOnPedJump = pEvents->CreateEventType("OnPedJump", "Called when a ped starts jumping", 1, false);
	m_pOnPedCrouch = pEvents->CreateEventType("OnPedCrouch", "Called when a ped starts crouching", 1, false);
	m_pOnPedUncrouch = pEvents->CreateEventType("OnPedUncrouch", "Called when a ped starts uncrouching", 1, false);
	m_pOnPickupCollected = pEvents->CreateEventType("OnPickupCollected", "Called when a pickup is collected", 2, false);
}

CNetObject* CGTAServerManager::Create(int type)
{
	// Unknown types give null. LoadMap uses the result without a check, so it relies on the
	// vehicle and pickup types staying in this switch.
	switch (type)
	{
	case ELEMENT_TYPE_PED:
		return new CServerPed(this);
	case ELEMENT_TYPE_PLAYER:
		return new CServerPlayer(this);
	case ELEMENT_TYPE_VEHICLE:
		return new CServerVehicle(this);
	case ELEMENT_TYPE_TRAIN:
		return new CServerTrain(this);
	case ELEMENT_TYPE_OBJECT:
		return new CServerObject(this);
	case ELEMENT_TYPE_BUILDING:
		return new CServerBuilding(this);
	case ELEMENT_TYPE_BLIP:
		return new CServerBlip(this);
	case ELEMENT_TYPE_MARKER:
		return new CServerMarker(this);
	case ELEMENT_TYPE_PICKUP:
		return new CServerPickup(this);
	default:
		return nullptr;
	}
}

bool CGTAServerManager::LoadMap(const CElementChunk* pRoot, CResource* pResource)
{
	// A null root counts as an empty map. In every case the load reports success.
	if (!pRoot)
		return true;
	// Only direct children are read, and of those only vehicle and pickup elements, matched
	// case-insensitively. Other chunks and element names are skipped.
	for (size_t i = 0; i < pRoot->GetChildCount(); i++)
	{
		CChunk* pChild = pRoot->GetChild(i);
		if (!pChild || pChild->GetType() != CHUNK_ELEMENT)
			continue;
		const CElementChunk* pElement = static_cast<const CElementChunk*>(pChild);
		const TChar* szName = pElement->GetName().c_str();
		if (strcasecmp(szName, "vehicle") == 0)
		{
			Strong<CServerVehicle> pVehicle = Strong<CServerVehicle>::Adopt(static_cast<CServerVehicle*>(Create(ELEMENT_TYPE_VEHICLE)));
			// The resource is set before registration, so the element already belongs to its
			// resource when it is registered.
			pVehicle->SetResource(pResource);
			CVector3D vecPosition(0.0f, 0.0f, 0.0f);
			GetXMLElementPosition(pElement, vecPosition);
			// The heading in degrees turns the vehicle about the up axis.
			CMatrix4x4 matrix;
			float fDegrees = 0.0f;
			// angle takes priority over rotZ. If neither is present or valid, the matrix keeps the
			// rotation it was constructed with.
			if (ReadFloatAttribute(pElement, "angle", fDegrees) || ReadFloatAttribute(pElement, "rotZ", fDegrees))
			{
				// For example, 90 degrees gives a heading of pi/2, so m[0] is 0 and m[1] is 1, and
				// the first axis points along y.
				float fHeading = (float)(fDegrees / 180.0 * PI);
				float fCos = cosf(fHeading), fSin = sinf(fHeading);
				matrix.m[0] = fCos;
				matrix.m[1] = fSin;
				matrix.m[2] = 0.0f;
				matrix.m[4] = -fSin;
				matrix.m[5] = fCos;
				matrix.m[6] = 0.0f;
				matrix.m[8] = 0.0f;
				matrix.m[9] = 0.0f;
				matrix.m[10] = 1.0f;
			}
			// The position fills the translation row, elements 12 to 14, with m[15] set to 1.
			matrix.m[12] = vecPosition.x;
			matrix.m[13] = vecPosition.y;
			matrix.m[14] = vecPosition.z;
			matrix.m[15] = 1.0f;
			pVehicle->SetMatrix(matrix);
			int32 iModel = 0;
			// A missing model attribute leaves the element's default model. An out-of-range model
			// arrives already clamped to 32 bits.
			if (ReadIntegerAttribute(pElement, "model", iModel))
				pVehicle->SetModelIndex(iModel);
			RegisterNetObject(pVehicle);
		}
		else if (strcasecmp(szName, "pickup") == 0)
		{
			Strong<CServerPickup> pPickup = Strong<CServerPickup>::Adopt(static_cast<CServerPickup*>(Create(ELEMENT_TYPE_PICKUP)));
			pPickup->SetResource(pResource);
			CVector3D vecPosition(0.0f, 0.0f, 0.0f);
			GetXMLElementPosition(pElement, vecPosition);
			pPickup->SetPosition(vecPosition);
			int32 iModel = 0;
			if (ReadIntegerAttribute(pElement, "model", iModel))
				pPickup->SetModel(iModel);
			RegisterNetObject(pPickup);
		}
	}
	return true;
}

void CGTAServerManager::GetXMLElementPosition(const CElementChunk* pElement, CVector3D& vecPosition)
{
	// posX, posY and posZ are tried first, and x, y and z only when those are missing or not world
	// values. A coordinate with neither keeps the caller's value, which is 0 in LoadMap.
	if (!pElement)
		return;
	if (!ReadFloatAttribute(pElement, "posX", vecPosition.x))
		ReadFloatAttribute(pElement, "x", vecPosition.x);
	if (!ReadFloatAttribute(pElement, "posY", vecPosition.y))
		ReadFloatAttribute(pElement, "y", vecPosition.y);
	if (!ReadFloatAttribute(pElement, "posZ", vecPosition.z))
		ReadFloatAttribute(pElement, "z", vecPosition.z);
}

void CGTAServerManager::RegisterClasses(CScripting* pScripting)
{
	// Runs once per manager. A repeat call, or a null scripting, does nothing.
	if (m_pNamespace || !pScripting)
		return;
	ReflectedNamespace* pGTA = pScripting->m_Global.AddNamespace("gta");
	pGTA->SetAlias("game");
	// The element classes of the networked-object API, when it is registered.
	ReflectedClass* pElement = GetElementClass();
	// World has no base. Entity, Blip, Pickup, Marker and CarGenerator derive from the element
	// class, and the rest chain below Entity, for example Train from Vehicle, then Physical, then
	// Entity.
	ReflectedClass* pWorld = pGTA->NewClass("World", nullptr);
	ReflectedClass* pEntity = pGTA->NewClass("Entity", pElement);
	ReflectedClass* pPhysical = pGTA->NewClass("Physical", pEntity);
	ReflectedClass* pPed = pGTA->NewClass("Ped", pPhysical);
	ReflectedClass* pPlayer = pGTA->NewClass("Player", pPed);
	ReflectedClass* pVehicle = pGTA->NewClass("Vehicle", pPhysical);
	ReflectedClass* pTrain = pGTA->NewClass("Train", pVehicle);
	ReflectedClass* pBlip = pGTA->NewClass("Blip", pElement);
	ReflectedClass* pObject = pGTA->NewClass("Object", pPhysical);
	ReflectedClass* pBuilding = pGTA->NewClass("Building", pEntity);
	ReflectedClass* pPickup = pGTA->NewClass("Pickup", pElement);
	ReflectedClass* pMarker = pGTA->NewClass("Marker", pElement);
	ReflectedClass* pCarGenerator = pGTA->NewClass("CarGenerator", pElement);
	// Each class is stored in its GTA_CLASS_ slot, so natives can find it by id instead of by
	// name.
	SetClass(GTA_CLASS_WORLD, pWorld);
	SetClass(GTA_CLASS_ENTITY, pEntity);
	SetClass(GTA_CLASS_PHYSICAL, pPhysical);
	SetClass(GTA_CLASS_PED, pPed);
	SetClass(GTA_CLASS_PLAYER, pPlayer);
	SetClass(GTA_CLASS_VEHICLE, pVehicle);
	SetClass(GTA_CLASS_TRAIN, pTrain);
	SetClass(GTA_CLASS_BLIP, pBlip);
	SetClass(GTA_CLASS_OBJECT, pObject);
	SetClass(GTA_CLASS_BUILDING, pBuilding);
	SetClass(GTA_CLASS_PICKUP, pPickup);
	SetClass(GTA_CLASS_MARKER, pMarker);
	SetClass(GTA_CLASS_CARGENERATOR, pCarGenerator);
	// Set last, so the once-only guard above only counts a registration that has finished.
	m_pNamespace = pGTA;
	// The world object comes with the world clock.
}

uint32_t CGTAServerManager::GetGameId() const
{
	// Without a server, each query here falls back to a fixed answer: an unknown game id, zero
	// stream distances, pickup distances of 50 and 100, sync switched on, and the full machine
	// count.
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
	return m_pServer ? m_pServer->GetPickupStreamInDistance() : 50.0f;
}

float CGTAServerManager::GetPickupStreamOutDistance() const
{
	return m_pServer ? m_pServer->GetPickupStreamOutDistance() : 100.0f;
}

bool CGTAServerManager::IsTimeSyncEnabled() const
{
	return !m_pServer || m_pServer->IsTimeSyncEnabled();
}

bool CGTAServerManager::IsWeatherSyncEnabled() const
{
	return !m_pServer || m_pServer->IsWeatherSyncEnabled();
}

size_t CGTAServerManager::GetPlayerSlotCount() const
{
	size_t count = CNetMachines::MAX_MACHINES;
	if (m_pServer)
	{
		int32_t iMaxPlayers = m_pServer->GetSettings().m_iMaxPlayers;
		// Max players is clamped to the range 0 to MAX_MACHINES. For example, -5 gives 0 slots,
		// and anything above MAX_MACHINES gives MAX_MACHINES.
		count = iMaxPlayers <= 0 ? 0 : ((size_t)iMaxPlayers < count ? (size_t)iMaxPlayers : count);
	}
	return count;
}
