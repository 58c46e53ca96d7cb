#pragma once
// The remote console: operators run console commands over a websocket
// connection to `rconport`. Each connection authenticates with the remote
// console password, checked off the main thread (what the connection sends
// meanwhile waits for the answer), and must do so soon after it opens; the
// log lines the command layer writes while one of its commands runs go back
// to it. Every login, refused login and command is logged with the address
// it came from. Serviced by the main loop under the server lock.
#include <deque>
#include <unordered_map>
#include <vector>
#include "Engine/TavrinContext.h"
#include "Engine/TavrinHash.h"
#include "Network/WebSocket.h"
#include "PasswordWaits.h"

namespace Tavrin3D { class CCommandHandlers; }

class CRConServer : public Tavrin3D::WebConnection
{
public:
	enum
	{
		// Packets from the remote tool.
		PACKET_COMMAND = 1,
		PACKET_AUTHENTICATE = 2,
		// Packets to it.
		PACKET_LOG = 1,
		PACKET_AUTH_RESULT = 2,
		// Bytes of one log line sent; longer text is cut.
		MAX_LOG_TEXT = 4096,
		// Refused passwords one connection may send before it is closed.
		MAX_FAILED_ATTEMPTS = 3,
		// Packets a connection may send while its password is checked; they
		// are handled, in order, once the answer has gone out. More close it.
		MAX_HELD_PACKETS = 8,
		// Milliseconds a connection has to log in before it is closed.
		LOGIN_DEADLINE_MS = 10000,
		// Bytes of a command line as logged; longer lines are cut.
		MAX_LOGGED_COMMAND = 512,
	};

	// `loginDeadlineMs` 0 takes LOGIN_DEADLINE_MS.
	explicit CRConServer(Tavrin3D::CCommandHandlers* pCommands, uint32_t loginDeadlineMs = 0);
	~CRConServer() override;

	// Copies the password that authenticates connections (empty: nobody can).
	void SetPassword(const Tavrin3D::CSecurePassword& password) { m_Password = password; }
	// Listens as the base does; without a password, says first that nobody can log in.
	bool StartServer(uint16_t port, const TChar* szBindAddress = nullptr, Tavrin3D::CHttpServer* pHttpServer = nullptr) override;

	// Answers the password checks that have finished, closes connections
	// whose time to log in is up, then services the connections once.
	void UpdateNetwork() override;

	void ProcessPacket(Tavrin3D::CWebPeer* pConnection, uint32_t id, Tavrin3D::Stream* pStream) override;
	void OnPlayerConnect(Tavrin3D::CWebPeer* pConnection) override;
	void OnPlayerDisconnect(Tavrin3D::CWebPeer* pConnection) override;

	// A log-line packet to one connection.
	void Log(Tavrin3D::CWebPeer* pConnection, Tavrin3D::eLogType type, const TChar* szText);
	// An authentication-result packet.
	void Auth(Tavrin3D::CWebPeer* pConnection, bool bAccepted);
	bool IsAuthenticated(Tavrin3D::CWebPeer* pConnection) const;
	// Connections whose password is being checked.
	size_t GetPasswordChecksPending() const { return m_Checks.GetCount(); }

private:
	struct tHeldPacket
	{
		uint32_t m_uiId;
		std::vector<uint8_t> m_Body;
	};
	struct tClient
	{
		bool m_bAuthenticated = false;
		bool m_bClosing = false;
		uint32_t m_uiFailed = 0;
		TString m_strAddress;
		std::deque<tHeldPacket> m_Held;
		// When it must have logged in by.
		uint64_t m_uiLoginBy = 0;
	};

	void HandlePacket(Tavrin3D::CWebPeer* pConnection, uint32_t id, Tavrin3D::Stream* pStream);
	void Authenticate(Tavrin3D::CWebPeer* pConnection, Tavrin3D::Stream* pStream);
	void Command(Tavrin3D::CWebPeer* pConnection, Tavrin3D::Stream* pStream);
	// Answers the checks that finished and handles what their connections sent meanwhile.
	void FinishPasswordChecks();
	// Answers a refused authentication; enough of them close the connection.
	void Refused(Tavrin3D::CWebPeer* pConnection, tClient& client);
	// The same for a password that was not checked, with a log line that says why.
	void Throttled(Tavrin3D::CWebPeer* pConnection, tClient& client);
	// Handles the packets a connection sent while its password was checked,
	// until one of them starts another check.
	void HandleHeldPackets(Tavrin3D::CWebPeer* pConnection);
	// Closes the connections that have not logged in in time.
	void CloseLateLogins();
	void Close(Tavrin3D::CWebPeer* pConnection, tClient& client);

	Tavrin3D::CCommandHandlers* m_pCommands;
	uint32_t m_uiLoginDeadlineMs;
	Tavrin3D::CSecurePassword m_Password;
	std::unordered_map<Tavrin3D::CWebPeer*, tClient> m_Clients;
	// Passwords are checked off the main thread; the connections waiting for theirs.
	CPasswordWaits<Tavrin3D::CWebPeer*> m_Checks;
};

// The logger in force while a remote command runs: its lines go to the
// connection that sent the command.
class CRConLogger : public Tavrin3D::Logger
{
public:
	CRConLogger(CRConServer* pServer, Tavrin3D::CWebPeer* pConnection) : m_pServer(pServer), m_pConnection(pConnection) {}
	void Log(Tavrin3D::eLogType type, const TChar* szText) override;

private:
	CRConServer* m_pServer;
	Tavrin3D::CWebPeer* m_pConnection;
};
