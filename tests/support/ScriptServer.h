#pragma once
// End-to-end tests of game clients against the real server: a server in its
// own folder running one Lua resource, asked questions on its console, and a
// game client that keeps what the server told it of the world.
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>
#include "ReplicaView.h"
#include "TestClient.h"
#include "TestSupport.h"

namespace TestSupport
{
	struct tGamePeer;

	// The integers that follow the first place the prefix stands in the text
	// (as a script prints ids: "prefix 3 7 "), or none.
	std::vector<int> NumbersAfter(const std::string& text, const std::string& prefix);
	// The first of them, -1 for none.
	int NumberAfter(const std::string& text, const std::string& prefix);

	// Lua for the test scripts: a handler that spawns every joining client at
	// the origin, and the functions byName (the client of a name) and name (an
	// element's or client's name, "none" for nil).
	extern const char* const LUA_SPAWN_AND_NAMES;

	class CScriptServer
	{
	public:
		// Starts the server (GTA III, streaming in at 100 and out at 200, the
		// extra server.xml keys given) with the script as its one resource, and
		// waits until the script printed `ready`. (The program is named where
		// the call stands, since only the test programs know it.)
		bool Start(const std::string& script, const std::string& ready, const std::string& extraConfig = std::string(),
			const std::string& program = ServerBinary());
		// Disconnects the peers, then quits from the console; the server must
		// end with status 0.
		void Stop(std::initializer_list<tGamePeer*> peers = {});

		// Runs a console command with a fresh tag and returns the rest of the line
		// that the script prints as "<command> <tag> ..."; empty when none came.
		std::string Ask(const std::string& command);
		// Asks until the answer is the expected one (what clients send travels
		// apart from the console, so an answer may come before a packet was read).
		bool AskUntil(const std::string& command, const std::string& expected, std::string& last);
		// What the server printed so far (after reading what is waiting).
		const std::string& Output();

		CTempDir m_Dir;
		CChildProcess m_Process;
		uint16_t m_usPort = 0;
		int m_iQuestions = 0;
	};

	// A joined game client, what it knows of the world, and the packets it got
	// that are not about replication.
	struct tGamePeer
	{
		CTestClient m_Client;
		CReplicaView m_View;
		std::deque<tPacket> m_Others;
		// The client's slot, as the connect answer gave it.
		uint32_t m_uiSlot = 0;
		// Sees every packet taken in, before the view does.
		std::function<void(const tPacket&)> m_fnSeen;

		// Joins (from the address, when one is given) as a player of the name
		// and waits for its player (unless told not to: a player the client
		// never gets).
		bool Join(uint16_t port, const std::string& name, const std::string& from = std::string(), bool bWaitForPlayer = true);
		// Services the client and takes in what arrives until the condition
		// holds; whether it did within the time.
		bool Until(const std::function<bool()>& fnDone, double seconds = 10.0);
		// Takes in what has arrived, without waiting.
		void Poll();
		// Packet 4 for its player at (x, y, 0), with the vehicle part given.
		bool Sync(float x, float y = 0.0f, uint8_t ucState = 0, int32_t iVehicle = -1, uint8_t ucSeat = 0);
		// Syncs its player at x until the watcher's replica of it stands there:
		// the client plays on and others see it.
		bool IsSeenAt(tGamePeer& watcher, float x, double seconds = 10.0);
		// The first packet of the id among the others (taken out), waiting for it.
		bool Take(uint32_t id, tPacket& packet, double seconds = 10.0);
	};
}
