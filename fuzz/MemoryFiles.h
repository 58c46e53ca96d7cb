#pragma once
// Files held in memory, mounted into the engine's file system in place of the
// disk, so that a fuzz target can hand its input to a reader that opens files
// by path. Read only: creating a file here fails, so the engine's writes go to
// the next mount (the program's directory, inside the build tree).
#include <map>
#include <string>
#include "Engine/TavrinContext.h"
#include "Engine/TavrinFileSystem.h"
#include "Engine/TavrinStream.h"

class CMemoryFiles : public Tavrin3D::CVirtualFileMgr
{
public:
	void Set(const std::string& strPath, const void* pData, size_t size)
	{
		m_Files[Normalise(strPath.c_str())].assign(static_cast<const char*>(pData), size);
	}
	void Set(const std::string& strPath, const std::string& strText) { Set(strPath, strText.data(), strText.size()); }
	void Clear() { m_Files.clear(); }

	Tavrin3D::Stream* Open(const TChar* szPath, bool bWrite) override
	{
		auto it = m_Files.find(Normalise(szPath));
		if (bWrite || it == m_Files.end())
			return nullptr;
		Tavrin3D::CUnlimitedStream* pStream = new Tavrin3D::CUnlimitedStream();
		pStream->Write(it->second.data(), it->second.size());
		pStream->Seek(0, Tavrin3D::SEEK_ORIGIN_BEGIN);
		return pStream;
	}

	Tavrin3D::Stream* Create(const TChar*) override { return nullptr; }

	bool Exists(const TChar* szPath, bool bFile, bool bDirectory) override
	{
		std::string strPath = Normalise(szPath);
		if (bFile && m_Files.count(strPath))
			return true;
		if (!bDirectory)
			return false;
		std::string strPrefix = strPath.empty() ? "" : strPath + "/";
		for (const auto& file : m_Files)
		{
			if (file.first.compare(0, strPrefix.size(), strPrefix) == 0 && file.first.size() > strPrefix.size())
				return true;
		}
		return false;
	}

	// The direct children of a folder: files, and the folders on the way to deeper files.
	bool Enumerate(const TChar* szPath, Tavrin3D::CFileMgr::EnumerateCallback pfnCallback, void* pUser) override
	{
		std::string strDirectory = Normalise(szPath);
		std::string strPrefix = strDirectory.empty() ? "" : strDirectory + "/";
		std::string strLastFolder;
		for (const auto& file : m_Files)
		{
			if (file.first.compare(0, strPrefix.size(), strPrefix) != 0 || file.first.size() == strPrefix.size())
				continue;
			std::string strRest = file.first.substr(strPrefix.size());
			size_t slash = strRest.find('/');
			bool bFolder = slash != std::string::npos;
			std::string strName = bFolder ? strRest.substr(0, slash) : strRest;
			if (bFolder && strName == strLastFolder)
				continue;
			if (bFolder)
				strLastFolder = strName;
			Tavrin3D::CFileMgr::tDirectoryEntry entry = { strDirectory.c_str(), strName.c_str(), !bFolder, bFolder };
			if (!pfnCallback(entry, pUser))
				return false;
		}
		return true;
	}

	// A fresh set of memory files mounted into the context's file system (made
	// here, on the program's directory, if it has none yet); the file system owns it.
	static CMemoryFiles* MountNew()
	{
		Tavrin3D::Context* pContext = Tavrin3D::Context::Get();
		if (!pContext->GetFileSystem())
			pContext->InitialiseFileSystem();
		CMemoryFiles* pFiles = new CMemoryFiles();
		pContext->GetFileSystem()->Mount(pFiles);
		return pFiles;
	}

private:
	// Paths as the engine gives them, without the leading and doubled slashes.
	static std::string Normalise(const TChar* szPath)
	{
		std::string strOut;
		for (const TChar* p = szPath ? szPath : ""; *p; p++)
		{
			if (*p == '/' && (strOut.empty() || strOut.back() == '/'))
				continue;
			strOut += *p;
		}
		while (!strOut.empty() && strOut.back() == '/')
			strOut.pop_back();
		return strOut;
	}

	std::map<std::string, std::string> m_Files;
};
