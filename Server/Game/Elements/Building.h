#pragma once
// Static world geometry: an entity that streams by distance and has no syncer.
#include "Entity.h"

class CServerBuilding : public CServerEntity
{
public:
	explicit CServerBuilding(CGTAServerManager* pManager);

	Tavrin3D::ReflectedClass* GetReflectedClass() override;
};
