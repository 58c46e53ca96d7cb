#include <algorithm>
#include "CheckQueue.h"

CCheckQueue::CCheckQueue(size_t capacity, uint32_t perAddress)
	: m_Capacity(capacity ? capacity : 1), m_uiPerAddress(perAddress ? perAddress : 1), m_Waiting(0)
{
}

bool CCheckQueue::Push(tCheckRequest&& request, uint64_t* pEvicted)
{
	if (pEvicted)
		*pEvicted = 0;
	if (GetCount(request.m_strAddress) >= m_uiPerAddress)
		return false;
	if (m_Waiting >= m_Capacity)
	{
		// The fullest address pays for the room, and only while it keeps more
		// than the newcomer will have: a few addresses holding the queue cannot
		// keep others out, and shares even out as they arrive.
		auto own = m_Addresses.find(request.m_strAddress);
		size_t newcomer = own != m_Addresses.end() ? own->second.m_Waiting.size() + 1 : 1;
		auto fullest = m_Addresses.end();
		for (auto it = m_Addresses.begin(); it != m_Addresses.end(); ++it)
			if (fullest == m_Addresses.end() || it->second.m_Waiting.size() > fullest->second.m_Waiting.size())
				fullest = it;
		if (fullest == m_Addresses.end() || fullest->second.m_Waiting.size() <= newcomer)
			return false;
		uint64_t evicted = fullest->second.m_Waiting.back().m_uiTicket;
		fullest->second.m_Waiting.pop_back();
		m_Tickets.erase(evicted);
		m_Waiting--;
		if (pEvicted)
			*pEvicted = evicted;
	}

	TString address = request.m_strAddress;
	m_Tickets[request.m_uiTicket] = address;
	tAddress& entry = m_Addresses[address];
	entry.m_Waiting.push_back(std::move(request));
	m_Waiting++;
	// An address with a check running gets its turn when that one is done.
	if (entry.m_Waiting.size() == 1 && !entry.m_bRunning)
		m_Turns.push_back(address);
	return true;
}

bool CCheckQueue::Pop(tCheckRequest& request)
{
	if (m_Turns.empty())
		return false;
	TString address = std::move(m_Turns.front());
	m_Turns.pop_front();
	tAddress& entry = m_Addresses[address];
	request = std::move(entry.m_Waiting.front());
	entry.m_Waiting.pop_front();
	entry.m_bRunning = true;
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
