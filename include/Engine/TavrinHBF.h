#pragma once
// The element tree and the chunked binary format it can be stored in (HBF).
//
// A document is a tree of chunks. Element chunks carry a name, a text value and
// string attributes; other chunk kinds carry raw bytes. CElementChunk::Load reads
// a tree from an HBF stream, or from XML text when the stream is not HBF.
#include <unordered_map>
#include <vector>
#include "TavrinReference.h"
#include "TavrinStream.h"

namespace Tavrin3D
{
	class CArgumentString;
	class CArgumentMap;

	// Chunk type ids of the HBF format.
	enum eChunkType
	{
		CHUNK_DATA = 1,
		CHUNK_IMAGEDATA = 5,
		CHUNK_HISTORY = 21,
		CHUNK_TEXTURE = 72,
		CHUNK_ELEMENT = 93,
	};

	// A node of the chunk tree. A chunk owns its children; destroying a chunk
	// detaches it from its parent and destroys its subtree.
	class CChunk : public CBase
	{
	public:
		// Deepest nesting a tree may have, counted from the top chunk.
		enum { MAX_DEPTH = 64 };

		CChunk();
		virtual ~CChunk();
		CChunk(const CChunk&) = delete;
		CChunk& operator=(const CChunk&) = delete;

		// The payload: `pStream` is a window of exactly the payload's bytes.
		virtual bool ReadData(Stream* pStream);
		virtual bool WriteData(Stream* pStream);
		// Runs once the chunk and its whole subtree have been read.
		virtual void Process();

		// Reads this chunk's body (name, payload, children) in the chunk's version.
		bool Read(Stream* pStream);

		// Removes the chunk from its parent's children.
		void Orphan();
		// Appends `pChild` (taking ownership), detaching it from any former parent.
		void AddChild(CChunk* pChild);
		// Destroys every child.
		void DestroyChildren();

		// The first child at position `start` or later with this type and name.
		CChunk* FindChunk(unsigned int type, size_t start, const TChar* szName, bool bIgnoreCase) const;

		size_t GetIndex() const { return m_Index; }
		uint32 GetVersion() const { return m_uiVersion; }
		void SetVersion(uint32 uiVersion) { m_uiVersion = uiVersion; }
		uint32 GetType() const { return m_uiType; }
		void SetType(uint32 uiType) { m_uiType = uiType; }
		CChunk* GetParent() const { return m_pParent; }
		const TString& GetName() const { return m_szName; }
		void SetName(const TString& szName) { m_szName = szName; }
		size_t GetChildCount() const { return m_Children.size(); }
		CChunk* GetChild(size_t index) const { return index < m_Children.size() ? m_Children[index] : nullptr; }

	protected:
		bool ReadBody(Stream* pStream, unsigned int depth);
		bool ReadChildren(Stream* pStream, uint32 count, size_t minChildSize, unsigned int depth);

		size_t m_Index;
		uint32 m_uiVersion;
		uint32 m_uiType;
		CChunk* m_pParent;
		TString m_szName;
		std::vector<CChunk*> m_Children;
	};

	// The unnamed top chunk of a file.
	class CRootChunk : public CChunk
	{
	public:
		// The byte after "HBF" at the start of a file.
		enum { MODE_COMPRESSED = 'Z', MODE_PLAIN = 0xFF };

		CRootChunk() : m_bCompressed(false), m_uiCompressedValue(0xFFFFFFFF) {}

		// Reads a whole HBF file (header and body); false when the stream is not
		// HBF or the file is damaged.
		bool ReadFile(Stream* pStream);

		bool m_bCompressed;
		// The value stored in the header of a compressed file (kept, not used).
		uint32 m_uiCompressedValue;
	};

	// Raw bytes; also every chunk of a type nothing else is registered for.
	class CDataChunk : public CChunk
	{
	public:
		CDataChunk() : m_Size(0), m_pData(nullptr) {}
		~CDataChunk();

		bool ReadData(Stream* pStream) override;
		bool WriteData(Stream* pStream) override;

		size_t GetSize() const { return m_Size; }
		const uint8* GetData() const { return m_pData; }
		void SetData(const void* pData, size_t size);

	protected:
		size_t m_Size;
		uint8* m_pData;
	};

	// The bytes of one image level of a texture.
	class CImageDataChunk : public CDataChunk
	{
	public:
		// A raw-pixel level is written from its parent's built texture.
		bool WriteData(Stream* pStream) override;
	};

	// A text note.
	class CHistoryChunk : public CChunk
	{
	public:
		bool ReadData(Stream* pStream) override;
		bool WriteData(Stream* pStream) override;

		TString m_szText;
	};

	// A named element with a text value and string attributes.
	class CElementChunk : public CChunk
	{
	public:
		CElementChunk();
		~CElementChunk();

		bool ReadData(Stream* pStream) override;
		bool WriteData(Stream* pStream) override;

		// The text value (never null; empty when the element has no text).
		const TChar* GetValue(size_t* pLength = nullptr) const;
		void SetValue(const TChar* szText, size_t length);
		void SetValue(const TString& szText) { SetValue(szText.data(), szText.size()); }
		// The attributes; values are normally strings.
		CArgumentMap* GetAttributes() const { return m_pAttributes; }
		// Stores a string attribute, replacing one of the same name.
		void SetAttribute(const TString& szName, const TChar* szText, size_t length);
		// The attribute's text, or null when it is missing or not a string.
		// Names are matched exactly.
		const TChar* Attribute(const TChar* szName, size_t* pLength = nullptr) const;
		// The attribute's text up to its first zero byte; false when it is missing.
		bool AttributeText(const TChar* szName, TString& strOut) const;

		// The chunk as an element, or null when it is none.
		static const CElementChunk* From(const CChunk* pChunk)
		{
			return pChunk && pChunk->GetType() == CHUNK_ELEMENT ? static_cast<const CElementChunk*>(pChunk) : nullptr;
		}

		// The document's root element from HBF or, failing that, XML text; null
		// when neither gives one. The caller owns the result (delete it).
		static CElementChunk* Load(Stream* pStream);
		// The root element of XML text from the start of the stream, or null
		// with the reason in the last error ("line L, column C: what").
		static CElementChunk* LoadXML(Stream* pStream);

	protected:
		CArgumentString* m_pValue;
		CArgumentMap* m_pAttributes;
	};

	// Makes a new chunk of a type; returns null only when it cannot allocate.
	typedef CChunk* (*ChunkFactory)(uint32 uiType);

	// The chunk factories by type id.
	class CChunkTypes
	{
	public:
		enum { FLAT_COUNT = 100 };

		CChunkTypes();

		// Registers (or replaces) the factory of a type.
		void RegisterCustomChunk(uint32 uiType, ChunkFactory pFactory);
		// A new chunk of the type, version 8; a data chunk carrying the id when
		// no factory is registered.
		CChunk* _Create(uint32 uiType) const;

		static CChunkTypes m_Global;

	private:
		ChunkFactory m_rgFlat[FLAT_COUNT];
		bool m_rgbRegistered[FLAT_COUNT];
		size_t m_FlatCount;
		std::unordered_map<uint32, ChunkFactory> m_Others;
	};
}
