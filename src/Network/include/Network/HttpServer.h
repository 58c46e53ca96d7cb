#pragma once
// The resource HTTP file server: clients download the client files resources
// publish. It serves nothing but the published files (read through the
// engine's file system) and the probe URI "/sig", on its own thread "HttpMgr".
#include <memory>
#include "Engine/TavrinThreading.h"
#include "Engine/TavrinStream.h"
#include "Network/HttpListener.h"

namespace Tavrin3D
{
	class Context;
	class CFileSystem;
	class CPublishedFiles;

	class CHttpServer : public IHttpHandler
	{
	public:
		// The files come from the context's file system, and only those the table lists.
		CHttpServer(Context* pContext, CPublishedFiles* pFiles);
		~CHttpServer() override;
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

		// Answers a plain request: the probe always, the published files while
		// the server runs (`pServer` may be null or stopped: the remote
		// console's port then), 404 for anything else.
		static void Answer(CHttpServer* pServer, CHttpConnection* pConnection, const tHttpRequest& request);

		void OnHttpRequest(CHttpConnection* pConnection, const tHttpRequest& request) override;

	private:
		class CPollThread;

		// The poll loop of "HttpMgr".
		void Poll();

		Signalable m_StopEvent;
		bool m_bStarted;
		std::unique_ptr<CHttpListener> m_pListener;
		Strong<Thread> m_pThread;
		Context* m_pContext;
		CFileSystem* m_pFileSystem;
		CPublishedFiles* m_pFiles;
	};
}
