#pragma once
// The event sink between the transport and the server: it owns the transport,
// turns received bytes into framed packets and forwards sends.
#include "Network/ENetSystem.h"

namespace Tavrin3D
{
	class CNetCompatibilityShim : public CNetEvents
	{
	public:
		CNetCompatibilityShim();
		~CNetCompatibilityShim() override;
		CNetCompatibilityShim(const CNetCompatibilityShim&) = delete;
		CNetCompatibilityShim& operator=(const CNetCompatibilityShim&) = delete;

		void DisconnectEvent(tPeerHandle peer, uint32 data) override;
		void LocalDisconnectEvent(uint32 data) override;
		// A connection the server refuses (OnPlayerConnect false) is closed.
		void ConnectEvent(tPeerHandle peer) override;
		// Checks the framing: packets without the magic or with fewer than the
		// 8 header bytes are dropped silently; the rest reach ProcessPacket.
		void PacketEvent(tPeerHandle peer, size_t size, const void* pData) override;

		bool InitAsServer(uint16 port, const char* szBindAddress, bool bMultithreaded);
		void UpdateNetwork();
		bool SendPacket(tPeerHandle peer, Packet* pPacket, ePacketPriority priority, ePacketFlags flags, uint8 channel);
		// Reaches every connected peer, admitted or not: game traffic goes through CNetMachines::SendToClients.
		bool SendEveryonePacket(Packet* pPacket, ePacketPriority priority, ePacketFlags flags, uint8 channel);
		void DisconnectPeer(tPeerHandle peer, uint32 data);
		bool GetPeerIP(tPeerHandle peer, CIPAddress& address);
		// The peer's address as text (no port).
		bool GetPeerIP(tPeerHandle peer, char* pBuffer, size_t size);
		uint32 GetLastPing(tPeerHandle peer);

		CENetSystem* GetNetSystem() const { return m_pNetSystem; }
		// Packets and connections whose handling ran out of memory (each failed alone).
		size_t GetPacketsLostToMemory() const { return m_PacketsLostToMemory; }

	protected:
		CENetSystem* m_pNetSystem;
		size_t m_PacketsLostToMemory;
	};
}
