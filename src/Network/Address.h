#pragma once
// IPv4 addresses of the server's ports: a bind address or a host to reach,
// given as text.
#include "Engine/TavrinTypes.h"

namespace Tavrin3D
{
	// A dotted address as it is, else the first IPv4 address the name resolves
	// to (blocking), in network byte order. False for empty text or a name
	// without an IPv4 address.
	bool ResolveIPv4(const char* szHost, uint32& address);
}
