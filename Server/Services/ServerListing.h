#pragma once
// The server-listing announcer: while `serverbrowser` is on, a websocket
// client connection to the public listing tells it who the server is and what
// changes (joins, leaves, game mode, name). It reconnects after failures with
// fixed delays and never gives up; an attempt the listing does not answer in
// time counts as failed. The listing's log lines are logged as one line each,
// their control characters shown as escapes, and only so many a second.
// Stepped by the main loop under the server lock.
#include "Engine/TavrinContext.h"
#include "Network/WebSocket.h"

class IServerView;
namespace Tavrin3D { class CNetMachine; class CUnlimitedStream; }

class CMasterlistAnnouncer : public Tavrin3D::WebConnection
{
public:
	enum eState
	{
		STATE_WAITING = 0,
		STATE_CONNECTING = 1,
		STATE_CONNECTED = 2,
		STATE_CLOSED = 3,
	};
	enum
	{
		MESSAGE_ANNOUNCE = 0,
		MESSAGE_JOINED = 1,
		MESSAGE_LEFT = 2,
		MESSAGE_GAMEMODE = 3,
		MESSAGE_NAME = 4,
		MESSAGE_LOG = 5,
	};
	// Announcement flags: bits 0 and 3 always, 1 with a join password, 2 with the console client.
	enum
	{
		FLAG_ALWAYS = 9,
		FLAG_PASSWORD = 2,
		FLAG_CONSOLE = 4,
	};
	// Seconds before the next attempt: after a closed connection, and after
	// an attempt that could not even start.
	static constexpr float RETRY_DELAY = 5.0f;
	static constexpr float FAILED_START_DELAY = 30.0f;
	static const char* const PROTOCOL;
	enum : uint32_t
	{
		// Milliseconds an attempt may take to be answered.
		CONNECT_TIMEOUT_MS = 10000,
		// Log lines from the listing: at most LOG_BURST at once, then
		// LOG_PER_SECOND a second; the rest are counted and reported.
		LOG_BURST = 20,
		LOG_PER_SECOND = 5,
		// Bytes of one such line as logged (its escapes included).
		MAX_LOG_TEXT = 1024,
	};

	// `connectTimeoutMs` 0 takes CONNECT_TIMEOUT_MS.
	CMasterlistAnnouncer(IServerView* pServer, Tavrin3D::Context* pContext, uint32_t connectTimeoutMs = 0);
	~CMasterlistAnnouncer() override;

	// Starts a connection attempt to the configured listing address.
	bool StartMasterlist();
	// One main-loop step: reports a closed connection, gives up an attempt
	// not answered in time, counts down the retry timer, starts attempts and
	// services the connection.
	void Process(float fFrameDelta);

	void ProcessMessage(Tavrin3D::CWebPeer* pConnection, const uint8_t* pData, size_t length) override;
	void ProcessPacket(Tavrin3D::CWebPeer* pConnection, uint32_t id, Tavrin3D::Stream* pStream) override;
	void OnPlayerConnect(Tavrin3D::CWebPeer* pConnection) override;
	void OnPlayerDisconnect(Tavrin3D::CWebPeer* pConnection) override;

	// Messages 1 to 4, sent to the open connection (nothing without one).
	void SendJoined(Tavrin3D::CNetMachine* pClient);
	void SendLeft(int32_t iSlot);
	void SetGameMode(const TChar* szText, size_t length);
	void SetName(const TChar* szText, size_t length);

	// The full announcement (message 0) as sent when the connection opens.
	void WriteAnnouncement(Tavrin3D::CUnlimitedStream* pStream) const;

	eState GetState() const { return m_eState; }
	eState GetPreviousState() const { return m_ePreviousState; }
	float GetRetryTimer() const { return m_fRetryTimer; }

private:
	void SendToAll(Tavrin3D::CUnlimitedStream* pStream);
	// Logs a line from the listing when the rate allows, after saying how
	// many were left out before it.
	void LogFromListing(Tavrin3D::eLogType type, const TString& strText);
	// Takes one line's worth of the log rate; false when none is left.
	bool TakeLogLine();
	void ReportLeftOut();

	IServerView* m_pServer;
	Tavrin3D::Context* m_pContext;
	eState m_eState;
	eState m_ePreviousState;
	float m_fRetryTimer;
	uint32_t m_uiConnectTimeoutMs;
	// When the attempt under way is given up.
	uint64_t m_uiGiveUpAt;
	// Lines the rate still allows (fractions kept in thousandths), when it
	// was last filled, and lines left out since the last report.
	uint64_t m_uiLogAllowance;
	uint64_t m_uiLogFilledAt;
	uint32_t m_uiLinesLeftOut;
};
