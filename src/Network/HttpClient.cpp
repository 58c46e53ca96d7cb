#include "Network/HttpClient.h"
#include <cstring>
#include "Engine/TavrinContext.h"
#include "Engine/TavrinDebug.h"

namespace Tavrin3D
{
	// ---- CHTTPRequest

	CHTTPRequest::CHTTPRequest(CHTTPMgr* pManager)
		: m_pManager(pManager), m_pCurl(nullptr), m_iSlot(-1), m_bAttached(false)
	{
	}

	CHTTPRequest::~CHTTPRequest()
	{
		if (m_pCurl)
		{
			if (m_bAttached && m_pManager && m_pManager->GetMultiHandle())
				curl_multi_remove_handle(m_pManager->GetMultiHandle(), m_pCurl);
			curl_easy_cleanup(m_pCurl);
			m_pCurl = nullptr;
		}
		m_bAttached = false;
	}

	// ---- CHTTPMgr

	CHTTPMgr::CHTTPMgr(Context* pContext)
		: m_pContext(pContext), m_pMulti(nullptr), m_Count(0), m_bPerforming(false), m_bProcessing(false), m_PendingAttach(0)
	{
		memset(m_rgbUsed, 0, sizeof(m_rgbUsed));
		memset(m_rgpRequests, 0, sizeof(m_rgpRequests));
	}

	CHTTPMgr::~CHTTPMgr()
	{
		for (size_t slot = 0; slot < CAPACITY && m_Count > 0; slot++)
			if (m_rgbUsed[slot])
				DeleteRequest(m_rgpRequests[slot]);
		if (m_pMulti)
		{
			curl_multi_cleanup(m_pMulti);
			m_pMulti = nullptr;
		}
	}

	bool CHTTPMgr::AddRequest(CHTTPRequest* pRequest)
	{
		if (!pRequest || pRequest->m_iSlot >= 0 || m_Count >= CAPACITY)
			return false;
		if (pRequest->m_pOwner && GetCountOf(pRequest->m_pOwner) >= PER_OWNER)
			return false;
		for (size_t slot = 0; slot < CAPACITY; slot++)
		{
			if (m_rgbUsed[slot])
				continue;
			m_rgbUsed[slot] = 1;
			m_rgpRequests[slot] = pRequest;
			pRequest->m_iSlot = (int32)slot;
			pRequest->m_pManager = this;
			m_Count++;
			m_HeldBy[pRequest->m_pOwner]++;
			return true;
		}
		return false;
	}

	size_t CHTTPMgr::GetCountOf(const void* pOwner) const
	{
		auto held = m_HeldBy.find(pOwner);
		return held == m_HeldBy.end() ? 0 : held->second;
	}

	void CHTTPMgr::DeleteRequest(CHTTPRequest* pRequest)
	{
		int32 iSlot = pRequest->m_iSlot;
		if (iSlot >= 0 && (size_t)iSlot < CAPACITY && m_rgbUsed[iSlot] && m_rgpRequests[iSlot] == pRequest)
		{
			m_rgbUsed[iSlot] = 0;
			m_rgpRequests[iSlot] = nullptr;
			m_Count--;
			auto held = m_HeldBy.find(pRequest->m_pOwner);
			if (held != m_HeldBy.end() && --held->second == 0)
				m_HeldBy.erase(held);
		}
		pRequest->m_iSlot = -1;
		if (pRequest->m_pCurl && !pRequest->m_bAttached && m_PendingAttach > 0)
			m_PendingAttach--;
		delete pRequest;
	}

	size_t CHTTPMgr::WriteCallback(char* pData, size_t size, size_t count, void* pUser)
	{
		// libcurl gives size 1; the product cannot overflow for real chunks.
		return static_cast<CHTTPRequest*>(pUser)->Write(pData, size * count);
	}

	bool CHTTPMgr::Attach(CHTTPRequest* pRequest)
	{
		if (curl_multi_add_handle(m_pMulti, pRequest->m_pCurl) != CURLM_OK)
			return false;
		pRequest->m_bAttached = true;
		return true;
	}

	bool CHTTPMgr::Download(CHTTPRequest* pRequest, const TChar* szURL, const TChar* pBody, size_t bodyLength)
	{
		if (!pRequest || pRequest->m_pManager != this || pRequest->m_iSlot < 0 || pRequest->m_pCurl || !szURL)
			return false;
		if (!m_pMulti)
			m_pMulti = curl_multi_init();
		CURL* pCurl = m_pMulti ? curl_easy_init() : nullptr;
		if (!pCurl)
		{
			DeleteRequest(pRequest);
			return false;
		}
		pRequest->m_pCurl = pCurl;

		curl_easy_setopt(pCurl, CURLOPT_URL, szURL);
		if (pBody && bodyLength)
		{
			// The request keeps its own copy of the body; libcurl reads it in place.
			curl_easy_setopt(pCurl, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)bodyLength);
			curl_easy_setopt(pCurl, CURLOPT_POSTFIELDS, pBody);
		}
		curl_easy_setopt(pCurl, CURLOPT_WRITEFUNCTION, &CHTTPMgr::WriteCallback);
		curl_easy_setopt(pCurl, CURLOPT_WRITEDATA, pRequest);
		if (m_pContext && !m_pContext->GetUserAgent().empty())
			curl_easy_setopt(pCurl, CURLOPT_USERAGENT, m_pContext->GetUserAgent().c_str());
		// HTTPS answers are trusted only from a certificate chain the system
		// trusts, for the host asked for: without that check anyone on the way
		// could answer in the server's name.
		curl_easy_setopt(pCurl, CURLOPT_SSL_VERIFYPEER, 1L);
		curl_easy_setopt(pCurl, CURLOPT_SSL_VERIFYHOST, 2L);
		curl_easy_setopt(pCurl, CURLOPT_FOLLOWLOCATION, 1L);
		curl_easy_setopt(pCurl, CURLOPT_MAXREDIRS, (long)MAX_REDIRECTS);
		// Scripts fetch over HTTP and HTTPS only: no local files or other
		// protocols, neither directly nor through a redirect.
		curl_easy_setopt(pCurl, CURLOPT_PROTOCOLS_STR, "http,https");
		curl_easy_setopt(pCurl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
		curl_easy_setopt(pCurl, CURLOPT_NOSIGNAL, 1L);
		curl_easy_setopt(pCurl, CURLOPT_PRIVATE, pRequest);

		// libcurl takes no new transfer from inside its own callbacks (a data
		// callback making a request): it joins at the end of the running pump.
		if (m_bPerforming)
		{
			m_PendingAttach++;
			return true;
		}
		if (!Attach(pRequest))
		{
			DeleteRequest(pRequest);
			return false;
		}
		return true;
	}

	void CHTTPMgr::Process()
	{
		if (!m_pMulti || m_bProcessing)
			return;
		if (m_Count == 0)
		{
			curl_multi_cleanup(m_pMulti);
			m_pMulti = nullptr;
			return;
		}
		m_bProcessing = true;

		// Requests nobody waits for any more (their resource stopped) are dropped
		// before their transfers run again.
		for (size_t slot = 0; slot < CAPACITY; slot++)
			if (m_rgbUsed[slot] && !m_rgpRequests[slot]->IsWanted())
				DeleteRequest(m_rgpRequests[slot]);

		int iRunning = 0;
		m_bPerforming = true;
		curl_multi_perform(m_pMulti, &iRunning);
		m_bPerforming = false;

		// Transfers started by data callbacks during the run.
		for (size_t slot = 0; slot < CAPACITY && m_PendingAttach > 0; slot++)
		{
			CHTTPRequest* pRequest = m_rgbUsed[slot] ? m_rgpRequests[slot] : nullptr;
			if (!pRequest || !pRequest->m_pCurl || pRequest->m_bAttached)
				continue;
			m_PendingAttach--;
			if (!Attach(pRequest))
			{
				// Completed as a failed transfer, as any other that could not run.
				curl_easy_cleanup(pRequest->m_pCurl);
				pRequest->m_pCurl = nullptr;
				pRequest->OnCompleted(CURLE_FAILED_INIT, 0);
				DeleteRequest(pRequest);
			}
		}

		int iMessages = 0;
		while (CURLMsg* pMessage = curl_multi_info_read(m_pMulti, &iMessages))
		{
			if (pMessage->msg != CURLMSG_DONE)
				continue;
			CURL* curl_handle = pMessage->easy_handle;
			// The message is gone once its handle leaves the multi handle.
			CURLcode result = pMessage->data.result;
			char* pPrivate = nullptr;
			curl_easy_getinfo(curl_handle, CURLINFO_PRIVATE, &pPrivate);
			CHTTPRequest* pHttpRequest = reinterpret_cast<CHTTPRequest*>(pPrivate);
			if (!pHttpRequest)
			{
				TASSERT_TEXT("pHttpRequest");
				continue;
			}
			long lStatus = 0;
			if (curl_easy_getinfo(curl_handle, CURLINFO_RESPONSE_CODE, &lStatus) != CURLE_OK)
				lStatus = 0;
			if (pHttpRequest->m_pCurl != curl_handle)
			{
				TASSERT_TEXT("pHttpRequest->curl_handle == curl_handle");
				continue;
			}
			curl_multi_remove_handle(m_pMulti, curl_handle);
			curl_easy_cleanup(curl_handle);
			pHttpRequest->m_pCurl = nullptr;
			pHttpRequest->m_bAttached = false;
			// The callback may make new requests (into other slots) or stop
			// resources; this request stays in its slot until it returned.
			pHttpRequest->OnCompleted(result, lStatus);
			DeleteRequest(pHttpRequest);
		}

		m_bProcessing = false;
	}
}
