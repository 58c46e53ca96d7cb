#pragma once
// The server side of websocket framing: the handshake's accept key, frames
// as a client must send them (masked) and as the server sends them
// (unmasked), and the joining of fragments into messages.
#include <vector>
#include "Engine/TavrinString.h"

namespace Tavrin3D
{
	namespace WebSocketFrames
	{
		enum eOpcode : uint8
		{
			OPCODE_CONTINUATION = 0,
			OPCODE_TEXT = 1,
			OPCODE_BINARY = 2,
			OPCODE_CLOSE = 8,
			OPCODE_PING = 9,
			OPCODE_PONG = 10,
		};

		enum eCloseCode : uint16
		{
			CLOSE_NORMAL = 1000,
			CLOSE_PROTOCOL_ERROR = 1002,
			CLOSE_TOO_BIG = 1009,
		};

		enum eRead
		{
			READ_INCOMPLETE, // more bytes are needed
			READ_FRAME,
			READ_INVALID,    // the peer broke the protocol (an unmasked frame among others)
			READ_TOO_BIG,    // longer than allowed
		};

		// The Sec-WebSocket-Accept value for the client's key.
		TString AcceptKey(const TString& strKey);
		// Whether the text is a key a client may send: 16 bytes in base64.
		bool IsValidKey(const TString& strKey);

		struct tFrame
		{
			bool m_bFinal = false;
			uint8 m_Opcode = 0;
			std::vector<uint8> m_Payload; // unmasked
		};

		// One client frame from the start of the bytes; `consumed` is its
		// length when one was read. Payloads above `maxPayload` are refused
		// from the header alone, before they arrive.
		eRead ReadClientFrame(const uint8* pData, size_t length, size_t maxPayload, tFrame& frame, size_t& consumed);
		// Appends one final, unmasked frame.
		void AppendFrame(std::vector<uint8>& out, uint8 opcode, const void* pPayload, size_t length);
		// A close frame's payload: the code, then the reason (none).
		std::vector<uint8> ClosePayload(uint16 code);

		// Joins the data frames of one connection into messages.
		class CMessageAssembler
		{
		public:
			explicit CMessageAssembler(size_t maxMessage) : m_MaxMessage(maxMessage), m_bInMessage(false) {}
			// A data frame (text, binary or continuation). READ_FRAME with
			// `bComplete` set when a whole message is in `message`.
			eRead Add(tFrame& frame, std::vector<uint8>& message, bool& bComplete);

		private:
			size_t m_MaxMessage;
			bool m_bInMessage;
			std::vector<uint8> m_Message;
		};
	}
}
