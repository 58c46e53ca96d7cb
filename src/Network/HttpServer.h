#pragma once
// The resource HTTP file server: clients download the client files resources
// publish. It serves nothing but the published files (read through the
// engine's file system) and the probe URI "/sig", on its own thread "HttpMgr".
#include "Engine/TavrinThreading.h"
#include "Engine/TavrinStream.h"

struct lws;
struct lws_context;

namespace Tavrin3D
{
	class Context;
	class CFileSystem;
	class CPublishedFiles;

	class CHttpServer
	{
	public:
		enum
		{
			// Request headers a connection may send, in bytes, before it is refused.
			MAX_HEADER_DATA = 4096,
			// Connections parsing their headers at one time.
			MAX_HEADER_POOL = 32,
			// Bytes of body written per turn of the connection.
			CHUNK_SIZE = 16384,
		};

		// The files come from the context's file system, and only those the table lists.
		CHttpServer(Context* pContext, CPublishedFiles* pFiles);
		~CHttpServer();
		CHttpServer(const CHttpServer&) = delete;
		CHttpServer& operator=(const CHttpServer&) = delete;

		// Listens on the address (empty: every local IPv4 address; a host name
		// is resolved) and port and starts "HttpMgr". False when already
		// started, when the address does not resolve to one of this machine's,
		// when the bind fails or when the thread does not start; nothing is
		// left running then.
		bool StartServer(const TChar* szBindAddress, uint16 port);
		// Ends the thread and closes every connection, downloads included.
		void StopServer();
		bool IsStarted() const { return m_bStarted; }

		// One connection's response in progress (kept by libwebsockets).
		struct tSession;
		// The libwebsockets callback of every connection.
		static int HTTPHandler(lws* pWsi, int reason, void* pUser, void* pIn, size_t length);

	private:
		class CPollThread;

		// The poll loop of "HttpMgr".
		void Poll();
		// `pServer` may be null or stopped (the remote console's port): then
		// only the probe is answered.
		static int HandleRequest(CHttpServer* pServer, lws* pWsi, tSession* pSession, const TChar* szPath, size_t length);
		static int WriteBody(lws* pWsi, tSession* pSession);
		static void EndBody(tSession* pSession);

		Signalable m_StopEvent;
		bool m_bStarted;
		lws_context* m_pManager;
		Strong<Thread> m_pThread;
		Context* m_pContext;
		CFileSystem* m_pFileSystem;
		CPublishedFiles* m_pFiles;
	};
}
