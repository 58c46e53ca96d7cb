#include <cstring>
#include <netdb.h>
#include <arpa/inet.h>
#include <libwebsockets.h>
#include "Network/WebSocket.h"
#include "Network/HttpServer.h"
#include "Network/Packet.h"

namespace Tavrin3D
{
	namespace
	{
		// Room for the HTTP server's state of one request (it keeps a stream,
		// a count and a flag there); generous so that it never runs short.
		const size_t HTTP_SESSION_SIZE = 256;
		// Bytes libwebsockets hands to the callback at a time.
		const size_t RX_CHUNK = 4096;
		// Seconds a connection being closed may take to receive what is queued for it.
		const int CLOSE_TIMEOUT = 5;

		WebConnection* GetOwner(lws* pConnection)
		{
			if (!pConnection)
				return nullptr;
			const lws_protocols* pProtocol = lws_get_protocol(pConnection);
			return pProtocol ? static_cast<WebConnection*>(pProtocol->user) : nullptr;
		}

		int WebConnection_EvHandler(lws* pConnection, lws_callback_reasons reason, void* pUser, void* pIn, size_t length)
		{
			WebConnection* pOwner = GetOwner(pConnection);
			if (!pOwner)
				return 0;
			return pOwner->EventHandler(pConnection, (int)reason, pIn, length);
		}

		// Plain HTTP on a listening endpoint goes to the resource HTTP server's
		// request handler (it finds that server in the context's user data): the
		// probe is answered always, the published files while that server runs.
		int HTTPCallback(lws* pConnection, lws_callback_reasons reason, void* pUser, void* pIn, size_t length)
		{
			return CHttpServer::HTTPHandler(pConnection, (int)reason, pUser, pIn, length);
		}
	}

	struct WebConnection::tTables
	{
		lws_protocols m_Protocols[3];
		// Makes the websocket protocol the one given to clients naming none.
		lws_protocol_vhost_options m_DefaultOption;
		lws_protocol_vhost_options m_ProtocolOptions;
	};

	struct WebConnection::tResolve
	{
		gaicb m_Request;
		gaicb* m_pList[1];
		addrinfo m_Hints;
		TString m_strHost;
	};

	WebConnection::WebConnection(const char* szProtocol)
		: m_bInPoll(false), m_bStopRequested(false), m_pManager(nullptr), m_pHttpServer(nullptr), m_usPort(0),
		m_strProtocol(szProtocol ? szProtocol : "rcon"), m_pTables(nullptr), m_pClient(nullptr), m_pResolve(nullptr),
		m_iClientPort(0)
	{
	}

	WebConnection::~WebConnection()
	{
		// Derived classes stop first, so that closing connections reach them;
		// here only what is left is freed.
		m_bInPoll = false;
		StopServer();
	}

	bool WebConnection::CreateContext(bool bListen, uint16 port, const TChar* szBindAddress, void* pUser)
	{
		StopServer();
		if (m_pManager)
			return false;

		lws_set_log_level(LLL_ERR, nullptr);

		m_pTables = new tTables;
		memset(m_pTables, 0, sizeof(*m_pTables));
		lws_protocols* pProtocols = m_pTables->m_Protocols;
		lws_protocols* pWebSocket = pProtocols;
		if (bListen)
		{
			pProtocols[0].name = "http";
			pProtocols[0].callback = &HTTPCallback;
			pProtocols[0].per_session_data_size = HTTP_SESSION_SIZE;
			pProtocols[0].user = this;
			pWebSocket = &pProtocols[1];
		}
		pWebSocket->name = m_strProtocol.c_str();
		pWebSocket->callback = &WebConnection_EvHandler;
		pWebSocket->rx_buffer_size = RX_CHUNK;
		pWebSocket->user = this;

		m_pTables->m_DefaultOption.name = "default";
		m_pTables->m_DefaultOption.value = "1";
		m_pTables->m_ProtocolOptions.options = &m_pTables->m_DefaultOption;
		m_pTables->m_ProtocolOptions.name = m_strProtocol.c_str();
		m_pTables->m_ProtocolOptions.value = "";

		lws_context_creation_info info;
		memset(&info, 0, sizeof(info));
		info.port = bListen ? port : CONTEXT_PORT_NO_LISTEN;
		info.iface = bListen && szBindAddress && *szBindAddress ? szBindAddress : nullptr;
		info.protocols = pProtocols;
		info.pvo = bListen ? &m_pTables->m_ProtocolOptions : nullptr;
		info.gid = -1;
		info.uid = -1;
		info.user = pUser;
		info.options = LWS_SERVER_OPTION_DISABLE_IPV6 | LWS_SERVER_OPTION_EXPLICIT_VHOSTS;
		info.max_http_header_data = CHttpServer::MAX_HEADER_DATA;
		info.max_http_header_pool = CHttpServer::MAX_HEADER_POOL;
		info.timeout_secs = 10;
		info.keepalive_timeout = 5;

		m_pManager = lws_create_context(&info);
		lws_vhost* pHost = m_pManager ? lws_create_vhost(m_pManager, &info) : nullptr;
		if (!pHost)
		{
			StopServer();
			return false;
		}
		m_usPort = bListen ? (uint16)lws_get_vhost_listen_port(pHost) : 0;
		return true;
	}

	bool WebConnection::StartServer(uint16 port, const TChar* szBindAddress, CHttpServer* pHttpServer)
	{
		m_pHttpServer = pHttpServer;
		// The HTTP server's handler finds its server in the context's user data.
		return CreateContext(true, port, szBindAddress, pHttpServer);
	}

	bool WebConnection::Connect(const char* szUrl, const char* szProtocol, const char* szExtraHeaders)
	{
		if (!szUrl)
			return false;
		m_pHttpServer = nullptr;
		if (!CreateContext(false, 0, nullptr, nullptr))
			return false;

		// lws_parse_uri cuts the text it is given into its parts.
		std::vector<char> url(szUrl, szUrl + strlen(szUrl) + 1);
		const char* szScheme = nullptr;
		const char* szAddress = nullptr;
		const char* szPath = nullptr;
		int iPort = 0;
		if (lws_parse_uri(url.data(), &szScheme, &szAddress, &iPort, &szPath) || !szAddress[0] ||
			(strcmp(szScheme, "ws") != 0 && strcmp(szScheme, "http") != 0))
		{
			StopServer();
			return false;
		}
		m_strHost = szAddress;
		m_iClientPort = iPort;
		m_strPath = TString("/") + szPath;
		m_strClientProtocol = szProtocol ? szProtocol : "";
		m_strExtraHeaders = szExtraHeaders ? szExtraHeaders : "";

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
		if (!m_pManager)
			return;
		m_bInPoll = true;
		CheckResolve();
		// A negative timeout: look at what is ready and return at once.
		if (m_pManager && !m_bStopRequested)
			lws_service(m_pManager, -1);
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
		{
			// Closing every connection calls back into this object.
			lws_context* pManager = m_pManager;
			m_bInPoll = true;
			lws_context_destroy(pManager);
			m_bInPoll = false;
			m_pManager = nullptr;
		}
		delete m_pTables;
		m_pTables = nullptr;
		m_States.clear();
		m_Connections.clear();
		m_pClient = nullptr;
		m_usPort = 0;
		m_bStopRequested = false;
	}

	bool WebConnection::SendPacket(lws* pConnection, Packet* pPacket)
	{
		if (!pPacket)
			return false;
		return SendFrame(pConnection, pPacket->GetData(), pPacket->GetLength());
	}

	bool WebConnection::SendFrame(lws* pConnection, const void* pData, size_t length)
	{
		if (!m_pManager || !pConnection)
			return false;
		auto it = m_States.find(pConnection);
		if (it == m_States.end() || it->second.m_bDropped)
			return false;
		tConnection& state = it->second;
		if (state.m_Queued + length > MAX_QUEUED)
		{
			// The peer does not read what it is sent: rather than keep the
			// rest without limit, the connection ends.
			state.m_bDropped = true;
			state.m_Queue.clear();
			state.m_Queued = 0;
			lws_set_timeout(pConnection, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
			return false;
		}
		std::vector<uint8> message(LWS_PRE + length);
		if (length)
			memcpy(message.data() + LWS_PRE, pData, length);
		state.m_Queue.push_back(std::move(message));
		state.m_Queued += length;
		lws_callback_on_writable(pConnection);
		return true;
	}

	void WebConnection::CloseConnection(lws* pConnection)
	{
		auto it = m_States.find(pConnection);
		if (it == m_States.end())
			return;
		it->second.m_bCloseWhenSent = true;
		lws_callback_on_writable(pConnection);
		// A peer that does not read is not waited for long.
		lws_set_timeout(pConnection, PENDING_TIMEOUT_USER_OK, CLOSE_TIMEOUT);
	}

	int WebConnection::WriteNext(lws* pConnection)
	{
		auto it = m_States.find(pConnection);
		if (it == m_States.end())
			return 0;
		tConnection& state = it->second;
		if (state.m_bDropped)
			return -1;
		if (state.m_Queue.empty())
			return state.m_bCloseWhenSent ? -1 : 0;
		std::vector<uint8>& message = state.m_Queue.front();
		size_t length = message.size() - LWS_PRE;
		if (lws_write(pConnection, message.data() + LWS_PRE, length, LWS_WRITE_BINARY) < (int)length)
			return -1;
		state.m_Queued -= length;
		state.m_Queue.pop_front();
		if (!state.m_Queue.empty() || state.m_bCloseWhenSent)
			lws_callback_on_writable(pConnection);
		return 0;
	}

	void WebConnection::Forget(lws* pConnection)
	{
		m_States.erase(pConnection);
		for (size_t i = 0; i < m_Connections.size(); i++)
		{
			if (m_Connections[i] == pConnection)
			{
				m_Connections.erase(m_Connections.begin() + (long)i);
				break;
			}
		}
		if (pConnection == m_pClient)
			m_pClient = nullptr;
	}

	int WebConnection::EventHandler(lws* pConnection, int reason, void* pIn, size_t length)
	{
		switch (reason)
		{
		case LWS_CALLBACK_ESTABLISHED:
		case LWS_CALLBACK_CLIENT_ESTABLISHED:
			m_States[pConnection] = tConnection();
			m_Connections.push_back(pConnection);
			OnPlayerConnect(pConnection);
			return 0;

		case LWS_CALLBACK_CLOSED:
		case LWS_CALLBACK_CLIENT_CLOSED:
			if (m_States.find(pConnection) == m_States.end())
				return 0;
			Forget(pConnection);
			OnPlayerDisconnect(pConnection);
			return 0;

		case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
			// The outgoing connection did not open.
			Forget(pConnection);
			OnPlayerDisconnect(pConnection);
			return 0;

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

		case LWS_CALLBACK_RECEIVE:
		case LWS_CALLBACK_CLIENT_RECEIVE:
		{
			auto it = m_States.find(pConnection);
			if (it == m_States.end())
				return -1;
			tConnection& state = it->second;
			if (state.m_bDropped)
				return -1;
			if (lws_is_first_fragment(pConnection))
				state.m_Message.clear();
			// A message longer than any packet of these protocols ends the connection.
			if (state.m_Message.size() + length > MAX_MESSAGE)
				return -1;
			if (length)
			{
				const uint8* pBytes = static_cast<const uint8*>(pIn);
				state.m_Message.insert(state.m_Message.end(), pBytes, pBytes + length);
			}
			if (!lws_is_final_fragment(pConnection) || lws_remaining_packet_payload(pConnection) != 0)
				return 0;
			std::vector<uint8> message;
			message.swap(state.m_Message);
			ProcessMessage(pConnection, message.data(), message.size());
			return 0;
		}

		case LWS_CALLBACK_SERVER_WRITEABLE:
		case LWS_CALLBACK_CLIENT_WRITEABLE:
			return WriteNext(pConnection);

		default:
			return 0;
		}
	}

	void WebConnection::ProcessMessage(lws* pConnection, const uint8* pData, size_t length)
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
