// Feeds arbitrary bytes to the tar reader and walks whatever it accepts.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "Engine/TavrinFileSystem.h"

using namespace Tavrin3D;

namespace
{
	struct tWalk
	{
		CTARArchive* m_pArchive;
		std::vector<std::string> m_Directories;
		size_t m_Visited;
	};

	bool Visit(const CFileMgr::tDirectoryEntry& entry, void* pUser)
	{
		tWalk* pWalk = static_cast<tWalk*>(pUser);
		if (++pWalk->m_Visited > 4096)
			return false;
		std::string path = std::string(entry.m_szDirectory) + "/" + entry.m_szName;
		if (entry.m_bDirectory)
		{
			pWalk->m_Directories.push_back(path);
			return true;
		}
		Stream* pStream = pWalk->m_pArchive->Open(path.c_str(), false);
		if (pStream)
		{
			char buffer[1024];
			while (pStream->Read(buffer, sizeof(buffer)) > 0)
			{
			}
			pStream->Seek(-1, SEEK_ORIGIN_END);
			pStream->Read(buffer, 4);
			pStream->Release();
		}
		pWalk->m_pArchive->Exists(path.c_str(), true, false);
		return true;
	}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size)
{
	g_bAsserts = false;
	if (size == 0)
		return 0;
	// A private copy, so that reads past the input are caught. When the first
	// byte is odd, every later 512-byte block gets a correct checksum, so that
	// the fuzzer reaches past the checksum check.
	std::vector<uint8_t> bytes(pData + 1, pData + size);
	if (pData[0] & 1)
	{
		for (size_t block = 0; block + 512 <= bytes.size(); block += 512)
		{
			uint8_t* pHeader = &bytes[block];
			unsigned long sum = 0;
			for (size_t i = 0; i < 512; i++)
				sum += (i >= 148 && i < 156) ? ' ' : pHeader[i];
			char checksum[8];
			snprintf(checksum, sizeof(checksum), "%06lo", sum);
			memcpy(pHeader + 148, checksum, 7);
		}
	}
	Stream* pStream = new CMemoryStream(bytes.data(), bytes.size(), STREAM_ACCESS_READ);
	CTARArchive archive;
	if (archive.Read(pStream))
	{
		tWalk walk = { &archive, { "" }, 0 };
		while (!walk.m_Directories.empty())
		{
			std::string directory = walk.m_Directories.back();
			walk.m_Directories.pop_back();
			if (!archive.Enumerate(directory.c_str(), &Visit, &walk))
				break;
		}
		for (size_t i = 0; i < archive.GetMemberCount(); i++)
		{
			Stream* pMember = archive.Open(archive.GetMember(i).m_szPath, false);
			if (pMember)
				pMember->Release();
		}
	}
	pStream->Release();

	// The same bytes as a path.
	std::string path(reinterpret_cast<const char*>(pData), strnlen(reinterpret_cast<const char*>(pData), size));
	TString normalised;
	if (NormalisePath(path.c_str(), normalised))
		archive.Exists(normalised.c_str(), true, true);
	return 0;
}
