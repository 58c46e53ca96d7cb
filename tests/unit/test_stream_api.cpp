// The Stream and TextReader script classes, driven from Lua through the files
// of a resource: fixed-width values, strings, bytes, lines, closing and the
// limits of every read.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "ScriptAPITest.h"

using namespace Tavrin3D;
using ScriptAPITest::CScriptAPITest;

namespace
{
	// Each test starts its own "streams" resource, and Put and Got reach the files in that
	// resource's folder on the host, so Lua's openFile and createFile see the same bytes.
	class StreamAPITest : public CScriptAPITest
	{
	protected:
		void SetUp() override
		{
			// The base setup runs first because StartResource needs the script manager it
			// prepares.
			CScriptAPITest::SetUp();
			m_pResource = StartResource("streams");
			// A resource that fails to start ends the test here and prints the log, rather than
			// running the cases against a null resource.
			ASSERT_NE(nullptr, m_pResource) << Logged();
		}

		// The file's bytes inside the resource's folder.
		void Put(const std::string& strName, const std::string& data) { Write("resources/streams/" + strName, data); }
		// Reads the file back from the host side, so the test checks what the writes left on disk
		// rather than what Lua saw.
		std::string Got(const std::string& strName) { return ReadHost("resources/streams/" + strName); }

		CResource* m_pResource = nullptr;
	};
}

TEST_F(StreamAPITest, FixedWidthReadsAreLittleEndianWithTheirSignedness)
{
	Put("ones.bin", std::string(8, '\xFF'));
	// Little-endian example: readUInt16 takes 01 02 as 0x0201 = 513, and readInt32 takes 01..04 as
	// 0x04030201 = 67305985.
	Put("mixed.bin", std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
	const struct { const char* m_szRead; const char* m_szFile; const char* m_szExpected; } rgCases[] = {
		{ "readInt8", "ones.bin", "-1" },
		{ "readUInt8", "ones.bin", "255" },
		{ "readInt16", "ones.bin", "-1" },
		{ "readUInt16", "ones.bin", "65535" },
		{ "readInt32", "ones.bin", "-1" },
		{ "readUInt32", "ones.bin", "-1" },
		{ "readInt64", "ones.bin", "-1" },
		{ "readUInt64", "ones.bin", "-1" },
		{ "readUInt16", "mixed.bin", "513" },
		{ "readInt32", "mixed.bin", "67305985" },
		{ "readInt64", "mixed.bin", "578437695752307201" },
	};
	for (const auto& c : rgCases)
	{
		SCOPED_TRACE(c.m_szRead);
		// Each case opens a fresh stream, so every read starts at position 0.
		EXPECT_EQ(c.m_szExpected, Record1(m_pResource, std::string("local s = openFile('") + c.m_szFile + "') record(s:" +
			c.m_szRead + "()) s:close()"));
	}

	// A float of 1.5 is 0x3FC00000 and a double of -2.5 is 0xC004000000000000, each stored low
	// byte first. After both reads, position and length are both 4 + 8 = 12.
	Put("real.bin", std::string("\x00\x00\xC0\x3F", 4) + std::string("\x00\x00\x00\x00\x00\x00\x04\xC0", 8));
	EXPECT_EQ((std::vector<std::string>{ "1.5", "-2.5", "12 12" }), Recorded(m_pResource,
		"local s = openFile('real.bin') record(s:readFloat()) record(s:readDouble()) record(s.position, s.length) s:close()"));

	// Fewer bytes than the width fail the read.
	Put("short.bin", "\x01");
	EXPECT_EQ("unable to read", Record1(m_pResource, "local s = openFile('short.bin') record(try(s.readInt16, s)) s:close()"));
}

TEST_F(StreamAPITest, FixedWidthWritesStoreTheirWidth)
{
	// Out-of-range values keep only their low bytes. 70000 is 0x11170 and is stored as 70 11.
	// 0x12345 is stored as 45 23. -1 written as UInt8 gives FF, and 3.9 is truncated to 3.
	ASSERT_TRUE(Run(m_pResource,
		"local s = createFile('out.bin') "
		"s:writeInt16(70000) s:writeUInt8(-1) s:writeInt8(3.9) s:writeUInt16(0x12345) "
		"s:writeInt32(-2) s:writeUInt32(0xFFFFFFFF) s:writeInt64(1) s:writeFloat(1.5) s:writeDouble(-2.5) "
		"s:writeString('abc') s:writeBytes('xy') s:writeString('') s:close()"));
	// writeString puts a length byte before the text (03 abc, and 00 for the empty string), while
	// writeBytes writes only the raw bytes. The total is 2+1+1+2+4+4+8+4+8+4+2+1 = 41 bytes.
	EXPECT_EQ(std::string("\x70\x11" "\xFF" "\x03" "\x45\x23" "\xFE\xFF\xFF\xFF" "\xFF\xFF\xFF\xFF"
		"\x01\x00\x00\x00\x00\x00\x00\x00" "\x00\x00\xC0\x3F" "\x00\x00\x00\x00\x00\x00\x04\xC0"
		"\x03" "abc" "xy" "\x00", 41), Got("out.bin"));

	// The argument is checked before the stream.
	EXPECT_EQ((std::vector<std::string>{ "Expected integer for argument 1", "Expected number for argument 1",
		"Expected bytes for argument 1", "Expected string for argument 1" }),
		Recorded(m_pResource, "local s = createFile('x.bin') s:close() "
			"record(try(s.writeInt32, s, 'x')) record(try(s.writeDouble, s, {})) record(try(s.writeBytes, s, 5)) "
			"record(try(s.writeString, s, nil))"));
}

// The string length is read seven bits per byte, with the high bit meaning another byte follows.
// So 81 01 is 1 + 1*128 = 129. A sixth length byte, a length of 0x08 << 28 = 2^31, and a large
// length with no body behind it are all refused.
TEST_F(StreamAPITest, StringsAndBytesAreBoundedByWhatTheStreamHolds)
{
	const struct { const char* m_szName; std::string m_Data; const char* m_szExpected; } rgCases[] = {
		{ "empty length", std::string("\x00", 1), "ok:" },
		{ "three letters", "\x03" "abc", "ok:abc" },
		{ "two-byte length", "\x81\x01" + std::string(129, 'z'), "ok:129" },
		{ "six length bytes", "\x80\x80\x80\x80\x80\x01", "unable to read string" },
		{ "length 2^31", std::string("\x80\x80\x80\x80\x08", 5), "unable to read string" },
		{ "huge length, no body", "\xFF\xFF\xFF\xFF\x07", "unable to read string" },
		{ "body cut short", "\x05" "ab", "unable to read string" },
		{ "no length", "", "unable to read string" },
	};
	for (const auto& c : rgCases)
	{
		SCOPED_TRACE(c.m_szName);
		Put("s.bin", c.m_Data);
		// Strings longer than 8 bytes are recorded by their length. An error keeps only its
		// message, because gsub strips the leading "chunk:line: " part.
		EXPECT_EQ(c.m_szExpected, Record1(m_pResource,
			"local s = openFile('s.bin') local ok, v = pcall(s.readString, s) s:close() "
			"if ok then record('ok:' .. (#v > 8 and tostring(#v) or v)) else record((tostring(v):gsub('^.-:%d+: ', ''))) end"));
	}

	// readBytes: exact counts give the bytes, a short read consumes what was
	// there and fails, and no count allocates beyond the stream.
	Put("b.bin", "\x01\x02\x03\x04\x05\x06");
	// The 8-byte read fails with only 4 bytes left, yet it still moves the position to 6. Counts
	// of 2^40 and -1 fail too.
	EXPECT_EQ((std::vector<std::string>{ "0102", "", "unable to read", "6 6", "unable to read", "unable to read" }),
		Recorded(m_pResource, "local s = openFile('b.bin') record(hex(s:readBytes(2))) record(hex(s:readBytes(0))) "
			"record(try(s.readBytes, s, 8)) record(s.position, s.length) "
			"record(try(s.readBytes, s, 1 << 40)) record(try(s.readBytes, s, -1)) s:close()"));
}

TEST_F(StreamAPITest, ClosedStreamsFailWithTheirOwnWords)
{
	Put("c.txt", "abc");
	// Closing a second time says "already closed". Every other use of a closed stream, the length
	// and position properties included, says "stream closed". A TextReader built on a closed
	// stream uses its own capitalised wording.
	EXPECT_EQ((std::vector<std::string>{ "ok", "stream already closed", "stream already closed", "stream closed",
		"stream closed", "stream closed", "stream closed", "stream closed", "stream already closed", "Stream closed" }),
		Recorded(m_pResource, "local s = openFile('c.txt') record(try(s.close, s)) "
			"record(try(function() return s.length end)) record(try(function() return s.position end)) "
			"record(try(s.readInt8, s)) record(try(s.writeInt8, s, 1)) record(try(s.readString, s)) "
			"record(try(s.readBytes, s, 1)) record(try(s.readLine, s)) record(try(s.close, s)) "
			"record(try(TextReader, s))"));
	// Calling a Stream method with a resource as its self fails the 'this' check before any read
	// happens.
	EXPECT_EQ("Stream expected for 'this'", Record1(m_pResource, "record(try(openFile('c.txt').readInt8, thisResource))"));
}

TEST_F(StreamAPITest, StreamReadLineHandsTheRestToATextReader)
{
	Put("lines.txt", "one\r\ntwo\n\nthree");
	// The first readLine drops the \r\n. The position then jumps to the full 15 bytes, because the
	// rest of the file has been taken into a text reader. After "three", a further readLine gives
	// nil.
	EXPECT_EQ((std::vector<std::string>{ "one", "15 15", "two", "", "three", "nil" }), Recorded(m_pResource,
		"local s = openFile('lines.txt') record(s:readLine()) record(s.position, s.length) "
		"record(s:readLine()) record(s:readLine()) record(s:readLine()) record(s:readLine()) s:close()"));

	// A line that does not fit the 1024-byte buffer gives null, not a piece of it.
	Put("long.txt", std::string(1024, 'x') + "\nshort\n");
	EXPECT_EQ((std::vector<std::string>{ "nil" }), Recorded(m_pResource,
		"local s = openFile('long.txt') record(s:readLine()) s:close()"));
	// 1023 characters plus the newline still fit, and the next line is read normally.
	Put("fits.txt", std::string(1023, 'x') + "\nshort\n");
	EXPECT_EQ((std::vector<std::string>{ "1023", "short" }), Recorded(m_pResource,
		"local s = openFile('fits.txt') record(#s:readLine()) record(s:readLine()) s:close()"));
}

TEST_F(StreamAPITest, TextReaderDecodesLinesCharactersAndTheWholeText)
{
	Put("utf8.txt", "first\nzweite \xC3\xA9\xE2\x82\xAC\n");
	// loadText returns the whole text even after two lines have been read. A readLine after it
	// gives nil.
	EXPECT_EQ((std::vector<std::string>{ "first", "zweite \xC3\xA9\xE2\x82\xAC", "first\nzweite \xC3\xA9\xE2\x82\xAC\n", "nil" }),
		Recorded(m_pResource, "local r = TextReader(openFile('utf8.txt')) record(r:readLine()) record(r:readLine()) "
			"record(r:loadText()) record(r:readLine())"));

	// Code points after a UTF-16 byte-order mark; loadText starts from the top
	// whatever was read before.
	Put("utf16.txt", std::string("\xFF\xFE" "A\x00" "\xE9\x00" "\xAC\x20" "\x3D\xD8\x00\xDE", 12));
	// FF FE marks UTF-16 little-endian. AC 20 is 0x20AC = 8364. The pair D83D DE00 combines to
	// 0x10000 + 0x3D*0x400 + 0x200 = 128512. A fifth character read gives nil, and loadText
	// returns all four characters as UTF-8.
	EXPECT_EQ((std::vector<std::string>{ "65", "233", "8364", "128512", "nil", "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" }),
		Recorded(m_pResource, "local r = TextReader(openFile('utf16.txt')) for i = 1, 5 do record(r:readCharacter()) end "
			"record(r:loadText())"));

	Put("empty.txt", "");
	// An empty file gives an empty string from loadText, and nil from both line and character
	// reads.
	EXPECT_EQ((std::vector<std::string>{ "", "nil", "nil" }), Recorded(m_pResource,
		"local r = TextReader(openFile('empty.txt')) record(r:loadText()) record(r:readLine()) record(r:readCharacter())"));
}

TEST_F(StreamAPITest, TextReaderClosesQuietlyAndRefusesNonStreams)
{
	Put("t.txt", "text");
	// Closing a TextReader twice succeeds both times. After that, every read reports the reader
	// closed. Numbers and resources are both refused as the argument.
	EXPECT_EQ((std::vector<std::string>{ "ok", "ok", "TextReader is closed", "TextReader is closed",
		"TextReader is closed", "Expected Stream for argument 1", "Expected Stream for argument 1" }),
		Recorded(m_pResource, "local r = TextReader(openFile('t.txt')) record(try(r.close, r)) record(try(r.close, r)) "
			"record(try(r.readLine, r)) record(try(r.loadText, r)) record(try(r.readCharacter, r)) "
			"record(try(TextReader, 5)) record(try(TextReader, thisResource))"));

	// The reader holds its own reference: closing the script stream leaves it reading.
	EXPECT_EQ("text", Record1(m_pResource, "local s = openFile('t.txt') local r = TextReader(s) s:close() record(r:loadText())"));
}

// The log line appears only when a stream that was still open is collected.
TEST_F(StreamAPITest, StreamsDroppedOpenAreReportedWhenCollected)
{
	Put("g.txt", "abc");
	const std::string strLine = "Script stream closed via garbage collection!";
	ASSERT_TRUE(Run(m_pResource, "local s = openFile('g.txt') s:close() s = nil"));
	// Collection is forced here so the dropped stream is finalised before the log is searched.
	m_pManager->CollectGarbage();
	EXPECT_EQ(std::string::npos, Logged().find(strLine));

	// This time the stream is dropped while still open, so collecting it must write the line.
	ASSERT_TRUE(Run(m_pResource, "local s = openFile('g.txt') s:readLine() s = nil"));
	m_pManager->CollectGarbage();
	EXPECT_NE(std::string::npos, Logged().find(strLine));
}
