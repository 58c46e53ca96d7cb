// The resource HTTP server and the remote console's port against hostile
// peers, with the real server: one address (127.0.0.1) holds hundreds of
// half-open, idle or never-reading connections while a legitimate client from
// another address (127.0.0.2) is still served. Also: unmasked websocket frames,
// the listing handshake's path and the lines a taken port leaves.
#include <gtest/gtest.h>
#include <chrono>
#include <memory>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <sys/socket.h>
#include "Scripting/ClientFiles.h"
#include "TcpSockets.h"
#include "TestSupport.h"
#include "WebSocketClient.h"

using namespace TestSupport;

namespace
{
	const char ATTACKER[] = "127.0.0.1";
	const char VISITOR[] = "127.0.0.2";
	// The attacker's connections against either port.
	const int ATTACK_CONNECTIONS = 500;
	// What a legitimate request may take: generous for a loaded machine, well
	// below the minutes a starved server makes it wait.
	const double SERVED_WITHIN = 5.0;
	const size_t BIG_SIZE = 4 * 1024 * 1024;
	const std::string PASSWORD = "letmein";

	double Now()
	{
		return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
	}

	// Connections one address holds open without ever finishing or reading.
	class CAttack
	{
	public:
		~CAttack()
		{
			for (int fd : m_Sockets)
				close(fd);
		}
		// Opens the connections and sends each the bytes (the server may
		// refuse some at once: that is its business).
		void Hold(uint16_t port, int count, const std::string& strBytes, int iReceiveBuffer = 0)
		{
			for (int i = 0; i < count; i++)
			{
				int fd = ConnectTcp(port, ATTACKER, 0.5, iReceiveBuffer);
				if (fd < 0)
					continue;
				m_Sockets.push_back(fd);
				if (!strBytes.empty())
					send(fd, strBytes.data(), strBytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
			}
		}
		size_t GetCount() const { return m_Sockets.size(); }

	private:
		std::vector<int> m_Sockets;
	};

	struct tResponse
	{
		bool m_bServed = false;
		std::string m_strStatusLine;
		std::string m_strBody;
	};

	// One request from the address, read to the end (the request asks for
	// the connection to close) within the time.
	tResponse Fetch(uint16_t port, const std::string& strPath, const char* szFrom = VISITOR, double timeout = SERVED_WITHIN)
	{
		tResponse response;
		double end = Now() + timeout;
		int fd = ConnectTcp(port, szFrom, timeout);
		if (fd < 0)
			return response;
		std::string strData;
		if (SendAll(fd, "GET " + strPath + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"))
		{
			char buffer[65536];
			while (Now() < end)
			{
				pollfd wait = { fd, POLLIN, 0 };
				if (poll(&wait, 1, 50) != 1)
					continue;
				ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
				if (n <= 0)
				{
					response.m_bServed = n == 0;
					break;
				}
				strData.append(buffer, (size_t)n);
			}
		}
		close(fd);
		size_t head = strData.find("\r\n\r\n");
		if (head == std::string::npos)
		{
			response.m_bServed = false;
			return response;
		}
		response.m_strStatusLine = strData.substr(0, strData.find("\r\n"));
		response.m_strBody = strData.substr(head + 4);
		return response;
	}

	std::string BigContent()
	{
		std::string strContent(BIG_SIZE, '\0');
		for (size_t i = 0; i < strContent.size(); i++)
			strContent[i] = (char)((i * 131) ^ (i >> 10));
		return strContent;
	}

	// A server with the resource HTTP server, the remote console and one
	// resource publishing a large client file.
	class CWebServer
	{
	public:
		CWebServer()
		{
			m_Dir.WriteFile("resources/Game/meta.xml", "<meta><file src=\"big.bin\" type=\"client\"/></meta>");
			m_Dir.WriteFile("resources/Game/big.bin", BigContent());
			m_strBigPath = "/resources/Game/" + Tavrin3D::ClientFiles::HashName("big.bin");
			// The resources are found beside the program.
			m_strProgram = m_Dir.CopyProgram(ServerBinary());
		}

		bool Start()
		{
			// A port picked as free may be taken by another test before the
			// server binds it: then the start is made again on other ports.
			for (int attempt = 0; attempt < 3; attempt++)
			{
				m_usHttpPort = PickFreePort(PORT_TCP);
				m_usRConPort = PickFreePort(PORT_TCP);
				m_Dir.WriteFile("server.xml", "<server><logpath>.</logpath><httpport>" + std::to_string(m_usHttpPort) +
					"</httpport><rcon>true</rcon><rconpassword>" + PASSWORD + "</rconpassword>"
					"<resources><resource src=\"Game\"/></resources></server>\n");
				m_pProcess.reset(new CChildProcess());
				if (!m_pProcess->Start(m_strProgram, { "-port", std::to_string(PickFreePort(PORT_UDP)), "-rconport",
					std::to_string(m_usRConPort) }, m_Dir.GetPath(), STDIN_PIPE))
					return false;
				if (m_pProcess->WaitForOutput("Resources loaded", 60.0))
					return true;
				if (!Contains(m_pProcess->GetStdout(), "Address already in use"))
					return false;
				// The failed start waits for a key.
				m_pProcess->WriteInput("\n");
				m_pProcess->Wait(60.0);
			}
			return false;
		}

		tRunResult Stop()
		{
			m_pProcess->WriteInput("quit\n");
			return m_pProcess->Wait(60.0);
		}

		std::string GetStdout() const { return m_pProcess ? m_pProcess->GetStdout() : std::string(); }

		CTempDir m_Dir;
		std::string m_strProgram;
		std::unique_ptr<CChildProcess> m_pProcess;
		uint16_t m_usHttpPort = 0;
		uint16_t m_usRConPort = 0;
		std::string m_strBigPath;
	};

	void ExpectProbeServed(uint16_t port, const char* szWhen)
	{
		SCOPED_TRACE(szWhen);
		tResponse response = Fetch(port, "/sig");
		EXPECT_TRUE(response.m_bServed);
		EXPECT_EQ("HTTP/1.1 200 OK", response.m_strStatusLine);
		EXPECT_EQ("DADU", response.m_strBody);
	}

	// Downloads of the large file from the visitor's address, all at once.
	void ExpectParallelDownloads(const CWebServer& server, int count)
	{
		std::vector<tResponse> responses((size_t)count);
		std::vector<std::thread> threads;
		for (int i = 0; i < count; i++)
			threads.emplace_back([&, i] { responses[(size_t)i] = Fetch(server.m_usHttpPort, server.m_strBigPath, VISITOR, 60.0); });
		for (std::thread& thread : threads)
			thread.join();
		std::string strContent = BigContent();
		for (int i = 0; i < count; i++)
		{
			SCOPED_TRACE(i);
			EXPECT_TRUE(responses[(size_t)i].m_bServed);
			EXPECT_EQ("HTTP/1.1 200 OK", responses[(size_t)i].m_strStatusLine);
			EXPECT_TRUE(responses[(size_t)i].m_strBody == strContent) << responses[(size_t)i].m_strBody.size() << " bytes";
		}
	}

	// A websocket client of the remote console from the visitor's address
	// that logs in and runs a command.
	void ExpectConsoleLogin(uint16_t port)
	{
		CWebSocketClient client;
		client.SetSourceAddress(VISITOR);
		ASSERT_TRUE(client.Connect(port, "rcon", SERVED_WITHIN));
		ASSERT_TRUE(client.Send(RConPacket(2, WireString(PASSWORD))));
		std::string strMessage;
		ASSERT_TRUE(client.Receive(strMessage, SERVED_WITHIN));
		EXPECT_EQ(U32(0x54523402) + U32(2) + std::string(1, '\1'), strMessage);
		ASSERT_TRUE(client.Send(RConPacket(1, WireString("/nosuch"))));
		ASSERT_TRUE(client.Receive(strMessage, SERVED_WITHIN));
		EXPECT_NE(std::string::npos, strMessage.find("'nosuch' is not recognized"));
	}
}

TEST(HostileWeb, FileServerServesOthersWhileOneAddressHoldsHalfOpenHeads)
{
	CWebServer server;
	ASSERT_TRUE(server.Start()) << server.GetStdout();
	CAttack attack;
	attack.Hold(server.m_usHttpPort, ATTACK_CONNECTIONS, "GET /sig HTTP/1.1\r\nHost: x\r\n");
	ASSERT_GT(attack.GetCount(), 0u);
	for (int i = 0; i < 3; i++)
		ExpectProbeServed(server.m_usHttpPort, "probe during the attack");
	tResponse download = Fetch(server.m_usHttpPort, server.m_strBigPath, VISITOR, 60.0);
	EXPECT_TRUE(download.m_bServed);
	EXPECT_EQ("HTTP/1.1 200 OK", download.m_strStatusLine);
	EXPECT_TRUE(download.m_strBody == BigContent()) << download.m_strBody.size() << " bytes";
	tRunResult result = server.Stop();
	EXPECT_EQ(0, result.m_iExitCode) << result.m_strStdout;
}

TEST(HostileWeb, FileServerServesOthersWhileOneAddressHoldsNeverReadingDownloads)
{
	CWebServer server;
	ASSERT_TRUE(server.Start()) << server.GetStdout();
	CAttack attack;
	// Each asks for the large file and never reads a byte of it.
	attack.Hold(server.m_usHttpPort, ATTACK_CONNECTIONS, "GET " + server.m_strBigPath + " HTTP/1.1\r\nHost: x\r\n\r\n", 4096);
	ASSERT_GT(attack.GetCount(), 0u);
	ExpectProbeServed(server.m_usHttpPort, "probe during the attack");
	// Several players behind one address download in parallel.
	ExpectParallelDownloads(server, 8);
	tRunResult result = server.Stop();
	EXPECT_EQ(0, result.m_iExitCode) << result.m_strStdout;
}

TEST(HostileWeb, ConsolePortServesOthersWhileOneAddressHoldsIdleAndHalfOpenConnections)
{
	CWebServer server;
	ASSERT_TRUE(server.Start()) << server.GetStdout();
	CAttack attack;
	// Connections that say nothing, that never finish the handshake, and
	// websocket connections that stay idle.
	attack.Hold(server.m_usRConPort, ATTACK_CONNECTIONS / 2, "");
	attack.Hold(server.m_usRConPort, ATTACK_CONNECTIONS / 2, "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n");
	std::vector<std::unique_ptr<CWebSocketClient>> idle;
	for (int i = 0; i < 20; i++)
	{
		std::unique_ptr<CWebSocketClient> pClient(new CWebSocketClient());
		pClient->SetSourceAddress(ATTACKER);
		if (pClient->Connect(server.m_usRConPort, "rcon", 0.5))
			idle.push_back(std::move(pClient));
	}
	ExpectConsoleLogin(server.m_usRConPort);
	ExpectProbeServed(server.m_usRConPort, "probe on the console port during the attack");
	tRunResult result = server.Stop();
	EXPECT_EQ(0, result.m_iExitCode) << result.m_strStdout;
}

TEST(HostileWeb, UnmaskedFrameClosesTheConsoleConnection)
{
	CWebServer server;
	ASSERT_TRUE(server.Start()) << server.GetStdout();
	CWebSocketClient unmasked;
	ASSERT_TRUE(unmasked.Connect(server.m_usRConPort, "rcon"));
	unmasked.SetMasked(false);
	ASSERT_TRUE(unmasked.Send(RConPacket(2, WireString(PASSWORD))));
	EXPECT_TRUE(unmasked.WaitClosed(10.0));
	// The same packet masked is taken.
	ExpectConsoleLogin(server.m_usRConPort);
	tRunResult result = server.Stop();
	EXPECT_EQ(0, result.m_iExitCode) << result.m_strStdout;
}

TEST(HostileWeb, ListingHandshakeAsksForTheConfiguredPath)
{
	struct
	{
		const char* m_szPath;
		const char* m_szRequestLine;
	} cases[] = {
		{ "", "GET / HTTP/1.1" },
		{ "/announce", "GET /announce HTTP/1.1" },
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.m_szPath);
		// A stand-in listing that only reads the handshake's request line.
		uint16_t usListing = 0;
		int listener = ListenTcp(usListing);
		ASSERT_GE(listener, 0);

		CTempDir dir;
		dir.WriteFile("server.xml", "<server><logpath>.</logpath><serverbrowser>true</serverbrowser><serverlistingurl>127.0.0.1:" +
			std::to_string(usListing) + c.m_szPath + "</serverlistingurl></server>\n");
		CChildProcess process;
		ASSERT_TRUE(process.Start(ServerBinary(), ServerPortArgs(PickFreePort(PORT_UDP)), dir.GetPath(), STDIN_PIPE));
		pollfd wait = { listener, POLLIN, 0 };
		ASSERT_EQ(1, poll(&wait, 1, 60000)) << process.GetStdout();
		int fd = accept(listener, nullptr, nullptr);
		ASSERT_GE(fd, 0);
		std::string strRequest;
		char buffer[1024];
		double end = Now() + 30.0;
		while (strRequest.find("\r\n") == std::string::npos && Now() < end)
		{
			pollfd data = { fd, POLLIN, 0 };
			if (poll(&data, 1, 100) != 1)
				continue;
			ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
			if (n <= 0)
				break;
			strRequest.append(buffer, (size_t)n);
		}
		close(fd);
		close(listener);
		EXPECT_EQ(c.m_szRequestLine, strRequest.substr(0, strRequest.find("\r\n")));
		process.WriteInput("quit\n");
		tRunResult result = process.Wait(60.0);
		EXPECT_EQ(0, result.m_iExitCode);
	}
}

TEST(HostileWeb, TakenPortGivesTheServersOwnFailureLineOnly)
{
	struct
	{
		const char* m_szOption;
		const char* m_szLine;
	} cases[] = {
		{ "-httpport", "Failed to start the HTTP server!" },
		{ "-rconport", "Failed to start the RCon server!" },
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.m_szOption);
		// Something else listens on the port.
		uint16_t usTaken = 0;
		int blocker = ListenTcp(usTaken, "0.0.0.0");
		ASSERT_GE(blocker, 0);

		CTempDir dir;
		dir.WriteFile("server.xml", "<server><logpath>.</logpath><rcon>true</rcon><rconpassword>x</rconpassword></server>\n");
		std::vector<std::string> args = ServerPortArgs(PickFreePort(PORT_UDP));
		args.push_back(c.m_szOption);
		args.push_back(std::to_string(usTaken));
		tRunResult result = RunProgram(ServerBinary(), args, dir.GetPath(), 60.0, STDIN_DEVNULL);
		close(blocker);
		EXPECT_EQ(1, result.m_iExitCode);
		EXPECT_TRUE(Contains(result.m_strStdout, c.m_szLine)) << result.m_strStdout;
		// Nothing of the network library's own output reaches the console.
		for (const std::string* pOutput : { &result.m_strStdout, &result.m_strStderr })
		{
			EXPECT_FALSE(Contains(*pOutput, "E: ")) << *pOutput;
			EXPECT_FALSE(Contains(*pOutput, "ERROR on binding")) << *pOutput;
		}
	}
}
