#pragma once
// LAN query answers: server browsers on the local network send a small
// datagram starting with FF FF to the game port and get the server's name,
// game mode, players and rules back. The main loop copies what an answer may
// show into the query snapshot once per pass; the handler (on the thread that
// services the transport) reads only that snapshot, under its lock.
#include <cstdint>
#include <memory>
#include <vector>
#include "Engine/TavrinThreading.h"
#include "Network/NetSystem.h"

class IServerView;
namespace Tavrin3D { class CENetSystem; }

// A text of at most N bytes, stored in place so refreshing it never allocates.
template <size_t N>
struct tQueryText
{
	enum { MAX_LENGTH = N };

	uint16_t m_usLength = 0;
	TChar m_szText[N + 1] = {};

	// Copies at most N bytes (never cutting a UTF-8 sequence in two).
	void Set(const TChar* szText, size_t length);
	void Set(const TString& strText) { Set(strText.data(), strText.size()); }
};

// What a LAN query answer shows, refreshed by the main loop every pass.
struct tQuerySnapshot
{
	enum
	{
		SHORT_TEXT = 63,
		LONG_TEXT = 255,
		MAX_PLAYERS = 256,
		MAX_RULES = 256,
	};

	struct tPlayer
	{
		uint8_t m_ucSlot;
		tQueryText<LONG_TEXT> m_Name;
	};

	struct tRule
	{
		tQueryText<LONG_TEXT> m_Name;
		tQueryText<LONG_TEXT> m_Value;
	};

	uint8_t m_ucGameId = 0;
	tQueryText<SHORT_TEXT> m_ProductName;
	uint8_t m_ucPasswordSet = 0;
	tQueryText<SHORT_TEXT> m_ServerName;
	tQueryText<SHORT_TEXT> m_GameMode;
	tQueryText<SHORT_TEXT> m_MapName;
	uint8_t m_ucClientCount = 0;
	uint8_t m_ucPlayerLimit = 0;
	uint64_t m_uiPlayerCount = 0;
	tPlayer m_Players[MAX_PLAYERS] = {};
	uint64_t m_uiRuleCount = 0;
	tRule m_Rules[MAX_RULES] = {};

	// Fills the snapshot in place from the server (the caller holds the
	// server lock).
	void Fill(IServerView* pServer);
};

// Sections and fields a request asks for, and the values of the datagram.
enum eFGPValue
{
	FGP_VERSION = 1,
	FGP_TYPE_QUERY = 1,
	FGP_ANSWER_PRESENCE = 128,
	FGP_ANSWER_QUERY = 129,

	FGP_SECTION_INFO = 1,
	FGP_SECTION_PLAYERS = 2,
	FGP_SECTION_EXTRA = 4,
	FGP_SECTION_RULES = 8,
	FGP_SECTIONS_ALL = 15,

	FGP_INFO_PRODUCT = 1,
	FGP_INFO_PASSWORD = 2,
	FGP_INFO_SERVER_NAME = 4,
	FGP_INFO_GAME_MODE = 8,
	FGP_INFO_MAP_NAME = 16,
	FGP_INFO_CLIENT_COUNT = 32,
	FGP_INFO_PLAYER_LIMIT = 64,
	FGP_INFO_ALL = 127,

	FGP_PLAYER_SLOT = 1,
	FGP_PLAYER_NAME = 2,
	FGP_PLAYER_ALL = 3,
	// A player fields byte with this bit is followed by one more byte.
	FGP_PLAYER_MORE = 64,
};

// A request datagram: FF FF, "FGP\0", version, type and, for a full query,
// the sections byte and the field bytes the sections call for.
class CFGPRequest
{
public:
	enum { HEADER_SIZE = 8 };

	// False (nothing answered) when the bytes end before a field, the magic
	// is wrong or the version is not 1. Bytes after the request are ignored.
	bool Read(const uint8_t* pData, size_t length);

	uint8_t m_ucVersion = 0;
	uint8_t m_ucType = 0;
	uint8_t m_ucSections = 0;
	uint8_t m_ucInfoFields = 0;
	uint8_t m_ucPlayerFields = 0;
};

// The answer to a request, written from the snapshot.
class CFGPResponse
{
public:
	enum
	{
		// The largest answer sent: whole player and rule entries are left out
		// (their counts say how many follow) rather than let an answer grow past it.
		MAX_SIZE = 8192,
		// An answer is never larger than this many times its request, or
		// than SMALL_SIZE (one datagram no path cuts in pieces), whichever is
		// more: a datagram whose sender is forged makes the server send its
		// victim little more than the datagram itself. A browser that pads its
		// request gets up to MAX_SIZE.
		AMPLIFICATION = 8,
		SMALL_SIZE = 1200,
	};
	// At most this many players and rules in one answer.
	enum { MAX_ENTRIES = 255 };
	// The longest text of a short string (its length byte holds length + 1).
	enum { MAX_TEXT = 254 };

	// The largest answer to a request datagram of that many bytes.
	static size_t GetLimit(size_t requestSize);
	// Writes the whole answer into the packet (a scratch packet with nothing
	// written yet); never more than `limit` bytes (nor MAX_SIZE), though the
	// header and the information section always go whole.
	static void Write(const CFGPRequest& request, const tQuerySnapshot& snapshot, Tavrin3D::Packet* pPacket,
		size_t limit = MAX_SIZE);
};

// Bounds what the server sends to query senders, whose addresses a datagram
// cannot prove. All answers together take at most BYTES_IN_ALL bytes a window
// (a flood of forged queries never turns the server into an amplifier of
// more), and that budget is shared fairly among the addresses asking: each
// window, every address may take an equal share of it, where those that asked
// for less in the last window leave what they did not take to the others, and
// one share is kept for an address that has not asked yet (and the others
// leave one small answer's worth of the budget to such). What an address
// does not take of its share stays its own for later (up to one largest
// answer it asks for), so an answer larger than a share still goes out now
// and then.
// Each address also gets at most ANSWERS_PER_ADDRESS answers a window.
// Addresses are kept in a fixed table under a secret hash, with no room to
// run out of: one that finds no place shares an account with the others that
// found none, and the table forgets addresses that went quiet.
class CLANQueryLimiter
{
public:
	enum
	{
		WINDOW_MS = 1000,
		ANSWERS_PER_ADDRESS = 10,
		BYTES_IN_ALL = 256 * 1024,
		// Places for addresses, and places an address may take in the table.
		TABLE_SIZE = 16384,
		PROBES = 8,
	};

	// `secret` keys the table's hash (0: a random one).
	explicit CLANQueryLimiter(uint64_t secret = 0);

	// True (and counted) when an answer of `size` bytes may go to the address now.
	bool Allow(uint32_t address, size_t size, uint64_t now);
	// Bytes one address may take in the window of `now` (up to all of them).
	size_t GetShare(uint64_t now);

private:
	struct tAccount
	{
		uint32_t m_uiAddress = 0;
		// The window it was last asked in (0: never).
		uint64_t m_uiWindow = 0;
		// Bytes asked for in that window, and what may still be sent.
		uint32_t m_uiAsked = 0;
		uint32_t m_uiCredit = 0;
		uint32_t m_uiAnswers = 0;
		// The size of the last answer asked for: credit is kept up to it.
		uint32_t m_uiLastSize = 0;
		// It did not ask in the window before this one.
		bool m_bNew = true;
	};

	// Starts the window of `now` when it is new: its share and its budget.
	void Advance(uint64_t now);
	// The account of the address (its own, or the shared one).
	tAccount& Find(uint32_t address);
	// Brings an account to the current window.
	void Refresh(tAccount& account);

	uint64_t m_uiSecret;
	uint64_t m_uiWindow;
	// What every account gets each window, and what all answers may still take.
	uint32_t m_uiShare;
	uint64_t m_Budget;
	std::vector<tAccount> m_Table;
	tAccount m_Shared;
	// Scratch for the shares (kept, so that a new window allocates nothing).
	std::vector<uint32_t> m_Demands;
};

class CFerrowGameProtocolHandler
{
public:
	CFerrowGameProtocolHandler();
	CFerrowGameProtocolHandler(const CFerrowGameProtocolHandler&) = delete;
	CFerrowGameProtocolHandler& operator=(const CFerrowGameProtocolHandler&) = delete;

	// False for a datagram shorter than 2 bytes or not starting with FF FF
	// (the transport's own); true for every other one, answered or not.
	// `senderAddress` is the sender's IPv4 address (0 when unknown).
	bool ReceiveDatagram(Tavrin3D::CNetSocket* pSocket, uint32_t senderAddress);
	// The same at a given time in milliseconds (of any steady clock).
	bool ReceiveDatagram(Tavrin3D::CNetSocket* pSocket, uint32_t senderAddress, uint64_t now);

	// Refreshes the snapshot from the server under the snapshot lock.
	void Refresh(IServerView* pServer);

	// The snapshot, to be touched only while holding the lock.
	Tavrin3D::CLockable* GetLock() { return &m_Lock; }
	tQuerySnapshot& GetSnapshot() { return *m_pSnapshot; }

private:
	Tavrin3D::CLockable m_Lock;
	std::unique_ptr<tQuerySnapshot> m_pSnapshot;
	CLANQueryLimiter m_Limiter;
};

// The IPv4 address (network byte order) of the datagram the transport is
// handing over right now; 0 when there is none.
uint32_t GetDatagramSender(Tavrin3D::CENetSystem* pNetSystem);
