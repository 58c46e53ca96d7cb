// The game's script API as Lua scripts use it: the world clock and weather,
// the Ped, Vehicle and Train members, the game's client functions, GTA IV
// matchmaking and the game's members of the server namespace.
#include <gtest/gtest.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <unistd.h>
#include "Engine/TavrinContext.h"
#include "Engine/TavrinFileSystem.h"
#include "Multiplayer/NetObjectAPI.h"
#include "Scripting/ResourceMgr.h"
#include "GTAServer.h"
#include "GTAServerManager.h"
#include "World.h"
#include "Elements/Player.h"
#include "Elements/Train.h"
#include "EngineWorldTest.h"

using namespace Tavrin3D;
namespace fs = std::filesystem;

namespace
{
	using NetTest::tBytes;
	using NetTest::U8;
	using NetTest::U32;
	using NetTest::I32;

	tBytes F32(float f)
	{
		uint32_t u = 0;
		memcpy(&u, &f, 4);
		return U32(u);
	}

	class GTAScript2Test : public TestWorld::CGameServerLuaTest
	{
	protected:
		void SetUp() override
		{
			// Without the network event function: these scripts need only the game API.
			m_bNetworkEvents = false;
			TestWorld::CGameServerLuaTest::SetUp();
			if (HasFatalFailure())
				return;
			m_pWorld = m_pManager->GetWorld();
			m_pResource = StartResource("game", "-- filled in by the test\n");
			ASSERT_NE(nullptr, m_pResource);
		}

		void ConfigureServer() override { m_pServer->GetSettings().SetGame("gta:iii"); }

		bool Run(const std::string& code) { return TestWorld::CGameServerLuaTest::Run(m_pResource, code); }

		std::vector<std::string> Recorded(const std::string& code)
		{
			m_Recorded.clear();
			EXPECT_TRUE(Run(code)) << code << "\n" << Logged();
			return m_Recorded;
		}

		// What a single expression gives ("false <error>" when it fails).
		std::string Eval(const std::string& expression)
		{
			std::vector<std::string> recorded = Recorded("record(pcall(function() return " + expression + " end))");
			if (recorded.size() != 1)
				return "<" + std::to_string(recorded.size()) + " records>";
			return recorded[0].compare(0, 5, "true ") == 0 ? recorded[0].substr(5) : recorded[0];
		}

		// Runs statements; their error ("false <error>") or "true".
		std::string Exec(const std::string& statements)
		{
			std::vector<std::string> recorded = Recorded("record(pcall(function() " + statements + " end))");
			return recorded.size() == 1 ? recorded[0] : "<" + std::to_string(recorded.size()) + " records>";
		}

		// A joined client of the game in the slot, still before the game's file check.
		CGTAClient* AddClient(int slot, const char* szName, uint32_t uiGame = GAME_ID_GTA_III)
		{
			CNetMachine* pClient = TestWorld::CGameServerLuaTest::AddClient(slot, szName, false);
			pClient->SetGameId(uiGame);
			return static_cast<CGTAClient*>(pClient);
		}

		// The packets sent since the last call.
		std::vector<NetTest::tSent> Take()
		{
			std::vector<NetTest::tSent> sent = m_Sink.Sent();
			m_Sink.Sent().clear();
			return sent;
		}

		std::vector<uint32_t> TakeIds()
		{
			std::vector<uint32_t> ids;
			for (const NetTest::tSent& sent : Take())
				ids.push_back(sent.GetId());
			return ids;
		}

		CWorld* m_pWorld = nullptr;
		CResource* m_pResource = nullptr;
	};

	const uint32_t PACKET_WORLD_CLOCK = 103, PACKET_WORLD_WEATHER = 104, PACKET_MINUTE_DURATION = 130;
}

TEST_F(GTAScript2Test, ClockPropertiesNormaliseAndMarkTheClock)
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

TEST_F(GTAScript2Test, MinuteDurationWeatherAndBridgeReachTheClients)
{
	AddClient(0, "Three");
	AddClient(1, "Vice", GAME_ID_GTA_VC);
	Take();

	// The minute duration goes out at once to every client of the game.
	ASSERT_EQ("true", Exec("gta.time.minuteDuration = 2.5"));
	std::vector<NetTest::tSent> sent = Take();
	ASSERT_EQ(1u, sent.size());
	EXPECT_EQ(NetTest::PacketBytes(PACKET_MINUTE_DURATION, { U32(2500) }), sent[0].m_Bytes);
	EXPECT_EQ(NetTest::PeerOf(0), sent[0].m_pPeer);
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
	EXPECT_EQ(NetTest::PeerOf(0), sent[0].m_pPeer);
	EXPECT_EQ("false", Eval("game.ssvBridgeEnabled"));
}

TEST_F(GTAScript2Test, PedVehicleStateAndWarping)
{
	ASSERT_EQ("true", Exec("ped = gta.createPed(7, Vec3(0, 0, 0)) car = gta.createVehicle(90) crate = gta.createObject(1337)"));
	CServerPed* pPed = nullptr;
	CServerVehicle* pCar = nullptr;
	for (size_t slot = 0; slot < m_pManager->GetCapacity(); slot++)
	{
		CNetObject* pObject = m_pManager->GetObjectAt(slot);
		if (!pPed && pObject && pObject->IsType(ELEMENT_TYPE_PED))
			pPed = static_cast<CServerPed*>(pObject);
		if (!pCar && pObject && pObject->IsType(ELEMENT_TYPE_VEHICLE))
			pCar = static_cast<CServerVehicle*>(pObject);
	}
	ASSERT_NE(nullptr, pPed);
	ASSERT_NE(nullptr, pCar);
	EXPECT_EQ("nil -1 false false 7", Recorded("record(ped.vehicle, ped.seat, ped.isEnteringVehicle, ped.isExitingVehicle, ped.skin)")[0]);

	// Entering (state 1) is not sitting in it.
	pPed->SetVehicleEnteringState(pCar, 2, VEHICLE_ENTERING_STATE_ENTERING);
	EXPECT_EQ("nil -1 true false", Recorded("record(ped.vehicle, ped.seat, ped.isEnteringVehicle, ped.isExitingVehicle)")[0]);
	pPed->SetVehicleEnteringState(pCar, 2, VEHICLE_ENTERING_STATE_EXITING);
	EXPECT_EQ("nil -1 false true", Recorded("record(ped.vehicle, ped.seat, ped.isEnteringVehicle, ped.isExitingVehicle)")[0]);

	// Warping puts it inside (packet 101) and the vehicle knows its occupant.
	Take();
	ASSERT_EQ("true", Exec("ped:warpIntoVehicle(car, 4)"));
	EXPECT_EQ(VEHICLE_ENTERING_STATE_INSIDE, pPed->GetVehicleEnteringState());
	EXPECT_EQ("Vehicle 4 Ped [Ped] nil nil", Recorded(
		"record(ped.vehicle, ped.seat, car:getOccupant(4), car:getOccupants(), car:getOccupant(0), car:getOccupant(9))")[0]);

	// Bad seats and arguments of the wrong class are refused and change nothing.
	const char* const rgBad[][2] = {
		{ "ped:warpIntoVehicle(car, 9)", "Invalid seat 9 (0 to 8)" },
		{ "ped:warpIntoVehicle(car, -1)", "Invalid seat -1 (0 to 8)" },
		{ "ped:warpIntoVehicle(crate, 0)", "Expected Vehicle for argument 1" },
		{ "ped:warpIntoVehicle(getConsole(), 0)", "Expected Vehicle for argument 1" },
		{ "ped:warpIntoVehicle(car)", "Expected integer for argument 2" },
		{ "ped.warpIntoVehicle(crate, car, 0)", "Ped expected for 'this'" },
		{ "ped:giveWeapon(3)", "Expected integer for argument 2" },
	};
	for (const auto& c : rgBad)
	{
		SCOPED_TRACE(c[0]);
		EXPECT_EQ(std::string("false ") + c[1], Exec(c[0]));
	}
	EXPECT_EQ("4", Eval("ped.seat"));

	// Warping into nothing takes it out.
	ASSERT_EQ("true", Exec("ped:warpIntoVehicle(nil, 0)"));
	EXPECT_EQ("nil -1 0 nil", Recorded("record(ped.vehicle, ped.seat, #car:getOccupants(), car:getOccupant(4))")[0]);
	EXPECT_EQ(VEHICLE_ENTERING_STATE_NONE, pPed->GetVehicleEnteringState());

	// Weapons: giveWeapon without makeCurrent keeps the current weapon.
	ASSERT_EQ("true", Exec("ped:giveWeapon(4, 30)"));
	EXPECT_EQ("0 0", Recorded("record(ped.weapon, ped.weaponAmmunition)")[0]);
	ASSERT_EQ("true", Exec("ped:giveWeapon(4, 30, true)"));
	EXPECT_EQ("4 30 0 0 100 0", Recorded(
		"record(ped.weapon, ped.weaponAmmunition, ped.weaponClipAmmunition, ped.weaponState, ped.health, ped.armour)")[0]);
	EXPECT_NE(std::string::npos, Exec("ped.health = 5").find("property 'health' readonly"));
}

TEST_F(GTAScript2Test, VehicleLocksColoursAndEngine)
{
	ASSERT_EQ("true", Exec("car = gta.createVehicle(90)"));
	CServerVehicle* pCar = nullptr;
	for (size_t slot = 0; slot < m_pManager->GetCapacity() && !pCar; slot++)
		pCar = CServerVehicle::FromObject(m_pManager->GetObjectAt(slot));
	ASSERT_NE(nullptr, pCar);
	// A client that has the car hears of its changes.
	CGTAClient* pClient = AddClient(0, "Driver");
	pCar->SetCreatedFor((size_t)pClient->GetIndex(), true);
	Take();

	// Locks: true is status 2, false status 1; 0 to 6 only, checked before the byte cut.
	EXPECT_EQ("false 1", Recorded("record(car.locked, car.lockedStatus)")[0]);
	ASSERT_EQ("true", Exec("car.locked = true"));
	EXPECT_EQ("true 2", Recorded("record(car.locked, car.lockedStatus)")[0]);
	EXPECT_EQ("false invalid vehicle lock status", Exec("car.lockedStatus = 7"));
	EXPECT_EQ("false invalid vehicle lock status", Exec("car.lockedStatus = 263"));
	EXPECT_EQ("false invalid vehicle lock status", Exec("car.lockedStatus = -1"));
	ASSERT_EQ("true", Exec("car.lockedStatus = 6"));
	EXPECT_EQ(6u, pCar->GetLockedStatus());
	EXPECT_EQ((std::vector<uint32_t>{ 119, 119 }), TakeIds());

	// A colour equal to the current one sends nothing.
	pCar->SetRGBColoursFlag(false);
	for (size_t i = 0; i < 4; i++)
		pCar->SetColour(i, (uint8_t)(10 + i));
	ASSERT_EQ("true", Exec("car.colour1 = 10 car.colour4 = 13"));
	EXPECT_TRUE(Take().empty());
	ASSERT_EQ("true", Exec("car.colour2 = 50"));
	std::vector<NetTest::tSent> sent = Take();
	ASSERT_EQ(1u, sent.size());
	EXPECT_EQ(NetTest::PacketBytes(117, { I32(pCar->GetId()), U8(0), U8(10), U8(50), U8(12), U8(13) }), sent[0].m_Bytes);
	EXPECT_EQ("10 50 12 13", Recorded("record(car.colour1, car.colour2, car.colour3, car.colour4)")[0]);

	// setColours: the same four indexes send nothing; c3 and c4 default to 0.
	ASSERT_EQ("true", Exec("car:setColours(10, 50, 12, 13)"));
	EXPECT_TRUE(Take().empty());
	ASSERT_EQ("true", Exec("car:setColours(1, 2)"));
	EXPECT_EQ("1 2 0 0", Recorded("record(car.colour1, car.colour2, car.colour3, car.colour4)")[0]);
	EXPECT_EQ((std::vector<uint32_t>{ 117 }), TakeIds());

	// setRGBColours sets the flag; c3 and c4 are opaque black; the create body carries them.
	ASSERT_EQ("true", Exec("car:setRGBColours(0xFF336699, -16777216)"));
	EXPECT_TRUE(pCar->HasRGBColours());
	const uint32_t rguiExpected[4] = { 0xFF336699u, 0xFF000000u, 0xFF000000u, 0xFF000000u };
	for (size_t i = 0; i < 4; i++)
		EXPECT_EQ(rguiExpected[i], pCar->GetRGBColour(i));
	sent = Take();
	ASSERT_EQ(1u, sent.size());
	EXPECT_EQ(NetTest::PacketBytes(117, { I32(pCar->GetId()), U8(1), U32(0xFF336699u), U32(0xFF000000u), U32(0xFF000000u),
		U32(0xFF000000u) }), sent[0].m_Bytes);
	Strong<CUnlimitedStream> pBody = Strong<CUnlimitedStream>::Adopt(new CUnlimitedStream());
	ASSERT_TRUE(pCar->WriteCreatePacket(pBody));
	std::string body((const char*)pBody->GetData(), pBody->GetLength());
	tBytes rgb = { 0x99, 0x66, 0x33, 0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF };
	EXPECT_NE(std::string::npos, body.find(std::string(rgb.begin(), rgb.end())));
	ASSERT_EQ("true", Exec("car:setRGBColours(0xFF336699, 0xFF000000)"));
	EXPECT_TRUE(Take().empty());
	// Back to indexed colours clears the flag even with the same indexes.
	ASSERT_EQ("true", Exec("car:setColours(1, 2)"));
	EXPECT_FALSE(pCar->HasRGBColours());
	EXPECT_EQ((std::vector<uint32_t>{ 117 }), TakeIds());

	// Engine, fix, strong grip.
	pCar->SetHealth(200.0f);
	ASSERT_EQ("true", Exec("car.engine = true car.engine = true car:fix() car.strongGrip = true"));
	EXPECT_EQ((std::vector<uint32_t>{ 120, 118 }), TakeIds());
	EXPECT_FLOAT_EQ(1000.0f, pCar->GetHealth());
	EXPECT_EQ("true true", Recorded("record(car.engine, car.strongGrip)")[0]);
	ASSERT_EQ("true", Exec("car:randomiseColours()"));
	EXPECT_EQ((std::vector<uint32_t>{ 117 }), TakeIds());

	// Vehicle members on something that is no vehicle.
	ASSERT_EQ("true", Exec("ped = gta.createPed(7)"));
	EXPECT_EQ("false Vehicle expected for 'this'", Exec("car.fix(ped)"));
	EXPECT_EQ("false Vehicle expected for 'this'", Exec("car.getOccupants(getConsole())"));
}

TEST_F(GTAScript2Test, TrainPropertiesAreStoredOnly)
{
	ASSERT_EQ("true", Exec("train = gta.createVehicle(124) car = gta.createVehicle(90)"));
	CGTAClient* pClient = AddClient(0, "Driver");
	for (size_t slot = 0; slot < m_pManager->GetCapacity(); slot++)
	{
		if (CNetObject* pObject = m_pManager->GetObjectAt(slot))
		{
			pObject->SetCreatedFor((size_t)pClient->GetIndex(), true);
		}
	}
	Take();
	ASSERT_EQ("true", Exec("train.track = 3 train.trackPosition = 12.5 train.speed = -2 train.derailed = true "
		"train.headlights = true train.taillights = false train.locked = true"));
	EXPECT_EQ("3 12.5 -2 true true false true", Recorded(
		"record(train.track, train.trackPosition, train.speed, train.derailed, train.headlights, train.taillights, train.locked)")[0]);
	// Only the lock (a Vehicle property) sends anything.
	EXPECT_EQ((std::vector<uint32_t>{ 119 }), TakeIds());
	EXPECT_EQ("false Expected a finite number for argument 1", Exec("train.speed = 0/0"));
	EXPECT_EQ("false Expected a finite number for argument 1", Exec("train.trackPosition = math.huge"));
	EXPECT_EQ("12.5 -2", Recorded("record(train.trackPosition, train.speed)")[0]);
}

TEST_F(GTAScript2Test, ClientCameraAndMatchmaking)
{
	CGTAClient* pClient = AddClient(3, "Cam");
	CGTAClient* pHost = AddClient(4, "Host");
	Take();
	void* pPeer = NetTest::PeerOf(3);

	ASSERT_EQ("true", Exec("getClient(3).cameraInterior = 5"));
	EXPECT_EQ(5, pClient->m_ucCameraInterior);
	EXPECT_EQ("5", Eval("getClient(3).cameraInterior"));
	NetTest::ExpectSent(Take(), { { pPeer, 0, NetTest::PacketBytes(151, { U8(5) }) } }, "camera interior");

	ASSERT_EQ("true", Exec("gta.fadeCamera(getClient(3), true)"));
	ASSERT_EQ("true", Exec("fadeCamera(getClient(3), false, 2.5, 0x7F112233)"));
	NetTest::ExpectSent(Take(), {
		{ pPeer, 0, NetTest::PacketBytes(108, { U8(1), F32(1.0f) }) },
		{ pPeer, 0, NetTest::PacketBytes(108, { U8(2), F32(2.5f), U32(0x7F112233u) }) },
	}, "fade");
	EXPECT_EQ("false Expected Client for argument 1", Exec("gta.fadeCamera(gta.createPed(1), true)"));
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

	m_pServer->GetSettings().SetGame("gta:iv");
	pClient->SetGameId(GAME_ID_GTA_IV);
	pHost->SetGameId(GAME_ID_GTA_IV);
	ASSERT_EQ("true", Exec("gta.hostSession(getClient(4), 77, 88)"));
	ASSERT_EQ("true", Exec("gta.quickMatch(getClient(3), 5, 6)"));
	ASSERT_EQ("true", Exec("gta.joinSession(getClient(3), getClient(4))"));
	NetTest::ExpectSent(Take(), {
		{ NetTest::PeerOf(4), 0, NetTest::PacketBytes(136, { U32(77), U32(88) }) },
		{ pPeer, 0, NetTest::PacketBytes(135, { U32(5), U32(6) }) },
		{ pPeer, 0, NetTest::PacketBytes(137, { U32(77), U32(88), U32(4) }) },
	}, "sessions");
	EXPECT_EQ(77u, pClient->m_uiSessionA);
	EXPECT_EQ(88u, pClient->m_uiSessionB);
	EXPECT_EQ("false Expected Client for argument 2", Exec("gta.joinSession(getClient(3), 4)"));
}

TEST_F(GTAScript2Test, ServerNamespaceOfTheGame)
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
