#pragma once
// Who waits for a password check: the requesters (a connecting peer, a
// console connection) whose password is being checked, each with what it
// keeps meanwhile. A requester has one check at a time; one that goes is
// dropped and its answer is never handed on. The game port's joins and the
// remote console both wait this way.
#include <unordered_map>
#include <utility>
#include <vector>
#include "PasswordChecks.h"

// For requesters that keep nothing of their own while they wait.
struct tNothingKept
{
};

template<class Requester, class Kept = tNothingKept>
class CPasswordWaits
{
public:
	// The thread's name is not copied.
	explicit CPasswordWaits(const TChar* szThreadName) : m_Checks(szThreadName) {}

	// Queues a check of the requester's password and keeps `kept` until its
	// answer. False (nothing kept) when the address may not have a check now.
	// A check the requester still waits for is dropped first, so that only the
	// newest check's answer comes to it.
	bool Submit(Requester requester, const TString& address, const TString& password,
		const Tavrin3D::CSecurePassword& stored, Kept kept = Kept())
	{
		Drop(requester);
		uint64_t ticket = m_Checks.Submit(address, password, stored);
		if (!ticket)
			return false;
		m_Waits.emplace(ticket, tWait{ requester, std::move(kept) });
		m_Tickets[requester] = ticket;
		return true;
	}

	bool IsWaiting(Requester requester) const { return m_Tickets.count(requester) != 0; }
	size_t GetCount() const { return m_Waits.size(); }

	// The requester has gone: its check is dropped, and what it kept with it.
	void Drop(Requester requester)
	{
		auto it = m_Tickets.find(requester);
		if (it == m_Tickets.end())
			return;
		m_Checks.Cancel(it->second);
		m_Waits.erase(it->second);
		m_Tickets.erase(it);
	}

	// Hands each answer that came since the last call, in the order they came,
	// to answer(requester, kept, outcome). The requester no longer waits by
	// then, so the handler may submit its next check or drop other requesters.
	template<class Answer> void TakeAnswers(Answer answer)
	{
		std::vector<CPasswordChecks::tResult> results;
		m_Checks.TakeResults(results);
		for (const CPasswordChecks::tResult& result : results)
		{
			auto it = m_Waits.find(result.m_uiTicket);
			if (it == m_Waits.end())
				continue;
			tWait wait = std::move(it->second);
			m_Waits.erase(it);
			m_Tickets.erase(wait.m_Requester);
			answer(wait.m_Requester, wait.m_Kept, result.m_eOutcome);
		}
	}

private:
	struct tWait
	{
		Requester m_Requester;
		Kept m_Kept;
	};

	CPasswordChecks m_Checks;
	std::unordered_map<uint64_t, tWait> m_Waits;
	std::unordered_map<Requester, uint64_t> m_Tickets;
};
