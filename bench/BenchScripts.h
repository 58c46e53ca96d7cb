#pragma once
// What the script rows of every language share: running a script given as
// text in an environment, and the timed loop of one event trigger, so the
// rows of the three languages measure the very same thing.
#include <benchmark/benchmark.h>
#include <string>
#include "Engine/TavrinStream.h"
#include "Scripting/Events.h"
#include "Scripting/Resource.h"

namespace BenchScripts
{
	inline bool RunScript(Tavrin3D::CScriptEnvironment* pEnvironment, const char* szScript, const char* szFileName)
	{
		std::string strCopy = szScript;
		Tavrin3D::Strong<Tavrin3D::Stream> pStream = Tavrin3D::Strong<Tavrin3D::Stream>::Adopt(
			new Tavrin3D::CMemoryStream(&strCopy[0], strCopy.size(), Tavrin3D::STREAM_ACCESS_READ));
		return pEnvironment && pEnvironment->DoFile(pStream, szFileName);
	}

	// Each iteration triggers the event with the number 1 as its argument;
	// the row is skipped when the handlers' script did not load.
	inline void TimeEventTriggers(benchmark::State& st, Tavrin3D::EventHandlers::CEventType* pType, bool bScriptLoaded)
	{
		if (!bScriptLoaded)
		{
			st.SkipWithError("script failed");
			return;
		}
		Tavrin3D::CArgumentArray arguments(1);
		arguments.AddNumber(1);
		for (auto _ : st)
			pType->Trigger(arguments);
		st.SetItemsProcessed(st.iterations());
	}
}
