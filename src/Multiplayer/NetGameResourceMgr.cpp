#include "Multiplayer/NetGameResourceMgr.h"

namespace Tavrin3D
{
	CNetGameResourceMgr::CNetGameResourceMgr(Context* pContext) : CResourceMgr(pContext)
	{
	}

	CNetGameResourceMgr::~CNetGameResourceMgr()
	{
	}
}
