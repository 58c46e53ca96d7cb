// The server core as scripts and clients reach it: chat messages, network
// events to clients, the server namespace, and the chat, command and key
// packets that clients send.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "Scripting/Commands.h"
#include "Scripting/Events.h"
#include "Scripting/KeyBinds.h"
#include "ServerScripts.h"

using namespace Tavrin3D;
using namespace ServerTest;
using NetTest::tBytes;
using NetTest::tSent;
using NetTest::U8;
using NetTest::U16;
using NetTest::U32;
using NetTest::I32;

namespace
{
	// Encodes the text the way CBinaryWriter writes a string, so the expected bodies carry the
	// same prefix the server's own writer puts in front of its strings. The bytes are copied out
	// before the stream goes out of scope.
	tBytes Text(const std::string& text)
	{
		tBytes bytes;
		CUnlimitedStream stream;
		CBinaryWriter(&stream).WriteString(text);
		return tBytes(stream.GetData(), stream.GetData() + stream.GetLength());
	}

	// Chat message 6 as the server sends it.
	tBytes ChatBody(const std::string& text, uint32 colour)
	{
		// The layout is length, colour, then the raw text with no terminator. For example, "hi" in
		// LIME gives U32(2), U32(0xFF00FF00), 'h', 'i', which is 10 bytes.
		return Concat({ U32((uint32)text.size()), U32(colour), Bytes(text) });
	}

	// Chat packet 6 and command packet 7 as a client sends them.
	tBytes ClientChat(const std::string& text) { return Concat({ U32((uint32)text.size()), Bytes(text) }); }
	// Each length is taken from its own string. The malformed bodies in the tests are therefore
	// built by hand with Concat, so a length can disagree with the bytes that follow it.
	tBytes ClientCommand(const std::string& command, const std::string& parameters)
	{
		return Concat({ U32((uint32)command.size()), Bytes(command), U32((uint32)parameters.size()), Bytes(parameters) });
	}

	// This is the colour that message() and messageClient() send when the script gives none, as
	// the first test expects.
	const uint32 LIME = 0xFF00FF00;

	// Bob sits in slot 4 rather than slot 1. Every broadcast therefore goes to two peers, and the
	// expected lists show that recipients are keyed by slot.
	class ServerAPITest : public CServerScriptTest
	{
	protected:
		void SetUp() override
		{
			CServerScriptTest::SetUp();
			m_pAnn = AddClient(0, "Ann");
			m_pBob = AddClient(4, "Bob");
			// client(slot) is a short form of getClient. try(f, ...) turns a call into one record
			// line: "true" plus an empty string on success, or "false" followed by the error text
			// on failure.
			m_pResource = StartResource("api",
				"function client(slot) return getClient(slot) end\n"
				"function try(f, ...) local ok, err = pcall(f, ...) record(ok, ok and \"\" or tostring(err)) end\n");
			ASSERT_NE(nullptr, m_pResource) << Logged();
			// Drops whatever adding the clients and starting the resource sent, so each test's
			// Sent() sees only its own traffic.
			m_Sink.Sent().clear();
		}

		// Fails the test if the chunk does not run, then returns what record() gathered during it.
		std::vector<std::string> Lua(const std::string& code)
		{
			EXPECT_TRUE(Run(m_pResource, code)) << code << "\n" << Logged();
			return Take();
		}

		// The recipients (by slot) and bodies of the packets with the id.
		std::vector<std::pair<tPeerHandle, tBytes>> Sent(uint32 id)
		{
			std::vector<std::pair<tPeerHandle, tBytes>> sent;
			for (const tSent& packet : SentWithId(id))
				sent.push_back({ packet.m_Peer, packet.GetBody() });
			// Clears every sent packet, not only those with this id. Each call therefore starts
			// afresh, and packets with other ids are lost to later checks.
			m_Sink.Sent().clear();
			return sent;
		}

		CNetMachine* m_pAnn = nullptr;
		CNetMachine* m_pBob = nullptr;
		CResource* m_pResource = nullptr;
	};

	// Maps a client slot to the peer handle that the test sink stores in each sent packet.
	tPeerHandle Peer(int slot) { return NetTest::PeerOf(slot); }
	typedef std::vector<std::pair<tPeerHandle, tBytes>> tSentList;
}

TEST_F(ServerAPITest, MessagesReachTheirClientsWithTheirColours)
{
	Lua("message(\"hello\")");
	EXPECT_EQ((tSentList{ { Peer(0), ChatBody("hello", LIME) }, { Peer(4), ChatBody("hello", LIME) } }), Sent(PACKET_CHAT));
	for (const tSent& sent : m_Sink.Sent())
		EXPECT_EQ(CHANNEL_CHAT, sent.m_ucChannel);

	// A colour given as the second argument replaces LIME for every recipient.
	Lua("message(\"red\", 0xFFFF0000)");
	EXPECT_EQ((tSentList{ { Peer(0), ChatBody("red", 0xFFFF0000) }, { Peer(4), ChatBody("red", 0xFFFF0000) } }), Sent(PACKET_CHAT));

	Lua("messageClient(\"to bob\", client(4))");
	EXPECT_EQ((tSentList{ { Peer(4), ChatBody("to bob", LIME) } }), Sent(PACKET_CHAT));
	Lua("messageClient(\"blue\", client(0), 0xFF0000FF)");
	EXPECT_EQ((tSentList{ { Peer(0), ChatBody("blue", 0xFF0000FF) } }), Sent(PACKET_CHAT));
	// The console receives nothing.
	Lua("messageClient(\"console\", getConsole())");
	// Sending to the console object sends no packet at all.
	EXPECT_TRUE(Sent(PACKET_CHAT).empty());

	// The colour passes through unchanged, even a small value such as 7. The excepted client, Ann,
	// gets nothing.
	Lua("messageAllExcept(\"not ann\", client(0), 7)");
	EXPECT_EQ((tSentList{ { Peer(4), ChatBody("not ann", 7) } }), Sent(PACKET_CHAT));
}

TEST_F(ServerAPITest, MessageArgumentErrors)
{
	std::vector<std::string> recorded = Lua(
		"try(messageClient, \"x\", nil)\n"
		"try(messageAllExcept, \"x\", nil)\n"
		"try(messageClient, \"x\", 5)\n"
		"try(message, \"x\", \"not a colour\")\n"
		"try(message)\n");
	ASSERT_EQ(5u, recorded.size());
	// Both nil and the integer 5 fail the Client check on argument 2.
	for (size_t i = 0; i < 3; i++)
		EXPECT_NE(std::string::npos, recorded[i].find("false Expected Client for argument 2")) << recorded[i];
	EXPECT_NE(std::string::npos, recorded[3].find("false Expected integer for argument 2")) << recorded[3];
	EXPECT_NE(std::string::npos, recorded[4].find("false Expected string for argument 1")) << recorded[4];
	// None of the refused calls sends a chat packet.
	EXPECT_TRUE(Sent(PACKET_CHAT).empty());
}

TEST_F(ServerAPITest, TriggerNetworkEventSendsTheArgumentsAfterTheClient)
{
	EXPECT_EQ((std::vector<std::string>{ "true" }), Lua("record(triggerNetworkEvent(\"Hit\", client(4), \"a\", 7))"));
	// The body is the event name, a one-byte argument count, and then each argument as a type byte
	// followed by its value. The target client is not counted among the arguments.
	tBytes body = Concat({ Text("Hit"), U8(2), U8(ARGUMENT_STRING), Text("a"), U8(ARGUMENT_INTEGER), I32(7) });
	std::vector<tSent> sent = SentWithId(PACKET_NETWORK_EVENT);
	ASSERT_EQ(1u, sent.size());
	EXPECT_EQ(body, sent[0].GetBody());
	EXPECT_EQ(Peer(4), sent[0].m_Peer);
	EXPECT_EQ(CHANNEL_NETWORK_EVENTS, sent[0].m_ucChannel);
	// Only the reliable bit is checked, so other flags may be set alongside it.
	EXPECT_EQ(PACKET_FLAG_RELIABLE, sent[0].m_uiFlags & PACKET_FLAG_RELIABLE);
	EXPECT_EQ(PACKET_PRIORITY_LOW, sent[0].m_Priority);
	// SentWithId leaves the sink's list in place, so it is cleared here before the next case.
	m_Sink.Sent().clear();

	// Null: every client. The console: nobody.
	Lua("triggerNetworkEvent(\"All\", nil)");
	// With no arguments the count byte is 0. The same body goes to each of the two clients.
	tBytes all = Concat({ Text("All"), U8(0) });
	EXPECT_EQ((tSentList{ { Peer(0), all }, { Peer(4), all } }), Sent(PACKET_NETWORK_EVENT));
	Lua("triggerNetworkEvent(\"None\", getConsole(), 1)");
	EXPECT_TRUE(Sent(PACKET_NETWORK_EVENT).empty());

	// What the packet cannot carry is refused, not reported as sent.
	std::vector<std::string> recorded = Lua(
		"local many = {}\n"
		"for i = 1, 256 do many[i] = i end\n"
		"try(triggerNetworkEvent, \"Many\", nil, table.unpack(many))\n"
		"try(triggerNetworkEvent, \"NoClient\")\n");
	// 256 arguments cannot fit in the one-byte count, whose largest value is 255, so the call is
	// refused and nothing goes out.
	ASSERT_EQ(2u, recorded.size());
	EXPECT_NE(std::string::npos, recorded[0].find("false Unable to send network event Many")) << recorded[0];
	EXPECT_NE(std::string::npos, recorded[1].find("false Expected Client for argument 2")) << recorded[1];
	EXPECT_TRUE(Sent(PACKET_NETWORK_EVENT).empty());
}

TEST_F(ServerAPITest, ServerProperties)
{
	CServerSettings& settings = m_pServer->GetSettings();
	// The settings are written directly so that the script's reads can be compared with known
	// values.
	settings.m_usPort = 22005;
	settings.m_iMaxPlayers = 77;
	settings.m_strGameMode = "Freeroam";
	EXPECT_EQ((std::vector<std::string>{ std::to_string(settings.m_uiGameId) + " 22005 77 Freeroam" }),
		Lua("record(server.game, server.port, server.maxClients, server.gameMode)"));

	// A long name is cut to 63 characters and every client hears of it.
	std::string name(100, 'n');
	// 100 'n' characters come out as 63 in the settings and in the PACKET_SERVER_NAME text sent to
	// each client.
	Lua("server.name = string.rep(\"n\", 100) record(server.name)");
	EXPECT_EQ(name.substr(0, 63), settings.m_strServerName);
	EXPECT_EQ((tSentList{ { Peer(0), Text(name.substr(0, 63)) }, { Peer(4), Text(name.substr(0, 63)) } }), Sent(PACKET_SERVER_NAME));

	Lua("server.gameMode = \"Race\"");
	EXPECT_EQ("Race", settings.m_strGameMode);
	EXPECT_EQ((tSentList{ { Peer(0), Text("Race") }, { Peer(4), Text("Race") } }), Sent(PACKET_GAMEMODE));

	// Read-only properties stay as they are.
	Lua("pcall(function() server.port = 1 end)");
	// The write inside pcall fails and the port keeps the 22005 set above.
	EXPECT_EQ(22005, settings.m_usPort);
}

TEST_F(ServerAPITest, RulesBansAndShutdown)
{
	m_pServer->GetSettings().SetRule("Version", "1.5.12");
	// Rule names are matched case-sensitively: "version" finds nothing, while "Version" finds
	// 1.5.12, and "Mode" is set while "mode" stays nil.
	EXPECT_EQ((std::vector<std::string>{ "nil 1.5.12", "on nil" }), Lua(
		"record(server.getRule(\"version\"), server.getRule(\"Version\"))\n"
		"server.setRule(\"Mode\", \"on\")\n"
		"record(server.getRule(\"Mode\"), server.getRule(\"mode\"))\n"));

	// Trace: .1 is banned (true). Then .2 is not banned (false) and unbanning .1 succeeds (true).
	// After .2 is banned, .2 is true and .1 is false. A second unban of .1 returns false. With .3
	// banned, .2 and .3 are both true, and unbanAllIPs clears both.
	EXPECT_EQ((std::vector<std::string>{ "true", "false true", "true false", "false", "true true", "false false" }), Lua(
		"server.banIP(\"10.0.0.1\", 0)\n"
		"record(server.isIPBanned(\"10.0.0.1\"))\n"
		"record(server.isIPBanned(\"10.0.0.2\"), server.unbanIP(\"10.0.0.1\"))\n"
		"server.banIP(\"10.0.0.2\", 60000)\n"
		"record(server.isIPBanned(\"10.0.0.2\"), server.isIPBanned(\"10.0.0.1\"))\n"
		"record(server.unbanIP(\"10.0.0.1\"))\n"
		"server.banIP(\"10.0.0.3\", 0)\n"
		"record(server.isIPBanned(\"10.0.0.2\"), server.isIPBanned(\"10.0.0.3\"))\n"
		"server.unbanAllIPs()\n"
		"record(server.isIPBanned(\"10.0.0.2\"), server.isIPBanned(\"10.0.0.3\"))\n"));
	std::vector<std::string> recorded = Lua("try(server.banIP, \"10.0.0.4\")\ntry(server.banIP, \"10.0.0.4\", -5)\n");
	ASSERT_EQ(2u, recorded.size());
	EXPECT_NE(std::string::npos, recorded[0].find("false Expected integer for argument 2")) << recorded[0];
	EXPECT_NE(std::string::npos, recorded[1].find("false")) << recorded[1];
	EXPECT_FALSE(m_pServer->GetBanList().IsBanned("10.0.0.4"));

	EXPECT_FALSE(m_pServer->IsShutdownRequested());
	// shutdown() only raises the request flag and writes a log line. The test goes on running
	// afterwards.
	Lua("server.shutdown()");
	EXPECT_TRUE(m_pServer->IsShutdownRequested());
	EXPECT_NE(std::string::npos, Logged().find("Script requested server shutdown!"));
}

TEST_F(ServerAPITest, ServerNamespaceIsTheOneScriptsSee)
{
	ReflectedNamespace* pNamespace = m_pServer->GetServerNamespace();
	ASSERT_NE(nullptr, pNamespace);
	EXPECT_STREQ("server", pNamespace->GetName());
	// AddNamespace("server") returns the namespace that already exists rather than making a second
	// one.
	EXPECT_EQ(pNamespace, m_pServer->GetResourceMgr()->GetScripting()->m_Global.AddNamespace("server"));
}

// Packets from clients

TEST_F(ServerAPITest, ChatPacketLimitsAndOnPlayerChat)
{
	struct tCase
	{
		const char* m_szCase;
		tBytes m_Body;
		bool m_bAccepted;
	};
	std::string longest(4096, 'x');
	// Up to 4096 bytes are accepted and 4097 are refused. Also refused are an empty text, a
	// leading zero byte, a length larger than the bytes sent, and a body too short to hold its
	// 4-byte length.
	const tCase cases[] =
	{
		{ "plain", ClientChat("hi all"), true },
		{ "4096 bytes", ClientChat(longest), true },
		{ "4097 bytes", ClientChat(longest + "x"), false },
		{ "empty", ClientChat(""), false },
		{ "first byte zero", ClientChat(std::string("\0abc", 4)), false },
		{ "length beyond the body", Concat({ U32(10), Bytes("short") }), false },
		{ "no length", U16(3), false },
	};
	for (const tCase& c : cases)
	{
		SCOPED_TRACE(c.m_szCase);
		m_Sink.Sent().clear();
		// Sent from slot 4, so every accepted line is credited to Bob.
		Receive(4, PACKET_CHAT, c.m_Body);
		std::vector<std::pair<tPeerHandle, tBytes>> sent = Sent(PACKET_CHAT);
		if (!c.m_bAccepted)
		{
			EXPECT_TRUE(sent.empty());
			continue;
		}
		// Skips the 4-byte length prefix to recover the text. The server broadcasts the line to
		// both clients in colour 1, the sender included.
		std::string line = "Bob: " + std::string(c.m_Body.begin() + 4, c.m_Body.end());
		EXPECT_EQ((tSentList{ { Peer(0), ChatBody(line, 1) }, { Peer(4), ChatBody(line, 1) } }), sent);
		// Log lines are cut at 4096 bytes.
		EXPECT_NE(std::string::npos, Logged().find(line.substr(0, 100)));
	}

	// A handler sees the client and the text and may stop the chat.
	ASSERT_TRUE(Run(m_pResource,
		"addEventHandler(\"OnPlayerChat\", function(event, client, text)\n"
		"  record(client.name, text)\n"
		"  if text == \"secret\" then event:preventDefault() end\n"
		"end)\n"));
	// The handler prevents "secret", so nothing is broadcast and, as the last check shows, nothing
	// is logged as "Ann: secret".
	Receive(0, PACKET_CHAT, ClientChat("secret"));
	EXPECT_TRUE(Sent(PACKET_CHAT).empty());
	Receive(0, PACKET_CHAT, ClientChat("open"));
	// "open" goes out as one packet per client.
	EXPECT_EQ(2u, Sent(PACKET_CHAT).size());
	EXPECT_EQ((std::vector<std::string>{ "Ann secret", "Ann open" }), Take());
	EXPECT_EQ(std::string::npos, Logged().find("Ann: secret"));
}

TEST_F(ServerAPITest, CommandPacketRunsTheCommandUnlessStoppedOrTooLong)
{
	ASSERT_TRUE(Run(m_pResource,
		"addEventHandler(\"OnPlayerCommand\", function(event, client, command, parameters)\n"
		"  record(\"event\", client.name, command, #parameters)\n"
		"  if command == \"blocked\" then event:preventDefault() end\n"
		"end)\n"
		"addCommandHandler(\"go\", function(command, parameters, client) record(\"go\", parameters, client.name) end)\n"
		"addCommandHandler(\"blocked\", function() record(\"blocked ran\") end)\n"));

	// "GO" runs the handler added as "go", so command names match regardless of case. The event
	// still sees the command exactly as it was sent.
	Receive(4, PACKET_COMMAND, ClientCommand("GO", "fast"));
	EXPECT_EQ((std::vector<std::string>{ "event Bob GO 4", "go fast Bob" }), Take());
	// preventDefault in OnPlayerCommand keeps the command's handler from running, although the
	// event itself still fires.
	Receive(4, PACKET_COMMAND, ClientCommand("blocked", ""));
	EXPECT_EQ((std::vector<std::string>{ "event Bob blocked 0" }), Take());
	// 300 bytes of parameters reach the event but run no command.
	Receive(4, PACKET_COMMAND, ClientCommand("go", std::string(300, 'p')));
	EXPECT_EQ((std::vector<std::string>{ "event Bob go 300" }), Take());

	// Malformed packets are dropped before any event.
	const tBytes dropped[] =
	{
		ClientCommand("", "x"),
		ClientCommand(std::string(4097, 'c'), ""),
		ClientCommand("go", std::string(4097, 'p')),
		Concat({ U32(2), Bytes("go") }),
		Concat({ U32(2), Bytes("go"), U32(50), Bytes("short") }),
		Concat({ U32(0xFFFFFFFF) }),
	};
	for (const tBytes& body : dropped)
		Receive(4, PACKET_COMMAND, body);
	// Each body here is either missing a field, holds an empty command, exceeds 4096 bytes, or
	// declares a length beyond what follows. None of them raises an event.
	EXPECT_TRUE(Take().empty());
}

// Control characters in a client's text are escaped, and the escaped text is
// cut back to the packet's limit (4096 bytes) before an escape that would not
// fit: a line of control bytes costs the other clients no more than any other
// line. A command's parameters run cut to a command line's length, also in
// whole escapes, and the line's end is not part of them.
TEST_F(ServerAPITest, ClientTextStaysWithinItsLimitOnceEscaped)
{
	ASSERT_TRUE(Run(m_pResource,
		"addEventHandler(\"OnPlayerChat\", function(event, client, text) record(\"chat\", #text) end)\n"
		"addEventHandler(\"OnPlayerCommand\", function(event, client, command, parameters)\n"
		"  record(\"event\", #command, #parameters)\n"
		"end)\n"
		"addCommandHandler(\"go\", function(command, parameters, client) record(\"go\", parameters) end)\n"));
	// Each control byte comes out as four characters, for example "\x01".
	auto Escapes = [](size_t count) {
		std::string text;
		for (size_t i = 0; i < count; i++)
			text += "\\x01";
		return text;
	};

	struct tChatCase
	{
		const char* m_szCase;
		std::string m_strText;
		std::string m_strShown;
	};
	// 4096 control bytes would escape to 16384 characters, so they are cut to 1024 whole escapes
	// (4096 characters). 4095 'a' plus one control byte would need 4099 characters, so the escape
	// is dropped entirely and 4095 remain.
	const tChatCase chats[] = {
		{ "control bytes only", std::string(4096, '\x01'), Escapes(1024) },
		{ "an escape that would not fit", std::string(4095, 'a') + "\x01", std::string(4095, 'a') },
		{ "short", "a\x01" "b", "a\\x01b" },
	};
	for (const tChatCase& c : chats)
	{
		SCOPED_TRACE(c.m_szCase);
		Receive(4, PACKET_CHAT, ClientChat(c.m_strText));
		// The handler sees the length of the escaped and cut text, not the raw byte count.
		EXPECT_EQ((std::vector<std::string>{ "chat " + std::to_string(c.m_strShown.size()) }), Take());
		std::string line = "Bob: " + c.m_strShown;
		EXPECT_EQ((tSentList{ { Peer(0), ChatBody(line, 1) }, { Peer(4), ChatBody(line, 1) } }), Sent(PACKET_CHAT));
	}

	struct tCommandCase
	{
		const char* m_szCase;
		std::string m_strCommand;
		std::string m_strParameters;
		std::vector<std::string> m_Recorded;
	};
	// A trailing line end is removed, so "arg\r\n" becomes 3 characters. A break inside the text
	// is escaped: "a\r\nb\n" becomes 6 characters. 250 control bytes reach the event as 1000
	// characters, but the command receives only 63 whole escapes (252 characters). At 4096 bytes,
	// only the event fires.
	const tCommandCase commands[] = {
		{ "line end", "go", "arg\r\n", { "event 2 3", "go arg" } },
		{ "line ends only", "go", "\r\n\r\n", { "event 2 0", "go " } },
		{ "a break inside", "go", "a\r\nb\n", { "event 2 6", "go a\\r\\nb" } },
		{ "escapes beyond a command line", "go", std::string(250, '\x01'), { "event 2 1000", "go " + Escapes(63) } },
		{ "escapes beyond the limit", "go", std::string(4096, '\x01'), { "event 2 4096" } },
		{ "a command of control bytes", std::string(4096, '\x01'), "", { "event 4096 0" } },
	};
	for (const tCommandCase& c : commands)
	{
		SCOPED_TRACE(c.m_szCase);
		Receive(4, PACKET_COMMAND, ClientCommand(c.m_strCommand, c.m_strParameters));
		EXPECT_EQ(c.m_Recorded, Take());
	}
}

namespace
{
	class CRecordingBind : public CKeyBind
	{
	public:
		explicit CRecordingBind(std::vector<std::string>* pRecorded) : m_pRecorded(pRecorded) {}
		void Execute(CBaseObject* pClient, CKeyEventObject* pEvent) override
		{
			const CKeyEvent& event = pEvent->GetEvent();
			// A client that is not a CNetMachine is recorded as "none".
			CNetMachine* pMachine = dynamic_cast<CNetMachine*>(pClient);
			m_pRecorded->push_back((pMachine ? pMachine->GetName() : std::string("none")) + " " +
				std::to_string(event.m_uiScanCode) + " " + std::to_string(event.m_uiKeyCode) + " " +
				std::to_string(event.m_usModifiers) + " " + std::to_string(event.m_uiRepeatCount) + " " +
				(event.m_bDown ? "down" : "up"));
		}

	private:
		std::vector<std::string>* m_pRecorded;
	};
}

TEST_F(ServerAPITest, KeyPacketReachesTheBindsOfItsKey)
{
	CKeyBinds* pBinds = m_pServer->GetResourceMgr()->GetKeyBinds();
	ASSERT_NE(nullptr, pBinds);
	// The bind is on key code 32, which is the second U32 in a key packet, and fires on both key
	// states.
	pBinds->AddBind(new CRecordingBind(&m_Recorded), nullptr, 32, KEYSTATE_BOTH, false);

	// The layout is a state byte, scan code, key code, modifiers (0x40 is recorded as 64) and
	// repeat count. A state of 1 is recorded as down and 0xFE as up.
	Receive(4, PACKET_KEY, Concat({ U8(1), U32(44), U32(32), U16(0x40), U32(0) }));
	Receive(4, PACKET_KEY, Concat({ U8(0xFE), U32(44), U32(32), U16(0), U32(0) }));
	// Another key, and a report cut short, reach nothing.
	Receive(4, PACKET_KEY, Concat({ U8(1), U32(4), U32(97), U16(0), U32(0) }));
	// This report lacks its repeat count and is dropped.
	Receive(4, PACKET_KEY, Concat({ U8(1), U32(44), U32(32), U16(0) }));
	EXPECT_EQ((std::vector<std::string>{ "Bob 44 32 64 0 down", "Bob 44 32 0 0 up" }), Take());
}

TEST_F(ServerAPITest, PacketsFromUnknownPeersAreDropped)
{
	ASSERT_TRUE(Run(m_pResource,
		"addEventHandler(\"OnPlayerChat\", function() record(\"chat\") end)\n"
		"addNetworkHandler(\"ev\", function() record(\"event\") end)\n"));
	// Slot 9 holds no client, so neither the chat event nor the network handler runs, and nothing
	// is sent.
	Receive(9, PACKET_CHAT, ClientChat("hello"));
	Receive(9, PACKET_NETWORK_EVENT, Concat({ Text("ev"), U8(0) }));
	EXPECT_TRUE(Take().empty());
	EXPECT_TRUE(m_Sink.Sent().empty());
}
