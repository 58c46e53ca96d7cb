// Feeds arbitrary bytes to the server as its commandline.txt: decoded as
// text, cut into lines and run as console commands by the game server, over a
// world with joined clients (FuzzGameServer.h) built anew for every input.
#include "FuzzGameServer.h"
#include "MemoryFiles.h"
#include "Startup.h"

using namespace Tavrin3D;
using namespace FuzzGame;

namespace
{
	CMemoryFiles* g_pFiles = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	QuietOutput();
	// The program's directory (in the build tree) takes what the commands
	// write; the file itself comes from memory.
	g_pFiles = CMemoryFiles::MountNew();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size)
{
	CFuzzGameServer* pServer = Server();
	pServer->BuildWorld(0, false);
	g_pFiles->Set("commandline.txt", pData, size);
	RunCommandLineFile(pServer);
	pServer->Step();
	pServer->ClearWorld();
	return 0;
}
