/*
 * Writes packet headers and turns IP addresses into text. A new Packet begins with MAGIC and then
 * its id, the two uint32 fields that readers check first. CIPAddress::ToString writes into a
 * buffer the caller provides.
 */
#include "Network/Packet.h"
#include <cstring>
#include <arpa/inet.h>
#include <sys/socket.h>

namespace Tavrin3D
{
	Packet::Packet(uint32 id)
	{
		CBinaryWriter writer(this);
		// The inline buffer always has room for the header.
		writer.WriteUInt32(MAGIC);
		writer.WriteUInt32(id);
	}

	CIPAddress::CIPAddress()
		: m_usFamily(FAMILY_IPV4), m_usPort(0), m_uiIPv4(0), m_IPv6(), m_Reserved()
	{
	}

	bool CIPAddress::ToString(TChar* pBuffer, size_t size) const
	{
		if (!pBuffer || size == 0)
			return false;

		char szText[INET6_ADDRSTRLEN];
		const void* pAddress = (m_usFamily == FAMILY_IPV4) ? (const void*)&m_uiIPv4 : (const void*)m_IPv6;
		int family = (m_usFamily == FAMILY_IPV4) ? AF_INET : (int)m_usFamily;
		if (!inet_ntop(family, pAddress, szText, sizeof(szText)))
			return false;

		size_t length = strlen(szText);
		if (length > size - 1)
			length = size - 1;
		memcpy(pBuffer, szText, length);
		pBuffer[length] = 0;
		return true;
	}
}
