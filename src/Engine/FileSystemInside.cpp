// File access for scripts, confined to a folder of the file system: a path is
// resolved one component at a time from the folder's directory, so neither
// ".." nor a symbolic link (shipped in a resource: "up -> ../..",
// "root -> /", "other -> ../victim") leads out of it. A file saved whole is
// written beside its target in the directory the walk ended in and renamed
// over it there, relative to that directory.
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
#include "Engine/TavrinReplacingFile.h"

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

		// The directories of a walk, innermost last; all closed at the end but
		// the one taken.
		class CWalk
		{
		public:
			~CWalk()
			{
				for (int fd : m_Directories)
					close(fd);
			}
			int Take()
			{
				int fd = m_Directories.back();
				m_Directories.pop_back();
				return fd;
			}
			std::vector<int> m_Directories;
		};

		// Where a path below a folder leads: the directory that holds its last
		// entry, and that entry's name ("" when the path names a directory
		// itself: the folder, or one that ".." or a link led to).
		struct tEntry
		{
			int m_iDirectory = -1;  // O_PATH, owned
			TString m_strName;
			bool m_bExists = false;
			struct stat m_Stat;     // the entry's own (of the directory when the name is "")

			tEntry() = default;
			tEntry(const tEntry&) = delete;
			tEntry& operator=(const tEntry&) = delete;
			~tEntry()
			{
				if (m_iDirectory >= 0)
					close(m_iDirectory);
			}
		};

		// Walks the path below the directory iRoot. Each component is looked at
		// without following it: ".." goes back one directory but never above
		// iRoot, and a symbolic link (the last component's too) is replaced by
		// what it says (an absolute one is refused), so where it leads is walked
		// the same way. Missing directories on the way are made when
		// bMakeDirectories is set. False with errno (EXDEV for a way out of
		// iRoot) when the path cannot be walked; the last entry need not exist.
		bool WalkBelow(int iRoot, const TString& strPath, bool bMakeDirectories, tEntry& out)
		{
			CWalk walk;
			int iStart = fcntl(iRoot, F_DUPFD_CLOEXEC, 0);
			if (iStart < 0)
				return false;
			walk.m_Directories.push_back(iStart);
			std::deque<TString> pending;
			Split(strPath.data(), strPath.size(), pending, false);
			int iLinks = 0;
			for (;;)
			{
				int iDirectory = walk.m_Directories.back();
				if (pending.empty())
				{
					if (fstat(iDirectory, &out.m_Stat) != 0)
						return false;
					out.m_strName.clear();
					out.m_bExists = true;
					out.m_iDirectory = walk.Take();
					return true;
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
						return false;
					}
					close(walk.m_Directories.back());
					walk.m_Directories.pop_back();
					continue;
				}
				struct stat st;
				bool bExists = fstatat(iDirectory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
				if (!bExists && errno != ENOENT)
					return false;
				if (bExists && S_ISLNK(st.st_mode))
				{
					if (++iLinks > MAX_LINKS)
					{
						errno = ELOOP;
						return false;
					}
					char szTarget[PATH_MAX];
					ssize_t length = readlinkat(iDirectory, name.c_str(), szTarget, sizeof(szTarget));
					if (length < 0)
						return false;
					if ((size_t)length >= sizeof(szTarget))
					{
						errno = ENAMETOOLONG;
						return false;
					}
					if (length == 0 || szTarget[0] == '/')
					{
						errno = EXDEV;
						return false;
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
				if (bLast)
				{
					out.m_strName = std::move(name);
					out.m_bExists = bExists;
					if (bExists)
						out.m_Stat = st;
					out.m_iDirectory = walk.Take();
					return true;
				}
				if (!bExists)
				{
					if (!bMakeDirectories || (mkdirat(iDirectory, name.c_str(), 0755) != 0 && errno != EEXIST))
					{
						errno = bMakeDirectories ? errno : ENOENT;
						return false;
					}
				}
				// Not following: a link put here since the look above fails.
				int iNext = openat(iDirectory, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
				if (iNext < 0)
					return false;
				walk.m_Directories.push_back(iNext);
			}
		}

		// Opens the regular file a walk ended at; -1 with errno otherwise.
		int OpenEntry(const tEntry& entry, int iFlags)
		{
			if (entry.m_strName.empty())
			{
				errno = EISDIR;
				return -1;
			}
			if (!entry.m_bExists)
			{
				errno = ENOENT;
				return -1;
			}
			// Only regular files: a pipe or a device would hold the main loop.
			if (!S_ISREG(entry.m_Stat.st_mode))
			{
				errno = S_ISDIR(entry.m_Stat.st_mode) ? EISDIR : EINVAL;
				return -1;
			}
			int fd = openat(entry.m_iDirectory, entry.m_strName.c_str(), iFlags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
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

		// The directory a walk starts from; -1 when it cannot be opened.
		int OpenFolder(const TString& strHostFolder)
		{
			return open(strHostFolder.empty() ? "." : strHostFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
		}
	}

	// ---- CVirtualFileMgr ----

	Stream* CVirtualFileMgr::OpenInside(const TChar* szFolder, const TChar* szPath, bool bWrite)
	{
		TString folder, path;
		if (!NormalisePath(szFolder, folder) || !NormalisePath(szPath, path))
			return nullptr;
		return Open(("/" + Join(folder, path)).c_str(), bWrite);
	}

	Stream* CVirtualFileMgr::CreateInside(const TChar* szFolder, const TChar* szPath)
	{
		TString folder, path;
		if (!NormalisePath(szFolder, folder) || !NormalisePath(szPath, path))
			return nullptr;
		return Create(("/" + Join(folder, path)).c_str());
	}

	bool CVirtualFileMgr::ExistsInside(const TChar* szFolder, const TChar* szPath, bool bFile, bool bDirectory)
	{
		TString folder, path;
		if (!NormalisePath(szFolder, folder) || !NormalisePath(szPath, path))
			return false;
		return Exists(("/" + Join(folder, path)).c_str(), bFile, bDirectory);
	}

	// ---- CMountedPath ----

	namespace
	{
		// Walks the path below the mount's folder (see WalkBelow).
		bool WalkInside(const CMountedPath& mount, const TChar* szFolder, const TChar* szPath, bool bMakeDirectories,
			tEntry& out)
		{
			TString hostFolder, path;
			if (!mount.GetHostPath(szFolder, hostFolder) || !NormalisePath(szPath, path))
				return false;
			int iFolder = OpenFolder(hostFolder);
			if (iFolder < 0)
				return false;
			bool bWalked = WalkBelow(iFolder, path, bMakeDirectories, out);
			int iError = errno;
			close(iFolder);
			errno = iError;
			return bWalked;
		}
	}

	Stream* CMountedPath::OpenInside(const TChar* szFolder, const TChar* szPath, bool bWrite)
	{
		tEntry entry;
		if (!WalkInside(*this, szFolder, szPath, false, entry))
			return nullptr;
		int fd = OpenEntry(entry, bWrite ? O_RDWR : O_RDONLY);
		if (fd < 0)
			return nullptr;
		FILE* pFile = fdopen(fd, bWrite ? "r+b" : "rb");
		if (!pFile)
		{
			close(fd);
			return nullptr;
		}
		return new CStandardStream(pFile);
	}

	Stream* CMountedPath::CreateInside(const TChar* szFolder, const TChar* szPath)
	{
		tEntry entry;
		if (!WalkInside(*this, szFolder, szPath, true, entry))
			return nullptr;
		// Only a regular file is replaced (or a new one made): not a
		// directory, not a pipe or a device.
		if (entry.m_strName.empty() || (entry.m_bExists && !S_ISREG(entry.m_Stat.st_mode)))
		{
			errno = entry.m_strName.empty() || S_ISDIR(entry.m_Stat.st_mode) ? EISDIR : EINVAL;
			return nullptr;
		}
		TString shown;
		GetHostPath((TString(szFolder) + "/" + szPath).c_str(), shown);
		return CReplacingFileStream::CreateAt(entry.m_iDirectory, entry.m_strName.c_str(), shown.c_str());
	}

	bool CMountedPath::ExistsInside(const TChar* szFolder, const TChar* szPath, bool bFile, bool bDirectory)
	{
		tEntry entry;
		if (!WalkInside(*this, szFolder, szPath, false, entry) || !entry.m_bExists)
			return false;
		return (bDirectory && S_ISDIR(entry.m_Stat.st_mode)) || (bFile && S_ISREG(entry.m_Stat.st_mode));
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

	template<class F>
	Stream* CFileSystem::StreamInside(const TChar* szFolder, const TChar* szPath, F&& attempt)
	{
		Stream* pResult = nullptr;
		bool bLeaves = false;
		LookupInside(szFolder, szPath, [&](CVirtualFileMgr* pManager, const TChar* szLocalFolder, const TChar* szLocalPath) {
			errno = 0;
			pResult = attempt(pManager, szLocalFolder, szLocalPath);
			bLeaves = bLeaves || (!pResult && errno == EXDEV);
			return pResult != nullptr;
		});
		if (!pResult && bLeaves)
			WarnLeavingFolder(szFolder, szPath);
		return pResult;
	}

	Stream* CFileSystem::OpenInside(const TChar* szFolder, const TChar* szPath, bool bWrite)
	{
		Stream* pResult = StreamInside(szFolder, szPath, [&](CVirtualFileMgr* pManager, const TChar* szLocalFolder,
			const TChar* szLocalPath) { return pManager->OpenInside(szLocalFolder, szLocalPath, bWrite); });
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
		Stream* pResult = StreamInside(szFolder, szPath, [&](CVirtualFileMgr* pManager, const TChar* szLocalFolder,
			const TChar* szLocalPath) { return pManager->CreateInside(szLocalFolder, szLocalPath); });
		// Nothing is written yet: a save that would replace a withheld file is
		// given up before it touches anything.
		if (pResult && IsWithheld(pResult))
		{
			if (CReplacingFileStream* pSaving = dynamic_cast<CReplacingFileStream*>(pResult))
				pSaving->Abandon();
			pResult->Release();
			return nullptr;
		}
		return pResult;
	}

	bool CFileSystem::ExistsInside(const TChar* szFolder, const TChar* szPath, bool bFile, bool bDirectory)
	{
		return LookupInside(szFolder, szPath, [&](CVirtualFileMgr* pManager, const TChar* szLocalFolder, const TChar* szLocalPath) {
			return pManager->ExistsInside(szLocalFolder, szLocalPath, bFile, bDirectory);
		});
	}
}
