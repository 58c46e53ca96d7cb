/*
 * Keeps the table of resources in two forms: a multimap keyed by the CRC32 of the lowercased name
 * for lookup, and m_Order, a list in discovery order whose entries the table owns.
 * RefreshResources walks "/resources" through CBEnumerate, which descends into bracketed group
 * folders and treats other folders and ".tar" files as resources. EnsureLoadedResource adds or
 * re-paths each one. After the walk, resources no longer found are dropped, and those whose
 * description or dependencies fail are refused. Stops and restarts can be queued and then run by
 * Process at the next pass, followed by events, timers and heap return. The constructor builds the
 * scripting root and every handler table, and the destructor removes resources before deleting
 * those tables.
 */
#include <cstring>
#include <strings.h>
#include <unordered_set>
#include "Scripting/ResourceMgr.h"
#include "Engine/TavrinDefines.h"
#include "Scripting/Commands.h"
#include "Scripting/Events.h"
#include "Scripting/KeyBinds.h"
#include "ResourceAPI.h"
#include "StreamAPI.h"
#include "XMLAPI.h"
#include "Timers.h"
#include "Engine/TavrinFileSystem.h"
#include "Engine/TavrinHash.h"
#include "Engine/TavrinString.h"
#include "Engine/TavrinTime.h"
#include "Engine/PlatformAPI.h"
#include "Engine/VectorAPI.h"

namespace Tavrin3D
{
	namespace
	{
		// Callers pass an already lowercased name. Different names can share a hash, so lookups
		// compare m_strLowerName within the equal range.
		uint32 ResourceKey(const TString& strLowerName)
		{
			return CRC32Hash::GetHash(strLowerName.data(), strLowerName.size(), true);
		}

		// Group folders inside group folders; a deeper tree (or a link looping
		// back into itself) is not followed further.
		enum { MAX_GROUP_DEPTH = 16 };
	}

	// Scan state handed to CBEnumerate through its void pointer. m_Seen collects the resource
	// names found in this scan: a folder name, or an archive name without ".tar". m_iDepth counts
	// the group folders currently being entered.
	struct CResourceMgr::tScan
	{
		CResourceMgr* m_pManager;
		CFileSystem* m_pFileSystem;
		std::unordered_set<TString> m_Seen;
		bool m_bServerSide;
		bool m_bVerbose;
		int m_iDepth;
	};

	CResourceMgr::CResourceMgr(Context* pContext)
		: m_pContext(pContext), m_pScripting(nullptr), m_pEventHandlers(nullptr), m_pCommandHandlers(nullptr),
		m_pTimers(nullptr), m_pKeyBinds(nullptr), m_pXmlInterface(nullptr),
		m_pResourceClass(nullptr), m_pOnResourceStart(nullptr), m_pOnResourceStop(nullptr), m_pMapLoader(nullptr),
		m_bServerSide(false)
	{
		// The scripting root with the built-in global functions, the sdl and
		// platform namespaces, the reflection functions and the built-in classes,
		// in the order scripts and the documentation list them.
		m_pScripting = new CScripting();
		Reflection::RegisterGlobalFunctions(m_pScripting);
		Reflection::RegisterSDLFunctions(m_pScripting);
		Reflection::RegisterReflectionFunctions(m_pScripting);
		Reflection::RegisterStreamFunctions(m_pScripting);
		Reflection::RegisterVectorClasses(m_pScripting);

		m_pEventHandlers = new EventHandlers::CEventHandlers();
		m_pEventHandlers->RegisterFunctions(m_pScripting);

		m_pCommandHandlers = new CCommandHandlers();
		m_pCommandHandlers->RegisterFunctions(m_pScripting);
		// Must follow the creation of m_pCommandHandlers, since it adds its commands through
		// GetCommandHandlers.
		RegisterResourceCommands(this);

		m_pDefineHandlers = new CDefineHandlers();
		m_pScripting->m_pDefineHandlers = m_pDefineHandlers;

		m_pTimers = new TimerHandlers::CTimerHandlers(this);
		m_pTimers->RegisterFunctions(m_pScripting);
		m_pKeyBinds = new CKeyBinds(this);
		m_pKeyBinds->RegisterFunctions(m_pScripting);
		m_pXmlInterface = new CXmlInterface(this);
		// Runs after m_pDefineHandlers exists and has been handed to the scripting root.
		DefineEngineConstants(m_pDefineHandlers);

		// The Resource class must exist before RegisterResourceFunctions adds its members to it.
		m_pResourceClass = m_pScripting->m_Global.NewClass("Resource", nullptr);
		RegisterResourceFunctions(this);

		// The argument counts match TriggerResourceStart (the resource) and TriggerResourceStop
		// (the resource and the restart flag). Source index 0 is that resource argument.
		m_pOnResourceStart = m_pEventHandlers->CreateEventType("OnResourceStart", "Called when a resource starts", 1, true);
		if (m_pOnResourceStart)
			m_pOnResourceStart->SetSourceIndex(0);
		m_pOnResourceStop = m_pEventHandlers->CreateEventType("OnResourceStop", "Called when a resource stops", 2, true);
		if (m_pOnResourceStop)
			m_pOnResourceStop->SetSourceIndex(0);
	}

	CResourceMgr::~CResourceMgr()
	{
		// Resources are force stopped and removed while the handler tables still exist. Queued
		// stops then run, and the queue is cleared of any added meanwhile, so their handles are
		// gone before the scripting root is deleted.
		ClearAllResources();
		RunQueuedStops();
		m_QueuedStops.clear();
		// Native modules are kept by the server's module loader: it calls their
		// UnregisterModule (in load order) before this manager goes, and closes
		// their libraries only after it, once no native can be called any more.

		delete m_pEventHandlers;
		m_pEventHandlers = nullptr;
		m_pOnResourceStart = m_pOnResourceStop = nullptr;
		delete m_pCommandHandlers;
		m_pCommandHandlers = nullptr;
		delete m_pTimers;
		m_pTimers = nullptr;
		delete m_pKeyBinds;
		m_pKeyBinds = nullptr;
		delete m_pXmlInterface;
		m_pXmlInterface = nullptr;
		// The define handlers are deleted only after the scripting root that points to them.
		delete m_pScripting;
		delete m_pDefineHandlers;
		m_pDefineHandlers = nullptr;
		m_pScripting = nullptr;
	}

	CFileSystem* CResourceMgr::GetFileSystem() const
	{
		// Falls back to the global Context when none was given. The result may be null, which
		// RefreshResources checks.
		Context* pContext = m_pContext ? m_pContext : Context::Get();
		return pContext ? pContext->GetFileSystem() : nullptr;
	}

	CResource* CResourceMgr::NewResource(const TChar* szName)
	{
		return new CResource(this, szName);
	}

	CResource* CResourceMgr::FindResourceByName(const TChar* szName) const
	{
		if (!szName)
			return nullptr;
		// Lookups ignore case: "Race" and "race" produce the same key and the same stored
		// lowercase name.
		TString strLower = StringManager::ToLower(szName, strlen(szName));
		auto range = m_Resources.equal_range(ResourceKey(strLower));
		for (auto it = range.first; it != range.second; ++it)
			if (it->second.m_strLowerName == strLower)
				return it->second.m_pResource;
		return nullptr;
	}

	std::vector<Strong<CResource>> CResourceMgr::GetResources() const
	{
		// Returns a copy of handles, so callers may remove resources from the table while looping
		// over it.
		return std::vector<Strong<CResource>>(m_Order.begin(), m_Order.end());
	}

	// Does nothing for a resource not in m_Order. Otherwise it withdraws the files published under
	// the resource's name, erases its map entry, and releases the table's reference, which was
	// taken when EnsureLoadedResource added it.
	void CResourceMgr::RemoveResource(CResource* pResource)
	{
		bool bFound = false;
		for (auto it = m_Order.begin(); it != m_Order.end(); ++it)
		{
			if (*it == pResource)
			{
				m_Order.erase(it);
				bFound = true;
				break;
			}
		}
		if (!bFound)
			return;
		m_PublishedFiles.Withdraw(pResource->GetName());
		for (auto it = m_Resources.begin(); it != m_Resources.end(); ++it)
		{
			if (it->second.m_pResource == pResource)
			{
				m_Resources.erase(it);
				break;
			}
		}
		pResource->Release();
	}

	void CResourceMgr::EnsureLoadedResource(const TString& strName, const TString& strFolder, const TString& strArchive,
		bool bVerbose)
	{
		// A known resource, matched without regard to case, keeps its object and state and only
		// takes the new paths. When a folder and an archive share a name, whichever is enumerated
		// later sets the paths.
		if (CResource* pResource = FindResourceByName(strName.c_str()))
		{
			pResource->SetPaths(strFolder, strArchive);
			return;
		}
		CResource* pResource = NewResource(strName.c_str());
		if (!pResource)
			return;
		pResource->SetPaths(strFolder, strArchive);
		TString strLower = StringManager::ToLower(strName);
		m_Resources.emplace(ResourceKey(strLower), tEntry{ strLower, pResource });
		m_Order.push_back(pResource);
		if (bVerbose)
			Context::Log("Found new resource %s", strName.c_str());
	}

	bool CResourceMgr::CBEnumerate(const CFileMgr::tDirectoryEntry& entry, void* pUser)
	{
		tScan* pScan = static_cast<tScan*>(pUser);
		const TChar* szName = entry.m_szName;
		// Skips empty names and any name starting with '.', including "." and "..".
		if (!szName || !*szName || szName[0] == '.')
			return true;
		TString strParent = entry.m_szDirectory ? entry.m_szDirectory : "";
		size_t length = strlen(szName);
		if (entry.m_bDirectory)
		{
			// A folder such as "[maps]" is a group. It is enumerated with the same scan one level
			// deeper, and the result of that enumeration is returned to the outer one. At depth 16
			// the group is skipped with a warning, and the scan goes on.
			if (szName[0] == '[' && szName[length - 1] == ']' && length >= 2)
			{
				if (pScan->m_iDepth >= MAX_GROUP_DEPTH)
				{
					Context::LogWarn("Resource group %s is nested too deeply", szName);
					return true;
				}
				pScan->m_iDepth++;
				TString strGroup = CResource::JoinPath(strParent, szName);
				bool bResult = pScan->m_pFileSystem->Enumerate(strGroup.c_str(), &CBEnumerate, pScan);
				pScan->m_iDepth--;
				return bResult;
			}
			// Any other folder is a resource named after the folder, with no archive.
			pScan->m_Seen.insert(szName);
			pScan->m_pManager->EnsureLoadedResource(szName, CResource::JoinPath(strParent, szName), TString(),
				pScan->m_bVerbose);
			return true;
		}
		if (entry.m_bFile)
		{
			const TChar* szDot = strrchr(szName, '.');
			// Only names ending in ".tar", in any case, are resources. For example, "Race.TAR"
			// gives the name "Race" and the archive path parent/"Race.TAR". All other files are
			// ignored.
			if (!szDot || strcasecmp(szDot + 1, "tar") != 0 || szDot == szName)
				return true;
			TString strName(szName, szDot - szName);
			pScan->m_Seen.insert(strName);
			pScan->m_pManager->EnsureLoadedResource(strName, TString(), CResource::JoinPath(strParent, szName),
				pScan->m_bVerbose);
		}
		return true;
	}

	bool CResourceMgr::RefreshResources(bool bVerbose)
	{
		Context::Log("Scanning resources...");
		CFileSystem* pFileSystem = GetFileSystem();
		if (!pFileSystem)
		{
			Context::LogError("Unable to scan resources: there is no file system");
			return false;
		}
		// Every known resource loses its paths and closes its archive, so only what this scan
		// finds sets them again.
		for (CResource* pResource : m_Order)
		{
			pResource->SetPaths(TString(), TString());
			pResource->CloseArchive();
		}

		tScan scan;
		scan.m_pManager = this;
		scan.m_pFileSystem = pFileSystem;
		scan.m_bServerSide = m_bServerSide;
		scan.m_bVerbose = bVerbose;
		scan.m_iDepth = 0;
		bool bEnumerated = pFileSystem->Enumerate("/resources", &CBEnumerate, &scan);

		// Resources are dropped only after a successful enumeration, so a failed scan does not
		// empty the table. Each is checked against m_Seen by the name the resource holds.
		if (bEnumerated)
		{
			for (const Strong<CResource>& pResource : GetResources())
			{
				if (scan.m_Seen.count(pResource->GetName()))
					continue;
				if (bVerbose)
					Context::Log("Removing resource %s", pResource->GetName().c_str());
				TakeOutOfTable(pResource);
			}
		}

		Context::Log("Loading resources...");
		for (const Strong<CResource>& pResource : GetResources())
		{
			// An earlier description may have changed the table.
			if (FindResourceByName(pResource->GetName().c_str()) != pResource)
				continue;
			if (!pResource->LoadDescription())
				RefuseResource(pResource);
		}
		// A description read before its dependency failed to load still names
		// it. Such resources are refused as well, and then those that need
		// them, until none is left: which resources stay never depends on the
		// order of the table.
		for (bool bRefused = true; bRefused;)
		{
			bRefused = false;
			for (const Strong<CResource>& pResource : GetResources())
			{
				if (FindResourceByName(pResource->GetName().c_str()) != pResource)
					continue;
				// Repeats until a pass refuses nothing. For example, A needs B, B needs C, and C
				// is missing. One pass refuses B, and A is refused in that pass or the next. A
				// final pass then finds nothing left to refuse.
				const TString* pstrMissing = pResource->FindMissingDependency();
				if (!pstrMissing)
					continue;
				Context::LogWarn("Unable to find dependency %s for resource %s!", pstrMissing->c_str(),
					pResource->GetName().c_str());
				RefuseResource(pResource);
				bRefused = true;
			}
		}
		// This count is taken after all refusals.
		Context::Log("%d resources in the resource cache", (int)m_Order.size());
		return bEnumerated;
	}

	void CResourceMgr::TakeOutOfTable(CResource* pResource)
	{
		// The extra reference keeps the resource alive through ForceStop and through the Release
		// inside RemoveResource.
		Strong<CResource> pKeep(pResource);
		pResource->ForceStop();
		RemoveResource(pResource);
	}

	void CResourceMgr::RefuseResource(CResource* pResource)
	{
		Context::LogWarn("Failed to load resource %s!", pResource->GetName().c_str());
		TakeOutOfTable(pResource);
	}

	void CResourceMgr::ClearAllResources()
	{
		for (const Strong<CResource>& pResource : GetResources())
			TakeOutOfTable(pResource);
		// Clears any map entries that removal left behind.
		m_Resources.clear();
		CollectGarbage();
	}

	void CResourceMgr::CollectGarbage()
	{
		if (m_pScripting)
			m_pScripting->CollectGarbage();
	}

	void CResourceMgr::Process(const FrameTimeInfo* pTime)
	{
		// Stops queued during the last pass run first, before this pass's events and timers.
		RunQueuedStops();
		if (m_pEventHandlers)
			m_pEventHandlers->Process();
		if (m_pTimers && pTime)
			m_pTimers->Update(pTime->GetTimeStep());
		m_HeapReturn.Process(m_pScripting, OS::GetMilliseconds());
	}

	double CResourceMgr::GetTimeToNextWork() const
	{
		// Zero means there is work now: queued stops or latent events. Otherwise the time until
		// the next timer is due, or HUGE_VAL with no timer table.
		if (!m_QueuedStops.empty() || (m_pEventHandlers && m_pEventHandlers->GetLatentEventCount() > 0))
			return 0.0;
		return m_pTimers ? m_pTimers->GetTimeToNextDue() : HUGE_VAL;
	}

	void CResourceMgr::QueueStop(CResource* pResource, bool bRestart, bool bForce)
	{
		if (!pResource)
			return;
		// Each resource is queued at most once. A repeat request returns early, but a forced
		// request turns the existing entry into a plain force stop. For example, queuing a restart
		// and then a plain stop still restarts.
		for (tQueuedStop& queued : m_QueuedStops)
		{
			if (queued.m_pResource == pResource)
			{
				if (bForce)
				{
					queued.m_bRestart = false;
					queued.m_bForce = true;
				}
				return;
			}
		}
		// A forced entry never restarts. The refresh flag starts false and is set by
		// RefreshStateAfterQueuedStop.
		m_QueuedStops.push_back(tQueuedStop{ Strong<CResource>(pResource), bRestart && !bForce, bForce, false });
	}

	// Returns false when the resource is not queued, so Report refreshes the client state at once
	// instead.
	bool CResourceMgr::RefreshStateAfterQueuedStop(CResource* pResource)
	{
		for (tQueuedStop& queued : m_QueuedStops)
		{
			if (queued.m_pResource == pResource)
			{
				queued.m_bRefreshState = true;
				return true;
			}
		}
		return false;
	}

	void CResourceMgr::RunQueuedStops()
	{
		// Stops queued while these run wait for the next pass.
		std::vector<tQueuedStop> queue;
		// Swapping the queue out lets the stops that run here queue new ones safely.
		queue.swap(m_QueuedStops);
		for (tQueuedStop& queued : queue)
		{
			// A resource already stopped by then is left alone, but a requested refresh still
			// happens.
			if (queued.m_pResource->IsStarted())
			{
				if (queued.m_bForce)
					queued.m_pResource->ForceStop();
				else if (queued.m_bRestart)
					queued.m_pResource->Restart();
				else
					queued.m_pResource->Stop(false);
			}
			if (queued.m_bRefreshState)
				RefreshResourceState(queued.m_pResource);
		}
	}

	bool CResourceMgr::TriggerResourceStart(CResource* pResource)
	{
		if (!m_pOnResourceStart)
			return false;
		Strong<CArgumentArray> pArguments = Strong<CArgumentArray>::Adopt(new CArgumentArray(1));
		pArguments->AddObject(pResource);
		bool bPrevented = false;
		m_pOnResourceStart->Trigger(*pArguments, bPrevented);
		// True when a handler prevented the event; false also when the event type was not created.
		return bPrevented;
	}

	bool CResourceMgr::TriggerResourceStop(CResource* pResource, bool bRestarting)
	{
		if (!m_pOnResourceStop)
			return false;
		Strong<CArgumentArray> pArguments = Strong<CArgumentArray>::Adopt(new CArgumentArray(2));
		pArguments->AddObject(pResource);
		pArguments->AddBoolean(bRestarting);
		bool bPrevented = false;
		m_pOnResourceStop->Trigger(*pArguments, bPrevented);
		return bPrevented;
	}

	bool CResourceMgr::LoadMap(const CElementChunk* pMap, CResource* pResource)
	{
		// With no map loader set, loading a map counts as success.
		return m_pMapLoader ? m_pMapLoader->LoadMap(pMap, pResource) : true;
	}

	void CResourceMgr::RemoveResourceRegistrations(CResource* pResource)
	{
		// A null resource would mean every handler.
		if (!pResource)
			return;
		if (m_pEventHandlers)
			m_pEventHandlers->RemoveHandlers(pResource);
		if (m_pCommandHandlers)
			m_pCommandHandlers->RemoveHandlers(pResource);
		if (m_pTimers)
			m_pTimers->RemoveTimers(pResource);
		if (m_pKeyBinds)
			m_pKeyBinds->RemoveHandlers(pResource);
	}

	void CResourceMgr::RemoveHandlersWithSource(CResource* pResource)
	{
		// Removes only event handlers whose source is this resource; other registrations stay.
		if (pResource && m_pEventHandlers)
			m_pEventHandlers->RemoveHandlersWithSource(pResource);
	}
}
