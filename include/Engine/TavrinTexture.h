#pragma once
// Textures carried by chunk files: a texture chunk (type 72) holds one image
// data child (type 5) per mip level, either PNG data or raw 32-bit pixels.
// Reading a file builds a Texture whose levels hold CARGB pixels.
#include "TavrinObject.h"
#include "TavrinMath.h"
#include "TavrinStream.h"
#include "TavrinHBF.h"

namespace Tavrin3D
{
	class Identifiable : public CBaseObject
	{
	};

	// Something that may have a copy held by the hardware.
	class Resource : public Identifiable
	{
	public:
		Resource() : m_pHWResource(nullptr) {}
		~Resource();

		// Destroys the hardware copy (unless the resource is its own copy).
		virtual void DeleteHWResource();
		virtual bool IsReadyToUse() { return true; }

		CBaseObject* GetHWResource() const { return m_pHWResource; }
		// Takes over one reference the caller holds (or the resource itself).
		void SetHWResource(CBaseObject* pObject) { DeleteHWResource(); m_pHWResource = pObject; }

	protected:
		CBaseObject* m_pHWResource;
	};

	class Surface : public Resource
	{
	public:
		virtual size_t GetWidth() = 0;
		virtual size_t GetHeight() = 0;
		virtual bool HasAlpha() = 0;
		virtual bool CopyTo(Surface* pTarget) { return false; }
	};

	// One image of a texture: width x height CARGB pixels, row after row from the top.
	class CMipLevel
	{
	public:
		// Levels never get larger than this, whatever the data claims.
		enum : size_t
		{
			MAX_SIDE = 16384,
			MAX_PIXELS = 4096 * 4096,
		};

		CMipLevel() : m_bBorrowed(false), m_Width(0), m_Height(0), m_bHasAlpha(false), m_pPixels(nullptr) {}
		~CMipLevel() { Empty(); }
		CMipLevel(const CMipLevel&) = delete;
		CMipLevel& operator=(const CMipLevel&) = delete;

		// Drops the pixels: 0x0, no alpha.
		void Empty();
		// A new zeroed buffer of width x height pixels replacing the old one; false
		// (and an empty level) when the size is beyond the limits or memory runs out.
		bool Allocate(size_t width, size_t height);
		// Decodes PNG data whose 4-byte signature was already read from the stream.
		// False for a damaged image or one that cannot be converted; the level is
		// then empty (an unconvertible colour type leaves it untouched).
		bool LoadPNG(Stream* pStream);

		size_t GetWidth() const { return m_Width; }
		size_t GetHeight() const { return m_Height; }
		bool HasAlpha() const { return m_bHasAlpha; }
		void SetHasAlpha(bool b) { m_bHasAlpha = b; }
		CARGB* GetPixels() const { return m_pPixels; }
		size_t GetByteSize() const { return m_Width * m_Height * sizeof(CARGB); }

		// Pixels are freed by the level unless they are borrowed.
		bool m_bBorrowed;
		size_t m_Width;
		size_t m_Height;
		bool m_bHasAlpha;
		CARGB* m_pPixels;
	};

	class Texture : public Surface
	{
	public:
		// A texture of `levelCount` empty levels (none when memory runs out).
		explicit Texture(size_t levelCount);
		~Texture();

		// The level at `index`, or null past the last one.
		virtual CMipLevel* GetMipLevel(size_t index);
		virtual void Process(float fDelta) {}
		virtual void UpdateLevel(size_t index) {}

		// Answer for the current level.
		size_t GetWidth() override;
		size_t GetHeight() override;
		bool HasAlpha() override;

		size_t GetLevelCount() const { return m_LevelCount; }
		size_t GetCurrentLevel() const { return m_CurrentLevel; }

	protected:
		size_t m_CurrentLevel;
		size_t m_LevelCount;
		CMipLevel* m_pLevels;
	};

	// A texture: five little-endian fields and one image data child per level.
	class CTextureChunk : public CChunk
	{
	public:
		enum eFormat
		{
			FORMAT_PNG = 0,
			FORMAT_RAW = 1,
		};
		enum { PAYLOAD_SIZE = 16 };

		CTextureChunk() : m_usFormat(0), m_usUnknown(0), m_uiWidth(0), m_uiHeight(0), m_uiUnknown(0) {}

		bool ReadData(Stream* pStream) override;
		bool WriteData(Stream* pStream) override;
		// Builds the texture from the children.
		void Process() override;

		Texture* GetTexture() const { return m_pTexture; }

		uint16 m_usFormat;
		uint16 m_usUnknown;   // kept and written back, used by nothing
		uint32 m_uiWidth;
		uint32 m_uiHeight;
		uint32 m_uiUnknown;   // kept and written back, used by nothing
		Strong<Texture> m_pTexture;
	};

	// The chunk factory of texture chunks.
	CChunk* CreateTextureChunk(uint32 uiType);
}
