// A host file written only at its end, one system write per Write.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include "Engine/TavrinAppendingFile.h"

namespace Tavrin3D
{
	namespace
	{
		// Takes the `length` bytes a Write that fell short left at the end of
		// the file back out, so that the file still ends with a whole Write (a
		// whole line, for a log). Only when the file does end with them: bytes
		// another writer appended since are never cut. False when they stay.
		bool TakeBack(int fd, const uint8* pBytes, size_t length)
		{
			struct stat st;
			if (fstat(fd, &st) != 0 || (uint64)st.st_size < length)
				return false;
			off_t start = st.st_size - (off_t)length;
			uint8 buffer[4096];
			for (size_t done = 0; done < length;)
			{
				size_t piece = std::min(sizeof(buffer), length - done);
				ssize_t got = pread(fd, buffer, piece, start + (off_t)done);
				if (got <= 0 || memcmp(buffer, pBytes + done, (size_t)got) != 0)
					return false;
				done += (size_t)got;
			}
			return ftruncate(fd, start) == 0;
		}
	}

	CAppendingFileStream* CAppendingFileStream::Open(const TChar* szHostPath)
	{
		if (!szHostPath || !*szHostPath)
		{
			errno = EINVAL;
			return nullptr;
		}
		// Read access only serves to see that a cut write can be taken back.
		int fd = open(szHostPath, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
		if (fd < 0 && errno == EACCES)
			fd = open(szHostPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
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
		// One write takes the whole text but for a full disk, a file size limit
		// or a signal; the rest then follows at the (new) end.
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
		if (done != 0 && done < count && TakeBack(fd, pBytes, done))
			done = 0;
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
