/*
 * Keeps bans by address with an expiry in milliseconds, where 0 means permanent; adding an address
 * again replaces its ban, and an expired ban is erased only when IsBanned looks it up.
 */
#include "BanList.h"
#include "Engine/TavrinTime.h"

uint64_t CBanList::Now()
{
	return Tavrin3D::OS::GetMilliseconds();
}

void CBanList::Add(const TChar* szAddress, uint64_t duration)
{
	Add(szAddress, duration, Now());
}

void CBanList::Add(const TChar* szAddress, uint64_t duration, uint64_t now)
{
	if (!szAddress)
		return;
	// 0 stays permanent; a timed ban always ends after now.
	uint64_t expiry = duration == 0 ? 0 : now + duration;
	// If now + duration wraps round to exactly 0, 1 is used so the timed ban is not read as
	// permanent.
	if (duration != 0 && expiry == 0)
		expiry = 1;
	m_Bans[szAddress] = tBan{szAddress, expiry};
}

bool CBanList::Remove(const TChar* szAddress)
{
	return szAddress && m_Bans.erase(szAddress) != 0;
}

bool CBanList::IsBanned(const TChar* szAddress)
{
	return IsBanned(szAddress, Now());
}

bool CBanList::IsBanned(const TChar* szAddress, uint64_t now)
{
	if (!szAddress)
		return false;
	auto it = m_Bans.find(szAddress);
	if (it == m_Bans.end())
		return false;
	if (it->second.m_uiExpiry == 0 || it->second.m_uiExpiry > now)
		return true;
	m_Bans.erase(it);
	return false;
}
