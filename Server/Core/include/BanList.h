#pragma once
// Banned addresses, kept in memory only.
#include <unordered_map>
#include "Engine/TavrinTypes.h"

class CBanList
{
public:
	// Expiry in milliseconds of the performance clock since its start; 0 means
	// permanent. 64 bits, so a long-running server never sees it wrap.
	struct tBan
	{
		TString m_strAddress;
		uint64_t m_uiExpiry;
	};

	// Bans an address for `duration` milliseconds from now (0: permanently).
	void Add(const TChar* szAddress, uint64_t duration);
	bool Remove(const TChar* szAddress);
	// An expired ban is removed by the check that finds it.
	bool IsBanned(const TChar* szAddress);
	// The same, against a given clock reading (milliseconds).
	bool IsBanned(const TChar* szAddress, uint64_t now);
	void Add(const TChar* szAddress, uint64_t duration, uint64_t now);

	size_t GetCount() const { return m_Bans.size(); }
	void Clear() { m_Bans.clear(); }

	static uint64_t Now();

private:
	std::unordered_map<TString, tBan> m_Bans;
};
