/*
 * Runs a websocket client that keeps the server listed on the public listing. Process drives the
 * connection through WAITING, CONNECTING, CONNECTED and CLOSED, then back to WAITING, using a
 * retry timer and a connect deadline. When a connection opens, OnPlayerConnect sends the full
 * announcement; the Send and Set methods then send the changes to every open connection. Log
 * messages coming from the listing are let through by an allowance kept in thousandths of a line,
 * and the lines it holds back are counted and reported later.
 */
#include <algorithm>
#include "Engine/TavrinStream.h"
#include "Engine/TavrinString.h"
#include "Engine/TavrinTime.h"
#include "Multiplayer/NetMachine.h"
#include "ServerConfiguration.h"
#include "ServerView.h"
#include "ServerListing.h"

using namespace Tavrin3D;

const char* const CMasterlistAnnouncer::PROTOCOL = "ws_serverlisting3";
constexpr float CMasterlistAnnouncer::RETRY_DELAY;
constexpr float CMasterlistAnnouncer::FAILED_START_DELAY;

// The allowance starts full, so the first LOG_BURST lines from the listing are logged at once.
CMasterlistAnnouncer::CMasterlistAnnouncer(IServerView* pServer, Context* pContext, uint32_t connectTimeoutMs)
	: WebConnection(PROTOCOL), m_pServer(pServer), m_pContext(pContext), m_eState(STATE_WAITING),
	m_ePreviousState(STATE_WAITING), m_fRetryTimer(0.0f), m_uiConnectTimeoutMs(connectTimeoutMs ? connectTimeoutMs : (uint32_t)CONNECT_TIMEOUT_MS),
	m_uiGiveUpAt(0), m_uiLogAllowance(LOG_BURST * 1000ull), m_uiLogFilledAt(0), m_uiLinesLeftOut(0)
{
}

CMasterlistAnnouncer::~CMasterlistAnnouncer()
{
	StopServer();
}

bool CMasterlistAnnouncer::StartMasterlist()
{
	Context::Log("Connecting to the server listing...");
	// The handshake asks for "/", or for the path the configured address names.
	TString strUrl = TString("ws://") + m_pServer->GetSettings().GetServerListingURL();
	if (strUrl.find('/', 5) == TString::npos)
		strUrl += "/";
	TString strHeaders;
	if (m_pContext)
		strHeaders = "User-Agent: " + m_pContext->GetUserAgent() + "\r\n";
	if (!Connect(strUrl.c_str(), PROTOCOL, strHeaders.c_str()))
	{
		// Nothing partly set up by the failed attempt is left behind; Process then waits
		// FAILED_START_DELAY instead of RETRY_DELAY.
		StopServer();
		Context::LogError("Failed connecting to the server listing!");
		return false;
	}
	return true;
}

void CMasterlistAnnouncer::Process(float fFrameDelta)
{
	// Lines held back are reported as soon as the rate allows, even if the listing has since gone
	// quiet.
	if (m_uiLinesLeftOut > 0 && TakeLogLine())
		ReportLeftOut();
	// An attempt the listing does not answer in time ends as a failed one.
	if (m_eState == STATE_CONNECTING && OS::GetMilliseconds() >= m_uiGiveUpAt)
	{
		m_ePreviousState = STATE_CONNECTING;
		m_eState = STATE_CLOSED;
	}
	if (m_eState == STATE_CLOSED)
	{
		StopServer();
		// OnPlayerDisconnect and the timeout record the state that was left, which tells a failed
		// attempt apart from a connection that was lost.
		if (m_ePreviousState == STATE_CONNECTING)
			Context::LogError("Failed to connect to the server listing");
		else
			Context::Log("Disconnected from server listing");
		m_ePreviousState = STATE_CLOSED;
		m_eState = STATE_WAITING;
		// This returns without servicing the network; the next attempt comes only after the retry
		// timer has run down while WAITING.
		return;
	}
	if (m_eState == STATE_WAITING)
	{
		// The timer counts down only while WAITING. It was set to 5 when the last attempt started,
		// so a connection that closes is retried 5 seconds later, however long it had lasted.
		if (m_fRetryTimer > 0.0f)
		{
			m_fRetryTimer -= fFrameDelta;
			if (m_fRetryTimer < 0.0f)
				m_fRetryTimer = 0.0f;
			return;
		}
		// The delay is set before the attempt so that a later close waits RETRY_DELAY; if the
		// start fails, it is replaced with the longer delay.
		m_fRetryTimer = RETRY_DELAY;
		StopServer();
		if (StartMasterlist())
		{
			m_ePreviousState = STATE_WAITING;
			m_eState = STATE_CONNECTING;
			m_uiGiveUpAt = OS::GetMilliseconds() + m_uiConnectTimeoutMs;
		}
		else
			m_fRetryTimer = FAILED_START_DELAY;
	}
	UpdateNetwork();
}

void CMasterlistAnnouncer::ProcessMessage(CWebPeer* pConnection, const uint8_t* pData, size_t length)
{
	// The listing's messages: a LEB128 id, then the body.
	Strong<Stream> pStream = Strong<Stream>::Adopt(new CMemoryStream(const_cast<uint8*>(pData), length, STREAM_ACCESS_READ));
	uint32_t id;
	// A message whose id cannot be read is dropped.
	if (!CBinaryReader(pStream).Read7BitEncodedInt(&id))
		return;
	ProcessPacket(pConnection, id, pStream);
}

void CMasterlistAnnouncer::ProcessPacket(CWebPeer* pConnection, uint32_t id, Stream* pStream)
{
	if (id != MESSAGE_LOG)
		return;
	CBinaryReader reader(pStream);
	uint32 level;
	TString strText;
	// A level outside the known ones makes the message unreadable.
	if (!reader.Read7BitEncodedInt(&level) || level > LOGTYPE_CRITICAL || !reader.ReadString(strText))
		return;
	LogFromListing((eLogType)level, strText);
}

bool CMasterlistAnnouncer::TakeLogLine()
{
	// The allowance fills at LOG_PER_SECOND lines a second, up to LOG_BURST.
	uint64_t now = OS::GetMilliseconds();
	// When the clock has not moved on, nothing is added and the fill time stays as it was.
	if (now > m_uiLogFilledAt)
	{
		// Each millisecond adds LOG_PER_SECOND thousandths of a line, up to 20000. For example, an
		// empty allowance that gets 200 ms adds 200*5 = 1000, which is one line.
		m_uiLogAllowance = std::min<uint64_t>(LOG_BURST * 1000ull, m_uiLogAllowance + (now - m_uiLogFilledAt) * LOG_PER_SECOND);
		m_uiLogFilledAt = now;
	}
	if (m_uiLogAllowance < 1000)
		return false;
	m_uiLogAllowance -= 1000;
	return true;
}

void CMasterlistAnnouncer::ReportLeftOut()
{
	Context::LogWarn("%u lines from the server listing were not logged", m_uiLinesLeftOut);
	m_uiLinesLeftOut = 0;
}

void CMasterlistAnnouncer::LogFromListing(eLogType type, const TString& strText)
{
	if (!TakeLogLine())
	{
		m_uiLinesLeftOut++;
		return;
	}
	// The count of lines left out is logged before the line that follows them, so the log stays in
	// order.
	if (m_uiLinesLeftOut > 0)
		ReportLeftOut();
	// One line, as a player's chat is: the listing's text forges no line of
	// the log and sends nothing to the terminal.
	TString strLine = StringManager::EscapeControlCharacters(strText, StringManager::LINE_BREAKS_ESCAPED, MAX_LOG_TEXT);
	Context::LogMessage(type, "%s", strLine.c_str());
}

void CMasterlistAnnouncer::WriteAnnouncement(CUnlimitedStream* pStream) const
{
	const CServerSettings& settings = m_pServer->GetSettings();
	CBinaryWriter writer(pStream);
	uint8 flags = FLAG_ALWAYS;
	if (settings.m_Password.HasPassword())
		flags |= FLAG_PASSWORD;
	if (m_pServer->GetConsoleClient())
		flags |= FLAG_CONSOLE;
	writer.WriteUInt8(MESSAGE_ANNOUNCE);
	writer.WriteUInt8(flags);
	writer.WriteUInt8(1);
	writer.WriteString(settings.m_strGame);
	writer.Write7BitEncodedInt(m_pServer->GetProtocolVersion());
	writer.Write7BitEncodedInt(settings.m_usPort);
	// A player limit of zero or less is sent as 0.
	writer.Write7BitEncodedInt(settings.m_iMaxPlayers > 0 ? (uint32)settings.m_iMaxPlayers : 0);
	writer.Write7BitEncodedInt((uint32)m_pServer->GetClientCount());
	CNetMachines* pMachines = m_pServer->GetMachines();
	// Each occupied slot is written in index order as its index, name and game name; empty slots
	// write nothing.
	for (size_t i = 0; pMachines && i < CNetMachines::MAX_MACHINES; i++)
	{
		CNetMachine* pClient = pMachines->GetMachine(i);
		if (!pClient)
			continue;
		writer.Write7BitEncodedInt((uint32)i);
		writer.WriteString(pClient->GetName());
		writer.WriteString(pClient->GetGameName());
	}
	writer.WriteString(settings.m_strServerName);
	writer.WriteString(settings.m_strGameMode);
	// The three parts of the minimum client version, each written as LEB128.
	for (int i = 0; i < 3; i++)
		writer.Write7BitEncodedInt(settings.m_rguiMinClientVersion[i]);
}

void CMasterlistAnnouncer::OnPlayerConnect(CWebPeer* pConnection)
{
	Strong<CUnlimitedStream> pStream = Strong<CUnlimitedStream>::Adopt(new CUnlimitedStream());
	// The announcement is the first message on a new connection, before any change message can
	// follow it.
	WriteAnnouncement(pStream);
	SendToAll(pStream);
	m_ePreviousState = m_eState;
	m_eState = STATE_CONNECTED;
	Context::Log("Connected to the server listing");
}

void CMasterlistAnnouncer::OnPlayerDisconnect(CWebPeer* pConnection)
{
	// A disconnect that arrives while waiting, or after the close was already seen, changes
	// nothing.
	if (m_eState == STATE_WAITING || m_eState == STATE_CLOSED)
		return;
	m_ePreviousState = m_eState;
	m_eState = STATE_CLOSED;
}

void CMasterlistAnnouncer::SendToAll(CUnlimitedStream* pStream)
{
	// A copy: sending may change the list when a connection is dropped.
	std::vector<CWebPeer*> connections = GetConnections();
	for (CWebPeer* pConnection : connections)
		SendFrame(pConnection, pStream->GetData(), pStream->GetLength());
}

void CMasterlistAnnouncer::SendJoined(CNetMachine* pClient)
{
	// Without an open connection, no message is built.
	if (!pClient || GetConnections().empty())
		return;
	Strong<CUnlimitedStream> pStream = Strong<CUnlimitedStream>::Adopt(new CUnlimitedStream());
	CBinaryWriter writer(pStream);
	writer.WriteUInt8(MESSAGE_JOINED);
	writer.Write7BitEncodedInt((uint32)pClient->GetIndex());
	writer.WriteString(pClient->GetName());
	writer.WriteString(pClient->GetGameName());
	SendToAll(pStream);
}

void CMasterlistAnnouncer::SendLeft(int32_t iSlot)
{
	if (iSlot < 0 || GetConnections().empty())
		return;
	Strong<CUnlimitedStream> pStream = Strong<CUnlimitedStream>::Adopt(new CUnlimitedStream());
	CBinaryWriter writer(pStream);
	writer.WriteUInt8(MESSAGE_LEFT);
	writer.Write7BitEncodedInt((uint32)iSlot);
	SendToAll(pStream);
}

void CMasterlistAnnouncer::SetGameMode(const TChar* szText, size_t length)
{
	if (GetConnections().empty())
		return;
	Strong<CUnlimitedStream> pStream = Strong<CUnlimitedStream>::Adopt(new CUnlimitedStream());
	CBinaryWriter writer(pStream);
	writer.WriteUInt8(MESSAGE_GAMEMODE);
	// A null text is sent as an empty string, and its length is ignored.
	writer.WriteString(szText ? szText : "", szText ? length : 0);
	SendToAll(pStream);
}

void CMasterlistAnnouncer::SetName(const TChar* szText, size_t length)
{
	if (GetConnections().empty())
		return;
	Strong<CUnlimitedStream> pStream = Strong<CUnlimitedStream>::Adopt(new CUnlimitedStream());
	CBinaryWriter writer(pStream);
	writer.WriteUInt8(MESSAGE_NAME);
	writer.WriteString(szText ? szText : "", szText ? length : 0);
	SendToAll(pStream);
}
