#pragma once
// LAN query answers: server browsers on the local network send a small
// datagram starting with FF FF to the game port and get the server's name,
// game mode, players and rules back. The main loop copies what an answer may
// show into the query snapshot once per pass; the handler (on the thread that
// services the transport) reads only that snapshot, under its lock.
#include <cstdint>
#include <memory>
#include <unordered_map>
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
	// The largest answer sent: whole player and rule entries are left out
	// (their counts say how many follow) rather than let an answer grow past it.
	enum { MAX_SIZE = 8192 };
	// At most this many players and rules in one answer.
	enum { MAX_ENTRIES = 255 };
	// The longest text of a short string (its length byte holds length + 1).
	enum { MAX_TEXT = 254 };

	// Writes the whole answer into the packet (a scratch packet with nothing
	// written yet); never more than MAX_SIZE bytes.
	static void Write(const CFGPRequest& request, const tQuerySnapshot& snapshot, Tavrin3D::Packet* pPacket);
};

// Bounds what the server sends to query senders, whose addresses a datagram
// cannot prove: a few answers per address, and a byte budget for all answers,
// per window. A flood of spoofed queries thus never turns the server into an
// amplifier of more than BYTES_IN_ALL bytes a second.
class CLANQueryLimiter
{
public:
	enum
	{
		WINDOW_MS = 1000,
		ANSWERS_PER_ADDRESS = 10,
		BYTES_IN_ALL = 256 * 1024,
		// Addresses remembered in one window; further addresses get no answer
		// until the window ends.
		MAX_ADDRESSES = 4096,
	};

	// True (and counted) when an answer of `size` bytes may go to the address now.
	bool Allow(uint32_t address, size_t size, uint64_t now);

private:
	uint64_t m_uiWindowStart = 0;
	bool m_bStarted = false;
	size_t m_BytesInWindow = 0;
	std::unordered_map<uint32_t, uint32_t> m_Answers;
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
