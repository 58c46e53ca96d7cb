#pragma once
// What the game port lets a peer hold before it has joined, and for how long.
// A peer goes through stages: handshake (ENet's, until the connection is
// made), connected (until the server has its connect packet), admitting and
// admitted (until it has joined), joined. Each stage has a deadline, a memory
// budget and its place in the line of peers that give way when a newcomer
// finds the host full: handshakes first (they have said least), then peers
// that sent nothing, then peers still being admitted, each oldest first.
// Joined peers never give way. The work per pass is proportional to the
// peers whose deadline has come, never to the peers there are.
#include <atomic>
#include <deque>
#include <memory>
#include <vector>
#include "Engine/TavrinTypes.h"
#include "Network/ENetMemory.h"

struct _ENetHost;
struct _ENetPeer;

namespace Tavrin3D
{
	class CPeerAdmission
	{
	public:
		enum eStage : uint8
		{
			STAGE_CONNECTED = 0,   // made, no connect packet yet
			STAGE_ADMITTING = 1,   // connect packet in, being checked
			STAGE_ADMITTED = 2,    // a client, not joined yet
			STAGE_JOINED = 3,
		};

		// The largest packet a client sends: a sync packet holding one entry of
		// the largest length its u16 field can state (header 8, count 2, entry
		// 65,535). Every other client packet is bounded below that (a command
		// with its two 4,096-byte texts takes 8,216 bytes); a longer one is
		// never reassembled.
		static constexpr size_t MAX_CLIENT_PACKET = 8 + 2 + 65535;
		// What ENet may hold of a peer's packets waiting to be delivered.
		static constexpr size_t MAX_WAITING_DATA = 256 * 1024;
		// Peers one address may hold, in any stage.
		static constexpr size_t MAX_PEERS_PER_ADDRESS = 32;
		// What a peer's datagrams may make ENet hold at once (packets, commands,
		// acknowledgements; the packets until the main loop has handled them),
		// besides its connection's fixed channel table: before admission, and
		// for a client.
		static constexpr size_t UNADMITTED_PEER_BUDGET = 16 * 1024;
		static constexpr size_t CLIENT_PEER_BUDGET = 1024 * 1024;
		// What every peer not admitted holds together, channel tables included.
		static constexpr size_t UNADMITTED_BUDGET = 32 * 1024 * 1024;
		// A handshake not acknowledged within this is dropped.
		static constexpr uint32 HANDSHAKE_TIMEOUT_MS = 4000;
		// A connection that has not sent its connect packet within this is dropped.
		static constexpr uint32 CONNECT_PACKET_DEADLINE_MS = 10000;
		// A peer that sent its connect packet and has not joined this long after is dropped.
		static constexpr uint32 JOIN_DEADLINE_MS = 60000;
		// A peer a newcomer pushes out, or one that missed its deadline, is told this
		// (the server's "server full" reason) when it is told anything.
		static constexpr uint32 DROP_DATA = 1;

		// How the transport lets a peer go, telling the peer it is gone with the
		// data. bKnown: the main thread has been told of its connection and must
		// be told it ended.
		class IDropper
		{
		public:
			virtual ~IDropper() {}
			virtual void DropPeer(_ENetPeer* pPeer, bool bKnown, uint32 data) = 0;
		};

		CPeerAdmission(IDropper* pDropper, size_t slots);
		CPeerAdmission(const CPeerAdmission&) = delete;
		CPeerAdmission& operator=(const CPeerAdmission&) = delete;

		// Sets the host's own limits (packet size, waiting data, peers per address).
		void Configure(_ENetHost* pHost);
		CENetPeerAccounts* GetAccounts() { return &m_Accounts; }

		// ---- The servicing side, host lock held.
		// A datagram ENet is about to handle: what it allocates is charged to its
		// peer; a connection request finds room (pushing out whoever has said
		// least when the host is full) and gets a short handshake timeout.
		void OnDatagram(_ENetHost* pHost);
		// A connection is made (its connect event is being taken).
		void OnConnected(_ENetPeer* pPeer, uint32 generation);
		// Drops the peers whose deadline has passed.
		void DropExpired(_ENetHost* pHost);

		// ---- The main thread, for the connection it knows in the slot.
		void SetStage(size_t slot, uint32 generation, eStage stage);

		// Counts since the start: peers dropped for a deadline, peers that gave
		// way to a newcomer.
		size_t GetExpiredCount() const { return m_Expired.load(std::memory_order_relaxed); }
		size_t GetEvictedCount() const { return m_Evicted.load(std::memory_order_relaxed); }

	private:
		struct tEntry
		{
			uint32 m_uiSlot;
			uint32 m_uiId;        // handshakes: ENet's connect id; connections: the generation
			uint64 m_uiSince;     // ms on the monotonic clock
		};
		// Oldest first. Entries are checked when they come to the front (the
		// peer may have moved on or gone), and the line is compacted when it
		// holds far more entries than there are slots.
		typedef std::deque<tEntry> tLine;

		enum eLine { LINE_HANDSHAKES, LINE_CONNECTED, LINE_ADMITTING, LINE_COUNT };

		eStage GetStage(const _ENetPeer* pPeer) const;
		// Whether the entry still stands for a peer of its line.
		bool IsCurrent(const _ENetHost* pHost, eLine line, const tEntry& entry) const;
		void Push(_ENetHost* pHost, eLine line, const tEntry& entry);
		// Moves entries whose peer has sent its connect packet to the admitting
		// line, and drops stale ones, from the front of the connected line.
		void Advance(_ENetHost* pHost, uint64 now);
		// Makes a connection request from the datagram room, when it is one.
		void AdmitRequest(_ENetHost* pHost, const uint8* pCommands, size_t length);
		// Pushes out the peer that has said least; false when none may go.
		bool Evict(_ENetHost* pHost, _ENetPeer*& pGone);
		// Charges the datagram's allocations to its peer, with the peer's budget.
		void ChargePeer(_ENetHost* pHost, uint32 slot);

		IDropper* m_pDropper;
		CENetPeerAccounts m_Accounts;
		// Per slot: the stage the main thread gave the connection of a generation
		// (generation << 8 | stage).
		std::unique_ptr<std::atomic<uint64>[]> m_pStages;
		tLine m_Lines[LINE_COUNT];
		// Decompressed datagrams.
		std::vector<uint8> m_Scratch;
		std::atomic<size_t> m_Expired;
		std::atomic<size_t> m_Evicted;
	};
}
