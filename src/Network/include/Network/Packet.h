#pragma once
// Game protocol packets: the framing every message shares, the send flags and
// priorities, the sender of an incoming packet and a peer's address record.
#include "Engine/TavrinStream.h"
#include "Network/PeerHandle.h"

namespace Tavrin3D
{
	// Send flags (a bit set). Reliable and unsequenced reach the transport's
	// packet; broadcast is handled by the transport itself.
	enum ePacketFlags
	{
		PACKET_FLAG_NONE = 0,
		PACKET_FLAG_RELIABLE = 1,
		PACKET_FLAG_UNSEQUENCED = 2,
		PACKET_FLAG_BROADCAST = 4,
	};

	inline ePacketFlags operator|(ePacketFlags a, ePacketFlags b) { return (ePacketFlags)((uint32)a | (uint32)b); }

	// Carried with every send; the ENet transport does not act on it.
	enum ePacketPriority
	{
		PACKET_PRIORITY_IMMEDIATE = 0,
		PACKET_PRIORITY_HIGH = 1,
		PACKET_PRIORITY_MEDIUM = 2,
		PACKET_PRIORITY_LOW = 3,
	};

	// A packet: u32 magic, u32 id (both little-endian), then the body. The
	// transport sends exactly the bytes written so far.
	class Packet : public CUnlimitedStream
	{
	public:
		enum : uint32 { MAGIC = 0x54523402 };
		enum { HEADER_SIZE = 8 };

		// A scratch buffer: nothing is written.
		Packet() {}
		// Writes the header; the body follows.
		explicit Packet(uint32 id);
	};

	// The sender of an incoming packet: the transport's peer handle and a second
	// word (always 0 for ENet peers).
	struct tPeerInfo
	{
		tPeerHandle m_Peer;
		uint64 m_uiData;
	};

	// A peer's address: family (2 for IPv4), port, then a u32 IPv4 address
	// (network byte order) right after the port, or for other families a 16-byte
	// address 8 bytes into the record. The record takes 128 bytes.
	class CIPAddress
	{
	public:
		enum { FAMILY_IPV4 = 2 };

		CIPAddress();

		uint16 m_usFamily;
		uint16 m_usPort;
		uint32 m_uiIPv4;
		uint8 m_IPv6[16];
		uint8 m_Reserved[104];

		// The address as text (no port) into a buffer of `size` bytes: at most
		// size - 1 characters and a terminating zero. False when the address
		// cannot be written as text or the buffer has no room at all.
		bool ToString(TChar* pBuffer, size_t size) const;
	};
	static_assert(sizeof(CIPAddress) == 128, "the address record takes 128 bytes");
}
