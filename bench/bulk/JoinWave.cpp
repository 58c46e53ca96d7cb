#include "JoinWave.h"
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include "GameBot.h"

using namespace TestSupport;

namespace LoadBench
{
	namespace
	{
		const uint8_t GAME_SAN_ANDREAS = 3;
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
		// The wave runs on the same machine as the server and the bots being
		// measured: it takes its CPU last, so what is measured is the server.
		setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), 19);
		CGameBot bot("WaveBot" + std::to_string(iBot));
		bot.SetSourceAddress(CGameBot::CrowdAddress(iBot));
		if (!bot.Join(m_usPort, GAME_SAN_ANDREAS))
		{
			m_iFailed++;
			return;
		}
		m_iJoined++;
		while (!m_bLeave)
		{
			// What arrives is taken and let go, not read into a view of the world.
			bot.Receive(SERVICE_MS, [](const tPacket&) { return true; });
			if (!bot.IsConnected())
			{
				m_iDropped++;
				return;
			}
		}
		bot.Leave(true, false);
	}
}
