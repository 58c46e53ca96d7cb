// Feeds one datagram, exactly as the transport delivers it, to the game
// server's receive entry as if a client had sent it: the framing (magic and
// packet id) and then the server's own handlers, engine and game packets
// alike, over a world with joined clients and one element of every kind
// (FuzzGameServer.h), built anew for every input. A framed datagram must
// come out of the packet writer as it went in.
//
// Input: byte 0 picks the game (bits 0-1), the sync method (bit 2: replay
// instead of interval) and the sender (bits 3-4: clients 0 to 2 are joined,
// client 3 still owes its anticheat answer); the rest is the datagram.
#include "FuzzGameServer.h"

using namespace Tavrin3D;
using namespace FuzzGame;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	QuietOutput();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size)
{
	if (size < 1)
		return 0;
	CFuzzGameServer* pServer = Server();
	pServer->BuildWorld(pData[0] & 3, (pData[0] & 4) != 0);

	// A buffer of its own, exactly as long as the datagram, so that a read
	// past its end is caught.
	size_t length = size - 1;
	uint8_t* pCopy = static_cast<uint8_t*>(malloc(length ? length : 1));
	if (length)
		memcpy(pCopy, pData + 1, length);
	int before = pServer->m_iDispatched;
	pServer->Receive((pData[0] >> 3) & 3, pCopy, length);
	free(pCopy);

	// Exactly the datagrams with the packet header behind the magic reach a handler.
	uint32_t magic = 0;
	if (length >= 4)
		memcpy(&magic, pData + 1, 4);
	bool bFramed = length >= Packet::HEADER_SIZE && magic == Packet::MAGIC;
	if ((pServer->m_iDispatched != before) != bFramed)
		__builtin_trap();
	// The packet writer frames the id and body it was handed as they came.
	if (bFramed)
	{
		Strong<Packet> pPacket = Strong<Packet>::Adopt(new Packet(pServer->m_uiLastId));
		size_t body = length - Packet::HEADER_SIZE;
		if (body && pPacket->Write(pData + 1 + Packet::HEADER_SIZE, body) != body)
			__builtin_trap();
		if (pPacket->GetLength() != length || memcmp(pPacket->GetData(), pData + 1, length) != 0)
			__builtin_trap();
	}

	pServer->Step();
	pServer->ClearWorld();
	return 0;
}
