#pragma once
// The head of an HTTP/1.x request as the server's listeners read it: request
// line and header fields, with the limits a peer on the internet must keep.
#include <utility>
#include <vector>
#include "Engine/TavrinString.h"

namespace Tavrin3D
{
	struct tHttpRequest
	{
		TString m_strMethod;
		// The request target as sent, and its path: percent-decoded, without
		// the query.
		TString m_strTarget;
		TString m_strPath;
		// HTTP/1.0 or HTTP/1.1.
		int m_iMinorVersion = 1;
		std::vector<std::pair<TString, TString>> m_Headers;

		// The value of the first header of that name (compared without regard
		// to case), or null.
		const TString* FindHeader(const char* szName) const;
		// Whether the comma-separated header holds the token (without regard to case).
		bool HasToken(const char* szName, const char* szToken) const;
		// Whether the connection stays open after the answer (the version's
		// default unless "Connection" says otherwise).
		bool KeepsAlive() const;
		// Whether a body follows the head (a length above zero, or any transfer coding).
		bool HasBody() const;
	};

	enum eHttpParse
	{
		HTTP_PARSE_INCOMPLETE, // the head has not ended yet
		HTTP_PARSE_DONE,
		HTTP_PARSE_BAD,        // not a request this server takes
		HTTP_PARSE_TOO_LARGE,  // the head is longer than allowed
	};

	enum
	{
		// Header fields one request may carry.
		HTTP_MAX_HEADERS = 64,
	};

	// Reads a request head as its bytes arrive: each line is read once, when
	// it is whole, so a head that trickles in costs no more than one that
	// comes at once. Lines end with CRLF or LF.
	class CHttpHeadReader
	{
	public:
		explicit CHttpHeadReader(size_t maxHead) : m_MaxHead(maxHead) {}

		// Goes on over the bytes: the same start as the last call, with what
		// has come since. A result other than HTTP_PARSE_INCOMPLETE is final
		// until Reset. On HTTP_PARSE_DONE `consumed` is the length of the head.
		eHttpParse Read(const char* pData, size_t length, size_t& consumed);
		// The request read so far (whole after HTTP_PARSE_DONE).
		tHttpRequest& GetRequest() { return m_Request; }
		// Starts over for a head at the start of other bytes.
		void Reset();

	private:
		size_t m_MaxHead;
		// Bytes looked at, and where the line being read begins.
		size_t m_Scanned = 0;
		size_t m_LineStart = 0;
		bool m_bFirstLine = true;
		eHttpParse m_eResult = HTTP_PARSE_INCOMPLETE;
		size_t m_Consumed = 0;
		tHttpRequest m_Request;
	};

	// Reads the request head at the start of the bytes, all of them at once.
	// On HTTP_PARSE_DONE `consumed` is the length of the head.
	eHttpParse ParseHttpRequest(const char* pData, size_t length, size_t maxHead, tHttpRequest& request, size_t& consumed);
}
