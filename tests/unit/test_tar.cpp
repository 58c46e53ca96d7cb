// Tar archives: reading the index, member paths, malformed archives.
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "Engine/TavrinFileSystem.h"
#include "TestSupport.h"

using namespace Tavrin3D;

namespace
{
	// Per-member settings for CTarBuilder::Add. The defaults give a regular ustar file of type '0'
	// with a correct unsigned checksum, and each field lets a test bend one part of the header.
	struct tTarOptions
	{
		// Written to header byte 156. The tests use '0' for a file, '5' for a directory, '2' for a
		// symlink, 'x' for a pax header, and '\0' for the old style.
		char m_cType = '0';
		// Copied into the ustar prefix field at byte 345, cut to 155 bytes, and only when m_bUstar
		// is set.
		std::string m_Prefix;
		// When false, the magic, version and prefix are all left as zeros, so the header reads as
		// old-style tar.
		bool m_bUstar = true;
		// Sums the header bytes as signed chars, so a byte above 0x7F counts negative. A UTF-8
		// name then gives a different sum than the unsigned rule does.
		bool m_bSignedChecksum = false;
		// Added to the computed sum before it is written, so any nonzero value leaves a checksum
		// that is wrong by exactly that amount.
		int m_iChecksumDelta = 0;
		// Raw text for the size or time field (12 bytes) instead of the real value.
		std::string m_RawSize;
		std::string m_RawTime;
		// Raw bytes for the name field (100 bytes) instead of the name.
		std::string m_RawName;
		// When false, only the header is written, with no data and no padding, so its size field
		// claims bytes the stream does not hold.
		bool m_bWriteData = true;
	};

	// Builds tar archives byte by byte, so that tests control every field.
	class CTarBuilder
	{
	public:
		typedef tTarOptions tOptions;

		// Appends one 512-byte header and then the data padded to a multiple of 512. It returns
		// *this so that calls chain. A name longer than 100 bytes is cut.
		CTarBuilder& Add(const std::string& name, const std::string& data, const tOptions& options = tOptions())
		{
			// The header is zero-filled, so every field not set below, and each text terminator,
			// is NUL.
			uint8 header[512] = {};
			if (!options.m_RawName.empty())
				memcpy(header, options.m_RawName.data(), std::min<size_t>(options.m_RawName.size(), 100));
			else
				memcpy(header, name.data(), std::min<size_t>(name.size(), 100));
			// Mode, uid and gid get fixed octal text. Each 8-byte literal carries its own NUL.
			memcpy(header + 100, "0000644", 8);
			memcpy(header + 108, "0000000", 8);
			memcpy(header + 116, "0000000", 8);
			// The size field always holds data.size(), even when m_bWriteData leaves the data out.
			Field(header + 124, options.m_RawSize, data.size());
			Field(header + 136, options.m_RawTime, 1577836800);
			header[156] = (uint8)options.m_cType;
			if (options.m_bUstar)
			{
				memcpy(header + 257, "ustar", 6);
				memcpy(header + 263, "00", 2);
				memcpy(header + 345, options.m_Prefix.data(), std::min<size_t>(options.m_Prefix.size(), 155));
			}
			// By the tar rule, the checksum field counts as eight spaces while the sum is taken,
			// so it must be filled with spaces before the loop.
			memset(header + 148, ' ', 8);
			long sum = 0;
			for (uint8 b : header)
				sum += options.m_bSignedChecksum ? (long)(int8)b : (long)b;
			sum += options.m_iChecksumDelta;
			char checksum[24];
			// Writes six octal digits and a NUL, and copies 7 bytes, which leaves the eighth byte
			// as the space set above. For example, a sum of 4000 becomes "007640".
			snprintf(checksum, sizeof(checksum), "%06lo", (unsigned long)sum);
			memcpy(header + 148, checksum, 7);
			m_Bytes.append(reinterpret_cast<const char*>(header), sizeof(header));
			if (options.m_bWriteData)
			{
				m_Bytes += data;
				// The outer modulo makes exact multiples pad by nothing. Ten bytes get 502 bytes
				// of padding, and 512 bytes get 0 instead of 512.
				m_Bytes.append((512 - data.size() % 512) % 512, '\0');
			}
			return *this;
		}

		// Two zero blocks form the end marker. Tests that omit it check that the end of the stream
		// also ends the archive.
		CTarBuilder& End()
		{
			m_Bytes.append(1024, '\0');
			return *this;
		}

		// A stream over a copy of the bytes, positioned at the start.
		Strong<Stream> MakeStream() const
		{
			Strong<Stream> pStream = Strong<Stream>::Adopt(new CUnlimitedStream());
			pStream->Write(m_Bytes.data(), m_Bytes.size());
			// Writing leaves the position at the end, so without this seek Read would see an empty
			// stream.
			pStream->Seek(0, SEEK_ORIGIN_BEGIN);
			return pStream;
		}

		// Public so that tests can patch bytes after building, or cut them off.
		std::string m_Bytes;

	private:
		// Raw text is copied as given, up to the 12-byte width, and the rest stays NUL from the
		// zeroed header. Otherwise the value is written as 11 octal digits and a NUL, so 10
		// becomes "00000000012".
		static void Field(uint8* pField, const std::string& raw, unsigned long value)
		{
			if (!raw.empty())
			{
				memcpy(pField, raw.data(), std::min<size_t>(raw.size(), 12));
				return;
			}
			char text[16];
			snprintf(text, sizeof(text), "%011lo", value);
			memcpy(pField, text, 12);
		}
	};

	// Reads in 256-byte chunks until Read returns 0.
	std::string ReadAll(Stream* pStream)
	{
		std::string text;
		char buffer[256];
		size_t n;
		while ((n = pStream->Read(buffer, sizeof(buffer))) > 0)
			text.append(buffer, n);
		return text;
	}

	// Returns "<null>" when Open fails, so that a missing member compares as a plain string. Adopt
	// takes ownership of the stream that Open returns.
	std::string ReadMember(CTARArchive& archive, const char* szPath)
	{
		Strong<Stream> pStream = Strong<Stream>::Adopt(archive.Open(szPath, false));
		return pStream ? ReadAll(pStream) : std::string("<null>");
	}

	// Collects the entry names given by Enumerate, in order, adding "/" to directories so tests
	// can tell them apart. The callback returns true to go on, and pResult, when given, receives
	// Enumerate's own result.
	std::vector<std::string> List(CVirtualFileMgr& manager, const char* szPath, bool* pResult = nullptr)
	{
		std::vector<std::string> names;
		bool bResult = manager.Enumerate(szPath, [](const CFileMgr::tDirectoryEntry& entry, void* pUser) {
			std::string name = entry.m_szName;
			if (entry.m_bDirectory)
				name += "/";
			static_cast<std::vector<std::string>*>(pUser)->push_back(name);
			return true;
		}, &names);
		if (pResult)
			*pResult = bResult;
		return names;
	}
}

TEST(TarArchive, ReadsMembersOfEveryKindTheArchiveKeeps)
{
	CTarBuilder::tOptions prefixed;
	prefixed.m_Prefix = "deep/prefix";
	CTarBuilder::tOptions symlink;
	symlink.m_cType = '2';
	CTarBuilder::tOptions paxHeader;
	paxHeader.m_cType = 'x';
	CTarBuilder::tOptions directory;
	directory.m_cType = '5';
	CTarBuilder::tOptions oldType;
	oldType.m_cType = '\0';
	oldType.m_bUstar = false;
	CTarBuilder::tOptions signedSum;
	signedSum.m_bSignedChecksum = true;

	CTarBuilder tar;
	// The 700-byte symlink data spans two blocks, so the reader must skip by the size field. The
	// last three members give a duplicate path and a name that differs only in case.
	tar.Add("plain.txt", "plain data")
		.Add("name.txt", "prefixed", prefixed)
		.Add("link", std::string(700, 'L'), symlink)
		.Add("pax", "30 path=ignored/by/this/reader\n", paxHeader)
		.Add("emptydir/", "", directory)
		.Add("old.txt", "old style", oldType)
		.Add("caf\xc3\xa9.txt", "signed sum", signedSum)
		.Add("plain.txt", "second copy")
		.Add("Plain.txt", "other case")
		.End();

	CTARArchive archive;
	Strong<Stream> pStream = tar.MakeStream();
	// Asserts are switched off only around Read, because the duplicate plain.txt is reported. They
	// are restored at once.
	bool bAsserts = g_bAsserts;
	g_bAsserts = false;	// the duplicate is reported
	ASSERT_TRUE(archive.Read(pStream));
	g_bAsserts = bAsserts;

	EXPECT_EQ(ReadMember(archive, "plain.txt"), "plain data");	// the first of two wins
	// The prefix and the name are joined with '/', and a lookup with a leading '/' finds the
	// result.
	EXPECT_EQ(ReadMember(archive, "/deep/prefix/name.txt"), "prefixed");
	EXPECT_EQ(ReadMember(archive, "old.txt"), "old style");
	EXPECT_EQ(ReadMember(archive, "caf\xc3\xa9.txt"), "signed sum");
	EXPECT_EQ(ReadMember(archive, "Plain.txt"), "other case");
	// Symlink and pax headers are passed over, so they cannot be opened as files.
	EXPECT_EQ(ReadMember(archive, "link"), "<null>");
	EXPECT_EQ(ReadMember(archive, "pax"), "<null>");

	// Directories exist through the files below them only.
	EXPECT_TRUE(archive.Exists("deep/prefix", false, true));
	// The same path is found by the call with (false, true) and not by the call with (true,
	// false).
	EXPECT_FALSE(archive.Exists("deep/prefix", true, false));
	EXPECT_FALSE(archive.Exists("emptydir", true, true));
	EXPECT_TRUE(archive.Exists("/", false, true));

	// Time and type are kept for each header of type 0 or 5.
	ASSERT_EQ(archive.GetMemberCount(), 7u);
	// The count of 7 includes the directory header and the second plain.txt, but not the symlink
	// or the pax header.
	EXPECT_EQ(archive.GetMember(0).m_iModifiedTime, 1577836800);
	// Index 2 is the emptydir header. Index 3 is the old-style header, whose '\0' type reads back
	// as '0'.
	EXPECT_EQ(archive.GetMember(2).m_cType, '5');
	EXPECT_EQ(archive.GetMember(3).m_cType, '0');

	std::vector<std::string> names = List(archive, "");
	// Names come in order of first appearance. The duplicate plain.txt appears once, and emptydir
	// is absent.
	EXPECT_EQ(names, (std::vector<std::string>{ "plain.txt", "deep/", "old.txt", "caf\xc3\xa9.txt", "Plain.txt" }));
	EXPECT_EQ(List(archive, "deep"), (std::vector<std::string>{ "prefix/" }));
}

TEST(TarArchive, MemberStreamsAreReadOnlyWindows)
{
	CTarBuilder tar;
	tar.Add("a/b/c.txt", "0123456789").End();
	CTARArchive archive;
	ASSERT_TRUE(archive.Read(tar.MakeStream()));

	// Only Open with false on an existing file yields a stream. Create, directories, paths that go
	// below a file, and missing paths all give null.
	EXPECT_EQ(archive.Open("a/b/c.txt", true), nullptr);
	EXPECT_EQ(archive.Create("a/b/new.txt"), nullptr);
	EXPECT_EQ(archive.Open("a/b", false), nullptr);	// a directory
	EXPECT_EQ(archive.Open("a/b/c.txt/d", false), nullptr);
	EXPECT_EQ(archive.Open("missing", false), nullptr);

	Strong<Stream> pMember = Strong<Stream>::Adopt(archive.Open("a/b/c.txt", false));
	ASSERT_TRUE(pMember);
	// The length is the member's 10 bytes. After seeking to 4, a 32-byte read returns only 6, so
	// the stream stops at the member's end instead of running into its padding.
	EXPECT_EQ(pMember->GetLength(), 10u);
	ASSERT_TRUE(pMember->Seek(4, SEEK_ORIGIN_BEGIN));
	// The buffer is zeroed so that EXPECT_STREQ finds a terminator after the 6 bytes read.
	char buffer[32] = {};
	EXPECT_EQ(pMember->Read(buffer, sizeof(buffer)), 6u);
	EXPECT_STREQ(buffer, "456789");

	// A missing directory enumerates as empty; a stopping callback stops the walk.
	bool bResult = false;
	EXPECT_TRUE(List(archive, "nowhere", &bResult).empty());
	EXPECT_TRUE(bResult);
	// A callback that returns false makes Enumerate itself return false.
	EXPECT_FALSE(archive.Enumerate("a/b", [](const CFileMgr::tDirectoryEntry&, void*) { return false; }, nullptr));
}

TEST(TarArchive, EmptyAndZeroStartingStreamsAreEmptyArchives)
{
	CTARArchive archive;
	Strong<Stream> pEmpty = Strong<Stream>::Adopt(new CUnlimitedStream());
	EXPECT_TRUE(archive.Read(pEmpty));
	EXPECT_EQ(archive.GetMemberCount(), 0u);

	CTarBuilder tar;
	// The end marker comes before the member, so reading stops there and after.txt is never
	// indexed.
	tar.End().Add("after.txt", "hidden by the end marker");
	EXPECT_TRUE(archive.Read(tar.MakeStream()));
	EXPECT_EQ(archive.GetMemberCount(), 0u);
	EXPECT_FALSE(archive.Exists("after.txt", true, true));

	EXPECT_FALSE(archive.Read(nullptr));
}

TEST(TarArchive, MalformedArchivesFailAndLeaveItEmpty)
{
	struct tCase
	{
		const char* m_szWhat;
		CTarBuilder::tOptions m_Options;
		std::string m_Data;
	};
	// Builds a default tOptions with a single change applied.
	auto with = [](auto change) {
		CTarBuilder::tOptions options;
		change(options);
		return options;
	};
	// Worked sizes: "00000010000" asks for 4096 bytes, but only 1536 follow the header. Twelve 7s
	// with no terminator give 8^12-1 bytes, and eleven 7s on a skipped symlink give 8^11-1. The
	// truncated case claims 600 bytes but writes none.
	std::vector<tCase> cases = {
		{ "wrong checksum", with([](CTarBuilder::tOptions& o) { o.m_iChecksumDelta = 1; }), "x" },
		{ "non-octal digit in the size", with([](CTarBuilder::tOptions& o) { o.m_RawSize = std::string("0000000009\0", 12); }), "x" },
		{ "letter in the size", with([](CTarBuilder::tOptions& o) { o.m_RawSize = std::string("00000000x1\0", 12); }), "x" },
		{ "size past the end of the stream", with([](CTarBuilder::tOptions& o) { o.m_RawSize = std::string("00000010000\0", 12); }), "short" },
		{ "huge size", with([](CTarBuilder::tOptions& o) { o.m_RawSize = "777777777777"; }), "x" },
		{ "huge size of a skipped member", with([](CTarBuilder::tOptions& o) { o.m_cType = '2'; o.m_RawSize = std::string("77777777777\0", 12); }), "x" },
		{ "truncated data", with([](CTarBuilder::tOptions& o) { o.m_bWriteData = false; }), std::string(600, 'd') },
	};
	for (const tCase& c : cases)
	{
		SCOPED_TRACE(c.m_szWhat);
		CTarBuilder tar;
		tar.Add("good.txt", "good").Add("bad.txt", c.m_Data, c.m_Options);
		// The end marker is added only when data was written, so the truncated case ends right
		// after its header.
		if (c.m_Options.m_bWriteData)
			tar.End();
		CTARArchive archive;
		// A good archive first, to see the bad one empties it.
		CTarBuilder good;
		good.Add("earlier.txt", "e").End();
		ASSERT_TRUE(archive.Read(good.MakeStream()));
		EXPECT_FALSE(archive.Read(tar.MakeStream()));
		EXPECT_EQ(archive.GetMemberCount(), 0u);
		EXPECT_FALSE(archive.Exists("good.txt", true, true));
		EXPECT_FALSE(archive.Exists("earlier.txt", true, true));
		EXPECT_EQ(ReadMember(archive, "good.txt"), "<null>");
	}
}

TEST(TarArchive, NumericFieldsAreReadWithinTheirWidth)
{
	struct tCase
	{
		std::string m_Field;
		bool m_bGood;
		size_t m_Size;
	};
	// Each field is the whole 12-byte size. Leading, trailing and embedded spaces and NULs are
	// allowed. A sign, a letter, or a leading 0x80 byte makes Read fail.
	std::vector<tCase> cases = {
		{ std::string("00000000005\0", 12), true, 5 },
		{ std::string("5\0\0\0\0\0\0\0\0\0\0\0", 12), true, 5 },
		{ std::string("        5  \0", 12), true, 5 },	// space-padded (old tools)
		{ std::string("00000000005 ", 12), true, 5 },
		{ std::string("000000000005", 12), true, 5 },	// no terminator: the field ends at its width
		{ std::string("\0\0\0\0\0\0\0\0\0\0\0\0", 12), true, 0 },
		{ std::string("0000000005x\0", 12), false, 0 },
		{ std::string("-0000000005\0", 12), false, 0 },
		{ std::string("\x80\0\0\0\0\0\0\0\0\0\0\x05", 12), false, 0 },	// base-256 form
	};
	for (const tCase& c : cases)
	{
		SCOPED_TRACE(testing::PrintToString(c.m_Field));
		CTarBuilder::tOptions options;
		options.m_RawSize = c.m_Field;
		CTarBuilder tar;
		// The data length equals the expected size, so a good read must return exactly that many
		// bytes.
		tar.Add("f.txt", std::string(c.m_Size, 'z'), options).End();
		// The next byte after the size field is the time: make it a digit, so a
		// reader that runs past the field would get another size.
		tar.m_Bytes[136] = '7';
		CTARArchive archive;
		// Fix the checksum for the changed time byte: rebuild by hand.
		long sum = 0;
		for (size_t i = 0; i < 512; i++)
			sum += (i >= 148 && i < 156) ? ' ' : (uint8)tar.m_Bytes[i];
		char checksum[24];
		snprintf(checksum, sizeof(checksum), "%06lo", (unsigned long)sum);
		memcpy(&tar.m_Bytes[148], checksum, 7);

		EXPECT_EQ(archive.Read(tar.MakeStream()), c.m_bGood);
		if (c.m_bGood)
		{
			EXPECT_EQ(ReadMember(archive, "f.txt"), std::string(c.m_Size, 'z'));
		}
	}
}

TEST(TarArchive, BadTimeIsTakenAsZero)
{
	CTarBuilder::tOptions options;
	// The 'z' makes the time unreadable, yet Read succeeds and records a time of 0.
	options.m_RawTime = std::string("12345678z01\0", 12);
	CTarBuilder tar;
	tar.Add("t.txt", "time", options).End();
	CTARArchive archive;
	ASSERT_TRUE(archive.Read(tar.MakeStream()));
	ASSERT_EQ(archive.GetMemberCount(), 1u);
	EXPECT_EQ(archive.GetMember(0).m_iModifiedTime, 0);
	EXPECT_EQ(ReadMember(archive, "t.txt"), "time");
}

TEST(TarArchive, TextFieldsEndAtTheirWidth)
{
	// A name and a prefix that fill their fields leave no NUL before the next field.
	std::string name(100, 'n');
	std::string prefix(155, 'p');
	CTarBuilder::tOptions options;
	options.m_RawName = name;
	options.m_Prefix = prefix;
	CTarBuilder tar;
	// The name argument is empty because m_RawName supplies the name field.
	tar.Add("", "full", options).End();
	CTARArchive archive;
	ASSERT_TRUE(archive.Read(tar.MakeStream()));
	ASSERT_EQ(archive.GetMemberCount(), 1u);
	// prefix, '/', name: 256 characters cut to 255.
	std::string path = prefix + "/" + name.substr(0, 99);
	EXPECT_STREQ(archive.GetMember(0).m_szPath, path.c_str());
	EXPECT_EQ(ReadMember(archive, path.c_str()), "full");
}

TEST(TarArchive, MemberPathsStayInsideTheArchive)
{
	CTarBuilder::tOptions climbingPrefix;
	climbingPrefix.m_Prefix = "..";
	CTarBuilder tar;
	// Dropped: both escapes, the ".." prefix, and "..". Kept: the leading '/', which names the
	// root, and "a/../b.txt" and "./c//./d.txt", which reduce to b.txt and c/d.txt. Read still
	// succeeds.
	tar.Add("../escape.txt", "out")
		.Add("a/../../escape2.txt", "out")
		.Add("x.txt", "out", climbingPrefix)
		.Add("/absolute.txt", "abs")
		.Add("a/../b.txt", "b")
		.Add("./c//./d.txt", "d")
		.Add("..", "dots")
		.End();
	CTARArchive archive;
	ASSERT_TRUE(archive.Read(tar.MakeStream()));
	EXPECT_EQ(List(archive, "/"), (std::vector<std::string>{ "absolute.txt", "b.txt", "c/" }));
	EXPECT_EQ(ReadMember(archive, "absolute.txt"), "abs");
	EXPECT_EQ(ReadMember(archive, "b.txt"), "b");
	EXPECT_EQ(ReadMember(archive, "c/d.txt"), "d");

	// Lookups that climb out are refused, even when they come back in.
	EXPECT_EQ(ReadMember(archive, "../b.txt"), "<null>");
	EXPECT_EQ(ReadMember(archive, "c/../../b.txt"), "<null>");
	// Going up is allowed as long as the path never rises above the root.
	EXPECT_EQ(ReadMember(archive, "c/../b.txt"), "b");
	EXPECT_FALSE(archive.Exists("../c", true, true));
	EXPECT_TRUE(List(archive, "..").empty());
}

TEST(TarArchive, FileInThePlaceOfADirectoryKeepsTheFirst)
{
	CTarBuilder tar;
	// "f" is a file before "f/g.txt" needs it to be a directory. "d" becomes a directory through
	// d/e.txt before a file named "d" arrives. In both cases the first one stays, and Read runs
	// with asserts off.
	tar.Add("f", "file").Add("f/g.txt", "below a file").Add("d/e.txt", "e").Add("d", "file over directory").End();
	CTARArchive archive;
	bool bAsserts = g_bAsserts;
	g_bAsserts = false;
	ASSERT_TRUE(archive.Read(tar.MakeStream()));
	g_bAsserts = bAsserts;
	EXPECT_EQ(ReadMember(archive, "f"), "file");
	EXPECT_FALSE(archive.Exists("f/g.txt", true, true));
	EXPECT_TRUE(archive.Exists("d", false, true));
	EXPECT_EQ(ReadMember(archive, "d/e.txt"), "e");
}

TEST(TarArchive, ManyMembersGrowTheTable)
{
	CTarBuilder tar;
	for (int i = 0; i < 300; i++)
		tar.Add("dir" + std::to_string(i % 7) + "/m" + std::to_string(i), std::to_string(i));
	// No end marker: the end of the stream ends the archive too.
	CTARArchive archive;
	ASSERT_TRUE(archive.Read(tar.MakeStream()));
	EXPECT_EQ(archive.GetMemberCount(), 300u);
	EXPECT_EQ(ReadMember(archive, "dir0/m0"), "0");
	EXPECT_EQ(ReadMember(archive, "dir5/m299"), "299");
	EXPECT_EQ(List(archive, "dir3").size(), 43u);
}

TEST(TarArchive, LastMemberWithoutPaddingIsComplete)
{
	CTarBuilder tar;
	tar.Add("first.txt", "1").Add("last.txt", "tail");
	// "tail" is padded to 512 bytes, so removing 508 cuts only the padding and keeps all four data
	// bytes.
	tar.m_Bytes.resize(tar.m_Bytes.size() - (512 - 4));	// cut the padding only
	CTARArchive archive;
	ASSERT_TRUE(archive.Read(tar.MakeStream()));
	EXPECT_EQ(ReadMember(archive, "last.txt"), "tail");
}

TEST(TarArchive, BuiltinArchiveHoldsTheDefaultData)
{
	size_t size = 0;
	const uint8* pData = GetBuiltinArchiveData(&size);
	ASSERT_NE(pData, nullptr);
	EXPECT_GT(size, 0u);
	// The built-in data is a whole number of 512-byte blocks.
	EXPECT_EQ(size % 512, 0u);

	CTARArchive* pArchive = CreateBuiltinArchive();
	ASSERT_NE(pArchive, nullptr);
	const char* aszHeaders[] = { "/GTAInterface/GTAIIIEnums.h", "/GTAInterface/GTAVCEnums.h",
		"/GTAInterface/GTASAEnums.h", "/GTAInterface/GTAIVEnums.h" };
	for (const char* szPath : aszHeaders)
	{
		SCOPED_TRACE(szPath);
		std::string text = ReadMember(*pArchive, szPath);
		EXPECT_NE(text.find("enum "), std::string::npos);
		EXPECT_NE(text.find("};"), std::string::npos);
	}
	const char* aszColours[] = { "/vehiclecolours.conf", "/vehiclecolours_vc.conf",
		"/vehiclecolours_sa.conf", "/vehiclecolours_iv.conf" };
	for (const char* szPath : aszColours)
	{
		SCOPED_TRACE(szPath);
		std::string text = ReadMember(*pArchive, szPath);
		ASSERT_NE(text, "<null>");
		ASSERT_FALSE(text.empty());
		// Comment lines, or lines of at least three decimal integers.
		for (const std::string& line : TestSupport::SplitLines(text))
		{
			if (line.empty() || line[0] == '#')
				continue;
			int model = -1, colour1 = -1, colour2 = -1;
			// sscanf stops after three integers, so text after them on a line is accepted.
			EXPECT_EQ(sscanf(line.c_str(), "%d %d %d", &model, &colour1, &colour2), 3) << line;
		}
	}
	// The root holds one folder and four tables.
	EXPECT_EQ(List(*pArchive, "/").size(), 5u);	// the folder and four tables
	EXPECT_EQ(List(*pArchive, "/GTAInterface").size(), 4u);
	// CreateBuiltinArchive hands back a raw pointer, which this test deletes.
	delete pArchive;
}
