// Feeds arbitrary bytes to the server as its configuration file: the element
// tree (XML or HBF), then everything the game server reads from it (settings,
// lists, rules, the game and its data files, anticheat entries, the command
// line's overrides). The modules element is renamed first: loading shared
// libraries named by the input is no part of reading the file.
#include <memory>
#include <strings.h>
#include "Engine/TavrinHBF.h"
#include "CommandLine.h"
#include "FuzzGameServer.h"
#include "ServerConfiguration.h"

using namespace Tavrin3D;
using namespace FuzzGame;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	QuietOutput();
	// Paths the configuration names (the log's) are paths of the file system,
	// kept inside the program's directory in the build tree.
	Context::Get()->InitialiseFileSystem();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size)
{
	CFuzzGameServer* pServer = Server();
	std::unique_ptr<CElementChunk> pRoot = LoadElementTree(pData, size);
	if (!pRoot)
		return 0;
	for (size_t i = 0; i < pRoot->GetChildCount(); i++)
	{
		CChunk* pChild = pRoot->GetChild(i);
		if (strcasecmp(pChild->GetName().c_str(), "modules") == 0)
			pChild->SetName("unloaded-modules");
	}
	CServerConfiguration config(pRoot.get());
	if (pServer->ParseConfig(config))
	{
		tStartupOptions options;
		pServer->GetSettings().ApplyOverrides(options);
	}
	return 0;
}
