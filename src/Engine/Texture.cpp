// Textures of chunk files: the texture chunk, its image data children and the
// decoding of their PNG or raw pixel data into CARGB levels.
//
// Every size in a texture chunk comes from the file: allocations are checked
// against the level limits before they are made, raw pixels are only copied
// from bytes the payload has, and libpng's errors return through a recovery
// point set in a function that holds no C++ objects.
#include <csetjmp>
#include <cstring>
#include <new>
#include <png.h>
#include "Engine/TavrinTexture.h"
#include "Engine/TavrinContext.h"

namespace Tavrin3D
{
	namespace
	{
		// width x height x 4 without overflow; false when it does not fit.
		bool PixelBytes(size_t width, size_t height, size_t& bytes)
		{
			if (width != 0 && height > SIZE_MAX / width)
				return false;
			size_t pixels = width * height;
			if (pixels > SIZE_MAX / sizeof(CARGB))
				return false;
			bytes = pixels * sizeof(CARGB);
			return true;
		}

		// What the libpng callbacks and the recovery point share. The buffers live
		// here rather than in locals, so a longjmp cannot lose or clobber them.
		struct tPNGReader
		{
			Stream* m_pStream;
			uint8* m_pPixels;
			png_bytep* m_pRows;
			// Set once m_JumpBuffer holds the recovery point.
			bool m_bJumpReady;
			jmp_buf m_JumpBuffer;
		};

		void PNGError(png_structp png, png_const_charp szMessage)
		{
			// Before the recovery point exists (while libpng sets itself up),
			// returning lets libpng use its own.
			tPNGReader* pReader = (tPNGReader*)png_get_error_ptr(png);
			if (pReader && pReader->m_bJumpReady)
				longjmp(pReader->m_JumpBuffer, 1);
		}

		void PNGWarning(png_structp png, png_const_charp szMessage)
		{
			// Warnings (unknown chunks, harmless oddities) do not stop decoding.
		}

		// Expands one decoded row in place into CARGB pixels. The row's samples
		// lie at its start (1 to 4 bytes per pixel), so walking from the last
		// pixel back never overwrites a sample not yet read.
		void ExpandRow(uint8* pRow, size_t width, int colourType)
		{
			for (size_t i = width; i-- > 0;)
			{
				uint8 a = 255, r, g, b;
				switch (colourType)
				{
				case PNG_COLOR_TYPE_GRAY:
					r = g = b = pRow[i];
					break;
				case PNG_COLOR_TYPE_RGB:
					// Delivered as B, G, R.
					b = pRow[i * 3];
					g = pRow[i * 3 + 1];
					r = pRow[i * 3 + 2];
					break;
				case PNG_COLOR_TYPE_GRAY_ALPHA:
					r = g = b = pRow[i * 2];
					a = pRow[i * 2 + 1];
					break;
				default:
					// Colour with alpha, delivered as B, G, R, A: already a CARGB.
					continue;
				}
				uint8* pOut = pRow + i * 4;
				pOut[0] = b;
				pOut[1] = g;
				pOut[2] = r;
				pOut[3] = a;
			}
		}

		enum ePNGResult
		{
			PNG_RESULT_DECODED,
			PNG_RESULT_FAILED,
			PNG_RESULT_UNSUPPORTED,
		};

		// Reads the image into the reader's pixel buffer. Any libpng error leaves
		// through longjmp, so this frame holds nothing that needs a destructor.
		ePNGResult ReadImage(png_structp png, png_infop info, tPNGReader* pReader, size_t* pWidth, size_t* pHeight,
			int* pColourType)
		{
			png_set_sig_bytes(png, 4);
			png_set_user_limits(png, CMipLevel::MAX_SIDE, CMipLevel::MAX_SIDE);
			png_read_info(png, info);

			// The transforms: 16-bit samples to 8, samples below 8 bits packed into
			// bytes, palettes, low-bit grey and transparency expanded, RGB as BGR.
			png_set_strip_16(png);
			png_set_packing(png);
			png_set_expand(png);
			png_set_bgr(png);
			png_set_interlace_handling(png);
			png_read_update_info(png, info);

			png_uint_32 width = png_get_image_width(png, info);
			png_uint_32 height = png_get_image_height(png, info);
			int colourType = png_get_color_type(png, info);
			if (colourType != PNG_COLOR_TYPE_GRAY && colourType != PNG_COLOR_TYPE_RGB &&
				colourType != PNG_COLOR_TYPE_GRAY_ALPHA && colourType != PNG_COLOR_TYPE_RGB_ALPHA)
				return PNG_RESULT_UNSUPPORTED;
			if (png_get_bit_depth(png, info) != 8)
				return PNG_RESULT_UNSUPPORTED;

			size_t bytes;
			size_t rowBytes = png_get_rowbytes(png, info);
			if (width == 0 || height == 0 || (size_t)width * height > CMipLevel::MAX_PIXELS ||
				!PixelBytes(width, height, bytes) || rowBytes > (size_t)width * sizeof(CARGB))
				return PNG_RESULT_FAILED;

			// Each row is decoded at the start of its own slot of width x 4 bytes
			// and expanded there afterwards.
			pReader->m_pPixels = (uint8*)_TAlloc(bytes);
			pReader->m_pRows = (png_bytep*)_TAlloc(sizeof(png_bytep) * height);
			if (!pReader->m_pPixels || !pReader->m_pRows)
				return PNG_RESULT_FAILED;
			memset(pReader->m_pPixels, 0, bytes);
			for (png_uint_32 y = 0; y < height; y++)
				pReader->m_pRows[y] = pReader->m_pPixels + (size_t)y * width * sizeof(CARGB);
			png_read_image(png, pReader->m_pRows);
			png_read_end(png, nullptr);

			for (png_uint_32 y = 0; y < height; y++)
				ExpandRow(pReader->m_pRows[y], width, colourType);

			*pWidth = width;
			*pHeight = height;
			*pColourType = colourType;
			return PNG_RESULT_DECODED;
		}

		// The recovery point for libpng's errors: PNGError jumps back here.
		ePNGResult DecodePNG(png_structp png, png_infop info, tPNGReader* pReader, size_t* pWidth, size_t* pHeight,
			int* pColourType)
		{
			if (setjmp(pReader->m_JumpBuffer))
				return PNG_RESULT_FAILED;
			pReader->m_bJumpReady = true;
			return ReadImage(png, info, pReader, pWidth, pHeight, pColourType);
		}
	}

	// libpng's read callback: reads from the engine stream given as its input.
	void PNGFileReadData(png_structp png, png_bytep pBuffer, png_size_t length)
	{
		tPNGReader* pReader = (tPNGReader*)png_get_io_ptr(png);
		if (!pReader || !pReader->m_pStream || pReader->m_pStream->Read(pBuffer, length) != length)
			png_error(png, "Read error");
	}

	// ---------------------------------------------------------------- CMipLevel

	void CMipLevel::Empty()
	{
		if (!m_bBorrowed)
			_TFree(m_pPixels);
		m_pPixels = nullptr;
		m_bBorrowed = false;
		m_Width = 0;
		m_Height = 0;
		m_bHasAlpha = false;
	}

	bool CMipLevel::Allocate(size_t width, size_t height)
	{
		Empty();
		size_t bytes;
		if (width > MAX_SIDE || height > MAX_SIDE || !PixelBytes(width, height, bytes) || width * height > MAX_PIXELS)
			return false;
		if (bytes == 0)
		{
			m_Width = width;
			m_Height = height;
			return true;
		}
		CARGB* pPixels = (CARGB*)_TAlloc(bytes);
		if (!pPixels)
			return false;
		memset((void*)pPixels, 0, bytes);
		m_pPixels = pPixels;
		m_Width = width;
		m_Height = height;
		return true;
	}

	bool CMipLevel::LoadPNG(Stream* pStream)
	{
		tPNGReader reader;
		reader.m_pStream = pStream;
		reader.m_pPixels = nullptr;
		reader.m_pRows = nullptr;
		reader.m_bJumpReady = false;
		png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reader, PNGError, PNGWarning);
		png_infop info = png ? png_create_info_struct(png) : nullptr;
		if (!png || !info)
		{
			if (png)
				png_destroy_read_struct(&png, nullptr, nullptr);
			Empty();
			return false;
		}
		png_set_read_fn(png, &reader, PNGFileReadData);

		size_t width = 0, height = 0;
		int colourType = 0;
		ePNGResult result = DecodePNG(png, info, &reader, &width, &height, &colourType);
		// The recovery point's frame is gone.
		reader.m_bJumpReady = false;
		png_destroy_read_struct(&png, &info, nullptr);
		_TFree(reader.m_pRows);
		if (result != PNG_RESULT_DECODED)
			_TFree(reader.m_pPixels);

		if (result == PNG_RESULT_UNSUPPORTED)
			return false;
		Empty();
		if (result != PNG_RESULT_DECODED)
			return false;
		m_pPixels = (CARGB*)reader.m_pPixels;
		m_Width = width;
		m_Height = height;
		m_bHasAlpha = colourType == PNG_COLOR_TYPE_GRAY_ALPHA || colourType == PNG_COLOR_TYPE_RGB_ALPHA;
		return true;
	}

	// ---------------------------------------------------------------- Resource

	Resource::~Resource()
	{
		DeleteHWResource();
	}

	void Resource::DeleteHWResource()
	{
		CBaseObject* pObject = m_pHWResource;
		m_pHWResource = nullptr;
		if (pObject && pObject != this)
			pObject->Release();
	}

	// ---------------------------------------------------------------- Texture

	Texture::Texture(size_t levelCount)
		: m_CurrentLevel(0), m_LevelCount(0), m_pLevels(nullptr)
	{
		if (levelCount == 0)
			return;
		m_pLevels = new (std::nothrow) CMipLevel[levelCount];
		if (m_pLevels)
			m_LevelCount = levelCount;
	}

	Texture::~Texture()
	{
		delete[] m_pLevels;
		m_pLevels = nullptr;
		m_LevelCount = 0;
	}

	CMipLevel* Texture::GetMipLevel(size_t index)
	{
		return index < m_LevelCount ? &m_pLevels[index] : nullptr;
	}

	size_t Texture::GetWidth()
	{
		CMipLevel* pLevel = GetMipLevel(m_CurrentLevel);
		return pLevel ? pLevel->GetWidth() : 0;
	}

	size_t Texture::GetHeight()
	{
		CMipLevel* pLevel = GetMipLevel(m_CurrentLevel);
		return pLevel ? pLevel->GetHeight() : 0;
	}

	bool Texture::HasAlpha()
	{
		CMipLevel* pLevel = GetMipLevel(m_CurrentLevel);
		return pLevel && pLevel->HasAlpha();
	}

	// ---------------------------------------------------------------- CTextureChunk

	bool CTextureChunk::ReadData(Stream* pStream)
	{
		m_usFormat = 0;
		m_usUnknown = 0;
		m_uiWidth = 0;
		m_uiHeight = 0;
		m_uiUnknown = 0;
		size_t length = pStream->GetLength();
		size_t position = pStream->Tell();
		if (position >= length)
			return true;
		CBinaryReader reader(pStream);
		uint16 usFormat, usUnknown;
		uint32 uiWidth, uiHeight, uiUnknown;
		// A payload that starts the fields but does not hold them all is damaged.
		if (!reader.ReadUInt16(&usFormat) || !reader.ReadUInt16(&usUnknown) || !reader.ReadUInt32(&uiWidth) ||
			!reader.ReadUInt32(&uiHeight) || !reader.ReadUInt32(&uiUnknown))
			return false;
		m_usFormat = usFormat;
		m_usUnknown = usUnknown;
		m_uiWidth = uiWidth;
		m_uiHeight = uiHeight;
		m_uiUnknown = uiUnknown;
		return true;
	}

	bool CTextureChunk::WriteData(Stream* pStream)
	{
		CBinaryWriter writer(pStream);
		return writer.WriteUInt16(m_usFormat) && writer.WriteUInt16(m_usUnknown) && writer.WriteUInt32(m_uiWidth) &&
			writer.WriteUInt32(m_uiHeight) && writer.WriteUInt32(m_uiUnknown);
	}

	void CTextureChunk::Process()
	{
		const size_t count = GetChildCount();
		m_pTexture = Strong<Texture>::Adopt(new Texture(count));
		for (size_t level = 0; level < count; level++)
		{
			CMipLevel* pLevel = m_pTexture->GetMipLevel(level);
			if (!pLevel)
				break;
			// Children of other kinds than data chunks carry no image bytes.
			CDataChunk* pData = dynamic_cast<CDataChunk*>(GetChild(level));
			const uint8* pBytes = pData ? pData->GetData() : nullptr;
			size_t size = pData && pBytes ? pData->GetSize() : 0;

			switch (m_usFormat)
			{
			case FORMAT_PNG:
			{
				uint8 signature[4];
				CMemoryStream* pStream = new CMemoryStream(const_cast<uint8*>(pBytes), size, STREAM_ACCESS_READ);
				if (pStream->Read(signature, sizeof(signature)) == sizeof(signature) &&
					signature[0] == 0x89 && signature[1] == 0x50 && signature[2] == 0x4E && signature[3] == 0x47)
					pLevel->LoadPNG(pStream);
				pStream->Release();
				break;
			}
			case FORMAT_RAW:
			{
				// A shift as wide as the value (or wider) leaves nothing.
				size_t width = level < 32 ? (size_t)(m_uiWidth >> level) : 0;
				size_t height = level < 32 ? (size_t)(m_uiHeight >> level) : 0;
				size_t bytes;
				// The pixels must all be in the payload: a level claiming more
				// than its data holds stays empty, so a small file cannot make
				// us allocate much.
				if (!PixelBytes(width, height, bytes) || bytes > size || !pLevel->Allocate(width, height))
				{
					pLevel->Empty();
					break;
				}
				pLevel->SetHasAlpha(true);
				if (width != 0 && height != 0)
					memcpy(pLevel->GetPixels(), pBytes, bytes);
				break;
			}
			default:
				Context::LogError("Unknown texture format %d in texture %s!", (int)m_usFormat, GetName().c_str());
				break;
			}
		}
	}

	CChunk* CreateTextureChunk(uint32 uiType)
	{
		return new CTextureChunk();
	}

	// ---------------------------------------------------------------- CImageDataChunk

	bool CImageDataChunk::WriteData(Stream* pStream)
	{
		// Raw-pixel levels are written from the built texture, so changes made to
		// its pixels are saved.
		CTextureChunk* pTexture = dynamic_cast<CTextureChunk*>(GetParent());
		if (pTexture && pTexture->m_usFormat == CTextureChunk::FORMAT_RAW && pTexture->GetTexture())
		{
			CMipLevel* pLevel = pTexture->GetTexture()->GetMipLevel(GetIndex());
			if (pLevel)
			{
				size_t bytes = pLevel->GetByteSize();
				if (bytes == 0 || !pLevel->GetPixels())
					return true;
				return pStream->Write(pLevel->GetPixels(), bytes) == bytes;
			}
		}
		return CDataChunk::WriteData(pStream);
	}
}
