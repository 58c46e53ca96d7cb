#pragma once
// The server core: owns the subsystems and the settings, and runs the main loop
// that drives everything on the main thread. Its work is kept by job:
// construction, services and configuration in BaseServer.cpp, the passes in
// MainLoop.cpp, connecting and leaving peers in ClientAdmission.cpp, the packets
// of connected clients in ClientPackets.cpp, chat, commands, keys and the
// game-mode text in ChatAndCommands.cpp, and the console's input in ConsoleInput.
#include "Engine/TavrinThreading.h"
#include "Engine/TavrinTime.h"
#include "Engine/TavrinConfig.h"
#include <memory>
#include <unordered_map>
#include <deque>
#include <vector>
#include "Multiplayer/NetMachine.h"
#include "Multiplayer/NetObjectMgr.h"
#include "Multiplayer/PacketsToClient.h"
#include "Multiplayer/PacketsToServer.h"
#include "Network/NetCompatibilityShim.h"
#include "Network/HttpServer.h"
#include "Network/HttpClient.h"
#include "Scripting/Commands.h"
#include "Scripting/Events.h"
#include "Scripting/ResourceMgr.h"
#include "BanList.h"
#include "ClientRateLimits.h"
#include "ConsoleInput.h"
#include "MemoryReport.h"
#include "PassReport.h"
#include "PasswordWaits.h"
#include "ServerConfiguration.h"
#include "ServerServices.h"
#include "ServerView.h"

namespace Tavrin3D { class Context; class CNetworkHandlers; }
namespace Tavrin3D { class CModuleLoader; }

// Reason codes of a refused or ended connection.
enum eDisconnectReason
{
	DISCONNECT_SERVER_FULL = 1,
	DISCONNECT_UNSUPPORTED_CLIENT = 2,
	DISCONNECT_WRONG_GAME = 3,
	DISCONNECT_WRONG_PASSWORD = 4,
	DISCONNECT_LEFT = 6,
	DISCONNECT_BANNED = 7,
	DISCONNECT_BAD_ADDRESS = 8,
	DISCONNECT_INVALID_NAME = 9,
	DISCONNECT_NAME_IN_USE = 12,
	DISCONNECT_CRC_CHECK_FAILED = 14,
};

// The packets the core reads and writes by name. Chat, sync and network
// events flow both ways under one id; the names here are those of the
// packets to the server, which the core reads.
using Tavrin3D::ToServer::PACKET_CONNECT;
using Tavrin3D::ToServer::PACKET_READY;
using Tavrin3D::ToServer::PACKET_SYNC;
using Tavrin3D::ToServer::PACKET_CHAT;
using Tavrin3D::ToServer::PACKET_COMMAND;
using Tavrin3D::ToServer::PACKET_NETWORK_EVENT;
using Tavrin3D::ToServer::PACKET_OBJECTS_DROPPED;
using Tavrin3D::ToServer::PACKET_LEAVE;
using Tavrin3D::ToServer::PACKET_KEY;
using Tavrin3D::ToServer::PACKET_SYNCER_REQUEST;
using Tavrin3D::ToServer::PACKET_OBJECT_STREAMING;
using Tavrin3D::ToClient::PACKET_ACCEPT;
using Tavrin3D::ToClient::PACKET_RESOURCES;
using Tavrin3D::ToClient::PACKET_JOINED;
using Tavrin3D::ToClient::PACKET_GAMEMODE;
using Tavrin3D::ToClient::PACKET_MACHINE_LIST;
using Tavrin3D::ToClient::PACKET_MACHINE_ADDED;
using Tavrin3D::ToClient::PACKET_MACHINE_REMOVED;
using Tavrin3D::ToClient::PACKET_SERVER_NAME;
using Tavrin3D::ToClient::PACKET_SERVER_VARIABLES;

// Transport channels of the chat messages and the network events.
enum eServerChannel
{
	CHANNEL_CHAT = 3,
	CHANNEL_NETWORK_EVENTS = 5,
};

class CBaseServer : public Tavrin3D::CNetCompatibilityShim, public IServerView
{
public:
	// The services are made by the maker the game server hands over.
	CBaseServer(Tavrin3D::Context* pContext, ServerServicesMaker pfnMakeServices);
	virtual ~CBaseServer();
	CBaseServer(const CBaseServer&) = delete;
	CBaseServer& operator=(const CBaseServer&) = delete;

	// Transport events.
	void ProcessPacket(const Tavrin3D::tPeerInfo& peer, uint32_t id, Tavrin3D::Stream* pStream) override;
	// LAN query datagrams (FF FF ...), handed to the LAN query handler.
	bool ReceiveDatagram(Tavrin3D::CNetSocket* pSocket) override;
	bool OnPlayerConnect(Tavrin3D::tPeerHandle peer) override;
	void OnPlayerDisconnect(Tavrin3D::tPeerHandle peer, uint32_t reason) override;

	virtual Tavrin3D::CNetMachine* NewMachine();
	// The peer's address as text (no port); false when it cannot be written.
	virtual bool GetPeerAddressText(Tavrin3D::tPeerHandle peer, TChar* pBuffer, size_t size) { return GetPeerIP(peer, pBuffer, size); }
	virtual bool ParseConfig(const CServerConfiguration& config);
	virtual void RegisterConfig();
	virtual void OnProcess(const Tavrin3D::FrameTimeInfo* pFrameInfo);
	// Creates the objects a joined client needs and deletes those too far away.
	virtual void ManageElements(Tavrin3D::CNetMachine* pClient);
	// The replication step of a pass: streaming for every joined client, sync
	// by the configured method, then the syncer search.
	void ReplicateWorld();
	// The game layer's join steps; nothing in the base server.
	virtual void OnPlayerJoin(Tavrin3D::CNetMachine* pClient) {}
	virtual void OnPlayerJoined(Tavrin3D::CNetMachine* pClient) {}

	// Runs passes until quit is asked for or the shutdown event is set.
	void MainLoop();
	// One pass of the main loop; false once the loop must end. It ends by
	// waiting for network input, at most GetPassWait().
	bool Pass();
	// The longest wait between two passes while anything is connected or
	// queued: the timers, the console lines and the work other threads queue
	// are looked at no later than this.
	static constexpr uint32_t PASS_WAIT_MS = 5;
	// The longest wait of an idle server (nothing connected, nothing queued,
	// no handler of OnProcess). It stays below the frame timer's clamp, so no
	// time is lost to the world clock or the timers.
	static constexpr uint32_t IDLE_WAIT_MS = 50;
	// How long the pass about to end may wait for input: PASS_WAIT_MS, or on
	// an idle server until the next script timer is due, within IDLE_WAIT_MS.
	uint32_t GetPassWait();

	// Ends the main loop at its next pass (quit, exit, server.shutdown).
	void RequestQuit();
	bool IsShutdownRequested();

	// The console input thread and the lines it read, run by the main loop.
	CConsoleInput& GetConsoleInput() { return m_ConsoleInput; }

	// Runs one line of commandline.txt, the remote console or a script: a
	// leading "/" names a command, anything else is said.
	bool ConsoleCommand(const TChar* szLine, Tavrin3D::CBaseObject* pClient, bool bIsConsole);

	// Chats as a client: the line "name: text" is logged and sent to every client.
	void UserChat(Tavrin3D::CNetMachine* pClient, const TChar* szText, size_t length);
	// Chat message 6 to one client (never the console), or to every client when none is given.
	void SendChat(Tavrin3D::CNetMachine* pClient, const TChar* szText, size_t length, uint32_t colour);
	// Chat message 6 to every client but one.
	void SendChatExcept(Tavrin3D::CNetMachine* pExcluded, const TChar* szText, size_t length, uint32_t colour);
	// The name and the game mode (cut to 63 characters), told to every client.
	void SetServerName(const TChar* szName, size_t length);
	void SetGameModeText(const TChar* szGameMode, size_t length);

	// Creates the console client in slot 255.
	bool CreateConsoleClient();
	Tavrin3D::CNetMachine* GetConsoleClient() const final { return m_pConsoleClient; }

	// The element manager (owned) and through it the machine table: 256 slots,
	// the console in slot 255.
	void SetManager(Tavrin3D::CNetObjectMgr* pManager);
	Tavrin3D::CNetObjectMgr* GetManager() const { return m_pManager.get(); }
	Tavrin3D::CNetMachines* GetMachines() const final { return m_pManager ? m_pManager->GetNetMachines() : nullptr; }
	Tavrin3D::CNetMachine* GetMachine(size_t index) const { return GetMachines() ? GetMachines()->GetMachine(index) : nullptr; }
	Tavrin3D::CNetMachine* GetMachineFromPeer(Tavrin3D::tPeerHandle peer) const;

	// Opens the game port on the bind address; false when that fails.
	bool StartNetwork();

	// Sends to every admitted client (the console and peers not admitted are
	// skipped), reliable at low priority.
	void SendToClients(Tavrin3D::Packet* pPacket, uint8_t channel, Tavrin3D::CNetMachine* pExcept = nullptr);
	// Packet 17 to one client, or to every client when none is given.
	void SendGameMode(Tavrin3D::CNetMachine* pClient);
	CBanList& GetBanList() { return m_BanList; }
	// What each client may make the server do for everyone, per second.
	CClientRateLimits& GetRateLimits() { return m_RateLimits; }

	CServerSettings& GetSettings() { return m_Settings; }
	const CServerSettings& GetSettings() const final { return m_Settings; }
	Tavrin3D::CCommandHandlers* GetCommandHandlers() { return m_pResourceMgr->GetCommandHandlers(); }
	Tavrin3D::CResourceMgr* GetResourceMgr() const { return m_pResourceMgr.get(); }
	// The services around the game port (remote console, listing, LAN query).
	IServerServices* GetServices() const { return m_pServices.get(); }
	// Listens for remote consoles on `rconport` with `rconpassword`; false when the port cannot be bound.
	bool StartRCon();
	// Starts a connection attempt to the server listing.
	bool StartMasterlist();
	// The resource HTTP file server (started by the start-up when enabled).
	Tavrin3D::CHttpServer* GetHttpServer() const { return m_pHttpServer.get(); }
	// The scripts' outgoing HTTP requests (httpGet), pumped by the main loop.
	Tavrin3D::CHTTPMgr* GetHTTPMgr() const { return m_pHTTPMgr.get(); }
	// The handlers of network events from clients (owned by the resource manager).
	Tavrin3D::CNetworkHandlers* GetNetworkHandlers() const;
	// The script namespace `server`; the game layer adds its members to it.
	Tavrin3D::ReflectedNamespace* GetServerNamespace() const { return m_pServerNamespace; }

	// Starts the resources the configuration lists, in order, with their log lines.
	void StartConfiguredResources();
	// Triggers OnServerStart.
	void ServerStarted();
	Tavrin3D::CConfig* GetConfig() { return &m_Config; }
	Tavrin3D::CLockable* GetLock() { return &m_Lock; }
	Tavrin3D::TimeManager& GetTimeManager() { return m_TimeManager; }
	Tavrin3D::Signalable* GetShutdownEvent() { return m_ConsoleInput.GetShutdownEvent(); }

	// Goes on with the admissions whose join password has been checked since
	// the last call (once per pass, after the transport).
	void FinishPasswordChecks();
	// Runs the join steps waiting in line (once per pass, after the password
	// checks), as many as JOIN_TIME_PER_PASS_MS allows and at least one.
	void RunJoinLine();
	// Join steps that wait for a pass to run them.
	size_t GetJoinLineLength() const { return m_JoinLine.size(); }
	// The two costly steps of a join (a new client, told of everyone and
	// everyone told of it; a joined client's player and world) wait in line
	// and each pass runs a few: a wave of players joining at once is spread
	// over passes, and the players in game keep their pace.
	static constexpr uint32_t JOIN_TIME_PER_PASS_MS = 3;
	// Connecting peers whose join password is being checked.
	size_t GetPasswordChecksPending() const { return m_JoinChecks.GetCount(); }

	uint32_t GetProtocolVersion() const final { return m_uiProtocolVersion; }
	void SetProtocolVersion(uint32_t version) { m_uiProtocolVersion = version; }
	size_t GetClientCount() const final { return m_ClientCount; }

protected:
	// The server's own console commands: say, quit, exit, dumpdoc, and the
	// answer to a line naming no command.
	void AddServerCommands(Tavrin3D::CCommandHandlers* pCommands);
	// Runs the lines the input thread queued (outside the server lock).
	void RunConsoleLines();

	// A packet of an admitted client, once the game layer has let it through
	// (rate limits included): the engine packets.
	void ProcessClientPacket(Tavrin3D::CNetMachine* pClient, const Tavrin3D::tPeerInfo& peer, uint32_t id, Tavrin3D::Stream* pStream);
	// Whether the client may make the server do this packet's work now: chat,
	// commands, keys, network events, sync and the game's reports count against
	// the client's limits. False: the packet is dropped (and counted).
	bool IsWithinLimits(Tavrin3D::CNetMachine* pClient, uint32_t id);
	// Once per interval: a line for each client that went over its limits,
	// and one for peers the game port let go before they joined.
	void SummariseLimits();
	// The line naming a client that went over its limits, with its counts.
	void ReportLimits(Tavrin3D::CNetMachine* pClient, size_t slot, const uint32_t* counts);
	// The peer's connection has reached the stage of admission.
	void SetPeerStage(Tavrin3D::tPeerHandle peer, Tavrin3D::CPeerAdmission::eStage stage);

	void HandleConnect(Tavrin3D::tPeerHandle peer, Tavrin3D::Stream* pStream);
	// Admission after the password: the name and game fields left in the
	// connect packet, the free room, and the client's creation.
	void FinishConnect(Tavrin3D::tPeerHandle peer, const TChar* szAddress, Tavrin3D::CBinaryReader& reader);
	void HandleReady(Tavrin3D::CNetMachine* pClient);
	void HandleLeave(Tavrin3D::tPeerHandle peer, Tavrin3D::Stream* pStream);
	void HandleChat(Tavrin3D::CNetMachine* pClient, Tavrin3D::Stream* pStream);
	void HandleCommand(Tavrin3D::CNetMachine* pClient, Tavrin3D::Stream* pStream);
	void HandleKey(Tavrin3D::CNetMachine* pClient, Tavrin3D::Stream* pStream);
	// Logs the refusal (when it has a line) and ends the connection.
	void Refuse(Tavrin3D::tPeerHandle peer, eDisconnectReason reason, const TChar* szFormat, const TChar* szText, int iNumber = 0);
	bool IsNameInUse(const TString& name) const;

	Tavrin3D::Context* m_pContext;
	Tavrin3D::CLockable m_Lock;
	bool m_bQuit;
	uint32_t m_uiProtocolVersion;
	size_t m_ClientCount;

	// The server's event types, in creation order.
	Tavrin3D::EventHandlers::CEventType* m_pOnPlayerConnect;
	Tavrin3D::EventHandlers::CEventType* m_pOnPlayerJoin;
	Tavrin3D::EventHandlers::CEventType* m_pOnPlayerJoined;
	Tavrin3D::EventHandlers::CEventType* m_pOnPlayerQuit;
	Tavrin3D::EventHandlers::CEventType* m_pOnPlayerChat;
	Tavrin3D::EventHandlers::CEventType* m_pOnPlayerCommand;
	Tavrin3D::EventHandlers::CEventType* m_pOnProcess;
	Tavrin3D::EventHandlers::CEventType* m_pOnServerStart;
	Tavrin3D::ReflectedNamespace* m_pServerNamespace;
	CConsoleInput m_ConsoleInput;
	CBanList m_BanList;
	CClientRateLimits m_RateLimits;
	// What the last summary of the game port's admission counted.
	size_t m_LastExpired;
	size_t m_LastEvicted;
	size_t m_LastENetFailures;
	double m_fNextAdmissionSummary;
	// Join passwords are checked off the main thread; meanwhile the peer's
	// connect waits with the rest of its packet.
	struct tPendingConnect
	{
		TString m_strAddress;
		std::vector<uint8_t> m_Rest;
	};
	CPasswordWaits<Tavrin3D::tPeerHandle, tPendingConnect> m_JoinChecks;
	// Admissions whose checks have passed up to the name (m_bReady false),
	// and joined clients' ready packets (m_bReady), in the order they came.
	struct tJoinStep
	{
		Tavrin3D::tPeerHandle m_Peer;
		bool m_bReady;
		tPendingConnect m_Connect;
	};
	std::deque<tJoinStep> m_JoinLine;
	bool IsInJoinLine(Tavrin3D::tPeerHandle peer, bool bReady) const;
	void DropFromJoinLine(Tavrin3D::tPeerHandle peer);
	// The operator's memory report, as the environment asks for it.
	CMemoryReport m_MemoryReport;
	CPassReport m_PassReport;
	Tavrin3D::TimeManager m_TimeManager;
	CServerSettings m_Settings;
	std::unique_ptr<Tavrin3D::CHttpServer> m_pHttpServer;
	std::unique_ptr<IServerServices> m_pServices;
	Tavrin3D::CConfig m_Config;

	// From here on, members go in the reverse of their order (the last first),
	// once the destructor has stopped the services.
	// The native modules named by the configuration, in load order: their
	// libraries close last, once nothing (natives, callables, object
	// destructors) can call into them.
	std::unique_ptr<Tavrin3D::CModuleLoader> m_pModules;
	// The scripting root, the event registry and the command table.
	std::unique_ptr<Tavrin3D::CResourceMgr> m_pResourceMgr;
	// The modules unregister while the registry and the script VMs exist.
	class CModuleRegistrations
	{
	public:
		explicit CModuleRegistrations(const std::unique_ptr<Tavrin3D::CModuleLoader>& pModules) : m_pModules(pModules) {}
		~CModuleRegistrations();

	private:
		const std::unique_ptr<Tavrin3D::CModuleLoader>& m_pModules;
	};
	CModuleRegistrations m_ModuleRegistrations;
	// Pending HTTP requests go without callbacks, while the script VMs their
	// callbacks belong to still exist.
	std::unique_ptr<Tavrin3D::CHTTPMgr> m_pHTTPMgr;
	Tavrin3D::Strong<Tavrin3D::CNetMachine> m_pConsoleClient;
	// The element manager goes first, with every networked object and the
	// machine slots (released from 255 down to 0).
	std::unique_ptr<Tavrin3D::CNetObjectMgr> m_pManager;
};
