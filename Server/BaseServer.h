#pragma once
// The server core: owns the subsystems and the settings, and runs the main loop
// that drives everything on the main thread.
#include "Engine/TavrinThreading.h"
#include "Engine/TavrinTime.h"
#include "Engine/TavrinConfig.h"
#include "Multiplayer/NetMachine.h"
#include "Scripting/Commands.h"
#include "ServerConfiguration.h"

namespace Tavrin3D { class Context; }

// What the server shares with its console input thread. The thread is let go
// (not joined) at shut-down while it may be blocked reading, so it holds a
// reference of its own: nothing it touches dies before it ends.
class CConsoleInput : public Tavrin3D::CRefCounted
{
public:
	CConsoleInput();

	// Set once by quit, exit, server.shutdown or SIGINT; stays set.
	Tavrin3D::Signalable m_ShutdownEvent;
	// Lines read from standard input, waiting for the main loop.
	Tavrin3D::CPumpedEventLoop m_Lines;
};

class CBaseServer
{
public:
	explicit CBaseServer(Tavrin3D::Context* pContext);
	virtual ~CBaseServer();
	CBaseServer(const CBaseServer&) = delete;
	CBaseServer& operator=(const CBaseServer&) = delete;

	virtual Tavrin3D::CNetMachine* NewMachine();
	virtual bool ParseConfig(const CServerConfiguration& config);
	virtual void RegisterConfig();
	virtual void OnProcess(const Tavrin3D::FrameTimeInfo* pFrameInfo);

	// Runs passes until quit is asked for or the shutdown event is set.
	void MainLoop();
	// One pass of the main loop; false once the loop must end.
	bool Pass();

	// Ends the main loop at its next pass (quit, exit, server.shutdown).
	void RequestQuit();
	bool IsShutdownRequested();

	// The console input thread "InputThread"; false when it could not start.
	bool StartInputThread();
	// Lets the input thread go without waiting for it.
	void ReleaseInputThread();
	// Queues one console line as the input thread does (copied).
	bool QueueConsoleLine(const TChar* szLine);
	static void FinaliseInputEvent(void* pLine);

	// Runs one line of commandline.txt, the remote console or a script: a
	// leading "/" names a command, anything else is said.
	bool ConsoleCommand(const TChar* szLine, Tavrin3D::CBaseObject* pClient, bool bIsConsole);

	// Chats as a client: the line "name: text" is logged and sent to every client.
	void UserChat(Tavrin3D::CNetMachine* pClient, const TChar* szText, size_t length);

	// Creates the console client in slot 255.
	bool CreateConsoleClient();
	Tavrin3D::CNetMachine* GetConsoleClient() const { return m_pConsoleClient; }

	// Machine table: 256 slots, the console in slot 255.
	Tavrin3D::CNetMachine* GetMachine(size_t index) const { return index < Tavrin3D::CNetMachine::MAX_MACHINES ? m_rgpMachines[index].Get() : nullptr; }

	CServerSettings& GetSettings() { return m_Settings; }
	Tavrin3D::CCommandHandlers* GetCommandHandlers() { return &m_CommandHandlers; }
	Tavrin3D::CConfig* GetConfig() { return &m_Config; }
	Tavrin3D::CLockable* GetLock() { return &m_Lock; }
	Tavrin3D::TimeManager& GetTimeManager() { return m_TimeManager; }
	Tavrin3D::Signalable* GetShutdownEvent() { return &m_pConsoleInput->m_ShutdownEvent; }

	uint32_t GetProtocolVersion() const { return m_uiProtocolVersion; }
	void SetProtocolVersion(uint32_t version) { m_uiProtocolVersion = version; }
	size_t GetClientCount() const { return m_ClientCount; }

protected:
	// Runs the lines the input thread queued (outside the server lock).
	void RunConsoleLines();

	Tavrin3D::Context* m_pContext;
	Tavrin3D::CLockable m_Lock;
	bool m_bQuit;
	uint32_t m_uiProtocolVersion;
	size_t m_ClientCount;

	Tavrin3D::CCommandHandlers m_CommandHandlers;
	Tavrin3D::Strong<CConsoleInput> m_pConsoleInput;
	Tavrin3D::Strong<Tavrin3D::Thread> m_pInputThread;
	Tavrin3D::Strong<Tavrin3D::CNetMachine> m_pConsoleClient;
	Tavrin3D::Strong<Tavrin3D::CNetMachine> m_rgpMachines[Tavrin3D::CNetMachine::MAX_MACHINES];
	Tavrin3D::TimeManager m_TimeManager;
	CServerSettings m_Settings;
	Tavrin3D::CConfig m_Config;
};
