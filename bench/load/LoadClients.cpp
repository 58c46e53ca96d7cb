#include "LoadClients.h"
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <poll.h>
#include <enet/enet.h>
#include "GameBot.h"

using namespace TestSupport;

namespace LoadBench
{
	namespace
	{
		const uint8_t GAME_SAN_ANDREAS = 3;
		const double SYNC_SECONDS = 0.030;
		const float WALK_RADIUS = 20.0f;
		// How often every bot is serviced, whether or not its socket has input
		// (ENet's acknowledgements, resends and pings).
		const double SWEEP_SECONDS = 0.005;
		// Send times kept per bot; a sync older than this many sends is not timed.
		const uint32_t SEND_HISTORY = 4096;
		const uint32_t STAMP_MAGIC = 0x44414F4C;

		// The player block (48 bytes) starts this far before the end of the
		// player's sync body, in what a client sends and what the server relays.
		const size_t BLOCK_FROM_END = 48 + 4 + 1 + 2;

		double Now()
		{
			using namespace std::chrono;
			return duration<double>(steady_clock::now().time_since_epoch()).count();
		}

		// Drops a share of the datagrams that reach a bot before ENet sees them,
		// so ENet meets real loss.
		double s_fLoss = 0.0;
		std::mt19937 s_LossRandom(7);
		int DropSome(ENetHost*, ENetEvent*)
		{
			return std::uniform_real_distribution<double>(0.0, 1.0)(s_LossRandom) < s_fLoss ? 1 : 0;
		}

		uint32_t ReadU32(const uint8_t* p)
		{
			uint32_t v;
			memcpy(&v, p, 4);
			return le32toh(v);
		}

		struct tLoadBot
		{
			std::unique_ptr<CGameBot> m_pBot;
			double m_fNextSync = 0.0;
			uint32_t m_uiSequence = 0;
			float m_fAngle = 0.0f;
			bool m_bDropped = false;
			std::vector<double> m_SendTimes = std::vector<double>(SEND_HISTORY, 0.0);
			std::vector<uint32_t> m_SendSequences = std::vector<uint32_t>(SEND_HISTORY, UINT32_MAX);
		};

		class CLoadRun
		{
		public:
			CLoadRun(const tLoadOptions& options, tLoadFigures& figures) : m_Options(options), m_Figures(figures) {}

			bool Join()
			{
				for (int i = 0; i < m_Options.m_iClients; i++)
				{
					tLoadBot bot;
					bot.m_pBot.reset(new CGameBot("LoadBot" + std::to_string(i)));
					bot.m_fAngle = 6.2831853f * (float)i / (float)m_Options.m_iClients;
					// While one joins, those already in keep being serviced.
					if (!bot.m_pBot->Join(m_Options.m_usPort, GAME_SAN_ANDREAS, [this] { ServiceAll(); }))
					{
						fprintf(stderr, "load: bot %d could not join\n", i);
						return false;
					}
					if (m_Options.m_fLoss > 0.0)
						bot.m_pBot->GetClient()->GetHost()->intercept = DropSome;
					m_Bots.push_back(std::move(bot));
				}
				// Each bot learns its player and starts its sync at its own time in the period.
				double start = Now();
				for (size_t i = 0; i < m_Bots.size(); i++)
					m_Bots[i].m_fNextSync = start + SYNC_SECONDS * (double)i / (double)m_Bots.size();
				m_Figures.m_iJoined = (int)m_Bots.size();
				return true;
			}

			void Run(double until, bool bMeasure)
			{
				m_bMeasure = bMeasure;
				std::vector<pollfd> fds(m_Bots.size());
				double nextSweep = 0.0;
				for (;;)
				{
					double now = Now();
					if (now >= until)
						break;
					if (now >= nextSweep)
					{
						ServiceAll();
						nextSweep = now + SWEEP_SECONDS;
					}
					double nextDue = std::min(until, nextSweep);
					for (size_t i = 0; i < m_Bots.size(); i++)
					{
						tLoadBot& bot = m_Bots[i];
						if (now >= bot.m_fNextSync)
						{
							SendSync(i, now);
							// A bot that fell behind starts its period again rather than catching up.
							bot.m_fNextSync = std::max(bot.m_fNextSync + SYNC_SECONDS, now);
						}
						nextDue = std::min(nextDue, bot.m_fNextSync);
						ENetHost* pHost = bot.m_pBot->GetClient() ? bot.m_pBot->GetClient()->GetHost() : nullptr;
						fds[i].fd = pHost ? pHost->socket : -1;
						fds[i].events = POLLIN;
						fds[i].revents = 0;
					}
					double wait = std::max(0.0, nextDue - Now());
					timespec timeout;
					timeout.tv_sec = (time_t)wait;
					timeout.tv_nsec = (long)((wait - (double)timeout.tv_sec) * 1e9);
					if (ppoll(fds.data(), fds.size(), &timeout, nullptr) > 0)
					{
						for (size_t i = 0; i < m_Bots.size(); i++)
						{
							if (fds[i].revents & POLLIN)
								Service(i);
						}
					}
				}
			}

		private:
			void ServiceAll()
			{
				for (size_t i = 0; i < m_Bots.size(); i++)
					Service(i);
			}

			void Service(size_t index)
			{
				tLoadBot& bot = m_Bots[index];
				if (!bot.m_pBot->IsJoined())
					return;
				bot.m_pBot->Receive(0, [this](const tPacket& packet) { return packet.m_uiId == PACKET_SYNC && TakeSync(packet); });
				if (!bot.m_pBot->IsConnected() && !bot.m_bDropped)
				{
					bot.m_bDropped = true;
					if (m_bMeasure)
						m_Figures.m_iDropped++;
					fprintf(stderr, "load: %s was dropped\n", bot.m_pBot->GetName().c_str());
				}
			}

			void SendSync(size_t index, double now)
			{
				tLoadBot& bot = m_Bots[index];
				if (bot.m_bDropped || bot.m_pBot->GetPlayerId() < 0)
					return;
				bot.m_fAngle += 0.02f;
				tPlayerSync sync;
				sync.m_rgfPosition[0] = WALK_RADIUS * cosf(bot.m_fAngle);
				sync.m_rgfPosition[1] = WALK_RADIUS * sinf(bot.m_fAngle);
				sync.m_rgfPosition[2] = 3.0f;
				sync.m_fHeading = bot.m_fAngle;
				std::vector<uint8_t> body = PlayerSyncBody(sync);
				// The stamp: a mark, the sender and the sequence, in the player block.
				uint32_t uiSequence = bot.m_uiSequence++;
				uint32_t stamp[3] = { htole32(STAMP_MAGIC), htole32((uint32_t)index), htole32(uiSequence) };
				memcpy(body.data() + body.size() - BLOCK_FROM_END, stamp, sizeof(stamp));
				bot.m_SendTimes[uiSequence % SEND_HISTORY] = now;
				bot.m_SendSequences[uiSequence % SEND_HISTORY] = uiSequence;
				if (bot.m_pBot->SendPlayerSync(body) && m_bMeasure)
					m_Figures.m_ulSent++;
			}

			// Every player entry of a sync packet that carries a stamp.
			bool TakeSync(const tPacket& packet)
			{
				double now = Now();
				const std::vector<uint8_t>& data = packet.m_Body;
				if (m_bMeasure)
				{
					m_Figures.m_ulPackets++;
					m_Figures.m_ulReliable += packet.m_bReliable ? 1 : 0;
					size_t size = data.size() + 8;
					m_Figures.m_ullBytes += size;
					m_Figures.m_MaxPacket = std::max(m_Figures.m_MaxPacket, size);
				}
				if (data.size() < 2)
					return true;
				size_t count = data[0] | (data[1] << 8), at = 2;
				for (size_t i = 0; i < count && at + 10 <= data.size(); i++)
				{
					size_t length = data[at] | (data[at + 1] << 8);
					if (length < 8 || at + 2 + length > data.size())
						break;
					uint32_t uiType = ReadU32(&data[at + 2]);
					size_t end = at + 2 + length;
					if (uiType == TYPE_PLAYER && length - 8 >= BLOCK_FROM_END)
						TakeStamp(&data[end - BLOCK_FROM_END], now);
					at = end;
				}
				return true;
			}

			void TakeStamp(const uint8_t* pStamp, double now)
			{
				if (ReadU32(pStamp) != STAMP_MAGIC)
					return;
				uint32_t uiSender = ReadU32(pStamp + 4), uiSequence = ReadU32(pStamp + 8);
				if (uiSender >= m_Bots.size() || !m_bMeasure)
					return;
				m_Figures.m_ulEntries++;
				const tLoadBot& sender = m_Bots[uiSender];
				if (sender.m_SendSequences[uiSequence % SEND_HISTORY] == uiSequence)
					m_Figures.m_LatencyMs.push_back((now - sender.m_SendTimes[uiSequence % SEND_HISTORY]) * 1000.0);
			}

			const tLoadOptions& m_Options;
			tLoadFigures& m_Figures;
			std::vector<tLoadBot> m_Bots;
			bool m_bMeasure = false;
		};
	}

	bool RunLoadClients(const tLoadOptions& options, tLoadFigures& figures, const std::function<void()>& fnMeasureStart,
		const std::function<void()>& fnMeasureEnd)
	{
		s_fLoss = options.m_fLoss;
		CLoadRun run(options, figures);
		if (!run.Join())
			return false;
		run.Run(Now() + options.m_fWarmupSeconds, false);
		fnMeasureStart();
		double start = Now();
		run.Run(start + options.m_fSeconds, true);
		figures.m_fSeconds = Now() - start;
		fnMeasureEnd();
		return true;
	}
}
