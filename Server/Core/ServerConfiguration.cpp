/*
 * Reads the server's settings into CServerSettings from an element tree and from command-line and
 * console overrides. CServerConfiguration looks up keys on the root element and turns element text
 * into booleans, numbers, distances and length-limited strings. CutText keeps UTF-8 sequences
 * whole when it shortens text. CServerSettings starts from its constructor defaults, and
 * ParseBasics and ParseLists overwrite only what the tree supplies. ApplyOverrides lays checked
 * command-line values over the result and re-checks the rcon/HTTP port clash against the m_bRCon
 * that ParseBasics set. A value that must stop startup makes ParseBasics or ApplyOverrides return
 * false, while softer problems are logged and replaced by a default.
 */
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <strings.h>
#include "Engine/TavrinContext.h"
#include "Engine/TavrinHBF.h"
#include "Engine/TavrinString.h"
#include "CommandLine.h"
#include "GameNames.h"
#include "ServerConfiguration.h"

using Tavrin3D::CChunk;
using Tavrin3D::CElementChunk;
using Tavrin3D::Context;

namespace
{
	// The text of an element up to its first zero byte.
	TString ElementText(const CElementChunk* pElement)
	{
		// length is the value's size as GetValue reports it; strnlen cuts at the first zero inside
		// it, so a value with an embedded zero byte yields only the text before that byte.
		size_t length = 0;
		const TChar* szText = pElement->GetValue(&length);
		return TString(szText, strnlen(szText, length));
	}

	// Every child element of the root with this name, in document order.
	template<class F>
	void ForEachNamed(const CElementChunk* pRoot, const TChar* szName, F visit)
	{
		// A missing root visits nothing, so callers can pass GetRoot() unchecked.
		if (!pRoot)
			return;
		// Only direct children are visited, and names are compared without regard to case.
		for (size_t i = 0; i < pRoot->GetChildCount(); i++)
		{
			const CElementChunk* pElement = CElementChunk::From(pRoot->GetChild(i));
			if (pElement && strcasecmp(pElement->GetName().c_str(), szName) == 0)
				visit(pElement);
		}
	}

	// The first child element named `szFirst` and every element after it.
	template<class F>
	void ForEachFrom(const CElementChunk* pParent, const TChar* szFirst, F visit)
	{
		// pParent must not be null, unlike ForEachNamed's root.
		size_t count = pParent->GetChildCount();
		size_t i = 0;
		for (; i < count; i++)
		{
			const CElementChunk* pElement = CElementChunk::From(pParent->GetChild(i));
			if (pElement && strcasecmp(pElement->GetName().c_str(), szFirst) == 0)
				break;
		}
		// The loop continues from the match, so the matched element and every later element are
		// visited whatever their names; with no match i equals count and nothing is visited.
		for (; i < count; i++)
		{
			if (const CElementChunk* pElement = CElementChunk::From(pParent->GetChild(i)))
				visit(pElement);
		}
	}

	// Reads a number for a 16-bit setting: any long, so nothing wraps on the way.
	bool ParseLong(const TChar* szText, long& iOut)
	{
		// errno is cleared first because strtol only sets it on overflow, so a number too large
		// for a long is refused instead of clamped to LONG_MAX. Text that is not a number parses
		// as 0 and trailing characters are ignored, so 22000abc reads as 22000.
		errno = 0;
		long value = strtol(szText, nullptr, 10);
		if (errno == ERANGE)
			return false;
		iOut = value;
		return true;
	}
}

TString CutText(const TChar* szText, size_t length, size_t maxLength)
{
	// Null text gives an empty string, and a maxLength of 0 means no limit.
	if (!szText)
		return TString();
	if (maxLength == 0 || length <= maxLength)
		return TString(szText, length);
	// Example: the bytes 61 62 C3 A9 with maxLength 3. szText[3] is A9, a continuation byte, so
	// end drops to 2. szText[2] is C3, a lead byte, so the result is 61 62 rather than a string
	// ending in a lone C3. Reading szText[maxLength] stays in bounds because length exceeds
	// maxLength here.
	size_t end = maxLength;
	// szText[end] is the first byte left out: when it continues a UTF-8
	// sequence, the sequence it belongs to is left out whole (a sequence is at
	// most four bytes, so at most three bytes are given back).
	for (int i = 0; i < 3 && end > 0 && ((unsigned char)szText[end] & 0xC0) == 0x80; i++)
		end--;
	if (end > 0 && ((unsigned char)szText[end] & 0xC0) == 0x80)
		end = maxLength; // not UTF-8 at all: a plain byte cut
	else if (end < maxLength && ((unsigned char)szText[end] & 0xC0) != 0xC0)
		end = maxLength; // the bytes given back follow no lead byte: not a sequence
	return TString(szText, end);
}

// ---- CServerConfiguration ----

const CElementChunk* CServerConfiguration::GetElement(const TChar* szKey) const
{
	// Without a root or key the lookup yields nullptr, which every getter below treats as an
	// absent key.
	if (!m_pRoot || !szKey)
		return nullptr;
	return CElementChunk::From(m_pRoot->FindChunk(Tavrin3D::CHUNK_ELEMENT, 0, szKey, true));
}

const TChar* CServerConfiguration::GetText(const TChar* szKey) const
{
	const CElementChunk* pElement = GetElement(szKey);
	// Unlike GetStringValue, this returns the raw value with no cut at a zero byte and no length
	// limit.
	return pElement ? pElement->GetValue() : nullptr;
}

bool CServerConfiguration::GetBoolValue(const TChar* szKey, bool bDefault) const
{
	const TChar* szText = GetText(szKey);
	bool bValue = bDefault;
	// Missing text, empty text and text that ToBoolean reports it cannot parse all give bDefault.
	if (szText && *szText && Tavrin3D::StringManager::ToBoolean(szText, bValue))
		return bValue;
	return bDefault;
}

long CServerConfiguration::GetIntegerValue(const TChar* szKey, long iDefault) const
{
	const TChar* szText = GetText(szKey);
	if (!szText || !*szText)
		return iDefault;
	// There is no error check: text such as abc yields 0 and an overflowing number yields LONG_MAX
	// or LONG_MIN, so callers must range-check the result.
	return strtol(szText, nullptr, 10);
}

float CServerConfiguration::GetFloatValue(const TChar* szKey, float fDefault) const
{
	const TChar* szText = GetText(szKey);
	if (!szText || !*szText)
		return fDefault;
	// strtof accepts inf and nan and overflows to infinity; GetDistanceValue filters those
	// results.
	return strtof(szText, nullptr);
}

float CServerConfiguration::GetDistanceValue(const TChar* szKey, float fDefault) const
{
	float value = GetFloatValue(szKey, fDefault);
	// A missing key already returned fDefault, so this catches text like inf, nan or 1e99 that
	// parses to a non-finite float. Finite negative values pass through unchanged.
	if (!std::isfinite(value))
	{
		Context::LogWarn("The %s value %s is not a distance, using %g!", szKey, GetText(szKey), (double)fDefault);
		return fDefault;
	}
	return value;
}

TString CServerConfiguration::GetStringValue(const TChar* szKey, const TString& strDefault, size_t maxLength) const
{
	const CElementChunk* pElement = GetElement(szKey);
	// An element that exists with empty text gives an empty string, not strDefault.
	if (!pElement)
		return strDefault;
	TString strText = ElementText(pElement);
	return CutText(strText.data(), strText.size(), maxLength);
}

// ---- CServerSettings ----

const TChar* const CServerSettings::DEFAULT_LISTING_URL = "serverlist.zelvo.net";
const TChar* const CServerSettings::DEFAULT_LOG_TIMESTAMP = "%d/%m/%Y - %X";

// These defaults hold whenever a key is missing. The game port and the HTTP port start equal, and
// only the rcon and HTTP ports are ever compared.
CServerSettings::CServerSettings()
	: m_strLogTimestamp(DEFAULT_LOG_TIMESTAMP),
	  m_bServerBrowser(false),
	  m_iMaxPlayers(32),
	  m_usPort(22000),
	  m_usHTTPPort(22000),
	  m_usRConPort(23000),
	  m_bHTTPServer(true),
	  m_bRCon(false),
	  m_usSyncInterval(30),
	  m_eSyncMethod(SYNCMETHOD_INTERVAL),
	  m_eSyncPacketPriority(SYNCPRIORITY_LOW),
	  m_bSyncPacketReliable(false),
	  m_bSyncPacketUnsequenced(false),
	  m_bDuplicateNames(false),
	  m_bMultithreaded(false),
	  m_rguiMinClientVersion{1, 0, 0, 0},
	  m_uiGameId(0),
	  m_fStreamInDistance(100.0f),
	  m_fStreamOutDistance(200.0f)
{
	// Going through SetGame makes the game id and the accepted id list match the default name from
	// the start.
	SetGame("gta:iii");
}

bool CServerSettings::SetPassword(Tavrin3D::CSecurePassword& password, const TChar* szText)
{
	return password.SetPassword(szText);
}

const TChar* const CServerSettings::PORT_RANGE_TEXT = "a port is a number from 1 to 65535";

bool CServerSettings::IsValidPort(long value)
{
	// 0 is excluded, as is anything above 65535.
	return value >= 1 && value <= 0xFFFF;
}

bool CServerSettings::ReadPort(const CServerConfiguration& config, const TChar* szKey, uint16_t& usValue)
{
	const TChar* szText = config.GetText(szKey);
	// A missing or empty key keeps the current value and is not an error.
	if (!szText || !*szText)
		return true;
	long value = 0;
	if (!ParseLong(szText, value) || !IsValidPort(value))
	{
		// Never another port than the one asked for: another server may be there.
		Context::LogError("The %s value %s is out of range: %s!", szKey, szText, PORT_RANGE_TEXT);
		return false;
	}
	// The cast is lossless because value was checked to lie in 1..65535.
	usValue = (uint16_t)value;
	return true;
}

bool CServerSettings::ReadNumber16(const CServerConfiguration& config, const TChar* szKey, uint16_t& usValue)
{
	const TChar* szText = config.GetText(szKey);
	if (!szText || !*szText)
		return true;
	long value = 0;
	// Unlike ReadPort, 0 is accepted here.
	if (!ParseLong(szText, value) || value < 0 || value > 0xFFFF)
	{
		Context::LogError("The %s value %s is out of range: it is a number from 0 to 65535!", szKey, szText);
		return false;
	}
	usValue = (uint16_t)value;
	return true;
}

void CServerSettings::ReadBoolean(const CServerConfiguration& config, const TChar* szKey, bool& bValue)
{
	// The current value serves as the default, so a missing or unreadable key leaves it unchanged.
	bValue = config.GetBoolValue(szKey, bValue);
}

void CServerSettings::ReadText(const CServerConfiguration& config, const TChar* szKey, TString& strValue, size_t maxLength)
{
	// The current string is the fallback when the element is missing; an element that is present
	// but empty stores an empty string.
	strValue = config.GetStringValue(szKey, strValue, maxLength);
}

bool CServerSettings::ParseBasics(const CServerConfiguration& config)
{
	// 1. The log file.
	ReadText(config, "logpath", m_strLogPath, TEXT_LIMIT);
	// An empty default plus the empty check means an element with no text keeps
	// DEFAULT_LOG_TIMESTAMP, where ReadText would have stored an empty string.
	TString strTimestamp = config.GetStringValue("logtimestamp", TString(), TEXT_LIMIT);
	if (!strTimestamp.empty())
		m_strLogTimestamp = strTimestamp;
	// StartLog is called before any check below can log an error; it is skipped when no Context
	// exists.
	if (Context* pContext = Context::Get())
		pContext->StartLog(m_strLogPath.c_str(), m_strLogTimestamp.c_str());

	// 2. Identity and listing.
	ReadText(config, "bindip", m_strBindIP, TEXT_LIMIT);
	ReadText(config, "servername", m_strServerName, TEXT_LIMIT);
	ReadText(config, "gamemode", m_strGameMode, TEXT_LIMIT);
	ReadText(config, "serverlistingurl", m_strServerListingURL, TEXT_LIMIT);
	ReadBoolean(config, "serverbrowser", m_bServerBrowser);

	// 3. The player limit.
	long iMaxPlayers = config.GetIntegerValue("maxplayers", m_iMaxPlayers);
	if (iMaxPlayers == 0)
	{
		Context::LogError("The max players should at least be 1!");
		return false;
	}
	if (iMaxPlayers < 0 || iMaxPlayers > MAX_PLAYERS_CONFIG)
	{
		Context::LogError("The max players should not be set to anything more than 127!");
		return false;
	}
	m_iMaxPlayers = (int32_t)iMaxPlayers;

	// 4. Ports and side channels.
	if (!ReadPort(config, "port", m_usPort) || !ReadPort(config, "httpport", m_usHTTPPort))
		return false;
	// A limit of 0 leaves the HTTP URL uncut.
	ReadText(config, "httpurl", m_strHTTPURL, 0);
	if (!ReadPort(config, "rconport", m_usRConPort))
		return false;
	ReadBoolean(config, "httpserver", m_bHTTPServer);
	ReadBoolean(config, "rcon", m_bRCon);

	// 5. The remote console.
	if (m_bRCon)
	{
		// This runs only when rcon is on, after both ports have been read, so a value from the
		// tree for either port is compared; the game port is compared with neither.
		if (m_usRConPort == m_usHTTPPort)
		{
			Context::LogError("The rconport and httpport cannot match!");
			return false;
		}
		// Without an rconpassword key the password is left untouched. A failure here switches rcon
		// off but lets startup continue, unlike the join password below.
		if (const TChar* szPassword = config.GetText("rconpassword"))
		{
			if (!SetPassword(m_RConPassword, szPassword))
			{
				Context::LogError("Failed to set the rcon password!");
				m_bRCon = false;
			}
		}
	}

	// 6. Synchronisation.
	if (!ReadNumber16(config, "syncinterval", m_usSyncInterval))
		return false;
	const TChar* szSyncMethod = config.GetText("syncmethod");
	// The match is case-insensitive. An unknown name is logged and falls back to interval without
	// failing startup, and a missing key keeps the current method.
	if (szSyncMethod && *szSyncMethod)
	{
		if (strcasecmp(szSyncMethod, "none") == 0)
			m_eSyncMethod = SYNCMETHOD_NONE;
		else if (strcasecmp(szSyncMethod, "interval") == 0)
			m_eSyncMethod = SYNCMETHOD_INTERVAL;
		else if (strcasecmp(szSyncMethod, "replay") == 0)
			m_eSyncMethod = SYNCMETHOD_REPLAY;
		else
		{
			Context::LogError("Invalid syncmethod specified, using interval!");
			m_eSyncMethod = SYNCMETHOD_INTERVAL;
		}
	}
	const TChar* szSyncPriority = config.GetText("syncpacketpriority");
	// The same rules as syncmethod apply, with low as the fallback.
	if (szSyncPriority && *szSyncPriority)
	{
		if (strcasecmp(szSyncPriority, "immediate") == 0)
			m_eSyncPacketPriority = SYNCPRIORITY_IMMEDIATE;
		else if (strcasecmp(szSyncPriority, "high") == 0)
			m_eSyncPacketPriority = SYNCPRIORITY_HIGH;
		else if (strcasecmp(szSyncPriority, "medium") == 0)
			m_eSyncPacketPriority = SYNCPRIORITY_MEDIUM;
		else if (strcasecmp(szSyncPriority, "low") == 0)
			m_eSyncPacketPriority = SYNCPRIORITY_LOW;
		else
		{
			Context::LogError("Invalid syncpriority specified, using low!");
			m_eSyncPacketPriority = SYNCPRIORITY_LOW;
		}
	}
	ReadBoolean(config, "syncpacketreliable", m_bSyncPacketReliable);
	ReadBoolean(config, "syncpacketunsequenced", m_bSyncPacketUnsequenced);
	ReadBoolean(config, "duplicatenames", m_bDuplicateNames);
	ReadBoolean(config, "multithreaded", m_bMultithreaded);
	if (const TChar* szVersion = config.GetText("minclientversion"))
	{
		int rgiVersion[4] = {};
		int count = sscanf(szVersion, "%d.%d.%d.%d", &rgiVersion[0], &rgiVersion[1], &rgiVersion[2], &rgiVersion[3]);
		for (int i = 0; i < count && i < 4; i++)
			m_rguiMinClientVersion[i] = (uint32_t)rgiVersion[i];
	}

	// 7. The join password. A server that was asked for a password must not
	// start open because the salt could not be drawn.
	if (!SetPassword(m_Password, config.GetText("password")))
	{
		Context::LogError("Failed to set the server password!");
		return false;
	}
	return true;
}

void CServerSettings::ParseLists(const CServerConfiguration& config)
{
	// This may be null, which ForEachNamed checks for.
	const CElementChunk* pRoot = config.GetRoot();

	// 11. The resources to start.
	if (const CElementChunk* pResources = config.GetElement("resources"))
	{
		// Collection starts at the first child named resource and takes every child after it
		// regardless of name; a child without a src attribute is skipped.
		ForEachFrom(pResources, "resource", [this](const CElementChunk* pElement) {
			tResourceToStart resource;
			if (!pElement->AttributeText("src", resource.m_strName))
				return;
			TString strPrivileged;
			if (pElement->AttributeText("privileged", strPrivileged))
				resource.m_bHasPrivileged = Tavrin3D::StringManager::ToBoolean(strPrivileged.c_str(), resource.m_bPrivileged);
			m_ResourcesToStart.push_back(resource);
		});
	}

	// 12. Server variables.
	ForEachNamed(pRoot, "cvar", [this](const CElementChunk* pElement) {
		TString strName, strValue;
		if (!pElement->AttributeText("name", strName))
			Context::LogError("CVar in config without name attribute!");
		else if (!pElement->AttributeText("value", strValue))
			Context::LogError("CVar %s in config without value attribute!", strName.c_str());
		else
			m_CVars.Set(strName.c_str(), strValue.c_str());
	});

	// 13. Rules.
	ForEachNamed(pRoot, "rule", [this](const CElementChunk* pElement) {
		TString strName, strValue;
		if (!pElement->AttributeText("name", strName))
			Context::LogError("Rule in config without name attribute!");
		else if (!pElement->AttributeText("value", strValue))
			Context::LogError("Rule %s in config without value attribute!", strName.c_str());
		else
			SetRule(strName.c_str(), strValue.c_str());
	});

	// 14. The game.
	SetGame(config.GetStringValue("game", m_strGame, 0));

	// 15. Stream distances.
	m_fStreamInDistance = config.GetDistanceValue("streamindistance", m_fStreamInDistance);
	m_fStreamOutDistance = config.GetDistanceValue("streamoutdistance", m_fStreamOutDistance);
}

void CServerSettings::SetGame(const TString& strGame)
{
	m_strGame = strGame;
	// The accepted list is reset to exactly this one id on every call, discarding any earlier
	// entries.
	m_uiGameId = (uint32_t)FindGameId(m_strGame.c_str());
	m_AcceptedGameIds.assign(1, m_uiGameId);
}

void CServerSettings::SetRule(const TChar* szName, const TChar* szValue)
{
	if (!szName || !szValue)
		return;
	// This is a linear search comparing the stored name with == against szName; a null name or
	// value is ignored.
	for (tRule& rule : m_Rules)
	{
		if (rule.m_strName == szName)
		{
			rule.m_strValue = szValue;
			return;
		}
	}
	m_Rules.push_back(tRule{szName, szValue});
}

const TChar* CServerSettings::GetRule(const TChar* szName) const
{
	// A null or unknown name gives nullptr.
	if (!szName)
		return nullptr;
	for (const tRule& rule : m_Rules)
	{
		if (rule.m_strName == szName)
			return rule.m_strValue.c_str();
	}
	return nullptr;
}

const TChar* CServerSettings::GetServerListingURL() const
{
	// An empty listing URL, whether never set or set empty, falls back to DEFAULT_LISTING_URL.
	return m_strServerListingURL.empty() ? DEFAULT_LISTING_URL : m_strServerListingURL.c_str();
}

bool CServerSettings::ApplyOverrides(const tStartupOptions& options)
{
	struct tPort
	{
		bool m_bSet;
		int32_t m_iValue;
		const TChar* m_szOption;
		uint16_t* m_pusTarget;
	};
	// This table drives both the checking loop and the applying loop below, so a new port override
	// needs only one row here.
	const tPort ports[] = {
		{ options.m_bPortSet, options.m_iPort, "-port", &m_usPort },
		{ options.m_bHttpPortSet, options.m_iHttpPort, "-httpport", &m_usHTTPPort },
		{ options.m_bRconPortSet, options.m_iRconPort, "-rconport", &m_usRConPort },
	};

	// Every value is checked before any is applied.
	bool bValid = true;
	for (const tPort& port : ports)
	{
		if (port.m_bSet && !IsValidPort(port.m_iValue))
		{
			Context::LogError("Invalid %s value %d given on the command line: %s!", port.m_szOption, (int)port.m_iValue,
				PORT_RANGE_TEXT);
			bValid = false;
		}
	}
	// The same limit as the configuration file's.
	if (options.m_bMaxPlayersSet && (options.m_iMaxPlayers < 1 || options.m_iMaxPlayers > MAX_PLAYERS_CONFIG))
	{
		Context::LogError("Invalid -maxplayers value %d given on the command line: the player limit is a number from 1 to %d!",
			(int)options.m_iMaxPlayers, (int)MAX_PLAYERS_CONFIG);
		bValid = false;
	}
	if (!bValid)
		return false;

	// The clash check uses the merged values. Example: with rcon on, the file's httpport 22000 and
	// -rconport 22000 give 22000 on both sides, and the call fails before anything is applied.
	// When neither port is given on the command line nothing is compared here.
	uint16_t usHTTPPort = options.m_bHttpPortSet ? (uint16_t)options.m_iHttpPort : m_usHTTPPort;
	uint16_t usRConPort = options.m_bRconPortSet ? (uint16_t)options.m_iRconPort : m_usRConPort;
	if (m_bRCon && (options.m_bHttpPortSet || options.m_bRconPortSet) && usHTTPPort == usRConPort)
	{
		Context::LogError("The rconport and httpport cannot match!");
		return false;
	}

	// The casts are lossless because IsValidPort accepted every port that is set.
	for (const tPort& port : ports)
	{
		if (port.m_bSet)
			*port.m_pusTarget = (uint16_t)port.m_iValue;
	}
	if (options.m_bMaxPlayersSet)
		m_iMaxPlayers = options.m_iMaxPlayers;
	if (options.m_bBindIPSet)
		m_strBindIP = CutText(options.m_strBindIP.data(), strnlen(options.m_strBindIP.c_str(), options.m_strBindIP.size()), TEXT_LIMIT);
	if (options.m_bMultithreadedSet)
		m_bMultithreaded = options.m_bMultithreaded;
	return true;
}

// ---- Configuration commands ----

bool CServerSettings::OnServerName(const TChar*, const TChar* szValue, void* pUser)
{
	// pUser is the CServerSettings that RegisterConfig passed as this; szValue must not be null,
	// since strlen reads it.
	static_cast<CServerSettings*>(pUser)->m_strServerName = CutText(szValue, strlen(szValue), TEXT_LIMIT);
	return true;
}

bool CServerSettings::OnListenIP(const TChar*, const TChar* szValue, void* pUser)
{
	static_cast<CServerSettings*>(pUser)->m_strBindIP = CutText(szValue, strlen(szValue), TEXT_LIMIT);
	return true;
}

bool CServerSettings::OnListenPort(const TChar*, int iValue, void* pUser)
{
	// Returning false rejects the value and leaves the port unchanged.
	if (!IsValidPort(iValue))
		return false;
	static_cast<CServerSettings*>(pUser)->m_usPort = (uint16_t)iValue;
	return true;
}

bool CServerSettings::OnMaxPlayers(const TChar*, int iValue, void* pUser)
{
	// This is the same 1..MAX_PLAYERS_CONFIG range used for the file and the command line.
	if (iValue < 1 || iValue > MAX_PLAYERS_CONFIG)
		return false;
	static_cast<CServerSettings*>(pUser)->m_iMaxPlayers = iValue;
	return true;
}

bool CServerSettings::OnPassword(const TChar*, const TChar* szValue, void* pUser)
{
	CServerSettings* pSettings = static_cast<CServerSettings*>(pUser);
	// SetPassword's result is passed back, so a failed password set is reported to the caller.
	return pSettings->SetPassword(pSettings->m_Password, szValue);
}

bool CServerSettings::OnOwner(const TChar*, const TChar* szValue, void* pUser)
{
	// The owner is stored as a rule named Owner, replacing any earlier Owner rule.
	static_cast<CServerSettings*>(pUser)->SetRule("Owner", szValue);
	return true;
}

bool CServerSettings::OnWebsite(const TChar*, const TChar* szValue, void* pUser)
{
	static_cast<CServerSettings*>(pUser)->SetRule("Website", szValue);
	return true;
}

bool CServerSettings::OnGameModeName(const TChar*, const TChar* szValue, void* pUser)
{
	static_cast<CServerSettings*>(pUser)->m_strGameMode = CutText(szValue, strlen(szValue), TEXT_LIMIT);
	return true;
}

bool CServerSettings::OnMapName(const TChar*, const TChar* szValue, void* pUser)
{
	static_cast<CServerSettings*>(pUser)->m_strMapName = CutText(szValue, strlen(szValue), TEXT_LIMIT);
	return true;
}

bool CServerSettings::OnRCon(const TChar*, bool bValue, void* pUser)
{
	static_cast<CServerSettings*>(pUser)->m_bRCon = bValue;
	return true;
}

bool CServerSettings::OnRConPort(const TChar*, int iValue, void* pUser)
{
	if (!IsValidPort(iValue))
		return false;
	static_cast<CServerSettings*>(pUser)->m_usRConPort = (uint16_t)iValue;
	return true;
}

bool CServerSettings::OnRConPass(const TChar*, const TChar* szValue, void* pUser)
{
	CServerSettings* pSettings = static_cast<CServerSettings*>(pUser);
	return pSettings->SetPassword(pSettings->m_RConPassword, szValue);
}

void CServerSettings::RegisterConfig(Tavrin3D::CConfig& config)
{
	// Each handler is registered with this as its user pointer, which the static handlers cast
	// back to CServerSettings.
	config.RegisterCallback("server_name", this, &OnServerName);
	config.RegisterCallback("listen_ip", this, &OnListenIP);
	config.RegisterCallback("listen_port", this, &OnListenPort);
	config.RegisterCallback("max_players", this, &OnMaxPlayers);
	config.RegisterCallback("password", this, &OnPassword);
	config.RegisterCallback("owner", this, &OnOwner);
	config.RegisterCallback("website", this, &OnWebsite);
	config.RegisterCallback("gamemode_name", this, &OnGameModeName);
	config.RegisterCallback("map_name", this, &OnMapName);
	config.RegisterCallback("rcon", this, &OnRCon);
	config.RegisterCallback("rcon_port", this, &OnRConPort);
	config.RegisterCallback("rcon_pass", this, &OnRConPass);
}
