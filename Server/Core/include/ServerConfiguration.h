#pragma once
// The server's configuration: a read-only view over the parsed server.xml and
// the settings record the server keeps, filled from the file, the command line
// and the configuration commands.
#include <vector>
#include "Engine/TavrinConfig.h"
#include "Engine/TavrinHash.h"

namespace Tavrin3D
{
	class CElementChunk;
}
struct tStartupOptions;

// A key is the first child element of the root whose name matches it
// case-insensitively; its value is the element's text.
class CServerConfiguration
{
public:
	explicit CServerConfiguration(const Tavrin3D::CElementChunk* pRoot) : m_pRoot(pRoot) {}

	const Tavrin3D::CElementChunk* GetRoot() const { return m_pRoot; }
	// The key's element, or null.
	const Tavrin3D::CElementChunk* GetElement(const TChar* szKey) const;
	// The key's text (up to its first zero byte), or null when the key is
	// missing. An element without text gives an empty text.
	const TChar* GetText(const TChar* szKey) const;

	// The default when the key is missing, has no text, or has text other than
	// "true", "false", "1" or "0".
	bool GetBoolValue(const TChar* szKey, bool bDefault) const;
	// strtol in base 10 (text that is no number reads as 0); the default when
	// the key is missing or has no text.
	long GetIntegerValue(const TChar* szKey, long iDefault) const;
	// strtof; the default when the key is missing or has no text.
	float GetFloatValue(const TChar* szKey, float fDefault) const;
	// GetFloatValue for a distance: a value that is not finite logs a warning
	// and gives the default.
	float GetDistanceValue(const TChar* szKey, float fDefault) const;
	// The key's text cut to `maxLength` bytes (never inside a UTF-8 sequence;
	// 0 means no limit); the default when the key is missing.
	TString GetStringValue(const TChar* szKey, const TString& strDefault, size_t maxLength) const;

private:
	const Tavrin3D::CElementChunk* m_pRoot;
};

// Cuts a text to at most `maxLength` bytes without leaving part of a UTF-8
// sequence at the end.
TString CutText(const TChar* szText, size_t length, size_t maxLength);

enum eSyncMethod
{
	SYNCMETHOD_NONE = 0,
	SYNCMETHOD_INTERVAL = 1,
	SYNCMETHOD_REPLAY = 2,
};

enum eSyncPacketPriority
{
	SYNCPRIORITY_IMMEDIATE = 0,
	SYNCPRIORITY_HIGH = 1,
	SYNCPRIORITY_MEDIUM = 2,
	SYNCPRIORITY_LOW = 3,
};

// A resource to start, with the privileged flag its element asked for (the
// flag applies only to a resource that is known).
struct tResourceToStart
{
	TString m_strName;
	bool m_bHasPrivileged = false;
	bool m_bPrivileged = false;
};

struct tRule
{
	TString m_strName;
	TString m_strValue;
};

// Every setting of the server with its default.
class CServerSettings
{
public:
	enum
	{
		TEXT_LIMIT = 63,
		// The largest player limit: the configuration file, the command line
		// and the configuration command all accept 1 to this.
		MAX_PLAYERS_CONFIG = 127,
	};
	static const TChar* const DEFAULT_LISTING_URL;
	// The range of every port (game, HTTP, remote console), wherever it is given.
	static const TChar* const PORT_RANGE_TEXT;
	static bool IsValidPort(long value);
	static const TChar* const DEFAULT_LOG_TIMESTAMP;

	CServerSettings();
	virtual ~CServerSettings() {}
	CServerSettings(const CServerSettings&) = delete;
	CServerSettings& operator=(const CServerSettings&) = delete;

	// Log file, texts, limits, ports, remote console, sync settings, minimum
	// client version and join password. False (its line logged) when the
	// server cannot start on them.
	bool ParseBasics(const CServerConfiguration& config);
	// Resources to start, server variables, rules, game and stream distances.
	void ParseLists(const CServerConfiguration& config);

	// Exact (case-sensitive) names: an existing rule gets the new value in
	// place, a new one is appended.
	void SetRule(const TChar* szName, const TChar* szValue);
	// The rule's value, or null.
	const TChar* GetRule(const TChar* szName) const;

	// Registers the configuration commands (server_name, listen_ip, ...) with
	// handlers acting on these settings.
	void RegisterConfig(Tavrin3D::CConfig& config);

	// Applies the command-line overrides that were given. False (each bad value
	// logged, nothing applied) when a port is not within 1..65535 or the player
	// limit not within 1..127.
	bool ApplyOverrides(const tStartupOptions& options);

	// Sets the game text and the game id from the game-name table (-1 when the
	// text names no game); the accepted games become that one id.
	void SetGame(const TString& strGame);

	// Sync packet flags: bit 0 reliable, bit 1 unsequenced.
	uint32_t GetSyncPacketFlags() const { return (m_bSyncPacketReliable ? 1u : 0u) | (m_bSyncPacketUnsequenced ? 2u : 0u); }
	// The listing address, the built-in one when none is set.
	const TChar* GetServerListingURL() const;

	TString m_strLogPath;
	TString m_strLogTimestamp;
	TString m_strBindIP;
	TString m_strServerName;
	TString m_strGameMode;
	TString m_strMapName;
	TString m_strServerListingURL;
	bool m_bServerBrowser;
	int32_t m_iMaxPlayers;
	uint16_t m_usPort;
	uint16_t m_usHTTPPort;
	TString m_strHTTPURL;
	uint16_t m_usRConPort;
	bool m_bHTTPServer;
	bool m_bRCon;
	Tavrin3D::CSecurePassword m_RConPassword;
	uint16_t m_usSyncInterval;
	eSyncMethod m_eSyncMethod;
	eSyncPacketPriority m_eSyncPacketPriority;
	bool m_bSyncPacketReliable;
	bool m_bSyncPacketUnsequenced;
	bool m_bDuplicateNames;
	bool m_bMultithreaded;
	// major, minor, patch, build
	uint32_t m_rguiMinClientVersion[4];
	Tavrin3D::CSecurePassword m_Password;

	std::vector<tResourceToStart> m_ResourcesToStart;
	Tavrin3D::CVarSystem m_CVars;
	std::vector<tRule> m_Rules;

	TString m_strGame;
	uint32_t m_uiGameId;
	std::vector<uint32_t> m_AcceptedGameIds;

	float m_fStreamInDistance;
	float m_fStreamOutDistance;

protected:
	// Hashes a password into its stored form (a null or empty text clears it);
	// false when no random salt could be drawn.
	virtual bool SetPassword(Tavrin3D::CSecurePassword& password, const TChar* szText);

private:
	// A port key (1 to 65535); false, its line logged, when it is out of range.
	bool ReadPort(const CServerConfiguration& config, const TChar* szKey, uint16_t& usValue);
	// A 16-bit number key (0 to 65535); false, its line logged, when out of range.
	bool ReadNumber16(const CServerConfiguration& config, const TChar* szKey, uint16_t& usValue);
	void ReadBoolean(const CServerConfiguration& config, const TChar* szKey, bool& bValue);
	void ReadText(const CServerConfiguration& config, const TChar* szKey, TString& strValue, size_t maxLength);

	static bool OnServerName(const TChar*, const TChar* szValue, void* pUser);
	static bool OnListenIP(const TChar*, const TChar* szValue, void* pUser);
	static bool OnListenPort(const TChar*, int iValue, void* pUser);
	static bool OnMaxPlayers(const TChar*, int iValue, void* pUser);
	static bool OnPassword(const TChar*, const TChar* szValue, void* pUser);
	static bool OnOwner(const TChar*, const TChar* szValue, void* pUser);
	static bool OnWebsite(const TChar*, const TChar* szValue, void* pUser);
	static bool OnGameModeName(const TChar*, const TChar* szValue, void* pUser);
	static bool OnMapName(const TChar*, const TChar* szValue, void* pUser);
	static bool OnRCon(const TChar*, bool bValue, void* pUser);
	static bool OnRConPort(const TChar*, int iValue, void* pUser);
	static bool OnRConPass(const TChar*, const TChar* szValue, void* pUser);
};
