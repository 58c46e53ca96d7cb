/*
 * Turns host text into an IPv4 address in network byte order. A dotted address is parsed directly;
 * any other name is looked up through getaddrinfo, restricted to IPv4, and the first usable result
 * is taken.
 */
#include <cstring>
#include <netdb.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include "Address.h"

namespace Tavrin3D
{
	bool ResolveIPv4(const char* szHost, uint32& address)
	{
		if (!szHost || !*szHost)
			return false;
		// A numeric address needs no lookup.
		in_addr parsed;
		if (inet_pton(AF_INET, szHost, &parsed) == 1)
		{
			address = parsed.s_addr;
			return true;
		}

		addrinfo hints;
		memset(&hints, 0, sizeof(hints));
		hints.ai_family = AF_INET;
		addrinfo* pResult = nullptr;
		if (getaddrinfo(szHost, nullptr, &hints, &pResult) != 0 || !pResult)
			return false;
		bool bFound = false;
		// The loop stops at the first IPv4 entry, and the result list is freed after it whether or
		// not one matched.
		for (addrinfo* p = pResult; p && !bFound; p = p->ai_next)
		{
			if (p->ai_family == AF_INET && p->ai_addr && p->ai_addrlen >= sizeof(sockaddr_in))
			{
				address = reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
				bFound = true;
			}
		}
		freeaddrinfo(pResult);
		return bFound;
	}
}
