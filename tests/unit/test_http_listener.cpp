// The listener behind the HTTP and remote-console ports, serviced on the
// test's thread with short limits: what slow, silent, greedy or
// protocol-breaking peers get, and that the others are served meanwhile.
#include <gtest/gtest.h>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <unistd.h>
#include <sys/socket.h>
#include "Network/HttpListener.h"
#include "TcpSockets.h"
#include "WebSocketClient.h"

using namespace Tavrin3D;
using namespace TestSupport;

namespace
{
	const size_t BIG_SIZE = 8 * 1024 * 1024;

	// Answers "/small" and "/big" (bytes counting up), takes websocket
	// connections of the protocol "test" and echoes their messages.
	class CTestHandler : public IHttpHandler
	{
	public:
		CTestHandler() : m_Big(BIG_SIZE)
		{
			for (size_t i = 0; i < m_Big.size(); i++)
				m_Big[i] = (uint8)(i * 31 + (i >> 12));
		}

		void OnHttpRequest(CHttpConnection* pConnection, const tHttpRequest& request) override
		{
			if (request.HasToken("Upgrade", "websocket"))
			{
				if (pConnection->AcceptWebSocket("test"))
				{
					m_iOpened++;
					m_pWebSocket = pConnection;
					if (m_bTrustWebSockets)
						pConnection->MarkTrusted();
				}
				return;
			}
			if (request.m_strPath == "/small")
			{
				static char s_szSmall[] = "hello";
				pConnection->Respond(200, "text/plain", Strong<Stream>::Adopt(new CMemoryStream(s_szSmall, 5, STREAM_ACCESS_READ)), 5);
				// The request stays readable for the rest of the call.
				m_strAnsweredHost = request.FindHeader("Host") ? *request.FindHeader("Host") : "(none)";
			}
			else if (request.m_strPath == "/big")
				pConnection->Respond(200, "application/octet-stream",
					Strong<Stream>::Adopt(new CMemoryStream(m_Big.data(), m_Big.size(), STREAM_ACCESS_READ)), m_Big.size());
			else
				pConnection->RespondStatus(404);
		}
		void OnWebSocketMessage(CHttpConnection* pConnection, const uint8* pData, size_t length) override
		{
			pConnection->SendMessage(pData, length);
		}
		void OnWebSocketClosed(CHttpConnection* pConnection) override
		{
			m_iClosed++;
			if (pConnection == m_pWebSocket)
				m_pWebSocket = nullptr;
		}

		std::vector<uint8> m_Big;
		std::string m_strAnsweredHost;
		int m_iOpened = 0;
		int m_iClosed = 0;
		// Whether it vouches for every websocket peer it takes.
		bool m_bTrustWebSockets = false;
		// The websocket opened last, while it is open.
		CHttpConnection* m_pWebSocket = nullptr;
	};

	// A client's frame (masked) and the server's (not masked).
	std::string Frame(uint8_t opcode, const std::string& strPayload, bool bMasked)
	{
		std::string strFrame(1, (char)(0x80 | opcode));
		uint8_t maskBit = bMasked ? 0x80 : 0;
		if (strPayload.size() < 126)
			strFrame += (char)(maskBit | strPayload.size());
		else
		{
			strFrame += (char)(maskBit | 126);
			strFrame += (char)(strPayload.size() >> 8);
			strFrame += (char)strPayload.size();
		}
		if (!bMasked)
			return strFrame + strPayload;
		const char mask[4] = { 0x5A, 0x13, 0x7E, 0x21 };
		strFrame.append(mask, 4);
		for (size_t i = 0; i < strPayload.size(); i++)
			strFrame += (char)(strPayload[i] ^ mask[i & 3]);
		return strFrame;
	}

	double Now()
	{
		return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
	}

	size_t CountOccurrences(const std::string& strText, const std::string& strPart)
	{
		size_t count = 0;
		for (size_t at = strText.find(strPart); at != std::string::npos; at = strText.find(strPart, at + 1))
			count++;
		return count;
	}

	// A raw, non-blocking TCP peer from a chosen loopback address.
	class CPeer
	{
	public:
		CPeer() : m_iSocket(-1) {}
		~CPeer() { Close(); }

		bool Connect(uint16_t port, const char* szFrom = "127.0.0.1", int iReceiveBuffer = 0)
		{
			m_iSocket = ConnectTcp(port, szFrom, 5.0, iReceiveBuffer, SOCKET_NONBLOCKING);
			return m_iSocket >= 0;
		}

		bool Send(const std::string& strBytes)
		{
			return send(m_iSocket, strBytes.data(), strBytes.size(), MSG_NOSIGNAL) == (ssize_t)strBytes.size();
		}

		// Reads what has come; false once the peer closed (or reset).
		bool Read()
		{
			char buffer[65536];
			ssize_t got = recv(m_iSocket, buffer, sizeof(buffer), 0);
			if (got > 0)
				m_strReceived.append(buffer, (size_t)got);
			else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
				m_bClosed = true;
			return !m_bClosed;
		}

		void Close()
		{
			if (m_iSocket >= 0)
				close(m_iSocket);
			m_iSocket = -1;
		}

		int m_iSocket;
		bool m_bClosed = false;
		std::string m_strReceived;
	};

	struct HttpListenerTest : ::testing::Test
	{
		void Start(const tHttpLimits& limits)
		{
			m_pListener.reset(new CHttpListener(&m_Handler, limits));
			ASSERT_TRUE(m_pListener->Listen("127.0.0.1", 0));
			m_usPort = m_pListener->GetPort();
		}

		// Services the listener (and lets the peers read) until the condition
		// holds; the deadline is generous, the conditions are what is tested.
		template<class F> bool PumpUntil(F condition, std::vector<CPeer*> readers = {}, double seconds = 20.0)
		{
			double end = Now() + seconds;
			while (Now() < end)
			{
				m_pListener->Service(5);
				for (CPeer* pPeer : readers)
					pPeer->Read();
				if (condition())
					return true;
			}
			return false;
		}

		// Adds `count` peers from 127.0.0.1 that each sent the bytes (if any).
		bool Hold(std::vector<std::unique_ptr<CPeer>>& held, int count, const std::string& strBytes = std::string())
		{
			for (int i = 0; i < count; i++)
			{
				held.emplace_back(new CPeer());
				if (!held.back()->Connect(m_usPort, "127.0.0.1") || (!strBytes.empty() && !held.back()->Send(strBytes)))
					return false;
			}
			return true;
		}

		static bool HasWholeBody(const CPeer& peer, size_t length)
		{
			size_t head = peer.m_strReceived.find("\r\n\r\n");
			return head != std::string::npos && peer.m_strReceived.size() >= head + 4 + length;
		}

		CTestHandler m_Handler;
		std::unique_ptr<CHttpListener> m_pListener;
		uint16_t m_usPort = 0;
	};
}

TEST_F(HttpListenerTest, UnfinishedHeadIsDroppedAtItsDeadline)
{
	tHttpLimits limits;
	limits.m_HeadMs = 300;
	Start(limits);
	CPeer slow, quick;
	ASSERT_TRUE(slow.Connect(m_usPort));
	ASSERT_TRUE(slow.Send("GET /small HTTP/1.1\r\nHost: x\r\n"));
	// Trickling more bytes does not move the deadline.
	ASSERT_TRUE(PumpUntil([&] { slow.Send("X"); return slow.m_bClosed; }, { &slow }));
	EXPECT_EQ(std::string::npos, slow.m_strReceived.find("hello"));

	// A whole request in time is answered.
	ASSERT_TRUE(quick.Connect(m_usPort));
	ASSERT_TRUE(quick.Send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n"));
	ASSERT_TRUE(PumpUntil([&] { return HasWholeBody(quick, 5); }, { &quick }));
	EXPECT_EQ(0u, quick.m_strReceived.find("HTTP/1.1 200 OK\r\n"));
}

// Two lengths that disagree: the request is answered 400 and the connection
// closed, so that what follows is never read as a request of its own.
TEST_F(HttpListenerTest, ConflictingContentLengthsAreRefusedAndTheConnectionClosed)
{
	Start(tHttpLimits());
	CPeer peer;
	ASSERT_TRUE(peer.Connect(m_usPort));
	ASSERT_TRUE(peer.Send("POST /small HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 28\r\n\r\n"
		"GET /small HTTP/1.1\r\n\r\n"));
	ASSERT_TRUE(PumpUntil([&] { return peer.m_bClosed; }, { &peer }));
	EXPECT_EQ(0u, peer.m_strReceived.find("HTTP/1.1 400 Bad Request\r\n")) << peer.m_strReceived;
	EXPECT_EQ(1u, CountOccurrences(peer.m_strReceived, "HTTP/1.1 "));
	EXPECT_EQ(std::string::npos, peer.m_strReceived.find("hello"));
}

TEST_F(HttpListenerTest, KeptAliveConnectionGoesWhenIdleAndServesPipelinedRequests)
{
	tHttpLimits limits;
	limits.m_KeepAliveMs = 300;
	Start(limits);
	CPeer peer;
	ASSERT_TRUE(peer.Connect(m_usPort));
	ASSERT_TRUE(peer.Send("GET /small HTTP/1.1\r\n\r\nGET /nothing HTTP/1.1\r\n\r\nGET /small HTTP/1.1\r\n\r\n"));
	ASSERT_TRUE(PumpUntil([&] { return peer.m_bClosed; }, { &peer }));
	const std::string& strAll = peer.m_strReceived;
	size_t first = strAll.find("HTTP/1.1 200");
	size_t second = strAll.find("HTTP/1.1 404", first);
	size_t third = strAll.find("HTTP/1.1 200", second);
	EXPECT_NE(std::string::npos, first);
	EXPECT_NE(std::string::npos, second);
	EXPECT_NE(std::string::npos, third) << strAll;
	EXPECT_EQ(0u, m_pListener->GetConnectionCount());
}

TEST_F(HttpListenerTest, HandlerReadsItsRequestAfterTheAnswerWentOut)
{
	Start(tHttpLimits());
	CPeer peer;
	ASSERT_TRUE(peer.Connect(m_usPort));
	ASSERT_TRUE(peer.Send("GET /small HTTP/1.1\r\nHost: example\r\n\r\n"));
	ASSERT_TRUE(PumpUntil([&] { return HasWholeBody(peer, 5); }, { &peer }));
	EXPECT_EQ("example", m_Handler.m_strAnsweredHost);
}

TEST_F(HttpListenerTest, PeerThatShutsItsSideAfterTheRequestIsAnswered)
{
	Start(tHttpLimits());
	CPeer peer;
	ASSERT_TRUE(peer.Connect(m_usPort));
	ASSERT_TRUE(peer.Send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n"));
	shutdown(peer.m_iSocket, SHUT_WR);
	ASSERT_TRUE(PumpUntil([&] { return peer.m_bClosed; }, { &peer }));
	EXPECT_EQ(0u, peer.m_strReceived.find("HTTP/1.1 200 OK\r\n")) << peer.m_strReceived;
	EXPECT_TRUE(HasWholeBody(peer, 5));
	EXPECT_EQ(0u, m_pListener->GetConnectionCount());
}

TEST_F(HttpListenerTest, OneAddressCannotHoldMoreThanItsShare)
{
	tHttpLimits limits;
	limits.m_MaxPerAddress = 4;
	Start(limits);
	std::vector<std::unique_ptr<CPeer>> held;
	ASSERT_TRUE(Hold(held, 10, "GET /small HTTP/1.1\r\n"));
	std::vector<CPeer*> readers;
	for (auto& pPeer : held)
		readers.push_back(pPeer.get());
	auto Refused = [&] {
		size_t count = 0;
		for (auto& pPeer : held)
			count += pPeer->m_bClosed ? 1 : 0;
		return count;
	};
	ASSERT_TRUE(PumpUntil([&] { return Refused() == 6; }, readers));
	EXPECT_EQ(4u, m_pListener->GetConnectionCount());

	// Another address is served all the same.
	CPeer other;
	ASSERT_TRUE(other.Connect(m_usPort, "127.0.0.2"));
	ASSERT_TRUE(other.Send("GET /small HTTP/1.1\r\n\r\n"));
	readers.push_back(&other);
	ASSERT_TRUE(PumpUntil([&] { return HasWholeBody(other, 5); }, readers));
	EXPECT_EQ(6u, Refused());
}

TEST_F(HttpListenerTest, ConnectionsThatEndedMakeRoomForNewOnesAtOnce)
{
	tHttpLimits limits;
	limits.m_MaxPerAddress = 4;
	Start(limits);
	std::vector<std::unique_ptr<CPeer>> gone, next;
	ASSERT_TRUE(Hold(gone, 4));
	ASSERT_TRUE(PumpUntil([&] { return m_pListener->GetConnectionCount() == 4; }));
	// The address hangs up and comes back before the listener's next pass:
	// the pass that sees the old connections end takes the new ones.
	for (auto& pPeer : gone)
		pPeer->Close();
	ASSERT_TRUE(Hold(next, 4, "GET /small HTTP/1.1\r\n\r\n"));
	std::vector<CPeer*> readers;
	for (auto& pPeer : next)
		readers.push_back(pPeer.get());
	auto Answered = [&] {
		for (auto& pPeer : next)
		{
			if (pPeer->m_bClosed || !HasWholeBody(*pPeer, 5))
				return false;
		}
		return true;
	};
	auto AnyClosed = [&] {
		for (auto& pPeer : next)
		{
			if (pPeer->m_bClosed)
				return true;
		}
		return false;
	};
	ASSERT_TRUE(PumpUntil([&] { return Answered() || AnyClosed(); }, readers));
	EXPECT_TRUE(Answered());
}

TEST_F(HttpListenerTest, FullListenerTakesRoomFromTheAddressHoldingMost)
{
	tHttpLimits limits;
	limits.m_MaxPerAddress = 100;
	limits.m_MaxConnections = 6;
	Start(limits);
	// Six websocket peers from one address, each vouched for: none has said
	// less than the others.
	m_Handler.m_bTrustWebSockets = true;
	std::vector<std::unique_ptr<CWebSocketClient>> held;
	for (int i = 0; i < 6; i++)
	{
		held.emplace_back(new CWebSocketClient());
		held.back()->SetPump([this] { m_pListener->Service(0); });
		ASSERT_TRUE(held.back()->Connect(m_usPort, "test"));
	}
	ASSERT_TRUE(PumpUntil([&] { return m_pListener->GetConnectionCount() == 6; }));
	CPeer other;
	ASSERT_TRUE(other.Connect(m_usPort, "127.0.0.2"));
	ASSERT_TRUE(other.Send("GET /small HTTP/1.1\r\n\r\n"));
	ASSERT_TRUE(PumpUntil([&] { return HasWholeBody(other, 5); }, { &other }));
	// The oldest connection of the busiest address gave way.
	EXPECT_TRUE(held[0]->WaitClosed(5.0));
	EXPECT_TRUE(held[1]->IsOpen());
}

// A full listener lets go, for each newcomer, the connection that has said
// least: the oldest that never finished a request head, then the oldest
// websocket its endpoint does not vouch for, then the one idle longest; a
// websocket it vouches for that has nothing to send stays, however old.
TEST_F(HttpListenerTest, FullListenerLetsTheConnectionThatHasSaidLeastGo)
{
	tHttpLimits limits;
	limits.m_MaxPerAddress = 100;
	limits.m_MaxConnections = 5;
	Start(limits);
	CWebSocketClient trusted, untrusted;
	trusted.SetSourceAddress("127.0.0.2");
	trusted.SetPump([this] { m_pListener->Service(0); });
	ASSERT_TRUE(trusted.Connect(m_usPort, "test"));
	ASSERT_TRUE(m_Handler.m_pWebSocket);
	m_Handler.m_pWebSocket->MarkTrusted();
	untrusted.SetSourceAddress("127.0.0.3");
	untrusted.SetPump([this] { m_pListener->Service(0); });
	ASSERT_TRUE(untrusted.Connect(m_usPort, "test"));
	CPeer partial, idle, silent;
	ASSERT_TRUE(partial.Connect(m_usPort, "127.0.0.4"));
	ASSERT_TRUE(partial.Send("GET /small HTTP/1.1\r\n"));
	ASSERT_TRUE(idle.Connect(m_usPort, "127.0.0.5"));
	ASSERT_TRUE(idle.Send("GET /small HTTP/1.1\r\n\r\n"));
	ASSERT_TRUE(PumpUntil([&] { return HasWholeBody(idle, 5); }, { &idle }));
	ASSERT_TRUE(silent.Connect(m_usPort, "127.0.0.6"));
	ASSERT_TRUE(PumpUntil([&] { return m_pListener->GetConnectionCount() == 5; }));

	// Each newcomer asks for a file and stays connected (kept alive).
	std::vector<std::unique_ptr<CPeer>> newcomers;
	auto Newcomer = [&](int n) {
		newcomers.emplace_back(new CPeer());
		return newcomers.back()->Connect(m_usPort, ("127.0.1." + std::to_string(n)).c_str()) &&
			newcomers.back()->Send("GET /small HTTP/1.1\r\n\r\n") &&
			PumpUntil([&] { return HasWholeBody(*newcomers.back(), 5); }, { newcomers.back().get() });
	};
	ASSERT_TRUE(Newcomer(1));
	ASSERT_TRUE(PumpUntil([&] { return partial.m_bClosed; }, { &partial, &idle, &silent }));
	EXPECT_FALSE(silent.m_bClosed);
	ASSERT_TRUE(Newcomer(2));
	ASSERT_TRUE(PumpUntil([&] { return silent.m_bClosed; }, { &idle, &silent }));
	ASSERT_TRUE(Newcomer(3));
	EXPECT_TRUE(untrusted.WaitClosed(5.0));
	ASSERT_TRUE(Newcomer(4));
	ASSERT_TRUE(PumpUntil([&] { return idle.m_bClosed; }, { &idle }));
	EXPECT_TRUE(trusted.IsOpen());
	EXPECT_TRUE(trusted.Send("still here"));
	std::string strEcho;
	EXPECT_TRUE(trusted.Receive(strEcho, 5.0));
	EXPECT_EQ("still here", strEcho);
}

TEST_F(HttpListenerTest, DownloadThatIsNotReadIsDroppedOthersComplete)
{
	tHttpLimits limits;
	limits.m_StallMs = 500;
	Start(limits);
	CPeer stalled, reader;
	ASSERT_TRUE(stalled.Connect(m_usPort, "127.0.0.1", 4096));
	ASSERT_TRUE(stalled.Send("GET /big HTTP/1.1\r\n\r\n"));
	ASSERT_TRUE(reader.Connect(m_usPort, "127.0.0.2"));
	ASSERT_TRUE(reader.Send("GET /big HTTP/1.1\r\n\r\n"));
	ASSERT_TRUE(PumpUntil([&] { return HasWholeBody(reader, BIG_SIZE); }, { &reader }));
	size_t head = reader.m_strReceived.find("\r\n\r\n") + 4;
	EXPECT_TRUE(std::equal(m_Handler.m_Big.begin(), m_Handler.m_Big.end(), (const uint8*)reader.m_strReceived.data() + head));
	// The stalled download goes once it has taken nothing for the limit.
	ASSERT_TRUE(PumpUntil([&] { return m_pListener->GetConnectionCount() <= 1; }));
}

TEST_F(HttpListenerTest, DownloadTakesNoMoreThanItsBudgetInOnePass)
{
	// A budget that does not divide the body's reads, on a peer that reads
	// everything it is sent after every pass.
	tHttpLimits limits;
	limits.m_WriteBudget = 5000;
	Start(limits);
	CPeer peer;
	ASSERT_TRUE(peer.Connect(m_usPort));
	ASSERT_TRUE(peer.Send("GET /big HTTP/1.1\r\n\r\n"));
	size_t passes = 0;
	size_t head = std::string::npos;
	double end = Now() + 60.0;
	while (!HasWholeBody(peer, BIG_SIZE) && !peer.m_bClosed && Now() < end)
	{
		m_pListener->Service(5);
		passes++;
		// Everything that came: reads until one brings nothing.
		for (size_t before = std::string::npos; before != peer.m_strReceived.size() && !peer.m_bClosed;)
		{
			before = peer.m_strReceived.size();
			peer.Read();
		}
		if (head == std::string::npos)
			head = peer.m_strReceived.find("\r\n\r\n");
		size_t body = head == std::string::npos ? 0 : peer.m_strReceived.size() - head - 4;
		ASSERT_LE(body, passes * limits.m_WriteBudget) << "after " << passes << " passes";
	}
	ASSERT_TRUE(HasWholeBody(peer, BIG_SIZE));
	EXPECT_TRUE(std::equal(m_Handler.m_Big.begin(), m_Handler.m_Big.end(), (const uint8*)peer.m_strReceived.data() + head + 4));
}

TEST_F(HttpListenerTest, OversizedAndBadHeadsAreRefused)
{
	Start(tHttpLimits());
	struct
	{
		std::string m_strRequest;
		const char* m_szStatus;
	} cases[] = {
		{ "GET /" + std::string(5000, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 431" },
		{ "BROKEN\r\n\r\n", "HTTP/1.1 400" },
		// A request with a body is answered, and the connection ends with it.
		{ "POST /small HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 200" },
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.m_szStatus);
		CPeer peer;
		ASSERT_TRUE(peer.Connect(m_usPort));
		ASSERT_TRUE(peer.Send(c.m_strRequest));
		ASSERT_TRUE(PumpUntil([&] { return peer.m_bClosed; }, { &peer }));
		EXPECT_EQ(0u, peer.m_strReceived.find(c.m_szStatus)) << peer.m_strReceived;
		EXPECT_NE(std::string::npos, peer.m_strReceived.find("Connection: close\r\n"));
	}
}

TEST_F(HttpListenerTest, WebSocketPeersMustMaskAndFollowTheProtocol)
{
	Start(tHttpLimits());
	auto Pump = [this] { m_pListener->Service(0); };

	// A masked message is echoed; a ping is answered.
	CWebSocketClient client;
	client.SetPump(Pump);
	ASSERT_TRUE(client.Connect(m_usPort, "test"));
	ASSERT_TRUE(client.Send("hi"));
	std::string strMessage;
	ASSERT_TRUE(client.Receive(strMessage));
	EXPECT_EQ("hi", strMessage);

	// Frames no client may send end the connection.
	struct
	{
		const char* m_szName;
		std::string m_strBytes;
	} cases[] = {
		{ "unmasked", std::string("\x82\x02hi", 4) },
		{ "reserved bit", std::string("\xC2\x80\0\0\0\0", 6) },
		{ "unknown opcode", std::string("\x83\x80\0\0\0\0", 6) },
		{ "message beyond the limit", std::string("\x82\xFE\x7F\xFF", 4) },
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.m_szName);
		CWebSocketClient bad;
		bad.SetPump(Pump);
		ASSERT_TRUE(bad.Connect(m_usPort));
		ASSERT_TRUE(bad.SendRaw(c.m_strBytes));
		EXPECT_TRUE(bad.WaitClosed(10.0));
	}
	// The well-behaved client was not touched.
	ASSERT_TRUE(client.Send("still"));
	ASSERT_TRUE(client.Receive(strMessage));
	EXPECT_EQ("still", strMessage);

	// A handshake for another protocol, or without a key, is refused.
	for (const char* szHandshake : {
		"GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
		"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: other\r\n\r\n",
		"GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n\r\n" })
	{
		CPeer peer;
		ASSERT_TRUE(peer.Connect(m_usPort));
		ASSERT_TRUE(peer.Send(szHandshake));
		ASSERT_TRUE(PumpUntil([&] { return peer.m_bClosed; }, { &peer }));
		EXPECT_EQ(0u, peer.m_strReceived.find("HTTP/1.1 400")) << peer.m_strReceived;
	}
	client.Close();
	ASSERT_TRUE(PumpUntil([&] { return m_Handler.m_iClosed == m_Handler.m_iOpened; }));
	EXPECT_EQ(5, m_Handler.m_iOpened);
}

TEST_F(HttpListenerTest, BurstOfMessagesAndPingsIsAnsweredWholeAndInOrder)
{
	Start(tHttpLimits());
	CPeer peer;
	ASSERT_TRUE(peer.Connect(m_usPort));
	ASSERT_TRUE(peer.Send("GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
		"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
	ASSERT_TRUE(PumpUntil([&] { return peer.m_strReceived.find("\r\n\r\n") != std::string::npos; }, { &peer }));
	ASSERT_EQ(0u, peer.m_strReceived.find("HTTP/1.1 101"));
	peer.m_strReceived.clear();

	// Far more than one read takes: tiny messages, a ping every so often
	// and a longer message now and then, all sent at once. Every echo and
	// pong comes back as it was, in the order asked.
	std::string strSent, strExpected;
	for (int i = 0; i < 3000; i++)
	{
		std::string strPayload = "m" + std::to_string(i);
		if (i % 500 == 7)
			strPayload += std::string(300, (char)('a' + i % 26));
		strSent += Frame(2, strPayload, true);
		strExpected += Frame(2, strPayload, false);
		if (i % 10 == 3)
		{
			strSent += Frame(9, "p" + std::to_string(i), true);
			strExpected += Frame(10, "p" + std::to_string(i), false);
		}
	}
	ASSERT_TRUE(peer.Send(strSent));
	ASSERT_TRUE(PumpUntil([&] { return peer.m_strReceived.size() >= strExpected.size() || peer.m_bClosed; }, { &peer }));
	EXPECT_TRUE(peer.m_strReceived == strExpected) << peer.m_strReceived.size() << " of " << strExpected.size() << " bytes";

	// A message queued between passes goes out with the next one.
	ASSERT_NE(nullptr, m_Handler.m_pWebSocket);
	peer.m_strReceived.clear();
	ASSERT_TRUE(m_Handler.m_pWebSocket->SendMessage("late", 4));
	ASSERT_TRUE(PumpUntil([&] { return peer.m_strReceived.size() >= 6 || peer.m_bClosed; }, { &peer }));
	EXPECT_EQ(Frame(2, "late", false), peer.m_strReceived);
}

TEST_F(HttpListenerTest, WebSocketPeerThatDoesNotReadIsDropped)
{
	Start(tHttpLimits());
	CWebSocketClient client;
	client.SetPump([this] { m_pListener->Service(0); });
	ASSERT_TRUE(client.Connect(m_usPort, "test"));
	// Echoes pile up on a peer that never reads them.
	std::string strMessage(16000, 'e');
	for (int i = 0; i < 2000 && m_Handler.m_iClosed == 0; i++)
	{
		if (!client.Send(strMessage))
			break;
		m_pListener->Service(0);
	}
	ASSERT_TRUE(PumpUntil([&] { return m_Handler.m_iClosed == 1; }));
}
