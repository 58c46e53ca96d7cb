/*
 * Keeps token buckets per client slot and packet kind, plus tallies of what was refused or
 * counted. Take refills a bucket by the time that has elapsed, then spends one token. Summarise
 * hands each slot's tallies to a callback once per SUMMARY_SECONDS and clears them; SummariseSlot
 * flushes a single slot.
 */
#include "ClientRateLimits.h"
#include <algorithm>
#include <chrono>
#include <cstring>

// Entries are in eKind order. Take never refuses a kind whose burst is zero, so the last three
// kinds are fed only by Count and Note.
const CClientRateLimits::tRate CClientRateLimits::RATES[KIND_COUNT] = {
	{ 5.0, 20.0 },      // chat
	{ 10.0, 40.0 },     // commands
	{ 60.0, 120.0 },    // key presses (down and up, with repeats)
	{ 120.0, 240.0 },   // network events
	{ 250.0, 250.0 },   // sync packets
	{ 200.0, 400.0 },   // game reports (relayed to the others)
	{ 60.0, 120.0 },    // object packets (each may reach every client that has the object)
	{ 0.0, 0.0 },       // counted only
	{ 0.0, 0.0 },       // noted only
	{ 0.0, 0.0 },
};

CClientRateLimits::CClientRateLimits()
	: m_fNextSummary(0.0), m_bLimited(true)
{
	for (size_t i = 0; i < SLOTS; i++)
		Reset(i, 0.0);
}

double CClientRateLimits::Now()
{
	using namespace std::chrono;
	return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Fills every bucket to its burst and clears the slot's tallies and notes, so a new client in a
// reused slot starts fresh.
void CClientRateLimits::Reset(size_t slot, double now)
{
	if (slot >= SLOTS)
		return;
	tClient& client = m_Clients[slot];
	for (size_t kind = 0; kind < KIND_COUNT; kind++)
	{
		client.m_Buckets[kind].m_fTokens = RATES[kind].m_fBurst;
		client.m_Buckets[kind].m_fLast = now;
	}
	memset(client.m_Counts, 0, sizeof(client.m_Counts));
	memset(client.m_bNoted, 0, sizeof(client.m_bNoted));
	client.m_bCounted = false;
}

bool CClientRateLimits::Take(size_t slot, eKind kind, double now)
{
	if (!m_bLimited || slot >= SLOTS || kind >= KIND_COUNT || RATES[kind].m_fBurst <= 0.0)
		return true;
	tClient& client = m_Clients[slot];
	tBucket& bucket = client.m_Buckets[kind];
	// With a rate of 5 per second and 0.6 tokens left, a take 0.1 s later sees 1.1 tokens, passes,
	// and leaves 0.1.
	if (now > bucket.m_fLast)
	{
		bucket.m_fTokens = std::min(RATES[kind].m_fBurst, bucket.m_fTokens + (now - bucket.m_fLast) * RATES[kind].m_fPerSecond);
		bucket.m_fLast = now;
	}
	if (bucket.m_fTokens >= 1.0)
	{
		bucket.m_fTokens -= 1.0;
		return true;
	}
	Count(slot, kind, 1);
	return false;
}

void CClientRateLimits::Count(size_t slot, eKind kind, uint32_t count)
{
	if (slot >= SLOTS || kind >= KIND_COUNT || count == 0)
		return;
	tClient& client = m_Clients[slot];
	uint32_t& counted = client.m_Counts[kind];
	// The tally saturates instead of wrapping: UINT32_MAX - 2 plus 5 stays at UINT32_MAX.
	counted = counted > UINT32_MAX - count ? UINT32_MAX : counted + count;
	client.m_bCounted = true;
}

bool CClientRateLimits::Note(size_t slot, eKind kind)
{
	if (slot >= SLOTS || kind >= KIND_COUNT)
		return true;
	bool& bNoted = m_Clients[slot].m_bNoted[kind];
	if (!bNoted)
	{
		bNoted = true;
		return true;
	}
	Count(slot, kind, 1);
	return false;
}

void CClientRateLimits::Summarise(double now, const std::function<void(size_t slot, const uint32_t* counts)>& fnReport)
{
	if (now < m_fNextSummary)
		return;
	m_fNextSummary = now + SUMMARY_SECONDS;
	for (size_t slot = 0; slot < SLOTS; slot++)
	{
		SummariseSlot(slot, fnReport);
		// Outside Reset, notes are cleared only here, so each kind is logged in full once per
		// interval.
		memset(m_Clients[slot].m_bNoted, 0, sizeof(m_Clients[slot].m_bNoted));
	}
}

void CClientRateLimits::SummariseSlot(size_t slot, const std::function<void(size_t slot, const uint32_t* counts)>& fnReport)
{
	if (slot >= SLOTS || !m_Clients[slot].m_bCounted)
		return;
	tClient& client = m_Clients[slot];
	fnReport(slot, client.m_Counts);
	memset(client.m_Counts, 0, sizeof(client.m_Counts));
	client.m_bCounted = false;
}
