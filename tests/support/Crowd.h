#pragma once
// Crowds of loopback addresses for tests and benchmarks, as a botnet or a
// flood of forged sources would come: the n-th address of a crowd, datagrams
// sent from any of them through one socket, and TCP connections held open
// from them. Free of GoogleTest, since the benchmarks build this file too.
#include <cstdint>
#include <string>
#include <vector>

namespace TestSupport
{
	// The n-th address of a crowd, n from 0: 127.0.1.1, 127.0.1.2, ...,
	// 127.0.1.250, 127.0.2.1 and on; never 127.0.0.x, where the legitimate
	// clients of the tests are.
	std::string CrowdAddress(int n);

	// Seconds of the steady clock.
	double SteadySeconds();

	// One UDP socket that sends from whichever loopback address it is told
	// (the kernel takes any address of 127.0.0.0/8 as its own) and receives
	// the answers to all of them.
	class CCrowdDatagrams
	{
	public:
		CCrowdDatagrams();
		~CCrowdDatagrams();
		CCrowdDatagrams(const CCrowdDatagrams&) = delete;
		CCrowdDatagrams& operator=(const CCrowdDatagrams&) = delete;

		bool IsOpen() const { return m_iSocket >= 0; }
		// One datagram to 127.0.0.1:port from the address.
		bool SendFrom(const std::string& strFrom, uint16_t port, const std::vector<uint8_t>& data);
		// Reads every answer that has arrived, without waiting; how many there were.
		size_t Drain();
		// Answers and their bytes received so far.
		size_t GetAnswers() const { return m_Answers; }
		uint64_t GetAnswerBytes() const { return m_AnswerBytes; }

	private:
		int m_iSocket;
		size_t m_Answers;
		uint64_t m_AnswerBytes;
	};

	// TCP connections held open from crowd addresses, closed with the object.
	class CHeldConnections
	{
	public:
		CHeldConnections() {}
		~CHeldConnections() { CloseAll(); }
		CHeldConnections(const CHeldConnections&) = delete;
		CHeldConnections& operator=(const CHeldConnections&) = delete;

		// Opens one connection to 127.0.0.1:port from the address and sends it
		// the bytes; false when it does not open. A receive buffer (0: the
		// system's default) makes a peer that takes data slowly.
		bool Hold(uint16_t port, const std::string& strFrom, const std::string& strBytes, int iReceiveBuffer = 0);
		// The held connections that the server has closed (or reset) by now.
		size_t CountClosed() const;
		size_t GetCount() const { return m_Sockets.size(); }
		const std::vector<int>& GetSockets() const { return m_Sockets; }
		void CloseAll();

	private:
		std::vector<int> m_Sockets;
	};

	// Bytes the kernel holds in the send queues of the TCP connections whose
	// local port is `port` (the server's side of them, as /proc/net/tcp shows
	// it): the largest queue and the sum of them all.
	struct tSendQueues
	{
		size_t m_Connections = 0;
		uint64_t m_Largest = 0;
		uint64_t m_Total = 0;
	};
	tSendQueues ReadSendQueues(uint16_t port);
}
