// What the real server's log says about its remote console: every login, every
// refused login and every command run through it, with the address it came
// from, and a warning at start when the console is on without a password.
#include <gtest/gtest.h>
#include <string>
#include "TestSupport.h"
#include "WebSocketClient.h"

using namespace TestSupport;

namespace
{
	const double WAIT = 60.0;

	class CConsoleServer
	{
	public:
		explicit CConsoleServer(const std::string& strPasswordElement)
		{
			m_usRConPort = PickFreePort(PORT_TCP);
			m_Dir.WriteFile("server.xml", "<server><logpath>.</logpath><rcon>true</rcon>" + strPasswordElement + "</server>\n");
			std::vector<std::string> args = ServerPortArgs(PickFreePort(PORT_UDP));
			args.push_back("-rconport");
			args.push_back(std::to_string(m_usRConPort));
			m_bStarted = m_Process.Start(ServerBinary(), args, m_Dir.GetPath(), STDIN_PIPE) &&
				m_Process.WaitForOutput("Resources loaded", WAIT);
		}
		~CConsoleServer()
		{
			m_Process.WriteInput("quit\n");
			m_Result = m_Process.Wait(WAIT);
			EXPECT_EQ(0, m_Result.m_iExitCode) << m_Result.m_strStdout;
		}

		CTempDir m_Dir;
		CChildProcess m_Process;
		tRunResult m_Result;
		uint16_t m_usRConPort = 0;
		bool m_bStarted = false;
	};

	// The answer to an authenticate packet: 1, 0, or -1 when none came.
	int Authenticate(CWebSocketClient& client, const std::string& strPassword)
	{
		std::string strMessage;
		if (!client.Send(RConPacket(2, WireString(strPassword))) || !client.Receive(strMessage, WAIT) || strMessage.size() != 9)
			return -1;
		return (uint8_t)strMessage[8];
	}
}

// A refused login, a login and two commands from 127.0.0.2: each leaves a line
// with the address, the commands with their text as one line.
TEST(RemoteConsoleAudit, LoginsRefusalsAndCommandsAreLoggedWithTheAddress)
{
	CConsoleServer server("<rconpassword>letmein</rconpassword>");
	ASSERT_TRUE(server.m_bStarted) << server.m_Process.GetStdout();
	CWebSocketClient client;
	client.SetSourceAddress("127.0.0.2");
	ASSERT_TRUE(client.Connect(server.m_usRConPort, "rcon"));
	EXPECT_EQ(0, Authenticate(client, "guess"));
	EXPECT_EQ(1, Authenticate(client, "letmein"));
	std::string strMessage;
	ASSERT_TRUE(client.Send(RConPacket(1, WireString("/nosuch one"))));
	ASSERT_TRUE(client.Receive(strMessage, WAIT));
	ASSERT_TRUE(client.Send(RConPacket(1, WireString("/nosuch\r\n<forged> [INFO]    line"))));
	ASSERT_TRUE(client.Receive(strMessage, WAIT));
	EXPECT_TRUE(server.m_Process.WaitForOutput("RCON: 127.0.0.2 command: /nosuch\\r\\n<forged> [INFO]    line", WAIT))
		<< server.m_Process.GetStdout();
	const std::string& strOutput = server.m_Process.GetStdout();
	EXPECT_TRUE(Contains(strOutput, "RCON: 127.0.0.2 login refused [WRONG PASSWORD]")) << strOutput;
	EXPECT_TRUE(Contains(strOutput, "RCON: 127.0.0.2 logged in")) << strOutput;
	EXPECT_TRUE(Contains(strOutput, "RCON: 127.0.0.2 command: /nosuch one")) << strOutput;
	EXPECT_FALSE(Contains(strOutput, "\n<forged>"));
	// The order is the order of the events.
	EXPECT_LT(strOutput.find("login refused"), strOutput.find("logged in"));
	EXPECT_LT(strOutput.find("logged in"), strOutput.find("command: /nosuch one"));
}

// The console on without a password can never be used: the start says so,
// and a login attempt is logged as refused.
TEST(RemoteConsoleAudit, ConsoleWithoutAPasswordIsWarnedOfAtStart)
{
	CConsoleServer server("");
	ASSERT_TRUE(server.m_bStarted) << server.m_Process.GetStdout();
	const std::string& strStart = server.m_Process.GetStdout();
	EXPECT_TRUE(Contains(strStart, "remote console is on without a password")) << strStart;
	EXPECT_LT(strStart.find("remote console is on without a password"), strStart.find("Resources loaded"));
	CWebSocketClient client;
	ASSERT_TRUE(client.Connect(server.m_usRConPort, "rcon"));
	ASSERT_TRUE(client.Send(RConPacket(2, WireString("anything"))));
	EXPECT_TRUE(server.m_Process.WaitForOutput("RCON: 127.0.0.1 login refused [NO PASSWORD SET]", WAIT))
		<< server.m_Process.GetStdout();

	// With a password, no warning.
	CConsoleServer withPassword("<rconpassword>letmein</rconpassword>");
	ASSERT_TRUE(withPassword.m_bStarted);
	EXPECT_FALSE(Contains(withPassword.m_Process.GetStdout(), "without a password"));
}
