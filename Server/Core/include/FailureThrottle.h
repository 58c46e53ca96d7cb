#pragma once
// Failed password checks counted against the address they came from. Each
// failure adds a penalty that wears off at a steady rate; an address whose
// penalty reaches the limit gets no further check until some of it has worn
// off. Only failures count, and only against their own address: what one
// address does never limits another. An address that has failed is also
// remembered for a long while after its penalty has worn off, so that the
// checks of addresses that have never failed can go first.
#include <cstdint>
#include <iterator>
#include <unordered_map>
#include "Engine/TavrinTypes.h"

class CFailureThrottle
{
public:
	enum : uint32_t
	{
		// Failures an address may run up before it must wait.
		DEFAULT_LIMIT = 5,
		// One failure is forgiven this often (milliseconds).
		DEFAULT_FORGIVE_MS = 10000,
		// Addresses remembered at once.
		DEFAULT_CAPACITY = 4096,
		// How long an address that failed is remembered as one after its
		// last failure (milliseconds), room allowing.
		DEFAULT_MEMORY_MS = 3600000,
	};

	explicit CFailureThrottle(uint32_t limit = DEFAULT_LIMIT, uint32_t forgiveMs = DEFAULT_FORGIVE_MS,
		size_t capacity = DEFAULT_CAPACITY, uint32_t memoryMs = DEFAULT_MEMORY_MS);

	// Failures still counted against the address at `now` (milliseconds).
	uint32_t GetPenalty(const TString& address, uint64_t now) const;
	// True when one more check may start for the address.
	bool Allows(const TString& address, uint64_t now) const { return GetPenalty(address, now) < m_uiLimit; }
	// Where the address's checks stand: 0 when it is not known to have
	// failed, else 1 + its penalty. Lower goes first.
	uint32_t GetRank(const TString& address, uint64_t now) const;
	void RecordFailure(const TString& address, uint64_t now);

	size_t GetSize() const { return m_Failed.size(); }
	size_t GetCapacity() const { return m_Capacity; }
	uint32_t GetLimit() const { return m_uiLimit; }

private:
	struct tFailed
	{
		// The time at which the whole penalty has worn off.
		uint64_t m_FreeAt;
		uint64_t m_LastFailure;
	};

	// Makes room for one more address.
	void MakeRoom(uint64_t now);
	bool IsRemembered(const tFailed& failed, uint64_t now) const { return now < failed.m_LastFailure + m_uiMemoryMs; }

	uint32_t m_uiLimit;
	uint32_t m_uiForgiveMs;
	uint32_t m_uiMemoryMs;
	size_t m_Capacity;
	std::unordered_map<TString, tFailed> m_Failed;
};
