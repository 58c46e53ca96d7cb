#pragma once
// The game protocol's transport as the rest of the engine sees it: whole
// packets sent to one peer or to every connected peer, and events delivered to
// a sink.
#include "Network/Packet.h"

namespace Tavrin3D
{
	// A view of the transport's socket for one raw datagram that bypasses the
	// protocol; valid only while the sink's ReceiveDatagram runs.
	class CNetSocket
	{
	public:
		virtual ~CNetSocket() {}
		// The datagram's bytes; `length` receives their count.
		virtual const uint8* GetData(size_t& length) = 0;
		// Sends the packet's bytes as one datagram back to the datagram's sender.
		virtual bool Send(Packet* pPacket) = 0;
	};

	// Receives the transport's events. Events and packets are delivered on the
	// thread that calls the transport's Update; raw datagrams on the thread that
	// services the transport.
	class CNetEvents
	{
	public:
		// A connection's handle stays the same from its connect event to its
		// disconnect event, and no other connection is given the same handle.
		virtual void DisconnectEvent(tPeerHandle peer, uint32 data) = 0;
		virtual void LocalDisconnectEvent(uint32 data) = 0;
		virtual void ConnectEvent(tPeerHandle peer) = 0;
		virtual void PacketEvent(tPeerHandle peer, size_t size, const void* pData) = 0;
		// A datagram that starts with FF FF; true when it was consumed.
		virtual bool ReceiveDatagram(CNetSocket* pSocket) { return false; }
		// One framed packet: its id and a stream at the first body byte, which
		// lives only for the call.
		virtual void ProcessPacket(const tPeerInfo& peer, uint32 id, Stream* pStream) {}
		// A new connection; false refuses it.
		virtual bool OnPlayerConnect(tPeerHandle peer) { return true; }
		// No peer: the client-mode connection went without one to name.
		virtual void OnPlayerDisconnect(tPeerHandle peer, uint32 data) {}
		virtual void OnFinishConnecting() {}
		virtual ~CNetEvents() {}
	};

	class CNetSystem : public CBase
	{
	public:
		virtual ~CNetSystem() {}
		// Client mode: starts a connection to a server.
		virtual bool Connect(const char* szHost, uint16 port) = 0;
		// A peer, or without one (client mode) the connection to the server.
		virtual void Disconnect(tPeerHandle peer, uint32 data) = 0;
		// Delivers the events that arrived since the last call (main thread).
		virtual void Update() = 0;
		// False when the packet cannot be sent (no host, a peer whose connection
		// is gone, a channel out of range, an empty packet or one too large).
		// With PACKET_FLAG_BROADCAST the peer is not looked at.
		virtual bool SendPacket(tPeerHandle peer, Packet* pPacket, ePacketPriority priority, ePacketFlags flags, uint8 channel) = 0;
		// Reaches every connected peer (in client mode, the server).
		bool SendEveryonePacket(Packet* pPacket, ePacketPriority priority, ePacketFlags flags, uint8 channel)
		{
			return SendPacket(tPeerHandle(), pPacket, priority, flags | PACKET_FLAG_BROADCAST, channel);
		}
		virtual bool GetIPAddress(tPeerHandle peer, CIPAddress& address) = 0;
		// Last round-trip time in milliseconds; 0xFFFFFFFF without a peer.
		virtual uint32 GetLastPing(tPeerHandle peer) = 0;
	};
}
