// Feeds arbitrary bytes to the element-tree loader (HBF or XML) and walks
// whatever it accepts. Every chunk's payload is written back and read into a
// new chunk of its type, which must hold the same (the element's value and
// attributes, the bytes of the others).
#include <cstring>
#include <string>
#include <vector>
#include <zlib.h>
#include "Engine/TavrinHBF.h"
#include "Engine/TavrinTexture.h"
#include "ArgumentCanon.h"

using namespace Tavrin3D;

namespace
{
	void PutU32(std::vector<uint8_t>& out, uint32_t v)
	{
		for (int i = 0; i < 4; i++)
			out.push_back((uint8_t)(v >> (8 * i)));
	}

	std::string Payload(CChunk* pChunk)
	{
		CUnlimitedStream* pOut = new CUnlimitedStream();
		std::string bytes;
		if (pChunk->WriteData(pOut))
		{
			bytes.resize(pOut->GetLength());
			pOut->Seek(0, SEEK_ORIGIN_BEGIN);
			if (!bytes.empty())
				pOut->Read(&bytes[0], bytes.size());
		}
		pOut->Release();
		return bytes;
	}

	std::string Content(CChunk* pChunk)
	{
		if (CElementChunk* pElement = dynamic_cast<CElementChunk*>(pChunk))
		{
			size_t length = 0;
			const TChar* szValue = pElement->GetValue(&length);
			return std::string(szValue ? szValue : "", szValue ? length : 0) + "|" + FuzzSupport::Canonical(pElement->GetAttributes());
		}
		return Payload(pChunk);
	}

	// The payload written and read into a fresh chunk of the type. Image data
	// under a texture is left out: it writes its level's pixels, which a
	// chunk without the texture does not have.
	void CheckRoundTrip(CChunk* pChunk)
	{
		if (pChunk->GetType() == CHUNK_IMAGEDATA && dynamic_cast<CTextureChunk*>(pChunk->GetParent()))
			return;
		std::string bytes = Payload(pChunk);
		CChunk* pCopy = CChunkTypes::m_Global._Create(pChunk->GetType());
		if (!pCopy)
			return;
		CMemoryStream* pIn = new CMemoryStream(bytes.empty() ? nullptr : &bytes[0], bytes.size(), STREAM_ACCESS_READ);
		if (!pCopy->ReadData(pIn) || Content(pCopy) != Content(pChunk))
			__builtin_trap();
		pIn->Release();
		delete pCopy;
	}

	void Walk(CChunk* pChunk, CUnlimitedStream* pOut, size_t& visited)
	{
		if (++visited > 100000)
			return;
		pChunk->WriteData(pOut);
		CheckRoundTrip(pChunk);
		if (CElementChunk* pElement = dynamic_cast<CElementChunk*>(pChunk))
		{
			size_t length;
			pElement->GetValue(&length);
			pElement->Attribute("src", &length);
			pElement->Attribute(pElement->GetName().c_str());
		}
		for (size_t i = 0; i < pChunk->GetChildCount(); i++)
			Walk(pChunk->GetChild(i), pOut, visited);
		// Every child of the first child's name, walked by index.
		CChunk* pFirst = pChunk->GetChild(0);
		if (pFirst)
		{
			for (CChunk* p = pChunk->FindChunk(pFirst->GetType(), 0, pFirst->GetName().c_str(), true); p;
				p = pChunk->FindChunk(pFirst->GetType(), p->GetIndex() + 1, pFirst->GetName().c_str(), true))
			{
			}
		}
	}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size)
{
	g_bAsserts = false;
	if (size == 0)
		return 0;

	// The first byte chooses how the rest is presented: as it is, or as the body
	// of a compressed HBF file (so that the fuzzer reaches past inflation), with
	// the version and the announced size taken from that byte.
	std::vector<uint8_t> bytes;
	uint8_t selector = pData[0];
	const uint8_t* pRest = pData + 1;
	size_t restSize = size - 1;
	if (selector & 1)
	{
		uLongf packedSize = compressBound(restSize);
		std::vector<uint8_t> packed(packedSize);
		if (compress2(packed.data(), &packedSize, pRest, restSize, 1) != Z_OK)
			return 0;
		packed.resize(packedSize);
		uint32_t version = 6 + ((selector >> 1) % 3);
		bytes = {'H', 'B', 'F', 'Z'};
		PutU32(bytes, version);
		if (version == 8)
			PutU32(bytes, 0);
		int32_t sizeError = (selector & 0x10) ? ((selector >> 5) - 4) : 0;
		PutU32(bytes, (uint32_t)(restSize + sizeError));
		PutU32(bytes, (uint32_t)packed.size());
		PutU32(bytes, 0xFFFFFFFF);
		bytes.insert(bytes.end(), packed.begin(), packed.end());
	}
	else
		bytes.assign(pRest, pRest + restSize);

	CMemoryStream* pStream = new CMemoryStream(bytes.data(), bytes.size(), STREAM_ACCESS_READ);
	CElementChunk* pRoot = CElementChunk::Load(pStream);
	pStream->Release();
	if (pRoot)
	{
		CUnlimitedStream* pOut = new CUnlimitedStream();
		size_t visited = 0;
		Walk(pRoot, pOut, visited);
		pOut->Release();
		delete pRoot;
	}
	return 0;
}
