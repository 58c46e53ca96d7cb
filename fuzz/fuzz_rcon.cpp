// Feeds arbitrary websocket messages to the remote console as its port hands
// them on after framing (frame mark, packet magic, packet id, body): password
// checks and commands, run by the game server's command table over a world
// with joined clients (FuzzGameServer.h), built anew after an input whose
// commands made or removed something in it.
//
// Two connections send: one that authenticated before the run, and a new one
// for every input, from an address of its own (so that the failures of one
// input do not throttle the next). The authenticated one logs in again only
// after an input that sent it a password (which may count against it or close
// it). Input: messages, each as
//   u8 flags: bit 0 sent by the authenticated connection
//   u8 length (cut to what is left), then that many bytes.
// Password checks run on their thread (the fuzz build puts a hash in place of
// bcrypt's work, see SecurePassword.cpp); the input ends once all are answered
// and what waited for them has been handled.
#include <chrono>
#include <cstring>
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
			std::this_thread::sleep_for(std::chrono::microseconds(20));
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

	// The id of the packet a message carries as the console reads it, 0 for
	// a message it does not take as a packet.
	uint32_t GetPacketId(const std::vector<uint8_t>& message)
	{
		uint32_t header[2];
		if (message.size() < 1 + sizeof(header) || message[0] != WebConnection::FRAME_MARK)
			return 0;
		memcpy(header, message.data() + 1, sizeof(header));
		return header[0] == Packet::MAGIC ? header[1] : 0;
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

namespace
{
	// The world every input starts from, as it was built.
	CFuzzGameServer::tWorldShape g_BuiltWorld;

	void BuildWorld()
	{
		Server()->BuildWorld(0, false);
		g_BuiltWorld = Server()->GetWorldShape();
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
	BuildWorld();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size)
{
	static uint32_t s_uiInputs = 0;
	CFuzzGameServer* pServer = Server();

	char szAddress[32];
	s_uiInputs++;
	snprintf(szAddress, sizeof(szAddress), "10.%u.%u.%u", (s_uiInputs >> 16) & 0xFF, (s_uiInputs >> 8) & 0xFF, s_uiInputs & 0xFF);
	CFuzzPeer* pFresh = new CFuzzPeer(szAddress);
	g_pConsole->OnPlayerConnect(pFresh);

	bool bCommandSent = false, bPasswordSent = false;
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
		uint32_t id = GetPacketId(message);
		bCommandSent |= id == CRConServer::PACKET_COMMAND;
		bPasswordSent |= pPeer == g_pAuthenticated && id == CRConServer::PACKET_AUTHENTICATE;
		g_pConsole->ProcessMessage(pPeer, message.data(), message.size());
	}
	FinishChecks();

	g_pConsole->OnPlayerDisconnect(pFresh);
	delete pFresh;
	// A password it sent may have counted against it (a few wrong ones close
	// a connection, as do too many packets sent while one is checked): the
	// next input gets a fresh one then.
	if (bPasswordSent || !g_pConsole->IsAuthenticated(g_pAuthenticated))
		Authenticate();
	// What the commands did goes out; a world they changed is built anew
	// for the next input (building it takes longer than most inputs).
	if (bCommandSent)
	{
		pServer->Step();
		if (!(pServer->GetWorldShape() == g_BuiltWorld))
		{
			pServer->ClearWorld();
			BuildWorld();
		}
	}
	return 0;
}
