/*
 * Drives a real server process for end-to-end tests. CScriptServer writes a config and one Lua
 * resource into its folder, starts the program, then talks to it through the console, tagging each
 * question so its answer line can be picked out of stdout. tGamePeer pairs a CTestClient with a
 * CReplicaView. Poll splits received packets between the view and m_Others, and Until, IsSeenAt
 * and Take wait by pumping the client and calling Poll each round.
 */
#include "ScriptServer.h"
#include <cstdio>
#include <unistd.h>
#include <gtest/gtest.h>
#include "Waits.h"
#include "WireIds.h"

namespace TestSupport
{
	const char* const LUA_SPAWN_AND_NAMES =
		"addEventHandler(\"OnPlayerJoined\", function(event, client)\n"
		"  spawnPlayer(client, Vec3(0, 0, 0))\n"
		"end)\n"
		"local function byName(n) for _, c in ipairs(getClients()) do if c.name == n then return c end end end\n"
		"local function name(x) if x then return x.name else return \"none\" end end\n";

	std::vector<int> NumbersAfter(const std::string& text, const std::string& prefix)
	{
		std::vector<int> numbers;
		size_t at = text.find(prefix);
		if (at == std::string::npos)
			return numbers;
		at += prefix.size();
		int value = 0, length = 0;
		// " %d%n" skips whitespace, reads one integer and records how many characters that took,
		// so the loop steps past each number and stops at the first non-integer. For example, "ids
		// 3 7 x" with prefix "ids" gives {3, 7}.
		while (sscanf(text.c_str() + at, " %d%n", &value, &length) == 1)
		{
			numbers.push_back(value);
			at += (size_t)length;
		}
		return numbers;
	}

	int NumberAfter(const std::string& text, const std::string& prefix)
	{
		std::vector<int> numbers = NumbersAfter(text, prefix);
		// -1 also comes back when the first number is itself -1.
		return numbers.empty() ? -1 : numbers[0];
	}

	bool CScriptServer::Start(const std::string& script, const std::string& ready, const std::string& extraConfig,
		const std::string& program)
	{
		m_usPort = PickFreePort(PORT_UDP);
		// The extra keys go inside <server>, ahead of the resources list.
		m_Dir.WriteFile("server.xml", "<server><logpath>.</logpath><game>gta:iii</game>"
			"<streamindistance>100</streamindistance><streamoutdistance>200</streamoutdistance>" + extraConfig +
			"<resources><resource src=\"game\"/></resources></server>");
		return WriteScriptResource(m_Dir, "game", "server.lua", "lua", script) && StartServerIn(m_Process, m_Dir, m_usPort, program) &&
			m_Process.WaitForOutput(ready, 10.0);
	}

	void CScriptServer::Stop(std::initializer_list<tGamePeer*> peers)
	{
		for (tGamePeer* pPeer : peers)
			pPeer->m_Client.Disconnect();
		m_Process.WriteInput("quit\n");
		tRunResult result = m_Process.Wait(30.0);
		EXPECT_EQ(0, result.m_iExitCode) << result.m_strStdout << result.m_strStderr;
	}

	std::string CScriptServer::Ask(const std::string& command)
	{
		// A fresh tag per call keeps an earlier answer to the same command from matching. For
		// example, a third question "count" sends "count q3" and returns "5" from the output line
		// "count q3 5". A line without its newline yet gives the rest of the output.
		std::string tag = "q" + std::to_string(++m_iQuestions);
		std::string answer = command + " " + tag + " ";
		if (!m_Process.WriteInput(command + " " + tag + "\n") || !m_Process.WaitForOutput(answer, 10.0))
			return std::string();
		const std::string& out = m_Process.GetStdout();
		size_t at = out.find(answer) + answer.size();
		return out.substr(at, out.find('\n', at) - at);
	}

	bool CScriptServer::AskUntil(const std::string& command, const std::string& expected, std::string& last)
	{
		bool bAsked = false;
		// bAsked keeps the condition false until one answer exists. Every round after the first
		// sleeps 50 ms before asking again, and last holds the final answer for the caller's
		// message.
		return WaitUntil([&] { return bAsked && last == expected; },
			[&] {
				if (bAsked)
					usleep(50000);
				last = Ask(command);
				bAsked = true;
			}, 20.0);
	}

	const std::string& CScriptServer::Output()
	{
		// The wait's result is ignored; it only gives the process up to 0.05 s to deliver pending
		// output into the captured stdout.
		m_Process.WaitForOutput(std::string(1, '\x01'), 0.05);
		return m_Process.GetStdout();
	}

	bool tGamePeer::Join(uint16_t port, const std::string& name, const std::string& from, bool bWaitForPlayer)
	{
		if (!from.empty())
			m_Client.SetSourceAddress(from);
		return JoinGame(m_Client, port, name, 1, &m_uiSlot) && (!bWaitForPlayer || Until([this] { return m_View.GetPlayerId() >= 0; }));
	}

	void tGamePeer::Poll()
	{
		m_Client.Poll();
		std::deque<tPacket>& inbox = m_Client.GetInbox();
		while (!inbox.empty())
		{
			if (m_fnSeen)
				m_fnSeen(inbox.front());
			// Packets the view rejects, whether they are not about replication or are malformed,
			// are kept in m_Others for Take.
			if (!m_View.Consume(inbox.front()))
				m_Others.push_back(std::move(inbox.front()));
			inbox.pop_front();
		}
	}

	bool tGamePeer::Until(const std::function<bool()>& fnDone, double seconds)
	{
		return WaitUntil(fnDone, [this] {
			m_Client.Pump(0.02);
			Poll();
		}, seconds);
	}

	bool tGamePeer::Sync(float x, float y, uint8_t ucState, int32_t iVehicle, uint8_t ucSeat)
	{
		tPlayerSync sync;
		sync.m_rgfPosition[0] = x, sync.m_rgfPosition[1] = y;
		sync.m_ucVehicleState = ucState, sync.m_iVehicle = iVehicle, sync.m_ucSeat = ucSeat;
		// Sent on channel 1 under the player id the view learned; until the view learns it, the id
		// is -1.
		return m_Client.Send(PACKET_SYNC, SyncPacket(TYPE_PLAYER, m_View.GetPlayerId(), PlayerSyncBody(sync)), 1);
	}

	bool tGamePeer::IsSeenAt(tGamePeer& watcher, float x, double seconds)
	{
		int32_t iPlayer = m_View.GetPlayerId();
		// Exact comparison of x works because the float travels as its four bytes, unchanged.
		auto seen = [&] {
			const tReplica* pReplica = watcher.m_View.Get(iPlayer);
			return pReplica && pReplica->m_bHasPosition && pReplica->m_rgfPosition[0] == x;
		};
		// Each round syncs, takes in this client's packets, and gives the watcher up to 0.1 s to
		// see the change.
		return WaitUntil(seen, [&] {
			Sync(x);
			Poll();
			watcher.Until(seen, 0.1);
		}, seconds);
	}

	bool tGamePeer::Take(uint32_t id, tPacket& packet, double seconds)
	{
		auto find = [&] {
			for (auto it = m_Others.begin(); it != m_Others.end(); ++it)
			{
				if (it->m_uiId == id)
				{
					packet = std::move(*it);
					m_Others.erase(it);
					return true;
				}
			}
			return false;
		};
		bool bFound = false;
		// bFound latches the first success so find is not run again, which would move out a second
		// packet of the same id.
		return Until([&] { return bFound || (bFound = find()); }, seconds);
	}
}
