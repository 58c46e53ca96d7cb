/*
 * Implements the server side of websocket framing: the handshake accept key, a shape check of the
 * client's key, decoding masked client frames, encoding unmasked server frames and joining
 * fragments into messages. ReadClientFrame decodes at most one frame from the front of a buffer
 * and reports the bytes it used, so a caller can step through received data frame by frame.
 * CMessageAssembler::Add then gathers frame payloads into one message, up to its size limit.
 * AppendFrame always writes one final frame.
 */
#include <cstring>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include "Network/WebSocketFrames.h"

namespace Tavrin3D
{
	namespace WebSocketFrames
	{
		namespace
		{
			// The handshake's fixed GUID, appended to the client's key before hashing.
			const char g_szGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

			// Opcodes 0x8 and above (close, ping, pong) are control frames.
			bool IsControl(uint8 opcode) { return (opcode & 0x08) != 0; }
		}

		TString AcceptKey(const TString& strKey)
		{
			TString strText = strKey + g_szGuid;
			unsigned char digest[SHA_DIGEST_LENGTH];
			SHA1(reinterpret_cast<const unsigned char*>(strText.data()), strText.size(), digest);
			// The 20 digest bytes become 4*((20+2)/3) = 28 base64 characters, plus one byte for
			// the NUL that EVP_EncodeBlock writes.
			unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
			int iLength = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
			return TString(reinterpret_cast<const char*>(encoded), iLength > 0 ? (size_t)iLength : 0);
		}

		// Checks only the shape of a base64-encoded 16-byte value, not what it decodes to.
		bool IsValidKey(const TString& strKey)
		{
			// 16 bytes are 22 base64 digits and "==".
			if (strKey.size() != 24 || strKey[22] != '=' || strKey[23] != '=')
				return false;
			for (size_t i = 0; i < 22; i++)
			{
				char c = strKey[i];
				if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'))
					return false;
			}
			return true;
		}

		// While the buffer lacks the whole frame, this returns READ_INCOMPLETE with consumed left
		// at 0. For example, a masked 5-byte payload has a 2-byte header, a 4-byte mask and the
		// payload, so consumed is 11.
		eRead ReadClientFrame(const uint8* pData, size_t length, size_t maxPayload, tFrame& frame, size_t& consumed)
		{
			consumed = 0;
			if (length < 2)
				return READ_INCOMPLETE;
			uint8 first = pData[0];
			uint8 second = pData[1];
			// No extension is agreed on, so the reserved bits stay clear; and
			// every frame from a client is masked.
			if ((first & 0x70) != 0 || (second & 0x80) == 0)
				return READ_INVALID;
			uint8 opcode = first & 0x0F;
			bool bFinal = (first & 0x80) != 0;
			if (opcode != OPCODE_CONTINUATION && opcode != OPCODE_TEXT && opcode != OPCODE_BINARY &&
				opcode != OPCODE_CLOSE && opcode != OPCODE_PING && opcode != OPCODE_PONG)
				return READ_INVALID;

			size_t header = 2;
			uint64 payload = second & 0x7F;
			if (payload == 126)
			{
				if (length < 4)
					return READ_INCOMPLETE;
				payload = ((uint64)pData[2] << 8) | pData[3];
				header = 4;
			}
			else if (payload == 127)
			{
				if (length < 10)
					return READ_INCOMPLETE;
				payload = 0;
				for (int i = 0; i < 8; i++)
					payload = (payload << 8) | pData[2 + i];
				// A 64-bit length with its top bit set is rejected.
				if (payload >> 63)
					return READ_INVALID;
				header = 10;
			}
			// Control frames are short and whole.
			if (IsControl(opcode) && (!bFinal || payload > 125))
				return READ_INVALID;
			// Checked before the payload has arrived, so an oversized frame is refused on its
			// header alone.
			if (payload > maxPayload)
				return READ_TOO_BIG;
			if (length < header + 4 + payload)
				return READ_INCOMPLETE;

			const uint8* pMask = pData + header;
			const uint8* pPayload = pMask + 4;
			frame.m_bFinal = bFinal;
			frame.m_Opcode = opcode;
			frame.m_Payload.resize((size_t)payload);
			// Each payload byte is XORed with mask byte i mod 4.
			for (size_t i = 0; i < (size_t)payload; i++)
				frame.m_Payload[i] = pPayload[i] ^ pMask[i & 3];
			consumed = header + 4 + (size_t)payload;
			return READ_FRAME;
		}

		void AppendFrame(std::vector<uint8>& out, uint8 opcode, const void* pPayload, size_t length)
		{
			out.push_back((uint8)(0x80 | (opcode & 0x0F)));
			// A 300-byte payload, for example, is written as 126 followed by 0x01 and 0x2C, its
			// length in big-endian order.
			if (length < 126)
				out.push_back((uint8)length);
			else if (length < 65536)
			{
				out.push_back(126);
				out.push_back((uint8)(length >> 8));
				out.push_back((uint8)length);
			}
			else
			{
				out.push_back(127);
				for (int i = 7; i >= 0; i--)
					out.push_back((uint8)((uint64)length >> (8 * i)));
			}
			const uint8* pBytes = static_cast<const uint8*>(pPayload);
			if (length)
				out.insert(out.end(), pBytes, pBytes + length);
		}

		// The close code goes out as two big-endian bytes; 1000, for example, becomes 0x03, 0xE8.
		std::vector<uint8> ClosePayload(uint16 code)
		{
			return std::vector<uint8>{ (uint8)(code >> 8), (uint8)code };
		}

		eRead CMessageAssembler::Add(tFrame& frame, std::vector<uint8>& message, bool& bComplete)
		{
			bComplete = false;
			if (frame.m_Opcode == OPCODE_CONTINUATION)
			{
				// A continuation belongs to a message that has begun.
				if (!m_bInMessage)
					return READ_INVALID;
			}
			else
			{
				// A new message while one is still open.
				if (m_bInMessage)
					return READ_INVALID;
				m_Message.clear();
				m_bInMessage = true;
			}
			// Counts what is already gathered, so a message is refused as soon as its fragments
			// together exceed m_MaxMessage.
			if (m_Message.size() + frame.m_Payload.size() > m_MaxMessage)
				return READ_TOO_BIG;
			m_Message.insert(m_Message.end(), frame.m_Payload.begin(), frame.m_Payload.end());
			if (frame.m_bFinal)
			{
				m_bInMessage = false;
				// The swap hands over the gathered bytes without copying them; the clear then
				// drops whatever the caller's vector held before.
				message.swap(m_Message);
				m_Message.clear();
				bComplete = true;
			}
			return READ_FRAME;
		}
	}
}
