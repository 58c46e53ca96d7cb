// The sdl and platform namespaces from Lua: the platform name, the modifier
// state a server without keyboard reports, and the millisecond tick count.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "Engine/TavrinTime.h"
#include "ScriptAPITest.h"

using namespace Tavrin3D;
using ScriptAPITest::CScriptAPITest;

namespace
{
	class PlatformAPITest : public CScriptAPITest
	{
	};
}

TEST_F(PlatformAPITest, NameAndModifierStateAreFixedOnTheServer)
{
	CResource* pSelf = StartResource("self");
	ASSERT_NE(nullptr, pSelf) << Logged();
	EXPECT_EQ((std::vector<std::string>{ "Linux Linux", "0 0 0", "math.type integer" }),
		Recorded(pSelf, "record(platform.name, sdl.platform) "
			"record(sdl.getModState(), sdl.getModState(1, 'x', {}), platform.modState) "
			"record('math.type', math.type(sdl.getModState()))"));
}

TEST_F(PlatformAPITest, TicksRiseWithWallTime)
{
	CResource* pSelf = StartResource("self");
	ASSERT_NE(nullptr, pSelf) << Logged();
	ASSERT_TRUE(Run(pSelf, "first = { sdl.ticks, platform.ticks }"));
	uint32 uiBefore = OS::GetTicks();
	OS::Delay(120);
	uint32 uiAfter = OS::GetTicks();
	m_Recorded.clear();
	ASSERT_TRUE(Run(pSelf, "local a, b = sdl.ticks, platform.ticks "
		"record(math.type(a), math.type(b), a - first[1], b - first[2], b - a, first[2] - first[1])"));
	ASSERT_EQ(1u, m_Recorded.size());
	std::istringstream words(m_Recorded[0]);
	std::string strTypeA, strTypeB;
	long long llRiseSDL = 0, llRisePlatform = 0, llPair = 0, llFirstPair = 0;
	words >> strTypeA >> strTypeB >> llRiseSDL >> llRisePlatform >> llPair >> llFirstPair;
	EXPECT_EQ("integer", strTypeA);
	EXPECT_EQ("integer", strTypeB);
	// Both read the same clock: later reads are never smaller.
	EXPECT_GE(llPair, 0);
	EXPECT_GE(llFirstPair, 0);
	// About 1000 a second: at least the delay, and not wildly more than the wall time measured around it.
	EXPECT_GE(llRiseSDL, 120);
	EXPECT_GE(llRisePlatform, 120);
	EXPECT_LE(llRiseSDL, (long long)(uiAfter - uiBefore) + 1000);
}
