// The virtual file system: host directories, the mount table and path rules.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unordered_set>
#include "Engine/TavrinAppendingFile.h"
#include "Engine/TavrinFileSystem.h"
#include "Engine/TavrinReplacingFile.h"
#include "Engine/TavrinHash.h"
#include "Engine/TavrinString.h"

namespace Tavrin3D
{
	namespace
	{
		// Mount names are hashed as they are (case-sensitive).
		uint32 MountKey(const TChar* szName, size_t length)
		{
			return CRC32Hash::GetHash(szName, length, false);
		}

		// Both '/' and '\\' count, so a host base written with either separator is not given a
		// second one.
		bool EndsWithSeparator(const TString& text)
		{
			return !text.empty() && (text.back() == '/' || text.back() == '\\');
		}
	}

	// Turns a virtual path into '/'-joined components with no empty, "." or ".." parts; for
	// example "/a//./b/../c" becomes "a/c". A null path gives an empty result and true. False
	// means a ".." would climb above the start, and `out` is then left empty.
	bool NormalisePath(const TChar* szPath, TString& out)
	{
		out.clear();
		if (!szPath)
			return true;
		// Lengths of the components kept so far, so that ".." can take one back.
		std::vector<size_t> lengths;
		const TChar* p = szPath;
		while (*p)
		{
			const TChar* pEnd = strchr(p, '/');
			size_t length = pEnd ? (size_t)(pEnd - p) : strlen(p);
			// This also covers a leading '/', so "/a" and "a" normalise alike.
			if (length == 0 || (length == 1 && p[0] == '.'))
			{
				// Empty and "." components name the same directory.
			}
			else if (length == 2 && p[0] == '.' && p[1] == '.')
			{
				if (lengths.empty())
				{
					out.clear();
					return false;
				}
				// Removing "b" from "a/b" (size 3) drops its 1 character and the separator,
				// leaving "a". Removing "a" from "a" drops no separator and leaves "".
				size_t drop = lengths.back();
				lengths.pop_back();
				// The component and the '/' before it (none before the first one).
				out.resize(out.size() - drop - (lengths.empty() ? 0 : 1));
			}
			else
			{
				if (!out.empty())
					out += '/';
				out.append(p, length);
				lengths.push_back(length);
			}
			// Steps over the component and at most one '/'; a further '/' becomes an empty
			// component on the next pass.
			p += length;
			if (*p == '/')
				p++;
		}
		return true;
	}

	// ---- CFileMgr ----

	void CFileMgr::MakeParentDirectories(const TChar* szHostPath)
	{
		// Creates each missing directory on the way to a host file; "/a/b/c.txt" makes "/a" then
		// "/a/b". A path with no separator names a file in the current directory and makes
		// nothing.
		if (!szHostPath)
			return;
		TString path(szHostPath);
		size_t slash = path.find_last_of("/\\");
		TString directory;
		// A file directly under the root: its directory is "/" itself.
		if (slash == 0)
			directory = "/";
		else if (slash != TString::npos)
			directory = path.substr(0, slash);

		// Every ancestor, then the directory itself; existing ones are fine.
		for (size_t i = 1; i < directory.size(); i++)
		{
			// Starts at 1 so a leading '/' yields no empty name. mkdir failures, including for
			// directories that already exist, are ignored.
			if (directory[i] == '/')
				mkdir(directory.substr(0, i).c_str(), 0755);
		}
		if (!directory.empty())
			mkdir(directory.c_str(), 0755);
	}

	Stream* CFileMgr::Create(const TChar* szHostPath)
	{
		// Null and empty paths return null before any directory is made.
		if (!szHostPath || !*szHostPath)
			return nullptr;
		MakeParentDirectories(szHostPath);
		// Never truncated in place: a crash or a full disk while the new content
		// is written leaves the old content.
		return CReplacingFileStream::Create(szHostPath);
	}

	// As in Create, parents are made first, but the stream adds to the existing content instead of
	// replacing it.
	Stream* CFileMgr::OpenAppending(const TChar* szHostPath)
	{
		if (!szHostPath || !*szHostPath)
			return nullptr;
		MakeParentDirectories(szHostPath);
		return CAppendingFileStream::Open(szHostPath);
	}

	// ---- CMountedPath ----

	bool CMountedPath::GetHostPath(const TChar* szPath, TString& out) const
	{
		// Maps a path below the mount to the host as the base, one separator, then the normalised
		// path. With base "/srv/game", "/x//y" gives "/srv/game/x/y", and an empty path gives the
		// base itself. An empty base leaves the path relative to the current directory.
		TString normalised;
		if (!NormalisePath(szPath, normalised))
			return false;
		if (normalised.empty())
		{
			out = m_szBase;
			return true;
		}
		if (m_szBase.empty())
		{
			out = normalised;
			return true;
		}
		out = m_szBase;
		if (!EndsWithSeparator(out))
			out += '/';
		out += normalised;
		return true;
	}

	Stream* CMountedPath::Open(const TChar* szPath, bool bWrite)
	{
		TString host;
		if (!GetHostPath(szPath, host) || host.empty())
			return nullptr;
		// "r+b" needs the file to exist already, so Open never creates a file even for writing;
		// Create does that.
		FILE* pFile = fopen(host.c_str(), bWrite ? "r+b" : "rb");
		if (!pFile)
			return nullptr;
		// A directory opens as a file on this platform but reads nothing.
		struct stat st;
		if (fstat(fileno(pFile), &st) != 0 || S_ISDIR(st.st_mode))
		{
			fclose(pFile);
			return nullptr;
		}
		return new CStandardStream(pFile);
	}

	Stream* CMountedPath::Create(const TChar* szPath)
	{
		TString normalised;
		// The base itself is no file to create.
		if (!NormalisePath(szPath, normalised) || normalised.empty())
			return nullptr;
		TString host;
		if (!GetHostPath(szPath, host))
			return nullptr;
		return CFileMgr::Create(host.c_str());
	}

	Stream* CMountedPath::OpenAppending(const TChar* szPath)
	{
		TString normalised;
		TString host;
		// As in Create, an empty path would name the base and is refused.
		if (!NormalisePath(szPath, normalised) || normalised.empty() || !GetHostPath(szPath, host))
			return nullptr;
		return CFileMgr::OpenAppending(host.c_str());
	}

	bool CMountedPath::Exists(const TChar* szPath, bool bFile, bool bDirectory)
	{
		TString host;
		if (!GetHostPath(szPath, host))
			return false;
		struct stat st;
		// An empty host path (empty base and empty path) is looked up as the current directory.
		if (stat(host.empty() ? "." : host.c_str(), &st) != 0)
			return false;
		// Either flag may be set; with both, a regular file or a directory counts.
		return (bDirectory && S_ISDIR(st.st_mode)) || (bFile && S_ISREG(st.st_mode));
	}

	bool CMountedPath::Enumerate(const TChar* szPath, CFileMgr::EnumerateCallback pfnCallback, void* pUser)
	{
		TString host;
		// A path that cannot be resolved or opened reports true: nothing was listed, but the
		// callback did not stop the walk.
		if (!GetHostPath(szPath, host))
			return true;
		DIR* pDir = opendir(host.empty() ? "." : host.c_str());
		if (!pDir)
			return true;
		bool bResult = true;
		while (struct dirent* pEntry = readdir(pDir))
		{
			const TChar* szName = pEntry->d_name;
			if (strcmp(szName, ".") == 0 || strcmp(szName, "..") == 0)
				continue;
			TString full = host;
			if (!full.empty() && !EndsWithSeparator(full))
				full += '/';
			full += szName;
			struct stat st;
			if (stat(full.c_str(), &st) != 0)
				continue;
			// The entry's directory is the host directory; CFileSystem's filter swaps it for the
			// virtual one. Both strings live only until the callback returns.
			CFileMgr::tDirectoryEntry entry = { host.c_str(), szName, S_ISREG(st.st_mode), S_ISDIR(st.st_mode) };
			if (!pfnCallback(entry, pUser))
			{
				// A false from the callback ends the listing and is reported as false.
				bResult = false;
				break;
			}
		}
		closedir(pDir);
		return bResult;
	}

	// ---- CFileSystem ----

	CFileSystem::~CFileSystem()
	{
		// The file system deletes every manager it was given in Mount, named or root.
		for (tNamedMount& mount : m_NamedMounts)
			delete mount.m_pManager;
		m_NamedMounts.clear();
		for (CVirtualFileMgr* pManager : m_RootMounts)
			delete pManager;
		m_RootMounts.clear();
	}

	void CFileSystem::Mount(CVirtualFileMgr* pManager, const TChar* szName, bool bExclusive)
	{
		if (!pManager)
			return;
		// Without a name the manager is asked for every path, after the named ones; `bExclusive`
		// then has no effect.
		if (!szName)
		{
			m_RootMounts.push_back(pManager);
			return;
		}
		// Several mounts may share a name; Lookup tries them in the order they were mounted.
		m_NamedMounts.push_back({ MountKey(szName, strlen(szName)), pManager, bExclusive });
	}

	// Asks the named mounts of the path's first component with the rest of the
	// path, then the root mounts with the whole path; stops at the first manager
	// for which `attempt` succeeds. A path that climbs above the root fails.
	template<class F>
	bool CFileSystem::Lookup(const TChar* szPath, F&& attempt)
	{
		TString normalised;
		if (!NormalisePath(szPath, normalised))
			return false;
		// The first component picks the named mounts: "data/x/y" gives the key of "data" and the
		// rest "/x/y", while "data" alone gives an empty rest.
		size_t slash = normalised.find('/');
		size_t firstLength = slash == TString::npos ? normalised.size() : slash;
		uint32 key = MountKey(normalised.data(), firstLength);
		TString rest = slash == TString::npos ? TString() : normalised.substr(slash);

		for (tNamedMount& mount : m_NamedMounts)
		{
			if (mount.m_uiKey != key)
				continue;
			if (attempt(mount.m_pManager, rest.c_str()))
				return true;
			// An exclusive mount that fails hides every later mount of that name and all root
			// mounts.
			if (mount.m_bExclusive)
				return false;
		}
		// Root mounts see the whole path with a leading '/', e.g. "/data/x/y".
		TString rooted = "/" + normalised;
		for (CVirtualFileMgr* pManager : m_RootMounts)
		{
			if (attempt(pManager, rooted.c_str()))
				return true;
		}
		return false;
	}

	Stream* CFileSystem::Open(const TChar* szPath, bool bWrite)
	{
		Stream* pResult = nullptr;
		// The lambda answers whether this manager gave a stream, so the first manager to give one
		// wins and the later ones are not asked.
		Lookup(szPath, [&](CVirtualFileMgr* pManager, const TChar* szSubPath) {
			pResult = pManager->Open(szSubPath, bWrite);
			return pResult != nullptr;
		});
		return pResult;
	}

	Stream* CFileSystem::Create(const TChar* szPath)
	{
		Stream* pResult = nullptr;
		Lookup(szPath, [&](CVirtualFileMgr* pManager, const TChar* szSubPath) {
			pResult = pManager->Create(szSubPath);
			return pResult != nullptr;
		});
		return pResult;
	}

	Stream* CFileSystem::OpenAppending(const TChar* szPath)
	{
		Stream* pResult = nullptr;
		Lookup(szPath, [&](CVirtualFileMgr* pManager, const TChar* szSubPath) {
			pResult = pManager->OpenAppending(szSubPath);
			return pResult != nullptr;
		});
		return pResult;
	}

	bool CFileSystem::Exists(const TChar* szPath, bool bFile, bool bDirectory)
	{
		// True as soon as one manager reports the path as one of the wanted kinds.
		return Lookup(szPath, [&](CVirtualFileMgr* pManager, const TChar* szSubPath) {
			return pManager->Exists(szSubPath, bFile, bDirectory);
		});
	}

	namespace
	{
		// Passes each name once to the caller's callback, under the virtual path.
		struct tEnumerateFilter
		{
			CFileMgr::EnumerateCallback m_pfnCallback;
			void* m_pUser;
			// The virtual directory reported in place of each manager's host directory; it points
			// at the caller's path.
			const TChar* m_szDirectory;
			// Names already passed on. A name found under an earlier manager hides the same name
			// under later ones.
			std::unordered_set<TString> m_Seen;
			bool m_bStopped;

			static bool Callback(const CFileMgr::tDirectoryEntry& entry, void* pUser)
			{
				tEnumerateFilter* pFilter = static_cast<tEnumerateFilter*>(pUser);
				TString name(entry.m_szName ? entry.m_szName : "");
				if (pFilter->m_Seen.count(name))
					return true;
				CFileMgr::tDirectoryEntry virtualEntry = entry;
				virtualEntry.m_szDirectory = pFilter->m_szDirectory;
				if (!pFilter->m_pfnCallback(virtualEntry, pFilter->m_pUser))
				{
					pFilter->m_bStopped = true;
					return false;
				}
				// A name is recorded only once the caller has accepted it.
				pFilter->m_Seen.insert(std::move(name));
				return true;
			}
		};
	}

	bool CFileSystem::Enumerate(const TChar* szPath, CFileMgr::EnumerateCallback pfnCallback, void* pUser)
	{
		// Without a callback there is nothing to report, and true means the walk was not stopped.
		if (!pfnCallback)
			return true;
		tEnumerateFilter filter{ pfnCallback, pUser, szPath ? szPath : "", {}, false };
		// The walk ends early only when the callback stopped it.
		return !Lookup(szPath, [&](CVirtualFileMgr* pManager, const TChar* szSubPath) {
			// Each manager's listing runs through the filter. Returning false keeps Lookup asking
			// further managers, so names from every matching mount are merged; an exclusive named
			// mount still hides the root mounts.
			pManager->Enumerate(szSubPath, &tEnumerateFilter::Callback, &filter);
			return filter.m_bStopped;
		});
	}

	bool CFileSystem::ResolvePath(const TChar* szPath, TString& out)
	{
		TString normalised;
		if (!NormalisePath(szPath, normalised))
			return false;
		// A directory mount registered under the empty name wins. Otherwise the first root-mounted
		// directory whose base exists is used. Mounts that are not CMountedPath are passed over.
		uint32 emptyKey = MountKey("", 0);
		for (tNamedMount& mount : m_NamedMounts)
		{
			CMountedPath* pMounted = dynamic_cast<CMountedPath*>(mount.m_pManager);
			if (mount.m_uiKey == emptyKey && pMounted)
				return pMounted->GetHostPath(normalised.c_str(), out);
		}
		for (CVirtualFileMgr* pManager : m_RootMounts)
		{
			CMountedPath* pMounted = dynamic_cast<CMountedPath*>(pManager);
			if (!pMounted || !pMounted->Exists("/", true, true))
				continue;
			// Here the whole normalised path is appended to the base, with no component removed;
			// an empty path gives the base plus '/'.
			out = pMounted->GetBase();
			if (!EndsWithSeparator(out))
				out += '/';
			out += normalised;
			return true;
		}
		return false;
	}

	namespace
	{
		// Device and inode identify a regular file whichever path reached it, so two paths to one
		// file compare equal. Files of other kinds have no identity.
		bool HostIdentity(const struct stat& st, std::pair<uint64, uint64>& out)
		{
			if (!S_ISREG(st.st_mode))
				return false;
			out = { (uint64)st.st_dev, (uint64)st.st_ino };
			return true;
		}

		// A stream that saves a file whole is the file it is to replace.
		bool StreamIdentity(Stream* pStream, std::pair<uint64, uint64>& out)
		{
			struct stat st;
			if (CReplacingFileStream* pSaving = dynamic_cast<CReplacingFileStream*>(pStream))
				return pSaving->GetTarget(st) && HostIdentity(st, out);
			// Other streams count only when they wrap a host FILE. Any other stream has no
			// identity and is never reported as withheld.
			CStandardStream* pHost = dynamic_cast<CStandardStream*>(pStream);
			return pHost && pHost->GetFile() && fstat(fileno(pHost->GetFile()), &st) == 0 && HostIdentity(st, out);
		}
	}

	void CFileSystem::Withhold(const TChar* szHostPath)
	{
		struct stat st;
		std::pair<uint64, uint64> identity;
		// Nothing is recorded for missing or non-regular files; a file withheld twice is listed
		// twice.
		if (szHostPath && stat(szHostPath, &st) == 0 && HostIdentity(st, identity))
			m_Withheld.push_back(identity);
	}

	void CFileSystem::Withhold(Stream* pStream)
	{
		std::pair<uint64, uint64> identity;
		if (StreamIdentity(pStream, identity))
			m_Withheld.push_back(identity);
	}

	bool CFileSystem::IsWithheld(Stream* pStream) const
	{
		std::pair<uint64, uint64> identity;
		// The comparison is by identity, so a stream is matched whichever path or mount it was
		// opened through.
		if (m_Withheld.empty() || !StreamIdentity(pStream, identity))
			return false;
		return std::find(m_Withheld.begin(), m_Withheld.end(), identity) != m_Withheld.end();
	}

	// ---- Directory ----

	namespace
	{
		// Owns a loaded entry's bytes.
		class CDirectoryData : public CRefCounted
		{
		public:
			explicit CDirectoryData(void* pData) : m_pData(pData) {}
			// Frees with _TFree, matching the _TAlloc in LoadFile.
			~CDirectoryData() { _TFree(m_pData); }
			void* m_pData;
		};
	}

	Directory::Directory(Stream* pParent)
		: m_pParent(pParent)
	{
	}

	Directory::~Directory()
	{
		// The loader takes the directory's lock to read the parent, so it is
		// joined before the lock is taken.
		WaitForLoader();
		CLockable::CLock lock(&m_Lock);
		for (tEntry* pEntry : m_Entries)
		{
			// Each entry's source is deleted before the entry's own reference to the data is
			// released.
			delete pEntry->m_pSource;
			if (pEntry->m_pData)
				pEntry->m_pData->Release();
			delete pEntry;
		}
		m_Entries.clear();
		m_pParent = nullptr;
	}

	Directory::tEntry* Directory::GetEntry(size_t index)
	{
		CLockable::CLock lock(&m_Lock);
		// An out-of-range index gives null, which every caller here checks.
		return index < m_Entries.size() ? m_Entries[index] : nullptr;
	}

	size_t Directory::GetEntryCount()
	{
		CLockable::CLock lock(&m_Lock);
		return m_Entries.size();
	}

	bool Directory::AddEntry(const TChar* szName, uint32 offset, uint16 size, uint32 sizeInBytes)
	{
		// Names longer than MAX_NAME_LENGTH are refused, not cut. Without a parent there is
		// nothing to check the range against.
		if (!szName || strlen(szName) > MAX_NAME_LENGTH || !m_pParent)
			return false;
		// The bytes must fit the entry's units and lie inside the parent.
		uint64 start = (uint64)offset * UNIT_SIZE;
		// With offset 3 and size 2, the units start at 3*UNIT_SIZE and sizeInBytes may be at most
		// 2*UNIT_SIZE. uint64 keeps both products from overflowing.
		if (sizeInBytes > (uint64)size * UNIT_SIZE || start + sizeInBytes > m_pParent->GetLength())
			return false;
		tEntry* pEntry = new tEntry();
		_strlcpy(pEntry->m_szName, szName, sizeof(pEntry->m_szName));
		pEntry->m_uiOffset = offset;
		pEntry->m_usSize = size;
		pEntry->m_uiSizeInBytes = sizeInBytes;
		// Only the push needs the lock, since the entry is private until then.
		CLockable::CLock lock(&m_Lock);
		m_Entries.push_back(pEntry);
		return true;
	}

	long Directory::FindEntry(const TChar* szName)
	{
		if (!szName)
			return -1;
		CLockable::CLock lock(&m_Lock);
		for (size_t i = 0; i < m_Entries.size(); i++)
		{
			if (strcmp(m_Entries[i]->m_szName, szName) == 0)
				return (long)i;
		}
		return -1;
	}

	// Loads an entry's units into memory once; a later call finds the source and returns true
	// without reading. The entry lock is held throughout, so IsLoaded and OpenEntry on that entry
	// wait for a load in progress.
	bool Directory::LoadFile(size_t index)
	{
		tEntry* pEntry = GetEntry(index);
		if (!pEntry)
			return false;
		CLockable::CLock entryLock(&pEntry->m_Lock);
		pEntry->m_LoadStarted.Signal();
		bool bLoaded = pEntry->m_pSource != nullptr;
		if (!bLoaded)
		{
			size_t bytes = (size_t)pEntry->m_usSize * UNIT_SIZE;
			// A zero-unit entry still asks for one byte, so the allocation is never of size 0.
			void* pData = _TAlloc(bytes ? bytes : 1);
			if (pData)
			{
				// The whole buffer is zeroed so that bytes past a short read are defined.
				memset(pData, 0, bytes);
				size_t read;
				{
					// The parent is shared by every entry.
					CLockable::CLock lock(&m_Lock);
					Strong<Stream> pWindow = Strong<Stream>::Adopt(new CStreamRangeStream(m_pParent,
						(size_t)((uint64)pEntry->m_uiOffset * UNIT_SIZE), bytes));
					read = pWindow->Read(pData, bytes);
				}
				// The last entry's units may run past the end of the parent; its
				// bytes may not.
				if (read >= pEntry->m_uiSizeInBytes)
				{
					// The entry keeps one reference to the data holder, released in the
					// destructor. The source is given only sizeInBytes, not the padded unit size.
					pEntry->m_pData = new CDirectoryData(pData);
					pEntry->m_pData->AddRef();
					pEntry->m_pSource = new ManagedMemorySource(pEntry->m_pData, pData, pEntry->m_uiSizeInBytes);
					bLoaded = true;
				}
				else
				{
					// A short read frees the buffer and leaves the entry unloaded, so a later call
					// tries again.
					_TFree(pData);
				}
			}
		}
		// Signalled whether or not the load succeeded; waiters must still check IsLoaded.
		pEntry->m_Loaded.Signal();
		CLockable::CLock flagLock(&pEntry->m_FlagLock);
		// Both flags are cleared even after a failed load, so the loader does not retry until
		// RequestLoad is called again.
		pEntry->m_bLoadWanted = false;
		pEntry->m_bClearWhenTaken = false;
		return bLoaded;
	}

	void Directory::RequestLoad(size_t index, bool bClearWhenTaken)
	{
		// Only marks the entry; the read happens when a loader thread reaches it or LoadFile is
		// called.
		tEntry* pEntry = GetEntry(index);
		if (!pEntry)
			return;
		CLockable::CLock flagLock(&pEntry->m_FlagLock);
		pEntry->m_bLoadWanted = true;
		pEntry->m_bClearWhenTaken = bClearWhenTaken;
	}

	int Directory::DirectoryThread::Main()
	{
		// The count is re-read on each pass, so entries added during the walk are visited. Each
		// entry is considered once per run.
		for (size_t index = 0; index < m_pDirectory->GetEntryCount(); index++)
		{
			tEntry* pEntry = m_pDirectory->GetEntry(index);
			bool bWanted;
			{
				CLockable::CLock flagLock(&pEntry->m_FlagLock);
				bWanted = pEntry->m_bLoadWanted;
				// With bClearWhenTaken the request is dropped before loading; otherwise LoadFile
				// drops it afterwards.
				if (bWanted && pEntry->m_bClearWhenTaken)
					pEntry->m_bLoadWanted = false;
			}
			if (bWanted)
				m_pDirectory->LoadFile(index);
		}
		return 0;
	}

	bool Directory::StartLoader()
	{
		// Any earlier loader is joined first, so two loaders started here never run together.
		WaitForLoader();
		CLockable::CLock lock(&m_Lock);
		m_pThread = Strong<DirectoryThread>::Adopt(new DirectoryThread(this));
		// Start's result is returned. The thread object is kept either way, and WaitForLoader
		// joins it only if it started.
		return m_pThread->Start();
	}

	void Directory::WaitForLoader()
	{
		// The pointer is taken out under the lock but joined outside it, because the loader's
		// LoadFile takes m_Lock to read the parent and the join would deadlock.
		Strong<DirectoryThread> pThread;
		{
			CLockable::CLock lock(&m_Lock);
			pThread = m_pThread;
			m_pThread = nullptr;
		}
		if (pThread && pThread->IsStarted())
			pThread->Join();
	}

	bool Directory::IsLoaded(size_t index)
	{
		tEntry* pEntry = GetEntry(index);
		if (!pEntry)
			return false;
		CLockable::CLock entryLock(&pEntry->m_Lock);
		return pEntry->m_pSource != nullptr;
	}

	Stream* Directory::OpenEntry(size_t index)
	{
		tEntry* pEntry = GetEntry(index);
		if (!pEntry)
			return nullptr;
		CLockable::CLock entryLock(&pEntry->m_Lock);
		// Each call opens a new stream over the loaded bytes. An entry that is not loaded gives
		// null; it is not loaded here.
		return pEntry->m_pSource ? pEntry->m_pSource->OpenStream() : nullptr;
	}
}
