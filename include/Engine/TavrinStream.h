#pragma once
// Streams: the engine's one abstraction of a seekable byte sequence, and the
// binary and text encodings that sit on top of any stream.
#include <cstdio>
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

	// Computes the position a seek asks for; false for an unknown origin, a
	// position before the start or one that does not fit.
	bool ResolveSeek(size_t current, size_t length, long offset, int origin, size_t& result);

	enum eStreamAccess
	{
		STREAM_ACCESS_READ = 1,
		STREAM_ACCESS_WRITE = 2,
	};

	// A fixed-size window on memory it does not copy. The owner (if any) keeps the
	// memory alive and is released with the stream.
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

	// A growable in-memory stream; small contents stay in the inline buffer.
	class CUnlimitedStream : public Stream
	{
	public:
		enum { INLINE_SIZE = 256 };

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
		// Makes room for `size` bytes, zero-filling what lies past the length.
		bool Reserve(size_t size);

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

	// A loaded memory buffer owned by a counted object. Streams it opens hold a
	// reference to that object, so the buffer lives as long as any of them.
	class ManagedMemorySource : public DataSource
	{
	public:
		ManagedMemorySource(CRefCounted* pOwner, const void* pData, size_t size);
		~ManagedMemorySource();
		Stream* OpenStream() override;

	private:
		CRefCounted* m_pOwner;
		const void* m_pData;
		size_t m_Size;
	};

	// Little-endian fixed-width values and LEB128-prefixed strings.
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
		bool WriteString(const TChar* szText, size_t length);
		bool WriteString(const TChar* szText);
		bool WriteString(const TString& text) { return WriteString(text.data(), text.size()); }

		static size_t Get7BitEncodedIntSize(uint32 v);
		static size_t GetStringSize(size_t length) { return Get7BitEncodedIntSize((uint32)length) + length; }

		Stream* GetStream() const { return m_pStream; }

	private:
		Stream* m_pStream;
	};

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

		// At most 5 LEB128 bytes; the value is unsigned.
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

	// Decodes text by its byte-order mark into UTF-8.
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
		// One line without its LF or CRLF; false at the end of the text or when the
		// line does not fit the buffer.
		bool ReadLine(TChar* pBuffer, size_t size, size_t* pLength);
		size_t GetLength();

		eEncoding GetEncoding() const { return m_Encoding; }
		bool IsBigEndian() const { return m_bBigEndian; }

	private:
		bool EnsureLoaded();

		eEncoding m_Encoding;
		bool m_bBigEndian;
		Strong<Stream> m_pStream;
		size_t m_Length;
		size_t m_Position;
		TChar* m_pText;
		bool m_bDetermined;
	};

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
		bool WriteCharacter(char32_t cp);

	private:
		eEncoding m_Encoding;
		bool m_bBigEndian;
		Stream* m_pStream;
	};
}
