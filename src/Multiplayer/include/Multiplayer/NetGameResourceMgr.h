#pragma once
// The resource manager of a networked game: the script runtime plus what a
// networked game adds to it (the network handlers scripts register, map
// loading into the element manager).
#include "Scripting/ResourceMgr.h"

namespace Tavrin3D
{
	class CNetObjectMgr;
	class CNetworkHandlers;

	class CNetGameResourceMgr : public CResourceMgr
	{
	public:
		explicit CNetGameResourceMgr(Context* pContext);
		~CNetGameResourceMgr() override;

		// The stopping resource's network handlers go, then what the base removes.
		void RemoveThingsAssociatedWithResource(CResource* pResource) override;

		// The table of network handlers (owned), with addNetworkHandler and
		// removeNetworkHandler registered in the global namespace.
		CNetworkHandlers* GetNetworkHandlers() const { return m_pNetworkHandlers; }

		// The game's element manager as owner of the elements resources create
		// (not owned; the manager sets and clears itself).
		CNetObjectMgr* GetElementManager() const { return m_pElementManager; }
		void SetElementManager(CNetObjectMgr* pManager) { m_pElementManager = pManager; }

	private:
		CNetworkHandlers* m_pNetworkHandlers;
		CNetObjectMgr* m_pElementManager = nullptr;
	};
}
