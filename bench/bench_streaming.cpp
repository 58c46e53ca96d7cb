// The replication step of one main-loop pass (streaming, interval sync and
// the syncer search) as a full server runs it: the game's own players and
// vehicles, San Andreas player sync bodies that every client sends every
// pass, players standing within streaming range of each other, and the real
// ENet transport on loopback (every send is copied into an ENet packet and
// queued on the client's peer). Args are clients and vehicles; the vehicles
// are spread over a 3000 x 3000 square around the players.
//
// ReplicationStep times the step alone, in CPU time of the main thread (the
// clients' sync is read in before it, the datagrams are flushed and received
// after it, neither timed).
// ReplicationMoved is the step of a game mode's world: vehicles on a 10 m
// grid around the players, each with a client of its own as syncer, that are
// still (mode 0), moved every pass by the server as a script moves them
// (mode 1: their SetPosition, what the position setter calls) or moved every
// pass by their syncers' sync entries (mode 2: one sync packet a client, read
// as the server reads it). The moves are made before the step, untimed; the
// same moves a pass in modes 1 and 2 give what a script-moved vehicle costs
// the step beside a client-synced one. Args are clients, vehicles and mode.
// ReplicationBaseline is the floor to compare it with: a plain relay that
// copies the same entries into packets of the same size limit and queues
// them on the same peers, in the same run. The traffic counters are what the
// server hands ENet a pass (ENet's own throttle decides what of the
// unreliable sync then leaves; that is no part of the step).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <random>
#include <benchmark/benchmark.h>
#include <enet/enet.h>
#include "GTAServer.h"
#include "GTAServerManager.h"
#include "Elements/Player.h"
#include "Elements/Vehicle.h"
#include "ReplicaView.h"
#include "Engine/TavrinContext.h"
#include "Network/NetCompatibilityShim.h"

using namespace Tavrin3D;

namespace
{
	// The ENet transport, counting what the server hands it.
	class CCountingNetSystem : public CENetSystem
	{
	public:
		explicit CCountingNetSystem(CNetEvents* pSink) : CENetSystem(pSink) {}
		bool SendPacket(tPeerHandle peer, Packet* pPacket, ePacketPriority priority, ePacketFlags flags, uint8 channel) override
		{
			m_uiPackets++;
			m_uiBytes += pPacket->GetLength();
			if (channel == CNetObjectMgr::CHANNEL_SYNC)
			{
				m_uiSyncPackets++;
				m_MaxSyncPacket = std::max(m_MaxSyncPacket, pPacket->GetLength());
			}
			return CENetSystem::SendPacket(peer, pPacket, priority, flags, channel);
		}
		uint64 m_uiPackets = 0, m_uiBytes = 0, m_uiSyncPackets = 0;
		size_t m_MaxSyncPacket = 0;
	};

	// A game server's transport with nothing behind it but the peers it accepts.
	class CBenchTransport : public CNetCompatibilityShim
	{
	public:
		CBenchTransport() { delete m_pNetSystem; m_pNetSystem = m_pCounting = new CCountingNetSystem(this); }
		CCountingNetSystem* m_pCounting;
		void ConnectEvent(tPeerHandle peer) override
		{
			m_Peers.push_back(peer);
			CNetCompatibilityShim::ConnectEvent(peer);
		}
		std::vector<tPeerHandle> m_Peers;
	};

	// CPU time of this thread in seconds: the machine the rows run on is
	// shared, and waiting for a core is no cost of the step.
	double Now()
	{
		timespec time;
		clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
		return (double)time.tv_sec + 1e-9 * (double)time.tv_nsec;
	}

	// N game clients connected to the transport over loopback.
	class CLoopbackClients
	{
	public:
		bool Connect(CBenchTransport& transport, int iClients)
		{
			for (uint16 port = 42000; port < 43000 && !m_bListening; port += 7)
				m_bListening = transport.InitAsServer(port, "127.0.0.1", false) && (m_usPort = port);
			if (!m_bListening)
				return false;
			ENetAddress address;
			enet_address_set_host(&address, "127.0.0.1");
			address.port = m_usPort;
			for (int i = 0; i < iClients; i++)
			{
				ENetHost* pHost = enet_host_create(nullptr, 1, CENetSystem::MAX_CHANNELS, 0, 0);
				if (!pHost)
					return false;
				enet_host_compress_with_range_coder(pHost);
				m_Hosts.push_back(pHost);
				if (!enet_host_connect(pHost, &address, CENetSystem::MAX_CHANNELS, 0))
					return false;
			}
			auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
			while ((int)transport.m_Peers.size() < iClients && std::chrono::steady_clock::now() < deadline)
			{
				transport.UpdateNetwork();
				Drain();
			}
			return (int)transport.m_Peers.size() == iClients;
		}

		// Receives and drops whatever reached the clients; their acknowledgements go back.
		void Drain()
		{
			for (ENetHost* pHost : m_Hosts)
			{
				ENetEvent event;
				while (enet_host_service(pHost, &event, 0) > 0)
				{
					if (event.type == ENET_EVENT_TYPE_RECEIVE)
						enet_packet_destroy(event.packet);
				}
			}
		}

		~CLoopbackClients()
		{
			for (ENetHost* pHost : m_Hosts)
				enet_host_destroy(pHost);
		}

		bool m_bListening = false;
		uint16 m_usPort = 0;
		std::vector<ENetHost*> m_Hosts;
	};

	// The world of a full server: its settings, element manager, clients with
	// their players and the vehicles.
	class CReplicationWorld
	{
	public:
		CReplicationWorld() : m_Server(&m_Context), m_Manager(&m_Server, nullptr)
		{
			m_Server.GetSettings().m_uiGameId = 1;
			m_Manager.SetEventSink(&m_Transport);
		}
		~CReplicationWorld() { m_Manager.DestroyAllObjects(); }

		bool Build(int iClients, int iVehicles, std::string& error)
		{
			if (!m_Clients.Connect(m_Transport, iClients))
				return error = "clients did not connect on loopback", false;
			std::mt19937 random(7);
			std::uniform_real_distribution<float> spread(-1500.0f, 1500.0f);
			for (int i = 0; i < iVehicles; i++)
			{
				Strong<CServerVehicle> pVehicle = Strong<CServerVehicle>::Adopt(new CServerVehicle(&m_Manager));
				pVehicle->StoreModelIndex(400 + i % 200);
				pVehicle->SetPosition(CVector3D(spread(random), spread(random), 10.0f));
				if (!m_Manager.RegisterNetObject(pVehicle))
					return error = "object table full", false;
			}
			// Every player within 100 (the stream-in distance) of every other.
			std::uniform_real_distribution<float> angle(0.0f, 6.2831853f), radius(0.0f, 45.0f);
			for (int i = 0; i < iClients; i++)
			{
				CNetMachine* pMachine = new CNetMachine(&m_Manager);
				pMachine->SetIndex(i);
				pMachine->SetPeer(m_Transport.m_Peers[(size_t)i]);
				pMachine->SetJoined(true);
				m_Manager.GetNetMachines()->SetMachine((size_t)i, pMachine);
				pMachine->Release();
				Strong<CServerPlayer> pPlayer = Strong<CServerPlayer>::Adopt(new CServerPlayer(&m_Manager));
				pPlayer->SetSyncer(pMachine, true);
				float a = angle(random), r = radius(random);
				pPlayer->SetPosition(CVector3D(r * std::cos(a), r * std::sin(a), 10.0f));
				if (!m_Manager.RegisterNetObject(pPlayer))
					return error = "object table full", false;
				m_Manager.SendCreatePacket(pMachine, pPlayer);
				pMachine->SetPlayer(pPlayer);
				m_Players.push_back(pPlayer);
			}
			return true;
		}

		// Vehicles on a 10 m grid centred on the players (nearest first, as
		// the game mode's movers are), each synced by client i % clients.
		bool AddGridVehicles(int iVehicles, std::string& error)
		{
			int side = (int)std::ceil(std::sqrt((double)iVehicles));
			for (int i = 0; i < iVehicles; i++)
			{
				Strong<CServerVehicle> pVehicle = Strong<CServerVehicle>::Adopt(new CServerVehicle(&m_Manager));
				pVehicle->StoreModelIndex(411);
				CVector3D position((float)((i % side - side / 2) * 10 + 5), (float)((i / side - side / 2) * 10 + 5), 0.0f);
				pVehicle->SetPosition(position);
				if (!m_Manager.RegisterNetObject(pVehicle))
					return error = "object table full", false;
				if (!m_Players.empty())
					pVehicle->SetSyncer(m_Manager.GetNetMachines()->GetMachine(i % m_Players.size()), true);
				m_Vehicles.push_back(pVehicle);
				m_Homes.push_back(position);
			}
			return true;
		}

		// Where vehicle i is on pass n: on a circle of 2 around its place.
		CVector3D MovedPosition(size_t i, uint32 uiPass) const
		{
			float a = 0.05f * (float)uiPass + (float)i;
			return CVector3D(m_Homes[i].x + 2.0f * std::cos(a), m_Homes[i].y + 2.0f * std::sin(a), 0.0f);
		}

		// Every vehicle moved by the server, as a script's position setter does.
		uint32 MoveVehiclesByServer(uint32 uiPass)
		{
			uint32 uiMoved = 0;
			for (size_t i = 0; i < m_Vehicles.size(); i++)
				uiMoved += m_Vehicles[i]->SetPosition(MovedPosition(i, uiPass)) ? 1 : 0;
			return uiMoved;
		}

		// Every vehicle moved by its syncer: one sync packet from each client
		// with the entries of the vehicles it syncs, read by the server.
		uint32 MoveVehiclesBySyncers(uint32 uiPass)
		{
			uint32 uiMoved = 0;
			for (size_t machine = 0; machine < m_Players.size(); machine++)
			{
				std::vector<uint8_t> packet(2, 0);
				uint16 count = 0;
				for (size_t i = machine; i < m_Vehicles.size(); i += m_Players.size())
				{
					CVector3D position = MovedPosition(i, uiPass);
					const float rgfPosition[3] = { position.x, position.y, position.z }, rgfVelocity[3] = { 0.1f, 0.1f, 0.0f };
					std::vector<uint8_t> entry = TestSupport::SyncPacket(m_Vehicles[i]->GetTypeMask(), m_Vehicles[i]->GetId(),
						TestSupport::VehicleSyncBody(rgfPosition, rgfVelocity));
					packet.insert(packet.end(), entry.begin() + 2, entry.end());
					count++;
				}
				packet[0] = (uint8_t)(count & 0xFF);
				packet[1] = (uint8_t)(count >> 8);
				Strong<CUnlimitedStream> pStream = Strong<CUnlimitedStream>::Adopt(new CUnlimitedStream());
				pStream->Write(packet.data(), packet.size());
				pStream->Seek(0, SEEK_ORIGIN_BEGIN);
				uiMoved += m_Manager.ReadSync(m_Manager.GetNetMachines()->GetMachine(machine), pStream);
			}
			return uiMoved;
		}

		// Every client's player sync, as its client sends it, read by the server.
		void ReadClientSync(uint32 uiPass)
		{
			for (size_t i = 0; i < m_Players.size(); i++)
			{
				CVector3D vec;
				m_Players[i]->GetPosition(vec);
				TestSupport::tPlayerSync sync;
				float a = 0.05f * (float)(uiPass + i);
				sync.m_rgfPosition[0] = vec.x + 0.5f * std::cos(a);
				sync.m_rgfPosition[1] = vec.y + 0.5f * std::sin(a);
				sync.m_rgfPosition[2] = vec.z;
				sync.m_fHeading = a;
				std::vector<uint8_t> body = TestSupport::SyncPacket(ELEMENT_TYPE_PLAYER, m_Players[i]->GetId(),
					TestSupport::PlayerSyncBody(sync));
				Strong<CUnlimitedStream> pStream = Strong<CUnlimitedStream>::Adopt(new CUnlimitedStream());
				pStream->Write(body.data(), body.size());
				pStream->Seek(0, SEEK_ORIGIN_BEGIN);
				m_Manager.ReadSync(m_Manager.GetNetMachines()->GetMachine(i), pStream);
			}
		}

		// What the main loop does between reading input and sending it out;
		// the time of each of its three parts is added up.
		void ReplicationStep()
		{
			auto start = Now();
			m_Manager.BeginStreamingPass();
			for (size_t i = 0; i < m_Players.size(); i++)
				m_Manager.ManageObjects(m_Manager.GetNetMachines()->GetMachine(i));
			auto streamed = Now();
			m_Manager.SendSyncToAll(PACKET_PRIORITY_HIGH, PACKET_FLAG_NONE);
			auto synced = Now();
			m_Manager.FindSyncers();
			auto end = Now();
			m_fStreaming += streamed - start;
			m_fSync += synced - streamed;
			m_fSyncers += end - synced;
		}

		// Sends what was queued and lets the clients receive it.
		void Deliver()
		{
			m_Transport.GetNetSystem()->SendQueued();
			m_Clients.Drain();
			m_Transport.UpdateNetwork();
		}

		Context m_Context;
		CGTAServer m_Server;
		CBenchTransport m_Transport;
		CLoopbackClients m_Clients;
		CGTAServerManager m_Manager;
		std::vector<Strong<CServerPlayer>> m_Players;
		std::vector<Strong<CServerVehicle>> m_Vehicles;
		std::vector<CVector3D> m_Homes;
		double m_fStreaming = 0, m_fSync = 0, m_fSyncers = 0;
	};

	double Seconds(double fStart)
	{
		return Now() - fStart;
	}

	// Packets (all and sync) and bytes the server sent per pass, and its longest sync packet.
	struct tTraffic
	{
		explicit tTraffic(CCountingNetSystem* p) : m_uiPackets(p->m_uiPackets), m_uiBytes(p->m_uiBytes), m_uiSync(p->m_uiSyncPackets) {}
		uint64 m_uiPackets, m_uiBytes, m_uiSync;
	};
	void CountTraffic(benchmark::State& state, CCountingNetSystem* p, const tTraffic& before)
	{
		auto perPass = [](uint64 n) { return benchmark::Counter((double)n, benchmark::Counter::kAvgIterations); };
		state.counters["packets"] = perPass(p->m_uiPackets - before.m_uiPackets);
		state.counters["sync_packets"] = perPass(p->m_uiSyncPackets - before.m_uiSync);
		state.counters["bytes"] = perPass(p->m_uiBytes - before.m_uiBytes);
		state.counters["max_sync_packet"] = (double)p->m_MaxSyncPacket;
	}

	// The parts of the step, in microseconds a pass.
	void CountParts(benchmark::State& state, const CReplicationWorld& world)
	{
		state.counters["streaming_us"] = benchmark::Counter(world.m_fStreaming * 1e6, benchmark::Counter::kAvgIterations);
		state.counters["sync_us"] = benchmark::Counter(world.m_fSync * 1e6, benchmark::Counter::kAvgIterations);
		state.counters["syncers_us"] = benchmark::Counter(world.m_fSyncers * 1e6, benchmark::Counter::kAvgIterations);
	}

	void ReplicationStep(benchmark::State& state)
	{
		const int iClients = (int)state.range(0), iVehicles = (int)state.range(1);
		CReplicationWorld world;
		std::string error;
		if (!world.Build(iClients, iVehicles, error))
			return state.SkipWithError(error.c_str());
		// The first passes create everything for everyone.
		uint32 uiPass = 0;
		for (; uiPass < 3; uiPass++)
		{
			world.ReadClientSync(uiPass);
			world.ReplicationStep();
			world.Deliver();
		}
		tTraffic before(world.m_Transport.m_pCounting);
		world.m_fStreaming = world.m_fSync = world.m_fSyncers = 0;
		for (auto _ : state)
		{
			world.ReadClientSync(uiPass++);
			auto start = Now();
			world.ReplicationStep();
			state.SetIterationTime(Seconds(start));
			world.Deliver();
		}
		CountTraffic(state, world.m_Transport.m_pCounting, before);
		CountParts(state, world);
	}

	void ReplicationMoved(benchmark::State& state)
	{
		const int iClients = (int)state.range(0), iVehicles = (int)state.range(1), iMode = (int)state.range(2);
		CReplicationWorld world;
		std::string error;
		if (!world.Build(iClients, 0, error) || !world.AddGridVehicles(iVehicles, error))
			return state.SkipWithError(error.c_str());
		// The moves made (set positions, sync entries applied), counted.
		uint64 ulMoved = 0;
		auto move = [&](uint32 uiPass) {
			if (iMode == 1)
				ulMoved += world.MoveVehiclesByServer(uiPass);
			else if (iMode == 2)
				ulMoved += world.MoveVehiclesBySyncers(uiPass);
		};
		uint32 uiPass = 0;
		for (; uiPass < 3; uiPass++)
		{
			world.ReadClientSync(uiPass);
			move(uiPass);
			world.ReplicationStep();
			world.Deliver();
		}
		tTraffic before(world.m_Transport.m_pCounting);
		world.m_fStreaming = world.m_fSync = world.m_fSyncers = 0;
		ulMoved = 0;
		for (auto _ : state)
		{
			world.ReadClientSync(uiPass);
			move(uiPass++);
			auto start = Now();
			world.ReplicationStep();
			state.SetIterationTime(Seconds(start));
			world.Deliver();
		}
		CountTraffic(state, world.m_Transport.m_pCounting, before);
		state.counters["moved"] = benchmark::Counter((double)ulMoved, benchmark::Counter::kAvgIterations);
		CountParts(state, world);
	}

	// The same sync traffic relayed as plainly as it can be: each client's
	// entry written once, then copied into every other client's packets.
	void ReplicationBaseline(benchmark::State& state)
	{
		const int iClients = (int)state.range(0), iVehicles = (int)state.range(1);
		CReplicationWorld world;
		std::string error;
		if (!world.Build(iClients, iVehicles, error))
			return state.SkipWithError(error.c_str());
		world.ReadClientSync(0);
		world.ReplicationStep();
		world.Deliver();
		CENetSystem* pNetSystem = world.m_Transport.GetNetSystem();
		std::vector<std::vector<uint8_t>> entries((size_t)iClients);
		tTraffic before(world.m_Transport.m_pCounting);
		for (auto _ : state)
		{
			for (size_t i = 0; i < entries.size(); i++)
			{
				Strong<Packet> pEntry = Strong<Packet>::Adopt(new Packet());
				world.m_Players[i]->WriteIdentifier(pEntry);
				world.m_Players[i]->WriteSyncPacket(pEntry);
				entries[i].assign(pEntry->GetData(), pEntry->GetData() + pEntry->GetLength());
			}
			auto start = Now();
			for (size_t receiver = 0; receiver < entries.size(); receiver++)
			{
				tPeerHandle peer = world.m_Transport.m_Peers[receiver];
				size_t limit = pNetSystem->GetUnfragmentedLimit(peer);
				Strong<Packet> pPacket = Strong<Packet>::Adopt(new Packet(ToClient::PACKET_SYNC));
				uint16 count = 0;
				auto send = [&]() {
					pPacket->Seek(Packet::HEADER_SIZE, SEEK_ORIGIN_BEGIN);
					CBinaryWriter(pPacket).WriteUInt16(count);
					pNetSystem->SendPacket(peer, pPacket, PACKET_PRIORITY_HIGH, PACKET_FLAG_NONE, CNetObjectMgr::CHANNEL_SYNC);
					pPacket = Strong<Packet>::Adopt(new Packet(ToClient::PACKET_SYNC));
					count = 0;
				};
				CBinaryWriter(pPacket).WriteUInt16(0);
				for (size_t sender = 0; sender < entries.size(); sender++)
				{
					if (sender == receiver)
						continue;
					const std::vector<uint8_t>& entry = entries[sender];
					if (count && pPacket->GetLength() + 2 + entry.size() > limit)
					{
						send();
						CBinaryWriter(pPacket).WriteUInt16(0);
					}
					CBinaryWriter writer(pPacket);
					writer.WriteUInt16((uint16)entry.size());
					writer.Write(entry.data(), entry.size());
					count++;
				}
				if (count)
					send();
			}
			state.SetIterationTime(Seconds(start));
			world.Deliver();
		}
		CountTraffic(state, world.m_Transport.m_pCounting, before);
	}
}

BENCHMARK(ReplicationStep)->Args({ 127, 10000 })->Args({ 64, 10000 })->Args({ 127, 5000 })
	->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(3)->ComputeStatistics("max", [](const std::vector<double>& v) {
		double m = 0; for (double d : v) m = d > m ? d : m; return m; });
BENCHMARK(ReplicationMoved)->ArgNames({ "clients", "vehicles", "mode" })
	->Args({ 64, 1000, 0 })->Args({ 64, 1000, 1 })->Args({ 64, 1000, 2 })
	->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(3);
BENCHMARK(ReplicationBaseline)->Args({ 127, 10000 })->Args({ 64, 10000 })
	->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(3);
