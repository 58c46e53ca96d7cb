#pragma once
// A bot game client, the part the benchmark drivers share: it joins a server
// as a player of a chosen game, learns its player's id, sends that player's
// sync and leaves. What it does while joined is the driver's.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "ReplicaView.h"
#include "TestClient.h"
#include "WireIds.h"

namespace TestSupport
{
	class CGameBot
	{
	public:
		// The transport channel of the sync.
		static constexpr uint8_t CHANNEL_SYNC = 1;

		explicit CGameBot(std::string strName) : m_strName(std::move(strName)) {}

		const std::string& GetName() const { return m_strName; }
		// The loopback address the bot connects from (default 127.0.0.1). The
		// server holds a few peers per address, so a crowd of bots spreads out.
		void SetSourceAddress(const std::string& strAddress) { m_strSourceAddress = strAddress; }
		// The address of the n-th bot of a crowd: 127.0.2.1 and on, one each.
		static std::string CrowdAddress(int n) { return "127.0." + std::to_string(2 + n / 250) + "." + std::to_string(1 + n % 250); }
		bool IsJoined() const { return m_pClient != nullptr; }
		// Joined and the server has not let the bot go.
		bool IsConnected() const { return m_pClient && m_pClient->IsConnected(); }
		int32_t GetPlayerId() const { return m_View.GetPlayerId(); }
		// The machine slot the server gave the bot (-1 before it joined).
		int32_t GetSlot() const { return m_iSlot; }
		// What the server has told the bot of its world.
		const CReplicaView& GetView() const { return m_View; }
		CTestClient* GetClient() const { return m_pClient.get(); }

		// Connects and joins (connect, anticheat answer, ready); false, and not
		// joined, when the server did not let the bot in. fnIdle runs while the
		// join waits (other bots keep being serviced).
		bool Join(uint16_t usPort, uint8_t ucGame, std::function<void()> fnIdle = nullptr);

		// Takes what arrived, waiting up to waitMs (0: not at all). fnTake sees
		// each packet first and returns whether it took it; the rest go to the
		// view, which learns the player's id from them.
		void Receive(uint32_t waitMs, const std::function<bool(const tPacket&)>& fnTake = nullptr);

		// The player's sync body in packet 4, unreliable on the sync channel;
		// false when it did not go out (no player yet, or not connected).
		bool SendPlayerSync(const std::vector<uint8_t>& body);
		bool Send(uint32_t id, const std::vector<uint8_t>& body, uint8_t channel = 0, uint32_t flags = SEND_RELIABLE);

		// Leaves with the leave packet first when asked, then closes the
		// connection; with bWait the close waits for the server's answer.
		void Leave(bool bLeavePacket, bool bWait);

	private:
		std::string m_strName;
		std::string m_strSourceAddress;
		std::unique_ptr<CTestClient> m_pClient;
		CReplicaView m_View;
		int32_t m_iSlot = -1;
	};

	// Seconds on the monotonic clock, for the drivers' schedules and figures.
	inline double SteadySeconds()
	{
		using namespace std::chrono;
		return duration<double>(steady_clock::now().time_since_epoch()).count();
	}
}
