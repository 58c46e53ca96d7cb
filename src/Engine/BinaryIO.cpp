// Little-endian fixed-width values and LEB128-prefixed strings on any stream.
#include <cstring>
#include "Engine/TavrinStream.h"

namespace Tavrin3D
{
	namespace
	{
		// Values are encoded into and decoded from this many bytes at a time.
		enum { CHUNK_SIZE = 512 };

		// Maps a byte width to the unsigned integer of that width so EncodeLE and DecodeLE can
		// shift a value of any of these sizes; a type of any other size has no specialisation and
		// fails to compile.
		template<size_t N> struct Bits;
		template<> struct Bits<1> { typedef uint8 Type; };
		template<> struct Bits<2> { typedef uint16 Type; };
		template<> struct Bits<4> { typedef uint32 Type; };
		template<> struct Bits<8> { typedef uint64 Type; };

		// Copies the value's bits into an unsigned integer of the same width and emits the lowest
		// byte first, so the output is little-endian on any host: 0x11223344 becomes 44 33 22 11.
		template<class T>
		void EncodeLE(T value, uint8* pOut)
		{
			typedef typename Bits<sizeof(T)>::Type U;
			U bits;
			// memcpy rather than a cast, so float and double keep their exact bit pattern instead
			// of being converted to an integer value.
			memcpy(&bits, &value, sizeof(T));
			for (size_t i = 0; i < sizeof(T); i++)
				pOut[i] = (uint8)(bits >> (8 * i));
		}

		// Inverse of EncodeLE: byte i is shifted up by 8*i and ORed in, so 44 33 22 11 gives
		// 0x11223344, and those bits are then copied into T.
		template<class T>
		T DecodeLE(const uint8* pIn)
		{
			typedef typename Bits<sizeof(T)>::Type U;
			U bits = 0;
			for (size_t i = 0; i < sizeof(T); i++)
				bits |= (U)pIn[i] << (8 * i);
			T value;
			memcpy(&value, &bits, sizeof(T));
			return value;
		}

		// Writes all `size` bytes, going on after a short write; true when all went out.
		bool WriteAll(Stream* pStream, const void* pData, size_t size)
		{
			if (!pStream)
				return false;
			const uint8* p = (const uint8*)pData;
			while (size > 0)
			{
				size_t written = pStream->Write(p, size);
				// A zero count is treated as failure so the loop cannot spin forever, and a count
				// above the request is treated as a broken stream.
				if (written == 0 || written > size)
					return false;
				p += written;
				size -= written;
			}
			return true;
		}

		// Reads exactly `size` bytes, going on after a short read; false at the end.
		bool ReadAll(Stream* pStream, void* pData, size_t size)
		{
			if (!pStream)
				return false;
			uint8* p = (uint8*)pData;
			while (size > 0)
			{
				size_t read = pStream->Read(p, size);
				if (read == 0 || read > size)
					return false;
				p += read;
				size -= read;
			}
			return true;
		}

		// `n` values of `width` bytes, each encoded by encode(index, bytes).
		template<class F>
		bool WriteValues(Stream* pStream, size_t n, size_t width, F encode)
		{
			// An empty request touches no bytes and only checks that there is a stream.
			if (n == 0)
				return pStream != nullptr;
			uint8 rgChunk[CHUNK_SIZE];
			// Values are packed into the stack chunk in batches, so a long array reaches the
			// stream in a few large writes: 4-byte floats fit 128 per chunk, so 300 floats go out
			// as 128, 128 and 44.
			size_t perChunk = CHUNK_SIZE / width;
			for (size_t i = 0; i < n;)
			{
				size_t count = n - i < perChunk ? n - i : perChunk;
				for (size_t j = 0; j < count; j++)
					encode(i + j, rgChunk + j * width);
				if (!WriteAll(pStream, rgChunk, count * width))
					return false;
				i += count;
			}
			return true;
		}

		// `n` values of `width` bytes, each decoded by decode(index, bytes).
		template<class F>
		bool ReadValues(Stream* pStream, size_t n, size_t width, F decode)
		{
			if (n == 0)
				return pStream != nullptr;
			uint8 rgChunk[CHUNK_SIZE];
			size_t perChunk = CHUNK_SIZE / width;
			for (size_t i = 0; i < n;)
			{
				size_t count = n - i < perChunk ? n - i : perChunk;
				// A whole batch is read before any of it is decoded, so a short read leaves that
				// batch's values untouched, while earlier batches are already stored.
				if (!ReadAll(pStream, rgChunk, count * width))
					return false;
				for (size_t j = 0; j < count; j++)
					decode(i + j, rgChunk + j * width);
				i += count;
			}
			return true;
		}

		template<class T>
		bool WriteArray(Stream* pStream, const T* p, size_t n)
		{
			// A null pointer is accepted only together with a count of zero.
			if (!p && n)
				return false;
			return WriteValues(pStream, n, sizeof(T), [p](size_t i, uint8* pOut) { EncodeLE<T>(p[i], pOut); });
		}

		template<class T>
		bool ReadArray(Stream* pStream, T* p, size_t n)
		{
			if (!p && n)
				return false;
			return ReadValues(pStream, n, sizeof(T), [p](size_t i, const uint8* pIn) { p[i] = DecodeLE<T>(pIn); });
		}
	}

	// ---------------------------------------------------------------- CBinaryWriter

	bool CBinaryWriter::WriteUInt8(uint8 v) { return WriteArray(m_pStream, &v, 1); }
	bool CBinaryWriter::WriteInt8(int8 v) { return WriteArray(m_pStream, &v, 1); }
	bool CBinaryWriter::WriteBoolean(bool v) { return WriteUInt8(v ? 1 : 0); }
	bool CBinaryWriter::WriteUInt16(uint16 v) { return WriteArray(m_pStream, &v, 1); }
	bool CBinaryWriter::WriteInt16(int16 v) { return WriteArray(m_pStream, &v, 1); }
	bool CBinaryWriter::WriteUInt32(uint32 v) { return WriteArray(m_pStream, &v, 1); }
	bool CBinaryWriter::WriteInt32(int32 v) { return WriteArray(m_pStream, &v, 1); }
	bool CBinaryWriter::WriteUInt64(uint64 v) { return WriteArray(m_pStream, &v, 1); }
	bool CBinaryWriter::WriteInt64(int64 v) { return WriteArray(m_pStream, &v, 1); }
	bool CBinaryWriter::WriteSingle(float v) { return WriteArray(m_pStream, &v, 1); }
	bool CBinaryWriter::WriteDouble(double v) { return WriteArray(m_pStream, &v, 1); }

	bool CBinaryWriter::WriteVector2D(const CVector2D& v)
	{
		float rg[2] = {v.x, v.y};
		return WriteArray(m_pStream, rg, 2);
	}

	bool CBinaryWriter::WriteVector3D(const CVector3D& v)
	{
		float rg[3] = {v.x, v.y, v.z};
		return WriteArray(m_pStream, rg, 3);
	}

	bool CBinaryWriter::WriteUInt8(const uint8* p, size_t n)
	{
		if (!p && n)
			return false;
		// Single bytes have no byte order, so they go straight to WriteAll without the chunk copy.
		return n == 0 ? m_pStream != nullptr : WriteAll(m_pStream, p, n);
	}

	bool CBinaryWriter::WriteUInt16(const uint16* p, size_t n) { return WriteArray(m_pStream, p, n); }
	bool CBinaryWriter::WriteUInt32(const uint32* p, size_t n) { return WriteArray(m_pStream, p, n); }
	bool CBinaryWriter::WriteInt32(const int32* p, size_t n) { return WriteArray(m_pStream, p, n); }
	bool CBinaryWriter::WriteSingle(const float* p, size_t n) { return WriteArray(m_pStream, p, n); }

	// Each vector is three floats, x, y and z at offsets 0, 4 and 8, so 12 bytes per vector and 42
	// vectors per 512-byte chunk.
	bool CBinaryWriter::WriteVector3D(const CVector3D* p, size_t n)
	{
		if (!p && n)
			return false;
		return WriteValues(m_pStream, n, 12, [p](size_t i, uint8* pOut) {
			EncodeLE<float>(p[i].x, pOut);
			EncodeLE<float>(p[i].y, pOut + 4);
			EncodeLE<float>(p[i].z, pOut + 8);
		});
	}

	bool CBinaryWriter::Write(const void* p, size_t size)
	{
		return WriteUInt8((const uint8*)p, size);
	}

	// Writes an unsigned LEB128 value: seven bits per byte, lowest group first, with the top bit
	// set on every byte but the last. 300 (0x12C) becomes 0xAC 0x02, and values up to 127 take one
	// byte.
	bool CBinaryWriter::Write7BitEncodedInt(uint32 v)
	{
		// One byte at a time: a failing byte stops the value there.
		while (v > 0x7F)
		{
			if (!WriteUInt8((uint8)((v & 0x7F) | 0x80)))
				return false;
			v >>= 7;
		}
		return WriteUInt8((uint8)v);
	}

	// Counts the bytes Write7BitEncodedInt would emit for the same value: 1 up to 127, 2 up to
	// 16383, and at most 5 for any uint32.
	size_t CBinaryWriter::Get7BitEncodedIntSize(uint32 v)
	{
		size_t size = 1;
		while (v > 0x7F)
		{
			v >>= 7;
			size++;
		}
		return size;
	}

	bool CBinaryWriter::WriteString(const TChar* szText, size_t length)
	{
		// A null text and an empty text both write only a zero prefix, so the two read back the
		// same.
		if (!szText || length == 0)
			return Write7BitEncodedInt(0);
		// The prefix carries at most 32 bits, so longer text is refused before anything is
		// written.
		if (length > 0xFFFFFFFFu)
			return false;
		if (!Write7BitEncodedInt((uint32)length))
			return false;
		// Only the text's bytes follow the prefix; no terminator is written.
		return WriteAll(m_pStream, szText, length);
	}

	bool CBinaryWriter::WriteString(const TChar* szText)
	{
		// Without a given length, the text is measured up to its terminator.
		return WriteString(szText, szText ? strlen(szText) : 0);
	}

	// ---------------------------------------------------------------- CBinaryReader

	bool CBinaryReader::ReadUInt8(uint8* p, size_t n)
	{
		if (!p && n)
			return false;
		return n == 0 ? m_pStream != nullptr : ReadAll(m_pStream, p, n);
	}

	// int8 has the same width as uint8 and no byte order, so the bytes are read straight into the
	// signed array.
	bool CBinaryReader::ReadInt8(int8* p, size_t n) { return ReadUInt8((uint8*)p, n); }

	bool CBinaryReader::ReadBoolean(bool* p, size_t n)
	{
		if (!p && n)
			return false;
		// Any non-zero byte reads as true; each value takes one byte.
		return ReadValues(m_pStream, n, 1, [p](size_t i, const uint8* pIn) { p[i] = *pIn != 0; });
	}

	bool CBinaryReader::ReadUInt16(uint16* p, size_t n) { return ReadArray(m_pStream, p, n); }
	bool CBinaryReader::ReadInt16(int16* p, size_t n) { return ReadArray(m_pStream, p, n); }
	bool CBinaryReader::ReadUInt32(uint32* p, size_t n) { return ReadArray(m_pStream, p, n); }
	bool CBinaryReader::ReadInt32(int32* p, size_t n) { return ReadArray(m_pStream, p, n); }
	bool CBinaryReader::ReadUInt64(uint64* p, size_t n) { return ReadArray(m_pStream, p, n); }
	bool CBinaryReader::ReadInt64(int64* p, size_t n) { return ReadArray(m_pStream, p, n); }
	bool CBinaryReader::ReadSingle(float* p, size_t n) { return ReadArray(m_pStream, p, n); }
	bool CBinaryReader::ReadDouble(double* p, size_t n) { return ReadArray(m_pStream, p, n); }

	bool CBinaryReader::ReadVector2D(CVector2D* p, size_t n)
	{
		if (!p && n)
			return false;
		return ReadValues(m_pStream, n, 8, [p](size_t i, const uint8* pIn) {
			p[i].x = DecodeLE<float>(pIn);
			p[i].y = DecodeLE<float>(pIn + 4);
		});
	}

	bool CBinaryReader::ReadVector3D(CVector3D* p, size_t n)
	{
		if (!p && n)
			return false;
		return ReadValues(m_pStream, n, 12, [p](size_t i, const uint8* pIn) {
			p[i].x = DecodeLE<float>(pIn);
			p[i].y = DecodeLE<float>(pIn + 4);
			p[i].z = DecodeLE<float>(pIn + 8);
		});
	}

	bool CBinaryReader::Read(void* p, size_t size)
	{
		return ReadUInt8((uint8*)p, size);
	}

	// Reads at most five bytes, low seven bits first, and stops at the first byte below 0x80: 0xAC
	// 0x02 gives 0x2C | (0x02 << 7) = 300. *pValue is set only when the whole value was read.
	bool CBinaryReader::Read7BitEncodedInt(uint32* pValue)
	{
		if (!pValue)
			return false;
		uint32 value = 0;
		for (int i = 0; i < 5; i++)
		{
			uint8 byte;
			if (!ReadUInt8(&byte))
				return false;
			// The fifth byte holds the top 4 bits; anything more does not fit 32 bits.
			if (i == 4 && byte > 0x0F)
				return false;
			// Byte i supplies bits 7*i to 7*i+6; the fifth byte is shifted by 28, where only its
			// low four bits fit.
			value |= (uint32)(byte & 0x7F) << (7 * i);
			if (byte < 0x80)
			{
				*pValue = value;
				return true;
			}
		}
		return false;
	}

	// Returns a new buffer holding the prefixed text with a NUL written after it, or null on
	// failure; the TString overload below frees it with _TFree.
	TChar* CBinaryReader::ReadString(size_t* pLength)
	{
		if (!m_pStream)
			return nullptr;
		uint32 length;
		if (!Read7BitEncodedInt(&length))
			return nullptr;

		// A length beyond what the stream still holds cannot be satisfied: refuse it
		// before allocating anything.
		size_t total = m_pStream->GetLength();
		size_t position = m_pStream->Tell();
		size_t remaining = position < total ? total - position : 0;
		if (length > remaining)
			return nullptr;

		size_t got = 0;
		TChar* pText = (TChar*)ReadRest(m_pStream, length, got);
		// A buffer that came back shorter than the prefix is freed and counts as failure, so a
		// caller never gets partial text.
		if (pText && got != length)
		{
			_TFree(pText);
			pText = nullptr;
		}
		if (!pText)
			return nullptr;
		// The terminator goes at index length, so the result also works as a C string, while
		// pLength still reports the full length when the text holds a NUL inside.
		pText[length] = '\0';
		if (pLength)
			*pLength = length;
		return pText;
	}

	bool CBinaryReader::ReadString(TString& text)
	{
		size_t length;
		TChar* pText = ReadString(&length);
		if (!pText)
			return false;
		// Passing the length keeps any embedded NULs, and the bytes are copied before the buffer
		// is freed.
		text.assign(pText, length);
		_TFree(pText);
		return true;
	}
}
