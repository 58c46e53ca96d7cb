// Client admission and the per-packet cost of the server's network pass, each
// beside a bare ENet host with the server's settings (4095 peers, 255 channels,
// range coder) in the same run, so the server's overhead reads as a ratio.
//
// Everything runs in this thread over 127.0.0.1: the server and the bare host
// are stepped between the test clients' service calls. Every wait is bounded;
// a target that stops answering ends the benchmark with an error. The two
// targets take turns within each iteration, so both meet the same load.
//
//   Admission/<clients>/<passes>: from the first connect packet sent to the
//     last accept packet received (the ENet handshakes are made before the
//     clock starts); the bare host answers by echoing the connect packet.
//     <passes> 0 steps the network alone, 1 runs whole main-loop passes (with
//     their idle sleep), which is what a client sees. The clients' own work
//     is inside that time; *_pass_us_per_client is the targets' share.
//   PacketCost/<clients>/<packets per client>: admitted clients each send a
//     burst of small framed packets with an id the server ignores (a few
//     clients at a time, so no datagram is lost); only the target's own passes
//     are timed, until every packet has been taken. Those passes include
//     ENet's work per pass (every peer slot is visited) and the range coder.
//   x_bare is the server's figure over the bare host's.
//   PasswordFlood/<addresses>/<attempts per address>/<password>: a server
//     with a join password runs whole main-loop passes while wrong passwords
//     arrive from that many loopback addresses (fresh ones each iteration),
//     until every attempt is answered; then as many passes without a flood.
//     flood_ and quiet_max_pass_ms are the longest pass of each (the pass's
//     5 ms sleep included), x_quiet their ratio; the _max_work_us figures are
//     the main thread's CPU time in its busiest pass. main_us_per_attempt is
//     the main thread's CPU per attempt beyond the quiet passes', beside
//     bcrypt_ms_per_check, what one check costs wherever it runs. With
//     <password> 0 the server has none and the same flood asks for a wrong
//     game instead, which is refused at once: the cost of any refusal.
#include <benchmark/benchmark.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <endian.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <enet/enet.h>
#include "Engine/TavrinContext.h"
#include "BaseServer.h"
#include "GamePortServices.h"
#include "Version.h"
#include "TestClient.h"

using namespace Tavrin3D;
using TestSupport::CBodyWriter;
using TestSupport::CTestClient;
using TestSupport::tPacket;

namespace
{
	typedef std::chrono::steady_clock tClock;

	const double WAIT_SECONDS = 5.0;
	// An id no handler takes: the server looks the sender up and drops it.
	const uint32_t IGNORED_PACKET = 200;
	// Datagrams in flight to the target at once while packets are measured.
	const size_t WAVE_DATAGRAMS = 32;

	double Seconds(tClock::duration d)
	{
		return std::chrono::duration<double>(d).count();
	}

	// CPU time of the calling thread (sleeping and waiting cost none).
	double ThreadSeconds()
	{
		timespec ts;
		clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
		return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
	}

	// A UDP port on 127.0.0.1 that was free a moment ago.
	uint16_t PickPort()
	{
		int iSocket = socket(AF_INET, SOCK_DGRAM, 0);
		if (iSocket < 0)
			return 0;
		sockaddr_in address = {};
		address.sin_family = AF_INET;
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t length = sizeof(address);
		uint16_t usPort = 0;
		if (bind(iSocket, (sockaddr*)&address, sizeof(address)) == 0 && getsockname(iSocket, (sockaddr*)&address, &length) == 0)
			usPort = ntohs(address.sin_port);
		close(iSocket);
		return usPort;
	}

	// Standard output goes to /dev/null while the object lives: the server logs
	// every connect. The logging still costs what it costs.
	class CQuietStdout
	{
	public:
		CQuietStdout() : m_iSaved(-1)
		{
			fflush(stdout);
			int iNull = open("/dev/null", O_WRONLY);
			if (iNull < 0)
				return;
			m_iSaved = dup(STDOUT_FILENO);
			if (m_iSaved >= 0)
				dup2(iNull, STDOUT_FILENO);
			close(iNull);
		}

		~CQuietStdout()
		{
			if (m_iSaved < 0)
				return;
			fflush(stdout);
			dup2(m_iSaved, STDOUT_FILENO);
			close(m_iSaved);
		}

		CQuietStdout(const CQuietStdout&) = delete;
		CQuietStdout& operator=(const CQuietStdout&) = delete;

	private:
		int m_iSaved;
	};

	std::vector<uint8_t> ConnectBody(const std::string& name, const std::string& password = std::string())
	{
		CBodyWriter writer;
		writer.WriteUInt32(SERVER_PROTOCOL_VERSION);
		for (uint32_t v : { 1u, 0u, 0u, 0u })
			writer.WriteUInt32(v);
		writer.WriteString(password);
		writer.WriteUInt16((uint16_t)name.size());
		writer.WriteBytes(name.data(), name.size());
		writer.WriteUInt8(1);
		return writer.GetData();
	}

	std::string ClientName(size_t i)
	{
		char szName[32];
		snprintf(szName, sizeof(szName), "Bench%03zu", i);
		return szName;
	}

	// The server with a count of the packets that reach it.
	class CCountingServer : public CBaseServer
	{
	public:
		explicit CCountingServer(Context* pContext) : CBaseServer(pContext, CGamePortServices::Make), m_uiReceived(0) {}

		void ProcessPacket(const tPeerInfo& peer, uint32_t id, Stream* pStream) override
		{
			m_uiReceived++;
			CBaseServer::ProcessPacket(peer, id, pStream);
		}

		uint64_t m_uiReceived;
	};

	// The server in this process, stepped by hand.
	class CServerTarget
	{
	public:
		CServerTarget(size_t maxPlayers, bool bWholePasses, const char* szPassword = nullptr)
			: m_bWholePasses(bWholePasses), m_usPort(0), m_dStepSeconds(0.0)
		{
			m_pContext.reset(new Context());
			m_pServer.reset(new CCountingServer(m_pContext.get()));
			m_pServer->SetManager(new CNetObjectMgr(nullptr, true));
			CServerSettings& settings = m_pServer->GetSettings();
			settings.m_Password.SetPassword(szPassword);
			settings.m_strBindIP = "127.0.0.1";
			settings.m_iMaxPlayers = (int32_t)maxPlayers;
			settings.SetGame("gta:iii");
			m_pServer->CreateConsoleClient();
			m_pServer->GetTimeManager().Initialise(1.0 / 60.0, 0.0625);
			for (int i = 0; i < 5 && !m_usPort; i++)
			{
				settings.m_usPort = PickPort();
				if (settings.m_usPort && m_pServer->StartNetwork())
					m_usPort = settings.m_usPort;
			}
		}

		~CServerTarget()
		{
			m_pServer.reset();
			m_pContext.reset();
		}

		bool IsRunning() const { return m_usPort != 0; }
		uint16_t GetPort() const { return m_usPort; }
		const char* GetName() const { return "server"; }
		uint32_t AnswerId() const { return PACKET_ACCEPT; }
		uint64_t GetReceived() const { return m_pServer->m_uiReceived; }
		size_t GetClientCount() const { return m_pServer->GetClientCount(); }

		// One pass; the time it took is added to GetStepSeconds.
		void Step()
		{
			tClock::time_point start = tClock::now();
			if (m_bWholePasses)
				m_pServer->Pass();
			else
			{
				CLockable::CLock lock(m_pServer->GetLock());
				m_pServer->UpdateNetwork();
			}
			m_dStepSeconds += Seconds(tClock::now() - start);
		}

		double GetStepSeconds() const { return m_dStepSeconds; }

		// One whole pass; its wall-clock and this thread's CPU time.
		void TimedPass(double* pWall, double* pWork)
		{
			double dWork = ThreadSeconds();
			tClock::time_point start = tClock::now();
			m_pServer->Pass();
			*pWall = Seconds(tClock::now() - start);
			*pWork = ThreadSeconds() - dWork;
		}

		size_t GetPasswordChecksPending() const { return m_pServer->GetPasswordChecksPending(); }

		// The network alone, untimed: for the work around the measurements.
		void StepNetwork()
		{
			CLockable::CLock lock(m_pServer->GetLock());
			m_pServer->UpdateNetwork();
		}

	private:
		bool m_bWholePasses;
		uint16_t m_usPort;
		double m_dStepSeconds;
		std::unique_ptr<Context> m_pContext;
		std::unique_ptr<CCountingServer> m_pServer;
	};

	// A plain ENet host made as the server makes its own, serviced as the
	// server's network pass services it (at most 1024 events, then a flush). It
	// echoes the connect packet and takes every other packet without a look.
	class CBareTarget
	{
	public:
		enum { MAX_EVENTS_PER_PASS = 1024 };

		CBareTarget() : m_pHost(nullptr), m_usPort(0), m_uiReceived(0), m_Connected(0), m_dStepSeconds(0.0)
		{
			enet_initialize();
			for (int i = 0; i < 5 && !m_pHost; i++)
			{
				ENetAddress address;
				address.port = PickPort();
				enet_address_set_host_ip(&address, "127.0.0.1");
				if (!address.port)
					continue;
				m_pHost = enet_host_create(&address, 4095, 255, 0, 0);
				if (m_pHost && enet_host_compress_with_range_coder(m_pHost) != 0)
				{
					enet_host_destroy(m_pHost);
					m_pHost = nullptr;
				}
				if (m_pHost)
					m_usPort = address.port;
			}
		}

		~CBareTarget()
		{
			if (m_pHost)
				enet_host_destroy(m_pHost);
		}

		CBareTarget(const CBareTarget&) = delete;
		CBareTarget& operator=(const CBareTarget&) = delete;

		bool IsRunning() const { return m_pHost != nullptr; }
		uint16_t GetPort() const { return m_usPort; }
		const char* GetName() const { return "bare"; }
		uint32_t AnswerId() const { return PACKET_CONNECT; }
		uint64_t GetReceived() const { return m_uiReceived; }
		size_t GetClientCount() const { return m_Connected; }

		// One pass; the time it took is added to GetStepSeconds.
		void Step()
		{
			tClock::time_point start = tClock::now();
			ENetEvent event;
			for (size_t handled = 0; handled < MAX_EVENTS_PER_PASS; handled++)
			{
				int result = enet_host_check_events(m_pHost, &event);
				if (result == 0)
					result = enet_host_service(m_pHost, &event, 0);
				if (result <= 0)
					break;
				switch (event.type)
				{
				case ENET_EVENT_TYPE_CONNECT:
					m_Connected++;
					break;
				case ENET_EVENT_TYPE_DISCONNECT:
					m_Connected--;
					break;
				case ENET_EVENT_TYPE_RECEIVE:
					m_uiReceived++;
					if (IsConnectPacket(event.packet) && enet_peer_send(event.peer, event.channelID, event.packet) == 0)
						break;
					enet_packet_destroy(event.packet);
					break;
				default:
					break;
				}
			}
			enet_host_flush(m_pHost);
			m_dStepSeconds += Seconds(tClock::now() - start);
		}

		double GetStepSeconds() const { return m_dStepSeconds; }
		void StepNetwork() { Step(); }

	private:
		static bool IsConnectPacket(const ENetPacket* pPacket)
		{
			uint32_t id = 0;
			if (pPacket->dataLength < 8)
				return false;
			memcpy(&id, pPacket->data + 4, 4);
			return le32toh(id) == PACKET_CONNECT;
		}

		ENetHost* m_pHost;
		uint16_t m_usPort;
		uint64_t m_uiReceived;
		size_t m_Connected;
		double m_dStepSeconds;
	};

	typedef std::vector<std::unique_ptr<CTestClient>> tClients;

	// ENet handshakes for `count` clients, the target stepped while they wait.
	template <class T>
	bool ConnectClients(T& target, tClients& clients, size_t count)
	{
		for (size_t i = 0; i < count; i++)
		{
			std::unique_ptr<CTestClient> pClient(new CTestClient());
			// The server holds a few peers per address: the clients come from many.
			pClient->SetSourceAddress("127.0.4." + std::to_string(1 + i / 16 % 250));
			pClient->SetIdle([&target] { target.StepNetwork(); });
			if (!pClient->Connect(target.GetPort(), WAIT_SECONDS))
				return false;
			clients.push_back(std::move(pClient));
		}
		return true;
	}

	// Sends every client's connect packet, then waits for every answer.
	template <class T>
	bool Admit(T& target, tClients& clients)
	{
		for (size_t i = 0; i < clients.size(); i++)
		{
			if (!clients[i]->Send(PACKET_CONNECT, ConnectBody(ClientName(i))))
				return false;
		}
		// Rounds of one target pass and one service call for each client still
		// waiting, as a server and its clients running side by side would go.
		std::vector<CTestClient*> waiting;
		for (auto& pClient : clients)
		{
			pClient->SetIdle(std::function<void()>());
			waiting.push_back(pClient.get());
		}
		tClock::time_point deadline = tClock::now() + std::chrono::duration_cast<tClock::duration>(std::chrono::duration<double>(WAIT_SECONDS));
		tPacket answer;
		while (!waiting.empty() && tClock::now() < deadline)
		{
			target.Step();
			for (size_t i = 0; i < waiting.size();)
			{
				waiting[i]->Pump(0.0);
				if (waiting[i]->WaitForPacket(target.AnswerId(), answer, 0.0))
				{
					waiting[i] = waiting.back();
					waiting.pop_back();
				}
				else
					i++;
			}
		}
		return waiting.empty();
	}

	// Drops the clients and steps the target until it has seen them all leave.
	template <class T>
	bool DropClients(T& target, tClients& clients)
	{
		clients.clear();
		tClock::time_point deadline = tClock::now() + std::chrono::seconds(5);
		while (target.GetClientCount() > 0)
		{
			if (tClock::now() > deadline)
				return false;
			target.StepNetwork();
			usleep(200);
		}
		return true;
	}

	// One admission round: fresh clients make their ENet handshakes, then the
	// clock runs from the first connect packet to the last answer. The time in
	// the target's own passes within it goes to *pTargetSeconds.
	template <class T>
	const char* AdmitOnce(T& target, size_t count, double* pSeconds, double* pTargetSeconds)
	{
		tClients clients;
		if (!ConnectClients(target, clients, count))
			return "a client could not connect";
		double dTargetBefore = target.GetStepSeconds();
		tClock::time_point start = tClock::now();
		bool bAdmitted = Admit(target, clients);
		*pSeconds = Seconds(tClock::now() - start);
		*pTargetSeconds = target.GetStepSeconds() - dTargetBefore;
		if (!bAdmitted)
			return "a client was not answered in time";
		if (!DropClients(target, clients))
			return "the target did not see every client leave";
		return nullptr;
	}

	// Admitted clients that send bursts of ignored packets to one target.
	template <class T>
	class CPacketRig
	{
	public:
		CPacketRig(T& target, size_t count, size_t burst) : m_Target(target), m_Count(count), m_Burst(burst), m_Body{ 1, 2, 3, 4 } {}
		~CPacketRig() { DropClients(m_Target, m_Clients); }
		CPacketRig(const CPacketRig&) = delete;
		CPacketRig& operator=(const CPacketRig&) = delete;

		bool Start()
		{
			if (!m_Target.IsRunning() || !ConnectClients(m_Target, m_Clients, m_Count) || !Admit(m_Target, m_Clients))
				return false;
			// From here on the target runs only inside the clock; the clients
			// are serviced between bursts to take the acknowledgements.
			for (auto& pClient : m_Clients)
			{
				pClient->SetIdle(std::function<void()>());
				pClient->SetAutoFlush(false);
			}
			// What admission left in flight (the acknowledgements of every
			// packet the joins sent) is settled, and one burst goes unmeasured.
			for (int i = 0; i < 3; i++)
			{
				m_Target.StepNetwork();
				Service();
			}
			double dSeconds = 0.0;
			uint64_t uiSteps = 0;
			if (!Burst(&dSeconds, &uiSteps))
				return false;
			Service();
			return true;
		}

		// Every client sends its burst; the time the target's passes took to
		// take all of it goes to *pSeconds. False when packets went missing.
		bool Burst(double* pSeconds, uint64_t* pSteps)
		{
			// The clients send in waves small enough for the target's socket
			// buffer (a datagram carries at most 32 commands), so nothing is
			// lost and nothing waits for a retransmission.
			size_t wave = std::max<size_t>(1, WAVE_DATAGRAMS / ((m_Burst + 31) / 32));
			double dBefore = m_Target.GetStepSeconds();
			for (size_t first = 0; first < m_Count; first += wave)
			{
				size_t last = std::min(m_Count, first + wave);
				uint64_t uiExpected = m_Target.GetReceived() + (last - first) * m_Burst;
				for (size_t c = first; c < last; c++)
				{
					for (size_t i = 0; i < m_Burst; i++)
						m_Clients[c]->Send(IGNORED_PACKET, m_Body);
					m_Clients[c]->Flush();
				}
				tClock::time_point deadline = tClock::now() + std::chrono::seconds(5);
				while (m_Target.GetReceived() < uiExpected && tClock::now() < deadline)
				{
					m_Target.Step();
					(*pSteps)++;
				}
				if (m_Target.GetReceived() < uiExpected)
					return false;
			}
			*pSeconds = m_Target.GetStepSeconds() - dBefore;
			return true;
		}

		void Service()
		{
			for (auto& pClient : m_Clients)
				pClient->Pump(0.0);
		}

		size_t GetPacketsPerBurst() const { return m_Count * m_Burst; }

	private:
		T& m_Target;
		size_t m_Count;
		size_t m_Burst;
		std::vector<uint8_t> m_Body;
		tClients m_Clients;
	};
}

// Admission/<clients>/<whole passes>: the server's time is the row's time; the
// bare host is measured in the same iterations, the two taking turns to go
// first so both meet the same load on the machine.
static void BM_Admission(benchmark::State& state)
{
	size_t count = (size_t)state.range(0);
	CQuietStdout quiet;
	CServerTarget server(count, state.range(1) != 0);
	CBareTarget bare;
	if (!server.IsRunning() || !bare.IsRunning())
	{
		state.SkipWithError("a target did not start");
		return;
	}
	double rgdTotal[2] = {}, rgdTarget[2] = {};
	uint64_t uiRound = 0;
	for (auto _ : state)
	{
		double rgdSeconds[2] = {}, rgdTargetSeconds[2] = {};
		const char* szError = nullptr;
		for (int i = 0; i < 2 && !szError; i++)
		{
			bool bBare = ((uiRound + i) & 1) != 0;
			szError = bBare ? AdmitOnce(bare, count, &rgdSeconds[1], &rgdTargetSeconds[1])
				: AdmitOnce(server, count, &rgdSeconds[0], &rgdTargetSeconds[0]);
		}
		if (szError)
		{
			state.SkipWithError(szError);
			break;
		}
		uiRound++;
		state.SetIterationTime(rgdSeconds[0]);
		for (int i = 0; i < 2; i++)
		{
			rgdTotal[i] += rgdSeconds[i];
			rgdTarget[i] += rgdTargetSeconds[i];
		}
	}
	if (uiRound == 0)
		return;
	double dClients = (double)(uiRound * count);
	state.counters["clients"] = (double)count;
	state.counters["us_per_client"] = rgdTotal[0] * 1e6 / dClients;
	state.counters["bare_us_per_client"] = rgdTotal[1] * 1e6 / dClients;
	state.counters["x_bare"] = rgdTotal[0] / rgdTotal[1];
	// The part of those spent in the target's own passes.
	state.counters["server_pass_us_per_client"] = rgdTarget[0] * 1e6 / dClients;
	state.counters["bare_pass_us_per_client"] = rgdTarget[1] * 1e6 / dClients;
}
BENCHMARK(BM_Admission)->Args({128, 0})->Args({128, 1})->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

// PacketCost/<clients>/<packets per client per burst>: the server's pass time
// for one burst from every client is the row's time; the bare host takes the
// same bursts in the same iterations, the two taking turns to go first.
static void BM_PacketCost(benchmark::State& state)
{
	size_t count = (size_t)state.range(0);
	size_t burst = (size_t)state.range(1);
	CQuietStdout quiet;
	CServerTarget server(count, false);
	CBareTarget bare;
	CPacketRig<CServerTarget> serverRig(server, count, burst);
	CPacketRig<CBareTarget> bareRig(bare, count, burst);
	if (!serverRig.Start() || !bareRig.Start())
	{
		state.SkipWithError("the clients could not be admitted");
		return;
	}
	double rgdTotal[2] = {};
	// The quickest burst of each: the figure least touched by other load.
	double rgdBest[2] = { 1e9, 1e9 };
	uint64_t rguiSteps[2] = {};
	uint64_t uiRound = 0;
	for (auto _ : state)
	{
		double rgdSeconds[2] = {};
		bool bComplete = true;
		for (int i = 0; i < 2 && bComplete; i++)
		{
			bool bBare = ((uiRound + i) & 1) != 0;
			bComplete = bBare ? bareRig.Burst(&rgdSeconds[1], &rguiSteps[1]) : serverRig.Burst(&rgdSeconds[0], &rguiSteps[0]);
		}
		if (!bComplete)
		{
			state.SkipWithError("not every packet arrived in time");
			break;
		}
		uiRound++;
		state.SetIterationTime(rgdSeconds[0]);
		for (int i = 0; i < 2; i++)
		{
			rgdTotal[i] += rgdSeconds[i];
			rgdBest[i] = std::min(rgdBest[i], rgdSeconds[i]);
		}
		serverRig.Service();
		bareRig.Service();
	}
	if (uiRound == 0)
		return;
	double dPackets = (double)(uiRound * serverRig.GetPacketsPerBurst());
	state.SetItemsProcessed((int64_t)dPackets);
	state.counters["ns_per_packet"] = rgdTotal[0] * 1e9 / dPackets;
	state.counters["bare_ns_per_packet"] = rgdTotal[1] * 1e9 / dPackets;
	state.counters["x_bare"] = rgdTotal[0] / rgdTotal[1];
	state.counters["best_ns_per_packet"] = rgdBest[0] * 1e9 / (double)serverRig.GetPacketsPerBurst();
	state.counters["best_bare_ns_per_packet"] = rgdBest[1] * 1e9 / (double)serverRig.GetPacketsPerBurst();
	state.counters["best_x_bare"] = rgdBest[0] / rgdBest[1];
	state.counters["passes_per_burst"] = (double)rguiSteps[0] / (double)uiRound;
}
BENCHMARK(BM_PacketCost)->Args({128, 8})->Args({128, 64})->Iterations(10)->UseManualTime()->Unit(benchmark::kMicrosecond);

namespace
{
	// The wall-clock and CPU time of every pass of a phase.
	struct tPassFigures
	{
		std::vector<double> m_Wall;
		std::vector<double> m_Work;

		void Add(double dWall, double dWork)
		{
			m_Wall.push_back(dWall);
			m_Work.push_back(dWork);
		}

		// The value below which the fraction of the passes stay (1: the largest).
		static double Rank(std::vector<double> values, double fraction)
		{
			if (values.empty())
				return 0.0;
			std::sort(values.begin(), values.end());
			size_t index = (size_t)(fraction * (double)(values.size() - 1) + 0.5);
			return values[std::min(index, values.size() - 1)];
		}

		double GetTotalWork() const
		{
			double dTotal = 0.0;
			for (double dWork : m_Work)
				dTotal += dWork;
			return dTotal;
		}
	};

	// A connect packet the server refuses: a wrong password, or (with no
	// password set) a wrong game, refused at once on the main thread.
	std::vector<uint8_t> RefusedConnectBody(size_t i, bool bPassword)
	{
		CBodyWriter writer;
		std::string name = ClientName(i);
		writer.WriteUInt32(SERVER_PROTOCOL_VERSION);
		for (uint32_t v : { 1u, 0u, 0u, 0u })
			writer.WriteUInt32(v);
		writer.WriteString(bPassword ? "wrong" : "");
		writer.WriteUInt16((uint16_t)name.size());
		writer.WriteBytes(name.data(), name.size());
		writer.WriteUInt8(bPassword ? 1 : 99);
		return writer.GetData();
	}

	// One flood: every client of the flood sends a refused connect at once,
	// and whole passes run until the last attempt is answered. Between passes
	// (untimed) a few clients at a time take what they were sent, as running
	// clients would. The count of passes goes to *pPasses; nullptr when all
	// went well.
	const char* RunFlood(CServerTarget& server, tClients& flood, bool bPassword, tPassFigures& figures, size_t* pPasses)
	{
		uint64_t uiExpected = server.GetReceived() + flood.size();
		for (size_t i = 0; i < flood.size(); i++)
			if (!flood[i]->Send(PACKET_CONNECT, RefusedConnectBody(i, bPassword)))
				return "a flood client could not send";
		tClock::time_point deadline = tClock::now() + std::chrono::seconds(120);
		size_t next = 0;
		while (server.GetReceived() < uiExpected || server.GetPasswordChecksPending() > 0)
		{
			if (tClock::now() > deadline)
				return "the flood was not answered in time";
			double dWall, dWork;
			server.TimedPass(&dWall, &dWork);
			figures.Add(dWall, dWork);
			(*pPasses)++;
			for (size_t i = 0; i < 8; i++, next++)
				flood[next % flood.size()]->Pump(0.0);
		}
		// The refusals are taken, untimed, so that no connection lingers.
		for (int round = 0; round < 50; round++)
		{
			bool bAll = true;
			server.StepNetwork();
			for (auto& pClient : flood)
			{
				if (!pClient->WasDisconnected())
					pClient->Pump(0.0);
				bAll = bAll && pClient->WasDisconnected();
			}
			if (bAll)
				break;
		}
		return nullptr;
	}
}

// PasswordFlood/<addresses>/<attempts per address>/<password>: see the top of the file.
static void BM_PasswordFlood(benchmark::State& state)
{
	size_t addresses = (size_t)state.range(0);
	size_t perAddress = (size_t)state.range(1);
	bool bPassword = state.range(2) != 0;
	CQuietStdout quiet;
	CServerTarget server(32, true, bPassword ? "right" : nullptr);
	if (!server.IsRunning())
	{
		state.SkipWithError("the server did not start");
		return;
	}
	// What one check costs, on this thread.
	CSecurePassword stored;
	stored.SetPassword("right");
	tClock::time_point start = tClock::now();
	for (int i = 0; i < 3; i++)
		benchmark::DoNotOptimize(stored.Verify("wrong"));
	double dCheck = Seconds(tClock::now() - start) / 3;

	tPassFigures flood, calm;
	size_t attempts = 0;
	uint64_t uiRound = 0;
	for (auto _ : state)
	{
		// Fresh addresses each round: the last round's are still throttled.
		tClients clients;
		for (size_t a = 0; a < addresses; a++)
		{
			for (size_t i = 0; i < perAddress; i++)
			{
				std::unique_ptr<CTestClient> pClient(new CTestClient());
				pClient->SetSourceAddress("127.1." + std::to_string(uiRound + 1) + "." + std::to_string(a + 2));
				pClient->SetIdle([&server] { server.StepNetwork(); });
				if (!pClient->Connect(server.GetPort(), WAIT_SECONDS))
				{
					state.SkipWithError("a flood client could not connect");
					return;
				}
				pClient->SetIdle(std::function<void()>());
				clients.push_back(std::move(pClient));
			}
		}
		size_t passes = 0;
		tClock::time_point roundStart = tClock::now();
		if (const char* szError = RunFlood(server, clients, bPassword, flood, &passes))
		{
			state.SkipWithError(szError);
			return;
		}
		state.SetIterationTime(Seconds(tClock::now() - roundStart));
		attempts += clients.size();
		clients.clear();
		// As many passes without a flood.
		for (size_t i = 0; i < passes; i++)
		{
			double dWall, dWork;
			server.TimedPass(&dWall, &dWork);
			calm.Add(dWall, dWork);
		}
		uiRound++;
	}
	if (uiRound == 0)
		return;
	state.counters["attempts"] = (double)attempts;
	state.counters["passes"] = (double)flood.m_Wall.size();
	state.counters["flood_max_pass_ms"] = tPassFigures::Rank(flood.m_Wall, 1.0) * 1e3;
	state.counters["quiet_max_pass_ms"] = tPassFigures::Rank(calm.m_Wall, 1.0) * 1e3;
	state.counters["x_quiet"] = tPassFigures::Rank(flood.m_Wall, 1.0) / tPassFigures::Rank(calm.m_Wall, 1.0);
	state.counters["flood_p99_pass_ms"] = tPassFigures::Rank(flood.m_Wall, 0.99) * 1e3;
	state.counters["quiet_p99_pass_ms"] = tPassFigures::Rank(calm.m_Wall, 0.99) * 1e3;
	state.counters["x_quiet_p99"] = tPassFigures::Rank(flood.m_Wall, 0.99) / tPassFigures::Rank(calm.m_Wall, 0.99);
	state.counters["flood_max_work_us"] = tPassFigures::Rank(flood.m_Work, 1.0) * 1e6;
	state.counters["quiet_max_work_us"] = tPassFigures::Rank(calm.m_Work, 1.0) * 1e6;
	state.counters["flood_mean_work_us"] = flood.GetTotalWork() * 1e6 / (double)flood.m_Work.size();
	state.counters["quiet_mean_work_us"] = calm.GetTotalWork() * 1e6 / (double)calm.m_Work.size();
	state.counters["main_us_per_attempt"] = (flood.GetTotalWork() - calm.GetTotalWork()) * 1e6 / (double)attempts;
	state.counters["bcrypt_ms_per_check"] = dCheck * 1e3;
}
BENCHMARK(BM_PasswordFlood)->Args({8, 8, 1})->Args({1, 64, 1})->Args({8, 8, 0})->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
