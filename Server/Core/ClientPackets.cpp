// The packets of connected clients: the limits each client is held to, and
// where each engine packet goes.
#include "Engine/TavrinContext.h"
#include "Multiplayer/NetworkEvents.h"
#include "Network/ENetMemory.h"
#include "BaseServer.h"

using namespace Tavrin3D;

// Every packet of a peer comes through here; a peer with no client yet is never rate-limited, and
// any id other than PACKET_CONNECT from it is dropped silently.
void CBaseServer::ProcessPacket(const tPeerInfo& peer, uint32_t id, Stream* pStream)
{
	CNetMachine* pClient = GetMachineFromPeer(peer.m_Peer);
	if (!pClient)
	{
		// Only a connect packet comes from a peer that has no client yet.
		if (id == PACKET_CONNECT)
			HandleConnect(peer.m_Peer, pStream);
		return;
	}
	// A packet over its client's limit is dropped before dispatch, and Take has already counted it
	// for the next summary.
	if (IsWithinLimits(pClient, id))
		ProcessClientPacket(pClient, peer, id, pStream);
}

bool CBaseServer::IsWithinLimits(CNetMachine* pClient, uint32_t id)
{
	CClientRateLimits::eKind kind;
	switch (id)
	{
	case PACKET_CHAT: kind = CClientRateLimits::KIND_CHAT; break;
	case PACKET_COMMAND: kind = CClientRateLimits::KIND_COMMAND; break;
	case PACKET_KEY: kind = CClientRateLimits::KIND_KEY; break;
	case PACKET_NETWORK_EVENT: kind = CClientRateLimits::KIND_NETWORK_EVENT; break;
	case PACKET_SYNC: kind = CClientRateLimits::KIND_SYNC; break;
	case PACKET_OBJECTS_DROPPED:
	case PACKET_SYNCER_REQUEST:
	case PACKET_OBJECT_STREAMING:
		kind = CClientRateLimits::KIND_OBJECT_PACKET;
		break;
	// Every id above 100 draws from the one game-report bucket, whatever its number.
	default:
		// The game's packets (ids above 100) are reports relayed to the others.
		if (id <= 100)
			return true;
		kind = CClientRateLimits::KIND_GAME_REPORT;
		break;
	}
	int32_t iSlot = pClient->GetIndex();
	// A client with a negative slot index is never limited, since buckets are kept per slot.
	return iSlot < 0 || m_RateLimits.Take((size_t)iSlot, kind, CClientRateLimits::Now());
}

// counts holds one tally per CClientRateLimits kind; the first seven are packets refused by Take,
// and the rest come from Count and Note.
void CBaseServer::ReportLimits(CNetMachine* pClient, size_t slot, const uint32_t* counts)
{
	Context::LogWarn("FLOOD: %s (slot %d) went over its limits in the last %d s; dropped: %u chat, %u command, %u key, "
			"%u network event, %u sync, %u object and %u game packets; %u sync entries of the wrong length; "
			"not logged: %u more network events with unreadable arguments, %u more not bound serverside",
			pClient->GetName().c_str(), (int)slot, (int)CClientRateLimits::SUMMARY_SECONDS, counts[CClientRateLimits::KIND_CHAT],
			counts[CClientRateLimits::KIND_COMMAND], counts[CClientRateLimits::KIND_KEY], counts[CClientRateLimits::KIND_NETWORK_EVENT],
			counts[CClientRateLimits::KIND_SYNC], counts[CClientRateLimits::KIND_OBJECT_PACKET], counts[CClientRateLimits::KIND_GAME_REPORT],
			counts[CClientRateLimits::KIND_MISFIT_SYNC_ENTRY], counts[CClientRateLimits::KIND_UNREADABLE_EVENT],
			counts[CClientRateLimits::KIND_UNBOUND_EVENT]);
}

void CBaseServer::SummariseLimits()
{
	// The summary does nothing until its interval has passed; the counts of a slot that no longer
	// holds a client are cleared without a line.
	m_RateLimits.Summarise(CClientRateLimits::Now(), [this](size_t slot, const uint32_t* counts) {
		if (CNetMachine* pClient = GetMachine(slot))
			ReportLimits(pClient, slot, counts);
	});
	CPeerAdmission* pAdmission = GetNetSystem()->GetAdmission();
	if (!pAdmission)
		return;
	size_t expired = pAdmission->GetExpiredCount(), evicted = pAdmission->GetEvictedCount(), failures = ENetMemory::GetFailures();
	// No line is written when none of the three totals has moved since the last line.
	if (expired == m_LastExpired && evicted == m_LastEvicted && failures == m_LastENetFailures)
		return;
	// At most once per interval, like the clients' lines.
	double now = CClientRateLimits::Now();
	if (now < m_fNextAdmissionSummary)
		return;
	// This uses its own time, separate from the clients' summary. The m_Last totals move only when
	// a line is written, so changes made during the wait add up into the next line: with
	// m_LastExpired at 7 and expired at 10, the line reports 3.
	m_fNextAdmissionSummary = now + CClientRateLimits::SUMMARY_SECONDS;
	Context::LogWarn("CONNECT: the game port let go %u peers that did not join in time and %u that gave way to newcomers; "
		"%u allocations refused to peers (since the last such line)",
		(unsigned)(expired - m_LastExpired), (unsigned)(evicted - m_LastEvicted), (unsigned)(failures - m_LastENetFailures));
	m_LastExpired = expired;
	m_LastEvicted = evicted;
	m_LastENetFailures = failures;
}

void CBaseServer::ProcessClientPacket(CNetMachine* pClient, const tPeerInfo& peer, uint32_t id, Stream* pStream)
{
	switch (id)
	{
	// A client is queued for ready only once, and only before it has joined, so repeated READY
	// packets add nothing; RunJoinLine later calls HandleReady for it.
	case PACKET_READY:
		// Its player and world come with its turn in the join line.
		if (!pClient->IsJoined() && !IsInJoinLine(peer.m_Peer, true))
			m_JoinLine.push_back({ peer.m_Peer, true, tPendingConnect() });
		break;
	case PACKET_LEAVE:
		HandleLeave(peer.m_Peer, pStream);
		break;
	case PACKET_SYNC:
		if (m_pManager)
		{
			uint32 misfits = 0;
			m_pManager->ReadSync(pClient, pStream, &misfits);
			// Misfit sync entries are only tallied for the summary and never refused; a client
			// without a slot index is not tallied.
			if (misfits && pClient->GetIndex() >= 0)
				m_RateLimits.Count((size_t)pClient->GetIndex(), CClientRateLimits::KIND_MISFIT_SYNC_ENTRY, misfits);
			// With the replay method, SendSync runs for the client after every sync packet it
			// sends.
			if (m_Settings.m_eSyncMethod == SYNCMETHOD_REPLAY)
				m_pManager->SendSync(pClient, (ePacketPriority)m_Settings.m_eSyncPacketPriority, (ePacketFlags)m_Settings.GetSyncPacketFlags());
		}
		break;
	case PACKET_OBJECTS_DROPPED:
		if (m_pManager)
			m_pManager->ReadDroppedObjects(pClient, pStream);
		break;
	case PACKET_SYNCER_REQUEST:
		if (m_pManager)
			m_pManager->ReadSyncerRequest(pClient, pStream);
		break;
	case PACKET_OBJECT_STREAMING:
		if (m_pManager)
			m_pManager->ReadObjectStreaming(pClient, pStream);
		break;
	case PACKET_CHAT:
		HandleChat(pClient, pStream);
		break;
	case PACKET_COMMAND:
		HandleCommand(pClient, pStream);
		break;
	case PACKET_NETWORK_EVENT:
		if (CNetworkHandlers* pNetworkHandlers = GetNetworkHandlers())
		{
			// A client's first failure of a kind in an interval is logged whole,
			// the rest go into its summary.
			int32_t iSlot = pClient->GetIndex();
			pNetworkHandlers->ReceiveNetworkEvent(pClient, pStream, m_pManager.get(), [this, iSlot](CNetworkHandlers::eFailure failure) {
				CClientRateLimits::eKind kind = failure == CNetworkHandlers::FAILURE_UNREADABLE_ARGUMENTS ?
					CClientRateLimits::KIND_UNREADABLE_EVENT : CClientRateLimits::KIND_UNBOUND_EVENT;
				// The answer decides whether the failure is logged in full: true for the first of
				// its kind in the interval, or for a client with no slot; false afterwards, when
				// Note counts it instead.
				return iSlot < 0 || m_RateLimits.Note((size_t)iSlot, kind);
			});
		}
		break;
	case PACKET_KEY:
		HandleKey(pClient, pStream);
		break;
	default:
		// The other engine packets are handled here as their subsystems come.
		break;
	}
}
