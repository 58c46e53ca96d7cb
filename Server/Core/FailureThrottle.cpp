// The penalty of an address is kept as one time: when it will have worn off.
// A failure pushes that time one forgiveness period later (from now at the
// earliest), so the penalty at any moment is the periods left until then.
#include "FailureThrottle.h"

CFailureThrottle::CFailureThrottle(uint32_t limit, uint32_t forgiveMs, size_t capacity)
	: m_uiLimit(limit ? limit : 1), m_uiForgiveMs(forgiveMs ? forgiveMs : 1), m_Capacity(capacity ? capacity : 1)
{
}

uint32_t CFailureThrottle::GetPenalty(const TString& address, uint64_t now) const
{
	auto it = m_FreeAt.find(address);
	if (it == m_FreeAt.end() || it->second <= now)
		return 0;
	uint64_t periods = (it->second - now + m_uiForgiveMs - 1) / m_uiForgiveMs;
	return periods > m_uiLimit ? m_uiLimit : (uint32_t)periods;
}

void CFailureThrottle::RecordFailure(const TString& address, uint64_t now)
{
	auto it = m_FreeAt.find(address);
	if (it == m_FreeAt.end())
	{
		MakeRoom(now);
		it = m_FreeAt.emplace(address, now).first;
	}
	uint64_t start = it->second > now ? it->second : now;
	// A penalty never grows beyond the limit: failures beyond it do not
	// lengthen the wait.
	uint64_t ceiling = now + (uint64_t)m_uiLimit * m_uiForgiveMs;
	uint64_t freeAt = start + m_uiForgiveMs;
	it->second = freeAt < ceiling ? freeAt : ceiling;
}

void CFailureThrottle::MakeRoom(uint64_t now)
{
	if (m_FreeAt.size() < m_Capacity)
		return;
	// Penalties that have worn off go first. Entries are only made by failed
	// checks, which the checker runs a few dozen a second at most, and each
	// wears off within limit x forgiveness; so a full table is rare and this
	// scan is cheap beside the check that led here.
	for (auto it = m_FreeAt.begin(); it != m_FreeAt.end();)
		it = it->second <= now ? m_FreeAt.erase(it) : std::next(it);
	if (m_FreeAt.size() < m_Capacity)
		return;
	// Still full: the address closest to being free again gives way. To push
	// out an address this way an attacker must hold the whole table with
	// heavier penalties, each bought with a failed check of its own.
	auto lightest = m_FreeAt.begin();
	for (auto it = m_FreeAt.begin(); it != m_FreeAt.end(); ++it)
		if (it->second < lightest->second)
			lightest = it;
	m_FreeAt.erase(lightest);
}
