// The reused frames of native calls from scripts: values lent to a call come
// back for the next one only when nothing else holds them, whatever the
// native did with its argument list.
#include <gtest/gtest.h>
#include <cstring>
#include <new>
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

// A native's plain results are lent as its arguments are: taken back for the
// next call only when the caller neither kept nor moved them.
TEST(NativeCallFrames, ResultsAreLentAgainOnlyWhenNothingHoldsThem)
{
	struct tCase
	{
		const char* szName;
		bool bLentAgain;
		void (*pfnKeep)(CNativeState& state, CArgumentArray& elsewhere, Strong<CArgument> rgpKept[2]);
	} rgCases[] = {
		{"dropped", true, [](CNativeState& state, CArgumentArray&, Strong<CArgument> rgpKept[2]) {}},
		{"counted", false, [](CNativeState& state, CArgumentArray&, Strong<CArgument> rgpKept[2]) {
			for (size_t i = 0; i < 2; i++)
				rgpKept[i] = state.GetReturnValue().Get(i);
		}},
		{"moved to another list", false, [](CNativeState& state, CArgumentArray& elsewhere, Strong<CArgument> rgpKept[2]) {
			state.GetReturnValue().Move(&elsewhere);
			for (size_t i = 0; i < 2; i++)
				rgpKept[i] = elsewhere.Get(i);
		}},
	};
	for (const tCase& test : rgCases)
	{
		SCOPED_TRACE(test.szName);
		CNativeCallFrames frames;
		CArgumentArray elsewhere;
		Strong<CArgument> rgpKept[2];
		CArgument* rgpFirst[2] = {};
		Call(frames, 1, "", [&](CNativeState& state) {
			state.ReturnNumber(int32(7));
			state.ReturnString("seven");
			for (size_t i = 0; i < 2; i++)
				rgpFirst[i] = state.GetReturnValue().Get(i);
			test.pfnKeep(state, elsewhere, rgpKept);
		});
		Call(frames, 2, "", [&](CNativeState& state) {
			state.ReturnNumber(int32(8));
			state.ReturnString("eight");
			for (size_t i = 0; i < 2; i++)
				EXPECT_EQ(test.bLentAgain, rgpFirst[i] == state.GetReturnValue().Get(i)) << i;
			EXPECT_EQ(8, Integer(state.GetReturnArgument()));
			EXPECT_EQ("eight", Text(state.GetReturnValue().Get(1)));
		});
		if (!test.bLentAgain)
		{
			EXPECT_EQ(7, Integer(rgpKept[0]));
			EXPECT_EQ("seven", Text(rgpKept[1]));
		}
	}
}

// A value lent and moved away may die, and the next value put at its place
// in the list may have its address (the per-thread free list of values hands
// the block straight back): that value is the list's own, never a spare of
// the kind that was lent there. The block is reused by hand here, so that the
// case does not depend on the allocator.
TEST(NativeCallFrames, AValueAtTheAddressOfOneMovedAwayIsNoSpare)
{
	static_assert(sizeof(CArgumentBoolean) <= sizeof(CArgumentInteger), "the boolean fits the integer's block");
	CNativeState state;
	state.ReturnNumber(int32(5));
	CArgument* pMoved = state.GetReturnArgument();
	CArgumentArray elsewhere;
	state.GetReturnValue().Move(&elsewhere);
	state.Reset();

	pMoved->AddRef();
	elsewhere.Clear();
	pMoved->~CArgument();
	CArgument* pStranger = ::new (static_cast<void*>(pMoved)) CArgumentBoolean(true);
	state.ReturnAndOwn(pStranger);
	state.Reset();

	state.ReturnNumber(int32(9));
	ASSERT_EQ(ARGUMENT_INTEGER, state.GetReturnArgument()->GetType());
	EXPECT_EQ(9, Integer(state.GetReturnArgument()));
	state.ReturnBoolean(false);
	EXPECT_FALSE(state.GetReturnValue().Get(1)->ToBoolean());
}
