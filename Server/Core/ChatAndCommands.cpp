// Chat, commands and keys from clients and the console, and the name and game
// mode told to every client.
#include <cstring>
#include "Engine/TavrinContext.h"
#include "Engine/TavrinString.h"
#include "Scripting/KeyBinds.h"
#include "Scripting/DocDump.h"
#include "BaseServer.h"

using namespace Tavrin3D;

namespace
{
	// `say`: chats the parameters as the client that typed them.
	class CSayCommandHandler : public CCommandHandler
	{
	public:
		explicit CSayCommandHandler(CBaseServer* pServer) : m_pServer(pServer) {}

		void Execute(const TChar* szCommand, const TChar* szParameters, CBaseObject* pClient) override
		{
			CNetMachine* pClient2 = static_cast<CNetMachine*>(pClient);
			if (!pClient2)
			{
				TASSERT(pClient2);
				return;
			}
			const TChar* szText = szParameters ? szParameters : "";
			m_pServer->UserChat(pClient2, szText, strlen(szText));
		}

	private:
		CBaseServer* m_pServer;
	};

	// `quit` and `exit`.
	class CExitCommandHandler : public CCommandHandler
	{
	public:
		explicit CExitCommandHandler(CBaseServer* pServer) : m_pServer(pServer) {}

		void Execute(const TChar*, const TChar*, CBaseObject*) override
		{
			m_pServer->RequestQuit();
		}

	private:
		CBaseServer* m_pServer;
	};

	// Lines naming no command: the console and the remote console are told so;
	// players' unknown commands are silent.
	class CUnhandledCommandHandler2 : public CCommandHandler
	{
	public:
		explicit CUnhandledCommandHandler2(CBaseServer* pServer) : m_pServer(pServer) {}

		void Execute(const TChar* szCommand, const TChar*, CBaseObject* pClient) override
		{
			if (pClient && pClient != m_pServer->GetConsoleClient())
				return;
			GetHandlers()->GetLogger()->LogFormatted(LOGTYPE_ERROR,
				"'%s' is not recognized as an internal or external command, operable program or batch file.", szCommand);
		}

	private:
		CBaseServer* m_pServer;
	};
}

void CBaseServer::AddServerCommands(CCommandHandlers* pCommands)
{
	pCommands->AddCommandHandler(new CSayCommandHandler(this), "say");
	pCommands->AddCommandHandler(new CExitCommandHandler(this), "quit");
	pCommands->AddCommandHandler(new CExitCommandHandler(this), "exit");
	pCommands->AddCommandHandler(new CDumpDocumentationCommandHandler(m_pResourceMgr.get()), "dumpdoc");
	pCommands->AddUnhandledCmdProc(new CUnhandledCommandHandler2(this));
}

bool CBaseServer::ConsoleCommand(const TChar* szLine, CBaseObject* pClient, bool bIsConsole)
{
	return GetCommandHandlers()->ConsoleCommand(szLine, pClient, bIsConsole);
}

void CBaseServer::UserChat(CNetMachine* pClient, const TChar* szText, size_t length)
{
	if (!pClient)
		return;
	CArgumentArray arguments(2);
	arguments.AddObject(pClient);
	arguments.AddString(szText, length);
	bool bPrevented = false;
	m_pOnPlayerChat->Trigger(arguments, bPrevented);
	if (bPrevented)
		return;
	TString strLine = pClient->GetName() + ": " + TString(szText, length);
	Context::Log("%s", strLine.c_str());
	// Player chat carries the chat type CHAT_TYPE_CHAT where script messages carry a colour.
	SendChat(nullptr, strLine.data(), strLine.size(), 1);
}

void CBaseServer::SendGameMode(CNetMachine* pClient)
{
	Strong<Packet> pPacket = Strong<Packet>::Adopt(new Packet(PACKET_GAMEMODE));
	CBinaryWriter(pPacket).WriteString(m_Settings.m_strGameMode);
	if (pClient)
	{
		if (!pClient->IsConsole())
			pClient->SendPacket(pPacket, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, 7);
	}
	else
		SendToClients(pPacket, 7);
}

namespace
{
	// Longest chat text, command and parameter text a client may send.
	enum { MAX_CLIENT_TEXT = 4096 };

	// A u32 length (within the limits) and that many bytes; the length is
	// checked against the limit and the bytes left before anything is allocated.
	bool ReadLengthAndText(CBinaryReader& reader, uint32_t minimum, TString& text)
	{
		uint32_t length = 0;
		if (!reader.ReadUInt32(&length) || length < minimum || length > MAX_CLIENT_TEXT)
			return false;
		Stream* pStream = reader.GetStream();
		size_t total = pStream->GetLength();
		size_t position = pStream->Tell();
		if (position > total || length > total - position)
			return false;
		text.resize(length);
		return length == 0 || reader.Read(&text[0], length);
	}

	// Chat and command text is a line a player typed. It is taken with its
	// control characters made visible, so that scripts, the console, the log and
	// the other players all get that one harmless line: no line break to forge
	// a log line with, no escape sequence for a terminal to obey. An escape is
	// longer than the byte it shows, so the text is cut back to `max` bytes
	// (before an escape that would not fit whole): a line of control bytes costs
	// the other players no more than any other line of its length.
	TString AsOneLine(const TString& text, size_t max)
	{
		if (text.size() <= max && !StringManager::NeedsEscaping(text.data(), text.size()))
			return text;
		return StringManager::EscapeControlCharacters(text, StringManager::LINE_BREAKS_ESCAPED, max);
	}
}

void CBaseServer::HandleChat(CNetMachine* pClient, Stream* pStream)
{
	CBinaryReader reader(pStream);
	TString strText;
	if (!ReadLengthAndText(reader, 1, strText) || strText[0] == '\0')
		return;
	strText = AsOneLine(strText, MAX_CLIENT_TEXT);
	UserChat(pClient, strText.data(), strText.size());
}

void CBaseServer::HandleCommand(CNetMachine* pClient, Stream* pStream)
{
	CBinaryReader reader(pStream);
	TString strCommand, strParameters;
	if (!ReadLengthAndText(reader, 1, strCommand) || !ReadLengthAndText(reader, 0, strParameters))
		return;
	// Only parameters shorter than a command line run (measured as they came).
	bool bRunnable = strParameters.size() < CCommandHandlers::MAX_LINE;
	// The line's end is not part of its parameters.
	while (!strParameters.empty() && (strParameters.back() == '\r' || strParameters.back() == '\n'))
		strParameters.pop_back();
	// The command runs with what of its parameters fits on a command line.
	TString strRunParameters = bRunnable ? AsOneLine(strParameters, CCommandHandlers::MAX_LINE - 1) : TString();
	strCommand = AsOneLine(strCommand, MAX_CLIENT_TEXT);
	strParameters = AsOneLine(strParameters, MAX_CLIENT_TEXT);
	// The client may go while the handlers run (a script may kick it).
	Strong<CNetMachine> pHold(pClient);
	CArgumentArray arguments(3);
	arguments.AddObject(pClient);
	arguments.AddString(strCommand.data(), strCommand.size());
	arguments.AddString(strParameters.data(), strParameters.size());
	bool bPrevented = false;
	m_pOnPlayerCommand->Trigger(arguments, bPrevented);
	if (bPrevented || !bRunnable)
		return;
	GetCommandHandlers()->Trigger(strCommand.c_str(), strRunParameters.c_str(), pClient, pClient && pClient->IsAdministrator());
}

void CBaseServer::HandleKey(CNetMachine* pClient, Stream* pStream)
{
	CBinaryReader reader(pStream);
	uint8_t ucState = 0;
	CKeyEvent event;
	if (!reader.ReadUInt8(&ucState) || !reader.ReadUInt32(&event.m_uiScanCode) || !reader.ReadUInt32(&event.m_uiKeyCode) ||
		!reader.ReadUInt16(&event.m_usModifiers) || !reader.ReadUInt32(&event.m_uiRepeatCount))
		return;
	event.m_bDown = (ucState & 1) != 0;
	if (CKeyBinds* pKeyBinds = m_pResourceMgr->GetKeyBinds())
		pKeyBinds->HandleKeyEvent(pClient, event);
}

namespace
{
	// The chat packet: u32 length, u32 colour, the text.
	Strong<Packet> NewChatPacket(const TChar* szText, size_t length, uint32_t colour)
	{
		Strong<Packet> pPacket = Strong<Packet>::Adopt(new Packet(PACKET_CHAT));
		CBinaryWriter writer(pPacket);
		writer.WriteUInt32((uint32_t)length);
		writer.WriteUInt32(colour);
		if (length)
			writer.Write(szText, length);
		return pPacket;
	}
}

void CBaseServer::SendChat(CNetMachine* pClient, const TChar* szText, size_t length, uint32_t colour)
{
	if (pClient && pClient->IsConsole())
		return;
	Strong<Packet> pPacket = NewChatPacket(szText, length, colour);
	if (pClient)
		pClient->SendPacket(pPacket, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, CHANNEL_CHAT);
	else
		SendToClients(pPacket, CHANNEL_CHAT);
}

void CBaseServer::SendChatExcept(CNetMachine* pExcluded, const TChar* szText, size_t length, uint32_t colour)
{
	SendToClients(NewChatPacket(szText, length, colour), CHANNEL_CHAT, pExcluded);
}

void CBaseServer::SetServerName(const TChar* szName, size_t length)
{
	m_Settings.m_strServerName = CutText(szName, length, CServerSettings::TEXT_LIMIT);
	// The server listing is told of the new name (its message 4) here.
	m_pServices->ListName(m_Settings.m_strServerName.c_str(), m_Settings.m_strServerName.size());
	Strong<Packet> pPacket = Strong<Packet>::Adopt(new Packet(PACKET_SERVER_NAME));
	CBinaryWriter(pPacket).WriteString(m_Settings.m_strServerName);
	SendToClients(pPacket, 7);
}

void CBaseServer::SetGameModeText(const TChar* szGameMode, size_t length)
{
	m_Settings.m_strGameMode = CutText(szGameMode, length, CServerSettings::TEXT_LIMIT);
	// The server listing is told of the new game mode (its message 3) here.
	m_pServices->ListGameMode(m_Settings.m_strGameMode.c_str(), m_Settings.m_strGameMode.size());
	SendGameMode(nullptr);
}
