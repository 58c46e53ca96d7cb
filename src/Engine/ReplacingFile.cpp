// Saving a host file whole: a temporary file beside the target, flushed,
// synced and renamed over it.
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

		TString DirectoryOf(const TString& strPath)
		{
			size_t slash = strPath.rfind('/');
			if (slash == TString::npos)
				return ".";
			if (slash == 0)
				return "/";
			return strPath.substr(0, slash);
		}

		const TChar TEMPORARY_SUFFIX[] = ".saving";
		enum { TAG_DIGITS = 16 };

		// The start of the temporary names of a target: "." and its name (cut).
		TString TemporaryPrefix(const TString& strTarget)
		{
			size_t slash = strTarget.rfind('/');
			TString strName = slash == TString::npos ? strTarget : strTarget.substr(slash + 1);
			if (strName.size() > MAX_NAME_KEPT)
				strName.resize(MAX_NAME_KEPT);
			return "." + strName + ".";
		}

		// "<directory>/.<name>.<16 hex digits>.saving": hidden, and never the
		// name of anything a script or the server reads.
		TString TemporaryPath(const TString& strTarget)
		{
			uint64 tag = 0;
			if (getrandom(&tag, sizeof(tag), GRND_NONBLOCK) != (ssize_t)sizeof(tag))
				tag ^= ((uint64)getpid() << 32) ^ (uint64)(uintptr_t)&tag ^ (uint64)rand();
			char szTag[32];
			snprintf(szTag, sizeof(szTag), "%016llx%s", (unsigned long long)tag, TEMPORARY_SUFFIX);
			size_t slash = strTarget.rfind('/');
			TString strPath = slash == TString::npos ? TString() : strTarget.substr(0, slash + 1);
			return strPath + TemporaryPrefix(strTarget) + szTag;
		}

		// Removes the temporary files of the target that a writer killed while
		// saving left behind. A living writer holds a lock on its own file (taken
		// as it made it, so one older than a minute and unlocked is abandoned).
		void RemoveAbandoned(const TString& strTarget, const TString& strDirectory)
		{
			TString strPrefix = TemporaryPrefix(strTarget);
			size_t length = strPrefix.size() + TAG_DIGITS + strlen(TEMPORARY_SUFFIX);
			DIR* pDir = opendir(strDirectory.c_str());
			if (!pDir)
				return;
			time_t now = time(nullptr);
			while (struct dirent* pEntry = readdir(pDir))
			{
				TString strName = pEntry->d_name;
				if (strName.size() != length || strName.compare(0, strPrefix.size(), strPrefix) != 0 ||
					strName.compare(length - strlen(TEMPORARY_SUFFIX), TString::npos, TEMPORARY_SUFFIX) != 0)
					continue;
				TString strPath = strDirectory + "/" + strName;
				int fd = open(strPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
				if (fd < 0)
					continue;
				struct stat st;
				if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && now - st.st_mtime > ABANDONED_AFTER_SECONDS &&
					flock(fd, LOCK_EX | LOCK_NB) == 0)
					unlink(strPath.c_str());
				close(fd);
			}
			closedir(pDir);
		}

		// Makes the directory entry of a rename last: best effort, since some
		// file systems cannot sync a directory.
		void SyncDirectory(const TString& strDirectory)
		{
			int fd = open(strDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
			if (fd < 0)
				return;
			fsync(fd);
			close(fd);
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
		struct stat target;
		bool bExists = stat(strTarget.c_str(), &target) == 0;
		if (bExists && S_ISDIR(target.st_mode))
		{
			errno = EISDIR;
			return nullptr;
		}

		RemoveAbandoned(strTarget, DirectoryOf(strTarget));
		TString strTemporary;
		int fd = -1;
		for (int attempt = 0; attempt < 16 && fd < 0; attempt++)
		{
			strTemporary = TemporaryPath(strTarget);
			// The mode a new file gets from the umask, as creating it directly would.
			fd = open(strTemporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
			if (fd < 0 && errno != EEXIST)
				return nullptr;
		}
		if (fd < 0)
			return nullptr;
		// Held while the file lives: it tells the writers after this one that
		// the file is not abandoned.
		flock(fd, LOCK_EX | LOCK_NB);
		// The replacement keeps the mode (and, where the system lets it, the
		// owner) of the file it replaces.
		if (bExists)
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
			unlink(strTemporary.c_str());
			errno = iError;
			return nullptr;
		}
		return new CReplacingFileStream(pFile, strTemporary, strTarget);
	}

	CReplacingFileStream::CReplacingFileStream(FILE* pFile, const TString& strTemporaryPath, const TString& strTargetPath)
		: CStandardStream(pFile), m_strTemporaryPath(strTemporaryPath), m_strTargetPath(strTargetPath),
		m_State(STATE_WRITING), m_bWriteFailed(false), m_iWriteError(EIO)
	{
	}

	CReplacingFileStream::~CReplacingFileStream()
	{
		// Nobody is left to be told that this save failed but the log.
		if (m_State == STATE_WRITING && !Commit())
			Context::LogError("Cannot save %s (%s): the file stays as it was", m_strTargetPath.c_str(), strerror(errno));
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
			Spoil();
			errno = m_iWriteError;
			return false;
		}
		if (fflush(pFile) != 0 || ferror(pFile) || fsync(fileno(pFile)) != 0 ||
			rename(m_strTemporaryPath.c_str(), m_strTargetPath.c_str()) != 0)
		{
			Spoil();
			return false;
		}
		SyncDirectory(DirectoryOf(m_strTargetPath));
		m_State = STATE_COMMITTED;
		return true;
	}

	void CReplacingFileStream::Spoil()
	{
		int iError = errno;
		unlink(m_strTemporaryPath.c_str());
		m_State = STATE_SPOILT;
		errno = iError;
	}
}
