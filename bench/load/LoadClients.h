#pragma once
// The load benchmark's players: N bots that join a server (or the relay) as
// San Andreas clients and send their player's sync every 30 ms while walking
// a circle around the spawn point, well within streaming range of each other.
// Each sync body carries its sender, a sequence number and its send time in
// the player block, which the server keeps and relays unchanged, so a
// receiver times every entry it gets. In a phase that asks for it, each bot
// also sends, with its player's sync, the sync of every vehicle the server
// made it the syncer of, each vehicle moving on a small circle of its own.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace TestSupport
{
	class CGameBot;
}

namespace LoadBench
{
	struct tLoadOptions
	{
		uint16_t m_usPort = 0;
		int m_iClients = 64;
		double m_fWarmupSeconds = 3.0;
		double m_fSeconds = 15.0;
		// The share of datagrams from the server that each bot drops on arrival.
		double m_fLoss = 0.0;
		// Threads the bots are spread over.
		int m_iThreads = 4;
	};

	// What the bots saw during a measured time.
	struct tLoadFigures
	{
		int m_iJoined = 0;
		int m_iDropped = 0;          // let go by the other side while measured
		double m_fSeconds = 0.0;     // the measured time
		unsigned long m_ulSent = 0;  // sync packets sent
		unsigned long m_ulVehicleEntries = 0; // vehicle sync entries sent
		unsigned long m_ulEntries = 0;   // stamped player entries received
		unsigned long m_ulPackets = 0;   // sync packets received
		unsigned long m_ulReliable = 0;  // of them, delivered reliably
		unsigned long long m_ullBytes = 0;
		size_t m_MaxPacket = 0;
		std::vector<double> m_LatencyMs;
		// The bots' local UDP ports, known once they joined.
		std::vector<uint16_t> m_Ports;
	};

	// One stretch of time the bots run through.
	struct tLoadPhase
	{
		std::string m_strName;
		double m_fSeconds = 0.0;
		// Measured phases fill m_Figures; the others (a warm-up, a settling
		// time) only keep the bots going.
		bool m_bMeasure = false;
		// The bots send the sync of the vehicles they sync, too.
		bool m_bVehicleSync = false;
		// Run at the edges of the phase, while the bots wait (the caller reads
		// the other side's figures there, or changes what the server does).
		std::function<void()> m_fnStart, m_fnEnd;
		// Run for each bot at the end of the phase, before m_fnEnd (what it
		// knows of the world, whether it is still connected).
		std::function<void(const TestSupport::CGameBot&)> m_fnEachBot;
		// When given, the phase ends as soon as every bot is settled by it
		// (looked at every second), m_fSeconds at the most.
		std::function<bool(const TestSupport::CGameBot&)> m_fnSettled;
		tLoadFigures m_Figures;
	};

	// Joins the bots, then runs the phases in order; the bots' ports go into
	// `ports`. False when not every bot could join.
	bool RunLoadPhases(const tLoadOptions& options, std::vector<tLoadPhase>& phases, std::vector<uint16_t>& ports);

	// Joins the bots, then runs the warm-up and the measured time; fnMeasureStart
	// and fnMeasureEnd run at the edges of the measured time (the caller reads
	// the other side's CPU there). False when not every bot could join.
	bool RunLoadClients(const tLoadOptions& options, tLoadFigures& figures, const std::function<void()>& fnMeasureStart,
		const std::function<void()>& fnMeasureEnd);
}
