#pragma once
// A wave of players that join a server all at once, each on its own thread
// and its own loopback address, and then stay, taking in what the server
// sends them (the world, the others' sync) until the wave is told to leave.
// They send no sync of their own: what the players already in game meet is
// the join itself, not a world with eight times the players moving in it.
// The wave's threads run at the lowest priority and read nothing of what
// they take in, so the bench's own work does not stand in the measurement.
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace LoadBench
{
	class CJoinWave
	{
	public:
		// iCount players from the bot number iFirst on (addresses and names follow it).
		CJoinWave(uint16_t usPort, int iFirst, int iCount) : m_usPort(usPort), m_iFirst(iFirst), m_iCount(iCount) {}
		~CJoinWave() { Leave(); }
		CJoinWave(const CJoinWave&) = delete;
		CJoinWave& operator=(const CJoinWave&) = delete;

		// Every player starts to join at once; returns at once.
		void Start();
		// Every player leaves (with the leave packet); waits for their threads.
		void Leave();

		// Players that joined, that the server did not let in, and that it let go after joining.
		int GetJoined() const { return m_iJoined.load(); }
		int GetFailed() const { return m_iFailed.load(); }
		int GetDropped() const { return m_iDropped.load(); }
		// Players still joining.
		int GetPending() const { return m_iCount - m_iJoined.load() - m_iFailed.load(); }

	private:
		void Play(int iBot);

		uint16_t m_usPort;
		int m_iFirst, m_iCount;
		std::atomic<bool> m_bLeave{false};
		std::atomic<int> m_iJoined{0}, m_iFailed{0}, m_iDropped{0};
		std::vector<std::thread> m_Threads;
	};
}
