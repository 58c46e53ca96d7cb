/*
 * Drives one bot's session: Join makes a fresh client and view, Receive pumps that client and
 * routes its inbox, sends need a joined client, and Leave destroys the client.
 */
#include "GameBot.h"

namespace TestSupport
{
	bool CGameBot::Join(uint16_t usPort, uint8_t ucGame, std::function<void()> fnIdle)
	{
		m_pClient.reset(new CTestClient());
		if (!m_strSourceAddress.empty())
			m_pClient->SetSourceAddress(m_strSourceAddress);
		m_View = CReplicaView();
		m_iSlot = -1;
		if (fnIdle)
			m_pClient->SetIdle(std::move(fnIdle));
		uint32_t uiSlot = 0;
		if (!JoinGame(*m_pClient, usPort, m_strName, ucGame, &uiSlot))
		{
			// Dropped so IsJoined reports false after a refused join.
			m_pClient.reset();
			return false;
		}
		m_iSlot = (int32_t)uiSlot;
		// The idle callback serves only the join's wait; it is cleared so later pumps do not run
		// it.
		m_pClient->SetIdle(nullptr);
		return true;
	}

	void CGameBot::Receive(uint32_t waitMs, const std::function<bool(const tPacket&)>& fnTake)
	{
		if (!m_pClient)
			return;
		if (waitMs == 0)
			m_pClient->Poll();
		else
			m_pClient->Pump(waitMs / 1000.0);
		if (!fnTake)
		{
			m_View.ConsumeInbox(*m_pClient);
			return;
		}
		std::deque<tPacket>& inbox = m_pClient->GetInbox();
		for (const tPacket& packet : inbox)
		{
			if (!fnTake(packet))
				m_View.Consume(packet);
		}
		// Cleared after the loop so no packet is handled twice.
		inbox.clear();
	}

	bool CGameBot::SendPlayerSync(const std::vector<uint8_t>& body)
	{
		int32_t iPlayer = m_View.GetPlayerId();
		// No sync goes out before the view has learned the player's id.
		if (!m_pClient || iPlayer < 0)
			return false;
		return m_pClient->Send(PACKET_SYNC, SyncPacket(TYPE_PLAYER, iPlayer, body), CHANNEL_SYNC, SEND_UNRELIABLE);
	}

	bool CGameBot::Send(uint32_t id, const std::vector<uint8_t>& body, uint8_t channel, uint32_t flags)
	{
		return m_pClient && m_pClient->Send(id, body, channel, flags);
	}

	void CGameBot::Leave(bool bLeavePacket, bool bWait)
	{
		if (!m_pClient)
			return;
		if (bLeavePacket)
			m_pClient->Send(PACKET_LEAVE, CBodyWriter().WriteUInt32(0).GetData());
		if (bWait)
			m_pClient->Disconnect();
		m_pClient.reset();
	}
}
