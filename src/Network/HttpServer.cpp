#include <cstring>
#include <strings.h>
#include <netdb.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <libwebsockets.h>
#include "Network/HttpServer.h"
#include "Engine/TavrinContext.h"
#include "Engine/TavrinFileSystem.h"
#include "Scripting/ClientFiles.h"

namespace Tavrin3D
{
	// libwebsockets hands out a zeroed block per connection; the session lives in it.
	struct CHttpServer::tSession
	{
		Stream* m_pBody;      // what is left to send, owned
		size_t m_Remaining;   // bytes of it still to send
		bool m_bClose;        // close once the body is out
	};

	namespace
	{
		const char g_szProbeBody[] = "DADU";

		// A numeric IPv4 address as it is, else the first IPv4 address the name
		// resolves to.
		bool ResolveBindAddress(const TChar* szName, char* szAddress, size_t size)
		{
			in_addr address;
			if (inet_pton(AF_INET, szName, &address) == 1)
				return inet_ntop(AF_INET, &address, szAddress, (socklen_t)size) != nullptr;
			addrinfo hints;
			memset(&hints, 0, sizeof(hints));
			hints.ai_family = AF_INET;
			hints.ai_socktype = SOCK_STREAM;
			addrinfo* pResult = nullptr;
			if (getaddrinfo(szName, nullptr, &hints, &pResult) != 0 || !pResult)
				return false;
			bool bFound = pResult->ai_family == AF_INET &&
				inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(pResult->ai_addr)->sin_addr, szAddress, (socklen_t)size);
			freeaddrinfo(pResult);
			return bFound;
		}

		// Whether a socket can be bound to the numeric address (any port): the
		// library treats an address that is not on this machine as an interface
		// still to come up, and starts without a listener.
		bool IsLocalAddress(const char* szAddress)
		{
			sockaddr_in address;
			memset(&address, 0, sizeof(address));
			address.sin_family = AF_INET;
			address.sin_port = 0;
			if (inet_pton(AF_INET, szAddress, &address.sin_addr) != 1)
				return false;
			int iSocket = socket(AF_INET, SOCK_STREAM, 0);
			if (iSocket < 0)
				return false;
			bool bBound = bind(iSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
			close(iSocket);
			return bBound;
		}

		int HTTPCallback(lws* pWsi, lws_callback_reasons reason, void* pUser, void* pIn, size_t length)
		{
			return CHttpServer::HTTPHandler(pWsi, (int)reason, pUser, pIn, length);
		}

		const lws_protocols g_Protocols[] = {
			{ "http", &HTTPCallback, sizeof(CHttpServer::tSession), 0, 0, nullptr, 0 },
			{ nullptr, nullptr, 0, 0, 0, nullptr, 0 },
		};
	}

	class CHttpServer::CPollThread : public Thread
	{
	public:
		explicit CPollThread(CHttpServer* pServer) : Thread("HttpMgr"), m_pServer(pServer) {}
		int Main() override
		{
			m_pServer->Poll();
			return 0;
		}

	private:
		CHttpServer* m_pServer;
	};

	CHttpServer::CHttpServer(Context* pContext, CPublishedFiles* pFiles)
		: m_StopEvent(false), m_bStarted(false), m_pManager(nullptr), m_pContext(pContext), m_pFileSystem(nullptr),
		m_pFiles(pFiles)
	{
	}

	CHttpServer::~CHttpServer()
	{
		StopServer();
	}

	bool CHttpServer::StartServer(const TChar* szBindAddress, uint16 port)
	{
		if (m_bStarted)
			return false;
		m_pFileSystem = m_pContext ? m_pContext->GetFileSystem() : nullptr;
		if (!m_pFileSystem || !m_pFiles)
			return false;

		// The library's own notices would go to standard error; only its errors do.
		lws_set_log_level(LLL_ERR, nullptr);

		// The library takes an interface name or a numeric address only, and
		// quietly listens nowhere when given anything else: a host name is
		// resolved here, and a name that does not resolve fails the start.
		char szAddress[INET_ADDRSTRLEN] = "";
		if (szBindAddress && *szBindAddress &&
			(!ResolveBindAddress(szBindAddress, szAddress, sizeof(szAddress)) || !IsLocalAddress(szAddress)))
			return false;

		lws_context_creation_info info;
		memset(&info, 0, sizeof(info));
		info.port = port;
		info.iface = szAddress[0] ? szAddress : nullptr;
		info.protocols = g_Protocols;
		info.gid = -1;
		info.uid = -1;
		info.user = this;
		// The listener is made apart from the context, so that a bind that fails
		// can be told from the rest and the context taken down whole.
		info.options = LWS_SERVER_OPTION_DISABLE_IPV6 | LWS_SERVER_OPTION_EXPLICIT_VHOSTS;
		info.max_http_header_data = MAX_HEADER_DATA;
		info.max_http_header_pool = MAX_HEADER_POOL;
		// Connections that stall before their headers are complete are dropped.
		info.timeout_secs = 10;
		info.keepalive_timeout = 5;

		m_StopEvent.Reset();
		m_pManager = lws_create_context(&info);
		if (!m_pManager)
			return false;
		if (!lws_create_vhost(m_pManager, &info))
		{
			lws_context_destroy(m_pManager);
			m_pManager = nullptr;
			return false;
		}
		m_bStarted = true;

		Strong<Thread> pThread = Strong<Thread>::Adopt(new CPollThread(this));
		if (!pThread->Start())
		{
			lws_context_destroy(m_pManager);
			m_pManager = nullptr;
			m_bStarted = false;
			return false;
		}
		m_pThread = pThread;
		return true;
	}

	void CHttpServer::StopServer()
	{
		if (m_pThread)
		{
			m_StopEvent.Signal();
			if (m_pManager)
				lws_cancel_service(m_pManager);
			m_pThread->Join();
			m_pThread = nullptr;
		}
		if (m_bStarted)
		{
			// Closes every connection; their sessions let go of their bodies.
			lws_context_destroy(m_pManager);
			m_pManager = nullptr;
			m_bStarted = false;
		}
	}

	void CHttpServer::Poll()
	{
		// The wait inside the service call ends on traffic, on a timer of the
		// library or on the wake-up StopServer sends.
		while (!m_StopEvent.IsSignalled())
		{
			if (lws_service(m_pManager, 500) < 0)
				break;
		}
	}

	void CHttpServer::EndBody(tSession* pSession)
	{
		if (pSession->m_pBody)
			pSession->m_pBody->Release();
		pSession->m_pBody = nullptr;
		pSession->m_Remaining = 0;
	}

	int CHttpServer::HandleRequest(CHttpServer* pServer, lws* pWsi, tSession* pSession, const TChar* szPath, size_t length)
	{
		EndBody(pSession);
		pSession->m_bClose = false;
		bool bHead = lws_hdr_total_length(pWsi, WSI_TOKEN_HEAD_URI) > 0;
		// The probe answers whatever the method; files are only fetched.
		bool bProbe = szPath && length == 4 && strncasecmp(szPath, "/sig", 4) == 0;
		if (!bProbe && !bHead && lws_hdr_total_length(pWsi, WSI_TOKEN_GET_URI) <= 0)
		{
			lws_return_http_status(pWsi, HTTP_STATUS_METHOD_NOT_ALLOWED, nullptr);
			return -1;
		}

		uint8 buffer[LWS_PRE + 512];
		uint8* pStart = buffer + LWS_PRE;
		uint8* p = pStart;
		uint8* pEnd = buffer + sizeof(buffer) - 1;

		if (bProbe)
		{
			// The probe: a fixed body, then the connection closes.
			pSession->m_pBody = new CMemoryStream(const_cast<char*>(g_szProbeBody), 4, STREAM_ACCESS_READ);
			pSession->m_Remaining = 4;
			pSession->m_bClose = true;
			if (lws_add_http_common_headers(pWsi, HTTP_STATUS_OK, "text/html", 4, &p, pEnd) ||
				lws_add_http_header_by_token(pWsi, WSI_TOKEN_CONNECTION, (const uint8*)"close", 5, &p, pEnd) ||
				lws_finalize_write_http_header(pWsi, pStart, &p, pEnd))
				return -1;
		}
		else
		{
			// Only a path some resource published names a file; the path
			// is never joined onto a folder, so it cannot climb out of one.
			// Without a running file server (the remote console's port then)
			// there are no files to serve.
			TString strFile;
			Stream* pStream = nullptr;
			if (szPath && pServer && pServer->m_bStarted && pServer->m_pFiles && pServer->m_pFileSystem &&
				pServer->m_pFiles->Find(szPath, length, strFile))
				pStream = pServer->m_pFileSystem->Open(strFile.c_str(), false);
			if (!pStream)
			{
				if (lws_return_http_status(pWsi, HTTP_STATUS_NOT_FOUND, nullptr))
					return -1;
				return lws_http_transaction_completed(pWsi) ? -1 : 0;
			}
			pSession->m_pBody = pStream;
			pSession->m_Remaining = pStream->GetLength();
			if (lws_add_http_common_headers(pWsi, HTTP_STATUS_OK, "application/octet-stream", pSession->m_Remaining, &p, pEnd) ||
				lws_finalize_write_http_header(pWsi, pStart, &p, pEnd))
				return -1;
		}

		if (bHead || pSession->m_Remaining == 0)
		{
			EndBody(pSession);
			if (pSession->m_bClose)
				return -1;
			return lws_http_transaction_completed(pWsi) ? -1 : 0;
		}
		lws_callback_on_writable(pWsi);
		return 0;
	}

	int CHttpServer::WriteBody(lws* pWsi, tSession* pSession)
	{
		if (!pSession->m_pBody)
			return 0;
		uint8 buffer[LWS_PRE + CHUNK_SIZE];
		size_t wanted = pSession->m_Remaining < (size_t)CHUNK_SIZE ? pSession->m_Remaining : (size_t)CHUNK_SIZE;
		size_t count = pSession->m_pBody->Read(buffer + LWS_PRE, wanted);
		if (count == 0)
		{
			// The file shrank under the download: the length sent cannot be kept.
			EndBody(pSession);
			return -1;
		}
		pSession->m_Remaining -= count;
		bool bLast = pSession->m_Remaining == 0;
		if (lws_write(pWsi, buffer + LWS_PRE, count, bLast ? LWS_WRITE_HTTP_FINAL : LWS_WRITE_HTTP) != (int)count)
		{
			EndBody(pSession);
			return -1;
		}
		if (!bLast)
		{
			lws_callback_on_writable(pWsi);
			return 0;
		}
		EndBody(pSession);
		if (pSession->m_bClose)
			return -1;
		return lws_http_transaction_completed(pWsi) ? -1 : 0;
	}

	int CHttpServer::HTTPHandler(lws* pWsi, int reason, void* pUser, void* pIn, size_t length)
	{
		tSession* pSession = static_cast<tSession*>(pUser);
		CHttpServer* pServer = static_cast<CHttpServer*>(lws_context_user(lws_get_context(pWsi)));
		switch (reason)
		{
		case LWS_CALLBACK_HTTP:
			if (!pSession)
				return -1;
			return HandleRequest(pServer, pWsi, pSession, static_cast<const TChar*>(pIn), pIn ? length : 0);
		case LWS_CALLBACK_HTTP_WRITEABLE:
			if (!pSession)
				return -1;
			return WriteBody(pWsi, pSession);
		case LWS_CALLBACK_HTTP_BODY:
			// A request body (the probe takes any method) is not wanted.
			return 0;
		case LWS_CALLBACK_HTTP_BODY_COMPLETION:
			// The answer waits for the end of the request's body.
			if (pSession && pSession->m_pBody)
				lws_callback_on_writable(pWsi);
			return 0;
		case LWS_CALLBACK_CLOSED_HTTP:
		case LWS_CALLBACK_HTTP_DROP_PROTOCOL:
			if (pSession)
				EndBody(pSession);
			return 0;
		default:
			return lws_callback_http_dummy(pWsi, (lws_callback_reasons)reason, pUser, pIn, length);
		}
	}
}
