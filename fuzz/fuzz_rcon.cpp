// Feeds arbitrary websocket messages to the remote console as its port hands
// them on after framing (frame mark, packet magic, packet id, body): password
// checks and commands, run by the game server's command table over a world
// with joined clients (FuzzGameServer.h) built anew for every input.
//
// Two connections send: one that authenticated before the run, and a new one
// for every input, from an address of its own (so that the failures of one
// input do not throttle the next). Input: messages, each as
//   u8 flags: bit 0 sent by the authenticated connection
//   u8 length (cut to what is left), then that many bytes.
// Password checks run on their thread; the input ends once all are answered
// and what waited for them has been handled.
#include <chrono>
#include <thread>
#include "Engine/TavrinHash.h"
#include "Network/WebPeer.h"
#include "FuzzGameServer.h"
#include "RemoteConsole.h"

using namespace Tavrin3D;
using namespace FuzzGame;

namespace
{
	const char* const PASSWORD = "fuzz-password";

	class CFuzzPeer : public CWebPeer
	{
	public:
		explicit CFuzzPeer(const TString& strAddress) { m_strAddress = strAddress; }
		bool SendMessage(const void*, size_t length) override
		{
			m_Received += length;
			return true;
		}
		size_t GetQueued() const override { return 0; }
		void CloseWhenSent() override {}

		size_t m_Received = 0;
	};

	CRConServer* g_pConsole = nullptr;
	CFuzzPeer* g_pAuthenticated = nullptr;

	// Answers every password check (and handles what waited for it); they run
	// on the checker thread, so this waits for them, within a generous time.
	void FinishChecks()
	{
		auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
		g_pConsole->UpdateNetwork();
		while (g_pConsole->GetPasswordChecksPending() != 0)
		{
			if (std::chrono::steady_clock::now() > deadline)
				abort();
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
			g_pConsole->UpdateNetwork();
		}
	}

	std::vector<uint8_t> Message(uint32_t id, const std::vector<uint8_t>& body)
	{
		std::vector<uint8_t> message = { WebConnection::FRAME_MARK };
		const uint32_t header[2] = { Packet::MAGIC, id };
		const uint8_t* pHeader = reinterpret_cast<const uint8_t*>(header);
		message.insert(message.end(), pHeader, pHeader + sizeof(header));
		message.insert(message.end(), body.begin(), body.end());
		return message;
	}

	// A connection that has given the password, as a fresh one.
	void Authenticate()
	{
		if (g_pAuthenticated)
		{
			g_pConsole->OnPlayerDisconnect(g_pAuthenticated);
			delete g_pAuthenticated;
		}
		// An address of its own each time: the wrong passwords the last one
		// sent must not throttle this one.
		static uint32_t s_uiSessions = 0;
		s_uiSessions++;
		char szAddress[32];
		snprintf(szAddress, sizeof(szAddress), "172.16.%u.%u", (s_uiSessions >> 8) & 0xFF, s_uiSessions & 0xFF);
		g_pAuthenticated = new CFuzzPeer(szAddress);
		g_pConsole->OnPlayerConnect(g_pAuthenticated);
		std::vector<uint8_t> body = { (uint8_t)strlen(PASSWORD) };
		body.insert(body.end(), PASSWORD, PASSWORD + strlen(PASSWORD));
		std::vector<uint8_t> message = Message(CRConServer::PACKET_AUTHENTICATE, body);
		g_pConsole->ProcessMessage(g_pAuthenticated, message.data(), message.size());
		FinishChecks();
		if (!g_pConsole->IsAuthenticated(g_pAuthenticated))
			abort();
	}
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	QuietOutput();
	CFuzzGameServer* pServer = Server();
	g_pConsole = new CRConServer(pServer->GetResourceMgr()->GetCommandHandlers());
	CSecurePassword password;
	password.SetPassword(PASSWORD);
	g_pConsole->SetPassword(password);
	Authenticate();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size)
{
	static uint32_t s_uiInputs = 0;
	CFuzzGameServer* pServer = Server();
	pServer->BuildWorld(0, false);

	char szAddress[32];
	s_uiInputs++;
	snprintf(szAddress, sizeof(szAddress), "10.%u.%u.%u", (s_uiInputs >> 16) & 0xFF, (s_uiInputs >> 8) & 0xFF, s_uiInputs & 0xFF);
	CFuzzPeer* pFresh = new CFuzzPeer(szAddress);
	g_pConsole->OnPlayerConnect(pFresh);

	bool bAuthenticatedSent = false;
	size_t offset = 0;
	std::vector<uint8_t> message;
	while (offset + 2 <= size)
	{
		uint8_t flags = pData[offset];
		size_t length = pData[offset + 1];
		offset += 2;
		if (length > size - offset)
			length = size - offset;
		// A buffer of its own, exactly as long as the message.
		message.assign(pData + offset, pData + offset + length);
		offset += length;
		CFuzzPeer* pPeer = (flags & 1) ? g_pAuthenticated : pFresh;
		bAuthenticatedSent |= pPeer == g_pAuthenticated;
		g_pConsole->ProcessMessage(pPeer, message.data(), message.size());
	}
	FinishChecks();

	g_pConsole->OnPlayerDisconnect(pFresh);
	delete pFresh;
	// What it sent may have cost it its session (a wrong password closes a
	// connection after a few): the next input gets a fresh one.
	if (bAuthenticatedSent)
		Authenticate();
	pServer->Step();
	pServer->ClearWorld();
	return 0;
}
