#include "Relay.h"
#include <cstddef>
#include <cstring>
#include <vector>
#include <enet/enet.h>
#include "TestClient.h"
#include "WireIds.h"

using namespace TestSupport;

namespace LoadBench
{
	namespace
	{
		const size_t PEER_SLOTS = 4095;
		const size_t CHANNELS = 255;
		// What the server's main loop waits at most for input between passes,
		// and the most events it takes in one.
		const enet_uint32 WAIT_MS = 5;
		const size_t EVENTS_PER_ROUND = 1024;
		// The server's sync: unreliable and sequenced (no flags).
		const enet_uint32 SYNC_FLAGS = 0;
		// The server's socket receive buffer (ENet's own is 256 KiB): a relay
		// with less drops what arrives while it sends.
		const int RECEIVE_BUFFER_BYTES = 4 * 1024 * 1024;
		// What ENet adds to a packet in a datagram of its own, as the server
		// reckons it for its sync packets (no checksum).
		const size_t DATAGRAM_OVERHEAD = sizeof(ENetProtocolHeader) + sizeof(ENetProtocolSendFragment);

		void SendFramed(ENetPeer* pPeer, uint32_t id, const std::vector<uint8_t>& body)
		{
			CBodyWriter writer;
			writer.WriteUInt32(CTestClient::MAGIC).WriteUInt32(id);
			writer.WriteBytes(body.data(), body.size());
			ENetPacket* pPacket = enet_packet_create(writer.GetData().data(), writer.GetData().size(), ENET_PACKET_FLAG_RELIABLE);
			if (pPacket && enet_peer_send(pPeer, 0, pPacket) != 0)
				enet_packet_destroy(pPacket);
		}

		class CRelay
		{
		public:
			explicit CRelay(ENetHost* pHost) : m_pHost(pHost), m_Joined(pHost->peerCount, false) {}

			void Handle(ENetEvent& event)
			{
				size_t slot = (size_t)(event.peer - m_pHost->peers);
				switch (event.type)
				{
				case ENET_EVENT_TYPE_CONNECT:
				case ENET_EVENT_TYPE_DISCONNECT:
					m_Joined[slot] = false;
					break;
				case ENET_EVENT_TYPE_RECEIVE:
					Receive(event, slot);
					enet_packet_destroy(event.packet);
					break;
				default:
					break;
				}
			}

		private:
			void Receive(ENetEvent& event, size_t slot)
			{
				const uint8_t* pData = event.packet->data;
				size_t size = event.packet->dataLength;
				uint32_t magic = 0, id = 0;
				if (size < 8)
					return;
				memcpy(&magic, pData, 4);
				memcpy(&id, pData + 4, 4);
				if (magic != CTestClient::MAGIC)
					return;
				switch (id)
				{
				case PACKET_CONNECT:
					SendFramed(event.peer, PACKET_CONNECT_ANSWER, CBodyWriter().WriteUInt32((uint32_t)slot).GetData());
					break;
				case PACKET_READY:
					// The bot's player is the slot number.
					SendFramed(event.peer, PACKET_YOUR_PLAYER, CBodyWriter().WriteInt32((int32_t)slot).GetData());
					SendFramed(event.peer, PACKET_GAME_START, CBodyWriter().WriteUInt32(0).GetData());
					m_Joined[slot] = true;
					break;
				case PACKET_SYNC:
					if (m_Joined[slot])
						Take(pData + 8, size - 8, slot, event.channelID);
					break;
				default:
					break;
				}
			}

		public:
			// Sends each joined bot the entries that arrived since the last
			// round from the others, in packets of at most the datagram size.
			void SendRound()
			{
				if (m_Entries.empty())
					return;
				for (size_t to = 0; to < m_Joined.size(); to++)
				{
					ENetPeer* pPeer = &m_pHost->peers[to];
					if (!m_Joined[to] || pPeer->state != ENET_PEER_STATE_CONNECTED)
						continue;
					size_t limit = pPeer->mtu > DATAGRAM_OVERHEAD ? pPeer->mtu - DATAGRAM_OVERHEAD : pPeer->mtu;
					m_Packet.clear();
					uint16_t count = 0;
					uint8_t channel = 0;
					for (const tEntry& entry : m_Entries)
					{
						if (entry.m_From == to)
							continue;
						if (count && m_Packet.size() + entry.m_Length > limit)
							Send(pPeer, channel, count);
						if (!count)
							Begin();
						m_Packet.insert(m_Packet.end(), m_Bytes.begin() + (ptrdiff_t)entry.m_Offset,
							m_Bytes.begin() + (ptrdiff_t)(entry.m_Offset + entry.m_Length));
						channel = entry.m_Channel;
						count++;
					}
					if (count)
						Send(pPeer, channel, count);
				}
				m_Entries.clear();
				m_Bytes.clear();
			}

		private:
			// One sync entry waiting for the round's end: where its bytes are
			// (its length field included), and who sent it.
			struct tEntry
			{
				size_t m_Offset, m_Length, m_From;
				uint8_t m_Channel;
			};

			// The entries of a sync body (a u16 count, then each entry with
			// its u16 length) are kept for the round; a malformed rest is dropped.
			void Take(const uint8_t* pBody, size_t size, size_t from, uint8_t channel)
			{
				if (size < 2)
					return;
				size_t count = pBody[0] | (pBody[1] << 8), at = 2;
				for (size_t i = 0; i < count && at + 2 <= size; i++)
				{
					size_t length = 2 + (size_t)(pBody[at] | (pBody[at + 1] << 8));
					if (at + length > size)
						break;
					m_Entries.push_back({m_Bytes.size(), length, from, channel});
					m_Bytes.insert(m_Bytes.end(), pBody + at, pBody + at + length);
					at += length;
				}
			}

			// The packet header and a count to fill in.
			void Begin()
			{
				CBodyWriter writer;
				writer.WriteUInt32(CTestClient::MAGIC).WriteUInt32(PACKET_SYNC).WriteUInt16(0);
				m_Packet = writer.GetData();
			}

			void Send(ENetPeer* pPeer, uint8_t channel, uint16_t& count)
			{
				m_Packet[8] = (uint8_t)(count & 0xFF);
				m_Packet[9] = (uint8_t)(count >> 8);
				ENetPacket* pPacket = enet_packet_create(m_Packet.data(), m_Packet.size(), SYNC_FLAGS);
				if (pPacket && enet_peer_send(pPeer, channel, pPacket) != 0)
					enet_packet_destroy(pPacket);
				m_Packet.clear();
				count = 0;
			}

			ENetHost* m_pHost;
			std::vector<bool> m_Joined;
			std::vector<tEntry> m_Entries;
			std::vector<uint8_t> m_Bytes;
			std::vector<uint8_t> m_Packet;
		};
	}

	int RunRelay(uint16_t usPort, volatile sig_atomic_t* pStop)
	{
		if (enet_initialize() != 0)
			return 1;
		ENetAddress address;
		address.port = usPort;
		enet_address_set_host_ip(&address, "127.0.0.1");
		ENetHost* pHost = enet_host_create(&address, PEER_SLOTS, CHANNELS, 0, 0);
		if (!pHost)
			return 1;
		// The datagram size the server offers.
		pHost->mtu = 1400;
		if (enet_host_compress_with_range_coder(pHost) != 0)
		{
			enet_host_destroy(pHost);
			return 1;
		}
		enet_socket_set_option(pHost->socket, ENET_SOCKOPT_RCVBUF, RECEIVE_BUFFER_BYTES);
		CRelay relay(pHost);
		while (!*pStop)
		{
			// Waits for input, then takes everything that arrived, as the
			// server's pass does (a service returns at its first event, and
			// reads the socket again only when called again), at most as many
			// events as the server takes in a pass.
			ENetEvent event;
			int result = enet_host_service(pHost, &event, WAIT_MS);
			for (size_t handled = 0; result > 0 && handled < EVENTS_PER_ROUND; handled++)
			{
				relay.Handle(event);
				result = enet_host_check_events(pHost, &event);
				if (result == 0)
					result = enet_host_service(pHost, &event, 0);
			}
			// What arrived goes out now, as the server sends at the end of a pass.
			relay.SendRound();
			enet_host_flush(pHost);
		}
		enet_host_destroy(pHost);
		return 0;
	}
}
