// The game's client natives as Lua scripts use them: the camera interior,
// fadeCamera and the GTA IV matchmaking packets.
#include <gtest/gtest.h>
#include "GameScriptFixture.h"

using namespace Tavrin3D;
using namespace GameScriptFixture;

namespace
{
	class ClientScriptTest : public CGameScriptTest {};
}

TEST_F(ClientScriptTest, ClientCameraAndMatchmaking)
{
	CGTAClient* pClient = AddClient(3, "Cam");
	CGTAClient* pHost = AddClient(4, "Host");
	// Take drains whatever the joins sent, so each ExpectSent below sees only the packets of its
	// own calls.
	Take();
	tPeerHandle peer = NetTest::PeerOf(3);

	ASSERT_EQ("true", Exec("getClient(3).cameraInterior = 5"));
	EXPECT_EQ(5, pClient->GetCameraInterior());
	EXPECT_EQ("5", Eval("getClient(3).cameraInterior"));
	// The interior goes out to client 3 alone, as a single byte after packet id 151.
	NetTest::ExpectSent(Take(), { { peer, 0, NetTest::PacketBytes(151, { U8(5) }) } }, "camera interior");

	ASSERT_EQ("true", Exec("gta.fadeCamera(getClient(3), true)"));
	ASSERT_EQ("true", Exec("fadeCamera(getClient(3), false, 2.5, 0x7F112233)"));
	// Without a duration, 1.0 is sent. Only the call that passes a colour has one in its packet,
	// after the duration.
	NetTest::ExpectSent(Take(), {
		{ peer, 0, NetTest::PacketBytes(108, { U8(1), F32(1.0f) }) },
		{ peer, 0, NetTest::PacketBytes(108, { U8(2), F32(2.5f), U32(0x7F112233u) }) },
	}, "fade");
	EXPECT_EQ("false Expected Client for argument 1", Exec("gta.fadeCamera(gta.createPed(1), true)"));
	// 0/0 is NaN in Lua, which is refused as a duration.
	EXPECT_EQ("false Expected a finite number for argument 3", Exec("gta.fadeCamera(getClient(3), true, 0/0)"));
	// The console is never sent anything.
	ASSERT_EQ("true", Exec("gta.fadeCamera(getConsole(), true)"));
	EXPECT_TRUE(Take().empty());

	// Matchmaking is for GTA IV only.
	const char* const rgSession[] = { "gta.quickMatch(getClient(3), 1, 2)", "gta.hostSession(getClient(3), 1, 2)",
		"gta.joinSession(getClient(3), getClient(4))" };
	for (const char* szCall : rgSession)
		EXPECT_EQ("false GTA IV specific function.", Exec(szCall));
	EXPECT_TRUE(Take().empty());

	// The server's game and both clients' game ids must all be set before the session calls are
	// accepted.
	m_pServer->GetSettings().SetGame("gta:iv");
	pClient->SetGameId(GAME_ID_GTA_IV);
	pHost->SetGameId(GAME_ID_GTA_IV);
	ASSERT_EQ("true", Exec("gta.hostSession(getClient(4), 77, 88)"));
	ASSERT_EQ("true", Exec("gta.quickMatch(getClient(3), 5, 6)"));
	ASSERT_EQ("true", Exec("gta.joinSession(getClient(3), getClient(4))"));
	// hostSession goes to the host, peer 4. joinSession sends client 3 the host's values 77 and 88
	// plus the host's slot 4, and also stores those values on the client, as the checks below
	// read.
	NetTest::ExpectSent(Take(), {
		{ NetTest::PeerOf(4), 0, NetTest::PacketBytes(136, { U32(77), U32(88) }) },
		{ peer, 0, NetTest::PacketBytes(135, { U32(5), U32(6) }) },
		{ peer, 0, NetTest::PacketBytes(137, { U32(77), U32(88), U32(4) }) },
	}, "sessions");
	EXPECT_EQ(77u, pClient->GetSessionA());
	EXPECT_EQ(88u, pClient->GetSessionB());
	EXPECT_EQ("false Expected Client for argument 2", Exec("gta.joinSession(getClient(3), 4)"));
}
