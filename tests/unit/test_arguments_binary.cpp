/*
 * Tests the binary form of argument values: a value writes a body with no tag of its own to a
 * stream, and a value made by CArgument::Create from a tag reads that body back. The helpers in
 * the anonymous namespace encode into an unlimited stream, decode from a stream seeded with bytes,
 * and compare values by structure. The tests use them to check round trips, exact bytes, failure
 * on short or oversized input, nesting and count limits, and how shared parts are written and
 * cloned. The heap test needs CHeapWatch to be available, and the warning test captures stdout.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <functional>
#include <vector>
#include "Engine/TavrinArguments.h"
#include "Engine/TavrinStream.h"
#include "HeapWatch.h"

using namespace Tavrin3D;

namespace
{
	// Own adopts the reference that new or Create hands back. The ArgRef then releases it on scope
	// exit, with no extra AddRef.
	typedef Strong<CArgument> ArgRef;
	typedef std::vector<uint8> Bytes;

	ArgRef Own(CArgument* p) { return ArgRef::Adopt(p); }

	// The body of a value, or false when it cannot be written.
	bool Encode(CArgument* pArgument, Bytes& out)
	{
		// The bytes are copied out even when Write fails, so callers see any partial output.
		// assign replaces what `out` held before, and ArraysBeyondTheCountByteAreRefused relies on
		// this when it expects `written` to be empty.
		Strong<CUnlimitedStream> pStream = Strong<CUnlimitedStream>::Adopt(new CUnlimitedStream());
		bool bResult = pArgument->Write(pStream);
		out.assign(pStream->GetData(), pStream->GetData() + pStream->GetLength());
		return bResult;
	}

	Strong<Stream> Input(const Bytes& bytes)
	{
		// Writing leaves the position at the end, so the seek back to the start is what lets a
		// later read see the bytes. An empty input skips the write and gives a stream with nothing
		// to read.
		Strong<CUnlimitedStream> pStream = Strong<CUnlimitedStream>::Adopt(new CUnlimitedStream());
		if (!bytes.empty())
			pStream->Write(bytes.data(), bytes.size());
		pStream->Seek(0, SEEK_ORIGIN_BEGIN);
		return pStream;
	}

	// Reads a body of the tag; null when the read fails.
	ArgRef Decode(uint32 tag, const Bytes& bytes, size_t* pConsumed = nullptr)
	{
		Strong<Stream> pStream = Input(bytes);
		// Create returns null for tags it cannot make. That case and a failed Read both yield an
		// empty ArgRef. pConsumed is set only on success, from Tell, which is how far the read
		// advanced.
		ArgRef pArgument = Own(CArgument::Create(tag));
		if (!pArgument || !pArgument->Read(pStream))
			return ArgRef();
		if (pConsumed)
			*pConsumed = pStream->Tell();
		return pArgument;
	}

	// Same kind and value; map entries are compared by key, as their order is the map's own.
	bool Same(CArgument* pA, CArgument* pB)
	{
		// Containers recurse element by element. Every other kind is compared by its encoded
		// bytes, so two values that cannot be encoded never compare equal, and a float must match
		// bit for bit.
		if (pA->GetType() != pB->GetType())
			return false;
		if (pA->IsArray())
		{
			CArgumentArray* pArrayA = static_cast<CArgumentArray*>(pA);
			CArgumentArray* pArrayB = static_cast<CArgumentArray*>(pB);
			if (pArrayA->GetCount() != pArrayB->GetCount())
				return false;
			for (size_t i = 0; i < pArrayA->GetCount(); i++)
				if (!Same(pArrayA->Get(i), pArrayB->Get(i)))
					return false;
			return true;
		}
		if (pA->IsMap())
		{
			CArgumentMap* pMapA = static_cast<CArgumentMap*>(pA);
			CArgumentMap* pMapB = static_cast<CArgumentMap*>(pB);
			if (pMapA->GetCount() != pMapB->GetCount())
				return false;
			for (const auto& entry : *pMapA)
			{
				// The key is looked up by data and length, so an empty key or one with NUL bytes
				// matches exactly. Equal counts, with every key of A found in B, mean the two maps
				// have the same keys.
				CArgument* pOther = pMapB->Get(entry.first.data(), entry.first.size());
				if (!pOther || !Same(entry.second, pOther))
					return false;
			}
			return true;
		}
		Bytes a, b;
		return Encode(pA, a) && Encode(pB, b) && a == b;
	}

	Bytes Concat(std::initializer_list<Bytes> parts)
	{
		Bytes all;
		for (const Bytes& part : parts)
			all.insert(all.end(), part.begin(), part.end());
		return all;
	}

	// `depth` arrays, each holding the next one; the innermost holds an integer.
	CArgumentArray* NestArrays(uint32 depth)
	{
		// Depth 1 is a single array holding 7, and each pass wraps the previous array, so depth 3
		// gives [[[7]]]. AddAndOwn takes over the reference from new, so the caller owns only the
		// outermost array.
		CArgumentArray* pArray = new CArgumentArray();
		pArray->AddNumber((int32)7);
		for (uint32 i = 1; i < depth; i++)
		{
			CArgumentArray* pOuter = new CArgumentArray();
			pOuter->AddAndOwn(pArray);
			pArray = pOuter;
		}
		return pArray;
	}

	// The encoding of `depth` nested arrays (count 1, tag 17, ...) around an empty one.
	Bytes NestedArrayBytes(uint32 depth)
	{
		// Each outer level is a count of 1 followed by the tag of its one element, and the
		// innermost array is a count of 0. Depth 3 gives {1, ARRAY, 1, ARRAY, 0}.
		Bytes bytes;
		for (uint32 i = 1; i < depth; i++)
		{
			bytes.push_back(1);
			bytes.push_back(ARGUMENT_ARRAY);
		}
		bytes.push_back(0);
		return bytes;
	}

	Bytes NestedMapBytes(uint32 depth)
	{
		// A map entry is laid out as the value's tag, the key's length and bytes, then the value's
		// body. Each outer level is one entry under key 'm' whose value is the next map, so depth
		// 2 gives {1, MAP, 1, 'm', 0}.
		Bytes bytes;
		for (uint32 i = 1; i < depth; i++)
		{
			bytes.push_back(1);
			bytes.push_back(ARGUMENT_MAP);
			bytes.push_back(1);
			bytes.push_back('m');
		}
		bytes.push_back(0);
		return bytes;
	}
}

// Every kind with a body survives writing and reading: the value read equals the one written,
// the reader stops exactly at the end of the body, and GetSize predicts the length.
TEST(ArgumentsBinary, RoundTripOfEveryKind)
{
	// The values -3.0, -2.5, … 4.5 are all distinct, so a reader that returned a default or zeroed
	// matrix would fail the comparison.
	CMatrix4x4 matrix;
	for (int i = 0; i < 16; i++)
		matrix.m[i] = i * 0.5f - 3.0f;

	struct tCase
	{
		const char* what;
		std::function<CArgument*()> make;
	};
	const tCase cases[] = {
		{"nil", [] { return CArgument::Create(ARGUMENT_NIL); }},
		{"undefined", [] { return CArgument::Create(ARGUMENT_UNDEFINED); }},
		{"true", [] { return new CArgumentBoolean(true); }},
		{"false", [] { return new CArgumentBoolean(false); }},
		{"empty string", [] { return new CArgumentString(""); }},
		{"string with NUL", [] { return new CArgumentString("a\0b\xff", 4); }},
		{"long string", [] { return new CArgumentString(std::string(20000, 'x').c_str()); }},
		{"integer", [] { return new CArgumentInteger(-123456789); }},
		{"float", [] { return new CArgumentFloat(-1.25f); }},
		{"Vector2D", [] { return new CArgumentVector2D(CVector2D(1.5f, -2.5f)); }},
		{"Vector3D", [] { return new CArgumentVector3D(CVector3D(1, 2, 3)); }},
		{"Matrix4x4", [&] { return new CArgumentMatrix4x4(matrix); }},
		{"long integer", [] { return new CArgumentLongInteger(-0x123456789ABCLL); }},
		{"double", [] { return new CArgumentDouble(3.141592653589793); }},
		{"function", [] { return new CArgumentFunction(); }},
		{"empty bytes", [] { return new CArgumentBytes(nullptr, 0); }},
		{"bytes", [] { return new CArgumentBytes("\x00\x01\x80\xff", 4); }},
		{"empty array", [] { return new CArgumentArray(); }},
		{"empty map", [] { return new CArgumentMap(); }},
		{"nested containers", [] {
			CArgumentArray* pArray = new CArgumentArray();
			pArray->AddString("one");
			pArray->AddNumber((int64)2);
			pArray->AddUndefined();
			CArgumentMap* pMap = new CArgumentMap();
			pMap->Set("", new CArgumentBoolean(true));
			pMap->Set("vec", new CArgumentVector3D(CVector3D(4, 5, 6)));
			CArgumentArray* pInner = new CArgumentArray();
			pInner->AddBytes("zz", 2);
			pMap->Set("inner", pInner);
			pArray->AddAndOwn(pMap);
			return pArray;
		}},
	};
	for (const tCase& c : cases)
	{
		ArgRef pValue = Own(c.make());
		Bytes written;
		ASSERT_TRUE(Encode(pValue, written)) << c.what;
		// The size starts at a value that no case produces, so GetSize must really set it for the
		// check to pass.
		size_t size = 12345;
		ASSERT_TRUE(pValue->GetSize(size)) << c.what;
		EXPECT_EQ(written.size(), size) << c.what;

		size_t consumed = 0;
		// A trailing 0xEE after the body checks that the reader stops at the body's end instead of
		// reading until the stream runs out.
		ArgRef pRead = Decode(pValue->GetType(), Concat({written, {0xEE}}), &consumed);
		ASSERT_TRUE(pRead) << c.what;
		EXPECT_EQ(written.size(), consumed) << c.what;
		EXPECT_TRUE(Same(pValue, pRead)) << c.what;
	}
}

TEST(ArgumentsBinary, ValuesReadBack)
{
	// The body is a length of 3 followed by raw bytes, and the middle NUL is kept. Comparing 4
	// bytes also checks that a terminator follows the three bytes.
	ArgRef pString = Decode(ARGUMENT_STRING, {3, 'a', 0, 'c'});
	ASSERT_TRUE(pString);
	size_t length = 0;
	const TChar* p = pString->ToString(&length);
	ASSERT_EQ(3u, length);
	EXPECT_EQ(0, memcmp("a\0c", p, 4));

	ArgRef pBytes = Decode(ARGUMENT_BYTES, {0});
	ASSERT_TRUE(pBytes);
	EXPECT_EQ(0u, static_cast<CArgumentBytes*>(pBytes.Get())->GetLength());

	// Any nonzero byte, here 0x7F, reads back as true.
	ArgRef pBoolean = Decode(ARGUMENT_BOOLEAN, {0x7F});
	ASSERT_TRUE(pBoolean);
	EXPECT_TRUE(pBoolean->ToBoolean());

	ArgRef pMatrix = Own(new CArgumentMatrix4x4());
	CMatrix4x4 identity;
	Bytes body;
	// The default-constructed value is written and read back, then compared with a default
	// CMatrix4x4. Setting read.m[0] to 5 first makes sure ToMatrix4x4 really overwrites its
	// output.
	ASSERT_TRUE(Encode(pMatrix, body));
	ArgRef pMatrixRead = Decode(ARGUMENT_MATRIX4X4, body);
	ASSERT_TRUE(pMatrixRead);
	CMatrix4x4 read;
	read.m[0] = 5;
	EXPECT_TRUE(pMatrixRead->ToMatrix4x4(read));
	EXPECT_EQ(identity, read);

	// A map read keeps the last value of a repeated key.
	ArgRef pMap = Decode(ARGUMENT_MAP, {2, ARGUMENT_INTEGER, 1, 'k', 1, 0, 0, 0, ARGUMENT_INTEGER, 1, 'k', 2, 0, 0, 0});
	// Count 2, then two entries that are each an INTEGER tag, key 'k' and four little-endian
	// bytes. The second entry's 2 replaces the first entry's 1.
	ASSERT_TRUE(pMap);
	CArgumentMap* pEntries = static_cast<CArgumentMap*>(pMap.Get());
	ASSERT_EQ(1u, pEntries->GetCount());
	int32 i = 0;
	EXPECT_TRUE(pEntries->Get("k")->ToNumber(i));
	EXPECT_EQ(2, i);
}

TEST(ArgumentsBinary, ExactBytes)
{
	struct tCase
	{
		const char* what;
		std::function<CArgument*()> make;
		Bytes expected;
	};
	// Lengths are written 7 bits per byte, low group first, with the high bit meaning more bytes
	// follow. 200 becomes 0xC8 (72 with the high bit set) and then 0x01 (1 × 128), and 72 + 128 =
	// 200. A length under 128 takes one byte, as 0x03 does for "abc".
	Bytes longString = {0xC8, 0x01};
	longString.insert(longString.end(), 200, 'q');
	const tCase cases[] = {
		{"string abc", [] { return new CArgumentString("abc"); }, {0x03, 0x61, 0x62, 0x63}},
		{"empty string", [] { return new CArgumentString(""); }, {0x00}},
		{"200-byte string", [] { return new CArgumentString(std::string(200, 'q').c_str()); }, longString},
		{"array [true, 5]", [] {
			// The expected bytes are count 2, then each element as its tag plus its body. The
			// integer 5 takes four little-endian bytes.
			CArgumentArray* pArray = new CArgumentArray();
			pArray->AddBoolean(true);
			pArray->AddNumber((int32)5);
			return pArray;
		}, {0x02, 0x01, 0x01, 0x04, 0x05, 0x00, 0x00, 0x00}},
		{"map k -> 1.5f", [] {
			CArgumentMap* pMap = new CArgumentMap();
			pMap->Set("k", new CArgumentFloat(1.5f));
			return pMap;
		}, {0x01, 0x05, 0x01, 0x6B, 0x00, 0x00, 0xC0, 0x3F}},
		{"long integer", [] { return new CArgumentLongInteger(0x0102030405060708LL); }, {8, 7, 6, 5, 4, 3, 2, 1}},
		{"double 1.0", [] { return new CArgumentDouble(1.0); }, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
		{"Vector2D", [] { return new CArgumentVector2D(CVector2D(1.0f, -2.0f)); }, {0, 0, 0x80, 0x3F, 0, 0, 0, 0xC0}},
		{"function", [] { return new CArgumentFunction(); }, {}},
		{"undefined", [] { return CArgument::Create(ARGUMENT_UNDEFINED); }, {}},
		{"bytes", [] { return new CArgumentBytes("\x00\xff", 2); }, {0x02, 0x00, 0xFF}},
	};
	for (const tCase& c : cases)
	{
		ArgRef pValue = Own(c.make());
		Bytes written;
		EXPECT_TRUE(Encode(pValue, written)) << c.what;
		EXPECT_EQ(c.expected, written) << c.what;
	}
}

// Short, malformed or hostile bodies fail without allocating for counts they cannot hold.
TEST(ArgumentsBinary, MalformedBodiesFail)
{
	// What the longest of these bodies could fill, with room to spare; far
	// below what any of their lengths or counts claims.
	const size_t MOST_RESERVED = 4096;
	// A 4x4 matrix of floats takes 64 bytes, so 63 is one byte short.
	Bytes sixtyThree(63, 0);
	struct tCase
	{
		const char* what;
		uint32 tag;
		Bytes bytes;
	};
	// 0xFF, 0xFF, 0xFF, 0xFF, 0x0F decodes to 28 bits from four 7-bit groups plus 4 bits, which is
	// 4294967295. The bytes case decodes to 4294967294. Reading must fail without reserving room
	// for either length.
	const tCase cases[] = {
		{"prefix of five continued bytes", ARGUMENT_STRING, {0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
		{"prefix ends inside", ARGUMENT_STRING, {0x80}},
		{"string shorter than its length", ARGUMENT_STRING, {5, 'a', 'b'}},
		{"string length near 4 GiB", ARGUMENT_STRING, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 'a'}},
		{"bytes length near 4 GiB", ARGUMENT_BYTES, {0xFE, 0xFF, 0xFF, 0xFF, 0x0F}},
		{"empty string body", ARGUMENT_STRING, {}},
		{"boolean without byte", ARGUMENT_BOOLEAN, {}},
		{"integer of 3 bytes", ARGUMENT_INTEGER, {1, 2, 3}},
		{"long integer of 7 bytes", ARGUMENT_LONGINTEGER, {1, 2, 3, 4, 5, 6, 7}},
		{"double of 4 bytes", ARGUMENT_DOUBLE, {1, 2, 3, 4}},
		{"Vector3D of 8 bytes", ARGUMENT_VECTOR3D, {0, 0, 0, 0, 0, 0, 0, 0}},
		{"matrix of 63 bytes", ARGUMENT_MATRIX4X4, sixtyThree},
		{"array count beyond the data", ARGUMENT_ARRAY, {200, ARGUMENT_NIL, ARGUMENT_NIL}},
		{"array element missing its tag", ARGUMENT_ARRAY, {2, ARGUMENT_NIL}},
		{"array element body short", ARGUMENT_ARRAY, {1, ARGUMENT_INTEGER, 1}},
		{"map count near 4 GiB", ARGUMENT_MAP, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, ARGUMENT_NIL, 0}},
		{"map count prefix over-long", ARGUMENT_MAP, {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}},
		{"map count prefix cut short", ARGUMENT_MAP, {0x81}},
		{"map key longer than the data", ARGUMENT_MAP, {1, ARGUMENT_NIL, 0x7F, 'k'}},
		{"map value body short", ARGUMENT_MAP, {1, ARGUMENT_DOUBLE, 1, 'k', 0, 0}},
		{"map entry missing", ARGUMENT_MAP, {3, ARGUMENT_NIL, 0, ARGUMENT_NIL, 1}},
	};
	// The test needs heap watching and stops here when CHeapWatch is unavailable.
	ASSERT_TRUE(TestSupport::CHeapWatch::IsAvailable());
	for (const tCase& c : cases)
	{
		Strong<Stream> pStream = Input(c.bytes);
		ArgRef pArgument = Own(CArgument::Create(c.tag));
		ASSERT_TRUE(pArgument) << c.what;
		// Nothing is reserved for what the body only claims: a reader may take
		// room for what it has read, never for a length or count past the data.
		TestSupport::CHeapWatch heap;
		// The watch is constructed after the input and the value, just before Read, so the largest
		// block it reports comes from the read.
		EXPECT_FALSE(pArgument->Read(pStream)) << c.what;
		EXPECT_LE(heap.GetLargestBlock(), MOST_RESERVED) << c.what;
	}
}

TEST(ArgumentsBinary, FailedReadsLeaveScalarsUnchanged)
{
	// The length of 5 has only two bytes behind it. Like the matrix with 63 of its 64 bytes and
	// the integer with 2 of its 4, the value must keep what it held before the read.
	Strong<Stream> pStream = Input({5, 'a', 'b'});
	ArgRef pString = Own(new CArgumentString("keep"));
	EXPECT_FALSE(pString->Read(pStream));
	EXPECT_STREQ("keep", pString->ToString());

	CMatrix4x4 source;
	source.m[5] = 42;
	ArgRef pMatrix = Own(new CArgumentMatrix4x4(source));
	EXPECT_FALSE(pMatrix->Read(Input(Bytes(63, 0x11))));
	CMatrix4x4 read;
	pMatrix->ToMatrix4x4(read);
	EXPECT_EQ(source, read);

	ArgRef pInteger = Own(new CArgumentInteger(77));
	EXPECT_FALSE(pInteger->Read(Input({1, 2})));
	int32 i = 0;
	pInteger->ToNumber(i);
	EXPECT_EQ(77, i);
}

// An exhausted stream reads as an empty container; what a container read before
// a failure stays in it.
TEST(ArgumentsBinary, ContainerReadEdges)
{
	// An empty body succeeds here and gives an empty container, unlike the empty string body,
	// which fails.
	ArgRef pArray = Decode(ARGUMENT_ARRAY, {});
	ASSERT_TRUE(pArray);
	EXPECT_EQ(0u, static_cast<CArgumentArray*>(pArray.Get())->GetCount());
	ArgRef pMap = Decode(ARGUMENT_MAP, {});
	ASSERT_TRUE(pMap);
	EXPECT_EQ(0u, static_cast<CArgumentMap*>(pMap.Get())->GetCount());

	Strong<CArgumentArray> pPartial = Strong<CArgumentArray>::Adopt(new CArgumentArray());
	pPartial->AddString("old");
	// The read goes: count 3, integer 9, boolean 1, then an integer with one byte, which fails.
	// "old" is gone while the two complete elements stay, so Read clears the array before reading.
	EXPECT_FALSE(pPartial->Read(Input({3, ARGUMENT_INTEGER, 9, 0, 0, 0, ARGUMENT_BOOLEAN, 1, ARGUMENT_INTEGER, 1})));
	ASSERT_EQ(2u, pPartial->GetCount());
	EXPECT_EQ(ARGUMENT_INTEGER, pPartial->Get(0)->GetType());
	EXPECT_EQ(ARGUMENT_BOOLEAN, pPartial->Get(1)->GetType());

	// A count beyond the data: the elements that are there are read, then the missing tag fails.
	EXPECT_FALSE(pPartial->Read(Input({3, ARGUMENT_NIL, ARGUMENT_BOOLEAN, 1})));
	ASSERT_EQ(2u, pPartial->GetCount());
	EXPECT_EQ(ARGUMENT_NIL, pPartial->Get(0)->GetType());
	EXPECT_EQ(ARGUMENT_BOOLEAN, pPartial->Get(1)->GetType());
	Strong<CArgumentMap> pPartialMap = Strong<CArgumentMap>::Adopt(new CArgumentMap());
	// The read goes: count 6, integer 9 under "a", then nil under "b" with an empty body. The
	// third entry's tag is missing, so the read fails and two entries remain.
	EXPECT_FALSE(pPartialMap->Read(Input({6, ARGUMENT_INTEGER, 1, 'a', 9, 0, 0, 0, ARGUMENT_NIL, 1, 'b'})));
	EXPECT_EQ(2u, pPartialMap->GetCount());
	ASSERT_NE(nullptr, pPartialMap->Get("a"));
	EXPECT_EQ(ARGUMENT_NIL, pPartialMap->Get("b")->GetType());
}

TEST(ArgumentsBinary, ContextReachesEveryElementRead)
{
	int context = 0;
	Strong<CArgumentArray> pArray = Strong<CArgumentArray>::Adopt(new CArgumentArray());
	pArray->SetContext(&context);
	// The outer array has count 2. Its first element is a map with one entry under key "a" whose
	// value is an array holding nil. Its second element is the integer 1. The context set on the
	// outer array must reach the map, the inner array, the nil and the integer.
	ASSERT_TRUE(pArray->Read(Input({2, ARGUMENT_MAP, 1, ARGUMENT_ARRAY, 1, 'a', 1, ARGUMENT_NIL, ARGUMENT_INTEGER, 1, 0, 0, 0})));
	ASSERT_EQ(2u, pArray->GetCount());
	CArgumentMap* pMap = static_cast<CArgumentMap*>(pArray->Get(0));
	EXPECT_EQ(&context, pMap->GetContext());
	CArgumentArray* pInner = static_cast<CArgumentArray*>(pMap->Get("a"));
	ASSERT_NE(nullptr, pInner);
	EXPECT_EQ(&context, pInner->GetContext());
	EXPECT_EQ(&context, pInner->Get(0)->GetContext());
	EXPECT_EQ(&context, pArray->Get(1)->GetContext());
}

TEST(ArgumentsBinary, UncreatableElementKindsAreRefusedWithAWarning)
{
	struct tCase
	{
		uint32 container;
		Bytes bytes;
		const char* warning;
	};
	// Array warnings give the element's 1-based position and the declared count, while map
	// warnings give no position. Tag 99 is reported as unknown.
	const tCase cases[] = {
		{ARGUMENT_ARRAY, {1, ARGUMENT_OBJECT}, "CArgument::Create(ARGUMENT_OBJECT) - Failed. (Argument 1 of 1)"},
		{ARGUMENT_ARRAY, {3, ARGUMENT_NIL, ARGUMENT_NIL, ARGUMENT_TABLE, 1, 0, 0, 0}, "CArgument::Create(ARGUMENT_TABLE) - Failed. (Argument 3 of 3)"},
		{ARGUMENT_ARRAY, {1, 99}, "CArgument::Create(unknown) - Failed. (Argument 1 of 1)"},
		{ARGUMENT_MAP, {1, ARGUMENT_JSVALUE, 1, 'e', 1, 0, 0, 0}, "CArgument::Create(ARGUMENT_JSVALUE) - Failed"},
		{ARGUMENT_MAP, {1, ARGUMENT_VECTOR4D, 0}, "CArgument::Create(ARGUMENT_VECTOR4D) - Failed"},
		// Counts larger than what follows: the refused kind is still the reason reported.
		{ARGUMENT_ARRAY, {2, ARGUMENT_OBJECT}, "CArgument::Create(ARGUMENT_OBJECT) - Failed. (Argument 1 of 2)"},
		{ARGUMENT_ARRAY, {9, ARGUMENT_NIL, ARGUMENT_TABLE}, "CArgument::Create(ARGUMENT_TABLE) - Failed. (Argument 2 of 9)"},
		{ARGUMENT_MAP, {3, ARGUMENT_VECTOR4D, 0}, "CArgument::Create(ARGUMENT_VECTOR4D) - Failed"},
	};
	for (const tCase& c : cases)
	{
		// Capturing starts before the decode, so the warning printed by the failed Create ends up
		// in `output`.
		testing::internal::CaptureStdout();
		EXPECT_FALSE(Decode(c.container, c.bytes)) << c.warning;
		std::string output = testing::internal::GetCapturedStdout();
		EXPECT_NE(std::string::npos, output.find(c.warning)) << output;
	}
}

TEST(ArgumentsBinary, NestingIsLimitedOnRead)
{
	// The outermost array counts as one level, so exactly MAX_ARGUMENT_DEPTH levels read and one
	// more fails.
	ArgRef pDeepest = Decode(ARGUMENT_ARRAY, NestedArrayBytes(MAX_ARGUMENT_DEPTH));
	EXPECT_TRUE(pDeepest);
	EXPECT_FALSE(Decode(ARGUMENT_ARRAY, NestedArrayBytes(MAX_ARGUMENT_DEPTH + 1)));
	EXPECT_TRUE(Decode(ARGUMENT_MAP, NestedMapBytes(MAX_ARGUMENT_DEPTH)));
	EXPECT_FALSE(Decode(ARGUMENT_MAP, NestedMapBytes(MAX_ARGUMENT_DEPTH + 1)));

	// One small packet of endless nesting fails without exhausting the stack.
	EXPECT_FALSE(Decode(ARGUMENT_ARRAY, NestedArrayBytes(200000)));
	EXPECT_FALSE(Decode(ARGUMENT_MAP, NestedMapBytes(100000)));
	Bytes mixed;
	for (int i = 0; i < 50000; i++)
	{
		// Each unit is an array of count 1 whose element is a map. That map's one entry holds an
		// array under the empty key, and that array's body is the next unit, so arrays and maps
		// alternate all the way down.
		const uint8 rgLevel[] = {1, ARGUMENT_MAP, 1, ARGUMENT_ARRAY, 0};
		mixed.insert(mixed.end(), rgLevel, rgLevel + sizeof(rgLevel));
	}
	EXPECT_FALSE(Decode(ARGUMENT_ARRAY, mixed));
}

TEST(ArgumentsBinary, NestingIsLimitedOnWrite)
{
	// MAX_ARGUMENT_DEPTH levels can be measured and written, with the size matching the bytes. One
	// more level makes both fail.
	ArgRef pDeepest = Own(NestArrays(MAX_ARGUMENT_DEPTH));
	Bytes written;
	size_t size = 0;
	EXPECT_TRUE(Encode(pDeepest, written));
	EXPECT_TRUE(pDeepest->GetSize(size));
	EXPECT_EQ(written.size(), size);

	ArgRef pTooDeep = Own(NestArrays(MAX_ARGUMENT_DEPTH + 1));
	EXPECT_FALSE(Encode(pTooDeep, written));
	EXPECT_FALSE(pTooDeep->GetSize(size));

	// The map adds a level above a tree that is already at the limit, so the whole value is one
	// level too deep.
	CArgumentMap* pMap = new CArgumentMap();
	pMap->Set("deep", NestArrays(MAX_ARGUMENT_DEPTH));
	ArgRef pHolder = Own(pMap);
	EXPECT_FALSE(Encode(pHolder, written));
	EXPECT_FALSE(pHolder->GetSize(size));
}

// The count byte cannot express more than 255 elements: such arrays are refused whole.
TEST(ArgumentsBinary, ArraysBeyondTheCountByteAreRefused)
{
	Strong<CArgumentArray> pArray = Strong<CArgumentArray>::Adopt(new CArgumentArray());
	// MAX_BINARY_ARRAY_COUNT is 255 here, which is written as the count byte 0xFF.
	for (int i = 0; i < MAX_BINARY_ARRAY_COUNT; i++)
		pArray->AddNumber((int32)i);
	Bytes written;
	ASSERT_TRUE(Encode(pArray, written));
	EXPECT_EQ(0xFF, written[0]);
	ArgRef pRead = Decode(ARGUMENT_ARRAY, written);
	ASSERT_TRUE(pRead);
	EXPECT_EQ(255u, static_cast<CArgumentArray*>(pRead.Get())->GetCount());

	// With a 256th element both measuring and writing fail, and the empty output shows the refusal
	// comes before any byte is written.
	pArray->AddNumber((int32)255);
	size_t size = 0;
	EXPECT_FALSE(pArray->GetSize(size));
	EXPECT_FALSE(Encode(pArray, written));
	EXPECT_TRUE(written.empty());
}

TEST(ArgumentsBinary, ObjectsHaveNoBinaryForm)
{
	Strong<CBaseObject> pObject = Strong<CBaseObject>::Adopt(new CBaseObject());
	// A value made from an object has no body, so writing, measuring and reading it all fail.
	ArgRef pArgument = Own(pObject->CreateArgument());
	Bytes written;
	size_t size = 0;
	EXPECT_FALSE(Encode(pArgument, written));
	EXPECT_FALSE(pArgument->GetSize(size));
	EXPECT_FALSE(pArgument->Read(Input({1, 0, 0, 0})));

	// A container holding one cannot be written or measured either.
	Strong<CArgumentArray> pArray = Strong<CArgumentArray>::Adopt(new CArgumentArray());
	pArray->AddNumber((int32)1);
	pArray->AddObject(pObject);
	EXPECT_FALSE(Encode(pArray, written));
	EXPECT_FALSE(pArray->GetSize(size));
}

TEST(ArgumentsBinary, RefusedStreamWritesFail)
{
	uint8 buffer[3] = {};
	// The stream has room for three bytes and refuses writes past that, and each value below needs
	// more. The seeks between cases start every write at the beginning of the buffer.
	Strong<CMemoryStream> pStream = Strong<CMemoryStream>::Adopt(new CMemoryStream(buffer, sizeof(buffer), STREAM_ACCESS_READ | STREAM_ACCESS_WRITE));
	ArgRef pString = Own(new CArgumentString("abcdef"));
	EXPECT_FALSE(pString->Write(pStream));

	pStream->Seek(0, SEEK_ORIGIN_BEGIN);
	ArgRef pMatrix = Own(new CArgumentMatrix4x4());
	EXPECT_FALSE(pMatrix->Write(pStream));

	pStream->Seek(0, SEEK_ORIGIN_BEGIN);
	Strong<CArgumentArray> pArray = Strong<CArgumentArray>::Adopt(new CArgumentArray());
	pArray->AddNumber(1.0);
	EXPECT_FALSE(pArray->Write(pStream));
}

TEST(ArgumentsBinary, FunctionsArriveWithoutCallable)
{
	class CNoop : public CFunction
	{
	public:
		// This callable does nothing and exists only to be held by the function value.
		bool Call(CArgumentArray*, CReturnValue*) override { return true; }
	};
	Strong<CFunction> pFunction = Strong<CFunction>::Adopt(new CNoop());
	Strong<CArgumentFunction> pArgument = Strong<CArgumentFunction>::Adopt(new CArgumentFunction(pFunction));
	Bytes written;
	ASSERT_TRUE(Encode(pArgument, written));
	EXPECT_TRUE(written.empty());
	ArgRef pRead = Decode(ARGUMENT_FUNCTION, written);
	ASSERT_TRUE(pRead);
	EXPECT_EQ(nullptr, pRead->ToFunction());
	// Reading into a function value drops the callable it held.
	EXPECT_TRUE(pArgument->Read(Input({})));
	EXPECT_EQ(nullptr, pArgument->GetFunction());
	// A count of 1 means only pFunction still holds the callable, so the read released the value's
	// reference to it.
	EXPECT_EQ(1, pFunction->GetRefCount());
}

namespace
{
	// An array of two references to the array below it, depth times over a
	// leaf: written out, 2^depth leaves.
	Strong<CArgumentArray> SharedTower(int depth)
	{
		Strong<CArgumentArray> pTower = Strong<CArgumentArray>::Adopt(new CArgumentArray());
		pTower->AddNumber((int32)1);
		for (int i = 0; i < depth; i++)
		{
			// AddAndOwn takes over a reference, so each add is preceded by AddRef. When pTower is
			// reassigned, its own reference to the old level is released, leaving the two held by
			// pNext. Depth 0 is just [1].
			Strong<CArgumentArray> pNext = Strong<CArgumentArray>::Adopt(new CArgumentArray(2));
			pTower->AddRef();
			pNext->AddAndOwn(pTower);
			pTower->AddRef();
			pNext->AddAndOwn(pTower);
			pTower = pNext;
		}
		return pTower;
	}
}

// A value that holds one part in many places is written out whole, as the
// format has it, while that stays below the largest value written; past it
// it is neither measured nor written, and finding out costs no more than
// that largest value.
TEST(ArgumentsBinary, SharedPartsAreWrittenOutOnlyUpToTheLargestValue)
{
	Strong<CArgumentArray> pSmall = SharedTower(4);
	Bytes written;
	ASSERT_TRUE(Encode(pSmall, written));
	ArgRef pRead = Decode(ARGUMENT_ARRAY, written);
	ASSERT_TRUE(pRead);
	size_t size = 0;
	ASSERT_TRUE(pRead->GetSize(size));
	EXPECT_EQ(written.size(), size);
	// 16 arrays of the leaf (a count byte, a tag and four bytes) under 15
	// arrays of a count byte and two tags.
	EXPECT_EQ(16u * 6 + 15u * 3, written.size());

	// 2^60 leaves: refused at once.
	Strong<CArgumentArray> pHuge = SharedTower(60);
	// Measuring fails instead of walking 2^60 leaves, and Write leaves the stream empty, so
	// nothing partial is written.
	EXPECT_FALSE(pHuge->GetSize(size));
	Strong<CUnlimitedStream> pStream = Strong<CUnlimitedStream>::Adopt(new CUnlimitedStream());
	EXPECT_FALSE(pHuge->Write(pStream));
	EXPECT_EQ(0u, pStream->GetLength());
	// The same through a map.
	Strong<CArgumentMap> pMap = Strong<CArgumentMap>::Adopt(new CArgumentMap());
	// Set takes over a reference, like AddAndOwn, so the map's hold is added first.
	pHuge->AddRef();
	pMap->Set("tower", pHuge);
	EXPECT_FALSE(pMap->GetSize(size));
	EXPECT_FALSE(pMap->Write(pStream));
	EXPECT_EQ(0u, pStream->GetLength());
}

// A clone of a value that holds one part in many places holds one copy of
// it in the same places, whatever its size written out.
TEST(ArgumentsBinary, ClonesShareWhatTheValueShares)
{
	Strong<CArgumentArray> pTower = SharedTower(60);
	Strong<CArgumentMap> pMap = Strong<CArgumentMap>::Adopt(new CArgumentMap());
	pTower->AddRef();
	pMap->Set("a", pTower);
	pTower->AddRef();
	pMap->Set("b", pTower);
	// Both keys hold the same tower, so the clone's "a" and "b" are one object, distinct from the
	// original. A clone that copied every reference separately would need 2^60 arrays.
	ArgRef pClone = Own(pMap->Clone());
	ASSERT_TRUE(pClone);
	CArgumentMap* pCopy = static_cast<CArgumentMap*>(pClone.Get());
	CArgument* pA = pCopy->Get("a");
	ASSERT_TRUE(pA);
	EXPECT_EQ(pA, pCopy->Get("b"));
	EXPECT_NE(static_cast<CArgument*>(pTower.Get()), pA);
	// Every level of the copy holds the level below twice, and is a copy.
	CArgument* pLevel = pA;
	for (int i = 0; i < 60; i++)
	{
		ASSERT_EQ(ARGUMENT_ARRAY, pLevel->GetType());
		CArgumentArray* pArray = static_cast<CArgumentArray*>(pLevel);
		ASSERT_EQ(2u, pArray->GetCount());
		EXPECT_EQ(pArray->Get(0), pArray->Get(1));
		pLevel = pArray->Get(0);
	}
	int32 iLeaf = 0;
	ASSERT_EQ(ARGUMENT_ARRAY, pLevel->GetType());
	ASSERT_TRUE(static_cast<CArgumentArray*>(pLevel)->Get(0)->ToNumber(iLeaf));
	EXPECT_EQ(1, iLeaf);
}
