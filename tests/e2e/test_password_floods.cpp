// Floods of wrong passwords against the real server, from one loopback
// address and from several: the right password from another address still
// gets in at once (game clients and the remote console alike), one address's
// correct joins are never limited, a password refused unchecked says so in the
// log, the world keeps answering while the checks run, and a peer that goes
// while its password is checked leaves nothing behind.
#include <gtest/gtest.h>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "TestClient.h"
#include "TestSupport.h"
#include "WebSocketClient.h"
#include "WireIds.h"

using namespace TestSupport;

namespace
{
	const std::string JOIN_PASSWORD = "opensesame";
	const std::string RCON_PASSWORD = "letmein";
	const uint32_t WRONG_PASSWORD = 4;
	// Generous: every check is bcrypt, and the machine may be busy.
	const double WAIT = 60.0;

	// The n-th loopback address after 127.0.0.1.
	std::string Attacker(int n)
	{
		return "127.0.0." + std::to_string(2 + n);
	}

	// A server with a join password and the remote console on.
	class CPasswordServer
	{
	public:
		CPasswordServer(const std::string& extra = std::string())
		{
			m_usPort = PickFreePort(PORT_UDP);
			m_usRConPort = PickFreePort(PORT_TCP);
			m_Dir.WriteFile("server.xml", "<server><logpath>.</logpath><httpserver>false</httpserver><password>" + JOIN_PASSWORD +
				"</password><rcon>true</rcon><rconport>" + std::to_string(m_usRConPort) + "</rconport><rconpassword>" + RCON_PASSWORD +
				"</rconpassword>" + extra + "</server>\n");
			m_bStarted = StartServerIn(m_Process, m_Dir, m_usPort);
		}

		~CPasswordServer()
		{
			m_Process.WriteInput("quit\n");
			tRunResult result = m_Process.Wait(60.0);
			EXPECT_EQ(0, result.m_iExitCode) << result.m_strStdout << result.m_strStderr;
		}

		bool WaitForOutput(const std::string& text) { return m_Process.WaitForOutput(text, WAIT); }
		// How often the text stands in what the server printed, once it stands
		// there at least `atLeast` times (or the time is up) and what the server
		// printed meanwhile has been read.
		size_t Count(const std::string& text, size_t atLeast = 0)
		{
			std::string strNever(1, '\x01');
			for (int i = 0; i < (int)(WAIT * 20) && CountOf(m_Process.GetStdout(), text) < atLeast; i++)
				m_Process.WaitForOutput(strNever, 0.05);
			m_Process.WaitForOutput(strNever, 0.2);
			return CountOf(m_Process.GetStdout(), text);
		}

		CTempDir m_Dir;
		CChildProcess m_Process;
		uint16_t m_usPort = 0;
		uint16_t m_usRConPort = 0;
		bool m_bStarted = false;
	};

	// Connects the client (from the address, when one is given) and sends its
	// connect packet with the password.
	bool AskToJoin(CTestClient& client, uint16_t port, const std::string& name, const std::string& password,
		const std::string& from = std::string())
	{
		if (!from.empty())
			client.SetSourceAddress(from);
		return client.Connect(port) && client.Send(PACKET_CONNECT, ConnectBody(name, password));
	}

	// Game clients from the attackers' addresses, each connected and then
	// sending one connect packet with a wrong password.
	class CFlood
	{
	public:
		// Makes the connections; `perAddress` clients from each of `addresses` addresses.
		bool Connect(uint16_t port, int addresses, int perAddress)
		{
			for (int a = 0; a < addresses; a++)
			{
				for (int i = 0; i < perAddress; i++)
				{
					std::unique_ptr<CTestClient> pClient(new CTestClient());
					pClient->SetSourceAddress(Attacker(a));
					if (!pClient->Connect(port))
						return false;
					m_Clients.push_back(std::move(pClient));
				}
			}
			return true;
		}

		// Every client sends its connect packet.
		bool Send()
		{
			for (size_t i = 0; i < m_Clients.size(); i++)
				if (!m_Clients[i]->Send(PACKET_CONNECT, ConnectBody("Flood" + std::to_string(i), "guess" + std::to_string(i))))
					return false;
			return true;
		}

		// True once every client was sent away with the wrong-password code.
		// Every client is serviced while the answers come: a client left alone
		// for as long as ENet's timeout (60 slow checks on a loaded machine)
		// would find its own connection timed out before it read its answer.
		bool AllRefused()
		{
			auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(WAIT);
			for (;;)
			{
				bool bAllGone = true;
				for (auto& pClient : m_Clients)
				{
					pClient->Poll();
					bAllGone = bAllGone && pClient->WasDisconnected();
				}
				if (bAllGone)
					break;
				if (std::chrono::steady_clock::now() > deadline)
					return false;
				std::this_thread::sleep_for(std::chrono::milliseconds(5));
			}
			for (auto& pClient : m_Clients)
				if (pClient->GetDisconnectData() != WRONG_PASSWORD)
					return false;
			return true;
		}

		size_t GetCount() const { return m_Clients.size(); }

	private:
		std::vector<std::unique_ptr<CTestClient>> m_Clients;
	};

	// The remote console's answer to an authenticate packet: 1, 0, or -1 when none came.
	int AuthResult(CWebSocketClient& client)
	{
		std::string strMessage;
		if (!client.Receive(strMessage, WAIT) || strMessage.size() != 9 || strMessage.compare(0, 4, U32(0x54523402)) != 0 ||
			strMessage.compare(4, 4, U32(2)) != 0)
			return -1;
		return (uint8_t)strMessage[8];
	}

	int Authenticate(CWebSocketClient& client, const std::string& strPassword)
	{
		if (!client.Send(RConPacket(2, WireString(strPassword))))
			return -1;
		return AuthResult(client);
	}
}

// Wrong passwords from one address, or from seven, are all being checked
// when the right password comes from 127.0.0.1: it is admitted without
// waiting for the flood, and the flood is refused as wrong.
TEST(PasswordFloods, RightPasswordIsAdmittedDuringAFlood)
{
	struct { int m_iAddresses; int m_iPerAddress; } cases[] = { { 1, 20 }, { 7, 3 } };
	for (const auto& c : cases)
	{
		SCOPED_TRACE(std::to_string(c.m_iAddresses) + " addresses");
		CPasswordServer server;
		ASSERT_TRUE(server.m_bStarted);
		CFlood flood;
		ASSERT_TRUE(flood.Connect(server.m_usPort, c.m_iAddresses, c.m_iPerAddress));
		CTestClient player;
		ASSERT_TRUE(player.Connect(server.m_usPort));
		ASSERT_TRUE(flood.Send());
		ASSERT_TRUE(player.Send(PACKET_CONNECT, ConnectBody("Player", JOIN_PASSWORD)));
		tPacket accept;
		EXPECT_TRUE(player.WaitForPacket(PACKET_CONNECT_ANSWER, accept, WAIT)) << server.m_Process.GetStdout();
		EXPECT_TRUE(flood.AllRefused());
	}
}

// Only failures count: one address may join with the right password as often
// as it likes, one after another and several at once.
TEST(PasswordFloods, CorrectJoinsFromOneAddressAreNeverLimited)
{
	CPasswordServer server;
	ASSERT_TRUE(server.m_bStarted);
	std::vector<std::unique_ptr<CTestClient>> players;
	for (int i = 0; i < 6; i++)
	{
		players.emplace_back(new CTestClient());
		ASSERT_TRUE(JoinAsPlayer(*players.back(), server.m_usPort, "Seq" + std::to_string(i), JOIN_PASSWORD)) << i;
	}
	for (int i = 0; i < 6; i++)
	{
		players.emplace_back(new CTestClient());
		ASSERT_TRUE(players.back()->Connect(server.m_usPort));
	}
	for (int i = 0; i < 6; i++)
		ASSERT_TRUE(players[6 + i]->Send(PACKET_CONNECT, ConnectBody("Par" + std::to_string(i), JOIN_PASSWORD)));
	for (int i = 0; i < 6; i++)
	{
		tPacket accept;
		EXPECT_TRUE(players[6 + i]->WaitForPacket(PACKET_CONNECT_ANSWER, accept, WAIT)) << i;
	}
	EXPECT_EQ(0u, server.Count("revoked connection"));
}

// An address that has failed too often gets no further check for a while:
// even its right password is refused then, and the log says it was throttled,
// not wrong. Another address is not touched by it.
TEST(PasswordFloods, ThrottledRightPasswordIsLoggedAsThrottled)
{
	CPasswordServer server;
	ASSERT_TRUE(server.m_bStarted);
	CFlood flood;
	ASSERT_TRUE(flood.Connect(server.m_usPort, 1, 8));
	ASSERT_TRUE(flood.Send());
	ASSERT_TRUE(flood.AllRefused());
	// Five were checked (the limit of failures and pending checks together),
	// the other three refused unchecked.
	EXPECT_EQ(5u, server.Count("CONNECT: 127.0.0.2 revoked connection [WRONG PASSWORD]", 5));
	EXPECT_EQ(3u, server.Count("CONNECT: 127.0.0.2 revoked connection [TOO MANY ATTEMPTS]", 3));

	CTestClient throttled;
	ASSERT_TRUE(AskToJoin(throttled, server.m_usPort, "Honest", JOIN_PASSWORD, Attacker(0)));
	uint32_t code = 0;
	ASSERT_TRUE(throttled.WaitForDisconnect(WAIT, &code));
	EXPECT_EQ(WRONG_PASSWORD, code);
	EXPECT_EQ(4u, server.Count("CONNECT: 127.0.0.2 revoked connection [TOO MANY ATTEMPTS]", 4));
	EXPECT_EQ(5u, server.Count("CONNECT: 127.0.0.2 revoked connection [WRONG PASSWORD]"));

	CTestClient player;
	EXPECT_TRUE(JoinAsPlayer(player, server.m_usPort, "Player", JOIN_PASSWORD));
}

// While sixty wrong passwords from twelve addresses are being checked, a
// joined player's chat still goes round: it is answered before the flood is.
TEST(PasswordFloods, WorldKeepsRunningDuringAFlood)
{
	CPasswordServer server;
	ASSERT_TRUE(server.m_bStarted);
	CTestClient alice;
	ASSERT_TRUE(JoinAsPlayer(alice, server.m_usPort, "Alice", JOIN_PASSWORD));
	CFlood flood;
	ASSERT_TRUE(flood.Connect(server.m_usPort, 12, 5));
	ASSERT_TRUE(flood.Send());

	const std::string strText = "still here";
	CBodyWriter chat;
	chat.WriteUInt32((uint32_t)strText.size()).WriteBytes(strText.data(), strText.size());
	ASSERT_TRUE(alice.Send(PACKET_CHAT, chat.GetData()));
	tPacket echo;
	ASSERT_TRUE(alice.WaitForPacket(PACKET_CHAT, echo, WAIT));
	CBodyReader reader(echo.m_Body);
	uint32_t length = 0, colour = 0;
	std::string strLine(64, '\0');
	ASSERT_TRUE(reader.ReadUInt32(length) && reader.ReadUInt32(colour) && length < strLine.size());
	ASSERT_TRUE(reader.ReadBytes(&strLine[0], length));
	strLine.resize(length);
	EXPECT_EQ("Alice: " + strText, strLine);

	// When the chat was logged, not every attempt of the flood had been answered.
	ASSERT_TRUE(server.WaitForOutput("Alice: " + strText));
	std::string strOutput = server.m_Process.GetStdout();
	std::string strBefore = strOutput.substr(0, strOutput.find("Alice: " + strText));
	EXPECT_LT(CountOf(strBefore, "revoked connection"), flood.GetCount());
	EXPECT_TRUE(flood.AllRefused());
}

// A peer that goes while its password is checked is never admitted: on a
// server with room for one player, the next player gets the slot.
TEST(PasswordFloods, PeerThatGoesDuringItsCheckLeavesNothing)
{
	CPasswordServer server("<maxplayers>1</maxplayers>");
	ASSERT_TRUE(server.m_bStarted);
	// Wrong passwords from ten addresses keep the checker busy, so that the
	// leaving peer's check is still to come when it goes.
	CFlood flood;
	ASSERT_TRUE(flood.Connect(server.m_usPort, 10, 1));
	ASSERT_TRUE(flood.Send());
	{
		CTestClient ghost;
		ASSERT_TRUE(AskToJoin(ghost, server.m_usPort, "Ghost", JOIN_PASSWORD));
		ghost.Disconnect();
	}
	EXPECT_TRUE(flood.AllRefused());
	CTestClient player;
	ASSERT_TRUE(AskToJoin(player, server.m_usPort, "Player", JOIN_PASSWORD));
	tPacket accept, list;
	ASSERT_TRUE(player.WaitForPacket(PACKET_CONNECT_ANSWER, accept, WAIT)) << server.m_Process.GetStdout();
	ASSERT_TRUE(player.WaitForPacket(PACKET_MACHINE_LIST, list, WAIT));
	// The machine list holds the console and the new player only.
	CBodyReader reader(list.m_Body);
	uint16_t count = 0;
	ASSERT_TRUE(reader.ReadUInt16(count));
	EXPECT_EQ(2u, count);
	EXPECT_EQ(0u, server.Count("Ghost"));
}

// The remote console: wrong passwords from seven addresses, three each, and
// the operator's right password from 127.0.0.1 is accepted at once. An
// address that failed too often is refused unchecked, with a log line.
TEST(PasswordFloods, ConsoleOperatorGetsInDuringAFlood)
{
	CPasswordServer server;
	ASSERT_TRUE(server.m_bStarted);
	std::vector<std::unique_ptr<CWebSocketClient>> flood;
	for (int a = 0; a < 7; a++)
	{
		flood.emplace_back(new CWebSocketClient());
		flood.back()->SetSourceAddress(Attacker(a));
		ASSERT_TRUE(flood.back()->Connect(server.m_usRConPort));
		for (int i = 0; i < 3; i++)
			ASSERT_TRUE(flood.back()->Send(RConPacket(2, WireString("guess" + std::to_string(i)))));
	}
	CWebSocketClient operatorClient;
	ASSERT_TRUE(operatorClient.Connect(server.m_usRConPort));
	EXPECT_EQ(1, Authenticate(operatorClient, RCON_PASSWORD));
	for (auto& pClient : flood)
	{
		for (int i = 0; i < 3; i++)
			EXPECT_EQ(0, AuthResult(*pClient));
		EXPECT_TRUE(pClient->WaitClosed(WAIT));
	}

	// An address that fails five times (three on one connection, which is
	// then closed, two on the next) gets even its right password refused
	// unchecked, with a log line that says so.
	const std::string strOther = Attacker(20);
	for (int failures : { 3, 2 })
	{
		CWebSocketClient guesser;
		guesser.SetSourceAddress(strOther);
		ASSERT_TRUE(guesser.Connect(server.m_usRConPort));
		for (int i = 0; i < failures; i++)
			ASSERT_TRUE(guesser.Send(RConPacket(2, WireString("guess"))));
		for (int i = 0; i < failures; i++)
			EXPECT_EQ(0, AuthResult(guesser));
	}
	CWebSocketClient honest;
	honest.SetSourceAddress(strOther);
	ASSERT_TRUE(honest.Connect(server.m_usRConPort));
	EXPECT_EQ(0, Authenticate(honest, RCON_PASSWORD));
	EXPECT_TRUE(server.WaitForOutput("RCON: " + strOther + " authentication throttled [TOO MANY ATTEMPTS]"));
	EXPECT_EQ(1, Authenticate(operatorClient, RCON_PASSWORD));
}
