// Bulk changes seen from real clients, in both threading modes: a map of a few
// thousand objects stopped and started with players in range leaves each of
// them exactly the server's set, every time, its deletes batched, and keeps
// every player connected.
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include "ReplicaView.h"
#include "TestClient.h"
#include "TestSupport.h"
#include "Waits.h"
#include "WireIds.h"

using namespace TestSupport;

namespace
{
	const int OBJECTS = 3000;
	const int CLIENTS = 6;

	const char* const WORLD_SCRIPT =
		"addEventHandler(\"OnPlayerJoined\", function(event, client)\n"
		"  spawnPlayer(client, Vec3(0, 0, 0))\n"
		"end)\n"
		"addEventHandler(\"OnPlayerQuit\", function(event, client, reason)\n"
		"  print(\"player quit \" .. client.name .. \" \" .. reason)\n"
		"end)\n";

	// The map's objects stand within stream-in reach of the centre; it says
	// how many it made and the sum of their ids.
	std::string MapScript()
	{
		return "local sum = 0\n"
			"for i = 0, " + std::to_string(OBJECTS - 1) + " do\n"
			"  local o = gta.createObject(1337, Vec3(i % 60 - 30, i // 60 - 25, 0))\n"
			"  sum = sum + o.id\n"
			"end\n"
			"print(\"map made " + std::to_string(OBJECTS) + " \" .. sum)\n";
	}

	struct tPlayer
	{
		CTestClient m_Client;
		CReplicaView m_View;
		// Delete packets received since the count was last cleared.
		int m_iDeletePackets = 0;
	};

	class BulkChanges : public testing::TestWithParam<bool>
	{
	protected:
		void SetUp() override
		{
			m_usPort = PickFreePort(PORT_UDP);
			std::string program = m_Dir.CopyProgram(ServerBinary());
			ASSERT_TRUE(m_Dir.WriteFile("server.xml", "<server><logpath>.</logpath><game>gta:iii</game><maxplayers>32</maxplayers>"
				"<streamindistance>100</streamindistance><streamoutdistance>200</streamoutdistance>"
				"<resources><resource src=\"world\"/><resource src=\"map\"/></resources></server>"));
			ASSERT_TRUE(WriteScriptResource(m_Dir, "world", "server.lua", "lua", WORLD_SCRIPT));
			ASSERT_TRUE(WriteScriptResource(m_Dir, "map", "server.lua", "lua", MapScript()));
			std::vector<std::string> args = ServerPortArgs(m_usPort);
			if (GetParam())
				args.push_back("-multithreaded");
			ASSERT_TRUE(m_Process.Start(program, args, m_Dir.GetPath(), STDIN_PIPE));
			ASSERT_TRUE(m_Process.WaitForOutput("Resources loaded", 60.0)) << m_Process.GetStdout();
		}

		void TearDown() override
		{
			m_Players.clear();
			m_Process.WriteInput("quit\n");
			tRunResult result = m_Process.Wait(60.0);
			EXPECT_EQ(0, result.m_iExitCode) << result.m_strStdout << result.m_strStderr;
			EXPECT_EQ("", FindSanitizerReport(result.m_strStderr));
		}

		// The ids' count and sum of the map made last (the n-th "map made" line).
		bool MapMade(int n, long& count, long& sum)
		{
			if (!m_Process.WaitForOutput("map made", 60.0))
				return false;
			std::string out = m_Process.GetStdout();
			size_t at = std::string::npos;
			for (int i = 0; i < n; i++)
			{
				at = out.find("map made ", at == std::string::npos ? 0 : at + 1);
				if (at == std::string::npos)
					return false;
			}
			return sscanf(out.c_str() + at, "map made %ld %ld", &count, &sum) == 2;
		}

		void Service()
		{
			for (auto& pPlayer : m_Players)
			{
				pPlayer->m_Client.Pump(0.002);
				for (const tPacket& packet : pPlayer->m_Client.GetInbox())
				{
					if (packet.m_uiId == PACKET_DELETE)
						pPlayer->m_iDeletePackets++;
					pPlayer->m_View.Consume(packet);
				}
				pPlayer->m_Client.GetInbox().clear();
			}
		}

		// Whether every player holds exactly `count` objects whose ids add up to `sum`.
		bool EveryoneHas(long count, long sum)
		{
			for (auto& pPlayer : m_Players)
			{
				std::vector<int32_t> ids = pPlayer->m_View.GetIdsOfType(TYPE_OBJECT);
				long total = 0;
				for (int32_t iId : ids)
					total += iId;
				if ((long)ids.size() != count || total != sum)
					return false;
			}
			return true;
		}

		bool EveryoneConnected()
		{
			for (auto& pPlayer : m_Players)
				if (!pPlayer->m_Client.IsConnected())
					return false;
			return true;
		}

		bool Command(const std::string& line, const std::string& expect)
		{
			size_t before = CountOf(m_Process.GetStdout(), expect);
			return m_Process.WriteInput(line + "\n") &&
				WaitUntil([&] { return CountOf(m_Process.GetStdout(), expect) > before; }, [&] { Service(); m_Process.Drain(0.0); }, 60.0);
		}

		CTempDir m_Dir;
		CChildProcess m_Process;
		uint16_t m_usPort = 0;
		std::vector<std::unique_ptr<tPlayer>> m_Players;
	};
}

TEST_P(BulkChanges, AStoppedAndStartedMapLeavesEveryPlayerTheServersSet)
{
	long count = 0, sum = 0;
	ASSERT_TRUE(MapMade(1, count, sum)) << m_Process.GetStdout();
	ASSERT_EQ(OBJECTS, count);
	for (int i = 0; i < CLIENTS; i++)
	{
		m_Players.emplace_back(new tPlayer());
		tPlayer& player = *m_Players.back();
		ASSERT_TRUE(JoinWithPlayer(player.m_Client, player.m_View, m_usPort, "Player" + std::to_string(i),
			"127.0.0." + std::to_string(2 + i))) << i;
	}
	ASSERT_TRUE(WaitUntil([&] { return EveryoneHas(count, sum); }, [&] { Service(); }, 120.0));

	for (int round = 0; round < 2; round++)
	{
		SCOPED_TRACE(round);
		for (auto& pPlayer : m_Players)
			pPlayer->m_iDeletePackets = 0;
		ASSERT_TRUE(Command("stop map", "STOP: Resource map stopped.")) << m_Process.GetStdout();
		EXPECT_TRUE(WaitUntil([&] { return EveryoneHas(0, 0); }, [&] { Service(); }, 120.0));
		// The ids came batched (at least a hundred a packet), not a packet each.
		for (auto& pPlayer : m_Players)
			EXPECT_LE(pPlayer->m_iDeletePackets, OBJECTS / 100);

		ASSERT_TRUE(Command("start map", "START: Resource map started.")) << m_Process.GetStdout();
		ASSERT_TRUE(MapMade(round + 2, count, sum));
		EXPECT_TRUE(WaitUntil([&] { return EveryoneHas(count, sum); }, [&] { Service(); }, 120.0));
		EXPECT_TRUE(EveryoneConnected());
	}
	// Nobody left, and nobody was let go.
	EXPECT_TRUE(EveryoneConnected());
	m_Process.Drain(0.1);
	EXPECT_FALSE(Contains(m_Process.GetStdout(), "player quit ")) << m_Process.GetStdout();
}

INSTANTIATE_TEST_SUITE_P(Threading, BulkChanges, testing::Values(false, true),
	[](const testing::TestParamInfo<bool>& info) { return info.param ? "Multithreaded" : "SingleThreaded"; });
