// Binary bodies of the variant arguments. Numbers are little-endian; strings,
// byte buffers and map counts carry an LEB128 length prefix; containers write
// the tag byte in front of every element.
#include <algorithm>
#include <cstring>
#include "Engine/TavrinArguments.h"
#include "Engine/TavrinContext.h"
#include "Engine/TavrinStream.h"

namespace Tavrin3D
{
	namespace
	{
		const size_t MAX_PREFIXED_LENGTH = 0xFFFFFFFFu;

		// Bytes between the position and the end: a count or length read from the
		// stream is checked against it before anything is allocated for it.
		size_t GetRemaining(Stream* pStream)
		{
			size_t length = pStream->GetLength();
			size_t position = pStream->Tell();
			return length > position ? length - position : 0;
		}

		// A length prefix and that many bytes into a new buffer with a NUL after
		// them (null for an empty body). Nothing is allocated on failure.
		bool ReadPrefixedBuffer(Stream* pStream, TChar*& pBuffer, size_t& length)
		{
			CBinaryReader reader(pStream);
			uint32 prefix = 0;
			if (!reader.Read7BitEncodedInt(&prefix))
				return false;
			if (prefix > GetRemaining(pStream))
				return false;
			if (prefix == 0)
			{
				pBuffer = nullptr;
				length = 0;
				return true;
			}
			TChar* pData = static_cast<TChar*>(_TAlloc((size_t)prefix + 1));
			if (!reader.Read(pData, prefix))
			{
				_TFree(pData);
				return false;
			}
			pData[prefix] = '\0';
			pBuffer = pData;
			length = prefix;
			return true;
		}

		bool WritePrefixedBuffer(Stream* pStream, const void* pData, size_t length)
		{
			if (length > MAX_PREFIXED_LENGTH)
				return false;
			CBinaryWriter writer(pStream);
			if (!writer.Write7BitEncodedInt((uint32)length))
				return false;
			return length == 0 || writer.Write(pData, length);
		}

		bool GetPrefixedSize(size_t length, size_t& size)
		{
			if (length > MAX_PREFIXED_LENGTH)
				return false;
			size = CBinaryWriter::Get7BitEncodedIntSize((uint32)length) + length;
			return true;
		}

		bool WriteTag(Stream* pStream, const CArgument* pArgument)
		{
			return CBinaryWriter(pStream).WriteUInt8(pArgument->GetType());
		}
	}

	// Nil and undefined have an empty body; other kinds without a body of their
	// own cannot travel.

	bool CArgument::Read(Stream* pStream)
	{
		return m_eType == ARGUMENT_NIL || m_eType == ARGUMENT_UNDEFINED;
	}

	bool CArgument::GetSize(size_t& size)
	{
		if (m_eType != ARGUMENT_NIL && m_eType != ARGUMENT_UNDEFINED)
			return false;
		size = 0;
		return true;
	}

	bool CArgument::Write(Stream* pStream)
	{
		return m_eType == ARGUMENT_NIL || m_eType == ARGUMENT_UNDEFINED;
	}

	// Fixed-width bodies. Each value changes only after its whole body was read.

	bool CArgumentBoolean::Read(Stream* pStream)
	{
		uint8 value;
		if (!CBinaryReader(pStream).ReadUInt8(&value))
			return false;
		m_bValue = value != 0;
		return true;
	}

	bool CArgumentBoolean::GetSize(size_t& size) { size = 1; return true; }
	bool CArgumentBoolean::Write(Stream* pStream) { return CBinaryWriter(pStream).WriteUInt8(m_bValue ? 1 : 0); }

	bool CArgumentInteger::Read(Stream* pStream)
	{
		int32 value;
		if (!CBinaryReader(pStream).ReadInt32(&value))
			return false;
		m_iValue = value;
		return true;
	}

	bool CArgumentInteger::GetSize(size_t& size) { size = 4; return true; }
	bool CArgumentInteger::Write(Stream* pStream) { return CBinaryWriter(pStream).WriteInt32(m_iValue); }

	bool CArgumentFloat::Read(Stream* pStream)
	{
		float value;
		if (!CBinaryReader(pStream).ReadSingle(&value))
			return false;
		m_fValue = value;
		return true;
	}

	bool CArgumentFloat::GetSize(size_t& size) { size = 4; return true; }
	bool CArgumentFloat::Write(Stream* pStream) { return CBinaryWriter(pStream).WriteSingle(m_fValue); }

	bool CArgumentLongInteger::Read(Stream* pStream)
	{
		int64 value;
		if (!CBinaryReader(pStream).ReadInt64(&value))
			return false;
		m_iValue = value;
		return true;
	}

	bool CArgumentLongInteger::GetSize(size_t& size) { size = 8; return true; }
	bool CArgumentLongInteger::Write(Stream* pStream) { return CBinaryWriter(pStream).WriteInt64(m_iValue); }

	bool CArgumentDouble::Read(Stream* pStream)
	{
		double value;
		if (!CBinaryReader(pStream).ReadDouble(&value))
			return false;
		m_dValue = value;
		return true;
	}

	bool CArgumentDouble::GetSize(size_t& size) { size = 8; return true; }
	bool CArgumentDouble::Write(Stream* pStream) { return CBinaryWriter(pStream).WriteDouble(m_dValue); }

	bool CArgumentVector2D::Read(Stream* pStream)
	{
		CVector2D value;
		if (!CBinaryReader(pStream).ReadVector2D(&value))
			return false;
		m_vecValue = value;
		return true;
	}

	bool CArgumentVector2D::GetSize(size_t& size) { size = 8; return true; }
	bool CArgumentVector2D::Write(Stream* pStream) { return CBinaryWriter(pStream).WriteVector2D(m_vecValue); }

	bool CArgumentVector3D::Read(Stream* pStream)
	{
		CVector3D value;
		if (!CBinaryReader(pStream).ReadVector3D(&value))
			return false;
		m_vecValue = value;
		return true;
	}

	bool CArgumentVector3D::GetSize(size_t& size) { size = 12; return true; }
	bool CArgumentVector3D::Write(Stream* pStream) { return CBinaryWriter(pStream).WriteVector3D(m_vecValue); }

	bool CArgumentMatrix4x4::Read(Stream* pStream)
	{
		CMatrix4x4 value;
		if (!CBinaryReader(pStream).ReadSingle(value.m, 16))
			return false;
		m_matValue = value;
		return true;
	}

	bool CArgumentMatrix4x4::GetSize(size_t& size) { size = 64; return true; }
	bool CArgumentMatrix4x4::Write(Stream* pStream) { return CBinaryWriter(pStream).WriteSingle(m_matValue.m, 16); }

	// Objects are shared in memory only.

	bool CArgumentObject::Read(Stream* pStream) { return false; }
	bool CArgumentObject::GetSize(size_t& size) { return false; }
	bool CArgumentObject::Write(Stream* pStream) { return false; }

	// Only the kind of a function travels; it arrives without a callable.

	bool CArgumentFunction::Read(Stream* pStream)
	{
		m_pFunction = nullptr;
		return true;
	}

	bool CArgumentFunction::GetSize(size_t& size) { size = 0; return true; }
	bool CArgumentFunction::Write(Stream* pStream) { return true; }

	// Length-prefixed bodies.

	bool CArgumentString::Read(Stream* pStream)
	{
		TChar* pszText = nullptr;
		size_t length = 0;
		if (!ReadPrefixedBuffer(pStream, pszText, length))
			return false;
		Adopt(pszText, length);
		return true;
	}

	bool CArgumentString::GetSize(size_t& size) { return GetPrefixedSize(m_Length, size); }
	bool CArgumentString::Write(Stream* pStream) { return WritePrefixedBuffer(pStream, m_pszText, m_Length); }

	bool CArgumentBytes::Read(Stream* pStream)
	{
		TChar* pData = nullptr;
		size_t length = 0;
		if (!ReadPrefixedBuffer(pStream, pData, length))
			return false;
		SetData(reinterpret_cast<uint8*>(pData), length);
		return true;
	}

	bool CArgumentBytes::GetSize(size_t& size) { return GetPrefixedSize(m_Length, size); }
	bool CArgumentBytes::Write(Stream* pStream) { return WritePrefixedBuffer(pStream, m_pData, m_Length); }

	// Arrays: a one-byte count, then tag and body of each element.

	bool CArgumentArray::Read(Stream* pStream) { return ReadAtDepth(pStream, 1); }
	bool CArgumentArray::GetSize(size_t& size) { return GetSizeAtDepth(size, 1); }
	bool CArgumentArray::Write(Stream* pStream) { return WriteAtDepth(pStream, 1); }

	bool CArgumentArray::ReadAtDepth(Stream* pStream, uint32 iDepth)
	{
		if (iDepth > MAX_ARGUMENT_DEPTH)
			return false;
		CBinaryReader reader(pStream);
		// A stream that ends before the count holds an empty array.
		uint8 count = 0;
		if (!reader.ReadUInt8(&count))
			count = 0;
		Clear();
		// The count is one byte, so the room reserved stays small; a stream that
		// ends early fails at the first missing tag, keeping what was read before.
		m_Arguments.reserve(count);
		for (uint32 i = 0; i < count; i++)
		{
			uint8 type;
			if (!reader.ReadUInt8(&type))
				return false;
			CArgument* pArgument = CArgument::Create(type);
			if (!pArgument)
			{
				Context::LogWarn("CArgument::Create(%s) - Failed. (Argument %u of %u)", GetArgumentTypeName(type), i + 1, (uint32)count);
				return false;
			}
			pArgument->SetContext(m_pContext);
			if (!pArgument->ReadAtDepth(pStream, iDepth + 1))
			{
				pArgument->Release();
				return false;
			}
			m_Arguments.push_back(pArgument);
		}
		return true;
	}

	bool CArgumentArray::GetSizeAtDepth(size_t& size, uint32 iDepth)
	{
		if (iDepth > MAX_ARGUMENT_DEPTH || m_Arguments.size() > MAX_BINARY_ARRAY_COUNT)
			return false;
		size_t total = 1;
		for (CArgument* pArgument : m_Arguments)
		{
			size_t element = 0;
			if (!pArgument->GetSizeAtDepth(element, iDepth + 1))
				return false;
			total += 1 + element;
			// Measured no further than the most that may be written: a part
			// held in many places is measured (and written) each time.
			if (total > MAX_BINARY_VALUE_BYTES)
				return false;
		}
		size = total;
		return true;
	}

	bool CArgumentArray::WriteAtDepth(Stream* pStream, uint32 iDepth)
	{
		// The count byte cannot hold more elements: refuse rather than write a
		// count that does not match the elements after it.
		if (iDepth > MAX_ARGUMENT_DEPTH || m_Arguments.size() > MAX_BINARY_ARRAY_COUNT)
			return false;
		// Nothing is written of a value too long to write.
		size_t size = 0;
		if (iDepth == 1 && !GetSizeAtDepth(size, iDepth))
			return false;
		if (!CBinaryWriter(pStream).WriteUInt8((uint8)m_Arguments.size()))
			return false;
		for (CArgument* pArgument : m_Arguments)
		{
			if (!WriteTag(pStream, pArgument) || !pArgument->WriteAtDepth(pStream, iDepth + 1))
				return false;
		}
		return true;
	}

	// Maps: a prefixed count, then per entry the value's tag, the prefixed key and the value's body.

	bool CArgumentMap::Read(Stream* pStream) { return ReadAtDepth(pStream, 1); }
	bool CArgumentMap::GetSize(size_t& size) { return GetSizeAtDepth(size, 1); }
	bool CArgumentMap::Write(Stream* pStream) { return WriteAtDepth(pStream, 1); }

	bool CArgumentMap::ReadAtDepth(Stream* pStream, uint32 iDepth)
	{
		if (iDepth > MAX_ARGUMENT_DEPTH)
			return false;
		CBinaryReader reader(pStream);
		uint32 count = 0;
		// A stream that ends before the count holds an empty map; a count that
		// cannot be read is malformed.
		if (GetRemaining(pStream) > 0 && !reader.Read7BitEncodedInt(&count))
			return false;
		Clear();
		// Every entry takes at least its tag byte and its key's prefix: buckets are
		// reserved for no more entries than the stream can still hold, and a
		// stream that ends early fails at the first missing entry.
		m_Entries.reserve(std::min<uint64>(count, GetRemaining(pStream) / 2));
		for (uint32 i = 0; i < count; i++)
		{
			uint8 type;
			if (!reader.ReadUInt8(&type))
				return false;
			TChar* pKey = nullptr;
			size_t keyLength = 0;
			if (!ReadPrefixedBuffer(pStream, pKey, keyLength))
				return false;
			TString key(pKey ? pKey : "", keyLength);
			_TFree(pKey);
			CArgument* pArgument = CArgument::Create(type);
			if (!pArgument)
			{
				Context::LogWarn("CArgument::Create(%s) - Failed", GetArgumentTypeName(type));
				return false;
			}
			pArgument->SetContext(m_pContext);
			if (!pArgument->ReadAtDepth(pStream, iDepth + 1))
			{
				pArgument->Release();
				return false;
			}
			SetEntry(std::move(key), pArgument);
		}
		return true;
	}

	bool CArgumentMap::GetSizeAtDepth(size_t& size, uint32 iDepth)
	{
		if (iDepth > MAX_ARGUMENT_DEPTH)
			return false;
		if (m_Entries.size() > MAX_PREFIXED_LENGTH)
			return false;
		size_t total = CBinaryWriter::Get7BitEncodedIntSize((uint32)m_Entries.size());
		for (const auto& entry : m_Entries)
		{
			size_t key = 0, value = 0;
			if (!GetPrefixedSize(entry.first.size(), key) || !entry.second->GetSizeAtDepth(value, iDepth + 1))
				return false;
			total += 1 + key + value;
			if (total > MAX_BINARY_VALUE_BYTES)
				return false;
		}
		size = total;
		return true;
	}

	bool CArgumentMap::WriteAtDepth(Stream* pStream, uint32 iDepth)
	{
		if (iDepth > MAX_ARGUMENT_DEPTH || m_Entries.size() > MAX_PREFIXED_LENGTH)
			return false;
		size_t size = 0;
		if (iDepth == 1 && !GetSizeAtDepth(size, iDepth))
			return false;
		if (!CBinaryWriter(pStream).Write7BitEncodedInt((uint32)m_Entries.size()))
			return false;
		for (const auto& entry : m_Entries)
		{
			if (!WriteTag(pStream, entry.second) ||
				!WritePrefixedBuffer(pStream, entry.first.data(), entry.first.size()) ||
				!entry.second->WriteAtDepth(pStream, iDepth + 1))
				return false;
		}
		return true;
	}
}
