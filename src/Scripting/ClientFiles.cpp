/*
 * Helpers for client files: a SHA-256 name derived from a file name, and a CRC32 and a copy that
 * both read a stream from its current position in CHUNK_SIZE pieces until Read yields nothing.
 */
#include <vector>
#include "Scripting/ClientFiles.h"
#include "Engine/TavrinHash.h"

namespace Tavrin3D
{
	namespace ClientFiles
	{
		TString HashName(const TString& strName)
		{
			CSHA256 hash;
			hash.AddString(strName.data(), strName.size(), true);
			CSHA256::Value value;
			hash.Final(value);
			return CSHA256::ToString(value);
		}

		uint32 GetCRC(Stream* pStream)
		{
			CRC32Hash hash;
			std::vector<uint8> buffer(CHUNK_SIZE);
			size_t count;
			while ((count = pStream->Read(buffer.data(), buffer.size())) > 0)
				hash.AddBytes(buffer.data(), count);
			return hash.GetHash();
		}

		bool Copy(Stream* pSource, Stream* pDestination)
		{
			std::vector<uint8> buffer(CHUNK_SIZE);
			size_t count;
			while ((count = pSource->Read(buffer.data(), buffer.size())) > 0)
			{
				// A short write ends the copy with false; what was already written stays.
				if (pDestination->Write(buffer.data(), count) != count)
					return false;
			}
			return true;
		}
	}
}
