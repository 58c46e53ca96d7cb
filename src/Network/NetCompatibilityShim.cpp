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
		m_pNetSystem->SetEventSink(nullptr);
		delete m_pNetSystem;
		m_pNetSystem = nullptr;
	}

	void CNetCompatibilityShim::DisconnectEvent(void* pPeer, uint32 data)
	{
		OnPlayerDisconnect(pPeer, data);
	}

	void CNetCompatibilityShim::LocalDisconnectEvent(uint32 data)
	{
		OnPlayerDisconnect(nullptr, data);
	}

	void CNetCompatibilityShim::ConnectEvent(void* pPeer)
	{
		if (m_pNetSystem->IsClientMode())
			OnFinishConnecting();
		bool bAccepted = false;
		// A connection whose welcome runs out of memory is refused.
		try
		{
			bAccepted = OnPlayerConnect(pPeer);
		}
		catch (const std::bad_alloc&)
		{
			m_PacketsLostToMemory++;
		}
		if (!bAccepted)
			m_pNetSystem->Disconnect(pPeer, 0);
	}

	void CNetCompatibilityShim::PacketEvent(void* pPeer, size_t size, const void* pData)
	{
		if (!pData || size < Packet::HEADER_SIZE)
			return;

		// A packet whose handling runs out of memory fails alone: its sender's
		// next packet, and every other peer's, is handled afresh.
		try
		{
			Strong<CMemoryStream> pStream = Strong<CMemoryStream>::Adopt(new CMemoryStream(const_cast<void*>(pData), size, STREAM_ACCESS_READ));
			CBinaryReader reader(pStream);
			uint32 magic = 0;
			uint32 id = 0;
			if (reader.ReadUInt32(&magic) && magic == Packet::MAGIC && reader.ReadUInt32(&id))
			{
				tPeerInfo peer = { pPeer, 0 };
				ProcessPacket(peer, id, pStream);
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

	bool CNetCompatibilityShim::SendPacket(void* pPeer, Packet* pPacket, ePacketPriority priority, ePacketFlags flags, uint8 channel)
	{
		return m_pNetSystem->SendPacket(pPeer, pPacket, priority, flags, channel);
	}

	bool CNetCompatibilityShim::SendHostPacket(Packet* pPacket, ePacketPriority priority, ePacketFlags flags, uint8 channel)
	{
		return m_pNetSystem->SendHostPacket(pPacket, priority, flags, channel);
	}

	bool CNetCompatibilityShim::SendEveryonePacket(Packet* pPacket, ePacketPriority priority, ePacketFlags flags, uint8 channel)
	{
		return m_pNetSystem->SendEveryonePacket(pPacket, priority, flags, channel);
	}

	void CNetCompatibilityShim::DisconnectPeer(void* pPeer, uint32 data)
	{
		m_pNetSystem->Disconnect(pPeer, data);
	}

	bool CNetCompatibilityShim::GetPeerIP(void* pPeer, CIPAddress& address)
	{
		return m_pNetSystem->GetIPAddress(pPeer, address);
	}

	bool CNetCompatibilityShim::GetPeerIP(void* pPeer, char* pBuffer, size_t size)
	{
		CIPAddress address;
		if (!m_pNetSystem->GetIPAddress(pPeer, address))
			return false;
		return address.ToString(pBuffer, size);
	}

	uint32 CNetCompatibilityShim::GetLastPing(void* pPeer)
	{
		return m_pNetSystem->GetLastPing(pPeer);
	}
}
