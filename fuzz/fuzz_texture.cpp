// Feeds arbitrary bytes to the texture chunk: the first 16 bytes are its
// payload (format, sizes), the rest is cut into image data children, each
// prefixed by a one-byte length (the last one takes what is left). A child may
// also be given the PNG signature so that the fuzzer reaches libpng quickly.
#include <cstring>
#include <vector>
#include "Engine/TavrinTexture.h"

using namespace Tavrin3D;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size)
{
	g_bAsserts = false;
	if (size < CTextureChunk::PAYLOAD_SIZE)
		return 0;

	CTextureChunk chunk;
	CMemoryStream* pHeader = new CMemoryStream(const_cast<uint8_t*>(pData), CTextureChunk::PAYLOAD_SIZE, STREAM_ACCESS_READ);
	bool bRead = chunk.ReadData(pHeader);
	pHeader->Release();
	if (!bRead)
		return 0;
	// Other formats are only logged: the runs go to the two real ones.
	chunk.m_usFormat &= 1;

	static const uint8_t signature[8] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n' };
	size_t position = CTextureChunk::PAYLOAD_SIZE;
	while (position < size && chunk.GetChildCount() < 16)
	{
		uint8_t control = pData[position++];
		size_t length = control & 0x7F;
		if (length > size - position || chunk.GetChildCount() == 15)
			length = size - position;
		std::vector<uint8_t> payload;
		if (control & 0x80)
			payload.assign(signature, signature + sizeof(signature));
		payload.insert(payload.end(), pData + position, pData + position + length);
		position += length;

		CImageDataChunk* pChild = new CImageDataChunk();
		pChild->SetType(CHUNK_IMAGEDATA);
		pChild->SetData(payload.data(), payload.size());
		chunk.AddChild(pChild);
	}
	chunk.Process();

	CUnlimitedStream* pOut = new CUnlimitedStream();
	chunk.WriteData(pOut);
	for (size_t i = 0; i < chunk.GetChildCount(); i++)
		chunk.GetChild(i)->WriteData(pOut);
	Texture* pTexture = chunk.GetTexture();
	if (pTexture)
	{
		pTexture->GetWidth();
		pTexture->GetHeight();
		pTexture->HasAlpha();
	}
	pOut->Release();
	return 0;
}
