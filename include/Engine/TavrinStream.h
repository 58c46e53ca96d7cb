#pragma once
// Streams: the engine's one abstraction of a seekable byte sequence, and the
// binary and text encodings that sit on top of any stream.
#include <cstdint>
#include <cstdio>
#include <vector>
#include "TavrinObject.h"
#include "TavrinMath.h"

namespace Tavrin3D
{
	enum eSeekOrigin
	{
		SEEK_ORIGIN_BEGIN = 0,
		SEEK_ORIGIN_CURRENT = 1,
		SEEK_ORIGIN_END = 2,
	};

	class Stream : public CBaseObject
	{
	public:
		// Bytes read; 0 at the end or on failure.
		virtual size_t Read(void* pBuffer, size_t count) = 0;
		// Bytes written.
		virtual size_t Write(const void* pBuffer, size_t count) = 0;
		// Origin 0 from the start, 1 from the current position, 2 from the end.
		// A position before the start is refused.
		virtual bool Seek(long offset, int origin) = 0;
		virtual size_t Tell() = 0;
		virtual size_t GetLength();
		virtual bool SetModifiedTime(long time);
	};

	// Reads up to `limit` bytes into a new buffer (freed with _TFree) with a zero
	// byte after them; `got` receives the count read. Null when memory runs out.
	uint8* ReadRest(Stream* pStream, size_t limit, size_t& got);
	// The same bytes as a vector (empty when memory runs out).
	std::vector<uint8> ReadRest(Stream* pStream, size_t limit = SIZE_MAX);

	// Computes the position a seek asks for; false for an unknown origin, a
	// position before the start or one that does not fit.
	bool ResolveSeek(size_t current, size_t length, long offset, int origin, size_t& result);

	enum eStreamAccess
	{
		STREAM_ACCESS_READ = 1,
		STREAM_ACCESS_WRITE = 2,
	};

	// A fixed-size window on memory it does not copy. The owner (if any) keeps the
	// memory alive: the stream takes over one reference the caller already holds
	// (no AddRef here) and releases it when the stream is destroyed.
	// Reads need STREAM_ACCESS_READ, writes STREAM_ACCESS_WRITE; a write never grows
	// the stream and never writes part of a request.
	class CMemoryStream : public Stream
	{
	public:
		CMemoryStream(void* pData, size_t length, unsigned int flags, CRefCounted* pOwner = nullptr);
		~CMemoryStream();

		size_t Read(void* pBuffer, size_t count) override;
		size_t Write(const void* pBuffer, size_t count) override;
		bool Seek(long offset, int origin) override;
		size_t Tell() override { return m_Position; }
		size_t GetLength() override { return m_Length; }

		const uint8* GetData() const { return m_pData; }

	private:
		CRefCounted* m_pOwner;
		uint8* m_pData;
		size_t m_Length;
		size_t m_Position;
		unsigned int m_Flags;
	};

	// A growable in-memory stream; contents up to INLINE_SIZE bytes stay in the
	// inline buffer without touching the heap. Invariant: m_Position <= m_Length <=
	// m_Capacity, and every byte below m_Length has been written or zero-filled.
	class CUnlimitedStream : public Stream
	{
	public:
		enum { INLINE_SIZE = 256 };
		// The largest length the stream grows to; a write or seek beyond it fails
		// as an allocation failure does.
		static constexpr size_t MAX_LENGTH = 0x7FFFFFFF;

		CUnlimitedStream();
		~CUnlimitedStream();

		size_t Read(void* pBuffer, size_t count) override;
		size_t Write(const void* pBuffer, size_t count) override;
		// A position past the end grows the stream; the new bytes read as zero.
		bool Seek(long offset, int origin) override;
		size_t Tell() override { return m_Position; }
		size_t GetLength() override { return m_Length; }

		const uint8* GetData() const { return m_pBuffer; }
		uint8* GetData() { return m_pBuffer; }
		size_t GetCapacity() const { return m_Capacity; }

	protected:
		// Makes the capacity at least `size` bytes (doubling, the first growth moves
		// the contents from the inline buffer to the heap); false when that fails,
		// and then nothing has changed. Bytes past the length stay undefined.
		bool Reserve(size_t size);
		// Grows the length to `length` (no-op when it is not larger), zero-filling the
		// new bytes; false (nothing changed) when the storage cannot be had.
		bool Extend(size_t length);

		uint8 m_Inline[INLINE_SIZE];
		uint8* m_pBuffer;
		size_t m_Capacity;
		size_t m_Length;
		size_t m_Position;
	};

	// A C file; closed when the stream is destroyed.
	class CStandardStream : public Stream
	{
	public:
		explicit CStandardStream(FILE* pFile);
		~CStandardStream();

		size_t Read(void* pBuffer, size_t count) override;
		size_t Write(const void* pBuffer, size_t count) override;
		bool Seek(long offset, int origin) override;
		size_t Tell() override;

		FILE* GetFile() const { return m_pFile; }

	private:
		FILE* m_pFile;
	};

	// A window of `length` bytes starting at `start` in a parent stream.
	class CStreamRangeStream : public Stream
	{
	public:
		CStreamRangeStream(Stream* pParent, size_t start, size_t length);

		size_t Read(void* pBuffer, size_t count) override;
		size_t Write(const void* pBuffer, size_t count) override;
		bool Seek(long offset, int origin) override;
		size_t Tell() override { return m_Position; }
		size_t GetLength() override { return m_Length; }

	private:
		Strong<Stream> m_pParent;
		size_t m_Start;
		size_t m_Length;
		size_t m_Position;
	};

	// A producer of streams.
	class DataSource
	{
	public:
		virtual ~DataSource() {}
		virtual Stream* OpenStream() = 0;
	};

	// A loaded memory buffer owned by a counted object. The source takes over one
	// reference the caller already holds (no AddRef here) and releases it when it
	// is destroyed. Every stream it opens is read-only and holds a reference of its
	// own to that object, so the buffer lives as long as the source or any stream.
	class ManagedMemorySource : public DataSource
	{
	public:
		ManagedMemorySource(CRefCounted* pOwner, const void* pData, size_t size);
		ManagedMemorySource(const ManagedMemorySource&) = delete;
		ManagedMemorySource& operator=(const ManagedMemorySource&) = delete;
		~ManagedMemorySource();
		Stream* OpenStream() override;

	private:
		CRefCounted* m_pOwner;
		const void* m_pData;
		size_t m_Size;
	};

	// Little-endian fixed-width values and LEB128-prefixed strings. Every operation
	// returns true only when the stream accepted all of its bytes.
	class CBinaryWriter
	{
	public:
		explicit CBinaryWriter(Stream* pStream) : m_pStream(pStream) {}

		bool WriteUInt8(uint8 v);
		bool WriteInt8(int8 v);
		bool WriteBoolean(bool v);
		bool WriteUInt16(uint16 v);
		bool WriteInt16(int16 v);
		bool WriteUInt32(uint32 v);
		bool WriteInt32(int32 v);
		bool WriteUInt64(uint64 v);
		bool WriteInt64(int64 v);
		bool WriteSingle(float v);
		bool WriteDouble(double v);
		bool WriteVector2D(const CVector2D& v);
		bool WriteVector3D(const CVector3D& v);

		bool WriteUInt8(const uint8* p, size_t n);
		bool WriteUInt16(const uint16* p, size_t n);
		bool WriteUInt32(const uint32* p, size_t n);
		bool WriteInt32(const int32* p, size_t n);
		bool WriteSingle(const float* p, size_t n);
		bool WriteVector3D(const CVector3D* p, size_t n);

		bool Write(const void* p, size_t size);
		// Unsigned LEB128 of the value's 32 bits.
		bool Write7BitEncodedInt(uint32 v);
		// LEB128 byte length, then the bytes; a null or empty text writes the one
		// byte 00. A length above 0xFFFFFFFF is refused and writes nothing.
		bool WriteString(const TChar* szText, size_t length);
		bool WriteString(const TChar* szText);
		bool WriteString(const TString& text) { return WriteString(text.data(), text.size()); }

		static size_t Get7BitEncodedIntSize(uint32 v);
		static size_t GetStringSize(size_t length) { return Get7BitEncodedIntSize((uint32)length) + length; }

		Stream* GetStream() const { return m_pStream; }

	private:
		Stream* m_pStream;
	};

	// The mirror of CBinaryWriter; each operation returns whether all the values
	// were read (a short read fails).
	class CBinaryReader
	{
	public:
		explicit CBinaryReader(Stream* pStream) : m_pStream(pStream) {}

		bool ReadUInt8(uint8* p, size_t n = 1);
		bool ReadInt8(int8* p, size_t n = 1);
		bool ReadBoolean(bool* p, size_t n = 1);
		bool ReadUInt16(uint16* p, size_t n = 1);
		bool ReadInt16(int16* p, size_t n = 1);
		bool ReadUInt32(uint32* p, size_t n = 1);
		bool ReadInt32(int32* p, size_t n = 1);
		bool ReadUInt64(uint64* p, size_t n = 1);
		bool ReadInt64(int64* p, size_t n = 1);
		bool ReadSingle(float* p, size_t n = 1);
		bool ReadDouble(double* p, size_t n = 1);
		bool ReadVector2D(CVector2D* p, size_t n = 1);
		bool ReadVector3D(CVector3D* p, size_t n = 1);
		bool Read(void* p, size_t size);

		// At most 5 LEB128 bytes; the value is unsigned. A fifth byte with bits that do
		// not fit 32 bits (above 0x0F) fails, as does a missing byte.
		bool Read7BitEncodedInt(uint32* pValue);
		// A length-prefixed string into a new zero-terminated buffer (freed with
		// _TFree); refuses a length larger than the bytes left in the stream.
		TChar* ReadString(size_t* pLength = nullptr);
		bool ReadString(TString& text);

		Stream* GetStream() const { return m_pStream; }

	private:
		Stream* m_pStream;
	};

	enum eEncoding
	{
		ENCODING_UTF8 = 1,
		ENCODING_UTF16 = 2,
		ENCODING_UTF32 = 3,
	};

	// Decodes text by its byte-order mark into UTF-8: EF BB BF UTF-8, FF FE 00 00
	// UTF-32 LE, FF FE UTF-16 LE, FE FF UTF-16 BE, 00 00 FE FF UTF-32 BE, anything
	// else UTF-8 without a mark. UTF-8 passes through as it is; UTF-16 (with
	// surrogate pairs) and UTF-32 become UTF-8, and every malformed unit (a lone
	// surrogate, a value above 0x10FFFF, a trailing partial unit) becomes U+FFFD.
	class CTextReader
	{
	public:
		explicit CTextReader(Stream* pStream);
		~CTextReader();
		CTextReader(const CTextReader&) = delete;
		CTextReader& operator=(const CTextReader&) = delete;

		bool DetermineEncoding();
		bool Load();
		size_t Read(TChar* pBuffer, size_t count);
		bool ReadCharacter(char32_t& cp);
		// One line without its LF or CRLF; a last line without LF counts too. False at
		// the end of the text, or when the line (without LF/CRLF) does not fit in
		// size - 1 bytes; such a line is left unread.
		bool ReadLine(TChar* pBuffer, size_t size, size_t* pLength);
		// Length of the decoded text in bytes (loads it first).
		size_t GetLength();

		eEncoding GetEncoding() const { return m_Encoding; }
		bool IsBigEndian() const { return m_bBigEndian; }
		bool IsLoaded() const { return m_pText != nullptr; }
		// The whole decoded text (zero-terminated), null until loaded.
		const TChar* GetText() const { return m_pText; }

	private:
		bool EnsureLoaded();
		bool LoadUTF8(size_t remaining);
		bool LoadUnits(size_t remaining);

		eEncoding m_Encoding;
		bool m_bBigEndian;
		Strong<Stream> m_pStream;
		size_t m_Length;
		size_t m_Position;
		TChar* m_pText;
		bool m_bDetermined;
	};

	// Writes text in the writer's encoding; at stream position 0 the byte-order
	// mark comes first. UTF-8 text is written as it is; for UTF-16 and UTF-32 the
	// UTF-8 input is re-encoded (malformed input bytes become U+FFFD).
	class CTextWriter
	{
	public:
		explicit CTextWriter(Stream* pStream) : m_Encoding(ENCODING_UTF8), m_bBigEndian(false), m_pStream(pStream) {}
		CTextWriter(Stream* pStream, eEncoding encoding, bool bBigEndian)
			: m_Encoding(encoding), m_bBigEndian(bBigEndian), m_pStream(pStream) {}

		bool Write(const TChar* szText, size_t length);
		bool Print(const TChar* szFormat, ...)
#ifdef __GNUC__
			__attribute__((format(printf, 2, 3)))
#endif
			;
		bool WriteBOM();
		// One code point in the writer's encoding (invalid ones as U+FFFD); true when
		// all of its bytes were written.
		bool WriteCharacter(char32_t cp);

	private:
		bool WriteEncoded(const TChar* szText, size_t length);
		size_t EncodeCharacter(char32_t cp, uint8* pOut) const;

		eEncoding m_Encoding;
		bool m_bBigEndian;
		Stream* m_pStream;
	};
}
