#pragma once
// What a table of packet ids is made of: each direction of the game protocol
// lists its packets once, as a name and an id, and the list gives both the
// constants the code uses and a table the compiler checks for an id given twice.
#include <cstddef>
#include <cstdint>

namespace Tavrin3D
{
	struct tPacketName
	{
		const char* m_szName;
		uint32_t m_uiId;
	};

	// True when no two packets of the table share an id.
	template<size_t N>
	constexpr bool HasDistinctIds(const tPacketName (&table)[N])
	{
		for (size_t i = 0; i < N; i++)
		{
			for (size_t j = i + 1; j < N; j++)
			{
				if (table[i].m_uiId == table[j].m_uiId)
					return false;
			}
		}
		return true;
	}
}

// The two shapes a packet list is expanded into: the enumerators and the table.
#define TAVRIN_PACKET_ENUMERATOR(name, id) name = id,
#define TAVRIN_PACKET_TABLE_ENTRY(name, id) { #name, id },
