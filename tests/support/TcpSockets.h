#pragma once
// Plain TCP sockets on the loopback network for tests and benchmarks: a
// connection to 127.0.0.1 from a chosen loopback address, a listening socket
// with the port it got, and sending a whole buffer. Free of GoogleTest, since
// the benchmarks build this file too.
#include <cstdint>
#include <string>

namespace TestSupport
{
	enum eSocketMode
	{
		SOCKET_BLOCKING,
		// Reads and writes return at once with what they could do.
		SOCKET_NONBLOCKING,
	};

	// A TCP connection to 127.0.0.1:port; -1 when it does not open within the
	// time. From the given loopback address (empty: the kernel's choice):
	// another one, such as 127.0.0.2, makes the peer a second address to the
	// server. A receive buffer (0: the system's default) is set before the
	// connection opens, so a small one makes a peer that takes data slowly.
	int ConnectTcp(uint16_t port, const std::string& strFrom = std::string(), double timeoutSeconds = 5.0,
		int iReceiveBuffer = 0, eSocketMode mode = SOCKET_BLOCKING);

	// A TCP socket listening on the address at the port, -1 on failure. A
	// port of 0 takes one the system picks, and the port it got comes back
	// there. "0.0.0.0" holds the port on every address, as a server binds it.
	int ListenTcp(uint16_t& usPort, const std::string& strAddress = "127.0.0.1", int iBacklog = 16);

	// Sends every byte (blocking socket); false when the connection fails first.
	bool SendAll(int fd, const std::string& strBytes);
}
