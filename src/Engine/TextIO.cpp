// Text in UTF-8, UTF-16 and UTF-32, decoded by its byte-order mark into UTF-8 and
// encoded back from UTF-8.
#include <cstdarg>
#include <cstring>
#include "Engine/TavrinStream.h"
#include "Engine/TavrinString.h"

namespace Tavrin3D
{
	namespace
	{
		const char32_t REPLACEMENT_CHARACTER = 0xFFFD;

		// The longest piece ReadLine takes from the text at a time.
		const size_t LINE_PIECE = 64;

		bool IsSurrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

		// Writes the UTF-8 form of a code point (invalid ones as U+FFFD); returns its
		// byte count (1 to 4).
		size_t EncodeUTF8(char32_t cp, uint8* pOut)
		{
			if (cp > 0x10FFFF || IsSurrogate(cp))
				cp = REPLACEMENT_CHARACTER;
			if (cp < 0x80)
			{
				pOut[0] = (uint8)cp;
				return 1;
			}
			if (cp < 0x800)
			{
				pOut[0] = (uint8)(0xC0 | (cp >> 6));
				pOut[1] = (uint8)(0x80 | (cp & 0x3F));
				return 2;
			}
			if (cp < 0x10000)
			{
				pOut[0] = (uint8)(0xE0 | (cp >> 12));
				pOut[1] = (uint8)(0x80 | ((cp >> 6) & 0x3F));
				pOut[2] = (uint8)(0x80 | (cp & 0x3F));
				return 3;
			}
			pOut[0] = (uint8)(0xF0 | (cp >> 18));
			pOut[1] = (uint8)(0x80 | ((cp >> 12) & 0x3F));
			pOut[2] = (uint8)(0x80 | ((cp >> 6) & 0x3F));
			pOut[3] = (uint8)(0x80 | (cp & 0x3F));
			return 4;
		}

		// Decodes one code point of strict UTF-8 from p[0..size) (size > 0) and returns
		// the bytes it took. A malformed, overlong, truncated or surrogate sequence
		// gives U+FFFD for its first byte alone.
		size_t DecodeUTF8(const uint8* p, size_t size, char32_t& cp)
		{
			size_t count = StringManager::DecodeUTF8(p, size, cp);
			if (count)
				return count;
			cp = REPLACEMENT_CHARACTER;
			return 1;
		}

		// Reads until `size` bytes are in or the stream has no more; returns the count.
		size_t ReadFully(Stream* pStream, uint8* pBuffer, size_t size)
		{
			size_t total = 0;
			while (total < size)
			{
				size_t read = pStream->Read(pBuffer + total, size - total);
				if (read == 0 || read > size - total)
					break;
				total += read;
			}
			return total;
		}

		bool WriteFully(Stream* pStream, const uint8* pData, size_t size)
		{
			while (size > 0)
			{
				size_t written = pStream->Write(pData, size);
				if (written == 0 || written > size)
					return false;
				pData += written;
				size -= written;
			}
			return true;
		}
	}

	// ---------------------------------------------------------------- CTextReader

	CTextReader::CTextReader(Stream* pStream)
		: m_Encoding(ENCODING_UTF8), m_bBigEndian(false), m_pStream(pStream), m_Length(0), m_Position(0),
		  m_pText(nullptr), m_bDetermined(false)
	{
	}

	CTextReader::~CTextReader()
	{
		_TFree(m_pText);
	}

	bool CTextReader::DetermineEncoding()
	{
		m_bDetermined = true;
		m_Encoding = ENCODING_UTF8;
		m_bBigEndian = false;
		if (!m_pStream)
			return true;

		size_t start = m_pStream->Tell();
		uint8 rgMark[4] = {0, 0, 0, 0};
		size_t got = ReadFully(m_pStream, rgMark, 4);

		size_t markSize = 0;
		if (rgMark[0] == 0xEF && rgMark[1] == 0xBB && rgMark[2] == 0xBF)
			markSize = 3;
		else if (got == 4 && rgMark[0] == 0xFF && rgMark[1] == 0xFE && rgMark[2] == 0 && rgMark[3] == 0)
		{
			m_Encoding = ENCODING_UTF32;
			markSize = 4;
		}
		else if (rgMark[0] == 0xFF && rgMark[1] == 0xFE)
		{
			m_Encoding = ENCODING_UTF16;
			markSize = 2;
		}
		else if (rgMark[0] == 0xFE && rgMark[1] == 0xFF)
		{
			m_Encoding = ENCODING_UTF16;
			m_bBigEndian = true;
			markSize = 2;
		}
		else if (rgMark[0] == 0 && rgMark[1] == 0 && rgMark[2] == 0xFE && rgMark[3] == 0xFF)
		{
			m_Encoding = ENCODING_UTF32;
			m_bBigEndian = true;
			markSize = 4;
		}

		// Put the stream just after the mark, or back where it was without one.
		m_pStream->Seek((long)(start + markSize), SEEK_ORIGIN_BEGIN);
		return true;
	}

	bool CTextReader::Load()
	{
		if (m_pText)
			return true;
		if (!m_pStream)
			return false;
		if (!m_bDetermined)
			DetermineEncoding();

		size_t total = m_pStream->GetLength();
		size_t position = m_pStream->Tell();
		size_t remaining = position < total ? total - position : 0;

		m_Position = 0;
		m_Length = 0;
		if (m_Encoding == ENCODING_UTF8)
			return LoadUTF8(remaining);
		return LoadUnits(remaining);
	}

	bool CTextReader::LoadUTF8(size_t remaining)
	{
		size_t got;
		uint8* pText = ReadRest(m_pStream, remaining, got);
		if (!pText)
			return false;
		pText[got] = 0;
		m_pText = (TChar*)pText;
		m_Length = got;
		return true;
	}

	bool CTextReader::LoadUnits(size_t remaining)
	{
		const size_t unitSize = m_Encoding == ENCODING_UTF16 ? 2 : 4;

		size_t got;
		uint8* pRaw = ReadRest(m_pStream, remaining, got);
		if (!pRaw)
			return false;
		size_t units = got / unitSize;
		bool bPartial = got % unitSize != 0;

		// UTF-16: a unit gives at most 3 bytes (a pair, 4 bytes, takes two units);
		// UTF-32: at most 4 bytes a unit; a trailing partial unit gives U+FFFD (3).
		size_t perUnit = unitSize == 2 ? 3 : 4;
		if (units > (SIZE_MAX - 4) / perUnit)
		{
			_TFree(pRaw);
			return false;
		}
		size_t capacity = units * perUnit + (bPartial ? 3 : 0) + 1;
		uint8* pText = (uint8*)_TRealloc(nullptr, capacity);
		if (!pText)
		{
			_TFree(pRaw);
			return false;
		}

		auto unitAt = [&](size_t index) -> uint32 {
			const uint8* p = pRaw + index * unitSize;
			if (unitSize == 2)
				return m_bBigEndian ? (uint32)((p[0] << 8) | p[1]) : (uint32)((p[1] << 8) | p[0]);
			if (m_bBigEndian)
				return ((uint32)p[0] << 24) | ((uint32)p[1] << 16) | ((uint32)p[2] << 8) | p[3];
			return ((uint32)p[3] << 24) | ((uint32)p[2] << 16) | ((uint32)p[1] << 8) | p[0];
		};

		size_t length = 0;
		for (size_t i = 0; i < units;)
		{
			char32_t cp = unitAt(i++);
			if (unitSize == 2 && IsSurrogate(cp))
			{
				// A high surrogate followed by a low one is a pair; anything else is malformed.
				if (cp <= 0xDBFF && i < units)
				{
					char32_t low = unitAt(i);
					if (low >= 0xDC00 && low <= 0xDFFF)
					{
						cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
						i++;
					}
				}
			}
			// EncodeUTF8 turns lone surrogates and values above 0x10FFFF into U+FFFD.
			length += EncodeUTF8(cp, pText + length);
		}
		if (bPartial)
			length += EncodeUTF8(REPLACEMENT_CHARACTER, pText + length);
		pText[length] = 0;
		_TFree(pRaw);

		// Give back what the worst case did not need.
		if (uint8* pShrunk = (uint8*)_TRealloc(pText, length + 1))
			pText = pShrunk;
		m_pText = (TChar*)pText;
		m_Length = length;
		return true;
	}

	bool CTextReader::EnsureLoaded()
	{
		return m_pText || Load();
	}

	size_t CTextReader::GetLength()
	{
		EnsureLoaded();
		return m_Length;
	}

	size_t CTextReader::Read(TChar* pBuffer, size_t count)
	{
		if (!EnsureLoaded() || !pBuffer)
			return 0;
		if (m_Position >= m_Length)
			return 0;
		size_t n = m_Length - m_Position;
		if (count < n)
			n = count;
		memcpy(pBuffer, m_pText + m_Position, n);
		m_Position += n;
		return n;
	}

	bool CTextReader::ReadCharacter(char32_t& cp)
	{
		uint8 lead;
		if (Read((TChar*)&lead, 1) != 1)
			return false;
		if (lead < 0x80)
		{
			cp = lead;
			return true;
		}

		size_t count;
		char32_t value;
		if ((lead & 0xE0) == 0xC0) { count = 2; value = lead & 0x1F; }
		else if ((lead & 0xF0) == 0xE0) { count = 3; value = lead & 0x0F; }
		else if ((lead & 0xF8) == 0xF0) { count = 4; value = lead & 0x07; }
		else
			return true; // a stray byte is consumed and the code point left as it was

		for (size_t i = 1; i < count; i++)
		{
			uint8 next;
			if (Read((TChar*)&next, 1) != 1 || (next & 0xC0) != 0x80)
				return false;
			value = value * 64 + (next & 0x3F);
		}
		cp = value;
		return true;
	}

	bool CTextReader::ReadLine(TChar* pBuffer, size_t size, size_t* pLength)
	{
		if (!pBuffer || size == 0)
			return false;
		pBuffer[0] = '\0';
		if (!EnsureLoaded())
			return false;

		const size_t start = m_Position;
		size_t total = 0;
		auto finish = [&](size_t length) {
			pBuffer[length] = '\0';
			if (pLength)
				*pLength = length;
			return true;
		};

		for (;;)
		{
			size_t room = size - 1 - total;
			if (room == 0)
			{
				// The buffer is full without a line feed: the line fits only when it
				// ends right here, at the end of the text or at a line feed.
				if (m_Position >= m_Length)
					return total > 0 && finish(total);
				if (m_pText[m_Position] == '\n')
				{
					m_Position++;
					if (total > 0 && pBuffer[total - 1] == '\r')
						total--;
					return finish(total);
				}
				if (m_pText[m_Position] == '\r' && m_Length - m_Position >= 2 && m_pText[m_Position + 1] == '\n')
				{
					m_Position += 2;
					return finish(total);
				}
				// Too long for the buffer: nothing of it is consumed.
				m_Position = start;
				pBuffer[0] = '\0';
				return false;
			}

			size_t want = room < LINE_PIECE ? room : LINE_PIECE;
			size_t got = Read(pBuffer + total, want);
			pBuffer[total + got] = '\0';
			if (got == 0)
			{
				// The end of the text: what was read so far is the last line.
				return total > 0 && finish(total);
			}

			if (const void* pFeed = memchr(pBuffer + total, '\n', got))
			{
				size_t cut = (size_t)((const TChar*)pFeed - pBuffer);
				m_Position = start + cut + 1;
				if (cut > 0 && pBuffer[cut - 1] == '\r')
					cut--;
				return finish(cut);
			}

			total += got;
			if (got < want)
				return finish(total);
		}
	}

	// ---------------------------------------------------------------- CTextWriter

	bool CTextWriter::WriteBOM()
	{
		if (!m_pStream)
			return false;
		static const uint8 s_rgUTF8[] = {0xEF, 0xBB, 0xBF};
		static const uint8 s_rgUTF16LE[] = {0xFF, 0xFE};
		static const uint8 s_rgUTF16BE[] = {0xFE, 0xFF};
		static const uint8 s_rgUTF32LE[] = {0xFF, 0xFE, 0x00, 0x00};
		static const uint8 s_rgUTF32BE[] = {0x00, 0x00, 0xFE, 0xFF};
		switch (m_Encoding)
		{
		case ENCODING_UTF8: return WriteFully(m_pStream, s_rgUTF8, sizeof(s_rgUTF8));
		case ENCODING_UTF16:
			return m_bBigEndian ? WriteFully(m_pStream, s_rgUTF16BE, sizeof(s_rgUTF16BE))
			                    : WriteFully(m_pStream, s_rgUTF16LE, sizeof(s_rgUTF16LE));
		case ENCODING_UTF32:
			return m_bBigEndian ? WriteFully(m_pStream, s_rgUTF32BE, sizeof(s_rgUTF32BE))
			                    : WriteFully(m_pStream, s_rgUTF32LE, sizeof(s_rgUTF32LE));
		}
		return false;
	}

	size_t CTextWriter::EncodeCharacter(char32_t cp, uint8* pOut) const
	{
		if (cp > 0x10FFFF || IsSurrogate(cp))
			cp = REPLACEMENT_CHARACTER;
		switch (m_Encoding)
		{
		case ENCODING_UTF8:
			return EncodeUTF8(cp, pOut);
		case ENCODING_UTF16:
		{
			uint16 rgUnits[2];
			size_t count = 1;
			if (cp >= 0x10000)
			{
				char32_t v = cp - 0x10000;
				rgUnits[0] = (uint16)(0xD800 + (v >> 10));
				rgUnits[1] = (uint16)(0xDC00 + (v & 0x3FF));
				count = 2;
			}
			else
				rgUnits[0] = (uint16)cp;
			for (size_t i = 0; i < count; i++)
			{
				uint8 hi = (uint8)(rgUnits[i] >> 8), lo = (uint8)rgUnits[i];
				pOut[2 * i] = m_bBigEndian ? hi : lo;
				pOut[2 * i + 1] = m_bBigEndian ? lo : hi;
			}
			return count * 2;
		}
		case ENCODING_UTF32:
			for (size_t i = 0; i < 4; i++)
			{
				uint8 b = (uint8)(cp >> (8 * i));
				pOut[m_bBigEndian ? 3 - i : i] = b;
			}
			return 4;
		}
		return 0;
	}

	bool CTextWriter::WriteEncoded(const TChar* szText, size_t length)
	{
		// Converts and writes a chunk at a time.
		uint8 rgChunk[1024];
		size_t used = 0;
		bool bOk = true;
		const uint8* p = (const uint8*)szText;
		size_t i = 0;
		while (i < length)
		{
			char32_t cp;
			i += DecodeUTF8(p + i, length - i, cp);
			used += EncodeCharacter(cp, rgChunk + used);
			if (used > sizeof(rgChunk) - 4)
			{
				bOk = WriteFully(m_pStream, rgChunk, used) && bOk;
				used = 0;
			}
		}
		if (used)
			bOk = WriteFully(m_pStream, rgChunk, used) && bOk;
		return bOk;
	}

	bool CTextWriter::Write(const TChar* szText, size_t length)
	{
		if (!m_pStream)
			return false;
		if (m_Encoding != ENCODING_UTF8 && m_Encoding != ENCODING_UTF16 && m_Encoding != ENCODING_UTF32)
			return false;
		if (m_pStream->Tell() == 0)
			WriteBOM(); // a failure writing the mark is ignored
		if (!szText || length == 0)
			return true;
		if (m_Encoding == ENCODING_UTF8)
			m_pStream->Write(szText, length);
		else
			WriteEncoded(szText, length);
		// As the UTF-8 writer always has, the result does not depend on the stream's answer.
		return true;
	}

	bool CTextWriter::Print(const TChar* szFormat, ...)
	{
		if (!szFormat)
			return false;
		TChar szBuffer[4096];
		va_list args;
		va_start(args, szFormat);
		int result = vsnprintf(szBuffer, sizeof(szBuffer), szFormat, args);
		va_end(args);
		if (result < 0)
			return false;
		return Write(szBuffer, strlen(szBuffer));
	}

	bool CTextWriter::WriteCharacter(char32_t cp)
	{
		if (!m_pStream)
			return false;
		uint8 rgBytes[4];
		size_t size = EncodeCharacter(cp, rgBytes);
		if (size == 0)
			return false;
		if (m_pStream->Tell() == 0)
			WriteBOM();
		return WriteFully(m_pStream, rgBytes, size);
	}
}
