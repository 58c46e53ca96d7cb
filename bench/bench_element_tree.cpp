// Taking every child out of a large element (what releasing or clearing an XML
// document of many elements does): children leave last first, so each one is
// found at its kept position and leaves from the end of the list.
#include <benchmark/benchmark.h>
#include <vector>
#include "Engine/TavrinHBF.h"

using namespace Tavrin3D;

namespace
{
	void ChildrenTakenOutLastFirst(benchmark::State& state)
	{
		const size_t count = (size_t)state.range(0);
		for (auto _ : state)
		{
			state.PauseTiming();
			CChunk parent;
			std::vector<CChunk*> children;
			children.reserve(count);
			for (size_t i = 0; i < count; i++)
			{
				CChunk* pChild = new CChunk();
				parent.AddChild(pChild);
				children.push_back(pChild);
			}
			state.ResumeTiming();
			for (auto it = children.rbegin(); it != children.rend(); ++it)
				(*it)->Orphan();
			state.PauseTiming();
			for (CChunk* pChild : children)
				delete pChild;
			state.ResumeTiming();
		}
		state.SetComplexityN((int64_t)count);
	}
}

BENCHMARK(ChildrenTakenOutLastFirst)->RangeMultiplier(4)->Range(1000, 64000)->Complexity()->Unit(benchmark::kMicrosecond);
