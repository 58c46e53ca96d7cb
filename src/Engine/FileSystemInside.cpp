// File access for scripts, confined to a folder of the file system: a path is
// resolved one component at a time from the folder's directory, so neither
// ".." nor a symbolic link (shipped in a resource: "up -> ../..",
// "root -> /", "other -> ../victim") leads out of it.
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include "Engine/RepeatedErrors.h"
#include "Engine/TavrinContext.h"
#include "Engine/TavrinFileSystem.h"
#include "Engine/TavrinHash.h"

namespace Tavrin3D
{
	namespace
	{
		// The most symbolic links one path may go through (the kernel's own limit).
		const int MAX_LINKS = 40;

		TString Join(const TString& a, const TString& b)
		{
			if (a.empty())
				return b;
			if (b.empty())
				return a;
			return a + "/" + b;
		}

		void Split(const TChar* szPath, size_t length, std::deque<TString>& out, bool bFront)
		{
			std::vector<TString> parts;
			size_t start = 0;
			for (size_t i = 0; i <= length; i++)
			{
				if (i == length || szPath[i] == '/')
				{
					if (i > start)
						parts.push_back(TString(szPath + start, i - start));
					start = i + 1;
				}
			}
			if (bFront)
				out.insert(out.begin(), parts.begin(), parts.end());
			else
				out.insert(out.end(), parts.begin(), parts.end());
		}

		// The directories of a walk, innermost last; all closed at the end.
		class CWalk
		{
		public:
			~CWalk()
			{
				for (int fd : m_Directories)
					close(fd);
			}
			std::vector<int> m_Directories;
		};

		// Opens (or, with pStat, tests) the path below the directory iRoot.
		// Each component is looked at without following it: ".." goes back one
		// directory but never above iRoot, and a symbolic link is replaced by
		// what it says (an absolute one is refused), so where it leads is
		// walked the same way. Missing directories on the way are made when
		// bMakeDirectories is set. The result is a new descriptor (0 with
		// pStat), or -1 with errno (EXDEV for a way out of iRoot).
		int WalkBelow(int iRoot, const TString& strPath, int iFlags, bool bMakeDirectories, struct stat* pStat)
		{
			CWalk walk;
			int iStart = fcntl(iRoot, F_DUPFD_CLOEXEC, 0);
			if (iStart < 0)
				return -1;
			walk.m_Directories.push_back(iStart);
			std::deque<TString> pending;
			Split(strPath.data(), strPath.size(), pending, false);
			int iLinks = 0;
			for (;;)
			{
				int iDirectory = walk.m_Directories.back();
				if (pending.empty())
				{
					// The path names a directory: the folder itself, or one ".." or a link led to.
					if (!pStat)
					{
						errno = EISDIR;
						return -1;
					}
					return fstat(iDirectory, pStat) == 0 ? 0 : -1;
				}
				TString name = std::move(pending.front());
				pending.pop_front();
				if (name == ".")
					continue;
				if (name == "..")
				{
					if (walk.m_Directories.size() == 1)
					{
						errno = EXDEV;
						return -1;
					}
					close(walk.m_Directories.back());
					walk.m_Directories.pop_back();
					continue;
				}
				struct stat st;
				bool bExists = fstatat(iDirectory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
				if (!bExists && errno != ENOENT)
					return -1;
				if (bExists && S_ISLNK(st.st_mode))
				{
					if (++iLinks > MAX_LINKS)
					{
						errno = ELOOP;
						return -1;
					}
					char szTarget[PATH_MAX];
					ssize_t length = readlinkat(iDirectory, name.c_str(), szTarget, sizeof(szTarget));
					if (length < 0)
						return -1;
					if ((size_t)length >= sizeof(szTarget))
					{
						errno = ENAMETOOLONG;
						return -1;
					}
					if (length == 0 || szTarget[0] == '/')
					{
						errno = EXDEV;
						return -1;
					}
					Split(szTarget, (size_t)length, pending, true);
					continue;
				}
				bool bLast = true;
				for (const TString& rest : pending)
				{
					if (rest != ".")
					{
						bLast = false;
						break;
					}
				}
				if (!bLast)
				{
					if (!bExists)
					{
						if (!bMakeDirectories || (mkdirat(iDirectory, name.c_str(), 0755) != 0 && errno != EEXIST))
						{
							errno = bMakeDirectories ? errno : ENOENT;
							return -1;
						}
					}
					// Not following: a link put here since the look above fails.
					int iNext = openat(iDirectory, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
					if (iNext < 0)
						return -1;
					walk.m_Directories.push_back(iNext);
					continue;
				}
				if (pStat)
				{
					if (!bExists)
					{
						errno = ENOENT;
						return -1;
					}
					*pStat = st;
					return 0;
				}
				// Only regular files: a pipe or a device would hold the main loop.
				if (bExists && !S_ISREG(st.st_mode))
				{
					errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
					return -1;
				}
				int fd = openat(iDirectory, name.c_str(), iFlags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
				if (fd < 0)
					return -1;
				// What was opened is what was looked at (nothing was swapped in
				// between); reading and writing wait again as usual.
				struct stat opened;
				int iStatus = fcntl(fd, F_GETFL);
				if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || iStatus < 0
					|| fcntl(fd, F_SETFL, iStatus & ~O_NONBLOCK) != 0)
				{
					close(fd);
					errno = EINVAL;
					return -1;
				}
				return fd;
			}
		}

		// The directory a walk starts from; -1 when it cannot be opened.
		int OpenFolder(const TString& strHostFolder)
		{
			return open(strHostFolder.empty() ? "." : strHostFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
		}
	}

	// ---- CVirtualFileMgr ----

	Stream* CVirtualFileMgr::OpenInside(const TChar* szFolder, const TChar* szPath, bool bWrite, bool bCreate)
	{
		TString folder, path;
		if (!NormalisePath(szFolder, folder) || !NormalisePath(szPath, path))
			return nullptr;
		TString joined = "/" + Join(folder, path);
		return bWrite && bCreate ? Create(joined.c_str()) : Open(joined.c_str(), bWrite);
	}

	bool CVirtualFileMgr::ExistsInside(const TChar* szFolder, const TChar* szPath, bool bFile, bool bDirectory)
	{
		TString folder, path;
		if (!NormalisePath(szFolder, folder) || !NormalisePath(szPath, path))
			return false;
		return Exists(("/" + Join(folder, path)).c_str(), bFile, bDirectory);
	}

	// ---- CMountedPath ----

	Stream* CMountedPath::OpenInside(const TChar* szFolder, const TChar* szPath, bool bWrite, bool bCreate)
	{
		TString hostFolder, path;
		if (!GetHostPath(szFolder, hostFolder) || !NormalisePath(szPath, path))
			return nullptr;
		int iFolder = OpenFolder(hostFolder);
		if (iFolder < 0)
			return nullptr;
		int iFlags = bWrite ? (O_RDWR | (bCreate ? O_CREAT : 0)) : O_RDONLY;
		int fd = WalkBelow(iFolder, path, iFlags, bWrite && bCreate, nullptr);
		int iError = errno;
		close(iFolder);
		if (fd < 0)
		{
			errno = iError;
			return nullptr;
		}
		FILE* pFile = fdopen(fd, bWrite ? "r+b" : "rb");
		if (!pFile)
		{
			close(fd);
			return nullptr;
		}
		return new CStandardStream(pFile);
	}

	bool CMountedPath::ExistsInside(const TChar* szFolder, const TChar* szPath, bool bFile, bool bDirectory)
	{
		TString hostFolder, path;
		if (!GetHostPath(szFolder, hostFolder) || !NormalisePath(szPath, path))
			return false;
		int iFolder = OpenFolder(hostFolder);
		if (iFolder < 0)
			return false;
		struct stat st;
		bool bFound = WalkBelow(iFolder, path, 0, false, &st) == 0;
		int iError = errno;
		close(iFolder);
		errno = iError;
		return bFound && ((bDirectory && S_ISDIR(st.st_mode)) || (bFile && S_ISREG(st.st_mode)));
	}

	// ---- CFileSystem ----

	template<class F>
	bool CFileSystem::LookupInside(const TChar* szFolder, const TChar* szPath, F&& attempt)
	{
		TString folder, path;
		if (!NormalisePath(szFolder, folder) || !NormalisePath(szPath, path))
			return false;
		// The mount is chosen by the first component of the whole path; a
		// named mount takes that component for its own name.
		TString whole = Join(folder, path);
		size_t slash = whole.find('/');
		size_t firstLength = slash == TString::npos ? whole.size() : slash;
		uint32 key = CRC32Hash::GetHash(whole.data(), firstLength, false);
		TString namedFolder, namedPath;
		if (folder.empty())
			namedPath = slash == TString::npos ? TString() : whole.substr(slash + 1);
		else
		{
			size_t folderSlash = folder.find('/');
			namedFolder = folderSlash == TString::npos ? TString() : folder.substr(folderSlash);
			namedPath = path;
		}
		for (tNamedMount& mount : m_NamedMounts)
		{
			if (mount.m_uiKey != key)
				continue;
			if (attempt(mount.m_pManager, namedFolder.c_str(), namedPath.c_str()))
				return true;
			if (mount.m_bExclusive)
				return false;
		}
		TString rootFolder = "/" + folder;
		for (CVirtualFileMgr* pManager : m_RootMounts)
		{
			if (attempt(pManager, rootFolder.c_str(), path.c_str()))
				return true;
		}
		return false;
	}

	void CFileSystem::WarnLeavingFolder(const TChar* szFolder, const TChar* szPath) const
	{
		TString text = TString("'") + (szPath ? szPath : "") + "' is refused: a symbolic link on its way leads outside '"
			+ (szFolder && *szFolder ? szFolder : "/") + "'";
		CRepeatedErrors::ScriptErrors().Log(LOGTYPE_WARN, "FILE: ", text.data(), text.size());
	}

	Stream* CFileSystem::OpenInside(const TChar* szFolder, const TChar* szPath, bool bWrite, bool bCreate)
	{
		Stream* pResult = nullptr;
		bool bLeaves = false;
		LookupInside(szFolder, szPath, [&](CVirtualFileMgr* pManager, const TChar* szLocalFolder, const TChar* szLocalPath) {
			errno = 0;
			pResult = pManager->OpenInside(szLocalFolder, szLocalPath, bWrite, bCreate);
			bLeaves = bLeaves || (!pResult && errno == EXDEV);
			return pResult != nullptr;
		});
		if (!pResult && bLeaves)
			WarnLeavingFolder(szFolder, szPath);
		// The program's own files (its configuration, log, modules) are never
		// a script's to change, whatever name reached them (a hard link).
		if (pResult && bWrite && IsWithheld(pResult))
		{
			pResult->Release();
			return nullptr;
		}
		return pResult;
	}

	Stream* CFileSystem::CreateInside(const TChar* szFolder, const TChar* szPath)
	{
		// Opened as it is first: a withheld file is refused before it is emptied.
		Stream* pStream = OpenInside(szFolder, szPath, true, true);
		CStandardStream* pHost = dynamic_cast<CStandardStream*>(pStream);
		if (pHost && pHost->GetFile() && ftruncate(fileno(pHost->GetFile()), 0) != 0)
		{
			pStream->Release();
			return nullptr;
		}
		return pStream;
	}

	bool CFileSystem::ExistsInside(const TChar* szFolder, const TChar* szPath, bool bFile, bool bDirectory)
	{
		return LookupInside(szFolder, szPath, [&](CVirtualFileMgr* pManager, const TChar* szLocalFolder, const TChar* szLocalPath) {
			return pManager->ExistsInside(szLocalFolder, szLocalPath, bFile, bDirectory);
		});
	}
}
