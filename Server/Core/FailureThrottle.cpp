// The penalty of an address is kept as one time: when it will have worn off.
// A failure pushes that time one forgiveness period later (from now at the
// earliest), so the penalty at any moment is the periods left until then.
#include "FailureThrottle.h"

CFailureThrottle::CFailureThrottle(uint32_t limit, uint32_t forgiveMs, size_t capacity, uint32_t memoryMs)
	: m_uiLimit(limit ? limit : 1), m_uiForgiveMs(forgiveMs ? forgiveMs : 1), m_uiMemoryMs(memoryMs ? memoryMs : 1),
	  m_Capacity(capacity ? capacity : 1)
{
}

uint32_t CFailureThrottle::GetPenalty(const TString& address, uint64_t now) const
{
	auto it = m_Failed.find(address);
	if (it == m_Failed.end() || it->second.m_FreeAt <= now)
		return 0;
	uint64_t periods = (it->second.m_FreeAt - now + m_uiForgiveMs - 1) / m_uiForgiveMs;
	return periods > m_uiLimit ? m_uiLimit : (uint32_t)periods;
}

uint32_t CFailureThrottle::GetRank(const TString& address, uint64_t now) const
{
	auto it = m_Failed.find(address);
	if (it == m_Failed.end() || !IsRemembered(it->second, now))
		return 0;
	return 1 + GetPenalty(address, now);
}

void CFailureThrottle::RecordFailure(const TString& address, uint64_t now)
{
	auto it = m_Failed.find(address);
	if (it == m_Failed.end())
	{
		MakeRoom(now);
		it = m_Failed.emplace(address, tFailed{ now, now }).first;
	}
	uint64_t start = it->second.m_FreeAt > now ? it->second.m_FreeAt : now;
	// A penalty never grows beyond the limit: failures beyond it do not
	// lengthen the wait.
	uint64_t ceiling = now + (uint64_t)m_uiLimit * m_uiForgiveMs;
	uint64_t freeAt = start + m_uiForgiveMs;
	it->second.m_FreeAt = freeAt < ceiling ? freeAt : ceiling;
	it->second.m_LastFailure = now;
}

void CFailureThrottle::MakeRoom(uint64_t now)
{
	if (m_Failed.size() < m_Capacity)
		return;
	// Addresses no longer remembered go first. Entries are only made by
	// failed checks, which the checkers run a few dozen a second at most; so
	// a full table is rare and this scan is cheap beside the check that led here.
	for (auto it = m_Failed.begin(); it != m_Failed.end();)
		it = IsRemembered(it->second, now) ? std::next(it) : m_Failed.erase(it);
	if (m_Failed.size() < m_Capacity)
		return;
	// Still full: the address closest to being free again gives way, and of
	// those free already the one whose last failure is oldest. To push out an
	// address this way an attacker must hold the whole table with heavier
	// penalties, each bought with a failed check of its own.
	auto Weight = [now](const tFailed& failed) { return failed.m_FreeAt > now ? failed.m_FreeAt : failed.m_LastFailure; };
	auto lightest = m_Failed.begin();
	for (auto it = m_Failed.begin(); it != m_Failed.end(); ++it)
	{
		bool bFree = it->second.m_FreeAt <= now, bLightestFree = lightest->second.m_FreeAt <= now;
		if (bFree != bLightestFree ? bFree : Weight(it->second) < Weight(lightest->second))
			lightest = it;
	}
	m_Failed.erase(lightest);
}
