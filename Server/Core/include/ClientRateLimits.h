#pragma once
// How much a client may make the server do for everyone: chat, commands, key
// presses, network events, sync, the packets about the objects it has and the
// game's reports, each a token bucket per client slot. What goes over is
// dropped and counted, and each client that went over is named once per
// interval with its counts; never a line per packet. The rates are far above
// what a player does: sync every 5 ms, chat faster than anyone types, a key
// held down with its repeats. What a client gets wrong (a network event no
// handler takes) is logged once per interval and counted after that.
#include <cstddef>
#include <cstdint>
#include <functional>

class CClientRateLimits
{
public:
	enum eKind
	{
		KIND_CHAT,
		KIND_COMMAND,
		KIND_KEY,
		KIND_NETWORK_EVENT,
		KIND_SYNC,
		KIND_GAME_REPORT,
		// Objects dropped (12), syncer requests (31) and the object streaming switch (33).
		KIND_OBJECT_PACKET,
		// Not limited, only counted: sync entries whose element read a different
		// length than the entry gives.
		KIND_MISFIT_SYNC_ENTRY,
		// Not limited, noted (Note): network events whose arguments could not be
		// read, and those no handler took.
		KIND_UNREADABLE_EVENT,
		KIND_UNBOUND_EVENT,
		KIND_COUNT
	};

	// Per second, and the burst a client may send at once.
	struct tRate
	{
		double m_fPerSecond;
		double m_fBurst;
	};
	static const tRate RATES[KIND_COUNT];

	enum { SLOTS = 256 };
	// Seconds between two summaries of one client.
	static constexpr double SUMMARY_SECONDS = 10.0;

	CClientRateLimits();

	// A new client in the slot: full buckets, nothing counted.
	void Reset(size_t slot, double now);
	// Takes one packet of the kind from the slot's bucket; false (and counted)
	// when the bucket is empty.
	bool Take(size_t slot, eKind kind, double now);
	// Counts without limiting.
	void Count(size_t slot, eKind kind, uint32_t count);
	// One failure of the kind: true for the slot's first since its last
	// summary interval began (the caller logs it whole); later ones are
	// counted into the summary instead.
	bool Note(size_t slot, eKind kind);
	// Limits on (the default), or off: every packet is taken (for a test that
	// drives a server with far more packets than any player sends).
	void SetLimited(bool bLimited) { m_bLimited = bLimited; }

	// At most once per interval: each slot that dropped or counted something
	// since its last summary is reported (with its counts) and starts again.
	void Summarise(double now, const std::function<void(size_t slot, const uint32_t* counts)>& fnReport);
	// The slot's summary now, when it has anything (a client that leaves).
	void SummariseSlot(size_t slot, const std::function<void(size_t slot, const uint32_t* counts)>& fnReport);

	// Seconds on the monotonic clock.
	static double Now();

private:
	struct tBucket
	{
		double m_fTokens;
		double m_fLast;
	};
	struct tClient
	{
		tBucket m_Buckets[KIND_COUNT];
		uint32_t m_Counts[KIND_COUNT];
		bool m_bCounted;
		// The kinds noted since the interval began.
		bool m_bNoted[KIND_COUNT];
	};

	tClient m_Clients[SLOTS];
	double m_fNextSummary;
	bool m_bLimited;
};
