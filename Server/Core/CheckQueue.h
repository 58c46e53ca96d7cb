#pragma once
// The password checks waiting for the checker thread. Addresses take turns:
// each turn runs one check of the address that has waited longest, and an
// address never has more than one check running, so a flood from one address
// only ever delays another by one check per turn. The queue is bounded, in all
// and per address; when it is full, the address with the most waiting gives up
// its newest request to one with fewer. Not thread-safe: the checker guards it
// with its lock.
#include <cstdint>
#include <deque>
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

	explicit CCheckQueue(size_t capacity = DEFAULT_CAPACITY, uint32_t perAddress = DEFAULT_PER_ADDRESS);

	// Queues a request. When the queue is full, the newest request of the
	// address with the most waiting gives way when that address would still
	// have more waiting than the newcomer's; its ticket goes to *pEvicted (0
	// when none gave way). False when there is no room for the request, or its
	// address has as many waiting and running as it may.
	bool Push(tCheckRequest&& request, uint64_t* pEvicted);
	// The next request in turn, now running. False when none may run: nothing
	// waits, or every address with requests has one running.
	bool Pop(tCheckRequest& request);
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
	};

	// Gives the address a turn at the back, or forgets it when it has nothing left.
	void Settle(const TString& address);

	size_t m_Capacity;
	uint32_t m_uiPerAddress;
	size_t m_Waiting;
	std::unordered_map<TString, tAddress> m_Addresses;
	// Addresses with requests waiting and none running, in the order of their turns.
	std::deque<TString> m_Turns;
	// The address of every waiting request.
	std::unordered_map<uint64_t, TString> m_Tickets;
};
