// LAN query datagrams: the request parser against malformed and oversized
// datagrams, the answer layout and its limits, the answer rate limits, the
// snapshot the main loop fills from the server, and answers made while the
// snapshot is being refreshed.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>
#include <gtest/gtest.h>
#include "TestClient.h"
#include "GameServerTest.h"
#include "GamePortServices.h"
#include "LANQuery.h"
#include "ServerConfiguration.h"
#include "ServerView.h"

using namespace Tavrin3D;
using TestSupport::CBodyReader;

namespace
{
	typedef std::vector<uint8_t> Bytes;

	// Hands one datagram to the handler and keeps what the handler sends back.
	class CFakeSocket : public CNetSocket
	{
	public:
		explicit CFakeSocket(const Bytes& data) : m_Data(data) {}

		const uint8* GetData(size_t& length) override
		{
			length = m_Data.size();
			return m_Data.empty() ? nullptr : m_Data.data();
		}

		bool Send(Packet* pPacket) override
		{
			m_Sent.emplace_back(pPacket->GetData(), pPacket->GetData() + pPacket->GetLength());
			return true;
		}

		Bytes m_Data;
		std::vector<Bytes> m_Sent;
	};

	Bytes Request(uint8_t type, std::initializer_list<uint8_t> rest = {})
	{
		Bytes data = { 0xFF, 0xFF, 'F', 'G', 'P', 0, 1, type };
		data.insert(data.end(), rest.begin(), rest.end());
		return data;
	}

	Bytes Header(uint8_t type) { return Request(type); }

	// A short string as the answer carries it.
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
		uint8_t m_ucSections = 0;
		uint8_t m_ucInfoFields = 0;
		std::string m_strProduct, m_strServerName, m_strGameMode, m_strMapName;
		uint8_t m_ucPassword = 0, m_ucClients = 0, m_ucLimit = 0;
		uint8_t m_ucPlayerFields = 0;
		std::vector<std::pair<uint8_t, std::string>> m_Players;
		std::vector<std::pair<std::string, std::string>> m_Rules;
	};

	// Parses a full answer (type 129) and insists that it ends exactly where
	// its last section does.
	bool ParseAnswer(const Bytes& data, tAnswer& answer)
	{
		CBodyReader reader(data);
		Bytes header(8);
		if (!reader.ReadBytes(header.data(), 8) || header != Header(129))
			return false;
		if (!reader.ReadUInt8(answer.m_ucGameId) || !reader.ReadUInt8(answer.m_ucSections))
			return false;
		if (answer.m_ucSections & 1)
		{
			uint8_t f = 0;
			if (!reader.ReadUInt8(f))
				return false;
			answer.m_ucInfoFields = f;
			if ((f & 1) && !ReadShortString(reader, answer.m_strProduct)) return false;
			if ((f & 2) && !reader.ReadUInt8(answer.m_ucPassword)) return false;
			if ((f & 4) && !ReadShortString(reader, answer.m_strServerName)) return false;
			if ((f & 8) && !ReadShortString(reader, answer.m_strGameMode)) return false;
			if ((f & 16) && !ReadShortString(reader, answer.m_strMapName)) return false;
			if ((f & 32) && !reader.ReadUInt8(answer.m_ucClients)) return false;
			if ((f & 64) && !reader.ReadUInt8(answer.m_ucLimit)) return false;
		}
		if (answer.m_ucSections & 4)
		{
			uint8_t extra = 1;
			if (!reader.ReadUInt8(extra) || extra != 0)
				return false;
		}
		if (answer.m_ucSections & 2)
		{
			uint8_t count = 0;
			if (!reader.ReadUInt8(count))
				return false;
			if (count != 0 && !reader.ReadUInt8(answer.m_ucPlayerFields))
				return false;
			for (uint8_t i = 0; i < count; i++)
			{
				std::pair<uint8_t, std::string> player;
				if ((answer.m_ucPlayerFields & 1) && !reader.ReadUInt8(player.first)) return false;
				if ((answer.m_ucPlayerFields & 2) && !ReadShortString(reader, player.second)) return false;
				answer.m_Players.push_back(player);
			}
		}
		if (answer.m_ucSections & 8)
		{
			uint8_t count = 0;
			if (!reader.ReadUInt8(count))
				return false;
			for (uint8_t i = 0; i < count; i++)
			{
				std::pair<std::string, std::string> rule;
				if (!ReadShortString(reader, rule.first) || !ReadShortString(reader, rule.second))
					return false;
				answer.m_Rules.push_back(rule);
			}
		}
		return reader.IsAtEnd();
	}

	class LANQueryTest : public ::testing::Test
	{
	protected:
		LANQueryTest()
		{
			tQuerySnapshot& s = Snapshot();
			s.m_ucGameId = 3;
			s.m_ProductName.Set("Zelvo", 5);
			s.m_ServerName.Set("My Server", 9);
			s.m_GameMode.Set("Freeroam", 8);
			s.m_MapName.Set("Liberty", 7);
			s.m_ucClientCount = 2;
			s.m_ucPlayerLimit = 32;
			SetPlayers({ { 0, "Alice" }, { 4, "Bob" } });
			SetRules({ { "Version", "1.5.12" }, { "weather", "sunny" } });
		}

		tQuerySnapshot& Snapshot() { return m_Handler.GetSnapshot(); }

		void SetPlayers(const std::vector<std::pair<uint8_t, std::string>>& players)
		{
			tQuerySnapshot& s = Snapshot();
			s.m_uiPlayerCount = players.size();
			for (size_t i = 0; i < players.size(); i++)
			{
				s.m_Players[i].m_ucSlot = players[i].first;
				s.m_Players[i].m_Name.Set(players[i].second);
			}
		}

		void SetRules(const std::vector<std::pair<std::string, std::string>>& rules)
		{
			tQuerySnapshot& s = Snapshot();
			s.m_uiRuleCount = rules.size();
			for (size_t i = 0; i < rules.size(); i++)
			{
				s.m_Rules[i].m_Name.Set(rules[i].first);
				s.m_Rules[i].m_Value.Set(rules[i].second);
			}
		}

		// The handler's verdict and what it sent back; each call comes from a
		// new address so the rate limits stay out of the way.
		bool Send(const Bytes& data, std::vector<Bytes>& sent)
		{
			CFakeSocket socket(data);
			bool bConsumed = m_Handler.ReceiveDatagram(&socket, ++m_uiAddress, 0);
			sent = socket.m_Sent;
			return bConsumed;
		}

		// The one answer to the datagram (empty when there was none).
		Bytes Answer(const Bytes& data)
		{
			std::vector<Bytes> sent;
			EXPECT_TRUE(Send(data, sent));
			EXPECT_LE(sent.size(), 1u);
			return sent.empty() ? Bytes() : sent[0];
		}

		CFerrowGameProtocolHandler m_Handler;
		uint32_t m_uiAddress = 0;
	};

	struct tMalformed
	{
		const char* m_szName;
		Bytes m_Data;
		bool m_bConsumed;   // whether the handler takes it from the transport
	};
}

TEST_F(LANQueryTest, MalformedDatagramsGetNoAnswer)
{
	const tMalformed cases[] = {
		{ "empty", {}, false },
		{ "one FF byte", { 0xFF }, false },
		{ "not FF FF", { 0xFF, 0xFE, 'F', 'G', 'P', 0, 1, 0 }, false },
		{ "game packet magic", { 0x02, 0x34, 0x52, 0x54, 1, 0, 0, 0 }, false },
		{ "header only", { 0xFF, 0xFF }, true },
		{ "magic cut short", { 0xFF, 0xFF, 'F', 'G' }, true },
		{ "wrong magic", { 0xFF, 0xFF, 'F', 'G', 'X', 0, 1, 0 }, true },
		{ "magic without its zero", { 0xFF, 0xFF, 'F', 'G', 'P', 'X', 1, 0 }, true },
		{ "no version", { 0xFF, 0xFF, 'F', 'G', 'P', 0 }, true },
		{ "version 0", { 0xFF, 0xFF, 'F', 'G', 'P', 0, 0, 0 }, true },
		{ "version 2", { 0xFF, 0xFF, 'F', 'G', 'P', 0, 2, 1, 0 }, true },
		{ "no type", { 0xFF, 0xFF, 'F', 'G', 'P', 0, 1 }, true },
		{ "query without sections", Request(1), true },
		{ "information without its fields byte", Request(1, { 0x01 }), true },
		{ "extra without its byte", Request(1, { 0x04 }), true },
		{ "information and extra, extra missing", Request(1, { 0x05, 0x7F }), true },
		{ "players without their fields byte", Request(1, { 0x02 }), true },
		{ "player fields bit 6 without the byte after", Request(1, { 0x02, 0x43 }), true },
		{ "everything, last byte missing", Request(1, { 0x0F, 0x7F, 0x00, 0x43 }), true },
		{ "garbage after FF FF", { 0xFF, 0xFF, 0x13, 0x37, 0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01 }, true },
	};
	for (const tMalformed& c : cases)
	{
		SCOPED_TRACE(c.m_szName);
		std::vector<Bytes> sent;
		EXPECT_EQ(c.m_bConsumed, Send(c.m_Data, sent));
		EXPECT_TRUE(sent.empty());
	}
}

TEST_F(LANQueryTest, PresenceQueriesGetTheEightByteAnswer)
{
	for (uint8_t type : { 0, 2, 128, 129, 255 })
	{
		SCOPED_TRACE((int)type);
		EXPECT_EQ(Header(128), Answer(Request(type)));
		// Bytes after a presence query change nothing.
		EXPECT_EQ(Header(128), Answer(Request(type, { 0x0F, 0x7F, 0x00, 0x03 })));
	}
}

TEST_F(LANQueryTest, QueryWithoutSectionsIsTenBytes)
{
	Bytes expected = Header(129);
	expected.push_back(3);
	expected.push_back(0);
	EXPECT_EQ(expected, Answer(Request(1, { 0x00 })));
	// Sections above bit 3 are not echoed.
	EXPECT_EQ(expected, Answer(Request(1, { 0xF0 })));
}

TEST_F(LANQueryTest, FullQueryCarriesEverySection)
{
	Bytes data = Answer(Request(1, { 0x0F, 0xFF, 0x00, 0x43, 0x99 }));
	tAnswer answer;
	ASSERT_TRUE(ParseAnswer(data, answer));
	EXPECT_EQ(3, answer.m_ucGameId);
	EXPECT_EQ(0x0F, answer.m_ucSections);
	EXPECT_EQ(0x7F, answer.m_ucInfoFields);
	EXPECT_EQ("Zelvo", answer.m_strProduct);
	EXPECT_EQ(4, answer.m_ucPassword);
	EXPECT_EQ("My Server", answer.m_strServerName);
	EXPECT_EQ("Freeroam", answer.m_strGameMode);
	EXPECT_EQ("Liberty", answer.m_strMapName);
	EXPECT_EQ(2, answer.m_ucClients);
	EXPECT_EQ(32, answer.m_ucLimit);
	EXPECT_EQ(3, answer.m_ucPlayerFields);
	std::vector<std::pair<uint8_t, std::string>> players = { { 0, "Alice" }, { 4, "Bob" } };
	EXPECT_EQ(players, answer.m_Players);
	std::vector<std::pair<std::string, std::string>> rules = { { "Version", "1.5.12" }, { "weather", "sunny" } };
	EXPECT_EQ(rules, answer.m_Rules);

	// The short string layout, byte for byte: length + 1, text, zero.
	Bytes name = Answer(Request(1, { 0x01, 0x04 }));
	Bytes expected = Header(129);
	for (uint8_t b : { 3, 1, 4, 10 })
		expected.push_back(b);
	expected.insert(expected.end(), { 'M', 'y', ' ', 'S', 'e', 'r', 'v', 'e', 'r', 0 });
	EXPECT_EQ(expected, name);
}

TEST_F(LANQueryTest, SelectedFieldsOnly)
{
	tAnswer answer;
	ASSERT_TRUE(ParseAnswer(Answer(Request(1, { 0x03, 0x22, 0x02 })), answer));
	EXPECT_EQ(0x22, answer.m_ucInfoFields);
	EXPECT_EQ(4, answer.m_ucPassword);
	EXPECT_EQ(2, answer.m_ucClients);
	EXPECT_TRUE(answer.m_strServerName.empty());
	ASSERT_EQ(2u, answer.m_Players.size());
	EXPECT_EQ(2, answer.m_ucPlayerFields);
	EXPECT_EQ("Bob", answer.m_Players[1].second);
	EXPECT_EQ(0, answer.m_Players[1].first);

	// No players: the count alone, without the fields byte.
	SetPlayers({});
	Bytes data = Answer(Request(1, { 0x02, 0x03 }));
	Bytes expected = Header(129);
	for (uint8_t b : { 3, 2, 0 })
		expected.push_back(b);
	EXPECT_EQ(expected, data);
}

TEST_F(LANQueryTest, PasswordFieldAnswersFiveWithAPassword)
{
	Snapshot().m_ucPasswordSet = 1;
	tAnswer answer;
	ASSERT_TRUE(ParseAnswer(Answer(Request(1, { 0x01, 0x02 })), answer));
	EXPECT_EQ(5, answer.m_ucPassword);
}

TEST_F(LANQueryTest, LongTextsAndManyEntriesAreCut)
{
	// A name of 300 characters is kept as 255 in the snapshot and answered as 254.
	SetPlayers({ { 7, std::string(300, 'n') } });
	EXPECT_EQ(255u, Snapshot().m_Players[0].m_Name.m_usLength);
	Bytes data = Answer(Request(1, { 0x02, 0x03 }));
	ASSERT_EQ(8u + 2 + 1 + 1 + 1 + 1 + 254 + 1, data.size());
	EXPECT_EQ(255, data[13]);
	tAnswer answer;
	ASSERT_TRUE(ParseAnswer(data, answer));
	EXPECT_EQ(std::string(254, 'n'), answer.m_Players[0].second);

	// 256 rules in the snapshot, at most 255 in an answer.
	std::vector<std::pair<std::string, std::string>> rules;
	for (int i = 0; i < tQuerySnapshot::MAX_RULES; i++)
		rules.push_back({ "r" + std::to_string(i), "v" });
	SetRules(rules);
	answer = tAnswer();
	// (A request padded to 1 KiB may have the largest answer.)
	Bytes padded = Request(1, { 0x08 });
	padded.resize(1024, 0);
	ASSERT_TRUE(ParseAnswer(Answer(padded), answer));
	ASSERT_EQ(255u, answer.m_Rules.size());
	EXPECT_EQ("r254", answer.m_Rules.back().first);

	// A cut never splits a UTF-8 sequence: "é" is two bytes and would straddle the 63rd.
	std::string text = std::string(62, 'a') + "\xC3\xA9";
	Snapshot().m_ServerName.Set(text);
	EXPECT_EQ(62u, Snapshot().m_ServerName.m_usLength);
}

TEST_F(LANQueryTest, AnswersStayWithinTheSizeLimit)
{
	// 255 players and 255 rules of the longest texts would make an answer of
	// almost 200 KB, more than one datagram can carry.
	std::vector<std::pair<uint8_t, std::string>> players;
	for (int i = 0; i < 255; i++)
		players.push_back({ (uint8_t)i, std::string(255, 'p') });
	SetPlayers(players);
	std::vector<std::pair<std::string, std::string>> rules;
	for (int i = 0; i < 255; i++)
		rules.push_back({ std::string(255, 'k'), std::string(255, 'v') });
	SetRules(rules);

	for (uint8_t sections : { 0x02, 0x08, 0x0F })
	{
		SCOPED_TRACE((int)sections);
		Bytes request = Request(1, { sections });
		if (sections & 1)
			request.push_back(0x7F);
		if (sections & 4)
			request.push_back(0);
		if (sections & 2)
			request.push_back(0x03);
		// Padded: the largest answer is asked for.
		request.resize(1024, 0);
		Bytes data = Answer(request);
		EXPECT_LE(data.size(), (size_t)CFGPResponse::MAX_SIZE);
		// Whole entries only: the counts match what follows.
		tAnswer answer;
		ASSERT_TRUE(ParseAnswer(data, answer));
		EXPECT_GT(answer.m_Players.size() + answer.m_Rules.size(), 10u);
		// Nothing fitting was left out.
		EXPECT_GT(data.size() + 2 * 257, (size_t)CFGPResponse::MAX_SIZE);
	}
}

TEST_F(LANQueryTest, OversizedDatagramsAreReadOnlyAsFarAsTheRequest)
{
	Bytes request = Request(1, { 0x01, 0x04 });
	request.resize(4096, 0xAB);
	tAnswer answer;
	ASSERT_TRUE(ParseAnswer(Answer(request), answer));
	EXPECT_EQ("My Server", answer.m_strServerName);
}

TEST(LANQueryLimiter, AnswersPerAddressAndBytesInAllPerWindow)
{
	CLANQueryLimiter limiter(1);
	for (int i = 0; i < CLANQueryLimiter::ANSWERS_PER_ADDRESS; i++)
		EXPECT_TRUE(limiter.Allow(1, 100, 1000 + i));
	EXPECT_FALSE(limiter.Allow(1, 100, 1500));
	// Another address has its own count.
	EXPECT_TRUE(limiter.Allow(2, 100, 1500));
	// A new window starts afresh.
	EXPECT_TRUE(limiter.Allow(1, 100, 1000 + CLANQueryLimiter::WINDOW_MS));

	// The byte budget is shared by every address: however many ask at once,
	// the answers together stay within it.
	CLANQueryLimiter bytes(1);
	size_t sent = 0;
	const size_t size = 1000;
	for (uint32_t address = 1; address <= 1000; address++)
		sent += bytes.Allow(address, size, 5000) ? size : 0;
	EXPECT_LE(sent, (size_t)CLANQueryLimiter::BYTES_IN_ALL);
	EXPECT_GT(sent + size, (size_t)CLANQueryLimiter::BYTES_IN_ALL);
	// The budget is counted in bytes: a small answer may still use what is left.
	EXPECT_TRUE(bytes.Allow(5000, 8, 5000));
}

// A hundred addresses ask for far more than the budget, window after window;
// an address that asks now and then is answered every time, and all answers
// together stay within the budget's rate.
TEST(LANQueryLimiter, AGroupOfAddressesCannotTakeTheWholeBudget)
{
	CLANQueryLimiter limiter(7);
	const size_t size = CFGPResponse::SMALL_SIZE;
	const int WINDOWS = 20;
	uint64_t sent = 0;
	size_t asked = 0, answered = 0;
	for (int window = 0; window < WINDOWS; window++)
	{
		for (int step = 0; step < 10; step++)
		{
			uint64_t now = 100000 + (uint64_t)window * CLANQueryLimiter::WINDOW_MS + (uint64_t)step * 100;
			for (uint32_t address = 1; address <= 100; address++)
				sent += limiter.Allow(address, size, now) ? size : 0;
			if (window >= 2 && step == 5)
			{
				asked++;
				bool bAnswered = limiter.Allow(0xC0A80001, size, now + 1);
				answered += bAnswered ? 1 : 0;
				sent += bAnswered ? size : 0;
			}
		}
	}
	EXPECT_EQ(asked, answered);
	EXPECT_LE(sent, (uint64_t)CLANQueryLimiter::BYTES_IN_ALL * (WINDOWS + 1));
	// Their share shrank to what a hundred and one share.
	EXPECT_LE(limiter.GetShare(100000 + WINDOWS * CLANQueryLimiter::WINDOW_MS), (size_t)CLANQueryLimiter::BYTES_IN_ALL / 100);
}

// Addresses that ask for little leave the rest to those that ask for more.
TEST(LANQueryLimiter, WhatSomeDoNotTakeIsLeftToOthers)
{
	CLANQueryLimiter limiter(3);
	for (int window = 0; window < 3; window++)
	{
		uint64_t now = (uint64_t)window * CLANQueryLimiter::WINDOW_MS;
		for (uint32_t address = 1; address <= 1000; address++)
			limiter.Allow(address, 8, now);
		limiter.Allow(5000, CFGPResponse::MAX_SIZE, now);
	}
	// A thousand addresses asked for 8 KB in all: the others may take nearly everything.
	EXPECT_GE(limiter.GetShare(3 * CLANQueryLimiter::WINDOW_MS), (size_t)CLANQueryLimiter::BYTES_IN_ALL / 3);
}

// More addresses than the table holds, each asking once a window: the table
// never runs out, and an address new to it is still answered.
TEST(LANQueryLimiter, ManyAddressesDoNotLockOthersOut)
{
	CLANQueryLimiter limiter(11);
	const uint32_t CROWD = 3 * CLANQueryLimiter::TABLE_SIZE;
	for (int window = 0; window < 3; window++)
	{
		uint64_t now = (uint64_t)window * CLANQueryLimiter::WINDOW_MS;
		for (uint32_t address = 1; address <= CROWD; address++)
			limiter.Allow(0x0A000000 + address, 2, now);
		EXPECT_TRUE(limiter.Allow(0xC0A80001 + (uint32_t)window, 300, now + 500)) << window;
	}
}

// An answer is at most a few times its request, or one datagram's worth, so
// that a forged sender gets little out of the server for what it sends; a
// padded request gets up to the largest answer.
TEST_F(LANQueryTest, AnswersAreBoundedByTheirRequestsSize)
{
	EXPECT_EQ((size_t)CFGPResponse::SMALL_SIZE, CFGPResponse::GetLimit(9));
	EXPECT_EQ((size_t)CFGPResponse::SMALL_SIZE, CFGPResponse::GetLimit(CFGPResponse::SMALL_SIZE / CFGPResponse::AMPLIFICATION));
	EXPECT_EQ((size_t)CFGPResponse::MAX_SIZE, CFGPResponse::GetLimit(4096));
	std::vector<std::pair<std::string, std::string>> rules;
	for (int i = 0; i < 200; i++)
		rules.push_back({ "rule" + std::to_string(i), "a value of some length" });
	SetRules(rules);
	Bytes request = Request(1, { 0x08 });
	Bytes small = Answer(request);
	EXPECT_LE(small.size(), (size_t)CFGPResponse::SMALL_SIZE);
	tAnswer answer;
	ASSERT_TRUE(ParseAnswer(small, answer));
	EXPECT_GT(answer.m_Rules.size(), 10u);
	EXPECT_LT(answer.m_Rules.size(), 200u);
	request.resize(1024, 0);
	Bytes large = Answer(request);
	answer = tAnswer();
	ASSERT_TRUE(ParseAnswer(large, answer));
	EXPECT_GT(large.size(), (size_t)CFGPResponse::SMALL_SIZE);
	EXPECT_EQ(Snapshot().m_uiRuleCount, answer.m_Rules.size());
}

TEST_F(LANQueryTest, OneSenderIsAnsweredOnlySoOften)
{
	CFakeSocket socket(Request(1, { 0x0F, 0x7F, 0x00, 0x03 }));
	for (int i = 0; i < CLANQueryLimiter::ANSWERS_PER_ADDRESS + 5; i++)
		EXPECT_TRUE(m_Handler.ReceiveDatagram(&socket, 0x0100007F, 100));
	EXPECT_EQ((size_t)CLANQueryLimiter::ANSWERS_PER_ADDRESS, socket.m_Sent.size());
	EXPECT_TRUE(m_Handler.ReceiveDatagram(&socket, 0x0100007F, 100 + CLANQueryLimiter::WINDOW_MS));
	EXPECT_EQ((size_t)CLANQueryLimiter::ANSWERS_PER_ADDRESS + 1, socket.m_Sent.size());
}

TEST(LANQuerySnapshot, FilledFromTheServer)
{
	GameTest::CGameWorld world;
	CBaseServer& server = world.m_Server;
	CServerSettings& settings = server.GetSettings();
	settings.m_strServerName = "Test Server";
	settings.m_strGameMode = "Racing";
	settings.m_strMapName = "Vice";
	settings.m_iMaxPlayers = 16;
	settings.SetRule("weather", "rain");
	for (int i = 0; i < 300; i++)
		settings.SetRule(("rule" + std::to_string(i)).c_str(), "x");
	world.AddClient(3)->SetName("Carl");
	world.AddClient(9)->SetName(TString(300, 'z'));

	// The game server runs with the game port's services.
	CFerrowGameProtocolHandler* pHandler = static_cast<CGamePortServices*>(server.GetServices())->GetLANQuery();
	ASSERT_NE(nullptr, pHandler);
	pHandler->Refresh(&server);
	{
		CLockable::CLock lock(pHandler->GetLock());
		const tQuerySnapshot& s = pHandler->GetSnapshot();
		EXPECT_EQ((uint8_t)settings.m_uiGameId, s.m_ucGameId);
		EXPECT_STREQ("Zelvo", s.m_ProductName.m_szText);
		EXPECT_EQ(0, s.m_ucPasswordSet);
		EXPECT_STREQ("Test Server", s.m_ServerName.m_szText);
		EXPECT_STREQ("Racing", s.m_GameMode.m_szText);
		EXPECT_STREQ("Vice", s.m_MapName.m_szText);
		EXPECT_EQ(16, s.m_ucPlayerLimit);
		// The console in slot 255 is no player.
		ASSERT_EQ(2u, s.m_uiPlayerCount);
		EXPECT_EQ(3, s.m_Players[0].m_ucSlot);
		EXPECT_STREQ("Carl", s.m_Players[0].m_Name.m_szText);
		EXPECT_EQ(9, s.m_Players[1].m_ucSlot);
		EXPECT_EQ(255u, s.m_Players[1].m_Name.m_usLength);
		// "Version" first, then the configured ones, at most 256.
		ASSERT_EQ(256u, s.m_uiRuleCount);
		EXPECT_STREQ("Version", s.m_Rules[0].m_Name.m_szText);
		EXPECT_STREQ("weather", s.m_Rules[1].m_Name.m_szText);
		EXPECT_STREQ("rain", s.m_Rules[1].m_Value.m_szText);
	}

	// A player leaving and a password set show at the next refresh.
	world.m_pManager->GetNetMachines()->SetMachine(3, nullptr);
	ASSERT_TRUE(settings.m_Password.SetPassword("secret"));
	pHandler->Refresh(&server);
	CLockable::CLock lock(pHandler->GetLock());
	EXPECT_EQ(1u, pHandler->GetSnapshot().m_uiPlayerCount);
	EXPECT_EQ(9, pHandler->GetSnapshot().m_Players[0].m_ucSlot);
	EXPECT_EQ(1, pHandler->GetSnapshot().m_ucPasswordSet);
}

namespace
{
	// A server in one of two states, the other one at each refresh: every text
	// of a state is made of its own letter and it has its own client count, so
	// an answer that mixes them shows a snapshot torn by a refresh. Each
	// refresh calls the hook halfway, once the texts are new and the rules
	// still old.
	class CAlternatingServer : public IServerView
	{
	public:
		enum { RULES = 8 };

		explicit CAlternatingServer(std::function<void()> fnHalfway) : m_fnHalfway(std::move(fnHalfway))
		{
			for (int i = 0; i < 2; i++)
			{
				CServerSettings& settings = m_Settings[i];
				const char letter = Letter(i);
				settings.m_strServerName = TString(CServerSettings::TEXT_LIMIT, letter);
				settings.m_strGameMode = TString(CServerSettings::TEXT_LIMIT, letter);
				settings.m_strMapName = TString(CServerSettings::TEXT_LIMIT, letter);
				for (int r = 0; r < RULES; r++)
					settings.SetRule(("rule" + std::to_string(r)).c_str(), TString(40, letter).c_str());
			}
		}

		static char Letter(int state) { return (char)('A' + state); }
		void Flip() { m_iState ^= 1; }

		const CServerSettings& GetSettings() const override { return m_Settings[m_iState]; }
		CNetMachines* GetMachines() const override { return nullptr; }
		CNetMachine* GetConsoleClient() const override { return nullptr; }
		size_t GetClientCount() const override
		{
			m_fnHalfway();
			return (size_t)m_iState + 1;
		}
		uint32_t GetProtocolVersion() const override { return 29; }

	private:
		CServerSettings m_Settings[2];
		int m_iState = 0;
		std::function<void()> m_fnHalfway;
	};

	// Whether every text of the answer is of one state, with that state's client count.
	bool IsWhole(const tAnswer& answer)
	{
		if (answer.m_strServerName.empty())
			return false;
		const char letter = answer.m_strServerName[0];
		auto Of = [letter](const std::string& text) { return !text.empty() && text.find_first_not_of(letter) == std::string::npos; };
		if (!Of(answer.m_strServerName) || !Of(answer.m_strGameMode) || !Of(answer.m_strMapName))
			return false;
		if (answer.m_ucClients != letter - 'A' + 1 || answer.m_Rules.size() != CAlternatingServer::RULES)
			return false;
		for (const auto& rule : answer.m_Rules)
		{
			if (!Of(rule.second))
				return false;
		}
		return true;
	}
}

// Queries answered on the transport's thread while the main loop refreshes
// the snapshot get one whole snapshot each, never half of one and half of
// the next: a refresh writes the snapshot only while holding the lock the
// answers are made under, which a query arriving halfway finds taken.
TEST_F(LANQueryTest, AnswersDuringRefreshesAreWholeSnapshots)
{
	CLockable* pLock = m_Handler.GetLock();
	size_t unguarded = 0;
	CAlternatingServer server([&] {
		bool bFree = std::async(std::launch::async, [pLock] {
			bool bTaken = pLock->Lock(false);
			if (bTaken)
				pLock->Unlock();
			return bTaken;
		}).get();
		if (bFree)
			unguarded++;
	});
	m_Handler.Refresh(&server);

	// Server name, game mode, map name, client count, and the rules.
	const Bytes request = Request(1, { 0x09, 0x3C });
	std::atomic<bool> bStop(false);
	std::atomic<size_t> answers(0);
	std::vector<std::string> torn;
	std::thread queries([&] {
		for (uint64_t i = 1; !bStop.load(); i++)
		{
			// Each from an address of its own in a window of its own: the rate
			// limits answer every one.
			CFakeSocket socket(request);
			m_Handler.ReceiveDatagram(&socket, (uint32_t)i, i * CLANQueryLimiter::WINDOW_MS);
			tAnswer answer;
			if (socket.m_Sent.size() != 1 || !ParseAnswer(socket.m_Sent[0], answer))
				torn.push_back("no answer, or one that does not parse");
			else if (!IsWhole(answer))
				torn.push_back(answer.m_strServerName.substr(0, 1) + answer.m_strGameMode.substr(0, 1) +
					answer.m_strMapName.substr(0, 1) + std::to_string(answer.m_ucClients) +
					(answer.m_Rules.empty() ? std::string() : answer.m_Rules[0].second.substr(0, 1)));
			answers++;
		}
	});

	// Refreshes go on until many answers came while they ran.
	size_t refreshes = 0;
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	while ((refreshes < 200 || answers.load() < 200) && std::chrono::steady_clock::now() < deadline)
	{
		server.Flip();
		m_Handler.Refresh(&server);
		refreshes++;
	}
	bStop.store(true);
	queries.join();

	EXPECT_GE(answers.load(), 200u);
	EXPECT_EQ(0u, unguarded) << "of " << refreshes << " refreshes wrote the snapshot without its lock";
	EXPECT_TRUE(torn.empty()) << torn.size() << " of " << answers.load() << " answers torn, the first: " << torn[0];
}
