#include "Scripting/ScriptHttpRequest.h"
#include "Scripting/Resource.h"

namespace Tavrin3D
{
	CHTTPRequestScript::CHTTPRequestScript(CHTTPMgr* pManager, CResource* pResource, CFunction* pOnData,
		CFunction* pOnComplete, const TChar* pBody, size_t bodyLength)
		: CHTTPRequest(pManager), m_bHasResource(pResource != nullptr), m_pResource(pResource),
		m_uiStart(pResource ? pResource->GetStartCount() : 0), m_pOnData(pOnData), m_pOnComplete(pOnComplete)
	{
		SetOwner(pResource);
		if (pBody && bodyLength)
			m_strBody.assign(pBody, bodyLength);
	}

	CHTTPRequestScript::~CHTTPRequestScript()
	{
	}

	bool CHTTPRequestScript::IsWanted()
	{
		if (!m_bHasResource)
			return true;
		CResource* pResource = static_cast<CResource*>(m_pResource.Get());
		// The callbacks belong to the start that made the request: after a stop
		// and a new start they are the old environments' functions.
		return pResource && pResource->IsStarted() && pResource->GetStartCount() == m_uiStart;
	}

	size_t CHTTPRequestScript::Write(void* pData, size_t length)
	{
		// A request whose resource went away aborts its transfer.
		if (!IsWanted() || !m_pOnData)
			return 0;
		Strong<CFunction> pFunction = m_pOnData;
		Strong<CArgumentArray> pArguments = Strong<CArgumentArray>::Adopt(new CArgumentArray());
		pArguments->AddAndOwn(new CArgumentBytes(pData, length));
		CReturnValue results;
		if (!pFunction->Call(pArguments, &results))
			return length;
		CArgument* pResult = results.GetReturnArgument();
		if (!pResult || !pResult->IsNumber())
			return length;
		// Any other count aborts the transfer. It is never handed to libcurl as
		// it is: some values (the pause code) would hold the transfer forever.
		int64 iTaken = 0;
		pResult->ToNumber(iTaken);
		return iTaken >= 0 && (uint64)iTaken == (uint64)length ? length : 0;
	}

	void CHTTPRequestScript::OnCompleted(CURLcode result, long lHttpStatus)
	{
		if (!IsWanted() || !m_pOnComplete)
			return;
		Strong<CFunction> pFunction = m_pOnComplete;
		Strong<CArgumentArray> pArguments = Strong<CArgumentArray>::Adopt(new CArgumentArray());
		pArguments->AddNumber((int32)result);
		pArguments->AddNumber((int32)lHttpStatus);
		CReturnValue results;
		pFunction->Call(pArguments, &results);
	}
}
