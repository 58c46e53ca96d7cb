// bcrypt passwords. The Blowfish work is libxcrypt's (crypt_rn with a "$2a$"
// setting); this file reads and checks settings, encodes salts and keeps the
// stored form of a password.
#include "Engine/TavrinHash.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <cstdio>
#include <cstring>
#include <new>

// The cost new passwords are hashed at. The fuzz build lowers it, so that a
// password check does not take most of a run; every other build keeps 10.
#ifndef TAVRIN_PASSWORD_COST
#define TAVRIN_PASSWORD_COST 10
#endif

// The fuzz build defines TAVRIN_CHEAP_PASSWORD_WORK: even bcrypt's lowest cost
// takes a millisecond a check, most of what a fuzz input that sends a password
// costs. The Blowfish work is then one SHA-256 of the setting and the key, in
// bcrypt's form, so everything around it (settings, salts, the key cap, the
// comparison) runs as in the server. Such hashes match nothing real bcrypt makes.
#ifdef TAVRIN_CHEAP_PASSWORD_WORK
#include <openssl/sha.h>
#endif

namespace Tavrin3D
{
	namespace
	{
		const char g_szBase64[] = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

		enum
		{
			SALT_CHARS = 22,
			HASH_LENGTH = 60,
			COST_MIN = 4,
			COST_MAX = 31,
			PASSWORD_COST = TAVRIN_PASSWORD_COST,
		};

		int DecodeChar(char c)
		{
			const char* p = (c != 0) ? strchr(g_szBase64, c) : nullptr;
			return p ? (int)(p - g_szBase64) : -1;
		}

		// bcrypt's base64: most significant bits first, no padding.
		void EncodeBase64(const uint8* pData, size_t length, char* szOutput)
		{
			size_t i = 0;
			char* out = szOutput;
			while (i < length)
			{
				uint32 c1 = pData[i++];
				*out++ = g_szBase64[c1 >> 2];
				c1 = (c1 & 0x03) << 4;
				if (i >= length)
				{
					*out++ = g_szBase64[c1];
					break;
				}
				uint32 c2 = pData[i++];
				*out++ = g_szBase64[c1 | (c2 >> 4)];
				c2 = (c2 & 0x0F) << 2;
				if (i >= length)
				{
					*out++ = g_szBase64[c2];
					break;
				}
				uint32 c3 = pData[i++];
				*out++ = g_szBase64[c2 | (c3 >> 6)];
				*out++ = g_szBase64[c3 & 0x3F];
			}
			*out = 0;
		}

		// Decodes the 22 salt characters into 16 bytes. Every character must be in
		// the alphabet: a salt that stops early would leave bytes undefined.
		bool DecodeSalt(const char* szText, uint8* pSalt)
		{
			int values[SALT_CHARS];
			for (int i = 0; i < SALT_CHARS; i++)
			{
				values[i] = DecodeChar(szText[i]);
				if (values[i] < 0)
					return false;
			}
			size_t n = 0;
			for (int i = 0; i < SALT_CHARS && n < BCrypt::SALT_BYTES; i += 4)
			{
				pSalt[n++] = (uint8)((values[i] << 2) | ((values[i + 1] & 0x30) >> 4));
				if (n == BCrypt::SALT_BYTES)
					break;
				pSalt[n++] = (uint8)(((values[i + 1] & 0x0F) << 4) | ((values[i + 2] & 0x3C) >> 2));
				pSalt[n++] = (uint8)(((values[i + 2] & 0x03) << 6) | values[i + 3]);
			}
			return true;
		}

		struct tSetting
		{
			char m_cMinor;        // 'a', or 0 for the old form without a minor version
			uint32 m_uiCost;
			const char* m_pszSalt; // at least 22 characters follow
		};

		// "$", a version digit not above '2', "$" or "a$", two cost digits of 4..31,
		// "$" and at least 22 more characters.
		bool ParseSetting(const char* szSetting, tSetting& setting)
		{
			if (!szSetting || szSetting[0] != '$')
				return false;
			if (szSetting[1] < '0' || szSetting[1] > '2')
				return false;
			const char* p = szSetting + 2;
			if (p[0] == '$')
			{
				setting.m_cMinor = 0;
				p += 1;
			}
			else if (p[0] == 'a' && p[1] == '$')
			{
				setting.m_cMinor = 'a';
				p += 2;
			}
			else
				return false;
			if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9' || p[2] != '$')
				return false;
			setting.m_uiCost = (uint32)((p[0] - '0') * 10 + (p[1] - '0'));
			if (setting.m_uiCost < COST_MIN || setting.m_uiCost > COST_MAX)
				return false;
			p += 3;
			if (strnlen(p, SALT_CHARS) < SALT_CHARS)
				return false;
			setting.m_pszSalt = p;
			return true;
		}
	}

	namespace BCrypt
	{
		void bcrypt_gensalt(uint32 cost, const uint8* pRandom16, TChar* szOutput)
		{
			if (cost < COST_MIN)
				cost = COST_MIN;
			else if (cost > COST_MAX)
				cost = COST_MAX;
			snprintf(szOutput, SETTING_SIZE, "$2a$%2.2u$", (unsigned int)cost);
			EncodeBase64(pRandom16, SALT_BYTES, szOutput + 7);
		}

		uint32 bcrypt_get_rounds(const TChar* szSetting)
		{
			tSetting setting;
			if (!ParseSetting(szSetting, setting))
				return 0;
			return setting.m_uiCost;
		}

#ifdef TAVRIN_CHEAP_PASSWORD_WORK
		// The fuzz build's stand-in for crypt_rn: the setting's 29 characters,
		// then 23 bytes of SHA-256 over the setting and the key in 31 characters.
		const char* CheapWork(const char* szKey, const char* szSetting, crypt_data* pData)
		{
			const size_t settingLength = 7 + SALT_CHARS;
			char input[7 + SALT_CHARS + KEY_MAX + 1];
			size_t keyLength = strnlen(szKey, KEY_MAX);
			memcpy(input, szSetting, settingLength);
			memcpy(input + settingLength, szKey, keyLength);
			uint8 digest[SHA256_DIGEST_LENGTH];
			SHA256(reinterpret_cast<const uint8*>(input), settingLength + keyLength, digest);
			OPENSSL_cleanse(input, sizeof(input));
			memcpy(pData->output, szSetting, settingLength);
			EncodeBase64(digest, 23, pData->output + settingLength);
			return pData->output;
		}
#endif

		bool bcrypt(const TChar* szPassword, const TChar* szSetting, TChar* szOutput)
		{
			strcpy(szOutput, ":");

			tSetting setting;
			if (!ParseSetting(szSetting, setting))
				return false;
			// The old form hashes the key without its terminating zero; libxcrypt has
			// no such variant and this server only ever makes "$2a$" strings.
			if (setting.m_cMinor != 'a')
				return false;
			uint8 salt[SALT_BYTES];
			if (!DecodeSalt(setting.m_pszSalt, salt))
				return false;

			// Canonical setting: whatever the version digit, the output is "$2a$".
			char szCanonical[SETTING_SIZE];
			bcrypt_gensalt(setting.m_uiCost, salt, szCanonical);

			// The key is capped at 72 bytes, as current bcrypt does: Blowfish's key
			// schedule takes 72 bytes (the key and its terminating zero repeated), so
			// later bytes never count. Counting the length in 8 bits instead would let a
			// 255-byte password hash as if it were empty and a 300-byte one as its first
			// 45 bytes. libxcrypt's "$2a$" already uses only the first 72 bytes but
			// refuses keys of 512 bytes or more, so the cap is applied here.
			char szKey[KEY_MAX + 1];
			const char* pPassword = szPassword ? szPassword : "";
			size_t keyLength = strnlen(pPassword, KEY_MAX);
			memcpy(szKey, pPassword, keyLength);
			szKey[keyLength] = 0;

			crypt_data* pData = new (std::nothrow) crypt_data();
			bool bResult = false;
			if (pData)
			{
#ifdef TAVRIN_CHEAP_PASSWORD_WORK
				const char* szHash = CheapWork(szKey, szCanonical, pData);
#else
				const char* szHash = crypt_rn(szKey, szCanonical, pData, (int)sizeof(crypt_data));
#endif
				if (szHash && strnlen(szHash, HASH_LENGTH + 1) == HASH_LENGTH && strncmp(szHash, "$2a$", 4) == 0)
				{
					memcpy(szOutput, szHash, HASH_LENGTH + 1);
					bResult = true;
				}
				OPENSSL_cleanse(pData, sizeof(crypt_data));
				delete pData;
			}
			OPENSSL_cleanse(szKey, sizeof(szKey));
			return bResult;
		}
	}

	bool VerifyPassword(const TChar* szPassword, const TChar* szStored)
	{
		if (!szStored || szStored[0] != 'b')
			return false;
		const char* szHash = szStored + 1;
		tSetting setting;
		if (!ParseSetting(szHash, setting))
			return false;

		char szComputed[BCrypt::OUTPUT_SIZE];
		BCrypt::bcrypt(szPassword, szHash, szComputed);

		size_t computedLength = strlen(szComputed);
		if (strnlen(szHash, computedLength + 1) != computedLength)
			return false;
		// Every character is compared, so the time taken tells nothing of where they differ.
		return CRYPTO_memcmp(szComputed, szHash, computedLength) == 0;
	}

	bool CSecurePassword::SetPassword(const TChar* szText)
	{
		if (!szText || !szText[0])
		{
			Reset();
			return true;
		}

		uint8 salt[BCrypt::SALT_BYTES];
		if (RAND_bytes(salt, sizeof(salt)) != 1)
			return false;

		char szSetting[BCrypt::SETTING_SIZE];
		BCrypt::bcrypt_gensalt(PASSWORD_COST, salt, szSetting);
		OPENSSL_cleanse(salt, sizeof(salt));

		char szHash[BCrypt::OUTPUT_SIZE];
		if (!BCrypt::bcrypt(szText, szSetting, szHash))
			return false;

		m_szText[0] = 'b';
		memcpy(m_szText + 1, szHash, HASH_LENGTH + 1);
		m_uiLength = HASH_LENGTH + 1;
		return true;
	}

	void CSecurePassword::Reset()
	{
		m_uiLength = 0;
		memset(m_szText, 0, sizeof(m_szText));
	}
}
