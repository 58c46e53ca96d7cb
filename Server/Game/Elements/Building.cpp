// Buildings: entities that stream by distance and never get a syncer.
#include "Building.h"

using namespace Tavrin3D;

CServerBuilding::CServerBuilding(CGTAServerManager* pManager)
	: CServerEntity(pManager, ELEMENT_TYPE_BUILDING)
{
	SetFlag(tNetObjectFlags::FIND_SYNCER, false);
	SetFlag(tNetObjectFlags::SEND_SYNC, false);
}

ReflectedClass* CServerBuilding::GetReflectedClass()
{
	CGTAServerManager* pManager = GetGTAManager();
	// Before the game classes exist the element is a plain Element.
	ReflectedClass* pClass = pManager ? pManager->GetClass(GTA_CLASS_BUILDING) : nullptr;
	return pClass ? pClass : CNetObject::GetReflectedClass();
}
