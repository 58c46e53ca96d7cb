#pragma once
// The bare relay the load benchmark measures the server against: plain
// libenet that lets bots join with the fewest answers the join needs, and
// forwards each bot's sync packet as it arrives to every other joined bot on
// the same channel, with the same flags and host compression as the server.
#include <csignal>
#include <cstdint>

namespace LoadBench
{
	// Serves on 127.0.0.1:port until *pStop is set; 0 when it ran, 1 when the
	// host could not be made. The server's host has 4095 peer slots, and so has
	// the relay's, so both pay the same per slot.
	int RunRelay(uint16_t usPort, volatile sig_atomic_t* pStop);
}
