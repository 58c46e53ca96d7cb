// Feeds arbitrary bytes to the resource manager as a resource's meta.xml and
// one of its map files: the resource is found by a scan of /resources, its
// description read, and then started and stopped (maps loaded, scripts run,
// client files published) in a world with joined clients (FuzzGameServer.h)
// built anew for every input.
//
// Input: meta.xml up to the first zero byte, the file map.xml after it. The
// resource also holds a small script in each language and a client file.
#include <cstring>
#include "FuzzGameServer.h"
#include "MemoryFiles.h"
#include "Scripting/Resource.h"

using namespace Tavrin3D;
using namespace FuzzGame;

namespace
{
	CMemoryFiles* g_pFiles = nullptr;
	const char* const RESOURCE = "fuzzres";
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	QuietOutput();
	// The program's directory (in the build tree) takes the published copies
	// of client files; the resource comes from memory.
	g_pFiles = CMemoryFiles::MountNew();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size)
{
	CFuzzGameServer* pServer = Server();
	CResourceMgr* pResources = pServer->GetResourceMgr();
	const uint8_t* pEnd = static_cast<const uint8_t*>(memchr(pData, 0, size));
	size_t metaSize = pEnd ? (size_t)(pEnd - pData) : size;
	std::string strFolder = std::string("resources/") + RESOURCE + "/";
	g_pFiles->Clear();
	g_pFiles->Set(strFolder + "meta.xml", pData, metaSize);
	if (pEnd)
		g_pFiles->Set(strFolder + "map.xml", pEnd + 1, size - metaSize - 1);
	g_pFiles->Set(strFolder + "server.lua", "local n = 0\nfor i = 1, 3 do n = n + i end\n");
	g_pFiles->Set(strFolder + "server.js", "let n = 0; for (let i = 1; i <= 3; i++) n += i;\n");
	g_pFiles->Set(strFolder + "server.nut", "local n = 0; for (local i = 1; i <= 3; i++) n += i;\n");
	g_pFiles->Set(strFolder + "client.lua", "local c = 1\n");
	g_pFiles->Set(strFolder + "readme.txt", "text\n");

	pServer->BuildWorld(0, false);
	pResources->RefreshResources(false);
	if (CResource* pResource = pResources->FindResourceByName(RESOURCE))
	{
		Strong<CResource> pHeld(pResource);
		if (pResource->Start())
		{
			pServer->Step();
			pResource->Stop(false);
		}
		pResources->RunQueuedStops();
	}
	pServer->Step();
	pServer->ClearWorld();
	// The resource leaves the table with its files.
	g_pFiles->Clear();
	pResources->RefreshResources(false);
	pResources->CollectGarbage();
	return 0;
}
