// The world state: the game clock's arithmetic, the world packets a joining
// client gets, and what each frame sends to the clients of the game.
#include <gtest/gtest.h>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>
#include "Engine/TavrinContext.h"
#include "GTAServer.h"
#include "GTAServerManager.h"
#include "GameClock.h"
#include "World.h"
#include "NetRecording.h"

using namespace Tavrin3D;

namespace
{
	// Expected day, hour and minute for one clock case.
	struct tClockTime
	{
		uint32_t uiDay;
		int iHour;
		int iMinute;
	};

	// Checks all three fields, so a carry into hour or day is seen.
	void ExpectTime(const CGameClock& clock, uint32_t uiDay, int iHour, int iMinute)
	{
		EXPECT_EQ(uiDay, clock.GetDay());
		EXPECT_EQ(iHour, clock.GetHour());
		EXPECT_EQ(iMinute, clock.GetMinute());
	}

	// A clock at day 5, hh:mm.
	CGameClock ClockAt(int iHour, int iMinute)
	{
		CGameClock clock;
		// Day 5 leaves room for a borrow back to day 4 or 3 without wrapping the day count.
		clock.SetDay(5);
		clock.SetHour(iHour);
		clock.SetMinute(iMinute);
		return clock;
	}
}

TEST(GameClock, SettingHourMinuteAndSecondCarriesWithFloorDivision)
{
	struct tCase
	{
		const char* szName;
		int iHour, iMinute;          // start (day 5)
		char cField;                 // 'h', 'm' or 's'
		double dValue;
		tClockTime expected;
		// The expected GetMinuteFraction, in thousandths of a minute: 30 seconds gives 500.
		double dFraction;
	};
	// Carries use floor division. Hour -25 at day 5 is floor(-25 / 24) = -2 days and hour -25 + 48
	// = 23, giving day 3 23:00. Minute 2885 at 23:00 is 48 hours and 5 minutes, so 71 hours gives
	// day 7 23:05. For seconds, 0.05 is 0.83 thousandths and truncates to 0, while 59.999 is
	// 999.98 and truncates to 999.
	const tCase rgCases[] = {
		{ "hour 25", 0, 30, 'h', 25, { 6, 1, 30 }, 0 },
		{ "hour -1", 0, 30, 'h', -1, { 4, 23, 30 }, 0 },
		{ "hour 48", 7, 0, 'h', 48, { 7, 0, 0 }, 0 },
		{ "hour -25", 7, 0, 'h', -25, { 3, 23, 0 }, 0 },
		{ "minute 130 at 10:00", 10, 0, 'm', 130, { 5, 12, 10 }, 0 },
		{ "minute -1 at 00:00", 0, 0, 'm', -1, { 4, 23, 59 }, 0 },
		{ "minute 2885 at 23:00", 23, 0, 'm', 2885, { 7, 23, 5 }, 0 },
		{ "second 30", 12, 0, 's', 30, { 5, 12, 0 }, 500 },
		{ "second 90", 12, 59, 's', 90, { 5, 13, 0 }, 500 },
		{ "second -30", 0, 0, 's', -30, { 4, 23, 59 }, 500 },
		{ "second 0.05 truncates to 0 thousandths", 1, 1, 's', 0.05, { 5, 1, 1 }, 0 },
		{ "second 59.999", 1, 1, 's', 59.999, { 5, 1, 1 }, 999 },
	};
	for (const tCase& c : rgCases)
	{
		SCOPED_TRACE(c.szName);
		CGameClock clock = ClockAt(c.iHour, c.iMinute);
		// Hours and minutes take 64-bit integers and seconds a double; only SetSecond reports
		// whether the value was taken.
		if (c.cField == 'h')
			clock.SetHour((int64_t)c.dValue);
		else if (c.cField == 'm')
			clock.SetMinute((int64_t)c.dValue);
		else
			ASSERT_TRUE(clock.SetSecond(c.dValue));
		ExpectTime(clock, c.expected.uiDay, c.expected.iHour, c.expected.iMinute);
		EXPECT_DOUBLE_EQ(c.dFraction, clock.GetMinuteFraction());
	}

	// The day count wraps as the 32-bit number it is.
	CGameClock clock;
	// A default clock is day 0 at 00:00, so one hour back borrows a day and the count wraps to
	// 0xFFFFFFFF.
	clock.SetHour(-1);
	ExpectTime(clock, 0xFFFFFFFFu, 23, 0);
}

TEST(GameClock, ExtremeAndInvalidValuesLeaveAValidClock)
{
	// Values at both ends of the 64-bit and 32-bit ranges. Any carry they cause must still leave
	// the hour under 24 and the minute under 60.
	const int64_t rgValues[] = { std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(),
		std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min() };
	for (int64_t iValue : rgValues)
	{
		SCOPED_TRACE(iValue);
		CGameClock clock;
		clock.SetHour(iValue);
		clock.SetMinute(iValue);
		EXPECT_LT(clock.GetHour(), 24);
		EXPECT_LT(clock.GetMinute(), 60);
		// The same value is given as a double; for the 64-bit extremes this is a rounded power of
		// two.
		ASSERT_TRUE(clock.SetSecond((double)iValue));
		EXPECT_LT(clock.GetHour(), 24);
		EXPECT_LT(clock.GetMinute(), 60);
		EXPECT_GE(clock.GetMinuteFraction(), 0.0);
		EXPECT_LT(clock.GetMinuteFraction(), 1000.0);
	}

	CGameClock clock = ClockAt(3, 4);
	const double dInfinity = std::numeric_limits<double>::infinity();
	const double rgBadSeconds[] = { std::nan(""), dInfinity, -dInfinity };
	// NaN and both infinities are refused as seconds.
	for (double dBad : rgBadSeconds)
		EXPECT_FALSE(clock.SetSecond(dBad));
	// The refused seconds changed nothing: the clock is still day 5 03:04, as ClockAt set it.
	ExpectTime(clock, 5, 3, 4);

	// A duration the clock cannot run at (or clients cannot be told) is refused.
	const double rgBadDurations[] = { 0.0, -1.0, 1e-9, std::nan(""), dInfinity, 1e10 };
	for (double dBad : rgBadDurations)
	{
		SCOPED_TRACE(dBad);
		EXPECT_FALSE(clock.SetMinuteDuration(dBad));
		// Each refusal leaves the default of 1.0.
		EXPECT_DOUBLE_EQ(1.0, clock.GetMinuteDuration());
	}
	EXPECT_TRUE(clock.SetMinuteDuration(0.001));
	EXPECT_TRUE(clock.SetMinuteDuration(2.5));
	EXPECT_DOUBLE_EQ(2.5, clock.GetMinuteDuration());
}

TEST(GameClock, ProcessAdvancesByRealSecondsPerMinute)
{
	CGameClock clock;
	// At the default of 1.0 second per minute, sixty one-second steps make sixty minutes, which is
	// 01:00.
	for (int i = 0; i < 60; i++)
		clock.Process(1.0);
	ExpectTime(clock, 0, 1, 0);
	EXPECT_NEAR(0.0, clock.GetMinuteFraction(), 1e-6);

	// Parts of a minute add up; a day rolls over at midnight.
	clock.SetHour(23);
	clock.SetMinute(59);
	clock.Process(0.25);
	// 0.25 s of a one-second minute is 250 thousandths, or 15 game seconds.
	EXPECT_NEAR(250.0, clock.GetMinuteFraction(), 1e-9);
	EXPECT_NEAR(15.0, clock.GetSecond(), 1e-9);
	clock.Process(0.5);
	clock.Process(0.5);
	// 0.25 + 0.5 + 0.5 = 1.25 minutes after 23:59, which is midnight of day 1 plus 250
	// thousandths.
	ExpectTime(clock, 1, 0, 0);
	EXPECT_NEAR(250.0, clock.GetMinuteFraction(), 1e-6);

	// Two seconds a minute: 60 seconds are half an hour.
	CGameClock slow;
	ASSERT_TRUE(slow.SetMinuteDuration(2.0));
	for (int i = 0; i < 60; i++)
		slow.Process(1.0);
	ExpectTime(slow, 0, 0, 30);

	// A big step carries whole hours and days at once.
	CGameClock fast;
	// 60 * 24 * 3 = 4320 seconds is three days of one-second minutes; 61 more gives 01:01.
	fast.Process(60.0 * 24 * 3 + 61);
	ExpectTime(fast, 3, 1, 1);
}

TEST(GameClock, NegativeOrNaNTimeIsReportedAndIgnored)
{
	Context context;
	// The log writes into a memory stream, so its text can be searched after the calls.
	Strong<CUnlimitedStream> pLog = Strong<CUnlimitedStream>::Adopt(new CUnlimitedStream());
	context.GetLog().SetTimestampFormat("");
	ASSERT_TRUE(context.GetLog().Open(pLog));

	CGameClock clock = ClockAt(6, 30);
	clock.Process(-1.0);
	clock.Process(std::nan(""));
	ExpectTime(clock, 5, 6, 30);
	EXPECT_DOUBLE_EQ(0.0, clock.GetMinuteFraction());
	std::string log((const char*)pLog->GetData(), pLog->GetLength());
	// Both bad steps fail an assertion whose text is logged, while the clock keeps 06:30 and a
	// zero fraction.
	EXPECT_NE(std::string::npos, log.find("Expression: fDeltaTime >= 0.0")) << log;
}

namespace
{
	using NetTest::tBytes;
	using NetTest::U8;
	using NetTest::U16;
	using NetTest::U32;

	// Eight bytes, least significant first, as the timer and bridge packet bodies are compared.
	tBytes U64(uint64_t v)
	{
		tBytes b;
		for (int i = 0; i < 8; i++)
			b.push_back((uint8_t)(v >> (8 * i)));
		return b;
	}

	// The fixture sets up a server for GTA III with its manager, a recording sink that takes the
	// place of network sends, a console client, and the manager's world.
	class WorldTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			m_pContext = new Context();
			m_pLog = Strong<CUnlimitedStream>::Adopt(new CUnlimitedStream());
			m_pContext->GetLog().SetTimestampFormat("");
			ASSERT_TRUE(m_pContext->GetLog().Open(m_pLog));
			m_pServer = new CGTAServer(m_pContext);
			m_pServer->GetSettings().SetGame("gta:iii");
			m_pManager = new CGTAServerManager(m_pServer, m_pServer->GetResourceMgr());
			m_pServer->SetManager(m_pManager);
			// Each packet the server sends lands in m_Sink, to be read back by Take.
			m_pManager->SetEventSink(&m_Sink);
			ASSERT_TRUE(m_pServer->CreateConsoleClient());
			m_pWorld = m_pManager->GetWorld();
			ASSERT_NE(nullptr, m_pWorld);
		}

		// The server was built on the context, so it is deleted first. The log stream is let go
		// before the context whose log holds it.
		void TearDown() override
		{
			delete m_pServer;
			m_pLog = nullptr;
			delete m_pContext;
		}

		// Adds a joined machine of game uiGame in the given slot, with the peer
		// NetTest::PeerOf(slot), so packets can be matched to slots.
		CNetMachine* AddClient(int slot, uint32_t uiGame)
		{
			CNetMachine* pClient = m_pServer->NewMachine();
			pClient->SetIndex(slot);
			pClient->SetPeer(NetTest::PeerOf(slot));
			pClient->SetGameId(uiGame);
			pClient->SetJoined(true);
			m_pManager->GetNetMachines()->SetMachine((size_t)slot, pClient);
			// The test drops its own reference once the slot holds the machine. The returned
			// pointer is then used while the slot keeps it.
			pClient->Release();
			return pClient;
		}

		// The packets sent since the last call, then forgotten.
		std::vector<NetTest::tSent> Take()
		{
			// Copied before the clear, so the result survives it.
			std::vector<NetTest::tSent> sent = m_Sink.Sent();
			m_Sink.Sent().clear();
			return sent;
		}

		// Keeps only the peer and packet id, for checks of which packets went where and in what
		// order.
		std::vector<std::pair<tPeerHandle, uint32_t>> TakeIds()
		{
			std::vector<std::pair<tPeerHandle, uint32_t>> ids;
			for (const NetTest::tSent& sent : Take())
				ids.push_back({ sent.m_Peer, sent.GetId() });
			return ids;
		}

		std::string Logged() const { return std::string((const char*)m_pLog->GetData(), m_pLog->GetLength()); }

		NetTest::CRecordingSink m_Sink;
		Context* m_pContext = nullptr;
		Strong<CUnlimitedStream> m_pLog;
		CGTAServer* m_pServer = nullptr;
		CGTAServerManager* m_pManager = nullptr;
		CWorld* m_pWorld = nullptr;
	};

	// A peer and packet id pair, as TakeIds returns them.
	typedef std::pair<tPeerHandle, uint32_t> tTo;
}

TEST_F(WorldTest, FreshWorldAndJoinState)
{
	const CGameClock& clock = m_pWorld->GetClock();
	ExpectTime(clock, 0, 0, 0);
	EXPECT_DOUBLE_EQ(1.0, m_pWorld->GetMinuteDuration());
	EXPECT_EQ(0, m_pWorld->GetWeather());
	EXPECT_FALSE(m_pWorld->IsWeatherForced());
	EXPECT_FALSE(m_pWorld->IsWeatherChanged());
	EXPECT_FALSE(m_pWorld->IsClockChanged());
	EXPECT_EQ(0u, m_pWorld->GetTimer());
	EXPECT_EQ(1u, m_pWorld->GetSSVBridge());
	EXPECT_TRUE(m_pWorld->IsSSVBridgeEnabled());
	EXPECT_EQ(m_pManager->GetClass(GTA_CLASS_WORLD), m_pWorld->GetReflectedClass());

	// A GTA III client gets minute duration, clock, weather (forced flag set),
	// timer and bridge, each reliable on channel 0 at low priority.
	CNetMachine* pClient = AddClient(0, GAME_ID_GTA_III);
	ASSERT_TRUE(m_pWorld->StoreMinuteDuration(2.5));
	m_pWorld->SetHour(13);
	m_pWorld->SetMinute(7);
	// 30.03 s is 500.5 thousandths of a minute, truncated to the 500 in the clock packet.
	ASSERT_TRUE(m_pWorld->SetSecond(30.03));
	m_pWorld->SetWeather(4);
	m_pWorld->Process(0.0, 1000);
	uint64_t uiBefore = m_pWorld->GetTimer();
	m_pWorld->Process(0.0, 1234);
	// Clears what the setters and frames sent, so only the join packets remain.
	Take();
	uint64_t uiTimer = m_pWorld->GetTimer();
	// The timer adds the difference between counter readings, 1234 - 1000 = 234, not the zero
	// seconds passed.
	EXPECT_EQ(uiBefore + 234u, uiTimer);
	m_pServer->OnPlayerJoined(pClient);
	tPeerHandle peer = NetTest::PeerOf(0);
	// 130 carries the duration in milliseconds, 103 the hour, minute and fraction, and 104 the
	// forced flag and weather. 109 carries the timer and 110 the bridge.
	NetTest::ExpectSent(Take(), {
		{ peer, 0, NetTest::PacketBytes(130, { U32(2500) }) },
		{ peer, 0, NetTest::PacketBytes(103, { U8(13), U8(7), U16(500) }) },
		{ peer, 0, NetTest::PacketBytes(104, { U8(1), U8(4) }) },
		{ peer, 0, NetTest::PacketBytes(109, { U64(uiTimer) }) },
		{ peer, 0, NetTest::PacketBytes(110, { U64(1) }) },
	}, "GTA III join");

	// Another game has no bridge; with time sync off there is no clock either.
	m_pServer->GetSettings().SetGame("gta:vc");
	m_pServer->SetTimeSyncEnabled(false);
	CNetMachine* pVC = AddClient(1, GAME_ID_GTA_VC);
	m_pServer->OnPlayerJoined(pVC);
	// The VC client gets no 110 bridge and, with time sync off, no 103 clock; the order is
	// duration, weather, timer.
	EXPECT_EQ((std::vector<tTo>{ { NetTest::PeerOf(1), 130 }, { NetTest::PeerOf(1), 104 }, { NetTest::PeerOf(1), 109 } }), TakeIds());
	// With weather sync off neither weather packet goes out.
	m_pServer->SetWeatherSyncEnabled(false);
	m_pServer->OnPlayerJoined(pVC);
	EXPECT_EQ((std::vector<tTo>{ { NetTest::PeerOf(1), 130 }, { NetTest::PeerOf(1), 109 } }), TakeIds());
	// The console never hears of the world.
	m_pWorld->SendWorldState(m_pServer->GetConsoleClient());
	EXPECT_TRUE(Take().empty());
}

TEST_F(WorldTest, AClientOfAnotherGameIsReportedButStillSent)
{
	// SetUp set the server's game to "gta:iii", so a GTA SA client does not match.
	CNetMachine* pClient = AddClient(2, GAME_ID_GTA_SA);
	m_pWorld->SyncTimer(pClient);
	EXPECT_EQ((std::vector<tTo>{ { NetTest::PeerOf(2), 109 } }), TakeIds());
	// The mismatch is logged as a failed assertion, yet the 109 timer packet still went out.
	EXPECT_NE(std::string::npos, Logged().find("Expression: pClient->m_GameId == m_pManager->m_pServer->m_GameId")) << Logged();
	// The bridge goes only to GTA III clients, whatever the server's game.
	m_pWorld->SyncSSVBridge(pClient);
	EXPECT_TRUE(Take().empty());
}

TEST_F(WorldTest, FrameSendsChangesOnceAndResyncsEveryTenSeconds)
{
	// Only slot 0 should get frame packets: slot 1 is another game and slot 40 lies past the
	// 32-player limit set below.
	AddClient(0, GAME_ID_GTA_III);
	AddClient(1, GAME_ID_GTA_VC);       // another game: never sent to by the frame
	AddClient(40, GAME_ID_GTA_III);     // beyond the player limit
	m_pServer->GetSettings().m_iMaxPlayers = 32;
	tPeerHandle peer = NetTest::PeerOf(0);
	// uiNow is the millisecond counter. Each Frame advances it by the same seconds it passes, so
	// clock and timer move together.
	uint32_t uiNow = 5000;
	auto Frame = [&](double dSeconds) {
		uiNow += (uint32_t)(dSeconds * 1000);
		m_pWorld->Process(dSeconds, uiNow);
	};
	Frame(0.0);
	Take();

	// Nothing changed: nothing is sent.
	Frame(0.5);
	EXPECT_TRUE(Take().empty());

	// A weather change goes once, at the next frame, unforced; forcing sets the flag.
	m_pWorld->SetWeather(7);
	// SetWeather only marks the change; nothing is sent until a frame runs.
	EXPECT_TRUE(Take().empty());
	Frame(0.1);
	// The flag byte is 0 because SetWeather does not force.
	NetTest::ExpectSent(Take(), { { peer, 0, NetTest::PacketBytes(104, { U8(0), U8(7) }) } }, "weather");
	Frame(0.1);
	EXPECT_TRUE(Take().empty());
	m_pWorld->ForceWeather(9);
	Frame(0.1);
	NetTest::ExpectSent(Take(), { { peer, 0, NetTest::PacketBytes(104, { U8(1), U8(9) }) } }, "forced weather");
	EXPECT_TRUE(m_pWorld->IsWeatherForced());
	m_pWorld->SetWeather(9);
	// A plain SetWeather clears the forced flag, even at the same weather.
	EXPECT_FALSE(m_pWorld->IsWeatherForced());

	// A clock change goes once.
	m_pWorld->SetHour(8);
	Frame(0.1);
	// The clock change sends 103, with 104 weather after it.
	EXPECT_EQ((std::vector<tTo>{ { peer, 103 }, { peer, 104 } }), TakeIds());
	Frame(0.1);
	EXPECT_TRUE(Take().empty());

	// Past ten seconds since the last resync: timer, clock and weather.
	Frame(9.0);
	// The 9.0-second step still leaves the resync total short of ten seconds; the 0.5 after it
	// crosses.
	EXPECT_TRUE(Take().empty());
	Frame(0.5);
	std::vector<NetTest::tSent> resync = Take();
	ASSERT_EQ(3u, resync.size());
	EXPECT_EQ(109u, resync[0].GetId());
	// The resync timer body is the world's timer at that moment.
	EXPECT_EQ(U64(m_pWorld->GetTimer()), resync[0].GetBody());
	EXPECT_EQ(103u, resync[1].GetId());
	EXPECT_EQ(104u, resync[2].GetId());
	for (const NetTest::tSent& sent : resync)
		EXPECT_EQ(peer, sent.m_Peer);
	// The accumulator ends at 0.0, though ten seconds was passed by about half a second, so it is
	// reset to zero rather than reduced by ten.
	EXPECT_DOUBLE_EQ(0.0, m_pWorld->GetResyncAccumulator());

	// Without time sync the clock never goes out, but the timer still does.
	m_pServer->SetTimeSyncEnabled(false);
	m_pWorld->SetMinute(30);
	Frame(0.1);
	EXPECT_TRUE(Take().empty());
	// The clock change is dropped, not held until time sync returns.
	EXPECT_FALSE(m_pWorld->IsClockChanged());
	Frame(10.5);
	// The resync still sends timer and weather, but no clock.
	EXPECT_EQ((std::vector<tTo>{ { peer, 109 }, { peer, 104 } }), TakeIds());
}

TEST_F(WorldTest, TimerCountsCounterMillisecondsAcrossTheWrap)
{
	// The counter starts 0x100 below its 32-bit wrap. The next reading, 0x100, is 0x200 later
	// modulo 2^32, so the timer grows by 0x200.
	m_pWorld->Process(0.0, 0xFFFFFF00u);
	uint64_t uiStart = m_pWorld->GetTimer();
	m_pWorld->Process(0.0, 0x00000100u);
	EXPECT_EQ(uiStart + 0x200u, m_pWorld->GetTimer());
	// 0x164 - 0x100 = 0x64 more, 0x264 in all.
	m_pWorld->Process(0.0, 0x00000164u);
	EXPECT_EQ(uiStart + 0x264u, m_pWorld->GetTimer());
}

TEST_F(WorldTest, MinuteDurationAndBridgeGoToTheirClients)
{
	AddClient(0, GAME_ID_GTA_III);
	AddClient(3, GAME_ID_GTA_VC);
	Take();
	// The duration goes out at once rather than at a frame, and only to the GTA III client in slot
	// 0.
	ASSERT_TRUE(m_pWorld->SetMinuteDuration(0.75));
	NetTest::ExpectSent(Take(), { { NetTest::PeerOf(0), 0, NetTest::PacketBytes(130, { U32(750) }) } }, "minute duration");
	// A refused duration sends nothing and keeps 0.75.
	EXPECT_FALSE(m_pWorld->SetMinuteDuration(0.0));
	EXPECT_TRUE(Take().empty());
	EXPECT_DOUBLE_EQ(0.75, m_pWorld->GetMinuteDuration());

	// Disabling stores 0; enabling stores the timer (1 while the timer is 0).
	m_pWorld->SetSSVBridgeEnabled(false);
	EXPECT_FALSE(m_pWorld->IsSSVBridgeEnabled());
	NetTest::ExpectSent(Take(), { { NetTest::PeerOf(0), 0, NetTest::PacketBytes(110, { U64(0) }) } }, "bridge off");
	m_pWorld->SetSSVBridgeEnabled(true);
	EXPECT_EQ(1u, m_pWorld->GetSSVBridge());
	Take();
	// Two readings 4000 ms apart advance the timer; enabling again stores the timer's new value
	// and resends it.
	m_pWorld->Process(0.0, 100);
	m_pWorld->Process(0.0, 4100);
	uint64_t uiTimer = m_pWorld->GetTimer();
	m_pWorld->SetSSVBridgeEnabled(true);
	EXPECT_EQ(uiTimer, m_pWorld->GetSSVBridge());
	NetTest::ExpectSent(Take(), { { NetTest::PeerOf(0), 0, NetTest::PacketBytes(110, { U64(uiTimer) }) } }, "bridge on");
}

TEST_F(WorldTest, ServerFrameRunsTheWorldThenOnProcess)
{
	AddClient(0, GAME_ID_GTA_III);
	m_pWorld->SetWeather(3);
	Take();
	FrameTimeInfo frame(0.05, 3, 1.0 / 60.0);
	m_pServer->OnProcess(&frame);
	EXPECT_EQ((std::vector<tTo>{ { NetTest::PeerOf(0), 104 } }), TakeIds());
	// 0.05 s at 1.0 second per minute is 50 thousandths, so the server frame ran the world with
	// the frame's seconds and sent the weather queued before it.
	EXPECT_NEAR(50.0, m_pWorld->GetClock().GetMinuteFraction(), 1e-6);
}
