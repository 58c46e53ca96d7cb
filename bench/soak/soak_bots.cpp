// The soak's bot driver: game clients on loopback addresses that keep joining, playing
// and leaving a server for a given time, so that the join and quit paths and
// every engine packet a player sends run over and over against the soak
// resources (one per script language).
//
// A bot joins (connect, the anticheat answer, ready), stays a while sending the
// sync of the player the server spawned for it ten times a second and, in
// turn, a chat line, a command, a network event and a key press and release
// for each language's resource, then leaves (by a leave packet or by closing
// the connection, in turn) and joins again after a pause. The bots start and
// stay for staggered times, so joins and leaves are spread over the run.
//
//   tavrin_soak_bots --port PORT [--bots N] [--duration SECONDS] [--seed N]
//
// Once a second it prints "bots t=<s> joined=<n> joins=<n> leaves=<n>
// failed=<n> packets=<n>" (joined now; joins, leaves, failed joins and
// packets sent so far); SIGINT or SIGTERM ends the run early. At the end every bot
// leaves and the last line is "bots done ...".
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>
#include <unistd.h>
#include "GameBot.h"

using namespace TestSupport;

namespace
{
	// The transport channel of the network events.
	const uint8_t CHANNEL_NETWORK_EVENT = 5;

	const double SYNC_SECONDS = 0.1;
	const double ACTION_SECONDS = 0.25;
	const double STAY_MIN_SECONDS = 8.0, STAY_MAX_SECONDS = 20.0;
	const double PAUSE_MIN_SECONDS = 0.5, PAUSE_MAX_SECONDS = 3.0;
	const double RETRY_SECONDS = 2.0;
	const double START_STAGGER_SECONDS = 0.3;

	// What each language's resource answers to: its network event, its
	// command and its bound key (SDL key code and scan code).
	struct tLanguage
	{
		const char* m_szEvent;
		const char* m_szCommand;
		uint32_t m_uiKeyCode;
		uint32_t m_uiScanCode;
	};
	const tLanguage LANGUAGES[] = {
		{ "SoakLua", "soaklua", 'f', 9 },
		{ "SoakJS", "soakjs", 'g', 10 },
		{ "SoakSq", "soaksq", 'h', 11 },
	};
	const size_t LANGUAGE_COUNT = sizeof(LANGUAGES) / sizeof(LANGUAGES[0]);
	// Per round: a chat line, then for each language its command, network event and key.
	const size_t ACTIONS_PER_ROUND = 1 + 3 * LANGUAGE_COUNT;

	volatile sig_atomic_t g_bStop = 0;

	void OnStopSignal(int)
	{
		g_bStop = 1;
	}


	struct tCounts
	{
		unsigned m_uiJoined = 0;
		unsigned long m_ulJoins = 0;
		unsigned long m_ulLeaves = 0;
		unsigned long m_ulFailed = 0;
		unsigned long m_ulPackets = 0;   // sync, chat, commands, network events and keys sent
	};

	class CBot
	{
	public:
		CBot(int iIndex, uint16_t usPort, double fFirstJoin)
			: m_Bot("SoakBot" + std::to_string(iIndex)), m_usPort(usPort), m_fNextJoin(fFirstJoin)
		{
			m_Bot.SetSourceAddress(CGameBot::CrowdAddress(iIndex));
		}

		bool IsJoined() const { return m_Bot.IsJoined(); }

		// One step of the bot's life at the time `now`.
		void Step(double now, std::mt19937& random, tCounts& counts)
		{
			if (!IsJoined())
			{
				if (now >= m_fNextJoin)
					Join(now, random, counts);
				return;
			}
			// Whatever arrived; the bot learns its player's id and the rest is dropped.
			m_Bot.Receive(1);
			if (!m_Bot.IsConnected())
			{
				// The server let the bot go.
				m_Bot.Leave(false, false);
				counts.m_uiJoined--;
				counts.m_ulFailed++;
				m_fNextJoin = now + RETRY_SECONDS;
				return;
			}
			if (now >= m_fLeaveAt)
			{
				Leave(now, random, counts);
				return;
			}
			if (now >= m_fNextSync)
			{
				counts.m_ulPackets += SendSync();
				m_fNextSync = now + SYNC_SECONDS;
			}
			if (now >= m_fNextAction)
			{
				counts.m_ulPackets += Act();
				m_fNextAction = now + ACTION_SECONDS;
			}
		}

		// With bQuick (the end of the run) the bot sends the leave packet and
		// closes at once, without waiting for the server, which may be gone.
		void Leave(double now, std::mt19937& random, tCounts& counts, bool bQuick = false)
		{
			if (!IsJoined())
				return;
			// Every other leave says goodbye with the leave packet first; the rest
			// only close the connection.
			m_Bot.Leave(bQuick || m_ulCycles % 2 == 0, !bQuick);
			counts.m_uiJoined--;
			counts.m_ulLeaves++;
			m_ulCycles++;
			m_fNextJoin = now + std::uniform_real_distribution<double>(PAUSE_MIN_SECONDS, PAUSE_MAX_SECONDS)(random);
		}

	private:
		void Join(double now, std::mt19937& random, tCounts& counts)
		{
			if (!m_Bot.Join(m_usPort, 1))
			{
				counts.m_ulFailed++;
				m_fNextJoin = SteadySeconds() + RETRY_SECONDS;
				return;
			}
			now = SteadySeconds();
			counts.m_uiJoined++;
			counts.m_ulJoins++;
			m_fLeaveAt = now + std::uniform_real_distribution<double>(STAY_MIN_SECONDS, STAY_MAX_SECONDS)(random);
			m_fNextSync = now;
			m_fNextAction = now + std::uniform_real_distribution<double>(0.0, ACTION_SECONDS)(random);
			m_Action = 0;
		}

		// 1 when the packet went out, else 0.
		unsigned Send(uint32_t id, const std::vector<uint8_t>& body, uint8_t channel = 0, uint32_t flags = SEND_RELIABLE)
		{
			return m_Bot.Send(id, body, channel, flags) ? 1 : 0;
		}

		// The packets sent.
		unsigned SendSync()
		{
			if (m_Bot.GetPlayerId() < 0)
				return 0;
			// Walk in a circle around the spawn area.
			m_fAngle += 0.05f;
			tPlayerSync sync;
			sync.m_rgfPosition[0] = 10.0f * cosf(m_fAngle);
			sync.m_rgfPosition[1] = 10.0f * sinf(m_fAngle);
			sync.m_rgfPosition[2] = 3.0f;
			sync.m_fHeading = m_fAngle;
			return m_Bot.SendPlayerSync(PlayerSyncBody(sync)) ? 1 : 0;
		}

		// The packets sent.
		unsigned Act()
		{
			size_t action = m_Action++ % ACTIONS_PER_ROUND;
			if (action == 0)
			{
				std::string text = "hello from " + m_Bot.GetName();
				return Send(PACKET_CHAT, CBodyWriter().WriteUInt32((uint32_t)text.size()).WriteBytes(text.data(), text.size()).GetData());
			}
			const tLanguage& language = LANGUAGES[(action - 1) / 3];
			switch ((action - 1) % 3)
			{
			case 0:
			{
				std::string command = language.m_szCommand, parameters = "go";
				CBodyWriter body;
				body.WriteUInt32((uint32_t)command.size()).WriteBytes(command.data(), command.size())
					.WriteUInt32((uint32_t)parameters.size()).WriteBytes(parameters.data(), parameters.size());
				return Send(PACKET_COMMAND, body.GetData());
			}
			case 1:
			{
				// A text, an integer, a number and a vector.
				CBodyWriter body;
				body.WriteString(language.m_szEvent).WriteUInt8(4)
					.WriteUInt8(TAG_STRING).WriteString(m_Bot.GetName())
					.WriteUInt8(TAG_INTEGER).WriteInt32((int32_t)m_Action)
					.WriteUInt8(TAG_FLOAT).WriteSingle(0.5f)
					.WriteUInt8(TAG_VECTOR3D).WriteSingle(1.0f).WriteSingle(2.0f).WriteSingle(3.0f);
				return Send(PACKET_NETWORK_EVENT, body.GetData(), CHANNEL_NETWORK_EVENT);
			}
			default:
			{
				// Press, then release.
				unsigned sent = 0;
				for (uint8_t down : { 1, 0 })
				{
					CBodyWriter body;
					body.WriteUInt8(down).WriteUInt32(language.m_uiScanCode).WriteUInt32(language.m_uiKeyCode)
						.WriteUInt16(0).WriteUInt32(0);
					sent += Send(PACKET_KEY, body.GetData());
				}
				return sent;
			}
			}
		}

		CGameBot m_Bot;
		uint16_t m_usPort;
		unsigned long m_ulCycles = 0;
		double m_fNextJoin;
		double m_fLeaveAt = 0.0;
		double m_fNextSync = 0.0;
		double m_fNextAction = 0.0;
		size_t m_Action = 0;
		float m_fAngle = 0.0f;
	};

	// "bots" and the word (if any), then the counts.
	void PrintStatus(const char* szWord, double elapsed, const tCounts& counts)
	{
		printf("bots%s%s t=%.1f joined=%u joins=%lu leaves=%lu failed=%lu packets=%lu\n", *szWord ? " " : "", szWord,
			elapsed, counts.m_uiJoined, counts.m_ulJoins, counts.m_ulLeaves, counts.m_ulFailed, counts.m_ulPackets);
		fflush(stdout);
	}

	int Usage(const char* szProgram)
	{
		fprintf(stderr, "usage: %s --port PORT [--bots N] [--duration SECONDS] [--seed N]\n", szProgram);
		return 2;
	}

	// A whole number from the text within the bounds.
	bool ParseNumber(const char* szText, long min, long max, long& value)
	{
		char* pEnd = nullptr;
		value = strtol(szText, &pEnd, 10);
		return pEnd != szText && !*pEnd && value >= min && value <= max;
	}
}

int main(int argc, char** argv)
{
	long port = 0, bots = 8, duration = 60, seed = 1;
	for (int i = 1; i < argc; i++)
	{
		long* pValue = nullptr;
		long min = 0, max = 0;
		if (strcmp(argv[i], "--port") == 0)
			pValue = &port, min = 1, max = 65535;
		else if (strcmp(argv[i], "--bots") == 0)
			pValue = &bots, min = 1, max = 127;
		else if (strcmp(argv[i], "--duration") == 0)
			pValue = &duration, min = 1, max = 1000L * 24 * 3600;
		else if (strcmp(argv[i], "--seed") == 0)
			pValue = &seed, min = 0, max = 0x7FFFFFFF;
		if (!pValue || i + 1 >= argc)
			return Usage(argv[0]);
		if (!ParseNumber(argv[++i], min, max, *pValue))
		{
			fprintf(stderr, "%s: %s must be a whole number from %ld to %ld\n", argv[0], argv[i - 1], min, max);
			return 2;
		}
	}
	if (port == 0)
		return Usage(argv[0]);

	signal(SIGINT, OnStopSignal);
	signal(SIGTERM, OnStopSignal);

	std::mt19937 random((uint32_t)seed);
	double start = SteadySeconds();
	std::vector<std::unique_ptr<CBot>> botList;
	for (long i = 0; i < bots; i++)
		botList.emplace_back(new CBot((int)i, (uint16_t)port, start + START_STAGGER_SECONDS * (double)i));

	tCounts counts;
	double nextStatus = start;
	while (!g_bStop)
	{
		double now = SteadySeconds();
		if (now - start >= (double)duration)
			break;
		for (auto& pBot : botList)
			pBot->Step(SteadySeconds(), random, counts);
		if (now >= nextStatus)
		{
			PrintStatus("", now - start, counts);
			// After a long step (a slow join) the next line is a second away, not due at once.
			nextStatus = std::max(nextStatus + 1.0, now + 0.5);
		}
		// Bots that are all waiting would spin: a short nap.
		if (counts.m_uiJoined == 0)
			usleep(1000);
	}

	for (auto& pBot : botList)
		pBot->Leave(SteadySeconds(), random, counts, true);
	PrintStatus("done", SteadySeconds() - start, counts);
	return 0;
}
