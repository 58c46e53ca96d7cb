#include <cstdio>
#include <string>
#include <sys/utsname.h>
#include <termios.h>
#include <unistd.h>
#include "Engine/TavrinContext.h"
#include "CommandLine.h"
#include "Startup.h"
#include "Version.h"

using Tavrin3D::Context;

namespace
{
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

	int StartAndRun(int argc, char** argv, Context* pContext)
	{
		// The program's directory (Tavrin3D::GetProgramDirectory) is mounted at the
		// root of the file system, and the built-in archive beside it, by the
		// file-system start-up once the context owns a file system.

		BuildUserAgent(pContext);

		// The game server object, its element manager, their events, constants and
		// script API, the protocol version and the rule "Version" are built here.

		// The SIGINT handler is installed here.

		tStartupOptions options;
		ParseCommandLine(argc, argv, options);

		FILE* pConfigFile = fopen(options.m_strConfigPath.c_str(), "rb");
		if (!pConfigFile)
		{
			Context::LogError("I can't start because server.xml doesn't exist...");
			return FailedStart();
		}

		// Start-up proper: the file is read into an element tree and parsed into the
		// configuration, the options are applied, the transport, the remote console
		// and the HTTP server are opened, the console client is created, the
		// resources are started, OnServerStart is triggered, commandline.txt and
		// -dumpdoc are run, the input thread is started and the main loop runs.
		fclose(pConfigFile);

		// Shut-down: the input thread is let go first.
		Context::Log("Server shutting down...");
		// The queued console lines are dropped and the server object is destroyed here.
		return 0;
	}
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

int FailedStart()
{
	printf("Press any key to continue ...");
	fflush(stdout);
	// Without a terminal there is nobody to press a key: never wait then.
	if (isatty(STDIN_FILENO))
		WaitForKey();
	printf("\n");
	fflush(stdout);
	// The server object is destroyed here; the caller destroys the context.
	return 1;
}

int RunServer(int argc, char** argv)
{
	Tavrin3D::g_bAsserts = false;

	// The HTTP client library is initialised here, and its clean-up and the
	// transport's de-initialisation are registered to run at exit.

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
