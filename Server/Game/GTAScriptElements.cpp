// The game's script natives that create and list elements: element creation,
// spawnPlayer, element listing and counting, and the Entity and Physical
// properties.
#include "GTAScriptAPI.h"
#include "GTAScriptArguments.h"
#include "GTAServerManager.h"
#include "Elements/Blip.h"
#include "Elements/Building.h"
#include "Elements/Marker.h"
#include "Elements/Object.h"
#include "Elements/Pickup.h"
#include "Elements/Player.h"
#include "Elements/Train.h"
#include "Scripting/Resource.h"

using namespace Tavrin3D;
using namespace GTAScript;

namespace
{
	// The model of createVehicle that makes a train.
	enum { TRAIN_MODEL = 124 };

	// A new element of the type from the manager's factory (null when it cannot
	// make one), held by the caller.
	template<class T> Strong<T> NewElement(CGTAServerManager* pManager, uint32_t uiType)
	{
		// The factory result is cast without a check, so uiType must name a type whose element
		// derives from T; a null result stays null and the callers report it.
		return Strong<T>::Adopt(static_cast<T*>(pManager->Create((int)uiType)));
	}

	// The model and the optional position of the entity creation functions,
	// for an element the calling resource may own.
	bool ReadModelAndPosition(CNativeState* pState, int32& iModel, CVector3D& vecPosition)
	{
		// The origin is the position when none is given; the model, position and ownership checks
		// run in that order and the first failure stops the rest.
		vecPosition = CVector3D(0.0f, 0.0f, 0.0f);
		return pState->CheckNumber(0, iModel) && OptionalWorldPosition(pState, 1, vecPosition) &&
			CheckCallerCanOwnElements(pState);
	}

	// The icon, or (icon 0) the colour, as createBlip and createBlipAttachedTo set them.
	void SetBlipIconOrColour(CServerBlip* pBlip, uint32_t uiIcon, uint32_t uiColour)
	{
		// Icon 0 means the blip shows a colour instead: createBlip(0, pos, 2, c) sets colour c,
		// while createBlip(5, pos) sets icon 5 and ignores the colour.
		if (uiIcon != 0)
			pBlip->SetIcon(uiIcon);
		else
			pBlip->SetColour(uiColour);
	}

	template<uint32_t uiMask> bool FunctionGTAGetElements(CNativeState* pState, int, void* pUser)
	{
		CGTAServerManager* pManager = Manager(pUser);
		Strong<CArgumentArray> pList = Strong<CArgumentArray>::Adopt(new CArgumentArray());
		// Walks every slot up to the manager's capacity; empty slots give null and are skipped, so
		// the list follows slot order.
		for (size_t slot = 0; slot < pManager->GetCapacity(); slot++)
		{
			CNetObject* pObject = pManager->GetObjectAt(slot);
			if (pObject && pObject->IsType(uiMask))
				pList->AddObject(pObject);
		}
		// The detached reference passes to the script state together with the list.
		pState->ReturnAndOwn(pList.Detach());
		return true;
	}

	template<uint32_t uiMask> bool FunctionGTAGetElementCount(CNativeState* pState, int, void* pUser)
	{
		CGTAServerManager* pManager = Manager(pUser);
		// Counts with the same scan and test as the listing function, so for a given mask the
		// count equals the list's length at the same moment.
		int32 iCount = 0;
		for (size_t slot = 0; slot < pManager->GetCapacity(); slot++)
		{
			CNetObject* pObject = pManager->GetObjectAt(slot);
			if (pObject && pObject->IsType(uiMask))
				iCount++;
		}
		pState->ReturnNumber(iCount);
		return true;
	}

	// One row of the listing table: a list name and a count name, with the two template instances
	// made for one type mask.
	struct tListFunctions
	{
		const TChar* m_szList;
		const TChar* m_szCount;
		NativeFunction m_pfnList;
		NativeFunction m_pfnCount;
	};

// Each row instantiates both templates for its mask, so adding a type needs only one row here.
#define GTA_LIST_FUNCTIONS(list, count, mask) { list, count, FunctionGTAGetElements<mask>, FunctionGTAGetElementCount<mask> }
	const tListFunctions g_rgListFunctions[] = {
		GTA_LIST_FUNCTIONS("getElements", "getElementCount", 0),
		GTA_LIST_FUNCTIONS("getBlips", "getBlipCount", ELEMENT_TYPE_BLIP),
		GTA_LIST_FUNCTIONS("getBuildings", "getBuildingCount", ELEMENT_TYPE_BUILDING),
		GTA_LIST_FUNCTIONS("getMarkers", "getMarkerCount", ELEMENT_TYPE_MARKER),
		GTA_LIST_FUNCTIONS("getObjects", "getObjectCount", ELEMENT_TYPE_OBJECT),
		GTA_LIST_FUNCTIONS("getPeds", "getPedCount", ELEMENT_TYPE_PED),
		GTA_LIST_FUNCTIONS("getPhysicals", "getPhysicalCount", ELEMENT_TYPE_PHYSICAL),
		GTA_LIST_FUNCTIONS("getPickups", "getPickupCount", ELEMENT_TYPE_PICKUP),
		GTA_LIST_FUNCTIONS("getPlayers", "getPlayerCount", ELEMENT_TYPE_PLAYER),
		GTA_LIST_FUNCTIONS("getTrains", "getTrainCount", ELEMENT_TYPE_TRAIN),
		GTA_LIST_FUNCTIONS("getVehicles", "getVehicleCount", ELEMENT_TYPE_VEHICLE),
	};
#undef GTA_LIST_FUNCTIONS
}

CServerEntity* GetThisEntity(CNativeState* pState, CGTAServerManager* pManager)
{
	// Checks 'this' against the Entity class; GetThisPhysical does the same against the Physical
	// class.
	return ThisElement<CServerEntity>(pState, pManager, GTA_CLASS_ENTITY);
}

CServerPhysical* GetThisPhysical(CNativeState* pState, CGTAServerManager* pManager)
{
	return ThisElement<CServerPhysical>(pState, pManager, GTA_CLASS_PHYSICAL);
}

bool FunctionGTACreateVehicle(CNativeState* pState, int, void* pUser)
{
	CGTAServerManager* pManager = Manager(pUser);
	int32 iModel = 0;
	CVector3D vecPosition;
	if (!ReadModelAndPosition(pState, iModel, vecPosition))
		return false;
	// Model 124 makes a train element and any other model a vehicle, so createVehicle(124) returns
	// a train and createVehicle(400) a plain vehicle.
	Strong<CServerVehicle> pVehicle = NewElement<CServerVehicle>(pManager, iModel == TRAIN_MODEL ? ELEMENT_TYPE_TRAIN : ELEMENT_TYPE_VEHICLE);
	if (!pVehicle)
		return pState->Error("Failed to create vehicle");
	// The model also picks the vehicle's colours.
	pVehicle->SetModelIndex(iModel);
	// A full element table leaves nothing to hand back.
	if (!pManager->RegisterNetObject(pVehicle))
		return pState->Error("Failed to create vehicle");
	// The resource and position are set only once the vehicle is registered, whereas most other
	// creators set them before registering.
	pVehicle->SetResource(pState->GetResource());
	pVehicle->SetPosition(vecPosition);
	pState->ReturnObject(pVehicle);
	return true;
}

bool FunctionGTACreatePed(CNativeState* pState, int, void* pUser)
{
	CGTAServerManager* pManager = Manager(pUser);
	int32 iModel = 0;
	CVector3D vecPosition;
	if (!ReadModelAndPosition(pState, iModel, vecPosition))
		return false;
	Strong<CServerPed> pPed = NewElement<CServerPed>(pManager, ELEMENT_TYPE_PED);
	if (!pPed)
		return pState->Error("Failed to create ped");
	// Script-made peds take the script ped type; createPlayer uses type 0 instead.
	pPed->SetPedType(CServerPed::SCRIPT_PED_TYPE);
	pPed->SetModelIndex(iModel);
	pPed->SetPosition(vecPosition);
	pPed->SetResource(pState->GetResource());
	if (!pManager->RegisterNetObject(pPed))
		return pState->Error("Failed to create ped");
	// Runs only after registration succeeds, so spawn handlers see an element that is already in
	// the manager.
	pPed->OnSpawned();
	pState->ReturnObject(pPed);
	return true;
}

bool FunctionGTACreatePlayer(CNativeState* pState, int, void* pUser)
{
	CGTAServerManager* pManager = Manager(pUser);
	int32 iModel = 0;
	CVector3D vecPosition;
	if (!ReadModelAndPosition(pState, iModel, vecPosition))
		return false;
	Strong<CServerPlayer> pPlayer = NewElement<CServerPlayer>(pManager, ELEMENT_TYPE_PLAYER);
	if (!pPlayer)
		return pState->Error("Failed to create player");
	// A player made here has no client; spawnPlayer is the path that ties a player to a client.
	pPlayer->SetPedType(0);
	pPlayer->SetPosition(vecPosition);
	pPlayer->SetModelIndex(iModel);
	pPlayer->SetResource(pState->GetResource());
	if (!pManager->RegisterNetObject(pPlayer))
		return pState->Error("Failed to create player");
	pPlayer->OnSpawned();
	pState->ReturnObject(pPlayer);
	return true;
}

bool FunctionGTACreateBuilding(CNativeState* pState, int, void* pUser)
{
	CGTAServerManager* pManager = Manager(pUser);
	int32 iModel = 0;
	CVector3D vecPosition;
	if (!ReadModelAndPosition(pState, iModel, vecPosition))
		return false;
	// Buildings follow the same order as objects: model, position and resource, then registration.
	Strong<CServerBuilding> pBuilding = NewElement<CServerBuilding>(pManager, ELEMENT_TYPE_BUILDING);
	if (!pBuilding)
		return pState->Error("Failed to create building");
	pBuilding->SetModelIndex(iModel);
	pBuilding->SetPosition(vecPosition);
	pBuilding->SetResource(pState->GetResource());
	if (!pManager->RegisterNetObject(pBuilding))
		return pState->Error("Failed to create building");
	pState->ReturnObject(pBuilding);
	return true;
}

bool FunctionGTACreateObject(CNativeState* pState, int, void* pUser)
{
	CGTAServerManager* pManager = Manager(pUser);
	int32 iModel = 0;
	CVector3D vecPosition;
	if (!ReadModelAndPosition(pState, iModel, vecPosition))
		return false;
	Strong<CServerObject> pObject = NewElement<CServerObject>(pManager, ELEMENT_TYPE_OBJECT);
	if (!pObject)
		return pState->Error("Failed to create object");
	pObject->SetModelIndex(iModel);
	pObject->SetPosition(vecPosition);
	pObject->SetResource(pState->GetResource());
	if (!pManager->RegisterNetObject(pObject))
		return pState->Error("Failed to create object");
	pState->ReturnObject(pObject);
	return true;
}

bool FunctionGTACreateBlip(CNativeState* pState, int, void* pUser)
{
	CGTAServerManager* pManager = Manager(pUser);
	uint32_t uiIcon = 0;
	// Defaults: size 2 and colour 0. The position check is optional in the code, and without one
	// the blip sits at the origin.
	CVector3D vecPosition(0.0f, 0.0f, 0.0f);
	int32 iSize = 2;
	uint32_t uiColour = 0;
	if (!pState->CheckNumber(0, uiIcon) || !OptionalWorldPosition(pState, 1, vecPosition) || !OptionalNumber(pState, 2, iSize) ||
		!OptionalNumber(pState, 3, uiColour) || !CheckCallerCanOwnElements(pState))
		return false;
	Strong<CServerBlip> pBlip = NewElement<CServerBlip>(pManager, ELEMENT_TYPE_BLIP);
	if (!pBlip)
		return pState->Error("Failed to create blip");
	pBlip->SetPosition(vecPosition);
	SetBlipIconOrColour(pBlip, uiIcon, uiColour);
	// The size is cut to a byte, so 258 becomes 2.
	pBlip->SetSize((uint8_t)iSize);
	if (!pManager->RegisterNetObject(pBlip))
		return pState->Error("Failed to create blip");
	// The resource is set only after registration.
	pBlip->SetResource(pState->GetResource());
	pState->ReturnObject(pBlip);
	return true;
}

bool FunctionGTACreateBlipAttachedTo(CNativeState* pState, int, void* pUser)
{
	CGTAServerManager* pManager = Manager(pUser);
	CNetObject* pParent = nullptr;
	// Argument 0 must be an element of the element class; it becomes the blip's parent.
	if (!CheckElement(pState, pManager->GetElementClass(), 0, false, &pParent))
		return false;
	uint32_t uiIcon = 0;
	int32 iSize = 2;
	uint32_t uiColour = 0;
	// Without arguments 4 and 5, the blip takes display flag 0 on and display flag 1 off.
	bool bDisplay0 = true, bDisplay1 = false;
	if (!pState->CheckNumber(1, uiIcon) || !OptionalNumber(pState, 2, iSize) || !OptionalNumber(pState, 3, uiColour) ||
		!OptionalBoolean(pState, 4, bDisplay0) || !OptionalBoolean(pState, 5, bDisplay1) || !CheckCallerCanOwnElements(pState))
		return false;
	Strong<CServerBlip> pBlip = NewElement<CServerBlip>(pManager, ELEMENT_TYPE_BLIP);
	if (!pBlip)
		return pState->Error("Failed to create blip");
	// A parent that takes no more children (or is being destroyed) gives no attached blip.
	if (!pBlip->SetParent(pParent))
		return pState->Error("Failed to create blip");
	// Icon, flags and size are set only once the parent has accepted the blip.
	SetBlipIconOrColour(pBlip, uiIcon, uiColour);
	pBlip->SetBlipFlag(CServerBlip::BLIP_FLAG_DISPLAY0, bDisplay0);
	pBlip->SetBlipFlag(CServerBlip::BLIP_FLAG_DISPLAY1, bDisplay1);
	pBlip->SetSize((uint8_t)iSize);
	if (!pManager->RegisterNetObject(pBlip))
	{
		// The blip that was never registered must not stay in the parent's children.
		pBlip->SetParent(nullptr);
		return pState->Error("Failed to create blip");
	}
	// The resource is set after registration, once the parent link is known to stay.
	pBlip->SetResource(pState->GetResource());
	pState->ReturnObject(pBlip);
	return true;
}

bool FunctionGTACreatePickup(CNativeState* pState, int, void* pUser)
{
	CGTAServerManager* pManager = Manager(pUser);
	int32 iModel = 0;
	CVector3D vecPosition(0.0f, 0.0f, 0.0f);
	// The type defaults to the pickup's default type when the third argument is absent.
	uint32_t uiType = CServerPickup::DEFAULT_PICKUP_TYPE;
	if (!pState->CheckNumber(0, iModel) || !OptionalWorldPosition(pState, 1, vecPosition) || !OptionalNumber(pState, 2, uiType) ||
		!CheckCallerCanOwnElements(pState))
		return false;
	// Type 0 is refused only after all arguments and the ownership check pass, and before any
	// element is made.
	if (uiType == 0)
		return pState->Error("Pickup type 0 is invalid");
	Strong<CServerPickup> pPickup = NewElement<CServerPickup>(pManager, ELEMENT_TYPE_PICKUP);
	if (!pPickup)
		return pState->Error("Failed to create pickup");
	pPickup->SetPosition(vecPosition);
	// The pickup takes its model through SetModel rather than the entity model index.
	pPickup->SetModel(iModel);
	pPickup->SetPickupType(uiType);
	pPickup->SetResource(pState->GetResource());
	if (!pManager->RegisterNetObject(pPickup))
		return pState->Error("Failed to create pickup");
	pState->ReturnObject(pPickup);
	return true;
}

bool FunctionGTACreateSphere(CNativeState* pState, int, void* pUser)
{
	CGTAServerManager* pManager = Manager(pUser);
	CVector3D vecPosition;
	// Default radius 3; the position is required here, unlike in the other creators.
	float fRadius = 3.0f;
	if (!CheckWorldPosition(pState, 0, vecPosition) || !OptionalWorldNumber(pState, 1, fRadius) ||
		!CheckCallerCanOwnElements(pState))
		return false;
	Strong<CServerMarker> pMarker = NewElement<CServerMarker>(pManager, ELEMENT_TYPE_MARKER);
	if (!pMarker)
		return pState->Error("Failed to create marker");
	pMarker->SetPosition(vecPosition);
	pMarker->SetRadius(fRadius);
	pMarker->SetResource(pState->GetResource());
	if (!pManager->RegisterNetObject(pMarker))
		return pState->Error("Failed to create marker");
	pState->ReturnObject(pMarker);
	return true;
}

bool FunctionGTASpawnPlayer(CNativeState* pState, int, void* pUser)
{
	CGTAServerManager* pManager = Manager(pUser);
	CBaseObject* pObject = nullptr;
	// The client class check runs first, then the cast requires a network machine.
	if (!pState->CheckClass(pManager->GetClientClass(), 0, false, &pObject))
		return false;
	CNetMachine* pClient = dynamic_cast<CNetMachine*>(pObject);
	if (!pClient)
		return pState->Error("Expected %s for argument %d", "Client", 1);
	CVector3D vecPosition;
	float fHeading = 0.0f;
	int32 iModel = 0, iInterior = 0, iDimension = 0;
	// Every optional value defaults to 0: heading, model, interior and dimension.
	if (!CheckWorldPosition(pState, 1, vecPosition) || !OptionalWorldNumber(pState, 2, fHeading) || !OptionalNumber(pState, 3, iModel) ||
		!OptionalNumber(pState, 4, iInterior) || !OptionalNumber(pState, 5, iDimension))
		return false;
	// A client that has left keeps no slot: its player would be synced by a
	// machine that no longer exists.
	CNetMachines* pMachines = pManager->GetNetMachines();
	// Connected means the client has a non-negative index whose slot in the machine table still
	// holds this same client.
	if (!pMachines || pClient->GetIndex() < 0 || pMachines->GetMachine((size_t)pClient->GetIndex()) != pClient)
		return pState->Error("Client is not connected");

	// Holds a reference to the client for the rest of the call, because the old player's
	// destruction can run handlers that drop the client.
	Strong<CNetMachine> pHoldClient = pClient;
	if (CNetObject* pOldPlayer = pClient->GetPlayer())
	{
		pManager->DestroyObject(pOldPlayer, true, false);
		// A handler of that destruction may have spawned the client again: its
		// player stays the client's one player rather than being left behind
		// without a client beside a second one.
		CNetObject* pRespawned = pClient->GetPlayer();
		// Returns true without a return value, and the new spawn is not made.
		if (pRespawned && pRespawned != pOldPlayer)
			return true;
		// Clears the link to the destroyed player before a new one is made, so a failure below
		// leaves the client with no player.
		pClient->SetPlayer(nullptr);
	}
	Strong<CServerPlayer> pPlayer = NewElement<CServerPlayer>(pManager, ELEMENT_TYPE_PLAYER);
	if (!pPlayer)
		return pState->Error("Failed to create player");
	pPlayer->StoreModelIndex(iModel);
	// The client becomes the syncer of its own player.
	pPlayer->SetSyncer(pClient, true);
	pPlayer->SetHeading(fHeading);
	pPlayer->SetPosition(vecPosition);
	// The interior is cut to a byte, so 260 becomes 4.
	pPlayer->SetInterior((uint8_t)iInterior);
	pPlayer->SetDimension(iDimension);
	if (!pManager->RegisterNetObject(pPlayer))
		return pState->Error("Failed to create player");
	// The client learns of its player at once, before any streaming pass.
	pManager->SendCreatePacket(pClient, pPlayer);
	// The client is linked to its player only after the create packet is sent, and OnSpawned runs
	// last, once the link exists.
	pClient->SetPlayer(pPlayer);
	pPlayer->OnSpawned();
	return true;
}

bool FunctionEntityGetModelIndex(CNativeState* pState, int, void* pUser)
{
	CServerEntity* pEntity = GetThisEntity(pState, Manager(pUser));
	if (!pEntity)
		return false;
	// The model index is widened to a script integer.
	pState->ReturnNumber((int32)pEntity->GetModelIndex());
	return true;
}

bool FunctionEntitySetModelIndex(CNativeState* pState, int, void* pUser)
{
	CServerEntity* pEntity = GetThisEntity(pState, Manager(pUser));
	int32 iModel = 0;
	if (!pEntity || !pState->CheckNumber(0, iModel))
		return false;
	pEntity->SetModelIndex(iModel);
	return true;
}

bool FunctionEntityGetInterior(CNativeState* pState, int, void* pUser)
{
	CServerEntity* pEntity = GetThisEntity(pState, Manager(pUser));
	if (!pEntity)
		return false;
	pState->ReturnNumber((int32)pEntity->GetInterior());
	return true;
}

bool FunctionEntitySetInterior(CNativeState* pState, int, void* pUser)
{
	CServerEntity* pEntity = GetThisEntity(pState, Manager(pUser));
	int32 iInterior = 0;
	if (!pEntity || !pState->CheckNumber(0, iInterior))
		return false;
	// Cut to a byte as in the client camera interior: 256 becomes 0.
	pEntity->SetInterior((uint8_t)iInterior);
	return true;
}

bool FunctionEntityGetMatrix(CNativeState* pState, int, void* pUser)
{
	CServerEntity* pEntity = GetThisEntity(pState, Manager(pUser));
	if (!pEntity)
		return false;
	pState->ReturnMatrix4x4(pEntity->GetMatrix());
	return true;
}

bool FunctionEntitySetMatrix(CNativeState* pState, int, void* pUser)
{
	CServerEntity* pEntity = GetThisEntity(pState, Manager(pUser));
	CMatrix4x4 matrix;
	// The matrix must pass the world-matrix check before it replaces the entity's matrix.
	if (!pEntity || !CheckWorldMatrix(pState, 0, matrix))
		return false;
	pEntity->SetMatrix(matrix);
	return true;
}

bool FunctionEntityGetHeading(CNativeState* pState, int, void* pUser)
{
	CServerEntity* pEntity = GetThisEntity(pState, Manager(pUser));
	if (!pEntity)
		return false;
	pState->ReturnNumber(pEntity->GetHeading());
	return true;
}

bool FunctionEntitySetHeading(CNativeState* pState, int, void* pUser)
{
	CServerEntity* pEntity = GetThisEntity(pState, Manager(pUser));
	float fHeading = 0.0f;
	// The heading must pass the world-number check before it is set.
	if (!pEntity || !CheckWorldNumber(pState, 0, fHeading))
		return false;
	pEntity->SetHeading(fHeading);
	return true;
}

// velocity, typed (as script hosts reach it) and as natives.
// The typed accessors of velocity run for a script's every read and write of
// it: their checks are compiled into them whole (flatten).
[[gnu::flatten]] static bool GetPhysicalVelocity(CNativeState* pState, void* pUser, CVector3D& vecVelocity)
{
	// Registered as the typed getter of velocity below; a missing or wrong 'this' leaves the
	// vector unchanged and returns false.
	CServerPhysical* pPhysical = GetThisPhysical(pState, Manager(pUser));
	if (!pPhysical)
		return false;
	vecVelocity = pPhysical->GetVelocity();
	return true;
}

[[gnu::flatten]] static bool SetPhysicalVelocity(CNativeState* pState, void* pUser, const CVector3D& vecVelocity)
{
	// The typed setter checks both 'this' and the value with the world-vector check, so it
	// validates values even when a host calls it directly.
	CServerPhysical* pPhysical = GetThisPhysical(pState, Manager(pUser));
	if (!pPhysical || !CheckWorldVectorValue(pState, 0, vecVelocity))
		return false;
	pPhysical->SetVelocity(vecVelocity);
	return true;
}

bool FunctionPhysicalGetVelocity(CNativeState* pState, int argc, void* pUser)
{
	// Wraps the typed getter into the native calling form, so both access paths read velocity the
	// same way.
	return Vector3GetterNative<GetPhysicalVelocity>(pState, argc, pUser);
}

bool FunctionPhysicalSetVelocity(CNativeState* pState, int, void* pUser)
{
	CVector3D vecVelocity;
	// Reads argument 0 as a vector; the typed setter then checks 'this' again and validates the
	// value before storing it.
	if (!GetThisPhysical(pState, Manager(pUser)) || !pState->CheckVector3D(0, vecVelocity))
		return false;
	return SetPhysicalVelocity(pState, pUser, vecVelocity);
}

bool FunctionPhysicalGetTurnVelocity(CNativeState* pState, int, void* pUser)
{
	CServerPhysical* pPhysical = GetThisPhysical(pState, Manager(pUser));
	if (!pPhysical)
		return false;
	pState->ReturnVector3D(pPhysical->GetTurnVelocity());
	return true;
}

bool FunctionPhysicalSetTurnVelocity(CNativeState* pState, int, void* pUser)
{
	CServerPhysical* pPhysical = GetThisPhysical(pState, Manager(pUser));
	CVector3D vecTurnVelocity;
	// Turn velocity has no typed accessor and goes only through the native pair.
	if (!pPhysical || !CheckWorldVector(pState, 0, vecTurnVelocity))
		return false;
	pPhysical->SetTurnVelocity(vecTurnVelocity);
	return true;
}

void RegisterElementFunctions(CGTAServerManager* pManager, CScripting* pScripting)
{
	void* pUser = pManager;
	ReflectedNamespace* pGTA = pManager->GetNamespace();
	// The creators live in the gta namespace, while spawnPlayer and the listing functions are
	// globals.
	pGTA->RegisterFunction("createVehicle", "i|v", FunctionGTACreateVehicle, pUser);
	pGTA->RegisterFunction("createPed", "i|v", FunctionGTACreatePed, pUser);
	pGTA->RegisterFunction("createPlayer", "i|v", FunctionGTACreatePlayer, pUser);
	pGTA->RegisterFunction("createBuilding", "i|v", FunctionGTACreateBuilding, pUser);
	pGTA->RegisterFunction("createObject", "i|v", FunctionGTACreateObject, pUser);
	pGTA->RegisterFunction("createBlip", "iv|ii", FunctionGTACreateBlip, pUser);
	pGTA->RegisterFunction("createBlipAttachedTo", "xi|iibb", FunctionGTACreateBlipAttachedTo, pUser);
	pGTA->RegisterFunction("createPickup", "i|vi", FunctionGTACreatePickup, pUser);
	pGTA->RegisterFunction("createSphere", "v|f", FunctionGTACreateSphere, pUser);

	ReflectedNamespace& global = pScripting->m_Global;
	global.RegisterFunction("spawnPlayer", "xv|fiii", FunctionGTASpawnPlayer, pUser);
	for (const tListFunctions& functions : g_rgListFunctions)
	{
		// The listing and counting functions take no arguments, hence the empty signature.
		global.RegisterFunction(functions.m_szList, "", functions.m_pfnList, pUser);
		global.RegisterFunction(functions.m_szCount, "", functions.m_pfnCount, pUser);
	}

	// Entity properties: modelIndex, interior, matrix and heading, each a getter and setter pair.
	ReflectedClass* pEntity = pManager->GetClass(GTA_CLASS_ENTITY);
	pEntity->AddProperty(pUser, "modelIndex", ARGUMENT_INTEGER, FunctionEntityGetModelIndex, FunctionEntitySetModelIndex);
	pEntity->AddProperty(pUser, "interior", ARGUMENT_INTEGER, FunctionEntityGetInterior, FunctionEntitySetInterior);
	pEntity->AddProperty(pUser, "matrix", ARGUMENT_MATRIX4X4, FunctionEntityGetMatrix, FunctionEntitySetMatrix);
	pEntity->AddProperty(pUser, "heading", ARGUMENT_FLOAT, FunctionEntityGetHeading, FunctionEntitySetHeading);

	ReflectedClass* pPhysical = pManager->GetClass(GTA_CLASS_PHYSICAL);
	// Velocity also gets the typed accessor pair, which script hosts use instead of the native
	// pair.
	pPhysical->AddProperty(pUser, "velocity", ARGUMENT_VECTOR3D, FunctionPhysicalGetVelocity, FunctionPhysicalSetVelocity)
		->SetVector3Access(GetPhysicalVelocity, SetPhysicalVelocity);
	pPhysical->AddProperty(pUser, "turnVelocity", ARGUMENT_VECTOR3D, FunctionPhysicalGetTurnVelocity, FunctionPhysicalSetTurnVelocity);
}
