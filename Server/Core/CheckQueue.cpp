/*
 * Queues check requests by address under a per-address limit and a total capacity, with one check
 * per address running at a time. Push stores a request and gives its address a turn; Pop takes the
 * front request of a chosen turn and marks the address running; Done clears that mark and Settle
 * queues its next turn or drops the address. m_Tickets maps each waiting ticket to its address so
 * Remove can withdraw it.
 */
#include <algorithm>
#include <tuple>
#include "CheckQueue.h"

// A zero capacity or limit becomes 1, so the queue always admits at least one request.
CCheckQueue::CCheckQueue(size_t capacity, uint32_t perAddress)
	: m_Capacity(capacity ? capacity : 1), m_uiPerAddress(perAddress ? perAddress : 1), m_Waiting(0), m_uiArrivals(0),
	  m_bNewestNext(false)
{
}

bool CCheckQueue::Push(tCheckRequest&& request, uint64_t* pEvicted, const Rank& rank)
{
	if (pEvicted)
		*pEvicted = 0;
	// The count includes a running check, so with a limit of 1 an address being checked cannot
	// queue another.
	if (GetCount(request.m_strAddress) >= m_uiPerAddress)
		return false;
	if (m_Waiting >= m_Capacity && !MakeRoom(request.m_strAddress, rank, pEvicted))
		return false;

	TString address = request.m_strAddress;
	m_Tickets[request.m_uiTicket] = address;
	auto found = m_Addresses.find(address);
	if (found == m_Addresses.end())
	{
		found = m_Addresses.emplace(address, tAddress()).first;
		// Arrival order, kept while the address has anything waiting or running; MakeRoom and Pop
		// break ties with it.
		found->second.m_uiSince = m_uiArrivals++;
	}
	tAddress& entry = found->second;
	entry.m_Waiting.push_back(std::move(request));
	m_Waiting++;
	// An address with a check running gets its turn when that one is done.
	if (entry.m_Waiting.size() == 1 && !entry.m_bRunning)
		m_Turns.push_back(address);
	return true;
}

bool CCheckQueue::MakeRoom(const TString& address, const Rank& rank, uint64_t* pEvicted)
{
	auto RankOf = [&rank](const TString& of) { return rank ? rank(of) : 0u; };
	auto own = m_Addresses.find(address);
	// How the newcomer's address would stand: its rank, then its requests waiting.
	auto newcomer = std::make_tuple(RankOf(address), own != m_Addresses.end() ? own->second.m_Waiting.size() + 1 : (size_t)1);

	auto worst = m_Addresses.end();
	std::tuple<uint32_t, size_t> worstStanding;
	for (auto it = m_Addresses.begin(); it != m_Addresses.end(); ++it)
	{
		if (it->second.m_Waiting.empty())
			continue;
		auto standing = std::make_tuple(RankOf(it->first), it->second.m_Waiting.size());
		// A higher rank value and more waiting requests stand worse; e.g. newcomer (0,1) against A
		// at (0,3): A is worst and loses its newest request. Equal standings pick the earlier
		// arrival.
		if (worst == m_Addresses.end() || standing > worstStanding ||
			(standing == worstStanding && it->second.m_uiSince < worst->second.m_uiSince))
		{
			worst = it;
			worstStanding = standing;
		}
	}
	// Between equals the newcomer is served.
	if (worst == m_Addresses.end() || worstStanding < newcomer)
		return false;

	// The address keeps its oldest requests.
	tAddress& entry = worst->second;
	uint64_t evicted = entry.m_Waiting.back().m_uiTicket;
	entry.m_Waiting.pop_back();
	m_Tickets.erase(evicted);
	m_Waiting--;
	if (pEvicted)
		*pEvicted = evicted;
	if (entry.m_Waiting.empty() && !entry.m_bRunning)
	{
		// An address with waiting requests and none running holds a turn from Push or Settle,
		// erased here with it.
		m_Turns.erase(std::find(m_Turns.begin(), m_Turns.end(), worst->first));
		m_Addresses.erase(worst);
	}
	return true;
}

bool CCheckQueue::Pop(tCheckRequest& request, const Rank& rank)
{
	if (m_Turns.empty())
		return false;
	// Of the turns with the best rank: the one that has waited longest (the
	// first in turn) and the address that came last (one coming back for its
	// next turn is not new).
	size_t longest = 0, newest = 0;
	uint32_t best = UINT32_MAX;
	uint64_t newestSince = 0;
	// Lower rank values win. E.g. turns A(0, since 5), B(0, since 9), C(1): longest is A, newest
	// B, and successive calls alternate between them, starting with A.
	for (size_t i = 0; i < m_Turns.size(); i++)
	{
		uint32_t standing = rank ? rank(m_Turns[i]) : 0u;
		uint64_t since = m_Addresses[m_Turns[i]].m_uiSince;
		if (standing < best)
		{
			best = standing;
			longest = newest = i;
			newestSince = since;
		}
		else if (standing == best && since > newestSince)
		{
			newest = i;
			newestSince = since;
		}
	}
	size_t chosen = longest;
	if (longest != newest)
	{
		chosen = m_bNewestNext ? newest : longest;
		m_bNewestNext = !m_bNewestNext;
	}
	TString address = std::move(m_Turns[chosen]);
	m_Turns.erase(m_Turns.begin() + (long)chosen);
	tAddress& entry = m_Addresses[address];
	request = std::move(entry.m_Waiting.front());
	entry.m_Waiting.pop_front();
	entry.m_bRunning = true;
	// The ticket leaves m_Tickets, so Remove cannot withdraw a request once it runs.
	m_Tickets.erase(request.m_uiTicket);
	m_Waiting--;
	return true;
}

void CCheckQueue::Done(const TString& address)
{
	auto it = m_Addresses.find(address);
	if (it == m_Addresses.end() || !it->second.m_bRunning)
		return;
	it->second.m_bRunning = false;
	// Done for an address with no running check is ignored.
	Settle(address);
}

bool CCheckQueue::Remove(uint64_t ticket)
{
	auto found = m_Tickets.find(ticket);
	if (found == m_Tickets.end())
		return false;
	TString address = found->second;
	m_Tickets.erase(found);
	tAddress& entry = m_Addresses[address];
	for (auto it = entry.m_Waiting.begin(); it != entry.m_Waiting.end(); ++it)
	{
		if (it->m_uiTicket == ticket)
		{
			entry.m_Waiting.erase(it);
			m_Waiting--;
			break;
		}
	}
	// An address with nothing waiting or running is forgotten, along with its turn.
	if (entry.m_Waiting.empty() && !entry.m_bRunning)
	{
		auto turn = std::find(m_Turns.begin(), m_Turns.end(), address);
		if (turn != m_Turns.end())
			m_Turns.erase(turn);
		m_Addresses.erase(address);
	}
	return true;
}

uint32_t CCheckQueue::GetCount(const TString& address) const
{
	auto it = m_Addresses.find(address);
	if (it == m_Addresses.end())
		return 0;
	return (uint32_t)it->second.m_Waiting.size() + (it->second.m_bRunning ? 1 : 0);
}

void CCheckQueue::Settle(const TString& address)
{
	auto it = m_Addresses.find(address);
	if (it == m_Addresses.end())
		return;
	if (!it->second.m_Waiting.empty())
		m_Turns.push_back(address);
	else if (!it->second.m_bRunning)
		m_Addresses.erase(it);
}
