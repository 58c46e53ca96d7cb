#pragma once
// The sync entries of one sync round. An object's sync entry is the same for
// every machine it goes to (nothing runs between two machines' packets that
// could change it), so it is written once, at its first receiver, and copied
// for the others: a crowd of players all in range of each other would
// otherwise have every entry written once per receiver.
#include <vector>
#include "Engine/TavrinReference.h"
#include "Engine/TavrinStream.h"
#include "Network/Packet.h"

namespace Tavrin3D
{
	// A growable scratch buffer that is emptied (or cut back) for reuse and
	// keeps its storage.
	class CScratchStream : public CUnlimitedStream
	{
	public:
		void Clear() { Truncate(0); }
		void Truncate(size_t length)
		{
			if (length < m_Length)
				m_Length = length;
			m_Position = m_Length;
		}
	};

	// A packet written again and again: it is emptied back to its header
	// once the transport (which copies it) has it.
	class CReusedPacket : public Packet
	{
	public:
		explicit CReusedPacket(uint32 id) : Packet(id) {}
		void Restart() { m_Length = m_Position = HEADER_SIZE; }
	};

	class CSyncEntryCache
	{
	public:
		// The packet every machine's sync goes out in, empty: it keeps its
		// room from one machine and one round to the next.
		CReusedPacket* GetPacket(uint32 id)
		{
			if (!m_pPacket)
				m_pPacket = Strong<CReusedPacket>::Adopt(new CReusedPacket(id));
			m_pPacket->Restart();
			return m_pPacket;
		}

		// A new round for a table of `slots` objects: every entry is unwritten.
		void BeginRound(size_t slots)
		{
			if (m_Entries.size() < slots)
				m_Entries.resize(slots);
			// Round 0 marks an entry never written; after a wrap every stamp is cleared.
			if (++m_uiRound == 0)
			{
				for (tEntry& entry : m_Entries)
					entry.m_uiRound = 0;
				m_uiRound = 1;
			}
			m_Bytes.Clear();
		}

		// The entry of the slot written this round: false when there is none yet.
		// A failed entry is found with a null pointer.
		bool Find(size_t slot, const uint8*& pData, size_t& length)
		{
			const tEntry& entry = m_Entries[slot];
			if (entry.m_uiRound != m_uiRound)
				return false;
			pData = entry.m_uiLength == FAILED ? nullptr : m_Bytes.GetData() + entry.m_uiOffset;
			length = entry.m_uiLength == FAILED ? 0 : entry.m_uiLength;
			return true;
		}

		// Where the slot's entry is to be written; Store (or Fail) ends it.
		Stream* Begin() { m_Start = m_Bytes.GetLength(); return &m_Bytes; }
		void Store(size_t slot, const uint8*& pData, size_t& length)
		{
			length = m_Bytes.GetLength() - m_Start;
			m_Entries[slot] = { m_uiRound, (uint32)m_Start, (uint32)length };
			pData = m_Bytes.GetData() + m_Start;
		}
		// Whatever the failed writer wrote is dropped.
		void Fail(size_t slot)
		{
			m_Bytes.Truncate(m_Start);
			m_Entries[slot] = { m_uiRound, 0, FAILED };
		}

	private:
		enum : uint32 { FAILED = 0xFFFFFFFFu };
		struct tEntry
		{
			uint32 m_uiRound;
			uint32 m_uiOffset;
			uint32 m_uiLength;
		};
		std::vector<tEntry> m_Entries;
		uint32 m_uiRound = 0;
		size_t m_Start = 0;
		CScratchStream m_Bytes;
		Strong<CReusedPacket> m_pPacket;
	};
}
