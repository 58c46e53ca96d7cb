/*
 * Starts a server whose resource builds a grid of vehicles, then runs bots through a queue of load
 * phases: a warm-up, a short phase that makes the bots the moving vehicles' syncers, and, in each
 * round, an unmeasured settle phase and a measured phase for still, script and sync. Each measured
 * phase's start callback snapshots the server log offset, the process CPU time and the socket drop
 * counters, and its end callback stores the differences and the server's report in a preallocated
 * result slot. Once the phases have run, each result is linked to its phase's figures in run
 * order. Results print per round as a table with ratios to the still phase, followed by the range
 * of those ratios over all rounds.
 */
#include "GameModeRun.h"
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include "GameBot.h"
#include "ServerRun.h"

namespace LoadBench
{
	namespace
	{
		// The order matters: results are indexed iRound * PHASES + iPhase, and PHASE_STILL is the
		// base of every ratio. The names also become the loadphase argument, which the script
		// compares against "script".
		enum ePhase { PHASE_STILL, PHASE_SCRIPT, PHASE_SYNC, PHASES };
		const char* const g_rgszPhases[PHASES] = { "still", "script", "sync" };

		// Every client has every moving vehicle: the grid's nearest thousand lie
		// within 250 units of any player walking around the spawn.
		const char* const STREAM_CONFIG = "<streamindistance>300</streamindistance><streamoutdistance>400</streamoutdistance>";

		// What one measured phase gave.
		struct tPhaseResult
		{
			tPassReport m_Report;
			double m_fCpuSeconds = 0.0;
			unsigned long long m_ullSocketDrops = 0, m_ullBotSocketDrops = 0;
			tLoadFigures* m_pFigures = nullptr;

			double PassesPerSecond() const { return m_Report.PassesPerSecond(); }
			// The replication step's share of the wall time (of the pass, on average).
			double ReplicationShare() const { return m_Report.m_fReplicationMs * m_Report.PassesPerSecond() / 1000.0; }
			// Server CPU seconds over the phase's wall seconds; for example, 3 s of CPU in a 10 s
			// phase gives 0.3, printed as 30.0 % of a core.
			double CpuShare() const { return m_pFigures && m_pFigures->m_fSeconds > 0.0 ? m_fCpuSeconds / m_pFigures->m_fSeconds : 0.0; }
			double LatencyMs(double fraction) const
			{
				if (!m_pFigures || m_pFigures->m_LatencyMs.empty())
					return 0.0;
				// A copy, because nth_element reorders the values and the method is const.
				std::vector<double> values = m_pFigures->m_LatencyMs;
				// The rank is floor(fraction * n), capped at n - 1: with 200 samples, p50 takes
				// index 100 and p99 index 198; with one sample both take index 0.
				size_t rank = std::min(values.size() - 1, (size_t)(fraction * (double)values.size()));
				std::nth_element(values.begin(), values.begin() + (ptrdiff_t)rank, values.end());
				return values[rank];
			}
		};

		struct tRow
		{
			const char* m_szName;
			const char* m_szFormat;
			double (*m_pfnValue)(const tPhaseResult&);
			// Whether the moving phases are shown as ratios to the still one.
			bool m_bRatio;
		};

		// Rows whose m_bRatio is false leave both ratio columns blank.
		const tRow g_rgRows[] = {
			{ "passes per second", "%.0f", [](const tPhaseResult& r) { return r.PassesPerSecond(); }, true },
			{ "script step ms per pass", "%.3f", [](const tPhaseResult& r) { return r.m_Report.m_fScriptMs; }, true },
			{ "replication step ms per pass", "%.3f", [](const tPhaseResult& r) { return r.m_Report.m_fReplicationMs; }, true },
			{ "flush ms per pass", "%.3f", [](const tPhaseResult& r) { return r.m_Report.m_fFlushMs; }, true },
			{ "replication share of the pass %", "%.1f", [](const tPhaseResult& r) { return 100.0 * r.ReplicationShare(); }, true },
			{ "CPU % of a core", "%.1f", [](const tPhaseResult& r) { return 100.0 * r.CpuShare(); }, true },
			{ "sync latency ms p50", "%.2f", [](const tPhaseResult& r) { return r.LatencyMs(0.5); }, true },
			{ "sync latency ms p99", "%.2f", [](const tPhaseResult& r) { return r.LatencyMs(0.99); }, true },
			{ "vehicle entries sent per second", "%.0f", [](const tPhaseResult& r) {
				// m_ulVehicleEntries only grows while bots send vehicle sync, so this row reads
				// zero outside the sync phase.
				return r.m_pFigures && r.m_pFigures->m_fSeconds > 0.0 ? (double)r.m_pFigures->m_ulVehicleEntries / r.m_pFigures->m_fSeconds : 0.0; }, false },
			{ "clients dropped", "%.0f", [](const tPhaseResult& r) { return r.m_pFigures ? (double)r.m_pFigures->m_iDropped : 0.0; }, false },
			{ "datagrams the server's socket dropped", "%.0f", [](const tPhaseResult& r) { return (double)r.m_ullSocketDrops; }, false },
			{ "datagrams the bots' sockets dropped", "%.0f", [](const tPhaseResult& r) { return (double)r.m_ullBotSocketDrops; }, false },
		};

		std::string Format(const char* szFormat, double value)
		{
			char text[64];
			// Output longer than 63 characters is truncated by snprintf.
			snprintf(text, sizeof(text), szFormat, value);
			return text;
		}

		std::string Ratio(double value, double base)
		{
			// For example, value 1500 over base 1000 gives "1.50x"; a zero or negative base prints
			// "-" rather than dividing.
			return base > 0.0 ? Format("%.2fx", value / base) : std::string("-");
		}

		// results points at the PHASES consecutive results of one round.
		void PrintRound(int iRound, const tPhaseResult* results)
		{
			printf("\nround %d\n%-40s %10s %10s %10s %13s %13s\n", iRound + 1, "", "still", "script", "sync", "script/still",
				"sync/still");
			for (const tRow& row : g_rgRows)
			{
				double rgfValues[PHASES];
				for (int i = 0; i < PHASES; i++)
					rgfValues[i] = row.m_pfnValue(results[i]);
				printf("%-40s %10s %10s %10s %13s %13s\n", row.m_szName, Format(row.m_szFormat, rgfValues[PHASE_STILL]).c_str(),
					Format(row.m_szFormat, rgfValues[PHASE_SCRIPT]).c_str(), Format(row.m_szFormat, rgfValues[PHASE_SYNC]).c_str(),
					row.m_bRatio ? Ratio(rgfValues[PHASE_SCRIPT], rgfValues[PHASE_STILL]).c_str() : "",
					row.m_bRatio ? Ratio(rgfValues[PHASE_SYNC], rgfValues[PHASE_STILL]).c_str() : "");
			}
			// A single figure per round, with the sync phase as the base.
			printf("%-40s %s\n", "replication share, script / sync",
				Ratio(results[PHASE_SCRIPT].ReplicationShare(), results[PHASE_SYNC].ReplicationShare()).c_str());
		}

		// The range over the rounds of a ratio each round gave.
		void PrintRange(const char* szName, const std::vector<double>& ratios)
		{
			if (ratios.empty())
				return;
			auto range = std::minmax_element(ratios.begin(), ratios.end());
			printf("%-52s %.2fx to %.2fx\n", szName, *range.first, *range.second);
		}
	}

	// Whether or not the phases ran, the server is stopped and its folder removed unless m_bKeep
	// is set.
	bool RunGameMode(const tGameModeOptions& options, volatile sig_atomic_t* pStop)
	{
		tServerSetup setup;
		setup.m_strProgram = options.m_strServer;
		setup.m_strScript = GameModeScript(options.m_Language, options.m_iElements, options.m_iMoving);
		setup.m_strLanguage = GetLanguageName(options.m_Language);
		setup.m_strScriptFile = GetScriptFileName(options.m_Language);
		setup.m_strExtraConfig = STREAM_CONFIG;
		setup.m_bMultithreaded = options.m_bMultithreaded;

		printf("game mode (%s): %d clients, %d vehicles, %d moving, %d rounds of %.0f s a phase\n", setup.m_strLanguage.c_str(),
			options.m_Load.m_iClients, options.m_iElements, options.m_iMoving, options.m_iRounds, options.m_Load.m_fSeconds);
		fflush(stdout);

		CServerRun run(pStop);
		// This one copy supplies the port passed to Start, the port the measured phases read drops
		// for, and the options given to RunLoadPhases.
		tLoadOptions load = options.m_Load;
		if (!run.Start(setup, load.m_usPort))
			return false;

		std::vector<uint16_t> ports;
		std::vector<tLoadPhase> phases;
		// Sized once and never resized, so the result pointers taken below stay valid.
		std::vector<tPhaseResult> results((size_t)options.m_iRounds * PHASES);
		tLoadPhase warmup;
		warmup.m_strName = "warm-up";
		warmup.m_fSeconds = load.m_fWarmupSeconds;
		phases.push_back(warmup);
		// The moving vehicles get their syncers (the clients in turn), who
		// learn it before anything is measured.
		tLoadPhase syncers;
		syncers.m_strName = "syncers";
		syncers.m_fSeconds = 2.0;
		// run is captured by reference, which holds because the callbacks only run inside
		// RunLoadPhases, while run is alive.
		syncers.m_fnStart = [&run] { run.Command("loadsyncers"); };
		phases.push_back(syncers);

		// Shared between the start and end callbacks of whichever measured phase is running;
		// phases run one after another, so each start overwrites them before its own end reads
		// them.
		size_t offset = 0;
		double fCpuStart = 0.0;
		unsigned long long ullDrops = 0, ullBotDrops = 0;
		for (int iRound = 0; iRound < options.m_iRounds; iRound++)
		{
			for (int iPhase = 0; iPhase < PHASES; iPhase++)
			{
				tLoadPhase settle;
				settle.m_strName = std::string("settle ") + g_rgszPhases[iPhase];
				settle.m_fSeconds = options.m_fSettleSeconds;
				// The settle phase before sync already sends vehicle sync, so that sync's measured
				// phase starts in a steady state.
				settle.m_bVehicleSync = iPhase == PHASE_SYNC;
				std::string command = std::string("loadphase ") + g_rgszPhases[iPhase];
				// command is captured by value because the local string ends with the loop
				// iteration.
				settle.m_fnStart = [&run, command] { run.Command(command); };
				phases.push_back(settle);

				tLoadPhase measured;
				measured.m_strName = g_rgszPhases[iPhase];
				measured.m_fSeconds = load.m_fSeconds;
				measured.m_bMeasure = true;
				measured.m_bVehicleSync = iPhase == PHASE_SYNC;
				tPhaseResult* pResult = &results[(size_t)iRound * PHASES + (size_t)iPhase];
				uint16_t usPort = load.m_usPort;
				// ports is captured by reference; RunLoadPhases fills it after the bots join and
				// before any phase starts.
				measured.m_fnStart = [&, usPort] {
					offset = run.LogSize();
					fCpuStart = ProcessCpuSeconds(run.GetPid());
					ullDrops = SocketDrops({ usPort });
					ullBotDrops = SocketDrops(ports);
				};
				measured.m_fnEnd = [&, pResult, usPort] {
					pResult->m_fCpuSeconds = ProcessCpuSeconds(run.GetPid()) - fCpuStart;
					pResult->m_ullSocketDrops = SocketDrops({ usPort }) - ullDrops;
					pResult->m_ullBotSocketDrops = SocketDrops(ports) - ullBotDrops;
					// The report line of the last second is written within a second.
					usleep(1100000);
					// Reads only what the server logged since this phase's start offset.
					pResult->m_Report = run.ReadReport(offset);
				};
				phases.push_back(measured);
			}
		}
		// Returns false if a bot could not join.
		bool bRan = RunLoadPhases(load, phases, ports);
		run.Stop();
		if (!options.m_bKeep)
			(void)!system(("rm -rf '" + run.GetDir() + "'").c_str());
		else
			printf("load: the server's folder is %s\n", run.GetDir().c_str());
		if (!bRan)
			return false;

		// The measured phases' figures, in the order they ran.
		size_t next = 0;
		// phases is not modified after this point, so pointers to m_Figures stay valid. Measured
		// phases appear round by round in still, script, sync order, matching the results index;
		// with two rounds, the fourth measured phase is round 1's still, results[3].
		for (tLoadPhase& phase : phases)
		{
			if (phase.m_bMeasure)
				results[next++].m_pFigures = &phase.m_Figures;
		}
		// rgRatios holds replication-step ratios and passRatios pass-rate ratios, each indexed by
		// phase; the PHASE_STILL entries stay empty.
		std::vector<double> rgRatios[PHASES], passRatios[PHASES], shares;
		for (int iRound = 0; iRound < options.m_iRounds; iRound++)
		{
			const tPhaseResult* round = &results[(size_t)iRound * PHASES];
			PrintRound(iRound, round);
			const tPhaseResult& still = round[PHASE_STILL];
			for (int iPhase = PHASE_SCRIPT; iPhase < PHASES; iPhase++)
			{
				// A zero still base skips that round's ratio, so a range may cover fewer rounds,
				// and PrintRange prints nothing for an empty one.
				if (still.PassesPerSecond() > 0.0)
					passRatios[iPhase].push_back(round[iPhase].PassesPerSecond() / still.PassesPerSecond());
				if (still.m_Report.m_fReplicationMs > 0.0)
					rgRatios[iPhase].push_back(round[iPhase].m_Report.m_fReplicationMs / still.m_Report.m_fReplicationMs);
			}
			if (round[PHASE_SYNC].ReplicationShare() > 0.0)
				shares.push_back(round[PHASE_SCRIPT].ReplicationShare() / round[PHASE_SYNC].ReplicationShare());
		}
		printf("\nover %d rounds\n", options.m_iRounds);
		PrintRange("passes per second, script / still", passRatios[PHASE_SCRIPT]);
		PrintRange("passes per second, sync / still", passRatios[PHASE_SYNC]);
		PrintRange("replication step per pass, script / still", rgRatios[PHASE_SCRIPT]);
		PrintRange("replication step per pass, sync / still", rgRatios[PHASE_SYNC]);
		PrintRange("replication share of the pass, script / sync", shares);
		fflush(stdout);
		return true;
	}
}
