// Saving a host file whole: a temporary file beside the target, flushed,
// synced and renamed over it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include "Engine/TavrinReplacingFile.h"

namespace Tavrin3D
{
	namespace
	{
		// Room left in a file name for the temporary name's dot, tag and suffix.
		enum { MAX_NAME_KEPT = 200 };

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

		// "<directory>/.<name>.<16 hex digits>.saving": hidden, and never the
		// name of anything a script or the server reads.
		TString TemporaryPath(const TString& strTarget)
		{
			size_t slash = strTarget.rfind('/');
			TString strName = slash == TString::npos ? strTarget : strTarget.substr(slash + 1);
			if (strName.size() > MAX_NAME_KEPT)
				strName.resize(MAX_NAME_KEPT);
			uint64 tag = 0;
			if (getrandom(&tag, sizeof(tag), GRND_NONBLOCK) != (ssize_t)sizeof(tag))
				tag ^= ((uint64)getpid() << 32) ^ (uint64)(uintptr_t)&strName ^ (uint64)rand();
			char szTag[32];
			snprintf(szTag, sizeof(szTag), ".%016llx.saving", (unsigned long long)tag);
			TString strPath = slash == TString::npos ? TString() : strTarget.substr(0, slash + 1);
			return strPath + "." + strName + szTag;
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
		if (m_State == STATE_WRITING)
			Commit();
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
