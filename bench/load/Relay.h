#pragma once
// The bare relay the load benchmark measures the server against: plain
// libenet that lets bots join with the fewest answers the join needs, and
// hands each bot's sync on to every other joined bot on the same channel,
// with the same flags, host compression and socket receive buffer as the
// server. Like the server, it
// batches per receiver: the entries of all the sync packets that arrived in
// one round go out to each receiver together, in as few packets as the
// datagram size allows (forwarding each packet to each peer alone, a relay
// at 127 clients sends 127 times as many datagrams as the server and its
// socket drops them).
#include <csignal>
#include <cstdint>

namespace LoadBench
{
	// Serves on 127.0.0.1:port until *pStop is set; 0 when it ran, 1 when the
	// host could not be made. The server's host has 4095 peer slots, and so has
	// the relay's, so both pay the same per slot.
	int RunRelay(uint16_t usPort, volatile sig_atomic_t* pStop);
}
