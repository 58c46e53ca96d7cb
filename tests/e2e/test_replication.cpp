// Replication seen from real clients: objects appear for the clients near
// them, vanish when they move away or change dimension, syncers pass on when
// a client leaves, and only an object's syncer can move it.
#include <gtest/gtest.h>
#include <cmath>
#include <functional>
#include "ReplicaView.h"
#include "TestClient.h"
#include "TestSupport.h"
#include "Waits.h"
#include "WireIds.h"

using namespace TestSupport;

namespace
{
	// Players spawn where the server is told: "Near" at the origin, everyone
	// else 1000 units away. A crate stands 10 units from the origin and a car
	// 5 units. Stream in at 100, out at 200.
	const char* const WORLD_SCRIPT =
		"addEventHandler(\"OnPlayerJoined\", function(event, client)\n"
		"  local x = 1000\n"
		"  if client.name == \"Near\" then x = 0 end\n"
		"  spawnPlayer(client, Vec3(x, 0, 0))\n"
		"end)\n"
		"local crate = gta.createObject(1337, Vec3(10, 0, 0))\n"
		"crate.name = \"crate\"\n"
		"local car = gta.createVehicle(90, Vec3(5, 0, 0))\n"
		"car.name = \"car\"\n"
		"print(\"world ids \" .. crate.id .. \" \" .. car.id)\n"
		"addCommandHandler(\"dim\", function(command, parameters)\n"
		"  crate.dimension = tonumber(parameters)\n"
		"  print(\"crate dimension \" .. crate.dimension)\n"
		"end)\n"
		"addCommandHandler(\"where\", function(command, parameters)\n"
		"  local name, tag = string.match(parameters, \"(%S+) (%S+)\")\n"
		"  local p = getElementFromName(name)\n"
		"  print(string.format(\"where %s %.1f %.1f %.1f\", tag, p.position.x, p.position.y, p.position.z))\n"
		"end)\n";

	class CWorldServer
	{
	public:
		void Start()
		{
			m_usPort = PickFreePort(PORT_UDP);
			std::string program = m_Dir.CopyProgram(ServerBinary());
			m_Dir.WriteFile("server.xml", "<server><logpath>.</logpath><game>gta:iii</game>"
				"<streamindistance>100</streamindistance><streamoutdistance>200</streamoutdistance>"
				"<resources><resource src=\"world\"/></resources></server>");
			m_Dir.WriteFile("resources/world/meta.xml",
				"<meta><script src=\"server.lua\" type=\"server\" language=\"lua\"/></meta>");
			m_Dir.WriteFile("resources/world/server.lua", WORLD_SCRIPT);
			ASSERT_TRUE(m_Process.Start(program, ServerPortArgs(m_usPort), m_Dir.GetPath(), STDIN_PIPE));
			ASSERT_TRUE(m_Process.WaitForOutput("Resources loaded", 30.0)) << m_Process.GetStdout();
			ASSERT_TRUE(m_Process.WaitForOutput("world ids ", 10.0)) << m_Process.GetStdout();
			std::string out = m_Process.GetStdout();
			size_t at = out.find("world ids ");
			ASSERT_EQ(2, sscanf(out.c_str() + at, "world ids %d %d", &m_iCrate, &m_iCar)) << out;
		}

		void Stop()
		{
			m_Process.WriteInput("quit\n");
			tRunResult result = m_Process.Wait(30.0);
			EXPECT_EQ(0, result.m_iExitCode) << result.m_strStdout << result.m_strStderr;
		}

		// Runs a console command and waits for the line it prints.
		bool Command(const std::string& line, const std::string& expect)
		{
			return m_Process.WriteInput(line + "\n") && m_Process.WaitForOutput(expect, 10.0);
		}

		// The position the server holds for a named element.
		bool Where(const std::string& name, float* pPosition)
		{
			// Each question carries its own tag, so the answer cannot be an older one.
			std::string answer = "where q" + std::to_string(++m_iQuestions) + " ";
			if (!Command("where " + name + " q" + std::to_string(m_iQuestions), answer))
				return false;
			const std::string& out = m_Process.GetStdout();
			size_t at = out.find(answer);
			return sscanf(out.c_str() + at + answer.size(), "%f %f %f", &pPosition[0], &pPosition[1], &pPosition[2]) == 3;
		}

		CTempDir m_Dir;
		CChildProcess m_Process;
		uint16_t m_usPort = 0;
		int m_iCrate = -1;
		int m_iCar = -1;
		int m_iQuestions = 0;
	};

	// A joined client with what it has been told of the world.
	struct tPeer
	{
		CTestClient m_Client;
		CReplicaView m_View;
		uint32_t m_uiSlot = 0;

		void Pump(double seconds)
		{
			m_Client.Pump(seconds);
			m_View.ConsumeInbox(m_Client);
		}
		bool Until(const std::function<bool()>& fnDone, double seconds = 10.0)
		{
			for (double waited = 0; waited < seconds; waited += 0.05)
			{
				Pump(0.05);
				if (fnDone())
					return true;
			}
			return false;
		}
		// Sent reliably: a real client repeats its sync every frame, this one
		// sends each position once, and ENet's throttle may drop an unreliable
		// packet when round trips vary on a loaded machine.
		bool MoveTo(float x, float y, float z)
		{
			tPlayerSync sync;
			sync.m_rgfPosition[0] = x, sync.m_rgfPosition[1] = y, sync.m_rgfPosition[2] = z;
			return m_Client.Send(4, SyncPacket(TYPE_PLAYER, m_View.GetPlayerId(), PlayerSyncBody(sync)), 1);
		}
	};

	void PumpAll(std::initializer_list<tPeer*> peers, double seconds)
	{
		for (double waited = 0; waited < seconds; waited += 0.05)
			for (tPeer* pPeer : peers)
				pPeer->Pump(0.05 / peers.size());
	}
}

TEST(Replication, StreamingByDistanceDimensionAndSyncers)
{
	CWorldServer server;
	ASSERT_NO_FATAL_FAILURE(server.Start());

	tPeer near, far;
	ASSERT_TRUE(JoinGame(near.m_Client, server.m_usPort, "Near", 1, &near.m_uiSlot));
	ASSERT_TRUE(near.Until([&] { return near.m_View.GetPlayerId() >= 0 && near.m_View.Has(server.m_iCrate); }))
		<< server.m_Process.GetStdout();
	ASSERT_TRUE(JoinGame(far.m_Client, server.m_usPort, "Far", 1, &far.m_uiSlot));
	ASSERT_TRUE(far.Until([&] { return far.m_View.GetPlayerId() >= 0 && far.m_View.Has(far.m_View.GetPlayerId()); }));
	PumpAll({ &near, &far }, 0.5);

	// Near has its player, the crate and the car; the car's first client syncs it.
	const int32_t iNearPlayer = near.m_View.GetPlayerId(), iFarPlayer = far.m_View.GetPlayerId();
	ASSERT_NE(iNearPlayer, iFarPlayer);
	ASSERT_TRUE(near.m_View.Has(iNearPlayer));
	EXPECT_EQ((int32_t)near.m_uiSlot, near.m_View.Get(iNearPlayer)->m_iSyncer);
	EXPECT_EQ(TYPE_OBJECT, near.m_View.Get(server.m_iCrate)->m_uiType);
	EXPECT_EQ("crate", near.m_View.Get(server.m_iCrate)->m_strName);
	ASSERT_TRUE(near.m_View.Has(server.m_iCar));
	EXPECT_EQ((int32_t)near.m_uiSlot, near.m_View.Get(server.m_iCar)->m_iSyncer);
	EXPECT_FLOAT_EQ(10.0f, near.m_View.Get(server.m_iCrate)->m_rgfPosition[0]);
	// Far, 1000 units away, has only its own player; neither sees the other.
	EXPECT_FALSE(far.m_View.Has(server.m_iCrate));
	EXPECT_FALSE(far.m_View.Has(server.m_iCar));
	EXPECT_FALSE(far.m_View.Has(iNearPlayer));
	EXPECT_FALSE(near.m_View.Has(iFarPlayer));
	ASSERT_TRUE(far.m_View.Has(iFarPlayer));
	EXPECT_FLOAT_EQ(1000.0f, far.m_View.Get(iFarPlayer)->m_rgfPosition[0]);

	// Far walks up to 150 from the crate: between the distances nothing changes.
	ASSERT_TRUE(far.MoveTo(160, 0, 0));
	PumpAll({ &near, &far }, 0.5);
	EXPECT_FALSE(far.m_View.Has(server.m_iCrate));
	// Then within 100: the crate, the car and Near's player stream in, and Near
	// gets Far's player, whose position it then follows through sync.
	ASSERT_TRUE(far.MoveTo(50, 0, 0));
	ASSERT_TRUE(far.Until([&] { return far.m_View.Has(server.m_iCrate) && far.m_View.Has(iNearPlayer); }));
	EXPECT_TRUE(far.m_View.Has(server.m_iCar));
	EXPECT_EQ((int32_t)near.m_uiSlot, far.m_View.Get(server.m_iCar)->m_iSyncer);
	ASSERT_TRUE(near.Until([&] { return near.m_View.Has(iFarPlayer); }));
	ASSERT_TRUE(far.MoveTo(40, 0, 0));
	EXPECT_TRUE(near.Until([&] { return near.m_View.Get(iFarPlayer)->m_rgfPosition[0] == 40.0f; }));

	// A client that is not the syncer cannot move another client's player or
	// the car; bad sync from the syncer itself changes nothing either.
	tPlayerSync forged;
	forged.m_rgfPosition[0] = 900;
	ASSERT_TRUE(far.m_Client.Send(4, SyncPacket(TYPE_PLAYER, iNearPlayer, PlayerSyncBody(forged)), 1));
	ASSERT_TRUE(far.m_Client.Send(4, SyncPacket(TYPE_VEHICLE, server.m_iCar, std::vector<uint8_t>(120, 0x41)), 1));
	tPlayerSync broken;
	broken.m_rgfPosition[0] = NAN;
	ASSERT_TRUE(near.m_Client.Send(4, SyncPacket(TYPE_PLAYER, iNearPlayer, PlayerSyncBody(broken)), 1));
	std::vector<uint8_t> shortBody = PlayerSyncBody(forged);
	shortBody.resize(20);
	ASSERT_TRUE(near.m_Client.Send(4, SyncPacket(TYPE_PLAYER, iNearPlayer, shortBody), 1));
	// The syncer's own sound sync, sent after the bad ones on the same channel,
	// is taken; once it shows, the packets before it have been handled.
	ASSERT_TRUE(near.MoveTo(1, 2, 3));
	float position[3] = {};
	WaitUntil([&] { return server.Where("Near", position) && position[0] != 0.0f; },
		[&] { PumpAll({ &near, &far }, 0.1); });
	EXPECT_EQ(1.0f, position[0]);
	EXPECT_EQ(2.0f, position[1]);
	EXPECT_EQ(3.0f, position[2]);
	ASSERT_TRUE(server.Where("car", position)) << server.m_Process.GetStdout();
	EXPECT_EQ(5.0f, position[0]);

	// Far walks beyond 200 of the crate: it is deleted for Far only.
	ASSERT_TRUE(far.MoveTo(400, 0, 0));
	ASSERT_TRUE(far.Until([&] { return !far.m_View.Has(server.m_iCrate); }));
	EXPECT_FALSE(far.m_View.Has(server.m_iCar));
	EXPECT_FALSE(far.m_View.Has(iNearPlayer));
	EXPECT_TRUE(near.Until([&] { return !near.m_View.Has(iFarPlayer); }));
	EXPECT_TRUE(near.m_View.Has(server.m_iCrate));

	// Another dimension takes the crate from Near; back in Near's it returns.
	ASSERT_TRUE(server.Command("dim 5", "crate dimension 5"));
	EXPECT_TRUE(near.Until([&] { return !near.m_View.Has(server.m_iCrate); }));
	EXPECT_TRUE(near.m_View.Has(server.m_iCar));
	ASSERT_TRUE(server.Command("dim 0", "crate dimension 0"));
	EXPECT_TRUE(near.Until([&] { return near.m_View.Has(server.m_iCrate); }));

	// Far comes back near the car; when Near (its syncer) leaves, Far takes over.
	ASSERT_TRUE(far.MoveTo(20, 0, 0));
	ASSERT_TRUE(far.Until([&] { return far.m_View.Has(server.m_iCar); }));
	EXPECT_EQ((int32_t)near.m_uiSlot, far.m_View.Get(server.m_iCar)->m_iSyncer);
	near.m_Client.Disconnect();
	EXPECT_TRUE(far.Until([&] { return far.m_View.Get(server.m_iCar)->m_iSyncer == (int32_t)far.m_uiSlot; }));
	EXPECT_TRUE(far.Until([&] { return !far.m_View.Has(iNearPlayer); }));

	EXPECT_TRUE(near.m_View.GetErrors().empty()) << near.m_View.GetErrors().front();
	EXPECT_TRUE(far.m_View.GetErrors().empty()) << far.m_View.GetErrors().front();
	far.m_Client.Disconnect();
	server.Stop();
}
