#pragma once
// Movable world objects: physical elements without a syncer of their own.
#include "Physical.h"

class CServerObject : public CServerPhysical
{
public:
	explicit CServerObject(CGTAServerManager* pManager);

	Tavrin3D::ReflectedClass* GetReflectedClass() override;
};
