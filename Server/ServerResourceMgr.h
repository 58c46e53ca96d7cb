#pragma once
// The game server's resource manager: tells the clients when resources start
// and stop, and takes a stopping resource's elements out of the world.
#include "Multiplayer/NetGameResourceMgr.h"

class CServerResourceMgr : public Tavrin3D::CNetGameResourceMgr
{
public:
	explicit CServerResourceMgr(Tavrin3D::Context* pContext);
	~CServerResourceMgr() override;
};
