// The ENet transport on 127.0.0.1: a server host in this process, driven by the
// test thread (or by its network thread), and libenet test clients.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <vector>
#include <unistd.h>
#include <enet/enet.h>
#include <gtest/gtest.h>
#include "Network/Address.h"
#include "Network/NetCompatibilityShim.h"
#include "TestClient.h"
#include "TestSupport.h"
#include "Waits.h"

using namespace Tavrin3D;
using namespace TestSupport;

namespace
{
	// Records every event the transport delivers.
	class CRecordingServer : public CNetCompatibilityShim
	{
	public:
		struct tSeen
		{
			tPeerHandle m_Peer;
			uint32 m_uiId;
			std::vector<uint8_t> m_Body;
		};

		bool OnPlayerConnect(tPeerHandle peer) override
		{
			m_Connected.push_back(peer);
			// A server admits its players before they send much: these peers
			// are players from the start, with a player's budget.
			if (!m_bRefuse && !GetNetSystem()->IsClientMode())
				GetNetSystem()->SetPeerStage(peer, CPeerAdmission::STAGE_JOINED);
			return !m_bRefuse;
		}

		void OnPlayerDisconnect(tPeerHandle peer, uint32 data) override
		{
			m_Disconnected.push_back(std::make_pair(peer, data));
		}

		void OnFinishConnecting() override { m_iFinished++; }

		void ProcessPacket(const tPeerInfo& peer, uint32 id, Stream* pStream) override
		{
			tSeen seen = { peer.m_Peer, id, {} };
			uint8_t byte;
			while (pStream->Read(&byte, 1) == 1)
				seen.m_Body.push_back(byte);
			m_Packets.push_back(seen);
		}

		// Runs on the thread that services the host.
		bool ReceiveDatagram(CNetSocket* pSocket) override
		{
			size_t length = 0;
			const uint8* pData = pSocket->GetData(length);
			std::vector<uint8_t> datagram(pData, pData + length);
			if (datagram.size() > 2 && datagram[2] == '?')
			{
				Strong<Packet> pAnswer = Strong<Packet>::Adopt(new Packet());
				pAnswer->Write("\xFF\xFF!", 3);
				pSocket->Send(pAnswer);
			}
			std::lock_guard<std::mutex> lock(m_DatagramLock);
			m_Datagrams.push_back(datagram);
			return true;
		}

		std::vector<std::vector<uint8_t>> GetDatagrams()
		{
			std::lock_guard<std::mutex> lock(m_DatagramLock);
			return m_Datagrams;
		}

		bool m_bRefuse = false;
		int m_iFinished = 0;
		std::vector<tPeerHandle> m_Connected;
		std::vector<std::pair<tPeerHandle, uint32>> m_Disconnected;
		std::vector<tSeen> m_Packets;
		std::mutex m_DatagramLock;
		std::vector<std::vector<uint8_t>> m_Datagrams;
	};

	Strong<Packet> MakePacket(uint32 id, const std::vector<uint8_t>& body)
	{
		Strong<Packet> pPacket = Strong<Packet>::Adopt(new Packet(id));
		if (!body.empty())
			pPacket->Write(body.data(), body.size());
		return pPacket;
	}

	std::vector<uint8_t> Body(uint32_t value)
	{
		return CBodyWriter().WriteUInt32(value).GetData();
	}
}

// Parameter: whether the server runs the network thread.
class Transport : public ::testing::TestWithParam<bool>
{
protected:
	void SetUp() override
	{
		m_Port = PickFreePort(PORT_UDP);
		ASSERT_NE(m_Port, 0);
		ASSERT_TRUE(m_Server.InitAsServer(m_Port, "127.0.0.1", GetParam()));
		ASSERT_EQ(m_Server.GetNetSystem()->HasNetworkThread(), GetParam());
		ASSERT_EQ(m_Server.GetNetSystem()->GetState(), CENetSystem::STATE_LISTENING);
	}

	// Connects a client and waits until the server has seen it; its peer.
	tPeerHandle Connect(CTestClient& client, size_t channels = 255)
	{
		client.SetIdle([this] { m_Server.UpdateNetwork(); });
		size_t before = m_Server.m_Connected.size();
		if (!client.Connect(m_Port, 5.0, channels))
			return tPeerHandle();
		if (!Drive([&] { return m_Server.m_Connected.size() > before; }, { &client }))
			return tPeerHandle();
		return m_Server.m_Connected.back();
	}

	// Sends an empty reliable packet on channel 0 to the peer; the client gets
	// it, and nothing sent before it on that channel.
	void ExpectOnlyDelivery(CTestClient& client, tPeerHandle peer, uint32 id)
	{
		Strong<Packet> pPacket = MakePacket(id, {});
		ASSERT_TRUE(m_Server.SendPacket(peer, pPacket, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, 0));
		tPacket received;
		ASSERT_TRUE(client.Receive(received));
		EXPECT_EQ(received.m_uiId, id);
		client.Pump(0.1);
		EXPECT_TRUE(client.GetInbox().empty());
	}

	// Runs the server and the clients until the condition holds.
	template<class F>
	bool Drive(F fnDone, std::initializer_list<CTestClient*> clients, double timeoutSeconds = 5.0)
	{
		return WaitUntil([&] {
			m_Server.UpdateNetwork();
			return fnDone();
		}, [&] {
			for (CTestClient* pClient : clients)
				pClient->Pump(0.0005);
			if (clients.size() == 0)
				usleep(1000);
		}, timeoutSeconds);
	}

	uint16_t m_Port = 0;
	CRecordingServer m_Server;
};

INSTANTIATE_TEST_SUITE_P(Modes, Transport, ::testing::Values(false, true),
	[](const ::testing::TestParamInfo<bool>& info) { return info.param ? "NetworkThread" : "MainThread"; });

TEST_P(Transport, RoundTripOnSeveralChannelsWithFlags)
{
	CTestClient client;
	tPeerHandle peer = Connect(client);
	ASSERT_TRUE(peer);

	std::vector<uint8_t> large(5000);
	for (size_t i = 0; i < large.size(); i++)
		large[i] = (uint8_t)(i * 13);

	struct { uint32 id; uint8 channel; uint32 flags; std::vector<uint8_t> body; } packets[] = {
		{ 1, 0, PACKET_FLAG_RELIABLE, {} },
		{ 6, 3, PACKET_FLAG_RELIABLE, { 'h', 'e', 'y' } },
		{ 10, 5, PACKET_FLAG_UNSEQUENCED, { 1, 2 } },
		{ 4, 1, PACKET_FLAG_NONE, { 9 } },
		{ 24, 8, PACKET_FLAG_RELIABLE, { 0, 0, 0 } },
		{ 8, 9, PACKET_FLAG_RELIABLE, large },   // fragmented
		{ 0xABCDEF01, 254, PACKET_FLAG_RELIABLE, { 7 } },
	};

	// Client to server.
	for (auto& p : packets)
		ASSERT_TRUE(client.Send(p.id, p.body, p.channel, p.flags));
	ASSERT_TRUE(Drive([&] { return m_Server.m_Packets.size() >= std::size(packets); }, { &client }));
	ASSERT_EQ(m_Server.m_Packets.size(), std::size(packets));
	for (auto& p : packets)
	{
		auto found = std::find_if(m_Server.m_Packets.begin(), m_Server.m_Packets.end(),
			[&](const CRecordingServer::tSeen& s) { return s.m_uiId == p.id; });
		ASSERT_NE(found, m_Server.m_Packets.end()) << "id " << p.id;
		EXPECT_EQ(found->m_Peer, peer);
		EXPECT_EQ(found->m_Body, p.body) << "id " << p.id;
	}

	// Server to client.
	for (auto& p : packets)
	{
		Strong<Packet> pPacket = MakePacket(p.id, p.body);
		ASSERT_TRUE(m_Server.SendPacket(peer, pPacket, PACKET_PRIORITY_LOW, (ePacketFlags)p.flags, p.channel)) << "id " << p.id;
	}
	for (auto& p : packets)
	{
		tPacket received;
		ASSERT_TRUE(client.WaitForPacket(p.id, received)) << "id " << p.id;
		EXPECT_EQ(received.m_ucChannel, p.channel) << "id " << p.id;
		EXPECT_EQ(received.m_Body, p.body) << "id " << p.id;
	}
	EXPECT_EQ(client.GetMalformedCount(), 0u);

	char szAddress[64];
	ASSERT_TRUE(m_Server.GetPeerIP(peer, szAddress, sizeof(szAddress)));
	EXPECT_STREQ(szAddress, "127.0.0.1");
	CIPAddress address;
	ASSERT_TRUE(m_Server.GetPeerIP(peer, address));
	EXPECT_EQ(address.m_usFamily, 2);
	EXPECT_NE(address.m_usPort, 0);
	EXPECT_NE(m_Server.GetLastPing(peer), 0xFFFFFFFFu);
	EXPECT_EQ(m_Server.GetLastPing(tPeerHandle()), 0xFFFFFFFFu);
}

TEST_P(Transport, ReliablePacketsOfAChannelArriveInSendOrder)
{
	CTestClient client;
	tPeerHandle peer = Connect(client);
	ASSERT_TRUE(peer);
	for (uint32_t i = 0; i < 50; i++)
	{
		Strong<Packet> pPacket = MakePacket(11, Body(i));
		ASSERT_TRUE(m_Server.SendPacket(peer, pPacket, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, 2));
	}
	for (uint32_t i = 0; i < 50; i++)
	{
		tPacket received;
		ASSERT_TRUE(client.Receive(received));
		EXPECT_EQ(received.m_Body, Body(i));
	}
}

TEST_P(Transport, BroadcastReachesEveryConnectedPeer)
{
	CTestClient first, second;
	tPeerHandle firstPeer = Connect(first);
	tPeerHandle secondPeer = Connect(second);
	ASSERT_TRUE(firstPeer);
	ASSERT_TRUE(secondPeer);
	ASSERT_NE(firstPeer, secondPeer);

	Strong<Packet> pEveryone = MakePacket(26, { 1 });
	Strong<Packet> pFlagged = MakePacket(34, { 2 });
	ASSERT_TRUE(m_Server.SendEveryonePacket(pEveryone, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, 8));
	// The broadcast flag does the same through SendPacket, whatever peer is named.
	ASSERT_TRUE(m_Server.SendPacket(firstPeer, pFlagged, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE | PACKET_FLAG_BROADCAST, 8));
	for (CTestClient* pClient : { &first, &second })
	{
		tPacket received;
		ASSERT_TRUE(pClient->WaitForPacket(26, received));
		EXPECT_EQ(received.m_Body, std::vector<uint8_t>{ 1 });
		EXPECT_EQ(received.m_ucChannel, 8);
		ASSERT_TRUE(pClient->WaitForPacket(34, received));
		EXPECT_EQ(received.m_Body, std::vector<uint8_t>{ 2 });
	}

	// Once the first has gone, a broadcast reaches the second only.
	first.Disconnect(6);
	ASSERT_TRUE(Drive([&] { return m_Server.m_Disconnected.size() == 1; }, { &second }));
	EXPECT_EQ(m_Server.m_Disconnected[0], std::make_pair(firstPeer, (uint32)6));
	Strong<Packet> pAfter = MakePacket(25, {});
	ASSERT_TRUE(m_Server.SendEveryonePacket(pAfter, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, 8));
	tPacket received;
	ASSERT_TRUE(second.WaitForPacket(25, received));
	EXPECT_TRUE(first.GetInbox().empty());

	// With nobody connected the broadcast is accepted and discarded.
	second.Disconnect(6);
	ASSERT_TRUE(Drive([&] { return m_Server.m_Disconnected.size() == 2; }, {}));
	Strong<Packet> pNobody = MakePacket(25, {});
	EXPECT_TRUE(m_Server.SendEveryonePacket(pNobody, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, 8));
	m_Server.UpdateNetwork();
}

// Some hundreds of connections all get slots of their own, and a peer high
// up is still serviced after every one below it left.
TEST_P(Transport, EveryConnectionFindsASlotAndStaysServiced)
{
	const size_t count = 300;
	std::vector<std::unique_ptr<CTestClient>> clients;
	std::vector<tPeerHandle> peers;
	for (size_t i = 0; i < count; i++)
	{
		clients.emplace_back(new CTestClient());
		// One address holds a few peers only: the clients come from many.
		clients.back()->SetSourceAddress("127.0.3." + std::to_string(1 + i / 16));
		tPeerHandle peer = Connect(*clients.back(), 16);
		ASSERT_TRUE(peer) << i;
		peers.push_back(peer);
	}
	std::vector<tPeerHandle> distinct = peers;
	std::sort(distinct.begin(), distinct.end());
	EXPECT_EQ(std::unique(distinct.begin(), distinct.end()), distinct.end());

	// The slot furthest up stays; every other client leaves.
	size_t top = (size_t)(std::max_element(peers.begin(), peers.end()) - peers.begin());
	for (size_t i = 0; i < count; i++)
	{
		if (i != top)
			clients[i]->Disconnect(6);
	}
	ASSERT_TRUE(Drive([&] { return m_Server.m_Disconnected.size() == count - 1; }, { clients[top].get() }));

	// It still gets what is sent to it and answers ENet's pings.
	Strong<Packet> pPacket = MakePacket(26, { 1 });
	ASSERT_TRUE(m_Server.SendPacket(peers[top], pPacket, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, 3));
	tPacket received;
	ASSERT_TRUE(clients[top]->WaitForPacket(26, received));
	EXPECT_EQ(received.m_Body, std::vector<uint8_t>{ 1 });
	ASSERT_TRUE(clients[top]->Send(27, { 2 }, 3, SEND_RELIABLE));
	ASSERT_TRUE(Drive([&] { return !m_Server.m_Packets.empty(); }, { clients[top].get() }));
	EXPECT_EQ(m_Server.m_Packets.back().m_Peer, peers[top]);
	EXPECT_TRUE(clients[top]->IsConnected());

	// A newcomer takes a free slot below it.
	CTestClient newcomer;
	tPeerHandle fresh = Connect(newcomer, 16);
	ASSERT_TRUE(fresh);
	EXPECT_LT(fresh.m_uiSlot, peers[top].m_uiSlot);
}

TEST_P(Transport, ShortAndGarbagePacketsAreDropped)
{
	CTestClient client;
	tPeerHandle peer = Connect(client);
	ASSERT_TRUE(peer);

	const std::vector<std::vector<uint8_t>> garbage = {
		{ 0x02 },
		{ 0x02, 0x34, 0x52, 0x54 },
		{ 0x02, 0x34, 0x52, 0x54, 0x05 },
		{ 0x02, 0x34, 0x52, 0x54, 0x05, 0x00, 0x00 },
		{ 0xFF, 0xFF, 0xFF, 0xFF, 0x05, 0x00, 0x00, 0x00, 0x01 },
		{ 'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd' },
	};
	for (const auto& bytes : garbage)
		ASSERT_TRUE(client.SendRaw(bytes.data(), bytes.size(), 0, SEND_RELIABLE));
	ASSERT_TRUE(client.Send(77, { 1 }, 0, SEND_RELIABLE));

	// Same reliable channel: the good packet comes last, so everything before it was seen.
	ASSERT_TRUE(Drive([&] { return !m_Server.m_Packets.empty(); }, { &client }));
	ASSERT_EQ(m_Server.m_Packets.size(), 1u);
	EXPECT_EQ(m_Server.m_Packets[0].m_uiId, 77u);
	EXPECT_EQ(m_Server.m_Packets[0].m_Body, std::vector<uint8_t>{ 1 });
	EXPECT_TRUE(client.IsConnected());
}

TEST_P(Transport, DatagramsStartingWithFFFFBypassTheProtocol)
{
	CUdpSocket socket;
	ASSERT_TRUE(socket.IsOpen());

	struct { std::vector<uint8_t> bytes; bool bIntercepted; } cases[] = {
		{ { 0xFF, 0xFF }, true },
		{ { 0xFF }, false },
		{ { 0xFF, 0xFE, 0x00, 0x00 }, false },
		{ { 0x00, 0xFF, 0xFF }, false },
		{ { 0xFF, 0xFF, 'F', 'G', 'P', 0x00, 0x01, 0x00 }, true },
	};
	size_t expected = 0;
	for (auto& c : cases)
	{
		ASSERT_TRUE(socket.SendTo(m_Port, c.bytes));
		if (c.bIntercepted)
			expected++;
		// Each datagram is through the host before the next one.
		std::vector<uint8_t> bytes = c.bytes;
		Drive([&] {
			auto seen = m_Server.GetDatagrams();
			return seen.size() == expected && (!c.bIntercepted || seen.back() == bytes);
		}, {}, 0.3);
	}
	auto seen = m_Server.GetDatagrams();
	ASSERT_EQ(seen.size(), 2u);
	EXPECT_EQ(seen[0], cases[0].bytes);
	EXPECT_EQ(seen[1], cases[4].bytes);

	// The sink answers through the host socket, to the datagram's sender.
	ASSERT_TRUE(socket.SendTo(m_Port, { 0xFF, 0xFF, '?' }));
	std::vector<uint8_t> answer;
	bool bAnswered = false;
	WaitUntil([&] { return bAnswered; }, [&] {
		m_Server.UpdateNetwork();
		bAnswered = socket.Receive(answer, 0.01);
	});
	ASSERT_TRUE(bAnswered);
	EXPECT_EQ(answer, (std::vector<uint8_t>{ 0xFF, 0xFF, '!' }));

	// The protocol still works beside it.
	CTestClient client;
	ASSERT_TRUE(Connect(client));
}

// The figure a sender keeps within to stay unreliable is ENet's own: a packet
// of exactly the limit arrives as sent, one byte more arrives reliable (as
// fragments). It follows the MTU each client asked for.
TEST_P(Transport, UnfragmentedLimitIsWhereENetStartsFragmenting)
{
	// A connection takes the smaller of the two sides' MTUs.
	struct { const char* name; uint32_t mtu; size_t limit; } cases[] = {
		{ "the game clients' MTU", 1400, 1400 - 28 },
		{ "smallest MTU", 576, 576 - 28 },
		{ "a larger MTU than the server's", 3000, 1400 - 28 },
	};
	EXPECT_EQ(m_Server.GetNetSystem()->GetUnfragmentedLimit(tPeerHandle()), 1400u - 28u);
	for (auto& c : cases)
	{
		SCOPED_TRACE(c.name);
		CTestClient client;
		client.SetMtu(c.mtu);
		tPeerHandle peer = Connect(client);
		ASSERT_TRUE(peer);
		size_t limit = m_Server.GetNetSystem()->GetUnfragmentedLimit(peer);
		EXPECT_EQ(limit, c.limit);
		for (size_t size : { limit, limit + 1 })
		{
			std::vector<uint8_t> body(size - Packet::HEADER_SIZE, (uint8_t)size);
			Strong<Packet> pPacket = MakePacket((uint32)size, body);
			ASSERT_TRUE(m_Server.SendPacket(peer, pPacket, PACKET_PRIORITY_HIGH, PACKET_FLAG_NONE, 1));
			tPacket received;
			ASSERT_TRUE(client.WaitForPacket((uint32)size, received)) << size;
			EXPECT_EQ(received.m_Body, body);
			EXPECT_EQ(received.m_bReliable, size > limit) << size;
		}
	}
}

TEST_P(Transport, FailedSendsReturnFalse)
{
	CTestClient client;
	tPeerHandle peer = Connect(client);
	ASSERT_TRUE(peer);

	Strong<Packet> pPacket = MakePacket(1, { 1 });
	Strong<Packet> pLarge = Strong<Packet>::Adopt(new Packet(2));
	// Larger than ENet sends (the host's own limit is for what peers send).
	ASSERT_TRUE(pLarge->Seek((long)ENET_HOST_DEFAULT_MAXIMUM_PACKET_SIZE + 1, SEEK_ORIGIN_BEGIN));
	Strong<Packet> pEmpty = Strong<Packet>::Adopt(new Packet());
	tPeerHandle beyondTheHost(CENetSystem::MAX_PEERS, peer.m_uiGeneration);
	tPeerHandle otherSlot(peer.m_uiSlot + 1, peer.m_uiGeneration);
	tPeerHandle otherGeneration(peer.m_uiSlot, peer.m_uiGeneration + 1);

	struct { const char* szName; tPeerHandle peer; Packet* pPacket; uint32 flags; uint8 channel; } cases[] = {
		{ "channel out of range", peer, pPacket, PACKET_FLAG_RELIABLE, 255 },
		{ "broadcast on a channel out of range", tPeerHandle(), pPacket, PACKET_FLAG_RELIABLE | PACKET_FLAG_BROADCAST, 255 },
		{ "packet too large", peer, pLarge, PACKET_FLAG_RELIABLE, 0 },
		{ "a slot beyond the host's", beyondTheHost, pPacket, PACKET_FLAG_RELIABLE, 0 },
		{ "a slot nobody holds", otherSlot, pPacket, PACKET_FLAG_RELIABLE, 0 },
		{ "another connection of the peer's slot", otherGeneration, pPacket, PACKET_FLAG_RELIABLE, 0 },
		{ "no peer and no broadcast", tPeerHandle(), pPacket, PACKET_FLAG_RELIABLE, 0 },
		{ "no packet", peer, nullptr, PACKET_FLAG_RELIABLE, 0 },
		{ "empty packet", peer, pEmpty, PACKET_FLAG_RELIABLE, 0 },
		{ "empty broadcast", tPeerHandle(), pEmpty, PACKET_FLAG_RELIABLE | PACKET_FLAG_BROADCAST, 0 },
	};
	for (auto& c : cases)
		EXPECT_FALSE(m_Server.SendPacket(c.peer, c.pPacket, PACKET_PRIORITY_LOW, (ePacketFlags)c.flags, c.channel)) << c.szName;

	// The client still gets what is sent afterwards, and only that.
	ExpectOnlyDelivery(client, peer, 3);

	// A peer that has gone.
	client.Disconnect(0);
	ASSERT_TRUE(Drive([&] { return m_Server.m_Disconnected.size() == 1; }, {}));
	EXPECT_FALSE(m_Server.SendPacket(peer, pPacket, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, 0));
	EXPECT_EQ(m_Server.GetLastPing(peer), 0xFFFFFFFFu);
	CIPAddress address;
	EXPECT_FALSE(m_Server.GetPeerIP(peer, address));
}

// Datagrams that arrive while a long pass keeps the main thread from the
// socket wait in its receive buffer; a burst that players syncing send in a
// long pass at saturation is all there when the next pass reads.
TEST(TransportMainThread, ABurstSentDuringALongPassIsAllReceived)
{
	const size_t count = 2000;
	std::ifstream limitFile("/proc/sys/net/core/rmem_max");
	size_t limit = 0;
	if (!(limitFile >> limit) || limit < CENetSystem::RECEIVE_BUFFER_BYTES)
		GTEST_SKIP() << "the kernel grants sockets less than " << CENetSystem::RECEIVE_BUFFER_BYTES << " bytes (net.core.rmem_max)";

	uint16_t port = PickFreePort(PORT_UDP);
	CRecordingServer server;
	ASSERT_TRUE(server.InitAsServer(port, "127.0.0.1", false));
	CTestClient client;
	client.SetIdle([&] { server.UpdateNetwork(); });
	ASSERT_TRUE(client.Connect(port));
	WaitUntil([&] { return !server.m_Connected.empty(); }, [&] { client.Pump(0.01); });
	ASSERT_EQ(server.m_Connected.size(), 1u);

	// The server does not read while the client sends, each packet its own datagram.
	client.SetIdle(nullptr);
	std::vector<uint8_t> body(200, 7);
	for (uint32_t i = 0; i < count; i++)
	{
		CBodyWriter writer;
		writer.WriteUInt32(i).WriteBytes(body.data(), body.size());
		ASSERT_TRUE(client.Send(4, writer.GetData(), 1, SEND_UNRELIABLE));
	}
	WaitUntil([&] { return server.m_Packets.size() >= count; }, [&] {
		server.UpdateNetwork();
		usleep(1000);
	});
	EXPECT_EQ(server.m_Packets.size(), count);
}

TEST(TransportMainThread, SendOnAChannelThePeerDidNotOpenFails)
{
	// Only without the network thread does the send reach ENet at once.
	CRecordingServer server;
	uint16_t port = PickFreePort(PORT_UDP);
	ASSERT_TRUE(server.InitAsServer(port, "127.0.0.1", false));
	CTestClient client;
	client.SetIdle([&] { server.UpdateNetwork(); });
	ASSERT_TRUE(client.Connect(port, 5.0, 4));
	WaitUntil([&] { return !server.m_Connected.empty(); }, [&] { client.Pump(0.001); });
	ASSERT_EQ(server.m_Connected.size(), 1u);

	Strong<Packet> pPacket = MakePacket(1, {});
	EXPECT_FALSE(server.SendPacket(server.m_Connected[0], pPacket, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, 8));
	EXPECT_TRUE(server.SendPacket(server.m_Connected[0], pPacket, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, 3));
	tPacket received;
	EXPECT_TRUE(client.Receive(received));
}

TEST_P(Transport, RefusedConnectionIsClosed)
{
	m_Server.m_bRefuse = true;
	CTestClient client;
	client.SetIdle([this] { m_Server.UpdateNetwork(); });
	client.Connect(m_Port);
	EXPECT_TRUE(client.WaitForDisconnect());
	EXPECT_EQ(m_Server.m_Connected.size(), 1u);
}

TEST_P(Transport, AFloodIsHandledOverSeveralPasses)
{
	CTestClient client;
	tPeerHandle peer = Connect(client);
	ASSERT_TRUE(peer);
	for (int i = 0; i < 20; i++)
		m_Server.UpdateNetwork();

	const uint32_t count = 2000;
	client.SetAutoFlush(false);
	for (uint32_t i = 0; i < count; i++)
		ASSERT_TRUE(client.Send(7, Body(i), 2, SEND_RELIABLE));
	client.Flush();
	// The whole flood waits for the first pass. Loopback delivers a datagram
	// within its send, so without the network thread the server's socket holds
	// it all now. The network thread services ENet on its own: once every
	// packet is acknowledged, ENet holds them all as events, and the thread
	// reads the next datagram (the marker sent after the acknowledgements) only
	// once it has taken all of those events and queued them for the main thread.
	if (GetParam())
	{
		client.SetIdle(nullptr);
		ASSERT_TRUE(client.WaitUntilAcknowledged(30.0));
		CUdpSocket marker;
		ASSERT_TRUE(marker.SendTo(m_Port, { 0xFF, 0xFF, 'm' }));
		ASSERT_TRUE(WaitUntil([&] { return !m_Server.GetDatagrams().empty(); }, [] { usleep(1000); }, 30.0));
	}

	// A pass takes what its count and its time allow, never the whole flood.
	m_Server.UpdateNetwork();
	EXPECT_GT(m_Server.m_Packets.size(), 0u);
	EXPECT_LE(m_Server.m_Packets.size(), (size_t)CENetSystem::MAX_EVENTS_PER_PASS);

	ASSERT_TRUE(Drive([&] { return m_Server.m_Packets.size() >= count; }, { &client }));
	ASSERT_EQ(m_Server.m_Packets.size(), count);
	for (uint32_t i = 0; i < count; i++)
		ASSERT_EQ(m_Server.m_Packets[i].m_Body, Body(i)) << i;
}

// With the network thread, a peer slot that ENet gives to a new connection
// before the main thread has seen the old one go is not reached by sends and
// disconnects meant for the old connection, also once ENet has the new
// connection fully made (and would deliver what it is given).
TEST(TransportThread, StaleSendsAndDisconnectsAreDropped)
{
	CRecordingServer server;
	uint16_t port = PickFreePort(PORT_UDP);
	ASSERT_TRUE(server.InitAsServer(port, "127.0.0.1", true));

	CTestClient first;
	first.SetIdle([&] { server.UpdateNetwork(); });
	ASSERT_TRUE(first.Connect(port));
	WaitUntil([&] { return !server.m_Connected.empty(); }, [&] { first.Pump(0.001); });
	ASSERT_EQ(server.m_Connected.size(), 1u);
	tPeerHandle peer = server.m_Connected[0];

	// The main thread stops looking; the network thread goes on.
	first.SetIdle(nullptr);
	first.Disconnect(0);
	CTestClient second;
	ASSERT_TRUE(second.Connect(port));
	ASSERT_TRUE(second.Send(42, {}));
	ASSERT_TRUE(second.WaitUntilAcknowledged());
	ASSERT_EQ(server.m_Connected.size(), 1u);
	ASSERT_TRUE(server.m_Disconnected.empty());

	// The server still believes in the first connection.
	Strong<Packet> pStale = MakePacket(40, {});
	EXPECT_TRUE(server.SendPacket(peer, pStale, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, 0));
	server.DisconnectPeer(peer, 9);
	EXPECT_EQ(server.GetLastPing(peer), 0xFFFFFFFFu);
	second.Pump(1.0);
	EXPECT_TRUE(second.GetInbox().empty());
	EXPECT_TRUE(second.IsConnected());

	// Now the main thread sees the first go and the second arrive.
	second.SetIdle([&] { server.UpdateNetwork(); });
	WaitUntil([&] { return server.m_Connected.size() >= 2; }, [&] { second.Pump(0.001); });
	ASSERT_EQ(server.m_Disconnected.size(), 1u);
	EXPECT_EQ(server.m_Disconnected[0].first, peer);
	ASSERT_EQ(server.m_Connected.size(), 2u);
	tPeerHandle fresh = server.m_Connected[1];
	ASSERT_EQ(fresh.m_uiSlot, peer.m_uiSlot) << "ENet was expected to reuse the peer slot";
	EXPECT_NE(fresh, peer);

	// The old handle stays stale; the new one reaches the newcomer.
	Strong<Packet> pLate = MakePacket(43, {});
	EXPECT_FALSE(server.SendPacket(peer, pLate, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, 0));
	Strong<Packet> pFresh = MakePacket(41, {});
	EXPECT_TRUE(server.SendPacket(fresh, pFresh, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, 0));
	tPacket received;
	ASSERT_TRUE(second.Receive(received));
	EXPECT_EQ(received.m_uiId, 41u);
}

// A handle kept after its peer left resolves to nothing once a newcomer has
// the slot: what is sent or done through it reaches nobody, while the
// newcomer's own handle works.
TEST_P(Transport, AStaleHandleReachesNobodyOnceItsSlotIsReused)
{
	CTestClient first;
	tPeerHandle gone = Connect(first);
	ASSERT_TRUE(gone);
	first.Disconnect(0);
	ASSERT_TRUE(Drive([&] { return m_Server.m_Disconnected.size() == 1; }, {}));
	EXPECT_EQ(m_Server.m_Disconnected[0].first, gone);

	CTestClient second;
	tPeerHandle newcomer = Connect(second);
	ASSERT_TRUE(newcomer);
	ASSERT_EQ(newcomer.m_uiSlot, gone.m_uiSlot) << "ENet was expected to reuse the peer slot";
	EXPECT_NE(newcomer, gone);

	CENetSystem* pTransport = m_Server.GetNetSystem();
	EXPECT_FALSE(pTransport->HasPeer(gone));
	EXPECT_TRUE(pTransport->HasPeer(newcomer));
	Strong<Packet> pStale = MakePacket(40, { 1 });
	EXPECT_FALSE(m_Server.SendPacket(gone, pStale, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, 0));
	EXPECT_EQ(m_Server.GetLastPing(gone), 0xFFFFFFFFu);
	CIPAddress address;
	EXPECT_FALSE(m_Server.GetPeerIP(gone, address));
	m_Server.DisconnectPeer(gone, 9);

	// Same reliable channel: had the stale packet gone out, it would come first.
	ExpectOnlyDelivery(second, newcomer, 41);
	EXPECT_TRUE(second.IsConnected());
	EXPECT_EQ(m_Server.m_Disconnected.size(), 1u);
}

// The transport's client mode against a server transport in the same process.
TEST(TransportClient, ConnectExchangeAndDisconnect)
{
	CRecordingServer server;
	uint16_t port = PickFreePort(PORT_UDP);
	ASSERT_TRUE(server.InitAsServer(port, "127.0.0.1", true));

	CRecordingServer client;
	CENetSystem* pClient = client.GetNetSystem();
	ASSERT_TRUE(pClient->Connect("127.0.0.1", port));
	EXPECT_TRUE(pClient->IsClientMode());
	EXPECT_EQ(pClient->GetState(), CENetSystem::STATE_CONNECTING);
	EXPECT_FALSE(client.InitAsServer(port, "127.0.0.1", false));

	WaitUntil([&] { return !client.m_Connected.empty() && !server.m_Connected.empty(); }, [&] {
		client.UpdateNetwork();
		server.UpdateNetwork();
		usleep(1000);
	});
	ASSERT_EQ(client.m_Connected.size(), 1u);
	ASSERT_EQ(server.m_Connected.size(), 1u);
	EXPECT_EQ(client.m_iFinished, 1);
	EXPECT_EQ(pClient->GetState(), CENetSystem::STATE_CONNECTED);

	Strong<Packet> pUp = MakePacket(1, { 'u', 'p' });
	ASSERT_TRUE(client.SendEveryonePacket(pUp, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, 0));
	Strong<Packet> pDown = MakePacket(2, { 'd' });
	ASSERT_TRUE(server.SendPacket(server.m_Connected[0], pDown, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, 7));
	WaitUntil([&] { return !client.m_Packets.empty() && !server.m_Packets.empty(); }, [&] {
		client.UpdateNetwork();
		server.UpdateNetwork();
		usleep(1000);
	});
	ASSERT_EQ(server.m_Packets.size(), 1u);
	EXPECT_EQ(server.m_Packets[0].m_Body, (std::vector<uint8_t>{ 'u', 'p' }));
	ASSERT_EQ(client.m_Packets.size(), 1u);
	EXPECT_EQ(client.m_Packets[0].m_uiId, 2u);

	client.DisconnectPeer(tPeerHandle(), 6);
	EXPECT_EQ(pClient->GetState(), CENetSystem::STATE_DISCONNECTED);
	EXPECT_FALSE(pClient->HasNetworkThread());
	ASSERT_EQ(client.m_Disconnected.size(), 1u);
	WaitUntil([&] { return !server.m_Disconnected.empty(); }, [&] {
		server.UpdateNetwork();
		usleep(1000);
	});
	ASSERT_EQ(server.m_Disconnected.size(), 1u);
	EXPECT_EQ(server.m_Disconnected[0].second, 6u);
}

TEST(TransportServer, BindAddressMustResolve)
{
	CRecordingServer server;
	EXPECT_FALSE(server.InitAsServer(PickFreePort(PORT_UDP), "no such host.invalid", false));
	EXPECT_EQ(server.GetNetSystem()->GetHost(), nullptr);

	uint32 address = 0;
	ASSERT_TRUE(ResolveIPv4("127.0.0.1", address));
	const uint8_t* pBytes = (const uint8_t*)&address;
	EXPECT_EQ(pBytes[0], 127);
	EXPECT_EQ(pBytes[3], 1);
	EXPECT_TRUE(ResolveIPv4("localhost", address));
	EXPECT_FALSE(ResolveIPv4("", address));

	// A port already taken cannot be bound.
	CRecordingServer first;
	uint16_t port = PickFreePort(PORT_UDP);
	ASSERT_TRUE(first.InitAsServer(port, "127.0.0.1", false));
	EXPECT_FALSE(server.InitAsServer(port, "127.0.0.1", false));
}
