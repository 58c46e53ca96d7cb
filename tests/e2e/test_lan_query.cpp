// LAN queries against the real server: datagrams sent to the game port with a
// plain UDP socket are answered from the server's name, mode, players and
// rules; malformed ones are dropped while the game port keeps working.
#include <chrono>
#include <string>
#include <thread>
#include <vector>
#include <gtest/gtest.h>
#include "ReplicaView.h"
#include "TestClient.h"
#include "TestSupport.h"
#include "Waits.h"

using namespace TestSupport;

namespace
{
	typedef std::vector<uint8_t> Bytes;

	// Starts the server in the constructor, with body placed inside <server>. m_bStarted is true
	// only once resources have loaded. The destructor sends quit and expects exit code 0, so every
	// test checks the exit, even when an ASSERT returns early.
	class CRunningServer
	{
	public:
		explicit CRunningServer(const std::string& body)
		{
			m_strProgram = m_Dir.CopyProgram(ServerBinary());
			m_Dir.WriteFile("server.xml", "<server><logpath>.</logpath>" + body + "</server>\n");
			m_usPort = PickFreePort(PORT_UDP);
			// LAN queries go to this same UDP game port.
			m_bStarted = m_Process.Start(m_strProgram, ServerPortArgs(m_usPort), m_Dir.GetPath(), STDIN_PIPE)
				&& m_Process.WaitForOutput("Resources loaded", 30.0);
		}

		~CRunningServer()
		{
			m_Process.WriteInput("quit\n");
			tRunResult result = m_Process.Wait(30.0);
			EXPECT_EQ(0, result.m_iExitCode) << result.m_strStdout << result.m_strStderr;
		}

		CTempDir m_Dir;
		std::string m_strProgram;
		CChildProcess m_Process;
		uint16_t m_usPort = 0;
		bool m_bStarted = false;
	};

	// Builds the 8-byte header, whose last byte is the type, followed by any extra bytes. Answers
	// reuse the header with 128 added to the type: Request(0) gets Request(128), and Request(1)
	// gets Request(129).
	Bytes Request(uint8_t type, std::initializer_list<uint8_t> rest = {})
	{
		Bytes data = { 0xFF, 0xFF, 'F', 'G', 'P', 0, 1, type };
		data.insert(data.end(), rest.begin(), rest.end());
		return data;
	}

	// The length byte holds the length plus one, and a zero byte ends the text. For example,
	// "Zelvo" is 6, then five bytes, then 0. A length byte of 0 is rejected, and an empty text
	// (length byte 1) skips the byte read.
	bool ReadShortString(CBodyReader& reader, std::string& text)
	{
		uint8_t lengthPlusOne = 0;
		if (!reader.ReadUInt8(lengthPlusOne) || lengthPlusOne == 0)
			return false;
		text.assign(lengthPlusOne - 1u, '\0');
		uint8_t zero = 1;
		return (text.empty() || reader.ReadBytes(&text[0], text.size())) && reader.ReadUInt8(zero) && zero == 0;
	}

	struct tAnswer
	{
		uint8_t m_ucGameId = 0;
		std::string m_strProduct, m_strServerName, m_strGameMode;
		uint8_t m_ucPassword = 0, m_ucClients = 0, m_ucLimit = 0;
		std::vector<std::pair<uint8_t, std::string>> m_Players;
		std::vector<std::pair<std::string, std::string>> m_Rules;
	};

	// The full query a server browser sends: every information field, players
	// with slot and name, rules.
	const Bytes FULL_QUERY = Request(1, { 0x0B, 0x6D, 0x03 });

	// Parses the answer to FULL_QUERY.
	bool ParseFullAnswer(const Bytes& data, tAnswer& answer)
	{
		CBodyReader reader(data);
		Bytes header(8);
		uint8_t sections = 0, fields = 0, count = 0;
		if (!reader.ReadBytes(header.data(), 8) || header != Request(129))
			return false;
		// The answer must echo the section and field bytes sent in FULL_QUERY.
		if (!reader.ReadUInt8(answer.m_ucGameId) || !reader.ReadUInt8(sections) || sections != 0x0B)
			return false;
		if (!reader.ReadUInt8(fields) || fields != 0x6D)
			return false;
		if (!ReadShortString(reader, answer.m_strProduct) || !ReadShortString(reader, answer.m_strServerName)
			|| !ReadShortString(reader, answer.m_strGameMode) || !reader.ReadUInt8(answer.m_ucClients)
			|| !reader.ReadUInt8(answer.m_ucLimit))
			return false;
		if (!reader.ReadUInt8(count))
			return false;
		// The per-player field byte appears only when there is at least one player.
		if (count != 0 && (!reader.ReadUInt8(fields) || fields != 3))
			return false;
		for (uint8_t i = 0; i < count; i++)
		{
			std::pair<uint8_t, std::string> player;
			if (!reader.ReadUInt8(player.first) || !ReadShortString(reader, player.second))
				return false;
			answer.m_Players.push_back(player);
		}
		if (!reader.ReadUInt8(count))
			return false;
		for (uint8_t i = 0; i < count; i++)
		{
			std::pair<std::string, std::string> rule;
			if (!ReadShortString(reader, rule.first) || !ReadShortString(reader, rule.second))
				return false;
			answer.m_Rules.push_back(rule);
		}
		// Rejects any bytes after the last rule.
		return reader.IsAtEnd();
	}

	bool Query(CUdpSocket& socket, uint16_t port, tAnswer& answer)
	{
		Bytes data;
		// Resets the answer, so a failed query leaves no players or rules from an earlier one.
		answer = tAnswer();
		return socket.SendTo(port, FULL_QUERY) && socket.Receive(data, 3.0) && ParseFullAnswer(data, answer);
	}
}

TEST(LANQuery, AnswersNameModeAndRules)
{
	CRunningServer server("<servername>LAN Test Server</servername><gamemode>Deathmatch</gamemode>"
		"<maxplayers>20</maxplayers><rule name=\"weather\" value=\"foggy\"/>");
	ASSERT_TRUE(server.m_bStarted) << server.m_Process.GetStdout();

	CUdpSocket socket;
	ASSERT_TRUE(socket.IsOpen());
	tAnswer answer;
	ASSERT_TRUE(Query(socket, server.m_usPort, answer));
	EXPECT_EQ(1, answer.m_ucGameId);
	EXPECT_EQ("Zelvo", answer.m_strProduct);
	EXPECT_EQ("LAN Test Server", answer.m_strServerName);
	EXPECT_EQ("Deathmatch", answer.m_strGameMode);
	EXPECT_EQ(0, answer.m_ucClients);
	EXPECT_EQ(20, answer.m_ucLimit);
	EXPECT_TRUE(answer.m_Players.empty());
	ASSERT_GE(answer.m_Rules.size(), 2u);
	// "Version" always comes first, and the configured rules follow it.
	EXPECT_EQ("Version", answer.m_Rules[0].first);
	EXPECT_EQ("weather", answer.m_Rules[1].first);
	EXPECT_EQ("foggy", answer.m_Rules[1].second);

	// A presence query gets the 8-byte answer.
	Bytes data;
	ASSERT_TRUE(socket.SendTo(server.m_usPort, Request(0)));
	ASSERT_TRUE(socket.Receive(data, 3.0));
	EXPECT_EQ(Request(128), data);
}

TEST(LANQuery, PlayersShowAfterAClientJoins)
{
	CRunningServer server("<servername>Players</servername>");
	ASSERT_TRUE(server.m_bStarted) << server.m_Process.GetStdout();

	CTestClient client;
	ASSERT_TRUE(JoinGame(client, server.m_usPort, "Tommy")) << server.m_Process.GetStdout();

	CUdpSocket socket;
	tAnswer answer;
	// The snapshot follows the server within a pass; a loaded machine may take longer.
	// Five questions a second stay within what one address is answered.
	bool bAnswered = true;
	// The loop stops as soon as a query fails, so the ASSERT below reports it. Pump services the
	// client's connection between queries.
	WaitUntil([&] { return !bAnswered || answer.m_Players.size() == 1; },
		[&] { client.Pump(0.2); bAnswered = Query(socket, server.m_usPort, answer); });
	ASSERT_TRUE(bAnswered);
	ASSERT_EQ(1u, answer.m_Players.size());
	EXPECT_EQ("Tommy", answer.m_Players[0].second);
	// The first player to join takes slot 0.
	EXPECT_EQ(0, answer.m_Players[0].first);
	EXPECT_EQ(1, answer.m_ucClients);
	client.Disconnect();
}

TEST(LANQuery, MalformedDatagramsAreDroppedAndTheServerGoesOn)
{
	CRunningServer server("<servername>Robust</servername>");
	ASSERT_TRUE(server.m_bStarted) << server.m_Process.GetStdout();

	CUdpSocket socket;
	// Covers a header that is too short, wrong bytes inside the header, a full query with no or
	// too few trailing bytes, and a 1400-byte block of 0xFF.
	const std::vector<Bytes> malformed = {
		{ 0xFF, 0xFF },
		{ 0xFF, 0xFF, 'F', 'G', 'X', 0, 1, 1, 0 },
		{ 0xFF, 0xFF, 'F', 'G', 'P', 0, 2, 1, 0 },
		Request(1),
		Request(1, { 0x01 }),
		Request(1, { 0x02, 0x43 }),
		Bytes(1400, 0xFF),
	};
	for (const Bytes& data : malformed)
		ASSERT_TRUE(socket.SendTo(server.m_usPort, data));
	Bytes data;
	// One wait covers all of them, since none may be answered. If a reply does come, its size is
	// printed.
	EXPECT_FALSE(socket.Receive(data, 0.5)) << data.size();

	// An oversized but well-formed request is still answered, and games go on.
	Bytes request = FULL_QUERY;
	// Zeros padded after the query's own bytes do not stop the answer.
	request.resize(1200, 0);
	ASSERT_TRUE(socket.SendTo(server.m_usPort, request));
	ASSERT_TRUE(socket.Receive(data, 3.0));
	tAnswer answer;
	ASSERT_TRUE(ParseFullAnswer(data, answer));
	EXPECT_EQ("Robust", answer.m_strServerName);

	CTestClient client;
	// A join after the junk shows that the game port still serves clients.
	EXPECT_TRUE(JoinGame(client, server.m_usPort, "Lance"));
	client.Disconnect();
}
