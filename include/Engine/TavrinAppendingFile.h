#pragma once
// A host file that is only ever added to at its end, such as a log.
#include "TavrinStream.h"

namespace Tavrin3D
{
	// Opened for appending: every Write lands at the file's end as it is at
	// that moment, in one write of the system, so the file's own length
	// decides where, never a position kept here. Another process appending to
	// the same file, or log rotation truncating it, therefore leaves every
	// Write whole and leaves no gap. Nothing is buffered; nothing can be read.
	class CAppendingFileStream : public CStandardStream
	{
	public:
		// Opens the host file, creating it when missing; null (errno set) when
		// it cannot be opened.
		static CAppendingFileStream* Open(const TChar* szHostPath);

		size_t Read(void* pBuffer, size_t count) override { return 0; }
		// All of the bytes, or none when the system refused some of them (the
		// reason is kept, see GetLastError): the bytes it took are cut off the
		// file again. Fewer than all only when they cannot be (the file cannot
		// be read, or another writer appended after them).
		size_t Write(const void* pBuffer, size_t count) override;
		bool Seek(long offset, int origin) override { return false; }
		// The file's length now: where the next Write lands.
		size_t Tell() override;
		size_t GetLength() override { return Tell(); }

		// errno of the last Write that fell short; 0 when the last one did not.
		int GetLastError() const { return m_iLastError; }

	private:
		explicit CAppendingFileStream(FILE* pFile) : CStandardStream(pFile), m_iLastError(0) {}

		int m_iLastError;
	};
}
