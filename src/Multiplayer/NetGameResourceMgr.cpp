/*
 * Builds the network handlers with the manager and registers their script functions. Teardown
 * stops every resource before deleting the handlers, and removing a resource drops its handlers
 * before the base class clears the rest.
 */
#include "Multiplayer/NetGameResourceMgr.h"
#include "Multiplayer/NetworkEvents.h"

namespace Tavrin3D
{
	CNetGameResourceMgr::CNetGameResourceMgr(Context* pContext)
		: CResourceMgr(pContext), m_pNetworkHandlers(new CNetworkHandlers(this))
	{
		m_pNetworkHandlers->RegisterFunctions(GetScripting());
	}

	CNetGameResourceMgr::~CNetGameResourceMgr()
	{
		// The resources are stopped first, while the table their stops empty still exists.
		ClearAllResources();
		RunQueuedStops();
		delete m_pNetworkHandlers;
		m_pNetworkHandlers = nullptr;
	}

	void CNetGameResourceMgr::RemoveThingsAssociatedWithResource(CResource* pResource)
	{
		if (pResource && m_pNetworkHandlers)
			m_pNetworkHandlers->RemoveHandlers(pResource);
		CResourceMgr::RemoveThingsAssociatedWithResource(pResource);
	}
}
