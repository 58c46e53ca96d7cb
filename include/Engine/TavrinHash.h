#pragma once
// Hashes: CRC-32 name keys, MD5 and SHA-256 digests, and bcrypt passwords.
#include "TavrinTypes.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace Tavrin3D
{
	class Stream;

	// The feeding interface every hash shares. With bLower set, the ASCII letters
	// A-Z are lower-cased before they are fed (other bytes go through unchanged,
	// whatever the C locale says).
	class CHashInput
	{
	public:
		virtual ~CHashInput() {}

		virtual void AddBytes(const void* pData, size_t length) = 0;
		void AddByte(uint8 b) { AddBytes(&b, 1); }
		// The bytes up to the terminating zero; a null text feeds nothing.
		void AddString(const TChar* szText, bool bLower);
		// At most `length` bytes, stopping early at a zero byte.
		void AddString(const TChar* szText, size_t length, bool bLower);
		// Wide text fed as its UTF-8 bytes, with the same stopping rules.
		void AddUTF8String(const wchar_t* szText, bool bLower);
		void AddUTF8String(const wchar_t* szText, size_t length, bool bLower);
	};

	// CRC-32 of the reflected polynomial 0xEDB88320 (the one of zlib and PNG).
	class CRC32Hash : public CHashInput
	{
	public:
		CRC32Hash() : m_uiValue(0xFFFFFFFF) {}

		void Init() { m_uiValue = 0xFFFFFFFF; }
		void Clear() { Init(); }
		void AddBytes(const void* pData, size_t length) override;
		uint32 GetHash() const { return ~m_uiValue; }

		// One-shot CRC-32 of at most `length` bytes of a text (stopping at a zero byte).
		static uint32 GetHash(const TChar* szText, size_t length, bool bLower);
		// CRC-32 of a stream's bytes from its current position to its end.
		static uint32 GetHash(Stream* pStream);

	private:
		uint32 m_uiValue;
	};

	// Key of a case-insensitive name table: the CRC-32 of the lower-cased name.
	// Different names can share a key, so a table compares the stored name on a hit.
	uint32 GetNameKey(const TChar* szName);
	uint32 GetNameKey(const TChar* szName, size_t length);
	inline uint32 GetNameKey(const TString& name) { return GetNameKey(name.data(), name.size()); }

	// A digest computed by OpenSSL. Final() leaves the object ready for a new message.
	class CDigestHash : public CHashInput
	{
	public:
		~CDigestHash();
		CDigestHash(const CDigestHash& other);
		CDigestHash& operator=(const CDigestHash& other);

		void Init();
		void AddBytes(const void* pData, size_t length) override;

	protected:
		enum eDigest
		{
			DIGEST_MD5,
			DIGEST_SHA256,
		};

		explicit CDigestHash(eDigest digest);
		void Finish(uint8* pDigest, size_t size);

	private:
		eDigest m_eDigest;
		EVP_MD_CTX* m_pContext;
	};

	class CMD5Hash : public CDigestHash
	{
	public:
		enum { DIGEST_SIZE = 16 };

		CMD5Hash() : CDigestHash(DIGEST_MD5) {}
		// Writes the 16-byte digest.
		void Final(uint8* pDigest) { Finish(pDigest, DIGEST_SIZE); }
	};

	class CSHA256 : public CDigestHash
	{
	public:
		enum { DIGEST_SIZE = 32 };

		struct Value
		{
			uint8 m_Bytes[DIGEST_SIZE];

			bool operator==(const Value& other) const;
			bool operator!=(const Value& other) const { return !(*this == other); }
		};

		CSHA256() : CDigestHash(DIGEST_SHA256) {}
		void Final(Value& value) { Finish(value.m_Bytes, DIGEST_SIZE); }

		// The digest as 64 upper-case hexadecimal digits, its bytes in order.
		static TString ToString(const Value& value);
	};

	namespace BCrypt
	{
		enum
		{
			SALT_BYTES = 16,
			SETTING_SIZE = 30, // "$2a$NN$" + 22 salt characters + terminator
			OUTPUT_SIZE = 61,  // the 60-character bcrypt string + terminator
			KEY_MAX = 72,      // bytes of a password bcrypt uses
		};

		// "$2a$", the cost (clamped to 4..31) as "%2.2u$" and the 16 random bytes in
		// the bcrypt base64 alphabet. `szOutput` holds at least SETTING_SIZE bytes.
		void bcrypt_gensalt(uint32 cost, const uint8* pRandom16, TChar* szOutput);
		// The cost of a setting or bcrypt string; 0 when its prefix is malformed.
		uint32 bcrypt_get_rounds(const TChar* szSetting);
		// Writes the bcrypt string of `szPassword` with the cost and salt of
		// `szSetting` into `szOutput` (at least OUTPUT_SIZE bytes). A setting that
		// cannot be used gives ":" and false.
		bool bcrypt(const TChar* szPassword, const TChar* szSetting, TChar* szOutput);
	}

	// True only when `szStored` is a well-formed stored password ("b" + bcrypt
	// string) and `szPassword` hashes to exactly it.
	bool VerifyPassword(const TChar* szPassword, const TChar* szStored);

	// A password kept only as "b" followed by its bcrypt string.
	class CSecurePassword
	{
	public:
		CSecurePassword() { Reset(); }

		// Hashes a new password with a fresh salt; a null or empty text clears it.
		// False when no random salt could be drawn or hashing failed: the stored
		// password is then left as it was.
		bool SetPassword(const TChar* szText);
		bool Verify(const TChar* szText) const { return VerifyPassword(szText, m_szText); }
		bool HasPassword() const { return m_uiLength != 0; }
		void Reset();

		// "b" + bcrypt string, or empty.
		const TChar* GetText() const { return m_szText; }
		uint32 GetLength() const { return m_uiLength; }

	private:
		uint32 m_uiLength;
		TChar m_szText[BCrypt::OUTPUT_SIZE + 1];
	};
}
