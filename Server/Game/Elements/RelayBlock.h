#pragma once
// An opaque block of sync bytes that the server keeps and relays whole (up to
// 1024 bytes). The bytes live in a buffer made when the first non-empty block
// arrives, so the elements no client syncs, which scripts make by the
// thousand, carry only the empty holder.
#include <cstdint>
#include <cstring>
#include <memory>

class CRelayBlock
{
public:
	enum { MAX_LENGTH = 1024 };

	CRelayBlock() : m_usLength(0), m_usCapacity(0) {}
	CRelayBlock(const CRelayBlock&) = delete;
	CRelayBlock& operator=(const CRelayBlock&) = delete;

	uint32_t GetLength() const { return m_usLength; }
	// Bytes the buffer has room for (0 before the first block).
	uint32_t GetCapacity() const { return m_usCapacity; }
	// The bytes (GetLength() of them); never null.
	const uint8_t* GetData() const { return m_pBytes ? m_pBytes.get() : &s_ucNone; }

	// Keeps a copy of the bytes; a length above MAX_LENGTH keeps none. The
	// buffer only grows, so a client's steady sync does not reallocate.
	void Assign(const uint8_t* pData, uint32_t uiLength)
	{
		if (uiLength > MAX_LENGTH)
			uiLength = 0;
		if (uiLength > m_usCapacity)
		{
			// Rounded up to 64 bytes: a block that grows a little at a time
			// reallocates only now and then.
			uint32_t uiCapacity = (uiLength + 63) & ~63u;
			m_pBytes.reset(new uint8_t[uiCapacity]);
			m_usCapacity = (uint16_t)uiCapacity;
		}
		if (uiLength)
			memcpy(m_pBytes.get(), pData, uiLength);
		m_usLength = (uint16_t)uiLength;
	}

private:
	static constexpr uint8_t s_ucNone = 0;

	std::unique_ptr<uint8_t[]> m_pBytes;
	uint16_t m_usLength;
	uint16_t m_usCapacity;
};
