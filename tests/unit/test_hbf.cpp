/*
 * Builds HBF chunk files byte by byte in memory (little-endian integers, length-prefixed strings,
 * chunk bodies whose layout depends on the version, and an optional zlib-compressed body) and
 * loads them through CElementChunk::Load over a memory stream to check the resulting element tree.
 * The helpers are layered: Element and tChunk describe a tree, Body serializes it recursively, and
 * File wraps it under an unnamed root chunk behind a header. Further tests check that damaged,
 * oversized or too-deeply nested input yields null, that the chunk type registry creates the
 * expected classes, and that the same loader parses XML text in several encodings. Each test owns
 * and deletes the tree it loads, and releases each stream it creates.
 */
#include <algorithm>
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include <zlib.h>
#include "Engine/TavrinArguments.h"
#include "Engine/TavrinHBF.h"

using namespace Tavrin3D;

namespace
{
	typedef std::vector<uint8> tBytes;

	// Little-endian building blocks of an HBF file.
	void PutU16(tBytes& out, uint32 v)
	{
		// Low byte first, so 0x1234 is written as 34 12; any bits above 16 are dropped.
		out.push_back((uint8)v);
		out.push_back((uint8)(v >> 8));
	}

	// Least significant byte first: 0x12345678 is written as 78 56 34 12.
	void PutU32(tBytes& out, uint32 v)
	{
		for (int i = 0; i < 4; i++)
			out.push_back((uint8)(v >> (8 * i)));
	}

	// The length is a varint holding seven bits per byte, low group first, with the high bit set
	// on every byte but the last. For 200: 200 & 0x7F = 72, which with 0x80 gives 0xC8, then 200
	// >> 7 = 1. The string bytes follow with no terminator.
	void PutString(tBytes& out, const std::string& s)
	{
		uint32 n = (uint32)s.size();
		while (n > 127)
		{
			out.push_back((uint8)((n & 0x7F) | 0x80));
			n >>= 7;
		}
		out.push_back((uint8)n);
		out.insert(out.end(), s.begin(), s.end());
	}

	void Append(tBytes& out, const tBytes& more)
	{
		out.insert(out.end(), more.begin(), more.end());
	}

	// An element payload: the value, then a map of string attributes.
	tBytes ElementPayload(const std::string& value, const std::vector<std::pair<std::string, std::string>>& attributes)
	{
		tBytes out;
		PutString(out, value);
		// The attribute count is a single byte, so more than 255 attributes would wrap. Each
		// attribute is tagged ARGUMENT_STRING, then its name and value follow as strings.
		// ElementPayloadRoundTrips expects this same byte layout from WriteData.
		out.push_back((uint8)attributes.size());
		for (const auto& attribute : attributes)
		{
			out.push_back(ARGUMENT_STRING);
			PutString(out, attribute.first);
			PutString(out, attribute.second);
		}
		return out;
	}

	// Test-side description of a chunk. Its type is written by the parent just before the body.
	// The payload is raw bytes, and the children are serialized recursively after it.
	struct tChunk
	{
		uint32 type;
		std::string name;
		tBytes payload;
		std::vector<tChunk> children;
	};

	// A chunk body (without its type) in the layout of `version`.
	tBytes Body(const tChunk& chunk, uint32 version)
	{
		tBytes out;
		// Version 6 prefixes the name with a header size and follows it with a data size. Both let
		// a reader skip spare bytes, which the Version6 tests depend on.
		if (version == 6)
		{
			// The header size counts the name's bytes and one length byte.
			PutU16(out, (uint32)chunk.name.size() + 1);
			PutString(out, chunk.name);
			// The data size covers the 4-byte payload size field plus the payload, so an 11-byte
			// payload gives 15.
			PutU32(out, 4 + (uint32)chunk.payload.size());
		}
		else
			PutString(out, chunk.name);
		// All versions carry the payload size and then the payload itself.
		PutU32(out, (uint32)chunk.payload.size());
		Append(out, chunk.payload);
		// The child count is a u16 in version 6 and a u32 in versions 7 and 8.
		if (version == 6)
			PutU16(out, (uint32)chunk.children.size());
		else
			PutU32(out, (uint32)chunk.children.size());
		// A body holds no type of its own, so each child's type is written here, in front of the
		// child's body.
		for (const tChunk& child : chunk.children)
		{
			PutU32(out, child.type);
			Append(out, Body(child, version));
		}
		return out;
	}

	tBytes Header(uint8 mode, uint32 version)
	{
		// Four bytes of magic and mode, then the version. Version 8 adds one more u32, so its
		// header is 12 bytes and the others are 8; the offsets in DamagedFilesGiveNull count from
		// that 12.
		tBytes out = {'H', 'B', 'F', mode};
		PutU32(out, version);
		if (version == 8)
			PutU32(out, 0x12345678);
		return out;
	}

	// A whole file whose root holds `top`.
	tBytes File(const tChunk& top, uint32 version, bool bCompressed)
	{
		// The file root has type 0 and an empty name. Its own type 0 is written as the u32 just
		// below.
		tChunk root{0, "", {}, {top}};
		tBytes body;
		PutU32(body, 0);
		Append(body, Body(root, version));
		// Mode 'Z' marks a compressed body and 0xFF a plain one. Other mode bytes send the input
		// down the XML path, as WrongModeOrVersionIsReadAsXml checks.
		tBytes out = Header(bCompressed ? 'Z' : 0xFF, version);
		if (!bCompressed)
		{
			Append(out, body);
			return out;
		}
		// compressBound gives the worst-case output size. compress2 then overwrites packedSize
		// with the real size, and the vector is trimmed to it.
		uLongf packedSize = compressBound(body.size());
		tBytes packed(packedSize);
		EXPECT_EQ(Z_OK, compress2(packed.data(), &packedSize, body.data(), body.size(), 9));
		packed.resize(packedSize);
		// The compressed layout is: inflated size, compressed size, then a u32 that the root keeps
		// as m_uiCompressedValue, then the zlib stream. In version 7 these land at offsets 8, 12,
		// 16 and 20.
		PutU32(out, (uint32)body.size());
		PutU32(out, (uint32)packed.size());
		PutU32(out, 0xCAFEBABE);
		Append(out, packed);
		return out;
	}

	tChunk Element(const std::string& name, const std::string& value,
		const std::vector<std::pair<std::string, std::string>>& attributes, std::vector<tChunk> children = {})
	{
		// Wraps a value and its attributes as a CHUNK_ELEMENT payload, so element chunks always
		// carry a readable payload.
		return tChunk{CHUNK_ELEMENT, name, ElementPayload(value, attributes), std::move(children)};
	}

	// Loads from a memory stream over a copy of the bytes.
	CElementChunk* LoadBytes(const tBytes& bytes)
	{
		// The copy is destroyed when this function returns, so the tree returned must not keep
		// pointers into it.
		tBytes copy = bytes;
		CMemoryStream* pStream = new CMemoryStream(copy.data(), copy.size(), STREAM_ACCESS_READ);
		CElementChunk* pElement = CElementChunk::Load(pStream);
		pStream->Release();
		return pElement;
	}

	CElementChunk* LoadText(const std::string& text)
	{
		return LoadBytes(tBytes(text.begin(), text.end()));
	}

	std::string Value(const CElementChunk* pElement)
	{
		// GetValue reports the value's length separately. Building the string with that length
		// needs no terminator and keeps any embedded bytes.
		size_t length = 0;
		const TChar* szValue = pElement->GetValue(&length);
		return std::string(szValue, length);
	}

	CElementChunk* ChildElement(const CChunk* pParent, size_t index)
	{
		// dynamic_cast gives null when the child is not an element, which the callers' ASSERT_NE
		// checks turn into a test failure.
		return dynamic_cast<CElementChunk*>(pParent->GetChild(index));
	}

	// A sample document: a server name with text, and two modules with attributes.
	tChunk SampleTree()
	{
		// The data chunk at index 2 sits between the two modules, so the module walk must skip it.
		// Its element child checks that subtrees under non-element chunks are kept.
		return Element("config", "", {{"version", "2"}},
			{
				Element("servername", "My Server", {}),
				Element("module", "", {{"src", "first"}}),
				tChunk{CHUNK_DATA, "blob", {1, 2, 3}, {Element("inner", "deep", {})}},
				Element("module", "", {{"src", "second"}}),
			});
	}

	void ExpectSampleTree(const CElementChunk* pRoot)
	{
		ASSERT_NE(nullptr, pRoot);
		EXPECT_EQ("config", pRoot->GetName());
		EXPECT_STREQ("2", pRoot->Attribute("version"));
		EXPECT_EQ(nullptr, pRoot->GetParent());
		// The four children are servername, module, blob and module, in that order.
		ASSERT_EQ(4u, pRoot->GetChildCount());

		CElementChunk* pName = ChildElement(pRoot, 0);
		ASSERT_NE(nullptr, pName);
		EXPECT_EQ("My Server", Value(pName));

		// An unknown or raw chunk keeps its payload and its subtree.
		CDataChunk* pBlob = dynamic_cast<CDataChunk*>(pRoot->GetChild(2));
		ASSERT_NE(nullptr, pBlob);
		ASSERT_EQ(3u, pBlob->GetSize());
		EXPECT_EQ(0, memcmp(pBlob->GetData(), "\x01\x02\x03", 3));
		ASSERT_EQ(1u, pBlob->GetChildCount());
		EXPECT_EQ("deep", Value(ChildElement(pBlob, 0)));

		// Walking every child of one name.
		std::vector<std::string> sources;
		// The lookup passes "MODULE" while the names are lowercase; the final true allows the case
		// to differ (ChunkTree shows that false is exact). Each search restarts at the match's
		// index plus one, and null ends the loop.
		for (CChunk* pModule = pRoot->FindChunk(CHUNK_ELEMENT, 0, "MODULE", true); pModule;
			pModule = pRoot->FindChunk(CHUNK_ELEMENT, pModule->GetIndex() + 1, "MODULE", true))
			sources.push_back(static_cast<CElementChunk*>(pModule)->Attribute("src"));
		EXPECT_EQ((std::vector<std::string>{"first", "second"}), sources);
	}
}

TEST(HBF, ReadsEveryVersionPlainAndCompressed)
{
	// Six combinations in all: three versions, each plain and compressed. Every one must produce
	// the same tree and report its own version.
	for (uint32 version : {6u, 7u, 8u})
	{
		for (bool bCompressed : {false, true})
		{
			SCOPED_TRACE(testing::Message() << "version " << version << (bCompressed ? " compressed" : " plain"));
			CElementChunk* pRoot = LoadBytes(File(SampleTree(), version, bCompressed));
			ExpectSampleTree(pRoot);
			// ExpectSampleTree's ASSERTs only leave the helper, so the test can still reach this
			// line with a null root.
			if (pRoot)
			{
				EXPECT_EQ(version, pRoot->GetVersion());
			}
			delete pRoot;
		}
	}
}

TEST(HBF, RootKeepsTheCompressedHeaderValue)
{
	tBytes bytes = File(SampleTree(), 7, true);
	CMemoryStream* pStream = new CMemoryStream(bytes.data(), bytes.size(), STREAM_ACCESS_READ);
	// Calling ReadFile directly on a stack root exposes the compressed flag and the stored header
	// value. Load returns only the element.
	CRootChunk root;
	EXPECT_TRUE(root.ReadFile(pStream));
	EXPECT_TRUE(root.m_bCompressed);
	EXPECT_EQ(0xCAFEBABEu, root.m_uiCompressedValue);
	pStream->Release();
}


namespace
{
	// A version-6 file whose unnamed root holds the one element chunk given.
	tBytes Version6FileWith(const tBytes& element)
	{
		tBytes file = Header(0xFF, 6);
		PutU32(file, 0);
		// An empty root body ends in its u16 child count. The hand-built element is appended after
		// the root, so setting that count to 1 makes the loader read the element as the root's
		// only child, byte for byte as written.
		tBytes rootBody = Body(tChunk{0, "", {}, {}}, 6);
		rootBody[rootBody.size() - 2] = 1; // one child (u16)
		Append(file, rootBody);
		PutU32(file, CHUNK_ELEMENT);
		Append(file, element);
		return file;
	}
}

TEST(HBF, Version6SkipsTheExtraHeaderAndDataBytes)
{
	// Two spare header bytes after the name and three spare data bytes after the payload.
	tBytes element;
	// The header size is 7: the 4 bytes of "root", its 1 length byte, and 2 spare bytes.
	PutU16(element, 1 + 4 + 2);
	PutString(element, "root");
	element.push_back(0xEE);
	element.push_back(0xEE);
	tBytes payload = ElementPayload("text", {{"a", "b"}});
	// The data size is 4 (the size field) + 11 (the payload) + 3 (spare) = 18.
	PutU32(element, 4 + (uint32)payload.size() + 3);
	PutU32(element, (uint32)payload.size());
	Append(element, payload);
	element.insert(element.end(), {0xDD, 0xDD, 0xDD});
	// Zero children ends the element.
	PutU16(element, 0);

	tBytes file = Version6FileWith(element);

	// Load returns the first element under the file root, so pRoot is the element named "root"
	// itself.
	CElementChunk* pRoot = LoadBytes(file);
	ASSERT_NE(nullptr, pRoot);
	EXPECT_EQ("root", pRoot->GetName());
	EXPECT_EQ("text", Value(pRoot));
	EXPECT_STREQ("b", pRoot->Attribute("a"));
	delete pRoot;

	// A header size smaller than the name, or a data size smaller than the payload,
	// would skip backwards: refused.
	tBytes shortHeader = file;
	// The element's bytes end the file, so they start at the file length minus the element length.
	size_t elementStart = file.size() - element.size();
	// A header size of 2 is smaller than the 5 bytes the name takes. The high byte was already 0.
	shortHeader[elementStart] = 2;
	shortHeader[elementStart + 1] = 0;
	EXPECT_EQ(nullptr, LoadBytes(shortHeader));
	tBytes shortData = file;
	// The data size follows the 2-byte header size, the 5 name bytes and the 2 spare bytes. Its
	// old value 18 fits in the low byte, so writing 3 makes it smaller than 4 + 11.
	size_t dataSizeAt = elementStart + 2 + 5 + 2;
	shortData[dataSizeAt] = 3;
	EXPECT_EQ(nullptr, LoadBytes(shortData));
}

TEST(HBF, Version6HeaderSizeCountsOneLengthByteForTheName)
{
	// Names of 128 bytes and more take two length bytes, but the header size
	// still counts the name as its bytes plus one.
	struct tCase
	{
		size_t m_NameLength;
		uint32 m_uiSpare;
	};
	// 127 is the longest name with a one-byte length; 200 and 300 take two. For 200 bytes with 2
	// spare, the header size is 203 while 204 bytes actually follow it.
	for (const tCase& c : std::vector<tCase>{{4, 0}, {4, 3}, {127, 0}, {200, 0}, {200, 2}, {300, 5}})
	{
		SCOPED_TRACE(testing::Message() << "name of " << c.m_NameLength << " bytes, " << c.m_uiSpare << " spare");
		std::string name(c.m_NameLength, 'n');
		tBytes element;
		PutU16(element, (uint32)name.size() + 1 + c.m_uiSpare);
		PutString(element, name);
		element.insert(element.end(), c.m_uiSpare, 0xEE);
		tBytes payload = ElementPayload("text", {{"a", "b"}});
		PutU32(element, 4 + (uint32)payload.size());
		PutU32(element, (uint32)payload.size());
		Append(element, payload);
		PutU16(element, 0);

		CElementChunk* pRoot = LoadBytes(Version6FileWith(element));
		ASSERT_NE(nullptr, pRoot);
		EXPECT_EQ(name, pRoot->GetName());
		EXPECT_EQ("text", Value(pRoot));
		EXPECT_STREQ("b", pRoot->Attribute("a"));
		delete pRoot;
	}
}

TEST(HBF, FirstChildMustBeAnElement)
{
	// The root's first child is a data chunk and the element comes second. Load refuses this
	// instead of searching on.
	tChunk root{0, "", {}, {tChunk{CHUNK_DATA, "x", {9}, {}}, Element("config", "", {})}};
	tBytes file = Header(0xFF, 7);
	PutU32(file, 0);
	Append(file, Body(root, 7));
	EXPECT_EQ(nullptr, LoadBytes(file));
}

TEST(HBF, DamagedFilesGiveNull)
{
	// A plain version 8 file, so the header is 12 bytes.
	tBytes good = File(SampleTree(), 8, false);
	struct tCase
	{
		const char* szName;
		tBytes bytes;
	};
	std::vector<tCase> cases;
	// The cut points land inside the magic (3), the header (8), the root's type (14, before 16),
	// the root body (20) and the children (40).
	for (size_t cut : {3u, 8u, 14u, 20u, 40u})
		cases.push_back({"truncated", tBytes(good.begin(), good.begin() + cut)});
	cases.push_back({"truncated before the last byte", tBytes(good.begin(), good.end() - 1)});

	// The element's payload size (right after its name) claims more than the file holds.
	tBytes pastEnd = good;
	// 12 + 4 + 1 + 4 + 4 + 4 + 7 = 36. The last 7 is the length byte plus the six letters of
	// "config". Byte 36 + 3 is the size's most significant byte, so 0x7F there claims at least
	// 0x7F000000 bytes.
	size_t sizeAt = 12 + 4 + 1 + 4 + 4 + 4 + 7; // header, root type, root body, child type, "config"
	pastEnd[sizeAt + 3] = 0x7F;
	cases.push_back({"payload past the end", pastEnd});

	// A child count no file could hold.
	tBytes hugeCount = good;
	// Offset 21 is the root's child count: 12 header + 4 type + 1 empty name + 4 payload size. All
	// 0xFF claims 4294967295 children.
	size_t countAt = 12 + 4 + 1 + 4;
	ASSERT_GE(hugeCount.size(), countAt + 4);
	std::fill(hugeCount.begin() + countAt, hugeCount.begin() + countAt + 4, (uint8_t)0xFF);
	cases.push_back({"huge child count", hugeCount});

	tBytes garbage(300);
	for (size_t i = 0; i < garbage.size(); i++)
		garbage[i] = (uint8)(i * 37 + 11);
	cases.push_back({"garbage", garbage});
	// A valid version 7 header followed by bytes that are not a chunk tree.
	tBytes hbfGarbage = Header(0xFF, 7);
	Append(hbfGarbage, garbage);
	cases.push_back({"HBF header then garbage", hbfGarbage});
	cases.push_back({"empty", {}});

	for (const tCase& c : cases)
	{
		SCOPED_TRACE(c.szName);
		CElementChunk* pRoot = LoadBytes(c.bytes);
		EXPECT_EQ(nullptr, pRoot);
		delete pRoot;
	}
}

TEST(HBF, WrongModeOrVersionIsReadAsXml)
{
	// Such files are not HBF; as XML text they are nonsense.
	for (uint32 version : {5u, 9u})
	{
		tBytes file = File(SampleTree(), 7, false);
		// Byte 4 is the low byte of the version; 5 and 9 lie just outside versions 6 to 8.
		file[4] = (uint8)version;
		EXPECT_EQ(nullptr, LoadBytes(file)) << version;
	}
	tBytes file = File(SampleTree(), 7, false);
	// Byte 3 is the mode; 'Q' is neither 'Z' nor 0xFF.
	file[3] = 'Q';
	EXPECT_EQ(nullptr, LoadBytes(file));

	// XML whose first bytes happen to spell "HBF" is still XML.
	CElementChunk* pRoot = LoadText("HBF");
	EXPECT_EQ(nullptr, pRoot);
	pRoot = LoadText("<HBF/>");
	ASSERT_NE(nullptr, pRoot);
	EXPECT_EQ("HBF", pRoot->GetName());
	delete pRoot;
}

TEST(HBF, CompressedBodyMustInflateExactly)
{
	tBytes good = File(SampleTree(), 7, true);
	CElementChunk* pRoot = LoadBytes(good);
	ASSERT_NE(nullptr, pRoot);
	delete pRoot;

	// Announced sizes at offset 8 (inflated) and 12 (compressed).
	auto withInflated = [&](uint32 size) {
		tBytes bytes = good;
		for (int i = 0; i < 4; i++)
			bytes[8 + i] = (uint8)(size >> (8 * i));
		return bytes;
	};
	// Reads back the inflated size. The top byte is cast to uint32 before the shift so that it is
	// not shifted into an int's sign bit.
	uint32 inflated = good[8] | (good[9] << 8) | (good[10] << 16) | ((uint32)good[11] << 24);
	// One more than the real size means the body ends early; one less means bytes are left over.
	// Both are refused.
	EXPECT_EQ(nullptr, LoadBytes(withInflated(inflated + 1))) << "body shorter than announced";
	EXPECT_EQ(nullptr, LoadBytes(withInflated(inflated - 1))) << "body longer than announced";
	EXPECT_EQ(nullptr, LoadBytes(withInflated(0xFFFFFFFF))) << "absurd size";

	tBytes corrupt = good;
	// Offset 24 is four bytes into the zlib stream, and the second flip lands near the end.
	corrupt[24] ^= 0xFF;
	corrupt[corrupt.size() - 3] ^= 0x55;
	EXPECT_EQ(nullptr, LoadBytes(corrupt)) << "corrupt stream";

	// Dropping the last 4 bytes leaves fewer bytes than the announced compressed size.
	tBytes cut(good.begin(), good.end() - 4);
	EXPECT_EQ(nullptr, LoadBytes(cut)) << "compressed bytes missing";
}

TEST(HBF, ZlibBombIsRefusedWithoutInflatingIt)
{
	// 96 MiB of zeros compress to about 100 KiB: both the announced size and the
	// real content are beyond what a document may inflate to.
	const size_t bombSize = 96u * 1024 * 1024;
	z_stream zs;
	memset(&zs, 0, sizeof(zs));
	ASSERT_EQ(Z_OK, deflateInit(&zs, 9));
	tBytes zeros(1024 * 1024);
	tBytes packed(1024 * 1024);
	tBytes compressed;
	// Zeros are fed 1 MiB at a time, with Z_FINISH on the last block. The inner loop drains output
	// as long as deflate fills the whole buffer, because a full buffer means more output may be
	// pending.
	for (size_t done = 0; done < bombSize; done += zeros.size())
	{
		zs.next_in = zeros.data();
		zs.avail_in = (uInt)zeros.size();
		int flush = done + zeros.size() >= bombSize ? Z_FINISH : Z_NO_FLUSH;
		do
		{
			zs.next_out = packed.data();
			zs.avail_out = (uInt)packed.size();
			deflate(&zs, flush);
			compressed.insert(compressed.end(), packed.data(), packed.data() + (packed.size() - zs.avail_out));
		} while (zs.avail_out == 0);
	}
	deflateEnd(&zs);

	// The first announced size is the true one and the second is a smaller one that still does not
	// match the content. The stored header value is 0.
	for (uint32 announced : {(uint32)bombSize, 60u * 1024 * 1024})
	{
		tBytes file = Header('Z', 7);
		PutU32(file, announced);
		PutU32(file, (uint32)compressed.size());
		PutU32(file, 0);
		Append(file, compressed);
		EXPECT_EQ(nullptr, LoadBytes(file)) << announced;
	}

	// A size beyond what deflate can reach from so few bytes.
	tBytes tiny = Header('Z', 7);
	// Deflate expands by at most about 1032:1, so 16 bytes can reach only about 16 KiB, far below
	// the 10 MiB claimed.
	PutU32(tiny, 10 * 1024 * 1024);
	PutU32(tiny, 16);
	PutU32(tiny, 0);
	tiny.resize(tiny.size() + 16, 0);
	EXPECT_EQ(nullptr, LoadBytes(tiny));
}

TEST(HBF, NestingDepthIsLimited)
{
	// Builds a leaf plus levels - 1 wrappers, that is levels element chunks, which File then
	// places under the unnamed root.
	auto nested = [](int levels) {
		tChunk chunk = Element("leaf", "", {});
		for (int i = 1; i < levels; i++)
			chunk = Element("level", "", {}, {chunk});
		return chunk;
	};
	CElementChunk* pRoot = LoadBytes(File(nested(CChunk::MAX_DEPTH), 7, false));
	ASSERT_NE(nullptr, pRoot);
	delete pRoot;
	EXPECT_EQ(nullptr, LoadBytes(File(nested(CChunk::MAX_DEPTH + 1), 7, false)));

	// A long chain of one-child chunks written by hand, far past the limit.
	tBytes file = Header(0xFF, 7);
	PutU32(file, 0);
	// Each step writes one body (empty name, no payload, one child) and then the type of the next
	// child. The last type has no body after it.
	for (int i = 0; i < 100000; i++)
	{
		file.push_back(0);    // name
		PutU32(file, 0);      // payload size
		PutU32(file, 1);      // one child
		PutU32(file, CHUNK_DATA);
	}
	EXPECT_EQ(nullptr, LoadBytes(file));
}

TEST(HBF, ElementPayloadRoundTrips)
{
	CElementChunk element;
	// The third argument to SetAttribute is the value's length.
	element.SetValue("hello");
	element.SetAttribute("name", "value", 5);
	CUnlimitedStream* pStream = new CUnlimitedStream();
	ASSERT_TRUE(element.WriteData(pStream));
	// The value length is 5, then "hello", the attribute count 1, the tag, "name" with length 4,
	// and "value" with length 5. This is the same layout that ElementPayload builds.
	const uint8 expected[] = {5, 'h', 'e', 'l', 'l', 'o', 1, ARGUMENT_STRING, 4, 'n', 'a', 'm', 'e', 5, 'v', 'a', 'l', 'u', 'e'};
	ASSERT_EQ(sizeof(expected), pStream->GetLength());
	EXPECT_EQ(0, memcmp(expected, pStream->GetData(), sizeof(expected)));

	// Rewinds so that ReadData parses the very bytes that WriteData produced.
	pStream->Seek(0, SEEK_ORIGIN_BEGIN);
	CElementChunk copy;
	ASSERT_TRUE(copy.ReadData(pStream));
	EXPECT_EQ("hello", Value(&copy));
	EXPECT_STREQ("value", copy.Attribute("name"));
	pStream->Release();
}

TEST(HBF, AttributeIsExactAndStringOnly)
{
	CElementChunk element;
	element.SetAttribute("Port", "22003", 5);
	// An integer argument stored under its own name, to show that Attribute returns only string
	// values.
	element.GetAttributes()->Set("count", new CArgumentInteger(4));
	size_t length = 0;
	EXPECT_STREQ("22003", element.Attribute("Port", &length));
	EXPECT_EQ(5u, length);
	// Matching is case-sensitive: "port" does not find "Port".
	EXPECT_EQ(nullptr, element.Attribute("port"));
	EXPECT_EQ(nullptr, element.Attribute("count"));
	EXPECT_EQ(nullptr, element.Attribute("missing"));
}

TEST(ChunkTree, OrphanAndFindKeepPositionsRight)
{
	CElementChunk* pRoot = new CElementChunk();
	for (const char* szName : {"a", "B", "a", "c", "A"})
	{
		CElementChunk* pChild = new CElementChunk();
		pChild->SetName(szName);
		pRoot->AddChild(pChild);
	}
	// With exact case "b" misses "B" at index 1, but without case it finds it. None of the
	// children is a data chunk.
	EXPECT_EQ(nullptr, pRoot->FindChunk(CHUNK_ELEMENT, 0, "b", false));
	EXPECT_EQ(pRoot->GetChild(1), pRoot->FindChunk(CHUNK_ELEMENT, 0, "b", true));
	EXPECT_EQ(nullptr, pRoot->FindChunk(CHUNK_DATA, 0, "a", true));

	// Taking a child out renumbers the later ones.
	CChunk* pTaken = pRoot->GetChild(1);
	// Leaves a, a, c, A at indexes 0 to 3. The case-insensitive walk then finds 0, 1 and 3, which
	// depends on the indexes having shifted down.
	pTaken->Orphan();
	EXPECT_EQ(nullptr, pTaken->GetParent());
	delete pTaken;
	ASSERT_EQ(4u, pRoot->GetChildCount());
	int found = 0;
	for (CChunk* p = pRoot->FindChunk(CHUNK_ELEMENT, 0, "a", true); p; p = pRoot->FindChunk(CHUNK_ELEMENT, p->GetIndex() + 1, "a", true))
		found++;
	EXPECT_EQ(3, found);

	// Destroying a child detaches it; destroying the root takes the rest.
	delete pRoot->GetChild(0);
	EXPECT_EQ(3u, pRoot->GetChildCount());
	delete pRoot;
}

TEST(ChunkTypes, RegistryFactories)
{
	struct tCase
	{
		uint32 type;
		bool bData, bImage, bHistory, bElement;
	};
	// Ids 42 and 100000 have no factory and fall back to plain data chunks. CHUNK_IMAGEDATA chunks
	// are also data chunks, and CHUNK_TEXTURE is none of the four classes.
	const tCase cases[] = {
		{CHUNK_DATA, true, false, false, false},
		{CHUNK_IMAGEDATA, true, true, false, false},
		{CHUNK_HISTORY, false, false, true, false},
		{CHUNK_TEXTURE, false, false, false, false},
		{CHUNK_ELEMENT, false, false, false, true},
		{42, true, false, false, false},
		{100000, true, false, false, false},
	};
	for (const tCase& c : cases)
	{
		SCOPED_TRACE(c.type);
		CChunk* pChunk = CChunkTypes::m_Global._Create(c.type);
		ASSERT_NE(nullptr, pChunk);
		EXPECT_EQ(c.type, pChunk->GetType());
		EXPECT_EQ(8u, pChunk->GetVersion());
		EXPECT_EQ(c.bData, dynamic_cast<CDataChunk*>(pChunk) != nullptr);
		EXPECT_EQ(c.bImage, dynamic_cast<CImageDataChunk*>(pChunk) != nullptr);
		EXPECT_EQ(c.bHistory, dynamic_cast<CHistoryChunk*>(pChunk) != nullptr);
		EXPECT_EQ(c.bElement, dynamic_cast<CElementChunk*>(pChunk) != nullptr);
		delete pChunk;
	}

	// A private registry: custom ids in both ranges, replaced and null factories.
	CChunkTypes types;
	types.RegisterCustomChunk(50, [](uint32) -> CChunk* { return new CHistoryChunk(); });
	types.RegisterCustomChunk(5000, [](uint32) -> CChunk* { return new CElementChunk(); });
	// This factory returns null, yet _Create still yields a data chunk. Every created chunk
	// carries the requested id, even when it comes from a custom factory.
	types.RegisterCustomChunk(CHUNK_DATA, [](uint32) -> CChunk* { return nullptr; });
	for (uint32 type : {50u, 5000u, (uint32)CHUNK_DATA})
	{
		CChunk* pChunk = types._Create(type);
		ASSERT_NE(nullptr, pChunk);
		EXPECT_EQ(type, pChunk->GetType());
		EXPECT_EQ(type == 50, dynamic_cast<CHistoryChunk*>(pChunk) != nullptr);
		EXPECT_EQ(type == 5000, dynamic_cast<CElementChunk*>(pChunk) != nullptr);
		EXPECT_EQ(type == CHUNK_DATA, dynamic_cast<CDataChunk*>(pChunk) != nullptr);
		delete pChunk;
	}
}

TEST(ChunkTypes, HistoryAndDataPayloads)
{
	// The history payload is read as m_szText and written back as the same 5 bytes. The empty data
	// chunk checks the zero-size case.
	tChunk note{CHUNK_HISTORY, "note", {'s', 'a', 'v', 'e', 'd'}, {}};
	tChunk empty{CHUNK_DATA, "empty", {}, {}};
	tChunk root{0, "", {}, {Element("doc", "", {}), note, empty}};
	tBytes file = Header(0xFF, 7);
	PutU32(file, 0);
	Append(file, Body(root, 7));
	CMemoryStream* pStream = new CMemoryStream(file.data(), file.size(), STREAM_ACCESS_READ);
	CRootChunk rootChunk;
	ASSERT_TRUE(rootChunk.ReadFile(pStream));
	// The stream is released before the tree is inspected, so the tree must stand without it.
	pStream->Release();

	CHistoryChunk* pNote = dynamic_cast<CHistoryChunk*>(rootChunk.GetChild(1));
	ASSERT_NE(nullptr, pNote);
	EXPECT_EQ("saved", pNote->m_szText);
	CUnlimitedStream* pOut = new CUnlimitedStream();
	ASSERT_TRUE(pNote->WriteData(pOut));
	EXPECT_EQ(5u, pOut->GetLength());
	pOut->Release();

	CDataChunk* pEmpty = dynamic_cast<CDataChunk*>(rootChunk.GetChild(2));
	ASSERT_NE(nullptr, pEmpty);
	EXPECT_EQ(0u, pEmpty->GetSize());
	EXPECT_EQ(nullptr, pEmpty->GetData());
}

TEST(ElementXml, AttributesTextAndChildren)
{
	const char* szXml =
		"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
		"<!-- server settings -->\n"
		"<config version=\"2\" Mode='fast'>\n"
		"\t<ServerName>My &amp; Server</ServerName>\n"
		"\t<module src=\"first\"/>\n"
		"\t<mixed>before<child/>after</mixed>\n"
		"\t<late><child/>after</late>\n"
		"\t<module src=\"second\">\n"
		"\t\t<![CDATA[<raw>]]>\n"
		"\t</module>\n"
		"\t<e>&#xE9;&#233;</e>\n"
		"</config>\n";
	CElementChunk* pRoot = LoadText(szXml);
	ASSERT_NE(nullptr, pRoot);
	EXPECT_EQ("config", pRoot->GetName());
	EXPECT_STREQ("2", pRoot->Attribute("version"));
	EXPECT_STREQ("fast", pRoot->Attribute("Mode"));
	EXPECT_EQ(nullptr, pRoot->Attribute("mode"));
	EXPECT_EQ("", Value(pRoot));
	// The six children are ServerName, module, mixed, late, module and e. The prolog, the comment
	// and the whitespace add no children.
	ASSERT_EQ(6u, pRoot->GetChildCount());

	CElementChunk* pName = static_cast<CElementChunk*>(pRoot->FindChunk(CHUNK_ELEMENT, 0, "servername", true));
	ASSERT_NE(nullptr, pName);
	EXPECT_EQ("My & Server", Value(pName));
	EXPECT_EQ(nullptr, pRoot->FindChunk(CHUNK_ELEMENT, 0, "servername", false));

	// The text counts only when it comes before the first child element.
	CElementChunk* pMixed = ChildElement(pRoot, 2);
	EXPECT_EQ("before", Value(pMixed));
	EXPECT_EQ(1u, pMixed->GetChildCount());
	EXPECT_EQ("", Value(ChildElement(pRoot, 3)));

	std::vector<std::string> sources;
	for (CChunk* p = pRoot->FindChunk(CHUNK_ELEMENT, 0, "module", true); p; p = pRoot->FindChunk(CHUNK_ELEMENT, p->GetIndex() + 1, "module", true))
		sources.push_back(static_cast<CElementChunk*>(p)->Attribute("src"));
	EXPECT_EQ((std::vector<std::string>{"first", "second"}), sources);
	// Index 4 is the second module. The CDATA text is kept raw, and the whitespace around it is
	// not part of the value.
	EXPECT_EQ("<raw>", Value(ChildElement(pRoot, 4)));
	// Character references become UTF-8.
	EXPECT_EQ("\xC3\xA9\xC3\xA9", Value(ChildElement(pRoot, 5)));

	EXPECT_EQ(pRoot, pName->GetParent());
	EXPECT_EQ(0u, pName->GetIndex());
	delete pRoot;
}

TEST(ElementXml, EncodingsAndByteOrderMarks)
{
	// UTF-8 with a mark, and UTF-16 little-endian.
	CElementChunk* pRoot = LoadText("\xEF\xBB\xBF<a x=\"\xC3\xA9\">t</a>");
	ASSERT_NE(nullptr, pRoot);
	EXPECT_STREQ("\xC3\xA9", pRoot->Attribute("x"));
	delete pRoot;

	// FF FE marks UTF-16 little-endian; each ASCII character is followed by a zero byte.
	tBytes utf16 = {0xFF, 0xFE};
	for (char c : std::string("<b>v</b>"))
	{
		utf16.push_back((uint8)c);
		utf16.push_back(0);
	}
	pRoot = LoadBytes(utf16);
	ASSERT_NE(nullptr, pRoot);
	EXPECT_EQ("b", pRoot->GetName());
	EXPECT_EQ("v", Value(pRoot));
	delete pRoot;

	// Bytes that are not UTF-8 (Latin-1, stray lead bytes) are kept as they are,
	// even right before markup.
	const std::vector<std::pair<std::string, std::string>> latin = {
		{"<name>Caf\xE9</name>", "Caf\xE9"},
		{"<a>\xF0</a>", "\xF0"},
		{"<a>\xF4\x80</a>", "\xF4\x80"},
	};
	for (const auto& c : latin)
	{
		pRoot = LoadText(c.first);
		ASSERT_NE(nullptr, pRoot) << c.first;
		EXPECT_EQ(c.second, Value(pRoot));
		delete pRoot;
	}
	pRoot = LoadText("<a x=\"\xE0\"/>");
	ASSERT_NE(nullptr, pRoot);
	EXPECT_STREQ("\xE0", pRoot->Attribute("x"));
	delete pRoot;
}

TEST(ElementXml, BadTextGivesNull)
{
	// Among the failures are a duplicate attribute, an unquoted value, a second root element and
	// an unterminated character reference. The length argument keeps the embedded zero byte in its
	// case.
	const std::vector<std::string> cases = {
		"",
		"   ",
		"not xml at all",
		"<a>",
		"<a></b>",
		"<a><b></a>",
		"<a x=\"1\" x=\"2\"/>",
		"<a x=1 y=\"2\"",
		"<a>text</a><b>",
		"<a>&#x</a>x;</a>",
		"\xFE\xFF\x00<\x00a\x00/\x00>",
		std::string("<a>\0</a>", 8),
		"\x89PNG\r\n\x1A\n\x00\x00",
	};
	for (const std::string& text : cases)
	{
		SCOPED_TRACE(testing::PrintToString(text));
		CElementChunk* pRoot = LoadText(text);
		EXPECT_EQ(nullptr, pRoot);
		delete pRoot;
	}
}

TEST(ElementXml, NestingDepthIsLimited)
{
	auto nested = [](size_t levels, const std::string& open, const std::string& close) {
		std::string text;
		for (size_t i = 0; i < levels; i++)
			text += open;
		for (size_t i = 0; i < levels; i++)
			text += close;
		return text;
	};
	// A '>' inside a quoted attribute value must not end the tag. MAX_DEPTH levels are accepted.
	CElementChunk* pRoot = LoadText(nested(CChunk::MAX_DEPTH, "<a x='>'>", "</a>"));
	ASSERT_NE(nullptr, pRoot);
	delete pRoot;
	// An empty element is a level too, as in a chunk file.
	auto withLeaf = [&](size_t levels) {
		std::string text = nested(levels, "<a>", "</a>");
		// Each "<a>" is 3 characters, so the leaf goes right after the last opening tag. The leaf
		// counts as a level, so MAX_DEPTH - 1 wrappers pass and MAX_DEPTH wrappers fail.
		return text.insert(levels * 3, "<leaf/>");
	};
	pRoot = LoadText(withLeaf(CChunk::MAX_DEPTH - 1));
	ASSERT_NE(nullptr, pRoot);
	delete pRoot;
	EXPECT_EQ(nullptr, LoadText(withLeaf(CChunk::MAX_DEPTH)));

	// Siblings are not nesting.
	std::string wide = "<r>";
	// Each step adds 2 elements, giving 10000. End-tag lookalikes inside attribute values and
	// comments must not close <r>.
	for (int i = 0; i < 5000; i++)
		wide += "<c/><d x=\"/>\"></d><!-- </r> -->";
	wide += "</r>";
	pRoot = LoadText(wide);
	ASSERT_NE(nullptr, pRoot);
	EXPECT_EQ(10000u, pRoot->GetChildCount());
	delete pRoot;

	// Deep enough to exhaust the parser's stack, in plain form and hidden behind
	// markup that a naive count would take for end tags.
	const std::vector<std::string> deep = {
		nested(CChunk::MAX_DEPTH + 1, "<a>", "</a>"),
		nested(200000, "<a>", "</a>"),
		nested(100000, "<a x=\"</a>\">", "</a>"),
		nested(100000, "<a><?xml version=\"></a>\"?>", "</a>"),
		nested(100000, "<a>&#</a>#1;", "</a>"),
		nested(100000, "<a><!x '></a>'>", "</a>"),
	};
	for (const std::string& text : deep)
	{
		SCOPED_TRACE(text.substr(0, 40));
		pRoot = LoadText(text);
		EXPECT_EQ(nullptr, pRoot);
		delete pRoot;
	}
}

TEST(ElementXml, ReadsFromAFileStream)
{
	// tmpfile gives an anonymous read-write file. It is rewound so that the stream reads from the
	// start.
	FILE* pFile = tmpfile();
	ASSERT_NE(nullptr, pFile);
	const char* szXml = "<config><port>22000</port></config>";
	fwrite(szXml, 1, strlen(szXml), pFile);
	rewind(pFile);
	CStandardStream* pStream = new CStandardStream(pFile);
	CElementChunk* pRoot = CElementChunk::Load(pStream);
	pStream->Release();
	ASSERT_NE(nullptr, pRoot);
	// "Port" finds the lowercase "port" because the lookup ignores case.
	CChunk* pPort = pRoot->FindChunk(CHUNK_ELEMENT, 0, "Port", true);
	ASSERT_NE(nullptr, pPort);
	EXPECT_EQ("22000", Value(static_cast<CElementChunk*>(pPort)));
	delete pRoot;
}
