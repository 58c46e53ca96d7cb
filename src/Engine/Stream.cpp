// Streams: memory windows, growable buffers, C files and windows onto other streams.
#include <climits>
#include <cstring>
#include "Engine/TavrinStream.h"

namespace Tavrin3D
{
	// ---------------------------------------------------------------- Stream

	size_t Stream::GetLength()
	{
		// Measures by seeking to the end and reading the position, then seeks back to where the
		// stream was; a stream that cannot seek to its end reports 0.
		size_t remembered = Tell();
		if (!Seek(0, SEEK_ORIGIN_END))
			return 0;
		size_t length = Tell();
		Seek((long)remembered, SEEK_ORIGIN_BEGIN);
		return length;
	}

	// Streams with no modification time refuse by default.
	bool Stream::SetModifiedTime(long time)
	{
		return false;
	}

	// Turns an offset and origin into an absolute position against the given current position and
	// length. Example: length 100, SEEK_ORIGIN_END and -30 give 70; -101 fails as it would fall
	// before the start; +5 gives 105, since positions past the length are allowed.
	bool ResolveSeek(size_t current, size_t length, long offset, int origin, size_t& result)
	{
		size_t base;
		switch (origin)
		{
		case SEEK_ORIGIN_BEGIN: base = 0; break;
		case SEEK_ORIGIN_CURRENT: base = current; break;
		case SEEK_ORIGIN_END: base = length; break;
		default: return false;
		}

		size_t position;
		if (offset < 0)
		{
			// -(offset + 1) + 1 is |offset| without overflowing for LONG_MIN.
			size_t back = (size_t)(-(offset + 1)) + 1;
			if (back > base)
				return false;
			position = base - back;
		}
		else
		{
			size_t forward = (size_t)offset;
			// Rejects a sum that would pass LONG_MAX before it is formed, so the size_t addition
			// never wraps.
			if (base > (size_t)LONG_MAX || forward > (size_t)LONG_MAX - base)
				return false;
			position = base + forward;
		}
		// Every position must be expressible as a seek offset again.
		if (position > (size_t)LONG_MAX)
			return false;
		// Written only on success, so callers passing their own position as result (as
		// CMemoryStream does) keep it when the seek fails.
		result = position;
		return true;
	}

	// ---------------------------------------------------------------- CMemoryStream

	CMemoryStream::CMemoryStream(void* pData, size_t length, unsigned int flags, CRefCounted* pOwner)
		: m_pOwner(pOwner), m_pData((uint8*)pData), m_Length(pData ? length : 0), m_Position(0), m_Flags(flags)
	{
	}

	// Releases the reference on the owner that keeps m_pData alive for the stream.
	CMemoryStream::~CMemoryStream()
	{
		if (m_pOwner)
			m_pOwner->Release();
	}

	size_t CMemoryStream::Read(void* pBuffer, size_t count)
	{
		// Needs read access; a position at or past the length, which Seek allows, reads nothing.
		if (!(m_Flags & STREAM_ACCESS_READ) || !pBuffer)
			return 0;
		if (m_Position >= m_Length)
			return 0;
		size_t n = m_Length - m_Position;
		if (count < n)
			n = count;
		memcpy(pBuffer, m_pData + m_Position, n);
		m_Position += n;
		return n;
	}

	size_t CMemoryStream::Write(const void* pBuffer, size_t count)
	{
		if (!(m_Flags & STREAM_ACCESS_WRITE) || !pBuffer || count == 0)
			return 0;
		// A memory stream never grows: a write must fit whole between the position and the length,
		// or nothing is written. Example: length 10, position 8 and count 3 write 0 bytes.
		if (m_Position > m_Length || count > m_Length - m_Position)
			return 0;
		memcpy(m_pData + m_Position, pBuffer, count);
		m_Position += count;
		return count;
	}

	bool CMemoryStream::Seek(long offset, int origin)
	{
		return ResolveSeek(m_Position, m_Length, offset, origin, m_Position);
	}

	// ---------------------------------------------------------------- CUnlimitedStream

	CUnlimitedStream::CUnlimitedStream()
		: m_pBuffer(m_Inline), m_Capacity(INLINE_SIZE), m_Length(0), m_Position(0)
	{
	}

	CUnlimitedStream::~CUnlimitedStream()
	{
		if (m_pBuffer != m_Inline)
			_TFree(m_pBuffer);
	}

	// Doubles from the current capacity until size fits, clamped to MAX_LENGTH; for example
	// capacity 64 and size 100 give 128.
	bool CUnlimitedStream::Reserve(size_t size)
	{
		if (size <= m_Capacity)
			return true;
		if (size > MAX_LENGTH)
			return false;

		size_t capacity = m_Capacity ? m_Capacity : 1;
		while (capacity < size)
			capacity *= 2;
		if (capacity > MAX_LENGTH)
			capacity = MAX_LENGTH;

		uint8* pNew;
		// The inline buffer cannot be reallocated, so the first move copies its bytes out; after
		// that _TRealloc carries them over itself.
		if (m_pBuffer == m_Inline)
		{
			// _TRealloc of null is a plain allocation that reports failure as null.
			pNew = (uint8*)_TRealloc(nullptr, capacity);
			if (!pNew)
				return false;
			memcpy(pNew, m_Inline, m_Length);
		}
		else
		{
			pNew = (uint8*)_TRealloc(m_pBuffer, capacity);
			if (!pNew)
				return false;
		}
		m_pBuffer = pNew;
		m_Capacity = capacity;
		return true;
	}

	// Bytes between the old length and the new one read as zero.
	bool CUnlimitedStream::Extend(size_t length)
	{
		if (length <= m_Length)
			return true;
		if (!Reserve(length))
			return false;
		memset(m_pBuffer + m_Length, 0, length - m_Length);
		m_Length = length;
		return true;
	}

	size_t CUnlimitedStream::Read(void* pBuffer, size_t count)
	{
		if (!pBuffer || m_Position >= m_Length)
			return 0;
		size_t n = m_Length - m_Position;
		if (count < n)
			n = count;
		memcpy(pBuffer, m_pBuffer + m_Position, n);
		m_Position += n;
		return n;
	}

	size_t CUnlimitedStream::Write(const void* pBuffer, size_t count)
	{
		if (!pBuffer || count == 0)
			return 0;
		// Guards the end position against wrapping before Reserve sees it.
		if (count > SIZE_MAX - m_Position)
			return 0;
		size_t end = m_Position + count;
		if (!Reserve(end))
			return 0;
		// Keeps the invariant should a derived class have moved the position past the length.
		if (m_Position > m_Length)
		{
			memset(m_pBuffer + m_Length, 0, m_Position - m_Length);
			m_Length = m_Position;
		}
		memcpy(m_pBuffer + m_Position, pBuffer, count);
		m_Position = end;
		if (end > m_Length)
			m_Length = end;
		return count;
	}

	// Seeking past the end grows the stream with zeros, so a later Read there returns zeros rather
	// than nothing; if growing fails the position stays unchanged.
	bool CUnlimitedStream::Seek(long offset, int origin)
	{
		size_t position;
		if (!ResolveSeek(m_Position, m_Length, offset, origin, position))
			return false;
		if (!Extend(position))
			return false;
		m_Position = position;
		return true;
	}

	// ---------------------------------------------------------------- CStandardStream

	CStandardStream::CStandardStream(FILE* pFile) : m_pFile(pFile)
	{
	}

	CStandardStream::~CStandardStream()
	{
		if (m_pFile)
			fclose(m_pFile);
	}

	size_t CStandardStream::Read(void* pBuffer, size_t count)
	{
		if (!m_pFile || !pBuffer || count == 0)
			return 0;
		return fread(pBuffer, 1, count, m_pFile);
	}

	size_t CStandardStream::Write(const void* pBuffer, size_t count)
	{
		if (!m_pFile || !pBuffer || count == 0)
			return 0;
		return fwrite(pBuffer, 1, count, m_pFile);
	}

	bool CStandardStream::Seek(long offset, int origin)
	{
		if (!m_pFile)
			return false;
		if (origin != SEEK_ORIGIN_BEGIN && origin != SEEK_ORIGIN_CURRENT && origin != SEEK_ORIGIN_END)
			return false;
		// Indexed by origin, so the three origins must be 0, 1 and 2 in this table's order; the
		// test above keeps every other value out.
		static const int s_rgOrigins[] = {SEEK_SET, SEEK_CUR, SEEK_END};
		// fseek refuses a position before the start (EINVAL) and leaves the file as it was.
		return fseek(m_pFile, offset, s_rgOrigins[origin]) == 0;
	}

	size_t CStandardStream::Tell()
	{
		if (!m_pFile)
			return 0;
		// ftell's negative error result becomes 0.
		long position = ftell(m_pFile);
		return position < 0 ? 0 : (size_t)position;
	}

	// ---------------------------------------------------------------- CStreamRangeStream

	CStreamRangeStream::CStreamRangeStream(Stream* pParent, size_t start, size_t length)
		: m_pParent(pParent), m_Start(start), m_Length(length), m_Position(0)
	{
		// The window must stay within positions the parent can be sought to.
		if (m_Start > (size_t)LONG_MAX)
			m_Length = 0;
		else if (m_Length > (size_t)LONG_MAX - m_Start)
			m_Length = (size_t)LONG_MAX - m_Start;
	}

	// Seeks the parent to start plus position before every read, so nothing relies on the parent's
	// own position, which is left wherever the read ended.
	size_t CStreamRangeStream::Read(void* pBuffer, size_t count)
	{
		if (!m_pParent || !pBuffer || m_Position >= m_Length)
			return 0;
		size_t n = m_Length - m_Position;
		if (count < n)
			n = count;
		// Reading never moves the parent past its end: a growable parent would
		// grow to meet a window that claims more than it holds.
		size_t parentLength = m_pParent->GetLength();
		if (m_Start + m_Position >= parentLength)
			return 0;
		if (!m_pParent->Seek((long)(m_Start + m_Position), SEEK_ORIGIN_BEGIN))
			return 0;
		size_t read = m_pParent->Read(pBuffer, n);
		// A parent reporting more than was asked is clamped so that m_Position stays within the
		// window.
		if (read > n)
			read = n;
		m_Position += read;
		return read;
	}

	size_t CStreamRangeStream::Write(const void* pBuffer, size_t count)
	{
		if (!m_pParent || !pBuffer || count == 0)
			return 0;
		// A write must fit whole inside the window, which never grows.
		if (m_Position > m_Length || count > m_Length - m_Position)
			return 0;
		if (!m_pParent->Seek((long)(m_Start + m_Position), SEEK_ORIGIN_BEGIN))
			return 0;
		size_t written = m_pParent->Write(pBuffer, count);
		if (written > count)
			written = count;
		m_Position += written;
		return written;
	}

	bool CStreamRangeStream::Seek(long offset, int origin)
	{
		return ResolveSeek(m_Position, m_Length, offset, origin, m_Position);
	}

	// ---------------------------------------------------------------- ManagedMemorySource

	ManagedMemorySource::ManagedMemorySource(CRefCounted* pOwner, const void* pData, size_t size)
		: m_pOwner(pOwner), m_pData(pData), m_Size(pData ? size : 0)
	{
	}

	ManagedMemorySource::~ManagedMemorySource()
	{
		if (m_pOwner)
			m_pOwner->Release();
	}

	Stream* ManagedMemorySource::OpenStream()
	{
		// The stream gets a reference of its own, so the buffer outlives the source
		// (taken once the stream exists, so a failed allocation leaks nothing).
		Stream* pStream = new CMemoryStream(const_cast<void*>(m_pData), m_Size, STREAM_ACCESS_READ, m_pOwner);
		if (m_pOwner)
			m_pOwner->AddRef();
		return pStream;
	}

	// Returns an allocation holding got bytes and a zero after them, to be freed with _TFree; null
	// only when allocation fails, with got then 0.
	uint8* ReadRest(Stream* pStream, size_t limit, size_t& got)
	{
		// Grows as the data arrives: a stream that claims more than it holds costs
		// no more memory than it delivers.
		const size_t FIRST_PIECE = 64 * 1024;
		got = 0;
		// Keeps room for the terminating zero, so capacity + 1 cannot overflow.
		if (limit > SIZE_MAX - 1)
			limit = SIZE_MAX - 1;
		size_t capacity = limit < FIRST_PIECE ? limit : FIRST_PIECE;
		uint8* pBuffer = (uint8*)_TRealloc(nullptr, capacity + 1);
		if (!pBuffer)
			return nullptr;
		while (got < limit)
		{
			if (got == capacity)
			{
				// Doubles until doubling would pass limit, then takes limit itself. Example: limit
				// 200000 and capacity 131072: 131072 is above 68928, so next is 200000.
				size_t next = capacity > limit - capacity ? limit : capacity * 2;
				uint8* pGrown = (uint8*)_TRealloc(pBuffer, next + 1);
				if (!pGrown)
				{
					_TFree(pBuffer);
					got = 0;
					return nullptr;
				}
				pBuffer = pGrown;
				capacity = next;
			}
			size_t read = pStream->Read(pBuffer + got, capacity - got);
			// Stops at the end of the data, and on a count larger than the room asked for, so got
			// never passes capacity.
			if (read == 0 || read > capacity - got)
				break;
			got += read;
		}
		pBuffer[got] = 0;
		return pBuffer;
	}

	// Both an allocation failure and an empty stream give an empty vector.
	std::vector<uint8> ReadRest(Stream* pStream, size_t limit)
	{
		size_t got = 0;
		uint8* pBuffer = ReadRest(pStream, limit, got);
		if (!pBuffer)
			return std::vector<uint8>();
		std::vector<uint8> rest(pBuffer, pBuffer + got);
		_TFree(pBuffer);
		return rest;
	}
}
