// The table of published files: what the HTTP server may serve, by request path.
#include <cctype>
#include "Network/PublishedFiles.h"

namespace Tavrin3D
{
	namespace
	{
		// Each byte is passed through unsigned char before tolower, which keeps bytes above 127
		// from becoming negative.
		TString Lower(const TChar* szText, size_t length)
		{
			TString result(szText, length);
			for (TChar& c : result)
				c = (TChar)tolower((unsigned char)c);
			return result;
		}
	}

	TString CPublishedFiles::GetRequestPath(const TString& strResource, const TString& strHash)
	{
		return "/resources/" + strResource + "/" + strHash;
	}

	TString CPublishedFiles::GetFilePath(const TString& strResource, const TString& strHash)
	{
		return "/htdocs/resources/" + strResource + "/" + strHash;
	}

	void CPublishedFiles::Add(const TString& strResource, const TString& strHash)
	{
		TString strPath = GetRequestPath(strResource, strHash);
		CLockable::CLock lock(&m_Lock);
		// Keys are lowercased request paths, so lookups ignore case; adding the same resource and
		// hash again overwrites the entry. For example, "/resources/Map/AB12" is stored under
		// "/resources/map/ab12".
		tEntry& entry = m_Files[Lower(strPath.data(), strPath.size())];
		entry.m_strResource = Lower(strResource.data(), strResource.size());
		// The file path keeps the original case of the resource name and the hash.
		entry.m_strFilePath = GetFilePath(strResource, strHash);
	}

	void CPublishedFiles::Withdraw(const TString& strResource)
	{
		TString strLower = Lower(strResource.data(), strResource.size());
		CLockable::CLock lock(&m_Lock);
		// Every hash published under the resource is removed, with names compared after
		// lowercasing.
		for (auto it = m_Files.begin(); it != m_Files.end();)
			it = it->second.m_strResource == strLower ? m_Files.erase(it) : std::next(it);
	}

	bool CPublishedFiles::Find(const TChar* szRequestPath, size_t length, TString& strFilePath)
	{
		if (!szRequestPath)
			return false;
		TString strKey = Lower(szRequestPath, length);
		CLockable::CLock lock(&m_Lock);
		auto it = m_Files.find(strKey);
		if (it == m_Files.end())
			return false;
		// The path is copied out while the lock is held.
		strFilePath = it->second.m_strFilePath;
		return true;
	}

	size_t CPublishedFiles::GetCount()
	{
		CLockable::CLock lock(&m_Lock);
		return m_Files.size();
	}
}
