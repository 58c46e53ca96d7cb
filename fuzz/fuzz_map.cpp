// Feeds arbitrary bytes to the game's map loader as a resource's map file:
// the element tree (XML or HBF), then the vehicles and pickups it describes,
// made in a world with joined clients (FuzzGameServer.h) and streamed to them.
#include <memory>
#include "Engine/TavrinHBF.h"
#include "FuzzGameServer.h"
#include "Scripting/Resource.h"

using namespace Tavrin3D;
using namespace FuzzGame;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	QuietOutput();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size)
{
	CFuzzGameServer* pServer = Server();
	std::unique_ptr<CElementChunk> pRoot = LoadElementTree(pData, size);
	if (!pRoot)
		return 0;
	pServer->BuildWorld(0, false);
	CResource* pResource = new CResource(pServer->GetResourceMgr(), "fuzzmap");
	pServer->GetGTAManager()->LoadMap(pRoot.get(), pResource);
	pServer->Step();
	pServer->ClearWorld();
	pResource->Release();
	return 0;
}
