// Anticheat file checks through a running server: the files named in
// server.xml are hashed at start-up (a missing one is left out), a joining
// client is asked for their game paths, and only an answer with every digest
// lets its packets count; a wrong answer ends the connection with reason 14.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "TestClient.h"
#include "TestSupport.h"
#include "WireIds.h"

using namespace TestSupport;

namespace
{
	const uint32_t REASON_CRC_CHECK_FAILED = 14;

	// MD5 digests of the two served files, byte for byte (the four
	// little-endian words of the answer are these bytes in this order).
	const std::vector<uint8_t> MD5_HANDLING = { 0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
		0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72 }; // "abc"
	const std::vector<uint8_t> MD5_IMG = { 0x9e, 0x10, 0x7d, 0x9d, 0x37, 0x2b, 0xb6, 0x82,
		0x6b, 0xd8, 0x1d, 0x35, 0x42, 0xa4, 0x19, 0xd6 }; // "The quick brown fox jumps over the lazy dog"

	std::vector<uint8_t> Answer(uint32_t uiCount, const std::vector<std::vector<uint8_t>>& digests)
	{
		CBodyWriter writer;
		writer.WriteUInt32(uiCount);
		for (const std::vector<uint8_t>& digest : digests)
			writer.WriteBytes(digest.data(), digest.size());
		return writer.GetData();
	}

	// Connects and sends the connect request of a GTA III player; the request
	// of the anticheat check (149) comes with the accept.
	void Connect(CTestClient& client, uint16_t port, const std::string& name, tPacket& request)
	{
		ASSERT_TRUE(client.Connect(port));
		ASSERT_TRUE(client.Send(PACKET_CONNECT, ConnectBody(name)));
		tPacket accept;
		ASSERT_TRUE(client.WaitForPacket(PACKET_CONNECT_ANSWER, accept));
		ASSERT_TRUE(client.WaitForPacket(PACKET_ANTICHEAT, request));
	}
}

TEST(Anticheat, ServerChecksTheConfiguredFilesOfEveryJoiningClient)
{
	CTempDir dir;
	CChildProcess process;
	std::string program = dir.CopyProgram(ServerBinary());
	uint16_t port = PickFreePort(PORT_UDP);
	dir.WriteFile("handling.cfg", "abc");
	dir.WriteFile("gta3.img", "The quick brown fox jumps over the lazy dog");
	dir.WriteFile("server.xml",
		"<server><logpath>.</logpath><httpserver>false</httpserver><game>gta:iii</game>"
		"<anticheat>"
		"<file path=\"data/handling.cfg\" src=\"handling.cfg\"/>"
		"<file path=\"data/missing.dat\" src=\"missing.dat\"/>"
		"<file path=\"models/gta3.img\" src=\"gta3.img\"/>"
		"</anticheat></server>");
	ASSERT_TRUE(process.Start(program, ServerPortArgs(port), dir.GetPath(), STDIN_PIPE));
	ASSERT_TRUE(process.WaitForOutput("Server is now listening", 30.0)) << process.GetStdout();
	std::string out = process.GetStdout();
	EXPECT_NE(std::string::npos, out.find("Adding anticheat file handling.cfg. Game path: data/handling.cfg")) << out;
	EXPECT_NE(std::string::npos, out.find("Failed to read anticheat file missing.dat.")) << out;

	// The request lists the hashed files only, in their order.
	CTestClient good;
	tPacket request;
	ASSERT_NO_FATAL_FAILURE(Connect(good, port, "Good", request));
	{
		CBodyReader reader(request.m_Body);
		uint32_t uiCount = 0;
		std::string first, second;
		ASSERT_TRUE(reader.ReadUInt32(uiCount));
		EXPECT_EQ(2u, uiCount);
		ASSERT_TRUE(reader.ReadString(first) && reader.ReadString(second));
		EXPECT_EQ("data/handling.cfg", first);
		EXPECT_EQ("models/gta3.img", second);
		EXPECT_TRUE(reader.IsAtEnd());
	}
	// Before the answer its packets count for nothing: the ready packet is dropped.
	tPacket packet;
	ASSERT_TRUE(good.Send(PACKET_READY, {}));
	EXPECT_FALSE(good.WaitForPacket(PACKET_GAME_START, packet, 0.5));
	ASSERT_TRUE(good.Send(PACKET_ANTICHEAT, Answer(2, { MD5_HANDLING, MD5_IMG })));
	ASSERT_TRUE(good.Send(PACKET_READY, {}));
	EXPECT_TRUE(good.WaitForPacket(PACKET_GAME_START, packet));
	EXPECT_FALSE(good.WasDisconnected());

	// A wrong second digest names that file; an answer one entry short names none.
	struct tCase
	{
		const char* szName;
		std::vector<uint8_t> answer;
		const char* szLine;
	};
	std::vector<uint8_t> wrongImg = MD5_IMG;
	wrongImg[15] ^= 0x80;
	const tCase rgCases[] = {
		{ "Wrong", Answer(2, { MD5_HANDLING, wrongImg }), "revoked connection [CRC CHECK FAILED - models/gta3.img]" },
		{ "Short", Answer(1, { MD5_HANDLING }), "revoked connection [CRC CHECK FAILED]" },
	};
	for (const tCase& c : rgCases)
	{
		SCOPED_TRACE(c.szName);
		CTestClient bad;
		ASSERT_NO_FATAL_FAILURE(Connect(bad, port, c.szName, request));
		ASSERT_TRUE(bad.Send(PACKET_ANTICHEAT, c.answer));
		uint32_t uiReason = 0;
		ASSERT_TRUE(bad.WaitForDisconnect(5.0, &uiReason));
		EXPECT_EQ((uint32_t)REASON_CRC_CHECK_FAILED, uiReason);
		EXPECT_TRUE(process.WaitForOutput(std::string("CONNECT: 127.0.0.1 ") + c.szLine, 5.0)) << process.GetStdout();
	}
	EXPECT_FALSE(good.WasDisconnected());

	process.WriteInput("quit\n");
	tRunResult result = process.Wait(30.0);
	EXPECT_EQ(0, result.m_iExitCode) << result.m_strStdout << result.m_strStderr;
}
