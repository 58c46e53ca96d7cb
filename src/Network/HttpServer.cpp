#include <strings.h>
#include "Network/HttpServer.h"
#include "Engine/TavrinContext.h"
#include "Engine/TavrinFileSystem.h"
#include "Network/PublishedFiles.h"

namespace Tavrin3D
{
	namespace
	{
		const char g_szProbeBody[] = "DADU";
		// The longest wait of one turn of "HttpMgr"; StopServer wakes it sooner.
		const int POLL_MS = 500;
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
		: m_StopEvent(false), m_bStarted(false), m_pContext(pContext), m_pFileSystem(nullptr), m_pFiles(pFiles)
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

		std::unique_ptr<CHttpListener> pListener(new CHttpListener(this, tHttpLimits()));
		if (!pListener->Listen(szBindAddress, port))
			return false;
		m_StopEvent.Reset();
		m_pListener = std::move(pListener);
		m_bStarted = true;

		Strong<Thread> pThread = Strong<Thread>::Adopt(new CPollThread(this));
		if (!pThread->Start())
		{
			m_pListener.reset();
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
			m_pListener->Wake();
			m_pThread->Join();
			m_pThread = nullptr;
		}
		// Closes every connection; their bodies go with them.
		m_pListener.reset();
		m_bStarted = false;
	}

	void CHttpServer::Poll()
	{
		// The wait inside the service call ends on traffic, on a deadline of a
		// connection or on the wake-up StopServer sends.
		while (!m_StopEvent.IsSignalled())
			m_pListener->Service(POLL_MS);
	}

	void CHttpServer::OnHttpRequest(CHttpConnection* pConnection, const tHttpRequest& request)
	{
		Answer(this, pConnection, request);
	}

	void CHttpServer::Answer(CHttpServer* pServer, CHttpConnection* pConnection, const tHttpRequest& request)
	{
		const TString& strPath = request.m_strPath;
		// The probe answers whatever the method, and closes the connection.
		if (strcasecmp(strPath.c_str(), "/sig") == 0 && strPath.size() == 4)
		{
			Strong<Stream> pBody = Strong<Stream>::Adopt(new CMemoryStream(const_cast<char*>(g_szProbeBody), 4, STREAM_ACCESS_READ));
			pConnection->Respond(200, "text/html", pBody, 4, true);
			return;
		}
		// Files are only fetched.
		if (request.m_strMethod != "GET" && request.m_strMethod != "HEAD")
		{
			pConnection->RespondStatus(405);
			return;
		}
		// Only a path some resource published names a file; the path is never
		// joined onto a folder, so it cannot climb out of one. Without a
		// running file server (the remote console's port then) there are no
		// files to serve.
		TString strFile;
		Strong<Stream> pStream;
		if (pServer && pServer->m_bStarted && pServer->m_pFiles && pServer->m_pFileSystem &&
			pServer->m_pFiles->Find(strPath.data(), strPath.size(), strFile))
			pStream = Strong<Stream>::Adopt(pServer->m_pFileSystem->Open(strFile.c_str(), false));
		if (!pStream)
		{
			pConnection->RespondStatus(404);
			return;
		}
		uint64 length = pStream->GetLength();
		pConnection->Respond(200, "application/octet-stream", pStream, length);
	}
}
