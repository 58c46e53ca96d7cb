#pragma once
// The per-server script runtime: the scripting root, the registries scripts
// fill (events, commands, ...) and the table of resources.
#include <unordered_map>
#include <vector>
#include "Engine/TavrinNative.h"
#include "Engine/TavrinContext.h"
#include "Scripting/Resource.h"
#include "Scripting/ClientFiles.h"
#include "Scripting/HeapReturn.h"
#include "Scripting/MapLoader.h"

namespace Tavrin3D
{
	class CFileSystem;
	class CElementChunk;
	class CCommandHandlers;
	class CKeyBinds;
	class CXmlInterface;
	class FrameTimeInfo;
	namespace TimerHandlers
	{
		class CTimerHandlers;
	}
	namespace EventHandlers
	{
		class CEventHandlers;
		class CEventType;
	}

	class CResourceMgr
	{
	public:
		explicit CResourceMgr(Context* pContext);
		virtual ~CResourceMgr();
		CResourceMgr(const CResourceMgr&) = delete;
		CResourceMgr& operator=(const CResourceMgr&) = delete;

		// A new resource (count 1, owned by the caller).
		virtual CResource* NewResource(const TChar* szName);
		// Told that a console command started, stopped or restarted a resource.
		virtual void RefreshResourceState(CResource* pResource) {}
		// Drops what derived managers keep for the resource (nothing here).
		virtual void RemoveThingsAssociatedWithResource(CResource* pResource) {}
		// Loads one map file of a starting resource through the map loader; true
		// without one (nothing to load into).
		virtual bool LoadMap(const CElementChunk* pMap, CResource* pResource);

		// The game's element manager as map loader (not owned; the manager sets
		// and clears itself).
		CManager* GetMapLoader() const { return m_pMapLoader; }
		void SetMapLoader(CManager* pLoader) { m_pMapLoader = pLoader; }

		// Case-insensitive; null when there is none.
		CResource* FindResourceByName(const TChar* szName) const;
		// Scans /resources and reads every description; false when the scan of the
		// folder itself was cut short.
		bool RefreshResources(bool bVerbose);
		void ClearAllResources();
		void CollectGarbage();
		// Once per main-loop pass.
		void Process(const FrameTimeInfo* pTime);
		// Seconds of frame time before Process has something to do: 0 while
		// stops or latent events are queued, else until the next timer is due
		// (infinity: nothing is waiting).
		double GetTimeToNextWork() const;

		// The resources in table order, each held for the caller's walk, so the
		// table may change while the caller goes through them.
		std::vector<Strong<CResource>> GetResources() const;
		size_t GetResourceCount() const { return m_Order.size(); }

		// A stop (or restart) asked for while the resource's own script runs;
		// it happens at the next Process, or at RunQueuedStops. A forced stop
		// replaces a queued stop or restart of the resource.
		void QueueStop(CResource* pResource, bool bRestart, bool bForce = false);
		// When a stop or restart of the resource is queued: marks it so that
		// RefreshResourceState follows once it ran (a console command that
		// asked for it tells the clients then, not before); false otherwise.
		bool RefreshStateAfterQueuedStop(CResource* pResource);
		void RunQueuedStops();
		bool HasQueuedStops() const { return !m_QueuedStops.empty(); }

		// Used by resources while they start and stop.
		// The cancellable resource events; true when a handler prevented the default.
		bool TriggerResourceStart(CResource* pResource);
		bool TriggerResourceStop(CResource* pResource, bool bRestarting);
		// Drops everything the resource registered (events, commands and the later registries).
		void RemoveResourceRegistrations(CResource* pResource);
		// Drops the event handlers bound to the resource as their source.
		void RemoveHandlersWithSource(CResource* pResource);

		Context* GetContext() const { return m_pContext; }
		CFileSystem* GetFileSystem() const;
		CScripting* GetScripting() const { return m_pScripting; }
		EventHandlers::CEventHandlers* GetEventHandlers() const { return m_pEventHandlers; }
		CCommandHandlers* GetCommandHandlers() const { return m_pCommandHandlers; }
		CDefineHandlers* GetDefineHandlers() const { return m_pDefineHandlers; }
		TimerHandlers::CTimerHandlers* GetTimers() const { return m_pTimers; }
		CKeyBinds* GetKeyBinds() const { return m_pKeyBinds; }
		ReflectedClass* GetResourceClass() const { return m_pResourceClass; }

		bool IsServerSide() const { return m_bServerSide; }
		void SetServerSide(bool b) { m_bServerSide = b; }

		// The client files the resources published, for the HTTP server.
		CPublishedFiles& GetPublishedFiles() { return m_PublishedFiles; }
		// Gives freed script heap memory back to the system (Process runs it).
		CHeapReturn& GetHeapReturn() { return m_HeapReturn; }

	private:
		struct tEntry
		{
			TString m_strLowerName;
			CResource* m_pResource;
		};
		struct tQueuedStop
		{
			Strong<CResource> m_pResource;
			bool m_bRestart;
			bool m_bForce;
			bool m_bRefreshState;
		};
		struct tScan;

		static bool CBEnumerate(const CFileMgr::tDirectoryEntry& entry, void* pUser);
		void EnsureLoadedResource(const TString& strName, const TString& strFolder, const TString& strArchive, bool bVerbose);
		// Releases the table's reference; only TakeOutOfTable calls it.
		void RemoveResource(CResource* pResource);
		// Stops the resource by force (its handlers cannot keep it running
		// outside the table) and removes it.
		void TakeOutOfTable(CResource* pResource);
		// A resource whose description cannot be used: logged, stopped and removed.
		void RefuseResource(CResource* pResource);

		Context* m_pContext;
		CScripting* m_pScripting;
		EventHandlers::CEventHandlers* m_pEventHandlers;
		CCommandHandlers* m_pCommandHandlers;
		CDefineHandlers* m_pDefineHandlers;
		TimerHandlers::CTimerHandlers* m_pTimers;
		CKeyBinds* m_pKeyBinds;
		CXmlInterface* m_pXmlInterface;
		ReflectedClass* m_pResourceClass;
		EventHandlers::CEventType* m_pOnResourceStart;
		EventHandlers::CEventType* m_pOnResourceStop;
		// Keyed by the CRC-32 of the lower-cased name; the lower-cased name is
		// compared on a hit, so two names with one CRC-32 stay apart.
		std::unordered_multimap<uint32, tEntry> m_Resources;
		// The table order; one reference on each resource.
		std::vector<CResource*> m_Order;
		std::vector<tQueuedStop> m_QueuedStops;
		CManager* m_pMapLoader;
		bool m_bServerSide;
		CPublishedFiles m_PublishedFiles;
		CHeapReturn m_HeapReturn;
	};

	// Adds the console commands start, stop, restart, stopall and refresh.
	void RegisterResourceCommands(CResourceMgr* pManager);
}
