// The remote console against the real server: a websocket client on the
// remote-console port authenticates, runs commands and gets their log lines;
// a wrong password is refused; plain HTTP on that port is answered like the
// resource HTTP server; a port already taken stops the start.
#include <gtest/gtest.h>
#include <unistd.h>
#include "Network/WebSocket.h"
#include "ReplicaView.h"
#include "TcpSockets.h"
#include "TestClient.h"
#include "TestSupport.h"
#include "Waits.h"
#include "WebSocketClient.h"

using namespace TestSupport;

namespace
{
	const uint32_t MAGIC = 0x54523402;

	struct tReply
	{
		uint32_t m_uiId = 0;
		std::string m_strBody;
	};

	bool ReadReply(CWebSocketClient& client, tReply& reply, double timeout = 10.0)
	{
		std::string strMessage;
		if (!client.Receive(strMessage, timeout) || strMessage.size() < 8 || strMessage.compare(0, 4, U32(MAGIC)) != 0)
			return false;
		reply.m_uiId = 0;
		for (int i = 0; i < 4; i++)
			reply.m_uiId |= (uint32_t)(uint8_t)strMessage[4 + i] << (8 * i);
		reply.m_strBody = strMessage.substr(8);
		return true;
	}

	// A log-line body as sent: level, then the text.
	std::string LogBody(int level, const std::string& strText)
	{
		return std::string(1, (char)level) + WireString(strText);
	}

	class CRConServerProcess
	{
	public:
		explicit CRConServerProcess(const std::string& strPassword = "letmein")
		{
			m_usRConPort = PickFreePort(PORT_TCP);
			m_Dir.WriteFile("server.xml", "<server><logpath>.</logpath><rcon>true</rcon><rconpassword>" + strPassword +
				"</rconpassword></server>\n");
		}

		bool Start()
		{
			std::vector<std::string> args = ServerPortArgs(PickFreePort(PORT_UDP));
			args.push_back("-rconport");
			args.push_back(std::to_string(m_usRConPort));
			return m_Process.Start(ServerBinary(), args, m_Dir.GetPath(), STDIN_PIPE) &&
				m_Process.WaitForOutput("Starting resources...", 60.0);
		}

		tRunResult Stop()
		{
			m_Process.WriteInput("quit\n");
			return m_Process.Wait(60.0);
		}

		CTempDir m_Dir;
		CChildProcess m_Process;
		uint16_t m_usRConPort;
	};
}

TEST(RemoteConsoleE2E, AuthenticateRunCommandsAndRefuseWrongPassword)
{
	CRConServerProcess server;
	ASSERT_TRUE(server.Start()) << server.m_Process.GetStdout() << server.m_Process.GetStderr();

	// A wrong password is refused and leaves the connection unauthenticated.
	{
		CWebSocketClient client;
		ASSERT_TRUE(client.Connect(server.m_usRConPort));
		ASSERT_TRUE(client.Send(RConPacket(2, WireString("wrong"))));
		tReply reply;
		ASSERT_TRUE(ReadReply(client, reply));
		EXPECT_EQ(reply.m_uiId, 2u);
		EXPECT_EQ(reply.m_strBody, std::string(1, '\0'));
		ASSERT_TRUE(client.Send(RConPacket(1, WireString("/start"))));
		ASSERT_TRUE(ReadReply(client, reply));
		EXPECT_EQ(reply.m_uiId, 1u);
		EXPECT_EQ(reply.m_strBody, LogBody(5, "Not authenticated"));
	}

	CWebSocketClient client;
	ASSERT_TRUE(client.Connect(server.m_usRConPort, "rcon"));
	ASSERT_TRUE(client.Send(RConPacket(2, WireString("letmein"))));
	tReply reply;
	ASSERT_TRUE(ReadReply(client, reply));
	EXPECT_EQ(reply.m_uiId, 2u);
	EXPECT_EQ(reply.m_strBody, std::string(1, '\1'));

	// A resource command reports through the remote console.
	ASSERT_TRUE(client.Send(RConPacket(1, WireString("/start nosuchres"))));
	ASSERT_TRUE(ReadReply(client, reply));
	EXPECT_EQ(reply.m_strBody, LogBody(5, "Unable to find the resource nosuchres!"));

	// An unknown command: the command layer's line, then the remote console's own.
	ASSERT_TRUE(client.Send(RConPacket(1, WireString("/nosuch 1 2"))));
	ASSERT_TRUE(ReadReply(client, reply));
	EXPECT_EQ(reply.m_strBody, LogBody(5, "'nosuch' is not recognized as an internal or external command, operable program or batch file."));
	ASSERT_TRUE(ReadReply(client, reply));
	EXPECT_EQ(reply.m_strBody, LogBody(4, "'/nosuch' is not recognized as an internal or external command, operable program or batch file."));

	// Those lines went to the remote console, not to the server's log.
	EXPECT_EQ(server.m_Process.GetStdout().find("nosuchres"), std::string::npos);

	// The remote console can stop the server.
	ASSERT_TRUE(client.Send(RConPacket(1, WireString("/quit"))));
	tRunResult result = server.m_Process.Wait(60.0);
	EXPECT_EQ(result.m_iExitCode, 0) << result.m_strStdout << result.m_strStderr;
	EXPECT_NE(result.m_strStdout.find("Server shutting down..."), std::string::npos);
}

TEST(RemoteConsoleE2E, PlainHttpIsServedLikeTheFileServer)
{
	CRConServerProcess server;
	ASSERT_TRUE(server.Start()) << server.m_Process.GetStdout();
	tRunResult fetch = RunProgram("/usr/bin/curl", { "-s", "--max-time", "10", "-w", " %{http_code}",
		"http://127.0.0.1:" + std::to_string(server.m_usRConPort) + "/SIG" }, "", 20.0);
	EXPECT_EQ(fetch.m_strStdout, "DADU 200");
	fetch = RunProgram("/usr/bin/curl", { "-s", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}",
		"http://127.0.0.1:" + std::to_string(server.m_usRConPort) + "/nothing/here" }, "", 20.0);
	EXPECT_EQ(fetch.m_strStdout, "404");
	tRunResult result = server.Stop();
	EXPECT_EQ(result.m_iExitCode, 0);
}

TEST(RemoteConsoleE2E, TakenPortStopsTheStart)
{
	CRConServerProcess server;
	// Something else holds the remote-console port.
	int iSocket = ListenTcp(server.m_usRConPort, "0.0.0.0");
	ASSERT_GE(iSocket, 0);

	std::vector<std::string> args = ServerPortArgs(PickFreePort(PORT_UDP));
	args.push_back("-rconport");
	args.push_back(std::to_string(server.m_usRConPort));
	tRunResult result = RunProgram(ServerBinary(), args, server.m_Dir.GetPath(), 60.0);
	close(iSocket);
	EXPECT_EQ(result.m_iExitCode, 1);
	EXPECT_NE(result.m_strStdout.find("Failed to start the RCon server!"), std::string::npos) << result.m_strStdout;
}

namespace
{
	// A stand-in for the server listing on 127.0.0.1, serviced by the test.
	class CLocalListing : public Tavrin3D::WebConnection
	{
	public:
		CLocalListing() : WebConnection("ws_serverlisting3") {}
		~CLocalListing() override { StopServer(); }
		void OnPlayerConnect(Tavrin3D::CWebPeer*) override { m_iConnects++; }
		void OnPlayerDisconnect(Tavrin3D::CWebPeer*) override { m_iDisconnects++; }
		void ProcessMessage(Tavrin3D::CWebPeer*, const uint8_t* pData, size_t length) override
		{
			m_Messages.push_back(std::string((const char*)pData, length));
		}
		int m_iConnects = 0;
		int m_iDisconnects = 0;
		std::vector<std::string> m_Messages;
	};
}

// With `serverbrowser` on the real server connects to the configured listing
// and announces itself; the connection ends with the server.
TEST(ServerListingE2E, AnnouncesToTheConfiguredListing)
{
	CLocalListing listing;
	ASSERT_TRUE(listing.StartServer(0, "127.0.0.1"));
	CTempDir dir;
	dir.WriteFile("server.xml", "<server><servername>Listed</servername><serverbrowser>true</serverbrowser>"
		"<serverlistingurl>127.0.0.1:" + std::to_string(listing.GetPort()) + "</serverlistingurl></server>\n");
	CChildProcess process;
	ASSERT_TRUE(process.Start(ServerBinary(), ServerPortArgs(PickFreePort(PORT_UDP)), dir.GetPath(), STDIN_PIPE));
	auto pumpListing = [&] { listing.UpdateNetwork(); usleep(5000); };
	WaitUntil([&] { return !listing.m_Messages.empty(); }, pumpListing, 30.0);
	ASSERT_EQ(listing.m_Messages.size(), 1u) << process.GetStdout();
	const std::string& strAnnouncement = listing.m_Messages[0];
	ASSERT_GE(strAnnouncement.size(), 3u);
	EXPECT_EQ(strAnnouncement.substr(0, 3), std::string("\x00\x0D\x01", 3));
	EXPECT_NE(strAnnouncement.find(WireString("Listed")), std::string::npos);

	process.WriteInput("quit\n");
	WaitUntil([&] { return listing.m_iDisconnects != 0; }, pumpListing, 30.0);
	tRunResult result = process.Wait(60.0);
	EXPECT_EQ(result.m_iExitCode, 0);
	EXPECT_EQ(listing.m_iDisconnects, 1);
	EXPECT_NE(result.m_strStdout.find("Connected to the server listing"), std::string::npos);
}

// With `serverbrowser` off nothing connects to the listing, even with its
// address configured, and a join sends nothing.
TEST(ServerListingE2E, NothingConnectsWhenListingIsOff)
{
	CLocalListing listing;
	ASSERT_TRUE(listing.StartServer(0, "127.0.0.1"));
	CTempDir dir;
	dir.WriteFile("server.xml", "<server><logpath>.</logpath><serverbrowser>false</serverbrowser>"
		"<serverlistingurl>127.0.0.1:" + std::to_string(listing.GetPort()) + "</serverlistingurl></server>\n");
	uint16_t usPort = PickFreePort(PORT_UDP);
	CChildProcess process;
	ASSERT_TRUE(process.Start(ServerBinary(), ServerPortArgs(usPort), dir.GetPath(), STDIN_PIPE));
	ASSERT_TRUE(process.WaitForOutput("Resources loaded", 60.0)) << process.GetStdout();
	CTestClient client;
	ASSERT_TRUE(JoinGame(client, usPort, "Alice")) << process.GetStdout();
	// Many main-loop passes go by (each sleeps 5 ms); the listing hears nothing.
	for (int i = 0; i < 200; i++)
	{
		listing.UpdateNetwork();
		usleep(5000);
	}
	process.WriteInput("quit\n");
	tRunResult result = process.Wait(60.0);
	EXPECT_EQ(result.m_iExitCode, 0);
	EXPECT_EQ(listing.m_iConnects, 0);
	EXPECT_TRUE(listing.m_Messages.empty());
	EXPECT_EQ(result.m_strStdout.find("Connecting to the server listing..."), std::string::npos) << result.m_strStdout;
}
