// Reading an element's data map from a client: one create or data packet can
// carry thousands of small entries, and the reader keeps a running size of the
// map instead of measuring it again for every entry.
#include <benchmark/benchmark.h>
#include <cstdio>
#include <vector>
#include "Engine/TavrinArguments.h"
#include "Engine/TavrinStream.h"
#include "Multiplayer/NetObjectMgr.h"

using namespace Tavrin3D;

namespace
{
	// u16 count, then per entry: the key (length byte and text), tag 1, one byte.
	std::vector<uint8_t> BooleanMap(int count)
	{
		std::vector<uint8_t> bytes = { (uint8_t)(count & 0xFF), (uint8_t)(count >> 8) };
		char szKey[16];
		for (int i = 0; i < count; i++)
		{
			int length = snprintf(szKey, sizeof(szKey), "%x", i);
			bytes.push_back((uint8_t)length);
			bytes.insert(bytes.end(), szKey, szKey + length);
			bytes.push_back(ARGUMENT_BOOLEAN);
			bytes.push_back(1);
		}
		return bytes;
	}

	void DataMapRead(benchmark::State& state)
	{
		const int count = (int)state.range(0);
		std::vector<uint8_t> bytes = BooleanMap(count);
		CNetObjectMgr manager(nullptr, true);
		for (auto _ : state)
		{
			CMemoryStream stream(bytes.data(), bytes.size(), STREAM_ACCESS_READ);
			CArgumentMap* pMap = new CArgumentMap();
			if (!manager.ReadData(*pMap, &stream))
				state.SkipWithError("the map was refused");
			pMap->Release();
		}
		state.SetComplexityN(count);
		state.counters["bytes"] = (double)bytes.size();
	}
}

// 8,000 entries come to about 52 KB, near the largest map a packet may carry.
BENCHMARK(DataMapRead)->Arg(1000)->Arg(4000)->Arg(8000)->Complexity()->Unit(benchmark::kMillisecond);
