// Attacks on the game port against the real server, each from 127.0.0.1 (or a
// crowd of loopback addresses) beside a newcomer on 127.0.0.2 who must still
// get in, and players already on whose sync must keep flowing: fragments of
// packets that never complete, reliable commands that wait for a sequence
// number that never comes, one address taking peer slots, handshakes never
// completed (from one address and from a crowd), connections that never ask
// to join, a chat flood, padded sync entries, and a server short of memory.
#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <enet/enet.h>
#include "ReplicaView.h"
#include "TestClient.h"
#include "TestSupport.h"
#include "Waits.h"
#include "WireIds.h"

using namespace TestSupport;

namespace
{
	// Generous: the machine may be busy; each is a bound on behaviour, not speed.
	const double WAIT = 30.0;

	const char* const SCRIPT =
		"addEventHandler(\"OnPlayerJoined\", function(event, client)\n"
		"  spawnPlayer(client, Vec3(0, 0, 0))\n"
		"end)\n";

	double Now()
	{
		using namespace std::chrono;
		return duration<double>(steady_clock::now().time_since_epoch()).count();
	}

	class CFloodServer
	{
	public:
		explicit CFloodServer(size_t addressSpaceLimit = 0, const std::string& program = ServerBinary())
		{
			m_usPort = PickFreePort(PORT_UDP);
			m_Dir.WriteFile("server.xml", "<server><logpath>.</logpath><game>gta:iii</game><maxplayers>127</maxplayers>"
				"<streamindistance>100</streamindistance><streamoutdistance>200</streamoutdistance><httpserver>false</httpserver><resources><resource src=\"game\"/></resources></server>");
			WriteScriptResource(m_Dir, "game", "server.lua", "lua", SCRIPT);
			m_Process.SetAddressSpaceLimit(addressSpaceLimit);
			m_bStarted = StartServerIn(m_Process, m_Dir, m_usPort, program);
		}

		~CFloodServer()
		{
			if (!m_bStarted)
				return;
			m_Process.WriteInput("quit\n");
			tRunResult result = m_Process.Wait(60.0);
			EXPECT_EQ(0, result.m_iExitCode) << result.m_strStdout.substr(0, 4000) << result.m_strStderr.substr(0, 4000);
		}

		// Resident memory of the server in bytes.
		size_t GetResident() const
		{
			std::ifstream status("/proc/" + std::to_string(m_Process.GetPid()) + "/status");
			std::string line;
			while (std::getline(status, line))
				if (line.compare(0, 6, "VmRSS:") == 0)
					return (size_t)std::stoull(line.substr(6)) * 1024;
			return 0;
		}

		// What the server printed so far (after reading what is waiting).
		const std::string& Output()
		{
			m_Process.WaitForOutput(std::string(1, '\x01'), 0.1);
			return m_Process.GetStdout();
		}

		bool IsRunning() { return kill(m_Process.GetPid(), 0) == 0 && !Contains(Output(), "Server shutting down"); }

		CTempDir m_Dir;
		CChildProcess m_Process;
		uint16_t m_usPort = 0;
		bool m_bStarted = false;
	};

	// A joined player that knows its player element.
	struct tPlayer
	{
		CTestClient m_Client;
		CReplicaView m_View;

		bool Join(uint16_t port, const std::string& name, const std::string& from)
		{
			return JoinWithPlayer(m_Client, m_View, port, name, from);
		}

		bool SendSync(float x)
		{
			tPlayerSync sync;
			sync.m_rgfPosition[0] = x;
			return m_Client.Send(PACKET_SYNC, SyncPacket(TYPE_PLAYER, m_View.GetPlayerId(), PlayerSyncBody(sync)), 1, SEND_UNRELIABLE);
		}
	};

	// Two players on, one syncing every 30 ms, the other counting the sync of
	// the first that reaches it, while the attack takes its steps.
	class CPlayersOn
	{
	public:
		bool Join(uint16_t port)
		{
			return m_Sender.Join(port, "Sender", "127.0.0.3") && m_Watcher.Join(port, "Watcher", "127.0.0.4");
		}

		// Syncs for the time, calling fnStep between; the sync entries of the
		// sender that the watcher received.
		uint32_t Run(double seconds, const std::function<void()>& fnStep = nullptr)
		{
			int32_t iSender = m_Sender.m_View.GetPlayerId();
			const tReplica* pBefore = m_Watcher.m_View.Get(iSender);
			uint32_t before = pBefore ? pBefore->m_uiSyncCount : 0;
			double nextSync = 0.0;
			double end = Now() + seconds;
			do
			{
				if (Now() >= nextSync)
				{
					m_Sender.SendSync((float)(++m_uiSyncs % 10));
					nextSync = Now() + 0.030;
				}
				if (fnStep)
					fnStep();
				m_Sender.m_Client.Poll();
				m_Sender.m_Client.GetInbox().clear();
				m_Watcher.m_Client.Poll();
				m_Watcher.m_View.ConsumeInbox(m_Watcher.m_Client);
				std::this_thread::sleep_for(std::chrono::milliseconds(2));
			} while (Now() < end);
			const tReplica* pAfter = m_Watcher.m_View.Get(iSender);
			return (pAfter ? pAfter->m_uiSyncCount : 0) - before;
		}

		tPlayer m_Sender;
		tPlayer m_Watcher;
		uint32_t m_uiSyncs = 0;
	};

	// The newcomer from 127.0.0.2 joins while the players keep syncing.
	bool NewcomerJoins(CFloodServer& server, CPlayersOn* pPlayers = nullptr)
	{
		CTestClient newcomer;
		newcomer.SetSourceAddress("127.0.0.2");
		if (pPlayers)
			newcomer.SetIdle([pPlayers] { pPlayers->Run(0.0); });
		return JoinGame(newcomer, server.m_usPort, "Newcomer");
	}


	// n-th address of a crowd.
	std::string CrowdAddress(int n)
	{
		return "127.0.1." + std::to_string(1 + n);
	}
}

// Peers that never join announce packets far larger than any a client sends
// (32 MiB) and a few of the largest a client sends (64 KiB), and send one
// byte of every 4 KiB of them: the server takes next to no memory for them, a
// newcomer joins, and the players' sync keeps flowing.
TEST(GamePortFloods, FragmentsOfPacketsThatNeverCompleteHoldLittleMemory)
{
	CFloodServer server;
	ASSERT_TRUE(server.m_bStarted);
	CPlayersOn players;
	ASSERT_TRUE(players.Join(server.m_usPort));
	std::vector<std::unique_ptr<CTestClient>> attackers = ConnectClients(server.m_usPort, "127.0.0.1", 32);
	ASSERT_EQ(32u, attackers.size());
	size_t before = server.GetResident();

	// Per attacker: a 32 MiB packet and a 64 KiB one, one byte of every 4 KiB
	// of the first 4 MiB, 48 fragments a datagram.
	const uint32_t PAGE = 4096;
	struct { uint32_t m_uiTotal; uint32_t m_uiFragments; uint8_t m_ucChannel; } packets[] = {
		{ 32u << 20, (4u << 20) / PAGE, 200 }, { 64u << 10, (64u << 10) / PAGE, 201 } };
	// A datagram per attacker and step, so that the server's socket takes them all.
	uint32_t next = 0;
	uint32_t synced = players.Run(3.0, [&] {
		for (auto& pAttacker : attackers)
		{
			for (const auto& p : packets)
			{
				std::vector<uint8_t> datagram;
				for (uint32_t n = next; n < next + 48; n++)
					AppendFragmentCommand(datagram, p.m_ucChannel, 1, n % p.m_uiFragments, p.m_uiTotal, PAGE);
				pAttacker->SendProtocolCommands(datagram.data(), datagram.size());
			}
			pAttacker->Poll();
		}
		next += 48;
	});
	synced += players.Run(2.0);
	size_t after = server.GetResident();
	EXPECT_LT(after, before + (24u << 20)) << "from " << before << " to " << after;
	EXPECT_GT(synced, 10u);
	EXPECT_TRUE(NewcomerJoins(server, &players));
}

// One peer that never joins sends reliable packets on 32 channels, each ahead
// of a sequence number it never sends: they wait for it in little memory.
TEST(GamePortFloods, ReliablePacketsWaitingForAGapHoldLittleMemory)
{
	CFloodServer server;
	ASSERT_TRUE(server.m_bStarted);
	CPlayersOn players;
	ASSERT_TRUE(players.Join(server.m_usPort));
	std::vector<std::unique_ptr<CTestClient>> attackers = ConnectClients(server.m_usPort, "127.0.0.1", 1);
	ASSERT_EQ(1u, attackers.size());
	size_t before = server.GetResident();

	// Sequence numbers 2 to 4097 (1 never comes) on channels 100 to 131.
	uint32_t sent = 0;
	uint32_t synced = players.Run(4.0, [&] {
		for (int i = 0; i < 4 && sent < 32 * 4096; i++)
		{
			std::vector<uint8_t> datagram;
			for (int k = 0; k < 150 && sent < 32 * 4096; k++, sent++)
				AppendReliableCommand(datagram, (uint8_t)(100 + sent / 4096), (uint16_t)(2 + sent % 4096));
			attackers.front()->SendProtocolCommands(datagram.data(), datagram.size());
		}
		attackers.front()->Poll();
	});
	synced += players.Run(2.0, [&] { attackers.front()->Poll(); });
	size_t after = server.GetResident();
	EXPECT_LT(after, before + (12u << 20)) << "from " << before << " to " << after;
	EXPECT_GT(synced, 10u);
	EXPECT_TRUE(NewcomerJoins(server, &players));
}

// One address sends connection requests for every peer slot (and more) from
// one socket, never completing them: it holds a few slots only, for seconds,
// and the newcomer joins at once.
TEST(GamePortFloods, OneAddressHoldsAFewSlotsBriefly)
{
	CFloodServer server;
	ASSERT_TRUE(server.m_bStarted);
	CUdpSocket attacker("127.0.0.1");
	ASSERT_TRUE(attacker.IsOpen());
	for (uint32_t i = 0; i < 4200; i++)
		attacker.SendTo(server.m_usPort, ConnectRequestDatagram(0x10000 + i));
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	EXPECT_TRUE(NewcomerJoins(server));
}

// A crowd of addresses sends more connection requests than there are peer
// slots and never completes them (the addresses could be forged): the
// newcomer still joins, in place of the oldest handshake.
TEST(GamePortFloods, CrowdOfHandshakesGivesWayToANewcomer)
{
	CFloodServer server;
	ASSERT_TRUE(server.m_bStarted);
	CPlayersOn players;
	ASSERT_TRUE(players.Join(server.m_usPort));
	uint32_t synced = 0;
	for (int a = 0; a < 150; a++)
	{
		CUdpSocket attacker(CrowdAddress(a));
		ASSERT_TRUE(attacker.IsOpen());
		for (uint32_t i = 0; i < 30; i++)
			attacker.SendTo(server.m_usPort, ConnectRequestDatagram(0x20000 + a * 64 + i));
		if (a % 10 == 9)
			synced += players.Run(0.02);
	}
	synced += players.Run(0.5);
	EXPECT_TRUE(NewcomerJoins(server, &players));
	// The players' sync goes on while the handshakes wait out their time
	// (4 s): a loaded machine may take more of that time to show it.
	WaitUntil([&] { return synced > 10u; }, [&] { synced += players.Run(0.2); }, 3.0);
	EXPECT_GT(synced, 10u);
}

// Connections that never send their connect packet are dropped within seconds.
TEST(GamePortFloods, ConnectionsThatNeverAskToJoinAreDropped)
{
	CFloodServer server;
	ASSERT_TRUE(server.m_bStarted);
	std::vector<std::unique_ptr<CTestClient>> idle = ConnectClients(server.m_usPort, "127.0.0.1", 20);
	ASSERT_EQ(20u, idle.size());
	EXPECT_TRUE(NewcomerJoins(server));
	size_t dropped = 0;
	for (double end = Now() + WAIT; Now() < end && dropped < idle.size();)
	{
		dropped = 0;
		for (auto& pClient : idle)
		{
			pClient->Poll();
			dropped += pClient->WasDisconnected() ? 1 : 0;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	EXPECT_EQ(idle.size(), dropped);
}

// A joined player floods chat: the others get a handful of lines, their sync
// keeps flowing, and the log names the flooder once, not a line a packet.
TEST(GamePortFloods, ChatFloodIsCutShortAndSummarised)
{
	CFloodServer server;
	ASSERT_TRUE(server.m_bStarted);
	CPlayersOn players;
	ASSERT_TRUE(players.Join(server.m_usPort));
	tPlayer flooder;
	ASSERT_TRUE(flooder.Join(server.m_usPort, "Flooder", "127.0.0.1"));

	const std::string text = "spam spam spam spam spam spam spam spam";
	std::vector<uint8_t> chat = CBodyWriter().WriteUInt32((uint32_t)text.size()).WriteBytes(text.data(), text.size()).GetData();
	uint32_t sent = 0;
	uint32_t synced = players.Run(3.0, [&] {
		for (int i = 0; i < 20; i++, sent++)
			flooder.m_Client.Send(PACKET_CHAT, chat, 3);
		flooder.m_Client.Poll();
		flooder.m_Client.GetInbox().clear();
	});
	EXPECT_GT(synced, 20u);
	EXPECT_GT(sent, 2000u);

	// Once the summary is out, the log holds far fewer chat lines than were sent.
	EXPECT_TRUE(server.m_Process.WaitForOutput("FLOOD: Flooder", WAIT)) << server.Output().substr(0, 4000);
	size_t logged = CountOf(server.Output(), "Flooder: " + text);
	EXPECT_LT(logged, 200u);
	// One line an interval: the flood straddles one boundary at most.
	EXPECT_LE(CountOf(server.Output(), "FLOOD: Flooder"), 2u);
	EXPECT_TRUE(NewcomerJoins(server, &players));
}

// Sync entries longer than what their element reads are counted into the
// sender's summary; no assertion report reaches the log.
TEST(GamePortFloods, PaddedSyncEntriesAreCountedNotReported)
{
	CFloodServer server;
	ASSERT_TRUE(server.m_bStarted);
	tPlayer player;
	ASSERT_TRUE(player.Join(server.m_usPort, "Padder", "127.0.0.3"));
	tPlayerSync sync;
	std::vector<uint8_t> body = PlayerSyncBody(sync);
	body.resize(body.size() + 16, 0);
	for (int i = 0; i < 50; i++)
	{
		player.m_Client.Send(PACKET_SYNC, SyncPacket(TYPE_PLAYER, player.m_View.GetPlayerId(), body), 1, SEND_RELIABLE);
		player.m_Client.Pump(0.01);
	}
	// The player stays (and is serviced) until its summary is out.
	bool bSummarised = false;
	for (double end = Now() + WAIT; Now() < end && !bSummarised;)
	{
		player.m_Client.Pump(0.1);
		bSummarised = Contains(server.Output(), "; 50 sync entries of the wrong length");
	}
	EXPECT_TRUE(bSummarised) << server.Output().substr(0, 4000);
	EXPECT_FALSE(Contains(server.Output(), "Assertion failed"));
}

// With its address space a little above what it starts with, the server lets
// a hundred clients try to join and is still there, answering, afterwards. A
// server built with AddressSanitizer cannot run under an address-space limit:
// TAVRIN_PLAIN_SERVER names a server built without it for this case.
TEST(GamePortFloods, ShortOfMemoryTheServerGoesOn)
{
	std::string program = ServerBinary();
	if (const char* szPlain = getenv("TAVRIN_PLAIN_SERVER"))
		program = szPlain;
#if defined(__SANITIZE_ADDRESS__)
	else
		GTEST_SKIP() << "an address-space limit leaves AddressSanitizer no room for its shadow memory (set TAVRIN_PLAIN_SERVER)";
#endif
	size_t startup = 0;
	{
		CFloodServer probe(0, program);
		ASSERT_TRUE(probe.m_bStarted);
		// Its threads (the console reader among them) may still be starting on
		// a busy machine: read until the peak and the thread count have held
		// for a second.
		const std::string path = "/proc/" + std::to_string(probe.m_Process.GetPid()) + "/status";
		size_t threads = 0;
		auto settled = std::chrono::steady_clock::now();
		const auto deadline = settled + std::chrono::seconds(15);
		while (std::chrono::steady_clock::now() < deadline
			&& std::chrono::steady_clock::now() - settled < std::chrono::seconds(1))
		{
			size_t peak = 0, count = 0;
			std::ifstream status(path);
			std::string line;
			while (std::getline(status, line))
			{
				if (line.compare(0, 7, "VmPeak:") == 0)
					peak = (size_t)std::stoull(line.substr(7)) * 1024;
				else if (line.compare(0, 8, "Threads:") == 0)
					count = (size_t)std::stoull(line.substr(8));
			}
			if (peak != startup || count != threads)
				settled = std::chrono::steady_clock::now();
			startup = std::max(startup, peak);
			threads = count;
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
		}
	}
	ASSERT_GT(startup, 0u);
	// Room for the console thread's stack (8 MiB) and a little more.
	CFloodServer server(startup + (12u << 20), program);
	ASSERT_TRUE(server.m_bStarted) << server.m_Process.GetStdout();
	std::vector<std::unique_ptr<CTestClient>> clients;
	for (int i = 0; i < 100; i++)
	{
		std::unique_ptr<CTestClient> pClient(new CTestClient());
		pClient->SetSourceAddress(CrowdAddress(i / 4));
		JoinAsPlayer(*pClient, server.m_usPort, "Many" + std::to_string(i));
		clients.push_back(std::move(pClient));
	}
	for (auto& pClient : clients)
		pClient->Poll();
	EXPECT_TRUE(server.IsRunning()) << server.Output().substr(0, 4000);
	clients.clear();
	std::this_thread::sleep_for(std::chrono::milliseconds(500));
	EXPECT_TRUE(server.IsRunning()) << server.Output().substr(0, 4000);
	// And a newcomer still gets in.
	EXPECT_TRUE(NewcomerJoins(server)) << server.Output().substr(0, 4000);
}
