#pragma once
// The load benchmark's game-mode scenario: one server whose resource (in one
// script language) makes the world and moves its vehicles, and N bots in
// range of all of them. In the same run, round after round, the bots go
// through three phases of equal length:
//   still   nothing moves the vehicles,
//   script  the resource's OnProcess handler moves the M nearest vehicles
//           every pass,
//   sync    the same vehicles are moved by their syncers (the bots, made the
//           vehicles' syncers in turn) through their sync packets, every 30 ms.
// For each phase it reports passes per second, the pass split (script step,
// replication step, flush), the replication step's share of the pass, CPU
// and the players' sync latency, and each moving phase as a ratio to the
// still phase of its own round.
#include <csignal>
#include <string>
#include "GameModeScripts.h"
#include "LoadClients.h"

namespace LoadBench
{
	struct tGameModeOptions
	{
		std::string m_strServer;
		eScriptLanguage m_Language = LANGUAGE_LUA;
		int m_iElements = 1000;
		int m_iMoving = 1000;
		int m_iRounds = 2;
		// Each phase runs this long unmeasured first, so the server settles.
		double m_fSettleSeconds = 1.0;
		bool m_bMultithreaded = false;
		bool m_bKeep = false;
		// Clients, threads, loss, warm-up, and each phase's measured time.
		tLoadOptions m_Load;
	};

	// Runs the scenario and prints its table; false when the server did not
	// start or a bot could not join.
	bool RunGameMode(const tGameModeOptions& options, volatile sig_atomic_t* pStop);
}
