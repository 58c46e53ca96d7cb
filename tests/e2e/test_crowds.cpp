// Crowds of a few hundred loopback addresses (127.0.1.1 and on) against each
// service of the real server, as a botnet or a flood of forged sources would
// come, each beside a legitimate client on 127.0.0.1 that must still be
// served: wrong join and console passwords, idle console connections, HTTP
// heads that never end, HTTP readers that never read and LAN query floods.
// Each test prints the legitimate client's time during the attack beside its
// time without one, measured in the same run.
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>
#include <sys/socket.h>
#include "Crowd.h"
#include "Scripting/ClientFiles.h"
#include "TcpSockets.h"
#include "TestClient.h"
#include "TestSupport.h"
#include "WebSocketClient.h"
#include "WireIds.h"

using namespace TestSupport;

namespace
{
	const std::string JOIN_PASSWORD = "opensesame";
	const std::string RCON_PASSWORD = "letmein";
	// Generous waits for what must happen eventually on a loaded machine.
	const double WAIT = 60.0;
	const uint32_t MAGIC = 0x54523402;

	void PrintFigure(const char* szWhat, double baseline, double attacked)
	{
		printf("[ figure   ] %s: %.1f ms without the attack, %.1f ms during it (x%.2f)\n", szWhat, baseline * 1000.0,
			attacked * 1000.0, baseline > 0 ? attacked / baseline : 0.0);
	}

	// A server with every service on, on free ports, optionally started with
	// a lower limit of open files (the server takes a share of it for each
	// listener's connections), so that a few hundred addresses fill a port.
	class CCrowdServer
	{
	public:
		// `body` goes into server.xml; a published client file of `fileSize` bytes comes with the resource "Game".
		explicit CCrowdServer(const std::string& body, int iFileLimit = 0, size_t fileSize = 1000) : m_iFileLimit(iFileLimit)
		{
			m_strFile.resize(fileSize);
			for (size_t i = 0; i < fileSize; i++)
				m_strFile[i] = (char)((i * 131) ^ (i >> 10));
			m_Dir.WriteFile("resources/Game/meta.xml", "<meta><file src=\"file.bin\" type=\"client\"/></meta>");
			m_Dir.WriteFile("resources/Game/file.bin", m_strFile);
			m_strFilePath = "/resources/Game/" + Tavrin3D::ClientFiles::HashName("file.bin");
			m_strBody = body;
			m_strProgram = m_Dir.CopyProgram(ServerBinary());
		}

		~CCrowdServer()
		{
			if (!m_pProcess)
				return;
			m_pProcess->WriteInput("quit\n");
			tRunResult result = m_pProcess->Wait(60.0);
			EXPECT_EQ(0, result.m_iExitCode) << result.m_strStdout << result.m_strStderr;
		}

		bool Start()
		{
			// A port picked as free may be taken before the server binds it:
			// then the start is made again on other ports.
			for (int attempt = 0; attempt < 3; attempt++)
			{
				m_usPort = PickFreePort(PORT_UDP);
				m_usHttpPort = PickFreePort(PORT_TCP);
				m_usRConPort = PickFreePort(PORT_TCP);
				m_Dir.WriteFile("server.xml", "<server><logpath>.</logpath><rcon>true</rcon><rconpassword>" + RCON_PASSWORD +
					"</rconpassword><resources><resource src=\"Game\"/></resources>" + m_strBody + "</server>\n");
				std::vector<std::string> args = { "-port", std::to_string(m_usPort), "-httpport", std::to_string(m_usHttpPort),
					"-rconport", std::to_string(m_usRConPort) };
				m_pProcess.reset(new CChildProcess());
				bool bStarted;
				if (m_iFileLimit > 0)
				{
					// The shell lowers its limit and becomes the server.
					args.insert(args.begin(), { "-c", "ulimit -n " + std::to_string(m_iFileLimit) + " && exec \"$0\" \"$@\"", m_strProgram });
					bStarted = m_pProcess->Start("/bin/sh", args, m_Dir.GetPath(), STDIN_PIPE);
				}
				else
					bStarted = m_pProcess->Start(m_strProgram, args, m_Dir.GetPath(), STDIN_PIPE);
				if (!bStarted)
					return false;
				if (m_pProcess->WaitForOutput("Resources loaded", 60.0))
					return true;
				if (!Contains(m_pProcess->GetStdout(), "in use"))
					return false;
				m_pProcess->WriteInput("\n");
				m_pProcess->Wait(60.0);
			}
			return false;
		}

		// What the server printed, read up to now.
		const std::string& Output()
		{
			m_pProcess->WaitForOutput(std::string(1, '\x01'), 0.05);
			return m_pProcess->GetStdout();
		}

		CTempDir m_Dir;
		std::string m_strProgram;
		std::string m_strBody;
		std::string m_strFile;
		std::string m_strFilePath;
		int m_iFileLimit;
		std::unique_ptr<CChildProcess> m_pProcess;
		uint16_t m_usPort = 0;
		uint16_t m_usHttpPort = 0;
		uint16_t m_usRConPort = 0;
	};

	// The remote console's answer to an authenticate packet: 1, 0, or -1 when none came.
	int AuthResult(CWebSocketClient& client, double timeout)
	{
		std::string strMessage;
		if (!client.Receive(strMessage, timeout) || strMessage.size() != 9 || strMessage.compare(0, 4, U32(MAGIC)) != 0 ||
			strMessage.compare(4, 4, U32(2)) != 0)
			return -1;
		return (uint8_t)strMessage[8];
	}

	// The operator on 127.0.0.1 connects, logs in and runs a command; the
	// seconds that took, or a negative number when any step failed.
	double OperatorSession(uint16_t port)
	{
		double start = SteadySeconds();
		CWebSocketClient client;
		if (!client.Connect(port, "rcon", WAIT) || !client.Send(RConPacket(2, WireString(RCON_PASSWORD))) || AuthResult(client, WAIT) != 1)
			return -1.0;
		std::string strMessage;
		if (!client.Send(RConPacket(1, WireString("/nosuch"))) || !client.Receive(strMessage, WAIT) ||
			strMessage.find("'nosuch' is not recognized") == std::string::npos)
			return -1.0;
		return SteadySeconds() - start;
	}

	// One request from 127.0.0.1 for the path, read to its end (the request
	// asks for the connection to close); the seconds it took, or a negative
	// number when it was not answered with the content.
	double FetchSeconds(uint16_t port, const std::string& strPath, const std::string& strContent)
	{
		double start = SteadySeconds();
		int fd = ConnectTcp(port, "127.0.0.1", WAIT);
		if (fd < 0)
			return -1.0;
		std::string strData;
		if (SendAll(fd, "GET " + strPath + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"))
		{
			char buffer[65536];
			for (;;)
			{
				ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
				if (got <= 0)
					break;
				strData.append(buffer, (size_t)got);
			}
		}
		close(fd);
		double elapsed = SteadySeconds() - start;
		size_t head = strData.find("\r\n\r\n");
		if (strData.compare(0, 15, "HTTP/1.1 200 OK") != 0 || head == std::string::npos || strData.substr(head + 4) != strContent)
			return -1.0;
		return elapsed;
	}

	// Joins from 127.0.0.1 with the right password; the seconds from the
	// connect packet to the server's accept, or a negative number.
	double JoinSeconds(uint16_t port, const std::string& strName)
	{
		CTestClient player;
		if (!player.Connect(port, WAIT))
			return -1.0;
		double start = SteadySeconds();
		tPacket accept;
		if (!player.Send(PACKET_CONNECT, ConnectBody(strName, JOIN_PASSWORD)) || !player.WaitForPacket(PACKET_CONNECT_ANSWER, accept, WAIT))
			return -1.0;
		double elapsed = SteadySeconds() - start;
		player.Disconnect();
		return elapsed;
	}
}

// Wrong join passwords from 160 addresses are all waiting to be checked when
// the right one comes from 127.0.0.1: it is checked before most of them.
TEST(Crowds, RightJoinPasswordIsAdmittedDuringAFloodOfWrongOnes)
{
	const int CROWD = 160;
	CCrowdServer server("<password>" + JOIN_PASSWORD + "</password>");
	ASSERT_TRUE(server.Start());
	double baseline = JoinSeconds(server.m_usPort, "Before");
	ASSERT_GE(baseline, 0.0);

	std::vector<std::unique_ptr<CTestClient>> flood;
	for (int i = 0; i < CROWD; i++)
	{
		flood.emplace_back(new CTestClient());
		flood.back()->SetSourceAddress(CrowdAddress(i));
		ASSERT_TRUE(flood.back()->Connect(server.m_usPort, WAIT)) << i;
	}
	CTestClient player;
	ASSERT_TRUE(player.Connect(server.m_usPort, WAIT));
	for (int i = 0; i < CROWD; i++)
		ASSERT_TRUE(flood[i]->Send(PACKET_CONNECT, ConnectBody("Flood" + std::to_string(i), "guess" + std::to_string(i))));
	double start = SteadySeconds();
	ASSERT_TRUE(player.Send(PACKET_CONNECT, ConnectBody("Player", JOIN_PASSWORD)));
	tPacket accept;
	ASSERT_TRUE(player.WaitForPacket(PACKET_CONNECT_ANSWER, accept, WAIT)) << server.Output();
	double attacked = SteadySeconds() - start;
	size_t refusedBefore = CountOf(server.Output(), "revoked connection");
	EXPECT_LT(refusedBefore, (size_t)CROWD / 4);
	PrintFigure("right join password admitted", baseline, attacked);

	// The flood is refused in the end; its clients are serviced meanwhile, so
	// that none of them times out before its answer.
	double end = SteadySeconds() + WAIT;
	size_t refused = 0;
	while (refused < (size_t)CROWD && SteadySeconds() < end)
	{
		refused = 0;
		for (auto& pClient : flood)
		{
			pClient->Poll();
			refused += pClient->WasDisconnected() ? 1 : 0;
		}
		player.Poll();
		usleep(5000);
	}
	EXPECT_EQ((size_t)CROWD, refused);
}

// Wrong console passwords from 160 addresses are waiting to be checked when
// the operator logs in from 127.0.0.1: the operator is answered before most
// of the crowd is.
TEST(Crowds, OperatorLogsInDuringAFloodOfWrongConsolePasswords)
{
	const int CROWD = 160;
	CCrowdServer server("");
	ASSERT_TRUE(server.Start());
	double baseline = OperatorSession(server.m_usRConPort);
	ASSERT_GE(baseline, 0.0);

	std::vector<std::unique_ptr<CWebSocketClient>> flood;
	for (int i = 0; i < CROWD; i++)
	{
		flood.emplace_back(new CWebSocketClient());
		flood.back()->SetSourceAddress(CrowdAddress(i));
		ASSERT_TRUE(flood.back()->Connect(server.m_usRConPort, "rcon", WAIT)) << i;
	}
	for (auto& pClient : flood)
		ASSERT_TRUE(pClient->Send(RConPacket(2, WireString("guess"))));
	double attacked = OperatorSession(server.m_usRConPort);
	ASSERT_GE(attacked, 0.0) << server.Output();
	// The answers that had come by then are waiting to be read.
	std::vector<bool> answered(flood.size(), false);
	size_t answeredBefore = 0;
	for (size_t i = 0; i < flood.size(); i++)
	{
		answered[i] = AuthResult(*flood[i], 0.001) == 0;
		answeredBefore += answered[i] ? 1 : 0;
	}
	EXPECT_LT(answeredBefore, (size_t)CROWD / 4);
	PrintFigure("operator logged in and answered", baseline, attacked);

	// The crowd is refused in the end.
	size_t refused = 0;
	for (size_t i = 0; i < flood.size(); i++)
		refused += answered[i] || AuthResult(*flood[i], WAIT) == 0 ? 1 : 0;
	EXPECT_EQ((size_t)CROWD, refused);
}

// 140 addresses each hold one console connection that never logs in, more
// than the port takes under the server's limit of open files: the operator
// still gets in and is answered, and the idle connections are closed soon.
TEST(Crowds, OperatorGetsInPastIdleConsoleConnectionsThatAreClosedSoon)
{
	const int CROWD = 140;
	CCrowdServer server("", 512);
	ASSERT_TRUE(server.Start());
	double baseline = OperatorSession(server.m_usRConPort);
	ASSERT_GE(baseline, 0.0);

	std::vector<std::unique_ptr<CWebSocketClient>> idle;
	for (int i = 0; i < CROWD; i++)
	{
		std::unique_ptr<CWebSocketClient> pClient(new CWebSocketClient());
		pClient->SetSourceAddress(CrowdAddress(i));
		if (pClient->Connect(server.m_usRConPort, "rcon", 5.0))
			idle.push_back(std::move(pClient));
	}
	ASSERT_GT(idle.size(), (size_t)CROWD / 2);
	double attacked = OperatorSession(server.m_usRConPort);
	EXPECT_GE(attacked, 0.0) << server.Output();
	PrintFigure("operator logged in past idle connections", baseline, attacked);

	// None of them logs in: every one is closed within the login deadline.
	double end = SteadySeconds() + WAIT;
	size_t closed = 0;
	for (auto& pClient : idle)
		closed += pClient->WaitClosed(std::max(0.0, end - SteadySeconds())) ? 1 : 0;
	EXPECT_EQ(idle.size(), closed);
}

// 140 addresses each hold one HTTP connection whose request head never ends,
// more than the port takes under the server's limit of open files: a file is
// still served to 127.0.0.1.
TEST(Crowds, FileIsServedPastAPortFullOfUnfinishedHeads)
{
	const int CROWD = 140;
	CCrowdServer server("", 512);
	ASSERT_TRUE(server.Start());
	double baseline = FetchSeconds(server.m_usHttpPort, server.m_strFilePath, server.m_strFile);
	ASSERT_GE(baseline, 0.0);

	CHeldConnections heads;
	for (int i = 0; i < CROWD; i++)
		heads.Hold(server.m_usHttpPort, CrowdAddress(i), "GET / HTTP/1.1\r\nHost: x\r\n");
	ASSERT_GT(heads.GetCount(), (size_t)CROWD / 2);
	// Let the server take in every one of them.
	usleep(300000);
	for (int i = 0; i < 3; i++)
	{
		double attacked = FetchSeconds(server.m_usHttpPort, server.m_strFilePath, server.m_strFile);
		EXPECT_GE(attacked, 0.0) << i;
		if (i == 0)
			PrintFigure("file fetched past unfinished heads", baseline, attacked);
	}
}

// 120 addresses each ask for a 4 MiB file and never read it: the server's
// kernel send buffers hold only a little of it for each, and a download
// from 127.0.0.1 is still served whole.
TEST(Crowds, ReadersThatNeverReadHoldLittleInKernelSendBuffers)
{
	const int CROWD = 120;
	const size_t FILE_SIZE = 4 * 1024 * 1024;
	CCrowdServer server("", 0, FILE_SIZE);
	ASSERT_TRUE(server.Start());
	double baseline = FetchSeconds(server.m_usHttpPort, server.m_strFilePath, server.m_strFile);
	ASSERT_GE(baseline, 0.0);

	CHeldConnections readers;
	for (int i = 0; i < CROWD; i++)
		readers.Hold(server.m_usHttpPort, CrowdAddress(i), "GET " + server.m_strFilePath + " HTTP/1.1\r\nHost: x\r\n\r\n", 4096);
	ASSERT_EQ((size_t)CROWD, readers.GetCount());
	// The server writes until the kernel takes no more.
	tSendQueues queues;
	for (int i = 0; i < 20; i++)
	{
		usleep(100000);
		queues = ReadSendQueues(server.m_usHttpPort);
	}
	printf("[ figure   ] %zu connections hold %.1f MiB in send queues, %.0f KiB at most\n", queues.m_Connections,
		queues.m_Total / 1048576.0, queues.m_Largest / 1024.0);
	EXPECT_GE(queues.m_Connections, (size_t)CROWD);
	EXPECT_LE(queues.m_Largest, 512u * 1024u);
	double attacked = FetchSeconds(server.m_usHttpPort, server.m_strFilePath, server.m_strFile);
	EXPECT_GE(attacked, 0.0);
	PrintFigure("4 MiB download beside readers that never read", baseline, attacked);
}

namespace
{
	typedef std::vector<uint8_t> Bytes;

	Bytes LanRequest(uint8_t type, std::initializer_list<uint8_t> rest = {})
	{
		Bytes data = { 0xFF, 0xFF, 'F', 'G', 'P', 0, 1, type };
		data.insert(data.end(), rest.begin(), rest.end());
		return data;
	}

	// What a server browser asks: every information field, players with slot
	// and name, rules.
	const Bytes FULL_QUERY = LanRequest(1, { 0x0B, 0x6D, 0x03 });

	// Rules enough to make a full answer as large as answers get.
	std::string ManyRules(int count)
	{
		std::string strRules;
		for (int i = 0; i < count; i++)
			strRules += "<rule name=\"rule" + std::to_string(i) + "\" value=\"a value of some length " + std::to_string(i) + "\"/>";
		return strRules;
	}

	// A LAN browser on 127.0.0.1 asks `queries` times, one question every
	// `interval` seconds; how many answers it got, and the time of the first.
	size_t BrowserAnswers(uint16_t port, int queries, double interval, double* pFirst = nullptr)
	{
		CUdpSocket browser;
		size_t answered = 0;
		for (int i = 0; i < queries; i++)
		{
			double start = SteadySeconds();
			Bytes answer;
			if (browser.SendTo(port, FULL_QUERY) && browser.Receive(answer, interval) && answer.size() > 8 && answer[7] == 129)
			{
				if (answered++ == 0 && pFirst)
					*pFirst = SteadySeconds() - start;
			}
			double left = interval - (SteadySeconds() - start);
			if (left > 0)
				usleep((useconds_t)(left * 1e6));
		}
		return answered;
	}

	// Sends from the crowd on a thread of its own until stopped: every
	// `period` seconds each of `addresses` addresses sends the request once,
	// the whole round spread over `spread` seconds.
	class CQueryFlood
	{
	public:
		CQueryFlood(uint16_t port, int addresses, const Bytes& request, double period, double spread)
			: m_bStop(false), m_Sent(0)
		{
			m_Thread = std::thread([=] {
				CCrowdDatagrams crowd;
				while (!m_bStop)
				{
					double round = SteadySeconds();
					for (int i = 0; i < addresses && !m_bStop; i++)
					{
						if (crowd.SendFrom(CrowdAddress(i), port, request))
							m_Sent++;
						// Paced, so that the server's socket takes every one.
						double due = round + spread * (i + 1) / addresses;
						double now = SteadySeconds();
						if ((i % 50) == 49 && due > now)
							usleep((useconds_t)((due - now) * 1e6));
					}
					crowd.Drain();
					double left = period - (SteadySeconds() - round);
					while (left > 0 && !m_bStop)
					{
						usleep((useconds_t)(std::min(left, 0.01) * 1e6));
						crowd.Drain();
						left = period - (SteadySeconds() - round);
					}
				}
			});
		}
		~CQueryFlood() { Stop(); }
		void Stop()
		{
			m_bStop = true;
			if (m_Thread.joinable())
				m_Thread.join();
		}
		size_t GetSent() const { return m_Sent; }

	private:
		std::atomic<bool> m_bStop;
		std::atomic<size_t> m_Sent;
		std::thread m_Thread;
	};
}

// Floods of LAN queries: 100 addresses asking for the full answer of a server
// with 200 rules ten times a second each, far more than the answer budget;
// and 4,200 addresses sending one presence query a second each, more than
// the server remembers at once. A browser on 127.0.0.1 is still answered,
// since the budget is shared among the addresses asking.
TEST(Crowds, LanBrowserIsAnsweredDuringQueryFloods)
{
	struct
	{
		const char* m_szName;
		int m_iRules;
		int m_iAddresses;
		Bytes m_Request;
		// Seconds between one address's queries, and over which a round is spread.
		double m_Period;
		double m_Spread;
	} cases[] = {
		{ "full queries", 200, 100, FULL_QUERY, 0.1, 0.05 },
		{ "many addresses", 0, 4200, LanRequest(0), 1.0, 0.4 },
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.m_szName);
		CCrowdServer server(ManyRules(c.m_iRules));
		ASSERT_TRUE(server.Start());
		double baseline = 0.0;
		ASSERT_EQ(1u, BrowserAnswers(server.m_usPort, 1, 1.0, &baseline));

		CQueryFlood flood(server.m_usPort, c.m_iAddresses, c.m_Request, c.m_Period, c.m_Spread);
		usleep((useconds_t)(1.5e6 * c.m_Period + 0.9e6));
		double attacked = 0.0;
		size_t answered = BrowserAnswers(server.m_usPort, 5, std::max(0.6, c.m_Period), &attacked);
		flood.Stop();
		printf("[ figure   ] browser answered %zu of 5 during %zu queries (%s)\n", answered, flood.GetSent(), c.m_szName);
		EXPECT_GE(answered, 1u);
		if (answered)
			PrintFigure(("browser answered during " + std::string(c.m_szName)).c_str(), baseline, attacked);
	}
}

// The smallest question for the rules is answered with little more than
// itself times a small factor, however many rules there are: a flood of
// forged sources gets little out of the server for what it sends.
TEST(Crowds, SmallestRulesQueryIsNotAnsweredAtAHugeAmplification)
{
	CCrowdServer server(ManyRules(200));
	ASSERT_TRUE(server.Start());
	CUdpSocket browser;
	const Bytes rulesOnly = LanRequest(1, { 0x08 });
	Bytes answer;
	ASSERT_TRUE(browser.SendTo(server.m_usPort, rulesOnly));
	ASSERT_TRUE(browser.Receive(answer, 5.0));
	printf("[ figure   ] a %zu-byte rules query is answered with %zu bytes (x%.0f)\n", rulesOnly.size(), answer.size(),
		(double)answer.size() / rulesOnly.size());
	EXPECT_LE(answer.size(), 1200u);
}
