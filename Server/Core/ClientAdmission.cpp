#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>
#include "Engine/TavrinContext.h"
#include "Engine/TavrinString.h"
#include "Engine/ModuleLoader.h"
#include "Multiplayer/NetObject.h"
#include "Multiplayer/NetworkEvents.h"
#include "Network/ENetMemory.h"
#include "Scripting/KeyBinds.h"
#include "Scripting/DocDump.h"
#include "LuaScripting/LuaScripting.h"
#include "JSScripting/JSScripting.h"
#include "SquirrelScripting/SqScripting.h"
#include "BaseServer.h"
#include "ServerResourceMgr.h"
#include "ServerAPI.h"
#include "RemoteConsole.h"
#include "ServerListing.h"
#include "GameNames.h"
#include "LANQuery.h"
#include "Version.h"

using namespace Tavrin3D;

namespace
{
	// `say`: chats the parameters as the client that typed them.
	class CSayCommandHandler : public CCommandHandler
	{
	public:
		explicit CSayCommandHandler(CBaseServer* pServer) : m_pServer(pServer) {}

		void Execute(const TChar* szCommand, const TChar* szParameters, CBaseObject* pClient) override
		{
			CNetMachine* pClient2 = static_cast<CNetMachine*>(pClient);
			if (!pClient2)
			{
				TASSERT(pClient2);
				return;
			}
			const TChar* szText = szParameters ? szParameters : "";
			m_pServer->UserChat(pClient2, szText, strlen(szText));
		}

	private:
		CBaseServer* m_pServer;
	};

	// `quit` and `exit`.
	class CExitCommandHandler : public CCommandHandler
	{
	public:
		explicit CExitCommandHandler(CBaseServer* pServer) : m_pServer(pServer) {}

		void Execute(const TChar*, const TChar*, CBaseObject*) override
		{
			m_pServer->RequestQuit();
		}

	private:
		CBaseServer* m_pServer;
	};

	// Lines naming no command: the console and the remote console are told so;
	// players' unknown commands are silent.
	class CUnhandledCommandHandler2 : public CCommandHandler
	{
	public:
		explicit CUnhandledCommandHandler2(CBaseServer* pServer) : m_pServer(pServer) {}

		void Execute(const TChar* szCommand, const TChar*, CBaseObject* pClient) override
		{
			if (pClient && pClient != m_pServer->GetConsoleClient())
				return;
			GetHandlers()->GetLogger()->LogFormatted(LOGTYPE_ERROR,
				"'%s' is not recognized as an internal or external command, operable program or batch file.", szCommand);
		}

	private:
		CBaseServer* m_pServer;
	};
}

CBaseServer::CBaseServer(Context* pContext)
	: m_pContext(pContext), m_bQuit(false), m_uiProtocolVersion(SERVER_PROTOCOL_VERSION), m_ClientCount(0),
	  m_LastExpired(0), m_LastEvicted(0), m_LastENetFailures(0), m_fNextAdmissionSummary(0.0),
	  m_JoinChecks("JoinPasswords"), m_MemoryReport(CMemoryReport::FromEnvironment()),
	  m_PassReport(CPassReport::FromEnvironment()), m_pResourceMgr(new CServerResourceMgr(pContext, this)),
	  m_ModuleRegistrations(m_pModules)
{
	// The transport and its shim are built first (the base class), then the
	// resource manager with the scripting root, the event registry and the
	// command table. Built here in this order once their subsystems exist: the
	// remote-console server, the listing announcer, the HTTP client manager, the
	// LAN query handler with its snapshot and the resource HTTP server.
	m_pResourceMgr->SetServerSide(true);
	m_pLANQuery.reset(new CFerrowGameProtocolHandler());
	m_pHttpServer.reset(new CHttpServer(pContext, &m_pResourceMgr->GetPublishedFiles()));
	m_pHTTPMgr.reset(new CHTTPMgr(pContext));
	CCommandHandlers* pCommands = m_pResourceMgr->GetCommandHandlers();
	pCommands->SetServerSide(true);
	m_pRConServer.reset(new CRConServer(pCommands));
	m_pMasterlist.reset(new CMasterlistAnnouncer(this, pContext));

	m_Settings.SetRule("Version", SERVER_VERSION_TEXT);

	EventHandlers::CEventHandlers* pEvents = m_pResourceMgr->GetEventHandlers();
	m_pOnPlayerConnect = pEvents->CreateEventType("OnPlayerConnect", "Called when a player is attempting to connect", 1, true);
	m_pOnPlayerJoin = pEvents->CreateEventType("OnPlayerJoin", "Called when a player has connected and is joining", 1, false);
	m_pOnPlayerJoined = pEvents->CreateEventType("OnPlayerJoined", "Called when the player has joined the game", 1, false);
	m_pOnPlayerQuit = pEvents->CreateEventType("OnPlayerQuit", "Called when a player disconnects", 2, false);
	m_pOnPlayerChat = pEvents->CreateEventType("OnPlayerChat", "Called when a player chats", 2, true);
	m_pOnPlayerCommand = pEvents->CreateEventType("OnPlayerCommand", "Called when a player types a command", 3, true);
	m_pOnProcess = pEvents->CreateEventType("OnProcess", "Called every process", 1, false);
	m_pOnServerStart = pEvents->CreateEventType("OnServerStart", "Called when the server finished the start sequence", 0, false);

	pCommands->AddCommandHandler(new CSayCommandHandler(this), "say");
	pCommands->AddCommandHandler(new CExitCommandHandler(this), "quit");
	pCommands->AddCommandHandler(new CExitCommandHandler(this), "exit");
	// The resource commands (start, stop, stopall, restart, refresh) come with the resource manager.
	pCommands->AddCommandHandler(new CDumpDocumentationCommandHandler(m_pResourceMgr.get()), "dumpdoc");
	pCommands->AddUnhandledCmdProc(new CUnhandledCommandHandler2(this));

	// The server's script functions.
	m_pServerNamespace = RegisterServerFunctions(this, m_pResourceMgr->GetScripting());
	// Network handlers on the server receive the sending client first.
	if (CNetworkHandlers* pNetworkHandlers = GetNetworkHandlers())
		pNetworkHandlers->SetServerSide(true);

	// The script VMs, in the order Lua, JavaScript, Squirrel (the last two come
	// with their hosts).
	CLuaScripting::Create(m_pResourceMgr->GetScripting());
	CJSScripting::Create(m_pResourceMgr->GetScripting());
	CSqScripting::Create(m_pResourceMgr->GetScripting());

	RegisterConfig();
}

namespace
{
	// Shut-down cannot throw: a step that runs out of memory (a script's last
	// handler, a log line) is left where it failed, and the next step runs.
	template <typename F>
	void ShutdownStep(F&& fnStep)
	{
		try
		{
			fnStep();
		}
		catch (...)
		{
		}
	}
}

CBaseServer::~CBaseServer()
{
	ShutdownStep([&] { m_ConsoleInput.ClearLines(); });
	// No transport thread may call into a server being taken apart.
	ShutdownStep([&] { GetNetSystem()->StopNetworkThread(); });
	// The listing connection and the remote console are stopped here.
	ShutdownStep([&] { m_pMasterlist->StopServer(); });
	ShutdownStep([&] { m_pRConServer->StopServer(); });
	ShutdownStep([&] { m_pResourceMgr->ClearAllResources(); });
	// The resource HTTP server stops, closing its downloads.
	ShutdownStep([&] { m_pHttpServer->StopServer(); });
	// The members go next, in the reverse of their order, then the transport
	// (the base class).
}

CBaseServer::CModuleRegistrations::~CModuleRegistrations()
{
	ShutdownStep([&] {
		if (m_pModules)
			m_pModules->UnregisterModules();
	});
}

void CBaseServer::SetManager(CNetObjectMgr* pManager)
{
	if (pManager == m_pManager.get())
		return;
	m_pManager.reset(pManager);
	if (m_pManager)
	{
		m_pManager->SetEventSink(this);
		m_pManager->GetNetMachines()->SetLocalIndex(CNetMachine::CONSOLE_INDEX);
	}
}

CNetMachine* CBaseServer::GetMachineFromPeer(void* pPeer) const
{
	return GetMachines() && pPeer ? GetMachines()->GetMachineFromPeer(pPeer) : nullptr;
}

bool CBaseServer::StartRCon()
{
	m_pRConServer->SetPassword(m_Settings.m_RConPassword);
	return m_pRConServer->StartServer(m_Settings.m_usRConPort, nullptr, m_pHttpServer.get());
}

bool CBaseServer::StartMasterlist()
{
	return m_pMasterlist->StartMasterlist();
}

bool CBaseServer::StartNetwork()
{
	const TChar* szBindIP = m_Settings.m_strBindIP.c_str();
	// A network thread answers LAN queries from its start on, before the main
	// loop's first pass: they get the configured name, mode and rules.
	{
		CLockable::CLock lock(&m_Lock);
		m_pLANQuery->Refresh(this);
	}
	if (!InitAsServer(m_Settings.m_usPort, szBindIP, m_Settings.m_bMultithreaded))
		return false;
	Context::Log("Server is now listening on port %hu max players %d...", m_Settings.m_usPort, m_Settings.m_iMaxPlayers);
	return true;
}

CNetMachine* CBaseServer::NewMachine()
{
	return new CNetMachine(m_pManager.get());
}

bool CBaseServer::ParseConfig(const CServerConfiguration& config)
{
	if (!m_Settings.ParseBasics(config))
		return false;
	// Native modules are loaded here.
	m_pModules.reset(new CModuleLoader(m_pResourceMgr->GetScripting()));
	m_pModules->LoadModules(config.GetElement("modules"));
	if (!m_pResourceMgr->GetScripting()->DefineAllClasses())
	{
		Context::LogError("Unable to define all classes");
		return false;
	}
	m_pResourceMgr->RefreshResources(false);
	m_Settings.ParseLists(config);
	for (const tResourceToStart& resource : m_Settings.m_ResourcesToStart)
	{
		if (!resource.m_bHasPrivileged)
			continue;
		if (CResource* pResource = m_pResourceMgr->FindResourceByName(resource.m_strName.c_str()))
			pResource->SetPrivileged(resource.m_bPrivileged);
	}
	return true;
}

void CBaseServer::RegisterConfig()
{
	m_Settings.RegisterConfig(m_Config);
}

void CBaseServer::OnProcess(const FrameTimeInfo* pFrameInfo)
{
	if (!m_pOnProcess || m_pOnProcess->GetHandlerCount() == 0)
		return;
	CArgumentArray arguments(1);
	arguments.AddNumber(pFrameInfo->GetTimeStep());
	m_pOnProcess->Trigger(arguments);
}

void CBaseServer::ReplicateWorld()
{
	if (!m_pManager)
		return;
	m_pManager->BeginStreamingPass();
	for (size_t i = 0; i < CNetMachines::MAX_MACHINES; i++)
	{
		CNetMachine* pClient = GetMachine(i);
		if (pClient && pClient->IsJoined() && !pClient->IsConsole())
			ManageElements(pClient);
	}
	if (m_Settings.m_eSyncMethod == SYNCMETHOD_INTERVAL)
		m_pManager->SendSyncToAll((ePacketPriority)m_Settings.m_eSyncPacketPriority, (ePacketFlags)m_Settings.GetSyncPacketFlags());
	m_pManager->FindSyncers();
}

void CBaseServer::ManageElements(CNetMachine* pClient)
{
	m_pManager->ManageObjects(pClient);
}

void CBaseServer::StartConfiguredResources()
{
	Context::Log("Starting resources...");
	int iListed = 0, iStarted = 0, iFailed = 0;
	for (const tResourceToStart& resource : m_Settings.m_ResourcesToStart)
	{
		iListed++;
		CResource* pResource = m_pResourceMgr->FindResourceByName(resource.m_strName.c_str());
		if (!pResource)
		{
			Context::LogError("Error loading resource %s: resource not found!", resource.m_strName.c_str());
			iFailed++;
		}
		else if (!pResource->Start())
		{
			Context::LogError("Error loading resource %s!", resource.m_strName.c_str());
			iFailed++;
		}
		else
			iStarted++;
	}
	Context::LogMessage(iFailed ? LOGTYPE_WARN : LOGTYPE_INFO, "%i/%i Resources loaded, %i failed", iStarted, iListed, iFailed);
	m_Settings.m_ResourcesToStart.clear();
}

void CBaseServer::ServerStarted()
{
	CArgumentArray arguments(0);
	m_pOnServerStart->Trigger(arguments);
}

void CBaseServer::RequestQuit()
{
	m_bQuit = true;
	m_ConsoleInput.GetShutdownEvent()->Signal();
}

bool CBaseServer::IsShutdownRequested()
{
	return m_bQuit || m_ConsoleInput.GetShutdownEvent()->IsSignalled();
}

bool CBaseServer::Pass()
{
	{
		CLockable::CLock lock(&m_Lock);

		// A SIGINT recorded by the signal handler becomes the shutdown event here.
		PollInterrupt(m_ConsoleInput.GetShutdownEvent());

		m_TimeManager.Process();
		FrameTimeInfo frameInfo = m_TimeManager.GetFrameTimeInfo();

		// The latent-event queue, then the script timers.
		m_pResourceMgr->Process(&frameInfo);
		// The HTTP client requests are pumped and the remote console is serviced here.
		m_pHTTPMgr->Process();
		m_pRConServer->UpdateNetwork();

		if (m_bQuit || m_ConsoleInput.GetShutdownEvent()->IsSignalled())
			return false;

		// Received packets reach ProcessPacket, connections OnPlayerConnect and
		// disconnections OnPlayerDisconnect.
		UpdateNetwork();
		FinishPasswordChecks();
		SummariseLimits();

		// The listing announcer steps here.
		if (m_Settings.m_bServerBrowser)
			m_pMasterlist->Process((float)frameInfo.GetTimeStep());

		// Timed only when the pass report is on.
		CPassReport::tClock::time_point replicationStart;
		if (m_PassReport.IsEnabled())
			replicationStart = CPassReport::tClock::now();
		ReplicateWorld();
		if (m_PassReport.IsEnabled())
			m_PassReport.AddReplicationStep(CPassReport::tClock::now() - replicationStart);

		CPassReport::tClock::time_point scriptStart;
		if (m_PassReport.IsEnabled())
			scriptStart = CPassReport::tClock::now();
		OnProcess(&frameInfo);
		if (m_PassReport.IsEnabled())
			m_PassReport.AddScriptStep(CPassReport::tClock::now() - scriptStart);
		m_MemoryReport.Process(m_pResourceMgr->GetScripting());
		m_PassReport.EndPass();

		// The LAN query snapshot, under its own lock (server lock, then snapshot lock).
		m_pLANQuery->Refresh(this);
	}

	RunConsoleLines();
	// What the pass sent goes out now; a packet arriving after it starts the
	// next pass at once rather than after a blind sleep. (The report counts
	// the flush in the interval of the pass that follows.)
	CPassReport::tClock::time_point flushStart;
	if (m_PassReport.IsEnabled())
		flushStart = CPassReport::tClock::now();
	GetNetSystem()->SendQueued();
	if (m_PassReport.IsEnabled())
		m_PassReport.AddFlush(CPassReport::tClock::now() - flushStart);
	GetNetSystem()->WaitForInput(GetPassWait());
	return true;
}

uint32_t CBaseServer::GetPassWait()
{
	// Peers, remote-console and listing connections, requests and checks in
	// flight, and scripts that want every pass keep the usual pace.
	CLockable::CLock lock(&m_Lock);
	if (GetNetSystem()->HasPeers() || m_JoinChecks.GetCount() > 0 || (m_pHTTPMgr && m_pHTTPMgr->GetCount() > 0) ||
		(m_pRConServer && m_pRConServer->HasConnections()) || (m_pMasterlist && m_pMasterlist->HasConnections()) ||
		(m_pOnProcess && m_pOnProcess->GetHandlerCount() > 0) || !m_pResourceMgr)
		return PASS_WAIT_MS;
	// Otherwise only a datagram (which ends the wait at once) or a timer
	// falling due gives the next pass anything to do.
	double seconds = m_pResourceMgr->GetTimeToNextWork();
	if (!(seconds * 1000.0 < (double)IDLE_WAIT_MS))
		return IDLE_WAIT_MS;
	return std::max(PASS_WAIT_MS, (uint32_t)std::ceil(seconds * 1000.0));
}

bool CBaseServer::ReceiveDatagram(CNetSocket* pSocket)
{
	if (!m_pLANQuery)
		return false;
	return m_pLANQuery->ReceiveDatagram(pSocket, GetDatagramSender(GetNetSystem()));
}

void CBaseServer::MainLoop()
{
	// Queries that arrive in the first pass are answered from a filled snapshot.
	{
		CLockable::CLock lock(&m_Lock);
		m_pLANQuery->Refresh(this);
	}
	for (;;)
	{
		// A pass that runs out of memory fails alone; the next one starts afresh.
		try
		{
			if (!Pass())
				break;
		}
		catch (const std::bad_alloc&)
		{
			Context::LogError("Out of memory in a pass of the main loop");
		}
	}
}

void CBaseServer::RunConsoleLines()
{
	m_ConsoleInput.RunLines([this](const TChar* szLine) { GetCommandHandlers()->ConsoleCommandOnly(szLine, m_pConsoleClient, true); });
}

bool CBaseServer::ConsoleCommand(const TChar* szLine, CBaseObject* pClient, bool bIsConsole)
{
	return GetCommandHandlers()->ConsoleCommand(szLine, pClient, bIsConsole);
}

void CBaseServer::UserChat(CNetMachine* pClient, const TChar* szText, size_t length)
{
	if (!pClient)
		return;
	CArgumentArray arguments(2);
	arguments.AddObject(pClient);
	arguments.AddString(szText, length);
	bool bPrevented = false;
	m_pOnPlayerChat->Trigger(arguments, bPrevented);
	if (bPrevented)
		return;
	TString strLine = pClient->GetName() + ": " + TString(szText, length);
	Context::Log("%s", strLine.c_str());
	// Player chat carries the chat type CHAT_TYPE_CHAT where script messages carry a colour.
	SendChat(nullptr, strLine.data(), strLine.size(), 1);
}

// Admission

namespace
{
	// A nickname: no control characters (they would reach the console and the
	// log as escape sequences), and valid UTF-8.
	bool IsValidName(const TString& name)
	{
		if (name.empty())
			return false;
		const uint8* p = (const uint8*)name.data();
		size_t i = 0;
		while (i < name.size())
		{
			char32_t cp = 0;
			size_t count = StringManager::DecodeUTF8(p + i, name.size() - i, cp);
			// C0, DEL and the C1 controls.
			if (count == 0 || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
				return false;
			i += count;
		}
		return true;
	}

	// Bytes of a nickname at most.
	const uint16_t MAX_NAME_BYTES = 31;

	bool IsOlderVersion(const uint32_t* pClient, const uint32_t* pMinimum)
	{
		for (int i = 0; i < 4; i++)
		{
			if (pClient[i] != pMinimum[i])
				return pClient[i] < pMinimum[i];
		}
		return false;
	}
}

void CBaseServer::SendToClients(Packet* pPacket, uint8_t channel, CNetMachine* pExcept)
{
	if (CNetMachines* pMachines = GetMachines())
		pMachines->SendToClients(pPacket, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, channel, pExcept);
}

void CBaseServer::SendGameMode(CNetMachine* pClient)
{
	Strong<Packet> pPacket = Strong<Packet>::Adopt(new Packet(PACKET_GAMEMODE));
	CBinaryWriter(pPacket).WriteString(m_Settings.m_strGameMode);
	if (pClient)
	{
		if (!pClient->IsConsole())
			pClient->SendPacket(pPacket, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, 7);
	}
	else
		SendToClients(pPacket, 7);
}

bool CBaseServer::OnPlayerConnect(void* pPeer)
{
	// A new connection on a peer record the transport reuses owns nothing of the last one.
	m_JoinChecks.Drop(pPeer);
	char szAddress[128];
	if (!GetPeerAddressText(pPeer, szAddress, sizeof(szAddress)))
		szAddress[0] = '\0';
	Context::Log("CONNECT: %s is attempting to connect", szAddress);
	CArgumentArray arguments(1);
	arguments.AddString(szAddress);
	bool bPrevented = false;
	m_pOnPlayerConnect->Trigger(arguments, bPrevented);
	return !bPrevented;
}

void CBaseServer::Refuse(void* pPeer, eDisconnectReason reason, const TChar* szFormat, const TChar* szText, int iNumber)
{
	if (szFormat)
		Context::LogWarn(szFormat, szText, iNumber);
	DisconnectPeer(pPeer, reason);
}

bool CBaseServer::IsNameInUse(const TString& name) const
{
	TString strLower = StringManager::ToLower(name);
	for (size_t i = 0; i < CNetMachines::MAX_MACHINES; i++)
	{
		CNetMachine* pMachine = GetMachine(i);
		if (pMachine && StringManager::ToLower(pMachine->GetName()) == strLower)
			return true;
	}
	return false;
}

void CBaseServer::ProcessPacket(const tPeerInfo& peer, uint32_t id, Stream* pStream)
{
	CNetMachine* pClient = GetMachineFromPeer(peer.m_pPeer);
	if (!pClient)
	{
		// Only a connect packet comes from a peer that has no client yet.
		if (id == PACKET_CONNECT)
			HandleConnect(peer.m_pPeer, pStream);
		return;
	}
	if (IsWithinLimits(pClient, id))
		ProcessClientPacket(pClient, peer, id, pStream);
}

bool CBaseServer::IsWithinLimits(CNetMachine* pClient, uint32_t id)
{
	CClientRateLimits::eKind kind;
	switch (id)
	{
	case PACKET_CHAT: kind = CClientRateLimits::KIND_CHAT; break;
	case PACKET_COMMAND: kind = CClientRateLimits::KIND_COMMAND; break;
	case PACKET_KEY: kind = CClientRateLimits::KIND_KEY; break;
	case PACKET_NETWORK_EVENT: kind = CClientRateLimits::KIND_NETWORK_EVENT; break;
	case PACKET_SYNC: kind = CClientRateLimits::KIND_SYNC; break;
	default:
		// The game's packets (ids above 100) are reports relayed to the others.
		if (id <= 100)
			return true;
		kind = CClientRateLimits::KIND_GAME_REPORT;
		break;
	}
	int32_t iSlot = pClient->GetIndex();
	return iSlot < 0 || m_RateLimits.Take((size_t)iSlot, kind, CClientRateLimits::Now());
}

void CBaseServer::ReportLimits(CNetMachine* pClient, size_t slot, const uint32_t* counts)
{
	Context::LogWarn("FLOOD: %s (slot %d) went over its limits in the last %d s; dropped: %u chat, %u command, %u key, "
			"%u network event, %u sync and %u game packets; %u sync entries of the wrong length",
			pClient->GetName().c_str(), (int)slot, (int)CClientRateLimits::SUMMARY_SECONDS, counts[CClientRateLimits::KIND_CHAT],
			counts[CClientRateLimits::KIND_COMMAND], counts[CClientRateLimits::KIND_KEY], counts[CClientRateLimits::KIND_NETWORK_EVENT],
			counts[CClientRateLimits::KIND_SYNC], counts[CClientRateLimits::KIND_GAME_REPORT], counts[CClientRateLimits::KIND_MISFIT_SYNC_ENTRY]);
}

void CBaseServer::SummariseLimits()
{
	m_RateLimits.Summarise(CClientRateLimits::Now(), [this](size_t slot, const uint32_t* counts) {
		if (CNetMachine* pClient = GetMachine(slot))
			ReportLimits(pClient, slot, counts);
	});
	CPeerAdmission* pAdmission = GetNetSystem()->GetAdmission();
	if (!pAdmission)
		return;
	size_t expired = pAdmission->GetExpiredCount(), evicted = pAdmission->GetEvictedCount(), failures = ENetMemory::GetFailures();
	if (expired == m_LastExpired && evicted == m_LastEvicted && failures == m_LastENetFailures)
		return;
	// At most once per interval, like the clients' lines.
	double now = CClientRateLimits::Now();
	if (now < m_fNextAdmissionSummary)
		return;
	m_fNextAdmissionSummary = now + CClientRateLimits::SUMMARY_SECONDS;
	Context::LogWarn("CONNECT: the game port let go %u peers that did not join in time and %u that gave way to newcomers; "
		"%u allocations refused to peers (since the last such line)",
		(unsigned)(expired - m_LastExpired), (unsigned)(evicted - m_LastEvicted), (unsigned)(failures - m_LastENetFailures));
	m_LastExpired = expired;
	m_LastEvicted = evicted;
	m_LastENetFailures = failures;
}

void CBaseServer::SetPeerStage(void* pPeer, CPeerAdmission::eStage stage)
{
	GetNetSystem()->SetPeerStage(pPeer, stage);
}

void CBaseServer::ProcessClientPacket(CNetMachine* pClient, const tPeerInfo& peer, uint32_t id, Stream* pStream)
{
	switch (id)
	{
	case PACKET_READY:
		HandleReady(pClient);
		break;
	case PACKET_LEAVE:
		HandleLeave(peer.m_pPeer, pStream);
		break;
	case PACKET_SYNC:
		if (m_pManager)
		{
			uint32 misfits = 0;
			m_pManager->ReadSync(pClient, pStream, &misfits);
			if (misfits && pClient->GetIndex() >= 0)
				m_RateLimits.Count((size_t)pClient->GetIndex(), CClientRateLimits::KIND_MISFIT_SYNC_ENTRY, misfits);
			if (m_Settings.m_eSyncMethod == SYNCMETHOD_REPLAY)
				m_pManager->SendSync(pClient, (ePacketPriority)m_Settings.m_eSyncPacketPriority, (ePacketFlags)m_Settings.GetSyncPacketFlags());
		}
		break;
	case PACKET_OBJECTS_DROPPED:
		if (m_pManager)
			m_pManager->ReadDroppedObjects(pClient, pStream);
		break;
	case PACKET_SYNCER_REQUEST:
		if (m_pManager)
			m_pManager->ReadSyncerRequest(pClient, pStream);
		break;
	case PACKET_OBJECT_STREAMING:
		if (m_pManager)
			m_pManager->ReadObjectStreaming(pClient, pStream);
		break;
	case PACKET_CHAT:
		HandleChat(pClient, pStream);
		break;
	case PACKET_COMMAND:
		HandleCommand(pClient, pStream);
		break;
	case PACKET_NETWORK_EVENT:
		if (CNetworkHandlers* pNetworkHandlers = GetNetworkHandlers())
			pNetworkHandlers->ReceiveNetworkEvent(pClient, pStream, m_pManager.get());
		break;
	case PACKET_KEY:
		HandleKey(pClient, pStream);
		break;
	default:
		// The other engine packets are handled here as their subsystems come.
		break;
	}
}

void CBaseServer::HandleConnect(void* pPeer, Stream* pStream)
{
	// A peer whose password is being checked has asked already.
	if (m_JoinChecks.IsWaiting(pPeer))
		return;
	// It has said what it came for: its time to join runs from here.
	SetPeerStage(pPeer, CPeerAdmission::STAGE_ADMITTING);
	char szAddress[128];
	if (!GetPeerAddressText(pPeer, szAddress, sizeof(szAddress)))
	{
		DisconnectPeer(pPeer, DISCONNECT_BAD_ADDRESS);
		return;
	}
	if (m_BanList.IsBanned(szAddress))
		return Refuse(pPeer, DISCONNECT_BANNED, "CONNECT: %s revoked connection [BANNED]", szAddress);

	// A packet cut short anywhere is refused with the reason of the field it
	// ends in; nothing is read from outside it.
	CBinaryReader reader(pStream);
	uint32_t uiProtocol = 0;
	if (!reader.ReadUInt32(&uiProtocol))
		return Refuse(pPeer, DISCONNECT_UNSUPPORTED_CLIENT, "CONNECT: %s revoked connection [UNSUPPORTED CLIENT]", szAddress);
	if (uiProtocol != m_uiProtocolVersion)
		return Refuse(pPeer, DISCONNECT_UNSUPPORTED_CLIENT, "CONNECT: %s (%d) revoked connection [UNSUPPORTED CLIENT]", szAddress, (int)uiProtocol);
	uint32_t rguiVersion[4];
	if (!reader.ReadUInt32(rguiVersion, 4) || IsOlderVersion(rguiVersion, m_Settings.m_rguiMinClientVersion))
		return Refuse(pPeer, DISCONNECT_UNSUPPORTED_CLIENT, "CONNECT: %s revoked connection [UNSUPPORTED CLIENT]", szAddress);

	TString strPassword;
	if (!reader.ReadString(strPassword))
		return Refuse(pPeer, DISCONNECT_WRONG_PASSWORD, "CONNECT: %s revoked connection [WRONG PASSWORD]", szAddress);
	if (!m_Settings.m_Password.HasPassword())
		return FinishConnect(pPeer, szAddress, reader);

	// The check runs on the checker thread; the rest of the packet waits with
	// the peer until FinishPasswordChecks has its answer. Only the fields still
	// to be read are kept: the name's length, the name and the game.
	const size_t TAIL_BYTES = sizeof(uint16_t) + MAX_NAME_BYTES + sizeof(uint8_t);
	tPendingConnect pending = { szAddress, ReadRest(pStream, TAIL_BYTES) };
	if (!m_JoinChecks.Submit(pPeer, szAddress, strPassword, m_Settings.m_Password, std::move(pending)))
		return Refuse(pPeer, DISCONNECT_WRONG_PASSWORD, "CONNECT: %s revoked connection [TOO MANY ATTEMPTS]", szAddress);
}

void CBaseServer::FinishPasswordChecks()
{
	m_JoinChecks.TakeAnswers([this](void* pPeer, tPendingConnect& pending, CPasswordChecks::eOutcome outcome) {
		const TChar* szAddress = pending.m_strAddress.c_str();
		switch (outcome)
		{
		case CPasswordChecks::CHECK_ACCEPTED:
		{
			// A ban set while the check ran holds as well.
			if (m_BanList.IsBanned(szAddress))
			{
				Refuse(pPeer, DISCONNECT_BANNED, "CONNECT: %s revoked connection [BANNED]", szAddress);
				break;
			}
			CMemoryStream* pRest = new CMemoryStream(pending.m_Rest.data(), pending.m_Rest.size(), STREAM_ACCESS_READ);
			CBinaryReader reader(pRest);
			FinishConnect(pPeer, szAddress, reader);
			pRest->Release();
			break;
		}
		case CPasswordChecks::CHECK_REFUSED:
			Refuse(pPeer, DISCONNECT_WRONG_PASSWORD, "CONNECT: %s revoked connection [WRONG PASSWORD]", szAddress);
			break;
		case CPasswordChecks::CHECK_THROTTLED:
			Refuse(pPeer, DISCONNECT_WRONG_PASSWORD, "CONNECT: %s revoked connection [TOO MANY ATTEMPTS]", szAddress);
			break;
		}
	});
}

void CBaseServer::FinishConnect(void* pPeer, const TChar* szAddress, CBinaryReader& reader)
{
	uint16_t usNameLength = 0;
	if (!reader.ReadUInt16(&usNameLength) || usNameLength == 0 || usNameLength > MAX_NAME_BYTES)
		return Refuse(pPeer, DISCONNECT_INVALID_NAME, "CONNECT: %s revoked connection [INVALID NICKNAME]", szAddress);
	char szName[MAX_NAME_BYTES + 1] = {};
	if (!reader.Read(szName, usNameLength))
		return Refuse(pPeer, DISCONNECT_INVALID_NAME, "CONNECT: %s revoked connection [INVALID NICKNAME]", szAddress);
	TString strName(szName, strnlen(szName, usNameLength));
	if (!IsValidName(strName))
		return Refuse(pPeer, DISCONNECT_INVALID_NAME, "CONNECT: %s revoked connection [INVALID NICKNAME]", szAddress);

	uint8_t ucGame = 0;
	bool bGameRead = reader.ReadUInt8(&ucGame);
	bool bAccepted = false;
	for (uint32_t uiGame : m_Settings.m_AcceptedGameIds)
		bAccepted = bAccepted || (bGameRead && uiGame == ucGame);
	if (!bAccepted)
		return Refuse(pPeer, DISCONNECT_WRONG_GAME, "CONNECT: %s revoked connection [WRONG GAME]", strName.c_str());

	if (!m_Settings.m_bDuplicateNames && IsNameInUse(strName))
		return Refuse(pPeer, DISCONNECT_NAME_IN_USE, "CONNECT: %s revoked connection [NICKNAME IN USE]", strName.c_str());

	if (m_ClientCount >= (size_t)(m_Settings.m_iMaxPlayers > 0 ? m_Settings.m_iMaxPlayers : 0))
		return Refuse(pPeer, DISCONNECT_SERVER_FULL, "CONNECT: %s revoked connection [SERVER FULL]", strName.c_str());
	CNetMachines* pMachines = GetMachines();
	int iSlot = -1;
	for (int i = 0; pMachines && i < CNetMachines::MAX_MACHINES && iSlot < 0; i++)
		if (!pMachines->GetMachine(i))
			iSlot = i;
	CNetMachine* pNew = iSlot >= 0 ? NewMachine() : nullptr;
	if (!pNew)
		return Refuse(pPeer, DISCONNECT_SERVER_FULL, "CONNECT: %s revoked connection [SERVER FULL]", strName.c_str());

	// Admitted.
	Strong<CNetMachine> pClient = Strong<CNetMachine>::Adopt(pNew);
	pClient->SetPeer(pPeer);
	pClient->SetGameName(GetGameName(ucGame));
	pClient->SetGameId(ucGame);
	pClient->SetIndex(iSlot);
	pClient->SetPeerData(0);
	GetPeerIP(pPeer, pClient->GetIPAddress());
	pClient->SetName(strName);
	pClient->SetObjectStreamingEnabled(false);
	pMachines->SetMachine(iSlot, pClient);
	m_ClientCount++;
	SetPeerStage(pPeer, CPeerAdmission::STAGE_ADMITTED);
	m_RateLimits.Reset((size_t)iSlot, CClientRateLimits::Now());

	// The listing is told of the join here.
	m_pMasterlist->SendJoined(pClient);
	{
		CArgumentArray arguments(1);
		arguments.AddObject(pClient);
		m_pOnPlayerJoin->Trigger(arguments);
	}
	OnPlayerJoin(pClient);

	Strong<Packet> pVariables = Strong<Packet>::Adopt(new Packet(PACKET_SERVER_VARIABLES));
	m_Settings.m_CVars.Serialise(pVariables);
	pClient->SendPacket(pVariables, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, 7);

	Strong<Packet> pAccept = Strong<Packet>::Adopt(new Packet(PACKET_ACCEPT));
	{
		CBinaryWriter writer(pAccept);
		writer.WriteUInt32((uint32_t)iSlot);
		writer.WriteUInt16(m_Settings.m_usHTTPPort);
		writer.WriteString(m_Settings.m_strHTTPURL);
		writer.WriteUInt16(m_Settings.m_usSyncInterval);
		writer.WriteUInt8(0);
		writer.WriteUInt8((uint8_t)m_Settings.m_eSyncMethod);
	}
	pClient->SendPacket(pAccept, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, 0);

	SendGameMode(pClient);
	Strong<Packet> pServerName = Strong<Packet>::Adopt(new Packet(PACKET_SERVER_NAME));
	CBinaryWriter(pServerName).WriteString(m_Settings.m_strServerName);
	pClient->SendPacket(pServerName, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, 7);

	Strong<Packet> pAdded = Strong<Packet>::Adopt(new Packet(PACKET_MACHINE_ADDED));
	{
		CBinaryWriter writer(pAdded);
		writer.WriteUInt16(1);
		writer.WriteUInt32((uint32_t)iSlot);
		if (pClient->Write(pAdded))
			SendToClients(pAdded, 8, pClient);
	}

	Strong<Packet> pList = Strong<Packet>::Adopt(new Packet(PACKET_MACHINE_LIST));
	{
		std::vector<CNetMachine*> machines;
		for (size_t i = 0; i < CNetMachines::MAX_MACHINES; i++)
			if (CNetMachine* pMachine = pMachines->GetMachine(i))
				machines.push_back(pMachine);
		CBinaryWriter writer(pList);
		writer.WriteUInt16((uint16_t)machines.size());
		writer.WriteUInt16((uint16_t)m_Settings.m_iMaxPlayers);
		for (CNetMachine* pMachine : machines)
		{
			writer.WriteUInt32((uint32_t)pMachine->GetIndex());
			pMachine->Write(pList);
		}
	}
	pClient->SendPacket(pList, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, 8);
}

void CBaseServer::HandleReady(CNetMachine* pClient)
{
	if (pClient->IsJoined())
		return;
	pClient->SetJoined(true);
	pClient->SetObjectStreamingEnabled(true);
	SetPeerStage(pClient->GetPeer(), CPeerAdmission::STAGE_JOINED);

	// The client descriptions of the resources announced to clients.
	Strong<Packet> pResources = Strong<Packet>::Adopt(new Packet(PACKET_RESOURCES));
	static_cast<CServerResourceMgr*>(m_pResourceMgr.get())->WriteAnnouncedResources(pResources);
	pClient->SendPacket(pResources, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, 9);

	OnPlayerJoined(pClient);
	{
		CArgumentArray arguments(1);
		arguments.AddObject(pClient);
		m_pOnPlayerJoined->Trigger(arguments);
	}
	pClient->SendPlayer();

	Strong<Packet> pJoined = Strong<Packet>::Adopt(new Packet(PACKET_JOINED));
	pClient->SendPacket(pJoined, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, 0);
}

void CBaseServer::HandleLeave(void* pPeer, Stream* pStream)
{
	uint32_t reason = DISCONNECT_LEFT;
	if (!CBinaryReader(pStream).ReadUInt32(&reason))
		reason = DISCONNECT_LEFT;
	OnPlayerDisconnect(pPeer, reason);
	DisconnectPeer(pPeer, reason);
}

void CBaseServer::OnPlayerDisconnect(void* pPeer, uint32_t reason)
{
	// A peer that never had a client (refused, or still connecting) leaves nothing behind.
	// Every reason removes a client, 12 (name in use) too: a client that leaves
	// with it would otherwise keep its slot, and the reused peer would speak for it.
	// A peer that goes while its password is checked leaves nothing waiting.
	m_JoinChecks.Drop(pPeer);
	Strong<CNetMachine> pClient = GetMachineFromPeer(pPeer);
	if (!pClient)
		return;

	{
		CArgumentArray arguments(2);
		arguments.AddObject(pClient);
		arguments.AddNumber((int)reason);
		m_pOnPlayerQuit->Trigger(arguments);
	}

	int32_t iSlot = pClient->GetIndex();
	// What the client went over its limits by, since its last summary, is said before it goes.
	if (iSlot >= 0)
		m_RateLimits.SummariseSlot((size_t)iSlot, [&](size_t slot, const uint32_t* counts) { ReportLimits(pClient, slot, counts); });
	// Syncers given up, per-client state reset, transient objects nobody has destroyed.
	if (m_pManager && iSlot >= 0)
		m_pManager->OnMachineLeft(pClient);

	if (CNetObject* pPlayer = pClient->GetPlayer())
	{
		Strong<CNetObject> pHold(pPlayer);
		if (m_pManager)
			m_pManager->DestroyObject(pPlayer, false, true);
		pClient->SetPlayer(nullptr);
	}

	if (m_ClientCount > 0)
		m_ClientCount--;
	// The listing is told of the leave here.
	m_pMasterlist->SendLeft(iSlot);

	pClient->SetIndex(-1);
	pClient->ClearPeer();
	if (GetMachines() && iSlot >= 0)
		GetMachines()->SetMachine((size_t)iSlot, nullptr);

	Strong<Packet> pRemoved = Strong<Packet>::Adopt(new Packet(PACKET_MACHINE_REMOVED));
	{
		CBinaryWriter writer(pRemoved);
		writer.WriteUInt16(1);
		writer.WriteUInt32((uint32_t)iSlot);
	}
	SendToClients(pRemoved, 8);
}

bool CBaseServer::CreateConsoleClient()
{
	if (!GetMachines())
		return false;
	CNetMachine* pMachine = NewMachine();
	if (!pMachine)
		return false;
	Strong<CNetMachine> pConsole = Strong<CNetMachine>::Adopt(pMachine);
	pConsole->SetGameName(m_Settings.m_strGame);
	pConsole->SetGameId(m_Settings.m_uiGameId);
	pConsole->SetIndex(CNetMachine::CONSOLE_INDEX);
	pConsole->SetAdministrator(true);
	pConsole->SetConsole(true);
	pConsole->SetName("Console");
	m_pConsoleClient = pConsole;
	GetMachines()->SetMachine(CNetMachine::CONSOLE_INDEX, pConsole);
	return true;
}

// Chat, commands, network events and keys from clients

namespace
{
	// Longest chat text, command and parameter text a client may send.
	enum { MAX_CLIENT_TEXT = 4096 };

	// A u32 length (within the limits) and that many bytes; the length is
	// checked against the limit and the bytes left before anything is allocated.
	bool ReadLengthAndText(CBinaryReader& reader, uint32_t minimum, TString& text)
	{
		uint32_t length = 0;
		if (!reader.ReadUInt32(&length) || length < minimum || length > MAX_CLIENT_TEXT)
			return false;
		Stream* pStream = reader.GetStream();
		size_t total = pStream->GetLength();
		size_t position = pStream->Tell();
		if (position > total || length > total - position)
			return false;
		text.resize(length);
		return length == 0 || reader.Read(&text[0], length);
	}

	// Chat and command text is a line a player typed. It is taken with its
	// control characters made visible, so that scripts, the console, the log and
	// the other players all get that one harmless line: no line break to forge
	// a log line with, no escape sequence for a terminal to obey. An escape is
	// longer than the byte it shows, so the text is cut back to `max` bytes
	// (before an escape that would not fit whole): a line of control bytes costs
	// the other players no more than any other line of its length.
	TString AsOneLine(const TString& text, size_t max)
	{
		if (text.size() <= max && !StringManager::NeedsEscaping(text.data(), text.size()))
			return text;
		return StringManager::EscapeControlCharacters(text, StringManager::LINE_BREAKS_ESCAPED, max);
	}
}

CNetworkHandlers* CBaseServer::GetNetworkHandlers() const
{
	CNetGameResourceMgr* pManager = dynamic_cast<CNetGameResourceMgr*>(m_pResourceMgr.get());
	return pManager ? pManager->GetNetworkHandlers() : nullptr;
}

void CBaseServer::HandleChat(CNetMachine* pClient, Stream* pStream)
{
	CBinaryReader reader(pStream);
	TString strText;
	if (!ReadLengthAndText(reader, 1, strText) || strText[0] == '\0')
		return;
	strText = AsOneLine(strText, MAX_CLIENT_TEXT);
	UserChat(pClient, strText.data(), strText.size());
}

void CBaseServer::HandleCommand(CNetMachine* pClient, Stream* pStream)
{
	CBinaryReader reader(pStream);
	TString strCommand, strParameters;
	if (!ReadLengthAndText(reader, 1, strCommand) || !ReadLengthAndText(reader, 0, strParameters))
		return;
	// Only parameters shorter than a command line run (measured as they came).
	bool bRunnable = strParameters.size() < CCommandHandlers::MAX_LINE;
	// The line's end is not part of its parameters.
	while (!strParameters.empty() && (strParameters.back() == '\r' || strParameters.back() == '\n'))
		strParameters.pop_back();
	// The command runs with what of its parameters fits on a command line.
	TString strRunParameters = bRunnable ? AsOneLine(strParameters, CCommandHandlers::MAX_LINE - 1) : TString();
	strCommand = AsOneLine(strCommand, MAX_CLIENT_TEXT);
	strParameters = AsOneLine(strParameters, MAX_CLIENT_TEXT);
	// The client may go while the handlers run (a script may kick it).
	Strong<CNetMachine> pHold(pClient);
	CArgumentArray arguments(3);
	arguments.AddObject(pClient);
	arguments.AddString(strCommand.data(), strCommand.size());
	arguments.AddString(strParameters.data(), strParameters.size());
	bool bPrevented = false;
	m_pOnPlayerCommand->Trigger(arguments, bPrevented);
	if (bPrevented || !bRunnable)
		return;
	GetCommandHandlers()->Trigger(strCommand.c_str(), strRunParameters.c_str(), pClient, pClient && pClient->IsAdministrator());
}

void CBaseServer::HandleKey(CNetMachine* pClient, Stream* pStream)
{
	CBinaryReader reader(pStream);
	uint8_t ucState = 0;
	CKeyEvent event;
	if (!reader.ReadUInt8(&ucState) || !reader.ReadUInt32(&event.m_uiScanCode) || !reader.ReadUInt32(&event.m_uiKeyCode) ||
		!reader.ReadUInt16(&event.m_usModifiers) || !reader.ReadUInt32(&event.m_uiRepeatCount))
		return;
	event.m_bDown = (ucState & 1) != 0;
	if (CKeyBinds* pKeyBinds = m_pResourceMgr->GetKeyBinds())
		pKeyBinds->HandleKeyEvent(pClient, event);
}

namespace
{
	// The chat packet: u32 length, u32 colour, the text.
	Strong<Packet> NewChatPacket(const TChar* szText, size_t length, uint32_t colour)
	{
		Strong<Packet> pPacket = Strong<Packet>::Adopt(new Packet(PACKET_CHAT));
		CBinaryWriter writer(pPacket);
		writer.WriteUInt32((uint32_t)length);
		writer.WriteUInt32(colour);
		if (length)
			writer.Write(szText, length);
		return pPacket;
	}
}

void CBaseServer::SendChat(CNetMachine* pClient, const TChar* szText, size_t length, uint32_t colour)
{
	if (pClient && pClient->IsConsole())
		return;
	Strong<Packet> pPacket = NewChatPacket(szText, length, colour);
	if (pClient)
		pClient->SendPacket(pPacket, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, CHANNEL_CHAT);
	else
		SendToClients(pPacket, CHANNEL_CHAT);
}

void CBaseServer::SendChatExcept(CNetMachine* pExcluded, const TChar* szText, size_t length, uint32_t colour)
{
	SendToClients(NewChatPacket(szText, length, colour), CHANNEL_CHAT, pExcluded);
}

void CBaseServer::SetServerName(const TChar* szName, size_t length)
{
	m_Settings.m_strServerName = CutText(szName, length, CServerSettings::TEXT_LIMIT);
	// The server listing is told of the new name (its message 4) here.
	m_pMasterlist->SetName(m_Settings.m_strServerName.c_str(), m_Settings.m_strServerName.size());
	Strong<Packet> pPacket = Strong<Packet>::Adopt(new Packet(PACKET_SERVER_NAME));
	CBinaryWriter(pPacket).WriteString(m_Settings.m_strServerName);
	SendToClients(pPacket, 7);
}

void CBaseServer::SetGameModeText(const TChar* szGameMode, size_t length)
{
	m_Settings.m_strGameMode = CutText(szGameMode, length, CServerSettings::TEXT_LIMIT);
	// The server listing is told of the new game mode (its message 3) here.
	m_pMasterlist->SetGameMode(m_Settings.m_strGameMode.c_str(), m_Settings.m_strGameMode.size());
	SendGameMode(nullptr);
}
