// The world state seen from a real client: what a joining client is told of
// the clock, weather, timer and bridge, and a script's weather change
// reaching it at the next frame.
#include <gtest/gtest.h>
#include <algorithm>
#include <string>
#include <vector>
#include "ReplicaView.h"
#include "TestClient.h"
#include "TestSupport.h"
#include "WireIds.h"

using namespace TestSupport;

namespace
{
	bool IsWorldPacket(uint32_t id)
	{
		return id == PACKET_CLOCK || id == PACKET_WEATHER || id == PACKET_TIMER || id == PACKET_BRIDGE ||
			id == PACKET_MINUTE_DURATION;
	}

	const char* const WORLD_SCRIPT =
		"gta.time.minuteDuration = 2\n"
		"gta.time.hour = 14\n"
		"gta.time.minute = 30\n"
		"gta.forceWeather(3)\n"
		"addCommandHandler(\"weather\", function(command, parameters)\n"
		"  gta.weather = tonumber(parameters)\n"
		"  print(\"weather now \" .. gta.weather)\n"
		"end)\n"
		"print(\"world ready \" .. gta.time.hour .. \":\" .. gta.time.minute)\n";

	// A server of the game with the world script, and one client of that game
	// that joined it.
	void JoinWorld(const char* szGame, uint8_t ucGame, CChildProcess& process, CTempDir& dir, CTestClient& client)
	{
		std::string program = dir.CopyProgram(ServerBinary());
		uint16_t port = PickFreePort(PORT_UDP);
		dir.WriteFile("server.xml", std::string("<server><logpath>.</logpath><httpserver>false</httpserver><game>") + szGame +
			"</game><resources><resource src=\"world\"/></resources></server>");
		dir.WriteFile("resources/world/meta.xml", "<meta><script src=\"server.lua\" type=\"server\" language=\"lua\"/></meta>");
		dir.WriteFile("resources/world/server.lua", WORLD_SCRIPT);
		ASSERT_TRUE(process.Start(program, ServerPortArgs(port), dir.GetPath(), STDIN_PIPE));
		ASSERT_TRUE(process.WaitForOutput("world ready 14:30", 30.0)) << process.GetStdout();
		ASSERT_TRUE(JoinGame(client, port, "Walker", ucGame)) << process.GetStdout();
	}

	// The world packets in the inbox, in the order they came (taken out).
	std::vector<tPacket> TakeWorldPackets(CTestClient& client)
	{
		std::vector<tPacket> packets;
		std::deque<tPacket>& inbox = client.GetInbox();
		for (auto it = inbox.begin(); it != inbox.end();)
		{
			if (IsWorldPacket(it->m_uiId))
			{
				packets.push_back(*it);
				it = inbox.erase(it);
			}
			else
				++it;
		}
		return packets;
	}

	void Stop(CChildProcess& process)
	{
		process.WriteInput("quit\n");
		tRunResult result = process.Wait(30.0);
		EXPECT_EQ(0, result.m_iExitCode) << result.m_strStdout << result.m_strStderr;
	}

	// The join state is the run of world packets that starts with the minute
	// duration. The ten-second resync goes to every client of the game, joined
	// or not, so on a slow machine one may come before the join state or right
	// after it; a bridge packet may come to GTA III clients only.
	void ExpectJoinState(const std::vector<tPacket>& allPackets, bool bBridge)
	{
		if (!bBridge)
		{
			for (const tPacket& packet : allPackets)
				EXPECT_NE(PACKET_BRIDGE, packet.m_uiId);
		}
		auto start = std::find_if(allPackets.begin(), allPackets.end(),
			[](const tPacket& packet) { return packet.m_uiId == PACKET_MINUTE_DURATION; });
		std::vector<uint32_t> expected = { PACKET_MINUTE_DURATION, PACKET_CLOCK, PACKET_WEATHER, PACKET_TIMER };
		if (bBridge)
			expected.push_back(PACKET_BRIDGE);
		std::vector<tPacket> packets(start, allPackets.end());
		if (packets.size() > expected.size())
			packets.resize(expected.size());
		std::vector<uint32_t> ids;
		for (const tPacket& packet : packets)
			ids.push_back(packet.m_uiId);
		ASSERT_EQ(expected, ids);
		for (const tPacket& packet : packets)
			EXPECT_EQ(0, packet.m_ucChannel) << packet.m_uiId;

		uint32_t uiDuration = 0;
		CBodyReader duration(packets[0].m_Body);
		ASSERT_TRUE(duration.ReadUInt32(uiDuration));
		EXPECT_EQ(2000u, uiDuration);
		EXPECT_TRUE(duration.IsAtEnd());

		// At two seconds a game minute the clock is still at 14:30 or just after.
		uint8_t ucHour = 0, ucMinute = 0;
		uint16_t usFraction = 0;
		CBodyReader clock(packets[1].m_Body);
		ASSERT_TRUE(clock.ReadUInt8(ucHour) && clock.ReadUInt8(ucMinute) && clock.ReadUInt16(usFraction));
		EXPECT_TRUE(clock.IsAtEnd());
		EXPECT_EQ(14, ucHour);
		EXPECT_GE(ucMinute, 30);
		EXPECT_LE(ucMinute, 40);
		EXPECT_LT(usFraction, 1000);

		// The join weather always carries the forced flag.
		uint8_t ucForced = 0, ucWeather = 0;
		CBodyReader weather(packets[2].m_Body);
		ASSERT_TRUE(weather.ReadUInt8(ucForced) && weather.ReadUInt8(ucWeather));
		EXPECT_EQ(1, ucForced);
		EXPECT_EQ(3, ucWeather);

		uint64_t uiTimer = 0;
		CBodyReader timer(packets[3].m_Body);
		ASSERT_TRUE(timer.ReadUInt64(uiTimer));
		EXPECT_TRUE(timer.IsAtEnd());

		if (bBridge)
		{
			uint64_t uiBridge = 0;
			CBodyReader bridge(packets[4].m_Body);
			ASSERT_TRUE(bridge.ReadUInt64(uiBridge));
			EXPECT_EQ(1u, uiBridge);
		}
	}
}

TEST(World, GTAIIIClientGetsTheWorldStateInOrderAndWeatherChanges)
{
	CTempDir dir;
	CChildProcess process;
	CTestClient client;
	ASSERT_NO_FATAL_FAILURE(JoinWorld("gta:iii", 1, process, dir, client));
	std::vector<tPacket> packets = TakeWorldPackets(client);
	ASSERT_NO_FATAL_FAILURE(ExpectJoinState(packets, true));

	// A script's weather change reaches the client at the next frame, unforced.
	ASSERT_TRUE(process.WriteInput("weather 7\n"));
	ASSERT_TRUE(process.WaitForOutput("weather now 7", 10.0)) << process.GetStdout();
	// (A resync every ten seconds may send the old weather first.)
	tPacket weather;
	bool bSeen = false;
	for (int i = 0; i < 3 && !bSeen; i++)
		bSeen = client.WaitForPacket(PACKET_WEATHER, weather, 5.0) && weather.m_Body == std::vector<uint8_t>{ 0, 7 };
	EXPECT_TRUE(bSeen);
	Stop(process);
}

TEST(World, ClientsOfOtherGamesGetNoBridge)
{
	CTempDir dir;
	CChildProcess process;
	CTestClient client;
	ASSERT_NO_FATAL_FAILURE(JoinWorld("gta:vc", 2, process, dir, client));
	// Whatever arrives a little later must not be a bridge packet either.
	client.Pump(0.3);
	std::vector<tPacket> packets = TakeWorldPackets(client);
	ASSERT_NO_FATAL_FAILURE(ExpectJoinState(packets, false));
	Stop(process);
}
