// The cost of one script call of a native: three arguments (integer, float,
// string) in, one integer out, beside a plain C++ call doing the same work.
#include <benchmark/benchmark.h>
#include <cstring>
#include "Engine/TavrinNative.h"

using namespace Tavrin3D;

namespace
{
	const char* const TEXT = "vehicle";

	__attribute__((noinline)) int32 PlainWork(int32 iModel, float fHealth, const char* szName)
	{
		return iModel + static_cast<int32>(fHealth) + static_cast<int32>(strlen(szName));
	}

	bool NativeWork(CNativeState* pState, int argc, void* pUser)
	{
		int32 iModel;
		float fHealth;
		size_t length;
		if (!pState->CheckNumber(0, iModel) || !pState->CheckNumber(1, fHealth))
			return false;
		const TChar* szName = pState->CheckString(2, &length);
		if (!szName)
			return false;
		pState->ReturnNumber(iModel + static_cast<int32>(fHealth) + static_cast<int32>(length));
		return true;
	}

	// What a binding does with the script values: one argument each.
	void ConvertArguments(CArgumentArray& arguments, int32 iModel)
	{
		arguments.AddNumber(iModel);
		arguments.AddNumber(1000.0f);
		arguments.AddString(TEXT, 7);
	}

	int32 ReadResult(CNativeState& state)
	{
		int32 iResult = 0;
		state.GetReturnArgument()->ToNumber(iResult);
		return iResult;
	}
}

static void BM_PlainCall(benchmark::State& st)
{
	int32 iModel = 400;
	float fHealth = 1000.0f;
	const char* szName = TEXT;
	for (auto _ : st)
	{
		benchmark::DoNotOptimize(iModel);
		benchmark::DoNotOptimize(fHealth);
		benchmark::DoNotOptimize(szName);
		benchmark::DoNotOptimize(PlainWork(iModel, fHealth, szName));
	}
}
BENCHMARK(BM_PlainCall);

// A call state and argument list made for every call.
static void BM_NativeCall_FreshState(benchmark::State& st)
{
	CScripting scripting;
	ReflectedFunction* pFunction = scripting.m_Global.RegisterFunction("work", "ifs", NativeWork, nullptr);
	for (auto _ : st)
	{
		CArgumentArray arguments(3);
		ConvertArguments(arguments, 400);
		CNativeState state(&scripting, nullptr, &arguments);
		if (!pFunction->Call(&state, 3))
			st.SkipWithError(state.GetError());
		benchmark::DoNotOptimize(ReadResult(state));
		arguments.Clear();
	}
}
BENCHMARK(BM_NativeCall_FreshState);

// One call state and argument list kept by the binding and reset between calls.
static void BM_NativeCall_ReusedState(benchmark::State& st)
{
	CScripting scripting;
	ReflectedFunction* pFunction = scripting.m_Global.RegisterFunction("work", "ifs", NativeWork, nullptr);
	CCallArguments arguments(3);
	CNativeState state(&scripting, nullptr, &arguments);
	for (auto _ : st)
	{
		arguments.Empty();
		state.Reset();
		ConvertArguments(arguments, 400);
		if (!pFunction->Call(&state, 3))
			st.SkipWithError(state.GetError());
		benchmark::DoNotOptimize(ReadResult(state));
	}
	arguments.Clear();
}
BENCHMARK(BM_NativeCall_ReusedState);

// The call alone: arguments converted once, only the result list changes.
static void BM_NativeCall_CallOnly(benchmark::State& st)
{
	CScripting scripting;
	ReflectedFunction* pFunction = scripting.m_Global.RegisterFunction("work", "ifs", NativeWork, nullptr);
	CArgumentArray arguments(3);
	ConvertArguments(arguments, 400);
	CNativeState state(&scripting, nullptr, &arguments);
	for (auto _ : st)
	{
		state.Reset();
		if (!pFunction->Call(&state, 3))
			st.SkipWithError(state.GetError());
		benchmark::DoNotOptimize(ReadResult(state));
	}
	arguments.Clear();
}
BENCHMARK(BM_NativeCall_CallOnly);
