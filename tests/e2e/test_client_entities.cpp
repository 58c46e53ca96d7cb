// Entities that clients make by themselves (synclocalentities), against the
// real server: an address whose clients join, make peds and leave, again and
// again, has no more of them in the world than its share, while an honest
// client beside it makes its own and plays on.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "ScriptServer.h"
#include "WireIds.h"

using namespace TestSupport;

namespace
{
	// Announces `count` peds near the origin and returns the ids of those the
	// server made; the answers come in order, before the answer to a
	// matchmaking request sent after them.
	std::vector<int32_t> MakePeds(tGamePeer& maker, uint32_t count)
	{
		std::vector<int32_t> made;
		for (uint32_t i = 0; i < count; i++)
		{
			const float rgfPosition[3] = { (float)i, 10.0f, 0.0f };
			maker.m_Client.Send(PACKET_LOCAL_PED, LocalPedBody(i, 1000 + i, rgfPosition));
		}
		maker.m_Client.Send(PACKET_IV_MATCHMAKING, { 0 });
		tPacket packet;
		if (!maker.Take(PACKET_IV_MATCHMAKING_REPLY, packet))
			return made;
		for (const tPacket& answer : maker.m_Others)
		{
			uint32_t uiLocalId = 0;
			int32_t iId = -1;
			if (answer.m_uiId == PACKET_LOCAL_ENTITY && ReadLocalEntityAnswer(answer.m_Body, uiLocalId, iId) && iId >= 0)
				made.push_back(iId);
		}
		return made;
	}
}

TEST(ClientEntities, AnAddressThatRejoinsMakesNoMoreThanItsShare)
{
	CScriptServer server;
	ASSERT_TRUE(server.Start(
		"addEventHandler(\"OnPlayerJoined\", function(event, client)\n"
		"  spawnPlayer(client, Vec3(0, 0, 0))\n"
		"end)\n"
		"addCommandHandler(\"count\", function(command, parameters)\n"
		"  print(\"count \" .. parameters .. \" \" .. (getPedCount() - getPlayerCount()))\n"
		"end)\n"
		"print(\"ready\")\n",
		"ready", "<synclocalentities>true</synclocalentities>")) << server.Output();

	// The honest client keeps what the makers made in its world, so it stays
	// after each maker left.
	tGamePeer honest, watcher;
	ASSERT_TRUE(honest.Join(server.m_usPort, "Honest", "127.0.0.3"));
	ASSERT_TRUE(watcher.Join(server.m_usPort, "Watcher", "127.0.0.4"));

	const int ROUNDS = 4;
	const uint32_t PER_ROUND = 32;
	size_t made = 0;
	for (int round = 0; round < ROUNDS; round++)
	{
		SCOPED_TRACE(round);
		tGamePeer maker;
		ASSERT_TRUE(maker.Join(server.m_usPort, "Maker" + std::to_string(round), "127.0.0.5"));
		std::vector<int32_t> ids = MakePeds(maker, PER_ROUND);
		made += ids.size();
		ASSERT_TRUE(honest.Until([&] {
			for (int32_t iId : ids)
				if (!honest.m_View.Has(iId))
					return false;
			return true;
		}));
		maker.m_Client.Disconnect();
	}
	// Two clients' worth for the address, however often it came back.
	EXPECT_EQ(64u, made);
	EXPECT_EQ("64", server.Ask("count"));

	// The honest client's own address has its whole share.
	EXPECT_EQ(PER_ROUND, MakePeds(honest, PER_ROUND).size());
	EXPECT_TRUE(honest.IsSeenAt(watcher, 2.0f));

	server.Stop({ &honest, &watcher });
}
