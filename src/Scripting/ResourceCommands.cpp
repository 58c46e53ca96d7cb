// The console commands that start, stop, restart and rescan resources. Each
// reports through the command table's logger.
#include "Scripting/ResourceMgr.h"
#include "Scripting/Commands.h"

namespace Tavrin3D
{
	namespace
	{
		// Shared base for the console commands below. It keeps the manager pointer given at
		// registration, and it gives each command the same resource lookup and the same
		// post-action reporting.
		class CResourceCommandHandler : public CCommandHandler
		{
		public:
			explicit CResourceCommandHandler(CResourceMgr* pManager) : m_pManager(pManager) {}

		protected:
			// When the handler is not yet attached to a command table, GetHandlers is null and the
			// handler's own logger is used. That logger is mutable so this const method can return
			// a non-const pointer.
			Logger* GetLogger() const { return GetHandlers() ? GetHandlers()->GetLogger() : &m_DefaultLogger; }

			// The named resource, held for the command; null after the message.
			Strong<CResource> Lookup(const TChar* szParameters) const
			{
				// With no parameter the command logs an error and gets an empty handle. Otherwise
				// the name goes to FindResourceByName, which ignores case. An unknown name is
				// logged and also yields an empty handle, so callers only need to test !pResource.
				if (!szParameters)
				{
					GetLogger()->LogFormatted(LOGTYPE_ERROR, "No resource specified!");
					return Strong<CResource>();
				}
				CResource* pResource = m_pManager->FindResourceByName(szParameters);
				if (!pResource)
					GetLogger()->LogFormatted(LOGTYPE_ERROR, "Unable to find the resource %s!", szParameters);
				return Strong<CResource>(pResource);
			}

			// After a start, stop or restart: the clients hear of the change, the VMs
			// collect garbage, and the outcome is reported.
			void Report(CResource* pResource, bool bSuccess, bool bRefreshAlways, const TChar* szSuccess, const TChar* szFailure)
			{
				// A stop or restart asked for from the resource's own running code
				// happens at the next pass: the clients hear of it after it ran.
				bool bQueued = bSuccess && m_pManager->RefreshStateAfterQueuedStop(pResource);
				// A stop or restart that was queued is refreshed later by RunQueuedStops.
				// Otherwise a success refreshes the client state now. A failure refreshes it only
				// when bRefreshAlways is set, which only restart passes. So a failed restart still
				// refreshes the clients, while a failed start or stop does not.
				if (!bQueued && (bSuccess || bRefreshAlways))
					m_pManager->RefreshResourceState(pResource);
				// Garbage is collected after every outcome, success or failure.
				m_pManager->CollectGarbage();
				GetLogger()->LogFormatted(bSuccess ? LOGTYPE_INFO : LOGTYPE_ERROR, bSuccess ? szSuccess : szFailure,
					pResource->GetName().c_str());
			}

			CResourceMgr* m_pManager;
			mutable Logger m_DefaultLogger;
		};

		class CStartResourceCommandHandler : public CResourceCommandHandler
		{
		public:
			using CResourceCommandHandler::CResourceCommandHandler;
			void Execute(const TChar* szCommand, const TChar* szParameters, CBaseObject* pClient) override
			{
				Strong<CResource> pResource = Lookup(szParameters);
				if (!pResource)
					return;
				Logger* pLogger = GetLogger();
				const TString strName = pResource->GetName();
				// An already started resource fails here without calling Start or Report, so no
				// refresh and no garbage collection happen.
				if (pResource->IsStarted())
				{
					pLogger->LogFormatted(LOGTYPE_ERROR, "Failed to start resource %s", strName.c_str());
					return;
				}
				Report(pResource, pResource->Start(), false, "Started resource %s", "Failed to start resource %s");
			}
		};

		class CStopResourceCommandHandler : public CResourceCommandHandler
		{
		public:
			using CResourceCommandHandler::CResourceCommandHandler;
			void Execute(const TChar* szCommand, const TChar* szParameters, CBaseObject* pClient) override
			{
				Strong<CResource> pResource = Lookup(szParameters);
				if (!pResource)
					return;
				// Stop is never called on a resource that is not started. That case goes through
				// Report as a failure, with the failure message.
				bool bStopped = pResource->IsStarted() && pResource->Stop(false);
				Report(pResource, bStopped, false, "Stopped resource %s", "Failed to stop resource %s");
			}
		};

		class CRestartResourceCommandHandler : public CResourceCommandHandler
		{
		public:
			using CResourceCommandHandler::CResourceCommandHandler;
			void Execute(const TChar* szCommand, const TChar* szParameters, CBaseObject* pClient) override
			{
				Strong<CResource> pResource = Lookup(szParameters);
				if (!pResource)
					return;
				Logger* pLogger = GetLogger();
				const TString strName = pResource->GetName();
				// Restart needs a started resource. Otherwise the command fails here without
				// calling Report.
				if (!pResource->IsStarted())
				{
					pLogger->LogFormatted(LOGTYPE_ERROR, "Failed to restart resource %s", strName.c_str());
					return;
				}
				Report(pResource, pResource->Restart(), true, "Restarted resource %s", "Failed to restart resource %s");
			}
		};

		class CStopAllResourcesCommandHandler : public CResourceCommandHandler
		{
		public:
			using CResourceCommandHandler::CResourceCommandHandler;
			void Execute(const TChar* szCommand, const TChar* szParameters, CBaseObject* pClient) override
			{
				int iStopped = 0;
				// GetResources returns a copy, so resources stopped here cannot disturb the loop.
				// Only resources that were started and whose Stop returned true are counted.
				// Unlike Report, no client state is refreshed.
				for (const Strong<CResource>& pResource : m_pManager->GetResources())
				{
					if (pResource->IsStarted() && pResource->Stop(false))
						iStopped++;
				}
				m_pManager->CollectGarbage();
				GetLogger()->LogFormatted(LOGTYPE_INFO, "Stopped %d resources", iStopped);
			}
		};

		class CRefreshResourcesCommandHandler : public CResourceCommandHandler
		{
		public:
			using CResourceCommandHandler::CResourceCommandHandler;
			void Execute(const TChar* szCommand, const TChar* szParameters, CBaseObject* pClient) override
			{
				// Rescans verbosely and ignores the boolean result. Its messages come from Context
				// logging inside RefreshResources.
				m_pManager->RefreshResources(true);
			}
		};
	}

	// Called from the manager's constructor, after its command table exists. Each handler is
	// created once, under the command word given.
	void RegisterResourceCommands(CResourceMgr* pManager)
	{
		CCommandHandlers* pCommands = pManager->GetCommandHandlers();
		pCommands->AddCommandHandler(new CStartResourceCommandHandler(pManager), "start");
		pCommands->AddCommandHandler(new CStopResourceCommandHandler(pManager), "stop");
		pCommands->AddCommandHandler(new CRestartResourceCommandHandler(pManager), "restart");
		pCommands->AddCommandHandler(new CStopAllResourcesCommandHandler(pManager), "stopall");
		pCommands->AddCommandHandler(new CRefreshResourcesCommandHandler(pManager), "refresh");
	}
}
