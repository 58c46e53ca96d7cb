#pragma once
// The game's script natives, one file a subject: creating and listing
// elements with the Entity and Physical properties (GTAScriptElements), the
// Ped, Vehicle and Train members (GTAScriptPedsVehicles), the world clock and
// weather (GTAScriptWorld), the game's clients (GTAScriptClients) and the
// game's members of the server namespace (GTAScriptServer). Every native takes
// the element manager (CGTAServerManager) as its user pointer;
// CGTAServerManager::RegisterFunctions registers them all.
#include "Engine/TavrinNative.h"

class CGTAServerManager;
class CServerEntity;
class CServerPhysical;

// Each subject's registration, in the order RegisterFunctions calls them.
// The gta namespace and the game's classes must exist (RegisterClasses).
void RegisterElementFunctions(CGTAServerManager* pManager, Tavrin3D::CScripting* pScripting);
void RegisterWorldFunctions(CGTAServerManager* pManager, Tavrin3D::CScripting* pScripting);
void RegisterPedVehicleFunctions(CGTAServerManager* pManager, Tavrin3D::CScripting* pScripting);
void RegisterClientFunctions(CGTAServerManager* pManager, Tavrin3D::CScripting* pScripting);
void RegisterServerFunctions(CGTAServerManager* pManager, Tavrin3D::CScripting* pScripting);

// The call's 'this' as an element of the game class (or one derived from it);
// null after recording the class error.
CServerEntity* GetThisEntity(Tavrin3D::CNativeState* pState, CGTAServerManager* pManager);
CServerPhysical* GetThisPhysical(Tavrin3D::CNativeState* pState, CGTAServerManager* pManager);

// gta.createVehicle(model, [position]), "i|v": a train for model 124.
bool FunctionGTACreateVehicle(Tavrin3D::CNativeState* pState, int argc, void* pUser);
// gta.createPed(model, [position]), "i|v": ped type 21, triggers OnPedSpawn.
bool FunctionGTACreatePed(Tavrin3D::CNativeState* pState, int argc, void* pUser);
// gta.createPlayer(model, [position]), "i|v": a player without client, triggers OnPedSpawn.
bool FunctionGTACreatePlayer(Tavrin3D::CNativeState* pState, int argc, void* pUser);
// gta.createBuilding(model, [position]), "i|v".
bool FunctionGTACreateBuilding(Tavrin3D::CNativeState* pState, int argc, void* pUser);
// gta.createObject(model, [position]), "i|v".
bool FunctionGTACreateObject(Tavrin3D::CNativeState* pState, int argc, void* pUser);
// gta.createBlip(icon, [position, size, colour]), "iv|ii".
bool FunctionGTACreateBlip(Tavrin3D::CNativeState* pState, int argc, void* pUser);
// gta.createBlipAttachedTo(element, icon, [size, colour, display0, display1]), "xi|iibb".
bool FunctionGTACreateBlipAttachedTo(Tavrin3D::CNativeState* pState, int argc, void* pUser);
// gta.createPickup(model, [position, type]), "i|vi".
bool FunctionGTACreatePickup(Tavrin3D::CNativeState* pState, int argc, void* pUser);
// gta.createSphere(position, [radius]), "v|f": a marker.
bool FunctionGTACreateSphere(Tavrin3D::CNativeState* pState, int argc, void* pUser);
// spawnPlayer(client, position, [heading, model, interior, dimension]), "xv|fiii".
bool FunctionGTASpawnPlayer(Tavrin3D::CNativeState* pState, int argc, void* pUser);

// The listing and counting functions (getElements, getVehicleCount, ...) are
// one native each for a type mask, made and registered in GTAScriptElements.cpp.

// Entity: modelIndex, interior, matrix, heading.
bool FunctionEntityGetModelIndex(Tavrin3D::CNativeState* pState, int argc, void* pUser);
bool FunctionEntitySetModelIndex(Tavrin3D::CNativeState* pState, int argc, void* pUser);
bool FunctionEntityGetInterior(Tavrin3D::CNativeState* pState, int argc, void* pUser);
bool FunctionEntitySetInterior(Tavrin3D::CNativeState* pState, int argc, void* pUser);
bool FunctionEntityGetMatrix(Tavrin3D::CNativeState* pState, int argc, void* pUser);
bool FunctionEntitySetMatrix(Tavrin3D::CNativeState* pState, int argc, void* pUser);
bool FunctionEntityGetHeading(Tavrin3D::CNativeState* pState, int argc, void* pUser);
bool FunctionEntitySetHeading(Tavrin3D::CNativeState* pState, int argc, void* pUser);

// Physical: velocity, turnVelocity.
bool FunctionPhysicalGetVelocity(Tavrin3D::CNativeState* pState, int argc, void* pUser);
bool FunctionPhysicalSetVelocity(Tavrin3D::CNativeState* pState, int argc, void* pUser);
bool FunctionPhysicalGetTurnVelocity(Tavrin3D::CNativeState* pState, int argc, void* pUser);
bool FunctionPhysicalSetTurnVelocity(Tavrin3D::CNativeState* pState, int argc, void* pUser);
