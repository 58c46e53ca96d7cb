// The game's world clock and weather as Lua scripts use them: the clock
// properties, the minute duration, the weather and the GTA III bridge.
#include <gtest/gtest.h>
#include "GameScriptFixture.h"

using namespace Tavrin3D;
using namespace GameScriptFixture;

namespace
{
	class WorldScriptTest : public CGameScriptTest {};

	const uint32_t PACKET_WORLD_CLOCK = 103, PACKET_WORLD_WEATHER = 104, PACKET_MINUTE_DURATION = 130;
}

TEST_F(WorldScriptTest, ClockPropertiesNormaliseAndMarkTheClock)
{
	EXPECT_EQ("0 0 0 0 1", Recorded("record(gta.time.hour, gta.time.minute, gta.time.second, gta.time.day, gta.time.minuteDuration)")[0]);

	struct tCase
	{
		const char* szCode;
		const char* szExpected;   // hour minute second day
	};
	const tCase rgCases[] = {
		{ "gta.time.day = 10 gta.time.hour = 25", "1 0 0 11" },
		{ "gta.time.day = 10 gta.time.hour = -1", "23 0 0 9" },
		{ "gta.time.day = 0 gta.time.hour = 10 gta.time.minute = 130", "12 10 0 0" },
		{ "gta.time.day = 0 gta.time.hour = 0 gta.time.minute = 0 gta.time.second = 30", "0 0 30 0" },
		{ "gta.time.day = 0 gta.time.hour = 0 gta.time.minute = 0 gta.time.second = 90.5", "0 1 30.48 0" },
		{ "gta.time.day = 3.9", "0 1 30.48 3" },
	};
	for (const tCase& c : rgCases)
	{
		SCOPED_TRACE(c.szCode);
		std::vector<std::string> recorded = Recorded(std::string(c.szCode) +
			"\nrecord(gta.time.hour, gta.time.minute, gta.time.second, gta.time.day)");
		ASSERT_EQ(1u, recorded.size());
		EXPECT_EQ(c.szExpected, recorded[0]);
	}
	EXPECT_DOUBLE_EQ(508.0, m_pWorld->GetClock().GetMinuteFraction());
	EXPECT_TRUE(m_pWorld->IsClockChanged());

	// Values that are no clock are refused and change nothing.
	const char* const rgBad[][2] = {
		{ "gta.time.second = 0/0", "Expected a finite number for argument 1" },
		{ "gta.time.second = math.huge", "Expected a finite number for argument 1" },
		{ "gta.time.second = 1e308", "Invalid second 1e+308" },
		{ "gta.time.day = -1", "Invalid day -1" },
		{ "gta.time.day = 0/0", "Expected a finite number for argument 1" },
		{ "gta.time.hour = \"noon\"", "Expected integer for argument 1" },
		{ "gta.time.minuteDuration = 0", "Invalid minute duration 0" },
		{ "gta.time.minuteDuration = 1e9", "Invalid minute duration 1e+09" },
		{ "gta.time.minuteDuration = 0/0", "Expected a finite number for argument 1" },
	};
	for (const auto& c : rgBad)
	{
		SCOPED_TRACE(c[0]);
		EXPECT_EQ(std::string("false ") + c[1], Exec(c[0]));
	}
	EXPECT_EQ("0 1 30.48 3", Recorded("record(gta.time.hour, gta.time.minute, gta.time.second, gta.time.day)")[0]);
	EXPECT_DOUBLE_EQ(1.0, m_pWorld->GetMinuteDuration());
}

TEST_F(WorldScriptTest, MinuteDurationWeatherAndBridgeReachTheClients)
{
	AddClient(0, "Three");
	AddClient(1, "Vice", GAME_ID_GTA_VC);
	Take();

	// The minute duration goes out at once to every client of the game.
	ASSERT_EQ("true", Exec("gta.time.minuteDuration = 2.5"));
	std::vector<NetTest::tSent> sent = Take();
	ASSERT_EQ(1u, sent.size());
	EXPECT_EQ(NetTest::PacketBytes(PACKET_MINUTE_DURATION, { U32(2500) }), sent[0].m_Bytes);
	EXPECT_EQ(NetTest::PeerOf(0), sent[0].m_Peer);
	EXPECT_EQ("2.5", Eval("gta.time.minuteDuration"));

	// Weather waits for the next frame: unforced from the property, forced from forceWeather.
	ASSERT_EQ("true", Exec("gta.weather = 6"));
	EXPECT_TRUE(Take().empty());
	m_pWorld->Process(0.0);
	sent = Take();
	ASSERT_EQ(1u, sent.size());
	EXPECT_EQ(NetTest::PacketBytes(PACKET_WORLD_WEATHER, { U8(0), U8(6) }), sent[0].m_Bytes);
	ASSERT_EQ("true", Exec("gta.forceWeather(255)"));
	m_pWorld->Process(0.0);
	sent = Take();
	ASSERT_EQ(1u, sent.size());
	EXPECT_EQ(NetTest::PacketBytes(PACKET_WORLD_WEATHER, { U8(1), U8(255) }), sent[0].m_Bytes);
	EXPECT_EQ("255", Eval("gta.weather"));

	// Weather ids travel as one byte: anything else is refused.
	EXPECT_EQ("false Invalid weather id 256", Exec("gta.weather = 256"));
	EXPECT_EQ("false Invalid weather id -1", Exec("gta.forceWeather(-1)"));
	EXPECT_EQ("255", Eval("gta.weather"));
	m_pWorld->Process(0.0);
	EXPECT_TRUE(Take().empty());

	// A clock change from a script goes with the next frame.
	ASSERT_EQ("true", Exec("gta.time.hour = 5"));
	m_pWorld->Process(0.0);
	EXPECT_EQ((std::vector<uint32_t>{ PACKET_WORLD_CLOCK }), TakeIds());

	// The bridge: on for a fresh server, off sends 110 to GTA III clients only.
	EXPECT_EQ("true", Eval("gta.ssvBridgeEnabled"));
	ASSERT_EQ("true", Exec("gta.ssvBridgeEnabled = false"));
	sent = Take();
	ASSERT_EQ(1u, sent.size());
	EXPECT_EQ(110u, sent[0].GetId());
	EXPECT_EQ(NetTest::PeerOf(0), sent[0].m_Peer);
	EXPECT_EQ("false", Eval("game.ssvBridgeEnabled"));
}
