#include "JoinWave.h"
#include <cmath>
#include <string>
#include "GameBot.h"

using namespace TestSupport;

namespace LoadBench
{
	namespace
	{
		const uint8_t GAME_SAN_ANDREAS = 3;
		const double SYNC_SECONDS = 0.030;
		const uint32_t SERVICE_MS = 5;
	}

	void CJoinWave::Start()
	{
		m_bLeave = false;
		for (int i = 0; i < m_iCount; i++)
			m_Threads.emplace_back([this, i] { Play(m_iFirst + i); });
	}

	void CJoinWave::Leave()
	{
		m_bLeave = true;
		for (std::thread& thread : m_Threads)
			thread.join();
		m_Threads.clear();
	}

	void CJoinWave::Play(int iBot)
	{
		CGameBot bot("WaveBot" + std::to_string(iBot));
		bot.SetSourceAddress(CGameBot::CrowdAddress(iBot));
		if (!bot.Join(m_usPort, GAME_SAN_ANDREAS))
		{
			m_iFailed++;
			return;
		}
		m_iJoined++;
		float fAngle = (float)iBot;
		double nextSync = SteadySeconds();
		while (!m_bLeave)
		{
			bot.Receive(SERVICE_MS);
			if (!bot.IsConnected())
			{
				m_iDropped++;
				return;
			}
			double now = SteadySeconds();
			if (now < nextSync)
				continue;
			nextSync = std::max(nextSync + SYNC_SECONDS, now);
			fAngle += 0.02f;
			tPlayerSync sync;
			sync.m_rgfPosition[0] = 25.0f * cosf(fAngle);
			sync.m_rgfPosition[1] = 25.0f * sinf(fAngle);
			sync.m_rgfPosition[2] = 3.0f;
			sync.m_fHeading = fAngle;
			bot.SendPlayerSync(PlayerSyncBody(sync));
		}
		bot.Leave(true, false);
	}
}
