// Binary values, LEB128 strings, byte-order marks, text decoding and encoding.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "Engine/TavrinStream.h"
#include "Engine/TavrinString.h"

using namespace Tavrin3D;

namespace
{
	// Raw byte sequences: what writers are compared against and what readers are fed.
	typedef std::vector<uint8> Bytes;

	// Wraps a stream made with new in a Strong handle through Strong::Adopt, so each test holds
	// its streams through Strong handles.
	Strong<Stream> Adopt(Stream* p) { return Strong<Stream>::Adopt(p); }

	// A growable stream holding `data`, positioned at 0.
	Strong<Stream> StreamOf(const Bytes& data)
	{
		// CUnlimitedStream grows as it is written, so any amount of data fits.
		Strong<Stream> p = Adopt(new CUnlimitedStream());
		// An empty vector writes nothing and gives a stream of length 0, which the truncation and
		// byte-order-mark cases rely on.
		if (!data.empty())
			p->Write(data.data(), data.size());
		// Write leaves the position at the end, and the readers start at the current position (see
		// MarkIsLookedForAtTheCurrentPosition), so the stream is rewound before it is returned.
		p->Seek(0, SEEK_ORIGIN_BEGIN);
		return p;
	}

	Strong<Stream> StreamOf(const std::string& text)
	{
		return StreamOf(Bytes(text.begin(), text.end()));
	}

	// The static_cast is only valid for streams created as CUnlimitedStream, which holds for every
	// caller here. The result is the whole buffer from byte 0 to GetLength, whatever the current
	// position is.
	Bytes Contents(Stream* p)
	{
		CUnlimitedStream* pU = static_cast<CUnlimitedStream*>(p);
		return Bytes(pU->GetData(), pU->GetData() + pU->GetLength());
	}

	// Turns bytes into two uppercase hex digits plus a space each, so {0x0A, 0xFF} gives "0A FF ".
	// Comparing these strings shows readable bytes when an expectation fails.
	std::string Hex(const Bytes& b)
	{
		std::string s;
		// Two digits, a space and the terminating NUL need exactly 4 chars.
		char sz[4];
		for (uint8 c : b)
		{
			snprintf(sz, sizeof(sz), "%02X ", c);
			s += sz;
		}
		return s;
	}

	std::string Hex(const std::string& s) { return Hex(Bytes(s.begin(), s.end())); }

	// Everything a reader decodes, through Read in small pieces.
	std::string DecodeAll(const Bytes& data)
	{
		// A fresh stream each call, so the same bytes can be decoded again after another reader
		// has used its own stream.
		Strong<Stream> p = StreamOf(data);
		CTextReader reader(p);
		std::string text;
		// Seven units per Read splits multi-byte sequences across calls. For UTF8_SAMPLE (1 + 2 +
		// 3 + 4 bytes), the first Read ends after byte 7, the first byte of the four-byte emoji,
		// and the rest comes in the next call.
		TChar rg[7];
		size_t n;
		while ((n = reader.Read(rg, sizeof(rg))) > 0)
			text.append(rg, n);
		// The pieces from Read must add up to the reader's whole decoded length, so nothing is
		// dropped or repeated at piece boundaries.
		EXPECT_EQ(text.size(), reader.GetLength());
		return text;
	}

	// "é€😀" in UTF-8.
	const std::string UTF8_SAMPLE = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
	// U+FFFD, the Unicode replacement character, in UTF-8. The decoders emit it for units they
	// cannot map.
	const std::string UTF8_REPLACEMENT = "\xEF\xBF\xBD";
}

// ---------------------------------------------------------------- CBinaryWriter / CBinaryReader

TEST(BinaryWriter, FixedWidthValuesAreLittleEndian)
{
	Strong<Stream> p = Adopt(new CUnlimitedStream());
	CBinaryWriter w(p);
	EXPECT_TRUE(w.WriteUInt8(0x12));
	EXPECT_TRUE(w.WriteInt8(-2));
	EXPECT_TRUE(w.WriteBoolean(true));
	EXPECT_TRUE(w.WriteBoolean(false));
	EXPECT_TRUE(w.WriteUInt16(0x1234));
	EXPECT_TRUE(w.WriteInt16(-2));
	EXPECT_TRUE(w.WriteUInt32(0x12345678));
	EXPECT_TRUE(w.WriteInt32(-2));
	EXPECT_TRUE(w.WriteUInt64(0x0102030405060708ull));
	EXPECT_TRUE(w.WriteInt64(-2));
	EXPECT_TRUE(w.WriteSingle(1.0f));
	EXPECT_TRUE(w.WriteDouble(1.0));
	// Every value is little-endian. For example, -2 as int8 is 0xFE, 0x1234 is 34 12, and
	// true/false are 01/00. 1.0f is IEEE-754 0x3F800000, written 00 00 80 3F. 1.0 is
	// 0x3FF0000000000000, whose top bytes F0 3F come last.
	Bytes expected = {
		0x12, 0xFE, 0x01, 0x00,
		0x34, 0x12, 0xFE, 0xFF,
		0x78, 0x56, 0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF,
		0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
		0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
		0x00, 0x00, 0x80, 0x3F,
		0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F,
	};
	EXPECT_EQ(Hex(expected), Hex(Contents(p)));
}

TEST(BinaryWriter, VectorsAndArrays)
{
	Strong<Stream> p = Adopt(new CUnlimitedStream());
	CBinaryWriter w(p);
	// A 3D vector is written as three floats x, y, z with no padding: 12 bytes.
	EXPECT_TRUE(w.WriteVector3D(CVector3D(1.0f, 2.0f, -1.0f)));
	EXPECT_TRUE(w.WriteVector2D(CVector2D(0.5f, 0.0f)));
	const uint16 rgShorts[2] = {1, 0x0203};
	// The array overloads write each element in turn with the same little-endian layout as the
	// single-value calls: 1 gives 01 00 and 0x0203 gives 03 02.
	EXPECT_TRUE(w.WriteUInt16(rgShorts, 2));
	const uint8 rgBytes[2] = {9, 8};
	EXPECT_TRUE(w.WriteUInt8(rgBytes, 2));
	// Write copies raw bytes with no length prefix, unlike WriteString.
	EXPECT_TRUE(w.Write("xy", 2));
	// 2.0f is 0x40000000, -1.0f is 0xBF800000 and 0.5f is 0x3F000000, each stored low byte first.
	Bytes expected = {
		0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x80, 0xBF,
		0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00, 0x00,
		0x01, 0x00, 0x03, 0x02,
		0x09, 0x08, 'x', 'y',
	};
	EXPECT_EQ(Hex(expected), Hex(Contents(p)));
}

TEST(BinaryIO, LargeArraysRoundTrip)
{
	std::vector<uint32> values(1000);
	for (size_t i = 0; i < values.size(); i++)
		values[i] = (uint32)(i * 2654435761u);
	std::vector<CVector3D> vectors(100);
	for (size_t i = 0; i < vectors.size(); i++)
		vectors[i] = CVector3D((float)i, (float)i * 0.5f, -(float)i);
	std::vector<float> floats(333, 3.25f);
	std::vector<int32> ints(257, -7);

	Strong<Stream> p = Adopt(new CUnlimitedStream());
	CBinaryWriter w(p);
	EXPECT_TRUE(w.WriteUInt32(values.data(), values.size()));
	EXPECT_TRUE(w.WriteVector3D(vectors.data(), vectors.size()));
	EXPECT_TRUE(w.WriteSingle(floats.data(), floats.size()));
	EXPECT_TRUE(w.WriteInt32(ints.data(), ints.size()));
	// 1000 uint32 × 4 = 4000, 100 vectors × 12 = 1200, 333 floats × 4 = 1332, 257 int32 × 4 =
	// 1028. The writer adds nothing between arrays.
	EXPECT_EQ(4000u + 1200u + 1332u + 1028u, p->GetLength());

	// The reader starts at the current position, so the stream must be rewound to read back what
	// was written.
	p->Seek(0, SEEK_ORIGIN_BEGIN);
	CBinaryReader r(p);
	std::vector<uint32> values2(values.size());
	std::vector<CVector3D> vectors2(vectors.size());
	std::vector<float> floats2(floats.size());
	std::vector<int32> ints2(ints.size());
	EXPECT_TRUE(r.ReadUInt32(values2.data(), values2.size()));
	EXPECT_TRUE(r.ReadVector3D(vectors2.data(), vectors2.size()));
	EXPECT_TRUE(r.ReadSingle(floats2.data(), floats2.size()));
	EXPECT_TRUE(r.ReadInt32(ints2.data(), ints2.size()));
	EXPECT_EQ(values, values2);
	// CVector3D is compared with its own operator== rather than through EXPECT_EQ.
	EXPECT_TRUE(vectors == vectors2);
	EXPECT_EQ(floats, floats2);
	EXPECT_EQ(ints, ints2);
	uint8 b;
	// The arrays used up the stream exactly, so one more byte cannot be read.
	EXPECT_FALSE(r.ReadUInt8(&b));
}

TEST(BinaryReader, FixedWidthValues)
{
	// The third byte is 0x02, not 0x01. The boolean check below shows that any non-zero byte reads
	// as true.
	Strong<Stream> p = StreamOf(Bytes{
		0x12, 0xFE, 0x02, 0x00,
		0x34, 0x12, 0xFE, 0xFF,
		0x78, 0x56, 0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF,
		0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
		0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
		0x00, 0x00, 0x80, 0x3F,
		0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F,
		0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x80, 0xBF,
	});
	CBinaryReader r(p);
	// The final eight bytes of the data are a CVector2D of 0.5f and -1.0f.
	uint8 u8; int8 i8; bool rgb[2]; uint16 u16; int16 i16; uint32 u32; int32 i32; uint64 u64; int64 i64;
	float f; double d; CVector2D v;
	EXPECT_TRUE(r.ReadUInt8(&u8)); EXPECT_EQ(0x12, u8);
	EXPECT_TRUE(r.ReadInt8(&i8)); EXPECT_EQ(-2, i8);
	EXPECT_TRUE(r.ReadBoolean(rgb, 2)); EXPECT_TRUE(rgb[0]); EXPECT_FALSE(rgb[1]);
	EXPECT_TRUE(r.ReadUInt16(&u16)); EXPECT_EQ(0x1234, u16);
	EXPECT_TRUE(r.ReadInt16(&i16)); EXPECT_EQ(-2, i16);
	EXPECT_TRUE(r.ReadUInt32(&u32)); EXPECT_EQ(0x12345678u, u32);
	EXPECT_TRUE(r.ReadInt32(&i32)); EXPECT_EQ(-2, i32);
	EXPECT_TRUE(r.ReadUInt64(&u64)); EXPECT_EQ(0x0102030405060708ull, u64);
	EXPECT_TRUE(r.ReadInt64(&i64)); EXPECT_EQ(-2, i64);
	EXPECT_TRUE(r.ReadSingle(&f)); EXPECT_EQ(1.0f, f);
	EXPECT_TRUE(r.ReadDouble(&d)); EXPECT_EQ(1.0, d);
	EXPECT_TRUE(r.ReadVector2D(&v)); EXPECT_EQ(0.5f, v.x); EXPECT_EQ(-1.0f, v.y);
	// Every byte has been consumed, so a further read fails.
	EXPECT_FALSE(r.ReadUInt8(&u8));
}

TEST(BinaryReader, TruncatedValuesFail)
{
	// Each case holds one byte less than the width to read; the empty case gives no byte at all
	// for a uint8.
	struct Case { Bytes data; int width; };
	const Case rgCases[] = {
		{{}, 1}, {{0x01}, 2}, {{0x01, 0x02, 0x03}, 4}, {{1, 2, 3, 4, 5, 6, 7}, 8},
	};
	for (const Case& c : rgCases)
	{
		Strong<Stream> p = StreamOf(c.data);
		CBinaryReader r(p);
		uint8 rg[8];
		uint16 u16; uint32 u32; uint64 u64;
		switch (c.width)
		{
		case 1: EXPECT_FALSE(r.ReadUInt8(rg)); break;
		case 2: EXPECT_FALSE(r.ReadUInt16(&u16)); break;
		case 4: EXPECT_FALSE(r.ReadUInt32(&u32)); break;
		case 8: EXPECT_FALSE(r.ReadUInt64(&u64)); break;
		}
	}
	// An array that runs out halfway fails.
	Strong<Stream> p = StreamOf(Bytes(10, 1));
	CBinaryReader r(p);
	uint32 rg[3];
	EXPECT_FALSE(r.ReadUInt32(rg, 3));
	// Raw reads must be complete.
	p->Seek(0, SEEK_ORIGIN_BEGIN);
	uint8 raw[11];
	// Eleven bytes are asked of a ten-byte stream. The read fails even though ten bytes are there;
	// the exact ten then succeed after rewinding.
	EXPECT_FALSE(r.Read(raw, 11));
	p->Seek(0, SEEK_ORIGIN_BEGIN);
	EXPECT_TRUE(r.Read(raw, 10));
}

TEST(BinaryWriter, FullStreamFails)
{
	uint8 rgData[3] = {0, 0, 0};
	// A CMemoryStream over the 3-byte array cannot grow, so writes past byte 3 fail.
	Strong<Stream> p = Adopt(new CMemoryStream(rgData, 3, STREAM_ACCESS_READ | STREAM_ACCESS_WRITE));
	CBinaryWriter w(p);
	// A uint32 needs 4 bytes. The checks on rgData below show the failed write left the position
	// at 0: the uint16 0x0201 lands in bytes 0–1 (rgData[0] is 1), and the byte 3 lands in
	// rgData[2].
	EXPECT_FALSE(w.WriteUInt32(1));
	EXPECT_TRUE(w.WriteUInt16(0x0201));
	// Only one byte is left after the uint16.
	EXPECT_FALSE(w.WriteUInt16(1));
	EXPECT_TRUE(w.WriteUInt8(3));
	EXPECT_FALSE(w.WriteUInt8(4));
	// Even "a" needs two bytes (length 0x01 then 'a'), and the stream is full.
	EXPECT_FALSE(w.WriteString("a"));
	EXPECT_EQ(1, rgData[0]);
	EXPECT_EQ(3, rgData[2]);
	// Read-only streams accept nothing.
	Strong<Stream> pRO = Adopt(new CMemoryStream(rgData, 3, STREAM_ACCESS_READ));
	CBinaryWriter w2(pRO);
	EXPECT_FALSE(w2.WriteUInt8(1));
	// An empty string still writes one length byte, which a read-only stream refuses.
	EXPECT_FALSE(w2.WriteString(""));
}

TEST(BinaryIO, NullStreamFails)
{
	// With a null stream each call reports failure instead of touching memory.
	CBinaryWriter w(nullptr);
	EXPECT_FALSE(w.WriteUInt32(1));
	EXPECT_FALSE(w.WriteString("a"));
	CBinaryReader r(nullptr);
	uint32 v;
	EXPECT_FALSE(r.ReadUInt32(&v));
	EXPECT_FALSE(r.Read7BitEncodedInt(&v));
	// ReadString reports failure as a null pointer.
	EXPECT_EQ(nullptr, r.ReadString());
}

// ---------------------------------------------------------------- LEB128

TEST(LEB128, EncodingTable)
{
	// Each byte carries 7 bits, lowest group first, with bit 7 set when more bytes follow. For
	// example, 300 = 2 × 128 + 44: the first byte is 44 | 0x80 = 0xAC and the second is 2. A new
	// byte starts at 2^7, 2^14, 2^21 and 2^28, and the fifth byte only holds the top 4 bits, so
	// 0xFFFFFFFF ends in 0x0F.
	struct Case { uint32 value; Bytes bytes; };
	const Case rgCases[] = {
		{0, {0x00}},
		{1, {0x01}},
		{127, {0x7F}},
		{128, {0x80, 0x01}},
		{300, {0xAC, 0x02}},
		{16383, {0xFF, 0x7F}},
		{16384, {0x80, 0x80, 0x01}},
		{2097151, {0xFF, 0xFF, 0x7F}},
		{2097152, {0x80, 0x80, 0x80, 0x01}},
		{268435455, {0xFF, 0xFF, 0xFF, 0x7F}},
		{268435456, {0x80, 0x80, 0x80, 0x80, 0x01}},
		{0x7FFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0x07}},
		{0x80000000u, {0x80, 0x80, 0x80, 0x80, 0x08}},
		{0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
	};
	for (const Case& c : rgCases)
	{
		Strong<Stream> p = Adopt(new CUnlimitedStream());
		CBinaryWriter w(p);
		EXPECT_TRUE(w.Write7BitEncodedInt(c.value));
		EXPECT_EQ(Hex(c.bytes), Hex(Contents(p))) << c.value;
		// The size function must agree with the bytes actually written, since GetStringSize and
		// callers that lay out data use it.
		EXPECT_EQ(c.bytes.size(), CBinaryWriter::Get7BitEncodedIntSize(c.value)) << c.value;

		p->Seek(0, SEEK_ORIGIN_BEGIN);
		CBinaryReader r(p);
		// The sentinel shows the value is really overwritten by the read.
		uint32 back = 0xDEADBEEF;
		EXPECT_TRUE(r.Read7BitEncodedInt(&back)) << c.value;
		EXPECT_EQ(c.value, back);
		// The reader must consume exactly the encoded bytes, no more.
		EXPECT_EQ(c.bytes.size(), p->Tell());
	}
}

TEST(LEB128, DecodingFailures)
{
	// consumed is how far the stream position moved, whether the read succeeded or failed.
	struct Case { Bytes bytes; bool ok; uint32 value; size_t consumed; };
	const Case rgCases[] = {
		{{}, false, 0, 0},
		{{0x80}, false, 0, 1},
		{{0xFF, 0xFF}, false, 0, 2},
		{{0x80, 0x80, 0x80, 0x80}, false, 0, 4},
		// A fifth byte that still has bit 7 set: no sixth byte is read.
		{{0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, false, 0, 5},
		{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, false, 0, 5},
		// A fifth byte whose bits do not fit 32 bits.
		{{0xFF, 0xFF, 0xFF, 0xFF, 0x1F}, false, 0, 5},
		{{0x80, 0x80, 0x80, 0x80, 0x10}, false, 0, 5},
		// Redundant zero groups are still a value.
		{{0x80, 0x00}, true, 0, 2},
		{{0x81, 0x80, 0x80, 0x80, 0x00}, true, 1, 5},
		{{0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x55}, true, 0xFFFFFFFFu, 5},
	};
	// The fifth byte holds bits 28–31, so any of its bits above 0x0F is out of range: 0x1F and
	// 0x10 both set bit 4 and fail. On every failure the output keeps its old value.
	for (const Case& c : rgCases)
	{
		Strong<Stream> p = StreamOf(c.bytes);
		CBinaryReader r(p);
		uint32 value = 12345;
		EXPECT_EQ(c.ok, r.Read7BitEncodedInt(&value)) << Hex(c.bytes);
		// A failed read leaves the caller's value at the sentinel 12345.
		EXPECT_EQ(c.ok ? c.value : 12345u, value) << Hex(c.bytes);
		EXPECT_EQ(c.consumed, p->Tell()) << Hex(c.bytes);
	}
}

// ---------------------------------------------------------------- Strings

TEST(Strings, EmptyAndNullWriteOneZeroByte)
{
	// Three spellings of an empty string: "", a null pointer, and a non-empty pointer with an
	// explicit length of 0.
	for (int i = 0; i < 3; i++)
	{
		Strong<Stream> p = Adopt(new CUnlimitedStream());
		CBinaryWriter w(p);
		if (i == 0)
			EXPECT_TRUE(w.WriteString(""));
		else if (i == 1)
			EXPECT_TRUE(w.WriteString(nullptr));
		else
			EXPECT_TRUE(w.WriteString("ignored", 0));
		// Each is stored as the single length byte 0.
		EXPECT_EQ(Hex(Bytes{0x00}), Hex(Contents(p)));

		p->Seek(0, SEEK_ORIGIN_BEGIN);
		CBinaryReader r(p);
		size_t length = 99;
		// Even for length 0, ReadString returns an allocated, NUL-terminated buffer rather than
		// null. Null is kept for failure.
		TChar* pText = r.ReadString(&length);
		ASSERT_NE(nullptr, pText);
		EXPECT_EQ(0u, length);
		EXPECT_EQ('\0', pText[0]);
		// Buffers from ReadString are released with _TFree.
		_TFree(pText);
	}
}

TEST(Strings, ThreeHundredBytes)
{
	std::string text(300, 'q');
	// The distinct last character proves where the payload ends in the written bytes.
	text[299] = 'z';
	Strong<Stream> p = Adopt(new CUnlimitedStream());
	CBinaryWriter w(p);
	EXPECT_TRUE(w.WriteString(text.c_str()));
	// Length 300 takes two LEB128 bytes (0xAC 0x02, as in the table above), plus 300 bytes of
	// text: 302.
	EXPECT_EQ(302u, CBinaryWriter::GetStringSize(300));
	Bytes bytes = Contents(p);
	ASSERT_EQ(302u, bytes.size());
	EXPECT_EQ(0xAC, bytes[0]);
	EXPECT_EQ(0x02, bytes[1]);
	EXPECT_EQ('z', bytes[301]);

	p->Seek(0, SEEK_ORIGIN_BEGIN);
	CBinaryReader r(p);
	TString back;
	EXPECT_TRUE(r.ReadString(back));
	EXPECT_EQ(text, back);
	// The reader stops right after the text, with no terminator stored in the stream.
	EXPECT_EQ(302u, p->Tell());
}

TEST(Strings, EmbeddedZeroAndUTF8RoundTrip)
{
	// The embedded NUL shows that the TString overload writes by the string's length rather than
	// stopping at the first zero.
	std::string text("a\0b", 3);
	text += UTF8_SAMPLE;
	Strong<Stream> p = Adopt(new CUnlimitedStream());
	CBinaryWriter w(p);
	EXPECT_TRUE(w.WriteString(TString(text)));
	p->Seek(0, SEEK_ORIGIN_BEGIN);
	CBinaryReader r(p);
	size_t length = 0;
	TChar* pText = r.ReadString(&length);
	ASSERT_NE(nullptr, pText);
	EXPECT_EQ(text, std::string(pText, length));
	// The returned buffer has a NUL after the length bytes, even though the text itself contains
	// one.
	EXPECT_EQ('\0', pText[length]);
	_TFree(pText);
}

TEST(Strings, HostileLengthsFailBeforeAllocating)
{
	struct Case { Bytes bytes; const char* what; };
	// Each stream either declares more text than follows it or has a length that cannot be
	// decoded.
	const Case rgCases[] = {
		{{0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 'a', 'b'}, "length 0xFFFFFFFF (-1 if signed)"},
		{{0xFF, 0xFF, 0xFF, 0xFF, 0x07, 'a', 'b'}, "length 0x7FFFFFFF"},
		{{0xFF, 0xFF, 0xFF, 0xFF, 0x1F}, "over-long LEB128"},
		{{0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, "six length bytes"},
		{{0x80}, "truncated length"},
		{{}, "nothing at all"},
		{{0x05, 'a', 'b', 'c', 'd'}, "one byte short"},
		{{0x02}, "no bytes after the length"},
	};
	for (const Case& c : rgCases)
	{
		Strong<Stream> p = StreamOf(c.bytes);
		CBinaryReader r(p);
		size_t length = 77;
		EXPECT_EQ(nullptr, r.ReadString(&length)) << c.what;
		// On failure the length output is left as it was.
		EXPECT_EQ(77u, length) << c.what;
		// Rewound so the TString overload sees the same bytes again.
		p->Seek(0, SEEK_ORIGIN_BEGIN);
		TString text = "unchanged";
		EXPECT_FALSE(r.ReadString(text)) << c.what;
		// The TString overload leaves its target untouched on failure.
		EXPECT_EQ("unchanged", text) << c.what;
	}
}

TEST(Strings, LengthIsCheckedAgainstTheRestOfTheStream)
{
	// Exactly what is left: fine.
	Strong<Stream> p = StreamOf(Bytes{0x00, 0x00, 0x03, 'a', 'b', 'c'});
	// From position 2 exactly four bytes remain: the length 0x03 and "abc".
	p->Seek(2, SEEK_ORIGIN_BEGIN);
	CBinaryReader r(p);
	TString text;
	EXPECT_TRUE(r.ReadString(text));
	EXPECT_EQ("abc", text);

	// From a stream sought past its end (memory streams allow that): nothing is left.
	uint8 rgData[2] = {0x01, 'x'};
	Strong<Stream> pMem = Adopt(new CMemoryStream(rgData, 2, STREAM_ACCESS_READ));
	CBinaryReader r2(pMem);
	// Five is beyond the two-byte array. The length byte cannot even be read from there, so
	// ReadString fails.
	pMem->Seek(5, SEEK_ORIGIN_BEGIN);
	EXPECT_FALSE(r2.ReadString(text));
}

TEST(Strings, WindowThatClaimsMoreThanItsParentHolds)
{
	// The window says 1000 bytes; the parent has the length prefix and 3 bytes.
	Strong<Stream> pParent = StreamOf(Bytes{0xE8, 0x07, 'a', 'b', 'c'});
	// The prefix 0xE8 0x07 decodes as 0x68 + 7 × 128 = 104 + 896 = 1000. The window's own length
	// of 1000000 would allow it, but the parent only has 3 bytes after the prefix, so the read
	// must fail.
	Strong<Stream> pWindow = Adopt(new CStreamRangeStream(pParent, 0, 1000000));
	CBinaryReader r(pWindow);
	EXPECT_EQ(nullptr, r.ReadString());
	// A huge claimed length within a huge claimed window: fails on the short read.
	Strong<Stream> pParent2 = StreamOf(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 'a'});
	// A window of 2^40 bytes with a declared text length of 0xFFFFFFFF, while only one byte
	// follows.
	Strong<Stream> pWindow2 = Adopt(new CStreamRangeStream(pParent2, 0, (size_t)1 << 40));
	CBinaryReader r2(pWindow2);
	EXPECT_EQ(nullptr, r2.ReadString());
}

TEST(Strings, OverStandardStream)
{
	// A real temporary file, so the string reads go through file I/O rather than a memory buffer.
	FILE* pFile = tmpfile();
	ASSERT_NE(nullptr, pFile);
	Strong<Stream> p = Adopt(new CStandardStream(pFile));
	CBinaryWriter w(p);
	EXPECT_TRUE(w.WriteString("file text"));
	// This byte follows the nine bytes of "file text" and is later read as a string length.
	EXPECT_TRUE(w.WriteUInt8(0x09));
	p->Seek(0, SEEK_ORIGIN_BEGIN);
	CBinaryReader r(p);
	TString text;
	EXPECT_TRUE(r.ReadString(text));
	EXPECT_EQ("file text", text);
	// A length larger than the file's rest fails.
	EXPECT_FALSE(r.ReadString(text));
}

// ---------------------------------------------------------------- Byte-order marks

TEST(TextReader, ByteOrderMarks)
{
	// after is the stream position once DetermineEncoding has looked for a mark; text is what
	// DecodeAll yields from the same bytes.
	struct Case { Bytes data; eEncoding encoding; bool bigEndian; size_t after; std::string text; };
	const Case rgCases[] = {
		{{}, ENCODING_UTF8, false, 0, ""},
		{{0x61, 0x62}, ENCODING_UTF8, false, 0, "ab"},
		{{0xEF, 0xBB, 0xBF}, ENCODING_UTF8, false, 3, ""},
		{{0xEF, 0xBB, 0xBF, 0x61}, ENCODING_UTF8, false, 3, "a"},
		{{0xEF, 0xBB}, ENCODING_UTF8, false, 0, "\xEF\xBB"},
		{{0xFF, 0xFE}, ENCODING_UTF16, false, 2, ""},
		{{0xFF, 0xFE, 0x41, 0x00, 0x42, 0x00}, ENCODING_UTF16, false, 2, "AB"},
		{{0xFE, 0xFF, 0x00, 0x41, 0x00, 0x42}, ENCODING_UTF16, true, 2, "AB"},
		{{0xFF, 0xFE, 0x00, 0x00}, ENCODING_UTF32, false, 4, ""},
		{{0xFF, 0xFE, 0x00, 0x00, 0x41, 0x00, 0x00, 0x00}, ENCODING_UTF32, false, 4, "A"},
		{{0x00, 0x00, 0xFE, 0xFF}, ENCODING_UTF32, true, 4, ""},
		{{0x00, 0x00, 0xFE, 0xFF, 0x00, 0x00, 0x00, 0x41}, ENCODING_UTF32, true, 4, "A"},
		// Only three bytes: not the UTF-32 mark but UTF-16 with an odd byte left.
		{{0xFF, 0xFE, 0x00}, ENCODING_UTF16, false, 2, UTF8_REPLACEMENT},
		{{0x00, 0x00, 0xFE}, ENCODING_UTF8, false, 0, std::string("\0\0\xFE", 3)},
		{{0xFE}, ENCODING_UTF8, false, 0, "\xFE"},
	};
	// FF FE starts both the UTF-16 LE and the UTF-32 LE marks, so a fourth byte 00 is needed to
	// choose UTF-32. Incomplete or absent marks fall back to UTF-8 and keep their bytes as text.
	for (const Case& c : rgCases)
	{
		Strong<Stream> p = StreamOf(c.data);
		CTextReader reader(p);
		// DetermineEncoding only consumes the mark; IsLoaded shows it does not load the text.
		EXPECT_TRUE(reader.DetermineEncoding());
		EXPECT_EQ(c.encoding, reader.GetEncoding()) << Hex(c.data);
		EXPECT_EQ(c.bigEndian, reader.IsBigEndian()) << Hex(c.data);
		EXPECT_EQ(c.after, p->Tell()) << Hex(c.data);
		EXPECT_FALSE(reader.IsLoaded());
		EXPECT_EQ(Hex(c.text), Hex(DecodeAll(c.data))) << Hex(c.data);
	}
}

TEST(TextReader, MarkIsLookedForAtTheCurrentPosition)
{
	// The mark FE FF sits at offset 2, after "xy", and is found because the reader starts where
	// the stream already is.
	Strong<Stream> p = StreamOf(Bytes{'x', 'y', 0xFE, 0xFF, 0x00, 0x41});
	p->Seek(2, SEEK_ORIGIN_BEGIN);
	CTextReader reader(p);
	TChar rg[8] = {0};
	// 00 41 in big-endian UTF-16 is one character, 'A'.
	EXPECT_EQ(1u, reader.Read(rg, sizeof(rg)));
	EXPECT_STREQ("A", rg);
	EXPECT_EQ(ENCODING_UTF16, reader.GetEncoding());
	EXPECT_TRUE(reader.IsBigEndian());
	// The text reader took the rest of the stream.
	EXPECT_EQ(p->GetLength(), p->Tell());

	// Without a mark, the text from position 1 is "yz", and GetLength counts only those 2 bytes.
	Strong<Stream> p2 = StreamOf(std::string("xyz"));
	p2->Seek(1, SEEK_ORIGIN_BEGIN);
	CTextReader reader2(p2);
	EXPECT_EQ(2u, reader2.GetLength());
	EXPECT_STREQ("yz", reader2.GetText());
}

// ---------------------------------------------------------------- Decoding

TEST(TextReader, DecodesNonASCII)
{
	struct Case { Bytes data; const char* what; };
	// Every encoding carries the four characters of UTF8_SAMPLE. In UTF-16, U+1F600 is the pair
	// D83D DE00: 0x1F600 − 0x10000 = 0xF600, 0xD800 + (0xF600 >> 10) = 0xD83D, and 0xDC00 +
	// (0xF600 & 0x3FF) = 0xDE00.
	const Case rgCases[] = {
		{{0xEF, 0xBB, 0xBF, 'A', 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}, "UTF-8 with mark"},
		{{'A', 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}, "UTF-8 without mark"},
		{{0xFF, 0xFE, 'A', 0x00, 0xE9, 0x00, 0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE}, "UTF-16 LE"},
		{{0xFE, 0xFF, 0x00, 'A', 0x00, 0xE9, 0x20, 0xAC, 0xD8, 0x3D, 0xDE, 0x00}, "UTF-16 BE"},
		{{0xFF, 0xFE, 0x00, 0x00, 'A', 0, 0, 0, 0xE9, 0, 0, 0, 0xAC, 0x20, 0, 0, 0x00, 0xF6, 0x01, 0x00}, "UTF-32 LE"},
		{{0x00, 0x00, 0xFE, 0xFF, 0, 0, 0, 'A', 0, 0, 0, 0xE9, 0, 0, 0x20, 0xAC, 0x00, 0x01, 0xF6, 0x00}, "UTF-32 BE"},
	};
	for (const Case& c : rgCases)
		EXPECT_EQ(Hex(UTF8_SAMPLE), Hex(DecodeAll(c.data))) << c.what;
}

TEST(TextReader, MalformedUnitsBecomeReplacementCharacters)
{
	const std::string R = UTF8_REPLACEMENT;
	struct Case { Bytes data; std::string text; const char* what; };
	// An unpaired surrogate, an odd trailing byte, a partial UTF-32 unit and a UTF-32 value above
	// 0x10FFFF or in the surrogate range each give one U+FFFD. A high surrogate followed by
	// another high is unpaired, and the second high then pairs with the low to give U+10000 (F0 90
	// 80 80). 0x10FFFF itself decodes to F4 8F BF BF.
	const Case rgCases[] = {
		{{0xFF, 0xFE, 0x00, 0xD8}, R, "UTF-16 LE lone high surrogate at the end"},
		{{0xFF, 0xFE, 0x00, 0xDC, 'A', 0x00}, R + "A", "UTF-16 LE lone low surrogate"},
		{{0xFF, 0xFE, 0x00, 0xD8, 'A', 0x00}, R + "A", "UTF-16 LE high surrogate before a letter"},
		{{0xFF, 0xFE, 0x00, 0xD8, 0x00, 0xD8, 0x00, 0xDC}, R + "\xF0\x90\x80\x80", "UTF-16 LE two highs then a low"},
		{{0xFF, 0xFE, 0x00, 0xDC, 0x00, 0xD8}, R + R, "UTF-16 LE low then high"},
		{{0xFF, 0xFE, 'A', 0x00, 'B'}, "A" + R, "UTF-16 LE trailing odd byte"},
		{{0xFE, 0xFF, 0xDC, 0x00}, R, "UTF-16 BE lone low surrogate"},
		{{0xFE, 0xFF, 0x00}, R, "UTF-16 BE single byte"},
		{{0xFF, 0xFE, 0x00, 0x00, 0x00, 0x00, 0x11, 0x00}, R, "UTF-32 LE 0x110000"},
		{{0xFF, 0xFE, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}, R, "UTF-32 LE 0xFFFFFFFF"},
		{{0xFF, 0xFE, 0x00, 0x00, 0x00, 0xD8, 0x00, 0x00}, R, "UTF-32 LE surrogate value"},
		{{0x00, 0x00, 0xFE, 0xFF, 0x00, 0x10, 0xFF, 0xFF, 0x00, 0x00}, "\xF4\x8F\xBF\xBF" + R, "UTF-32 BE max then partial"},
		{{0x00, 0x00, 0xFE, 0xFF, 0x00, 0x00, 0x00}, R, "UTF-32 BE three bytes"},
		{{0x00, 0x00, 0xFE, 0xFF, 0x80, 0x00, 0x00, 0x41}, R, "UTF-32 BE top bit set"},
	};
	for (const Case& c : rgCases)
		EXPECT_EQ(Hex(c.text), Hex(DecodeAll(c.data))) << c.what;
}

TEST(TextReader, UTF8PassesThroughUnvalidated)
{
	// UTF-8 input is copied byte for byte, including invalid bytes, an encoded surrogate and a
	// NUL.
	Bytes data = {0xC3, 0x28, 0xFF, 0x80, 0xED, 0xA0, 0x80, 0x00, 'a'};
	EXPECT_EQ(Hex(data), Hex(DecodeAll(data)));
}

TEST(TextReader, LargeUTF16TextOverStandardStream)
{
	FILE* pFile = tmpfile();
	ASSERT_NE(nullptr, pFile);
	Strong<Stream> p = Adopt(new CStandardStream(pFile));
	std::string expected;
	Bytes data = {0xFF, 0xFE};
	for (int i = 0; i < 50000; i++)
	{
		// Units run from 0x20 to at most 0x20 + 0xCFFF = 0xD01F, below the surrogate range at
		// 0xD800, so each unit is one whole character.
		uint16 unit = (uint16)(0x20 + (i * 7) % 0xD000);
		data.push_back((uint8)unit);
		data.push_back((uint8)(unit >> 8));
		// The expected text is built with the same UTF-8 encoder, one code point per unit.
		StringManager::AppendUTF8(expected, unit);
	}
	p->Write(data.data(), data.size());
	p->Seek(0, SEEK_ORIGIN_BEGIN);
	CTextReader reader(p);
	ASSERT_EQ(expected.size(), reader.GetLength());
	EXPECT_EQ(0, memcmp(expected.data(), reader.GetText(), expected.size()));
	// The loaded text is NUL-terminated after its decoded length.
	EXPECT_EQ('\0', reader.GetText()[expected.size()]);
}

TEST(TextReader, WindowThatClaimsMoreThanItsParentHolds)
{
	Strong<Stream> pParent = StreamOf(std::string("short"));
	// The window claims 2^40 bytes but the reader gets only the parent's five, and GetLength
	// reports what was actually read.
	Strong<Stream> pWindow = Adopt(new CStreamRangeStream(pParent, 0, (size_t)1 << 40));
	CTextReader reader(pWindow);
	EXPECT_EQ(5u, reader.GetLength());
	EXPECT_STREQ("short", reader.GetText());
}

TEST(TextReader, HoldsItsStream)
{
	// A raw pointer is used here so the reference count can be watched directly.
	Stream* p = new CUnlimitedStream();
	p->Write("abc", 3);
	p->Seek(0, SEEK_ORIGIN_BEGIN);
	CTextReader* pReader = new CTextReader(p);
	// The reader takes its own reference on the stream, on top of the one from new.
	EXPECT_EQ(2, p->GetRefCount());
	// After the test drops its reference, the reader's keeps the stream alive for the Read below.
	p->Release();
	TChar rg[4] = {0};
	EXPECT_EQ(3u, pReader->Read(rg, 3));
	EXPECT_STREQ("abc", rg);
	delete pReader;
}

TEST(TextReader, NullStreamFailsSoftly)
{
	// DetermineEncoding still answers true with a null stream. Every call that needs data then
	// fails or returns empty.
	CTextReader reader(nullptr);
	TChar rg[8];
	size_t length = 0;
	char32_t cp = 0;
	EXPECT_TRUE(reader.DetermineEncoding());
	EXPECT_FALSE(reader.Load());
	EXPECT_EQ(0u, reader.Read(rg, 8));
	EXPECT_FALSE(reader.ReadLine(rg, 8, &length));
	EXPECT_FALSE(reader.ReadCharacter(cp));
	EXPECT_EQ(0u, reader.GetLength());
	EXPECT_EQ(nullptr, reader.GetText());
}

TEST(TextReader, EmptyStreamLoadsEmptyText)
{
	Strong<Stream> p = Adopt(new CUnlimitedStream());
	CTextReader reader(p);
	// An empty stream loads as an empty string, not a null pointer, which is how it differs from a
	// null stream.
	EXPECT_TRUE(reader.Load());
	ASSERT_NE(nullptr, reader.GetText());
	EXPECT_STREQ("", reader.GetText());
	TChar rg[4];
	EXPECT_EQ(0u, reader.Read(rg, 4));
}

// ---------------------------------------------------------------- ReadCharacter

TEST(TextReader, ReadCharacter)
{
	// The bytes are 'a', é, €, the emoji, a stray continuation byte 0x80, then 'z'.
	Strong<Stream> p = StreamOf(std::string("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x80z"));
	CTextReader reader(p);
	char32_t cp = 0;
	EXPECT_TRUE(reader.ReadCharacter(cp)); EXPECT_EQ(U'a', cp);
	EXPECT_TRUE(reader.ReadCharacter(cp)); EXPECT_EQ(0xE9u, (uint32)cp);
	EXPECT_TRUE(reader.ReadCharacter(cp)); EXPECT_EQ(0x20ACu, (uint32)cp);
	EXPECT_TRUE(reader.ReadCharacter(cp)); EXPECT_EQ(0x1F600u, (uint32)cp);
	// A stray continuation byte is consumed and leaves the code point as it was.
	EXPECT_TRUE(reader.ReadCharacter(cp)); EXPECT_EQ(0x1F600u, (uint32)cp);
	EXPECT_TRUE(reader.ReadCharacter(cp)); EXPECT_EQ(U'z', cp);
	// At the end ReadCharacter returns false and keeps the last code point.
	EXPECT_FALSE(reader.ReadCharacter(cp));
	EXPECT_EQ(U'z', cp);
}

TEST(TextReader, ReadCharacterMalformedSequences)
{
	struct Case { std::string text; const char* what; };
	// Each UTF-8 sequence is cut short or broken. ReadCharacter fails outright on them rather than
	// yielding U+FFFD, and the output stays at 0x1234.
	const Case rgCases[] = {
		{"\xE2\x82", "truncated at the end"},
		{"\xF0\x9F\x98", "four-byte lead, three bytes"},
		{"\xC3", "lead byte alone"},
		{"\xE2\x41\x41", "non-continuation byte"},
	};
	for (const Case& c : rgCases)
	{
		Strong<Stream> p = StreamOf(c.text);
		CTextReader reader(p);
		char32_t cp = 0x1234;
		EXPECT_FALSE(reader.ReadCharacter(cp)) << c.what;
		EXPECT_EQ(0x1234u, (uint32)cp) << c.what;
	}
	// Bytes F8 to FF are not leads: each is consumed alone.
	Strong<Stream> p = StreamOf(std::string("\xF8\xFF" "b"));
	CTextReader reader(p);
	char32_t cp = 0;
	EXPECT_TRUE(reader.ReadCharacter(cp));
	EXPECT_TRUE(reader.ReadCharacter(cp));
	// Both bytes were consumed with success, yet the code point stays at its starting 0, as with
	// the stray continuation byte above.
	EXPECT_EQ(0u, (uint32)cp);
	EXPECT_TRUE(reader.ReadCharacter(cp));
	EXPECT_EQ(U'b', cp);
}

TEST(TextReader, ReadCharacterFromUTF16)
{
	// A valid surrogate pair followed by a lone low surrogate DC00.
	Strong<Stream> p = StreamOf(Bytes{0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE, 0x00, 0xDC});
	CTextReader reader(p);
	char32_t cp = 0;
	EXPECT_TRUE(reader.ReadCharacter(cp));
	EXPECT_EQ(0x1F600u, (uint32)cp);
	EXPECT_TRUE(reader.ReadCharacter(cp));
	// For UTF-16, an unpaired surrogate gives U+FFFD with success, unlike the UTF-8 failures
	// above.
	EXPECT_EQ(0xFFFDu, (uint32)cp);
	EXPECT_FALSE(reader.ReadCharacter(cp));
}

// ---------------------------------------------------------------- ReadLine

namespace
{
	// Every line ReadLine gives with a buffer of `size` bytes, until it returns false.
	std::vector<std::string> Lines(const Bytes& data, size_t size)
	{
		Strong<Stream> p = StreamOf(data);
		CTextReader reader(p);
		std::vector<std::string> lines;
		// Eight '#' guard bytes follow the size the reader is told about, so any write past the
		// limit shows up.
		std::vector<TChar> buffer(size + 8, '#');
		// The sentinel length shows that each successful call sets it.
		size_t length = 12345;
		while (reader.ReadLine(buffer.data(), size, &length))
		{
			// There is always room for the terminator, so the length is strictly less than the
			// buffer size.
			EXPECT_LT(length, size);
			EXPECT_EQ('\0', buffer[length]);
			lines.push_back(std::string(buffer.data(), length));
			// The cap stops the loop if ReadLine kept returning true without reaching the end.
			if (lines.size() > 10000)
				break;
		}
		// Nothing was written past the caller's buffer.
		for (size_t i = size; i < buffer.size(); i++)
			EXPECT_EQ('#', buffer[i]);
		return lines;
	}

	std::vector<std::string> Lines(const std::string& text, size_t size)
	{
		return Lines(Bytes(text.begin(), text.end()), size);
	}

	typedef std::vector<std::string> L;
}

TEST(TextReader, ReadLineBasics)
{
	// The UTF-8 mark is skipped, CR LF ends a line, and a last line without a newline is kept. A
	// final newline does not add an empty line after it, so "\n\n" gives two lines and "" none.
	EXPECT_EQ((L{"a", "b"}), Lines(Bytes{0xEF, 0xBB, 0xBF, 0x61, 0x0D, 0x0A, 0x62}, 1024));
	EXPECT_EQ((L{"", "x"}), Lines(std::string("\nx"), 1024));
	EXPECT_EQ((L{"", ""}), Lines(std::string("\n\n"), 1024));
	EXPECT_EQ((L{"a", "", "b"}), Lines(std::string("a\r\n\r\nb\n"), 1024));
	EXPECT_EQ((L{}), Lines(std::string(""), 1024));
	// A lone CR not before LF stays; a CR at the very end stays.
	EXPECT_EQ((L{"a\rb", "c\r"}), Lines(std::string("a\rb\nc\r"), 1024));
	// A CR at the start of a line before its LF is cut.
	EXPECT_EQ((L{"", "z"}), Lines(std::string("\r\nz"), 1024));
	// UTF-16 text is read in lines of its UTF-8 form.
	EXPECT_EQ((L{"\xC3\xA9", "B"}), Lines(Bytes{0xFF, 0xFE, 0xE9, 0x00, 0x0D, 0x00, 0x0A, 0x00, 'B', 0x00}, 1024));
}

TEST(TextReader, ReadLineLengthIsReported)
{
	// The reported length excludes the CR LF and the terminator.
	Strong<Stream> p = StreamOf(std::string("abc\r\nde"));
	CTextReader reader(p);
	TChar rg[16];
	size_t length = 0;
	EXPECT_TRUE(reader.ReadLine(rg, sizeof(rg), &length));
	EXPECT_EQ(3u, length);
	EXPECT_STREQ("abc", rg);
	EXPECT_TRUE(reader.ReadLine(rg, sizeof(rg), &length));
	EXPECT_EQ(2u, length);
	EXPECT_STREQ("de", rg);
	// After the last line, ReadLine returns false.
	EXPECT_FALSE(reader.ReadLine(rg, sizeof(rg), &length));
	// A null length pointer is allowed.
	Strong<Stream> p2 = StreamOf(std::string("x\n"));
	CTextReader reader2(p2);
	// Passing nullptr for the length pointer still lets the line be read.
	EXPECT_TRUE(reader2.ReadLine(rg, sizeof(rg), nullptr));
	EXPECT_STREQ("x", rg);
}

TEST(TextReader, ReadLineKeepsALastLineOfAnyLength)
{
	// Unterminated last lines whose length is a multiple of the 64-byte piece.
	for (size_t n : {1u, 63u, 64u, 65u, 127u, 128u, 129u, 192u, 640u})
	{
		std::string line(n, 'k');
		// The unterminated last line is kept at every length, including the piece-size boundaries
		// 63, 64, 65, 127, 128, 129.
		EXPECT_EQ((L{line}), Lines(line, 1024)) << n;
		EXPECT_EQ((L{"first", line}), Lines("first\n" + line, 1024)) << n;
		// A final LF or CR LF gives no extra empty line at any of these lengths.
		EXPECT_EQ((L{line}), Lines(line + "\n", 1024)) << n;
		EXPECT_EQ((L{line}), Lines(line + "\r\n", 1024)) << n;
	}
}

TEST(TextReader, ReadLineCarriageReturnAcrossPieces)
{
	// The CR is the 64th byte (end of the first piece), the LF the first of the next.
	std::string line(63, 'c');
	// The CR must still be cut even though it arrives in one piece and its LF in the next.
	EXPECT_EQ((L{line, "next"}), Lines(line + "\r\nnext", 1024));
}

TEST(TextReader, ReadLineAtTheBufferLimit)
{
	// A buffer of 10 bytes holds lines of up to 9 bytes.
	std::string nine(9, 'n');
	EXPECT_EQ((L{nine}), Lines(nine, 10));
	EXPECT_EQ((L{nine, "x"}), Lines(nine + "\nx", 10));
	// The CR LF is not stored, so nine characters plus the terminator fit in ten bytes.
	EXPECT_EQ((L{nine, "x"}), Lines(nine + "\r\nx", 10));
	// Eight characters, a CR and an LF: the CR takes no room in the buffer either.
	EXPECT_EQ((L{"12345678"}), Lines(std::string("12345678\r\n"), 10));
	EXPECT_EQ((L{"ab", nine}), Lines("ab\n" + nine, 10));
	// Ten bytes do not fit: the call fails.
	EXPECT_EQ((L{}), Lines(nine + "t", 10));
	// Lines stops at the first false, so "b" after the ten-character line is never reached.
	EXPECT_EQ((L{"a"}), Lines("a\n" + nine + "t\nb", 10));
	// Limits that are multiples of the piece size.
	std::string big(128, 'b');
	// 128 characters plus the terminator need 129 bytes, which fits exactly; at 128 there is no
	// room for the terminator.
	EXPECT_EQ((L{big}), Lines(big, 129));
	EXPECT_EQ((L{big, "z"}), Lines(big + "\nz", 129));
	EXPECT_EQ((L{}), Lines(big + "z", 129));
	EXPECT_EQ((L{}), Lines(big, 128));
	// A buffer of one byte holds only empty lines.
	EXPECT_EQ((L{"", ""}), Lines(std::string("\n\n"), 1));
	EXPECT_EQ((L{}), Lines(std::string("a"), 1));
}

TEST(TextReader, ReadLineThatDoesNotFitConsumesNothing)
{
	Strong<Stream> p = StreamOf(std::string("0123456789abcdef\nshort\n"));
	CTextReader reader(p);
	TChar rgSmall[8];
	TChar rgBig[64];
	size_t length = 0;
	// The 16-character line does not fit in eight bytes. The next call reads the same line in
	// full, which shows the failed call consumed nothing.
	EXPECT_FALSE(reader.ReadLine(rgSmall, sizeof(rgSmall), &length));
	EXPECT_TRUE(reader.ReadLine(rgBig, sizeof(rgBig), &length));
	EXPECT_STREQ("0123456789abcdef", rgBig);
	EXPECT_TRUE(reader.ReadLine(rgSmall, sizeof(rgSmall), &length));
	EXPECT_STREQ("short", rgSmall);
	EXPECT_FALSE(reader.ReadLine(rgSmall, sizeof(rgSmall), &length));
}

TEST(TextReader, ReadLineBadArguments)
{
	Strong<Stream> p = StreamOf(std::string("abc\n"));
	CTextReader reader(p);
	TChar rg[4];
	size_t length = 0;
	// A null buffer or a zero size is refused. Nothing is consumed, so the following call still
	// reads "abc", whose 3 characters and terminator fill all four bytes.
	EXPECT_FALSE(reader.ReadLine(nullptr, 4, &length));
	EXPECT_FALSE(reader.ReadLine(rg, 0, &length));
	EXPECT_TRUE(reader.ReadLine(rg, 4, &length));
	EXPECT_STREQ("abc", rg);
}

TEST(TextReader, ReadLineManyLinesMatchAReferenceSplit)
{
	std::string text;
	std::vector<std::string> expected;
	unsigned seed = 12345;
	for (int i = 0; i < 500; i++)
	{
		// A fixed linear congruential sequence makes the data the same on every run. Line lengths
		// are 0 to 199, and bit 8 picks CR LF or LF.
		seed = seed * 1103515245u + 12345u;
		size_t n = (seed >> 16) % 200;
		std::string line;
		for (size_t j = 0; j < n; j++)
			line += (char)('a' + (j + i) % 26);
		expected.push_back(line);
		text += line;
		text += (seed & 0x100) ? "\r\n" : "\n";
	}
	// A 256-byte buffer holds the longest line, 199 characters, plus its terminator.
	EXPECT_EQ(expected, Lines(text, 256));
}

TEST(TextReader, ReadAfterReadLineGoesOn)
{
	Strong<Stream> p = StreamOf(std::string("ab\ncd"));
	CTextReader reader(p);
	TChar rg[8] = {0};
	size_t length;
	EXPECT_TRUE(reader.ReadLine(rg, sizeof(rg), &length));
	memset(rg, 0, sizeof(rg));
	// Read continues right after the LF that ReadLine consumed, giving "cd".
	EXPECT_EQ(2u, reader.Read(rg, 8));
	EXPECT_STREQ("cd", rg);
}

// ---------------------------------------------------------------- CTextWriter

TEST(TextWriter, UTF8MarkOnlyAtPositionZero)
{
	Strong<Stream> p = Adopt(new CUnlimitedStream());
	CTextWriter w(p);
	// The default writer is UTF-8 and writes the mark first because the stream is at position 0.
	EXPECT_TRUE(w.Write("x", 1));
	EXPECT_EQ(Hex(Bytes{0xEF, 0xBB, 0xBF, 0x78}), Hex(Contents(p)));
	// The second write adds no mark because the position is no longer 0.
	EXPECT_TRUE(w.Write("yz", 2));
	EXPECT_EQ(Hex(Bytes{0xEF, 0xBB, 0xBF, 0x78, 0x79, 0x7A}), Hex(Contents(p)));
	// A null text writes nothing (but the mark at position 0).
	Strong<Stream> p2 = Adopt(new CUnlimitedStream());
	CTextWriter w2(p2);
	EXPECT_TRUE(w2.Write(nullptr, 5));
	EXPECT_EQ(Hex(Bytes{0xEF, 0xBB, 0xBF}), Hex(Contents(p2)));
	// UTF-8 text is written as it is, malformed or not.
	Strong<Stream> p3 = Adopt(new CUnlimitedStream());
	CTextWriter w3(p3);
	EXPECT_TRUE(w3.Write("\xFF\x80", 2));
	EXPECT_EQ(Hex(Bytes{0xEF, 0xBB, 0xBF, 0xFF, 0x80}), Hex(Contents(p3)));
}

TEST(TextWriter, Print)
{
	Strong<Stream> p = Adopt(new CUnlimitedStream());
	CTextWriter w(p);
	// Print formats its arguments in printf style before writing.
	EXPECT_TRUE(w.Print("%s=%d\r\n", "n", 42));
	EXPECT_EQ(Hex(std::string("\xEF\xBB\xBFn=42\r\n")), Hex(Contents(p)));
	// Longer output than the 4096-byte buffer is cut there.
	Strong<Stream> p2 = Adopt(new CUnlimitedStream());
	CTextWriter w2(p2);
	std::string big(5000, 'w');
	EXPECT_TRUE(w2.Print("%s", big.c_str()));
	// 3 mark bytes plus 4095 characters: the 4096-byte buffer keeps one byte for the terminator.
	EXPECT_EQ(3u + 4095u, p2->GetLength());
}

TEST(TextWriter, OtherEncodings)
{
	struct Case { eEncoding encoding; bool bigEndian; Bytes bytes; };
	const Case rgCases[] = {
		{ENCODING_UTF8, false, {0xEF, 0xBB, 0xBF, 'A', 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}},
		{ENCODING_UTF16, false, {0xFF, 0xFE, 'A', 0x00, 0xE9, 0x00, 0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE}},
		{ENCODING_UTF16, true, {0xFE, 0xFF, 0x00, 'A', 0x00, 0xE9, 0x20, 0xAC, 0xD8, 0x3D, 0xDE, 0x00}},
		{ENCODING_UTF32, false, {0xFF, 0xFE, 0x00, 0x00, 'A', 0, 0, 0, 0xE9, 0, 0, 0, 0xAC, 0x20, 0, 0, 0x00, 0xF6, 0x01, 0x00}},
		{ENCODING_UTF32, true, {0x00, 0x00, 0xFE, 0xFF, 0, 0, 0, 'A', 0, 0, 0, 0xE9, 0, 0, 0x20, 0xAC, 0x00, 0x01, 0xF6, 0x00}},
	};
	for (const Case& c : rgCases)
	{
		Strong<Stream> p = Adopt(new CUnlimitedStream());
		// The encoding and byte order chosen here also decide which mark is written at position 0.
		CTextWriter w(p, c.encoding, c.bigEndian);
		EXPECT_TRUE(w.Write(UTF8_SAMPLE.data(), UTF8_SAMPLE.size()));
		EXPECT_EQ(Hex(c.bytes), Hex(Contents(p))) << c.encoding << " " << c.bigEndian;
		// And the reader takes it back.
		EXPECT_EQ(Hex(UTF8_SAMPLE), Hex(DecodeAll(c.bytes)));
	}
}

TEST(TextWriter, RoundTripOfLongTextInEveryEncoding)
{
	std::string text;
	// About 5300 code points spread from 1 to 0x2FFFF cover one- to four-byte UTF-8 forms. Those
	// above 0xFFFF need surrogate pairs in UTF-16.
	for (char32_t cp = 1; cp < 0x30000; cp += 37)
		StringManager::AppendUTF8(text, cp);
	text += "\r\nend";
	const eEncoding rgEncodings[] = {ENCODING_UTF8, ENCODING_UTF16, ENCODING_UTF32};
	for (eEncoding encoding : rgEncodings)
		for (bool bigEndian : {false, true})
		{
			Strong<Stream> p = Adopt(new CUnlimitedStream());
			CTextWriter w(p, encoding, bigEndian);
			EXPECT_TRUE(w.Write(text.data(), text.size()));
			p->Seek(0, SEEK_ORIGIN_BEGIN);
			CTextReader reader(p);
			ASSERT_EQ(text.size(), reader.GetLength()) << encoding << " " << bigEndian;
			EXPECT_EQ(0, memcmp(text.data(), reader.GetText(), text.size())) << encoding << " " << bigEndian;
			EXPECT_EQ(encoding, reader.GetEncoding());
			// The reader reports UTF-8 as little-endian whichever order was asked of the writer.
			EXPECT_EQ(encoding == ENCODING_UTF8 ? false : bigEndian, reader.IsBigEndian());
		}
}

TEST(TextWriter, MalformedUTF8BecomesReplacementCharacters)
{
	struct Case { std::string text; Bytes bytes; const char* what; };
	// In these cases, each byte of a bad sequence becomes its own U+FFFD, written FD FF in UTF-16
	// LE. The overlong NUL gives two, the encoded surrogate three, the value above 0x10FFFF four,
	// and the cut sequence before 'A' two followed by 'A'.
	const Case rgCases[] = {
		{"\xFF", {0xFD, 0xFF}, "invalid byte"},
		{"\x80", {0xFD, 0xFF}, "stray continuation"},
		{"\xC3", {0xFD, 0xFF}, "truncated"},
		{"\xC0\x80", {0xFD, 0xFF, 0xFD, 0xFF}, "overlong NUL"},
		{"\xED\xA0\x80", {0xFD, 0xFF, 0xFD, 0xFF, 0xFD, 0xFF}, "encoded surrogate"},
		{"\xF4\x90\x80\x80", {0xFD, 0xFF, 0xFD, 0xFF, 0xFD, 0xFF, 0xFD, 0xFF}, "above 0x10FFFF"},
		{"\xE2\x82" "A", {0xFD, 0xFF, 0xFD, 0xFF, 'A', 0x00}, "truncated before a letter"},
	};
	for (const Case& c : rgCases)
	{
		Strong<Stream> p = Adopt(new CUnlimitedStream());
		p->Write("..", 2); // not at position 0: no mark
		CTextWriter w(p, ENCODING_UTF16, false);
		EXPECT_TRUE(w.Write(c.text.data(), c.text.size())) << c.what;
		Bytes bytes = Contents(p);
		EXPECT_EQ(Hex(c.bytes), Hex(Bytes(bytes.begin() + 2, bytes.end()))) << c.what;
	}
}

TEST(TextWriter, WriteCharacterAndMark)
{
	Strong<Stream> p = Adopt(new CUnlimitedStream());
	CTextWriter w(p, ENCODING_UTF16, true);
	// The mark FE FF is written first, at position 0. U+1F600 becomes D83D DE00 in big-endian
	// order, and the surrogate 0xD800 and the value 0x110000 each become FF FD.
	EXPECT_TRUE(w.WriteCharacter(0x1F600));
	EXPECT_TRUE(w.WriteCharacter(U'a'));
	EXPECT_TRUE(w.WriteCharacter(0xD800));
	EXPECT_TRUE(w.WriteCharacter(0x110000));
	EXPECT_EQ(Hex(Bytes{0xFE, 0xFF, 0xD8, 0x3D, 0xDE, 0x00, 0x00, 'a', 0xFF, 0xFD, 0xFF, 0xFD}), Hex(Contents(p)));

	Strong<Stream> p2 = Adopt(new CUnlimitedStream());
	CTextWriter w2(p2, ENCODING_UTF32, false);
	// WriteBOM writes the mark of the writer's encoding; for UTF-32 LE that is FF FE 00 00.
	EXPECT_TRUE(w2.WriteBOM());
	EXPECT_EQ(Hex(Bytes{0xFF, 0xFE, 0x00, 0x00}), Hex(Contents(p2)));

	Strong<Stream> p3 = Adopt(new CUnlimitedStream());
	CTextWriter w3(p3);
	// The UTF-8 mark comes first, then é as C3 A9.
	EXPECT_TRUE(w3.WriteCharacter(0xE9));
	EXPECT_EQ(Hex(Bytes{0xEF, 0xBB, 0xBF, 0xC3, 0xA9}), Hex(Contents(p3)));
}

TEST(TextWriter, FailingStreams)
{
	uint8 rgData[4] = {0};
	Strong<Stream> pRO = Adopt(new CMemoryStream(rgData, 4, STREAM_ACCESS_READ));
	CTextWriter w(pRO);
	// The UTF-8 writer answers true whatever the stream did; the mark is not checked.
	EXPECT_TRUE(w.Write("abc", 3));
	// WriteBOM and WriteCharacter do report the refused write.
	EXPECT_FALSE(w.WriteBOM());
	EXPECT_FALSE(w.WriteCharacter(U'a'));
	CTextWriter w16(pRO, ENCODING_UTF16, false);
	// The UTF-16 writer's Write also returns true here, and the array shows nothing was written.
	EXPECT_TRUE(w16.Write("abc", 3));
	EXPECT_EQ(0, rgData[0]);

	// Every call on a null stream returns false, Print included.
	CTextWriter wNull(nullptr);
	EXPECT_FALSE(wNull.Write("a", 1));
	EXPECT_FALSE(wNull.WriteBOM());
	EXPECT_FALSE(wNull.WriteCharacter(U'a'));
	EXPECT_FALSE(wNull.Print("%d", 1));
}
