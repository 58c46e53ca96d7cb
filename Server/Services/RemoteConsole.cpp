#include <cstring>
#include "Engine/TavrinString.h"
#include "Engine/TavrinTime.h"
#include "Network/Packet.h"
#include "Scripting/Commands.h"
#include "RemoteConsole.h"

using namespace Tavrin3D;

namespace
{
	// The length of the text cut to at most `max` bytes without splitting a
	// UTF-8 sequence.
	size_t CutLogText(const TChar* szText, size_t length, size_t max)
	{
		if (length <= max)
			return length;
		size_t cut = max;
		while (cut > 0 && ((uint8)szText[cut] & 0xC0) == 0x80)
			cut--;
		return cut;
	}
}

CRConServer::CRConServer(CCommandHandlers* pCommands, uint32_t loginDeadlineMs)
	: WebConnection("rcon"), m_pCommands(pCommands), m_uiLoginDeadlineMs(loginDeadlineMs ? loginDeadlineMs : (uint32_t)LOGIN_DEADLINE_MS),
	  m_Checks("RConPasswords")
{
}

CRConServer::~CRConServer()
{
	// Connections closing now still reach this object.
	StopServer();
}

bool CRConServer::StartServer(uint16_t port, const TChar* szBindAddress, CHttpServer* pHttpServer)
{
	if (!m_Password.HasPassword())
		Context::LogWarn("The remote console is on without a password (rconpassword): nobody can log in to it");
	return WebConnection::StartServer(port, szBindAddress, pHttpServer);
}

void CRConServer::OnPlayerConnect(CWebPeer* pConnection)
{
	tClient client;
	client.m_strAddress = pConnection->GetAddress();
	client.m_uiLoginBy = OS::GetMilliseconds() + m_uiLoginDeadlineMs;
	m_Clients[pConnection] = client;
}

void CRConServer::OnPlayerDisconnect(CWebPeer* pConnection)
{
	auto it = m_Clients.find(pConnection);
	if (it == m_Clients.end())
		return;
	// A check still running for it is answered to nobody.
	m_Checks.Drop(pConnection);
	m_Clients.erase(it);
}

void CRConServer::UpdateNetwork()
{
	FinishPasswordChecks();
	CloseLateLogins();
	WebConnection::UpdateNetwork();
}

void CRConServer::CloseLateLogins()
{
	uint64_t now = OS::GetMilliseconds();
	std::vector<CWebPeer*> late;
	for (const auto& entry : m_Clients)
	{
		const tClient& client = entry.second;
		// A connection whose password is being checked has its answer coming.
		if (!client.m_bAuthenticated && !client.m_bClosing && now >= client.m_uiLoginBy && !m_Checks.IsWaiting(entry.first))
			late.push_back(entry.first);
	}
	for (CWebPeer* pConnection : late)
		Close(pConnection, m_Clients[pConnection]);
}

void CRConServer::Close(CWebPeer* pConnection, tClient& client)
{
	client.m_bClosing = true;
	client.m_Held.clear();
	CloseConnection(pConnection);
}

bool CRConServer::IsAuthenticated(CWebPeer* pConnection) const
{
	auto it = m_Clients.find(pConnection);
	return it != m_Clients.end() && it->second.m_bAuthenticated;
}

void CRConServer::ProcessPacket(CWebPeer* pConnection, uint32_t id, Stream* pStream)
{
	auto it = m_Clients.find(pConnection);
	if (it == m_Clients.end() || it->second.m_bClosing)
		return;
	tClient& client = it->second;
	if (!m_Checks.IsWaiting(pConnection))
	{
		HandlePacket(pConnection, id, pStream);
		return;
	}
	// What follows a password being checked waits for its answer, so that it
	// is handled as it would have been had the answer come at once.
	if (client.m_Held.size() >= MAX_HELD_PACKETS)
	{
		Context::LogWarn("RCON: %s sent too much while its password was checked", client.m_strAddress.c_str());
		Close(pConnection, client);
		return;
	}
	client.m_Held.push_back({ id, ReadRest(pStream) });
}

void CRConServer::HandlePacket(CWebPeer* pConnection, uint32_t id, Stream* pStream)
{
	switch (id)
	{
	case PACKET_AUTHENTICATE:
		Authenticate(pConnection, pStream);
		break;
	case PACKET_COMMAND:
		Command(pConnection, pStream);
		break;
	default:
		break;
	}
}

void CRConServer::Authenticate(CWebPeer* pConnection, Stream* pStream)
{
	auto it = m_Clients.find(pConnection);
	if (it == m_Clients.end())
		return;
	tClient& client = it->second;
	// Without a password nobody can authenticate, and nothing is answered.
	if (!m_Password.HasPassword())
	{
		Context::LogWarn("RCON: %s login refused [NO PASSWORD SET]", client.m_strAddress.c_str());
		return;
	}

	TString strPassword;
	bool bRead = CBinaryReader(pStream).ReadString(strPassword);
	// An empty text, or one with a zero byte in it (the check would stop
	// there), is refused without being checked.
	if (!bRead || strPassword.empty() || strlen(strPassword.c_str()) != strPassword.size())
	{
		Context::LogWarn("RCON: %s login refused [WRONG PASSWORD]", client.m_strAddress.c_str());
		return Refused(pConnection, client);
	}

	if (!m_Checks.Submit(pConnection, client.m_strAddress, strPassword, m_Password))
		return Throttled(pConnection, client);
}

void CRConServer::Refused(CWebPeer* pConnection, tClient& client)
{
	Auth(pConnection, false);
	if (++client.m_uiFailed >= MAX_FAILED_ATTEMPTS)
		Close(pConnection, client);
}

void CRConServer::Throttled(CWebPeer* pConnection, tClient& client)
{
	// The password was not checked at all: the log says so, since the right
	// one gets the same answer as a wrong one here.
	Context::LogWarn("RCON: %s authentication throttled [TOO MANY ATTEMPTS]", client.m_strAddress.c_str());
	Refused(pConnection, client);
}

void CRConServer::FinishPasswordChecks()
{
	m_Checks.TakeAnswers([this](CWebPeer* pConnection, tNothingKept&, CPasswordChecks::eOutcome outcome) {
		auto it = m_Clients.find(pConnection);
		if (it == m_Clients.end())
			return;
		tClient& client = it->second;
		switch (outcome)
		{
		case CPasswordChecks::CHECK_ACCEPTED:
			client.m_bAuthenticated = true;
			// A full port lets the operator's connection go last.
			pConnection->MarkTrusted();
			Context::Log("RCON: %s logged in", client.m_strAddress.c_str());
			Auth(pConnection, true);
			break;
		case CPasswordChecks::CHECK_REFUSED:
			Context::LogWarn("RCON: %s login refused [WRONG PASSWORD]", client.m_strAddress.c_str());
			Refused(pConnection, client);
			break;
		case CPasswordChecks::CHECK_THROTTLED:
			Throttled(pConnection, client);
			break;
		}
		HandleHeldPackets(pConnection);
	});
}

void CRConServer::HandleHeldPackets(CWebPeer* pConnection)
{
	// Each packet may run a command, which may change the table of
	// connections: the connection is looked up again every time.
	for (;;)
	{
		auto it = m_Clients.find(pConnection);
		if (it == m_Clients.end() || m_Checks.IsWaiting(pConnection) || it->second.m_bClosing || it->second.m_Held.empty())
			return;
		tHeldPacket held = std::move(it->second.m_Held.front());
		it->second.m_Held.pop_front();
		Strong<Stream> pBody = Strong<Stream>::Adopt(new CMemoryStream(held.m_Body.data(), held.m_Body.size(), STREAM_ACCESS_READ));
		HandlePacket(pConnection, held.m_uiId, pBody);
	}
}

void CRConServer::Command(CWebPeer* pConnection, Stream* pStream)
{
	if (!IsAuthenticated(pConnection))
	{
		Log(pConnection, LOGTYPE_ERROR, "Not authenticated");
		return;
	}

	Logger* pPrevious = m_pCommands->GetLogger();
	CRConLogger logger(this, pConnection);
	m_pCommands->SetLogger(&logger);

	TString strLine;
	if (CBinaryReader(pStream).ReadString(strLine) && strlen(strLine.c_str()) == strLine.size())
	{
		// As one line: a line break in it forges nothing in the log.
		auto it = m_Clients.find(pConnection);
		Context::Log("RCON: %s command: %s", it != m_Clients.end() ? it->second.m_strAddress.c_str() : "",
			StringManager::EscapeControlCharacters(strLine, StringManager::LINE_BREAKS_ESCAPED, MAX_LOGGED_COMMAND).c_str());
		if (!m_pCommands->ConsoleCommand(strLine.c_str(), nullptr, true))
		{
			TString strCommand = strLine.substr(0, strLine.find(' '));
			TString strText = "'" + strCommand + "' is not recognized as an internal or external command, operable program or batch file.";
			logger.Log(LOGTYPE_WARN, strText.c_str());
		}
	}

	m_pCommands->SetLogger(pPrevious);
}

void CRConServer::Log(CWebPeer* pConnection, eLogType type, const TChar* szText)
{
	if (!IsStarted())
		return;
	const TChar* szLine = szText ? szText : "";
	size_t length = CutLogText(szLine, strlen(szLine), MAX_LOG_TEXT);
	Strong<Packet> pPacket = Strong<Packet>::Adopt(new Packet(PACKET_LOG));
	{
		CBinaryWriter writer(pPacket);
		writer.WriteUInt8((uint8)type);
		writer.WriteString(szLine, length);
	}
	SendPacket(pConnection, pPacket);
}

void CRConServer::Auth(CWebPeer* pConnection, bool bAccepted)
{
	if (!IsStarted())
		return;
	Strong<Packet> pPacket = Strong<Packet>::Adopt(new Packet(PACKET_AUTH_RESULT));
	CBinaryWriter(pPacket).WriteUInt8(bAccepted ? 1 : 0);
	SendPacket(pConnection, pPacket);
}

void CRConLogger::Log(eLogType type, const TChar* szText)
{
	m_pServer->Log(m_pConnection, type, szText);
}
