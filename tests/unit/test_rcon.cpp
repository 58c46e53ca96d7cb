// The remote console and its websocket base, serviced on the test's thread:
// framing, authentication, commands and their log lines, and the limits on
// what a remote peer can make the server hold.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>
#include <sys/socket.h>
#include "Engine/TavrinHash.h"
#include "Network/Packet.h"
#include "Network/WebSocket.h"
#include "Scripting/Commands.h"
#include "RemoteConsole.h"
#include "TcpSockets.h"
#include "TestSupport.h"
#include "WebSocketClient.h"
#include "Waits.h"

using namespace Tavrin3D;
using namespace TestSupport;

namespace
{
	// The one password the fixture gives the server; tests build refused variants from it, such as
	// its first three characters or the password followed by a zero byte and more text.
	const std::string PASSWORD = "s3cret";

	// `echo` logs its parameters through the command table's logger.
	class CEchoHandler : public CCommandHandler
	{
	public:
		// Logs through whatever logger the command table holds at the moment of the call, so
		// during a remote command the line travels back to that connection instead of reaching the
		// outside logger.
		void Execute(const TChar*, const TChar* szParameters, CBaseObject*) override
		{
			// A null parameter string is logged as an empty line, so Log never receives null.
			GetHandlers()->GetLogger()->Log(LOGTYPE_INFO, szParameters ? szParameters : "");
		}
	};

	// `flood` logs one long line: what reaches the remote console is cut.
	class CFloodHandler : public CCommandHandler
	{
	public:
		void Execute(const TChar*, const TChar*, CBaseObject*) override
		{
			// LongLogLinesAreCut expects the line cut to exactly MAX_LOG_TEXT characters, so this
			// length has to stay above that limit for the test to mean anything.
			std::string strLong(10000, 'x');
			GetHandlers()->GetLogger()->Log(LOGTYPE_INFO, strLong.c_str());
		}
	};

	// Records what the command table's logger gets outside the remote console.
	class CRecordingLogger : public Logger
	{
	public:
		// Keeps every line; AuthenticatedCommandSendsItsLogLinesBack expects this to stay empty,
		// which shows the remote command's output went only to the connection.
		void Log(eLogType, const TChar* szText) override { m_Lines.push_back(szText); }
		std::vector<std::string> m_Lines;
	};

	// A level of -1 means nothing was parsed; Command stores -2 with the raw message when anything
	// arrives after the expected lines.
	struct tLogLine
	{
		int m_iLevel = -1;
		std::string m_strText;
	};

	// A packet the remote console sent: magic, id, body.
	bool ParsePacket(const std::string& strMessage, uint32_t& id, std::string& strBody)
	{
		// A packet is the four bytes U32 gives for the magic, a four-byte id, then the body, so
		// anything shorter than 8 bytes cannot hold both header fields.
		if (strMessage.size() < 8 || strMessage.compare(0, 4, U32(Packet::MAGIC)) != 0)
			return false;
		id = 0;
		// The id is read little-endian: byte i is shifted by 8*i, so bytes 2A 00 00 00 give 42.
		for (int i = 0; i < 4; i++)
			id |= (uint32_t)(uint8_t)strMessage[4 + i] << (8 * i);
		strBody = strMessage.substr(8);
		return true;
	}

	// A log packet body is one level byte, then a LEB128 text length, then the text.
	bool ParseLog(const std::string& strMessage, tLogLine& line)
	{
		uint32_t id;
		std::string strBody;
		// Two bytes is the least a log body can be: the level and at least one length byte.
		if (!ParsePacket(strMessage, id, strBody) || id != CRConServer::PACKET_LOG || strBody.size() < 2)
			return false;
		line.m_iLevel = (uint8_t)strBody[0];
		size_t pos = 1;
		uint32_t length = 0;
		// LEB128: seven bits per byte, lowest group first, high bit set while more bytes follow;
		// bytes AC 02 give 0x2C | (2 << 7) = 300.
		for (int shift = 0; pos < strBody.size(); shift += 7)
		{
			uint8_t b = (uint8_t)strBody[pos++];
			length |= (uint32_t)(b & 0x7F) << shift;
			if (!(b & 0x80))
				break;
		}
		// The length must account for exactly the rest of the body; a cut or padded packet is
		// rejected rather than read in part, and so is a length whose last byte still had its
		// continuation bit.
		if (pos + length != strBody.size())
			return false;
		line.m_strText = strBody.substr(pos);
		return true;
	}

	// The server is declared after the command table and the outside logger, so both exist when it
	// is constructed and are destroyed after it.
	struct RemoteConsole : ::testing::Test
	{
		RemoteConsole() : server(&commands)
		{
			commands.AddCommandHandler(new CEchoHandler(), "echo");
			commands.AddCommandHandler(new CFloodHandler(), "flood");
			commands.SetLogger(&outside);
			CSecurePassword password;
			password.SetPassword(PASSWORD.c_str());
			server.SetPassword(password);
		}

		void SetUp() override
		{
			// Port 0 lets the system pick a free port; GetPort then reports the one actually
			// bound, hence the nonzero check.
			ASSERT_TRUE(server.StartServer(0, "127.0.0.1"));
			ASSERT_NE(server.GetPort(), 0);
		}

		bool Open(CWebSocketClient& client, const std::string& strProtocol = std::string())
		{
			// The server only advances when this thread calls UpdateNetwork, so the client's
			// blocking connect, send and receive calls pump it while they wait.
			client.SetPump([this] { server.UpdateNetwork(); });
			if (!client.Connect(server.GetPort(), strProtocol))
				return false;
			// The handshake is complete on the client's side; let the server see it too.
			for (int i = 0; i < 5; i++)
				server.UpdateNetwork();
			return true;
		}

		// Sends the authenticate packet and returns the result byte (-1: none came).
		int Authenticate(CWebSocketClient& client, const std::string& strPassword, double timeout = 3.0)
		{
			// -1 also covers a send that failed.
			if (!client.Send(RConPacket(CRConServer::PACKET_AUTHENTICATE, WireString(strPassword))))
				return -1;
			std::string strMessage, strBody;
			uint32_t id;
			// Only an auth-result packet with exactly one body byte counts; a timeout or any other
			// message gives -1. The tests read 1 as accepted and 0 as refused.
			if (!client.Receive(strMessage, timeout) || !ParsePacket(strMessage, id, strBody) ||
				id != CRConServer::PACKET_AUTH_RESULT || strBody.size() != 1)
				return -1;
			return (uint8_t)strBody[0];
		}

		// Collects up to expected log lines, giving each up to 3 seconds and skipping messages
		// that are not log packets; after that any message within 0.2 seconds is appended with
		// level -2, so a size check catches extra output.
		std::vector<tLogLine> Command(CWebSocketClient& client, const std::string& strLine, size_t expected)
		{
			std::vector<tLogLine> lines;
			// The send result is not checked; a failed send shows up as fewer lines than expected.
			client.Send(RConPacket(CRConServer::PACKET_COMMAND, WireString(strLine)));
			std::string strMessage;
			while (lines.size() < expected && client.Receive(strMessage, 3.0))
			{
				tLogLine line;
				if (ParseLog(strMessage, line))
					lines.push_back(line);
			}
			// Nothing more follows.
			if (client.Receive(strMessage, 0.2))
				lines.push_back({ -2, strMessage });
			return lines;
		}

		CCommandHandlers commands;
		CRecordingLogger outside;
		CRConServer server;
	};
}

TEST_F(RemoteConsole, CommandBeforeAuthenticationIsRefused)
{
	CWebSocketClient client;
	ASSERT_TRUE(Open(client));
	std::vector<tLogLine> lines = Command(client, "/echo hi", 1);
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_EQ(lines[0].m_iLevel, LOGTYPE_ERROR);
	EXPECT_EQ(lines[0].m_strText, "Not authenticated");
}

TEST_F(RemoteConsole, AuthenticatedCommandSendsItsLogLinesBack)
{
	CWebSocketClient client;
	// This test opens with the "rcon" subprotocol and the others with none, so both handshakes
	// must work.
	ASSERT_TRUE(Open(client, "rcon"));
	EXPECT_EQ(Authenticate(client, PASSWORD), 1);
	std::vector<tLogLine> lines = Command(client, "/echo hello there", 1);
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_EQ(lines[0].m_iLevel, LOGTYPE_INFO);
	EXPECT_EQ(lines[0].m_strText, "hello there");
	// The logger in force before the command is back.
	EXPECT_EQ(commands.GetLogger(), &outside);
	EXPECT_TRUE(outside.m_Lines.empty());
}

TEST_F(RemoteConsole, UnknownCommandsAndPlainLinesGetTheWarnLine)
{
	CWebSocketClient client;
	ASSERT_TRUE(Open(client));
	ASSERT_EQ(Authenticate(client, PASSWORD), 1);

	struct { const char* m_szLine; const char* m_szWord; } cases[] = {
		{ "/nosuch a b", "/nosuch" },
		{ "/nosuch", "/nosuch" },
		// A line without "/" goes to `say`; with no client nothing is said.
		{ "hello world", "hello" },
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.m_szLine);
		std::vector<tLogLine> lines = Command(client, c.m_szLine, 1);
		ASSERT_EQ(lines.size(), 1u);
		EXPECT_EQ(lines[0].m_iLevel, LOGTYPE_WARN);
		// The warning quotes only the first word of the line, slash included, as each case's
		// second field shows.
		EXPECT_EQ(lines[0].m_strText, std::string("'") + c.m_szWord +
			"' is not recognized as an internal or external command, operable program or batch file.");
	}
}

TEST_F(RemoteConsole, WrongEmptyOrUnreadablePasswordsAreRefused)
{
	// Every case must be answered with a single zero byte; the last claims a 50-byte string while
	// only three bytes follow.
	struct { const char* m_szName; std::string m_strBody; } cases[] = {
		{ "wrong", WireString("nope") },
		{ "empty", WireString("") },
		{ "prefix of the password", WireString(PASSWORD.substr(0, 3)) },
		{ "password with a zero byte after it", WireString(PASSWORD + std::string(1, '\0') + "x") },
		{ "length beyond the body", LEB128(50) + "abc" },
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.m_szName);
		CWebSocketClient client;
		ASSERT_TRUE(Open(client));
		ASSERT_TRUE(client.Send(RConPacket(CRConServer::PACKET_AUTHENTICATE, c.m_strBody)));
		std::string strMessage, strBody;
		uint32_t id;
		ASSERT_TRUE(client.Receive(strMessage, 3.0));
		ASSERT_TRUE(ParsePacket(strMessage, id, strBody));
		EXPECT_EQ(id, (uint32_t)CRConServer::PACKET_AUTH_RESULT);
		EXPECT_EQ(strBody, std::string(1, '\0'));
		// A refusal must not leave the connection able to run commands.
		EXPECT_EQ(Command(client, "/echo x", 1)[0].m_strText, "Not authenticated");
	}
}

TEST_F(RemoteConsole, RepeatedRefusalsCloseTheConnection)
{
	CWebSocketClient client;
	ASSERT_TRUE(Open(client));
	// Each of the MAX_FAILED_ATTEMPTS refusals is still answered with 0 before the server closes
	// the connection.
	for (int i = 0; i < CRConServer::MAX_FAILED_ATTEMPTS; i++)
		EXPECT_EQ(Authenticate(client, "wrong"), 0);
	EXPECT_TRUE(client.WaitClosed(3.0));
}

TEST_F(RemoteConsole, WithoutPasswordNothingIsAnswered)
{
	// A default CSecurePassword sets no password: authentication gets no answer at all, so the
	// short 0.3-second timeouts return -1, and commands stay refused.
	server.SetPassword(CSecurePassword());
	CWebSocketClient client;
	ASSERT_TRUE(Open(client));
	EXPECT_EQ(Authenticate(client, "", 0.3), -1);
	EXPECT_EQ(Authenticate(client, PASSWORD, 0.3), -1);
	EXPECT_EQ(Command(client, "/echo x", 1)[0].m_strText, "Not authenticated");
}

TEST_F(RemoteConsole, ConnectionsAuthenticateApartAndGetOnlyTheirOwnLines)
{
	CWebSocketClient first, second;
	ASSERT_TRUE(Open(first));
	ASSERT_TRUE(Open(second));
	ASSERT_EQ(Authenticate(first, PASSWORD), 1);
	std::vector<tLogLine> lines = Command(first, "/echo one", 1);
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_EQ(lines[0].m_strText, "one");
	std::string strMessage;
	// Lines produced for the first connection must not reach the second one.
	EXPECT_FALSE(second.Receive(strMessage, 0.2));
	EXPECT_EQ(Command(second, "/echo two", 1)[0].m_strText, "Not authenticated");
}

TEST_F(RemoteConsole, RefusedPasswordKeepsAnEarlierAuthentication)
{
	CWebSocketClient client;
	ASSERT_TRUE(Open(client));
	ASSERT_EQ(Authenticate(client, PASSWORD), 1);
	// A wrong password afterwards is refused, and the connection stays authenticated.
	EXPECT_EQ(Authenticate(client, "wrong"), 0);
	std::vector<tLogLine> lines = Command(client, "/echo still", 1);
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_EQ(lines[0].m_iLevel, LOGTYPE_INFO);
	EXPECT_EQ(lines[0].m_strText, "still");
}

TEST_F(RemoteConsole, MalformedMessagesAreIgnored)
{
	CWebSocketClient client;
	ASSERT_TRUE(Open(client));
	ASSERT_EQ(Authenticate(client, PASSWORD), 1);
	std::string strEcho = RConPacket(CRConServer::PACKET_COMMAND, WireString("/echo x"));
	const std::string messages[] = {
		std::string(),
		std::string(1, (char)0x86),
		std::string(1, (char)0x85) + strEcho.substr(1),                    // wrong leading byte
		strEcho.substr(0, 1) + U32(0x12345678) + strEcho.substr(5),          // wrong magic
		strEcho.substr(0, 7),                                               // id cut short
		RConPacket(7, WireString("/echo x")),                               // unknown id
		RConPacket(CRConServer::PACKET_COMMAND, std::string()),             // no body
		RConPacket(CRConServer::PACKET_COMMAND, std::string("\xFF\xFF\xFF\xFF\xFF\xFF", 6)),
	};
	// All of these go out before the next command; any log line they caused would be read first by
	// Command and fail the text check below.
	for (const std::string& message : messages)
		ASSERT_TRUE(client.Send(message));
	// None of them produced an answer; the connection still works.
	std::vector<tLogLine> lines = Command(client, "/echo after", 1);
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_EQ(lines[0].m_strText, "after");
}

TEST_F(RemoteConsole, LongLogLinesAreCut)
{
	CWebSocketClient client;
	ASSERT_TRUE(Open(client));
	ASSERT_EQ(Authenticate(client, PASSWORD), 1);
	std::vector<tLogLine> lines = Command(client, "/flood", 1);
	ASSERT_EQ(lines.size(), 1u);
	// Exactly MAX_LOG_TEXT characters survive the cut, with nothing added.
	EXPECT_EQ(lines[0].m_strText, std::string(CRConServer::MAX_LOG_TEXT, 'x'));
}

TEST_F(RemoteConsole, OversizedMessageClosesTheConnection)
{
	CWebSocketClient client;
	ASSERT_TRUE(Open(client));
	// The body alone already fills MAX_MESSAGE, so together with the packet header the message is
	// over the limit and the connection must be closed.
	ASSERT_TRUE(client.Send(RConPacket(CRConServer::PACKET_COMMAND, WireString(std::string(WebConnection::MAX_MESSAGE, 'a')))));
	EXPECT_TRUE(client.WaitClosed(3.0));
}

TEST_F(RemoteConsole, PeerThatNeverReadsIsDropped)
{
	CWebSocketClient client;
	ASSERT_TRUE(Open(client));
	ASSERT_EQ(Authenticate(client, PASSWORD), 1);
	// Many commands whose answers the client never reads: the server keeps
	// at most its limit for the connection and then lets it go.
	std::string strPacket = RConPacket(CRConServer::PACKET_COMMAND, WireString("/flood"));
	// Either a failed send or an empty connection list counts as dropped; the 20000 rounds only
	// bound the loop.
	bool bDropped = false;
	for (int i = 0; i < 20000 && !bDropped; i++)
	{
		if (!client.Send(strPacket))
			bDropped = true;
		server.UpdateNetwork();
		bDropped = bDropped || server.GetConnections().empty();
	}
	// The drop may come after the last send, so pumping continues until the connection list
	// empties or the wait gives up.
	WaitUntil([&] { return bDropped; }, [&] {
		server.UpdateNetwork();
		bDropped = server.GetConnections().empty();
	});
	EXPECT_TRUE(bDropped);
}

TEST(WebConnectionBase, StopDuringPollTakesEffectAfterIt)
{
	// Stops itself when its peer goes; the context must outlive the poll.
	class CStopOnDisconnect : public WebConnection
	{
	public:
		void OnPlayerDisconnect(CWebPeer*) override
		{
			m_iDisconnects++;
			// Stopping from inside the disconnect callback must not end the server mid-poll:
			// m_bStartedInside records that it still reports started at this point.
			StopServer();
			m_bStartedInside = IsStarted();
		}
		int m_iDisconnects = 0;
		bool m_bStartedInside = false;
	};
	CStopOnDisconnect server;
	ASSERT_TRUE(server.StartServer(0, "127.0.0.1"));
	{
		CWebSocketClient client;
		client.SetPump([&] { server.UpdateNetwork(); });
		ASSERT_TRUE(client.Connect(server.GetPort()));
		for (int i = 0; i < 5; i++)
			server.UpdateNetwork();
		ASSERT_EQ(server.GetConnections().size(), 1u);
	}
	// Leaving the scope above destroyed the client and closed its connection; pumping delivers
	// that disconnect, and the deferred stop takes effect only once the poll returns.
	WaitUntil([&] { return !server.IsStarted(); }, [&] { server.UpdateNetwork(); });
	EXPECT_EQ(server.m_iDisconnects, 1);
	EXPECT_TRUE(server.m_bStartedInside);
	EXPECT_FALSE(server.IsStarted());
}

TEST(WebConnectionBase, EmptyBodyPacketReachesProcessPacket)
{
	class CRecorder : public WebConnection
	{
	public:
		void ProcessPacket(CWebPeer*, uint32 id, Stream* pStream) override
		{
			m_Ids.push_back(id);
			// Records how many body bytes are left after the header was read, so an empty body
			// shows up as 0.
			m_Lengths.push_back(pStream->GetLength() - pStream->Tell());
		}
		std::vector<uint32> m_Ids;
		std::vector<size_t> m_Lengths;
	};
	CRecorder server;
	ASSERT_TRUE(server.StartServer(0, "127.0.0.1"));
	CWebSocketClient client;
	client.SetPump([&] { server.UpdateNetwork(); });
	ASSERT_TRUE(client.Connect(server.GetPort()));
	// A packet with no body must still reach ProcessPacket, with a length of 0.
	ASSERT_TRUE(client.Send(RConPacket(42, std::string())));
	ASSERT_TRUE(client.Send(RConPacket(43, "abc")));
	WaitUntil([&] { return server.m_Ids.size() >= 2; }, [&] { server.UpdateNetwork(); });
	ASSERT_EQ(server.m_Ids, (std::vector<uint32>{ 42, 43 }));
	EXPECT_EQ(server.m_Lengths, (std::vector<size_t>{ 0, 3 }));
}

TEST(WebConnectionBase, FailedOutgoingConnectionReportsDisconnect)
{
	class CClient : public WebConnection
	{
	public:
		void OnPlayerDisconnect(CWebPeer*) override { m_iDisconnects++; }
		void OnPlayerConnect(CWebPeer*) override { m_iConnects++; }
		int m_iDisconnects = 0;
		int m_iConnects = 0;
	};
	// A port that was free a moment ago: nobody listens there.
	uint16_t port = PickFreePort(PORT_TCP);
	CClient client;
	std::string strUrl = "ws://127.0.0.1:" + std::to_string(port) + "/";
	// Whether Connect fails at once or the failure shows up later while polling, exactly one
	// disconnect and no connect must be reported.
	if (client.Connect(strUrl.c_str(), "x", nullptr))
	{
		WaitUntil([&] { return client.m_iDisconnects != 0; }, [&] {
			client.UpdateNetwork();
			// Short pauses between polls give the refused connection time to fail.
			usleep(5000);
		});
	}
	EXPECT_EQ(client.m_iDisconnects, 1);
	EXPECT_EQ(client.m_iConnects, 0);
}

TEST(WebConnectionBase, PlainHttpWithoutFileServerAnswersOnlyTheProbe)
{
	// A listening endpoint with no running resource HTTP server behind it: the
	// probe is still answered (whatever the method), nothing else is served.
	WebConnection server;
	ASSERT_TRUE(server.StartServer(0, "127.0.0.1"));
	struct tCase
	{
		std::string m_strRequest;
		std::string m_strStatusLine;
		bool m_bProbeBody;
	} cases[] = {
		{ "GET /sig HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200", true },
		{ "GET /SiG HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200", true },
		{ "POST /sig HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 200", true },
		{ "GET /resources/x HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404", false },
		{ "GET /sig/ HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404", false },
	};
	for (const tCase& test : cases)
	{
		SCOPED_TRACE(test.m_strRequest);
		int fd = ConnectTcp(server.GetPort());
		ASSERT_GE(fd, 0);
		// A 5 ms receive timeout keeps recv from blocking, so the loop goes on pumping the server;
		// a timed-out recv returns -1 and neither appends nor stops.
		timeval tv = { 0, 5000 };
		setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
		ASSERT_EQ((ssize_t)test.m_strRequest.size(), send(fd, test.m_strRequest.data(), test.m_strRequest.size(), MSG_NOSIGNAL));
		// The endpoint is serviced on this thread: pump until the answer is whole.
		std::string strResponse;
		// At most 400 rounds; n == 0 means the server closed the socket.
		for (int i = 0; i < 400; i++)
		{
			server.UpdateNetwork();
			char buffer[4096];
			ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
			if (n > 0)
				strResponse.append(buffer, (size_t)n);
			else if (n == 0)
				break;
			size_t headerEnd = strResponse.find("\r\n\r\n");
			// For the 404 cases the headers are enough; probe cases keep reading until the server
			// closes or the rounds run out, so the whole body is in.
			if (!test.m_bProbeBody && headerEnd != std::string::npos)
				break;
		}
		close(fd);
		// A compare result of 0 means the response begins with the expected status line.
		EXPECT_EQ(0u, strResponse.compare(0, test.m_strStatusLine.size(), test.m_strStatusLine)) << strResponse;
		size_t headerEnd = strResponse.find("\r\n\r\n");
		ASSERT_NE(std::string::npos, headerEnd) << strResponse;
		std::string strBody = strResponse.substr(headerEnd + 4);
		// The probe body must equal the expected text exactly, and no other path may return it
		// anywhere in its body.
		if (test.m_bProbeBody)
			EXPECT_EQ("DADU", strBody);
		else
			EXPECT_EQ(std::string::npos, strBody.find("DADU"));
	}
}

TEST_F(RemoteConsole, PacketsSentWhileThePasswordIsCheckedFollowItsAnswer)
{
	struct { const char* m_szPassword; uint8_t m_ucResult; const char* m_szLine; } cases[] = {
		{ PASSWORD.c_str(), 1, "hi" },
		{ "wrong", 0, "Not authenticated" },
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.m_szPassword);
		CWebSocketClient client;
		ASSERT_TRUE(Open(client));
		// Both go out at once: the command must not overtake the check.
		ASSERT_TRUE(client.Send(RConPacket(CRConServer::PACKET_AUTHENTICATE, WireString(c.m_szPassword))));
		ASSERT_TRUE(client.Send(RConPacket(CRConServer::PACKET_COMMAND, WireString("/echo hi"))));
		std::string strMessage, strBody;
		uint32_t id = 0;
		// The auth result must come first and the log line second: the command waits for the
		// password check instead of running before it finishes.
		ASSERT_TRUE(client.Receive(strMessage, 10.0));
		ASSERT_TRUE(ParsePacket(strMessage, id, strBody));
		EXPECT_EQ((uint32_t)CRConServer::PACKET_AUTH_RESULT, id);
		EXPECT_EQ(std::string(1, (char)c.m_ucResult), strBody);
		ASSERT_TRUE(client.Receive(strMessage, 10.0));
		tLogLine line;
		ASSERT_TRUE(ParseLog(strMessage, line));
		EXPECT_EQ(c.m_szLine, line.m_strText);
	}
}

TEST_F(RemoteConsole, ThrottledPasswordIsLoggedAndOtherAddressesAreNotHeldUp)
{
	// Wrong passwords from 127.0.0.2 until its failures reach the limit (a
	// connection is closed after three refusals, so it takes two).
	int failures = 0;
	// Each connection is closed after MAX_FAILED_ATTEMPTS refusals, so new ones are opened; the
	// inner loop also stops when the total reaches DEFAULT_LIMIT, so failures ends exactly there.
	while (failures < (int)CFailureThrottle::DEFAULT_LIMIT)
	{
		CWebSocketClient attacker;
		attacker.SetSourceAddress("127.0.0.2");
		ASSERT_TRUE(Open(attacker));
		for (int i = 0; i < CRConServer::MAX_FAILED_ATTEMPTS && failures < (int)CFailureThrottle::DEFAULT_LIMIT; i++, failures++)
			ASSERT_EQ(Authenticate(attacker, "wrong", 10.0), 0);
	}
	// Now even the right password from there is refused unchecked, and the log says why.
	CWebSocketClient throttled;
	throttled.SetSourceAddress("127.0.0.2");
	ASSERT_TRUE(Open(throttled));
	::testing::internal::CaptureStdout();
	// With the throttle in force the right password is answered with 0, and the captured stdout
	// must hold the line explaining the refusal.
	int result = Authenticate(throttled, PASSWORD, 10.0);
	std::string strLog = ::testing::internal::GetCapturedStdout();
	EXPECT_EQ(0, result);
	EXPECT_NE(std::string::npos, strLog.find("RCON: 127.0.0.2 authentication throttled [TOO MANY ATTEMPTS]")) << strLog;
	// Another address is not touched.
	CWebSocketClient operatorClient;
	ASSERT_TRUE(Open(operatorClient));
	// A connection from the default address still authenticates normally.
	EXPECT_EQ(Authenticate(operatorClient, PASSWORD, 10.0), 1);
}

TEST_F(RemoteConsole, ConnectionClosedDuringItsCheckLeavesNothing)
{
	{
		CWebSocketClient client;
		ASSERT_TRUE(Open(client));
		ASSERT_TRUE(client.Send(RConPacket(CRConServer::PACKET_AUTHENTICATE, WireString(PASSWORD))));
		// The client is destroyed at the end of this scope while its password check is still
		// pending on the server.
		WaitUntil([&] { return server.GetPasswordChecksPending() != 0; }, [&] { server.UpdateNetwork(); });
		ASSERT_EQ(1u, server.GetPasswordChecksPending());
	}
	WaitUntil([&] { return server.GetConnections().empty(); }, [&] { server.UpdateNetwork(); });
	EXPECT_TRUE(server.GetConnections().empty());
	// Closing the connection must also discard its pending check.
	EXPECT_EQ(0u, server.GetPasswordChecksPending());
	// The late answer goes nowhere; a new connection authenticates as usual.
	CWebSocketClient next;
	ASSERT_TRUE(Open(next));
	EXPECT_EQ(Authenticate(next, PASSWORD, 10.0), 1);
}

// A connection that has not logged in by its deadline is closed, whether it
// said nothing or only wrong passwords; one that logged in stays.
TEST(RemoteConsoleDeadline, ConnectionsThatDoNotLogInInTimeAreClosed)
{
	CCommandHandlers commands;
	commands.AddCommandHandler(new CEchoHandler(), "echo");
	// The second constructor argument sets the login deadline that the silent and wrong clients
	// are made to miss.
	CRConServer server(&commands, 300);
	CSecurePassword password;
	password.SetPassword(PASSWORD.c_str());
	server.SetPassword(password);
	ASSERT_TRUE(server.StartServer(0, "127.0.0.1"));
	CWebSocketClient silent, wrong, operatorClient;
	for (CWebSocketClient* pClient : { &silent, &wrong, &operatorClient })
	{
		pClient->SetPump([&] { server.UpdateNetwork(); });
		ASSERT_TRUE(pClient->Connect(server.GetPort()));
	}
	ASSERT_TRUE(wrong.Send(RConPacket(CRConServer::PACKET_AUTHENTICATE, WireString("wrong"))));
	ASSERT_TRUE(operatorClient.Send(RConPacket(CRConServer::PACKET_AUTHENTICATE, WireString(PASSWORD))));
	std::string strMessage;
	ASSERT_TRUE(operatorClient.Receive(strMessage, 10.0));
	// The whole message is checked: magic, auth-result id and the single byte 1, with nothing
	// after it.
	EXPECT_EQ(U32(Packet::MAGIC) + U32(CRConServer::PACKET_AUTH_RESULT) + std::string(1, '\1'), strMessage);
	// One client sent nothing and one sent only a wrong password; both must be closed once the
	// deadline passes.
	EXPECT_TRUE(silent.WaitClosed(10.0));
	EXPECT_TRUE(wrong.WaitClosed(10.0));
	// Well past the deadline the operator is still served.
	ASSERT_TRUE(operatorClient.Send(RConPacket(CRConServer::PACKET_COMMAND, WireString("/echo hi"))));
	tLogLine line;
	ASSERT_TRUE(operatorClient.Receive(strMessage, 10.0));
	ASSERT_TRUE(ParseLog(strMessage, line));
	EXPECT_EQ("hi", line.m_strText);
	server.StopServer();
}
