#include "Relay.h"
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
		// What the server's main loop waits at most for input between passes.
		const enet_uint32 WAIT_MS = 5;
		// The server's sync: unreliable and sequenced (no flags).
		const enet_uint32 SYNC_FLAGS = 0;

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
						Forward(event, slot);
					break;
				default:
					break;
				}
			}

			void Forward(ENetEvent& event, size_t from)
			{
				ENetPacket* pPacket = enet_packet_create(event.packet->data, event.packet->dataLength, SYNC_FLAGS);
				if (!pPacket)
					return;
				for (size_t i = 0; i < m_Joined.size(); i++)
				{
					if (i != from && m_Joined[i] && m_pHost->peers[i].state == ENET_PEER_STATE_CONNECTED)
						enet_peer_send(&m_pHost->peers[i], event.channelID, pPacket);
				}
				if (pPacket->referenceCount == 0)
					enet_packet_destroy(pPacket);
			}

			ENetHost* m_pHost;
			std::vector<bool> m_Joined;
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
		if (enet_host_compress_with_range_coder(pHost) != 0)
		{
			enet_host_destroy(pHost);
			return 1;
		}
		CRelay relay(pHost);
		while (!*pStop)
		{
			ENetEvent event;
			int result = enet_host_service(pHost, &event, WAIT_MS);
			while (result > 0)
			{
				relay.Handle(event);
				result = enet_host_check_events(pHost, &event);
			}
			// What was forwarded goes out now, as the server sends at the end of a pass.
			enet_host_flush(pHost);
		}
		enet_host_destroy(pHost);
		return 0;
	}
}
