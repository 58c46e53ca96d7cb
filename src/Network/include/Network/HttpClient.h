#pragma once
// Outgoing HTTP requests (the script function httpGet). Every pending request
// sits in one slot of a fixed table and its transfer on one libcurl multi
// handle, which the main loop pumps once per pass on the main thread, so every
// callback into a script runs there.
//
// A request belongs to the resource whose script made it: once that resource
// stops (or restarts), its requests are dropped at the next pump without any
// callback. A callback may make new requests or stop resources: the pump
// defers what libcurl forbids inside its own callbacks.
//
// The table is shared by every resource: one owner holds at most a quarter of
// it, so a resource waiting on slow servers cannot leave the others without.
#include <unordered_map>
#include <curl/curl.h>
#include "Engine/TavrinArguments.h"
#include "Engine/TavrinReference.h"
#include "Engine/TavrinString.h"

namespace Tavrin3D
{
	class Context;
	class CHTTPMgr;

	class CHTTPRequest
	{
	public:
		explicit CHTTPRequest(CHTTPMgr* pManager);
		// Takes the transfer off the multi handle when it is still there.
		virtual ~CHTTPRequest();
		CHTTPRequest(const CHTTPRequest&) = delete;
		CHTTPRequest& operator=(const CHTTPRequest&) = delete;

		// A received chunk of the body; returns the bytes taken (anything other
		// than length aborts the transfer with a write error).
		virtual size_t Write(void* pData, size_t length) = 0;
		// The end of the transfer: libcurl's result code and the HTTP status (0 when none).
		virtual void OnCompleted(CURLcode result, long lHttpStatus) = 0;
		// False once nobody is left to call back: the request is then dropped.
		virtual bool IsWanted() { return true; }

		CHTTPMgr* GetManager() const { return m_pManager; }
		// The easy handle; null once the transfer finished.
		CURL* GetHandle() const { return m_pCurl; }
		// The slot in the manager's table; -1 while the request is in none.
		int32 GetSlot() const { return m_iSlot; }
		// Whose share of the table the request counts against (null: the engine's,
		// which has no limit of its own).
		const void* GetOwner() const { return m_pOwner; }

	protected:
		void SetOwner(const void* pOwner) { m_pOwner = pOwner; }

	private:
		friend class CHTTPMgr;
		CHTTPMgr* m_pManager;
		CURL* m_pCurl;
		int32 m_iSlot;
		const void* m_pOwner = nullptr;
		// On the multi handle (a transfer started inside a libcurl callback
		// waits for the end of the pump).
		bool m_bAttached;
	};

	class CHTTPMgr
	{
	public:
		enum
		{
			CAPACITY = 1024,
			PER_OWNER = CAPACITY / 4,
			// Redirects one transfer follows.
			MAX_REDIRECTS = 30,
		};

		// The context gives the user agent (may be null: none is sent).
		explicit CHTTPMgr(Context* pContext);
		// Every pending request is deleted without callbacks.
		~CHTTPMgr();
		CHTTPMgr(const CHTTPMgr&) = delete;
		CHTTPMgr& operator=(const CHTTPMgr&) = delete;

		// Puts the request in the lowest free slot. False when every slot is taken,
		// its owner holds its share already, or the request is already in a
		// table; the caller keeps it then.
		bool AddRequest(CHTTPRequest* pRequest);
		// Starts the transfer of a request in the table: a POST of the body when
		// it is not empty, a GET otherwise. On failure the request is taken out
		// of the table and deleted, and false is returned.
		bool Download(CHTTPRequest* pRequest, const TChar* szURL, const TChar* pBody, size_t bodyLength);
		// Once per main-loop pass: runs the transfers and completes the finished ones.
		void Process();

		size_t GetCount() const { return m_Count; }
		size_t GetCountOf(const void* pOwner) const;
		size_t GetCapacity() const { return CAPACITY; }
		CHTTPRequest* GetRequestAt(size_t slot) const { return slot < CAPACITY && m_rgbUsed[slot] ? m_rgpRequests[slot] : nullptr; }
		// Null while no request is pending (released at the next pass).
		CURLM* GetMultiHandle() const { return m_pMulti; }

	private:
		static size_t WriteCallback(char* pData, size_t size, size_t count, void* pUser);
		// Takes the request out of its slot and deletes it.
		void DeleteRequest(CHTTPRequest* pRequest);
		bool Attach(CHTTPRequest* pRequest);

		Context* m_pContext;
		CURLM* m_pMulti;
		size_t m_Count;
		uint8 m_rgbUsed[CAPACITY];
		CHTTPRequest* m_rgpRequests[CAPACITY];
		// Requests in the table per owner.
		std::unordered_map<const void*, size_t> m_HeldBy;
		// Inside curl_multi_perform (libcurl callbacks may be running).
		bool m_bPerforming;
		bool m_bProcessing;
		size_t m_PendingAttach;
	};
}
