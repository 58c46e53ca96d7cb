// The server-listing announcer of the real server against a hostile or
// broken listing service: text that would forge log lines, a flood of log
// messages, a listing that accepts the connection and never answers, and
// redirects to elsewhere or back to itself.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>
#include <poll.h>
#include <unistd.h>
#include <sys/socket.h>
#include "Crowd.h"
#include "Network/WebSocket.h"
#include "TcpSockets.h"
#include "TestSupport.h"
#include "WebSocketClient.h"

using namespace TestSupport;

namespace
{
	const double WAIT = 60.0;

	// A stand-in listing on 127.0.0.1 that takes the server's connection and
	// sends it what the test wants; serviced by the test.
	class CTalkingListing : public Tavrin3D::WebConnection
	{
	public:
		CTalkingListing() : WebConnection("ws_serverlisting3") {}
		~CTalkingListing() override { StopServer(); }
		void OnPlayerConnect(Tavrin3D::CWebPeer* pConnection) override { m_pConnection = pConnection; }
		void OnPlayerDisconnect(Tavrin3D::CWebPeer* pConnection) override
		{
			if (pConnection == m_pConnection)
				m_pConnection = nullptr;
		}
		void ProcessMessage(Tavrin3D::CWebPeer*, const uint8_t*, size_t) override {}
		// A log line (message 5) at the level.
		bool SendLog(int level, const std::string& strText)
		{
			std::string strMessage = LEB128(5) + LEB128((uint32_t)level) + WireString(strText);
			return m_pConnection && SendFrame(m_pConnection, strMessage.data(), strMessage.size());
		}
		void Pump(double seconds)
		{
			double end = SteadySeconds() + seconds;
			do
			{
				UpdateNetwork();
				usleep(2000);
			} while (SteadySeconds() < end);
		}
		Tavrin3D::CWebPeer* m_pConnection = nullptr;
	};

	class CListedServer
	{
	public:
		explicit CListedServer(const std::string& strListingUrl)
		{
			m_Dir.WriteFile("server.xml", "<server><logpath>.</logpath><serverbrowser>true</serverbrowser><serverlistingurl>" +
				strListingUrl + "</serverlistingurl></server>\n");
			m_bStarted = m_Process.Start(ServerBinary(), ServerPortArgs(PickFreePort(PORT_UDP)), m_Dir.GetPath(), STDIN_PIPE);
		}
		~CListedServer()
		{
			m_Process.WriteInput("quit\n");
			tRunResult result = m_Process.Wait(60.0);
			EXPECT_EQ(0, result.m_iExitCode) << result.m_strStdout;
		}
		const std::string& Output()
		{
			m_Process.WaitForOutput(std::string(1, '\x01'), 0.05);
			return m_Process.GetStdout();
		}

		CTempDir m_Dir;
		CChildProcess m_Process;
		bool m_bStarted = false;
	};

	// Waits for the next connection on the listening socket; -1 when none comes in time.
	int AcceptWithin(int listener, double seconds)
	{
		pollfd wait = { listener, POLLIN, 0 };
		if (poll(&wait, 1, (int)(seconds * 1000)) != 1)
			return -1;
		return accept(listener, nullptr, nullptr);
	}

	// The request head a connection sends (up to the blank line), within the time.
	std::string ReadHead(int fd, double seconds)
	{
		std::string strHead;
		double end = SteadySeconds() + seconds;
		char buffer[4096];
		while (strHead.find("\r\n\r\n") == std::string::npos && SteadySeconds() < end)
		{
			pollfd data = { fd, POLLIN, 0 };
			if (poll(&data, 1, 50) != 1)
				continue;
			ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
			if (got <= 0)
				break;
			strHead.append(buffer, (size_t)got);
		}
		return strHead;
	}
}

// A log line from the listing that holds a line break, and a flood of log
// lines: the line is logged with its control characters shown as escapes,
// and the flood only in part.
TEST(HostileListing, TextIsEscapedAndItsLinesAreLimited)
{
	CTalkingListing listing;
	ASSERT_TRUE(listing.StartServer(0, "127.0.0.1"));
	CListedServer server("127.0.0.1:" + std::to_string(listing.GetPort()));
	ASSERT_TRUE(server.m_bStarted);
	double end = SteadySeconds() + WAIT;
	while (!listing.m_pConnection && SteadySeconds() < end)
		listing.Pump(0.01);
	ASSERT_TRUE(listing.m_pConnection) << server.Output();

	ASSERT_TRUE(listing.SendLog(3, "first\r\n<01/01/2030 - 00:00:00> [INFO]    forged\x1B[2J"));
	const int FLOOD = 3000;
	for (int i = 0; i < FLOOD; i++)
	{
		ASSERT_TRUE(listing.SendLog(3, "spam " + std::to_string(i)));
		if (i % 100 == 0)
			listing.Pump(0.001);
	}
	listing.Pump(3.0);
	const std::string& strOutput = server.Output();
	EXPECT_TRUE(Contains(strOutput, "first\\r\\n<01/01/2030 - 00:00:00> [INFO]    forged\\x1B[2J")) << strOutput.substr(0, 2000);
	EXPECT_FALSE(Contains(strOutput, "\n<01/01/2030"));
	size_t logged = CountOf(strOutput, "spam ");
	printf("[ figure   ] %zu of %d log lines from the listing logged in 3 s\n", logged, FLOOD);
	EXPECT_GE(logged, 1u);
	EXPECT_LE(logged, 100u);
	// The log says that lines were left out.
	EXPECT_TRUE(Contains(strOutput, "from the server listing were not logged")) << strOutput.substr(strOutput.size() > 2000 ? strOutput.size() - 2000 : 0);
}

// A listing that takes the connection and never answers: the attempt is given
// up, with the line of a failed connection, and a new one is made after the
// retry delay; meanwhile the server idles.
TEST(HostileListing, SilentListingIsGivenUpAndTriedAgainWhileTheServerIdles)
{
	uint16_t usListing = 0;
	int listener = ListenTcp(usListing);
	ASSERT_GE(listener, 0);
	// One pass report a second.
	setenv("TAVRIN_PASS_REPORT", "1", 1);
	CListedServer server("127.0.0.1:" + std::to_string(usListing));
	unsetenv("TAVRIN_PASS_REPORT");
	ASSERT_TRUE(server.m_bStarted);

	int first = AcceptWithin(listener, WAIT);
	ASSERT_GE(first, 0) << server.Output();
	double accepted = SteadySeconds();
	int second = AcceptWithin(listener, WAIT);
	double retried = SteadySeconds() - accepted;
	EXPECT_GE(second, 0) << server.Output();
	const std::string& strOutput = server.Output();
	EXPECT_TRUE(Contains(strOutput, "Failed to connect to the server listing")) << strOutput;
	printf("[ figure   ] silent listing tried again after %.1f s\n", retried);

	// The pass reports made while the first attempt waited.
	std::vector<double> rates;
	for (const std::string& strLine : SplitLines(strOutput))
	{
		size_t at = strLine.find("Passes: ");
		unsigned long passes = 0;
		double seconds = 0;
		if (at != std::string::npos && sscanf(strLine.c_str() + at, "Passes: %lu in %lf s", &passes, &seconds) == 2 && seconds > 0)
			rates.push_back(passes / seconds);
	}
	ASSERT_GE(rates.size(), 3u) << strOutput;
	std::sort(rates.begin(), rates.end());
	double median = rates[rates.size() / 2];
	printf("[ figure   ] %.0f passes a second while the listing does not answer\n", median);
	EXPECT_LT(median, 100.0);
	if (first >= 0)
		close(first);
	if (second >= 0)
		close(second);
	close(listener);
}

// A listing that redirects the handshake: to another host the server does
// not go, and back to itself only twice in one attempt.
TEST(HostileListing, RedirectIsFollowedOnlyToTheSameHostAndOnlyTwice)
{
	struct
	{
		const char* m_szWhere;
		bool m_bSameHost;
	} cases[] = { { "another host", false }, { "the same host", true } };
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.m_szWhere);
		uint16_t usListing = 0, usElsewhere = 0;
		int listener = ListenTcp(usListing);
		int elsewhere = ListenTcp(usElsewhere, "127.0.0.2");
		ASSERT_GE(listener, 0);
		ASSERT_GE(elsewhere, 0);
		std::string strLocation = c.m_bSameHost ? "ws://127.0.0.1:" + std::to_string(usListing) + "/again"
			: "ws://127.0.0.2:" + std::to_string(usElsewhere) + "/";
		CListedServer server("127.0.0.1:" + std::to_string(usListing));
		ASSERT_TRUE(server.m_bStarted);

		// Every handshake of the first attempt gets the redirect; the next
		// attempt comes only 5 s after the first failed.
		int redirected = 0;
		std::vector<std::string> requestLines;
		double end = SteadySeconds() + WAIT;
		double firstAt = 0;
		while (SteadySeconds() < end && (firstAt == 0 || SteadySeconds() < firstAt + 3.0))
		{
			int fd = AcceptWithin(listener, 0.1);
			if (fd < 0)
				continue;
			if (firstAt == 0)
				firstAt = SteadySeconds();
			std::string strHead = ReadHead(fd, 5.0);
			requestLines.push_back(strHead.substr(0, strHead.find("\r\n")));
			SendAll(fd, "HTTP/1.1 302 Found\r\nLocation: " + strLocation + "\r\nContent-Length: 0\r\n\r\n");
			close(fd);
			redirected++;
		}
		ASSERT_GT(redirected, 0) << server.Output();
		int other = AcceptWithin(elsewhere, 0.1);
		EXPECT_LT(other, 0);
		if (other >= 0)
			close(other);
		if (c.m_bSameHost)
		{
			EXPECT_EQ(3, redirected);
			ASSERT_GE(requestLines.size(), 2u);
			EXPECT_EQ("GET /again HTTP/1.1", requestLines[1]);
		}
		else
			EXPECT_EQ(1, redirected);
		close(listener);
		close(elsewhere);
	}
}
