#pragma once
// Failed password checks counted against the address they came from. Each
// failure adds a penalty that wears off at a steady rate; an address whose
// penalty reaches the limit gets no further check until some of it has worn
// off. Only failures count, and only against their own address: what one
// address does never limits another.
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
	};

	explicit CFailureThrottle(uint32_t limit = DEFAULT_LIMIT, uint32_t forgiveMs = DEFAULT_FORGIVE_MS,
		size_t capacity = DEFAULT_CAPACITY);

	// Failures still counted against the address at `now` (milliseconds).
	uint32_t GetPenalty(const TString& address, uint64_t now) const;
	// True when one more check may start for the address.
	bool Allows(const TString& address, uint64_t now) const { return GetPenalty(address, now) < m_uiLimit; }
	void RecordFailure(const TString& address, uint64_t now);

	size_t GetSize() const { return m_FreeAt.size(); }
	size_t GetCapacity() const { return m_Capacity; }
	uint32_t GetLimit() const { return m_uiLimit; }

private:
	// Makes room for one more address.
	void MakeRoom(uint64_t now);

	uint32_t m_uiLimit;
	uint32_t m_uiForgiveMs;
	size_t m_Capacity;
	// Per address, the time at which its whole penalty has worn off.
	std::unordered_map<TString, uint64_t> m_FreeAt;
};
