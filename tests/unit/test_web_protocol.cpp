// What the listeners read from peers: HTTP request heads and client websocket
// frames, with the limits and refusals a hostile peer meets.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "Network/HttpRequest.h"
#include "Network/WebSocketFrames.h"

using namespace Tavrin3D;
using namespace Tavrin3D::WebSocketFrames;

namespace
{
	// Runs the one-shot parser on the whole string. The head limit is 4096 bytes unless given, so
	// the 5000-byte TOO_LARGE cases exceed it.
	eHttpParse Parse(const std::string& strHead, tHttpRequest& request, size_t& consumed, size_t maxHead = 4096)
	{
		return ParseHttpRequest(strHead.data(), strHead.size(), maxHead, request, consumed);
	}

	// The same head as a listener reads it from a peer that sends one byte at
	// a time: the first result that is not "incomplete", or that at the end.
	eHttpParse Trickle(const std::string& strHead, tHttpRequest& request, size_t& consumed, size_t maxHead = 4096)
	{
		// One reader lasts the whole loop, so any state it carries between calls is exercised.
		CHttpHeadReader reader(maxHead);
		eHttpParse result = HTTP_PARSE_INCOMPLETE;
		// Each call passes a prefix one byte longer than the last, from the same start, beginning
		// with zero bytes. The loop stops at the first result other than INCOMPLETE; if the string
		// never completes, the result for the full string stands.
		for (size_t length = 0; length <= strHead.size() && result == HTTP_PARSE_INCOMPLETE; length++)
			result = reader.Read(strHead.data(), length, consumed);
		request = reader.GetRequest();
		return result;
	}

	// A frame as a client sends it: masked unless told otherwise.
	std::string ClientFrame(uint8_t first, const std::string& strPayload, bool bMasked = true)
	{
		std::string frame(1, (char)first);
		uint8_t maskBit = bMasked ? 0x80 : 0;
		size_t length = strPayload.size();
		// There are three header forms. Under 126, the length fits the low 7 bits of the second
		// byte. Up to 65535, the marker 126 is followed by a 16-bit big-endian length, so 300
		// gives 7E 01 2C. Beyond that, 127 is followed by eight big-endian bytes.
		if (length < 126)
			frame += (char)(maskBit | length);
		else if (length < 65536)
		{
			frame += (char)(maskBit | 126);
			frame += (char)(length >> 8);
			frame += (char)length;
		}
		else
		{
			frame += (char)(maskBit | 127);
			// Shifts from the highest byte down, so 65536 writes 00 00 00 00 00 01 00 00.
			for (int i = 7; i >= 0; i--)
				frame += (char)((uint64_t)length >> (8 * i));
		}
		// An unmasked frame has no key, only the header and the plain payload.
		if (!bMasked)
			return frame + strPayload;
		// The key is fixed. Each payload byte i is XORed with key byte i % 4, which the reader
		// must undo to return the original payload.
		const char mask[4] = { 0x0F, 0x1E, 0x2D, 0x3C };
		frame.append(mask, 4);
		for (size_t i = 0; i < length; i++)
			frame += (char)(strPayload[i] ^ mask[i % 4]);
		return frame;
	}

	// The default payload limit of 16384 is what the "longer than allowed" case exceeds by one
	// byte.
	eRead Read(const std::string& strBytes, tFrame& frame, size_t& consumed, size_t maxPayload = 16384)
	{
		return ReadClientFrame(reinterpret_cast<const uint8*>(strBytes.data()), strBytes.size(), maxPayload, frame, consumed);
	}
}

TEST(HttpRequestHead, ReadsRequestLineHeadersAndPath)
{
	// "next" follows the blank line, so a finished head must stop short of it. The Connection
	// value has doubled and trailing spaces around its comma-separated tokens.
	std::string strHead = "GET /resources/a%20b/F00?x=1 HTTP/1.1\r\nHost: x\r\nConnection:  keep-alive , Upgrade \r\n\r\nnext";
	tHttpRequest request;
	size_t consumed = 0;
	ASSERT_EQ(HTTP_PARSE_DONE, Parse(strHead, request, consumed));
	// The four bytes of "next" are left for whatever reads after the head.
	EXPECT_EQ(strHead.size() - 4, consumed);
	EXPECT_EQ("GET", request.m_strMethod);
	EXPECT_EQ("/resources/a%20b/F00?x=1", request.m_strTarget);
	// The path is the target with the query after '?' removed and %20 decoded to a space.
	EXPECT_EQ("/resources/a b/F00", request.m_strPath);
	EXPECT_EQ(1, request.m_iMinorVersion);
	// Header names match without regard to case: "HOST" and "host" both find "Host".
	ASSERT_NE(nullptr, request.FindHeader("HOST"));
	EXPECT_EQ("x", *request.FindHeader("host"));
	// The comma list is split and its tokens trimmed, then compared without case, so " Upgrade "
	// matches "upgrade".
	EXPECT_TRUE(request.HasToken("connection", "upgrade"));
	EXPECT_TRUE(request.HasToken("Connection", "Keep-Alive"));
	EXPECT_FALSE(request.HasToken("Connection", "close"));
	// Upgrade appears only as a token inside Connection, not as a header of its own.
	EXPECT_EQ(nullptr, request.FindHeader("Upgrade"));

	// Read as it trickles in, the head is the same, and ends at the same byte.
	tHttpRequest trickled;
	ASSERT_EQ(HTTP_PARSE_DONE, Trickle(strHead, trickled, consumed));
	EXPECT_EQ(strHead.size() - 4, consumed);
	EXPECT_EQ(request.m_strPath, trickled.m_strPath);
	EXPECT_EQ(request.m_Headers, trickled.m_Headers);

	// Bare LF line ends are taken too.
	ASSERT_EQ(HTTP_PARSE_DONE, Parse("HEAD /sig HTTP/1.0\nA: b\n\n", request, consumed));
	// The minor version is taken from "HTTP/1.0", even though the lines end in bare LF.
	EXPECT_EQ("HEAD", request.m_strMethod);
	EXPECT_EQ(0, request.m_iMinorVersion);
}

TEST(HttpRequestHead, KeepAliveAndBodyFollowTheHeaders)
{
	// Each row is a head with what it implies: whether the connection stays open and whether a
	// body follows. HTTP/1.1 keeps alive unless told to close; 1.0 closes unless told keep-alive.
	// A zero length means no body, while chunked transfer means a body. In "00, 0" both list
	// values read as zero, so they agree and no body follows.
	struct
	{
		const char* m_szHead;
		bool m_bKeepsAlive;
		bool m_bHasBody;
	} cases[] = {
		{ "GET / HTTP/1.1\r\n\r\n", true, false },
		{ "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false, false },
		{ "GET / HTTP/1.0\r\n\r\n", false, false },
		{ "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, false },
		{ "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", true, false },
		{ "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n", true, true },
		{ "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", true, true },
		// The same length repeated is one length.
		{ "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n", true, true },
		{ "POST / HTTP/1.1\r\nContent-Length: 00, 0\r\n\r\n", true, false },
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.m_szHead);
		tHttpRequest request;
		size_t consumed = 0;
		ASSERT_EQ(HTTP_PARSE_DONE, Parse(c.m_szHead, request, consumed));
		EXPECT_EQ(c.m_bKeepsAlive, request.KeepsAlive());
		EXPECT_EQ(c.m_bHasBody, request.HasBody());
	}
}

TEST(HttpRequestHead, UnfinishedBadAndOversizedHeads)
{
	std::string strMany = "GET / HTTP/1.1\r\n";
	// Runs HTTP_MAX_HEADERS + 1 times, since i goes from 0 through the limit inclusive. That is
	// one header more than allowed.
	for (int i = 0; i <= HTTP_MAX_HEADERS; i++)
		strMany += "X-" + std::to_string(i) + ": y\r\n";
	strMany += "\r\n";
	// The bad heads cover these faults: no target, a target not starting with '/', an unknown
	// version, text after the version, control bytes, a header with no colon, a space before the
	// colon, a folded continuation line, and too many headers.
	struct
	{
		std::string m_strHead;
		eHttpParse m_eResult;
	} cases[] = {
		{ "", HTTP_PARSE_INCOMPLETE },
		{ "GET /sig HTTP/1.1\r\nHost: x\r\n", HTTP_PARSE_INCOMPLETE },
		{ "GET /sig HTT", HTTP_PARSE_INCOMPLETE },
		{ "GARBAGE\r\n\r\n", HTTP_PARSE_BAD },
		{ "GET\r\n\r\n", HTTP_PARSE_BAD },
		{ "GET  HTTP/1.1\r\n\r\n", HTTP_PARSE_BAD },
		{ "GET nopath HTTP/1.1\r\n\r\n", HTTP_PARSE_BAD },
		{ "GET / HTTP/9.9\r\n\r\n", HTTP_PARSE_BAD },
		{ "GET / HTTP/1.1 extra\r\n\r\n", HTTP_PARSE_BAD },
		{ std::string("GET /\x01 HTTP/1.1\r\n\r\n"), HTTP_PARSE_BAD },
		{ "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", HTTP_PARSE_BAD },
		{ "GET / HTTP/1.1\r\nName : spaced\r\n\r\n", HTTP_PARSE_BAD },
		{ "GET / HTTP/1.1\r\nA: b\r\n folded\r\n\r\n", HTTP_PARSE_BAD },
		{ std::string("GET / HTTP/1.1\r\nA: b\x01\r\n\r\n"), HTTP_PARSE_BAD },
		{ strMany, HTTP_PARSE_BAD },
		// Lengths that disagree or are not numbers leave the request's end unknown.
		{ "POST / HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 5\r\n\r\n", HTTP_PARSE_BAD },
		{ "POST / HTTP/1.1\r\nContent-Length: 5, 6\r\n\r\n", HTTP_PARSE_BAD },
		{ "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", HTTP_PARSE_BAD },
		{ "POST / HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n", HTTP_PARSE_BAD },
		{ "POST / HTTP/1.1\r\nContent-Length: \r\n\r\n", HTTP_PARSE_BAD },
		{ "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", HTTP_PARSE_BAD },
		// The limit holds whether or not the head ever ends.
		{ "GET /" + std::string(5000, 'a') + " HTTP/1.1\r\n\r\n", HTTP_PARSE_TOO_LARGE },
		{ "GET / HTTP/1.1\r\nX-Big: " + std::string(5000, 'a'), HTTP_PARSE_TOO_LARGE },
	};
	// Each head is checked both whole and trickled one byte at a time.
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.m_strHead.substr(0, 40));
		tHttpRequest request;
		size_t consumed = 0;
		// The second TOO_LARGE head never reaches a blank line, yet it is still refused. The limit
		// is therefore checked before the end of the head is found.
		EXPECT_EQ(c.m_eResult, Parse(c.m_strHead, request, consumed));
		// The trickled read must reach the same verdict, so no prefix gets a final answer too
		// early. For example, "GET /sig HTT" stays INCOMPLETE at every length.
		EXPECT_EQ(c.m_eResult, Trickle(c.m_strHead, request, consumed));
	}
}

TEST(WebSocketFrames, AcceptKeyAndClientKeys)
{
	// The example of the protocol's definition.
	EXPECT_EQ("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="));
	EXPECT_TRUE(IsValidKey("dGhlIHNhbXBsZSBub25jZQ=="));
	// The rejected keys are empty, too short, missing their padding, carrying a character after
	// the padding, or containing a character outside base64.
	for (const char* szKey : { "", "short", "dGhlIHNhbXBsZSBub25jZQ", "dGhlIHNhbXBsZSBub25jZQ=A", "dGhlIHNhbXBsZSBub25j*Q==" })
	{
		SCOPED_TRACE(szKey);
		EXPECT_FALSE(IsValidKey(szKey));
	}
}

TEST(WebSocketFrames, MaskedClientFramesOfEveryLengthForm)
{
	// The lengths sit at the edges of each form: 125 is the last 7-bit length, 126 the first
	// 16-bit, 65535 the last 16-bit and 65536 the first 64-bit.
	for (size_t length : { (size_t)0, (size_t)5, (size_t)125, (size_t)126, (size_t)65535, (size_t)65536 })
	{
		SCOPED_TRACE(length);
		std::string strPayload(length, '\0');
		// Bytes are i * 7 truncated to a byte, so the mask round trip is checked on varied data
		// rather than all zeros.
		for (size_t i = 0; i < length; i++)
			strPayload[i] = (char)(i * 7);
		std::string strFrame = ClientFrame(0x82, strPayload);
		tFrame frame;
		size_t consumed = 0;
		// "tail" follows the frame, so consumed must stop exactly at its end. The 1 << 20 limit
		// lets the 65536-byte payload through.
		ASSERT_EQ(READ_FRAME, Read(strFrame + "tail", frame, consumed, 1 << 20));
		EXPECT_EQ(strFrame.size(), consumed);
		EXPECT_TRUE(frame.m_bFinal);
		EXPECT_EQ(OPCODE_BINARY, frame.m_Opcode);
		EXPECT_EQ(strPayload, std::string(frame.m_Payload.begin(), frame.m_Payload.end()));
		// Every shorter prefix asks for more.
		for (size_t cut : { (size_t)0, (size_t)1, strFrame.size() / 2, strFrame.size() - 1 })
		{
			// Keeps only proper prefixes. For the empty payload the frame is six bytes (two
			// header, four key), so the cuts are 0, 1, 3 and 5.
			if (cut < strFrame.size())
			{
				EXPECT_EQ(READ_INCOMPLETE, Read(strFrame.substr(0, cut), frame, consumed, 1 << 20)) << cut;
			}
		}
	}
}

TEST(WebSocketFrames, FramesAClientMayNotSend)
{
	// The bytes are the opcode, the mask bit with 127, and eight length bytes whose first is 0x80.
	// No key or payload follows, so the refusal must come from the length alone.
	std::string strLong64(10, '\0');
	strLong64[0] = (char)0x82;
	strLong64[1] = (char)(0x80 | 127);
	strLong64[2] = (char)0x80; // the top bit of a 64-bit length
	// 0xC2 sets FIN and the first reserved bit. Opcodes 3 and 0xB are unassigned. 0x09 is a ping
	// without FIN. A 126-byte ping exceeds the 125 bytes a control frame may carry.
	struct
	{
		const char* m_szName;
		std::string m_strBytes;
		eRead m_eResult;
	} cases[] = {
		{ "unmasked binary", ClientFrame(0x82, "hello", false), READ_INVALID },
		{ "unmasked empty", ClientFrame(0x82, "", false), READ_INVALID },
		{ "unmasked close", ClientFrame(0x88, "", false), READ_INVALID },
		{ "reserved bit", ClientFrame(0xC2, "x"), READ_INVALID },
		{ "unknown data opcode", ClientFrame(0x83, "x"), READ_INVALID },
		{ "unknown control opcode", ClientFrame(0x8B, "x"), READ_INVALID },
		{ "fragmented ping", ClientFrame(0x09, "x"), READ_INVALID },
		{ "long ping", ClientFrame(0x89, std::string(126, 'p')), READ_INVALID },
		{ "64-bit length with its top bit", strLong64, READ_INVALID },
		// Known from the header alone: nothing more is waited for.
		{ "longer than allowed", ClientFrame(0x82, std::string(16385, 'a')).substr(0, 8), READ_TOO_BIG },
	};
	// The "longer than allowed" input is eight bytes: two header bytes, the 16-bit length 16385
	// and the four-byte key. With no payload present, READ_TOO_BIG must come before any payload
	// arrives.
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.m_szName);
		tFrame frame;
		size_t consumed = 0;
		EXPECT_EQ(c.m_eResult, Read(c.m_strBytes, frame, consumed));
	}
}

TEST(WebSocketFrames, ServerFramesAreFinalAndUnmasked)
{
	// Each case pairs a payload length with the exact header a server frame must start with. 0x82
	// is FIN with binary, and the second byte never has the mask bit.
	struct
	{
		size_t m_Length;
		std::string m_strHeader;
	} cases[] = {
		{ 0, std::string("\x82\x00", 2) },
		{ 3, std::string("\x82\x03", 2) },
		// Each length form up to its last length, and the next form from the
		// first length it must take.
		{ 125, std::string("\x82\x7D", 2) },
		{ 126, std::string("\x82\x7E\x00\x7E", 4) },
		{ 300, std::string("\x82\x7E\x01\x2C", 4) },
		{ 65535, std::string("\x82\x7E\xFF\xFF", 4) },
		{ 65536, std::string("\x82\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10) },
		{ 70000, std::string("\x82\x7F\x00\x00\x00\x00\x00\x01\x11\x70", 10) },
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.m_Length);
		std::string strPayload(c.m_Length, 'z');
		std::vector<uint8> out;
		AppendFrame(out, OPCODE_BINARY, strPayload.data(), strPayload.size());
		std::string strOut(out.begin(), out.end());
		EXPECT_EQ(c.m_strHeader, strOut.substr(0, c.m_strHeader.size()));
		// The payload follows the header as is, with no masking.
		EXPECT_EQ(strPayload, strOut.substr(c.m_strHeader.size()));
	}
	// A close payload is the status code in two big-endian bytes: 1001 is 0x03E9.
	EXPECT_EQ((std::vector<uint8>{ 0x03, 0xE9 }), ClosePayload(1001));
}

TEST(WebSocketFrames, FragmentsJoinIntoMessagesWithinTheLimit)
{
	// Builds frames directly, without the wire reader, so the assembler is tested alone.
	auto Frame = [](bool bFinal, uint8 opcode, const std::string& strPayload)
	{
		tFrame frame;
		frame.m_bFinal = bFinal;
		frame.m_Opcode = opcode;
		frame.m_Payload.assign(strPayload.begin(), strPayload.end());
		return frame;
	};
	// message and bComplete are shared by the blocks below; only the first block checks their
	// contents.
	std::vector<uint8> message;
	bool bComplete = false;
	{
		// 10 is the largest joined message, in bytes, that this assembler accepts.
		CMessageAssembler assembler(10);
		tFrame first = Frame(false, OPCODE_BINARY, "abc");
		tFrame second = Frame(false, OPCODE_CONTINUATION, "de");
		tFrame last = Frame(true, OPCODE_CONTINUATION, "f");
		ASSERT_EQ(READ_FRAME, assembler.Add(first, message, bComplete));
		EXPECT_FALSE(bComplete);
		ASSERT_EQ(READ_FRAME, assembler.Add(second, message, bComplete));
		EXPECT_FALSE(bComplete);
		ASSERT_EQ(READ_FRAME, assembler.Add(last, message, bComplete));
		ASSERT_TRUE(bComplete);
		// 3 + 2 + 1 = 6 bytes, within the limit of 10.
		EXPECT_EQ("abcdef", std::string(message.begin(), message.end()));
		// The next message starts afresh.
		tFrame whole = Frame(true, OPCODE_TEXT, "gh");
		ASSERT_EQ(READ_FRAME, assembler.Add(whole, message, bComplete));
		ASSERT_TRUE(bComplete);
		EXPECT_EQ("gh", std::string(message.begin(), message.end()));
	}
	{
		CMessageAssembler assembler(10);
		tFrame orphan = Frame(true, OPCODE_CONTINUATION, "x");
		// A continuation frame arrives with no message begun.
		EXPECT_EQ(READ_INVALID, assembler.Add(orphan, message, bComplete));
	}
	{
		CMessageAssembler assembler(10);
		tFrame first = Frame(false, OPCODE_BINARY, "x");
		tFrame interloper = Frame(true, OPCODE_BINARY, "y");
		ASSERT_EQ(READ_FRAME, assembler.Add(first, message, bComplete));
		// A new binary frame while a fragmented message is still open is refused, even though it
		// is final.
		EXPECT_EQ(READ_INVALID, assembler.Add(interloper, message, bComplete));
	}
	{
		// Small fragments cannot add up beyond the limit.
		CMessageAssembler assembler(10);
		tFrame first = Frame(false, OPCODE_BINARY, "123456");
		tFrame second = Frame(true, OPCODE_CONTINUATION, "78901");
		ASSERT_EQ(READ_FRAME, assembler.Add(first, message, bComplete));
		// Each fragment is under 10, but 6 + 5 = 11 exceeds it, so the limit applies to the joined
		// total.
		EXPECT_EQ(READ_TOO_BIG, assembler.Add(second, message, bComplete));
	}
}
