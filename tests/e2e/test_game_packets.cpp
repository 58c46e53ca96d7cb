// Game packets between real clients: a report about the sender's own player
// reaches the scripts and the other client; one about another client's player
// reaches no one.
#include <gtest/gtest.h>
#include <functional>
#include "ReplicaView.h"
#include "TestClient.h"
#include "TestSupport.h"
#include "WireIds.h"

using namespace TestSupport;

namespace
{
	const char* const SCRIPT =
		"addEventHandler(\"OnPlayerJoined\", function(event, client)\n"
		"  spawnPlayer(client, Vec3(0, 0, 0))\n"
		"end)\n"
		"addEventHandler(\"OnPedJump\", function(event, ped)\n"
		"  print(\"jumped \" .. ped.id)\n"
		"end)\n"
		"addEventHandler(\"OnPedWasted\", function(event, ped)\n"
		"  print(\"wasted \" .. ped.id)\n"
		"end)\n";

	struct tPeer
	{
		CTestClient m_Client;
		CReplicaView m_View;

		// Until the client knows its player (the other packets stay in the inbox).
		bool WaitForPlayer(double seconds = 10.0)
		{
			for (double waited = 0; waited < seconds && m_View.GetPlayerId() < 0; waited += 0.05)
			{
				m_Client.Pump(0.05);
				for (auto it = m_Client.GetInbox().begin(); it != m_Client.GetInbox().end();)
				{
					if (m_View.Consume(*it))
						it = m_Client.GetInbox().erase(it);
					else
						++it;
				}
			}
			return m_View.GetPlayerId() >= 0;
		}
	};

	std::vector<uint8_t> PedId(int32_t iId) { return CBodyWriter().WriteInt32(iId).GetData(); }
}

TEST(GamePackets, ReportsAreRelayedOnlyFromTheSyncer)
{
	CTempDir dir;
	uint16_t usPort = PickFreePort(PORT_UDP);
	std::string program = dir.CopyProgram(ServerBinary());
	dir.WriteFile("server.xml", "<server><logpath>.</logpath><game>gta:iii</game>"
		"<resources><resource src=\"game\"/></resources></server>");
	dir.WriteFile("resources/game/meta.xml", "<meta><script src=\"server.lua\" type=\"server\" language=\"lua\"/></meta>");
	dir.WriteFile("resources/game/server.lua", SCRIPT);
	CChildProcess process;
	ASSERT_TRUE(process.Start(program, ServerPortArgs(usPort), dir.GetPath(), STDIN_PIPE));
	ASSERT_TRUE(process.WaitForOutput("Resources loaded", 30.0)) << process.GetStdout();

	// Both join (answering the anticheat request) and get their players.
	tPeer alice, bob;
	ASSERT_TRUE(JoinGame(alice.m_Client, usPort, "Alice"));
	ASSERT_TRUE(alice.WaitForPlayer()) << process.GetStdout();
	ASSERT_TRUE(JoinGame(bob.m_Client, usPort, "Bob"));
	ASSERT_TRUE(bob.WaitForPlayer()) << process.GetStdout();
	const int32_t iAlice = alice.m_View.GetPlayerId(), iBob = bob.m_View.GetPlayerId();
	ASSERT_NE(iAlice, iBob);
	// Alice moves a little by sync; her jump is then reported.
	tPlayerSync sync;
	sync.m_rgfPosition[0] = 2.0f;
	ASSERT_TRUE(alice.m_Client.Send(4, SyncPacket(TYPE_PLAYER, iAlice, PlayerSyncBody(sync)), 1));

	// Bob forges reports about Alice's player: the scripts hear nothing and
	// Alice is told nothing.
	ASSERT_TRUE(bob.m_Client.Send(PACKET_PED_JUMP, PedId(iAlice)));
	ASSERT_TRUE(bob.m_Client.Send(PACKET_PED_WASTED, CBodyWriter().WriteInt32(iAlice).WriteInt32(-1).WriteUInt8(1).WriteUInt8(2).GetData()));
	// Alice's own jump: the scripts hear it and Bob is told, after nothing forged.
	ASSERT_TRUE(alice.m_Client.Send(PACKET_PED_JUMP, PedId(iAlice)));
	ASSERT_TRUE(process.WaitForOutput("jumped " + std::to_string(iAlice), 10.0)) << process.GetStdout();
	tPacket packet;
	ASSERT_TRUE(bob.m_Client.WaitForPacket(PACKET_PED_JUMP, packet));
	EXPECT_EQ(PedId(iAlice), packet.m_Body);
	EXPECT_FALSE(bob.m_Client.WaitForPacket(PACKET_PED_JUMP, packet, 0.5));

	// The sender is not told of its own report; nothing forged reached Alice.
	alice.m_Client.Pump(0.5);
	EXPECT_FALSE(alice.m_Client.WaitForPacket(PACKET_PED_JUMP, packet, 0.0));
	EXPECT_FALSE(alice.m_Client.WaitForPacket(PACKET_PED_WASTED, packet, 0.0));
	const std::string out = process.GetStdout();
	EXPECT_EQ(1u, [&] { size_t n = 0; for (size_t at = out.find("jumped "); at != std::string::npos; at = out.find("jumped ", at + 1)) n++; return n; }()) << out;
	EXPECT_EQ(std::string::npos, out.find("wasted ")) << out;

	alice.m_Client.Disconnect();
	bob.m_Client.Disconnect();
	process.WriteInput("quit\n");
	tRunResult result = process.Wait(30.0);
	EXPECT_EQ(0, result.m_iExitCode) << result.m_strStdout << result.m_strStderr;
}
