// The stream kinds, seek origins, window bounds and data sources.
#include <gtest/gtest.h>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>
#include "Engine/TavrinStream.h"

using namespace Tavrin3D;

namespace
{
	// A counted owner of a memory buffer that records its destruction.
	struct CBufferOwner : public CRefCounted
	{
		// Fills the buffer with each byte's index cut to a uint8, so byte i holds i for the first
		// 256 bytes; later checks such as rg[15] == 15 rely on this.
		CBufferOwner(size_t size, int* piDestroyed) : m_Data(size), m_piDestroyed(piDestroyed)
		{
			for (size_t i = 0; i < size; i++)
				m_Data[i] = (uint8)i;
		}
		// The counter is optional here: a null pointer skips the count, unlike in CCountedStream.
		~CBufferOwner() override { if (m_piDestroyed) (*m_piDestroyed)++; }
		std::vector<uint8> m_Data;
		// Points at a counter owned by the test; the test reads it to see whether the last
		// reference was dropped.
		int* m_piDestroyed;
	};

	// A stream that counts destructions (for the window's parent reference).
	struct CCountedStream : public CUnlimitedStream
	{
		explicit CCountedStream(int* piDestroyed) : m_piDestroyed(piDestroyed) {}
		// Dereferences the counter without a check, so the pointer given to the constructor must
		// not be null.
		~CCountedStream() override { (*m_piDestroyed)++; }
		int* m_piDestroyed;
	};

	// Packet derives from CUnlimitedStream and reaches its members.
	struct CDerivedStream : public CUnlimitedStream
	{
		// True while the data still lives in the inline array; once a growth moves it to the heap,
		// the pointers differ.
		bool IsInline() const { return m_pBuffer == m_Inline; }
		size_t Capacity() const { return m_Capacity; }
	};

	// Wraps the reference that new already gave the stream, so the Strong pointer's release is the
	// only one needed.
	Strong<Stream> Adopt(Stream* p) { return Strong<Stream>::Adopt(p); }

	// Returns n bytes counting up from first and wrapping at 256; for example Bytes(3, 4) is {4,
	// 5, 6}, which ReadRest results are compared against.
	std::vector<uint8> Bytes(size_t n, uint8 first = 0)
	{
		std::vector<uint8> v(n);
		for (size_t i = 0; i < n; i++)
			v[i] = (uint8)(first + i);
		return v;
	}
}

// ---------------------------------------------------------------- ResolveSeek

TEST(ResolveSeek, OriginsAndBounds)
{
	// Origins 0, 1 and 2 act as begin, current and end, as the rows show; result is only checked
	// when ok is true.
	struct Case { size_t current, length; long offset; int origin; bool ok; size_t result; };
	// Traced with current 5 and length 10: -3 from current gives 2, 4 from end gives 14 (past the
	// end is allowed), -11 from end would be -1 and fails. LONG_MAX from begin succeeds, but
	// LONG_MAX from current or end fails even though 5 + LONG_MAX fits in size_t, so resolved
	// positions above LONG_MAX are refused. Origins 3 and -1 are unknown and fail.
	const Case rgCases[] = {
		{5, 10, 3, 0, true, 3},
		{5, 10, 3, 1, true, 8},
		{5, 10, -3, 1, true, 2},
		{5, 10, -5, 1, true, 0},
		{5, 10, -6, 1, false, 0},
		{5, 10, 0, 2, true, 10},
		{5, 10, 4, 2, true, 14},
		{5, 10, -10, 2, true, 0},
		{5, 10, -11, 2, false, 0},
		{5, 10, -1, 0, false, 0},
		{5, 10, LONG_MIN, 0, false, 0},
		{5, 10, LONG_MIN, 2, false, 0},
		{5, 10, LONG_MAX, 0, true, (size_t)LONG_MAX},
		{5, 10, LONG_MAX, 1, false, 0},
		{5, 10, LONG_MAX, 2, false, 0},
		{5, 10, 0, 3, false, 0},
		{5, 10, 0, -1, false, 0},
	};
	for (const Case& c : rgCases)
	{
		// A sentinel value that shows ResolveSeek leaves result untouched when it returns false.
		size_t result = 12345;
		EXPECT_EQ(c.ok, ResolveSeek(c.current, c.length, c.offset, c.origin, result))
			<< "offset " << c.offset << " origin " << c.origin;
		EXPECT_EQ(c.ok ? c.result : 12345u, result) << "offset " << c.offset << " origin " << c.origin;
	}
}

// ---------------------------------------------------------------- CMemoryStream

TEST(MemoryStream, ReadOnlyRefusesWrites)
{
	std::vector<uint8> data = Bytes(8);
	Strong<Stream> p = Adopt(new CMemoryStream(data.data(), data.size(), STREAM_ACCESS_READ));
	uint8 b = 0xAA;
	// The refused write must also leave the position at 0 and the caller's buffer unchanged.
	EXPECT_EQ(0u, p->Write(&b, 1));
	EXPECT_EQ(0u, p->Tell());
	EXPECT_EQ(0, data[0]);
	uint8 rg[3];
	EXPECT_EQ(3u, p->Read(rg, 3));
	EXPECT_EQ(1, rg[1]);
	EXPECT_EQ(3u, p->Tell());
}

TEST(MemoryStream, WriteOnlyRefusesReads)
{
	std::vector<uint8> data = Bytes(4);
	Strong<Stream> p = Adopt(new CMemoryStream(data.data(), data.size(), STREAM_ACCESS_WRITE));
	uint8 rg[4];
	// Reading without read access returns nothing and does not move the position.
	EXPECT_EQ(0u, p->Read(rg, 4));
	EXPECT_EQ(0u, p->Tell());
}

TEST(MemoryStream, WriteNeverGrowsNorWritesPart)
{
	std::vector<uint8> data(4, 0);
	Strong<Stream> p = Adopt(new CMemoryStream(data.data(), data.size(), STREAM_ACCESS_READ | STREAM_ACCESS_WRITE));
	std::vector<uint8> src = Bytes(5, 1);
	// Five bytes do not fit in four, and the whole write is refused rather than cut to four bytes;
	// both the buffer and the position stay as they were.
	EXPECT_EQ(0u, p->Write(src.data(), 5));
	EXPECT_EQ(std::vector<uint8>(4, 0), data);
	EXPECT_EQ(0u, p->Tell());
	// src holds {1, 2, 3, 4, 5}, so after four bytes data[2] is 3 and the length stays at the
	// fixed 4.
	EXPECT_EQ(4u, p->Write(src.data(), 4));
	EXPECT_EQ(4u, p->Tell());
	EXPECT_EQ(4u, p->GetLength());
	EXPECT_EQ(3, data[2]);
	// At the end, even one byte is refused.
	EXPECT_EQ(0u, p->Write(src.data(), 1));
	// Past the end too (the position was sought beyond the length).
	EXPECT_TRUE(p->Seek(100, SEEK_ORIGIN_BEGIN));
	// The seek to 100 succeeds although the length is 4, so the write, not the seek, has to
	// refuse.
	EXPECT_EQ(0u, p->Write(src.data(), 1));
}

TEST(MemoryStream, ReadIsClampedAndZeroPastTheEnd)
{
	std::vector<uint8> data = Bytes(10);
	Strong<Stream> p = Adopt(new CMemoryStream(data.data(), data.size(), STREAM_ACCESS_READ));
	uint8 rg[32];
	EXPECT_TRUE(p->Seek(7, SEEK_ORIGIN_BEGIN));
	// From position 7 of 10 only bytes 7, 8 and 9 remain, so a 32-byte request returns 3.
	EXPECT_EQ(3u, p->Read(rg, 32));
	EXPECT_EQ(7, rg[0]);
	EXPECT_EQ(0u, p->Read(rg, 32));
	// Positions are not checked against the length; reads there give nothing.
	EXPECT_TRUE(p->Seek(5, SEEK_ORIGIN_END));
	// Five past the end of a 10-byte stream is 15; the memory stream does not clamp it.
	EXPECT_EQ(15u, p->Tell());
	EXPECT_EQ(0u, p->Read(rg, 1));
	EXPECT_EQ(15u, p->Tell());
}

TEST(MemoryStream, SeekOrigins)
{
	std::vector<uint8> data = Bytes(10);
	Strong<Stream> p = Adopt(new CMemoryStream(data.data(), data.size(), STREAM_ACCESS_READ));
	EXPECT_TRUE(p->Seek(4, SEEK_ORIGIN_BEGIN));
	EXPECT_EQ(4u, p->Tell());
	EXPECT_TRUE(p->Seek(2, SEEK_ORIGIN_CURRENT));
	EXPECT_EQ(6u, p->Tell());
	EXPECT_TRUE(p->Seek(-1, SEEK_ORIGIN_CURRENT));
	EXPECT_EQ(5u, p->Tell());
	EXPECT_TRUE(p->Seek(-3, SEEK_ORIGIN_END));
	EXPECT_EQ(7u, p->Tell());
	uint8 b;
	EXPECT_EQ(1u, p->Read(&b, 1));
	EXPECT_EQ(7, b);
	// The unknown origin fails and keeps the position at 8, where the one-byte read left it.
	EXPECT_FALSE(p->Seek(0, 3));
	EXPECT_EQ(8u, p->Tell());
}

TEST(MemoryStream, SeekBeforeStartIsRefusedAndChangesNothing)
{
	std::vector<uint8> data(16, 0);
	Strong<Stream> p = Adopt(new CMemoryStream(data.data(), data.size(), STREAM_ACCESS_READ | STREAM_ACCESS_WRITE));
	EXPECT_TRUE(p->Seek(3, SEEK_ORIGIN_BEGIN));
	// From position 3: -1 from begin, -4 from current and -17 from end all resolve to -1, and
	// LONG_MIN cannot be added at all.
	EXPECT_FALSE(p->Seek(-1, SEEK_ORIGIN_BEGIN));
	EXPECT_FALSE(p->Seek(-4, SEEK_ORIGIN_CURRENT));
	EXPECT_FALSE(p->Seek(-17, SEEK_ORIGIN_END));
	EXPECT_FALSE(p->Seek(LONG_MIN, SEEK_ORIGIN_CURRENT));
	EXPECT_EQ(3u, p->Tell());
	// The write that a wrapped position would have let run out of bounds.
	uint8 rg[4] = {1, 2, 3, 4};
	// The write starts at the unchanged position 3, so bytes 3 to 6 change and the position ends
	// at 7.
	EXPECT_EQ(4u, p->Write(rg, 4));
	EXPECT_EQ(1, data[3]);
	EXPECT_EQ(7u, p->Tell());
}

TEST(MemoryStream, HugeCountsDoNotWrap)
{
	std::vector<uint8> data(16, 0);
	Strong<Stream> p = Adopt(new CMemoryStream(data.data(), data.size(), STREAM_ACCESS_READ | STREAM_ACCESS_WRITE));
	EXPECT_TRUE(p->Seek(8, SEEK_ORIGIN_BEGIN));
	uint8 b = 0;
	// At position 8, a count of SIZE_MAX - 7 makes 8 + count wrap to exactly 0; both counts must
	// be refused without moving the position.
	EXPECT_EQ(0u, p->Write(&b, SIZE_MAX));
	EXPECT_EQ(0u, p->Write(&b, SIZE_MAX - 7));
	EXPECT_EQ(8u, p->Tell());
}

TEST(MemoryStream, ReleasesItsOwner)
{
	int iDestroyed = 0;
	CBufferOwner* pOwner = new CBufferOwner(8, &iDestroyed);
	{
		// The owner passed last is what the stream releases when it is destroyed.
		Strong<Stream> p = Adopt(new CMemoryStream(pOwner->m_Data.data(), 8, STREAM_ACCESS_READ, pOwner));
		EXPECT_EQ(0, iDestroyed);
	}
	// The owner dies as soon as the stream's scope ends, so the test's one reference from new ends
	// up with the stream.
	EXPECT_EQ(1, iDestroyed);
}

// ---------------------------------------------------------------- CUnlimitedStream

TEST(UnlimitedStream, GrowsFromInlineByDoubling)
{
	Strong<CDerivedStream> p = Strong<CDerivedStream>::Adopt(new CDerivedStream());
	// A fresh stream starts on its 256-byte inline buffer.
	EXPECT_EQ(256u, p->GetCapacity());
	EXPECT_TRUE(p->IsInline());
	std::vector<uint8> data = Bytes(300);
	EXPECT_EQ(300u, p->Write(data.data(), data.size()));
	// 300 bytes exceed 256, so the capacity doubles once to 512 and the data moves to the heap.
	EXPECT_EQ(512u, p->GetCapacity());
	EXPECT_FALSE(p->IsInline());
	EXPECT_EQ(300u, p->GetLength());
	EXPECT_EQ(300u, p->Tell());
	EXPECT_TRUE(p->Seek(0, SEEK_ORIGIN_BEGIN));
	std::vector<uint8> back(1000);
	EXPECT_EQ(300u, p->Read(back.data(), back.size()));
	back.resize(300);
	EXPECT_EQ(data, back);
	// Several growths keep the contents.
	std::vector<uint8> more = Bytes(5000, 7);
	EXPECT_EQ(5000u, p->Write(more.data(), more.size()));
	// 5300 bytes need doubling from 512 through 1024, 2048 and 4096 to 8192.
	EXPECT_EQ(8192u, p->GetCapacity());
	EXPECT_EQ(5300u, p->GetLength());
	EXPECT_EQ(0, memcmp(p->GetData(), data.data(), 300));
	EXPECT_EQ(0, memcmp(p->GetData() + 300, more.data(), 5000));
}

TEST(UnlimitedStream, StaysInlineUpTo256Bytes)
{
	Strong<CDerivedStream> p = Strong<CDerivedStream>::Adopt(new CDerivedStream());
	std::vector<uint8> data = Bytes(256);
	// Sixteen writes of 16 bytes fill the inline buffer exactly, with no growth.
	for (size_t i = 0; i < 256; i += 16)
		EXPECT_EQ(16u, p->Write(data.data() + i, 16));
	EXPECT_TRUE(p->IsInline());
	EXPECT_EQ(256u, p->Capacity());
	EXPECT_EQ(256u, p->GetLength());
	// Seeking to the end of a full inline buffer resolves to 256, which needs no growth either.
	EXPECT_TRUE(p->Seek(0, SEEK_ORIGIN_END));
	EXPECT_TRUE(p->IsInline());
	EXPECT_EQ(0, memcmp(p->GetData(), data.data(), 256));
}

TEST(UnlimitedStream, OverwriteInTheMiddle)
{
	Strong<Stream> p = Adopt(new CUnlimitedStream());
	std::vector<uint8> data = Bytes(10);
	p->Write(data.data(), 10);
	EXPECT_TRUE(p->Seek(2, SEEK_ORIGIN_BEGIN));
	uint8 rg[2] = {0xAA, 0xBB};
	EXPECT_EQ(2u, p->Write(rg, 2));
	EXPECT_EQ(10u, p->GetLength());
	EXPECT_EQ(4u, p->Tell());
	// GetData belongs to CUnlimitedStream rather than Stream, hence the cast.
	const uint8* pData = static_cast<CUnlimitedStream*>(p.Get())->GetData();
	EXPECT_EQ(0xAA, pData[2]);
	EXPECT_EQ(0xBB, pData[3]);
	EXPECT_EQ(4, pData[4]);
}

TEST(UnlimitedStream, SeekPastTheEndGrowsWithZeros)
{
	CUnlimitedStream* pRaw = new CUnlimitedStream();
	Strong<Stream> p = Adopt(pRaw);
	uint8 rg[5] = {1, 2, 3, 4, 5};
	p->Write(rg, 5);
	// Ten past the end of 5 bytes makes the stream 15 bytes long; the gap is filled with zeros.
	EXPECT_TRUE(p->Seek(10, SEEK_ORIGIN_END));
	EXPECT_EQ(15u, p->GetLength());
	EXPECT_EQ(15u, p->Tell());
	EXPECT_TRUE(p->Seek(0, SEEK_ORIGIN_BEGIN));
	uint8 back[32];
	// The 0xCC fill shows that the zeros read back come from the stream, not from the buffer.
	memset(back, 0xCC, sizeof(back));
	EXPECT_EQ(15u, p->Read(back, sizeof(back)));
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(i + 1, back[i]);
	for (int i = 5; i < 15; i++)
		EXPECT_EQ(0, back[i]) << i;

	// A seek beyond the inline buffer gets heap storage covering the whole length.
	EXPECT_TRUE(p->Seek(1000, SEEK_ORIGIN_BEGIN));
	EXPECT_EQ(1000u, p->GetLength());
	// Only a lower bound is checked; the exact capacity after a jump to 1000 is left open.
	EXPECT_GE(pRaw->GetCapacity(), 1000u);
	for (size_t i = 15; i < 1000; i++)
		ASSERT_EQ(0, pRaw->GetData()[i]) << i;
	// Writing there appends.
	EXPECT_EQ(1u, p->Write(rg, 1));
	EXPECT_EQ(1001u, p->GetLength());
}

TEST(UnlimitedStream, RewrittenBytesPastAShorterLengthReadAsZero)
{
	// Bytes once written, then left behind by a fresh stream's growth, must not leak:
	// a new stream sought past its end reads zeros, never stale inline bytes.
	Strong<Stream> p = Adopt(new CUnlimitedStream());
	// 200 is within the 256 inline bytes, so the seek lengthens the stream without a heap
	// allocation.
	EXPECT_TRUE(p->Seek(200, SEEK_ORIGIN_BEGIN));
	EXPECT_TRUE(p->Seek(0, SEEK_ORIGIN_BEGIN));
	std::vector<uint8> back(200, 0xCC);
	// All 200 bytes must come back as zeros, overwriting the 0xCC fill.
	EXPECT_EQ(200u, p->Read(back.data(), back.size()));
	EXPECT_EQ(std::vector<uint8>(200, 0), back);
}

TEST(UnlimitedStream, SeekBeforeStartAndUnknownOriginChangeNothing)
{
	Strong<Stream> p = Adopt(new CUnlimitedStream());
	uint8 rg[5] = {1, 2, 3, 4, 5};
	p->Write(rg, 5);
	EXPECT_FALSE(p->Seek(-1, SEEK_ORIGIN_BEGIN));
	EXPECT_FALSE(p->Seek(-6, SEEK_ORIGIN_CURRENT));
	EXPECT_FALSE(p->Seek(-6, SEEK_ORIGIN_END));
	// LONG_MIN from the end is refused like the smaller negative offsets, and none of them change
	// the position or the length.
	EXPECT_FALSE(p->Seek(LONG_MIN, SEEK_ORIGIN_END));
	EXPECT_FALSE(p->Seek(0, 3));
	EXPECT_EQ(5u, p->Tell());
	EXPECT_EQ(5u, p->GetLength());
	// The next write lands where it should.
	EXPECT_EQ(1u, p->Write(rg, 1));
	EXPECT_EQ(6u, p->GetLength());
}

TEST(UnlimitedStream, ImpossibleSizesFailCleanly)
{
	CUnlimitedStream* pRaw = new CUnlimitedStream();
	Strong<Stream> p = Adopt(pRaw);
	uint8 rg[4] = {1, 2, 3, 4};
	p->Write(rg, 4);
	// LONG_MAX bytes cannot be allocated: the seek fails and nothing changes.
	EXPECT_FALSE(p->Seek(LONG_MAX, SEEK_ORIGIN_BEGIN));
	EXPECT_EQ(4u, p->Tell());
	EXPECT_EQ(4u, p->GetLength());
	// A count that would wrap the position is refused.
	EXPECT_EQ(0u, p->Write(rg, SIZE_MAX));
	// At position 4, a count of SIZE_MAX - 2 makes 4 + count wrap to 1, which must be refused like
	// SIZE_MAX.
	EXPECT_EQ(0u, p->Write(rg, SIZE_MAX - 2));
	EXPECT_EQ(4u, p->GetLength());
	EXPECT_EQ(0, memcmp(pRaw->GetData(), rg, 4));
}

TEST(UnlimitedStream, EmptyWritesAndReads)
{
	Strong<Stream> p = Adopt(new CUnlimitedStream());
	uint8 b;
	// An empty stream reads nothing, and a zero-byte write neither succeeds nor lengthens it.
	EXPECT_EQ(0u, p->Read(&b, 1));
	EXPECT_EQ(0u, p->Write(&b, 0));
	EXPECT_EQ(0u, p->GetLength());
}

// ---------------------------------------------------------------- CStandardStream

TEST(StandardStream, ReadWriteSeekTellOverTmpfile)
{
	FILE* pFile = tmpfile();
	ASSERT_NE(nullptr, pFile);
	// The stream works directly on the FILE from tmpfile, so the file's own position is the
	// stream's position.
	Strong<Stream> p = Adopt(new CStandardStream(pFile));
	const char szText[] = "hello, stream";
	// 13 is the text's length without its terminating zero.
	EXPECT_EQ(13u, p->Write(szText, 13));
	EXPECT_EQ(13u, p->Tell());
	EXPECT_TRUE(p->Seek(7, SEEK_ORIGIN_BEGIN));
	EXPECT_EQ(7u, p->Tell());
	// The default GetLength leaves the position where it was.
	EXPECT_EQ(13u, p->GetLength());
	EXPECT_EQ(7u, p->Tell());
	char rg[32] = {0};
	// From 7 the six bytes "stream" remain; rg starts zeroed, so it reads back as a string.
	EXPECT_EQ(6u, p->Read(rg, sizeof(rg)));
	EXPECT_STREQ("stream", rg);
	EXPECT_EQ(0u, p->Read(rg, 1));
	// Six back from the end of 13 bytes is 7.
	EXPECT_TRUE(p->Seek(-6, SEEK_ORIGIN_END));
	EXPECT_EQ(7u, p->Tell());
	EXPECT_TRUE(p->Seek(-2, SEEK_ORIGIN_CURRENT));
	EXPECT_EQ(5u, p->Tell());
	// This stream kind returns false for SetModifiedTime.
	EXPECT_FALSE(p->SetModifiedTime(0));
}

TEST(StandardStream, SeekBeforeStartAndUnknownOriginChangeNothing)
{
	FILE* pFile = tmpfile();
	ASSERT_NE(nullptr, pFile);
	Strong<Stream> p = Adopt(new CStandardStream(pFile));
	p->Write("abcdef", 6);
	EXPECT_TRUE(p->Seek(2, SEEK_ORIGIN_BEGIN));
	EXPECT_FALSE(p->Seek(-1, SEEK_ORIGIN_BEGIN));
	EXPECT_FALSE(p->Seek(-3, SEEK_ORIGIN_CURRENT));
	EXPECT_FALSE(p->Seek(-7, SEEK_ORIGIN_END));
	EXPECT_FALSE(p->Seek(0, 3));
	// A negative origin is as unknown as 3; both must leave the position at 2.
	EXPECT_FALSE(p->Seek(0, -1));
	EXPECT_EQ(2u, p->Tell());
	char c = 0;
	EXPECT_EQ(1u, p->Read(&c, 1));
	// Position 2 of "abcdef" is 'c', which shows that the failed seeks did not move the file.
	EXPECT_EQ('c', c);
}

TEST(StandardStream, NullFileFailsSoftly)
{
	// With no FILE every operation fails softly: zero counts, a false seek, position and length 0.
	Strong<Stream> p = Adopt(new CStandardStream(nullptr));
	char c = 0;
	EXPECT_EQ(0u, p->Read(&c, 1));
	EXPECT_EQ(0u, p->Write(&c, 1));
	EXPECT_FALSE(p->Seek(0, SEEK_ORIGIN_BEGIN));
	EXPECT_EQ(0u, p->Tell());
	EXPECT_EQ(0u, p->GetLength());
}

// ---------------------------------------------------------------- CStreamRangeStream

TEST(RangeStream, ReadIsLimitedToTheWindow)
{
	Strong<Stream> pParent = Adopt(new CUnlimitedStream());
	std::vector<uint8> data = Bytes(200);
	pParent->Write(data.data(), data.size());
	// The window covers parent bytes 100 to 109; window position 4 maps to parent byte 104.
	Strong<Stream> p = Adopt(new CStreamRangeStream(pParent, 100, 10));
	EXPECT_EQ(10u, p->GetLength());
	EXPECT_TRUE(p->Seek(4, SEEK_ORIGIN_BEGIN));
	uint8 rg[20];
	// Only 10 - 4 = 6 bytes remain in the window, though 20 were asked for.
	EXPECT_EQ(6u, p->Read(rg, 20));
	for (int i = 0; i < 6; i++)
		EXPECT_EQ(104 + i, rg[i]);
	EXPECT_EQ(10u, p->Tell());
	EXPECT_EQ(0u, p->Read(rg, 20));
	// Beyond the window's end: nothing.
	EXPECT_TRUE(p->Seek(5, SEEK_ORIGIN_END));
	EXPECT_EQ(0u, p->Read(rg, 1));
}

TEST(RangeStream, ShortParentGivesShortRead)
{
	Strong<Stream> pParent = Adopt(new CUnlimitedStream());
	std::vector<uint8> data = Bytes(105);
	pParent->Write(data.data(), data.size());
	// The window claims 10 bytes but the parent has only 5 of them.
	Strong<Stream> p = Adopt(new CStreamRangeStream(pParent, 100, 10));
	uint8 rg[20];
	// The parent ends at 105, so only bytes 100 to 104 arrive and the position stops at 5.
	EXPECT_EQ(5u, p->Read(rg, 20));
	EXPECT_EQ(5u, p->Tell());
	EXPECT_EQ(0u, p->Read(rg, 20));
}

// What is left of a stream, at most a limit of it; the buffer grows with what
// arrives, not with what the stream claims to hold.
TEST(RangeStream, ReadRestTakesWhatIsLeftUpToTheLimit)
{
	std::vector<uint8> data = Bytes(10);
	Strong<Stream> p = Adopt(new CMemoryStream(data.data(), data.size(), STREAM_ACCESS_READ));
	ASSERT_TRUE(p->Seek(4, SEEK_ORIGIN_BEGIN));
	// Starting at 4 with a limit of 3, ReadRest returns {4, 5, 6} and moves the position to 7.
	EXPECT_EQ(Bytes(3, 4), ReadRest(p, 3));
	EXPECT_EQ(7u, p->Tell());
	// Without a limit the rest, {7, 8, 9}, is returned.
	EXPECT_EQ(Bytes(3, 7), ReadRest(p));
	EXPECT_TRUE(ReadRest(p).empty());

	Strong<Stream> pParent = Adopt(new CUnlimitedStream());
	std::vector<uint8> parent = Bytes(105);
	pParent->Write(parent.data(), parent.size());
	// The window claims 2^50 bytes, yet ReadRest returns just the 5 the parent holds, which it can
	// only do without sizing the buffer from the claimed length.
	Strong<Stream> pClaims = Adopt(new CStreamRangeStream(pParent, 100, (size_t)1 << 50));
	EXPECT_EQ(Bytes(5, 100), ReadRest(pClaims));
}

TEST(RangeStream, WriteStaysInsideTheWindow)
{
	std::vector<uint8> data(32, 0);
	Strong<Stream> pParent = Adopt(new CMemoryStream(data.data(), data.size(), STREAM_ACCESS_READ | STREAM_ACCESS_WRITE));
	Strong<Stream> p = Adopt(new CStreamRangeStream(pParent, 8, 4));
	uint8 rg[5] = {1, 2, 3, 4, 5};
	// The window is parent bytes 8 to 11; five bytes do not fit, and nothing is written.
	EXPECT_EQ(0u, p->Write(rg, 5));
	EXPECT_EQ(std::vector<uint8>(32, 0), data);
	EXPECT_TRUE(p->Seek(1, SEEK_ORIGIN_BEGIN));
	// From window position 1, four bytes would end at 5, past the 4-byte window, so the write is
	// refused; three bytes fit and go to parent bytes 9 to 11.
	EXPECT_EQ(0u, p->Write(rg, 4));
	EXPECT_EQ(3u, p->Write(rg, 3));
	EXPECT_EQ(0, data[8]);
	EXPECT_EQ(1, data[9]);
	EXPECT_EQ(3, data[11]);
	EXPECT_EQ(0, data[12]);
	EXPECT_EQ(4u, p->Tell());
	EXPECT_EQ(0u, p->Write(rg, 1));
	// The seek outside the window succeeds, but writes there are refused, as is a SIZE_MAX count.
	EXPECT_TRUE(p->Seek(10, SEEK_ORIGIN_BEGIN));
	EXPECT_EQ(0u, p->Write(rg, 1));
	EXPECT_EQ(0u, p->Write(rg, SIZE_MAX));
}

TEST(RangeStream, SeekRules)
{
	Strong<Stream> pParent = Adopt(new CUnlimitedStream());
	std::vector<uint8> data = Bytes(50);
	pParent->Write(data.data(), data.size());
	Strong<Stream> p = Adopt(new CStreamRangeStream(pParent, 10, 20));
	// With a 20-byte window, -5 from the end is 15.
	EXPECT_TRUE(p->Seek(-5, SEEK_ORIGIN_END));
	EXPECT_EQ(15u, p->Tell());
	EXPECT_TRUE(p->Seek(3, SEEK_ORIGIN_CURRENT));
	EXPECT_EQ(18u, p->Tell());
	// 18 - 19 = -1, before the window's start.
	EXPECT_FALSE(p->Seek(-19, SEEK_ORIGIN_CURRENT));
	EXPECT_FALSE(p->Seek(-1, SEEK_ORIGIN_BEGIN));
	EXPECT_FALSE(p->Seek(-21, SEEK_ORIGIN_END));
	EXPECT_FALSE(p->Seek(0, 3));
	EXPECT_EQ(18u, p->Tell());
	uint8 b;
	EXPECT_EQ(1u, p->Read(&b, 1));
	// Window position 18 is parent offset 28, and Bytes puts the value 28 there.
	EXPECT_EQ(28, b);
}

TEST(RangeStream, HoldsItsParent)
{
	int iDestroyed = 0;
	CCountedStream* pParent = new CCountedStream(&iDestroyed);
	uint8 rg[4] = {9, 8, 7, 6};
	pParent->Write(rg, 4);
	// The window takes its own reference on the parent, so releasing the reference from new does
	// not destroy the parent.
	Stream* pWindow = new CStreamRangeStream(pParent, 1, 2);
	pParent->Release();
	EXPECT_EQ(0, iDestroyed);
	uint8 back[2];
	// Window offset 1 gives parent bytes 8 and 7.
	EXPECT_EQ(2u, pWindow->Read(back, 2));
	EXPECT_EQ(8, back[0]);
	EXPECT_EQ(7, back[1]);
	pWindow->Release();
	// Releasing the window drops the last reference to the parent.
	EXPECT_EQ(1, iDestroyed);
}

TEST(RangeStream, OverStandardStream)
{
	FILE* pFile = tmpfile();
	ASSERT_NE(nullptr, pFile);
	Strong<Stream> pParent = Adopt(new CStandardStream(pFile));
	// The write leaves the parent at position 10, yet the window still reads from offset 3, so the
	// parent's current position does not decide where the window reads.
	pParent->Write("0123456789", 10);
	Strong<Stream> p = Adopt(new CStreamRangeStream(pParent, 3, 4));
	char rg[8] = {0};
	EXPECT_EQ(4u, p->Read(rg, 8));
	EXPECT_STREQ("3456", rg);
}

TEST(RangeStream, WindowBeyondAnyPositionIsClamped)
{
	Strong<Stream> pParent = Adopt(new CUnlimitedStream());
	pParent->Write("abc", 3);
	// A length of SIZE_MAX is clamped to LONG_MAX - 1, so that offset 1 plus the length ends at
	// LONG_MAX, the largest position a seek accepts.
	Strong<Stream> pHuge = Adopt(new CStreamRangeStream(pParent, 1, SIZE_MAX));
	EXPECT_EQ((size_t)LONG_MAX - 1, pHuge->GetLength());
	char rg[4] = {0};
	EXPECT_EQ(2u, pHuge->Read(rg, 3));
	EXPECT_STREQ("bc", rg);
	// An offset beyond any position leaves a window of length 0 that reads nothing.
	Strong<Stream> pFar = Adopt(new CStreamRangeStream(pParent, SIZE_MAX, 10));
	EXPECT_EQ(0u, pFar->GetLength());
	EXPECT_EQ(0u, pFar->Read(rg, 1));
}

// ---------------------------------------------------------------- ManagedMemorySource

TEST(ManagedMemorySource, StreamKeepsTheBufferAlive)
{
	int iDestroyed = 0;
	CBufferOwner* pOwner = new CBufferOwner(16, &iDestroyed);
	// The source keeps the reference that new gave the owner.
	ManagedMemorySource* pSource = new ManagedMemorySource(pOwner, pOwner->m_Data.data(), pOwner->m_Data.size());
	Stream* pStream = pSource->OpenStream();
	ASSERT_NE(nullptr, pStream);
	// Two references: one held by the source and one by the opened stream.
	EXPECT_EQ(2, pOwner->GetRefCount());
	// Deleting the source drops only its reference; the stream's keeps the buffer alive.
	delete pSource;
	EXPECT_EQ(0, iDestroyed);

	EXPECT_EQ(16u, pStream->GetLength());
	EXPECT_EQ(0u, pStream->Tell());
	uint8 rg[16];
	EXPECT_EQ(16u, pStream->Read(rg, 16));
	EXPECT_EQ(15, rg[15]);
	// Read-only.
	EXPECT_EQ(0u, pStream->Write(rg, 1));
	pStream->Release();
	// The stream held the last reference, so releasing it destroys the owner.
	EXPECT_EQ(1, iDestroyed);
}

TEST(ManagedMemorySource, SourceReleasesItsObjectLast)
{
	int iDestroyed = 0;
	CBufferOwner* pOwner = new CBufferOwner(4, &iDestroyed);
	// Both streams are released first, so the source's reference is the last to go.
	ManagedMemorySource* pSource = new ManagedMemorySource(pOwner, pOwner->m_Data.data(), 4);
	Stream* pA = pSource->OpenStream();
	Stream* pB = pSource->OpenStream();
	pA->Release();
	pB->Release();
	EXPECT_EQ(0, iDestroyed);
	// The owner is destroyed only here, when the source is deleted.
	delete pSource;
	EXPECT_EQ(1, iDestroyed);
}

TEST(ManagedMemorySource, WithoutOwner)
{
	static const uint8 s_rgData[3] = {1, 2, 3};
	// With a null owner no reference is taken, so the data must outlive the streams; static
	// storage does.
	ManagedMemorySource source(nullptr, s_rgData, 3);
	Strong<Stream> p = Adopt(source.OpenStream());
	uint8 rg[3];
	EXPECT_EQ(3u, p->Read(rg, 3));
	EXPECT_EQ(3, rg[2]);
}
