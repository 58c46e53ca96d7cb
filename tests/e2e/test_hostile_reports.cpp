// What a joined client reports about the world, against the real server, each
// case beside an honest client that plays on: a pickup is collected only for
// the sender's own ped; a seat claim names a vehicle that is there (one that a
// script makes later does not inherit it); sync values out of the range the
// server writes are refused, not relayed; and a ped's actions reach only the
// clients that have the ped.
#include <gtest/gtest.h>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include "ScriptServer.h"
#include "Waits.h"
#include "WireIds.h"

using namespace TestSupport;

namespace
{
	const std::string SPAWN = LUA_SPAWN_AND_NAMES;

	std::vector<uint8_t> Ids(int32_t iFirst, int32_t iSecond) { return CBodyWriter().WriteInt32(iFirst).WriteInt32(iSecond).GetData(); }

	std::vector<uint8_t> ChatBody(const std::string& text)
	{
		return CBodyWriter().WriteUInt32((uint32_t)text.size()).WriteBytes(text.data(), text.size()).GetData();
	}
}

// A client that takes a pickup over collects it for its own player only: in
// another client's name (its player) nothing happens; the victim collects it
// for itself afterwards.
TEST(HostileReports, PickupsAreCollectedOnlyForOneself)
{
	CScriptServer server;
	ASSERT_TRUE(server.Start(SPAWN +
		"local pickup = gta.createPickup(1240, Vec3(3, 0, 0))\n"
		"addEventHandler(\"OnPickupCollected\", function(event, pickup, ped)\n"
		"  print(\"collected for \" .. ped.name)\n"
		"end)\n"
		"print(\"pickup \" .. pickup.id .. \" \")\n",
		"pickup ")) << server.Output();
	const int32_t iPickup = NumberAfter(server.Output(), "pickup ");

	tGamePeer victim, thief;
	ASSERT_TRUE(victim.Join(server.m_usPort, "Victim", "127.0.0.1"));
	ASSERT_TRUE(thief.Join(server.m_usPort, "Thief", "127.0.0.2"));
	const int32_t iVictim = victim.m_View.GetPlayerId(), iThief = thief.m_View.GetPlayerId();
	ASSERT_TRUE(thief.Until([&] { return thief.m_View.Has(iPickup) && thief.m_View.Has(iVictim); }));

	// In one channel's order: the forged report, then the thief's own.
	ASSERT_TRUE(thief.m_Client.Send(PACKET_SYNCER_REQUEST, CBodyWriter().WriteInt32(iPickup).GetData()));
	ASSERT_TRUE(thief.m_Client.Send(PACKET_PICKUP_COLLECTED, Ids(iPickup, iVictim)));
	ASSERT_TRUE(thief.m_Client.Send(PACKET_PICKUP_COLLECTED, Ids(iPickup, iThief)));
	ASSERT_TRUE(server.m_Process.WaitForOutput("collected for Thief", 10.0)) << server.Output();
	EXPECT_FALSE(Contains(server.Output(), "collected for Victim")) << server.Output();

	// The victim takes it and collects it itself.
	ASSERT_TRUE(victim.m_Client.Send(PACKET_SYNCER_REQUEST, CBodyWriter().WriteInt32(iPickup).GetData()));
	ASSERT_TRUE(victim.m_Client.Send(PACKET_PICKUP_COLLECTED, Ids(iPickup, iVictim)));
	EXPECT_TRUE(server.m_Process.WaitForOutput("collected for Victim", 10.0)) << server.Output();
	EXPECT_EQ(1u, CountOf(server.Output(), "collected for Victim"));
	EXPECT_TRUE(victim.IsSeenAt(thief, 5.0f));

	server.Stop({ &victim, &thief });
}

// A seat claimed in a vehicle id nobody has yet is not kept for the vehicle
// that takes the id: the car a script makes and warps its owner into stays the
// owner's, driven and synced, however often the claimant repeats its claim.
TEST(HostileReports, SeatClaimsNameVehiclesThatAreThere)
{
	CScriptServer server;
	ASSERT_TRUE(server.Start(SPAWN +
		"local car\n"
		"addCommandHandler(\"probe\", function(command, parameters)\n"
		"  local probe = gta.createObject(1337, Vec3(0, 0, -50))\n"
		"  print(\"probe \" .. parameters .. \" \" .. probe.id)\n"
		"  destroyElement(probe)\n"
		"end)\n"
		"addCommandHandler(\"car\", function(command, parameters)\n"
		"  car = gta.createVehicle(90, Vec3(5, 0, 0))\n"
		"  byName(\"Owner\").player:warpIntoVehicle(car, 0)\n"
		"  print(\"car \" .. parameters .. \" \" .. car.id)\n"
		"end)\n"
		"addCommandHandler(\"seats\", function(command, parameters)\n"
		"  print(\"seats \" .. parameters .. \" \" .. name(car:getOccupant(0)) .. \" \" .. name(car.syncer))\n"
		"end)\n"
		"addCommandHandler(\"where\", function(command, parameters)\n"
		"  print(string.format(\"where %s %.1f\", parameters, byName(\"Claimant\").player.position.x))\n"
		"end)\n"
		"print(\"ready\")\n",
		"ready")) << server.Output();

	tGamePeer claimant, owner;
	ASSERT_TRUE(claimant.Join(server.m_usPort, "Claimant", "127.0.0.1"));
	ASSERT_TRUE(owner.Join(server.m_usPort, "Owner", "127.0.0.2"));
	// Ids only go up: the next element takes the one after the probe's.
	const int32_t iProbe = NumberAfter(server.Ask("probe"), "");
	ASSERT_GE(iProbe, 0);
	const int32_t iNext = iProbe + 1;
	ASSERT_TRUE(claimant.Sync(3, 0, 3, iNext, 0));
	std::string answer;
	ASSERT_TRUE(server.AskUntil("where", "3.0", answer)) << answer;

	ASSERT_EQ(std::to_string(iNext), server.Ask("car"));
	ASSERT_TRUE(owner.Until([&] { return owner.m_View.Has(iNext); }));
	ASSERT_TRUE(claimant.Until([&] { return claimant.m_View.Has(iNext); }));
	// Both go on syncing their word: the owner at the wheel, the claimant its claim.
	for (int round = 0; round < 20; round++)
	{
		ASSERT_TRUE(owner.Sync(5, 0, 3, iNext, 0));
		ASSERT_TRUE(claimant.Sync(4, (float)round, 3, iNext, 0));
		owner.Poll();
		claimant.Poll();
	}
	ASSERT_TRUE(server.AskUntil("where", "4.0", answer)) << answer;
	ASSERT_TRUE(server.AskUntil("seats", "Owner Owner", answer)) << answer;
	// Settled, not taken back and forth.
	for (int round = 0; round < 5; round++)
	{
		ASSERT_TRUE(claimant.Sync(4, 0, 3, iNext, 0));
		EXPECT_EQ("Owner Owner", server.Ask("seats"));
	}
	EXPECT_TRUE(owner.Until([&] { return owner.m_View.Get(iNext)->m_iSyncer == (int32_t)owner.m_uiSlot; }));
	EXPECT_TRUE(owner.IsSeenAt(claimant, 6.0f));

	server.Stop({ &claimant, &owner });
}

// A client's sync of its player with a vehicle entering state or a seat beyond
// what the server ever writes is refused whole (its position is not taken, no
// client is sent it); so is a vehicle's sync with extra flags other than bit 0.
// The same client's sync within range is taken, and the honest client plays on.
TEST(HostileReports, OutOfRangeSyncIsRefusedNotRelayed)
{
	CScriptServer server;
	ASSERT_TRUE(server.Start(SPAWN +
		"local car = gta.createVehicle(90, Vec3(5, 0, 0))\n"
		"addCommandHandler(\"where\", function(command, parameters)\n"
		"  print(string.format(\"where %s %.1f %.1f\", parameters, byName(\"Bender\").player.position.x, car.position.x))\n"
		"end)\n"
		"print(\"car \" .. car.id .. \" \")\n",
		"car ")) << server.Output();
	const int32_t iCar = NumberAfter(server.Output(), "car ");

	tGamePeer bender, watcher;
	ASSERT_TRUE(bender.Join(server.m_usPort, "Bender", "127.0.0.1"));
	ASSERT_TRUE(bender.Until([&] { return bender.m_View.Has(iCar) && bender.m_View.Get(iCar)->m_iSyncer == (int32_t)bender.m_uiSlot; }));
	ASSERT_TRUE(watcher.Join(server.m_usPort, "Watcher", "127.0.0.2"));
	const int32_t iBender = bender.m_View.GetPlayerId();
	// The bender sits in the car at the wheel, so the car's sync is sent on.
	ASSERT_TRUE(bender.Sync(1, 0, 3, iCar, 0));
	std::string answer;
	ASSERT_TRUE(server.AskUntil("where", "1.0 5.0", answer)) << answer;

	// A vehicle sync body with the extra flags and the position given.
	auto vehicleSync = [&](uint8_t ucExtraFlags, float x) {
		const float rgfPosition[3] = { x, 0.0f, 0.0f }, rgfStill[3] = { 0.0f, 0.0f, 0.0f };
		std::vector<uint8_t> body = VehicleSyncBody(rgfPosition, rgfStill);
		body.back() = ucExtraFlags;
		if (ucExtraFlags & 1)
			body = CBodyWriter().WriteBytes(body.data(), body.size()).WriteSingle(1.0f).WriteSingle(2.0f).GetData();
		return bender.m_Client.Send(PACKET_SYNC, SyncPacket(TYPE_VEHICLE, iCar, body), 1);
	};
	struct tCase
	{
		const char* m_szName;
		std::function<bool()> m_fnSend;
	};
	const tCase cases[] = {
		{ "entering state 200", [&] { return bender.Sync(70, 0, 200, -1, 0); } },
		{ "entering state 5", [&] { return bender.Sync(71, 0, 5, iCar, 0); } },
		{ "seat 250", [&] { return bender.Sync(72, 0, 3, iCar, 250); } },
		{ "seat 9 outside", [&] { return bender.Sync(73, 0, 0, -1, 9); } },
		{ "vehicle extra flags 2", [&] { return vehicleSync(2, 74); } },
		{ "vehicle extra flags 0xFF", [&] { return vehicleSync(0xFF, 75); } },
	};
	int iMark = 0;
	for (const tCase& c : cases)
	{
		SCOPED_TRACE(c.m_szName);
		ASSERT_TRUE(c.m_fnSend());
		// A chat line after it on its channel: once the line is out, the sync was read.
		std::string mark = "mark" + std::to_string(++iMark);
		ASSERT_TRUE(bender.m_Client.Send(PACKET_CHAT, ChatBody(mark), 1));
		ASSERT_TRUE(server.m_Process.WaitForOutput("Bender: " + mark, 10.0)) << server.Output();
		EXPECT_EQ("1.0 5.0", server.Ask("where"));
	}
	// Within range, both are taken and sent on.
	ASSERT_TRUE(bender.Sync(2, 0, 3, iCar, 0));
	ASSERT_TRUE(vehicleSync(1, 6));
	ASSERT_TRUE(server.AskUntil("where", "2.0 6.0", answer)) << answer;
	ASSERT_TRUE(watcher.Until([&] {
		const tReplica* pCar = watcher.m_View.Get(iCar);
		return pCar && pCar->m_bHasPosition && pCar->m_rgfPosition[0] == 6.0f;
	}));
	// Nothing refused reached the watcher: the bender's player never stood at 70 to 75.
	EXPECT_LT(watcher.m_View.Get(iBender)->m_rgfPosition[0], 70.0f);
	EXPECT_TRUE(watcher.IsSeenAt(bender, 8.0f));

	server.Stop({ &bender, &watcher });
}

// A ped's falls, jumps, crouches and other actions reach every client that has
// the ped, byte for byte, and no client it was never sent to: a player a
// thousand units away hears of none of them.
TEST(HostileReports, PedActionsReachOnlyClientsThatHaveThePed)
{
	CScriptServer server;
	ASSERT_TRUE(server.Start(SPAWN +
		"addCommandHandler(\"mark\", function(command, parameters)\n"
		"  for _, player in ipairs(getPlayers()) do player:setData(\"mark\", parameters, true) end\n"
		"  print(\"mark \" .. parameters .. \" done\")\n"
		"end)\n"
		"print(\"ready\")\n",
		"ready")) << server.Output();

	tGamePeer jumper, near, far;
	ASSERT_TRUE(jumper.Join(server.m_usPort, "Jumper", "127.0.0.1"));
	ASSERT_TRUE(near.Join(server.m_usPort, "Near", "127.0.0.2"));
	ASSERT_TRUE(far.Join(server.m_usPort, "Far", "127.0.0.3"));
	const int32_t iJumper = jumper.m_View.GetPlayerId();
	ASSERT_TRUE(near.Until([&] { return near.m_View.Has(iJumper); }));
	// The far player walks off until the jumper's player left its world.
	ASSERT_TRUE(WaitUntil([&] { return !far.m_View.Has(iJumper); }, [&] {
		far.Sync(1000);
		far.Until([&] { return !far.m_View.Has(iJumper); }, 0.1);
	}, 20.0));

	const int32_t id = iJumper;
	const std::vector<std::pair<uint32_t, std::vector<uint8_t>>> actions = {
		{ PACKET_PED_FALL, CBodyWriter().WriteInt32(id).WriteUInt32(0xFFFFFFF0).WriteUInt32(7).WriteUInt8(0xFE).GetData() },
		{ PACKET_PED_JUMP, CBodyWriter().WriteInt32(id).GetData() },
		{ PACKET_PED_CROUCH, CBodyWriter().WriteInt32(id).GetData() },
		{ PACKET_PED_UNCROUCH, CBodyWriter().WriteInt32(id).GetData() },
		{ PACKET_PED_ACTION, CBodyWriter().WriteInt32(id).WriteUInt8(3).WriteUInt32(0x01020304).WriteUInt32(0xA0B0C0D0).GetData() },
		{ PACKET_PED_VALUE, CBodyWriter().WriteInt32(id).WriteUInt8(0x81).GetData() },
		{ PACKET_PED_VALUE2, CBodyWriter().WriteInt32(id).WriteUInt8(0).GetData() },
		{ PACKET_PED_BYTES, CBodyWriter().WriteInt32(id).WriteUInt8(1).WriteUInt8(2).WriteUInt8(3).WriteUInt8(4).GetData() },
		{ PACKET_PED_MOTION, CBodyWriter().WriteUInt8(1).WriteInt32(id).WriteSingle(2.0f).GetData() },
		{ PACKET_PED_ACTION2, CBodyWriter().WriteInt32(id).GetData() },
	};
	for (const auto& action : actions)
		ASSERT_TRUE(jumper.m_Client.Send(action.first, action.second));
	for (const auto& action : actions)
	{
		SCOPED_TRACE(action.first);
		tPacket packet;
		ASSERT_TRUE(near.Take(action.first, packet));
		EXPECT_EQ(action.second, packet.m_Body);
	}
	// The relays went on the channel of the packets about the far player's
	// own player: once its data arrives, any relay sent before it is there too.
	ASSERT_TRUE(server.Ask("mark") == "done");
	ASSERT_TRUE(far.Until([&] {
		for (const tPacket& packet : far.m_Others)
			if (packet.m_uiId == PACKET_OBJECT_DATA)
				return true;
		return false;
	}));
	for (const tPacket& packet : far.m_Others)
	{
		for (const auto& action : actions)
			EXPECT_NE(action.first, packet.m_uiId);
	}
	EXPECT_TRUE(near.IsSeenAt(jumper, 4.0f));

	server.Stop({ &jumper, &near, &far });
}
