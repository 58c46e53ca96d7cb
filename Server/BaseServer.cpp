#include <cstdio>
#include <cstring>
#include <unistd.h>
#include "Engine/TavrinContext.h"
#include "BaseServer.h"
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

	// "InputThread": reads standard input into the shared line queue until the
	// shutdown event is set. It touches nothing but the shared state it holds.
	class CInputThread : public Thread
	{
	public:
		explicit CInputThread(CConsoleInput* pInput) : Thread("InputThread"), m_pInput(pInput) {}

		int Main() override
		{
			// fgets reads at most 255 characters; a longer line arrives in pieces.
			// A line too long to be a command is dropped whole: its pieces are not
			// run as commands of their own.
			TChar szLine[256];
			bool bDiscarding = false;
			while (!m_pInput->m_ShutdownEvent.IsSignalled())
			{
				if (fgets(szLine, sizeof(szLine), stdin))
				{
					size_t length = strlen(szLine);
					bool bComplete = length > 0 && szLine[length - 1] == '\n';
					bool bTooLong = !bComplete && length == sizeof(szLine) - 1;
					if (bDiscarding || bTooLong)
						bDiscarding = !bComplete;
					else
					{
						TChar* pCopy = static_cast<TChar*>(malloc(length + 1));
						if (pCopy)
						{
							memcpy(pCopy, szLine, length + 1);
							m_pInput->m_Lines.Push(pCopy);
						}
					}
				}
				usleep(50000);
			}
			return 0;
		}

	private:
		Strong<CConsoleInput> m_pInput;
	};
}

CConsoleInput::CConsoleInput()
	: m_ShutdownEvent(false), m_Lines(&CBaseServer::FinaliseInputEvent)
{
}

CBaseServer::CBaseServer(Context* pContext)
	: m_pContext(pContext), m_bQuit(false), m_uiProtocolVersion(SERVER_PROTOCOL_VERSION), m_ClientCount(0),
	  m_pConsoleInput(Strong<CConsoleInput>::Adopt(new CConsoleInput()))
{
	// Built here in this order once their subsystems exist: the transport and
	// its shim, the resource manager (which will own the command table, the
	// event registry and the scripting root), the remote-console server, the
	// listing announcer, the HTTP client manager, the ban list, the LAN query
	// handler with its snapshot and the resource HTTP server.

	m_Settings.SetRule("Version", SERVER_VERSION_TEXT);

	// The server's event types are registered here with the event registry.

	m_CommandHandlers.SetServerSide(true);
	m_CommandHandlers.AddCommandHandler(new CSayCommandHandler(this), "say");
	m_CommandHandlers.AddCommandHandler(new CExitCommandHandler(this), "quit");
	m_CommandHandlers.AddCommandHandler(new CExitCommandHandler(this), "exit");
	// The resource commands (start, stop, stopall, restart, refresh) and
	// dumpdoc are registered here with the resource manager.
	m_CommandHandlers.AddUnhandledCmdProc(new CUnhandledCommandHandler2(this));

	// The server's script functions and the three script VMs (Lua,
	// JavaScript, Squirrel) are created here.

	RegisterConfig();
}

CBaseServer::~CBaseServer()
{
	m_pConsoleInput->m_Lines.Clear();
	// The listing connection and the remote console are stopped, every resource
	// is stopped and released, and the resource HTTP server is stopped here.
	for (int i = CNetMachine::MAX_MACHINES - 1; i >= 0; i--)
		m_rgpMachines[i] = nullptr;
	m_pConsoleClient = nullptr;
	// The transport is destroyed last.
}

CNetMachine* CBaseServer::NewMachine()
{
	return new CNetMachine();
}

bool CBaseServer::ParseConfig(const CServerConfiguration& config)
{
	if (!m_Settings.ParseBasics(config))
		return false;
	// Native modules are loaded, every script VM defines the reflected classes
	// and the resource folder is scanned here.
	m_Settings.ParseLists(config);
	return true;
}

void CBaseServer::RegisterConfig()
{
	m_Settings.RegisterConfig(m_Config);
}

void CBaseServer::OnProcess(const FrameTimeInfo* pFrameInfo)
{
	// OnProcess is triggered here with the frame delta once events exist.
	(void)pFrameInfo;
}

void CBaseServer::RequestQuit()
{
	m_bQuit = true;
	m_pConsoleInput->m_ShutdownEvent.Signal();
}

bool CBaseServer::IsShutdownRequested()
{
	return m_bQuit || m_pConsoleInput->m_ShutdownEvent.IsSignalled();
}

bool CBaseServer::Pass()
{
	{
		CLockable::CLock lock(&m_Lock);

		// A SIGINT recorded by the signal handler becomes the shutdown event here.
		PollInterrupt(&m_pConsoleInput->m_ShutdownEvent);

		m_TimeManager.Process();
		FrameTimeInfo frameInfo = m_TimeManager.GetFrameTimeInfo();

		// The latent-event queue and the script timers run here, the HTTP client
		// requests are pumped and the remote console is serviced.

		if (m_bQuit || m_pConsoleInput->m_ShutdownEvent.IsSignalled())
			return false;

		// The transport is serviced, the listing announcer steps, networked
		// objects are streamed for every joined client, interval sync is sent and
		// syncers are given to objects that want one here.

		OnProcess(&frameInfo);

		// The LAN query snapshot is refreshed here.
	}

	RunConsoleLines();
	usleep(5000);
	return true;
}

void CBaseServer::MainLoop()
{
	while (Pass())
	{
	}
}

void CBaseServer::RunConsoleLines()
{
	CPumpedEventLoop& lines = m_pConsoleInput->m_Lines;
	while (size_t count = lines.Count())
	{
		for (size_t i = 0; i < count; i++)
		{
			const TChar* szLine = static_cast<const TChar*>(lines.GetEvent(i));
			size_t length = szLine ? strlen(szLine) : 0;
			if (length == 0 || length >= CCommandHandlers::MAX_LINE)
				continue;
			m_CommandHandlers.ConsoleCommandOnly(szLine, m_pConsoleClient, true);
		}
		lines.ReleaseEvents();
	}
}

bool CBaseServer::QueueConsoleLine(const TChar* szLine)
{
	if (!szLine)
		return false;
	size_t length = strlen(szLine);
	TChar* pCopy = static_cast<TChar*>(malloc(length + 1));
	if (!pCopy)
		return false;
	memcpy(pCopy, szLine, length + 1);
	return m_pConsoleInput->m_Lines.Push(pCopy);
}

void CBaseServer::FinaliseInputEvent(void* pLine)
{
	free(pLine);
}

bool CBaseServer::StartInputThread()
{
	if (m_pInputThread)
		return true;
	Strong<Thread> pThread = Strong<Thread>::Adopt(new CInputThread(m_pConsoleInput));
	if (!pThread->Start())
		return false;
	m_pInputThread = pThread;
	return true;
}

void CBaseServer::ReleaseInputThread()
{
	// The thread is not joined: it may be blocked reading. It holds its own
	// reference to what it shares with the server and ends at its next check of
	// the shutdown event.
	m_pInputThread = nullptr;
}

bool CBaseServer::ConsoleCommand(const TChar* szLine, CBaseObject* pClient, bool bIsConsole)
{
	return m_CommandHandlers.ConsoleCommand(szLine, pClient, bIsConsole);
}

void CBaseServer::UserChat(CNetMachine* pClient, const TChar* szText, size_t length)
{
	if (!pClient)
		return;
	// OnPlayerChat is triggered here (a handler may prevent the chat) once events exist.
	TString strLine = pClient->GetName() + ": " + TString(szText, length);
	Context::Log("%s", strLine.c_str());
	// The line is sent to every client as chat message 6 with colour 1 here.
}

bool CBaseServer::CreateConsoleClient()
{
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
	m_rgpMachines[CNetMachine::CONSOLE_INDEX] = pConsole;
	return true;
}
