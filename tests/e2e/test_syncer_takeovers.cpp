// Who syncs what, against the real server, each case beside an honest client
// that plays on: a client takes over by request only what no other client
// holds; clients trading an element tell its other clients of a new syncer a
// few times a second at most; dropping an element destroys it only when a
// client made it; and a syncer that loses its element (drops it, may not have
// it, is in another dimension) gives way to a client that has it.
#include <gtest/gtest.h>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include "Crowd.h"
#include "ScriptServer.h"
#include "Waits.h"
#include "WireIds.h"

using namespace TestSupport;

namespace
{
	const std::string SPAWN = LUA_SPAWN_AND_NAMES;

	std::vector<uint8_t> Id(int32_t iId) { return CBodyWriter().WriteInt32(iId).GetData(); }
	std::vector<uint8_t> Dropped(int32_t iId) { return CBodyWriter().WriteUInt16(1).WriteInt32(iId).GetData(); }

	int32_t SyncerSeenBy(const tGamePeer& peer, int32_t iId)
	{
		const tReplica* pReplica = peer.m_View.Get(iId);
		return pReplica ? pReplica->m_iSyncer : -2;
	}
}

// A syncer request (31) takes nothing another client holds: not the car its
// player drives, not its player (even one a script did not force), not an
// element a script forced to its syncer; it takes what nobody holds (a
// pickup). Nor does a sync of the car move it. The driver is told of no other
// syncer and plays on.
TEST(SyncerTakeovers, RequestsTakeNothingAnotherClientHolds)
{
	CScriptServer server;
	ASSERT_TRUE(server.Start(SPAWN +
		"local car = gta.createVehicle(90, Vec3(5, 0, 0))\n"
		"local pickup = gta.createPickup(1240, Vec3(3, 0, 0))\n"
		"local crate = gta.createObject(1337, Vec3(2, 0, 0))\n"
		"addCommandHandler(\"settle\", function(command, parameters)\n"
		"  local driver = byName(\"Driver\")\n"
		"  crate:setSyncer(driver, true)\n"
		"  driver.player:setSyncer(driver, false)\n"
		"  print(\"settle \" .. parameters .. \" \" .. tostring(driver.player.netFlags.forcedSyncer))\n"
		"end)\n"
		"addCommandHandler(\"syncers\", function(command, parameters)\n"
		"  print(string.format(\"syncers %s %s %s %s %s %s %.1f\", parameters, name(car:getOccupant(0)), name(car.syncer),\n"
		"    name(byName(\"Driver\").player.syncer), name(crate.syncer), name(pickup.syncer), car.position.x))\n"
		"end)\n"
		"print(\"world \" .. car.id .. \" \" .. pickup.id .. \" \" .. crate.id .. \" \")\n",
		"world ")) << server.Output();
	std::vector<int> ids = NumbersAfter(server.Output(), "world ");
	ASSERT_EQ(3u, ids.size());
	const int32_t iCar = ids[0], iPickup = ids[1], iCrate = ids[2];

	tGamePeer driver, thief;
	ASSERT_TRUE(driver.Join(server.m_usPort, "Driver", "127.0.0.1"));
	ASSERT_TRUE(driver.Until([&] { return driver.m_View.Has(iCar) && driver.m_View.Has(iPickup) && driver.m_View.Has(iCrate); }));
	ASSERT_TRUE(driver.Sync(5, 0, 3, iCar, 0));
	std::string answer;
	ASSERT_TRUE(server.AskUntil("syncers", "Driver Driver Driver Driver Driver 5.0", answer)) << answer;
	ASSERT_EQ("false", server.Ask("settle"));

	ASSERT_TRUE(thief.Join(server.m_usPort, "Thief", "127.0.0.2"));
	const int32_t iDriver = driver.m_View.GetPlayerId();
	ASSERT_TRUE(thief.Until([&] { return thief.m_View.Has(iCar) && thief.m_View.Has(iDriver) && thief.m_View.Has(iCrate) &&
		thief.m_View.Has(iPickup); }));

	// Everything on one channel, so the last request (granted) is read after the others.
	const float rgfFar[3] = { 50.0f, 50.0f, 0.0f }, rgfStill[3] = { 0.0f, 0.0f, 0.0f };
	ASSERT_TRUE(thief.m_Client.Send(PACKET_SYNCER_REQUEST, Id(iCar)));
	ASSERT_TRUE(thief.m_Client.Send(PACKET_SYNC, SyncPacket(TYPE_VEHICLE, iCar, VehicleSyncBody(rgfFar, rgfStill))));
	ASSERT_TRUE(thief.m_Client.Send(PACKET_SYNCER_REQUEST, Id(iDriver)));
	ASSERT_TRUE(thief.m_Client.Send(PACKET_SYNCER_REQUEST, Id(iCrate)));
	ASSERT_TRUE(thief.m_Client.Send(PACKET_SYNCER_REQUEST, Id(iPickup)));
	ASSERT_TRUE(thief.Until([&] { return SyncerSeenBy(thief, iPickup) == (int32_t)thief.m_uiSlot; }));
	EXPECT_EQ("Driver Driver Driver Driver Thief 5.0", server.Ask("syncers"));

	// The driver heard of the pickup's new syncer, and of no other.
	ASSERT_TRUE(driver.Until([&] { return SyncerSeenBy(driver, iPickup) == (int32_t)thief.m_uiSlot; }));
	EXPECT_EQ((int32_t)driver.m_uiSlot, SyncerSeenBy(driver, iCar));
	EXPECT_EQ((int32_t)driver.m_uiSlot, SyncerSeenBy(driver, iDriver));
	EXPECT_EQ((int32_t)driver.m_uiSlot, SyncerSeenBy(driver, iCrate));
	EXPECT_TRUE(driver.IsSeenAt(thief, 7.0f));

	server.Stop({ &driver, &thief });
}

// Two clients trade a pickup back and forth with thousands of syncer
// requests: a third that has it hears of a new syncer a few times a second at
// most, its own sync flows on, and the traders' dropped requests are counted
// into their summaries.
TEST(SyncerTakeovers, TradedElementsChangeSyncerAFewTimesASecond)
{
	CScriptServer server;
	ASSERT_TRUE(server.Start(SPAWN +
		"local pickup = gta.createPickup(1240, Vec3(3, 0, 0))\n"
		"addCommandHandler(\"syncer\", function(command, parameters)\n"
		"  print(\"syncer \" .. parameters .. \" \" .. name(pickup.syncer))\n"
		"end)\n"
		"print(\"pickup \" .. pickup.id .. \" \")\n",
		"pickup ")) << server.Output();
	const int32_t iPickup = NumberAfter(server.Output(), "pickup ");

	tGamePeer bystander, ann, ben;
	ASSERT_TRUE(bystander.Join(server.m_usPort, "Bystander", "127.0.0.1"));
	ASSERT_TRUE(ann.Join(server.m_usPort, "Ann", "127.0.0.2"));
	ASSERT_TRUE(ben.Join(server.m_usPort, "Ben", "127.0.0.3"));
	for (tGamePeer* pPeer : { &bystander, &ann, &ben })
		ASSERT_TRUE(pPeer->Until([&] { return pPeer->m_View.Has(iPickup); }));
	uint32_t changes = 0;
	bystander.m_fnSeen = [&](const tPacket& packet) {
		CBodyReader reader(packet.m_Body);
		uint16_t usCount = 0;
		int32_t iId = -1;
		if (packet.m_uiId == PACKET_SYNCER && reader.ReadUInt16(usCount) && reader.ReadInt32(iId) && iId == iPickup)
			changes++;
	};

	const double start = SteadySeconds();
	const int TRADES = 2000;
	ann.m_Client.SetAutoFlush(false);
	ben.m_Client.SetAutoFlush(false);
	for (int i = 0; i < TRADES; i++)
	{
		ann.m_Client.Send(PACKET_SYNCER_REQUEST, Id(iPickup));
		ben.m_Client.Send(PACKET_SYNCER_REQUEST, Id(iPickup));
		if (i % 50 == 49)
		{
			ann.m_Client.Flush();
			ben.m_Client.Flush();
			bystander.Poll();
		}
	}
	ann.m_Client.Flush();
	ben.m_Client.Flush();
	ASSERT_TRUE(ann.m_Client.WaitUntilAcknowledged(30.0));
	ASSERT_TRUE(ben.m_Client.WaitUntilAcknowledged(30.0));
	// Once the bystander was told of the syncer the server settled on, it heard every change.
	std::string syncer = server.Ask("syncer");
	const uint32_t uiSyncer = syncer == "Ann" ? ann.m_uiSlot : syncer == "Ben" ? ben.m_uiSlot : bystander.m_uiSlot;
	ASSERT_TRUE(bystander.Until([&] { return SyncerSeenBy(bystander, iPickup) == (int32_t)uiSyncer; }));
	// Each trader takes the pickup once a second at most.
	const double elapsed = SteadySeconds() - start;
	printf("[ figure   ] %u syncer changes heard in %.2f s of %d requests from each of two clients\n", changes, elapsed, TRADES);
	EXPECT_LE(changes, (uint32_t)(2.0 * (elapsed + 1.0)) + 2u) << elapsed << " s";
	EXPECT_GE(changes, 1u);
	EXPECT_TRUE(bystander.IsSeenAt(ann, 4.0f));

	// The requests over the clients' limit are counted, and said once the client goes.
	ann.m_Client.Disconnect();
	ASSERT_TRUE(server.m_Process.WaitForOutput("FLOOD: Ann", 30.0)) << server.Output();
	EXPECT_GT(NumberAfter(server.Output(), " sync, "), 0) << server.Output();

	server.Stop({ &bystander, &ben });
}

// A client that syncs a script's train and says it dropped it leaves the
// train in the world (the others are told of no deletion); a ped the client
// made goes when it drops it.
TEST(SyncerTakeovers, DroppingDestroysOnlyWhatAClientMade)
{
	CScriptServer server;
	ASSERT_TRUE(server.Start(SPAWN +
		"local train = gta.createVehicle(124, Vec3(10, 0, 0))\n"
		"addCommandHandler(\"count\", function(command, parameters)\n"
		"  print(\"count \" .. parameters .. \" \" .. getTrainCount() .. \" \" .. (getPedCount() - getPlayerCount()))\n"
		"end)\n"
		"print(\"train \" .. train.id .. \" \")\n",
		"train ", "<synclocalentities>true</synclocalentities>")) << server.Output();
	const int32_t iTrain = NumberAfter(server.Output(), "train ");

	tGamePeer wrecker, honest;
	ASSERT_TRUE(wrecker.Join(server.m_usPort, "Wrecker", "127.0.0.1"));
	ASSERT_TRUE(honest.Join(server.m_usPort, "Honest", "127.0.0.2"));
	ASSERT_TRUE(wrecker.Until([&] { return wrecker.m_View.Has(iTrain); }));
	ASSERT_TRUE(honest.Until([&] { return honest.m_View.Has(iTrain); }));

	// The wrecker takes the train (or has it already) and drops it.
	ASSERT_TRUE(wrecker.m_Client.Send(PACKET_SYNCER_REQUEST, Id(iTrain)));
	ASSERT_TRUE(wrecker.m_Client.Send(PACKET_OBJECTS_DROPPED, Dropped(iTrain)));
	// Then it makes a ped of its own, which the honest client gets, and drops it.
	const float rgfPosition[3] = { 1.0f, 0.0f, 0.0f };
	ASSERT_TRUE(wrecker.m_Client.Send(PACKET_LOCAL_PED, LocalPedBody(9, 99, rgfPosition)));
	tPacket answer;
	ASSERT_TRUE(wrecker.Take(PACKET_LOCAL_ENTITY, answer));
	uint32_t uiLocalId = 0;
	int32_t iPed = -1;
	ASSERT_TRUE(ReadLocalEntityAnswer(answer.m_Body, uiLocalId, iPed));
	ASSERT_GE(iPed, 0);
	ASSERT_TRUE(honest.Until([&] { return honest.m_View.Has(iPed); }));
	EXPECT_EQ("1 1", server.Ask("count"));
	ASSERT_TRUE(wrecker.m_Client.Send(PACKET_OBJECTS_DROPPED, Dropped(iPed)));
	ASSERT_TRUE(honest.Until([&] { return !honest.m_View.Has(iPed); }));

	EXPECT_EQ("1 0", server.Ask("count"));
	EXPECT_TRUE(honest.m_View.Has(iTrain));
	EXPECT_TRUE(honest.IsSeenAt(wrecker, 3.0f));

	server.Stop({ &wrecker, &honest });
}

// A syncer that loses its element gives it up, and a client that has it takes
// over: one that dropped a ped (packet 12) and stands where it is not given it
// again; a player hidden from its own client right after its spawn; a player
// whose client was given a ped in another dimension as its player.
TEST(SyncerTakeovers, ASyncerThatLosesItsElementGivesWay)
{
	CScriptServer server;
	// The joining client is spawned by the handler before this one.
	ASSERT_TRUE(server.Start(SPAWN +
		"addEventHandler(\"OnPlayerJoined\", function(event, client)\n"
		"  local player = client.player\n"
		"  if client.name == \"Hidden\" then player:setExistsFor(client, false) end\n"
		"  if client.name == \"Moved\" then\n"
		"    local ped = gta.createPed(7, Vec3(0, 0, 0))\n"
		"    ped.dimension = 1\n"
		"    client.player = ped\n"
		"  end\n"
		"  print(\"spawned \" .. client.name .. \" \" .. player.id .. \" \")\n"
		"end)\n"
		"local ped = gta.createPed(7, Vec3(5, 0, 0))\n"
		"print(\"ped \" .. ped.id .. \" \")\n",
		"ped ")) << server.Output();
	const int32_t iPed = NumberAfter(server.Output(), "ped ");

	tGamePeer dropper, keeper;
	ASSERT_TRUE(dropper.Join(server.m_usPort, "Dropper", "127.0.0.1"));
	ASSERT_TRUE(dropper.Until([&] { return SyncerSeenBy(dropper, iPed) == (int32_t)dropper.m_uiSlot; }));
	ASSERT_TRUE(keeper.Join(server.m_usPort, "Keeper", "127.0.0.2"));
	ASSERT_TRUE(keeper.Until([&] { return keeper.m_View.Has(iPed); }));
	// Between the streaming distances the ped is neither taken from the
	// dropper nor given to it again.
	ASSERT_TRUE(dropper.IsSeenAt(keeper, 150.0f));
	// The others stay connected while the keeper waits: a syncer that left
	// gives its elements up anyway.
	std::vector<std::unique_ptr<tGamePeer>> others;
	keeper.m_Client.SetIdle([&] {
		dropper.m_Client.Poll();
		for (auto& pOther : others)
			pOther->m_Client.Poll();
	});

	struct tCase
	{
		const char* m_szName;
		std::function<int32_t()> m_fnLose;   // the element whose syncer loses it
	};
	auto join = [&](const std::string& name) -> int32_t {
		others.emplace_back(new tGamePeer());
		if (!others.back()->Join(server.m_usPort, name, "127.0.0." + std::to_string(2 + others.size()), false) ||
			!server.m_Process.WaitForOutput("spawned " + name + " ", 10.0))
			return -1;
		return NumberAfter(server.Output(), "spawned " + name + " ");
	};
	const tCase cases[] = {
		{ "dropped", [&] { return dropper.m_Client.Send(PACKET_OBJECTS_DROPPED, Dropped(iPed)) ? iPed : -1; } },
		{ "hidden from its own client", [&] { return join("Hidden"); } },
		{ "its client playing another ped in another dimension", [&] { return join("Moved"); } },
	};
	for (const tCase& c : cases)
	{
		SCOPED_TRACE(c.m_szName);
		int32_t iLost = c.m_fnLose();
		ASSERT_GE(iLost, 0);
		EXPECT_TRUE(keeper.Until([&] { return SyncerSeenBy(keeper, iLost) == (int32_t)keeper.m_uiSlot; }))
			<< SyncerSeenBy(keeper, iLost);
		// Near the spawn point, where the next case's player stands.
		EXPECT_TRUE(keeper.IsSeenAt(dropper, 60.0f + (float)others.size()));
	}

	for (auto& pOther : others)
		pOther->m_Client.Disconnect();
	server.Stop({ &dropper, &keeper });
}
