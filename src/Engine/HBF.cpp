// The chunk tree, the chunk kinds that carry raw bytes, the chunk type registry
// and the reading of HBF files.
#include <climits>
#include <cstring>
#include <strings.h>
#include <zlib.h>
#include "Engine/TavrinHBF.h"
#include "Engine/TavrinTexture.h"

namespace Tavrin3D
{
	namespace
	{
		// Smallest chunk body after its u32 type: a one-byte name, the payload size
		// and the child count (version 6 adds the header and data sizes).
		const size_t MIN_CHILD_SIZE = 4 + 1 + 4 + 4;
		const size_t MIN_CHILD_SIZE_V6 = 4 + 2 + 1 + 4 + 4 + 2;

		// A compressed body never inflates to more than this, nor to more than
		// deflate can possibly produce from the compressed size.
		const uint32 MAX_INFLATED_SIZE = 64 * 1024 * 1024;
		const uint64 MAX_DEFLATE_RATIO = 1032;
		const size_t INFLATE_PIECE = 64 * 1024;

		size_t BytesLeft(Stream* pStream)
		{
			size_t length = pStream->GetLength();
			size_t position = pStream->Tell();
			return position < length ? length - position : 0;
		}

		// Moves forward by `count` bytes, which must all be in the stream.
		bool Skip(Stream* pStream, uint64 count)
		{
			if (count == 0)
				return true;
			if (count > BytesLeft(pStream) || count > (uint64)LONG_MAX)
				return false;
			return pStream->Seek((long)count, SEEK_ORIGIN_CURRENT);
		}

		CChunk* CreateDataChunk(uint32 uiType) { return new CDataChunk(); }
		CChunk* CreateImageDataChunk(uint32 uiType) { return new CImageDataChunk(); }
		CChunk* CreateHistoryChunk(uint32 uiType) { return new CHistoryChunk(); }
		CChunk* CreateElementChunk(uint32 uiType) { return new CElementChunk(); }
	}

	// ---------------------------------------------------------------- CChunk

	CChunk::CChunk()
		: m_Index(0), m_uiVersion(8), m_uiType(0), m_pParent(nullptr)
	{
	}

	CChunk::~CChunk()
	{
		Orphan();
		DestroyChildren();
	}

	bool CChunk::ReadData(Stream* pStream)
	{
		return true;
	}

	bool CChunk::WriteData(Stream* pStream)
	{
		return true;
	}

	void CChunk::Process()
	{
	}

	bool CChunk::Read(Stream* pStream)
	{
		if (!pStream)
			return false;
		return ReadBody(pStream, 0);
	}

	void CChunk::Orphan()
	{
		if (!m_pParent)
			return;
		std::vector<CChunk*>& siblings = m_pParent->m_Children;
		// The kept position finds the chunk at once (a walk over the siblings
		// only when it is stale), so taking many children out last first costs
		// no search.
		size_t first = m_Index < siblings.size() && siblings[m_Index] == this ? m_Index : 0;
		for (size_t i = first; i < siblings.size(); i++)
		{
			if (siblings[i] != this)
				continue;
			siblings.erase(siblings.begin() + i);
			// Keep the positions of the later siblings right, so that walking by
			// index + 1 still visits each of them.
			for (size_t j = i; j < siblings.size(); j++)
				siblings[j]->m_Index = j;
			break;
		}
		m_pParent = nullptr;
		m_Index = 0;
	}

	void CChunk::AddChild(CChunk* pChild)
	{
		if (!pChild || pChild == this)
			return;
		pChild->Orphan();
		pChild->m_Index = m_Children.size();
		pChild->m_pParent = this;
		m_Children.push_back(pChild);
	}

	void CChunk::DestroyChildren()
	{
		std::vector<CChunk*> children;
		children.swap(m_Children);
		for (CChunk* pChild : children)
		{
			pChild->m_pParent = nullptr;
			delete pChild;
		}
	}

	CChunk* CChunk::FindChunk(unsigned int type, size_t start, const TChar* szName, bool bIgnoreCase) const
	{
		for (size_t i = start; i < m_Children.size(); i++)
		{
			CChunk* pChild = m_Children[i];
			if (pChild->m_uiType != type)
				continue;
			// No name asks for any chunk of the type.
			if (!szName)
				return pChild;
			const TChar* szChildName = pChild->m_szName.c_str();
			if (bIgnoreCase ? strcasecmp(szChildName, szName) == 0 : strcmp(szChildName, szName) == 0)
				return pChild;
		}
		return nullptr;
	}

	bool CChunk::ReadBody(Stream* pStream, unsigned int depth)
	{
		if (depth > MAX_DEPTH)
			return false;
		if (!m_Children.empty())
		{
			TASSERT_TEXT("m_Children.size() == 0");
			return false;
		}

		CBinaryReader reader(pStream);
		const bool bOldLayout = m_uiVersion == 6;

		// Name (and, in the old layout, the rest of the header after it).
		uint16 headerSize = 0;
		if (bOldLayout && !reader.ReadUInt16(&headerSize))
			return false;
		TString name;
		bool bNamed = reader.ReadString(name);
		if (bNamed)
			m_szName = name;
		if (bOldLayout)
		{
			// The header size counts the name as its bytes and one length byte,
			// whatever width its length prefix took; an unreadable name counts
			// as the one byte.
			size_t nameSize = bNamed ? name.size() + 1 : 1;
			if (nameSize > headerSize || !Skip(pStream, headerSize - nameSize))
				return false;
		}

		// Payload: a window of exactly its bytes.
		uint32 dataSize = 0;
		if (bOldLayout && !reader.ReadUInt32(&dataSize))
			return false;
		uint32 payloadSize;
		if (!reader.ReadUInt32(&payloadSize))
			return false;
		if (payloadSize > BytesLeft(pStream))
			return false;
		size_t payloadStart = pStream->Tell();
		if (payloadStart > (size_t)LONG_MAX - payloadSize)
			return false;
		CStreamRangeStream* pWindow = new CStreamRangeStream(pStream, payloadStart, payloadSize);
		bool bRead = ReadData(pWindow);
		pWindow->Release();
		if (!bRead)
			return false;
		if (!pStream->Seek((long)(payloadStart + payloadSize), SEEK_ORIGIN_BEGIN))
			return false;
		if (bOldLayout)
		{
			uint64 covered = 4 + (uint64)payloadSize;
			if (dataSize < covered || !Skip(pStream, dataSize - covered))
				return false;
		}

		// Children.
		uint32 childCount;
		if (bOldLayout)
		{
			uint16 shortCount;
			if (!reader.ReadUInt16(&shortCount))
				return false;
			childCount = shortCount;
		}
		else if (!reader.ReadUInt32(&childCount))
			return false;
		return ReadChildren(pStream, childCount, bOldLayout ? MIN_CHILD_SIZE_V6 : MIN_CHILD_SIZE, depth);
	}

	bool CChunk::ReadChildren(Stream* pStream, uint32 count, size_t minChildSize, unsigned int depth)
	{
		if (count == 0)
			return true;
		if (depth >= MAX_DEPTH)
			return false;
		// Each child takes some bytes: a count the stream cannot hold is a lie.
		if ((uint64)count * minChildSize > BytesLeft(pStream))
			return false;

		CBinaryReader reader(pStream);
		for (uint32 i = 0; i < count; i++)
		{
			uint32 type;
			if (!reader.ReadUInt32(&type))
				return false;
			CChunk* pChild = CChunkTypes::m_Global._Create(type);
			if (!pChild)
				return false;
			pChild->m_Index = m_Children.size();
			pChild->m_uiVersion = m_uiVersion;
			pChild->m_pParent = this;
			if (!pChild->ReadBody(pStream, depth + 1))
			{
				pChild->m_pParent = nullptr;
				delete pChild;
				return false;
			}
			// A subtree is complete here, so it is processed bottom-up.
			pChild->Process();
			m_Children.push_back(pChild);
		}
		return true;
	}

	// ---------------------------------------------------------------- CRootChunk

	bool CRootChunk::ReadFile(Stream* pStream)
	{
		if (!pStream)
			return false;
		CBinaryReader reader(pStream);
		uint8 header[4];
		if (!reader.Read(header, sizeof(header)) || memcmp(header, "HBF", 3) != 0)
			return false;
		uint8 mode = header[3];
		if (mode != MODE_COMPRESSED && mode != MODE_PLAIN)
			return false;
		uint32 version;
		if (!reader.ReadUInt32(&version) || version < 6 || version > 8)
			return false;
		if (version == 8)
		{
			uint32 unused;
			if (!reader.ReadUInt32(&unused))
				return false;
		}
		m_uiVersion = version;

		uint32 rootType;
		if (mode == MODE_PLAIN)
		{
			m_bCompressed = false;
			return reader.ReadUInt32(&rootType) && ReadBody(pStream, 0);
		}

		uint32 inflatedSize, compressedSize, value;
		if (!reader.ReadUInt32(&inflatedSize) || !reader.ReadUInt32(&compressedSize) || !reader.ReadUInt32(&value))
			return false;
		m_bCompressed = true;
		m_uiCompressedValue = value;
		// The body holds at least the root type; its size is bounded so that a
		// small file cannot make us allocate or inflate without limit.
		if (compressedSize > BytesLeft(pStream) || inflatedSize < 4 || inflatedSize > MAX_INFLATED_SIZE ||
			(uint64)inflatedSize > (uint64)compressedSize * MAX_DEFLATE_RATIO)
			return false;

		uint8* pBody = (uint8*)_TAlloc(inflatedSize);
		uint8* pPiece = (uint8*)_TAlloc(INFLATE_PIECE);
		bool bInflated = false;
		if (pBody && pPiece)
		{
			z_stream zs;
			memset(&zs, 0, sizeof(zs));
			if (inflateInit(&zs) == Z_OK)
			{
				zs.next_out = pBody;
				zs.avail_out = inflatedSize;
				size_t remaining = compressedSize;
				int status = Z_OK;
				while (status == Z_OK)
				{
					if (zs.avail_in == 0 && remaining > 0)
					{
						size_t piece = remaining < INFLATE_PIECE ? remaining : INFLATE_PIECE;
						if (pStream->Read(pPiece, piece) != piece)
							break;
						remaining -= piece;
						zs.next_in = pPiece;
						zs.avail_in = (uInt)piece;
					}
					// Z_BUF_ERROR: no progress is possible (input used up, or more
					// output than announced).
					status = inflate(&zs, Z_NO_FLUSH);
				}
				bInflated = status == Z_STREAM_END && zs.total_out == inflatedSize;
				inflateEnd(&zs);
			}
		}
		_TFree(pPiece);
		if (!bInflated)
		{
			_TFree(pBody);
			return false;
		}

		CMemoryStream* pBodyStream = new CMemoryStream(pBody, inflatedSize, STREAM_ACCESS_READ);
		CBinaryReader bodyReader(pBodyStream);
		bool bRead = bodyReader.ReadUInt32(&rootType) && ReadBody(pBodyStream, 0);
		pBodyStream->Release();
		_TFree(pBody);
		return bRead;
	}

	// ---------------------------------------------------------------- CDataChunk

	CDataChunk::~CDataChunk()
	{
		_TFree(m_pData);
	}

	void CDataChunk::SetData(const void* pData, size_t size)
	{
		_TFree(m_pData);
		m_pData = nullptr;
		m_Size = 0;
		if (!pData || size == 0)
			return;
		m_pData = (uint8*)_TAlloc(size);
		if (!m_pData)
			return;
		memcpy(m_pData, pData, size);
		m_Size = size;
	}

	bool CDataChunk::ReadData(Stream* pStream)
	{
		_TFree(m_pData);
		m_pData = nullptr;
		m_Size = 0;
		size_t size = BytesLeft(pStream);
		if (size == 0)
			return true;
		uint8* pData = (uint8*)_TAlloc(size);
		if (!pData)
			return false;
		if (pStream->Read(pData, size) != size)
		{
			_TFree(pData);
			return false;
		}
		m_pData = pData;
		m_Size = size;
		return true;
	}

	bool CDataChunk::WriteData(Stream* pStream)
	{
		if (m_Size == 0)
			return true;
		return pStream->Write(m_pData, m_Size) == m_Size;
	}

	// ---------------------------------------------------------------- CHistoryChunk

	bool CHistoryChunk::ReadData(Stream* pStream)
	{
		m_szText.clear();
		size_t size = BytesLeft(pStream);
		if (size == 0)
			return true;
		m_szText.resize(size);
		if (pStream->Read(&m_szText[0], size) != size)
		{
			m_szText.clear();
			return false;
		}
		return true;
	}

	bool CHistoryChunk::WriteData(Stream* pStream)
	{
		if (m_szText.empty())
			return true;
		return pStream->Write(m_szText.data(), m_szText.size()) == m_szText.size();
	}

	// ---------------------------------------------------------------- CChunkTypes

	CChunkTypes CChunkTypes::m_Global;

	CChunkTypes::CChunkTypes()
		: m_FlatCount(0)
	{
		for (size_t i = 0; i < FLAT_COUNT; i++)
		{
			m_rgFlat[i] = nullptr;
			m_rgbRegistered[i] = false;
		}
		RegisterCustomChunk(CHUNK_DATA, CreateDataChunk);
		RegisterCustomChunk(CHUNK_IMAGEDATA, CreateImageDataChunk);
		RegisterCustomChunk(CHUNK_HISTORY, CreateHistoryChunk);
		RegisterCustomChunk(CHUNK_TEXTURE, CreateTextureChunk);
		RegisterCustomChunk(CHUNK_ELEMENT, CreateElementChunk);
	}

	void CChunkTypes::RegisterCustomChunk(uint32 uiType, ChunkFactory pFactory)
	{
		if (uiType < FLAT_COUNT)
		{
			if (!m_rgbRegistered[uiType])
			{
				m_rgbRegistered[uiType] = true;
				m_FlatCount++;
			}
			m_rgFlat[uiType] = pFactory;
			return;
		}
		m_Others[uiType] = pFactory;
	}

	CChunk* CChunkTypes::_Create(uint32 uiType) const
	{
		ChunkFactory pFactory = nullptr;
		if (uiType < FLAT_COUNT)
		{
			if (m_rgbRegistered[uiType])
				pFactory = m_rgFlat[uiType];
		}
		else
		{
			auto it = m_Others.find(uiType);
			if (it != m_Others.end())
				pFactory = it->second;
		}
		CChunk* pChunk = pFactory ? pFactory(uiType) : nullptr;
		if (!pChunk)
			pChunk = new CDataChunk();
		pChunk->SetVersion(8);
		pChunk->SetType(uiType);
		return pChunk;
	}
}
