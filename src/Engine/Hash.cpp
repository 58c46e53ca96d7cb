// CRC-32 (through zlib), MD5 and SHA-256 (through OpenSSL's EVP digests).
#include "Engine/TavrinHash.h"
#include "Engine/TavrinDebug.h"
#include "Engine/TavrinStream.h"
#include "Engine/TavrinString.h"

#include <openssl/evp.h>
#include <zlib.h>
#include <cstdio>
#include <cstring>

namespace Tavrin3D
{
	namespace
	{
		// Only 'A' to 'Z' change and every other byte passes through, including those above 127,
		// so lower-casing never alters a UTF-8 sequence.
		inline TChar LowerASCII(TChar c)
		{
			return (c >= 'A' && c <= 'Z') ? (TChar)(c - 'A' + 'a') : c;
		}

		inline wchar_t LowerASCII(wchar_t c)
		{
			return (c >= L'A' && c <= L'Z') ? (wchar_t)(c - L'A' + L'a') : c;
		}

		// Feeds text known to hold no zero byte, lower-casing through a small buffer.
		void FeedText(CHashInput& hash, const TChar* pText, size_t length, bool bLower)
		{
			// Without lower-casing, the text goes straight to AddBytes with no copy.
			if (!bLower)
			{
				hash.AddBytes(pText, length);
				return;
			}
			TChar buffer[256];
			while (length > 0)
			{
				// Chunks are at most 256 characters, so 600 characters go as 256, 256 and 88, and
				// any length fits the fixed buffer.
				size_t chunk = length < sizeof(buffer) ? length : sizeof(buffer);
				for (size_t i = 0; i < chunk; i++)
					buffer[i] = LowerASCII(pText[i]);
				hash.AddBytes(buffer, chunk);
				pText += chunk;
				length -= chunk;
			}
		}
	}

	void CHashInput::AddString(const TChar* szText, bool bLower)
	{
		// A null text adds nothing, so the hash stays that of the input before it.
		if (!szText)
			return;
		FeedText(*this, szText, strlen(szText), bLower);
	}

	void CHashInput::AddString(const TChar* szText, size_t length, bool bLower)
	{
		if (!szText || length == 0)
			return;
		// Hashing stops at the first zero within length: 'ab', a zero, then 'cd' with length 5
		// hashes as 'ab', the same as the zero-ended form.
		const void* pZero = memchr(szText, 0, length);
		if (pZero)
			length = (size_t)((const TChar*)pZero - szText);
		FeedText(*this, szText, length, bLower);
	}

	void CHashInput::AddUTF8String(const wchar_t* szText, bool bLower)
	{
		// (size_t)-1 as the length means up to the terminator.
		AddUTF8String(szText, (size_t)-1, bLower);
	}

	void CHashInput::AddUTF8String(const wchar_t* szText, size_t length, bool bLower)
	{
		if (!szText)
			return;
		TString utf8;
		// The loop ends at length or at the first zero, and each wide character is encoded as
		// UTF-8 on its own. The whole text then goes in with one AddBytes call.
		for (size_t i = 0; i < length && szText[i] != 0; i++)
		{
			wchar_t c = bLower ? LowerASCII(szText[i]) : szText[i];
			StringManager::AppendUTF8(utf8, (char32_t)c);
		}
		AddBytes(utf8.data(), utf8.size());
	}

	// zlib keeps the finished (complemented) value between calls; this class keeps
	// the running value, so it is complemented on the way in and out.
	void CRC32Hash::AddBytes(const void* pData, size_t length)
	{
		if (!pData)
			return;
		const Bytef* p = (const Bytef*)pData;
		uLong crc = (uLong)(uint32)~m_uiValue;
		while (length > 0)
		{
			// zlib's crc32 takes a uInt length, so larger inputs go in pieces of 0x40000000 bytes.
			uInt chunk = length > 0x40000000 ? 0x40000000u : (uInt)length;
			crc = crc32(crc, p, chunk);
			p += chunk;
			length -= chunk;
		}
		m_uiValue = ~(uint32)crc;
	}

	uint32 CRC32Hash::GetHash(const TChar* szText, size_t length, bool bLower)
	{
		CRC32Hash hash;
		hash.AddString(szText, length, bLower);
		return hash.GetHash();
	}

	uint32 CRC32Hash::GetHash(Stream* pStream)
	{
		CRC32Hash hash;
		// A null stream gives the hash of no input at all.
		if (!pStream)
			return hash.GetHash();
		uint8 buffer[4096];
		size_t count;
		// Reading goes on in 4096-byte blocks until Read returns 0.
		while ((count = pStream->Read(buffer, sizeof(buffer))) > 0)
			hash.AddBytes(buffer, count);
		return hash.GetHash();
	}

	uint32 GetNameKey(const TChar* szName)
	{
		CRC32Hash hash;
		// Names are lower-cased first, so 'Foo' and 'FOO' give the same key.
		hash.AddString(szName, true);
		return hash.GetHash();
	}

	uint32 GetNameKey(const TChar* szName, size_t length)
	{
		// For the part before any zero, this gives the same key as the one-argument form.
		return CRC32Hash::GetHash(szName, length, true);
	}

	static const EVP_MD* GetDigest(int digest)
	{
		// 0 selects MD5 and any other value selects SHA-256; the static_assert below keeps
		// DIGEST_MD5 at 0.
		return digest == 0 ? EVP_md5() : EVP_sha256();
	}

	CDigestHash::CDigestHash(eDigest digest)
		: m_eDigest(digest), m_pContext(EVP_MD_CTX_new())
	{
		static_assert(DIGEST_MD5 == 0, "GetDigest relies on the order");
		Init();
	}

	CDigestHash::~CDigestHash()
	{
		EVP_MD_CTX_free(m_pContext);
	}

	CDigestHash::CDigestHash(const CDigestHash& other)
		: CHashInput(other), m_eDigest(other.m_eDigest), m_pContext(EVP_MD_CTX_new())
	{
		// The copy continues from the other's running state, so both objects can be fed and
		// finished on their own.
		if (m_pContext && other.m_pContext)
			EVP_MD_CTX_copy_ex(m_pContext, other.m_pContext);
	}

	CDigestHash& CDigestHash::operator=(const CDigestHash& other)
	{
		if (this == &other)
			return *this;
		m_eDigest = other.m_eDigest;
		if (m_pContext && other.m_pContext)
			EVP_MD_CTX_copy_ex(m_pContext, other.m_pContext);
		return *this;
	}

	void CDigestHash::Init()
	{
		TASSERT(m_pContext != nullptr);
		if (m_pContext)
			EVP_DigestInit_ex(m_pContext, GetDigest(m_eDigest), nullptr);
	}

	void CDigestHash::AddBytes(const void* pData, size_t length)
	{
		if (m_pContext && pData && length > 0)
			EVP_DigestUpdate(m_pContext, pData, length);
	}

	void CDigestHash::Finish(uint8* pDigest, size_t size)
	{
		uint8 digest[EVP_MAX_MD_SIZE] = {};
		unsigned int length = 0;
		if (m_pContext)
			EVP_DigestFinal_ex(m_pContext, digest, &length);
		// size must equal the digest length, 16 for MD5 or 32 for SHA-256.
		TASSERT(length == size);
		memcpy(pDigest, digest, size);
		// The context is started again, so after each Finish the object takes new input for a
		// fresh digest.
		Init();
	}

	bool CSHA256::Value::operator==(const Value& other) const
	{
		return memcmp(m_Bytes, other.m_Bytes, DIGEST_SIZE) == 0;
	}

	TString CSHA256::ToString(const Value& value)
	{
		// Four big-endian 64-bit words, so the digits follow the digest's bytes.
		unsigned long long words[4];
		// Bytes 0 to 7 form words[0] with byte 0 highest, so the text shows the bytes in order,
		// two uppercase hex digits each.
		for (int w = 0; w < 4; w++)
		{
			words[w] = 0;
			for (int i = 0; i < 8; i++)
				words[w] = (words[w] << 8) | value.m_Bytes[w * 8 + i];
		}
		char text[65];
		snprintf(text, sizeof(text), "%016llX%016llX%016llX%016llX", words[0], words[1], words[2], words[3]);
		// The result is exactly 64 characters, without the terminator.
		return TString(text, 64);
	}
}
