#pragma once
// The base of the server's websocket endpoints (the remote console, listening,
// and the server-listing client, connecting), over libwebsockets. It owns one
// libwebsockets context, turns its callbacks into connect, disconnect and
// packet calls, and sends packets as binary websocket messages. It has no
// thread: the main loop services it with UpdateNetwork.
#include <deque>
#include <unordered_map>
#include <vector>
#include "Engine/TavrinStream.h"

struct lws;
struct lws_context;

namespace Tavrin3D
{
	class CHttpServer;
	class Packet;

	class WebConnection
	{
	public:
		enum : uint32
		{
			// The byte before every packet a remote peer sends.
			FRAME_MARK = 0x86,
			// The largest message accepted; a larger one closes its connection.
			MAX_MESSAGE = 16384,
			// Bytes waiting to go out to one connection; a peer that lets more
			// pile up (it does not read) is dropped.
			MAX_QUEUED = 1024 * 1024,
		};

		// `szProtocol` is the websocket sub-protocol of the listening endpoint;
		// a client asking for none is given it as well.
		explicit WebConnection(const char* szProtocol = "rcon");
		virtual ~WebConnection();
		WebConnection(const WebConnection&) = delete;
		WebConnection& operator=(const WebConnection&) = delete;

		// Listens on the port (every local IPv4 address when no bind address is
		// given). Plain HTTP requests go to the HTTP server's request handler:
		// the probe "/sig" is always answered, published files only while the
		// given HTTP server runs, anything else gets 404. False (nothing left
		// open) when the port cannot be bound.
		bool StartServer(uint16 port, const TChar* szBindAddress = nullptr, CHttpServer* pHttpServer = nullptr);
		// Opens a websocket client connection to "ws://host[:port]/path" with the
		// sub-protocol and extra header lines ("Name: value\r\n" each). A host
		// name is resolved without blocking; the connection is opened by a later
		// UpdateNetwork. False when the connection cannot be started.
		bool Connect(const char* szUrl, const char* szProtocol, const char* szExtraHeaders);
		// Services every connection once without waiting; a stop asked for
		// during it takes effect afterwards.
		void UpdateNetwork();
		// Closes every connection and frees the context; during UpdateNetwork
		// only marks the stop.
		void StopServer();
		bool IsStarted() const { return m_pManager != nullptr || m_pResolve != nullptr; }
		// The port listened on (useful when 0 was asked for), 0 when none.
		uint16 GetPort() const { return m_usPort; }

		// The packet's bytes as one binary message.
		bool SendPacket(lws* pConnection, Packet* pPacket);
		// One binary message, queued and written when the connection can take it.
		bool SendFrame(lws* pConnection, const void* pData, size_t length);
		CHttpServer* GetHttpServer() const { return m_pHttpServer; }
		// The open websocket connections, in the order they opened.
		const std::vector<lws*>& GetConnections() const { return m_Connections; }
		// Ends one connection once what is queued for it has gone out.
		void CloseConnection(lws* pConnection);

		// The libwebsockets callback of the websocket protocol; returns non-zero
		// to close the connection.
		virtual int EventHandler(lws* pConnection, int reason, void* pIn, size_t length);
		// A whole message: by default the peer's packet framing (0x86, magic, id).
		virtual void ProcessMessage(lws* pConnection, const uint8* pData, size_t length);
		virtual void ProcessPacket(lws* pConnection, uint32 id, Stream* pStream) {}
		virtual void OnPlayerConnect(lws* pConnection) {}
		// A connection ended, or an outgoing one failed (then `pConnection` may
		// be null when it never got that far).
		virtual void OnPlayerDisconnect(lws* pConnection) {}

	private:
		struct tConnection
		{
			std::vector<uint8> m_Message;           // the message being received
			std::deque<std::vector<uint8>> m_Queue; // messages to send, each after LWS_PRE spare bytes
			size_t m_Queued = 0;
			bool m_bDropped = false;                // too much queued: closing
			bool m_bCloseWhenSent = false;          // closing once the queue is out
		};
		struct tResolve;
		struct tTables;

		bool CreateContext(bool bListen, uint16 port, const TChar* szBindAddress, void* pUser);
		bool OpenClient(const char* szAddress);
		void CheckResolve();
		int WriteNext(lws* pConnection);
		void Forget(lws* pConnection);

		bool m_bInPoll;
		bool m_bStopRequested;
		lws_context* m_pManager;
		CHttpServer* m_pHttpServer;
		uint16 m_usPort;
		TString m_strProtocol;
		// The protocol and option tables the context reads while it lives.
		tTables* m_pTables;
		std::unordered_map<lws*, tConnection> m_States;
		std::vector<lws*> m_Connections;
		lws* m_pClient;

		// An outgoing connection waiting for its host name to resolve.
		tResolve* m_pResolve;
		// The client connection's parts, kept for the library while it connects.
		TString m_strHost;
		TString m_strPath;
		TString m_strClientProtocol;
		TString m_strExtraHeaders;
		int m_iClientPort;
	};
}
