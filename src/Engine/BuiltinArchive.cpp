// The built-in archive: default game data compiled into the program.
#include "Engine/TavrinFileSystem.h"

// Defined in the source generated from data/builtin.
extern const unsigned char g_aTavrinBuiltinArchive[];
extern const size_t g_TavrinBuiltinArchiveSize;

namespace Tavrin3D
{
	const uint8* GetBuiltinArchiveData(size_t* pSize)
	{
		if (pSize)
			*pSize = g_TavrinBuiltinArchiveSize;
		return g_aTavrinBuiltinArchive;
	}

	CTARArchive* CreateBuiltinArchive()
	{
		size_t size = 0;
		const uint8* pData = GetBuiltinArchiveData(&size);
		// The stream only reads, so the constant bytes are never written.
		Strong<Stream> pStream = Strong<Stream>::Adopt(new CMemoryStream(const_cast<uint8*>(pData), size, STREAM_ACCESS_READ));
		CTARArchive* pArchive = new CTARArchive();
		if (!pArchive->Read(pStream))
		{
			delete pArchive;
			return nullptr;
		}
		return pArchive;
	}
}
