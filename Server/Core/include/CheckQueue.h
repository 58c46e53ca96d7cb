#pragma once
// The password checks waiting for the checker threads. An address never has
// more than one check running, and addresses take turns: those that have never
// failed go before those that have, and those that have failed least before
// the others. Among equals, turns alternate between the address that came last
// and the one that has waited longest, so that a crowd of addresses arriving
// at once holds a newcomer back by about one check while nobody waits for
// ever. The queue is bounded, in all and per address; when it is full, the
// newcomer takes the place of a waiting check of the address that stands
// worst (most failures, then most checks waiting, then the one that came first),
// unless the newcomer stands worse still. Not thread-safe: the checker guards
// it with its lock.
#include <cstdint>
#include <deque>
#include <functional>
#include <unordered_map>
#include "Engine/TavrinHash.h"

struct tCheckRequest
{
	uint64_t m_uiTicket = 0;
	TString m_strAddress;
	TString m_strPassword;
	// The password as stored when the check was asked for.
	Tavrin3D::CSecurePassword m_Stored;
};

class CCheckQueue
{
public:
	enum { DEFAULT_CAPACITY = 1024, DEFAULT_PER_ADDRESS = 16 };

	// Where an address's checks stand now: lower goes first (0: it has never
	// failed). Without one every address stands the same.
	typedef std::function<uint32_t(const TString& address)> Rank;

	explicit CCheckQueue(size_t capacity = DEFAULT_CAPACITY, uint32_t perAddress = DEFAULT_PER_ADDRESS);

	// Queues a request. When the queue is full a waiting request gives way
	// to it, as above; its ticket goes to *pEvicted (0 when none gave way).
	// False when there is no room for the request, or its address has as many
	// waiting and running as it may.
	bool Push(tCheckRequest&& request, uint64_t* pEvicted, const Rank& rank = Rank());
	// The next request in turn, now running. False when none may run: nothing
	// waits, or every address with requests has one running.
	bool Pop(tCheckRequest& request, const Rank& rank = Rank());
	// Whether Pop would find a request.
	bool HasTurns() const { return !m_Turns.empty(); }
	// The running check of the address has finished; its next request waits
	// for the address's next turn.
	void Done(const TString& address);
	// Drops a waiting request; false when it is not waiting (running, finished
	// or unknown).
	bool Remove(uint64_t ticket);

	// Requests waiting or running for the address.
	uint32_t GetCount(const TString& address) const;
	// Requests waiting, every address together.
	size_t GetWaiting() const { return m_Waiting; }
	size_t GetCapacity() const { return m_Capacity; }

private:
	struct tAddress
	{
		std::deque<tCheckRequest> m_Waiting;
		bool m_bRunning = false;
		// When the address came (counted in arrivals), with nothing waiting or running.
		uint64_t m_uiSince = 0;
	};

	// Gives the address a turn at the back, or forgets it when it has nothing left.
	void Settle(const TString& address);
	// Takes one waiting request of the address that stands worst for the
	// newcomer, when that one stands no better than the newcomer would.
	bool MakeRoom(const TString& address, const Rank& rank, uint64_t* pEvicted);

	size_t m_Capacity;
	uint32_t m_uiPerAddress;
	size_t m_Waiting;
	uint64_t m_uiArrivals;
	// Whether the next choice among equals goes to the one that came last.
	bool m_bNewestNext;
	std::unordered_map<TString, tAddress> m_Addresses;
	// Addresses with requests waiting and none running, in the order their turns began.
	std::deque<TString> m_Turns;
	// The address of every waiting request.
	std::unordered_map<uint64_t, TString> m_Tickets;
};
