// Feeds arbitrary bytes to the vehicle colour table reader, as a game's
// colour file is read at start-up: every read stays within the bytes, and
// no line adds more than one entry.
#include <algorithm>
#include "Engine/TavrinContext.h"
#include "Engine/TavrinStream.h"
#include "FuzzSupport.h"
#include "GameConfig.h"
#include "GTAServerManager.h"

using namespace Tavrin3D;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	FuzzSupport::QuietStandardOutput();
	new Context();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size)
{
	CMemoryStream* pStream = new CMemoryStream(const_cast<uint8_t*>(pData), size, STREAM_ACCESS_READ);
	CVehicleColours colours;
	size_t added = ParseVehicleColours(pStream, colours);
	pStream->Release();
	size_t lines = 1 + std::count(pData, pData + size, (uint8_t)'\n');
	if (added > lines)
		__builtin_trap();
	return 0;
}
