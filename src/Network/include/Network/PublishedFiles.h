#pragma once
// The table of files published for the game clients: what the HTTP server may
// serve, and where each of those files lies.
#include <unordered_map>
#include "Engine/TavrinString.h"
#include "Engine/TavrinThreading.h"

namespace Tavrin3D
{
	// The files published by resources, by the path clients request them
	// with ("/resources/<resource>/<hash>"). Filled on the main thread, read by
	// the HTTP thread; every access takes the table's lock.
	class CPublishedFiles
	{
	public:
		CPublishedFiles() {}
		CPublishedFiles(const CPublishedFiles&) = delete;
		CPublishedFiles& operator=(const CPublishedFiles&) = delete;

		// The request path of a resource's published copy.
		static TString GetRequestPath(const TString& strResource, const TString& strHash);
		// The file-system path of that copy.
		static TString GetFilePath(const TString& strResource, const TString& strHash);

		void Add(const TString& strResource, const TString& strHash);
		// Forgets everything the resource published.
		void Withdraw(const TString& strResource);
		// The file-system path behind a request path, compared without regard to
		// case; false when no published file answers it.
		bool Find(const TChar* szRequestPath, size_t length, TString& strFilePath);
		size_t GetCount();

	private:
		struct tEntry
		{
			TString m_strResource; // lower-cased
			TString m_strFilePath;
		};

		CLockable m_Lock;
		std::unordered_map<TString, tEntry> m_Files; // by lower-cased request path
	};
}
