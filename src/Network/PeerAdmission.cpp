/*
 * Limits how much ENet memory, and how many slots, peers that have not been admitted can take.
 * OnDatagram runs before ENet handles each datagram and picks the memory account that ENet's
 * allocations are charged to. For a connection request it also works out which slot ENet will
 * give, evicts older unadmitted peers when there is not enough room, and queues that slot.
 * OnConnected, SetStage and Advance move each slot through three FIFO lines: handshake, connected
 * and admitting. DropExpired and Evict take entries from the front of these lines, skipping
 * entries whose slot has moved on.
 */
#include "Network/PeerAdmission.h"
#include <chrono>
#include <cstring>
#include <enet/enet.h>

namespace Tavrin3D
{
	namespace
	{
		uint64 NowMs()
		{
			using namespace std::chrono;
			return (uint64)duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
		}

		// The connection a peer slot holds now, as the transport stamps it (0: none the main thread knows).
		inline uint32 PeerGeneration(const ENetPeer* pPeer)
		{
			// The generation is stored as an integer in the peer's data pointer.
			return (uint32)(uintptr_t)pPeer->data;
		}

		bool IsHandshaking(const ENetPeer* pPeer)
		{
			return pPeer->state == ENET_PEER_STATE_ACKNOWLEDGING_CONNECT || pPeer->state == ENET_PEER_STATE_CONNECTION_PENDING ||
				pPeer->state == ENET_PEER_STATE_CONNECTION_SUCCEEDED;
		}

		bool IsConnection(const ENetPeer* pPeer)
		{
			return pPeer->state == ENET_PEER_STATE_CONNECTED || pPeer->state == ENET_PEER_STATE_DISCONNECT_LATER;
		}
	}

	// Every stage starts at 0, which is generation 0, so GetStage reports STAGE_CONNECTED until
	// SetStage is called. Each slot starts with the unadmitted budget, inside the pool limit
	// UNADMITTED_BUDGET.
	CPeerAdmission::CPeerAdmission(IDropper* pDropper, size_t slots)
		: m_pDropper(pDropper), m_Accounts(slots, UNADMITTED_BUDGET), m_pStages(new std::atomic<uint64>[slots]),
		  m_Expired(0), m_Evicted(0)
	{
		for (size_t i = 0; i < slots; i++)
		{
			m_pStages[i].store(0);
			m_Accounts.SetLimit(i, UNADMITTED_PEER_BUDGET);
		}
	}

	void CPeerAdmission::Configure(ENetHost* pHost)
	{
		pHost->maximumPacketSize = MAX_CLIENT_PACKET;
		pHost->maximumWaitingData = MAX_WAITING_DATA;
		pHost->duplicatePeers = MAX_PEERS_PER_ADDRESS;
	}

	void CPeerAdmission::SetStage(size_t slot, uint32 generation, eStage stage)
	{
		// Generation 0 is ignored, because GetStage treats 0 as no connection.
		if (slot < m_Accounts.GetSlotCount() && generation != 0)
			m_pStages[slot].store(((uint64)generation << 8) | stage);
	}

	CPeerAdmission::eStage CPeerAdmission::GetStage(const ENetPeer* pPeer) const
	{
		// The slot number is the peer's offset in the host's peer array.
		size_t slot = (size_t)(pPeer - pPeer->host->peers);
		uint32 generation = PeerGeneration(pPeer);
		uint64 value = m_pStages[slot].load();
		// A mismatched generation means the stored stage belongs to an earlier connection in this
		// slot. For example, if stage ADMITTED is stored for generation 7 and the slot now holds
		// generation 8, GetStage returns STAGE_CONNECTED.
		if (generation == 0 || (uint32)(value >> 8) != generation)
			return STAGE_CONNECTED;
		return (eStage)(value & 0xFF);
	}

	// ---------------------------------------------------------------- datagrams

	void CPeerAdmission::OnDatagram(ENetHost* pHost)
	{
		// This is reset for every datagram, so a charge chosen for one datagram does not carry
		// over to the next.
		ENetMemory::ChargeNobody();
		const uint8* pData = pHost->receivedData;
		size_t length = pHost->receivedDataLength;
		if (!pData || length < 2)
			return;
		uint16 field;
		memcpy(&field, pData, sizeof(field));
		field = ENET_NET_TO_HOST_16(field);
		uint16 flags = field & ENET_PROTOCOL_HEADER_FLAG_MASK;
		// What is left of the first 16 bits, once the flag and session bits are masked off, is the
		// peer id. ENET_PROTOCOL_MAXIMUM_PEER_ID marks a connection request.
		uint32 peerId = field & ~(ENET_PROTOCOL_HEADER_FLAG_MASK | ENET_PROTOCOL_HEADER_SESSION_MASK);
		// The header is 2 bytes, or the full header when a sent time is present, plus 4 bytes when
		// a checksum is used.
		size_t headerSize = (flags & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) ? sizeof(ENetProtocolHeader) : 2;
		if (pHost->checksum)
			headerSize += sizeof(enet_uint32);
		if (length < headerSize)
			return;

		if (peerId != ENET_PROTOCOL_MAXIMUM_PEER_ID)
		{
			// A peer id past peerCount is charged to nobody.
			if (peerId < pHost->peerCount)
				ChargePeer(pHost, peerId);
			return;
		}

		// A connection request: what ENet makes for it is charged to the peers
		// not admitted, as a whole, until it has a slot.
		ENetMemory::ChargeTo(&m_Accounts, CENetPeerAccounts::SLOT_NONE);
		const uint8* pCommands = pData + headerSize;
		size_t commandsLength = length - headerSize;
		if (flags & ENET_PROTOCOL_HEADER_FLAG_COMPRESSED)
		{
			if (!pHost->compressor.context || !pHost->compressor.decompress)
				return;
			// Decompression fills the scratch buffer up to one MTU. A result of 0 means failure,
			// and nothing is queued for that datagram.
			m_Scratch.resize(ENET_PROTOCOL_MAXIMUM_MTU);
			commandsLength = pHost->compressor.decompress(pHost->compressor.context, pCommands, commandsLength, m_Scratch.data(), m_Scratch.size());
			if (commandsLength == 0)
				return;
			pCommands = m_Scratch.data();
		}
		AdmitRequest(pHost, pCommands, commandsLength);
	}

	void CPeerAdmission::ChargePeer(ENetHost* pHost, uint32 slot)
	{
		// The budget is worked out again on every datagram, so a change of stage takes effect at
		// that peer's next datagram.
		bool bAdmitted = GetStage(&pHost->peers[slot]) >= STAGE_ADMITTED;
		m_Accounts.SetAdmitted(slot, bAdmitted);
		m_Accounts.SetLimit(slot, bAdmitted ? CLIENT_PEER_BUDGET : UNADMITTED_PEER_BUDGET);
		ENetMemory::ChargeTo(&m_Accounts, slot);
	}

	void CPeerAdmission::AdmitRequest(ENetHost* pHost, const uint8* pCommands, size_t length)
	{
		ENetProtocolConnect request;
		// Only the first command is examined. If it is not a valid connect, nothing is prepared
		// and ENet handles the datagram as it would anyway.
		if (length < sizeof(request))
			return;
		memcpy(&request, pCommands, sizeof(request));
		if ((request.header.command & ENET_PROTOCOL_COMMAND_MASK) != ENET_PROTOCOL_COMMAND_CONNECT)
			return;
		size_t channels = ENET_NET_TO_HOST_32(request.channelCount);
		if (channels < ENET_PROTOCOL_MINIMUM_CHANNEL_COUNT || channels > ENET_PROTOCOL_MAXIMUM_CHANNEL_COUNT)
			return;
		// The channel count is clamped to the host's limit, and only that count is used for the
		// cost.
		if (channels > pHost->channelLimit)
			channels = pHost->channelLimit;

		// The walk ENet makes for it: the first free slot, and the sender's peers
		// (a request it has already taken is a resend, which ENet ignores).
		const ENetAddress& sender = pHost->receivedAddress;
		ENetPeer* pFree = nullptr;
		size_t fromSender = 0;
		for (ENetPeer* p = pHost->peers; p < pHost->peers + pHost->peerCount; p++)
		{
			if (p->state == ENET_PEER_STATE_DISCONNECTED)
			{
				if (!pFree)
					pFree = p;
			}
			else if (p->state != ENET_PEER_STATE_CONNECTING && p->address.host == sender.host)
			{
				if (p->address.port == sender.port && p->connectID == request.connectID)
					return;
				fromSender++;
			}
		}
		// Nothing is prepared for a request that ENet would refuse because the sender already
		// holds its share of peers.
		if (fromSender >= pHost->duplicatePeers)
			return;

		// Room for the slot, and for the channel table ENet makes with it.
		size_t cost = channels * sizeof(ENetChannel) + 1024;
		// At most 16 evictions are made for one request, and each one frees a slot along with the
		// memory it held.
		for (int i = 0; i < 16; i++)
		{
			if (pFree && m_Accounts.GetUnadmittedHeld() + cost <= m_Accounts.GetUnadmittedLimit())
				break;
			ENetPeer* pGone = nullptr;
			if (!Evict(pHost, pGone))
				break;
			// The evicted slot is taken as free. Because ENet uses the lowest free slot, the lower
			// of the two pointers is kept.
			if (!pFree || pGone < pFree)
				pFree = pGone;
		}
		if (!pFree)
			return;

		// ENet takes the first free slot: this one gets a short handshake.
		enet_peer_timeout(pFree, 0, HANDSHAKE_TIMEOUT_MS / 2, HANDSHAKE_TIMEOUT_MS);
		// A handshake entry is identified by its connectID, which IsCurrent compares against.
		Push(pHost, LINE_HANDSHAKES, { (uint32)(pFree - pHost->peers), request.connectID, NowMs() });
	}

	// ---------------------------------------------------------------- lines

	bool CPeerAdmission::IsCurrent(const ENetHost* pHost, eLine line, const tEntry& entry) const
	{
		if (entry.m_uiSlot >= pHost->peerCount)
			return false;
		const ENetPeer* pPeer = &pHost->peers[entry.m_uiSlot];
		switch (line)
		{
		case LINE_HANDSHAKES:
			// Handshake entries are matched by connectID, and the other lines by generation and
			// stage, so an entry whose slot was reused goes stale.
			return IsHandshaking(pPeer) && pPeer->connectID == entry.m_uiId;
		case LINE_CONNECTED:
			return IsConnection(pPeer) && PeerGeneration(pPeer) == entry.m_uiId && GetStage(pPeer) == STAGE_CONNECTED;
		case LINE_ADMITTING:
		{
			eStage stage = GetStage(pPeer);
			return IsConnection(pPeer) && PeerGeneration(pPeer) == entry.m_uiId && (stage == STAGE_ADMITTING || stage == STAGE_ADMITTED);
		}
		default:
			return false;
		}
	}

	void CPeerAdmission::Push(ENetHost* pHost, eLine line, const tEntry& entry)
	{
		tLine& entries = m_Lines[line];
		entries.push_back(entry);
		// Entries of peers that moved on wait for the front; when they are far
		// more than the slots, they are swept out at once (each push pays for
		// one entry of the sweep).
		size_t bound = 2 * m_Accounts.GetSlotCount() + 64;
		if (entries.size() <= bound)
			return;
		uint64 now = NowMs();
		tLine kept;
		// Current entries keep their order. A connected entry whose peer has reached the admitting
		// stage is moved to LINE_ADMITTING with now as its start time.
		for (const tEntry& e : entries)
		{
			if (IsCurrent(pHost, line, e))
				kept.push_back(e);
			else if (line == LINE_CONNECTED && IsCurrent(pHost, LINE_ADMITTING, e))
				m_Lines[LINE_ADMITTING].push_back({ e.m_uiSlot, e.m_uiId, now });
		}
		entries.swap(kept);
	}

	void CPeerAdmission::Advance(ENetHost* pHost, uint64 now)
	{
		tLine& connected = m_Lines[LINE_CONNECTED];
		// Only stale entries at the front are looked at; stale entries behind a current one wait
		// their turn.
		while (!connected.empty() && !IsCurrent(pHost, LINE_CONNECTED, connected.front()))
		{
			const tEntry& entry = connected.front();
			// Its connect packet came: its time to join runs from here.
			if (IsCurrent(pHost, LINE_ADMITTING, entry))
				Push(pHost, LINE_ADMITTING, { entry.m_uiSlot, entry.m_uiId, now });
			connected.pop_front();
		}
	}

	bool CPeerAdmission::Evict(ENetHost* pHost, ENetPeer*& pGone)
	{
		Advance(pHost, NowMs());
		// The handshake line is searched first, then the connected line, then the admitting line,
		// and the front entry of the first line with a current entry is evicted.
		for (int line = LINE_HANDSHAKES; line < LINE_COUNT; line++)
		{
			tLine& entries = m_Lines[line];
			while (!entries.empty() && !IsCurrent(pHost, (eLine)line, entries.front()))
				entries.pop_front();
			if (entries.empty())
				continue;
			pGone = &pHost->peers[entries.front().m_uiSlot];
			entries.pop_front();
			m_Evicted.fetch_add(1, std::memory_order_relaxed);
			// The second argument is false only for handshakes, which the main thread has not seen
			// yet.
			m_pDropper->DropPeer(pGone, line != LINE_HANDSHAKES, DROP_DATA);
			return true;
		}
		return false;
	}

	void CPeerAdmission::OnConnected(ENetPeer* pPeer, uint32 generation)
	{
		// Made: from now on the usual timeouts.
		enet_peer_timeout(pPeer, 0, 0, 0);
		Push(pPeer->host, LINE_CONNECTED, { (uint32)(pPeer - pPeer->host->peers), generation, NowMs() });
	}

	void CPeerAdmission::DropExpired(ENetHost* pHost)
	{
		uint64 now = NowMs();
		// Each line has its own deadline and a flag saying whether the main thread knows its
		// peers.
		struct { eLine m_Line; uint64 m_uiDeadline; bool m_bKnown; } lines[] = {
			// ENet's own timeout ends a handshake first; this catches one that
			// has nothing in flight to time out (its answer could not be made).
			{ LINE_HANDSHAKES, HANDSHAKE_TIMEOUT_MS + 1000, false },
			{ LINE_CONNECTED, CONNECT_PACKET_DEADLINE_MS, true },
			{ LINE_ADMITTING, JOIN_DEADLINE_MS, true },
		};
		for (const auto& l : lines)
		{
			tLine& entries = m_Lines[l.m_Line];
			for (;;)
			{
				// Advance runs first, so a peer that has already sent its connect packet is not
				// expired against the connect-packet deadline.
				if (l.m_Line == LINE_CONNECTED)
					Advance(pHost, now);
				while (!entries.empty() && !IsCurrent(pHost, l.m_Line, entries.front()))
					entries.pop_front();
				// The front is the oldest current entry, so the walk stops at the first one still
				// inside its deadline.
				if (entries.empty() || now - entries.front().m_uiSince <= l.m_uiDeadline)
					break;
				ENetPeer* pPeer = &pHost->peers[entries.front().m_uiSlot];
				entries.pop_front();
				m_Expired.fetch_add(1, std::memory_order_relaxed);
				m_pDropper->DropPeer(pPeer, l.m_bKnown, DROP_DATA);
			}
		}
	}
}
