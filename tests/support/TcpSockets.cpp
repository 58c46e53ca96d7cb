/*
 * Opens loopback TCP sockets for tests. ConnectTcp connects within a time limit, optionally from a
 * chosen source address. ListenTcp binds, listens and reports the bound port, and SendAll loops
 * over send until the buffer is out. Every failure after the socket opens closes it through
 * CloseAndFail and returns -1.
 */
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include "TcpSockets.h"

namespace TestSupport
{
	namespace
	{
		int CloseAndFail(int fd)
		{
			close(fd);
			return -1;
		}
	}

	int ConnectTcp(uint16_t port, const std::string& strFrom, double timeoutSeconds, int iReceiveBuffer, eSocketMode mode)
	{
		// Non-blocking while it connects, so the time limit holds even when
		// the server's backlog is full.
		int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
		if (fd < 0)
			return -1;
		if (iReceiveBuffer > 0)
			setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &iReceiveBuffer, sizeof(iReceiveBuffer));
		// Binding with port 0 fixes only the source address; the kernel still picks the port.
		if (!strFrom.empty())
		{
			sockaddr_in source = {};
			source.sin_family = AF_INET;
			if (inet_pton(AF_INET, strFrom.c_str(), &source.sin_addr) != 1 || bind(fd, (sockaddr*)&source, sizeof(source)) != 0)
				return CloseAndFail(fd);
		}
		sockaddr_in address = {};
		address.sin_family = AF_INET;
		address.sin_port = htons(port);
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		if (connect(fd, (sockaddr*)&address, sizeof(address)) != 0)
		{
			pollfd wait = { fd, POLLOUT, 0 };
			int iError = 0;
			socklen_t length = sizeof(iError);
			// A non-blocking connect normally reports EINPROGRESS. Becoming writable within the
			// time marks completion, and SO_ERROR tells success apart from a refused connection.
			if (errno != EINPROGRESS || poll(&wait, 1, (int)(timeoutSeconds * 1000)) != 1 ||
				getsockopt(fd, SOL_SOCKET, SO_ERROR, &iError, &length) != 0 || iError != 0)
				return CloseAndFail(fd);
		}
		if (mode == SOCKET_BLOCKING)
			fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
		return fd;
	}

	int ListenTcp(uint16_t& usPort, const std::string& strAddress, int iBacklog)
	{
		int fd = socket(AF_INET, SOCK_STREAM, 0);
		if (fd < 0)
			return -1;
		// A chosen port may still have connections of an earlier listener in TIME_WAIT.
		int iOn = 1;
		setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &iOn, sizeof(iOn));
		sockaddr_in address = {};
		address.sin_family = AF_INET;
		address.sin_port = htons(usPort);
		socklen_t length = sizeof(address);
		if (inet_pton(AF_INET, strAddress.c_str(), &address.sin_addr) != 1 || bind(fd, (sockaddr*)&address, sizeof(address)) != 0 ||
			listen(fd, iBacklog) != 0 || getsockname(fd, (sockaddr*)&address, &length) != 0)
			return CloseAndFail(fd);
		// getsockname gives back the bound port, which for a requested port of 0 is the one the
		// system chose.
		usPort = ntohs(address.sin_port);
		return fd;
	}

	bool SendAll(int fd, const std::string& strBytes)
	{
		size_t sent = 0;
		while (sent < strBytes.size())
		{
			// MSG_NOSIGNAL turns a write to a closed connection into an error, not SIGPIPE. A
			// return of 0 also counts as failure.
			ssize_t n = send(fd, strBytes.data() + sent, strBytes.size() - sent, MSG_NOSIGNAL);
			if (n <= 0)
				return false;
			sent += (size_t)n;
		}
		return true;
	}
}
