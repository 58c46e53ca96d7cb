/*
 * Builds the crowd helpers on plain Linux sockets. It forms 127.0.x.y addresses, and one
 * nonblocking UDP socket stamps each datagram's source address through IP_PKTINFO and reads every
 * answer back. It also holds TCP connections open and later checks them for their end, and reads
 * the server's send queues from /proc/net/tcp. Drain keeps running totals of answers, and SendFrom
 * calls it while the socket's queue is full, so answers read during sending are counted too.
 * CHeldConnections owns each descriptor it keeps until CloseAll closes them.
 */
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <poll.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include "Crowd.h"
#include "TcpSockets.h"

namespace TestSupport
{
	std::string CrowdAddress(int n)
	{
		return "127.0." + std::to_string(1 + n / 250) + "." + std::to_string(1 + n % 250);
	}

	double SteadySeconds()
	{
		return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
	}

	CCrowdDatagrams::CCrowdDatagrams() : m_iSocket(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0)), m_Answers(0), m_AnswerBytes(0)
	{
		// Bound to every address: the answers to each source come back here.
		sockaddr_in any = {};
		any.sin_family = AF_INET;
		// A failed socket or bind leaves m_iSocket at -1, which IsOpen reports; the 4 MiB receive
		// buffer is only requested, its result not checked.
		if (m_iSocket >= 0 && bind(m_iSocket, (sockaddr*)&any, sizeof(any)) != 0)
		{
			close(m_iSocket);
			m_iSocket = -1;
		}
		int iBuffer = 4 * 1024 * 1024;
		if (m_iSocket >= 0)
			setsockopt(m_iSocket, SOL_SOCKET, SO_RCVBUF, &iBuffer, sizeof(iBuffer));
	}

	CCrowdDatagrams::~CCrowdDatagrams()
	{
		if (m_iSocket >= 0)
			close(m_iSocket);
	}

	bool CCrowdDatagrams::SendFrom(const std::string& strFrom, uint16_t port, const std::vector<uint8_t>& data)
	{
		sockaddr_in to = {};
		to.sin_family = AF_INET;
		to.sin_port = htons(port);
		to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		// The source address goes with the datagram.
		char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
		iovec part = { const_cast<uint8_t*>(data.data()), data.size() };
		msghdr message = {};
		message.msg_name = &to;
		message.msg_namelen = sizeof(to);
		message.msg_iov = &part;
		message.msg_iovlen = 1;
		message.msg_control = control;
		message.msg_controllen = sizeof(control);
		cmsghdr* pHeader = CMSG_FIRSTHDR(&message);
		pHeader->cmsg_level = IPPROTO_IP;
		pHeader->cmsg_type = IP_PKTINFO;
		pHeader->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
		in_pktinfo info = {};
		// ipi_spec_dst is the local address the kernel sends from; a string that is not a dotted
		// IPv4 address fails before anything is sent.
		if (inet_pton(AF_INET, strFrom.c_str(), &info.ipi_spec_dst) != 1)
			return false;
		memcpy(CMSG_DATA(pHeader), &info, sizeof(info));
		// Up to 100 tries about 1 ms apart, retried only on EAGAIN or ENOBUFS.
		for (int attempt = 0; attempt < 100; attempt++)
		{
			if (sendmsg(m_iSocket, &message, 0) == (ssize_t)data.size())
				return true;
			if (errno != EAGAIN && errno != ENOBUFS)
				return false;
			// The socket's queue is full: what was received makes no room, time does.
			Drain();
			usleep(1000);
		}
		return false;
	}

	size_t CCrowdDatagrams::Drain()
	{
		size_t count = 0;
		uint8_t buffer[65536];
		for (;;)
		{
			ssize_t got = recv(m_iSocket, buffer, sizeof(buffer), 0);
			// The loop ends on the first recv error, EAGAIN once the nonblocking socket is empty;
			// each datagram counts once whatever its size.
			if (got < 0)
				break;
			count++;
			m_AnswerBytes += (uint64_t)got;
		}
		m_Answers += count;
		return count;
	}

	bool CHeldConnections::Hold(uint16_t port, const std::string& strFrom, const std::string& strBytes, int iReceiveBuffer)
	{
		int fd = ConnectTcp(port, strFrom, 2.0, iReceiveBuffer, SOCKET_NONBLOCKING);
		if (fd < 0)
			return false;
		// MSG_NOSIGNAL keeps a peer that already closed from raising SIGPIPE; a short or failed
		// send closes the socket, which is then not kept.
		if (!strBytes.empty() && send(fd, strBytes.data(), strBytes.size(), MSG_NOSIGNAL) != (ssize_t)strBytes.size())
		{
			close(fd);
			return false;
		}
		m_Sockets.push_back(fd);
		return true;
	}

	size_t CHeldConnections::CountClosed() const
	{
		size_t closed = 0;
		for (int fd : m_Sockets)
		{
			// Unread data (an answer, a close frame) is skipped: only the end counts.
			char buffer[4096];
			for (;;)
			{
				ssize_t got = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
				if (got > 0)
					continue;
				// A zero read is an orderly close and any error but EAGAIN or EWOULDBLOCK a reset;
				// a connection with nothing to read yet counts as open.
				if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
					closed++;
				break;
			}
		}
		return closed;
	}

	void CHeldConnections::CloseAll()
	{
		for (int fd : m_Sockets)
			close(fd);
		m_Sockets.clear();
	}

	tSendQueues ReadSendQueues(uint16_t port)
	{
		tSendQueues queues;
		std::ifstream file("/proc/net/tcp");
		std::string strLine;
		// The first line is the column header.
		std::getline(file, strLine);
		while (std::getline(file, strLine))
		{
			// "sl local rem st tx_queue:rx_queue ...", numbers in hexadecimal.
			std::istringstream fields(strLine);
			std::string strSlot, strLocal, strRemote, strState, strQueues;
			if (!(fields >> strSlot >> strLocal >> strRemote >> strState >> strQueues))
				continue;
			size_t colon = strLocal.find(':');
			// State 01 is an established connection.
			if (colon == std::string::npos || std::stoul(strLocal.substr(colon + 1), nullptr, 16) != port || strState != "01")
				continue;
			// "00000400:00000000" gives a send queue of 1024 bytes.
			uint64_t sendQueue = std::stoull(strQueues.substr(0, strQueues.find(':')), nullptr, 16);
			queues.m_Connections++;
			queues.m_Total += sendQueue;
			if (sendQueue > queues.m_Largest)
				queues.m_Largest = sendQueue;
		}
		return queues;
	}
}
