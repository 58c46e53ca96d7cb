#pragma once
// The base of the server's websocket endpoints: the remote console, listening,
// and the server-listing client, connecting. A listening endpoint takes its
// peers through the server's own hardened listener (which also answers plain
// HTTP on the port like the resource HTTP server); a connecting one opens its
// connection with libwebsockets. Either way the endpoint turns its peers'
// traffic into connect, disconnect and packet calls, and sends packets as
// binary websocket messages. It has no thread: the main loop services it with
// UpdateNetwork.
#include <memory>
#include <unordered_map>
#include <vector>
#include "Engine/TavrinStream.h"
#include "Network/HttpListener.h"
#include "Network/WebPeer.h"

struct lws;
struct lws_context;

namespace Tavrin3D
{
	class CHttpServer;
	class Packet;

	class WebConnection : private IHttpHandler
	{
	public:
		enum : uint32
		{
			// The byte before every packet a remote peer sends.
			FRAME_MARK = 0x86,
			// The largest message accepted; a larger one closes its connection.
			MAX_MESSAGE = tHttpLimits::MAX_MESSAGE,
			// Connections one address may hold on a listening endpoint, and
			// connections in all.
			MAX_PER_ADDRESS = 32,
			MAX_CONNECTIONS = 256,
			// Bytes written to one connection in one pass: files downloaded
			// from this port are read on the main thread.
			WRITE_BUDGET = 16384,
			// Redirects an outgoing connection follows in one attempt.
			MAX_REDIRECTS = 2,
		};

		// `szProtocol` is the websocket sub-protocol of the listening endpoint;
		// a client asking for none is given it as well.
		explicit WebConnection(const char* szProtocol = "rcon");
		~WebConnection() override;
		WebConnection(const WebConnection&) = delete;
		WebConnection& operator=(const WebConnection&) = delete;

		// Listens on the port (every local IPv4 address when no bind address is
		// given). Plain HTTP requests go to the HTTP server's request handler:
		// the probe "/sig" is always answered, published files only while the
		// given HTTP server runs, anything else gets 404. False (nothing left
		// open) when the port cannot be bound.
		virtual bool StartServer(uint16 port, const TChar* szBindAddress = nullptr, CHttpServer* pHttpServer = nullptr);
		// Opens a websocket client connection to "ws://host[:port][/path]" with
		// the sub-protocol and extra header lines ("Name: value\r\n" each). A
		// host name is resolved without blocking; the connection is opened by a
		// later UpdateNetwork. A redirect of the handshake is followed only to
		// the same host and port, at most MAX_REDIRECTS times. False when the
		// connection cannot be started.
		bool Connect(const char* szUrl, const char* szProtocol, const char* szExtraHeaders);
		// Services every connection once without waiting; a stop asked for
		// during it takes effect afterwards.
		virtual void UpdateNetwork();
		// Closes every connection and the listener or client; during
		// UpdateNetwork only marks the stop.
		void StopServer();
		bool IsStarted() const { return m_pListener != nullptr || m_pManager != nullptr || m_pResolve != nullptr; }
		// Whether anything is open that servicing has to keep moving: a
		// connection to the listener (websocket or not yet), or output waiting
		// to go out on the outgoing connection. An outgoing connection that
		// waits for its peer (or its name lookup) is serviced at the pace of an
		// idle server.
		bool HasConnections() const;
		// The port listened on (useful when 0 was asked for), 0 when none.
		uint16 GetPort() const { return m_pListener ? m_pListener->GetPort() : 0; }

		// The packet's bytes as one binary message.
		bool SendPacket(CWebPeer* pConnection, Packet* pPacket);
		// One binary message, queued and written when the connection can take it.
		bool SendFrame(CWebPeer* pConnection, const void* pData, size_t length);
		CHttpServer* GetHttpServer() const { return m_pHttpServer; }
		// The open websocket connections, in the order they opened.
		const std::vector<CWebPeer*>& GetConnections() const { return m_Connections; }
		// Ends one connection once what is queued for it has gone out.
		void CloseConnection(CWebPeer* pConnection);

		// A whole message: by default the peer's packet framing (0x86, magic, id).
		virtual void ProcessMessage(CWebPeer* pConnection, const uint8* pData, size_t length);
		virtual void ProcessPacket(CWebPeer* pConnection, uint32 id, Stream* pStream) {}
		virtual void OnPlayerConnect(CWebPeer* pConnection) {}
		// A connection ended, or an outgoing one failed (then `pConnection` is
		// null when it never opened).
		virtual void OnPlayerDisconnect(CWebPeer* pConnection) {}

	private:
		class CClientPeer;
		struct tResolve;
		struct tLibrary;

		// The listening side.
		void OnHttpRequest(CHttpConnection* pConnection, const tHttpRequest& request) override;
		void OnWebSocketMessage(CHttpConnection* pConnection, const uint8* pData, size_t length) override;
		void OnWebSocketClosed(CHttpConnection* pConnection) override;

		// The connecting side.
		int ClientEvent(lws* pWsi, int reason, void* pIn, size_t length);
		bool OpenClient(const char* szAddress);
		void CheckResolve();
		// Whether the handshake's redirect to the location is followed; when it
		// is, the path to ask for next is kept.
		bool TakeRedirect(const char* szLocation);

		bool IsOpen(CWebPeer* pConnection) const;
		void Forget(CWebPeer* pConnection);

		bool m_bInPoll;
		bool m_bStopRequested;
		TString m_strProtocol;
		CHttpServer* m_pHttpServer;
		std::unique_ptr<CHttpListener> m_pListener;
		std::vector<CWebPeer*> m_Connections;

		lws_context* m_pManager;
		// The protocol table the library reads while the context lives.
		tLibrary* m_pLibrary;
		std::unordered_map<lws*, std::unique_ptr<CClientPeer>> m_ClientPeers;
		lws* m_pClient;
		// An outgoing connection waiting for its host name to resolve.
		tResolve* m_pResolve;
		// The client connection's parts, kept for the library while it connects.
		TString m_strHost;
		TString m_strPath;
		TString m_strClientProtocol;
		TString m_strExtraHeaders;
		int m_iClientPort;
		// The numeric address connected to, the redirects followed in this
		// attempt, and whether a followed one waits to be opened.
		TString m_strClientAddress;
		int m_iRedirects;
		bool m_bRedirecting;
		bool m_bReopen;
	};
}
