/*
 * Tests texture chunks from their bytes through to decoded mip levels. Helpers write chunk-file
 * bytes as little-endian fields with length-prefixed names, payloads and counted children, and
 * write PNGs into memory through libpng. CBuiltTexture then fills a CTextureChunk with one
 * image-data child per level and calls Process. The tests check the resulting Texture's sizes,
 * CARGB pixel layout, alpha and write-back, and check that damaged or lying input leaves levels
 * empty instead of failing. The TextureLog fixture sends a Context's log to an in-memory stream so
 * a test can search the logged text.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include <png.h>
#include <zlib.h>
#include "Engine/TavrinTexture.h"
#include "Engine/TavrinContext.h"

using namespace Tavrin3D;

namespace
{
	typedef std::vector<uint8> tBytes;

	// Writes the low byte first. Only the low 16 bits of v are kept, so 0xBEEF becomes EF BE.
	void PutU16(tBytes& out, uint32 v)
	{
		out.push_back((uint8)v);
		out.push_back((uint8)(v >> 8));
	}
	// Writes the four bytes lowest first, so 8 becomes 08 00 00 00.
	void PutU32(tBytes& out, uint32 v)
	{
		for (int i = 0; i < 4; i++)
			out.push_back((uint8)(v >> (8 * i)));
	}

	// Builds the 16-byte texture payload in this order: 2 bytes of format, a 2-byte field, 4 bytes
	// of width, 4 of height and a 4-byte field. ReadFromChunkFile expects the two unnamed fields
	// back as m_usUnknown and m_uiUnknown.
	tBytes TexturePayload(uint16 format, uint32 width, uint32 height)
	{
		tBytes out;
		PutU16(out, format);
		PutU16(out, 0xBEEF);
		PutU32(out, width);
		PutU32(out, height);
		PutU32(out, 0xCAFEF00D);
		return out;
	}

	// A chunk body of version 8: name, payload, children.
	struct tChunk
	{
		// Body does not write a chunk's own type. The parent's Body writes it before the child's
		// body, and File writes the top chunk's type through its unnamed wrapper.
		uint32 type;
		std::string name;
		tBytes payload;
		std::vector<tChunk> children;
	};
	// Writes the body recursively: a one-byte name length, the name, a 32-bit payload length, the
	// payload, a 32-bit child count, and then each child's type followed by its own body. The name
	// length is cast to uint8, so names over 255 bytes would wrap.
	tBytes Body(const tChunk& chunk)
	{
		tBytes out;
		out.push_back((uint8)chunk.name.size());
		out.insert(out.end(), chunk.name.begin(), chunk.name.end());
		PutU32(out, (uint32)chunk.payload.size());
		out.insert(out.end(), chunk.payload.begin(), chunk.payload.end());
		PutU32(out, (uint32)chunk.children.size());
		for (const tChunk& child : chunk.children)
		{
			PutU32(out, child.type);
			tBytes body = Body(child);
			out.insert(out.end(), body.begin(), body.end());
		}
		return out;
	}
	// Writes four magic bytes, version 8 and two zero 32-bit words. It then wraps top as the only
	// child of an unnamed type-0 body, so the reading root chunk finds top at child index 0.
	tBytes File(const tChunk& top)
	{
		tBytes out = {'H', 'B', 'F', 0xFF};
		PutU32(out, 8);
		PutU32(out, 0);
		PutU32(out, 0);
		tBytes body = Body(tChunk{0, "", {}, {top}});
		out.insert(out.end(), body.begin(), body.end());
		return out;
	}

	// A PNG made with libpng's writer. `rows` holds the packed image rows.
	struct tPNG
	{
		uint32 width, height;
		int colourType, bitDepth;
		tBytes rows;
		std::vector<png_color> palette;
		tBytes transparency;
	};
	// libpng write callback: appends each block libpng hands over to the tBytes that
	// png_set_write_fn registered as the io pointer.
	void WriteToVector(png_structp png, png_bytep pData, png_size_t length)
	{
		tBytes* pOut = (tBytes*)png_get_io_ptr(png);
		pOut->insert(pOut->end(), pData, pData + length);
	}
	// Encodes the image in memory. A libpng error longjmps back to the setjmp branch, which frees
	// both structs, records a test failure and returns an empty vector; callers assert against
	// that.
	tBytes MakePNG(const tPNG& image)
	{
		tBytes out;
		png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
		png_infop info = png_create_info_struct(png);
		if (setjmp(png_jmpbuf(png)))
		{
			png_destroy_write_struct(&png, &info);
			ADD_FAILURE() << "libpng could not write the test image";
			return tBytes();
		}
		png_set_write_fn(png, &out, WriteToVector, nullptr);
		png_set_IHDR(png, info, image.width, image.height, image.bitDepth, image.colourType, PNG_INTERLACE_NONE,
			PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
		// A PLTE chunk is set only for palette images. A tRNS with fewer entries than the palette
		// gives alpha only to the first indices.
		if (!image.palette.empty())
			png_set_PLTE(png, info, image.palette.data(), (int)image.palette.size());
		if (!image.transparency.empty())
			png_set_tRNS(png, info, image.transparency.data(), (int)image.transparency.size(), nullptr);
		png_write_info(png, info);
		// Assumes every row has the same length. The 3-pixel 1-bit grey image, for example, has 1
		// byte per row.
		size_t rowBytes = image.rows.size() / image.height;
		for (uint32 y = 0; y < image.height; y++)
			png_write_row(png, (png_bytep)image.rows.data() + y * rowBytes);
		png_write_end(png, nullptr);
		png_destroy_write_struct(&png, &info);
		return out;
	}

	// A texture chunk with one image data child per payload, processed.
	struct CBuiltTexture
	{
		// Sets the format and size fields directly and names the chunk "tex", which shows up in
		// logged messages. It adds one CHUNK_IMAGEDATA child per payload in order, so texture
		// level i comes from child i, and Process then builds the Texture.
		CBuiltTexture(uint16 format, uint32 width, uint32 height, const std::vector<tBytes>& levels)
		{
			chunk.m_usFormat = format;
			chunk.m_uiWidth = width;
			chunk.m_uiHeight = height;
			chunk.SetName("tex");
			for (const tBytes& level : levels)
			{
				CImageDataChunk* pChild = new CImageDataChunk();
				pChild->SetType(CHUNK_IMAGEDATA);
				pChild->SetData(level.data(), level.size());
				chunk.AddChild(pChild);
			}
			chunk.Process();
		}
		CMipLevel* Level(size_t index) { return chunk.GetTexture()->GetMipLevel(index); }
		// Copies a level's pixels as 32-bit colour values of 4 bytes each. For a 0x0 level the
		// vector is empty, and no memcpy is made from its null pixel pointer.
		std::vector<uint32> Pixels(size_t index)
		{
			CMipLevel* pLevel = Level(index);
			std::vector<uint32> out(pLevel->GetWidth() * pLevel->GetHeight());
			if (!out.empty())
				memcpy(out.data(), pLevel->GetPixels(), out.size() * 4);
			return out;
		}
		CTextureChunk chunk;
	};

	// Makes count pixels of 4 bytes. Byte i is seed+i modulo 256, so RawPixels(32, 1) starts 01 02
	// 03 04 and each level's bytes can be told apart.
	tBytes RawPixels(size_t count, uint8 seed)
	{
		tBytes out(count * 4);
		for (size_t i = 0; i < out.size(); i++)
			out[i] = (uint8)(seed + i);
		return out;
	}

	// Gives each test a fresh Context whose log is opened on an in-memory stream. The empty
	// timestamp format lets logged lines be matched literally.
	class TextureLog : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			m_pContext = new Context();
			m_pLog = Strong<CUnlimitedStream>::Adopt(new CUnlimitedStream());
			m_pContext->GetLog().SetTimestampFormat("");
			ASSERT_TRUE(m_pContext->GetLog().Open(m_pLog));
		}
		void TearDown() override
		{
			m_pLog = nullptr;
			delete m_pContext;
		}
		std::string Logged() const { return std::string((const char*)m_pLog->GetData(), m_pLog->GetLength()); }

		Context* m_pContext = nullptr;
		Strong<CUnlimitedStream> m_pLog;
	};
}

// Raw levels halve the chunk's size per level, copy their bytes as CARGB values
// and have alpha; the texture answers for level 0.
TEST(Texture, RawLevelsHalvePerLevel)
{
	// The payload sizes fit the halving sizes: 32 pixels is 8x4, 8 pixels is 4x2 and 2 pixels is
	// 2x1.
	std::vector<tBytes> levels = { RawPixels(32, 1), RawPixels(8, 50), RawPixels(2, 90) };
	CBuiltTexture t(CTextureChunk::FORMAT_RAW, 8, 4, levels);
	Texture* pTexture = t.chunk.GetTexture();
	ASSERT_NE(nullptr, pTexture);
	ASSERT_EQ(3u, pTexture->GetLevelCount());
	const size_t sizes[3][2] = { { 8, 4 }, { 4, 2 }, { 2, 1 } };
	for (size_t i = 0; i < 3; i++)
	{
		SCOPED_TRACE(i);
		EXPECT_EQ(sizes[i][0], t.Level(i)->GetWidth());
		EXPECT_EQ(sizes[i][1], t.Level(i)->GetHeight());
		EXPECT_TRUE(t.Level(i)->HasAlpha());
		EXPECT_EQ(0, memcmp(levels[i].data(), t.Level(i)->GetPixels(), levels[i].size()));
	}
	// Bytes B, G, R, A in memory are the colour 0xAARRGGBB.
	EXPECT_EQ(0x04030201u, t.Level(0)->GetPixels()[0].m_uiColour);
	EXPECT_EQ(8u, pTexture->GetWidth());
	EXPECT_EQ(4u, pTexture->GetHeight());
	EXPECT_TRUE(pTexture->HasAlpha());
	EXPECT_EQ(nullptr, pTexture->GetMipLevel(3));

	// Raw levels are written back from the texture's pixels.
	t.Level(1)->GetPixels()[0] = CARGB(0x11223344u);
	CUnlimitedStream* pOut = new CUnlimitedStream();
	ASSERT_TRUE(t.chunk.GetChild(1)->WriteData(pOut));
	ASSERT_EQ(32u, pOut->GetLength());
	uint32 first;
	memcpy(&first, pOut->GetData(), 4);
	EXPECT_EQ(0x11223344u, first);
	pOut->Release();
}

// Sizes and payloads from the file are not trusted: a level whose payload does
// not hold its pixels stays empty (no read past the payload, no allocation
// from the claimed size), and levels deeper than the size's bits are 0x0.
TEST(Texture, RawLevelsWithLyingSizes)
{
	struct tCase
	{
		const char* name;
		uint32 width, height;
		size_t payloadPixels;
		size_t expectWidth, expectHeight;
	} cases[] = {
		{ "short payload", 8, 4, 31, 0, 0 },
		{ "empty payload", 8, 4, 0, 0, 0 },
		{ "longer payload", 2, 2, 9, 2, 2 },
		{ "huge sizes", 0xFFFFFFFFu, 0xFFFFFFFFu, 4, 0, 0 },
		{ "width times height overflows", 0x80000000u, 0x80000000u, 1, 0, 0 },
		{ "zero width", 0, 4, 0, 0, 4 },
	};
	for (const tCase& c : cases)
	{
		SCOPED_TRACE(c.name);
		// The payload is payloadPixels*4 bytes. 31 pixels cannot fill 8x4 (32 pixels), so the
		// level is 0x0. 9 pixels over-fill 2x2 and are accepted. A zero width keeps the height 4
		// but holds no pixels.
		CBuiltTexture t(CTextureChunk::FORMAT_RAW, c.width, c.height, { RawPixels(c.payloadPixels, 7) });
		EXPECT_EQ(c.expectWidth, t.Level(0)->GetWidth());
		EXPECT_EQ(c.expectHeight, t.Level(0)->GetHeight());
	}

	// 34 levels of a 2^32-1 square: shifting by 32 or more leaves nothing.
	std::vector<tBytes> levels(34);
	// Only levels 31 and 32 get a pixel. 0xFFFFFFFF>>31 is 1, so level 31 is 1x1, while level 32
	// stays 0x0 even though it has a payload.
	levels[31] = RawPixels(1, 0);
	levels[32] = RawPixels(1, 0);
	CBuiltTexture t(CTextureChunk::FORMAT_RAW, 0xFFFFFFFFu, 0xFFFFFFFFu, levels);
	EXPECT_EQ(1u, t.Level(31)->GetWidth());
	EXPECT_EQ(1u, t.Level(31)->GetHeight());
	EXPECT_EQ(0u, t.Level(32)->GetWidth());
	EXPECT_EQ(0u, t.Level(33)->GetHeight());
}

// Each PNG colour type becomes CARGB pixels with the transforms applied.
TEST(Texture, PNGColourTypes)
{
	// Expected values read as 0xAARRGGBB. The 16-bit case keeps each channel's high byte and drops
	// the 0x99 low bytes. In the palette case, index 0 takes alpha 0x40 from tRNS, and index 1,
	// having no tRNS entry, is opaque.
	struct tCase
	{
		const char* name;
		tPNG image;
		bool bAlpha;
		std::vector<uint32> pixels;
	} cases[] = {
		// 1-bit grey: bits 1,0,1 then padding.
		{ "grey 1 bit", { 3, 1, PNG_COLOR_TYPE_GRAY, 1, { 0xA0 }, {}, {} }, false,
			{ 0xFFFFFFFFu, 0xFF000000u, 0xFFFFFFFFu } },
		{ "grey 8 bit", { 2, 1, PNG_COLOR_TYPE_GRAY, 8, { 0x12, 0x80 }, {}, {} }, false,
			{ 0xFF121212u, 0xFF808080u } },
		{ "rgb", { 2, 1, PNG_COLOR_TYPE_RGB, 8, { 0x10, 0x20, 0x30, 0xFF, 0x00, 0x7F }, {}, {} }, false,
			{ 0xFF102030u, 0xFFFF007Fu } },
		{ "grey alpha", { 1, 2, PNG_COLOR_TYPE_GRAY_ALPHA, 8, { 0x40, 0x80, 0xC0, 0x00 }, {}, {} }, true,
			{ 0x80404040u, 0x00C0C0C0u } },
		{ "rgba 16 bit", { 1, 1, PNG_COLOR_TYPE_RGB_ALPHA, 16, { 0x12, 0x99, 0x34, 0x99, 0x56, 0x99, 0x78, 0x99 }, {}, {} },
			true, { 0x78123456u } },
		{ "palette with transparency", { 2, 1, PNG_COLOR_TYPE_PALETTE, 8, { 0, 1 },
			{ { 0xFF, 0x00, 0x00 }, { 0x00, 0x00, 0xFF } }, { 0x40 } }, true, { 0x40FF0000u, 0xFF0000FFu } },
	};
	for (const tCase& c : cases)
	{
		SCOPED_TRACE(c.name);
		tBytes png = MakePNG(c.image);
		ASSERT_FALSE(png.empty());
		// The chunk's width and height are 0. A PNG level takes its size from the PNG itself.
		CBuiltTexture t(CTextureChunk::FORMAT_PNG, 0, 0, { png });
		EXPECT_EQ(c.image.width, t.Level(0)->GetWidth());
		EXPECT_EQ(c.image.height, t.Level(0)->GetHeight());
		EXPECT_EQ(c.bAlpha, t.chunk.GetTexture()->HasAlpha());
		EXPECT_EQ(c.pixels, t.Pixels(0));

		// PNG levels are written back as the stored data.
		CUnlimitedStream* pOut = new CUnlimitedStream();
		ASSERT_TRUE(t.chunk.GetChild(0)->WriteData(pOut));
		// A PNG level writes back exactly as many bytes as were stored.
		EXPECT_EQ(png.size(), pOut->GetLength());
		pOut->Release();
	}
}

// Damaged PNG data is contained: the level ends up empty, LoadPNG says false,
// and the next level is still decoded.
TEST(Texture, DamagedPNGLeavesLevelEmpty)
{
	tBytes good = MakePNG({ 2, 2, PNG_COLOR_TYPE_RGB, 8, tBytes(12, 0x33), {}, {} });
	// Makes sure the offsets used below (29, 41, size-20) fall inside the file.
	ASSERT_GT(good.size(), 60u);

	std::vector<std::pair<std::string, tBytes>> damaged;
	// PNG layout: an 8-byte signature, the IHDR length and type at bytes 8 to 15, IHDR data at 16
	// to 28 and its CRC at 29 to 32. Taking 4 bytes cuts the file inside the signature.
	damaged.push_back({ "signature only", tBytes(good.begin(), good.begin() + 4) });
	damaged.push_back({ "cut in the header", tBytes(good.begin(), good.begin() + 20) });
	damaged.push_back({ "cut in the data", tBytes(good.begin(), good.end() - 20) });
	tBytes badCrc = good;
	badCrc[29] ^= 0xFF;   // the IHDR chunk's CRC
	damaged.push_back({ "bad header CRC", badCrc });
	tBytes badData = good;
	for (size_t i = 41; i < badData.size() - 16; i++)
		badData[i] = 0xEE;   // the compressed pixels
	damaged.push_back({ "garbage image data", badData });
	// A header claiming an enormous image, with a valid CRC.
	tBytes huge = MakePNG({ 1, 1, PNG_COLOR_TYPE_GRAY, 8, { 0 }, {}, {} });
	// Width and height are 0x00100000 each (1048576), written big-endian over the IHDR width and
	// height at bytes 16 to 23.
	const uint8 bigSize[8] = { 0x00, 0x10, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00 };
	memcpy(&huge[16], bigSize, 8);
	// Recomputes the CRC over the chunk type and data, bytes 12 to 28 (17 bytes), and stores it
	// big-endian at 29 to 32, so only the size is wrong.
	uint32 crc = (uint32)crc32(0, &huge[12], 17);
	huge[29] = (uint8)(crc >> 24); huge[30] = (uint8)(crc >> 16); huge[31] = (uint8)(crc >> 8); huge[32] = (uint8)crc;
	damaged.push_back({ "enormous header", huge });
	// Drops all 8 signature bytes.
	damaged.push_back({ "no signature", tBytes(good.begin() + 8, good.end()) });

	for (const auto& d : damaged)
	{
		SCOPED_TRACE(d.first);
		// Each damaged level is followed by the good PNG, to show that a failure in level 0 does
		// not stop level 1 from decoding.
		CBuiltTexture t(CTextureChunk::FORMAT_PNG, 0, 0, { d.second, good });
		EXPECT_EQ(0u, t.Level(0)->GetWidth());
		EXPECT_EQ(0u, t.Level(0)->GetHeight());
		EXPECT_EQ(nullptr, t.Level(0)->GetPixels());
		EXPECT_EQ(2u, t.Level(1)->GetWidth());

		// Straight through LoadPNG: false, and a level that had pixels is emptied.
		if (d.first == "no signature")
			continue;
		CMipLevel level;
		// Starts from a 3x3 level, so the test can see that a failed load clears existing pixels.
		ASSERT_TRUE(level.Allocate(3, 3));
		// const_cast is only for the constructor's signature; the stream is opened read-only.
		CMemoryStream* pStream = new CMemoryStream(const_cast<uint8*>(d.second.data()), d.second.size(), STREAM_ACCESS_READ);
		pStream->Seek(4, SEEK_ORIGIN_BEGIN);
		EXPECT_FALSE(level.LoadPNG(pStream));
		pStream->Release();
		EXPECT_EQ(0u, level.GetWidth());
		EXPECT_EQ(nullptr, level.GetPixels());
	}
}

TEST_F(TextureLog, UnknownFormatIsLoggedAndLeavesLevelsEmpty)
{
	// Expects format 7 to be unknown. The message names the format number and the chunk name "tex"
	// that CBuiltTexture set, and ends with CRLF.
	CBuiltTexture t(7, 2, 2, { RawPixels(4, 0) });
	EXPECT_EQ(0u, t.Level(0)->GetWidth());
	EXPECT_NE(std::string::npos, Logged().find("Unknown texture format 7 in texture tex!\r\n")) << Logged();
}

// Read from a file: the chunk factory makes texture chunks, their fields are
// read and written back, and the texture is built when the chunk is complete.
TEST(Texture, ReadFromChunkFile)
{
	tBytes png = MakePNG({ 1, 1, PNG_COLOR_TYPE_GRAY, 8, { 0x55 }, {}, {} });
	// The texture has three children: a PNG image-data child, a history child named "note" and a
	// 3-byte image-data child. Three levels are expected, the two after the PNG both 0x0.
	tChunk texture{ CHUNK_TEXTURE, "tex", TexturePayload(0, 1, 1), { { CHUNK_IMAGEDATA, "", png, {} },
		{ CHUNK_HISTORY, "note", { 'n' }, {} }, { CHUNK_IMAGEDATA, "", { 1, 2, 3 }, {} } } };
	tBytes file = File(texture);
	CMemoryStream* pStream = new CMemoryStream(file.data(), file.size(), STREAM_ACCESS_READ);
	CRootChunk root;
	ASSERT_TRUE(root.ReadFile(pStream));
	pStream->Release();

	CTextureChunk* pChunk = dynamic_cast<CTextureChunk*>(root.GetChild(0));
	ASSERT_NE(nullptr, pChunk);
	EXPECT_EQ(0xBEEF, pChunk->m_usUnknown);
	EXPECT_EQ(0xCAFEF00Du, pChunk->m_uiUnknown);
	Texture* pTexture = pChunk->GetTexture();
	ASSERT_NE(nullptr, pTexture);
	ASSERT_EQ(3u, pTexture->GetLevelCount());
	EXPECT_EQ(0xFF555555u, pTexture->GetMipLevel(0)->GetPixels()[0].m_uiColour);
	EXPECT_EQ(0u, pTexture->GetMipLevel(1)->GetWidth());
	EXPECT_EQ(0u, pTexture->GetMipLevel(2)->GetWidth());

	// WriteData writes only the chunk's own 16-byte payload, with the two unnamed fields written
	// back as read.
	CUnlimitedStream* pOut = new CUnlimitedStream();
	ASSERT_TRUE(pChunk->WriteData(pOut));
	tBytes expected = TexturePayload(0, 1, 1);
	ASSERT_EQ(expected.size(), pOut->GetLength());
	EXPECT_EQ(0, memcmp(expected.data(), pOut->GetData(), expected.size()));
	pOut->Release();

	// An empty payload zeroes the fields; one too short to hold them is damage.
	struct { size_t size; bool bRead; } payloads[] = { { 0, true }, { 15, false }, { 20, true } };
	for (const auto& p : payloads)
	{
		SCOPED_TRACE(p.size);
		tBytes payload = TexturePayload(1, 2, 2);
		payload.resize(p.size, 0);
		tBytes bytes = File(tChunk{ CHUNK_TEXTURE, "t", payload, {} });
		CMemoryStream* pIn = new CMemoryStream(bytes.data(), bytes.size(), STREAM_ACCESS_READ);
		CRootChunk other;
		EXPECT_EQ(p.bRead, other.ReadFile(pIn));
		pIn->Release();
		if (p.bRead && p.size == 0)
		{
			CTextureChunk* pEmpty = dynamic_cast<CTextureChunk*>(other.GetChild(0));
			ASSERT_NE(nullptr, pEmpty);
			EXPECT_EQ(0u, pEmpty->m_uiWidth);
			EXPECT_EQ(0u, pEmpty->GetTexture()->GetLevelCount());
		}
	}
}
