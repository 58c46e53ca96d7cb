// Feeds arbitrary bytes to what the HTTP and remote-console listeners read
// from peers: a request head, then the same bytes as client websocket frames
// joined into messages. Every read must stay within the bytes and the limits.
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
