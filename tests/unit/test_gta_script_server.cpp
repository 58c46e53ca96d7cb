// The game's members of the server namespace as Lua scripts use them.
#include <gtest/gtest.h>
#include "GameScriptFixture.h"

using namespace Tavrin3D;
using namespace GameScriptFixture;

namespace
{
	class ServerScriptTest : public CGameScriptTest {};
}

TEST_F(ServerScriptTest, ServerNamespaceOfTheGame)
{
	CServerSettings& settings = m_pServer->GetSettings();
	settings.m_rguiMinClientVersion[0] = 1;
	settings.m_rguiMinClientVersion[1] = 5;
	settings.m_rguiMinClientVersion[2] = 12;
	settings.m_rguiMinClientVersion[3] = 99;
	settings.m_usRConPort = 23001;
	settings.m_strBindIP = "127.0.0.1";
	settings.m_CVars.Set("Colour", "blue");
	EXPECT_EQ("1.5.12 23001 127.0.0.1 false 30 1 false", Recorded(
		"record(server.minClientVersion, server.rconPort, server.bindIP, server.rcon, server.syncInterval, server.syncMethod, "
		"server.syncLocalEntities)")[0]);
	EXPECT_EQ("blue nil", Recorded("record(server.getCVar(\"COLOUR\"), server.getCVar(\"unset\"))")[0]);

	// Stream distances apply to elements made afterwards.
	ASSERT_EQ("true", Exec("server.streamInDistance = 42 server.pickupStreamOutDistance = 77"));
	EXPECT_EQ("42 77", Recorded("record(server.streamInDistance, server.pickupStreamOutDistance)")[0]);
	EXPECT_FLOAT_EQ(42.0f, m_pServer->GetStreamInDistance());
	ASSERT_EQ("true", Exec("obj = gta.createObject(1)"));
	EXPECT_EQ("42", Eval("obj.streamInDistance"));
	EXPECT_EQ("false Invalid distance -1", Exec("server.streamOutDistance = -1"));
	EXPECT_EQ("false Expected a finite number for argument 1", Exec("server.pickupStreamInDistance = 0/0"));

	// The join password: set from a script, removed by an empty text.
	EXPECT_EQ("true", Eval("server.setPassword(\"secret\")"));
	EXPECT_TRUE(settings.m_Password.HasPassword());
	EXPECT_TRUE(settings.m_Password.Verify("secret"));
	EXPECT_EQ("true", Eval("server.setPassword(\"\")"));
	EXPECT_FALSE(settings.m_Password.HasPassword());
	EXPECT_EQ("false Expected string for argument 1", Exec("server.setPassword(5)"));

	// A text with a zero byte inside could only be stored cut short (a leading
	// zero would even remove the password): it is refused and the old password stays.
	ASSERT_EQ("true", Eval("server.setPassword(\"secret\")"));
	const char* const rgZeroInside[] = { "\"\\0secret\"", "\"sec\\0ret\"", "\"secret\\0\"" };
	for (const char* szText : rgZeroInside)
	{
		SCOPED_TRACE(szText);
		EXPECT_EQ("false Failed to change the server password.", Exec(std::string("server.setPassword(") + szText + ")"));
		EXPECT_TRUE(settings.m_Password.HasPassword());
		EXPECT_TRUE(settings.m_Password.Verify("secret"));
		EXPECT_FALSE(settings.m_Password.Verify("sec"));
	}
}
