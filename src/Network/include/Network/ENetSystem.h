#pragma once
// The transport over ENet, with its optional "NetworkThread".
#include <atomic>
#include <deque>
#include <memory>
#include <vector>
#include "Engine/TavrinThreading.h"
#include "Network/NetSystem.h"
#include "Network/PeerAdmission.h"

struct _ENetHost;
struct _ENetPeer;
struct _ENetPacket;
struct _ENetEvent;
struct _ENetAddress;

namespace Tavrin3D
{
	// A view of the host socket for the datagram being intercepted.
	class CENetSocket : public CNetSocket
	{
	public:
		explicit CENetSocket(_ENetHost* pHost) : m_pHost(pHost) {}
		const uint8* GetData(size_t& length) override;
		bool Send(Packet* pPacket) override;

	private:
		_ENetHost* m_pHost;
	};

	class CENetSystem : public CNetSystem, private CPeerAdmission::IDropper
	{
	public:
		enum eState
		{
			STATE_IDLE = 0,
			STATE_CONNECTING = 1,
			STATE_CONNECTED = 2,
			STATE_DISCONNECTING = 3,
			STATE_DISCONNECTED = 4,
			STATE_LISTENING = 6,
		};

		enum
		{
			MAX_PEERS = 4095,
			MAX_CHANNELS = 255,
			// The datagram size the host offers at connect (a peer may agree to
			// less), whatever ENet's own default is.
			HOST_MTU = 1400,
			// Events handled in one pass; the rest wait for the next pass, so a
			// flood cannot hold up the main loop.
			MAX_EVENTS_PER_PASS = 1024,
			// Nor more than this much time: a burst (a wave of players joining,
			// each told of every other) is spread over passes, and no pass is long.
			EVENT_TIME_PER_PASS_MS = 10,
			// The network thread stops taking events from ENet while this many
			// wait for the main thread.
			MAX_QUEUED_EVENTS = 16384,
			// The longest the network thread waits for a datagram or a send
			// before servicing the host again (ENet's own resends and pings).
			THREAD_SLEEP_MS = 5,
			// The socket's receive buffer asked of the kernel (which may grant
			// less). Datagrams wait there while a pass runs; ENet's own 256 KB
			// holds about 300 small ones, which 127 players syncing fill in
			// well under a long pass, and the kernel drops the rest (pings and
			// acknowledgements among them).
			RECEIVE_BUFFER_BYTES = 4 * 1024 * 1024,
		};

		explicit CENetSystem(CNetEvents* pSink);
		~CENetSystem() override;
		CENetSystem(const CENetSystem&) = delete;
		CENetSystem& operator=(const CENetSystem&) = delete;

		bool Connect(const char* szHost, uint16 port) override;
		void Disconnect(tPeerHandle peer, uint32 data) override;
		void Update() override;
		// Main thread, between passes: waits up to the timeout for input the next
		// pass has to handle (a datagram on the host's socket when this thread
		// services the host; events the network thread hands over otherwise),
		// returning at once when some is already waiting.
		void WaitForInput(uint32 uiTimeoutMs);
		// Whether any peer slot holds a connection, in whatever state: with
		// none, nothing but a datagram can give the host work.
		bool HasPeers();
		// Main thread, at the end of a pass: hands what the pass sent to the
		// socket (the network thread, when it runs, does so as each send wakes it).
		void SendQueued();
		bool SendPacket(tPeerHandle peer, Packet* pPacket, ePacketPriority priority, ePacketFlags flags, uint8 channel) override;
		bool GetIPAddress(tPeerHandle peer, CIPAddress& address) override;
		uint32 GetLastPing(tPeerHandle peer) override;
		// Main thread: whether the handle's connection is the one its slot holds
		// as far as the main thread knows (from its connect event until its
		// disconnect event). A handle that resolves to nothing reaches nobody.
		bool HasPeer(tPeerHandle peer) const;
		// The longest packet ENet sends to the peer whole. A longer one goes as
		// fragments, and ENet sends fragments reliably whatever the flags say, so
		// a sender that must stay unreliable keeps each packet within this. It is
		// the peer's MTU (agreed at connect) less ENet's datagram header and
		// fragment command; for a peer that is not connected, the figure for
		// the host's MTU.
		size_t GetUnfragmentedLimit(tPeerHandle peer) const;
		// What the peer's sends hold in the transport now: the bytes of the
		// packets sent to it alone that it has not yet acknowledged (reliable)
		// or that are not yet sent (the others), queued for the network thread
		// included. Any thread; 0 for a handle that resolves to nothing.
		size_t GetQueuedBytes(tPeerHandle peer) const;
		// The same for every peer together.
		size_t GetTotalQueuedBytes() const { return m_TotalQueuedBytes.load(std::memory_order_relaxed); }

		// Creates the host on the bind address (empty: every local address) and
		// port; starts the network thread when asked (without it the main
		// thread services the host in Update). False with the last error
		// naming the address, the port and the system's reason.
		bool InitAsServer(uint16 port, const char* szBindAddress, bool bMultithreaded);

		bool InitNetworkThread();
		void StopNetworkThread();
		bool HasNetworkThread() const { return m_bThreaded.load(); }

		// Main thread: where the peer's current connection stands in admission
		// (its deadline, its memory budget, its place among those that give way
		// to newcomers). Nothing for a peer the main thread knows no connection of.
		void SetPeerStage(tPeerHandle peer, CPeerAdmission::eStage stage);
		// The game port's admission limits and counts (a server's host only).
		CPeerAdmission* GetAdmission() const { return m_pAdmission.get(); }

		CNetEvents* GetEventSink() const { return m_pSink; }
		// Takes the host lock, so once it returns no raw-datagram hook still runs
		// on the old sink.
		void SetEventSink(CNetEvents* pSink);
		int GetState() const { return m_iState; }
		bool IsClientMode() const { return m_bClientMode; }
		_ENetHost* GetHost() const { return m_pHost; }

	private:
		struct tPendingPacket
		{
			uint32 m_uiPriority;
			uint32 m_uiFlags;
			uint8 m_ucChannel;
			_ENetPeer* m_pPeer;
			uint32 m_uiGeneration;   // the connection the sender meant; 0 for broadcasts
			_ENetPacket* m_pPacket;
		};

		struct tQueuedEvent
		{
			int m_iType;
			_ENetPeer* m_pPeer;
			uint8 m_ucChannel;
			uint32 m_uiData;
			_ENetPacket* m_pPacket;
			uint32 m_uiGeneration;   // the peer's connection when the event arrived
		};

		static int ThreadMain(Thread* pThread, void* pUser);
		// ENet's release of a packet sent to one peer: its bytes leave the peer's count.
		static void OnPacketFreed(_ENetPacket* pPacket);
		// Makes the ENet packet of a send; one for a single peer is counted to its slot.
		_ENetPacket* MakePacket(Packet* pPacket, uint32 enetFlags, _ENetPeer* pPeer);
		static int InterceptDatagram(_ENetHost* pHost, _ENetEvent* pEvent);

		bool CreateHost(const _ENetAddress* pAddress);
		bool IsOwnPeer(const _ENetPeer* pPeer) const;
		size_t PeerIndex(const _ENetPeer* pPeer) const;
		// The handle of a connection of a peer slot.
		tPeerHandle HandleOf(const _ENetPeer* pPeer, uint32 generation) const;
		// The peer slot of the handle's connection; null unless the main thread
		// knows that connection to be the slot's (see HasPeer).
		_ENetPeer* Resolve(tPeerHandle peer) const;
		// Whether the peer still holds the connection the main thread knows.
		bool IsCurrentConnection(const _ENetPeer* pPeer) const;

		// Host lock held for all of these.
		uint32 NextGeneration();
		tQueuedEvent TakeEvent(_ENetEvent& event);
		// Hands ENet's next event to `event` (1), or 0 when there is none.
		int ServiceOnce(_ENetEvent& event);
		// Whether any peer slot holds a connection in whatever state. ENet
		// takes slots only inside a service or a connect, so once a look finds
		// none there is nothing to look for until the next of those.
		bool AnyPeerSlotInUse();
		bool SendNow(_ENetPeer* pPeer, uint32 generation, _ENetPacket* pPacket, uint8 channel, bool bBroadcast);
		void ProcessPendingPackets();
		void ProcessThreadEvent(_ENetEvent& event);

		// Lets a peer go for admission (host lock held): a connection the main
		// thread knows is told to it as a disconnect event.
		void DropPeer(_ENetPeer* pPeer, bool bKnown, uint32 data) override;
		// Hands an event to the main thread (host lock held).
		void QueueEvent(const tQueuedEvent& event);
		// Without the network thread: handles the events queued while servicing
		// (the disconnects of dropped peers) before the event just taken.
		void ProcessQueuedNow();

		void ProcessEvent(tQueuedEvent& event);
		void DestroyEventPacket(tQueuedEvent& event);
		void ClearQueues();

		int m_iState;
		CNetEvents* m_pSink;
		_ENetHost* m_pHost;
		_ENetPeer* m_pServerPeer;
		bool m_bClientMode;
		Strong<Thread> m_pThread;
		std::atomic<bool> m_bThreaded;
		Signalable m_StopEvent;
		Signalable m_EventsReady;
		Signalable m_PacketsPending;
		CLockable m_EventQueueLock;
		CLockable m_PacketQueueLock;
		CLockable m_HostLock;
		std::vector<tQueuedEvent> m_EventQueue;
		std::vector<tPendingPacket> m_PacketQueue;
		// Main thread only: events taken from the queue and not yet handled.
		std::deque<tQueuedEvent> m_Backlog;
		// Main thread only: the last Update left ENet events unserviced.
		bool m_bMoreEvents;
		// Host lock held: packets were handed to peers since the last flush.
		bool m_bUnflushed;
		// Host lock held: a slot may be in use (see AnyPeerSlotInUse).
		bool m_bSlotsMayBeInUse;
		// With the network thread: whether a slot was in use at its last pass,
		// so the main thread need not wait for the host lock to ask.
		std::atomic<bool> m_bPeersPresent;
		// Event counters (eventfd) that wake a waiting side: the network thread
		// signals the main thread's when it hands events over, the main thread
		// the network thread's when it queues a send or stops the thread.
		int m_iMainWake;
		int m_iThreadWake;

		// Connection generations. The servicing side stamps each new connection
		// into the peer's user data; the main thread records, per peer slot, the
		// generation it last saw connect (0 after it saw the disconnect). A peer
		// handle is a slot and a generation: it resolves while the slot's known
		// generation is its own, so sends and disconnects through the handle of
		// a connection that has gone reach nobody, whoever holds the slot now.
		uint32 m_uiNextGeneration;
		std::unique_ptr<std::atomic<uint32>[]> m_pKnownGenerations;
		// Per peer slot, the unfragmented limit of its connection (0 before the
		// first), written by the servicing side at connect so senders on the main
		// thread need not take the host lock.
		std::unique_ptr<std::atomic<uint32>[]> m_pUnfragmentedLimits;
		// Per peer slot, the bytes its packets hold in the transport
		// (GetQueuedBytes), and what they hold together. A packet sent to one
		// peer points at its slot's count until ENet frees it.
		struct tQueuedBytes
		{
			std::atomic<size_t> m_Bytes{0};
			std::atomic<size_t>* m_pTotal = nullptr;
		};
		std::unique_ptr<tQueuedBytes[]> m_pQueuedBytes;
		std::atomic<size_t> m_TotalQueuedBytes{0};
		// The peer slots the host was made with.
		size_t m_PeerCount;
		// Deadlines, budgets and room for newcomers (server mode).
		std::unique_ptr<CPeerAdmission> m_pAdmission;
	};
}
