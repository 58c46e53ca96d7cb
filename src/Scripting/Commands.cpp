/*
 * Keeps the command table: CCommandHandlers owns every handler, stores them by GetNameKey of the
 * name, and matches names without regard to case, plus one optional handler for unknown commands.
 * A typed line enters through ConsoleCommand: text without a leading '/' goes to "say", otherwise
 * ConsoleCommandOnly splits off the command word and Trigger runs the matching handler, falling
 * back to Unhandled. Console-only handlers run only for console callers, and NeedsConsole lets a
 * caller check a line for that before running it.
 */
#include <cstring>
#include "Scripting/Commands.h"
#include "Engine/TavrinHash.h"
#include "Engine/TavrinString.h"

namespace Tavrin3D
{
	namespace
	{
		// The length of at most `max` bytes of `szText` that ends on a character boundary.
		size_t CutUTF8(const TChar* szText, size_t length, size_t max)
		{
			// Reading szText[max] is in range because max < length. For "aé" (bytes 'a', 0xC3,
			// 0xA9) with max 2: szText[2] is a continuation byte, so n drops to 1 and only "a" is
			// kept.
			if (length <= max)
				return length;
			size_t n = max;
			// Step back over continuation bytes so a character is never split.
			while (n > 0 && ((uint8)szText[n] & 0xC0) == 0x80)
				n--;
			return n;
		}
	}

	// A handler is console-only until SetConsoleOnly changes it, as script handlers do.
	CCommandHandler::CCommandHandler()
		: m_pHandlers(nullptr), m_pResource(nullptr), m_uiHash(0), m_bConsoleOnly(true)
	{
	}

	CCommandHandlers::CCommandHandlers()
		: m_Count(0), m_pUnhandled(nullptr), m_bServerSide(false), m_pLogger(&m_DefaultLogger)
	{
	}

	// The table owns every handler registered in it and the unhandled one.
	CCommandHandlers::~CCommandHandlers()
	{
		for (auto& entry : m_Handlers)
			delete entry.second;
		m_Handlers.clear();
		delete m_pUnhandled;
	}

	CCommandHandler* CCommandHandlers::FindCommandHandler(const TChar* szName) const
	{
		if (!szName)
			return nullptr;
		// Both sides are lowered, so "Kick" finds a handler registered as "kick"; every entry
		// sharing the key is compared by name, so a key collision never matches another command.
		TString strLower = StringManager::ToLower(szName, strlen(szName));
		auto range = m_Handlers.equal_range(GetNameKey(strLower));
		for (auto it = range.first; it != range.second; ++it)
			if (StringManager::ToLower(it->second->m_strName) == strLower)
				return it->second;
		return nullptr;
	}

	bool CCommandHandlers::AddCommandHandler(CCommandHandler* pHandler, const TChar* szName)
	{
		if (!pHandler)
			return false;
		// The table takes ownership even on failure: a null or empty name, or one already taken in
		// any case, deletes the handler, so the caller must not use it after false.
		if (!szName || !*szName || FindCommandHandler(szName))
		{
			delete pHandler;
			return false;
		}
		pHandler->m_pHandlers = this;
		pHandler->m_strName = szName;
		pHandler->m_uiHash = GetNameKey(szName);
		m_Handlers.emplace(pHandler->m_uiHash, pHandler);
		m_Count++;
		return true;
	}

	void CCommandHandlers::AddUnhandledCmdProc(CCommandHandler* pHandler)
	{
		// Adding the current handler again must not delete it.
		if (pHandler == m_pUnhandled)
			return;
		// The previous handler is deleted; null leaves none.
		delete m_pUnhandled;
		m_pUnhandled = pHandler;
		if (m_pUnhandled)
			m_pUnhandled->m_pHandlers = this;
	}

	bool CCommandHandlers::RemoveCommandHandler(CCommandHandler* pHandler)
	{
		if (!pHandler)
			return false;
		// Only the entry holding this exact pointer is removed and deleted, so the pointer dangles
		// after true; an unknown handler gives false and is not deleted.
		auto range = m_Handlers.equal_range(pHandler->m_uiHash);
		for (auto it = range.first; it != range.second; ++it)
		{
			if (it->second == pHandler)
			{
				m_Handlers.erase(it);
				m_Count--;
				delete pHandler;
				return true;
			}
		}
		return false;
	}

	void CCommandHandlers::RemoveHandlers(CResource* pResource)
	{
		if (!pResource)
			return;
		for (auto it = m_Handlers.begin(); it != m_Handlers.end();)
		{
			if (it->second->m_pResource == pResource)
			{
				delete it->second;
				// erase returns the next entry, so the walk continues after the deletion.
				it = m_Handlers.erase(it);
				m_Count--;
			}
			else
				++it;
		}
	}

	bool CCommandHandlers::Trigger(const TChar* szCommand, const TChar* szParameters, CBaseObject* pClient, bool bIsConsole)
	{
		CCommandHandler* pHandler = FindCommandHandler(szCommand);
		if (!pHandler)
			return false;
		// A refusal gives false, so ConsoleCommandOnly passes the line to Unhandled.
		if (pHandler->m_bConsoleOnly && !bIsConsole)
			return false;

		const TChar* szSource = szParameters ? szParameters : "";
		// Parameters are capped at MAX_LINE - 1 bytes on a character boundary and lose trailing CR
		// and LF: "bob\r\n" becomes "bob".
		size_t length = CutUTF8(szSource, strlen(szSource), MAX_LINE - 1);
		while (length > 0 && (szSource[length - 1] == '\r' || szSource[length - 1] == '\n'))
			length--;
		TString strParameters(szSource, length);

		// The handler may remove commands (itself included) while it runs: keep
		// the name it was found by, not the handler, for anything after the call.
		TString strCommand = szCommand;
		pHandler->Execute(strCommand.c_str(), strParameters.c_str(), pClient);
		return true;
	}

	void CCommandHandlers::Unhandled(const TChar* szCommand, const TChar* szParameters, CBaseObject* pClient, bool bIsConsole)
	{
		// The unhandled handler is bound by the same console-only rule.
		if (m_pUnhandled && (bIsConsole || !m_pUnhandled->m_bConsoleOnly))
			m_pUnhandled->Execute(szCommand, szParameters, pClient);
	}

	bool CCommandHandlers::ConsoleCommandOnly(const TChar* szLine, CBaseObject* pClient, bool bIsConsole)
	{
		if (!szLine)
			return false;
		// The line is split at the first space, CR or LF: "kick bob 5" gives command "kick" and
		// parameters "bob 5"; a bare "kick" passes "" to Trigger but null to Unhandled.
		size_t length = CutUTF8(szLine, strlen(szLine), MAX_LINE);
		TString strLine(szLine, length);

		size_t split = strLine.find_first_of(" \r\n");
		TString strCommand = strLine.substr(0, split);
		bool bHasParameters = split != TString::npos;
		TString strParameters = bHasParameters ? strLine.substr(split + 1) : TString();

		if (strParameters.size() < MAX_LINE && Trigger(strCommand.c_str(), strParameters.c_str(), pClient, bIsConsole))
			return true;
		// Also reached when a handler exists but refused a non-console caller.
		Unhandled(strCommand.c_str(), bHasParameters ? strParameters.c_str() : nullptr, pClient, bIsConsole);
		return false;
	}

	bool CCommandHandlers::ConsoleCommand(const TChar* szLine, CBaseObject* pClient, bool bIsConsole)
	{
		if (!szLine)
			return false;
		size_t length = strlen(szLine);
		// Empty lines and lines of MAX_LINE bytes or more are rejected before any handler runs.
		if (length == 0 || length >= MAX_LINE)
			return false;
		if (szLine[0] != '/')
		{
			// Plain text is chat: the whole line becomes the parameters of "say", and the result
			// is false even when it was handled.
			if (!Trigger("say", szLine, pClient, bIsConsole))
				Unhandled("say", szLine, pClient, bIsConsole);
			return false;
		}
		// A lone "/" does nothing.
		if (length == 1)
			return false;
		return ConsoleCommandOnly(szLine + 1, pClient, bIsConsole);
	}

	bool CCommandHandlers::NeedsConsole(const TChar* szLine, TString& strCommand) const
	{
		if (!szLine || szLine[0] != '/')
			return false;
		// Parses like ConsoleCommandOnly but only looks the command up; strCommand is set for any
		// line starting with '/', even when the result is false.
		size_t length = CutUTF8(szLine + 1, strlen(szLine + 1), MAX_LINE);
		TString strLine(szLine + 1, length);
		strCommand = strLine.substr(0, strLine.find_first_of(" \r\n"));
		if (strCommand.empty())
			return false;
		CCommandHandler* pHandler = FindCommandHandler(strCommand.c_str());
		return pHandler && pHandler->IsConsoleOnly();
	}
}
