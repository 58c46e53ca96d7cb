// Drives the server's packet path, from the framing check to the admission
// handler, with arbitrary packets from a few peers. The first byte picks the
// peer (and, with its top bit, drops that peer's connection first); the rest is
// the packet as received.
#include <cstring>
#include <cstdio>
#include "Engine/TavrinContext.h"
#include "BaseServer.h"
#include "GamePortServices.h"

using namespace Tavrin3D;

namespace
{
	enum { PEERS = 4 };

	// Peers are plain tokens here: every address look-up answers 127.0.0.x and
	// every send to them is refused by the transport, which knows no such connection.
	class CFuzzServer : public CBaseServer
	{
	public:
		explicit CFuzzServer(Context* pContext) : CBaseServer(pContext, CGamePortServices::Make) {}

		bool GetPeerAddressText(tPeerHandle peer, TChar* pBuffer, size_t size) override
		{
			snprintf(pBuffer, size, "127.0.0.%u", (unsigned)(peer.m_uiSlot & 0xFF));
			return true;
		}
	};

	CBaseServer* Server()
	{
		static CBaseServer* s_pServer = nullptr;
		if (!s_pServer)
		{
			g_bAsserts = false;
			new Context();
			s_pServer = new CFuzzServer(Context::Get());
			s_pServer->SetManager(new CNetObjectMgr(nullptr, true));
			s_pServer->GetSettings().m_usPort = 0;
			s_pServer->GetSettings().m_iMaxPlayers = 3;
			s_pServer->GetSettings().SetGame("gta:iii");
			s_pServer->CreateConsoleClient();
			if (!s_pServer->StartNetwork())
				abort();
		}
		return s_pServer;
	}
}

// SpiderMonkey keeps what it allocates at start-up reachable only from memory
// it maps itself, which the leak checker does not scan; the server here is
// never taken down, so those blocks would read as leaks.
extern "C" const char* __lsan_default_suppressions()
{
	return "leak:libmozjs-102.so\n";
}

// The server (with its script engines, whose allocations live as long as the
// process) is built before the first input, so none of it counts against one.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	Server();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size)
{
	if (size < 1)
		return 0;
	CBaseServer* pServer = Server();
	tPeerHandle peer((uint32_t)((pData[0] & 0x7F) % PEERS), 1);
	if (pData[0] & 0x80)
		pServer->OnPlayerDisconnect(peer, 0);
	pServer->PacketEvent(peer, size - 1, pData + 1);
	return 0;
}
