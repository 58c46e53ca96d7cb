// Key binds as Lua scripts use them: which binds a client's key report
// reaches and in what order, the KeyEvent object, and binds removed or added
// while a report is being dispatched.
#include "ScriptResources.h"
#include "Scripting/KeyBinds.h"

using namespace Tavrin3D;

namespace
{
	const uint32 KEY_F = 102;
	const uint32 KEY_G = 103;

	class KeyBindTest : public ScriptTest::CScriptResourceTest
	{
	protected:
		// press(key, down, repeat): a nested key report from inside a bind.
		static bool NativePress(CNativeState* pState, int, void* pUser)
		{
			KeyBindTest* pTest = static_cast<KeyBindTest*>(pUser);
			uint32 uiKey = 0, uiRepeat = 0;
			bool bDown = false;
			if (!pState->CheckNumber(0, uiKey) || !pState->CheckBoolean(1, bDown) || !pState->CheckNumber(2, uiRepeat))
				return false;
			pTest->Press(uiKey, bDown, uiRepeat);
			return true;
		}

		// dropBindsOf(name): the resource's binds go, as its stop does.
		static bool NativeDropBindsOf(CNativeState* pState, int, void* pUser)
		{
			KeyBindTest* pTest = static_cast<KeyBindTest*>(pUser);
			const TChar* szName = pState->CheckString(0);
			if (!szName)
				return false;
			pTest->Binds()->RemoveHandlers(pTest->m_pManager->FindResourceByName(szName));
			return true;
		}

		void RegisterNatives(CScripting* pScripting) override
		{
			pScripting->m_Global.RegisterFunction("press", "ibi", NativePress, this);
			pScripting->m_Global.RegisterFunction("dropBindsOf", "s", NativeDropBindsOf, this);
		}

		CKeyBinds* Binds() const { return m_pManager->GetKeyBinds(); }

		void Press(uint32 uiKey, bool bDown, uint32 uiRepeat = 0, CBaseObject* pClient = nullptr)
		{
			CKeyEvent event{ 9, uiKey, 0x0040, uiRepeat, bDown };
			Binds()->HandleKeyEvent(pClient, event);
		}
	};
}

// Which binds a report reaches: down binds on presses, up binds on releases,
// both on either; auto-repeats only binds that asked for them; newest first.
TEST_F(KeyBindTest, ReportsReachTheMatchingBindsNewestFirst)
{
	CResource* pResource = StartResource("game",
		"function named(name) return function() record(name) end end\n"
		"bindKey(102, 0, named('up'))\n"
		"bindKey(102, 1, named('down'))\n"
		"bindKey(102, 2, named('both'))\n"
		"bindKey(102, 0, named('up+repeat'), true)\n"
		"bindKey(102, 1, named('down+repeat'), true)\n"
		"bindKey(102, 2, named('both+repeat'), true)\n"
		"bindKey(102, 7, named('odd state'), true)\n"
		"bindKey(103, 2, named('other key'), true)\n");
	ASSERT_NE(nullptr, pResource) << Logged();
	Take();

	struct tCase
	{
		bool m_bDown;
		uint32 m_uiRepeat;
		std::vector<std::string> m_Expected;
	};
	const tCase rgCases[] = {
		{ true, 0, { "both+repeat", "down+repeat", "both", "down" } },
		{ false, 0, { "both+repeat", "up+repeat", "both", "up" } },
		{ true, 3, { "both+repeat", "down+repeat" } },
		{ false, 1, { "both+repeat", "up+repeat" } },
	};
	for (const tCase& test : rgCases)
	{
		Press(KEY_F, test.m_bDown, test.m_uiRepeat);
		EXPECT_EQ(test.m_Expected, Take()) << "down " << test.m_bDown << " repeat " << test.m_uiRepeat;
	}
	Press(999, true);
	EXPECT_TRUE(Take().empty());
	EXPECT_EQ(8u, Binds()->GetCount());
}

TEST_F(KeyBindTest, TheKeyEventCarriesTheReport)
{
	CResource* pResource = StartResource("game",
		"bindKey(102, 2, function(e, client)\n"
		"  record(e.keyCode, e.scanCode, e.mod, e['repeat'], type(e.down), e.down, type(client))\n"
		"  record(e:isDefaultPrevented()) e:preventDefault()\n"
		"  kept = e\n"
		"end, true)\n"
		// preventDefault does not stop the binds after it.
		"bindKey(102, 2, function(e) record('after', e:isDefaultPrevented()) end)\n");
	ASSERT_NE(nullptr, pResource) << Logged();
	// The later bind runs first: the flag it sees comes from the report before.
	Press(KEY_F, true, 0);
	EXPECT_EQ((std::vector<std::string>{ "after false", "102 9 64 0 number 1 nil", "false" }), Take());
	Press(KEY_F, false, 2);
	EXPECT_EQ((std::vector<std::string>{ "102 9 64 2 number 0 nil", "false" }), Take());
	// Each report is a new event; a kept one stays readable.
	ASSERT_TRUE(Run(pResource, "record(kept['repeat'], kept.down, kept:isDefaultPrevented())"));
	EXPECT_EQ((std::vector<std::string>{ "2 0 true" }), Take());
}

TEST_F(KeyBindTest, TheClientIsPassedOnTheServerOnly)
{
	CResource* pResource = StartResource("game", "bindKey(102, 1, function(e, client) record(client) end)\n");
	ASSERT_NE(nullptr, pResource) << Logged();
	Press(KEY_F, true, 0, pResource);
	EXPECT_EQ((std::vector<std::string>{ "Resource" }), Take());
	m_pManager->SetServerSide(false);
	Press(KEY_F, true, 0, pResource);
	EXPECT_EQ((std::vector<std::string>{ "nil" }), Take());
}

TEST_F(KeyBindTest, ArgumentsAreCheckedAndTheRepeatFlagIsOptional)
{
	CResource* pResource = StartResource("game", "");
	ASSERT_NE(nullptr, pResource) << Logged();
	const char* rgszBad[] = {
		"bindKey('f', 1, print)",
		"bindKey(102, 1)",
		"bindKey(102, 1, 'print')",
		"bindKey(102, 1, print, 'yes')",
		"unbindKey()",
	};
	for (const char* szCall : rgszBad)
		EXPECT_FALSE(Run(pResource, szCall)) << szCall;
	EXPECT_EQ(0u, Binds()->GetCount());
	ASSERT_TRUE(Run(pResource, "record(bindKey(102, 1, print), bindKey(102, 1, print, false), unbindKey(103), unbindKey(102), unbindKey(102))"));
	EXPECT_EQ((std::vector<std::string>{ "true true false true false" }), Take());
	EXPECT_EQ(0u, Binds()->GetCount());
}

TEST_F(KeyBindTest, UnbindingDuringADispatchSkipsTheRestAndDeletesAfterwards)
{
	CResource* pOther = StartResource("other", "bindKey(102, 1, function() record('other') end)\n");
	CResource* pResource = StartResource("game",
		"bindKey(102, 1, function() record('oldest') end)\n"
		"bindKey(102, 1, function() record('unbinding', unbindKey(102)) end)\n"
		"bindKey(103, 1, function() record('g') end)\n");
	ASSERT_NE(nullptr, pOther) << Logged();
	ASSERT_NE(nullptr, pResource) << Logged();
	Press(KEY_F, true);
	// Another resource's bind of the key stays.
	EXPECT_EQ((std::vector<std::string>{ "unbinding true", "other" }), Take());
	EXPECT_EQ(2u, Binds()->GetCount());
	EXPECT_FALSE(Binds()->IsIterating());
	Press(KEY_F, true);
	Press(KEY_G, true);
	EXPECT_EQ((std::vector<std::string>{ "other", "g" }), Take());
}

TEST_F(KeyBindTest, UnbindAllAndTheResourcesStopDuringADispatch)
{
	CResource* pOther = StartResource("other", "bindKey(102, 1, function() record('other') end)\n");
	CResource* pResource = StartResource("game",
		"bindKey(103, 1, function() record('g') end)\n"
		"bindKey(102, 1, function() record('last') end)\n"
		"bindKey(102, 1, function() record('all') unbindAllKeys() end)\n"
		"bindKey(102, 1, function() record('drop other') dropBindsOf('other') end)\n");
	ASSERT_NE(nullptr, pOther) << Logged();
	ASSERT_NE(nullptr, pResource) << Logged();
	Press(KEY_F, true);
	EXPECT_EQ((std::vector<std::string>{ "drop other", "all" }), Take());
	EXPECT_EQ(0u, Binds()->GetCount());
	Press(KEY_F, true);
	Press(KEY_G, true);
	EXPECT_TRUE(Take().empty());
}

TEST_F(KeyBindTest, StoppingAResourceRemovesItsBinds)
{
	CResource* pOther = StartResource("other", "bindKey(102, 1, function() record('other') end)\n");
	CResource* pResource = StartResource("game", "bindKey(102, 1, function() record('game') end)\n");
	ASSERT_NE(nullptr, pOther) << Logged();
	ASSERT_NE(nullptr, pResource) << Logged();
	EXPECT_TRUE(pResource->Stop(false));
	Press(KEY_F, true);
	EXPECT_EQ((std::vector<std::string>{ "other" }), Take());
	EXPECT_EQ(1u, Binds()->GetCount());
}

// A bind added during a dispatch waits for the next report; a nested report
// from inside a bind does not delete binds the outer dispatch still walks.
TEST_F(KeyBindTest, BindsAddedOrRemovedInNestedDispatchesAreSafe)
{
	CResource* pResource = StartResource("game",
		"bindKey(102, 1, function() record('tail') end)\n"
		"bindKey(102, 1, function()\n"
		"  record('outer')\n"
		"  bindKey(102, 1, function() record('added') end)\n"
		"  bindKey(101, 1, function() record('101') end)\n"
		"  press(103, true, 0)\n"
		"end)\n"
		"bindKey(103, 1, function() record('inner', unbindKey(102)) press(101, true, 0) end)\n");
	ASSERT_NE(nullptr, pResource) << Logged();
	Press(KEY_F, true);
	EXPECT_EQ((std::vector<std::string>{ "outer", "inner true", "101" }), Take());
	// Marked, not deleted, by the inner dispatches; gone once the outer one ended.
	EXPECT_EQ(2u, Binds()->GetCount());
	Press(KEY_F, true);
	EXPECT_TRUE(Take().empty());
	Press(KEY_G, true);
	EXPECT_EQ((std::vector<std::string>{ "inner false", "101" }), Take());
}
