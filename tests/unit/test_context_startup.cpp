// The engine context's start-up duties: the process clock and the settings root.
#include <gtest/gtest.h>
#include <unistd.h>
#include "Engine/TavrinConfig.h"
#include "Engine/TavrinContext.h"
#include "Engine/TavrinTime.h"

using namespace Tavrin3D;

// The process clock counts from the creation of the first context. The check
// runs in a freshly started copy of the test program, where nothing has read
// the clock before the context is made.
TEST(ContextStartupDeathTest, TicksCountFromTheFirstContext)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(
		{
			Context* pContext = new Context();
			OS::Delay(60);
			uint32 uiTicks = OS::GetTicks();
			delete pContext;
			_exit(uiTicks >= 50 ? 0 : 1);
		},
		::testing::ExitedWithCode(0), "");
}

TEST(ContextStartup, SettingsRootExistsEmptyAndHoldsSettings)
{
	Context context;
	ConfigElement* pSettings = context.GetSettings();
	ASSERT_NE(pSettings, nullptr);
	EXPECT_EQ(pSettings->GetParent(), nullptr);
	EXPECT_EQ(pSettings->GetChildCount(), 0u);

	ConfigElement* pNetwork = pSettings->AddElement("network");
	ASSERT_NE(pNetwork, nullptr);
	ASSERT_NE(pNetwork->SetVariable("port", "22000"), nullptr);
	EXPECT_EQ(pSettings->FindElement("network"), pNetwork);
	EXPECT_EQ(pNetwork->FindInteger("port", 0), 22000);
	// The context destroys the tree with everything in it (the leak check of
	// the sanitised build sees any node left behind).
}
