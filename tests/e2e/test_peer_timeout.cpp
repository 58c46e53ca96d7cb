// A player whose acknowledgements stop reaching the server is dropped by the
// transport's own timeout, and told so: the server sends it ENet's disconnect
// command before it forgets the peer, so that the client is not left connected
// to a server that no longer knows it. The game mode hears of the quit as of
// any lost connection.
#include <gtest/gtest.h>
#include <atomic>
#include <cstring>
#include <vector>
#include <enet/enet.h>
#include "TestClient.h"
#include "TestSupport.h"
#include "Waits.h"

using namespace TestSupport;

namespace
{
	// What the deaf client's datagram filter saw: a disconnect command, and its data word.
	std::atomic<bool> s_bDisconnectSeen(false);
	std::atomic<uint32_t> s_uiDisconnectData(0xFFFFFFFF);

	// Walks the commands of one datagram (decompressed when it was compressed)
	// and notes a disconnect among them.
	void WatchForDisconnect(ENetHost* pHost)
	{
		const uint8_t* pData = pHost->receivedData;
		size_t length = pHost->receivedDataLength;
		if (length < 2)
			return;
		enet_uint16 peerId;
		memcpy(&peerId, pData, 2);
		peerId = ENET_NET_TO_HOST_16(peerId);
		size_t header = (peerId & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) ? sizeof(ENetProtocolHeader) : 2;
		if (length < header)
			return;
		std::vector<uint8_t> commands(pData + header, pData + length);
		if (peerId & ENET_PROTOCOL_HEADER_FLAG_COMPRESSED)
		{
			std::vector<uint8_t> plain(ENET_PROTOCOL_MAXIMUM_MTU);
			size_t plainLength = pHost->compressor.decompress(pHost->compressor.context, commands.data(), commands.size(),
				plain.data(), plain.size());
			if (plainLength == 0)
				return;
			plain.resize(plainLength);
			commands.swap(plain);
		}
		size_t offset = 0;
		while (offset + sizeof(ENetProtocolCommandHeader) <= commands.size())
		{
			ENetProtocol command;
			uint8_t number = commands[offset] & ENET_PROTOCOL_COMMAND_MASK;
			size_t size = enet_protocol_command_size(number);
			if (size == 0 || offset + size > commands.size())
				return;
			memcpy(&command, commands.data() + offset, size);
			offset += size;
			switch (number)
			{
			case ENET_PROTOCOL_COMMAND_DISCONNECT:
				s_uiDisconnectData = ENET_NET_TO_HOST_32(command.disconnect.data);
				s_bDisconnectSeen = true;
				break;
			case ENET_PROTOCOL_COMMAND_SEND_RELIABLE:
				offset += ENET_NET_TO_HOST_16(command.sendReliable.dataLength);
				break;
			case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE:
				offset += ENET_NET_TO_HOST_16(command.sendUnreliable.dataLength);
				break;
			case ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED:
				offset += ENET_NET_TO_HOST_16(command.sendUnsequenced.dataLength);
				break;
			case ENET_PROTOCOL_COMMAND_SEND_FRAGMENT:
			case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT:
				offset += ENET_NET_TO_HOST_16(command.sendFragment.dataLength);
				break;
			default:
				break;
			}
		}
	}

	// Drops every datagram before ENet sees it, so nothing the server sends is
	// ever acknowledged, but watches them for a disconnect.
	int ENET_CALLBACK DropAndWatch(ENetHost* pHost, ENetEvent*)
	{
		WatchForDisconnect(pHost);
		return 1;
	}
}

TEST(PeerTimeout, APeerTheTransportDropsIsToldItIsGone)
{
	CTempDir dir;
	uint16_t port = PickFreePort(PORT_UDP);
	dir.WriteFile("server.xml", "<server><logpath>.</logpath><resources><resource src=\"watch\"/></resources></server>");
	ASSERT_TRUE(WriteScriptResource(dir, "watch", "server.lua", "lua",
		"addEventHandler(\"OnPlayerQuit\", function(event, client, reason) print(\"quit \" .. client.name .. \" \" .. reason) end)\n"));
	CChildProcess process;
	ASSERT_TRUE(StartServerIn(process, dir, port)) << process.GetStdout();

	CTestClient deaf;
	ASSERT_TRUE(JoinAsPlayer(deaf, port, "Deaf")) << process.GetStdout();
	// The client itself waits far longer than the server for acknowledgements
	// it never lets in, so the server is the one to give up.
	ENetHost* pHost = deaf.GetHost();
	s_bDisconnectSeen = false;
	s_uiDisconnectData = 0xFFFFFFFF;
	enet_peer_timeout(&pHost->peers[0], 1u << 30, 600000, 600000);
	pHost->intercept = DropAndWatch;

	EXPECT_TRUE(WaitUntil([] { return s_bDisconnectSeen.load(); }, [&] { deaf.Poll(); process.Drain(0.002); }, 120.0))
		<< process.GetStdout();
	EXPECT_EQ(0u, s_uiDisconnectData.load());
	EXPECT_TRUE(process.WaitForOutput("quit Deaf 0", 30.0)) << process.GetStdout();

	ASSERT_TRUE(process.WriteInput("quit\n"));
	tRunResult result = process.Wait(30.0);
	EXPECT_EQ(0, result.m_iExitCode) << result.m_strStdout << result.m_strStderr;
	EXPECT_EQ("", FindSanitizerReport(result.m_strStdout + result.m_strStderr)) << result.m_strStderr;
}
