#pragma once
// The HTTP request a script makes (httpGet): its callbacks run only while the
// start of the resource that made it is still running.
#include "Network/HttpClient.h"

namespace Tavrin3D
{
	class CResource;

	// A request of a script: the body goes to the data callback chunk by chunk
	// (nothing is buffered), the end to the completion callback.
	class CHTTPRequestScript : public CHTTPRequest
	{
	public:
		// Both callbacks are held. With a resource, they run only while that
		// same start of the resource is running. The body is copied.
		CHTTPRequestScript(CHTTPMgr* pManager, CResource* pResource, CFunction* pOnData, CFunction* pOnComplete,
			const TChar* pBody, size_t bodyLength);
		~CHTTPRequestScript() override;

		size_t Write(void* pData, size_t length) override;
		void OnCompleted(CURLcode result, long lHttpStatus) override;
		bool IsWanted() override;

		const TString& GetBody() const { return m_strBody; }

	private:
		bool m_bHasResource;
		Weak<CBaseObject> m_pResource;
		// The resource's start count when the request was made: a stop and a
		// new start in between change it.
		uint32 m_uiStart;
		Strong<CFunction> m_pOnData;
		Strong<CFunction> m_pOnComplete;
		TString m_strBody;
	};
}
