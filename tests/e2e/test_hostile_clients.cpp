// Hostile game clients against the real server, beside honest ones: text a
// client sends reaches the console and the log as one line of visible UTF-8
// characters; a flood of network events nobody handles is named once an
// interval; what the server tells all its clients reaches no peer that was
// never admitted; and a client's sync seats its player only in a vehicle the
// client has, in a seat no one else holds.
#include <gtest/gtest.h>
#include <cstdio>
#include <functional>
#include <set>
#include "ScriptServer.h"
#include "Waits.h"
#include "WireIds.h"

using namespace TestSupport;

namespace
{
	// A ped's vehicle state once it sits inside.
	const uint8_t STATE_INSIDE = 3;



	std::vector<uint8_t> ChatBody(const std::string& text)
	{
		return CBodyWriter().WriteUInt32((uint32_t)text.size()).WriteBytes(text.data(), text.size()).GetData();
	}

	// Whether the text is well-formed UTF-8 (no overlong forms, surrogates or
	// code points past U+10FFFF).
	bool IsUTF8(const std::string& text)
	{
		const unsigned char* p = (const unsigned char*)text.data();
		for (size_t i = 0, n = text.size(); i < n;)
		{
			unsigned char c = p[i];
			size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
			if (!length || i + length > n)
				return false;
			uint32_t cp = length == 1 ? c : c & (0x7F >> length);
			for (size_t k = 1; k < length; k++)
			{
				if ((p[i + k] & 0xC0) != 0x80)
					return false;
				cp = (cp << 6) | (p[i + k] & 0x3F);
			}
			static const uint32_t minimum[5] = { 0, 0, 0x80, 0x800, 0x10000 };
			if (cp < minimum[length] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
				return false;
			i += length;
		}
		return true;
	}

	std::string NextChat(CTestClient& client)
	{
		tPacket packet;
		if (!client.WaitForPacket(PACKET_CHAT, packet, 10.0) || packet.m_Body.size() < 8)
			return "(no chat)";
		return std::string(packet.m_Body.begin() + 8, packet.m_Body.end());
	}
}

// Chat, a command's text and network-event names carrying ESC, CR and LF (and
// a stray byte and a C1 control printed by a script) are shown escaped, each on
// the one line it was sent as, on the console and in ServerLog.log; the
// console keeps its colours, and UTF-8 text stays as it is.
TEST(HostileClients, ClientTextIsLoggedVisiblyOnOneLine)
{
	CScriptServer server;
	ASSERT_TRUE(server.Start(
		"addCommandHandler(\"echo\", function(command, parameters, client)\n"
		"  print(\"echo from \" .. client.name .. \": \" .. parameters)\n"
		"end)\n"
		"addNetworkHandler(\"Shout\", function(client, text)\n"
		"  print(\"shout \" .. text)\n"
		"end)\n"
		"print(\"hostile script ready\")\n",
		"hostile script ready")) << server.Output();

	CTestClient alice, bob;
	ASSERT_TRUE(JoinGame(alice, server.m_usPort, "Alice"));
	ASSERT_TRUE(JoinGame(bob, server.m_usPort, "Bob"));

	struct tCase
	{
		const char* m_szName;
		std::function<bool()> m_fnSend;
		std::string m_strShown;   // the text as the console and the log show it
		bool m_bWarning;
	};
	const std::string forged = "\r\nServer shutting down...";
	const tCase cases[] = {
		{ "chat",
			[&] { return alice.Send(PACKET_CHAT, ChatBody("hi\x1b[2J\x1b[H" + forged + "\x1b[31m")); },
			"Alice: hi\\x1B[2J\\x1B[H\\r\\nServer shutting down...\\x1B[31m", false },
		{ "command parameters",
			[&] {
				std::string parameters = "a\x1b]0;owned\x07\nServer shutting down...\rX\tY";
				return alice.Send(PACKET_COMMAND, CBodyWriter().WriteUInt32(4).WriteBytes("echo", 4)
					.WriteUInt32((uint32_t)parameters.size()).WriteBytes(parameters.data(), parameters.size()).GetData());
			},
			"echo from Alice: a\\x1B]0;owned\\x07\\nServer shutting down...\\rX\\tY", false },
		{ "network event nobody handles",
			[&] { return alice.Send(PACKET_NETWORK_EVENT, CBodyWriter().WriteString("Evil\x1b[2J" + forged).WriteUInt8(0).GetData(), 5); },
			"Network event Evil\\x1B[2J\\r\\nServer shutting down... not bound serverside", true },
		{ "network event with unreadable arguments",
			[&] { return alice.Send(PACKET_NETWORK_EVENT, CBodyWriter().WriteString("Bad\nServer shutting down...").WriteUInt8(1).WriteUInt8(99).GetData(), 5); },
			"Failed to read network arguments for network event Bad\\nServer shutting down....", true },
		{ "a script printing a client's string",
			[&] {
				return alice.Send(PACKET_NETWORK_EVENT, CBodyWriter().WriteString("Shout").WriteUInt8(1).WriteUInt8(TAG_STRING)
					.WriteString("\x1b[31mred\x9b\xc2\x9b" "1").GetData(), 5);
			},
			"shout \\x1B[31mred\\x9B\\u009B1", false },
		{ "UTF-8 chat",
			[&] { return bob.Send(PACKET_CHAT, ChatBody("Gr\xc3\xbc\xc3\x9f" "e \xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x9a\x97")); },
			"Bob: Gr\xc3\xbc\xc3\x9f" "e \xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x9a\x97", false },
		{ "chat that is not UTF-8",
			[&] { return bob.Send(PACKET_CHAT, ChatBody("caf\xe9 \xff\xfe \xe4\xbd")); },
			"Bob: caf\\xE9 \\xFF\\xFE \\xE4\\xBD", false },
	};
	for (const tCase& c : cases)
	{
		SCOPED_TRACE(c.m_szName);
		ASSERT_TRUE(c.m_fnSend());
		ASSERT_TRUE(server.m_Process.WaitForOutput(c.m_strShown, 10.0)) << server.m_Process.GetStdout();
	}

	// The other clients get the chat lines as the console shows them.
	EXPECT_EQ(cases[0].m_strShown, NextChat(bob));
	EXPECT_EQ(cases[0].m_strShown, NextChat(alice));
	EXPECT_EQ(cases[5].m_strShown, NextChat(alice));

	std::string log;
	ASSERT_TRUE(server.m_Dir.ReadFile("ServerLog.log", log));
	const std::string out = server.m_Process.GetStdout();
	for (const tCase& c : cases)
	{
		SCOPED_TRACE(c.m_szName);
		// One whole console line: the text alone (standard output is no terminal).
		std::vector<std::string> lines = LinesWith(out, c.m_strShown);
		ASSERT_EQ(1u, lines.size()) << out;
		EXPECT_EQ(c.m_strShown, lines[0]);
		// One whole log line: its level, the text, the line's end.
		lines = LinesWith(log, c.m_strShown);
		ASSERT_EQ(1u, lines.size()) << log;
		std::string ending = (c.m_bWarning ? "> [WARN]    " : "> [INFO]    ") + c.m_strShown + "\r";
		ASSERT_GE(lines[0].size(), ending.size());
		EXPECT_EQ(ending, lines[0].substr(lines[0].size() - ending.size()));
	}
	// The forged line stands nowhere of its own, and no escape sequence went out.
	EXPECT_EQ(4u, CountOf(log, "Server shutting down..."));
	EXPECT_EQ(4u, CountOf(out, "Server shutting down..."));
	EXPECT_EQ(std::string::npos, log.find('\x1b'));
	EXPECT_EQ(std::string::npos, out.find('\x1b'));
	// The log and the console are UTF-8 text throughout.
	EXPECT_TRUE(IsUTF8(log));
	EXPECT_TRUE(IsUTF8(out));

	alice.Disconnect();
	bob.Disconnect();
	server.Stop();
}

// A peer that connected but never passed admission is told nothing: not the
// machine packets 24, 25, 26 and 34 about clients that join and change, not
// the deletion of an element, not a network event for everyone; the admitted
// client gets them all.
TEST(HostileClients, UnadmittedPeersHearNothing)
{
	CScriptServer server;
	ASSERT_TRUE(server.Start(
		"addEventHandler(\"OnPlayerJoined\", function(event, client)\n"
		"  spawnPlayer(client, Vec3(0, 0, 0))\n"
		"  client:setData(\"score\", 7, true)\n"
		"  client.administrator = true\n"
		"  client:removeAllData()\n"
		"  print(\"joined \" .. client.name)\n"
		"end)\n"
		"addCommandHandler(\"blast\", function()\n"
		"  destroyElement(gta.createObject(1337, Vec3(1, 0, 0)))\n"
		"  triggerNetworkEvent(\"Blast\", nil, 1)\n"
		"  print(\"blasted\")\n"
		"end)\n"
		"print(\"hostile script ready\")\n",
		"hostile script ready")) << server.Output();

	// The lurker completes its connection and then keeps servicing it, as a
	// real client would, while the others join.
	CTestClient lurker, alice, bob;
	ASSERT_TRUE(lurker.Connect(server.m_usPort));
	bool bConnected = false;
	for (double waited = 0; waited < 10.0 && !bConnected; waited += 0.1)
	{
		lurker.Pump(0.05);
		bConnected = server.m_Process.WaitForOutput("is attempting to connect", 0.05);
	}
	ASSERT_TRUE(bConnected) << server.m_Process.GetStdout();
	alice.SetIdle([&] { lurker.Pump(0.0); });
	bob.SetIdle([&] { lurker.Pump(0.0); });
	ASSERT_TRUE(JoinGame(alice, server.m_usPort, "Alice"));
	uint32_t uiBob = 0;
	ASSERT_TRUE(JoinGame(bob, server.m_usPort, "Bob", 1, &uiBob));
	ASSERT_TRUE(server.m_Process.WaitForOutput("joined Bob", 10.0)) << server.m_Process.GetStdout();
	ASSERT_TRUE(server.m_Process.WriteInput("blast\n"));
	ASSERT_TRUE(server.m_Process.WaitForOutput("blasted", 10.0)) << server.m_Process.GetStdout();

	// Alice hears of Bob's player, data and flags, and of the broadcasts.
	std::set<uint32_t> heard;
	const std::set<uint32_t> expected = { PACKET_MACHINE_DATA, PACKET_MACHINE_DATA_CLEARED, PACKET_MACHINE_PLAYER,
		PACKET_MACHINE_UPDATE, PACKET_DELETE, PACKET_NETWORK_EVENT };
	for (double waited = 0; waited < 10.0 && heard != expected; waited += 0.05)
	{
		alice.Pump(0.05);
		for (const tPacket& packet : alice.GetInbox())
		{
			// Machine packets start with a count of 1 and the machine's slot.
			CBodyReader reader(packet.m_Body);
			uint16_t usCount = 0;
			uint32_t uiSlot = 0;
			bool bMachine = packet.m_uiId == PACKET_MACHINE_DATA || packet.m_uiId == PACKET_MACHINE_DATA_CLEARED ||
				packet.m_uiId == PACKET_MACHINE_PLAYER || packet.m_uiId == PACKET_MACHINE_UPDATE;
			bool bAboutBob = reader.ReadUInt16(usCount) && reader.ReadUInt32(uiSlot) && usCount == 1 && uiSlot == uiBob;
			if (expected.count(packet.m_uiId) && (!bMachine || bAboutBob))
				heard.insert(packet.m_uiId);
		}
		alice.GetInbox().clear();
	}
	EXPECT_EQ(expected, heard);

	// By now the lurker would have had them too.
	lurker.Pump(1.0);
	EXPECT_TRUE(lurker.GetInbox().empty()) << lurker.GetInbox().front().m_uiId;
	EXPECT_EQ(0u, lurker.GetMalformedCount());

	lurker.Disconnect();
	alice.Disconnect();
	bob.Disconnect();
	server.Stop();
}

// A client's sync takes a seat only in a vehicle that exists for the client
// and only one nobody else sits in: claiming the driver's seat of another
// client's car leaves the driver and the car's syncer as they were while the
// rest of the sync (the position) is taken; a free seat, and the driver's seat
// once the driver left, can still be taken. Entering another client's car
// (packet 106) does not take the car's sync from its driver either.
TEST(HostileClients, SeatsAreClaimedOnlyInOwnVehiclesAndWhenFree)
{
	CScriptServer server;
	ASSERT_TRUE(server.Start(
		"addEventHandler(\"OnPlayerJoined\", function(event, client)\n"
		"  spawnPlayer(client, Vec3(0, 0, 0))\n"
		"end)\n"
		"addEventHandler(\"OnPedEnterVehicle\", function(event, ped, vehicle)\n"
		"  print(\"entering \" .. ped.name)\n"
		"end)\n"
		"local car = gta.createVehicle(90, Vec3(5, 0, 0))\n"
		"local faraway = gta.createVehicle(90, Vec3(3000, 0, 0))\n"
		"local function name(p) if p then return p.name else return \"none\" end end\n"
		"addCommandHandler(\"seats\", function(command, parameters)\n"
		"  print(\"seats \" .. parameters .. \" \" .. name(car:getOccupant(0)) .. \" \" .. name(car:getOccupant(1)) .. \" \"\n"
		"    .. name(car.syncer) .. \" \" .. name(faraway:getOccupant(0)))\n"
		"end)\n"
		"addCommandHandler(\"where\", function(command, parameters)\n"
		"  local p = getElementFromName(\"Thief\")\n"
		"  print(string.format(\"where %s %.1f %.1f\", parameters, p.position.x, p.position.y))\n"
		"end)\n"
		"print(\"cars \" .. car.id .. \" \" .. faraway.id .. \" \")\n",
		"cars ")) << server.Output();
	int iCar = -1, iFaraway = -1;
	{
		const std::string& out = server.m_Process.GetStdout();
		ASSERT_EQ(2, sscanf(out.c_str() + out.find("cars "), "cars %d %d", &iCar, &iFaraway)) << out;
	}

	tGamePeer driver, thief;
	ASSERT_TRUE(driver.Join(server.m_usPort, "Driver"));
	ASSERT_TRUE(driver.Until([&] { return driver.m_View.Has(iCar); }));
	ASSERT_EQ((int32_t)driver.m_uiSlot, driver.m_View.Get(iCar)->m_iSyncer);
	ASSERT_TRUE(driver.Sync(5, 0, STATE_INSIDE, iCar, 0));
	std::string seats;
	ASSERT_TRUE(server.AskUntil("seats", "Driver none Driver none", seats)) << seats;

	ASSERT_TRUE(thief.Join(server.m_usPort, "Thief"));
	ASSERT_TRUE(thief.Until([&] { return thief.m_View.Has(iCar); }));
	ASSERT_FALSE(thief.m_View.Has(iFaraway));

	// The driver's seat of the driver's car, and a seat in a car the thief does
	// not have: the seats stay as they are, the position is taken.
	ASSERT_TRUE(thief.Sync(7, 8, STATE_INSIDE, iCar, 0));
	ASSERT_TRUE(server.AskUntil("where", "7.0 8.0", seats)) << seats;
	EXPECT_EQ("Driver none Driver none", server.Ask("seats"));
	ASSERT_TRUE(thief.Sync(9, 8, STATE_INSIDE, iFaraway, 0));
	ASSERT_TRUE(server.AskUntil("where", "9.0 8.0", seats)) << seats;
	EXPECT_EQ("Driver none Driver none", server.Ask("seats"));

	// Climbing in as the driver: the event runs, the sync stays with the driver.
	ASSERT_TRUE(thief.m_Client.Send(PACKET_VEHICLE_ENTRY,
		CBodyWriter().WriteInt32(thief.m_View.GetPlayerId()).WriteUInt8(2).WriteInt32(iCar).GetData()));
	ASSERT_TRUE(server.m_Process.WaitForOutput("entering Thief", 10.0)) << server.m_Process.GetStdout();
	EXPECT_EQ("Driver none Driver none", server.Ask("seats"));

	// A free seat is taken; so is the driver's once the driver got out.
	ASSERT_TRUE(thief.Sync(6, 0, STATE_INSIDE, iCar, 1));
	ASSERT_TRUE(server.AskUntil("seats", "Driver Thief Driver none", seats)) << seats;
	ASSERT_TRUE(driver.Sync(4, 0, 0, -1, 0));
	ASSERT_TRUE(server.AskUntil("seats", "none Thief Driver none", seats)) << seats;
	ASSERT_TRUE(thief.Sync(6, 0, STATE_INSIDE, iCar, 0));
	ASSERT_TRUE(server.AskUntil("seats", "Thief none Thief none", seats)) << seats;

	// The thief's client is told that it syncs the car now.
	EXPECT_TRUE(thief.Until([&] { return thief.m_View.Get(iCar)->m_iSyncer == (int32_t)thief.m_uiSlot; }));

	server.Stop({ &driver, &thief });
}

// A client that floods network events no handler takes, or whose arguments
// cannot be read, is named once per interval with its counts: each kind's first
// event of an interval is logged whole, the rest only counted. An honest
// client's events still run and its player plays on.
TEST(HostileClients, BadNetworkEventsAreLoggedOncePerInterval)
{
	CScriptServer server;
	ASSERT_TRUE(server.Start(std::string(LUA_SPAWN_AND_NAMES) +
		"addNetworkHandler(\"Known\", function(client)\n"
		"  print(\"known from \" .. client.name)\n"
		"end)\n"
		"print(\"hostile script ready\")\n",
		"hostile script ready")) << server.Output();
	tGamePeer spammer, honest;
	ASSERT_TRUE(spammer.Join(server.m_usPort, "Spammer", "127.0.0.1"));
	ASSERT_TRUE(honest.Join(server.m_usPort, "Honest", "127.0.0.2"));

	const int EVENTS = 100;
	spammer.m_Client.SetAutoFlush(false);
	for (int i = 0; i < EVENTS; i++)
	{
		spammer.m_Client.Send(PACKET_NETWORK_EVENT, CBodyWriter().WriteString("Nobody").WriteUInt8(0).GetData(), 5);
		spammer.m_Client.Send(PACKET_NETWORK_EVENT, CBodyWriter().WriteString("Bad").WriteUInt8(1).WriteUInt8(99).GetData(), 5);
	}
	spammer.m_Client.Send(PACKET_NETWORK_EVENT, CBodyWriter().WriteString("Known").WriteUInt8(0).GetData(), 5);
	spammer.m_Client.Flush();
	ASSERT_TRUE(server.m_Process.WaitForOutput("known from Spammer", 20.0)) << server.Output();
	ASSERT_TRUE(honest.m_Client.Send(PACKET_NETWORK_EVENT, CBodyWriter().WriteString("Known").WriteUInt8(0).GetData(), 5));
	ASSERT_TRUE(server.m_Process.WaitForOutput("known from Honest", 10.0)) << server.Output();
	EXPECT_TRUE(honest.IsSeenAt(spammer, 3.0f));

	// What was not logged whole is said when the client goes (and maybe once
	// before, when an interval ended during the flood).
	spammer.m_Client.Disconnect();
	ASSERT_TRUE(server.m_Process.WaitForOutput("FLOOD: Spammer", 30.0)) << server.Output();
	const std::string out = server.Output();
	size_t unbound = CountOf(out, "Network event Nobody not bound serverside");
	size_t unreadable = CountOf(out, "Failed to read network arguments for network event Bad.");
	EXPECT_GE(unbound, 1u);
	EXPECT_LE(unbound, 2u);
	EXPECT_GE(unreadable, 1u);
	EXPECT_LE(unreadable, 2u);
	for (const std::string& line : LinesWith(out, "FLOOD: Spammer"))
	{
		unsigned moreUnreadable = 0, moreUnbound = 0;
		size_t at = line.find("not logged: ");
		ASSERT_NE(std::string::npos, at) << line;
		ASSERT_EQ(2, sscanf(line.c_str() + at, "not logged: %u more network events with unreadable arguments, %u more not bound serverside",
			&moreUnreadable, &moreUnbound)) << line;
		unbound += moreUnbound;
		unreadable += moreUnreadable;
	}
	EXPECT_EQ((size_t)EVENTS, unbound) << out;
	EXPECT_EQ((size_t)EVENTS, unreadable) << out;

	server.Stop({ &honest });
}
