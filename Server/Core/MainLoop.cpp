// The main loop: its passes, the wait between them, and the end it is asked for.
#include <algorithm>
#include <cmath>
#include <new>
#include "Engine/TavrinContext.h"
#include "BaseServer.h"

using namespace Tavrin3D;

void CBaseServer::OnProcess(const FrameTimeInfo* pFrameInfo)
{
	if (!m_pOnProcess || m_pOnProcess->GetHandlerCount() == 0)
		return;
	CArgumentArray arguments(1);
	arguments.AddNumber(pFrameInfo->GetTimeStep());
	m_pOnProcess->Trigger(arguments);
}

void CBaseServer::ReplicateWorld()
{
	if (!m_pManager)
		return;
	m_pManager->BeginStreamingPass();
	for (size_t i = 0; i < CNetMachines::MAX_MACHINES; i++)
	{
		CNetMachine* pClient = GetMachine(i);
		if (pClient && pClient->IsJoined() && !pClient->IsConsole())
			ManageElements(pClient);
	}
	if (m_Settings.m_eSyncMethod == SYNCMETHOD_INTERVAL)
		m_pManager->SendSyncToAll((ePacketPriority)m_Settings.m_eSyncPacketPriority, (ePacketFlags)m_Settings.GetSyncPacketFlags());
	m_pManager->FindSyncers();
}

void CBaseServer::ManageElements(CNetMachine* pClient)
{
	m_pManager->ManageObjects(pClient);
}

void CBaseServer::RequestQuit()
{
	m_bQuit = true;
	m_ConsoleInput.GetShutdownEvent()->Signal();
}

bool CBaseServer::IsShutdownRequested()
{
	return m_bQuit || m_ConsoleInput.GetShutdownEvent()->IsSignalled();
}

bool CBaseServer::Pass()
{
	CPassReport::tClock::time_point passStart;
	if (m_PassReport.IsEnabled())
		passStart = CPassReport::tClock::now();
	{
		CLockable::CLock lock(&m_Lock);

		// A SIGINT recorded by the signal handler becomes the shutdown event here.
		PollInterrupt(m_ConsoleInput.GetShutdownEvent());

		m_TimeManager.Process();
		FrameTimeInfo frameInfo = m_TimeManager.GetFrameTimeInfo();

		// The latent-event queue, then the script timers.
		m_pResourceMgr->Process(&frameInfo);
		// The HTTP client requests are pumped and the remote console is serviced here.
		m_pHTTPMgr->Process();
		m_pServices->UpdateRemoteConsole();

		if (m_bQuit || m_ConsoleInput.GetShutdownEvent()->IsSignalled())
			return false;

		// Received packets reach ProcessPacket, connections OnPlayerConnect and
		// disconnections OnPlayerDisconnect.
		UpdateNetwork();
		FinishPasswordChecks();
		RunJoinLine();
		SummariseLimits();

		// The listing announcer steps here.
		if (m_Settings.m_bServerBrowser)
			m_pServices->ProcessListing((float)frameInfo.GetTimeStep());

		// Timed only when the pass report is on.
		CPassReport::tClock::time_point replicationStart;
		if (m_PassReport.IsEnabled())
			replicationStart = CPassReport::tClock::now();
		ReplicateWorld();
		if (m_PassReport.IsEnabled())
			m_PassReport.AddReplicationStep(CPassReport::tClock::now() - replicationStart);

		CPassReport::tClock::time_point scriptStart;
		if (m_PassReport.IsEnabled())
			scriptStart = CPassReport::tClock::now();
		OnProcess(&frameInfo);
		if (m_PassReport.IsEnabled())
			m_PassReport.AddScriptStep(CPassReport::tClock::now() - scriptStart);
		m_MemoryReport.Process(m_pResourceMgr->GetScripting());
		m_PassReport.EndPass();

		// The LAN query snapshot, under its own lock (server lock, then snapshot lock).
		m_pServices->RefreshQuerySnapshot(this);
	}

	RunConsoleLines();
	// What the pass sent goes out now; a packet arriving after it starts the
	// next pass at once rather than after a blind sleep. (The report counts
	// the flush in the interval of the pass that follows.)
	CPassReport::tClock::time_point flushStart;
	if (m_PassReport.IsEnabled())
		flushStart = CPassReport::tClock::now();
	GetNetSystem()->SendQueued();
	if (m_PassReport.IsEnabled())
	{
		CPassReport::tClock::time_point end = CPassReport::tClock::now();
		m_PassReport.AddFlush(end - flushStart);
		m_PassReport.AddPass(end - passStart);
	}
	GetNetSystem()->WaitForInput(GetPassWait());
	return true;
}

uint32_t CBaseServer::GetPassWait()
{
	// Join steps still waiting are the next pass's work.
	if (!m_JoinLine.empty())
		return 0;
	// Peers, remote-console and listing connections, requests and checks in
	// flight, and scripts that want every pass keep the usual pace.
	CLockable::CLock lock(&m_Lock);
	if (GetNetSystem()->HasPeers() || m_JoinChecks.GetCount() > 0 || (m_pHTTPMgr && m_pHTTPMgr->GetCount() > 0) ||
		(m_pServices && (m_pServices->RemoteConsoleHasConnections() || m_pServices->ListingHasConnections())) ||
		(m_pOnProcess && m_pOnProcess->GetHandlerCount() > 0) || !m_pResourceMgr)
		return PASS_WAIT_MS;
	// Otherwise only a datagram (which ends the wait at once) or a timer
	// falling due gives the next pass anything to do.
	double seconds = m_pResourceMgr->GetTimeToNextWork();
	if (!(seconds * 1000.0 < (double)IDLE_WAIT_MS))
		return IDLE_WAIT_MS;
	return std::max(PASS_WAIT_MS, (uint32_t)std::ceil(seconds * 1000.0));
}

bool CBaseServer::ReceiveDatagram(CNetSocket* pSocket)
{
	if (!m_pServices)
		return false;
	return m_pServices->ReceiveQuery(pSocket, GetNetSystem());
}

void CBaseServer::MainLoop()
{
	// Queries that arrive in the first pass are answered from a filled snapshot.
	{
		CLockable::CLock lock(&m_Lock);
		m_pServices->RefreshQuerySnapshot(this);
	}
	for (;;)
	{
		// A pass that runs out of memory fails alone; the next one starts afresh.
		try
		{
			if (!Pass())
				break;
		}
		catch (const std::bad_alloc&)
		{
			Context::LogError("Out of memory in a pass of the main loop");
		}
	}
}

void CBaseServer::RunConsoleLines()
{
	m_ConsoleInput.RunLines([this](const TChar* szLine) { GetCommandHandlers()->ConsoleCommandOnly(szLine, m_pConsoleClient, true); });
}
