#include "Network/ENetSystem.h"
#include "Address.h"
#include "Engine/TavrinContext.h"
#include "Network/ENetMemory.h"
#include <algorithm>
#include <chrono>
#include <cstring>
#include <cerrno>
#include <mutex>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <enet/enet.h>

namespace Tavrin3D
{
	namespace
	{
		// The transport whose host this thread services; the raw-datagram hook
		// reads it. Per thread, so two transports serviced on two threads never
		// see each other's.
		thread_local CENetSystem* s_pCurrentNetSystem = nullptr;

		void InitialiseENet()
		{
			ENetMemory::Install();
		}

		inline uint32 PeerGeneration(const ENetPeer* pPeer)
		{
			return (uint32)(uintptr_t)pPeer->data;
		}

		// ENet splits a packet into fragments when it is longer than the peer's
		// MTU less the datagram header, a fragment command and, with checksums
		// on, the checksum.
		inline size_t UnfragmentedLimit(const ENetHost* pHost, size_t mtu)
		{
			size_t overhead = sizeof(ENetProtocolHeader) + sizeof(ENetProtocolSendFragment) +
				(pHost && pHost->checksum ? sizeof(enet_uint32) : 0);
			return mtu > overhead ? mtu - overhead : 0;
		}

		inline enet_uint32 ToENetFlags(uint32 flags)
		{
			enet_uint32 enetFlags = 0;
			if (flags & PACKET_FLAG_RELIABLE)
				enetFlags |= ENET_PACKET_FLAG_RELIABLE;
			if (flags & PACKET_FLAG_UNSEQUENCED)
				enetFlags |= ENET_PACKET_FLAG_UNSEQUENCED;
			return enetFlags;
		}

		void Wake(int fd)
		{
			uint64_t one = 1;
			while (fd >= 0 && write(fd, &one, sizeof(one)) < 0 && errno == EINTR)
			{
			}
		}

		void Drain(int fd)
		{
			uint64_t count;
			while (fd >= 0 && read(fd, &count, sizeof(count)) < 0 && errno == EINTR)
			{
			}
		}

		bool IsReadable(int fd)
		{
			pollfd readable = { fd, POLLIN, 0 };
			return poll(&readable, 1, 0) > 0;
		}

		// Blocks until either descriptor (-1: none) is readable or the timeout passes.
		void WaitReadable(int first, int second, uint32 uiTimeoutMs)
		{
			pollfd fds[2];
			nfds_t count = 0;
			for (int fd : { first, second })
			{
				if (fd < 0)
					continue;
				fds[count].fd = fd;
				fds[count].events = POLLIN;
				fds[count].revents = 0;
				count++;
			}
			// An interrupted wait just ends early: the caller's loop comes round again.
			poll(fds, count, (int)uiTimeoutMs);
		}

		// ENet drops a share of a peer's unreliable packets, and narrows its
		// reliable window, while the peer's round trips run longer than their
		// recent mean. A pass that ran long (a join wave, a bulk start) looks
		// that way to every peer, and the players' sync would be thinned for
		// seconds after it. The sync is the latest state, sent once a pass, so
		// it never piles up, and creates are paced by what each peer has
		// acknowledged: the throttle is held at its full rate.
		void HoldPacketThrottle(ENetPeer* pPeer)
		{
			pPeer->packetThrottle = pPeer->packetThrottleLimit;
			pPeer->packetThrottleAcceleration = ENET_PEER_PACKET_THROTTLE_SCALE;
			pPeer->packetThrottleDeceleration = 0;
		}

		// The time a pass may spend on events, from when it starts on them.
		class CPassDeadline
		{
		public:
			CPassDeadline() : m_End(std::chrono::steady_clock::now() + std::chrono::milliseconds(CENetSystem::EVENT_TIME_PER_PASS_MS)) {}
			bool IsPast() const { return std::chrono::steady_clock::now() >= m_End; }

		private:
			std::chrono::steady_clock::time_point m_End;
		};

		// Destroys a packet that no peer took a reference to.
		inline void ReleaseUnsent(ENetPacket* pPacket)
		{
			if (pPacket && pPacket->referenceCount == 0)
				enet_packet_destroy(pPacket);
		}
	}

	// ---------------------------------------------------------------- CENetSocket

	const uint8* CENetSocket::GetData(size_t& length)
	{
		if (!m_pHost || !m_pHost->receivedData)
		{
			length = 0;
			return nullptr;
		}
		length = m_pHost->receivedDataLength;
		return m_pHost->receivedData;
	}

	bool CENetSocket::Send(Packet* pPacket)
	{
		if (!m_pHost || !pPacket)
			return false;
		ENetBuffer buffer;
		buffer.data = pPacket->GetData();
		buffer.dataLength = pPacket->GetLength();
		return enet_socket_send(m_pHost->socket, &m_pHost->receivedAddress, &buffer, 1) == (int)buffer.dataLength;
	}

	// ---------------------------------------------------------------- CENetSystem

	CENetSystem::CENetSystem(CNetEvents* pSink)
		: m_iState(STATE_IDLE), m_pSink(pSink), m_pHost(nullptr), m_pServerPeer(nullptr), m_bClientMode(false),
		  m_bThreaded(false), m_bMoreEvents(false), m_bUnflushed(false), m_bSlotsMayBeInUse(false), m_bPeersPresent(false), m_iMainWake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
		  m_iThreadWake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), m_uiNextGeneration(0), m_PeerCount(0)
	{
		InitialiseENet();
		s_pCurrentNetSystem = this;
	}

	CENetSystem::~CENetSystem()
	{
		StopNetworkThread();
		if (m_pHost)
		{
			CLockable::CLock lock(&m_HostLock);
			ProcessPendingPackets();
		}
		if (m_bClientMode)
			Disconnect(tPeerHandle(), 6);
		ClearQueues();
		if (m_pHost)
		{
			CLockable::CLock lock(&m_HostLock);
			// What was handed to the peers last still goes out.
			enet_host_flush(m_pHost);
			enet_host_destroy(m_pHost);
			m_pHost = nullptr;
		}
		if (s_pCurrentNetSystem == this)
			s_pCurrentNetSystem = nullptr;
		for (int fd : { m_iMainWake, m_iThreadWake })
			if (fd >= 0)
				close(fd);
	}

	void CENetSystem::SetEventSink(CNetEvents* pSink)
	{
		CLockable::CLock lock(&m_HostLock);
		m_pSink = pSink;
	}

	bool CENetSystem::CreateHost(const ENetAddress* pAddress)
	{
		ENetHost* pHost = enet_host_create(pAddress, MAX_PEERS, MAX_CHANNELS, 0, 0);
		if (!pHost)
			return false;
		// Each connection, made or taken, starts from the host's MTU.
		pHost->mtu = HOST_MTU;
		if (enet_host_compress_with_range_coder(pHost) != 0)
		{
			enet_host_destroy(pHost);
			return false;
		}
		pHost->intercept = InterceptDatagram;
		// Failing that, ENet's smaller buffer stays.
		enet_socket_set_option(pHost->socket, ENET_SOCKOPT_RCVBUF, RECEIVE_BUFFER_BYTES);

		m_PeerCount = pHost->peerCount;
		m_pKnownGenerations.reset(new std::atomic<uint32>[m_PeerCount]);
		m_pUnfragmentedLimits.reset(new std::atomic<uint32>[m_PeerCount]);
		m_pQueuedBytes.reset(new tQueuedBytes[m_PeerCount]);
		for (size_t i = 0; i < m_PeerCount; i++)
		{
			m_pKnownGenerations[i].store(0);
			m_pUnfragmentedLimits[i].store(0);
			m_pQueuedBytes[i].m_pTotal = &m_TotalQueuedBytes;
		}
		m_pHost = pHost;
		return true;
	}

	bool CENetSystem::InitAsServer(uint16 port, const char* szBindAddress, bool bMultithreaded)
	{
		if (m_pHost)
			return false;

		ENetAddress address;
		address.port = port;
		if (!szBindAddress || !*szBindAddress)
			address.host = ENET_HOST_ANY;
		else if (!ResolveIPv4(szBindAddress, address.host))
			return SetError("Cannot open the game port on %s: the address does not resolve", szBindAddress);

		errno = 0;
		if (!CreateHost(&address))
		{
			// The system's reason (the port taken, an address not on this host).
			int iError = errno;
			char szName[INET_ADDRSTRLEN] = "";
			inet_ntop(AF_INET, &address.host, szName, sizeof(szName));
			return SetError("Cannot open the game port on %s:%hu (UDP): %s", szName, port,
				iError ? strerror(iError) : "the transport could not be created");
		}
		m_pAdmission.reset(new CPeerAdmission(this, m_PeerCount));
		m_pAdmission->Configure(m_pHost);
		m_bClientMode = false;
		m_pServerPeer = nullptr;
		m_iState = STATE_LISTENING;

		// Without the thread Update services the host on the main thread.
		if (bMultithreaded)
			InitNetworkThread();
		return true;
	}

	bool CENetSystem::Connect(const char* szHost, uint16 port)
	{
		if (!m_pHost)
		{
			m_iState = STATE_IDLE;
			m_pServerPeer = nullptr;
			if (!CreateHost(nullptr))
				return false;
			m_bClientMode = true;
		}
		else if (!m_bClientMode)
			return false;

		ENetAddress address;
		address.port = port;
		if (!ResolveIPv4(szHost, address.host))
			return false;

		{
			CLockable::CLock lock(&m_HostLock);
			if (m_pServerPeer)
			{
				m_pKnownGenerations[PeerIndex(m_pServerPeer)].store(0);
				m_pServerPeer->data = nullptr;
				enet_peer_reset(m_pServerPeer);
				m_pServerPeer = nullptr;
			}
			ENetPeer* pPeer = enet_host_connect(m_pHost, &address, MAX_CHANNELS, 0);
			m_bSlotsMayBeInUse = true;
			if (!pPeer)
			{
				// No free peer slot: nothing will ever connect.
				return false;
			}
			// Stamped now so that a failed attempt is still reported.
			uint32 generation = NextGeneration();
			pPeer->data = (void*)(uintptr_t)generation;
			m_pKnownGenerations[PeerIndex(pPeer)].store(generation);
			m_pServerPeer = pPeer;
			m_iState = STATE_CONNECTING;
		}
		InitNetworkThread();
		return true;
	}

	void CENetSystem::Disconnect(tPeerHandle peer, uint32 data)
	{
		if (!m_pHost)
			return;

		if (peer)
		{
			ENetPeer* pENetPeer = Resolve(peer);
			if (!pENetPeer)
				return;
			CLockable::CLock lock(&m_HostLock);
			if (!IsCurrentConnection(pENetPeer))
				return;
			enet_peer_disconnect(pENetPeer, data);
			// A peer that does not acknowledge its disconnect goes as soon as a
			// handshake would; one whose disconnect could not even be queued
			// (no memory) goes at once.
			if (pENetPeer->state == ENET_PEER_STATE_DISCONNECTING && enet_list_empty(&pENetPeer->outgoingCommands) &&
				enet_list_empty(&pENetPeer->sentReliableCommands))
				DropPeer(pENetPeer, true, data);
			else
				enet_peer_timeout(pENetPeer, 0, CPeerAdmission::HANDSHAKE_TIMEOUT_MS / 2, CPeerAdmission::HANDSHAKE_TIMEOUT_MS);
			return;
		}

		if (!m_bClientMode || !m_pServerPeer || (m_iState != STATE_CONNECTING && m_iState != STATE_CONNECTED))
			return;

		StopNetworkThread();
		CLockable::CLock lock(&m_HostLock);
		ProcessPendingPackets();
		m_iState = STATE_DISCONNECTING;
		enet_peer_disconnect(m_pServerPeer, data);

		ENetEvent event;
		while (enet_host_service(m_pHost, &event, 500) > 0)
		{
			if (event.type == ENET_EVENT_TYPE_RECEIVE)
			{
				enet_packet_destroy(event.packet);
				continue;
			}
			tQueuedEvent queued = TakeEvent(event);
			ProcessEvent(queued);
			if (event.type == ENET_EVENT_TYPE_DISCONNECT)
				break;
		}

		if (m_pServerPeer)
		{
			m_pKnownGenerations[PeerIndex(m_pServerPeer)].store(0);
			m_pServerPeer->data = nullptr;
			enet_peer_reset(m_pServerPeer);
			m_pServerPeer = nullptr;
		}
		m_iState = STATE_DISCONNECTED;
		ClearQueues();
	}

	void CENetSystem::Update()
	{
		if (m_Backlog.size() < MAX_EVENTS_PER_PASS && m_EventsReady.IsSignalled())
		{
			CLockable::CLock lock(&m_EventQueueLock);
			m_Backlog.insert(m_Backlog.end(), m_EventQueue.begin(), m_EventQueue.end());
			m_EventQueue.clear();
			m_EventsReady.Reset();
		}
		CPassDeadline deadline;
		for (size_t handled = 0; handled < MAX_EVENTS_PER_PASS && !m_Backlog.empty() && !deadline.IsPast(); handled++)
		{
			tQueuedEvent event = m_Backlog.front();
			m_Backlog.pop_front();
			ProcessEvent(event);
		}

		if (m_bThreaded.load() || !m_pHost)
			return;

		s_pCurrentNetSystem = this;
		CLockable::CLock lock(&m_HostLock);
		ProcessPendingPackets();
		ENetEvent event;
		m_bMoreEvents = true;
		for (size_t handled = 0; handled < MAX_EVENTS_PER_PASS && m_pHost && !deadline.IsPast(); handled++)
		{
			int serviced = ServiceOnce(event);
			ProcessQueuedNow();
			if (serviced <= 0)
			{
				m_bMoreEvents = false;
				break;
			}
			tQueuedEvent queued = TakeEvent(event);
			ProcessEvent(queued);
		}
		if (m_pHost && m_pAdmission)
		{
			m_pAdmission->DropExpired(m_pHost);
			ProcessQueuedNow();
		}
		// Servicing sent what was queued before it; only what the handlers
		// sent since is left (a flush walks every peer slot).
		if (m_pHost && m_bUnflushed)
		{
			m_bUnflushed = false;
			enet_host_flush(m_pHost);
		}
	}

	void CENetSystem::SendQueued()
	{
		if (m_bThreaded.load() || !m_pHost)
			return;
		CLockable::CLock lock(&m_HostLock);
		if (!m_bUnflushed)
			return;
		m_bUnflushed = false;
		enet_host_flush(m_pHost);
	}

	bool CENetSystem::HasPeers()
	{
		if (!m_pHost)
			return false;
		if (m_bThreaded.load())
			return m_bPeersPresent.load();
		CLockable::CLock lock(&m_HostLock);
		return AnyPeerSlotInUse();
	}

	void CENetSystem::WaitForInput(uint32 uiTimeoutMs)
	{
		// Work left over from the last pass is input enough.
		if (!m_Backlog.empty())
			return;
		if (m_bThreaded.load())
		{
			if (!m_EventsReady.IsSignalled())
				WaitReadable(m_iMainWake, -1, uiTimeoutMs);
			Drain(m_iMainWake);
			return;
		}
		if (!m_pHost)
		{
			usleep(uiTimeoutMs * 1000);
			return;
		}
		if (!m_bMoreEvents)
			WaitReadable(m_pHost->socket, -1, uiTimeoutMs);
	}

	bool CENetSystem::SendPacket(tPeerHandle peer, Packet* pPacket, ePacketPriority priority, ePacketFlags flags, uint8 channel)
	{
		if (!m_pHost || !pPacket)
			return false;

		bool bBroadcast = (flags & PACKET_FLAG_BROADCAST) != 0;
		ENetPeer* pENetPeer = bBroadcast ? nullptr : Resolve(peer);
		if (!bBroadcast && !pENetPeer)
			return false;
		size_t length = pPacket->GetLength();
		// ENet's range coder reads past an empty packet when it compresses the
		// datagram carrying it, so nothing empty is handed to ENet.
		if (length == 0 || channel >= m_pHost->channelLimit || length > ENET_HOST_DEFAULT_MAXIMUM_PACKET_SIZE)
			return false;

		enet_uint32 enetFlags = ToENetFlags(flags);

		if (!m_bThreaded.load())
		{
			CLockable::CLock lock(&m_HostLock);
			ENetPacket* pENetPacket = MakePacket(pPacket, enetFlags, pENetPeer);
			if (!pENetPacket)
				return false;
			return SendNow(pENetPeer, peer.m_uiGeneration, pENetPacket, channel, bBroadcast);
		}

		uint32 generation = bBroadcast ? 0 : peer.m_uiGeneration;
		ENetPacket* pENetPacket = MakePacket(pPacket, enetFlags, pENetPeer);
		if (!pENetPacket)
			return false;

		tPendingPacket pending;
		pending.m_uiPriority = (uint32)priority;
		pending.m_uiFlags = (uint32)flags;
		pending.m_ucChannel = channel;
		pending.m_pPeer = bBroadcast ? nullptr : pENetPeer;
		pending.m_uiGeneration = generation;
		pending.m_pPacket = pENetPacket;
		{
			CLockable::CLock lock(&m_PacketQueueLock);
			// The first send since the thread last took the queue wakes it.
			if (m_PacketQueue.empty())
				Wake(m_iThreadWake);
			m_PacketQueue.push_back(pending);
			m_PacketsPending.Signal();
		}
		return true;
	}

	bool CENetSystem::GetIPAddress(tPeerHandle peer, CIPAddress& address)
	{
		ENetPeer* pENetPeer = Resolve(peer);
		if (!pENetPeer)
			return false;
		CLockable::CLock lock(&m_HostLock);
		if (!IsCurrentConnection(pENetPeer))
			return false;
		address.m_usFamily = CIPAddress::FAMILY_IPV4;
		address.m_usPort = pENetPeer->address.port;
		address.m_uiIPv4 = pENetPeer->address.host;
		return true;
	}

	uint32 CENetSystem::GetLastPing(tPeerHandle peer)
	{
		ENetPeer* pENetPeer = Resolve(peer);
		if (!pENetPeer)
			return 0xFFFFFFFF;
		CLockable::CLock lock(&m_HostLock);
		if (!IsCurrentConnection(pENetPeer))
			return 0xFFFFFFFF;
		return pENetPeer->roundTripTime;
	}

	size_t CENetSystem::GetUnfragmentedLimit(tPeerHandle peer) const
	{
		size_t limit = Resolve(peer) ? m_pUnfragmentedLimits[peer.m_uiSlot].load() : 0;
		return limit ? limit : UnfragmentedLimit(m_pHost, HOST_MTU);
	}

	ENetPacket* CENetSystem::MakePacket(Packet* pPacket, uint32 enetFlags, ENetPeer* pPeer)
	{
		ENetPacket* pENetPacket = enet_packet_create(pPacket->GetData(), pPacket->GetLength(), enetFlags);
		if (!pENetPacket || !pPeer)
			return pENetPacket;
		tQueuedBytes* pCount = &m_pQueuedBytes[PeerIndex(pPeer)];
		pCount->m_Bytes.fetch_add(pENetPacket->dataLength, std::memory_order_relaxed);
		pCount->m_pTotal->fetch_add(pENetPacket->dataLength, std::memory_order_relaxed);
		pENetPacket->userData = pCount;
		pENetPacket->freeCallback = OnPacketFreed;
		return pENetPacket;
	}

	void CENetSystem::OnPacketFreed(ENetPacket* pPacket)
	{
		if (tQueuedBytes* pCount = (tQueuedBytes*)pPacket->userData)
		{
			pCount->m_Bytes.fetch_sub(pPacket->dataLength, std::memory_order_relaxed);
			pCount->m_pTotal->fetch_sub(pPacket->dataLength, std::memory_order_relaxed);
		}
	}

	size_t CENetSystem::GetQueuedBytes(tPeerHandle peer) const
	{
		return Resolve(peer) ? m_pQueuedBytes[peer.m_uiSlot].m_Bytes.load(std::memory_order_relaxed) : 0;
	}

	bool CENetSystem::HasPeer(tPeerHandle peer) const
	{
		return Resolve(peer) != nullptr;
	}

	// ---------------------------------------------------------------- the network thread

	bool CENetSystem::InitNetworkThread()
	{
		if (m_pThread)
			return true;
		if (!m_pHost)
			return false;
		Strong<Thread> pThread = Strong<Thread>::Adopt(new CThreadCB("NetworkThread", ThreadMain, this));
		m_bThreaded.store(true);
		if (!pThread->Start())
		{
			m_bThreaded.store(false);
			return false;
		}
		m_pThread = pThread;
		return true;
	}

	void CENetSystem::StopNetworkThread()
	{
		if (!m_pThread)
			return;
		m_StopEvent.Signal();
		Wake(m_iThreadWake);
		m_pThread->Join();
		m_pThread = nullptr;
		m_bThreaded.store(false);
		m_StopEvent.Reset();
	}

	int CENetSystem::ThreadMain(Thread* pThread, void* pUser)
	{
		CENetSystem* pThis = (CENetSystem*)pUser;
		enum class eWait { NONE, SOCKET, SLEEP };
		while (!pThis->m_StopEvent.IsSignalled())
		{
			eWait wait = eWait::NONE;
			int hostSocket = -1;
			s_pCurrentNetSystem = pThis;
			{
				CLockable::CLock lock(&pThis->m_HostLock);
				pThis->ProcessPendingPackets();
				ENetEvent event;
				for (size_t handled = 0; handled < MAX_EVENTS_PER_PASS; handled++)
				{
					{
						CLockable::CLock queueLock(&pThis->m_EventQueueLock);
						if (pThis->m_EventQueue.size() >= MAX_QUEUED_EVENTS)
						{
							wait = eWait::SLEEP;
							break;
						}
					}
					if (pThis->ServiceOnce(event) <= 0)
					{
						wait = eWait::SOCKET;
						break;
					}
					pThis->ProcessThreadEvent(event);
				}
				if (pThis->m_pAdmission)
					pThis->m_pAdmission->DropExpired(pThis->m_pHost);
				if (pThis->m_bUnflushed)
				{
					pThis->m_bUnflushed = false;
					enet_host_flush(pThis->m_pHost);
				}
				pThis->m_bPeersPresent.store(pThis->AnyPeerSlotInUse());
				hostSocket = pThis->m_pHost->socket;
			}
			// Waits for the next datagram or send, or ENet's next timer at the
			// latest. A main thread that has not taken the full queue is given
			// the whole wait; events left unserviced are taken at once.
			if (wait == eWait::SLEEP)
				usleep(THREAD_SLEEP_MS * 1000);
			else if (wait == eWait::SOCKET)
				WaitReadable(hostSocket, pThis->m_iThreadWake, THREAD_SLEEP_MS);
			Drain(pThis->m_iThreadWake);
		}
		return 0;
	}

	void CENetSystem::ProcessThreadEvent(ENetEvent& event)
	{
		if (event.type == ENET_EVENT_TYPE_NONE)
			return;
		QueueEvent(TakeEvent(event));
	}

	void CENetSystem::QueueEvent(const tQueuedEvent& event)
	{
		CLockable::CLock lock(&m_EventQueueLock);
		// The first event since the main thread last took the queue wakes it.
		if (m_EventQueue.empty())
			Wake(m_iMainWake);
		m_EventQueue.push_back(event);
		m_EventsReady.Signal();
	}

	void CENetSystem::ProcessQueuedNow()
	{
		if (m_bThreaded.load() || !m_EventsReady.IsSignalled())
			return;
		std::vector<tQueuedEvent> events;
		{
			CLockable::CLock lock(&m_EventQueueLock);
			events.swap(m_EventQueue);
			m_EventsReady.Reset();
		}
		for (tQueuedEvent& event : events)
			ProcessEvent(event);
	}

	void CENetSystem::DropPeer(ENetPeer* pPeer, bool bKnown, uint32 data)
	{
		uint32 generation = PeerGeneration(pPeer);
		if (bKnown && generation != 0)
		{
			tQueuedEvent gone = {};
			gone.m_iType = ENET_EVENT_TYPE_DISCONNECT;
			gone.m_pPeer = pPeer;
			gone.m_uiData = data;
			gone.m_uiGeneration = generation;
			QueueEvent(gone);
		}
		pPeer->data = nullptr;
		// Told in a datagram of its own, which may go while ENet services the
		// host (a newcomer taking the peer's place): no client is left
		// connected to a host that has forgotten it.
		enet_peer_disconnect_notice(pPeer, data);
		enet_peer_reset(pPeer);
	}

	void CENetSystem::SetPeerStage(tPeerHandle peer, CPeerAdmission::eStage stage)
	{
		if (m_pAdmission && Resolve(peer))
			m_pAdmission->SetStage(peer.m_uiSlot, peer.m_uiGeneration, stage);
	}

	// ---------------------------------------------------------------- host lock held

	uint32 CENetSystem::NextGeneration()
	{
		if (++m_uiNextGeneration == 0)
			m_uiNextGeneration = 1;
		return m_uiNextGeneration;
	}

	CENetSystem::tQueuedEvent CENetSystem::TakeEvent(ENetEvent& event)
	{
		if (event.type == ENET_EVENT_TYPE_CONNECT && event.peer)
		{
			HoldPacketThrottle(event.peer);
			event.peer->data = (void*)(uintptr_t)NextGeneration();
			m_pUnfragmentedLimits[PeerIndex(event.peer)].store((uint32)UnfragmentedLimit(m_pHost, event.peer->mtu));
			if (m_pAdmission)
				m_pAdmission->OnConnected(event.peer, PeerGeneration(event.peer));
		}

		tQueuedEvent queued;
		queued.m_iType = (int)event.type;
		queued.m_pPeer = event.peer;
		queued.m_ucChannel = event.channelID;
		queued.m_uiData = event.data;
		queued.m_pPacket = event.packet;
		queued.m_uiGeneration = event.peer ? PeerGeneration(event.peer) : 0;
		// ENet has reset the peer: until its slot's next connect event it belongs
		// to no connection (a new one may already be half-way through its handshake).
		if (event.type == ENET_EVENT_TYPE_DISCONNECT && event.peer)
			event.peer->data = nullptr;
		return queued;
	}

	int CENetSystem::ServiceOnce(ENetEvent& event)
	{
		int result = enet_host_check_events(m_pHost, &event);
		if (result == 0)
		{
			// With no peer slot in use only a datagram gives ENet work, and a
			// service that has none would still visit every slot.
			if (!AnyPeerSlotInUse() && !IsReadable(m_pHost->socket))
				return 0;
			// Servicing sends whatever the peers hold before it reads.
			m_bUnflushed = false;
			// What ENet allocates for a datagram is charged to its peer (the hook
			// says which before each one); nothing else is.
			ENetMemory::ChargeNobody();
			result = enet_host_service(m_pHost, &event, 0);
			ENetMemory::ChargeNobody();
			// What it read may have taken a slot.
			m_bSlotsMayBeInUse = true;
		}
		return result;
	}

	bool CENetSystem::AnyPeerSlotInUse()
	{
		if (!m_bSlotsMayBeInUse)
			return false;
		m_bSlotsMayBeInUse = false;
		for (const ENetPeer* p = m_pHost->peers; p < m_pHost->peers + m_pHost->peerCount; p++)
		{
			if (p->state != ENET_PEER_STATE_DISCONNECTED)
			{
				m_bSlotsMayBeInUse = true;
				break;
			}
		}
		return m_bSlotsMayBeInUse;
	}

	bool CENetSystem::SendNow(ENetPeer* pPeer, uint32 generation, ENetPacket* pPacket, uint8 channel, bool bBroadcast)
	{
		m_bUnflushed = true;
		// The host's packet size limit is for what peers send; the server's own
		// packets may be as long as ENet allows.
		struct tSendLimit
		{
			ENetHost* m_pHost;
			size_t m_Kept;
			explicit tSendLimit(ENetHost* pHost) : m_pHost(pHost), m_Kept(pHost->maximumPacketSize)
			{
				pHost->maximumPacketSize = ENET_HOST_DEFAULT_MAXIMUM_PACKET_SIZE;
			}
			~tSendLimit() { m_pHost->maximumPacketSize = m_Kept; }
		} sendLimit(m_pHost);
		if (bBroadcast)
		{
			for (ENetPeer* p = m_pHost->peers; p < m_pHost->peers + m_pHost->peerCount; p++)
			{
				if (p->state == ENET_PEER_STATE_CONNECTED)
					enet_peer_send(p, channel, pPacket);
			}
			ReleaseUnsent(pPacket);
			return true;
		}

		// A send whose peer slot now holds another connection (or none, as far
		// as the servicing side knows) is dropped.
		if (PeerGeneration(pPeer) != generation)
		{
			ReleaseUnsent(pPacket);
			return false;
		}
		if (enet_peer_send(pPeer, channel, pPacket) != 0)
		{
			ReleaseUnsent(pPacket);
			return false;
		}
		return true;
	}

	void CENetSystem::ProcessPendingPackets()
	{
		if (!m_PacketsPending.IsSignalled())
			return;
		std::vector<tPendingPacket> packets;
		{
			CLockable::CLock lock(&m_PacketQueueLock);
			packets.swap(m_PacketQueue);
			m_PacketsPending.Reset();
		}
		for (tPendingPacket& pending : packets)
		{
			SendNow(pending.m_pPeer, pending.m_uiGeneration, pending.m_pPacket, pending.m_ucChannel,
				(pending.m_uiFlags & PACKET_FLAG_BROADCAST) != 0);
		}
	}

	// ---------------------------------------------------------------- main thread

	void CENetSystem::ProcessEvent(tQueuedEvent& event)
	{
		ENetPeer* pPeer = event.m_pPeer;
		if (!IsOwnPeer(pPeer))
		{
			DestroyEventPacket(event);
			return;
		}
		size_t index = PeerIndex(pPeer);

		switch (event.m_iType)
		{
		case ENET_EVENT_TYPE_CONNECT:
		{
			// The slot's last connection ended without its disconnect reaching
			// here: the sink hears of that first, so nothing of it passes to the new one.
			// (A client's own connection is stamped when it starts, so that a
			// failed attempt is reported too: that is the same connection.)
			uint32 known = m_pKnownGenerations[index].load();
			bool bOwnAttempt = m_bClientMode && pPeer == m_pServerPeer;
			if (known != 0 && known != event.m_uiGeneration && !bOwnAttempt && m_pSink)
			{
				m_pKnownGenerations[index].store(0);
				m_pSink->DisconnectEvent(HandleOf(pPeer, known), CPeerAdmission::DROP_DATA);
			}
			m_pKnownGenerations[index].store(event.m_uiGeneration);
			if (m_bClientMode && pPeer == m_pServerPeer)
				m_iState = STATE_CONNECTED;
			if (m_pSink)
				m_pSink->ConnectEvent(HandleOf(pPeer, event.m_uiGeneration));
			break;
		}

		case ENET_EVENT_TYPE_DISCONNECT:
		{
			bool bServerPeer = m_bClientMode && pPeer == m_pServerPeer;
			bool bCurrent = m_pKnownGenerations[index].load() == event.m_uiGeneration;
			if (bCurrent)
				m_pKnownGenerations[index].store(0);
			if (bServerPeer)
			{
				StopNetworkThread();
				m_pServerPeer = nullptr;
				m_iState = STATE_DISCONNECTED;
			}
			if ((bCurrent || bServerPeer) && m_pSink)
				m_pSink->DisconnectEvent(HandleOf(pPeer, event.m_uiGeneration), event.m_uiData);
			break;
		}

		case ENET_EVENT_TYPE_RECEIVE:
			if (m_pSink && m_pKnownGenerations[index].load() == event.m_uiGeneration && event.m_pPacket)
				m_pSink->PacketEvent(HandleOf(pPeer, event.m_uiGeneration), event.m_pPacket->dataLength, event.m_pPacket->data);
			DestroyEventPacket(event);
			break;

		default:
			DestroyEventPacket(event);
			break;
		}
	}

	void CENetSystem::DestroyEventPacket(tQueuedEvent& event)
	{
		if (event.m_pPacket)
		{
			enet_packet_destroy(event.m_pPacket);
			event.m_pPacket = nullptr;
		}
	}

	void CENetSystem::ClearQueues()
	{
		{
			CLockable::CLock lock(&m_PacketQueueLock);
			for (tPendingPacket& pending : m_PacketQueue)
				ReleaseUnsent(pending.m_pPacket);
			m_PacketQueue.clear();
			m_PacketsPending.Reset();
		}
		{
			CLockable::CLock lock(&m_EventQueueLock);
			for (tQueuedEvent& event : m_EventQueue)
				DestroyEventPacket(event);
			m_EventQueue.clear();
			m_EventsReady.Reset();
		}
		for (tQueuedEvent& event : m_Backlog)
			DestroyEventPacket(event);
		m_Backlog.clear();
	}

	bool CENetSystem::IsOwnPeer(const ENetPeer* pPeer) const
	{
		return pPeer && m_pHost && pPeer >= m_pHost->peers && pPeer < m_pHost->peers + m_PeerCount;
	}

	size_t CENetSystem::PeerIndex(const ENetPeer* pPeer) const
	{
		return (size_t)(pPeer - m_pHost->peers);
	}

	tPeerHandle CENetSystem::HandleOf(const ENetPeer* pPeer, uint32 generation) const
	{
		return tPeerHandle((uint32)PeerIndex(pPeer), generation);
	}

	ENetPeer* CENetSystem::Resolve(tPeerHandle peer) const
	{
		if (!peer || !m_pHost || peer.m_uiSlot >= m_PeerCount)
			return nullptr;
		if (m_pKnownGenerations[peer.m_uiSlot].load() != peer.m_uiGeneration)
			return nullptr;
		return &m_pHost->peers[peer.m_uiSlot];
	}

	bool CENetSystem::IsCurrentConnection(const ENetPeer* pPeer) const
	{
		uint32 known = m_pKnownGenerations[PeerIndex(pPeer)].load();
		return known != 0 && known == PeerGeneration(pPeer);
	}

	int CENetSystem::InterceptDatagram(ENetHost* pHost, ENetEvent* pEvent)
	{
		CENetSystem* pThis = s_pCurrentNetSystem;
		if (!pThis || pThis->m_pHost != pHost)
			return 0;
		if (pThis->m_pSink && pHost->receivedData && pHost->receivedDataLength >= 2 && pHost->receivedData[0] == 0xFF &&
			pHost->receivedData[1] == 0xFF)
		{
			CENetSocket socket(pHost);
			if (pThis->m_pSink->ReceiveDatagram(&socket))
				return 1;
		}
		// ENet handles it: what it allocates for it is charged to its peer.
		if (pThis->m_pAdmission)
			pThis->m_pAdmission->OnDatagram(pHost);
		return 0;
	}
}
