// The bulk benchmark: what the bulk changes of a real server day cost the
// players in game, each beside the same server with no bulk change in the
// same run (its quiet phase), in one threading mode or both.
//
//   tavrin_bulk --server PATH [--scenario stop|join|restart|storm|all] [--threading single|multi|both]
//               [--objects N] [--clients N] [--ingame N] [--joiners N] [--vehicles N]
//               [--resources N] [--each N] [--cycles N] [--seconds S] [--warmup S] [--keep]
//
// stop     N objects (default 8,000) of a map resource around the spawn, in
//          range of every one of --clients bots (default 64): the map is
//          stopped, then started again.
// join     --joiners bots (default 120) join at once onto --ingame bots
//          (default 16) already playing in the same world of N objects.
// restart  a game mode of --vehicles vehicles (default 1,000) is restarted
//          with --clients bots in game.
// storm    --resources resources (default 50) of --each objects (default
//          300), in Lua, JavaScript and Squirrel in turn, all started and all
//          stopped again --cycles times (default 4), with --clients bots (32
//          here unless given) in game; the server's resident memory at the end
//          of each phase shows what the storm keeps (goal: at most 1.5 times
//          what it held before the first start).
// Nothing is measured until every bot has its world and the other players.
// The quiet phase and the join's phases last --seconds (default 6); a bulk
// stop or start lasts until every bot holds what it should (its length is a
// row). Each phase reports the server's longest pass and
// passes per second (its pass report), the in-game bots' sync latency and
// the share of the sync they should have received that they did, the bots
// the server let go, and what the bots hold of the bulk elements at its end
// beside what they should hold; the bulk phases also as ratios to the quiet
// phase. Goals: longest pass under 100 ms, no bot let go, nothing left on a
// bot, sync p99 at most 2 times quiet, at least 95% of the sync received.
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <unistd.h>
#include "GameBot.h"
#include "GameModeScripts.h"
#include "JoinWave.h"
#include "LoadClients.h"
#include "ServerRun.h"

using namespace LoadBench;

namespace
{
	volatile sig_atomic_t g_bStop = 0;

	void OnStopSignal(int)
	{
		g_bStop = 1;
	}

	using TestSupport::TYPE_OBJECT;
	using TestSupport::TYPE_PLAYER;
	using TestSupport::TYPE_VEHICLE;

	// The players' own resource: it spawns each one at the centre of the world.
	const char* const WORLD_SCRIPT =
		"addEventHandler(\"OnPlayerJoined\", function(event, client)\n"
		"  spawnPlayer(client, Vec3(0, 0, 3))\n"
		"end)\n"
		"print(\"load world ready\")\n";

	// Elements on a square grid around the centre, close enough that every
	// player walking there has all of them in range (szCreate: the call up to
	// its position argument).
	std::string GridScript(const char* szCreate, int iCount, double fSpacing, const char* szReady)
	{
		return "local count = " + std::to_string(iCount) + "\n"
			"local side = math.ceil(math.sqrt(count))\n"
			"for i = 0, count - 1 do\n"
			"  local x = (i % side - side / 2) * " + std::to_string(fSpacing) + "\n"
			"  local y = (i // side - side / 2) * " + std::to_string(fSpacing) + "\n"
			"  " + szCreate + "Vec3(x, y, 0))\n"
			"end\n"
			"print(\"" + szReady + "\")\n";
	}

	std::string MapScript(int iObjects)
	{
		return GridScript("gta.createObject(1337, ", iObjects, 1.0, "map ready");
	}

	// A game mode: its vehicles, a timer and the handlers a mode has.
	std::string GameModeScript(int iVehicles)
	{
		return GridScript("gta.createVehicle(411, ", iVehicles, 2.0, "game mode ready") +
			"setInterval(function() end, 1000)\n"
			"addEventHandler(\"OnPlayerChat\", function(event, client, text) end)\n"
			"addEventHandler(\"OnPedWasted\", function(event, ped) end)\n";
	}

	// The process's resident memory in megabytes (0 when it cannot be read).
	double ResidentMegabytes(pid_t pid)
	{
		FILE* pFile = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
		if (!pFile)
			return 0.0;
		char line[256];
		double kb = 0.0;
		while (fgets(line, sizeof(line), pFile))
			if (sscanf(line, "VmRSS: %lf kB", &kb) == 1)
				break;
		fclose(pFile);
		return kb / 1024.0;
	}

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

	struct tOptions
	{
		std::string m_strServer;
		int m_iObjects = 8000;
		int m_iClients = 64;
		int m_iInGame = 16;
		int m_iJoiners = 120;
		int m_iVehicles = 1000;
		int m_iResources = 50;
		int m_iEach = 300;
		int m_iCycles = 4;
		bool m_bClientsGiven = false;
		double m_fSeconds = 6.0;
		double m_fWarmup = 4.0;
		bool m_bKeep = false;
	};

	// The server sends creates and deletes at about this rate at most (its
	// bulk rate); a bot's create of an object or a vehicle takes about this
	// many bytes. A phase that waits for the bots' worlds to settle waits at
	// most twice what that rate says, and 10 s more.
	const double BULK_RATE = 4.0 * 1024 * 1024;
	const double CREATE_BYTES = 200.0;
	double SettleSeconds(long lElements)
	{
		return 10.0 + 2.0 * (double)lElements * CREATE_BYTES / BULK_RATE;
	}

	// One measured phase: its name, the console command it starts with (or
	// none), and what it gave.
	struct tPhase
	{
		std::string m_strName;
		std::string m_strCommand;
		std::function<void()> m_fnStart;
		// The elements of this type each bot should hold at the end (-1: not counted).
		long m_lExpectedEach = -1;
		uint32_t m_uiType = 0;
		// A phase that ends once every bot holds what it should (a bulk
		// change's whole time), at the most this long; 0: the options' length.
		double m_fUntilSettled = 0.0;

		tPassReport m_Report;
		tLoadFigures* m_pFigures = nullptr;
		double m_fResidentMb = 0.0;
		long m_lHeld = 0;
		int m_iBots = 0;
		int m_iBotsConnected = 0;

		double SyncP99() const { return m_pFigures ? Percentile(m_pFigures->m_LatencyMs, 0.99) : 0.0; }
		// Entries received of those the in-game bots should have received: each
		// sent to every other one.
		double SyncShare(int iClients) const
		{
			if (!m_pFigures || !m_pFigures->m_ulSent || iClients < 2)
				return 0.0;
			return (double)m_pFigures->m_ulEntries / ((double)m_pFigures->m_ulSent * (double)(iClients - 1));
		}
	};

	// Starts the server, joins the bots, runs a warm-up and the phases in
	// order, then prints their table. False when the server or a bot failed.
	bool RunPhases(const tOptions& options, const char* szTitle, const tServerSetup& setup, const char* szReady, int iClients,
		std::vector<tPhase>& phases, const std::function<void(uint16_t)>& fnPrepare = nullptr,
		const std::function<void()>& fnFinish = nullptr, CServerRun** ppRun = nullptr)
	{
		printf("\n%s, %s\n", szTitle, setup.m_bMultithreaded ? "-multithreaded" : "single-threaded");
		fflush(stdout);
		CServerRun run(&g_bStop);
		tLoadOptions load;
		load.m_iClients = iClients;
		if (!run.Start(setup, load.m_usPort) || (szReady && !run.WaitForLog(szReady, 0, 120.0)))
			return false;
		if (ppRun)
			*ppRun = &run;
		if (fnPrepare)
			fnPrepare(load.m_usPort);

		std::vector<tLoadPhase> steps;
		std::vector<uint16_t> ports;
		tLoadPhase warmup;
		warmup.m_strName = "warm-up";
		// Nothing is measured before every bot has its world and the others' players.
		long lFirst = phases.empty() ? -1 : phases[0].m_lExpectedEach;
		uint32_t uiFirstType = phases.empty() ? 0 : phases[0].m_uiType;
		warmup.m_fSeconds = std::max(options.m_fWarmup, SettleSeconds(std::max(0L, lFirst) * iClients));
		warmup.m_fnSettled = [lFirst, uiFirstType, iClients](const TestSupport::CGameBot& bot) {
			return (long)bot.GetView().GetIdsOfType(TYPE_PLAYER).size() >= iClients &&
				(lFirst < 0 || (long)bot.GetView().GetIdsOfType(uiFirstType).size() == lFirst);
		};
		steps.push_back(warmup);
		size_t offset = 0;
		for (tPhase& phase : phases)
		{
			tLoadPhase step;
			step.m_strName = phase.m_strName;
			step.m_fSeconds = phase.m_fUntilSettled > 0.0 ? phase.m_fUntilSettled : options.m_fSeconds;
			if (phase.m_fUntilSettled > 0.0)
			{
				long lExpected = phase.m_lExpectedEach;
				uint32_t uiType = phase.m_uiType;
				step.m_fnSettled = [lExpected, uiType](const TestSupport::CGameBot& bot) {
					return !bot.IsConnected() || (long)bot.GetView().GetIdsOfType(uiType).size() == lExpected;
				};
			}
			step.m_bMeasure = true;
			tPhase* pPhase = &phase;
			step.m_fnStart = [&run, &offset, pPhase] {
				offset = run.LogSize();
				if (!pPhase->m_strCommand.empty())
					run.Command(pPhase->m_strCommand);
				if (pPhase->m_fnStart)
					pPhase->m_fnStart();
			};
			step.m_fnEachBot = [pPhase](const TestSupport::CGameBot& bot) {
				pPhase->m_iBots++;
				pPhase->m_iBotsConnected += bot.IsConnected() ? 1 : 0;
				if (pPhase->m_lExpectedEach >= 0)
					pPhase->m_lHeld += (long)bot.GetView().GetIdsOfType(pPhase->m_uiType).size();
			};
			step.m_fnEnd = [&run, &offset, pPhase] {
				pPhase->m_fResidentMb = ResidentMegabytes(run.GetPid());
				// The report line of the last second is written within a second.
				usleep(1100000);
				pPhase->m_Report = run.ReadReport(offset);
			};
			steps.push_back(step);
		}
		bool bRan = RunLoadPhases(load, steps, ports);
		if (fnFinish)
			fnFinish();
		if (ppRun)
			*ppRun = nullptr;
		run.Stop();
		if (!options.m_bKeep)
			(void)!system(("rm -rf '" + run.GetDir() + "'").c_str());
		else
			printf("bulk: the server's folder is %s\n", run.GetDir().c_str());
		if (!bRan)
			return false;
		for (size_t i = 0; i < phases.size(); i++)
			phases[i].m_pFigures = &steps[i + 1].m_Figures;

		printf("%-40s", "");
		for (const tPhase& phase : phases)
			printf(" %12s", phase.m_strName.c_str());
		for (size_t i = 1; i < phases.size(); i++)
			printf(" %12s", (phases[i].m_strName + "/" + phases[0].m_strName).c_str());
		printf("\n");
		auto row = [&](const char* szName, const char* szFormat, const std::function<double(const tPhase&)>& fn, bool bRatio) {
			printf("%-40s", szName);
			for (const tPhase& phase : phases)
				printf(" %12s", Format(szFormat, fn(phase)).c_str());
			for (size_t i = 1; bRatio && i < phases.size(); i++)
				printf(" %12s", fn(phases[0]) > 0.0 ? Format("%.2fx", fn(phases[i]) / fn(phases[0])).c_str() : "-");
			printf("\n");
		};
		row("phase seconds", "%.1f", [](const tPhase& p) { return p.m_pFigures ? p.m_pFigures->m_fSeconds : 0.0; }, false);
		row("longest pass ms", "%.1f", [](const tPhase& p) { return p.m_Report.m_fLongestPassMs; }, true);
		row("passes per second", "%.0f", [](const tPhase& p) { return p.m_Report.PassesPerSecond(); }, true);
		row("in-game sync latency ms p50", "%.1f", [](const tPhase& p) {
			return p.m_pFigures ? Percentile(p.m_pFigures->m_LatencyMs, 0.5) : 0.0; }, true);
		row("in-game sync latency ms p99", "%.1f", [](const tPhase& p) { return p.SyncP99(); }, true);
		row("in-game sync received %", "%.1f", [iClients](const tPhase& p) { return 100.0 * p.SyncShare(iClients); }, true);
		row("in-game clients let go", "%.0f", [](const tPhase& p) { return (double)(p.m_iBots - p.m_iBotsConnected); }, false);
		row("bulk elements held by the clients", "%.0f", [](const tPhase& p) { return p.m_lExpectedEach >= 0 ? (double)p.m_lHeld : 0.0; },
			false);
		row("bulk elements they should hold", "%.0f", [](const tPhase& p) {
			return p.m_lExpectedEach >= 0 ? (double)(p.m_lExpectedEach * p.m_iBotsConnected) : 0.0; }, false);
		row("server resident MB at the end", "%.1f", [](const tPhase& p) { return p.m_fResidentMb; }, true);
		fflush(stdout);
		return true;
	}

	tServerSetup BaseSetup(const tOptions& options, bool bMultithreaded)
	{
		tServerSetup setup;
		setup.m_strProgram = options.m_strServer;
		setup.m_strScript = WORLD_SCRIPT;
		setup.m_bMultithreaded = bMultithreaded;
		return setup;
	}

	tResourceSetup Resource(const char* szName, const std::string& script)
	{
		tResourceSetup resource;
		resource.m_strName = szName;
		resource.m_strScript = script;
		return resource;
	}

	tPhase Phase(const char* szName, const char* szCommand, uint32_t uiType, long lExpectedEach)
	{
		tPhase phase;
		phase.m_strName = szName;
		phase.m_strCommand = szCommand;
		phase.m_uiType = uiType;
		phase.m_lExpectedEach = lExpectedEach;
		return phase;
	}

	bool RunStop(const tOptions& options, bool bMultithreaded)
	{
		tServerSetup setup = BaseSetup(options, bMultithreaded);
		setup.m_Resources.push_back(Resource("map", MapScript(options.m_iObjects)));
		std::vector<tPhase> phases = { Phase("quiet", "", TYPE_OBJECT, options.m_iObjects),
			Phase("stop", "stop map", TYPE_OBJECT, 0), Phase("start", "start map", TYPE_OBJECT, options.m_iObjects) };
		phases[1].m_fUntilSettled = SettleSeconds(0);
		phases[2].m_fUntilSettled = SettleSeconds((long)options.m_iObjects * options.m_iClients);
		std::string title = "stop and start a map of " + std::to_string(options.m_iObjects) + " objects, " +
			std::to_string(options.m_iClients) + " clients in range";
		return RunPhases(options, title.c_str(), setup, "map ready", options.m_iClients, phases);
	}

	bool RunJoin(const tOptions& options, bool bMultithreaded)
	{
		tServerSetup setup = BaseSetup(options, bMultithreaded);
		setup.m_Resources.push_back(Resource("map", MapScript(options.m_iObjects)));
		std::unique_ptr<CJoinWave> pWave;
		std::vector<tPhase> phases = { Phase("quiet", "", TYPE_OBJECT, options.m_iObjects),
			Phase("join", "", TYPE_OBJECT, options.m_iObjects), Phase("after", "", TYPE_OBJECT, options.m_iObjects) };
		phases[1].m_fnStart = [&pWave] { pWave->Start(); };
		std::string title = std::to_string(options.m_iJoiners) + " clients join at once onto " + std::to_string(options.m_iInGame) +
			" in game, a map of " + std::to_string(options.m_iObjects) + " objects";
		bool bRan = RunPhases(options, title.c_str(), setup, "map ready", options.m_iInGame, phases,
			[&](uint16_t usPort) { pWave.reset(new CJoinWave(usPort, options.m_iInGame, options.m_iJoiners)); },
			[&] {
				printf("the wave: %d joined, %d refused, %d still joining, %d let go after joining\n", pWave->GetJoined(),
					pWave->GetFailed(), pWave->GetPending(), pWave->GetDropped());
				pWave->Leave();
			});
		return bRan;
	}

	bool RunRestart(const tOptions& options, bool bMultithreaded)
	{
		tServerSetup setup = BaseSetup(options, bMultithreaded);
		setup.m_Resources.push_back(Resource("mode", GameModeScript(options.m_iVehicles)));
		std::vector<tPhase> phases = { Phase("quiet", "", TYPE_VEHICLE, options.m_iVehicles),
			Phase("restart", "restart mode", TYPE_VEHICLE, options.m_iVehicles) };
		phases[1].m_fUntilSettled = SettleSeconds((long)options.m_iVehicles * options.m_iClients);
		std::string title = "restart a game mode of " + std::to_string(options.m_iVehicles) + " vehicles, " +
			std::to_string(options.m_iClients) + " clients in game";
		return RunPhases(options, title.c_str(), setup, "game mode ready", options.m_iClients, phases);
	}

	// One of the storm's resources: its objects in a square of their own around the centre.
	std::string StormScript(eScriptLanguage language, int iEach, int iIndex)
	{
		std::string count = std::to_string(iEach), offset = std::to_string(iIndex % 7 * 3 - 9);
		switch (language)
		{
		case LANGUAGE_JAVASCRIPT:
			return "for (let i = 0; i < " + count + "; i++)\n"
				"  gta.createObject(1337, new Vec3(i % 20 - 10 + " + offset + ", Math.floor(i / 20) - 10, 0));\n"
				"addEventHandler(\"OnPlayerChat\", function(event, client, text) {});\n";
		case LANGUAGE_SQUIRREL:
			return "for (local i = 0; i < " + count + "; i++)\n"
				"  gta.createObject(1337, Vec3(i % 20 - 10 + " + offset + ", i / 20 - 10, 0));\n"
				"addEventHandler(\"OnPlayerChat\", function(event, client, text) {});\n";
		default:
			return "for i = 0, " + count + " - 1 do\n"
				"  gta.createObject(1337, Vec3(i % 20 - 10 + " + offset + ", i // 20 - 10, 0))\n"
				"end\n"
				"addEventHandler(\"OnPlayerChat\", function(event, client, text) end)\n";
		}
	}

	bool RunStorm(const tOptions& options, bool bMultithreaded)
	{
		tServerSetup setup = BaseSetup(options, bMultithreaded);
		std::string startAll, stopAll;
		for (int i = 0; i < options.m_iResources; i++)
		{
			eScriptLanguage language = (eScriptLanguage)(i % LANGUAGES);
			tResourceSetup resource = Resource(("storm" + std::to_string(i)).c_str(), StormScript(language, options.m_iEach, i));
			resource.m_strLanguage = GetLanguageName(language);
			resource.m_strScriptFile = GetScriptFileName(language);
			resource.m_bStart = false;
			setup.m_Resources.push_back(resource);
		}
		long lAll = (long)options.m_iResources * options.m_iEach;
		std::vector<tPhase> phases = { Phase("quiet", "", TYPE_OBJECT, 0) };
		for (int cycle = 1; cycle <= options.m_iCycles; cycle++)
		{
			phases.push_back(Phase(("start" + std::to_string(cycle)).c_str(), "", TYPE_OBJECT, lAll));
			phases.back().m_fUntilSettled = SettleSeconds(lAll * (options.m_bClientsGiven ? options.m_iClients : 32));
			phases.push_back(Phase(("stop" + std::to_string(cycle)).c_str(), "", TYPE_OBJECT, 0));
			phases.back().m_fUntilSettled = SettleSeconds(0);
		}
		CServerRun* pRun = nullptr;
		for (size_t i = 1; i < phases.size(); i++)
		{
			bool bStart = i % 2 == 1;
			phases[i].m_fnStart = [&pRun, &options, bStart] {
				for (int r = 0; pRun && r < options.m_iResources; r++)
					pRun->Command(std::string(bStart ? "start" : "stop") + " storm" + std::to_string(r));
			};
		}
		int iClients = options.m_bClientsGiven ? options.m_iClients : 32;
		std::string title = "a storm of " + std::to_string(options.m_iResources) + " resources of " + std::to_string(options.m_iEach) +
			" objects started and stopped " + std::to_string(options.m_iCycles) + " times, " + std::to_string(iClients) + " clients in game";
		return RunPhases(options, title.c_str(), setup, nullptr, iClients, phases, nullptr, nullptr, &pRun);
	}

	int Usage(const char* szProgram)
	{
		fprintf(stderr, "usage: %s --server PATH [--scenario stop|join|restart|storm|all] [--threading single|multi|both]"
			" [--objects N] [--clients N] [--ingame N] [--joiners N] [--vehicles N] [--resources N] [--each N] [--cycles N]"
			" [--seconds S] [--warmup S] [--keep]\n", szProgram);
		return 2;
	}
}

int main(int argc, char** argv)
{
	tOptions options;
	std::string strScenario = "all", strThreading = "both";
	for (int i = 1; i < argc; i++)
	{
		std::string option = argv[i];
		if (option == "--keep")
		{
			options.m_bKeep = true;
			continue;
		}
		if (i + 1 >= argc)
			return Usage(argv[0]);
		const char* szValue = argv[++i];
		char* pEnd = nullptr;
		double value = strtod(szValue, &pEnd);
		bool bNumber = pEnd != szValue && !*pEnd && std::isfinite(value) && value >= 0.0;
		if (option == "--server")
			options.m_strServer = szValue;
		else if (option == "--scenario" && (!strcmp(szValue, "stop") || !strcmp(szValue, "join") || !strcmp(szValue, "restart") ||
					 !strcmp(szValue, "storm") || !strcmp(szValue, "all")))
			strScenario = szValue;
		else if (option == "--threading" && (!strcmp(szValue, "single") || !strcmp(szValue, "multi") || !strcmp(szValue, "both")))
			strThreading = szValue;
		else if (option == "--objects" && bNumber && value <= 16000)
			options.m_iObjects = (int)value;
		else if (option == "--vehicles" && bNumber && value <= 16000)
			options.m_iVehicles = (int)value;
		else if (option == "--clients" && bNumber && value >= 2 && value <= 127)
			options.m_iClients = (int)value, options.m_bClientsGiven = true;
		else if (option == "--resources" && bNumber && value >= 1 && value <= 500)
			options.m_iResources = (int)value;
		else if (option == "--each" && bNumber && value <= 16000)
			options.m_iEach = (int)value;
		else if (option == "--cycles" && bNumber && value >= 1 && value <= 100)
			options.m_iCycles = (int)value;
		else if (option == "--ingame" && bNumber && value >= 2 && value <= 127)
			options.m_iInGame = (int)value;
		else if (option == "--joiners" && bNumber && value <= 250)
			options.m_iJoiners = (int)value;
		else if (option == "--seconds" && bNumber && value > 0)
			options.m_fSeconds = value;
		else if (option == "--warmup" && bNumber)
			options.m_fWarmup = value;
		else
			return Usage(argv[0]);
	}
	if (options.m_strServer.empty())
		return Usage(argv[0]);
	signal(SIGINT, OnStopSignal);
	signal(SIGTERM, OnStopSignal);
	signal(SIGPIPE, SIG_IGN);
	srand((unsigned)getpid());

	std::vector<bool> modes;
	if (strThreading != "multi")
		modes.push_back(false);
	if (strThreading != "single")
		modes.push_back(true);
	for (bool bMultithreaded : modes)
	{
		if ((strScenario == "stop" || strScenario == "all") && (g_bStop || !RunStop(options, bMultithreaded)))
			return 1;
		if ((strScenario == "join" || strScenario == "all") && (g_bStop || !RunJoin(options, bMultithreaded)))
			return 1;
		if ((strScenario == "restart" || strScenario == "all") && (g_bStop || !RunRestart(options, bMultithreaded)))
			return 1;
		if ((strScenario == "storm" || strScenario == "all") && (g_bStop || !RunStorm(options, bMultithreaded)))
			return 1;
	}
	return 0;
}
