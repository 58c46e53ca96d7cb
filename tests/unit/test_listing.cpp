// The server-listing announcer against a stand-in listing on 127.0.0.1: the
// announcement, the change messages, the listing's log lines, and the
// reconnecting with its delays.
#include <gtest/gtest.h>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>
#include <unistd.h>
#include "GameServerTest.h"
#include "GamePortServices.h"
#include "Network/HttpListener.h"
#include "ServerListing.h"
#include "TestSupport.h"
#include "WebSocketClient.h"

using namespace Tavrin3D;
using namespace GameTest;
using TestSupport::LEB128;
using TestSupport::WireString;

namespace
{
	// The stand-in listing, on a listener of its own: records how it was
	// asked (the handshake) and what it is sent.
	class CFakeListing : public IHttpHandler
	{
	public:
		// The listener is released in the destructor body, while m_Connections and the recorded
		// strings still exist for any callback it makes while shutting down.
		~CFakeListing() override { StopServer(); }

		bool StartServer(uint16_t port, const char* szAddress)
		{
			// Each start makes a new listener with default limits and this object as its handler.
			// SetUp passes port 0, and GetPort reads back the port actually bound, which is what
			// the listing URL is built from.
			m_pListener.reset(new CHttpListener(this, tHttpLimits()));
			return m_pListener->Listen(szAddress, port);
		}
		// Closes the port and every connection.
		void StopServer() { m_pListener.reset(); }
		// Does nothing after StopServer. Otherwise it services the listener once with an argument
		// of 0, once per PumpUntil pass, so requests and messages are handled only between
		// announcer steps.
		void UpdateNetwork()
		{
			if (m_pListener)
				m_pListener->Service(0);
		}
		// Returns 0 once the listener is gone.
		uint16_t GetPort() const { return m_pListener ? m_pListener->GetPort() : 0; }

		// The target and headers are recorded before the handshake is accepted, so they are kept
		// even if accepting fails. A missing header is recorded as an empty string. Only accepted
		// connections are counted and kept.
		void OnHttpRequest(CHttpConnection* pConnection, const tHttpRequest& request) override
		{
			m_strTarget = request.m_strTarget;
			const TString* pUserAgent = request.FindHeader("User-Agent");
			m_strUserAgent = pUserAgent ? *pUserAgent : "";
			const TString* pProtocol = request.FindHeader("Sec-WebSocket-Protocol");
			m_strProtocol = pProtocol ? *pProtocol : "";
			if (!pConnection->AcceptWebSocket(CMasterlistAnnouncer::PROTOCOL))
				return;
			m_Connections.push_back(pConnection);
			m_iConnects++;
		}
		// Each WebSocket message is kept whole as one string, zero bytes included, because the
		// length is passed explicitly.
		void OnWebSocketMessage(CHttpConnection*, const uint8* pData, size_t length) override
		{
			m_Messages.push_back(std::string((const char*)pData, length));
		}
		// Removes the connection so that SendToAll and CloseAll no longer reach it.
		void OnWebSocketClosed(CHttpConnection* pConnection) override
		{
			m_Connections.erase(std::find(m_Connections.begin(), m_Connections.end(), pConnection));
		}

		void SendToAll(const std::string& strMessage)
		{
			for (CHttpConnection* pConnection : m_Connections)
				pConnection->SendMessage(strMessage.data(), strMessage.size());
		}
		// CloseWhenSent leaves the close to later service passes. The announcer notices it only
		// while PumpUntil keeps calling UpdateNetwork.
		void CloseAll()
		{
			for (CHttpConnection* pConnection : m_Connections)
				pConnection->CloseWhenSent();
		}

		// Counts accepted handshakes. The reconnect tests expect 1 after the first connection and
		// 2 after the retry.
		int m_iConnects = 0;
		std::string m_strTarget;
		std::string m_strUserAgent;
		std::string m_strProtocol;
		std::vector<std::string> m_Messages;
		std::vector<CHttpConnection*> m_Connections;

	private:
		std::unique_ptr<CHttpListener> m_pListener;
	};

	struct ServerListing : ::testing::Test
	{
		ServerListing()
		{
			// The handshake test expects exactly this string in the User-Agent header.
			world.m_Context.AddUserAgent("TestAgent/1.0");
			CServerSettings& settings = world.m_Server.GetSettings();
			settings.m_bServerBrowser = true;
			settings.m_strServerName = "My server";
			settings.m_strGameMode = "Freeroam";
			settings.m_strGame = "gta:iii";
			// The port 22005 and the limit of 32 reappear as LEB128 values in the expected
			// announcement.
			settings.m_usPort = 22005;
			settings.m_iMaxPlayers = 32;
		}

		void SetUp() override
		{
			// Binds a free port on the loopback address, then points the listing URL at it. Tests
			// that need another URL overwrite it afterwards.
			ASSERT_TRUE(listing.StartServer(0, "127.0.0.1"));
			world.m_Server.GetSettings().m_strServerListingURL = "127.0.0.1:" + std::to_string(listing.GetPort());
		}

		// The game server runs with the game port's services.
		CMasterlistAnnouncer* Announcer() { return static_cast<CGamePortServices*>(world.m_Server.GetServices())->GetMasterlist(); }

		// Steps the announcer and services the listing until the condition holds.
		template<class F> bool PumpUntil(F condition, float fDelta = 0.016f, int iPasses = 400)
		{
			// The condition is checked before each step, so one that already holds returns without
			// stepping. With the defaults, 400 passes give the announcer 6.4 s of simulated time
			// (400 × 0.016) and about 0.8 s of real sleep.
			for (int i = 0; i < iPasses; i++)
			{
				if (condition())
					return true;
				Announcer()->Process(fDelta);
				listing.UpdateNetwork();
				usleep(2000);
			}
			return condition();
		}

		bool Connect()
		{
			// Waits for the first message as well as the connected state, so the announcement has
			// arrived before the test goes on.
			return PumpUntil([&] { return Announcer()->GetState() == CMasterlistAnnouncer::STATE_CONNECTED && !listing.m_Messages.empty(); });
		}

		std::string Announcement()
		{
			// Writes the announcement into a stream of its own, with no connection involved.
			// AnnouncementFlags reads byte 1 of it.
			Strong<CUnlimitedStream> pStream = Strong<CUnlimitedStream>::Adopt(new CUnlimitedStream());
			Announcer()->WriteAnnouncement(pStream);
			return std::string((const char*)pStream->GetData(), pStream->GetLength());
		}

		CGameWorld world;
		CFakeListing listing;
	};
}

TEST_F(ServerListing, ConnectsAndAnnouncesTheServer)
{
	// Slot 200 is encoded as LEB128 C8 01: the low seven bits 0x48 with the continuation bit give
	// 0xC8, and 200 >> 7 gives 0x01.
	CGTAClient* pClient = world.AddClient(200);
	pClient->SetName("Player");
	pClient->SetGameName("gta:iii");
	// Capture starts before Connect because the connection log lines are printed during the pump
	// passes.
	testing::internal::CaptureStdout();
	bool bConnected = Connect();
	std::string strOutput = testing::internal::GetCapturedStdout();
	ASSERT_TRUE(bConnected);
	EXPECT_NE(strOutput.find("Connecting to the server listing..."), std::string::npos);
	EXPECT_NE(strOutput.find("Connected to the server listing"), std::string::npos);
	EXPECT_EQ(listing.m_strProtocol, CMasterlistAnnouncer::PROTOCOL);
	EXPECT_EQ(listing.m_strUserAgent, "TestAgent/1.0");

	ASSERT_EQ(listing.m_Messages.size(), 1u);
	std::string strConsole = world.m_Server.GetConsoleClient()->GetName();
	std::string strConsoleGame = world.m_Server.GetConsoleClient()->GetGameName();
	// Byte 1 (0x0D) is the flags byte checked in AnnouncementFlags. Client 200 is followed by the
	// console in slot 255, which LEB128 encodes as FF 01. The client count is whatever the world
	// reports, not a fixed number.
	std::string strExpected = std::string("\x00\x0D\x01", 3) + WireString("gta:iii") + LEB128(29) + LEB128(22005) +
		LEB128(32) + LEB128((uint32_t)world.m_Server.GetClientCount()) +
		std::string("\xC8\x01", 2) + WireString("Player") + WireString("gta:iii") +
		LEB128(255) + WireString(strConsole) + WireString(strConsoleGame) +
		WireString("My server") + WireString("Freeroam");
	// The three minimum client versions close the announcement, each as LEB128.
	for (int i = 0; i < 3; i++)
		strExpected += LEB128(world.m_Server.GetSettings().m_rguiMinClientVersion[i]);
	EXPECT_EQ(listing.m_Messages[0], strExpected);
}

TEST_F(ServerListing, AnnouncementFlags)
{
	CServerSettings& settings = world.m_Server.GetSettings();
	// 13 is 0b1101. Setting a password gives 15, so a password adds bit value 2.
	EXPECT_EQ((uint8_t)Announcement()[1], 13); // console client
	ASSERT_TRUE(settings.m_Password.SetPassword("join"));
	EXPECT_EQ((uint8_t)Announcement()[1], 15);
	settings.m_rguiMinClientVersion[0] = 1;
	settings.m_rguiMinClientVersion[1] = 200;
	settings.m_rguiMinClientVersion[2] = 3;
	std::string strAnnouncement = Announcement();
	// The versions 1, 200 and 3 encode as 01, C8 01 and 03, which are the last four bytes.
	EXPECT_EQ(strAnnouncement.substr(strAnnouncement.size() - 4), std::string("\x01\xC8\x01\x03", 4));
}

TEST_F(ServerListing, ChangesAreSentWhileConnected)
{
	// Before any connection nothing is sent (and nothing breaks).
	world.m_Server.SetServerName("Early", 5);
	// The rename before connecting must not be queued. The comparison below expects exactly these
	// four changes after the announcement.
	ASSERT_TRUE(Connect());
	CGTAClient* pClient = world.AddClient(3);
	pClient->SetName("Bob");
	pClient->SetGameName("gta:vc");
	// Both are called directly. SendLeft takes only a slot number, encoded here as C8 01 for 200.
	Announcer()->SendJoined(pClient);
	Announcer()->SendLeft(200);
	world.m_Server.SetGameModeText("Race", 4);
	world.m_Server.SetServerName("New name", 8);
	ASSERT_TRUE(PumpUntil([&] { return listing.m_Messages.size() >= 5; }));
	std::vector<std::string> expected = {
		std::string(1, '\x01') + LEB128(3) + WireString("Bob") + WireString("gta:vc"),
		std::string(1, '\x02') + std::string("\xC8\x01", 2),
		std::string(1, '\x03') + WireString("Race"),
		std::string(1, '\x04') + WireString("New name"),
	};
	// Message 0 is the announcement, so only the change messages are compared.
	EXPECT_EQ(std::vector<std::string>(listing.m_Messages.begin() + 1, listing.m_Messages.end()), expected);
}

TEST_F(ServerListing, LogLinesFromTheListing)
{
	ASSERT_TRUE(Connect());
	// An empty timestamp format makes the logged line begin with its level tag, which the check
	// below matches.
	Strong<CUnlimitedStream> pLog = Strong<CUnlimitedStream>::Adopt(new CUnlimitedStream());
	world.m_Context.GetLog().SetTimestampFormat("");
	world.m_Context.GetLog().Open(pLog);
	testing::internal::CaptureStdout();
	// Type 5 is a log line. Level 4 shows as "[WARN]" in the log, followed by the text.
	listing.SendToAll(LEB128(5) + LEB128(4) + WireString("listing says hi"));
	// Unreadable or unknown messages are ignored.
	listing.SendToAll(LEB128(5) + LEB128(4) + LEB128(40) + "short");
	// Like the cut-short string above, a level of 99, a type of 6, a LEB128 that never ends and an
	// empty message must each be dropped without ending the connection.
	listing.SendToAll(LEB128(5) + LEB128(99) + WireString("bad level"));
	listing.SendToAll(LEB128(6) + WireString("unknown"));
	listing.SendToAll(std::string("\xFF\xFF\xFF\xFF\xFF\xFF", 6));
	listing.SendToAll(std::string());
	// The condition is never true, so this runs exactly 40 passes to deliver every message sent
	// above.
	PumpUntil([] { return false; }, 0.016f, 40);
	std::string strOutput = testing::internal::GetCapturedStdout();
	std::string strLog((const char*)pLog->GetData(), pLog->GetLength());
	EXPECT_NE(strLog.find("[WARN]    listing says hi"), std::string::npos) << strLog;
	EXPECT_NE(strOutput.find("listing says hi"), std::string::npos);
	EXPECT_EQ(strOutput.find("short"), std::string::npos);
	EXPECT_EQ(strOutput.find("bad level"), std::string::npos);
	EXPECT_EQ(strOutput.find("unknown"), std::string::npos);
	EXPECT_EQ(Announcer()->GetState(), CMasterlistAnnouncer::STATE_CONNECTED);
}

TEST_F(ServerListing, ReconnectsAfterTheListingCloses)
{
	ASSERT_TRUE(Connect());
	testing::internal::CaptureStdout();
	// Closing from the listing side must lead to STATE_WAITING, with STATE_CLOSED as the previous
	// state and the retry timer at RETRY_DELAY.
	listing.CloseAll();
	bool bWaiting = PumpUntil([&] { return Announcer()->GetState() == CMasterlistAnnouncer::STATE_WAITING; });
	std::string strOutput = testing::internal::GetCapturedStdout();
	ASSERT_TRUE(bWaiting);
	EXPECT_NE(strOutput.find("Disconnected from server listing"), std::string::npos);
	EXPECT_EQ(Announcer()->GetPreviousState(), CMasterlistAnnouncer::STATE_CLOSED);
	EXPECT_FLOAT_EQ(Announcer()->GetRetryTimer(), CMasterlistAnnouncer::RETRY_DELAY);
	// Nothing is tried before the delay has passed, then a new connection opens.
	for (int i = 0; i < 4; i++)
		Announcer()->Process(1.0f);
	// Four 1 s steps must not use up the delay; the next test also stays waiting after 5 s. No
	// second handshake is made meanwhile.
	EXPECT_EQ(Announcer()->GetState(), CMasterlistAnnouncer::STATE_WAITING);
	EXPECT_EQ(listing.m_iConnects, 1);
	// Connect gives up to 6.4 s of announcer time, enough for the rest of the delay and the new
	// handshake.
	ASSERT_TRUE(Connect());
	EXPECT_EQ(listing.m_iConnects, 2);
}

TEST_F(ServerListing, RefusedConnectionIsRetriedAfterTheDelay)
{
	// Nobody listens any more at the configured address.
	listing.StopServer();
	testing::internal::CaptureStdout();
	// The refusal must print the failure line but no disconnect line, because no connection was
	// ever made.
	bool bClosed = PumpUntil([&] { return Announcer()->GetPreviousState() == CMasterlistAnnouncer::STATE_CLOSED; });
	std::string strOutput = testing::internal::GetCapturedStdout();
	ASSERT_TRUE(bClosed);
	EXPECT_NE(strOutput.find("Failed to connect to the server listing"), std::string::npos);
	EXPECT_EQ(strOutput.find("Disconnected from server listing"), std::string::npos);
	EXPECT_EQ(Announcer()->GetState(), CMasterlistAnnouncer::STATE_WAITING);
	EXPECT_FLOAT_EQ(Announcer()->GetRetryTimer(), CMasterlistAnnouncer::RETRY_DELAY);
	testing::internal::CaptureStdout();
	Announcer()->Process(2.5f);
	Announcer()->Process(2.5f);
	EXPECT_EQ(Announcer()->GetState(), CMasterlistAnnouncer::STATE_WAITING);
	// The delay has run out: the next pass makes a new attempt (which fails
	// again, possibly within the same pass).
	Announcer()->Process(0.1f);
	strOutput = testing::internal::GetCapturedStdout();
	EXPECT_NE(strOutput.find("Connecting to the server listing..."), std::string::npos);
	EXPECT_NE(Announcer()->GetState(), CMasterlistAnnouncer::STATE_WAITING);
}

TEST_F(ServerListing, UnusableAddressWaitsLonger)
{
	// This address has no host, so the first pass fails at once and waits FAILED_START_DELAY
	// instead of RETRY_DELAY.
	world.m_Server.GetSettings().m_strServerListingURL = ":1";
	testing::internal::CaptureStdout();
	Announcer()->Process(0.016f);
	std::string strOutput = testing::internal::GetCapturedStdout();
	EXPECT_NE(strOutput.find("Failed connecting to the server listing!"), std::string::npos);
	EXPECT_EQ(Announcer()->GetState(), CMasterlistAnnouncer::STATE_WAITING);
	EXPECT_FLOAT_EQ(Announcer()->GetRetryTimer(), CMasterlistAnnouncer::FAILED_START_DELAY);
}

TEST_F(ServerListing, LongAddressIsAskedForWhole)
{
	// The path is 300 characters long after host and port, and the listing must receive it
	// unchanged as the request target.
	std::string strPath = "/announce/" + std::string(300, 'p');
	world.m_Server.GetSettings().m_strServerListingURL = "127.0.0.1:" + std::to_string(listing.GetPort()) + strPath;
	testing::internal::CaptureStdout();
	bool bConnected = Connect();
	testing::internal::GetCapturedStdout();
	ASSERT_TRUE(bConnected);
	EXPECT_EQ(strPath, listing.m_strTarget);
}

TEST_F(ServerListing, HostNameIsResolvedWithoutBlocking)
{
	// A name (from the hosts file) rather than a numeric address: looked up
	// in the background while the passes go on, then connected to.
	world.m_Server.GetSettings().m_strServerListingURL = "localhost:" + std::to_string(listing.GetPort());
	testing::internal::CaptureStdout();
	// Exactly one handshake must arrive through the name lookup.
	bool bConnected = Connect();
	testing::internal::GetCapturedStdout();
	ASSERT_TRUE(bConnected);
	EXPECT_EQ(listing.m_iConnects, 1);
}
