// Feeds arbitrary bytes through the receive path of the transport's sink: the
// packet framing, then a stub handler that reads the body the way packet
// handlers do (fixed-width values, length-prefixed strings, seeks).
#include <cstring>
#include "Network/NetCompatibilityShim.h"

using namespace Tavrin3D;

namespace
{
	class CStubSink : public CNetCompatibilityShim
	{
	public:
		void ProcessPacket(const tPeerInfo& peer, uint32 id, Stream* pStream) override
		{
			if (pStream->Tell() != Packet::HEADER_SIZE || peer.m_uiData != 0)
				__builtin_trap();

			CBinaryReader reader(pStream);
			for (int i = 0; i < 64; i++)
			{
				bool bRead = false;
				switch ((id + i) % 5)
				{
				case 0: { uint8 v; bRead = reader.ReadUInt8(&v); break; }
				case 1: { uint32 v; bRead = reader.ReadUInt32(&v); break; }
				case 2: { CVector3D v; bRead = reader.ReadVector3D(&v); break; }
				case 3:
				{
					size_t length = 0;
					TChar* szText = reader.ReadString(&length);
					bRead = szText != nullptr;
					if (szText && szText[length] != 0)
						__builtin_trap();
					_TFree(szText);
					break;
				}
				case 4: bRead = pStream->Seek(-1, SEEK_ORIGIN_CURRENT) && pStream->Seek(1, SEEK_ORIGIN_CURRENT); break;
				}
				if (!bRead)
					break;
			}
			m_iPackets++;
		}

		int m_iPackets = 0;
	};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size)
{
	static CStubSink* s_pSink = new CStubSink();

	// An exact-size copy, so any read past the received bytes is caught.
	uint8_t* pCopy = size ? new uint8_t[size] : nullptr;
	if (size)
		memcpy(pCopy, pData, size);
	int before = s_pSink->m_iPackets;
	int peer = 0;
	s_pSink->PacketEvent(&peer, size, pCopy);

	uint32 magic = 0;
	if (size >= 4)
		memcpy(&magic, pData, 4);
	bool bFramed = size >= Packet::HEADER_SIZE && magic == Packet::MAGIC;
	if ((s_pSink->m_iPackets != before) != bFramed)
		__builtin_trap();
	delete[] pCopy;
	return 0;
}
