#include "LoadClients.h"
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <poll.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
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
		const uint32_t STAMP_MAGIC = 0x44414F4C;

		// The player block (48 bytes) starts this far before the end of the
		// player's sync body, in what a client sends and what the server relays.
		const size_t BLOCK_FROM_END = 48 + 4 + 1 + 2;
		// A synced vehicle circles its place at this radius, a turn every few seconds.
		const float VEHICLE_CIRCLE = 2.0f;
		const float VEHICLE_TURN_PER_SYNC = 0.05f;
		// How often a bot looks again for the vehicles it syncs.
		const double VEHICLE_LIST_SECONDS = 1.0;
		// Sync packets of vehicles are kept within this many bytes (a datagram whole).
		const size_t VEHICLE_PACKET_BYTES = 1100;


		// Drops a share of the datagrams that reach a bot before ENet sees them,
		// so ENet meets real loss.
		double s_fLoss = 0.0;
		int DropSome(ENetHost*, ENetEvent*)
		{
			thread_local std::mt19937 random(std::hash<std::thread::id>()(std::this_thread::get_id()));
			return std::uniform_real_distribution<double>(0.0, 1.0)(random) < s_fLoss ? 1 : 0;
		}

		uint32_t ReadU32(const uint8_t* p)
		{
			uint32_t v;
			memcpy(&v, p, 4);
			return le32toh(v);
		}

		// A vehicle a bot syncs: its id and the place it circles.
		struct tSyncedVehicle
		{
			int32_t m_iId;
			float m_rgfCentre[3];
		};

		struct tLoadBot
		{
			std::unique_ptr<CGameBot> m_pBot;
			double m_fNextSync = 0.0;
			uint32_t m_uiSequence = 0;
			float m_fAngle = 0.0f;
			bool m_bDropped = false;
			std::vector<tSyncedVehicle> m_Vehicles;
			double m_fNextVehicleList = 0.0;
		};

		class CLoadRun
		{
		public:
			// The bots numbered from iFirst, iCount of them.
			CLoadRun(const tLoadOptions& options, int iFirst, int iCount, double fEpoch)
				: m_Options(options), m_iFirst(iFirst), m_iCount(iCount), m_fEpoch(fEpoch)
			{
			}

			int GetJoined() const { return (int)m_Bots.size(); }

			void ForEachBot(const std::function<void(const CGameBot&)>& fn) const
			{
				for (const tLoadBot& bot : m_Bots)
					fn(*bot.m_pBot);
			}

			bool Join()
			{
				for (int i = m_iFirst; i < m_iFirst + m_iCount; i++)
				{
					tLoadBot bot;
					bot.m_pBot.reset(new CGameBot("LoadBot" + std::to_string(i)));
					bot.m_pBot->SetSourceAddress(CGameBot::CrowdAddress(i));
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
				return true;
			}

			void GetPorts(std::vector<uint16_t>& ports) const
			{
				for (const tLoadBot& bot : m_Bots)
				{
					sockaddr_in address = {};
					socklen_t length = sizeof(address);
					if (getsockname(bot.m_pBot->GetClient()->GetHost()->socket, (sockaddr*)&address, &length) == 0)
						ports.push_back(ntohs(address.sin_port));
				}
			}

			// Each bot starts its sync at its own time in the period.
			void Stagger(double start)
			{
				for (size_t i = 0; i < m_Bots.size(); i++)
					m_Bots[i].m_fNextSync = start + SYNC_SECONDS * (double)(m_iFirst + (int)i) / (double)m_Options.m_iClients;
			}

			// Runs the bots until `until`; measured figures go into pFigures (none: not measured).
			void Run(double until, tLoadFigures* pFigures, bool bVehicleSync)
			{
				m_pFigures = pFigures;
				m_bMeasure = pFigures != nullptr;
				m_bVehicleSync = bVehicleSync;
				for (tLoadBot& bot : m_Bots)
					bot.m_fNextVehicleList = 0.0;
				std::vector<pollfd> fds(m_Bots.size());
				double nextSweep = 0.0;
				for (;;)
				{
					double now = SteadySeconds();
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
							if (m_bVehicleSync)
								SendVehicleSync(i, now);
							// A bot that fell behind starts its period again rather than catching up.
							bot.m_fNextSync = std::max(bot.m_fNextSync + SYNC_SECONDS, now);
						}
						nextDue = std::min(nextDue, bot.m_fNextSync);
						ENetHost* pHost = bot.m_pBot->GetClient() ? bot.m_pBot->GetClient()->GetHost() : nullptr;
						fds[i].fd = pHost ? pHost->socket : -1;
						fds[i].events = POLLIN;
						fds[i].revents = 0;
					}
					double wait = std::max(0.0, nextDue - SteadySeconds());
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
						m_pFigures->m_iDropped++;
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
				// The stamp in the player block: a mark, the sender, the sequence and
				// the send time in microseconds since the run began.
				uint32_t stamp[5] = { htole32(STAMP_MAGIC), htole32((uint32_t)(m_iFirst + (int)index)), htole32(bot.m_uiSequence++) };
				uint64_t sentAt = htole64((uint64_t)((now - m_fEpoch) * 1e6));
				memcpy(&stamp[3], &sentAt, sizeof(sentAt));
				memcpy(body.data() + body.size() - BLOCK_FROM_END, stamp, sizeof(stamp));
				if (bot.m_pBot->SendPlayerSync(body) && m_bMeasure)
					m_pFigures->m_ulSent++;
			}

			// The sync of every vehicle the server made this bot the syncer of,
			// in as many packets as it takes to keep each one datagram whole.
			void SendVehicleSync(size_t index, double now)
			{
				tLoadBot& bot = m_Bots[index];
				if (bot.m_bDropped || !bot.m_pBot->IsConnected())
					return;
				if (now >= bot.m_fNextVehicleList)
				{
					bot.m_fNextVehicleList = now + VEHICLE_LIST_SECONDS;
					bot.m_Vehicles.clear();
					for (const auto& entry : bot.m_pBot->GetView().GetObjects())
					{
						const tReplica& replica = entry.second;
						if (replica.m_uiType == TYPE_VEHICLE && replica.m_iSyncer == bot.m_pBot->GetSlot() && replica.m_bHasPosition)
							bot.m_Vehicles.push_back({replica.m_iId, {replica.m_rgfPosition[0], replica.m_rgfPosition[1], replica.m_rgfPosition[2]}});
					}
				}
				CBodyWriter writer;
				uint16_t count = 0;
				auto send = [&]() {
					if (!count)
						return;
					std::vector<uint8_t> packet = writer.GetData();
					packet[0] = (uint8_t)(count & 0xFF);
					packet[1] = (uint8_t)(count >> 8);
					bot.m_pBot->Send(PACKET_SYNC, packet, CGameBot::CHANNEL_SYNC, SEND_UNRELIABLE);
					writer = CBodyWriter();
					count = 0;
				};
				float fAngle = bot.m_fAngle / 0.02f * VEHICLE_TURN_PER_SYNC;
				for (const tSyncedVehicle& vehicle : bot.m_Vehicles)
				{
					float rgfPosition[3] = {vehicle.m_rgfCentre[0] + VEHICLE_CIRCLE * cosf(fAngle),
						vehicle.m_rgfCentre[1] + VEHICLE_CIRCLE * sinf(fAngle), vehicle.m_rgfCentre[2]};
					float rgfVelocity[3] = {-sinf(fAngle), cosf(fAngle), 0.0f};
					std::vector<uint8_t> body = VehicleSyncBody(rgfPosition, rgfVelocity);
					if (count && writer.GetData().size() + 10 + body.size() > VEHICLE_PACKET_BYTES)
						send();
					if (!count)
						writer.WriteUInt16(0);
					writer.WriteUInt16((uint16_t)(body.size() + 8)).WriteUInt32(TYPE_VEHICLE).WriteInt32(vehicle.m_iId)
						.WriteBytes(body.data(), body.size());
					count++;
					if (m_bMeasure)
						m_pFigures->m_ulVehicleEntries++;
				}
				send();
			}

			// Every player entry of a sync packet that carries a stamp.
			bool TakeSync(const tPacket& packet)
			{
				double now = SteadySeconds();
				const std::vector<uint8_t>& data = packet.m_Body;
				if (m_bMeasure)
				{
					m_pFigures->m_ulPackets++;
					m_pFigures->m_ulReliable += packet.m_bReliable ? 1 : 0;
					size_t size = data.size() + 8;
					m_pFigures->m_ullBytes += size;
					m_pFigures->m_MaxPacket = std::max(m_pFigures->m_MaxPacket, size);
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
				if (ReadU32(pStamp + 4) >= (uint32_t)m_Options.m_iClients || !m_bMeasure)
					return;
				uint64_t sentAt;
				memcpy(&sentAt, pStamp + 12, sizeof(sentAt));
				m_pFigures->m_ulEntries++;
				m_pFigures->m_LatencyMs.push_back((now - m_fEpoch) * 1000.0 - (double)le64toh(sentAt) / 1000.0);
			}

			const tLoadOptions& m_Options;
			int m_iFirst, m_iCount;
			double m_fEpoch;
			std::vector<tLoadBot> m_Bots;
			// Where this group's figures of the measured phase under way go.
			tLoadFigures* m_pFigures = nullptr;
			bool m_bMeasure = false;
			bool m_bVehicleSync = false;
		};

		void AddFigures(tLoadFigures& figures, const tLoadFigures& part)
		{
			figures.m_iDropped += part.m_iDropped;
			figures.m_ulSent += part.m_ulSent;
			figures.m_ulVehicleEntries += part.m_ulVehicleEntries;
			figures.m_ulEntries += part.m_ulEntries;
			figures.m_ulPackets += part.m_ulPackets;
			figures.m_ulReliable += part.m_ulReliable;
			figures.m_ullBytes += part.m_ullBytes;
			figures.m_MaxPacket = std::max(figures.m_MaxPacket, part.m_MaxPacket);
			figures.m_LatencyMs.insert(figures.m_LatencyMs.end(), part.m_LatencyMs.begin(), part.m_LatencyMs.end());
		}
	}

	bool RunLoadPhases(const tLoadOptions& options, std::vector<tLoadPhase>& phases, std::vector<uint16_t>& ports)
	{
		s_fLoss = options.m_fLoss;
		double epoch = SteadySeconds();
		// The bots in groups, each group on its own thread, so the drivers keep
		// up with what a saturated server or relay sends them.
		int iThreads = std::max(1, std::min(options.m_iThreads, options.m_iClients));
		std::vector<std::unique_ptr<CLoadRun>> runs;
		for (int i = 0; i < iThreads; i++)
		{
			int iFirst = options.m_iClients * i / iThreads, iEnd = options.m_iClients * (i + 1) / iThreads;
			runs.emplace_back(new CLoadRun(options, iFirst, iEnd - iFirst, epoch));
		}
		// One group joins at a time, the others' bots serviced by their own joins.
		for (auto& pRun : runs)
		{
			if (!pRun->Join())
				return false;
		}
		for (auto& pRun : runs)
			pRun->GetPorts(ports);
		double start = SteadySeconds();
		for (auto& pRun : runs)
			pRun->Stagger(start);
		for (tLoadPhase& phase : phases)
		{
			if (phase.m_fnStart)
				phase.m_fnStart();
			// Each group counts apart; the phase's figures are their sum.
			std::vector<tLoadFigures> parts(runs.size());
			double phaseStart = SteadySeconds(), phaseEnd = phaseStart + phase.m_fSeconds;
			// A phase that ends once the bots are settled runs a second at a time.
			for (double sliceStart = phaseStart; sliceStart < phaseEnd; sliceStart = SteadySeconds())
			{
				double until = phase.m_fnSettled ? std::min(phaseEnd, sliceStart + 1.0) : phaseEnd;
				std::vector<std::thread> threads;
				for (size_t i = 0; i < runs.size(); i++)
				{
					CLoadRun* pRun = runs[i].get();
					tLoadFigures* pPart = phase.m_bMeasure ? &parts[i] : nullptr;
					bool bVehicleSync = phase.m_bVehicleSync;
					threads.emplace_back([pRun, pPart, bVehicleSync, until] { pRun->Run(until, pPart, bVehicleSync); });
				}
				for (std::thread& thread : threads)
					thread.join();
				bool bSettled = phase.m_fnSettled != nullptr;
				for (auto& pRun : runs)
					pRun->ForEachBot([&](const CGameBot& bot) { bSettled = bSettled && phase.m_fnSettled(bot); });
				if (bSettled)
					break;
			}
			if (phase.m_bMeasure)
			{
				phase.m_Figures.m_fSeconds = SteadySeconds() - phaseStart;
				phase.m_Figures.m_Ports = ports;
				for (auto& pRun : runs)
					phase.m_Figures.m_iJoined += pRun->GetJoined();
				for (const tLoadFigures& part : parts)
					AddFigures(phase.m_Figures, part);
			}
			if (phase.m_fnEachBot)
			{
				for (auto& pRun : runs)
					pRun->ForEachBot(phase.m_fnEachBot);
			}
			if (phase.m_fnEnd)
				phase.m_fnEnd();
		}
		return true;
	}

	bool RunLoadClients(const tLoadOptions& options, tLoadFigures& figures, const std::function<void()>& fnMeasureStart,
		const std::function<void()>& fnMeasureEnd)
	{
		std::vector<tLoadPhase> phases(2);
		phases[0].m_strName = "warm-up";
		phases[0].m_fSeconds = options.m_fWarmupSeconds;
		phases[1].m_strName = "measured";
		phases[1].m_fSeconds = options.m_fSeconds;
		phases[1].m_bMeasure = true;
		phases[1].m_fnStart = fnMeasureStart;
		phases[1].m_fnEnd = fnMeasureEnd;
		// The bots' ports are known before the measured phase starts.
		bool bRan = RunLoadPhases(options, phases, figures.m_Ports);
		std::vector<uint16_t> ports = figures.m_Ports;
		figures = phases[1].m_Figures;
		figures.m_Ports = ports;
		return bRan;
	}
}
