/*
 * Checks the engine's hashes against known answers: CRC-32 with its lower-casing and zero-stopping
 * rules, MD5, SHA-256, and bcrypt with its setting parsing, salt generation and 72-byte key limit.
 * Small helpers turn a whole text into hex digests, or run bcrypt into a fixed buffer, so each
 * case compares plain strings. Stored passwords (CSecurePassword) and VerifyPassword are checked
 * on a "b" marker followed by a bcrypt string. A scoped OpenSSL random method that always fails
 * shows that a failed salt draw leaves the stored password as it was.
 */
#include <gtest/gtest.h>
#include "Engine/TavrinHash.h"
#include "Engine/TavrinStream.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <crypt.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <string>

using namespace Tavrin3D;

namespace
{
	// Two lower-case hex digits per byte, high nibble first; for example 0x9F becomes "9f".
	std::string ToHex(const uint8* p, size_t n)
	{
		static const char digits[] = "0123456789abcdef";
		std::string s;
		for (size_t i = 0; i < n; i++)
		{
			s += digits[p[i] >> 4];
			s += digits[p[i] & 15];
		}
		return s;
	}

	// Feeds the whole text in one call and finalises, so each call hashes one independent message.
	std::string MD5Hex(const std::string& text)
	{
		CMD5Hash hash;
		hash.AddBytes(text.data(), text.size());
		uint8 digest[CMD5Hash::DIGEST_SIZE];
		hash.Final(digest);
		return ToHex(digest, sizeof(digest));
	}

	// ToString gives upper-case hex, as the SHA-256 vectors below expect.
	std::string SHA256Text(const std::string& text)
	{
		CSHA256 hash;
		hash.AddBytes(text.data(), text.size());
		CSHA256::Value value;
		hash.Final(value);
		return CSHA256::ToString(value);
	}

	std::string BCryptOf(const char* szPassword, const char* szSetting)
	{
		char out[BCrypt::OUTPUT_SIZE];
		// Filled with 'x' so old stack bytes never pass for output. bcrypt's return value is
		// ignored, so a failure shows only as the ":" text it writes.
		memset(out, 'x', sizeof(out));
		BCrypt::bcrypt(szPassword, szSetting, out);
		return out;
	}
}

// ---------------------------------------------------------------- CRC-32

TEST(HashCRC32, PublishedValues)
{
	// Includes the empty text, whose CRC is 0, and the "123456789" check value used again in later
	// tests.
	struct { const char* text; uint32 crc; } cases[] = {
		{"", 0x00000000},
		{"123456789", 0xCBF43926},
		{"a", 0xE8B7BE43},
		{"abc", 0x352441C2},
		{"The quick brown fox jumps over the lazy dog", 0x414FA339},
		// The script VM ids.
		{"Lua", 0xEE3C71CB},
		{"SpiderMonkey", 0x071F870A},
		{"Squirrel", 0xF1941F25},
	};
	for (const auto& c : cases)
	{
		CRC32Hash hash;
		// The false argument means no lower-casing; the tests below pass true to lower-case.
		hash.AddString(c.text, false);
		EXPECT_EQ(hash.GetHash(), c.crc) << c.text;
		// The one-shot static form must give the same value as the incremental one.
		EXPECT_EQ(CRC32Hash::GetHash(c.text, strlen(c.text), false), c.crc) << c.text;
	}
}

TEST(HashCRC32, PiecewiseFeedingMatchesOneShotAndClearRestarts)
{
	const char* text = "The quick brown fox jumps over the lazy dog";
	CRC32Hash hash;
	// Four entry points cover the text in order: 'T', the next 9 bytes up to offset 10, 5 bytes to
	// offset 15, then the rest up to its zero.
	hash.AddByte('T');
	hash.AddBytes(text + 1, 9);
	hash.AddString(text + 10, 5, false);
	hash.AddString(text + 15, false);
	EXPECT_EQ(hash.GetHash(), 0x414FA339u);

	// Clear returns to the empty-text value 0, so the next text hashes as if from a fresh object.
	hash.Clear();
	EXPECT_EQ(hash.GetHash(), 0u);
	hash.AddString("123456789", false);
	EXPECT_EQ(hash.GetHash(), 0xCBF43926u);
}

TEST(HashCRC32, LengthAndZeroStoppingRules)
{
	const uint32 crcAbc = 0x352441C2;
	struct { const char* text; size_t length; uint32 crc; } cases[] = {
		{"abc", 10, crcAbc},            // longer than the text: stops at its zero
		{"abc\0def", 7, crcAbc},        // an inner zero byte ends the text
		{"abcdef", 3, crcAbc},          // only `length` bytes
		{"abc", 0, 0},
		{nullptr, 5, 0},
	};
	for (const auto& c : cases)
		EXPECT_EQ(CRC32Hash::GetHash(c.text, c.length, false), c.crc) << (c.text ? c.text : "(null)") << " " << c.length;

	CRC32Hash hash;
	// A null text adds nothing, with or without lower-casing.
	hash.AddString(nullptr, true);
	EXPECT_EQ(hash.GetHash(), 0u);
}

TEST(HashCRC32, LowerCasingTouchesOnlyASCIILetters)
{
	// true folds A-Z to lower case before hashing.
	EXPECT_EQ(CRC32Hash::GetHash("ABC", 3, true), CRC32Hash::GetHash("abc", 3, false));
	EXPECT_NE(CRC32Hash::GetHash("ABC", 3, false), CRC32Hash::GetHash("abc", 3, false));
	// Bytes outside A-Z stay as they are, including those with the high bit set
	// (which a signed char would turn negative) and '[' next to 'Z'.
	const char* unchanged[] = {"[\\]^_@`", "\xC4\xD6\xDC\xE4", "gr\xC3\xBC\xC3\x9F" "e", "123 {|}"};
	for (const char* text : unchanged)
	{
		size_t n = strlen(text);
		EXPECT_EQ(CRC32Hash::GetHash(text, n, true), CRC32Hash::GetHash(text, n, false)) << text;
	}
}

TEST(HashCRC32, NameKeysIgnoreCase)
{
	EXPECT_EQ(GetNameKey("Start"), GetNameKey("START"));
	EXPECT_EQ(GetNameKey("Start"), GetNameKey(TString("start")));
	// A name key is the CRC-32 of the lower-cased name; 12 is the length of "onplayerjoin".
	EXPECT_EQ(GetNameKey("onPlayerJoin"), CRC32Hash::GetHash("onplayerjoin", 12, false));
	EXPECT_EQ(GetNameKey("Lua"), GetNameKey("lUA", 3));
	EXPECT_NE(GetNameKey("start"), GetNameKey("stop"));
	// '[' and '{' differ by 0x20 like a letter pair, but '[' is not A-Z, so it is not folded and
	// the keys differ.
	EXPECT_NE(GetNameKey("a["), GetNameKey("a{"));
	// Both the empty name and null give 0, the CRC of no bytes.
	EXPECT_EQ(GetNameKey(""), 0u);
	EXPECT_EQ(GetNameKey(nullptr), 0u);
}

TEST(HashCRC32, WideTextIsFedAsUTF8)
{
	const char* utf8 = "Gr\xC3\xBC\xC3\x9F" "e";
	CRC32Hash wide;
	// The wide text is encoded as UTF-8 before hashing, so it matches the byte string.
	wide.AddUTF8String(L"Gr\u00FC\u00DFe", false);
	EXPECT_EQ(wide.GetHash(), CRC32Hash::GetHash(utf8, strlen(utf8), false));
	EXPECT_EQ(wide.GetHash(), 0xFBD37071u);

	const char* lowerUtf8 = "gr\xC3\xBC\xC3\x9F" "e";
	CRC32Hash lowered;
	// The length 5 counts wide characters, so " and more" is left out. Lower-casing changes G, R
	// and E, while ü and ß give the same UTF-8 bytes either way.
	lowered.AddUTF8String(L"GR\u00FC\u00DFE and more", 5, true);
	EXPECT_EQ(lowered.GetHash(), CRC32Hash::GetHash(lowerUtf8, strlen(lowerUtf8), false));
}

TEST(HashCRC32, StreamFromCurrentPositionToEnd)
{
	char data[] = "xx123456789";
	Strong<CMemoryStream> pStream = Strong<CMemoryStream>::Adopt(new CMemoryStream(data, 11, STREAM_ACCESS_READ));
	// Skips the two 'x', so only the nine digits up to the end are hashed and the check value
	// comes out.
	ASSERT_TRUE(pStream->Seek(2, SEEK_ORIGIN_BEGIN));
	EXPECT_EQ(CRC32Hash::GetHash(pStream.Get()), 0xCBF43926u);
	// A null stream gives 0.
	EXPECT_EQ(CRC32Hash::GetHash((Stream*)nullptr), 0u);

	// More than one read buffer's worth.
	std::string big(10000, 'a');
	Strong<CMemoryStream> pBig = Strong<CMemoryStream>::Adopt(new CMemoryStream(&big[0], big.size(), STREAM_ACCESS_READ));
	// 10000 bytes must give the same CRC as hashing the buffer in one call.
	EXPECT_EQ(CRC32Hash::GetHash(pBig.Get()), CRC32Hash::GetHash(big.data(), big.size(), false));
}

// ---------------------------------------------------------------- MD5

TEST(HashMD5, RFC1321Suite)
{
	struct { const char* text; const char* digest; } cases[] = {
		{"", "d41d8cd98f00b204e9800998ecf8427e"},
		{"a", "0cc175b9c0f1b6a831c399e269772661"},
		{"abc", "900150983cd24fb0d6963f7d28e17f72"},
		{"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
		{"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
		{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
		{"12345678901234567890123456789012345678901234567890123456789012345678901234567890", "57edf4a22be3c955ac49da2e2107b67a"},
	};
	for (const auto& c : cases)
		EXPECT_EQ(MD5Hex(c.text), c.digest) << c.text;
}

TEST(HashMD5, ChunkedFeedingAndReuseAfterFinal)
{
	// A million 'a' in uneven pieces that straddle the 64-byte blocks.
	std::string chunk(997, 'a');
	CMD5Hash hash;
	size_t fed = 0;
	while (fed < 1000000)
	{
		// 997 is not a multiple of 64, so pieces straddle block edges. 1003 full chunks make
		// 999991 bytes, and the last piece is 9 bytes.
		size_t n = std::min(chunk.size(), (size_t)1000000 - fed);
		hash.AddBytes(chunk.data(), n);
		fed += n;
	}
	uint8 digest[16];
	hash.Final(digest);
	EXPECT_EQ(ToHex(digest, 16), "7707d6ae4e027c70eea2a935c2296f21");

	// Final leaves the object ready for the next message.
	hash.AddString("abc", false);
	hash.Final(digest);
	EXPECT_EQ(ToHex(digest, 16), "900150983cd24fb0d6963f7d28e17f72");

	// Init drops what was fed; a copy carries on independently.
	hash.AddString("garbage", false);
	// Init drops "garbage", so only what follows counts.
	hash.Init();
	hash.AddString("ab", false);
	// The copy is taken after "ab": adding 'c' gives the "abc" digest, while the original goes on
	// to the full alphabet.
	CMD5Hash copy(hash);
	copy.AddByte('c');
	hash.AddString("cdefghijklmnopqrstuvwxyz", false);
	copy.Final(digest);
	EXPECT_EQ(ToHex(digest, 16), "900150983cd24fb0d6963f7d28e17f72");
	hash.Final(digest);
	EXPECT_EQ(ToHex(digest, 16), "c3fcd3d76192e4007dfb496cca67e13b");
}

// ---------------------------------------------------------------- SHA-256

TEST(HashSHA256, FIPSVectorsInUpperCaseHex)
{
	// std::string is used so the million-'a' case can be built in place.
	struct { std::string text; const char* digest; } cases[] = {
		{"", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
		{"abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
		{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1"},
		{std::string(1000000, 'a'), "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0"},
	};
	for (const auto& c : cases)
		EXPECT_EQ(SHA256Text(c.text), c.digest) << c.text.substr(0, 60);
}

TEST(HashSHA256, LowerCasedNamesAndValueComparison)
{
	// Published file names come from the lower-cased name, so case does not matter.
	CSHA256 upper, lower;
	// true lower-cases "Client.LUA" before hashing, so it matches the lower-case text fed with
	// false.
	upper.AddString("Client.LUA", true);
	lower.AddString("client.lua", false);
	CSHA256::Value a, b;
	upper.Final(a);
	lower.Final(b);
	EXPECT_TRUE(a == b);

	// After Final the object restarts, so this digest covers "abc" alone.
	lower.AddString("abc", false);
	lower.Final(b);
	EXPECT_TRUE(a != b);
	EXPECT_EQ(CSHA256::ToString(b), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
}

// ---------------------------------------------------------------- bcrypt

TEST(HashBCrypt, PublishedVectors)
{
	struct { const char* password; const char* hash; } cases[] = {
		{"U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"},
		{"U*U*", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK"},
		{"U*U*U", "$2a$05$XXXXXXXXXXXXXXXXXXXXXOAcXxm9kjPGEMsLznoKqmqw7tc8WCx4a"},
		{"", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.7uG0VCzI2bS7j6ymqJi9CdcdxiRTWNy"},
		{"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789chars after 72 are ignored",
			"$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui"},
	};
	for (const auto& c : cases)
	{
		// The full string and its first 29 characters both serve as the setting.
		EXPECT_EQ(BCryptOf(c.password, c.hash), c.hash) << c.password;
		// The first 29 characters are the 7-character "$2a$05$" prefix plus the 22 salt
		// characters.
		EXPECT_EQ(BCryptOf(c.password, std::string(c.hash, 29).c_str()), c.hash) << c.password;
		// VerifyPassword expects stored text with a leading "b" marker before the bcrypt string.
		EXPECT_TRUE(VerifyPassword(c.password, (std::string("b") + c.hash).c_str())) << c.password;
	}
}

TEST(HashBCrypt, SaltIsDecodedAndWrittenBackCanonically)
{
	// The last salt character holds only two bits; the others are dropped.
	EXPECT_EQ(BCryptOf("U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC/"), "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW");
	// A version digit below '2' is accepted; the result is always "$2a$".
	EXPECT_EQ(BCryptOf("U*U", "$1a$05$CCCCCCCCCCCCCCCCCCCCC."), "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW");
	// bcrypt accepts "$1a$" as a setting, but VerifyPassword refuses stored text that does not
	// start with "$2a$".
	EXPECT_FALSE(VerifyPassword("U*U", "b$1a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));
}

TEST(HashBCrypt, MalformedSettingsGiveColon)
{
	const char* salt = "CCCCCCCCCCCCCCCCCCCCC.";
	const std::string cases[] = {
		"",
		"$",
		std::string("2a$05$") + salt,
		std::string("$3a$05$") + salt,            // version above 2
		std::string("$2b$05$") + salt,            // only the minor version 'a'
		std::string("$2y$05$") + salt,
		std::string("$2$05$") + salt,             // old form: not hashed here
		std::string("$2a$5$") + salt,
		std::string("$2a$0a$") + salt,
		std::string("$2a$05") + salt,
		std::string("$2a$03$") + salt,            // cost too small
		std::string("$2a$32$") + salt,            // cost too large
		std::string("$2a$99$") + salt,
		"$2a$05$CCCCCCCCCCCCCCCCCCCCC",          // 21 salt characters
		"$2a$05$CCCCCCCCCC!CCCCCCCCCC.",         // character outside the alphabet
		"$2a$05$CCCCCCCCCCCCCCCCCCCC$.",
	};
	for (const auto& setting : cases)
	{
		char out[BCrypt::OUTPUT_SIZE];
		// Each malformed setting makes bcrypt return false and write ":" as its output.
		EXPECT_FALSE(BCrypt::bcrypt("U*U", setting.c_str(), out)) << setting;
		EXPECT_STREQ(out, ":") << setting;
	}
	// A null setting is treated like a malformed one.
	EXPECT_EQ(BCryptOf("U*U", nullptr), ":");
}

TEST(HashBCrypt, GensaltAndRounds)
{
	uint8 zeros[16] = {};
	uint8 ones[16];
	memset(ones, 0xFF, sizeof(ones));
	char setting[BCrypt::SETTING_SIZE];

	// From 16 salt bytes and a cost it builds the 29-character setting; all-zero bytes give only
	// '.', all-0xFF bytes the '9'/'u' pattern.
	BCrypt::bcrypt_gensalt(10, zeros, setting);
	EXPECT_STREQ(setting, "$2a$10$......................");
	BCrypt::bcrypt_gensalt(5, ones, setting);
	EXPECT_STREQ(setting, "$2a$05$999999999999999999999u");
	// Costs below 4 are raised to 04 and costs above 31 lowered to 31.
	BCrypt::bcrypt_gensalt(3, zeros, setting);
	EXPECT_EQ(std::string(setting, 7), "$2a$04$");
	BCrypt::bcrypt_gensalt(40, zeros, setting);
	EXPECT_EQ(std::string(setting, 7), "$2a$31$");

	// Arbitrary salt bytes survive the round trip through bcrypt's decoding.
	uint8 salt[16];
	for (int i = 0; i < 16; i++)
		salt[i] = (uint8)(i * 37 + 11);
	BCrypt::bcrypt_gensalt(4, salt, setting);
	EXPECT_EQ(strlen(setting), 29u);
	// Hashing with the generated setting reproduces its 29 characters, so the salt decodes and
	// encodes back unchanged.
	EXPECT_EQ(BCryptOf("x", setting).substr(0, 29), setting);

	EXPECT_EQ(BCrypt::bcrypt_get_rounds("$2a$10$......................"), 10u);
	EXPECT_EQ(BCrypt::bcrypt_get_rounds("$2a$31$......................"), 31u);
	// A cost outside 4 to 31, a setting without its salt, or null gives 0 rounds.
	EXPECT_EQ(BCrypt::bcrypt_get_rounds("$2a$03$......................"), 0u);
	EXPECT_EQ(BCrypt::bcrypt_get_rounds("$2a$10$"), 0u);
	EXPECT_EQ(BCrypt::bcrypt_get_rounds(nullptr), 0u);
}

TEST(HashBCrypt, LongKeysUseTheirFirst72Bytes)
{
	// Cost 04, the smallest accepted, keeps these repeated hashes quick.
	const char* setting = "$2a$04$CCCCCCCCCCCCCCCCCCCCC.";
	std::string key300(300, 'k');
	std::string key72 = key300.substr(0, 72);
	std::string h300 = BCryptOf(key300.c_str(), setting);
	ASSERT_EQ(h300.size(), 60u);
	EXPECT_EQ(h300, BCryptOf(key72.c_str(), setting));

	// libxcrypt itself reads no further than 72 bytes.
	crypt_data* pData = new crypt_data();
	const char* szDirect = crypt_rn(key300.c_str(), setting, pData, (int)sizeof(crypt_data));
	ASSERT_NE(szDirect, nullptr);
	EXPECT_EQ(h300, szDirect);
	delete pData;

	// Bytes within the first 72 count, whatever the key's length modulo 256.
	std::string other300 = key300;
	// Offset 60 is inside the first 72 bytes, so changing it changes the hash.
	other300[60] = 'z';
	EXPECT_NE(BCryptOf(other300.c_str(), setting), h300);
	// Keys of 255 and 256 bytes must still hash by their first 72 bytes: a change at offset 1
	// shows, and neither matches the empty key or "a".
	std::string a255(255, 'a'), b255(255, 'a');
	b255[1] = 'b';
	EXPECT_NE(BCryptOf(a255.c_str(), setting), BCryptOf(b255.c_str(), setting));
	EXPECT_NE(BCryptOf(a255.c_str(), setting), BCryptOf("", setting));
	std::string a256(256, 'a');
	EXPECT_NE(BCryptOf(a256.c_str(), setting), BCryptOf("a", setting));

	// Keys far beyond what libxcrypt accepts still hash.
	std::string key1000(1000, 'k');
	// 1000 'k' share their first 72 bytes with the 300-byte key, so both give h300.
	EXPECT_EQ(BCryptOf(key1000.c_str(), setting), h300);
}

TEST(HashBCrypt, VerifyRejectsMalformedStoredText)
{
	// The "b" marker plus a 60-character bcrypt string, 61 characters in all.
	const std::string good = "b$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
	ASSERT_TRUE(VerifyPassword("U*U", good.c_str()));

	const std::string bad[] = {
		"",
		good.substr(1),                                  // no marker
		"a" + good.substr(1),
		"b$2a$03$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
		"b$2a$32$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
		"b$2b$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
		"b$2$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
		good.substr(0, good.size() - 1),                 // one character short
		good + "W",                                      // one character more
		good.substr(0, 30),                              // setting only
		"b$2a$05$CCCCCCCCCCCCCCCCCCCCC/E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", // salt not canonical
		"b:",
	};
	// Every stored text fails, including the '/' salt that bcrypt accepts as a setting, because
	// verify needs the canonical form.
	for (const auto& stored : bad)
		EXPECT_FALSE(VerifyPassword("U*U", stored.c_str())) << stored;
	EXPECT_FALSE(VerifyPassword("U*U", nullptr));

	// A password differing only in its last character, or missing it.
	EXPECT_FALSE(VerifyPassword("U*V", good.c_str()));
	EXPECT_FALSE(VerifyPassword("U*", good.c_str()));
	EXPECT_FALSE(VerifyPassword(nullptr, good.c_str()));
}

// ---------------------------------------------------------------- stored passwords

TEST(HashSecurePassword, SetVerifyAndClear)
{
	CSecurePassword password;
	EXPECT_FALSE(password.HasPassword());
	EXPECT_FALSE(password.Verify(""));

	// SetPassword stores the "b" marker plus a 60-character bcrypt string at cost 10, 61
	// characters in all.
	ASSERT_TRUE(password.SetPassword("s3cret!"));
	EXPECT_TRUE(password.HasPassword());
	EXPECT_EQ(password.GetLength(), 61u);
	EXPECT_EQ(strlen(password.GetText()), 61u);
	EXPECT_EQ(std::string(password.GetText(), 8), "b$2a$10$");
	EXPECT_TRUE(password.Verify("s3cret!"));
	EXPECT_FALSE(password.Verify("s3cret?"));
	EXPECT_FALSE(password.Verify("S3cret!"));
	EXPECT_FALSE(password.Verify(""));

	// A fresh salt each time: same password, different text, both verify.
	CSecurePassword again;
	ASSERT_TRUE(again.SetPassword("s3cret!"));
	// Each SetPassword draws a new salt, so the same password gives different texts that both
	// verify.
	EXPECT_NE(std::string(again.GetText()), std::string(password.GetText()));
	EXPECT_TRUE(again.Verify("s3cret!"));

	struct { const char* text; } clears[] = {{""}, {nullptr}};
	for (const auto& c : clears)
	{
		CSecurePassword p;
		ASSERT_TRUE(p.SetPassword("x"));
		// An empty or null password clears the stored one and still reports success; afterwards
		// nothing verifies, not even "".
		EXPECT_TRUE(p.SetPassword(c.text));
		EXPECT_FALSE(p.HasPassword());
		EXPECT_EQ(p.GetLength(), 0u);
		EXPECT_STREQ(p.GetText(), "");
		EXPECT_FALSE(p.Verify(""));
		EXPECT_FALSE(p.Verify("x"));
	}

	CSecurePassword reset;
	ASSERT_TRUE(reset.SetPassword("x"));
	// Reset also clears the stored password.
	reset.Reset();
	EXPECT_FALSE(reset.HasPassword());
}

TEST(HashSecurePassword, LongPasswordRoundTrip)
{
	std::string longPassword(300, 'p');
	// Offset 71 is the last byte bcrypt reads, and the change at offset 50 falls within the first
	// 72 bytes, so the altered password fails.
	longPassword[71] = 'q';
	CSecurePassword password;
	ASSERT_TRUE(password.SetPassword(longPassword.c_str()));
	EXPECT_TRUE(password.Verify(longPassword.c_str()));
	std::string changed = longPassword;
	changed[50] = 'x';
	EXPECT_FALSE(password.Verify(changed.c_str()));
}

namespace
{
	// Both return 0, which RAND_bytes treats as failure.
	int FailingBytes(unsigned char*, int) { return 0; }
	int FailingStatus() { return 0; }

	// Makes RAND_bytes fail while it lives.
	class CFailingRandom
	{
	public:
		// Starts from a zeroed RAND_METHOD with only bytes, pseudorand and status set, then
		// installs it for the whole process.
		CFailingRandom()
		{
			memset(&m_Method, 0, sizeof(m_Method));
			m_Method.bytes = FailingBytes;
			m_Method.pseudorand = FailingBytes;
			m_Method.status = FailingStatus;
			RAND_set_rand_method(&m_Method);
		}
		// Puts OpenSSL's default generator back, so later tests draw random bytes normally.
		~CFailingRandom() { RAND_set_rand_method(RAND_OpenSSL()); }

	private:
		// The installed method points at this member, so the object must outlive its installation.
		RAND_METHOD m_Method;
	};
}

TEST(HashSecurePassword, FailedRandomDrawIsReportedAndKeepsThePassword)
{
	CSecurePassword password;
	ASSERT_TRUE(password.SetPassword("old"));
	std::string before = password.GetText();

	CSecurePassword empty;
	{
		CFailingRandom failing;
		unsigned char probe[16];
		// Confirms the failing method really took effect; otherwise the checks below would prove
		// nothing.
		ASSERT_NE(RAND_bytes(probe, sizeof(probe)), 1) << "the random generator could not be made to fail";
		// SetPassword needs random salt bytes, so both calls fail: one with a password stored, one
		// without.
		EXPECT_FALSE(password.SetPassword("new"));
		EXPECT_FALSE(empty.SetPassword("new"));
	}
	// The failed call left the old text, so "old" still verifies and "new" does not.
	EXPECT_EQ(std::string(password.GetText()), before);
	EXPECT_TRUE(password.Verify("old"));
	EXPECT_FALSE(password.Verify("new"));
	EXPECT_FALSE(empty.HasPassword());

	// With the default generator back, the same call succeeds.
	EXPECT_TRUE(password.SetPassword("new"));
	EXPECT_TRUE(password.Verify("new"));
}
