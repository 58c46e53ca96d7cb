/*
 * Connects a CENetSystem, which it owns and which reports back to this object, to the engine's
 * player callbacks, and passes send, disconnect, address and ping calls through to that system.
 * Connect, disconnect and packet events become OnFinishConnecting, OnPlayerConnect,
 * OnPlayerDisconnect and ProcessPacket. A bad_alloc thrown while a connect or packet is handled is
 * counted in m_PacketsLostToMemory and goes no further.
 */
#include "Network/NetCompatibilityShim.h"
#include <new>

namespace Tavrin3D
{
	CNetCompatibilityShim::CNetCompatibilityShim()
		: m_pNetSystem(new CENetSystem(this)), m_PacketsLostToMemory(0)
	{
	}

	CNetCompatibilityShim::~CNetCompatibilityShim()
	{
		// The sink is cleared before the delete, so nothing the system reports while it shuts down
		// reaches this object's handlers.
		m_pNetSystem->SetEventSink(nullptr);
		delete m_pNetSystem;
		m_pNetSystem = nullptr;
	}

	void CNetCompatibilityShim::DisconnectEvent(tPeerHandle peer, uint32 data)
	{
		OnPlayerDisconnect(peer, data);
	}

	void CNetCompatibilityShim::LocalDisconnectEvent(uint32 data)
	{
		// A disconnect of this endpoint's own connection goes to the same callback, with a
		// default-constructed peer handle.
		OnPlayerDisconnect(tPeerHandle(), data);
	}

	void CNetCompatibilityShim::ConnectEvent(tPeerHandle peer)
	{
		// In client mode a connect event also means this endpoint's own connection is complete,
		// and that is reported before the peer is offered.
		if (m_pNetSystem->IsClientMode())
			OnFinishConnecting();
		bool bAccepted = false;
		// A connection whose welcome runs out of memory is refused.
		try
		{
			bAccepted = OnPlayerConnect(peer);
		}
		catch (const std::bad_alloc&)
		{
			m_PacketsLostToMemory++;
		}
		// Both a refusal and a bad_alloc end up here, and the peer is disconnected with data 0.
		if (!bAccepted)
			m_pNetSystem->Disconnect(peer, 0);
	}

	void CNetCompatibilityShim::PacketEvent(tPeerHandle peer, size_t size, const void* pData)
	{
		// Data shorter than the header is dropped before anything is allocated.
		if (!pData || size < Packet::HEADER_SIZE)
			return;

		// A packet whose handling runs out of memory fails alone: its sender's
		// next packet, and every other peer's, is handled afresh.
		try
		{
			// The received bytes are wrapped as a read-only stream; the const_cast is there only
			// to match the constructor.
			Strong<CMemoryStream> pStream = Strong<CMemoryStream>::Adopt(new CMemoryStream(const_cast<void*>(pData), size, STREAM_ACCESS_READ));
			CBinaryReader reader(pStream);
			uint32 magic = 0;
			uint32 id = 0;
			// The magic and the id come first, each as a uint32. A wrong magic drops the packet,
			// and ProcessPacket gets the stream positioned just after the id.
			if (reader.ReadUInt32(&magic) && magic == Packet::MAGIC && reader.ReadUInt32(&id))
			{
				tPeerInfo sender = { peer, 0 };
				ProcessPacket(sender, id, pStream);
			}
		}
		catch (const std::bad_alloc&)
		{
			m_PacketsLostToMemory++;
		}
	}

	bool CNetCompatibilityShim::InitAsServer(uint16 port, const char* szBindAddress, bool bMultithreaded)
	{
		return m_pNetSystem->InitAsServer(port, szBindAddress, bMultithreaded);
	}

	void CNetCompatibilityShim::UpdateNetwork()
	{
		m_pNetSystem->Update();
	}

	bool CNetCompatibilityShim::SendPacket(tPeerHandle peer, Packet* pPacket, ePacketPriority priority, ePacketFlags flags, uint8 channel)
	{
		return m_pNetSystem->SendPacket(peer, pPacket, priority, flags, channel);
	}

	bool CNetCompatibilityShim::SendEveryonePacket(Packet* pPacket, ePacketPriority priority, ePacketFlags flags, uint8 channel)
	{
		return m_pNetSystem->SendEveryonePacket(pPacket, priority, flags, channel);
	}

	void CNetCompatibilityShim::DisconnectPeer(tPeerHandle peer, uint32 data)
	{
		m_pNetSystem->Disconnect(peer, data);
	}

	bool CNetCompatibilityShim::GetPeerIP(tPeerHandle peer, CIPAddress& address)
	{
		return m_pNetSystem->GetIPAddress(peer, address);
	}

	bool CNetCompatibilityShim::GetPeerIP(tPeerHandle peer, char* pBuffer, size_t size)
	{
		CIPAddress address;
		// This returns false when the peer has no address or when ToString fails.
		if (!m_pNetSystem->GetIPAddress(peer, address))
			return false;
		return address.ToString(pBuffer, size);
	}

	uint32 CNetCompatibilityShim::GetLastPing(tPeerHandle peer)
	{
		return m_pNetSystem->GetLastPing(peer);
	}
}
