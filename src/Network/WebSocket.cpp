#include <cstring>
#include <deque>
#include <strings.h>
#include <netdb.h>
#include <arpa/inet.h>
#include <libwebsockets.h>
#include "Engine/TavrinContext.h"
#include "Engine/TavrinString.h"
#include "Network/WebSocket.h"
#include "Network/HttpServer.h"
#include "Network/Packet.h"

namespace Tavrin3D
{
	namespace
	{
		// Bytes libwebsockets hands to the callback at a time.
		const size_t RX_CHUNK = 4096;
		// Seconds a connection being closed may take to receive what is queued for it.
		const int CLOSE_TIMEOUT = 5;

		// The library's own messages go to the server's log at their level
		// (its errors and warnings; the rest is dropped), never straight to
		// the console. The setting is the process's, and the log is locked.
		void EmitLibraryLog(int iLevel, const char* szLine)
		{
			if (iLevel & LLL_ERR)
				Context::LogError("%s", szLine);
			else if (iLevel & LLL_WARN)
				Context::LogWarn("%s", szLine);
		}

		void RouteLibraryLog()
		{
			lws_set_log_level(LLL_ERR | LLL_WARN, &EmitLibraryLog);
		}
	}

	// A connection this endpoint opened, with what is waiting to go out on it
	// (the library writes only when the connection can take it).
	class WebConnection::CClientPeer : public CWebPeer
	{
	public:
		explicit CClientPeer(lws* pWsi) : m_pWsi(pWsi), m_Queued(0), m_bDropped(false), m_bCloseWhenSent(false)
		{
			char szAddress[64] = "";
			if (lws_get_peer_simple(pWsi, szAddress, sizeof(szAddress)))
				m_strAddress = szAddress;
		}

		bool SendMessage(const void* pData, size_t length) override
		{
			if (m_bDropped || m_bCloseWhenSent)
				return false;
			if (m_Queued + length > MAX_QUEUED)
			{
				// The peer does not read what it is sent: rather than keep the
				// rest without limit, the connection ends.
				m_bDropped = true;
				m_Queue.clear();
				m_Queued = 0;
				lws_set_timeout(m_pWsi, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
				return false;
			}
			std::vector<uint8> message(LWS_PRE + length);
			if (length)
				memcpy(message.data() + LWS_PRE, pData, length);
			m_Queue.push_back(std::move(message));
			m_Queued += length;
			lws_callback_on_writable(m_pWsi);
			return true;
		}

		size_t GetQueued() const override { return m_Queued; }

		void CloseWhenSent() override
		{
			m_bCloseWhenSent = true;
			lws_callback_on_writable(m_pWsi);
			// A peer that does not read is not waited for long.
			lws_set_timeout(m_pWsi, PENDING_TIMEOUT_USER_OK, CLOSE_TIMEOUT);
		}

		// The next queued message; non-zero closes the connection.
		int WriteNext()
		{
			if (m_bDropped)
				return -1;
			if (m_Queue.empty())
				return m_bCloseWhenSent ? -1 : 0;
			std::vector<uint8>& message = m_Queue.front();
			size_t length = message.size() - LWS_PRE;
			if (lws_write(m_pWsi, message.data() + LWS_PRE, length, LWS_WRITE_BINARY) < (int)length)
				return -1;
			m_Queued -= length;
			m_Queue.pop_front();
			if (!m_Queue.empty() || m_bCloseWhenSent)
				lws_callback_on_writable(m_pWsi);
			return 0;
		}

		// Part of a message; true with `message` filled when it is whole,
		// false with `bFailed` when it grows beyond the limit.
		bool Receive(const void* pIn, size_t length, std::vector<uint8>& message, bool& bFailed)
		{
			bFailed = m_bDropped;
			if (bFailed)
				return false;
			if (lws_is_first_fragment(m_pWsi))
				m_Message.clear();
			// A message longer than any packet of these protocols ends the connection.
			if (m_Message.size() + length > MAX_MESSAGE)
			{
				bFailed = true;
				return false;
			}
			if (length)
			{
				const uint8* pBytes = static_cast<const uint8*>(pIn);
				m_Message.insert(m_Message.end(), pBytes, pBytes + length);
			}
			if (!lws_is_final_fragment(m_pWsi) || lws_remaining_packet_payload(m_pWsi) != 0)
				return false;
			message.swap(m_Message);
			m_Message.clear();
			return true;
		}

	private:
		lws* m_pWsi;
		std::deque<std::vector<uint8>> m_Queue; // messages to send, each after LWS_PRE spare bytes
		size_t m_Queued;
		bool m_bDropped;                        // too much queued: closing
		bool m_bCloseWhenSent;                  // closing once the queue is out
		std::vector<uint8> m_Message;           // the message being received
	};

	struct WebConnection::tLibrary
	{
		lws_protocols m_Protocols[2];

		static int Callback(lws* pWsi, lws_callback_reasons reason, void* pUser, void* pIn, size_t length)
		{
			const lws_protocols* pProtocol = pWsi ? lws_get_protocol(pWsi) : nullptr;
			WebConnection* pOwner = pProtocol ? static_cast<WebConnection*>(pProtocol->user) : nullptr;
			return pOwner ? pOwner->ClientEvent(pWsi, (int)reason, pIn, length) : 0;
		}
	};

	struct WebConnection::tResolve
	{
		gaicb m_Request;
		gaicb* m_pList[1];
		addrinfo m_Hints;
		TString m_strHost;
	};

	WebConnection::WebConnection(const char* szProtocol)
		: m_bInPoll(false), m_bStopRequested(false), m_strProtocol(szProtocol ? szProtocol : "rcon"), m_pHttpServer(nullptr),
		m_pManager(nullptr), m_pLibrary(nullptr), m_pClient(nullptr), m_pResolve(nullptr), m_iClientPort(0), m_iRedirects(0),
		m_bRedirecting(false), m_bReopen(false)
	{
	}

	WebConnection::~WebConnection()
	{
		// Derived classes stop first, so that closing connections reach them;
		// here only what is left is freed.
		m_bInPoll = false;
		StopServer();
	}

	bool WebConnection::StartServer(uint16 port, const TChar* szBindAddress, CHttpServer* pHttpServer)
	{
		StopServer();
		if (IsStarted())
			return false;
		tHttpLimits limits;
		limits.m_MaxPerAddress = MAX_PER_ADDRESS;
		limits.m_MaxConnections = MAX_CONNECTIONS;
		limits.m_WriteBudget = WRITE_BUDGET;
		std::unique_ptr<CHttpListener> pListener(new CHttpListener(this, limits));
		if (!pListener->Listen(szBindAddress, port))
			return false;
		m_pHttpServer = pHttpServer;
		m_pListener = std::move(pListener);
		return true;
	}

	void WebConnection::OnHttpRequest(CHttpConnection* pConnection, const tHttpRequest& request)
	{
		if (!request.HasToken("Upgrade", "websocket"))
		{
			// Plain HTTP is answered as by the resource HTTP server.
			CHttpServer::Answer(m_pHttpServer, pConnection, request);
			return;
		}
		if (!pConnection->AcceptWebSocket(m_strProtocol.c_str()))
			return;
		m_Connections.push_back(pConnection);
		OnPlayerConnect(pConnection);
	}

	void WebConnection::OnWebSocketMessage(CHttpConnection* pConnection, const uint8* pData, size_t length)
	{
		if (IsOpen(pConnection))
			ProcessMessage(pConnection, pData, length);
	}

	void WebConnection::OnWebSocketClosed(CHttpConnection* pConnection)
	{
		if (!IsOpen(pConnection))
			return;
		Forget(pConnection);
		OnPlayerDisconnect(pConnection);
	}

	bool WebConnection::Connect(const char* szUrl, const char* szProtocol, const char* szExtraHeaders)
	{
		StopServer();
		if (!szUrl || IsStarted())
			return false;
		m_pHttpServer = nullptr;
		RouteLibraryLog();

		// lws_parse_uri cuts the text it is given into its parts; the path it
		// gives has no leading "/" (and is "/" itself when the address has none).
		std::vector<char> url(szUrl, szUrl + strlen(szUrl) + 1);
		const char* szScheme = nullptr;
		const char* szAddress = nullptr;
		const char* szPath = nullptr;
		int iPort = 0;
		if (lws_parse_uri(url.data(), &szScheme, &szAddress, &iPort, &szPath) || !szAddress[0] ||
			(strcmp(szScheme, "ws") != 0 && strcmp(szScheme, "http") != 0))
			return false;
		m_strHost = szAddress;
		m_iClientPort = iPort;
		m_strPath = szPath[0] == '/' ? TString(szPath) : TString("/") + szPath;
		m_strClientProtocol = szProtocol ? szProtocol : "";
		m_strExtraHeaders = szExtraHeaders ? szExtraHeaders : "";
		m_iRedirects = 0;
		m_bRedirecting = false;
		m_bReopen = false;

		m_pLibrary = new tLibrary;
		memset(m_pLibrary, 0, sizeof(*m_pLibrary));
		lws_protocols& protocol = m_pLibrary->m_Protocols[0];
		protocol.name = m_strProtocol.c_str();
		protocol.callback = &tLibrary::Callback;
		protocol.rx_buffer_size = RX_CHUNK;
		protocol.user = this;

		lws_context_creation_info info;
		memset(&info, 0, sizeof(info));
		info.port = CONTEXT_PORT_NO_LISTEN;
		info.protocols = m_pLibrary->m_Protocols;
		info.gid = -1;
		info.uid = -1;
		info.options = LWS_SERVER_OPTION_DISABLE_IPV6 | LWS_SERVER_OPTION_EXPLICIT_VHOSTS;
		m_pManager = lws_create_context(&info);
		if (!m_pManager || !lws_create_vhost(m_pManager, &info))
		{
			StopServer();
			return false;
		}

		// A numeric address is connected to at once; a host name is resolved
		// first, without blocking the caller (the library's own lookup would).
		in_addr address;
		if (inet_pton(AF_INET, m_strHost.c_str(), &address) == 1)
		{
			if (!OpenClient(m_strHost.c_str()))
			{
				StopServer();
				return false;
			}
			return true;
		}

		tResolve* pResolve = new tResolve;
		memset(&pResolve->m_Request, 0, sizeof(pResolve->m_Request));
		memset(&pResolve->m_Hints, 0, sizeof(pResolve->m_Hints));
		pResolve->m_strHost = m_strHost;
		pResolve->m_Hints.ai_family = AF_INET;
		pResolve->m_Hints.ai_socktype = SOCK_STREAM;
		pResolve->m_Request.ar_name = pResolve->m_strHost.c_str();
		pResolve->m_Request.ar_request = &pResolve->m_Hints;
		pResolve->m_pList[0] = &pResolve->m_Request;
		if (getaddrinfo_a(GAI_NOWAIT, pResolve->m_pList, 1, nullptr) != 0)
		{
			delete pResolve;
			StopServer();
			return false;
		}
		m_pResolve = pResolve;
		return true;
	}

	bool WebConnection::OpenClient(const char* szAddress)
	{
		m_strClientAddress = szAddress;
		lws_client_connect_info info;
		memset(&info, 0, sizeof(info));
		info.context = m_pManager;
		info.address = szAddress;
		info.port = m_iClientPort;
		info.path = m_strPath.c_str();
		info.host = m_strHost.c_str();
		info.origin = m_strHost.c_str();
		info.protocol = m_strClientProtocol.empty() ? nullptr : m_strClientProtocol.c_str();
		info.local_protocol_name = m_strProtocol.c_str();
		info.ietf_version_or_minus_one = -1;
		// Redirects come back to this object, which follows them itself.
		info.pwsi = &m_pClient;
		// A failure inside the call has already been reported through the
		// callback (as a connection error).
		return lws_client_connect_via_info(&info) != nullptr || m_pClient != nullptr;
	}

	void WebConnection::CheckResolve()
	{
		if (!m_pResolve)
			return;
		int iStatus = gai_error(&m_pResolve->m_Request);
		if (iStatus == EAI_INPROGRESS)
			return;
		tResolve* pResolve = m_pResolve;
		m_pResolve = nullptr;
		char szAddress[INET_ADDRSTRLEN] = "";
		addrinfo* pResult = pResolve->m_Request.ar_result;
		if (iStatus == 0 && pResult && pResult->ai_family == AF_INET)
			inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(pResult->ai_addr)->sin_addr, szAddress, sizeof(szAddress));
		if (pResult)
			freeaddrinfo(pResult);
		delete pResolve;
		if (!szAddress[0] || !m_pManager || !OpenClient(szAddress))
		{
			// The attempt ends here, as a connection that failed.
			if (!m_pClient)
				OnPlayerDisconnect(nullptr);
		}
	}

	void WebConnection::UpdateNetwork()
	{
		if (!IsStarted())
			return;
		m_bInPoll = true;
		if (m_pListener)
			m_pListener->Service(0);
		CheckResolve();
		// A negative timeout: look at what is ready and return at once.
		if (m_pManager && !m_bStopRequested)
			lws_service(m_pManager, -1);
		if (m_bReopen && m_pManager && !m_bStopRequested)
		{
			// The redirect followed: the same address, the new path.
			m_bReopen = false;
			if (!OpenClient(m_strClientAddress.c_str()) && !m_pClient)
				OnPlayerDisconnect(nullptr);
		}
		m_bInPoll = false;
		if (m_bStopRequested)
			StopServer();
	}

	void WebConnection::StopServer()
	{
		if (m_bInPoll)
		{
			m_bStopRequested = true;
			return;
		}
		// Closing every connection calls back into this object.
		m_bInPoll = true;
		if (m_pListener)
			m_pListener->Close();
		if (m_pResolve)
		{
			// A lookup still running cannot be abandoned while the library
			// writes into the request: wait for it.
			if (gai_cancel(&m_pResolve->m_Request) == EAI_NOTCANCELED)
			{
				const gaicb* pList[1] = { &m_pResolve->m_Request };
				while (gai_error(&m_pResolve->m_Request) == EAI_INPROGRESS)
					gai_suspend(pList, 1, nullptr);
			}
			if (m_pResolve->m_Request.ar_result)
				freeaddrinfo(m_pResolve->m_Request.ar_result);
			delete m_pResolve;
			m_pResolve = nullptr;
		}
		if (m_pManager)
			lws_context_destroy(m_pManager);
		m_pManager = nullptr;
		m_bInPoll = false;
		m_pListener.reset();
		delete m_pLibrary;
		m_pLibrary = nullptr;
		m_ClientPeers.clear();
		m_Connections.clear();
		m_pClient = nullptr;
		m_bRedirecting = false;
		m_bReopen = false;
		m_bStopRequested = false;
	}

	bool WebConnection::HasConnections() const
	{
		if (m_pListener && m_pListener->GetConnectionCount() > 0)
			return true;
		for (const auto& entry : m_ClientPeers)
			if (entry.second->GetQueued() > 0)
				return true;
		return m_bReopen;
	}

	bool WebConnection::TakeRedirect(const char* szLocation)
	{
		if (!szLocation || m_iRedirects >= (int)MAX_REDIRECTS)
			return false;
		TString strPath;
		if (szLocation[0] == '/' || !strchr(szLocation, ':'))
			strPath = szLocation;
		else
		{
			// Only ws:// or http:// to the host and port asked for in the first place.
			std::vector<char> url(szLocation, szLocation + strlen(szLocation) + 1);
			const char* szScheme = nullptr;
			const char* szHost = nullptr;
			const char* szPath = nullptr;
			int iPort = 0;
			if (lws_parse_uri(url.data(), &szScheme, &szHost, &iPort, &szPath) ||
				(strcmp(szScheme, "ws") != 0 && strcmp(szScheme, "http") != 0) || strcasecmp(szHost, m_strHost.c_str()) != 0 ||
				iPort != m_iClientPort)
				return false;
			strPath = szPath;
		}
		m_strPath = strPath.empty() || strPath[0] != '/' ? "/" + strPath : strPath;
		m_iRedirects++;
		return true;
	}

	bool WebConnection::IsOpen(CWebPeer* pConnection) const
	{
		for (CWebPeer* pOpen : m_Connections)
		{
			if (pOpen == pConnection)
				return pConnection != nullptr;
		}
		return false;
	}

	bool WebConnection::SendPacket(CWebPeer* pConnection, Packet* pPacket)
	{
		if (!pPacket)
			return false;
		return SendFrame(pConnection, pPacket->GetData(), pPacket->GetLength());
	}

	bool WebConnection::SendFrame(CWebPeer* pConnection, const void* pData, size_t length)
	{
		// Only a connection still open is written to (a caller may hold on to
		// one that has gone).
		if (!IsOpen(pConnection))
			return false;
		return pConnection->SendMessage(pData, length);
	}

	void WebConnection::CloseConnection(CWebPeer* pConnection)
	{
		if (IsOpen(pConnection))
			pConnection->CloseWhenSent();
	}

	void WebConnection::Forget(CWebPeer* pConnection)
	{
		for (size_t i = 0; i < m_Connections.size(); i++)
		{
			if (m_Connections[i] == pConnection)
			{
				m_Connections.erase(m_Connections.begin() + (long)i);
				break;
			}
		}
	}

	int WebConnection::ClientEvent(lws* pWsi, int reason, void* pIn, size_t length)
	{
		auto it = m_ClientPeers.find(pWsi);
		CClientPeer* pPeer = it != m_ClientPeers.end() ? it->second.get() : nullptr;
		switch (reason)
		{
		case LWS_CALLBACK_CLIENT_ESTABLISHED:
		{
			std::unique_ptr<CClientPeer> pNew(new CClientPeer(pWsi));
			pPeer = pNew.get();
			m_ClientPeers[pWsi] = std::move(pNew);
			m_Connections.push_back(pPeer);
			OnPlayerConnect(pPeer);
			return 0;
		}

		case LWS_CALLBACK_CLIENT_HTTP_REDIRECT:
		{
			// The library would follow it anywhere (and look a host name up
			// while the main loop waits): the connection ends here, and a
			// redirect this object follows is opened by the next service.
			const char* szLocation = static_cast<const char*>(pIn);
			m_bRedirecting = TakeRedirect(szLocation);
			if (!m_bRedirecting)
			{
				TString strLocation = StringManager::EscapeControlCharacters(szLocation ? szLocation : "", strlen(szLocation ? szLocation : ""),
					StringManager::LINE_BREAKS_ESCAPED, 256);
				Context::LogWarn("The redirect of %s to %s is not followed", m_strHost.c_str(), strLocation.c_str());
			}
			return -1;
		}

		case LWS_CALLBACK_CLIENT_CLOSED:
		case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
		{
			if (pWsi == m_pClient)
				m_pClient = nullptr;
			if (m_bRedirecting && !pPeer)
			{
				m_bRedirecting = false;
				m_bReopen = true;
				return 0;
			}
			// An error before the connection opened is reported without one.
			std::unique_ptr<CClientPeer> pGone;
			if (pPeer)
			{
				pGone = std::move(it->second);
				m_ClientPeers.erase(it);
				Forget(pPeer);
			}
			else if (reason == LWS_CALLBACK_CLIENT_CLOSED)
				return 0;
			OnPlayerDisconnect(pGone.get());
			return 0;
		}

		case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER:
		{
			if (m_strExtraHeaders.empty() || !pIn)
				return 0;
			char** ppPosition = static_cast<char**>(pIn);
			if (m_strExtraHeaders.size() >= length)
				return -1;
			memcpy(*ppPosition, m_strExtraHeaders.data(), m_strExtraHeaders.size());
			*ppPosition += m_strExtraHeaders.size();
			return 0;
		}

		case LWS_CALLBACK_CLIENT_RECEIVE:
		{
			if (!pPeer)
				return -1;
			std::vector<uint8> message;
			bool bFailed = false;
			if (!pPeer->Receive(pIn, length, message, bFailed))
				return bFailed ? -1 : 0;
			ProcessMessage(pPeer, message.data(), message.size());
			return 0;
		}

		case LWS_CALLBACK_CLIENT_WRITEABLE:
			return pPeer ? pPeer->WriteNext() : 0;

		default:
			return 0;
		}
	}

	void WebConnection::ProcessMessage(CWebPeer* pConnection, const uint8* pData, size_t length)
	{
		Strong<Stream> pStream = Strong<Stream>::Adopt(new CMemoryStream(const_cast<uint8*>(pData), length, STREAM_ACCESS_READ));
		CBinaryReader reader(pStream);
		uint8 mark = 0;
		uint32 magic = 0, id = 0;
		if (!reader.ReadUInt8(&mark) || mark != FRAME_MARK)
			return;
		if (!reader.ReadUInt32(&magic) || magic != Packet::MAGIC)
			return;
		if (!reader.ReadUInt32(&id))
			return;
		ProcessPacket(pConnection, id, pStream);
	}
}
