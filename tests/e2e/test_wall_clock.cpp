// A step of the server's wall clock, forward one hour and then back two, with
// eight players in game and reliable packets in flight at the step (the game
// mode sends every client a network event each pass, and the players hold back
// their acknowledgements across the step). The real server runs with
// libfaketime preloaded into its process alone, its monotonic clocks left as
// they are, and the test rewrites the offset libfaketime reads; the machine's
// clock is never touched. Every player stays connected and keeps receiving, a
// script timer keeps firing, an HTTP request made before the steps completes
// after them, and the log's time stamps follow the new time.
#include <gtest/gtest.h>
#include <cstdio>
#include <ctime>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <enet/enet.h>
#include "TcpSockets.h"
#include "TestClient.h"
#include "TestSupport.h"
#include "Waits.h"
#include "WireIds.h"

using namespace TestSupport;

namespace
{
	const double WAIT = 60.0;
	const size_t PLAYERS = 8;
	const long HOUR = 3600;

	// The offset libfaketime adds to the server's wall clock, in a file it reads
	// at every call; replaced whole, so that no call reads half of it.
	class CWallClockOffset
	{
	public:
		explicit CWallClockOffset(const CTempDir& dir) : m_Dir(dir) {}

		bool Set(long seconds)
		{
			char szOffset[32];
			snprintf(szOffset, sizeof(szOffset), "%+ld\n", seconds);
			return m_Dir.WriteFile("faketime.new", szOffset) &&
				rename(m_Dir.File("faketime.new").c_str(), GetPath().c_str()) == 0;
		}

		std::string GetPath() const { return m_Dir.File("faketime"); }

	private:
		const CTempDir& m_Dir;
	};

	// Players in game from 127.0.0.2, serviced together so that each keeps
	// acknowledging while the test waits for anything else; each counts the
	// network events it has received. Held, they read their datagrams off the
	// socket and drop them unseen by ENet, so nothing the server sends is
	// acknowledged and its reliable packets stay in flight.
	class CPlayers
	{
	public:
		bool Join(uint16_t port, size_t count)
		{
			for (size_t i = 0; i < count; i++)
			{
				m_Clients.emplace_back(new CTestClient());
				m_Events.push_back(0);
				m_Dropped.push_back(0);
				CTestClient& client = *m_Clients.back();
				client.SetSourceAddress("127.0.0.2");
				client.SetIdle([this] { Service(); });
				if (!JoinAsPlayer(client, port, "Player" + std::to_string(i + 1)))
					return false;
			}
			m_bInGame = true;
			return true;
		}

		// Takes what has arrived at every client (their acknowledgements go out
		// with it), counting network events; in game nothing else is kept.
		void Service()
		{
			for (size_t i = 0; i < m_Clients.size(); i++)
			{
				if (m_bHeld)
				{
					char datagram[4096];
					while (recv(m_Clients[i]->GetHost()->socket, datagram, sizeof(datagram), MSG_DONTWAIT) >= 0)
						m_Dropped[i]++;
					continue;
				}
				m_Clients[i]->Poll();
				std::deque<tPacket>& inbox = m_Clients[i]->GetInbox();
				for (auto it = inbox.begin(); it != inbox.end();)
				{
					if (it->m_uiId == PACKET_NETWORK_EVENT)
						m_Events[i]++;
					if (m_bInGame || it->m_uiId == PACKET_NETWORK_EVENT)
						it = inbox.erase(it);
					else
						++it;
				}
			}
		}

		// Services the clients until a datagram arrives for one of them or a moment passes.
		void Wait()
		{
			Service();
			std::vector<pollfd> fds;
			for (auto& pClient : m_Clients)
				if (pClient->GetHost())
					fds.push_back({ pClient->GetHost()->socket, POLLIN, 0 });
			poll(fds.data(), fds.size(), 2);
		}

		// Waits until every player has received `more` network events beyond those it had.
		bool AllReceiveMore(size_t more) { return AllReach(m_Events, more); }

		void Hold(bool bHeld) { m_bHeld = bHeld; }

		// Held: waits until every player has been sent `more` datagrams beyond those read so far.
		bool AllDropMore(size_t more)
		{
			Service();
			return AllReach(m_Dropped, more);
		}

		size_t CountConnected() const
		{
			size_t connected = 0;
			for (const auto& pClient : m_Clients)
				connected += pClient->IsConnected() && !pClient->WasDisconnected();
			return connected;
		}

	private:
		// Waits until every count has grown by `more`.
		bool AllReach(const std::vector<size_t>& counts, size_t more)
		{
			std::vector<size_t> targets = counts;
			for (size_t& target : targets)
				target += more;
			return WaitUntil([&] {
				for (size_t i = 0; i < counts.size(); i++)
					if (counts[i] < targets[i])
						return false;
				return true;
			}, [&] { Wait(); }, WAIT);
		}

		std::vector<std::unique_ptr<CTestClient>> m_Clients;
		std::vector<size_t> m_Events;
		std::vector<size_t> m_Dropped;
		bool m_bInGame = false;
		bool m_bHeld = false;
	};

	// Seconds since the epoch of a log stamp written as "%Y-%m-%d %H:%M:%S" in UTC; -1 when it is not one.
	long long StampSeconds(const std::string& stamp)
	{
		tm parts = {};
		const char* szEnd = strptime(stamp.c_str(), "%Y-%m-%d %H:%M:%S", &parts);
		if (!szEnd || *szEnd)
			return -1;
		return (long long)timegm(&parts);
	}

	// The stamp of the log line that ends with the text ("" when there is none).
	std::string StampOf(const std::string& log, const std::string& text)
	{
		for (const std::string& line : SplitLines(log))
		{
			if (line.size() < text.size() + 1 || line.compare(line.size() - text.size() - 1, text.size(), text) != 0)
				continue;
			size_t open = line.find('<');
			size_t close = line.find('>', open);
			if (open != std::string::npos && close != std::string::npos)
				return line.substr(open + 1, close - open - 1);
		}
		return std::string();
	}

	class WallClockStep : public ::testing::TestWithParam<const char*>
	{
	protected:
		// Waits for the server to print the text, servicing the players meanwhile.
		bool WaitForServer(const std::string& text)
		{
			return WaitUntil([&] { return Contains(m_Process.GetStdout(), text); },
				[&] { m_Players.Wait(); m_Process.Drain(0); }, WAIT);
		}

		// Has the script log a mark, and checks that the log stamps it with the
		// test's own wall clock moved by the offset the server's clock has now.
		void ExpectStampedAt(const std::string& mark, long offset)
		{
			long long before = (long long)time(nullptr);
			ASSERT_TRUE(m_Process.WriteInput("mark " + mark + "\n"));
			ASSERT_TRUE(WaitForServer("mark " + mark)) << m_Process.GetStdout();
			long long after = (long long)time(nullptr);
			std::string log;
			ASSERT_TRUE(m_Dir.ReadFile("ServerLog.log", log));
			std::string stamp = StampOf(log, "mark " + mark);
			long long seconds = StampSeconds(stamp);
			EXPECT_GE(seconds, before + offset - 1) << "stamp " << stamp << " of mark " << mark;
			EXPECT_LE(seconds, after + offset + 1) << "stamp " << stamp << " of mark " << mark;
		}

		// Steps the server's wall clock by the offset while every player has
		// reliable packets in flight: the players hold their acknowledgements
		// from before the step until the server has seen the new time (the log
		// stamps a mark with it) and has sent each of them more since.
		void StepWithPacketsInFlight(CWallClockOffset& offset, long seconds, const std::string& mark)
		{
			m_Players.Hold(true);
			ASSERT_TRUE(m_Players.AllDropMore(1)) << m_Process.GetStdout();
			ASSERT_TRUE(offset.Set(seconds));
			ASSERT_NO_FATAL_FAILURE(ExpectStampedAt(mark, seconds));
			ASSERT_TRUE(m_Players.AllDropMore(2)) << m_Process.GetStdout();
			m_Players.Hold(false);
		}

		// The number of beats the script's timer has printed.
		size_t Beats() { return CountOf(m_Process.GetStdout(), "timer beat "); }

		bool TimerKeepsFiring()
		{
			size_t target = Beats() + 3;
			return WaitUntil([&] { return Beats() >= target; }, [&] { m_Players.Wait(); m_Process.Drain(0); }, WAIT);
		}

		CTempDir m_Dir;
		CChildProcess m_Process;
		CPlayers m_Players;
	};
}

TEST_P(WallClockStep, KeepsPlayersTimersRequestsAndLogStampsGoing)
{
	const std::string faketime = TAVRIN_LIBFAKETIME;
	ASSERT_FALSE(faketime.empty()) << "libfaketime is missing (scripts/install-deps.sh installs it)";

	CWallClockOffset offset(m_Dir);
	ASSERT_TRUE(offset.Set(0));
	uint16_t port = PickFreePort(PORT_UDP);
	m_Dir.WriteFile("server.xml", "<server><logpath>.</logpath><logtimestamp>%Y-%m-%d %H:%M:%S</logtimestamp>"
		"<maxplayers>16</maxplayers><resources><resource src=\"stepped\"/></resources></server>");
	ASSERT_TRUE(WriteScriptResource(m_Dir, "stepped", "server.lua", "lua",
		"local pass = 0\n"
		"addEventHandler(\"OnProcess\", function(event, delta)\n"
		"  pass = pass + 1\n"
		"  triggerNetworkEvent(\"Pass\", nil, pass)\n"
		"end)\n"
		"local beats = 0\n"
		"setInterval(function() beats = beats + 1; print(\"timer beat \" .. beats) end, 200)\n"
		"addCommandHandler(\"mark\", function(command, text) print(\"mark \" .. text) end)\n"
		"addCommandHandler(\"fetch\", function(command, url)\n"
		"  local got = \"\"\n"
		"  httpGet(url, \"\", function(chunk) got = got .. chunk end,\n"
		"    function(result, status) print(\"fetched \" .. result .. \" \" .. status .. \" [\" .. got .. \"]\") end)\n"
		"end)\n"
		"addEventHandler(\"OnPlayerQuit\", function(event, client, reason) print(\"quit \" .. client.name .. \" \" .. reason) end)\n"
		"print(\"stepped game mode ready\")\n"));

	// The wall clock of the server alone follows the offset file; its
	// monotonic clocks stay the machine's. (libfaketime comes before the
	// address sanitizer's runtime in the list of loaded objects.)
	m_Process.SetEnvironment("LD_PRELOAD", faketime);
	m_Process.SetEnvironment("FAKETIME_TIMESTAMP_FILE", offset.GetPath());
	m_Process.SetEnvironment("FAKETIME_NO_CACHE", "1");
	m_Process.SetEnvironment("FAKETIME_DONT_FAKE_MONOTONIC", "1");
	m_Process.SetEnvironment("TZ", "UTC");
	const char* szAsan = getenv("ASAN_OPTIONS");
	m_Process.SetEnvironment("ASAN_OPTIONS", std::string(szAsan ? szAsan : "") + ":verify_asan_link_order=0");
	std::vector<std::string> args = ServerPortArgs(port);
	args.push_back(GetParam());
	ASSERT_TRUE(m_Process.Start(m_Dir.CopyProgram(ServerBinary()), args, m_Dir.GetPath(), STDIN_PIPE));
	ASSERT_TRUE(m_Process.WaitForOutput("stepped game mode ready", 30.0)) << m_Process.GetStdout() << m_Process.GetStderr();

	ASSERT_TRUE(m_Players.Join(port, PLAYERS)) << m_Process.GetStdout();
	ASSERT_TRUE(m_Players.AllReceiveMore(20)) << m_Process.GetStdout();

	// A request to a listener that answers only after both steps.
	uint16_t usListener = 0;
	int iListener = ListenTcp(usListener);
	ASSERT_GE(iListener, 0);
	ASSERT_TRUE(m_Process.WriteInput("fetch http://127.0.0.1:" + std::to_string(usListener) + "/clock\n"));
	int iRequest = -1;
	std::string request;
	ASSERT_TRUE(WaitUntil([&] { return request.find("\r\n\r\n") != std::string::npos; }, [&] {
		m_Players.Wait();
		pollfd fd = { iRequest >= 0 ? iRequest : iListener, POLLIN, 0 };
		if (poll(&fd, 1, 0) <= 0)
			return;
		if (iRequest < 0)
			iRequest = accept(iListener, nullptr, nullptr);
		else
		{
			char buffer[1024];
			ssize_t got = recv(iRequest, buffer, sizeof(buffer), 0);
			if (got > 0)
				request.append(buffer, (size_t)got);
		}
	}, WAIT)) << request;
	ASSERT_NO_FATAL_FAILURE(ExpectStampedAt("before", 0));

	// An hour forward: the reliable packets in flight are as young as they were.
	ASSERT_NO_FATAL_FAILURE(StepWithPacketsInFlight(offset, HOUR, "forward"));
	EXPECT_TRUE(m_Players.AllReceiveMore(100)) << m_Process.GetStdout();
	EXPECT_TRUE(TimerKeepsFiring()) << m_Process.GetStdout();

	// Two hours back.
	ASSERT_NO_FATAL_FAILURE(StepWithPacketsInFlight(offset, -HOUR, "back"));
	EXPECT_TRUE(m_Players.AllReceiveMore(100)) << m_Process.GetStdout();
	EXPECT_TRUE(TimerKeepsFiring()) << m_Process.GetStdout();

	// The request made before the steps completes after them.
	ASSERT_TRUE(SendAll(iRequest, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\ntick tock"));
	shutdown(iRequest, SHUT_WR);
	EXPECT_TRUE(WaitForServer("fetched 0 200 [tick tock]")) << m_Process.GetStdout();
	close(iRequest);
	close(iListener);

	EXPECT_EQ(PLAYERS, m_Players.CountConnected());
	EXPECT_FALSE(Contains(m_Process.GetStdout(), "quit Player")) << m_Process.GetStdout();

	ASSERT_TRUE(m_Process.WriteInput("quit\n"));
	tRunResult result = m_Process.Wait(30.0);
	EXPECT_EQ(0, result.m_iExitCode) << result.m_strStdout << result.m_strStderr;
	EXPECT_EQ("", FindSanitizerReport(result.m_strStdout + result.m_strStderr)) << result.m_strStderr;
}

// With the transport serviced on the main thread, and on its own thread.
INSTANTIATE_TEST_SUITE_P(Threading, WallClockStep, ::testing::Values("-disablemultithreaded", "-multithreaded"),
	[](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param[1] == 'd' ? "MainThread" : "NetworkThread"); });
