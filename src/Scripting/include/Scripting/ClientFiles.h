#pragma once
// Client files: the files resources hand to the game clients. They are named
// by a hash of their name, copied under /htdocs/resources and served over HTTP
// from there; the table of published files says what the HTTP server may serve.
#include "Engine/TavrinString.h"
#include "Engine/TavrinStream.h"
#include "Network/PublishedFiles.h"

namespace Tavrin3D
{
	namespace ClientFiles
	{
		enum { CHUNK_SIZE = 1048576 };

		// 64 upper-case hexadecimal digits: the SHA-256 of the name, lower-cased.
		TString HashName(const TString& strName);
		// CRC-32 of the stream's content from its position on, read in chunks.
		uint32 GetCRC(Stream* pStream);
		// Copies the source from its position on into the destination; false
		// when a write falls short.
		bool Copy(Stream* pSource, Stream* pDestination);
	}
}
