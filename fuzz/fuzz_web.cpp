// Feeds arbitrary bytes to what the HTTP and remote-console listeners read
// from peers: a request head, read at once and again as it trickles in (both
// must agree), then the same bytes as client websocket frames joined into
// messages. Every read must stay within the bytes and the limits.
#include <cstring>
#include "Network/HttpRequest.h"
#include "Network/WebSocketFrames.h"

using namespace Tavrin3D;
using namespace Tavrin3D::WebSocketFrames;

namespace
{
	const size_t MAX_HEAD = 4096;
	const size_t MAX_MESSAGE = 16384;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size)
{
	tHttpRequest request;
	size_t consumed = 0;
	eHttpParse result = ParseHttpRequest(reinterpret_cast<const char*>(pData), size, MAX_HEAD, request, consumed);
	if (result == HTTP_PARSE_DONE)
	{
		if (consumed == 0 || consumed > size || consumed > MAX_HEAD || request.m_strTarget.empty() || request.m_strTarget[0] != '/')
			__builtin_trap();
		if (request.m_Headers.size() > HTTP_MAX_HEADERS)
			__builtin_trap();
		request.KeepsAlive();
		request.HasBody();
		request.HasToken("Connection", "upgrade");
	}

	// The same head arriving in pieces, their lengths taken from the bytes.
	CHttpHeadReader reader(MAX_HEAD);
	size_t arrived = 0, piece = 0, pieceConsumed = 0;
	eHttpParse pieceResult = HTTP_PARSE_INCOMPLETE;
	while (pieceResult == HTTP_PARSE_INCOMPLETE && arrived < size)
	{
		arrived += 1 + pData[piece++ % size] % 64;
		if (arrived > size)
			arrived = size;
		pieceResult = reader.Read(reinterpret_cast<const char*>(pData), arrived, pieceConsumed);
	}
	if (pieceResult != result)
		__builtin_trap();
	if (result == HTTP_PARSE_DONE)
	{
		const tHttpRequest& pieced = reader.GetRequest();
		if (pieceConsumed != consumed || pieced.m_strMethod != request.m_strMethod || pieced.m_strTarget != request.m_strTarget ||
			pieced.m_strPath != request.m_strPath || pieced.m_iMinorVersion != request.m_iMinorVersion ||
			pieced.m_Headers != request.m_Headers)
			__builtin_trap();
	}

	CMessageAssembler assembler(MAX_MESSAGE);
	size_t offset = 0;
	while (offset < size)
	{
		tFrame frame;
		if (ReadClientFrame(pData + offset, size - offset, MAX_MESSAGE, frame, consumed) != READ_FRAME)
			break;
		if (consumed == 0 || consumed > size - offset || frame.m_Payload.size() > MAX_MESSAGE)
			__builtin_trap();
		offset += consumed;
		if (frame.m_Opcode & 0x08)
			continue;
		std::vector<uint8> message;
		bool bComplete = false;
		if (assembler.Add(frame, message, bComplete) != READ_FRAME)
			break;
		if (bComplete && message.size() > MAX_MESSAGE)
			__builtin_trap();
	}
	return 0;
}
