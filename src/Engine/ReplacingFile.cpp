// Saving a host file whole: a temporary file beside the target, flushed,
// synced and renamed over it, all relative to the target's directory.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include "Engine/TavrinContext.h"
#include "Engine/TavrinReplacingFile.h"

namespace Tavrin3D
{
	namespace
	{
		// Room left in a file name for the temporary name's dot, tag and suffix.
		enum { MAX_NAME_KEPT = 200 };
		// A temporary file unchanged for this long whose writer holds no lock on
		// it was left by a writer that died.
		enum { ABANDONED_AFTER_SECONDS = 60 };

		// The file the path names: a symbolic link is followed to it. A link that
		// names nothing stays as it is (it is replaced itself).
		TString ResolveTarget(const TChar* szPath)
		{
			struct stat st;
			if (lstat(szPath, &st) != 0 || !S_ISLNK(st.st_mode))
				return szPath;
			char* szReal = realpath(szPath, nullptr);
			if (!szReal)
				return szPath;
			TString strReal(szReal);
			free(szReal);
			return strReal;
		}

		const TChar TEMPORARY_SUFFIX[] = ".saving";
		enum { TAG_DIGITS = 16 };

		// The start of the temporary names of a target: "." and its name (cut).
		TString TemporaryPrefix(const TString& strName)
		{
			return "." + (strName.size() > MAX_NAME_KEPT ? strName.substr(0, MAX_NAME_KEPT) : strName) + ".";
		}

		// ".<name>.<16 hex digits>.saving": hidden, and never the name of
		// anything a script or the server reads.
		TString TemporaryName(const TString& strName)
		{
			uint64 tag = 0;
			if (getrandom(&tag, sizeof(tag), GRND_NONBLOCK) != (ssize_t)sizeof(tag))
				tag ^= ((uint64)getpid() << 32) ^ (uint64)(uintptr_t)&tag ^ (uint64)rand();
			char szTag[32];
			snprintf(szTag, sizeof(szTag), "%016llx%s", (unsigned long long)tag, TEMPORARY_SUFFIX);
			return TemporaryPrefix(strName) + szTag;
		}

		// Removes the temporary files of the target that a writer killed while
		// saving left behind. A living writer holds a lock on its own file (taken
		// as it made it, so one older than a minute and unlocked is abandoned).
		void RemoveAbandoned(int iDirectory, const TString& strName)
		{
			TString strPrefix = TemporaryPrefix(strName);
			size_t length = strPrefix.size() + TAG_DIGITS + strlen(TEMPORARY_SUFFIX);
			int iListing = openat(iDirectory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
			DIR* pDir = iListing < 0 ? nullptr : fdopendir(iListing);
			if (!pDir)
			{
				if (iListing >= 0)
					close(iListing);
				return;
			}
			time_t now = time(nullptr);
			while (struct dirent* pEntry = readdir(pDir))
			{
				TString strEntry = pEntry->d_name;
				if (strEntry.size() != length || strEntry.compare(0, strPrefix.size(), strPrefix) != 0 ||
					strEntry.compare(length - strlen(TEMPORARY_SUFFIX), TString::npos, TEMPORARY_SUFFIX) != 0)
					continue;
				int fd = openat(iDirectory, strEntry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
				if (fd < 0)
					continue;
				struct stat st;
				if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && now - st.st_mtime > ABANDONED_AFTER_SECONDS &&
					flock(fd, LOCK_EX | LOCK_NB) == 0)
					unlinkat(iDirectory, strEntry.c_str(), 0);
				close(fd);
			}
			closedir(pDir);
		}
	}

	CReplacingFileStream* CReplacingFileStream::Create(const TChar* szTargetPath)
	{
		if (!szTargetPath || !*szTargetPath)
		{
			errno = EINVAL;
			return nullptr;
		}
		TString strTarget = ResolveTarget(szTargetPath);
		size_t slash = strTarget.rfind('/');
		TString strDirectory = slash == TString::npos ? "." : slash == 0 ? "/" : strTarget.substr(0, slash);
		TString strName = slash == TString::npos ? strTarget : strTarget.substr(slash + 1);
		int iDirectory = open(strDirectory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
		if (iDirectory < 0)
			return nullptr;
		CReplacingFileStream* pStream = CreateAt(iDirectory, strName.c_str(), strTarget.c_str());
		int iError = errno;
		close(iDirectory);
		errno = iError;
		return pStream;
	}

	CReplacingFileStream* CReplacingFileStream::CreateAt(int iDirectory, const TChar* szName, const TChar* szShownPath)
	{
		TString strName = szName ? szName : "";
		if (strName.empty() || strName == "." || strName == ".." || strName.find('/') != TString::npos)
		{
			errno = EINVAL;
			return nullptr;
		}
		struct stat target;
		bool bExists = fstatat(iDirectory, strName.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0;
		if (bExists && S_ISDIR(target.st_mode))
		{
			errno = EISDIR;
			return nullptr;
		}
		// Its own descriptor of the directory, one that can be read and synced.
		int iOwnDirectory = openat(iDirectory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (iOwnDirectory < 0)
			return nullptr;

		RemoveAbandoned(iOwnDirectory, strName);
		TString strTemporary;
		int fd = -1;
		for (int attempt = 0; attempt < 16 && fd < 0; attempt++)
		{
			strTemporary = TemporaryName(strName);
			// The mode a new file gets from the umask, as creating it directly would.
			fd = openat(iOwnDirectory, strTemporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
			if (fd < 0 && errno != EEXIST)
				break;
		}
		if (fd < 0)
		{
			int iError = errno;
			close(iOwnDirectory);
			errno = iError;
			return nullptr;
		}
		// Held while the file lives: it tells the writers after this one that
		// the file is not abandoned.
		flock(fd, LOCK_EX | LOCK_NB);
		// The replacement keeps the mode (and, where the system lets it, the
		// owner) of the file it replaces.
		if (bExists && S_ISREG(target.st_mode))
		{
			fchmod(fd, target.st_mode & 07777);
			struct stat own;
			if (fstat(fd, &own) == 0 && (own.st_uid != target.st_uid || own.st_gid != target.st_gid) &&
				fchown(fd, target.st_uid, target.st_gid) != 0)
			{
				// Not permitted: the file stays the writer's own.
			}
		}
		FILE* pFile = fdopen(fd, "r+b");
		if (!pFile)
		{
			int iError = errno;
			close(fd);
			unlinkat(iOwnDirectory, strTemporary.c_str(), 0);
			close(iOwnDirectory);
			errno = iError;
			return nullptr;
		}
		return new CReplacingFileStream(pFile, iOwnDirectory, strTemporary, strName, szShownPath ? szShownPath : strName);
	}

	CReplacingFileStream::CReplacingFileStream(FILE* pFile, int iDirectory, const TString& strTemporaryName,
		const TString& strTargetName, const TString& strShownPath)
		: CStandardStream(pFile), m_iDirectory(iDirectory), m_strTemporaryName(strTemporaryName),
		m_strTargetName(strTargetName), m_strShownPath(strShownPath), m_State(STATE_WRITING), m_bWriteFailed(false),
		m_iWriteError(EIO)
	{
	}

	CReplacingFileStream::~CReplacingFileStream()
	{
		// Nobody is left to be told that this save failed but the log.
		if (m_State == STATE_WRITING && !Commit())
			Context::LogError("Cannot save %s (%s): the file stays as it was", m_strShownPath.c_str(), strerror(errno));
		close(m_iDirectory);
	}

	size_t CReplacingFileStream::Write(const void* pBuffer, size_t count)
	{
		size_t written = CStandardStream::Write(pBuffer, count);
		if (written != count && !m_bWriteFailed)
		{
			m_bWriteFailed = true;
			m_iWriteError = errno ? errno : EIO;
		}
		return written;
	}

	bool CReplacingFileStream::Commit()
	{
		if (m_State != STATE_WRITING)
			return m_State == STATE_COMMITTED;
		FILE* pFile = GetFile();
		if (m_bWriteFailed || !pFile)
		{
			Abandon();
			errno = m_iWriteError;
			return false;
		}
		if (fflush(pFile) != 0 || ferror(pFile) || fsync(fileno(pFile)) != 0 ||
			renameat(m_iDirectory, m_strTemporaryName.c_str(), m_iDirectory, m_strTargetName.c_str()) != 0)
		{
			Abandon();
			return false;
		}
		// Makes the rename last: best effort, since some file systems cannot
		// sync a directory.
		fsync(m_iDirectory);
		m_State = STATE_COMMITTED;
		return true;
	}

	void CReplacingFileStream::Abandon()
	{
		if (m_State != STATE_WRITING)
			return;
		int iError = errno;
		unlinkat(m_iDirectory, m_strTemporaryName.c_str(), 0);
		m_State = STATE_SPOILT;
		errno = iError;
	}

	bool CReplacingFileStream::GetTarget(struct stat& st) const
	{
		return fstatat(m_iDirectory, m_strTargetName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
	}
}
