// The server core's construction and tear-down, the services it starts and
// the configuration it reads.
#include <memory>
#include "Engine/TavrinContext.h"
#include "Scripting/ModuleLoader.h"
#include "Multiplayer/NetObject.h"
#include "Multiplayer/NetworkEvents.h"
#include "LuaScripting/LuaScripting.h"
#include "JSScripting/JSScripting.h"
#include "SquirrelScripting/SqScripting.h"
#include "BaseServer.h"
#include "ServerResourceMgr.h"
#include "ServerAPI.h"
#include "Version.h"

using namespace Tavrin3D;

CBaseServer::CBaseServer(Context* pContext, ServerServicesMaker pfnMakeServices)
	: m_pContext(pContext), m_bQuit(false), m_uiProtocolVersion(SERVER_PROTOCOL_VERSION), m_ClientCount(0),
	  m_LastExpired(0), m_LastEvicted(0), m_LastENetFailures(0), m_fNextAdmissionSummary(0.0),
	  m_JoinChecks("JoinPasswords"), m_MemoryReport(CMemoryReport::FromEnvironment()),
	  m_PassReport(CPassReport::FromEnvironment()), m_pResourceMgr(new CServerResourceMgr(pContext, this)),
	  m_ModuleRegistrations(m_pModules)
{
	// The transport and its shim are built first (the base class), then the
	// resource manager with the scripting root, the event registry and the
	// command table. Built here in this order once their subsystems exist: the
	// resource HTTP server, the HTTP client manager and the services (the LAN
	// query handler with its snapshot, the remote-console server and the listing
	// announcer).
	m_pResourceMgr->SetServerSide(true);
	m_pHttpServer.reset(new CHttpServer(pContext, &m_pResourceMgr->GetPublishedFiles()));
	m_pHTTPMgr.reset(new CHTTPMgr(pContext));
	CCommandHandlers* pCommands = m_pResourceMgr->GetCommandHandlers();
	pCommands->SetServerSide(true);
	m_pServices = pfnMakeServices(this, pContext, pCommands);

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

	// The resource commands (start, stop, stopall, restart, refresh) come with the resource manager.
	AddServerCommands(pCommands);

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
	ShutdownStep([&] { m_pServices->StopListing(); });
	ShutdownStep([&] { m_pServices->StopRemoteConsole(); });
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
		m_pManager->SetBulkRate(CNetObjectMgr::BULK_BYTES_PER_SECOND);
	}
}

CNetMachine* CBaseServer::GetMachineFromPeer(tPeerHandle peer) const
{
	return GetMachines() && peer ? GetMachines()->GetMachineFromPeer(peer) : nullptr;
}

bool CBaseServer::StartRCon()
{
	return m_pServices->StartRemoteConsole(m_Settings.m_RConPassword, m_Settings.m_usRConPort, m_pHttpServer.get());
}

bool CBaseServer::StartMasterlist()
{
	return m_pServices->StartListing();
}

bool CBaseServer::StartNetwork()
{
	const TChar* szBindIP = m_Settings.m_strBindIP.c_str();
	// A network thread answers LAN queries from its start on, before the main
	// loop's first pass: they get the configured name, mode and rules.
	{
		CLockable::CLock lock(&m_Lock);
		m_pServices->RefreshQuerySnapshot(this);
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

void CBaseServer::SendToClients(Packet* pPacket, uint8_t channel, CNetMachine* pExcept)
{
	if (CNetMachines* pMachines = GetMachines())
		pMachines->SendToClients(pPacket, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, channel, pExcept);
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

CNetworkHandlers* CBaseServer::GetNetworkHandlers() const
{
	CNetGameResourceMgr* pManager = dynamic_cast<CNetGameResourceMgr*>(m_pResourceMgr.get());
	return pManager ? pManager->GetNetworkHandlers() : nullptr;
}
