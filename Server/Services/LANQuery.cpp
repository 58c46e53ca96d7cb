/*
 * Answers LAN query datagrams from a snapshot of the server. Refresh fills the snapshot under a
 * lock. Each datagram is parsed by CFGPRequest and answered by CFGPResponse within a size limit
 * that grows with the request's size. The answer is sent only if CLANQueryLimiter grants its bytes
 * to the sender. The limiter splits a byte budget for each time window among addresses by max-min
 * fairness over what they asked in the window before. It tracks addresses in a fixed, keyed table;
 * addresses that find no place share one account. Texts are cut at UTF-8 boundaries both when
 * stored and when written.
 */
#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <enet/enet.h>
#include "Network/ENetSystem.h"
#include "Multiplayer/NetMachine.h"
#include "ServerConfiguration.h"
#include "ServerView.h"
#include "LANQuery.h"

using namespace Tavrin3D;

namespace
{
	const uint8_t FGP_MAGIC[4] = { 'F', 'G', 'P', 0 };
	const TChar* const PRODUCT_NAME = "Zelvo";

	// The length of the first `maxLength` bytes at most, moved back so that no
	// UTF-8 sequence is cut in two (plain bytes that follow no lead byte are
	// cut where the limit falls).
	size_t CutLength(const TChar* szText, size_t length, size_t maxLength)
	{
		// For example, with maxLength 4 and the bytes "abc" followed by 0xE2 0x82 0xAC, end moves
		// from 4 to 3, where the lead byte 0xE2 is. That lead byte passes both checks below, so 3
		// is returned.
		if (length <= maxLength)
			return length;
		size_t end = maxLength;
		for (int i = 0; i < 3 && end > 0 && ((unsigned char)szText[end] & 0xC0) == 0x80; i++)
			end--;
		// Still on a continuation byte after three steps back: the run is longer than any UTF-8
		// sequence, so the limit is kept.
		if (end > 0 && ((unsigned char)szText[end] & 0xC0) == 0x80)
			return maxLength;
		// The continuation bytes follow a byte that is no lead byte, so the cut falls at the
		// limit.
		if (end < maxLength && ((unsigned char)szText[end] & 0xC0) != 0xC0)
			return maxLength;
		return end;
	}

	// Bounded reads over the received bytes.
	class CDatagramReader
	{
	public:
		CDatagramReader(const uint8_t* pData, size_t length) : m_pData(pData), m_Length(length), m_Position(0) {}

		bool ReadUInt8(uint8_t& value)
		{
			if (m_Position >= m_Length)
				return false;
			value = m_pData[m_Position++];
			return true;
		}

		bool ReadBytes(uint8_t* pOut, size_t count)
		{
			// The subtraction cannot wrap, because m_Position never passes m_Length.
			if (m_Length - m_Position < count)
				return false;
			memcpy(pOut, m_pData + m_Position, count);
			m_Position += count;
			return true;
		}

	private:
		const uint8_t* m_pData;
		size_t m_Length;
		size_t m_Position;
	};

	// Writes the answer, counting every byte against the answer's limit.
	class CAnswerWriter
	{
	public:
		explicit CAnswerWriter(Packet* pPacket) : m_pPacket(pPacket) {}

		size_t GetLength() const { return m_pPacket->GetLength(); }

		void WriteUInt8(uint8_t value) { m_pPacket->Write(&value, 1); }

		// One byte holding the length + 1, the text (at most 254 bytes) and a zero byte.
		template <size_t N>
		void WriteShortString(const tQueryText<N>& text)
		{
			// After ShortTextLength the length is at most MAX_TEXT, so length + 1 fits in the
			// byte. An empty text writes 1 and then the zero byte.
			size_t length = ShortTextLength(text);
			WriteUInt8((uint8_t)(length + 1));
			// A failed write leaves the rest of the string out.
			if (length != 0 && m_pPacket->Write(text.m_szText, length) != length)
				return;
			WriteUInt8(0);
		}

		template <size_t N>
		static size_t ShortTextLength(const tQueryText<N>& text)
		{
			return CutLength(text.m_szText, text.m_usLength, CFGPResponse::MAX_TEXT);
		}

		template <size_t N>
		static size_t ShortStringSize(const tQueryText<N>& text) { return ShortTextLength(text) + 2; }

	private:
		Packet* m_pPacket;
	};
}

// ---------------------------------------------------------------- tQueryText

template <size_t N>
void tQueryText<N>::Set(const TChar* szText, size_t length)
{
	if (!szText)
		length = 0;
	// strnlen stops at the first zero byte, so a stored length never takes in a zero byte. A null
	// text becomes an empty one.
	length = CutLength(szText, strnlen(szText ? szText : "", length), N);
	if (length != 0)
		memcpy(m_szText, szText, length);
	// The buffer must hold N + 1 bytes, because a text cut to N bytes still gets its terminator.
	m_szText[length] = 0;
	m_usLength = (uint16_t)length;
}

// Set is defined in this file, so the two sizes the snapshot uses are instantiated here.
template struct tQueryText<tQuerySnapshot::SHORT_TEXT>;
template struct tQueryText<tQuerySnapshot::LONG_TEXT>;

// ---------------------------------------------------------------- tQuerySnapshot

void tQuerySnapshot::Fill(IServerView* pServer)
{
	const CServerSettings& settings = pServer->GetSettings();
	m_ucGameId = (uint8_t)settings.m_uiGameId;
	m_ProductName.Set(PRODUCT_NAME, strlen(PRODUCT_NAME));
	m_ucPasswordSet = settings.m_Password.HasPassword() ? 1 : 0;
	m_ServerName.Set(settings.m_strServerName);
	m_GameMode.Set(settings.m_strGameMode);
	m_MapName.Set(settings.m_strMapName);
	// The counts and the player limit are cast to one byte each.
	m_ucClientCount = (uint8_t)pServer->GetClientCount();
	m_ucPlayerLimit = (uint8_t)settings.m_iMaxPlayers;

	size_t players = 0;
	CNetMachines* pMachines = pServer->GetMachines();
	for (size_t i = 0; pMachines && i < CNetMachine::MAX_MACHINES && players < MAX_PLAYERS; i++)
	{
		CNetMachine* pClient = pMachines->GetMachine(i);
		if (!pClient || pClient->IsConsole())
			continue;
		// The slot is the machine's index. Console machines are skipped, and the table fills in
		// order up to MAX_PLAYERS.
		m_Players[players].m_ucSlot = (uint8_t)i;
		m_Players[players].m_Name.Set(pClient->GetName());
		players++;
	}
	m_uiPlayerCount = players;

	size_t rules = 0;
	// Rules past MAX_RULES are left out.
	for (const ::tRule& rule : settings.m_Rules)
	{
		if (rules >= MAX_RULES)
			break;
		m_Rules[rules].m_Name.Set(rule.m_strName);
		m_Rules[rules].m_Value.Set(rule.m_strValue);
		rules++;
	}
	m_uiRuleCount = rules;
}

// ---------------------------------------------------------------- CFGPRequest

bool CFGPRequest::Read(const uint8_t* pData, size_t length)
{
	// The layout is two 0xFF bytes, the magic, the version and the type. Only a query carries a
	// sections byte, and then one optional byte for each flagged section.
	if (!pData)
		return false;
	CDatagramReader reader(pData, length);
	uint8_t header[2];
	uint8_t magic[4];
	if (!reader.ReadBytes(header, sizeof(header)) || header[0] != 0xFF || header[1] != 0xFF)
		return false;
	if (!reader.ReadBytes(magic, sizeof(magic)) || memcmp(magic, FGP_MAGIC, sizeof(magic)) != 0)
		return false;
	if (!reader.ReadUInt8(m_ucVersion) || m_ucVersion != FGP_VERSION)
		return false;
	if (!reader.ReadUInt8(m_ucType))
		return false;
	// The masks are cleared first, so a request that is not a query asks for no sections.
	m_ucSections = 0;
	m_ucInfoFields = 0;
	m_ucPlayerFields = 0;
	if (m_ucType != FGP_TYPE_QUERY)
		return true;

	if (!reader.ReadUInt8(m_ucSections))
		return false;
	if ((m_ucSections & FGP_SECTION_INFO) && !reader.ReadUInt8(m_ucInfoFields))
		return false;
	uint8_t unused;
	// The extra section's byte must be present but is not kept.
	if ((m_ucSections & FGP_SECTION_EXTRA) && !reader.ReadUInt8(unused))
		return false;
	if (m_ucSections & FGP_SECTION_PLAYERS)
	{
		if (!reader.ReadUInt8(m_ucPlayerFields))
			return false;
		if ((m_ucPlayerFields & FGP_PLAYER_MORE) && !reader.ReadUInt8(unused))
			return false;
	}
	return true;
}

// ---------------------------------------------------------------- CFGPResponse

size_t CFGPResponse::GetLimit(size_t requestSize)
{
	// The answer may be AMPLIFICATION times the request's size, clamped between SMALL_SIZE and
	// MAX_SIZE. The division test keeps the product from overflowing.
	size_t amplified = requestSize <= MAX_SIZE / AMPLIFICATION ? requestSize * AMPLIFICATION : (size_t)MAX_SIZE;
	return std::min<size_t>(MAX_SIZE, std::max<size_t>(SMALL_SIZE, amplified));
}

void CFGPResponse::Write(const CFGPRequest& request, const tQuerySnapshot& snapshot, Packet* pPacket, size_t limit)
{
	// A caller's limit above MAX_SIZE is lowered to it.
	limit = std::min<size_t>(limit, MAX_SIZE);
	CAnswerWriter writer(pPacket);
	const uint8_t header[2] = { 0xFF, 0xFF };
	pPacket->Write(header, sizeof(header));
	pPacket->Write(FGP_MAGIC, sizeof(FGP_MAGIC));
	writer.WriteUInt8(FGP_VERSION);
	if (request.m_ucType != FGP_TYPE_QUERY)
	{
		writer.WriteUInt8(FGP_ANSWER_PRESENCE);
		return;
	}
	writer.WriteUInt8(FGP_ANSWER_QUERY);
	writer.WriteUInt8(snapshot.m_ucGameId);
	// Unknown section bits are dropped, so the answer never flags a section it does not write.
	uint8_t sections = request.m_ucSections & FGP_SECTIONS_ALL;
	writer.WriteUInt8(sections);

	// The information section is at most 1 + 4 * 65 + 3 bytes, below any limit.
	if (sections & FGP_SECTION_INFO)
	{
		uint8_t fields = request.m_ucInfoFields & FGP_INFO_ALL;
		writer.WriteUInt8(fields);
		if (fields & FGP_INFO_PRODUCT)
			writer.WriteShortString(snapshot.m_ProductName);
		if (fields & FGP_INFO_PASSWORD)
			writer.WriteUInt8(snapshot.m_ucPasswordSet ? 5 : 4);
		if (fields & FGP_INFO_SERVER_NAME)
			writer.WriteShortString(snapshot.m_ServerName);
		if (fields & FGP_INFO_GAME_MODE)
			writer.WriteShortString(snapshot.m_GameMode);
		if (fields & FGP_INFO_MAP_NAME)
			writer.WriteShortString(snapshot.m_MapName);
		if (fields & FGP_INFO_CLIENT_COUNT)
			writer.WriteUInt8(snapshot.m_ucClientCount);
		if (fields & FGP_INFO_PLAYER_LIMIT)
			writer.WriteUInt8(snapshot.m_ucPlayerLimit);
	}

	if (sections & FGP_SECTION_EXTRA)
		writer.WriteUInt8(0);

	// The rules section needs at least its count byte after the players.
	size_t reserved = (sections & FGP_SECTION_RULES) ? 1 : 0;

	if (sections & FGP_SECTION_PLAYERS)
	{
		uint8_t fields = request.m_ucPlayerFields & FGP_PLAYER_ALL;
		size_t available = snapshot.m_uiPlayerCount < MAX_ENTRIES ? (size_t)snapshot.m_uiPlayerCount : (size_t)MAX_ENTRIES;
		// The count byte and the fields byte, then as many whole entries as fit.
		size_t used = writer.GetLength() + reserved + 2;
		size_t budget = limit > used ? limit - used : 0;
		size_t count = 0;
		for (; count < available; count++)
		{
			const tQuerySnapshot::tPlayer& player = snapshot.m_Players[count];
			size_t size = ((fields & FGP_PLAYER_SLOT) ? 1 : 0) + ((fields & FGP_PLAYER_NAME) ? CAnswerWriter::ShortStringSize(player.m_Name) : 0);
			// The loop stops at the first entry that does not fit, so the answer holds a prefix of
			// the list and never skips ahead.
			if (size > budget)
				break;
			budget -= size;
		}
		// The count is always written, but the fields byte only when entries follow, though both
		// were budgeted.
		writer.WriteUInt8((uint8_t)count);
		if (count != 0)
		{
			writer.WriteUInt8(fields);
			for (size_t i = 0; i < count; i++)
			{
				const tQuerySnapshot::tPlayer& player = snapshot.m_Players[i];
				if (fields & FGP_PLAYER_SLOT)
					writer.WriteUInt8(player.m_ucSlot);
				if (fields & FGP_PLAYER_NAME)
					writer.WriteShortString(player.m_Name);
			}
		}
	}

	if (sections & FGP_SECTION_RULES)
	{
		size_t available = snapshot.m_uiRuleCount < MAX_ENTRIES ? (size_t)snapshot.m_uiRuleCount : (size_t)MAX_ENTRIES;
		// Counts the rules' count byte, which was reserved before the players.
		size_t used = writer.GetLength() + 1;
		size_t budget = limit > used ? limit - used : 0;
		size_t count = 0;
		for (; count < available; count++)
		{
			const tQuerySnapshot::tRule& rule = snapshot.m_Rules[count];
			size_t size = CAnswerWriter::ShortStringSize(rule.m_Name) + CAnswerWriter::ShortStringSize(rule.m_Value);
			if (size > budget)
				break;
			budget -= size;
		}
		writer.WriteUInt8((uint8_t)count);
		for (size_t i = 0; i < count; i++)
		{
			writer.WriteShortString(snapshot.m_Rules[i].m_Name);
			writer.WriteShortString(snapshot.m_Rules[i].m_Value);
		}
	}
}

// ---------------------------------------------------------------- CLANQueryLimiter

namespace
{
	// The level at which the budget, shared among the demands and one more
	// of any size, is used up: each demand below it gets all it asked for,
	// every other as much as the level (max-min fairness).
	uint32_t FairShare(std::vector<uint32_t>& demands, uint64_t budget)
	{
		// The sort reorders the caller's vector. For example, with demands 100, 300 and 900 and a
		// budget of 1000, 100 and then 300 are paid in full. 900 times 2 exceeds the 600 left, so
		// the level is 300: the largest demand and a newcomer get 300 each. With no demands the
		// whole budget is returned.
		std::sort(demands.begin(), demands.end());
		uint64_t shares = demands.size() + 1;
		for (uint32_t demand : demands)
		{
			if ((uint64_t)demand * shares > budget)
				break;
			budget -= demand;
			shares--;
		}
		return (uint32_t)(budget / shares);
	}
}

CLANQueryLimiter::CLANQueryLimiter(uint64_t secret)
	: m_uiSecret(secret), m_uiWindow(0), m_uiShare(BYTES_IN_ALL), m_Budget(BYTES_IN_ALL), m_Table(TABLE_SIZE)
{
	// A secret of 0 is replaced by random bits. The table places then depend on the secret and not
	// on the address alone.
	if (!m_uiSecret)
	{
		std::random_device random;
		m_uiSecret = ((uint64_t)random() << 32) ^ random() ^ 1;
	}
	// The table's places plus the shared account are the most demands Advance can collect, so it
	// never grows the vector.
	m_Demands.reserve(TABLE_SIZE + 1);
}

void CLANQueryLimiter::Advance(uint64_t now)
{
	// The + 1 keeps window numbers from being 0, which marks an unused account and the state
	// before the first call.
	uint64_t window = now / WINDOW_MS + 1;
	if (window == m_uiWindow)
		return;
	// The shares of the new window follow what was asked in the last one; a
	// window with no question before it leaves the whole budget to share.
	m_Demands.clear();
	// Demands are read only when the last window is the one just before; after a gap the share is
	// the whole budget.
	if (m_uiWindow != 0 && window == m_uiWindow + 1)
	{
		for (const tAccount& account : m_Table)
			if (account.m_uiWindow == m_uiWindow && account.m_uiAsked > 0)
				m_Demands.push_back(account.m_uiAsked);
		if (m_Shared.m_uiWindow == m_uiWindow && m_Shared.m_uiAsked > 0)
			m_Demands.push_back(m_Shared.m_uiAsked);
	}
	m_uiShare = FairShare(m_Demands, BYTES_IN_ALL);
	// The common budget is refilled each window, whatever was spent before.
	m_Budget = BYTES_IN_ALL;
	m_uiWindow = window;
}

CLANQueryLimiter::tAccount& CLANQueryLimiter::Find(uint32_t address)
{
	uint64_t hash = ((uint64_t)address ^ m_uiSecret) * 0x9E3779B97F4A7C15ull;
	hash ^= hash >> 31;
	hash *= 0xBF58476D1CE4E5B9ull;
	// The upper bits of the mixed hash pick the first of PROBES neighbouring places.
	size_t first = (size_t)(hash >> 32) % TABLE_SIZE;
	tAccount* pFree = nullptr;
	for (size_t probe = 0; probe < PROBES; probe++)
	{
		tAccount& account = m_Table[(first + probe) % TABLE_SIZE];
		// An unused place has window 0 and is never matched, whatever address it holds.
		if (account.m_uiWindow != 0 && account.m_uiAddress == address)
			return account;
		// A place asked in neither this window nor the last is free.
		if (!pFree && (account.m_uiWindow == 0 || account.m_uiWindow + 1 < m_uiWindow))
			pFree = &account;
	}
	// All probed places are held by recent addresses, so this address is charged to the account
	// that overflowing addresses share.
	if (!pFree)
		return m_Shared;
	*pFree = tAccount();
	pFree->m_uiAddress = address;
	return *pFree;
}

void CLANQueryLimiter::Refresh(tAccount& account)
{
	if (account.m_uiWindow == m_uiWindow)
		return;
	// New means unused, or idle for at least one whole window; only such accounts may use the
	// reserve kept in Allow.
	account.m_bNew = account.m_uiWindow == 0 || account.m_uiWindow + 1 < m_uiWindow;
	if (account.m_uiWindow == 0)
		account.m_uiCredit = m_uiShare;
	else
	{
		uint64_t windows = m_uiWindow > account.m_uiWindow ? m_uiWindow - account.m_uiWindow : 1;
		uint64_t kept = std::max<uint64_t>(m_uiShare, account.m_uiLastSize);
		// Credit grows by one share for each window that has passed, capped at the larger of the
		// share and the last answer's size. For example, with a share of 400, a last size of 1000,
		// a credit of 100 and two windows gone, the credit becomes 900. A window later it is 1000,
		// and a 1000-byte answer then fits.
		account.m_uiCredit = (uint32_t)std::min<uint64_t>(kept, account.m_uiCredit + windows * m_uiShare);
	}
	account.m_uiWindow = m_uiWindow;
	account.m_uiAsked = 0;
	account.m_uiAnswers = 0;
}

bool CLANQueryLimiter::Allow(uint32_t address, size_t size, uint64_t now)
{
	Advance(now);
	tAccount& account = Find(address);
	Refresh(account);
	uint32_t size32 = (uint32_t)std::min<size_t>(size, UINT32_MAX);
	// The demand is added before any refusal, saturating at UINT32_MAX, so refused requests still
	// shape the next window's shares.
	account.m_uiAsked = size32 > UINT32_MAX - account.m_uiAsked ? UINT32_MAX : account.m_uiAsked + size32;
	account.m_uiLastSize = size32;
	// The shared account stands for many addresses: only its bytes count.
	if (&account != &m_Shared && account.m_uiAnswers >= ANSWERS_PER_ADDRESS)
		return false;
	// One small answer's worth is kept for addresses new to the table.
	uint64_t kept = account.m_bNew && &account != &m_Shared ? 0 : (uint64_t)CFGPResponse::SMALL_SIZE;
	if (size32 > account.m_uiCredit || size32 + kept > m_Budget)
		return false;
	account.m_uiCredit -= size32;
	account.m_uiAnswers++;
	m_Budget -= size32;
	return true;
}

size_t CLANQueryLimiter::GetShare(uint64_t now)
{
	Advance(now);
	// Advancing first makes the share belong to the window of now.
	return m_uiShare;
}

// ---------------------------------------------------------------- CFerrowGameProtocolHandler

CFerrowGameProtocolHandler::CFerrowGameProtocolHandler()
	: m_pSnapshot(new tQuerySnapshot())
{
}

bool CFerrowGameProtocolHandler::ReceiveDatagram(CNetSocket* pSocket, uint32_t senderAddress)
{
	// A steady clock keeps the window numbers from jumping when the wall clock is changed.
	uint64_t now = (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
		std::chrono::steady_clock::now().time_since_epoch()).count();
	return ReceiveDatagram(pSocket, senderAddress, now);
}

bool CFerrowGameProtocolHandler::ReceiveDatagram(CNetSocket* pSocket, uint32_t senderAddress, uint64_t now)
{
	if (!pSocket)
		return false;
	size_t length = 0;
	const uint8* pData = pSocket->GetData(length);
	// False means the datagram is not a query. Every datagram past this point returns true,
	// whether or not it is answered.
	if (!pData || length < 2 || pData[0] != 0xFF || pData[1] != 0xFF)
		return false;

	CFGPRequest request;
	if (!request.Read(pData, length))
		return true;

	Packet answer;
	{
		// The same lock as Refresh guards the snapshot while it is written out, and it guards the
		// limiter too.
		CLockable::CLock lock(&m_Lock);
		CFGPResponse::Write(request, *m_pSnapshot, &answer, CFGPResponse::GetLimit(length));
		// The answer is built before asking the limiter, so the limiter is charged its real
		// length. A refused answer is built and then dropped.
		if (!m_Limiter.Allow(senderAddress, answer.GetLength(), now))
			return true;
	}
	// The send runs after the lock is released.
	pSocket->Send(&answer);
	return true;
}

void CFerrowGameProtocolHandler::Refresh(IServerView* pServer)
{
	CLockable::CLock lock(&m_Lock);
	m_pSnapshot->Fill(pServer);
}

uint32_t GetDatagramSender(CENetSystem* pNetSystem)
{
	ENetHost* pHost = pNetSystem ? pNetSystem->GetHost() : nullptr;
	// There is no sender without a host or without received data, and 0 is returned then.
	if (!pHost || !pHost->receivedData)
		return 0;
	return pHost->receivedAddress.host;
}
