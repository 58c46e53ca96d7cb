// A host file written only at its end, one system write per Write.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include "Engine/TavrinAppendingFile.h"

namespace Tavrin3D
{
	CAppendingFileStream* CAppendingFileStream::Open(const TChar* szHostPath)
	{
		if (!szHostPath || !*szHostPath)
		{
			errno = EINVAL;
			return nullptr;
		}
		int fd = open(szHostPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
		if (fd < 0)
			return nullptr;
		struct stat st;
		if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
		{
			close(fd);
			errno = EINVAL;
			return nullptr;
		}
		// The FILE is only the descriptor's owner: nothing goes through its buffer.
		FILE* pFile = fdopen(fd, "ab");
		if (!pFile)
		{
			int iError = errno;
			close(fd);
			errno = iError;
			return nullptr;
		}
		return new CAppendingFileStream(pFile);
	}

	size_t CAppendingFileStream::Write(const void* pBuffer, size_t count)
	{
		if (!GetFile() || !pBuffer || count == 0)
			return 0;
		int fd = fileno(GetFile());
		const uint8* pBytes = static_cast<const uint8*>(pBuffer);
		size_t done = 0;
		m_iLastError = 0;
		// One write takes the whole text but for a full disk or a signal; the
		// rest then follows at the (new) end.
		while (done < count)
		{
			ssize_t written = write(fd, pBytes + done, count - done);
			if (written < 0 && errno == EINTR)
				continue;
			if (written <= 0)
			{
				m_iLastError = written < 0 ? errno : ENOSPC;
				break;
			}
			done += (size_t)written;
		}
		return done;
	}

	size_t CAppendingFileStream::Tell()
	{
		struct stat st;
		if (!GetFile() || fstat(fileno(GetFile()), &st) != 0)
			return 0;
		return (size_t)st.st_size;
	}
}
