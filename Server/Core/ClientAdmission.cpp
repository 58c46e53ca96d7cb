// Admission: a connecting peer's checks (ban, version, password, name, game,
// room), its client's creation and joining, and its leaving.
#include <chrono>
#include <cstring>
#include <vector>
#include "Engine/TavrinContext.h"
#include "Engine/TavrinString.h"
#include "Multiplayer/NetObject.h"
#include "BaseServer.h"
#include "ServerResourceMgr.h"
#include "GameNames.h"

using namespace Tavrin3D;

namespace
{
	// A nickname: no control characters (they would reach the console and the
	// log as escape sequences), and valid UTF-8.
	bool IsValidName(const TString& name)
	{
		if (name.empty())
			return false;
		const uint8* p = (const uint8*)name.data();
		size_t i = 0;
		while (i < name.size())
		{
			char32_t cp = 0;
			size_t count = StringManager::DecodeUTF8(p + i, name.size() - i, cp);
			// C0, DEL and the C1 controls.
			if (count == 0 || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
				return false;
			i += count;
		}
		return true;
	}

	// Bytes of a nickname at most.
	const uint16_t MAX_NAME_BYTES = 31;

	bool IsOlderVersion(const uint32_t* pClient, const uint32_t* pMinimum)
	{
		for (int i = 0; i < 4; i++)
		{
			if (pClient[i] != pMinimum[i])
				return pClient[i] < pMinimum[i];
		}
		return false;
	}
}

bool CBaseServer::OnPlayerConnect(tPeerHandle peer)
{
	// A new connection on a peer record the transport reuses owns nothing of the last one.
	m_JoinChecks.Drop(peer);
	char szAddress[128];
	if (!GetPeerAddressText(peer, szAddress, sizeof(szAddress)))
		szAddress[0] = '\0';
	Context::Log("CONNECT: %s is attempting to connect", szAddress);
	CArgumentArray arguments(1);
	arguments.AddString(szAddress);
	bool bPrevented = false;
	m_pOnPlayerConnect->Trigger(arguments, bPrevented);
	return !bPrevented;
}

void CBaseServer::Refuse(tPeerHandle peer, eDisconnectReason reason, const TChar* szFormat, const TChar* szText, int iNumber)
{
	if (szFormat)
		Context::LogWarn(szFormat, szText, iNumber);
	DisconnectPeer(peer, reason);
}

bool CBaseServer::IsNameInUse(const TString& name) const
{
	TString strLower = StringManager::ToLower(name);
	for (size_t i = 0; i < CNetMachines::MAX_MACHINES; i++)
	{
		CNetMachine* pMachine = GetMachine(i);
		if (pMachine && StringManager::ToLower(pMachine->GetName()) == strLower)
			return true;
	}
	return false;
}

void CBaseServer::SetPeerStage(tPeerHandle peer, CPeerAdmission::eStage stage)
{
	GetNetSystem()->SetPeerStage(peer, stage);
}

void CBaseServer::HandleConnect(tPeerHandle peer, Stream* pStream)
{
	// A peer whose password is being checked, or who waits in line, has asked already.
	if (m_JoinChecks.IsWaiting(peer) || IsInJoinLine(peer, false))
		return;
	// It has said what it came for: its time to join runs from here.
	SetPeerStage(peer, CPeerAdmission::STAGE_ADMITTING);
	char szAddress[128];
	if (!GetPeerAddressText(peer, szAddress, sizeof(szAddress)))
	{
		DisconnectPeer(peer, DISCONNECT_BAD_ADDRESS);
		return;
	}
	if (m_BanList.IsBanned(szAddress))
		return Refuse(peer, DISCONNECT_BANNED, "CONNECT: %s revoked connection [BANNED]", szAddress);

	// A packet cut short anywhere is refused with the reason of the field it
	// ends in; nothing is read from outside it.
	CBinaryReader reader(pStream);
	uint32_t uiProtocol = 0;
	if (!reader.ReadUInt32(&uiProtocol))
		return Refuse(peer, DISCONNECT_UNSUPPORTED_CLIENT, "CONNECT: %s revoked connection [UNSUPPORTED CLIENT]", szAddress);
	if (uiProtocol != m_uiProtocolVersion)
		return Refuse(peer, DISCONNECT_UNSUPPORTED_CLIENT, "CONNECT: %s (%d) revoked connection [UNSUPPORTED CLIENT]", szAddress, (int)uiProtocol);
	uint32_t rguiVersion[4];
	if (!reader.ReadUInt32(rguiVersion, 4) || IsOlderVersion(rguiVersion, m_Settings.m_rguiMinClientVersion))
		return Refuse(peer, DISCONNECT_UNSUPPORTED_CLIENT, "CONNECT: %s revoked connection [UNSUPPORTED CLIENT]", szAddress);

	TString strPassword;
	if (!reader.ReadString(strPassword))
		return Refuse(peer, DISCONNECT_WRONG_PASSWORD, "CONNECT: %s revoked connection [WRONG PASSWORD]", szAddress);

	// The rest of the packet waits with the peer: only the fields still to be
	// read are kept (the name's length, the name and the game).
	const size_t TAIL_BYTES = sizeof(uint16_t) + MAX_NAME_BYTES + sizeof(uint8_t);
	tPendingConnect pending = { szAddress, ReadRest(pStream, TAIL_BYTES) };
	if (!m_Settings.m_Password.HasPassword())
	{
		m_JoinLine.push_back({ peer, false, std::move(pending) });
		return;
	}
	// The check runs on the checker thread, until FinishPasswordChecks has its answer.
	if (!m_JoinChecks.Submit(peer, szAddress, strPassword, m_Settings.m_Password, std::move(pending)))
		return Refuse(peer, DISCONNECT_WRONG_PASSWORD, "CONNECT: %s revoked connection [TOO MANY ATTEMPTS]", szAddress);
}

void CBaseServer::FinishPasswordChecks()
{
	m_JoinChecks.TakeAnswers([this](tPeerHandle peer, tPendingConnect& pending, CPasswordChecks::eOutcome outcome) {
		const TChar* szAddress = pending.m_strAddress.c_str();
		switch (outcome)
		{
		case CPasswordChecks::CHECK_ACCEPTED:
		{
			// A ban set while the check ran holds as well.
			if (m_BanList.IsBanned(szAddress))
			{
				Refuse(peer, DISCONNECT_BANNED, "CONNECT: %s revoked connection [BANNED]", szAddress);
				break;
			}
			m_JoinLine.push_back({ peer, false, std::move(pending) });
			break;
		}
		case CPasswordChecks::CHECK_REFUSED:
			Refuse(peer, DISCONNECT_WRONG_PASSWORD, "CONNECT: %s revoked connection [WRONG PASSWORD]", szAddress);
			break;
		case CPasswordChecks::CHECK_THROTTLED:
			Refuse(peer, DISCONNECT_WRONG_PASSWORD, "CONNECT: %s revoked connection [TOO MANY ATTEMPTS]", szAddress);
			break;
		}
	});
}

bool CBaseServer::IsInJoinLine(tPeerHandle peer, bool bReady) const
{
	for (const tJoinStep& step : m_JoinLine)
		if (step.m_Peer == peer && step.m_bReady == bReady)
			return true;
	return false;
}

void CBaseServer::DropFromJoinLine(tPeerHandle peer)
{
	for (auto it = m_JoinLine.begin(); it != m_JoinLine.end();)
		it = it->m_Peer == peer ? m_JoinLine.erase(it) : it + 1;
}

void CBaseServer::RunJoinLine()
{
	auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(JOIN_TIME_PER_PASS_MS);
	while (!m_JoinLine.empty())
	{
		tJoinStep step = std::move(m_JoinLine.front());
		m_JoinLine.pop_front();
		// (A peer that went meanwhile is out of line already.)
		CNetMachine* pClient = GetMachineFromPeer(step.m_Peer);
		if (step.m_bReady && pClient)
			HandleReady(pClient);
		else if (!step.m_bReady && !pClient)
		{
			Strong<CMemoryStream> pRest = Strong<CMemoryStream>::Adopt(
				new CMemoryStream(step.m_Connect.m_Rest.data(), step.m_Connect.m_Rest.size(), STREAM_ACCESS_READ));
			CBinaryReader reader(pRest);
			FinishConnect(step.m_Peer, step.m_Connect.m_strAddress.c_str(), reader);
		}
		if (std::chrono::steady_clock::now() >= end)
			break;
	}
}

void CBaseServer::FinishConnect(tPeerHandle peer, const TChar* szAddress, CBinaryReader& reader)
{
	uint16_t usNameLength = 0;
	if (!reader.ReadUInt16(&usNameLength) || usNameLength == 0 || usNameLength > MAX_NAME_BYTES)
		return Refuse(peer, DISCONNECT_INVALID_NAME, "CONNECT: %s revoked connection [INVALID NICKNAME]", szAddress);
	char szName[MAX_NAME_BYTES + 1] = {};
	if (!reader.Read(szName, usNameLength))
		return Refuse(peer, DISCONNECT_INVALID_NAME, "CONNECT: %s revoked connection [INVALID NICKNAME]", szAddress);
	TString strName(szName, strnlen(szName, usNameLength));
	if (!IsValidName(strName))
		return Refuse(peer, DISCONNECT_INVALID_NAME, "CONNECT: %s revoked connection [INVALID NICKNAME]", szAddress);

	uint8_t ucGame = 0;
	bool bGameRead = reader.ReadUInt8(&ucGame);
	bool bAccepted = false;
	for (uint32_t uiGame : m_Settings.m_AcceptedGameIds)
		bAccepted = bAccepted || (bGameRead && uiGame == ucGame);
	if (!bAccepted)
		return Refuse(peer, DISCONNECT_WRONG_GAME, "CONNECT: %s revoked connection [WRONG GAME]", strName.c_str());

	if (!m_Settings.m_bDuplicateNames && IsNameInUse(strName))
		return Refuse(peer, DISCONNECT_NAME_IN_USE, "CONNECT: %s revoked connection [NICKNAME IN USE]", strName.c_str());

	if (m_ClientCount >= (size_t)(m_Settings.m_iMaxPlayers > 0 ? m_Settings.m_iMaxPlayers : 0))
		return Refuse(peer, DISCONNECT_SERVER_FULL, "CONNECT: %s revoked connection [SERVER FULL]", strName.c_str());
	CNetMachines* pMachines = GetMachines();
	int iSlot = -1;
	for (int i = 0; pMachines && i < CNetMachines::MAX_MACHINES && iSlot < 0; i++)
		if (!pMachines->GetMachine(i))
			iSlot = i;
	CNetMachine* pNew = iSlot >= 0 ? NewMachine() : nullptr;
	if (!pNew)
		return Refuse(peer, DISCONNECT_SERVER_FULL, "CONNECT: %s revoked connection [SERVER FULL]", strName.c_str());

	// Admitted.
	Strong<CNetMachine> pClient = Strong<CNetMachine>::Adopt(pNew);
	pClient->SetPeer(peer);
	pClient->SetGameName(GetGameName(ucGame));
	pClient->SetGameId(ucGame);
	pClient->SetIndex(iSlot);
	pClient->SetPeerData(0);
	GetPeerIP(peer, pClient->GetIPAddress());
	pClient->SetName(strName);
	pClient->SetObjectStreamingEnabled(false);
	pMachines->SetMachine(iSlot, pClient);
	m_ClientCount++;
	SetPeerStage(peer, CPeerAdmission::STAGE_ADMITTED);
	m_RateLimits.Reset((size_t)iSlot, CClientRateLimits::Now());

	// The listing is told of the join here.
	m_pServices->ListClientJoined(pClient);
	{
		CArgumentArray arguments(1);
		arguments.AddObject(pClient);
		m_pOnPlayerJoin->Trigger(arguments);
	}
	OnPlayerJoin(pClient);

	Strong<Packet> pVariables = Strong<Packet>::Adopt(new Packet(PACKET_SERVER_VARIABLES));
	m_Settings.m_CVars.Serialise(pVariables);
	pClient->SendPacket(pVariables, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, 7);

	Strong<Packet> pAccept = Strong<Packet>::Adopt(new Packet(PACKET_ACCEPT));
	{
		CBinaryWriter writer(pAccept);
		writer.WriteUInt32((uint32_t)iSlot);
		writer.WriteUInt16(m_Settings.m_usHTTPPort);
		writer.WriteString(m_Settings.m_strHTTPURL);
		writer.WriteUInt16(m_Settings.m_usSyncInterval);
		writer.WriteUInt8(0);
		writer.WriteUInt8((uint8_t)m_Settings.m_eSyncMethod);
	}
	pClient->SendPacket(pAccept, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, 0);

	SendGameMode(pClient);
	Strong<Packet> pServerName = Strong<Packet>::Adopt(new Packet(PACKET_SERVER_NAME));
	CBinaryWriter(pServerName).WriteString(m_Settings.m_strServerName);
	pClient->SendPacket(pServerName, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, 7);

	Strong<Packet> pAdded = Strong<Packet>::Adopt(new Packet(PACKET_MACHINE_ADDED));
	{
		CBinaryWriter writer(pAdded);
		writer.WriteUInt16(1);
		writer.WriteUInt32((uint32_t)iSlot);
		if (pClient->Write(pAdded))
			SendToClients(pAdded, 8, pClient);
	}

	Strong<Packet> pList = Strong<Packet>::Adopt(new Packet(PACKET_MACHINE_LIST));
	{
		std::vector<CNetMachine*> machines;
		for (size_t i = 0; i < CNetMachines::MAX_MACHINES; i++)
			if (CNetMachine* pMachine = pMachines->GetMachine(i))
				machines.push_back(pMachine);
		CBinaryWriter writer(pList);
		writer.WriteUInt16((uint16_t)machines.size());
		writer.WriteUInt16((uint16_t)m_Settings.m_iMaxPlayers);
		for (CNetMachine* pMachine : machines)
		{
			writer.WriteUInt32((uint32_t)pMachine->GetIndex());
			pMachine->Write(pList);
		}
	}
	pClient->SendPacket(pList, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, 8);
}

void CBaseServer::HandleReady(CNetMachine* pClient)
{
	if (pClient->IsJoined())
		return;
	pClient->SetJoined(true);
	pClient->SetObjectStreamingEnabled(true);
	SetPeerStage(pClient->GetPeer(), CPeerAdmission::STAGE_JOINED);

	// The client descriptions of the resources announced to clients.
	Strong<Packet> pResources = Strong<Packet>::Adopt(new Packet(PACKET_RESOURCES));
	static_cast<CServerResourceMgr*>(m_pResourceMgr.get())->WriteAnnouncedResources(pResources);
	pClient->SendPacket(pResources, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, 9);

	OnPlayerJoined(pClient);
	{
		CArgumentArray arguments(1);
		arguments.AddObject(pClient);
		m_pOnPlayerJoined->Trigger(arguments);
	}
	pClient->SendPlayer();

	Strong<Packet> pJoined = Strong<Packet>::Adopt(new Packet(PACKET_JOINED));
	pClient->SendPacket(pJoined, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, 0);
}

void CBaseServer::HandleLeave(tPeerHandle peer, Stream* pStream)
{
	uint32_t reason = DISCONNECT_LEFT;
	if (!CBinaryReader(pStream).ReadUInt32(&reason))
		reason = DISCONNECT_LEFT;
	OnPlayerDisconnect(peer, reason);
	DisconnectPeer(peer, reason);
}

void CBaseServer::OnPlayerDisconnect(tPeerHandle peer, uint32_t reason)
{
	// A peer that never had a client (refused, or still connecting) leaves nothing behind.
	// Every reason removes a client, 12 (name in use) too: a client that leaves
	// with it would otherwise keep its slot, and the reused peer would speak for it.
	// A peer that goes while its password is checked, or while it waits in
	// line, leaves nothing waiting.
	m_JoinChecks.Drop(peer);
	DropFromJoinLine(peer);
	Strong<CNetMachine> pClient = GetMachineFromPeer(peer);
	if (!pClient)
		return;

	{
		CArgumentArray arguments(2);
		arguments.AddObject(pClient);
		arguments.AddNumber((int)reason);
		m_pOnPlayerQuit->Trigger(arguments);
	}

	int32_t iSlot = pClient->GetIndex();
	// What the client went over its limits by, since its last summary, is said before it goes.
	if (iSlot >= 0)
		m_RateLimits.SummariseSlot((size_t)iSlot, [&](size_t slot, const uint32_t* counts) { ReportLimits(pClient, slot, counts); });
	// Syncers given up, per-client state reset, transient objects nobody has destroyed.
	if (m_pManager && iSlot >= 0)
		m_pManager->OnMachineLeft(pClient);

	if (CNetObject* pPlayer = pClient->GetPlayer())
	{
		Strong<CNetObject> pHold(pPlayer);
		if (m_pManager)
			m_pManager->DestroyObject(pPlayer, false, true);
		pClient->SetPlayer(nullptr);
	}

	if (m_ClientCount > 0)
		m_ClientCount--;
	// The listing is told of the leave here.
	m_pServices->ListClientLeft(iSlot);

	pClient->SetIndex(-1);
	pClient->ClearPeer();
	if (GetMachines() && iSlot >= 0)
		GetMachines()->SetMachine((size_t)iSlot, nullptr);

	Strong<Packet> pRemoved = Strong<Packet>::Adopt(new Packet(PACKET_MACHINE_REMOVED));
	{
		CBinaryWriter writer(pRemoved);
		writer.WriteUInt16(1);
		writer.WriteUInt32((uint32_t)iSlot);
	}
	SendToClients(pRemoved, 8);
}
