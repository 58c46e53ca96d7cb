#include <cstring>
#include <strings.h>
#include "Network/HttpRequest.h"

namespace Tavrin3D
{
	namespace
	{
		bool IsTokenChar(char c)
		{
			if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
				return true;
			return strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
		}

		int HexValue(char c)
		{
			if (c >= '0' && c <= '9')
				return c - '0';
			if (c >= 'a' && c <= 'f')
				return c - 'a' + 10;
			if (c >= 'A' && c <= 'F')
				return c - 'A' + 10;
			return -1;
		}

		// The path of an origin-form target: up to the query, percent-decoded
		// (an escape that is not one stays as written).
		TString DecodePath(const TString& strTarget)
		{
			size_t end = strTarget.find('?');
			if (end == TString::npos)
				end = strTarget.size();
			TString strPath;
			strPath.reserve(end);
			for (size_t i = 0; i < end; i++)
			{
				if (strTarget[i] == '%' && i + 2 < end)
				{
					int iHigh = HexValue(strTarget[i + 1]);
					int iLow = HexValue(strTarget[i + 2]);
					if (iHigh >= 0 && iLow >= 0)
					{
						strPath += (char)(iHigh * 16 + iLow);
						i += 2;
						continue;
					}
				}
				strPath += strTarget[i];
			}
			return strPath;
		}

		void Trim(const char*& pBegin, const char*& pEnd)
		{
			while (pBegin < pEnd && (*pBegin == ' ' || *pBegin == '\t'))
				pBegin++;
			while (pEnd > pBegin && (pEnd[-1] == ' ' || pEnd[-1] == '\t'))
				pEnd--;
		}

		// Calls visit(begin, end) for each comma-separated item of a header's
		// value, blanks around it trimmed (empty items too), until visit
		// returns false; false then.
		template<class Visit> bool ForEachItem(const TString& strValue, Visit visit)
		{
			const char* p = strValue.c_str();
			const char* pEnd = p + strValue.size();
			for (;;)
			{
				const char* pComma = p;
				while (pComma < pEnd && *pComma != ',')
					pComma++;
				const char* pBegin = p;
				const char* pItemEnd = pComma;
				Trim(pBegin, pItemEnd);
				if (!visit(pBegin, pItemEnd))
					return false;
				if (pComma == pEnd)
					return true;
				p = pComma + 1;
			}
		}

		bool ParseRequestLine(const char* p, const char* pEnd, tHttpRequest& request)
		{
			const char* pMethodEnd = p;
			while (pMethodEnd < pEnd && IsTokenChar(*pMethodEnd))
				pMethodEnd++;
			if (pMethodEnd == p || pMethodEnd >= pEnd || *pMethodEnd != ' ')
				return false;
			request.m_strMethod.assign(p, pMethodEnd);

			const char* pTarget = pMethodEnd + 1;
			const char* pTargetEnd = pTarget;
			while (pTargetEnd < pEnd && *pTargetEnd != ' ')
			{
				// No control characters or spaces in a target.
				if ((unsigned char)*pTargetEnd <= 0x20 || *pTargetEnd == 0x7F)
					return false;
				pTargetEnd++;
			}
			if (pTargetEnd == pTarget || pTargetEnd >= pEnd || *pTarget != '/')
				return false;
			request.m_strTarget.assign(pTarget, pTargetEnd);

			const char* pVersion = pTargetEnd + 1;
			if (pEnd - pVersion != 8 || strncmp(pVersion, "HTTP/1.", 7) != 0 || (pVersion[7] != '0' && pVersion[7] != '1'))
				return false;
			request.m_iMinorVersion = pVersion[7] - '0';
			request.m_strPath = DecodePath(request.m_strTarget);
			return true;
		}

		bool ParseHeader(const char* p, const char* pEnd, tHttpRequest& request)
		{
			const char* pName = p;
			while (p < pEnd && IsTokenChar(*p))
				p++;
			// A name, then the colon at once (no folded or malformed lines).
			if (p == pName || p >= pEnd || *p != ':')
				return false;
			const char* pNameEnd = p;
			const char* pValue = p + 1;
			const char* pValueEnd = pEnd;
			for (const char* q = pValue; q < pValueEnd; q++)
			{
				if (((unsigned char)*q < 0x20 && *q != '\t') || *q == 0x7F)
					return false;
			}
			Trim(pValue, pValueEnd);
			if (request.m_Headers.size() >= HTTP_MAX_HEADERS)
				return false;
			request.m_Headers.emplace_back(TString(pName, pNameEnd), TString(pValue, pValueEnd));
			return true;
		}

		// The body length every Content-Length field gives (0 without one).
		// False when one is not a number, or two differ: the request's framing
		// cannot be known then. The same number repeated, in one field as a
		// list or in several, is one length.
		bool ReadContentLength(const tHttpRequest& request, uint64_t& length)
		{
			bool bFound = false;
			length = 0;
			for (const auto& header : request.m_Headers)
			{
				if (strcasecmp(header.first.c_str(), "Content-Length") != 0)
					continue;
				bool bRead = ForEachItem(header.second, [&](const char* pBegin, const char* pItemEnd) {
					// At most 18 digits: every such number fits.
					if (pBegin == pItemEnd || pItemEnd - pBegin > 18)
						return false;
					uint64_t value = 0;
					for (const char* q = pBegin; q < pItemEnd; q++)
					{
						if (*q < '0' || *q > '9')
							return false;
						value = value * 10 + (uint64_t)(*q - '0');
					}
					if (bFound && value != length)
						return false;
					bFound = true;
					length = value;
					return true;
				});
				if (!bRead)
					return false;
			}
			return true;
		}
	}

	const TString* tHttpRequest::FindHeader(const char* szName) const
	{
		for (const auto& header : m_Headers)
		{
			if (strcasecmp(header.first.c_str(), szName) == 0)
				return &header.second;
		}
		return nullptr;
	}

	bool tHttpRequest::HasToken(const char* szName, const char* szToken) const
	{
		size_t tokenLength = strlen(szToken);
		for (const auto& header : m_Headers)
		{
			if (strcasecmp(header.first.c_str(), szName) != 0)
				continue;
			bool bFound = !ForEachItem(header.second, [&](const char* pBegin, const char* pItemEnd) {
				return !((size_t)(pItemEnd - pBegin) == tokenLength && strncasecmp(pBegin, szToken, tokenLength) == 0);
			});
			if (bFound)
				return true;
		}
		return false;
	}

	bool tHttpRequest::KeepsAlive() const
	{
		if (HasToken("Connection", "close"))
			return false;
		return m_iMinorVersion >= 1 || HasToken("Connection", "keep-alive");
	}

	bool tHttpRequest::HasBody() const
	{
		if (FindHeader("Transfer-Encoding"))
			return true;
		// A length that cannot be read says nothing of where the body ends:
		// it counts as one, so that nothing after it is read as a request.
		uint64_t length = 0;
		return !ReadContentLength(*this, length) || length > 0;
	}

	void CHttpHeadReader::Reset()
	{
		m_Scanned = 0;
		m_LineStart = 0;
		m_bFirstLine = true;
		m_eResult = HTTP_PARSE_INCOMPLETE;
		m_Consumed = 0;
		m_Request = tHttpRequest();
	}

	eHttpParse CHttpHeadReader::Read(const char* pData, size_t length, size_t& consumed)
	{
		consumed = m_Consumed;
		if (m_eResult != HTTP_PARSE_INCOMPLETE)
			return m_eResult;
		for (size_t i = m_Scanned; i < length; i++)
		{
			if (i >= m_MaxHead)
				return m_eResult = HTTP_PARSE_TOO_LARGE;
			if (pData[i] != '\n')
				continue;
			const char* pLine = pData + m_LineStart;
			const char* pLineEnd = pData + i;
			if (pLineEnd > pLine && pLineEnd[-1] == '\r')
				pLineEnd--;
			m_LineStart = i + 1;
			m_Scanned = i + 1;
			if (m_bFirstLine)
			{
				if (!ParseRequestLine(pLine, pLineEnd, m_Request))
					return m_eResult = HTTP_PARSE_BAD;
				m_bFirstLine = false;
				continue;
			}
			if (pLineEnd == pLine)
			{
				// Lengths that cannot be read, or that disagree, leave the
				// request's end unknown: such a request is refused.
				uint64_t length = 0;
				if (!ReadContentLength(m_Request, length))
					return m_eResult = HTTP_PARSE_BAD;
				consumed = m_Consumed = i + 1;
				return m_eResult = HTTP_PARSE_DONE;
			}
			if (!ParseHeader(pLine, pLineEnd, m_Request))
				return m_eResult = HTTP_PARSE_BAD;
		}
		m_Scanned = length;
		if (length >= m_MaxHead)
			m_eResult = HTTP_PARSE_TOO_LARGE;
		return m_eResult;
	}

	eHttpParse ParseHttpRequest(const char* pData, size_t length, size_t maxHead, tHttpRequest& request, size_t& consumed)
	{
		CHttpHeadReader reader(maxHead);
		eHttpParse result = reader.Read(pData, length, consumed);
		request = std::move(reader.GetRequest());
		return result;
	}
}
