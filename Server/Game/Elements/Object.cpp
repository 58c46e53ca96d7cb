// Objects: physical elements that stream by distance and never get a syncer.
#include "Object.h"

using namespace Tavrin3D;

CServerObject::CServerObject(CGTAServerManager* pManager)
	: CServerPhysical(pManager, ELEMENT_TYPE_OBJECT)
{
	SetFlag(tNetObjectFlags::FIND_SYNCER, false);
	SetFlag(tNetObjectFlags::SEND_SYNC, false);
}

ReflectedClass* CServerObject::GetReflectedClass()
{
	CGTAServerManager* pManager = GetGTAManager();
	// Before the game classes exist the element is a plain Element.
	ReflectedClass* pClass = pManager ? pManager->GetClass(GTA_CLASS_OBJECT) : nullptr;
	return pClass ? pClass : CNetObject::GetReflectedClass();
}
