// Chat, commands and network events between real clients and a Lua resource
// in the real server: chat reaches the other clients unless OnPlayerChat stops
// it, a client's command runs the script's command, network events travel both
// ways with their arguments, and script messages carry their colours.
#include <gtest/gtest.h>
#include "ReplicaView.h"
#include "TestClient.h"
#include "TestSupport.h"
#include "WireIds.h"

using namespace TestSupport;

namespace
{
	const char* const SCRIPT =
		"addEventHandler(\"OnPlayerChat\", function(event, client, text)\n"
		"  if text == \"hush\" then\n"
		"    event:preventDefault()\n"
		"    print(\"hushed \" .. client.name)\n"
		"  end\n"
		"end)\n"
		"addCommandHandler(\"greet\", function(command, parameters, client)\n"
		"  print(\"greet from \" .. client.name .. \" \" .. parameters)\n"
		"  messageClient(\"hello \" .. client.name, client, 0xFF0000FF)\n"
		"end)\n"
		"addCommandHandler(\"announce\", function(command, parameters) message(parameters) end)\n"
		"addNetworkHandler(\"Ping\", function(client, text, number)\n"
		"  print(\"ping from \" .. client.name .. \" \" .. text .. \" \" .. number)\n"
		"  triggerNetworkEvent(\"Pong\", client, text, number * 2)\n"
		"end)\n"
		"print(\"chat script ready\")\n";

	struct tChat
	{
		uint32_t m_uiColour = 0;
		std::string m_strText;
	};

	// The next chat message the client receives.
	bool NextChat(CTestClient& client, tChat& chat, double timeoutSeconds = 5.0)
	{
		tPacket packet;
		if (!client.WaitForPacket(PACKET_CHAT, packet, timeoutSeconds))
			return false;
		CBodyReader reader(packet.m_Body);
		uint32_t length = 0;
		if (!reader.ReadUInt32(length) || !reader.ReadUInt32(chat.m_uiColour) || length != reader.GetRemaining())
			return false;
		chat.m_strText.assign(packet.m_Body.end() - length, packet.m_Body.end());
		return true;
	}

	std::vector<uint8_t> ChatBody(const std::string& text)
	{
		CBodyWriter writer;
		writer.WriteUInt32((uint32_t)text.size()).WriteBytes(text.data(), text.size());
		return writer.GetData();
	}
}

TEST(ChatAndEvents, ChatCommandsNetworkEventsAndMessages)
{
	CTempDir dir;
	std::string program = dir.CopyProgram(ServerBinary());
	uint16_t port = PickFreePort(PORT_UDP);
	dir.WriteFile("server.xml", "<server><logpath>.</logpath><game>gta:iii</game>"
		"<resources><resource src=\"chat\"/></resources></server>");
	dir.WriteFile("resources/chat/meta.xml", "<meta><script src=\"server.lua\" type=\"server\" language=\"lua\"/></meta>");
	dir.WriteFile("resources/chat/server.lua", SCRIPT);

	CChildProcess process;
	ASSERT_TRUE(process.Start(program, ServerPortArgs(port), dir.GetPath(), STDIN_PIPE));
	ASSERT_TRUE(process.WaitForOutput("Resources loaded", 30.0)) << process.GetStdout();
	ASSERT_TRUE(process.WaitForOutput("chat script ready", 10.0)) << process.GetStdout();

	CTestClient alice, bob;
	ASSERT_TRUE(JoinGame(alice, port, "Alice"));
	ASSERT_TRUE(JoinGame(bob, port, "Bob"));

	// Chat reaches every client as "name: text" with the chat type.
	ASSERT_TRUE(alice.Send(PACKET_CHAT, ChatBody("hello world")));
	tChat chat;
	ASSERT_TRUE(NextChat(bob, chat)) << process.GetStdout();
	EXPECT_EQ("Alice: hello world", chat.m_strText);
	EXPECT_EQ(1u, chat.m_uiColour);
	ASSERT_TRUE(NextChat(alice, chat));
	EXPECT_EQ("Alice: hello world", chat.m_strText);
	EXPECT_TRUE(process.WaitForOutput("Alice: hello world", 10.0)) << process.GetStdout();

	// OnPlayerChat stops a line: the next line Bob sees is the one after it.
	ASSERT_TRUE(alice.Send(PACKET_CHAT, ChatBody("hush")));
	ASSERT_TRUE(process.WaitForOutput("hushed Alice", 10.0)) << process.GetStdout();
	ASSERT_TRUE(alice.Send(PACKET_CHAT, ChatBody("after")));
	ASSERT_TRUE(NextChat(bob, chat)) << process.GetStdout();
	EXPECT_EQ("Alice: after", chat.m_strText);
	ASSERT_TRUE(NextChat(alice, chat)) << process.GetStdout();
	EXPECT_EQ("Alice: after", chat.m_strText);
	EXPECT_EQ(std::string::npos, process.GetStdout().find("Alice: hush")) << process.GetStdout();

	// A client's command runs the script's command as that client.
	CBodyWriter command;
	command.WriteUInt32(5).WriteBytes("greet", 5).WriteUInt32(5).WriteBytes("there", 5);
	ASSERT_TRUE(bob.Send(PACKET_COMMAND, command.GetData()));
	EXPECT_TRUE(process.WaitForOutput("greet from Bob there", 10.0)) << process.GetStdout();
	ASSERT_TRUE(NextChat(bob, chat)) << process.GetStdout();
	EXPECT_EQ("hello Bob", chat.m_strText);
	EXPECT_EQ(0xFF0000FFu, chat.m_uiColour);

	// A network event reaches the script's handler with the client first, and
	// the script's answer reaches the client with its arguments.
	CBodyWriter event;
	event.WriteString("Ping").WriteUInt8(2).WriteUInt8(TAG_STRING).WriteString("x").WriteUInt8(TAG_INTEGER).WriteInt32(21);
	ASSERT_TRUE(alice.Send(PACKET_NETWORK_EVENT, event.GetData(), 5));
	EXPECT_TRUE(process.WaitForOutput("ping from Alice x 21", 10.0)) << process.GetStdout();
	tPacket packet;
	ASSERT_TRUE(alice.WaitForPacket(PACKET_NETWORK_EVENT, packet)) << process.GetStdout();
	EXPECT_EQ(5, packet.m_ucChannel);
	{
		CBodyReader reader(packet.m_Body);
		std::string name, text;
		uint8_t count = 0, tag1 = 0, tag2 = 0;
		int32_t number = 0;
		ASSERT_TRUE(reader.ReadString(name) && reader.ReadUInt8(count) && reader.ReadUInt8(tag1) && reader.ReadString(text)
			&& reader.ReadUInt8(tag2));
		EXPECT_EQ("Pong", name);
		EXPECT_EQ(2, count);
		EXPECT_EQ(TAG_STRING, tag1);
		EXPECT_EQ("x", text);
		// Lua numbers may travel as 32- or 64-bit integers.
		if (tag2 == TAG_INTEGER)
			ASSERT_TRUE(reader.ReadInt32(number));
		else
		{
			uint64_t wide = 0;
			ASSERT_TRUE(reader.ReadUInt64(wide));
			number = (int32_t)wide;
		}
		EXPECT_EQ(42, number);
		EXPECT_TRUE(reader.IsAtEnd());
	}
	// An event nobody handles is reported, and the server goes on.
	CBodyWriter unbound;
	unbound.WriteString("Nobody").WriteUInt8(0);
	ASSERT_TRUE(bob.Send(PACKET_NETWORK_EVENT, unbound.GetData(), 5));
	EXPECT_TRUE(process.WaitForOutput("Network event Nobody not bound serverside", 10.0)) << process.GetStdout();

	// message() from the console: Lime to everyone.
	ASSERT_TRUE(process.WriteInput("announce hi all\n"));
	ASSERT_TRUE(NextChat(alice, chat)) << process.GetStdout();
	EXPECT_EQ("hi all", chat.m_strText);
	EXPECT_EQ(0xFF00FF00u, chat.m_uiColour);
	ASSERT_TRUE(NextChat(bob, chat)) << process.GetStdout();
	EXPECT_EQ("hi all", chat.m_strText);
	EXPECT_EQ(0xFF00FF00u, chat.m_uiColour);

	alice.Disconnect();
	bob.Disconnect();
	ASSERT_TRUE(process.WriteInput("quit\n"));
	tRunResult result = process.Wait(30.0);
	EXPECT_EQ(0, result.m_iExitCode) << result.m_strStdout << result.m_strStderr;
}
