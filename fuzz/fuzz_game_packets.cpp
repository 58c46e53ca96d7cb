// Drives what joined clients of the game server can send: sync, chat,
// commands, network events, dropped objects, keys, syncer requests, object
// streaming, the game's reports and the client-created entities, through the
// transport's receive path (framing, admission, dispatch, handlers), with the
// streaming and sync step of the main loop run between packets.
//
// The world (FuzzGameServer.h) is built anew for every input, so nothing
// carries over.
//
// Input: byte 0 picks the game (bits 0-1) and the sync method (bit 2: replay
// instead of interval). Then packets, each as
//   u8 flags: bits 0-1 the sending client, bit 2 run the step before it,
//             bit 3 raw (the bytes carry their own packet header)
//   u16 length (little endian, cut to what is left), then that many bytes:
//   the packet id (u32) and the body, behind the packet magic.
// The step also runs after every fourth packet and once at the end.
#include "FuzzGameServer.h"

using namespace Tavrin3D;
using namespace FuzzGame;

namespace
{
	enum { STEP_EVERY = 4 };
}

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

	size_t offset = 1;
	int iPackets = 0;
	std::vector<uint8_t> packet;
	while (offset + 3 <= size)
	{
		uint8_t ucFlags = pData[offset];
		size_t length = (size_t)pData[offset + 1] | ((size_t)pData[offset + 2] << 8);
		offset += 3;
		if (length > size - offset)
			length = size - offset;
		if (ucFlags & 4)
			pServer->Step();

		// A buffer of its own, exactly as long as the packet, so that a read past
		// its end is caught.
		if (ucFlags & 8)
			packet.assign(pData + offset, pData + offset + length);
		else
		{
			uint32_t magic = Packet::MAGIC;
			packet.resize(4 + length);
			memcpy(packet.data(), &magic, 4);
			if (length)
				memcpy(packet.data() + 4, pData + offset, length);
		}
		uint8_t* pCopy = static_cast<uint8_t*>(malloc(packet.size() ? packet.size() : 1));
		if (packet.size())
			memcpy(pCopy, packet.data(), packet.size());
		pServer->Receive(ucFlags & 3, pCopy, packet.size());
		free(pCopy);
		offset += length;

		if (++iPackets % STEP_EVERY == 0)
			pServer->Step();
	}
	pServer->Step();
	pServer->ClearWorld();
	return 0;
}
