// Packet framing, the address record, and the shim's reading of received bytes.
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <vector>
#include <gtest/gtest.h>
#include "Network/NetCompatibilityShim.h"

using namespace Tavrin3D;

namespace
{
	// Copies everything written so far, GetLength bytes from GetData, so one EXPECT_EQ can compare
	// header and body together.
	std::vector<uint8_t> Bytes(Packet* pPacket)
	{
		return std::vector<uint8_t>(pPacket->GetData(), pPacket->GetData() + pPacket->GetLength());
	}

	// Records what the shim hands on, with no transport host behind it.
	class CFramingSink : public CNetCompatibilityShim
	{
	public:
		// One delivery as the shim handed it on: the peer handle, its data value, the packet id
		// and every byte the stream still held after the header.
		struct tSeen
		{
			tPeerHandle m_Peer;
			uint64 m_uiData;
			uint32 m_uiId;
			std::vector<uint8_t> m_Body;
		};

		// Reads the stream one byte at a time until Read returns anything other than 1. The
		// recorded body is therefore exactly what followed the header, and an empty body gives an
		// empty vector.
		void ProcessPacket(const tPeerInfo& peer, uint32 id, Stream* pStream) override
		{
			tSeen seen = { peer.m_Peer, peer.m_uiData, id, {} };
			uint8_t byte;
			while (pStream->Read(&byte, 1) == 1)
				seen.m_Body.push_back(byte);
			m_Seen.push_back(seen);
		}

		// Deliveries in arrival order. Tests read its size to tell a delivered packet from a
		// dropped one.
		std::vector<tSeen> m_Seen;
	};
}

TEST(Packet, HeaderIsMagicThenIdLittleEndian)
{
	// After the fixed four magic bytes, the id is written least significant byte first. For
	// example, 0x12345678 becomes 78 56 34 12 at offsets 4 to 7, and 149 becomes 0x95 followed by
	// three zeros.
	struct { uint32 id; std::vector<uint8_t> bytes; } cases[] = {
		{ 0, { 0x02, 0x34, 0x52, 0x54, 0x00, 0x00, 0x00, 0x00 } },
		{ 1, { 0x02, 0x34, 0x52, 0x54, 0x01, 0x00, 0x00, 0x00 } },
		{ 149, { 0x02, 0x34, 0x52, 0x54, 0x95, 0x00, 0x00, 0x00 } },
		{ 0x12345678, { 0x02, 0x34, 0x52, 0x54, 0x78, 0x56, 0x34, 0x12 } },
		{ 0xFFFFFFFF, { 0x02, 0x34, 0x52, 0x54, 0xFF, 0xFF, 0xFF, 0xFF } },
	};
	for (auto& c : cases)
	{
		Strong<Packet> pPacket = Strong<Packet>::Adopt(new Packet(c.id));
		EXPECT_EQ(Bytes(pPacket), c.bytes) << "id " << c.id;
		// The constructor leaves the write position at 8, just past the header, so body writes
		// follow it.
		EXPECT_EQ(pPacket->Tell(), 8u);
	}

	Strong<Packet> pScratch = Strong<Packet>::Adopt(new Packet());
	// A packet built without an id holds no header at all.
	EXPECT_EQ(pScratch->GetLength(), 0u);
}

TEST(Packet, BodyFollowsHeaderAndGrowsPastInlineBuffer)
{
	Strong<Packet> pPacket = Strong<Packet>::Adopt(new Packet(6));
	CBinaryWriter writer(pPacket);
	std::vector<uint8_t> body(1000);
	for (size_t i = 0; i < body.size(); i++)
		body[i] = (uint8_t)(i * 7);
	// WriteString puts a one-byte length before the characters, so bytes 8 to 10 are 2, 'h', 'i'
	// and the raw body starts at offset 11.
	ASSERT_TRUE(writer.WriteString("hi"));
	ASSERT_TRUE(writer.Write(body.data(), body.size()));

	std::vector<uint8_t> bytes = Bytes(pPacket);
	// The expected size is 8 header bytes plus 3 string bytes plus 1000 body bytes, 1011 in all,
	// so growing the packet must keep what was already written.
	ASSERT_EQ(bytes.size(), 8u + 3u + body.size());
	EXPECT_EQ(bytes[0], 0x02);
	EXPECT_EQ(bytes[4], 6);
	EXPECT_EQ(bytes[8], 2);
	EXPECT_EQ(bytes[9], 'h');
	EXPECT_EQ(bytes[10], 'i');
	EXPECT_TRUE(std::equal(body.begin(), body.end(), bytes.begin() + 11));
}

TEST(IPAddress, RecordLayout)
{
	CIPAddress address;
	// The record is a fixed 128-byte block with the family at 0, the port at 2, IPv4 at 4 and IPv6
	// at 8. The family defaults to 2, which the v4 case below relies on, since it never sets one.
	EXPECT_EQ(sizeof(address), 128u);
	EXPECT_EQ(address.m_usFamily, 2);
	EXPECT_EQ(offsetof(CIPAddress, m_usPort), 2u);
	EXPECT_EQ(offsetof(CIPAddress, m_uiIPv4), 4u);
	EXPECT_EQ(offsetof(CIPAddress, m_IPv6), 8u);
}

TEST(IPAddress, ToString)
{
	CIPAddress v4;
	const uint8_t loopback[4] = { 127, 0, 0, 1 };
	memcpy(&v4.m_uiIPv4, loopback, 4);
	v4.m_usPort = 22000;

	CIPAddress v6;
	v6.m_usFamily = AF_INET6;
	// Only the last of the 16 bytes is set, so the text is the compressed "::1".
	v6.m_IPv6[15] = 1;

	CIPAddress unknown;
	unknown.m_usFamily = 99;

	// Text longer than the buffer is cut to size - 1 characters plus a terminator. Size 1 yields
	// an empty string, while size 0 and an unknown family both return false. The port never
	// appears in the text.
	struct { const CIPAddress* pAddress; size_t size; bool bResult; const char* szText; } cases[] = {
		{ &v4, 64, true, "127.0.0.1" },
		{ &v4, 10, true, "127.0.0.1" },
		{ &v4, 4, true, "127" },   // cut to size - 1 characters
		{ &v4, 1, true, "" },
		{ &v4, 0, false, nullptr },
		{ &v6, 64, true, "::1" },
		{ &unknown, 64, false, nullptr },
	};
	for (auto& c : cases)
	{
		char szBuffer[64];
		// Filling with 'x' lets the check below see whether anything was written at
		// szBuffer[size], the first byte past the room given. Size 64 leaves no such byte to
		// check.
		memset(szBuffer, 'x', sizeof(szBuffer));
		EXPECT_EQ(c.pAddress->ToString(szBuffer, c.size), c.bResult) << "size " << c.size;
		if (c.szText)
		{
			EXPECT_STREQ(szBuffer, c.szText);
		}
		if (c.size < sizeof(szBuffer))
		{
			EXPECT_EQ(szBuffer[c.size], 'x') << "wrote past the buffer";
		}
	}
}

TEST(PacketReader, DropsAnythingWithoutMagicAndWholeId)
{
	// A packet is delivered only when the four magic bytes match in this order and all four id
	// bytes follow. Anything shorter, or with the magic in another order, is dropped without a
	// call. In the last case 0x96 gives id 150.
	struct { const char* szName; std::vector<uint8_t> bytes; bool bDelivered; uint32 id; std::vector<uint8_t> body; } cases[] = {
		{ "empty", {}, false, 0, {} },
		{ "half magic", { 0x02, 0x34 }, false, 0, {} },
		{ "magic only", { 0x02, 0x34, 0x52, 0x54 }, false, 0, {} },
		{ "magic and 1 id byte", { 0x02, 0x34, 0x52, 0x54, 0x05 }, false, 0, {} },
		{ "magic and 3 id bytes", { 0x02, 0x34, 0x52, 0x54, 0x05, 0x00, 0x00 }, false, 0, {} },
		{ "wrong magic", { 0x03, 0x34, 0x52, 0x54, 0x05, 0x00, 0x00, 0x00, 0xAA }, false, 0, {} },
		{ "magic big-endian", { 0x54, 0x52, 0x34, 0x02, 0x05, 0x00, 0x00, 0x00 }, false, 0, {} },
		{ "header, empty body", { 0x02, 0x34, 0x52, 0x54, 0x05, 0x00, 0x00, 0x00 }, true, 5, {} },
		{ "header and body", { 0x02, 0x34, 0x52, 0x54, 0x96, 0x00, 0x00, 0x00, 0xAA, 0xBB }, true, 150, { 0xAA, 0xBB } },
	};
	for (auto& c : cases)
	{
		CFramingSink sink;
		tPeerHandle peer(7, 3);
		sink.PacketEvent(peer, c.bytes.size(), c.bytes.data());
		ASSERT_EQ(sink.m_Seen.size(), c.bDelivered ? 1u : 0u) << c.szName;
		if (!c.bDelivered)
			continue;
		EXPECT_TRUE(sink.m_Seen[0].m_Peer == peer) << c.szName;
		// The shim reports a data value of 0 with each delivery.
		EXPECT_EQ(sink.m_Seen[0].m_uiData, 0u) << c.szName;
		EXPECT_EQ(sink.m_Seen[0].m_uiId, c.id) << c.szName;
		EXPECT_EQ(sink.m_Seen[0].m_Body, c.body) << c.szName;
	}
}

TEST(PacketReader, NullDataIsDropped)
{
	CFramingSink sink;
	// Null data is dropped even though the length claims 8 bytes.
	sink.PacketEvent(tPeerHandle(), 8, nullptr);
	EXPECT_TRUE(sink.m_Seen.empty());
}

TEST(Shim, WithoutHostEverythingFailsCleanly)
{
	CFramingSink sink;
	Strong<Packet> pPacket = Strong<Packet>::Adopt(new Packet(1));
	tPeerHandle peer(0, 1);
	// With no transport host behind the shim, sends return false and GetPeerIP fails. GetLastPing
	// returns 0xFFFFFFFF for both an empty and a set handle, and disconnect and update leave the
	// net system idle.
	EXPECT_FALSE(sink.SendPacket(peer, pPacket, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, 0));
	EXPECT_FALSE(sink.SendEveryonePacket(pPacket, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, 0));
	EXPECT_EQ(sink.GetLastPing(tPeerHandle()), 0xFFFFFFFFu);
	EXPECT_EQ(sink.GetLastPing(peer), 0xFFFFFFFFu);
	CIPAddress address;
	EXPECT_FALSE(sink.GetPeerIP(peer, address));
	sink.DisconnectPeer(peer, 0);
	sink.UpdateNetwork();
	EXPECT_EQ(sink.GetNetSystem()->GetState(), CENetSystem::STATE_IDLE);
}
