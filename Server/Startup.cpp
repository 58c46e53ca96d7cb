#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <termios.h>
#include <unistd.h>
#include <memory>
#include <curl/curl.h>
#include <enet/enet.h>
#include "Engine/TavrinContext.h"
#include "Engine/TavrinFileSystem.h"
#include "Engine/TavrinHBF.h"
#include "Engine/TavrinDefines.h"
#include "BaseServer.h"
#include "CommandLine.h"
#include "Startup.h"
#include "GTAServer.h"
#include "GTAServerManager.h"
#include "Multiplayer/NetObjectAPI.h"
#include "ServerAPI.h"
#include "Version.h"

using Tavrin3D::Context;
using Tavrin3D::Strong;

namespace
{
	// Every connection to the HTTP and console ports holds a descriptor, and
	// a download a file besides; scripts, the HTTP client and the log need
	// theirs too. The soft limit is often far below what the system allows
	// the process: it takes all of that.
	void RaiseFileLimit()
	{
		rlimit limit;
		if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max)
			return;
		limit.rlim_cur = limit.rlim_max;
		setrlimit(RLIMIT_NOFILE, &limit);
	}

	// SIGHUP (the terminal closed, a log-rotation hook) leaves the server
	// running; SIGPIPE (whoever read standard output went away, a journal
	// restarted) makes that write fail instead of ending the process; SIGXFSZ
	// (a file grown past the size limit) makes that write fail too, which the
	// writer reports. Only SIGINT and SIGTERM stop the server.
	void IgnoreSignalsThatMustNotEndTheServer()
	{
		struct sigaction ignore = {};
		ignore.sa_handler = SIG_IGN;
		sigemptyset(&ignore.sa_mask);
		for (int iSignal : { SIGHUP, SIGPIPE, SIGXFSZ })
			sigaction(iSignal, &ignore, nullptr);
	}

	// Reads one key from the terminal without waiting for a line, then puts the
	// terminal back as it was.
	void WaitForKey()
	{
		struct termios saved;
		if (tcgetattr(STDIN_FILENO, &saved) < 0)
		{
			perror("tcsetattr()");
			return;
		}
		struct termios raw = saved;
		raw.c_lflag &= ~(ICANON | ECHO);
		raw.c_cc[VMIN] = 1;
		raw.c_cc[VTIME] = 0;
		if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) < 0)
			perror("tcsetattr ICANON");
		char key;
		if (read(STDIN_FILENO, &key, 1) < 0)
			perror("read()");
		if (tcsetattr(STDIN_FILENO, TCSADRAIN, &saved) < 0)
			perror("tcsetattr ~ICANON");
	}

	// The script constants of the server and the element-type masks (the
	// game's enumerations come with the game configuration).
	void DefineServerConstants(Tavrin3D::CDefineHandlers* pDefines)
	{
		Tavrin3D::DefineNetObjectConstants(pDefines);
		pDefines->Define("CHAT_TYPE_NONE", 0);
		pDefines->Define("CHAT_TYPE_CHAT", 1);
		pDefines->Define("CHAT_TYPE_INFO", 2);
		pDefines->Define("CHAT_TYPE_DEBUG", 3);
		pDefines->Define("SERVER_VERSION_MAJOR", SERVER_VERSION_MAJOR);
		pDefines->Define("SERVER_VERSION_MINOR", SERVER_VERSION_MINOR);
		pDefines->Define("SERVER_VERSION_PATCH", SERVER_VERSION_PATCH);
		pDefines->Define("GAME_UNKNOWN", 0);
		pDefines->Define("GAME_GTA_III", 1);
		pDefines->Define("GAME_GTA_VC", 2);
		pDefines->Define("GAME_GTA_SA", 3);
		pDefines->Define("GAME_GTA_IV", 5);
		pDefines->Define("GAME_BULLY", 7);
		pDefines->Define("GAME_MAFIA_ONE", 10);
		pDefines->Define("GAME_MAFIA_TWO", 11);
		pDefines->Define("GAME_MAFIA_THREE", 12);
		pDefines->Define("GAME_MAFIA_ONE_DE", 13);
		pDefines->Define("ELEMENT_ELEMENT", 0);
		pDefines->Define("ELEMENT_TRANSFORMABLE", (int)ELEMENT_TYPE_TRANSFORMABLE);
		pDefines->Define("ELEMENT_ENTITY", (int)ELEMENT_TYPE_ENTITY);
		pDefines->Define("ELEMENT_PHYSICAL", (int)ELEMENT_TYPE_PHYSICAL);
		pDefines->Define("ELEMENT_PED", (int)ELEMENT_TYPE_PED);
		pDefines->Define("ELEMENT_PLAYER", (int)ELEMENT_TYPE_PLAYER);
		pDefines->Define("ELEMENT_VEHICLE", (int)ELEMENT_TYPE_VEHICLE);
		pDefines->Define("ELEMENT_BLIP", (int)ELEMENT_TYPE_BLIP);
		pDefines->Define("ELEMENT_OBJECT", (int)ELEMENT_TYPE_OBJECT);
		pDefines->Define("ELEMENT_BUILDING", (int)ELEMENT_TYPE_BUILDING);
		pDefines->Define("ELEMENT_TRAIN", (int)ELEMENT_TYPE_TRAIN);
		pDefines->Define("ELEMENT_PICKUP", (int)ELEMENT_TYPE_PICKUP);
	}

	// Opens the configuration file for reading; null, with the line that names
	// the file and the reason logged, when it cannot be read.
	FILE* OpenConfigFile(const TString& strPath)
	{
		const TChar* szPath = strPath.c_str();
		FILE* pFile = fopen(szPath, "rb");
		int iError = pFile ? 0 : errno;
		struct stat st;
		if (pFile && fstat(fileno(pFile), &st) == 0 && S_ISDIR(st.st_mode))
		{
			fclose(pFile);
			pFile = nullptr;
			iError = EISDIR;
		}
		if (pFile)
			return pFile;
		if (iError == ENOENT)
			Context::LogError("I can't start because %s doesn't exist...", szPath);
		else
			Context::LogError("I can't start because %s cannot be read: %s", szPath, strerror(iError));
		return nullptr;
	}

	// Reads and applies the configuration file; false (with its line logged)
	// when the server cannot start on it.
	bool Configure(CBaseServer* pServer, const tStartupOptions& options)
	{
		FILE* pConfigFile = OpenConfigFile(options.m_strConfigPath);
		if (!pConfigFile)
			return false;
		Strong<Tavrin3D::Stream> pStream = Strong<Tavrin3D::Stream>::Adopt(new Tavrin3D::CStandardStream(pConfigFile));
		// It holds the remote-console password: closed to scripts, whatever its name.
		if (Tavrin3D::CFileSystem* pFileSystem = Context::Get()->GetFileSystem())
			pFileSystem->Withhold(pStream);
		Tavrin3D::SetError("%s", "");
		std::unique_ptr<Tavrin3D::CElementChunk> pRoot(Tavrin3D::CElementChunk::Load(pStream));
		pStream = nullptr;
		if (!pRoot)
		{
			// Where the text stops being XML, and what is wrong there.
			if (Tavrin3D::g_szError[0])
				Context::LogError("I can't start because %s failed to parse... %s", options.m_strConfigPath.c_str(),
					Tavrin3D::g_szError);
			else
				Context::LogError("I can't start because %s failed to parse...", options.m_strConfigPath.c_str());
			return false;
		}
		CServerConfiguration config(pRoot.get());
		if (!pServer->ParseConfig(config))
			return false;
		return pServer->GetSettings().ApplyOverrides(options);
	}

	int StartAndRun(int argc, char** argv, Context* pContext)
	{
		pContext->InitialiseFileSystem();
		BuildUserAgent(pContext);
		pContext->MountBuiltinArchive();

		std::unique_ptr<CGTAServer> pGTAServer(new CGTAServer(pContext));
		Tavrin3D::CResourceMgr* pResourceMgr = pGTAServer->GetResourceMgr();
		Tavrin3D::CScripting* pScripting = pResourceMgr->GetScripting();
		// The element manager: the networked-object registry with the machine
		// table, the element factory, map loading and the game's event types.
		CGTAServerManager* pManager = new CGTAServerManager(pGTAServer.get(), pResourceMgr);
		pGTAServer->SetManager(pManager);
		// The client and element API, the game namespace with its classes
		// (derived from Element), the constants, then the game's natives. The
		// network-event function comes with the client and element API; the
		// world object is registered here once it exists.
		Tavrin3D::RegisterNetObjectFunctions(pScripting, pManager);
		RegisterNetworkEventFunction(pGTAServer.get(), pScripting);
		pManager->RegisterClasses(pScripting);
		DefineServerConstants(pResourceMgr->GetDefineHandlers());
		pManager->RegisterFunctions(pScripting);
		std::unique_ptr<CBaseServer> pServer(pGTAServer.release());
		pServer->SetProtocolVersion(SERVER_PROTOCOL_VERSION);
		pServer->GetSettings().SetRule("Version", SERVER_VERSION_TEXT);

		Tavrin3D::InstallInterruptHook();

		tStartupOptions options;
		ParseCommandLine(argc, argv, options);
		// -noinput: nobody at a keyboard (a service manager, a restart loop).
		bool bMayWait = !options.m_bNoInput;

		if (!Configure(pServer.get(), options))
		{
			int iResult = FailedStart(bMayWait);
			pServer.reset();
			return iResult;
		}

		const CServerSettings& settings = pServer->GetSettings();
		Context::Log("Server is starting...");
		Context::Log(settings.m_bMultithreaded ? "Multithreading: enabled" : "Multithreading: disabled");

		pServer->GetTimeManager().Initialise(1.0 / 60.0, 0.0625);

		Tavrin3D::SetError("%s", "");
		if (!pServer->StartNetwork())
		{
			// The transport names the address, the port and the system's reason.
			if (Tavrin3D::g_szError[0])
				Context::LogError("%s", Tavrin3D::g_szError);
			Context::LogError("Failed to start the server!");
			int iResult = FailedStart(bMayWait);
			pServer.reset();
			return iResult;
		}
		// The remote console and the resource HTTP server are started here when enabled.
		if (settings.m_bRCon && !pServer->StartRCon())
		{
			Context::LogError("Failed to start the RCon server!");
			int iResult = FailedStart(bMayWait);
			pServer.reset();
			return iResult;
		}
		if (settings.m_bHTTPServer && !pServer->GetHttpServer()->StartServer(settings.m_strBindIP.c_str(), settings.m_usHTTPPort))
		{
			Context::LogError("Failed to start the HTTP server!");
			int iResult = FailedStart(bMayWait);
			pServer.reset();
			return iResult;
		}

		pServer->CreateConsoleClient();

		pServer->StartConfiguredResources();
		pServer->ServerStarted();

		RunCommandLineFile(pServer.get());
		if (options.m_bDumpDoc)
			pServer->ConsoleCommand("/dumpdoc", nullptr, true);

		if (!options.m_bNoInput)
			pServer->GetConsoleInput().StartThread();

		pServer->MainLoop();

		pServer->GetConsoleInput().ReleaseThread();
		Context::Log("Server shutting down...");
		pServer.reset();
		return 0;
	}
}

void RunCommandLineFile(CBaseServer* pServer)
{
	Tavrin3D::CFileSystem* pFileSystem = Context::Get()->GetFileSystem();
	if (!pFileSystem)
		return;
	Strong<Tavrin3D::Stream> pStream = Strong<Tavrin3D::Stream>::Adopt(pFileSystem->Open("/commandline.txt", false));
	if (!pStream)
		return;
	Tavrin3D::CTextReader reader(pStream);
	TString strLine;
	TChar szBuffer[1024];
	bool bEnd = false;
	while (!bEnd)
	{
		size_t count = reader.Read(szBuffer, sizeof(szBuffer));
		if (count == 0)
			break;
		for (size_t i = 0; i < count; i++)
		{
			TChar c = szBuffer[i];
			if (c == '\0')
			{
				bEnd = true;
				break;
			}
			if (c == '\r')
				continue;
			if (c == '\n')
			{
				pServer->ConsoleCommand(strLine.c_str(), nullptr, true);
				strLine.clear();
				continue;
			}
			strLine += c;
		}
	}
	if (!strLine.empty())
		pServer->ConsoleCommand(strLine.c_str(), nullptr, true);
}

void BuildUserAgent(Context* pContext)
{
	char szEngine[64];
	snprintf(szEngine, sizeof(szEngine), "Tavrin3D/%d.%d.%d",
		Tavrin3D::TAVRIN_VERSION_MAJOR, Tavrin3D::TAVRIN_VERSION_MINOR, Tavrin3D::TAVRIN_VERSION_PATCH);
	pContext->AddUserAgent(szEngine);

	struct utsname name;
	if (uname(&name) == 0)
	{
		std::string strPlatform = std::string(" (") + name.sysname + " " + name.machine + ")";
		pContext->AddUserAgent(strPlatform.c_str());
	}

	pContext->AddUserAgent(SERVER_PRODUCT_NAME "/" SERVER_VERSION_TEXT);
}

int FailedStart(bool bMayWait)
{
	printf("Press any key to continue ...");
	fflush(stdout);
	// Without a terminal there is nobody to press a key: never wait then.
	if (bMayWait && isatty(STDIN_FILENO))
		WaitForKey();
	printf("\n");
	fflush(stdout);
	// The caller destroys the server object and then the context.
	return 1;
}

int RunServer(int argc, char** argv)
{
	Tavrin3D::g_bAsserts = false;
	RaiseFileLimit();
	IgnoreSignalsThatMustNotEndTheServer();

	// The HTTP client library is initialised here, and its clean-up and the
	// transport's de-initialisation are registered to run at exit.
	curl_global_init(CURL_GLOBAL_ALL);
	atexit(curl_global_cleanup);
	atexit(enet_deinitialize);

	Context* pContext = nullptr;
	int iResult;
	try
	{
		pContext = new Context();
		iResult = StartAndRun(argc, argv, pContext);
	}
	catch (...)
	{
		// Reported to the log and the console; an escaped exception is a failure.
		Tavrin3D::ReportUnhandledException();
		iResult = 1;
	}
	delete pContext;
	return iResult;
}
