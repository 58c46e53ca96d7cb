// The load benchmark: the real server beside a bare libenet relay, each driven
// in turn by the same N bots that join as San Andreas clients and send their
// player's sync every 30 ms while walking within streaming range of each
// other; the server also runs a resource that makes M vehicles around them.
//
//   tavrin_load --server PATH [--clients N] [--elements M] [--duration SECONDS]
//               [--warmup SECONDS] [--loss PERCENT] [--threads T] [--only server|relay]
//               [--multithreaded] [--keep]
//   tavrin_load --server PATH --gamemode lua|javascript|squirrel|all [--moving N]
//               [--rounds R] [--settle SECONDS] [--clients N] [--elements M] ...
//
// The server runs in a fresh folder under /tmp (kept with --keep) with its
// pass report on (TAVRIN_PASS_REPORT), which gives its passes and replication
// step; CPU comes from /proc for both. The bots run on T threads (default 4).
// --multithreaded starts the server with its network thread. --loss drops that share of what
// reaches each bot (server or relay to clients). With --clients 0 only the
// server runs, idle, for the duration. The table compares both side by side,
// with the server's figures as ratios to the relay's; a relay run in which
// datagrams were dropped (its socket's or the bots') or clients lost gives no
// ratio, only its drops.
//
// --gamemode runs the game-mode scenario instead (GameModeRun.h): the world's
// resource in the language, N moving vehicles (default 1000; M defaults to
// N), R rounds (default 2) of still, script-moved and sync-moved phases of
// the duration each, every figure also as a ratio to the round's still phase.
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>
#include "GameBot.h"
#include "GameModeRun.h"
#include "LoadClients.h"
#include "Relay.h"
#include "ServerRun.h"

using namespace LoadBench;

namespace
{
	volatile sig_atomic_t g_bStop = 0;

	void OnStopSignal(int)
	{
		g_bStop = 1;
	}

	// Vehicles on a square grid 10 units apart centred on the spawn point, so
	// that a few hundred stand within the stream-in distance of each player.
	std::string WorldScript(int iElements)
	{
		return "local count = " + std::to_string(iElements) + "\n"
			"local side = math.ceil(math.sqrt(count))\n"
			"for i = 0, count - 1 do\n"
			"  local x = (i % side - side / 2) * 10\n"
			"  local y = (i // side - side / 2) * 10\n"
			"  gta.createVehicle(411, Vec3(x + 5, y + 5, 0))\n"
			"end\n"
			"addEventHandler(\"OnPlayerJoined\", function(event, client)\n"
			"  spawnPlayer(client, Vec3(0, 0, 3))\n"
			"end)\n"
			"print(\"load world ready\")\n";
	}

	struct tSide
	{
		bool m_bRan = false;
		tLoadFigures m_Figures;
		double m_fCpuSeconds = 0.0;
		// What the server's pass report gave over its intervals in the measured time.
		tPassReport m_Report;
		unsigned long long m_ullSocketDrops = 0, m_ullBotSocketDrops = 0;

		// Nothing lost: its figures can be a baseline.
		bool IsClean() const { return m_ullSocketDrops == 0 && m_ullBotSocketDrops == 0 && m_Figures.m_iDropped == 0; }
	};

	double Percentile(std::vector<double> values, double fraction)
	{
		if (values.empty())
			return 0.0;
		size_t rank = std::min(values.size() - 1, (size_t)(fraction * (double)values.size()));
		std::nth_element(values.begin(), values.begin() + (ptrdiff_t)rank, values.end());
		return values[rank];
	}

	std::string Format(const char* szFormat, double value)
	{
		char text[64];
		snprintf(text, sizeof(text), szFormat, value);
		return text;
	}

	void PrintRow(const char* szName, const std::string& server, const std::string& relay, const std::string& ratio = std::string())
	{
		printf("%-36s %16s %16s %14s\n", szName, server.c_str(), relay.c_str(), ratio.c_str());
	}

	void PrintTable(const tSide& server, const tSide& relay)
	{
		bool bRatios = server.m_bRan && relay.m_bRan && relay.IsClean();
		typedef std::function<double(const tSide&)> tValue;
		// A row of a figure of both sides, with the server's as a ratio to the relay's.
		auto row = [&](const char* szName, const char* szFormat, const tValue& fn, bool bRatio) {
			std::string ratio;
			if (bRatio && bRatios && fn(relay) > 0.0)
				ratio = Format("%.2fx", fn(server) / fn(relay));
			else if (bRatio && relay.m_bRan && !relay.IsClean())
				ratio = "relay dropped";
			PrintRow(szName, server.m_bRan ? Format(szFormat, fn(server)) : "-", relay.m_bRan ? Format(szFormat, fn(relay)) : "-", ratio);
		};
		PrintRow("", "server", "relay", "server/relay");
		row("clients joined", "%.0f", [](const tSide& s) { return (double)s.m_Figures.m_iJoined; }, false);
		row("clients dropped", "%.0f", [](const tSide& s) { return (double)s.m_Figures.m_iDropped; }, false);
		row("datagrams its socket dropped", "%.0f", [](const tSide& s) { return (double)s.m_ullSocketDrops; }, false);
		// Above 0 the bots fell behind, and the figures measure them too.
		row("datagrams the bots' sockets dropped", "%.0f", [](const tSide& s) { return (double)s.m_ullBotSocketDrops; }, false);
		row("CPU % of a core", "%.1f", [](const tSide& s) { return 100.0 * s.m_fCpuSeconds / s.m_Figures.m_fSeconds; }, true);
		// The report's intervals need not line up with the measured time: passes
		// per second come from the report, CPU per second from /proc.
		double passesPerSecond = server.m_Report.PassesPerSecond();
		PrintRow("passes per second", server.m_bRan ? Format("%.0f", passesPerSecond) : "-", "-");
		PrintRow("CPU per pass ms", server.m_bRan && passesPerSecond > 0.0 ?
			Format("%.3f", 1000.0 * server.m_fCpuSeconds / server.m_Figures.m_fSeconds / passesPerSecond) : "-", "-");
		PrintRow("replication step ms mean / p99", server.m_bRan ? Format("%.3f", server.m_Report.m_fReplicationMs) + " / " +
			Format("%.3f", server.m_Report.m_fReplicationP99Ms) : "-", "-");
		PrintRow("script step / flush ms mean", server.m_bRan ? Format("%.3f", server.m_Report.m_fScriptMs) + " / " +
			Format("%.3f", server.m_Report.m_fFlushMs) : "-", "-");
		row("sync sent per second", "%.0f", [](const tSide& s) { return (double)s.m_Figures.m_ulSent / s.m_Figures.m_fSeconds; }, false);
		row("sync entries received per second", "%.0f", [](const tSide& s) { return (double)s.m_Figures.m_ulEntries / s.m_Figures.m_fSeconds; }, true);
		row("sync packets received per second", "%.0f", [](const tSide& s) { return (double)s.m_Figures.m_ulPackets / s.m_Figures.m_fSeconds; }, true);
		row("sync packet bytes mean", "%.0f", [](const tSide& s) {
			return s.m_Figures.m_ulPackets ? (double)s.m_Figures.m_ullBytes / (double)s.m_Figures.m_ulPackets : 0.0; }, false);
		row("sync packet bytes max", "%.0f", [](const tSide& s) { return (double)s.m_Figures.m_MaxPacket; }, false);
		row("sync packets arrived reliable %", "%.1f", [](const tSide& s) {
			return s.m_Figures.m_ulPackets ? 100.0 * (double)s.m_Figures.m_ulReliable / (double)s.m_Figures.m_ulPackets : 0.0; }, false);
		for (double fraction : { 0.5, 0.9, 0.99, 1.0 })
		{
			std::string name = fraction < 1.0 ? "latency ms p" + std::to_string((int)std::lround(fraction * 100)) : "latency ms max";
			row(name.c_str(), "%.1f", [fraction](const tSide& s) { return Percentile(s.m_Figures.m_LatencyMs, fraction); }, true);
		}
		if (relay.m_bRan && !relay.IsClean())
			printf("no ratios: the relay lost %llu datagrams at its socket, %llu at the bots' and %d clients\n",
				relay.m_ullSocketDrops, relay.m_ullBotSocketDrops, relay.m_Figures.m_iDropped);
	}

	int Usage(const char* szProgram)
	{
		fprintf(stderr, "usage: %s --server PATH [--clients N] [--elements M] [--duration SECONDS] [--warmup SECONDS]"
			" [--loss PERCENT] [--threads T] [--only server|relay] [--multithreaded] [--keep]"
			" [--gamemode lua|javascript|squirrel|all [--moving N] [--rounds R] [--settle SECONDS]]\n", szProgram);
		return 2;
	}

	bool ParseLanguage(const char* szValue, std::vector<eScriptLanguage>& languages)
	{
		for (int i = 0; i < LANGUAGES; i++)
		{
			if (strcmp(szValue, "all") == 0 || strcmp(szValue, GetLanguageName((eScriptLanguage)i)) == 0)
				languages.push_back((eScriptLanguage)i);
		}
		return !languages.empty();
	}

	// The server, idle or with the bots, then the relay with the same bots.
	int RunComparison(const std::string& strServer, const std::string& strOnly, tLoadOptions options, int iElements,
		bool bMultithreaded, bool bKeep)
	{
		printf("load: %d clients, %d elements, %.0f s measured after %.0f s, %.0f%% loss to clients\n", options.m_iClients,
			iElements, options.m_fSeconds, options.m_fWarmupSeconds, options.m_fLoss * 100.0);
		fflush(stdout);

		tSide server, relay;
		if (strOnly != "relay")
		{
			CServerRun run(&g_bStop);
			tServerSetup setup;
			setup.m_strProgram = strServer;
			setup.m_strScript = WorldScript(iElements);
			setup.m_bMultithreaded = bMultithreaded;
			if (!run.Start(setup, options.m_usPort))
				return 1;
			size_t offset = 0;
			double cpuStart = 0.0;
			unsigned long long dropsStart = 0, botDropsStart = 0;
			auto fnStart = [&] {
				offset = run.LogSize();
				cpuStart = ProcessCpuSeconds(run.GetPid());
				dropsStart = SocketDrops({ options.m_usPort });
				botDropsStart = SocketDrops(server.m_Figures.m_Ports);
			};
			auto fnEnd = [&] {
				server.m_fCpuSeconds = ProcessCpuSeconds(run.GetPid()) - cpuStart;
				server.m_ullSocketDrops = SocketDrops({ options.m_usPort }) - dropsStart;
				server.m_ullBotSocketDrops = SocketDrops(server.m_Figures.m_Ports) - botDropsStart;
				// The report line of the last interval is written within a second.
				usleep(1100000);
				server.m_Report = run.ReadReport(offset);
			};
			bool bRan;
			if (options.m_iClients == 0)
			{
				// Idle: no bot, the server alone for the duration.
				usleep((useconds_t)(options.m_fWarmupSeconds * 1e6));
				fnStart();
				double start = TestSupport::SteadySeconds();
				usleep((useconds_t)(options.m_fSeconds * 1e6));
				server.m_Figures.m_fSeconds = TestSupport::SteadySeconds() - start;
				fnEnd();
				bRan = true;
			}
			else
				bRan = RunLoadClients(options, server.m_Figures, fnStart, fnEnd);
			server.m_bRan = bRan;
			run.Stop();
			if (!bKeep)
				(void)!system(("rm -rf '" + run.GetDir() + "'").c_str());
			else
				printf("load: the server's folder is %s\n", run.GetDir().c_str());
			if (!bRan)
				return 1;
		}
		if (strOnly != "server" && options.m_iClients > 0 && !g_bStop)
		{
			options.m_usPort = FreePort();
			pid_t pid = fork();
			if (pid == 0)
				_exit(RunRelay(options.m_usPort, &g_bStop));
			usleep(200000);
			double cpuStart = 0.0;
			unsigned long long dropsStart = 0, botDropsStart = 0;
			relay.m_bRan = RunLoadClients(options, relay.m_Figures,
				[&] {
					cpuStart = ProcessCpuSeconds(pid);
					dropsStart = SocketDrops({ options.m_usPort });
					botDropsStart = SocketDrops(relay.m_Figures.m_Ports);
				},
				[&] {
					relay.m_fCpuSeconds = ProcessCpuSeconds(pid) - cpuStart;
					relay.m_ullSocketDrops = SocketDrops({ options.m_usPort }) - dropsStart;
					relay.m_ullBotSocketDrops = SocketDrops(relay.m_Figures.m_Ports) - botDropsStart;
				});
			kill(pid, SIGTERM);
			waitpid(pid, nullptr, 0);
		}
		PrintTable(server, relay);
		return 0;
	}
}

int main(int argc, char** argv)
{
	std::string strServer, strOnly;
	tLoadOptions options;
	tGameModeOptions gameMode;
	std::vector<eScriptLanguage> languages;
	int iElements = -1;
	bool bKeep = false, bMultithreaded = false;
	for (int i = 1; i < argc; i++)
	{
		std::string option = argv[i];
		if (option == "--keep" || option == "--multithreaded")
		{
			(option == "--keep" ? bKeep : bMultithreaded) = true;
			continue;
		}
		if (i + 1 >= argc)
			return Usage(argv[0]);
		const char* szValue = argv[++i];
		char* pEnd = nullptr;
		double value = strtod(szValue, &pEnd);
		bool bNumber = pEnd != szValue && !*pEnd && std::isfinite(value) && value >= 0.0;
		if (option == "--server")
			strServer = szValue;
		else if (option == "--only" && (strcmp(szValue, "server") == 0 || strcmp(szValue, "relay") == 0))
			strOnly = szValue;
		else if (option == "--gamemode" && ParseLanguage(szValue, languages))
			continue;
		else if (option == "--clients" && bNumber && value <= 127)
			options.m_iClients = (int)value;
		else if (option == "--elements" && bNumber && value <= 60000)
			iElements = (int)value;
		else if (option == "--moving" && bNumber && value <= 60000)
			gameMode.m_iMoving = (int)value;
		else if (option == "--rounds" && bNumber && value >= 1 && value <= 100)
			gameMode.m_iRounds = (int)value;
		else if (option == "--settle" && bNumber)
			gameMode.m_fSettleSeconds = value;
		else if (option == "--duration" && bNumber && value > 0)
			options.m_fSeconds = value;
		else if (option == "--warmup" && bNumber)
			options.m_fWarmupSeconds = value;
		else if (option == "--threads" && bNumber && value >= 1 && value <= 64)
			options.m_iThreads = (int)value;
		else if (option == "--loss" && bNumber && value < 100)
			options.m_fLoss = value / 100.0;
		else
			return Usage(argv[0]);
	}
	if (strServer.empty() && (strOnly != "relay" || !languages.empty()))
		return Usage(argv[0]);
	signal(SIGINT, OnStopSignal);
	signal(SIGTERM, OnStopSignal);
	signal(SIGPIPE, SIG_IGN);
	srand((unsigned)getpid());

	if (languages.empty())
		return RunComparison(strServer, strOnly, options, iElements < 0 ? 10000 : iElements, bMultithreaded, bKeep);

	gameMode.m_strServer = strServer;
	gameMode.m_iElements = iElements < 0 ? gameMode.m_iMoving : iElements;
	gameMode.m_bMultithreaded = bMultithreaded;
	gameMode.m_bKeep = bKeep;
	gameMode.m_Load = options;
	for (eScriptLanguage language : languages)
	{
		gameMode.m_Language = language;
		if (g_bStop || !RunGameMode(gameMode, &g_bStop))
			return 1;
	}
	return 0;
}
