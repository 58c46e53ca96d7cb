// The reused frames of native calls from scripts: values lent to a call come
// back for the next one only when nothing else holds them, whatever the
// native did with its argument list.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "Scripting/NativeCallFrames.h"

using namespace Tavrin3D;

namespace
{
	// One call with an integer, a float, a double and a string, as a script
	// binding makes it; the native's part runs in between.
	template<class Native>
	void Call(CNativeCallFrames& frames, int32 iValue, const char* szText, Native native)
	{
		CNativeCallScope call(frames);
		call->AddInteger(iValue);
		call->AddFloat(0.5f);
		call->AddDouble(iValue + 0.25);
		call->AddString(szText, strlen(szText));
		call->m_State.SetArguments(&call->m_Arguments);
		native(call->m_State);
	}

	std::string Text(CArgument* pArgument) { return pArgument ? pArgument->ToString(nullptr) : "(none)"; }
	int32 Integer(CArgument* pArgument)
	{
		int32 iValue = -1;
		return pArgument && pArgument->ToNumber(iValue) ? iValue : -1;
	}
}

TEST(NativeCallFrames, ValuesNothingKeptAreLentAgain)
{
	CNativeCallFrames frames;
	CArgument* rgpFirst[4] = {};
	Call(frames, 1, "one", [&](CNativeState& state) {
		for (size_t i = 0; i < 4; i++)
			rgpFirst[i] = state.GetArgument(i);
	});
	Call(frames, 2, "two", [&](CNativeState& state) {
		for (size_t i = 0; i < 4; i++)
			EXPECT_EQ(rgpFirst[i], state.GetArgument(i)) << i;
		EXPECT_EQ(2, Integer(state.GetArgument(0)));
		EXPECT_EQ("two", Text(state.GetArgument(3)));
	});
}

// Each way a native can keep or give away its values: the kept ones stay as
// they were through later calls, and nothing is freed twice (the sanitizers
// see to that).
TEST(NativeCallFrames, ValuesANativeKeepsOrGivesAwayAreNeverTakenBack)
{
	struct tCase
	{
		const char* szName;
		void (*pfnKeep)(CNativeState& state, CArgumentArray& elsewhere, Strong<CArgument> rgpKept[4]);
	} rgCases[] = {
		{"counted", [](CNativeState& state, CArgumentArray&, Strong<CArgument> rgpKept[4]) {
			for (size_t i = 0; i < 4; i++)
				rgpKept[i] = state.GetArgument(i);
		}},
		{"moved to another list", [](CNativeState& state, CArgumentArray& elsewhere, Strong<CArgument> rgpKept[4]) {
			state.GetArguments()->Move(&elsewhere);
			for (size_t i = 0; i < 4; i++)
				rgpKept[i] = elsewhere.Get(i);
		}},
		{"moved, then the list refilled", [](CNativeState& state, CArgumentArray& elsewhere, Strong<CArgument> rgpKept[4]) {
			state.GetArguments()->Move(&elsewhere);
			for (size_t i = 0; i < 4; i++)
				rgpKept[i] = elsewhere.Get(i);
			state.GetArguments()->AddString("stranger", 8);
			state.GetArguments()->AddNumber(99);
		}},
	};
	for (const tCase& test : rgCases)
	{
		SCOPED_TRACE(test.szName);
		CNativeCallFrames frames;
		CArgumentArray elsewhere;
		Strong<CArgument> rgpKept[4];
		Call(frames, 1, "kept", [&](CNativeState& state) { test.pfnKeep(state, elsewhere, rgpKept); });
		for (int32 i = 2; i < 5; i++)
			Call(frames, i, "later", [&](CNativeState& state) {
				for (size_t n = 0; n < 4; n++)
					EXPECT_NE(rgpKept[n].Get(), state.GetArgument(n)) << n;
				EXPECT_EQ(i, Integer(state.GetArgument(0)));
			});
		EXPECT_EQ(1, Integer(rgpKept[0]));
		EXPECT_EQ("kept", Text(rgpKept[3]));
		elsewhere.Clear();
		EXPECT_EQ("kept", Text(rgpKept[3]));
	}
}

TEST(NativeCallFrames, AListTheNativeClearedLeavesNothingToGiveBack)
{
	CNativeCallFrames frames;
	Call(frames, 1, "gone", [](CNativeState& state) { state.GetArguments()->Clear(); });
	Call(frames, 2, "next", [](CNativeState& state) {
		EXPECT_EQ(4u, state.GetArgumentCount());
		EXPECT_EQ("next", Text(state.GetArgument(3)));
	});
}

// A native that calls back into the script, which calls a native again: the
// inner call has a frame of its own and the outer arguments stay.
TEST(NativeCallFrames, NestedCallsHaveFramesOfTheirOwn)
{
	CNativeCallFrames frames;
	Call(frames, 1, "outer", [&](CNativeState& outer) {
		Call(frames, 2, "inner", [&](CNativeState& inner) {
			EXPECT_NE(outer.GetArguments(), inner.GetArguments());
			EXPECT_EQ(static_cast<CArgumentArray*>(&frames.Innermost()->m_Arguments), inner.GetArguments());
		});
		EXPECT_EQ(1, Integer(outer.GetArgument(0)));
		EXPECT_EQ("outer", Text(outer.GetArgument(3)));
	});
	EXPECT_EQ(nullptr, frames.Innermost());
}
