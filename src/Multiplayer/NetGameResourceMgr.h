#pragma once
// The resource manager of a networked game: the script runtime plus what a
// networked game adds to it (the network handlers scripts register, map
// loading into the element manager).
#include "Scripting/ResourceMgr.h"

namespace Tavrin3D
{
	class CNetGameResourceMgr : public CResourceMgr
	{
	public:
		explicit CNetGameResourceMgr(Context* pContext);
		~CNetGameResourceMgr() override;
	};
}
