// The virtual file system: path rules, host directories, mount order.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include "Engine/TavrinFileSystem.h"

using namespace Tavrin3D;
namespace fs = std::filesystem;

namespace
{
	// Each test gets a fresh directory under /tmp holding a base directory to mount and, beside
	// it, outside.txt with the text "secret", which the climbing tests try to reach; TearDown
	// removes the whole tree again.
	class FileSystemTest : public testing::Test
	{
	protected:
		void SetUp() override
		{
			// mkdtemp replaces the six X's of this array in place, so it has to be a writable
			// array rather than a pointer to a literal; a null result stops SetUp through the
			// ASSERT.
			char szTemplate[] = "/tmp/tavrin_vfs_XXXXXX";
			ASSERT_NE(mkdtemp(szTemplate), nullptr);
			m_Root = szTemplate;
			// The mounted base lies one level down, so that climbing out of it
			// has somewhere to land.
			m_Base = m_Root + "/base";
			fs::create_directories(m_Base);
			WriteFile(m_Root + "/outside.txt", "secret");
		}

		void TearDown() override
		{
			// The error_code overload of remove_all reports a failure in the code instead of
			// throwing, so a cleanup problem cannot become an exception out of TearDown.
			std::error_code error;
			fs::remove_all(m_Root, error);
		}

		static void WriteFile(const std::string& path, const std::string& text)
		{
			// Parent directories are made first, so a test can write a nested path such as
			// base/list/sub/b.txt in one call.
			fs::create_directories(fs::path(path).parent_path());
			// The temporary ofstream is flushed and closed at the end of the statement, so the
			// file is complete before the next line runs; binary mode keeps the bytes as given.
			std::ofstream(path, std::ios::binary) << text;
		}

		// Reads from the stream's current position in 256-byte chunks until Read returns 0, so a
		// caller that has just written must seek back to the start first, as the Create check
		// does.
		static std::string ReadAll(Stream* pStream)
		{
			std::string text;
			char buffer[256];
			size_t n;
			while ((n = pStream->Read(buffer, sizeof(buffer))) > 0)
				text.append(buffer, n);
			return text;
		}

		// Gives the marker "<null>" when Open fails, which keeps a missing or refused file apart
		// from an empty one in the EXPECT_EQ comparisons.
		static std::string ReadPath(CVirtualFileMgr& manager, const char* szPath)
		{
			Strong<Stream> pStream = Strong<Stream>::Adopt(manager.Open(szPath, false));
			return pStream ? ReadAll(pStream) : std::string("<null>");
		}

		// One enumerated entry with its strings copied, so the list can still be checked after
		// Enumerate has returned.
		struct tListed
		{
			std::string m_Directory;
			std::string m_Name;
			bool m_bFile;
			bool m_bDirectory;
		};

		// The capture-less lambda converts to the plain callback type and gets the vector back
		// through pUser; it returns true for every entry, so nothing stops the enumeration.
		// Enumerate's own result reaches pResult only when the caller asks for it.
		static std::vector<tListed> List(CVirtualFileMgr& manager, const char* szPath, bool* pResult = nullptr)
		{
			std::vector<tListed> entries;
			bool bResult = manager.Enumerate(szPath, [](const CFileMgr::tDirectoryEntry& entry, void* pUser) {
				static_cast<std::vector<tListed>*>(pUser)->push_back({ entry.m_szDirectory, entry.m_szName, entry.m_bFile, entry.m_bDirectory });
				return true;
			}, &entries);
			if (pResult)
				*pResult = bResult;
			return entries;
		}

		// A multiset keeps duplicates, so a name reported by two mounts would show up twice; a
		// directory gets a trailing '/', so a file and a directory of one name stay apart.
		static std::multiset<std::string> Names(const std::vector<tListed>& entries)
		{
			std::multiset<std::string> names;
			for (const tListed& entry : entries)
				names.insert(entry.m_Name + (entry.m_bDirectory ? "/" : ""));
			return names;
		}

		std::string m_Root;
		std::string m_Base;
	};

	// A file manager that serves one path with fixed text, for mount-order tests.
	class CFixedMgr : public CVirtualFileMgr
	{
	public:
		// Serves exactly one path; the match is a plain string comparison, so both case and the
		// leading '/' matter.
		CFixedMgr(const char* szPath, const char* szText) : m_Path(szPath), m_Text(szText) {}

		Stream* Open(const TChar* szPath, bool bWrite) override
		{
			// Every path asked for is recorded, misses included, so the tests can see which path
			// the file system handed to this mount.
			m_Asked.push_back(szPath);
			if (m_Path != szPath)
				return nullptr;
			// The text goes into a fresh in-memory stream that is rewound so the reader starts at
			// its first byte; Detach hands the reference to the caller, who adopts it.
			Strong<CUnlimitedStream> pStream = Strong<CUnlimitedStream>::Adopt(new CUnlimitedStream());
			pStream->Write(m_Text.data(), m_Text.size());
			pStream->Seek(0, SEEK_ORIGIN_BEGIN);
			return pStream.Detach();
		}
		Stream* Create(const TChar*) override { return nullptr; }
		// Only the file flag can match; asking for a directory alone always answers false.
		bool Exists(const TChar* szPath, bool bFile, bool) override { return bFile && m_Path == szPath; }
		bool Enumerate(const TChar*, CFileMgr::EnumerateCallback pfnCallback, void* pUser) override
		{
			// Reports a single file entry named after the text, so an enumeration shows which
			// mount each entry came from; the callback's answer is returned, so a stopping
			// callback ends the enumeration.
			CFileMgr::tDirectoryEntry entry = { "", m_Text.c_str(), true, false };
			return pfnCallback(entry, pUser);
		}

		std::string m_Path;
		std::string m_Text;
		std::vector<std::string> m_Asked;
	};
}

// NormalisePath drops empty parts and ".", lets ".." remove the part before it, and fails with an
// empty result when a ".." would go above the top; "..." and "..a" are ordinary names. For example
// "a/../b/../c/d/.." leaves only "c".
TEST(NormalisePath, ResolvesDotsAndRefusesClimbing)
{
	struct tCase
	{
		const char* m_szPath;
		bool m_bGood;
		const char* m_szResult;
	};
	const tCase cases[] = {
		{ "", true, "" },
		{ "/", true, "" },
		{ "a/b/c", true, "a/b/c" },
		{ "/a//b/", true, "a/b" },
		{ "./a/./b/.", true, "a/b" },
		{ "a/b/../c", true, "a/c" },
		{ "a/..", true, "" },
		{ "a/../b/../c/d/..", true, "c" },
		{ "..", false, "" },
		{ "/../a", false, "" },
		{ "a/../../a", false, "" },
		{ "a/b/../../..", false, "" },
		{ "...", true, "..." },
		{ "..a/b..", true, "..a/b.." },
	};
	for (const tCase& c : cases)
	{
		SCOPED_TRACE(c.m_szPath);
		// Starts as "junk", so each case also shows that the result is overwritten, with "" after
		// a failure.
		TString result = "junk";
		EXPECT_EQ(NormalisePath(c.m_szPath, result), c.m_bGood);
		EXPECT_EQ(result, c.m_szResult);
	}
}

TEST_F(FileSystemTest, MountedPathOpensCreatesAndTellsFilesFromDirectories)
{
	WriteFile(m_Base + "/data/file.txt", "hello");
	CMountedPath mount(m_Base.c_str());

	// A path with or without its leading '/' names the same file under the base.
	EXPECT_EQ(ReadPath(mount, "/data/file.txt"), "hello");
	EXPECT_EQ(ReadPath(mount, "data/file.txt"), "hello");
	EXPECT_EQ(ReadPath(mount, "/data/missing.txt"), "<null>");
	EXPECT_EQ(ReadPath(mount, "/data"), "<null>");	// a directory is no file

	// Exists: file and directory flags each select their kind.
	EXPECT_TRUE(mount.Exists("/data/file.txt", true, false));
	EXPECT_FALSE(mount.Exists("/data/file.txt", false, true));
	EXPECT_TRUE(mount.Exists("/data", false, true));
	EXPECT_FALSE(mount.Exists("/data", true, false));
	// "/" names the base itself, which exists as a directory.
	EXPECT_TRUE(mount.Exists("/", false, true));
	// With both flags set either kind would do, yet a missing path still gives false.
	EXPECT_FALSE(mount.Exists("/nothing", true, true));

	// Open for writing changes the file in place.
	{
		// Opening for writing keeps the content and starts at offset 0, so one byte written over
		// "hello" gives "Jello".
		Strong<Stream> pStream = Strong<Stream>::Adopt(mount.Open("/data/file.txt", true));
		ASSERT_TRUE(pStream);
		EXPECT_EQ(pStream->Write("J", 1), 1u);
	}
	EXPECT_EQ(ReadPath(mount, "/data/file.txt"), "Jello");

	// Create makes the missing directories (mode 0755) and an empty read-write file.
	Strong<Stream> pCreated = Strong<Stream>::Adopt(mount.Create("/new/deeper/made.txt"));
	ASSERT_TRUE(pCreated);
	EXPECT_EQ(pCreated->GetLength(), 0u);
	EXPECT_EQ(pCreated->Write("abc", 3), 3u);
	ASSERT_TRUE(pCreated->Seek(0, SEEK_ORIGIN_BEGIN));
	EXPECT_EQ(ReadAll(pCreated), "abc");
	// Releasing the stream here closes the file before the mode of its directory is checked.
	pCreated = nullptr;
	struct stat st;
	ASSERT_EQ(stat((m_Base + "/new/deeper").c_str(), &st), 0);
	EXPECT_TRUE(S_ISDIR(st.st_mode));
	// umask can only be read by setting it, so it is set to 0 and put straight back; the expected
	// mode is 0755 with the umask's bits cleared, for example 0755 under umask 022 and 0750 under
	// 027.
	mode_t mask = umask(0);
	umask(mask);
	EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);

	// Create truncates an existing file.
	Strong<Stream> pAgain = Strong<Stream>::Adopt(mount.Create("new/deeper/made.txt"));
	ASSERT_TRUE(pAgain);
	EXPECT_EQ(pAgain->GetLength(), 0u);
	EXPECT_EQ(mount.Create("/"), nullptr);	// the base itself
}

TEST_F(FileSystemTest, MountedPathEnumeratesItsDirectory)
{
	WriteFile(m_Base + "/list/a.txt", "a");
	WriteFile(m_Base + "/list/sub/b.txt", "b");
	CMountedPath mount(m_Base.c_str());

	// Starts false, so the check shows that Enumerate itself reported success.
	bool bResult = false;
	std::vector<tListed> entries = List(mount, "/list", &bResult);
	EXPECT_TRUE(bResult);
	EXPECT_EQ(Names(entries), (std::multiset<std::string>{ "a.txt", "sub/" }));
	// A CMountedPath reports the host path of the directory; CFileSystem instead reports the
	// virtual path it was asked under, as the archive test checks.
	for (const tListed& entry : entries)
		EXPECT_EQ(entry.m_Directory, m_Base + "/list");

	// A missing directory is an empty success; a stopping callback gives false.
	EXPECT_TRUE(List(mount, "/absent", &bResult).empty());
	EXPECT_TRUE(bResult);
	EXPECT_FALSE(mount.Enumerate("/list", [](const CFileMgr::tDirectoryEntry&, void*) { return false; }, nullptr));

	// A base that ends in a separator is joined without a second one.
	CMountedPath slashed((m_Base + "/").c_str());
	// Asked without a leading '/', the slashed base must still give m_Base + "/list", with no
	// doubled separator.
	entries = List(slashed, "list");
	ASSERT_FALSE(entries.empty());
	EXPECT_EQ(entries[0].m_Directory, m_Base + "/list");
}

TEST_F(FileSystemTest, PathsThatClimbOutOfTheBaseAreRefused)
{
	WriteFile(m_Base + "/inside.txt", "inside");
	CMountedPath mount(m_Base.c_str());
	// The same base is also mounted in a CFileSystem, so each climbing path is checked both
	// directly and through the file system's own path handling.
	CFileSystem fileSystem;
	fileSystem.Mount(new CMountedPath(m_Base.c_str()));

	// Each of these goes above the base at some ".."; "/./../base/../outside.txt" already fails at
	// its first "..", although its later parts would lead back into base.
	const char* aszClimbing[] = { "../outside.txt", "/../outside.txt", "a/../../outside.txt", "/./../base/../outside.txt", ".." };
	for (const char* szPath : aszClimbing)
	{
		SCOPED_TRACE(szPath);
		for (CVirtualFileMgr* pManager : { (CVirtualFileMgr*)&mount, (CVirtualFileMgr*)&fileSystem })
		{
			EXPECT_EQ(ReadPath(*pManager, szPath), "<null>");
			EXPECT_EQ(pManager->Open(szPath, true), nullptr);
			EXPECT_FALSE(pManager->Exists(szPath, true, true));
			EXPECT_TRUE(List(*pManager, szPath).empty());
			// Appending "/../made.txt" still leaves a path that climbs, and the check after the
			// loop shows nothing was made in the root.
			EXPECT_EQ(pManager->Create((std::string(szPath) + "/../made.txt").c_str()), nullptr);
		}
	}
	EXPECT_FALSE(fs::exists(m_Root + "/made.txt"));
	EXPECT_EQ(ReadPath(mount, "/outside/../inside.txt"), "inside");	// climbing back inside is fine
	EXPECT_EQ(ReadPath(fileSystem, "x/y/../../inside.txt"), "inside");
	TString resolved;
	// ResolvePath keeps the same rule, so "../" has no host path.
	EXPECT_FALSE(fileSystem.ResolvePath("../", resolved));
}

// The host directory is mounted before the built-in archive, and for a path that both hold the
// tests expect the first mount to serve it.
TEST_F(FileSystemTest, ProgramDirectoryWinsOverTheBuiltinArchive)
{
	CFileSystem fileSystem;
	fileSystem.Mount(new CMountedPath((m_Base + "/").c_str()));
	CTARArchive* pArchive = CreateBuiltinArchive();
	ASSERT_NE(pArchive, nullptr);
	fileSystem.Mount(pArchive);

	// Only in the archive.
	std::string builtin = ReadPath(fileSystem, "/vehiclecolours.conf");
	// Nothing is written to the base yet, so this content can only come from the archive.
	ASSERT_NE(builtin, "<null>");
	EXPECT_NE(builtin.find('#'), std::string::npos);
	EXPECT_TRUE(fileSystem.Exists("/GTAInterface/GTAIVEnums.h", true, false));

	// A real file beside the program hides the archive's copy.
	WriteFile(m_Base + "/vehiclecolours.conf", "90 1 2\n");
	WriteFile(m_Base + "/GTAInterface/GTAVCEnums.h", "enum eOwn { OWN, };\n");
	EXPECT_EQ(ReadPath(fileSystem, "/vehiclecolours.conf"), "90 1 2\n");
	EXPECT_EQ(ReadPath(fileSystem, "vehiclecolours.conf"), "90 1 2\n");
	EXPECT_EQ(ReadPath(fileSystem, "/GTAInterface/GTAVCEnums.h"), "enum eOwn { OWN, };\n");
	// A header that only the archive holds still opens, while its neighbour comes from the
	// directory.
	EXPECT_NE(ReadPath(fileSystem, "/GTAInterface/GTASAEnums.h"), "<null>");

	// Each header once, though the directory holds a copy of one; entries carry
	// the virtual path they were asked under.
	std::vector<tListed> entries = List(fileSystem, "/GTAInterface");
	// Four names, each once: the directory's copy of one header and the archive's copy are merged
	// into a single entry.
	EXPECT_EQ(Names(entries), (std::multiset<std::string>{ "GTAIIIEnums.h", "GTAVCEnums.h", "GTASAEnums.h", "GTAIVEnums.h" }));
	for (const tListed& entry : entries)
		EXPECT_EQ(entry.m_Directory, "/GTAInterface");
	// The root listing merges the same way: the header directory, present both on disk and in the
	// archive, counts once.
	std::multiset<std::string> root = Names(List(fileSystem, "/"));
	EXPECT_EQ(root.count("GTAInterface/"), 1u);
	EXPECT_EQ(root.count("vehiclecolours.conf"), 1u);
	EXPECT_EQ(root.count("vehiclecolours_sa.conf"), 1u);

	// Writing goes to the directory; the archive never takes new files.
	Strong<Stream> pCreated = Strong<Stream>::Adopt(fileSystem.Create("/resources/new/meta.xml"));
	ASSERT_TRUE(pCreated);
	pCreated = nullptr;
	EXPECT_TRUE(fs::exists(m_Base + "/resources/new/meta.xml"));
	EXPECT_TRUE(fileSystem.Exists("/resources/new", false, true));

	// The host directory behind the file system.
	TString resolved;
	// With the base mounted as m_Base + "/", ResolvePath("") gives that path, and a relative name
	// is appended after its one separator.
	ASSERT_TRUE(fileSystem.ResolvePath("", resolved));
	EXPECT_EQ(resolved, m_Base + "/");
	ASSERT_TRUE(fileSystem.ResolvePath("Documentation", resolved));
	EXPECT_EQ(resolved, m_Base + "/Documentation");
}

// Mounted in the order root, then two mounts named "res"; a lookup under "/res" asks the named
// mounts in mount order and then the root mounts.
TEST_F(FileSystemTest, NamedMountsServeTheirFirstComponent)
{
	CFileSystem fileSystem;
	CFixedMgr* pNamed = new CFixedMgr("/inner.txt", "named");
	CFixedMgr* pNamedToo = new CFixedMgr("/second.txt", "named too");
	CFixedMgr* pRoot = new CFixedMgr("/res/root.txt", "root");
	fileSystem.Mount(pRoot);
	fileSystem.Mount(pNamed, "res");
	fileSystem.Mount(pNamedToo, "res");

	EXPECT_EQ(ReadPath(fileSystem, "/res/inner.txt"), "named");
	// The first named mount misses "/second.txt", so the second one serves it.
	EXPECT_EQ(ReadPath(fileSystem, "/res/second.txt"), "named too");
	EXPECT_EQ(ReadPath(fileSystem, "/res/root.txt"), "root");	// falls through to the roots
	EXPECT_EQ(ReadPath(fileSystem, "/RES/inner.txt"), "<null>");	// names are case-sensitive
	// The named mounts get the rest of the path, the roots all of it, with a leading '/'.
	EXPECT_EQ(pNamed->m_Asked.front(), "/inner.txt");
	EXPECT_EQ(pRoot->m_Asked.front(), "/res/root.txt");
	// Cleared so that back() below shows the path of the next lookup alone; a path given without
	// its leading '/' still reaches the root mount with one.
	pRoot->m_Asked.clear();
	EXPECT_EQ(ReadPath(fileSystem, "res/root.txt"), "root");
	EXPECT_EQ(pRoot->m_Asked.back(), "/res/root.txt");

	// Enumeration: named mounts first; one name is reported once.
	std::vector<tListed> entries = List(fileSystem, "/res");
	// Three entries: the named mounts first, in mount order, then the root; the names all differ,
	// so none is merged away.
	ASSERT_EQ(entries.size(), 3u);
	EXPECT_EQ(entries[0].m_Name, "named");
	EXPECT_EQ(entries[1].m_Name, "named too");
	EXPECT_EQ(entries[2].m_Name, "root");
	for (const tListed& entry : entries)
		EXPECT_EQ(entry.m_Directory, "/res");
}

// The true third argument makes the named mount exclusive: paths under "only" never reach the root
// mount, even when the named mount misses them.
TEST_F(FileSystemTest, ExclusiveNamedMountEndsTheLookup)
{
	CFileSystem fileSystem;
	fileSystem.Mount(new CFixedMgr("/only/root.txt", "root"));
	fileSystem.Mount(new CFixedMgr("/inner.txt", "exclusive"), "only", true);

	EXPECT_EQ(ReadPath(fileSystem, "/only/inner.txt"), "exclusive");
	// The root mount holds this very path but is never asked for it.
	EXPECT_EQ(ReadPath(fileSystem, "/only/root.txt"), "<null>");
	EXPECT_FALSE(fileSystem.Exists("/only/root.txt", true, true));
	std::vector<tListed> entries = List(fileSystem, "/only");
	ASSERT_EQ(entries.size(), 1u);
	EXPECT_EQ(entries[0].m_Name, "exclusive");

	// The enumeration stops with the first callback that says so.
	EXPECT_FALSE(fileSystem.Enumerate("/only", [](const CFileMgr::tDirectoryEntry&, void*) { return false; }, nullptr));
}

// ResolvePath needs a mount whose host directory exists: with none mounted it fails, and a root
// mount on a missing directory changes nothing. A root mount on the base gives the base plus '/'.
// A named mount of the empty name wins once added, though mounted last, and gives m_Root as given,
// with no '/' added.
TEST_F(FileSystemTest, ResolvePathPrefersTheNamedMountOfTheEmptyName)
{
	CFileSystem fileSystem;
	TString resolved;
	EXPECT_FALSE(fileSystem.ResolvePath("", resolved));
	// A root mount whose directory is missing does not count.
	fileSystem.Mount(new CMountedPath((m_Base + "/missing").c_str()));
	EXPECT_FALSE(fileSystem.ResolvePath("", resolved));
	fileSystem.Mount(new CMountedPath(m_Base.c_str()));
	ASSERT_TRUE(fileSystem.ResolvePath("", resolved));
	EXPECT_EQ(resolved, m_Base + "/");
	fileSystem.Mount(new CMountedPath(m_Root.c_str()), "");
	ASSERT_TRUE(fileSystem.ResolvePath("", resolved));
	EXPECT_EQ(resolved, m_Root);
}

// Entries are given as start unit, unit count and byte size over 4096-byte units of the parent,
// which holds 4196 bytes. "second" starts at byte 4096 and its 100 bytes end exactly at the
// parent's end, so it is accepted although its unit would reach byte 8192.
TEST_F(FileSystemTest, DirectoryLoadsEntriesOnDemand)
{
	// Two entries of 4096-byte units; the last one's units run past the end.
	std::string bytes(4096, 'a');
	bytes += std::string(100, 'b');
	Strong<CUnlimitedStream> pParent = Strong<CUnlimitedStream>::Adopt(new CUnlimitedStream());
	pParent->Write(bytes.data(), bytes.size());

	Directory directory(pParent);
	EXPECT_TRUE(directory.AddEntry("first", 0, 1, 4096));
	EXPECT_TRUE(directory.AddEntry("second", 1, 1, 100));
	// Bytes beyond their units or beyond the parent, and names that do not fit.
	EXPECT_FALSE(directory.AddEntry("toolong", 1, 1, 5000));
	EXPECT_FALSE(directory.AddEntry("pastend", 1, 1, 101));
	EXPECT_FALSE(directory.AddEntry("far", 0xFFFFFFFF, 0xFFFF, 1));
	EXPECT_FALSE(directory.AddEntry(std::string(64, 'n').c_str(), 0, 1, 1));
	ASSERT_EQ(directory.GetEntryCount(), 2u);
	// FindEntry matches the name exactly, case included, and gives -1 for no match.
	EXPECT_EQ(directory.FindEntry("second"), 1);
	EXPECT_EQ(directory.FindEntry("Second"), -1);

	EXPECT_EQ(directory.OpenEntry(1), nullptr);	// not loaded yet
	// RequestLoad queues entry 1, StartLoader starts the loader and WaitForLoader blocks until it
	// is done; only the requested entry ends up loaded.
	directory.RequestLoad(1, true);
	ASSERT_TRUE(directory.StartLoader());
	directory.WaitForLoader();
	ASSERT_TRUE(directory.IsLoaded(1));
	EXPECT_FALSE(directory.IsLoaded(0));
	Strong<Stream> pSecond = Strong<Stream>::Adopt(directory.OpenEntry(1));
	ASSERT_TRUE(pSecond);
	EXPECT_EQ(ReadAll(pSecond), std::string(100, 'b'));

	// LoadFile loads entry 0 with no loader running, and OpenEntry works at once afterwards.
	ASSERT_TRUE(directory.LoadFile(0));
	Strong<Stream> pFirst = Strong<Stream>::Adopt(directory.OpenEntry(0));
	ASSERT_TRUE(pFirst);
	EXPECT_EQ(ReadAll(pFirst), std::string(4096, 'a'));
	// Index 2 lies past the two entries, so loading fails and nothing opens.
	EXPECT_FALSE(directory.LoadFile(2));
	EXPECT_EQ(directory.OpenEntry(2), nullptr);
}
