// Client admission against the real server: the packets an admitted client
// receives, every refusal with its reason code, full servers, duplicate names,
// and slots freed by leaving.
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include "TestClient.h"
#include "TestSupport.h"

using namespace TestSupport;

namespace
{
	struct tConnect
	{
		uint32_t m_uiProtocol = 29;
		uint32_t m_rguiVersion[4] = {1, 0, 0, 0};
		std::string m_strPassword;
		std::string m_strName = "Alice";
		uint8_t m_ucGame = 1;
	};

	std::vector<uint8_t> ConnectBody(const tConnect& c)
	{
		CBodyWriter writer;
		writer.WriteUInt32(c.m_uiProtocol);
		for (uint32_t v : c.m_rguiVersion)
			writer.WriteUInt32(v);
		writer.WriteString(c.m_strPassword);
		writer.WriteUInt16((uint16_t)c.m_strName.size());
		writer.WriteBytes(c.m_strName.data(), c.m_strName.size());
		writer.WriteUInt8(c.m_ucGame);
		return writer.GetData();
	}

	// A running server in its own folder on a free port.
	class CRunningServer
	{
	public:
		// `files`: paths and contents written into the server's folder first.
		explicit CRunningServer(const std::string& body, const std::vector<std::string>& extra = {},
			const std::vector<std::pair<std::string, std::string>>& files = {})
		{
			m_strProgram = m_Dir.CopyProgram(ServerBinary());
			for (const auto& file : files)
				m_Dir.WriteFile(file.first, file.second);
			m_Dir.WriteFile("server.xml", "<server><logpath>.</logpath>" + body + "</server>\n");
			m_usPort = PickFreePort(PORT_UDP);
			std::vector<std::string> args = ServerPortArgs(m_usPort);
			args.insert(args.end(), extra.begin(), extra.end());
			m_bStarted = m_Process.Start(m_strProgram, args, m_Dir.GetPath(), STDIN_PIPE)
				&& m_Process.WaitForOutput("Resources loaded", 30.0);
		}

		~CRunningServer()
		{
			m_Process.WriteInput("quit\n");
			tRunResult result = m_Process.Wait(30.0);
			EXPECT_EQ(0, result.m_iExitCode) << result.m_strStdout << result.m_strStderr;
		}

		bool WaitForOutput(const std::string& text) { return m_Process.WaitForOutput(text, 10.0); }
		const std::string& GetOutput() const { return m_Process.GetStdout(); }

		CTempDir m_Dir;
		std::string m_strProgram;
		CChildProcess m_Process;
		uint16_t m_usPort = 0;
		bool m_bStarted = false;
	};

	// Connects and sends the connect packet.
	bool SendConnect(CTestClient& client, uint16_t port, const tConnect& connect)
	{
		return client.Connect(port) && client.Send(1, ConnectBody(connect));
	}

	// Admits a client and checks the accept packet's slot.
	void Admit(CTestClient& client, uint16_t port, const std::string& name, uint32_t* pSlot = nullptr)
	{
		tConnect connect;
		connect.m_strName = name;
		ASSERT_TRUE(SendConnect(client, port, connect));
		tPacket accept;
		ASSERT_TRUE(client.WaitForPacket(2, accept)) << name;
		CBodyReader reader(accept.m_Body);
		uint32_t uiSlot = 0;
		ASSERT_TRUE(reader.ReadUInt32(uiSlot));
		if (pSlot)
			*pSlot = uiSlot;
		// The anticheat request (no files listed) is answered, so that the
		// server reads the client's further packets.
		ASSERT_TRUE(client.Send(149, { 0, 0, 0, 0 }));
	}

	// The client leaves with the reason given: by a leave packet (the server
	// then disconnects it with that reason) or by its own disconnect.
	void Leave(CTestClient& client, bool bLeavePacket, uint32_t reason)
	{
		if (!bLeavePacket)
		{
			client.Disconnect(reason);
			return;
		}
		CBodyWriter writer;
		writer.WriteUInt32(reason);
		ASSERT_TRUE(client.Send(16, writer.GetData()));
		uint32_t code = 0;
		ASSERT_TRUE(client.WaitForDisconnect(10.0, &code));
		EXPECT_EQ(reason, code);
	}
}

TEST(Admission, AdmittedClientReceivesEverythingToJoin)
{
	for (bool bThreaded : { false, true })
	{
		SCOPED_TRACE(bThreaded ? "network thread" : "main thread");
		CRunningServer server(
			"<servername>Test Server</servername><gamemode>Deathmatch</gamemode><httpserver>false</httpserver>"
			"<httpurl>http://files.example/</httpurl><syncinterval>45</syncinterval><syncmethod>replay</syncmethod>"
			"<cvar name=\"gravity\" value=\"0.008\"/><cvar name=\"Weather\" value=\"3\"/>",
			// The announced port need not be served: nothing listens on it.
			bThreaded ? std::vector<std::string>{ "-httpport", "22123", "-multithreaded" } : std::vector<std::string>{ "-httpport", "22123" });
		ASSERT_TRUE(server.m_bStarted) << server.GetOutput();
		EXPECT_TRUE(server.WaitForOutput(bThreaded ? "Multithreading: enabled" : "Multithreading: disabled"));

		CTestClient client;
		ASSERT_TRUE(SendConnect(client, server.m_usPort, tConnect()));
		EXPECT_TRUE(server.WaitForOutput("CONNECT: 127.0.0.1 is attempting to connect"));

		// Server variables: count, then per variable a length-prefixed block of two strings.
		tPacket packet;
		ASSERT_TRUE(client.WaitForPacket(30, packet));
		EXPECT_EQ(7, packet.m_ucChannel);
		{
			CBodyReader reader(packet.m_Body);
			uint16_t count = 0;
			ASSERT_TRUE(reader.ReadUInt16(count));
			ASSERT_EQ(2, count);
			const char* expected[2][2] = { { "gravity", "0.008" }, { "Weather", "3" } };
			for (auto& e : expected)
			{
				uint32_t length = 0;
				std::string name, value;
				ASSERT_TRUE(reader.Read7BitEncodedInt(length));
				ASSERT_TRUE(reader.ReadString(name));
				ASSERT_TRUE(reader.ReadString(value));
				EXPECT_EQ(e[0], name);
				EXPECT_EQ(e[1], value);
				EXPECT_EQ(length, 2 + name.size() + value.size());
			}
			EXPECT_TRUE(reader.IsAtEnd());
		}

		ASSERT_TRUE(client.WaitForPacket(2, packet));
		EXPECT_EQ(0, packet.m_ucChannel);
		{
			CBodyReader reader(packet.m_Body);
			uint32_t slot = 99;
			uint16_t httpPort = 0, syncInterval = 0;
			uint8_t reserved = 9, method = 9;
			std::string url;
			ASSERT_TRUE(reader.ReadUInt32(slot) && reader.ReadUInt16(httpPort) && reader.ReadString(url)
				&& reader.ReadUInt16(syncInterval) && reader.ReadUInt8(reserved) && reader.ReadUInt8(method));
			EXPECT_EQ(0u, slot);
			EXPECT_EQ(22123, httpPort);
			EXPECT_EQ("http://files.example/", url);
			EXPECT_EQ(45, syncInterval);
			EXPECT_EQ(0, reserved);
			EXPECT_EQ(2, method);
			EXPECT_TRUE(reader.IsAtEnd());
		}

		std::string text;
		ASSERT_TRUE(client.WaitForPacket(17, packet));
		EXPECT_TRUE(CBodyReader(packet.m_Body).ReadString(text));
		EXPECT_EQ("Deathmatch", text);
		ASSERT_TRUE(client.WaitForPacket(29, packet));
		EXPECT_TRUE(CBodyReader(packet.m_Body).ReadString(text));
		EXPECT_EQ("Test Server", text);

		// The machine list: the new client and the console, in slot order.
		ASSERT_TRUE(client.WaitForPacket(19, packet));
		EXPECT_EQ(8, packet.m_ucChannel);
		{
			CBodyReader reader(packet.m_Body);
			uint16_t count = 0, limit = 0;
			ASSERT_TRUE(reader.ReadUInt16(count) && reader.ReadUInt16(limit));
			EXPECT_EQ(2, count);
			EXPECT_EQ(32, limit);
			const struct { uint32_t slot; uint8_t flags; uint8_t game; const char* name; } machines[] = {
				{ 0, 0, 1, "Alice" }, { 255, 3, 1, "Console" } };
			for (const auto& m : machines)
			{
				uint32_t slot = 0;
				uint8_t flags = 0, game = 0;
				int32_t player = 0;
				std::string name;
				uint16_t dataCount = 9;
				ASSERT_TRUE(reader.ReadUInt32(slot) && reader.ReadUInt8(flags) && reader.ReadUInt8(game)
					&& reader.ReadInt32(player) && reader.ReadString(name) && reader.ReadUInt16(dataCount));
				EXPECT_EQ(m.slot, slot);
				EXPECT_EQ(m.flags, flags);
				EXPECT_EQ(m.game, game);
				EXPECT_EQ(-1, player);
				EXPECT_EQ(m.name, name);
				EXPECT_EQ(0, dataCount);
			}
			EXPECT_TRUE(reader.IsAtEnd());
		}

		// The anticheat request (no files listed) is answered first: until then
		// the server reads nothing else from the client.
		ASSERT_TRUE(client.WaitForPacket(149, packet));
		EXPECT_EQ(std::vector<uint8_t>({ 0, 0, 0, 0 }), packet.m_Body);
		ASSERT_TRUE(client.Send(149, { 0, 0, 0, 0 }));

		// Ready: the resources, the player and the joined packet.
		ASSERT_TRUE(client.Send(3, {}));
		ASSERT_TRUE(client.WaitForPacket(8, packet));
		EXPECT_EQ(9, packet.m_ucChannel);
		EXPECT_EQ(std::vector<uint8_t>({ 0, 0, 0, 0 }), packet.m_Body);
		ASSERT_TRUE(client.WaitForPacket(5, packet));
		EXPECT_EQ(std::vector<uint8_t>({ 0xFF, 0xFF, 0xFF, 0xFF }), packet.m_Body);
		ASSERT_TRUE(client.WaitForPacket(14, packet));
		EXPECT_TRUE(packet.m_Body.empty());
		client.Disconnect();
	}
}

namespace
{
	struct tRefusal
	{
		const char* m_szName;
		std::string m_strConfig;
		std::vector<uint8_t> m_Body;
		uint32_t m_uiCode;
		std::string m_strLine;
	};

	// Failures name the case, not its bytes.
	void PrintTo(const tRefusal& c, std::ostream* pStream) { *pStream << c.m_szName; }

	tConnect With(std::function<void(tConnect&)> fnChange)
	{
		tConnect c;
		fnChange(c);
		return c;
	}

	class AdmissionRefusal : public ::testing::TestWithParam<tRefusal> {};
}

TEST_P(AdmissionRefusal, RefusedWithItsCodeAndLine)
{
	const tRefusal& r = GetParam();
	CRunningServer server(r.m_strConfig);
	ASSERT_TRUE(server.m_bStarted) << server.GetOutput();
	CTestClient client;
	ASSERT_TRUE(client.Connect(server.m_usPort));
	ASSERT_TRUE(client.Send(1, r.m_Body));
	uint32_t code = 0;
	ASSERT_TRUE(client.WaitForDisconnect(10.0, &code));
	EXPECT_EQ(r.m_uiCode, code);
	EXPECT_TRUE(server.WaitForOutput(r.m_strLine)) << server.GetOutput();
	tPacket packet;
	EXPECT_FALSE(client.WaitForPacket(2, packet, 0.2));
}

INSTANTIATE_TEST_SUITE_P(Cases, AdmissionRefusal, ::testing::Values(
	tRefusal{ "OldProtocol", "", ConnectBody(With([](tConnect& c) { c.m_uiProtocol = 28; })), 2,
		"CONNECT: 127.0.0.1 (28) revoked connection [UNSUPPORTED CLIENT]" },
	tRefusal{ "OlderBuild", "<minclientversion>1.2.3.4</minclientversion>",
		ConnectBody(With([](tConnect& c) { c.m_rguiVersion[0] = 1; c.m_rguiVersion[1] = 2; c.m_rguiVersion[2] = 3; c.m_rguiVersion[3] = 3; })), 2,
		"CONNECT: 127.0.0.1 revoked connection [UNSUPPORTED CLIENT]" },
	tRefusal{ "CutInVersion", "", { 29, 0, 0, 0, 1, 0 }, 2, "CONNECT: 127.0.0.1 revoked connection [UNSUPPORTED CLIENT]" },
	tRefusal{ "WrongPassword", "<password>secret</password>", ConnectBody(With([](tConnect& c) { c.m_strPassword = "guess"; })), 4,
		"CONNECT: 127.0.0.1 revoked connection [WRONG PASSWORD]" },
	tRefusal{ "NoPassword", "<password>secret</password>", ConnectBody(tConnect()), 4,
		"CONNECT: 127.0.0.1 revoked connection [WRONG PASSWORD]" },
	tRefusal{ "BrokenPasswordLength", "", { 29, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F }, 4,
		"CONNECT: 127.0.0.1 revoked connection [WRONG PASSWORD]" },
	tRefusal{ "EmptyName", "", ConnectBody(With([](tConnect& c) { c.m_strName = ""; })), 9,
		"CONNECT: 127.0.0.1 revoked connection [INVALID NICKNAME]" },
	tRefusal{ "NameOf32", "", ConnectBody(With([](tConnect& c) { c.m_strName = std::string(32, 'n'); })), 9,
		"CONNECT: 127.0.0.1 revoked connection [INVALID NICKNAME]" },
	tRefusal{ "NameStartsWithZero", "", ConnectBody(With([](tConnect& c) { c.m_strName = std::string("\0abc", 4); })), 9,
		"CONNECT: 127.0.0.1 revoked connection [INVALID NICKNAME]" },
	tRefusal{ "NameWithEscape", "", ConnectBody(With([](tConnect& c) { c.m_strName = "a\x1b[31mb"; })), 9,
		"CONNECT: 127.0.0.1 revoked connection [INVALID NICKNAME]" },
	// The C1 controls U+0080 to U+009F (a terminal takes U+009B as an escape), and DEL.
	tRefusal{ "NameWithC1First", "", ConnectBody(With([](tConnect& c) { c.m_strName = "a\xc2\x80" "b"; })), 9,
		"CONNECT: 127.0.0.1 revoked connection [INVALID NICKNAME]" },
	tRefusal{ "NameWithC1Escape", "", ConnectBody(With([](tConnect& c) { c.m_strName = "a\xc2\x9b" "31mb"; })), 9,
		"CONNECT: 127.0.0.1 revoked connection [INVALID NICKNAME]" },
	tRefusal{ "NameWithC1Last", "", ConnectBody(With([](tConnect& c) { c.m_strName = "a\xc2\x9f" "b"; })), 9,
		"CONNECT: 127.0.0.1 revoked connection [INVALID NICKNAME]" },
	tRefusal{ "NameWithDelete", "", ConnectBody(With([](tConnect& c) { c.m_strName = "a\x7f" "b"; })), 9,
		"CONNECT: 127.0.0.1 revoked connection [INVALID NICKNAME]" },
	tRefusal{ "NameNotUtf8", "", ConnectBody(With([](tConnect& c) { c.m_strName = "ab\xff"; })), 9,
		"CONNECT: 127.0.0.1 revoked connection [INVALID NICKNAME]" },
	tRefusal{ "WrongGame", "", ConnectBody(With([](tConnect& c) { c.m_ucGame = 2; })), 3,
		"CONNECT: Alice revoked connection [WRONG GAME]" },
	tRefusal{ "ConsoleName", "", ConnectBody(With([](tConnect& c) { c.m_strName = "CONSOLE"; })), 12,
		"CONNECT: CONSOLE revoked connection [NICKNAME IN USE]" }),
	[](const ::testing::TestParamInfo<tRefusal>& info) { return std::string(info.param.m_szName); });

TEST(Admission, NameOf31BytesIsAccepted)
{
	CRunningServer server("");
	ASSERT_TRUE(server.m_bStarted);
	CTestClient client;
	Admit(client, server.m_usPort, std::string(31, 'n'));
}

// The first character past the C1 controls (a no-break space) is a name's like any other.
TEST(Admission, NameWithCharacterAfterC1IsAccepted)
{
	CRunningServer server("");
	ASSERT_TRUE(server.m_bStarted);
	CTestClient client;
	Admit(client, server.m_usPort, "a\xc2\xa0" "b");
}

TEST(Admission, FullServerAndDuplicateNames)
{
	CRunningServer server("<maxplayers>2</maxplayers>");
	ASSERT_TRUE(server.m_bStarted);
	CTestClient a, b, c, d;
	Admit(a, server.m_usPort, "Alice");

	tConnect same;
	same.m_strName = "alice";
	ASSERT_TRUE(SendConnect(b, server.m_usPort, same));
	uint32_t code = 0;
	ASSERT_TRUE(b.WaitForDisconnect(10.0, &code));
	EXPECT_EQ(12u, code);

	Admit(c, server.m_usPort, "Carol");
	tConnect third;
	third.m_strName = "Dave";
	ASSERT_TRUE(SendConnect(d, server.m_usPort, third));
	ASSERT_TRUE(d.WaitForDisconnect(10.0, &code));
	EXPECT_EQ(1u, code);
	EXPECT_TRUE(server.WaitForOutput("CONNECT: Dave revoked connection [SERVER FULL]"));
}

TEST(Admission, DuplicateNamesAllowed)
{
	CRunningServer server("<duplicatenames>true</duplicatenames>");
	ASSERT_TRUE(server.m_bStarted);
	CTestClient a, b;
	Admit(a, server.m_usPort, "Alice");
	Admit(b, server.m_usPort, "Alice");
}

TEST(Admission, LeavingFreesTheSlotAndTellsTheOthers)
{
	for (bool bLeavePacket : { true, false })
	{
		SCOPED_TRACE(bLeavePacket ? "leave packet" : "disconnect");
		CRunningServer server("");
		ASSERT_TRUE(server.m_bStarted);
		CTestClient a, b, c;
		uint32_t slotA = 99, slotB = 99, slotC = 99;
		Admit(a, server.m_usPort, "Alice", &slotA);
		Admit(b, server.m_usPort, "Bob", &slotB);
		EXPECT_EQ(0u, slotA);
		EXPECT_EQ(1u, slotB);

		// Alice hears of Bob.
		tPacket packet;
		ASSERT_TRUE(a.WaitForPacket(20, packet));
		{
			CBodyReader reader(packet.m_Body);
			uint16_t count = 0;
			uint32_t slot = 0;
			ASSERT_TRUE(reader.ReadUInt16(count) && reader.ReadUInt32(slot));
			EXPECT_EQ(1, count);
			EXPECT_EQ(1u, slot);
		}

		ASSERT_NO_FATAL_FAILURE(Leave(a, bLeavePacket, bLeavePacket ? 6 : 0));

		ASSERT_TRUE(b.WaitForPacket(21, packet));
		EXPECT_EQ(std::vector<uint8_t>({ 1, 0, 0, 0, 0, 0 }), packet.m_Body);

		// The freed slot is taken by the next client.
		Admit(c, server.m_usPort, "Carol", &slotC);
		EXPECT_EQ(0u, slotC);
	}
}

// Reason 12 (name in use) only ever goes to refused peers, which have no
// client. A client that leaves with it, by packet or by its own disconnect,
// is removed like any other: its slot would otherwise stay taken and the
// transport peer, once reused, would speak for it.
TEST(Admission, LeavingWithReason12FreesTheSlot)
{
	for (bool bLeavePacket : { true, false })
	{
		SCOPED_TRACE(bLeavePacket ? "leave packet" : "disconnect");
		CRunningServer server("<maxplayers>1</maxplayers>");
		ASSERT_TRUE(server.m_bStarted);
		CTestClient a, b;
		Admit(a, server.m_usPort, "Alice");
		ASSERT_NO_FATAL_FAILURE(Leave(a, bLeavePacket, 12));
		// With a player limit of 1, the next client fits only once Alice is gone.
		uint32_t slot = 99;
		Admit(b, server.m_usPort, "Alice", &slot);
		EXPECT_EQ(0u, slot);
	}
}

// A script's ban and a script's veto of the transport connection, and a client
// exactly at the minimum version.
TEST(Admission, ScriptsBanAndVetoConnections)
{
	struct tCase
	{
		const char* m_szCase;
		const char* m_szScript;
		bool m_bAdmitted;
		uint32_t m_uiCode;
		const char* m_szLine;
	};
	const tCase cases[] = {
		{ "banned", "server.banIP(\"127.0.0.1\", 0)\n", false, 7, "CONNECT: 127.0.0.1 revoked connection [BANNED]" },
		{ "ban lifted", "server.banIP(\"127.0.0.1\", 0)\nserver.unbanIP(\"127.0.0.1\")\n", true, 0, "" },
		{ "vetoed", "addEventHandler(\"OnPlayerConnect\", function(event, address)\n"
			"  print(\"veto \" .. address)\n  event:preventDefault()\nend)\n", false, 0, "veto 127.0.0.1" },
	};
	for (const tCase& c : cases)
	{
		SCOPED_TRACE(c.m_szCase);
		CRunningServer server("<minclientversion>1.2.3.4</minclientversion><resources><resource src=\"gate\"/></resources>", {},
			{ { "resources/gate/meta.xml", "<meta><script src=\"server.lua\" type=\"server\" language=\"lua\"/></meta>" },
			  { "resources/gate/server.lua", c.m_szScript } });
		ASSERT_TRUE(server.m_bStarted) << server.GetOutput();
		ASSERT_TRUE(server.WaitForOutput("1/1 Resources loaded")) << server.GetOutput();
		CTestClient client;
		tConnect connect;
		connect.m_rguiVersion[0] = 1;
		connect.m_rguiVersion[1] = 2;
		connect.m_rguiVersion[2] = 3;
		connect.m_rguiVersion[3] = 4;
		if (c.m_bAdmitted)
		{
			ASSERT_TRUE(SendConnect(client, server.m_usPort, connect));
			tPacket accept;
			EXPECT_TRUE(client.WaitForPacket(2, accept)) << server.GetOutput();
			continue;
		}
		// A vetoed peer may be gone before the connect packet is sent.
		if (client.Connect(server.m_usPort))
			client.Send(1, ConnectBody(connect));
		uint32_t code = 99;
		EXPECT_TRUE(client.WaitForDisconnect(10.0, &code));
		EXPECT_EQ(c.m_uiCode, code);
		EXPECT_TRUE(server.WaitForOutput(c.m_szLine)) << server.GetOutput();
		tPacket packet;
		EXPECT_FALSE(client.WaitForPacket(2, packet, 0.2));
	}
}

TEST(Admission, GarbagePacketsAreDropped)
{
	CRunningServer server("");
	ASSERT_TRUE(server.m_bStarted);
	CTestClient client;
	ASSERT_TRUE(client.Connect(server.m_usPort));
	const std::vector<std::vector<uint8_t>> garbage = {
		{ 1 }, { 0x02, 0x34, 0x52, 0x54, 1, 0, 0 }, { 0, 0, 0, 0, 1, 0, 0, 0 }, std::vector<uint8_t>(3000, 0xAB) };
	for (const auto& bytes : garbage)
		ASSERT_TRUE(client.SendRaw(bytes.data(), bytes.size()));
	// Packets other than connect from a peer without a client are ignored.
	ASSERT_TRUE(client.Send(3, {}));
	ASSERT_TRUE(client.Send(16, { 1 }));
	tConnect connect;
	ASSERT_TRUE(client.Send(1, ConnectBody(connect)));
	tPacket accept;
	EXPECT_TRUE(client.WaitForPacket(2, accept));
}
