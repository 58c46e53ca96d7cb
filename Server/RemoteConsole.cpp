/*
 * Serves the remote console over web connections. Each connection gets a client record on connect,
 * which is erased on disconnect. Authenticate checks a password against the stored one, with a
 * per-address throttle and a per-connection limit on failures. Command runs a line for an
 * authenticated client and swaps in a logger for that time, so the command's output goes back to
 * that connection as log packets. Log and Auth build and send the packets and send nothing while
 * the server is not started.
 */
#include <cstring>
#include "Engine/TavrinString.h"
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
		// Reading szText[max] is in bounds because length > max here. For example, with max 2 and
		// the bytes 'a', 0xC3, 0xA9, szText[2] is a continuation byte, so the cut moves to 1 and
		// the two-byte sequence is left out whole.
		if (length <= max)
			return length;
		size_t cut = max;
		while (cut > 0 && ((uint8)szText[cut] & 0xC0) == 0x80)
			cut--;
		return cut;
	}
}

CRConServer::CRConServer(CCommandHandlers* pCommands)
	: WebConnection("rcon"), m_pCommands(pCommands)
{
}

CRConServer::~CRConServer()
{
	// Connections closing now still reach this object.
	StopServer();
}

void CRConServer::OnPlayerConnect(CWebPeer* pConnection)
{
	tClient client;
	client.m_strAddress = pConnection->GetAddress();
	// The record is fresh on each connect, so failures and authentication never carry over to a
	// new connection.
	m_Clients[pConnection] = client;
}

void CRConServer::OnPlayerDisconnect(CWebPeer* pConnection)
{
	m_Clients.erase(pConnection);
}

bool CRConServer::IsAuthenticated(CWebPeer* pConnection) const
{
	auto it = m_Clients.find(pConnection);
	// A connection with no record counts as not authenticated.
	return it != m_Clients.end() && it->second.m_bAuthenticated;
}

void CRConServer::ProcessPacket(CWebPeer* pConnection, uint32_t id, Stream* pStream)
{
	switch (id)
	{
	case PACKET_AUTHENTICATE:
		Authenticate(pConnection, pStream);
		break;
	case PACKET_COMMAND:
		Command(pConnection, pStream);
		break;
	// Packet ids other than the two handled are ignored.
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
		return;

	TString strPassword;
	bool bRead = CBinaryReader(pStream).ReadString(strPassword);
	bool bAccepted = false;
	// An empty text, or one with a zero byte in it (the check would stop
	// there), is refused without being checked.
	if (bRead && !strPassword.empty() && strlen(strPassword.c_str()) == strPassword.size() &&
		m_Throttle.Allow(client.m_strAddress, CBanList::Now()))
		bAccepted = m_Password.Verify(strPassword.c_str());

	if (bAccepted)
		client.m_bAuthenticated = true;
	// The answer is sent before any close, so the client receives its refusal. A refusal does not
	// clear an earlier success.
	Auth(pConnection, bAccepted);
	// Every refusal counts towards the limit, including unread, throttled and malformed attempts.
	if (!bAccepted && ++client.m_uiFailed >= MAX_FAILED_ATTEMPTS)
		CloseConnection(pConnection);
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
	// The logger lives on this stack frame, so the previous logger must be restored before
	// returning; no path returns between here and the restore.
	m_pCommands->SetLogger(&logger);

	TString strLine;
	if (CBinaryReader(pStream).ReadString(strLine) && strlen(strLine.c_str()) == strLine.size())
	{
		if (!m_pCommands->ConsoleCommand(strLine.c_str(), nullptr, true))
		{
			// With no space, find gives npos and the whole line is taken as the command.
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
	// A null text is sent as an empty line.
	const TChar* szLine = szText ? szText : "";
	size_t length = CutLogText(szLine, strlen(szLine), MAX_LOG_TEXT);
	Strong<Packet> pPacket = Strong<Packet>::Adopt(new Packet(PACKET_LOG));
	{
		CBinaryWriter writer(pPacket);
		writer.WriteUInt8((uint8)type);
		// The packet carries the log type as one byte, then the text cut to at most MAX_LOG_TEXT
		// bytes.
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
	// Forwards to the server for the connection that the logger was made for.
	m_pServer->Log(m_pConnection, type, szText);
}
