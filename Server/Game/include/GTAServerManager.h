#pragma once
// The game's element manager: the networked-object registry and replicator
// with the element factory, map loading, vehicle colours, the game's event
// types and the script classes of the game API.
#include <unordered_map>
#include <vector>
#include "Multiplayer/NetObjectMgr.h"
#include "Scripting/MapLoader.h"
#include "Elements/PedVehicleLinks.h"

class CGTAServer;
class CWorld;
class CPeer2PeerSystem;
namespace Tavrin3D
{
	class CScripting;
	class ReflectedNamespace;
	namespace EventHandlers { class CEventType; }
}

// One colour choice of a vehicle model: four indexes into the game's colour
// table, or (RGB flag set) four 32-bit colours.
struct tVehicleColour
{
	uint8_t m_bRGB = 0;
	uint32_t m_rguiColours[4] = {0, 0, 0, 0};
};

class CVehicleColours
{
public:
	// The model's list, made empty when the model has none.
	std::vector<tVehicleColour>& FindDefinitions(uint32_t uiModel) { return m_Models[uiModel]; }
	// The model's list, or null when it has none.
	const std::vector<tVehicleColour>* GetDefinitions(uint32_t uiModel) const
	{
		auto it = m_Models.find(uiModel);
		return it == m_Models.end() ? nullptr : &it->second;
	}
	void Clear() { m_Models.clear(); }

private:
	std::unordered_map<uint32_t, std::vector<tVehicleColour>> m_Models;
};

// A server's element manager: map loading and the networked-object registry.
class CServerManager : public Tavrin3D::CManager, public Tavrin3D::CNetObjectMgr
{
public:
	CServerManager(Tavrin3D::CResourceMgr* pResourceMgr, size_t capacity = MAX_OBJECTS)
		: Tavrin3D::CNetObjectMgr(pResourceMgr, true, capacity) {}
};

// The script classes of the game namespace, in creation order.
enum eGTAClass
{
	GTA_CLASS_WORLD,
	GTA_CLASS_ENTITY,
	GTA_CLASS_PHYSICAL,
	GTA_CLASS_PED,
	GTA_CLASS_PLAYER,
	GTA_CLASS_VEHICLE,
	GTA_CLASS_TRAIN,
	GTA_CLASS_BLIP,
	GTA_CLASS_OBJECT,
	GTA_CLASS_BUILDING,
	GTA_CLASS_PICKUP,
	GTA_CLASS_MARKER,
	GTA_CLASS_CARGENERATOR,
	GTA_CLASS_COUNT
};

// Type masks of the world elements.
enum eElementType : uint32_t
{
	ELEMENT_TYPE_TRANSFORMABLE = 0x2,
	ELEMENT_TYPE_ENTITY = 6,
	ELEMENT_TYPE_PHYSICAL = 14,
	ELEMENT_TYPE_PED = 30,
	ELEMENT_TYPE_PLAYER = 94,
	ELEMENT_TYPE_VEHICLE = 142,
	ELEMENT_TYPE_TRAIN = 2190,
	ELEMENT_TYPE_BLIP = 258,
	ELEMENT_TYPE_OBJECT = 526,
	ELEMENT_TYPE_BUILDING = 1030,
	ELEMENT_TYPE_PICKUP = 4098,
	ELEMENT_TYPE_MARKER = 8194,
};

class CGTAServerManager : public CServerManager
{
public:
	// With a resource manager the game's event types are created, and the
	// manager becomes the resource manager's map loader and element owner
	// until it is destroyed.
	CGTAServerManager(CGTAServer* pServer, Tavrin3D::CResourceMgr* pResourceMgr, size_t capacity = MAX_OBJECTS);
	~CGTAServerManager() override;

	// A new, unregistered element of the type (count 1, owned by the caller);
	// null for a type that cannot be made (entities and physical elements
	// exist only as the bases of the other kinds).
	Tavrin3D::CNetObject* Create(int type) override;
	// Makes the vehicles and pickups of a map file, owned by the resource.
	// Other elements are ignored; always true.
	bool LoadMap(const Tavrin3D::CElementChunk* pRoot, Tavrin3D::CResource* pResource) override;
	// posX/x, posY/y, posZ/z of a map element as decimal numbers; an axis
	// without either (or with a value that is not a finite number) keeps its value.
	static void GetXMLElementPosition(const Tavrin3D::CElementChunk* pElement, CVector3D& vecPosition);

	// The gta namespace (also reachable as game) with the game's script
	// classes; the Element class of the networked-object API, when registered
	// before, is the base of the element classes.
	void RegisterClasses(Tavrin3D::CScripting* pScripting);
	// The game's natives (GTAScriptAPI.h): element creation and listing, the
	// Entity, Physical, Ped, Vehicle and Train members, the world clock and
	// weather, the game's client functions and the game's members of the
	// server namespace. The classes are registered first when they are not yet.
	void RegisterFunctions(Tavrin3D::CScripting* pScripting);
	// The gta namespace (null before RegisterClasses).
	Tavrin3D::ReflectedNamespace* GetNamespace() const { return m_pNamespace; }

	CGTAServer* GetServer() const { return m_pServer; }
	uint32_t GetGameId() const;
	// The distances new elements take (pickups have their own).
	float GetStreamInDistance() const;
	float GetStreamOutDistance() const;
	float GetPickupStreamInDistance() const;
	float GetPickupStreamOutDistance() const;
	// What the world obeys of the game server: whether its clock and weather
	// packets go out (both do without a server), and how many machine slots
	// hold the game's players (every slot without a server).
	bool IsTimeSyncEnabled() const;
	bool IsWeatherSyncEnabled() const;
	size_t GetPlayerSlotCount() const;

	CVehicleColours& GetVehicleColours() { return m_VehicleColours; }
	// Which peds name each vehicle id (kept by the peds).
	CPedVehicleLinks& GetPedVehicleLinks() { return m_PedVehicleLinks; }
	// The world state (clock, weather, timer, bridge); lives as long as the manager.
	CWorld* GetWorld() const { return m_pWorld.Get(); }
	// The handler of the vehicles and peds that clients announce (owned).
	CPeer2PeerSystem* GetPeer2PeerSystem() const { return m_pPeer2PeerSystem; }

	// The script class of a kind of element (null before the classes exist).
	Tavrin3D::ReflectedClass* GetClass(eGTAClass kind) const { return kind < GTA_CLASS_COUNT ? m_rgpClasses[kind] : nullptr; }
	void SetClass(eGTAClass kind, Tavrin3D::ReflectedClass* pClass) { if (kind < GTA_CLASS_COUNT) m_rgpClasses[kind] = pClass; }

	// The game's event types (null without a resource manager).
	Tavrin3D::EventHandlers::CEventType* m_pOnPedEnterVehicle;
	Tavrin3D::EventHandlers::CEventType* m_pOnPedExitVehicle;
	Tavrin3D::EventHandlers::CEventType* m_pOnPedWasted;
	Tavrin3D::EventHandlers::CEventType* m_pOnPedSpawn;
	Tavrin3D::EventHandlers::CEventType* m_pOnPedFall;
	Tavrin3D::EventHandlers::CEventType* m_pOnPedJump;
	Tavrin3D::EventHandlers::CEventType* m_pOnPedCrouch;
	Tavrin3D::EventHandlers::CEventType* m_pOnPedUncrouch;
	Tavrin3D::EventHandlers::CEventType* m_pOnPickupCollected;

protected:
	void CreateEventTypes();

	CGTAServer* m_pServer;
	CVehicleColours m_VehicleColours;
	CPedVehicleLinks m_PedVehicleLinks;
	Tavrin3D::Strong<CWorld> m_pWorld;
	CPeer2PeerSystem* m_pPeer2PeerSystem = nullptr;
	Tavrin3D::ReflectedNamespace* m_pNamespace;
	Tavrin3D::ReflectedClass* m_rgpClasses[GTA_CLASS_COUNT];
};
