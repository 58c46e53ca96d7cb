// Files saved whole (CReplacingFileStream, what every file-system Create gives)
// and files only appended to (CAppendingFileStream, the log's).
#include <gtest/gtest.h>
#include <algorithm>
#include <csignal>
#include <ctime>
#include <string>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include "Engine/TavrinAppendingFile.h"
#include "Engine/TavrinFileSystem.h"
#include "Engine/TavrinReplacingFile.h"
#include "TestSupport.h"

using namespace Tavrin3D;

namespace
{
	// The names in a folder, but "." and "..".
	std::vector<std::string> Names(const std::string& folder)
	{
		std::vector<std::string> names;
		if (DIR* pDir = opendir(folder.c_str()))
		{
			while (dirent* pEntry = readdir(pDir))
			{
				std::string name = pEntry->d_name;
				if (name != "." && name != "..")
					names.push_back(name);
			}
			closedir(pDir);
		}
		std::sort(names.begin(), names.end());
		return names;
	}

	bool WriteAll(Stream* pStream, const std::string& text)
	{
		return pStream->Write(text.data(), text.size()) == text.size();
	}

	// In a child process: lowers its file-size limit (an over-large write then
	// fails as on a full disk), saves far more than that to both files, one
	// committed and one released, and exits 0 when the commit failed.
	void SaveBeyondTheSizeLimit(const std::string& strCommitted, const std::string& strReleased)
	{
		signal(SIGXFSZ, SIG_IGN);
		rlimit limit = { 4096, 4096 };
		setrlimit(RLIMIT_FSIZE, &limit);
		std::string big(100000, 'x');
		Strong<CReplacingFileStream> pStream = Strong<CReplacingFileStream>::Adopt(
			CReplacingFileStream::Create(strCommitted.c_str()));
		pStream->Write(big.data(), big.size());
		bool bCommitted = pStream->Commit();
		{
			Strong<Stream> pReleased = Strong<Stream>::Adopt(CFileMgr::Create(strReleased.c_str()));
			pReleased->Write(big.data(), big.size());
		}
		_exit(bCommitted ? 1 : 0);
	}
}

// Until the commit the old content stays in place and the new one waits in a
// hidden file beside it; the commit puts it in place and leaves nothing else.
TEST(ReplacingFile, TheNewContentTakesThePlaceOnlyOnCommit)
{
	TestSupport::CTempDir dir;
	ASSERT_TRUE(dir.WriteFile("state.txt", "old"));
	Strong<CReplacingFileStream> pStream = Strong<CReplacingFileStream>::Adopt(
		CReplacingFileStream::Create(dir.File("state.txt").c_str()));
	ASSERT_TRUE(pStream);
	ASSERT_TRUE(WriteAll(pStream, "new content"));
	// Read back through the same stream, as a script's stream may.
	ASSERT_TRUE(pStream->Seek(0, SEEK_ORIGIN_BEGIN));
	char szBuffer[3] = {};
	EXPECT_EQ(3u, pStream->Read(szBuffer, 3));
	EXPECT_EQ("new", std::string(szBuffer, 3));

	std::string text;
	ASSERT_TRUE(dir.ReadFile("state.txt", text));
	EXPECT_EQ("old", text);
	std::vector<std::string> names = Names(dir.GetPath());
	ASSERT_EQ(2u, names.size());
	EXPECT_EQ(0u, names[0].find(".state.txt.")) << names[0];

	EXPECT_TRUE(pStream->Commit());
	EXPECT_TRUE(pStream->Commit());
	ASSERT_TRUE(dir.ReadFile("state.txt", text));
	EXPECT_EQ("new content", text);
	EXPECT_EQ(std::vector<std::string>{ "state.txt" }, Names(dir.GetPath()));
}

// A stream let go without a commit commits (what a script relies on when it
// never closes its stream); a new file gets the usual mode, a replaced one
// keeps its own.
TEST(ReplacingFile, ReleaseCommitsAndTheModeStays)
{
	TestSupport::CTempDir dir;
	ASSERT_TRUE(dir.WriteFile("kept.txt", "old"));
	ASSERT_EQ(0, chmod(dir.File("kept.txt").c_str(), 0640));
	for (const char* szName : { "kept.txt", "fresh.txt" })
	{
		Strong<Stream> pStream = Strong<Stream>::Adopt(CFileMgr::Create(dir.File(szName).c_str()));
		ASSERT_TRUE(pStream);
		ASSERT_TRUE(WriteAll(pStream, szName));
	}
	std::string text;
	ASSERT_TRUE(dir.ReadFile("kept.txt", text));
	EXPECT_EQ("kept.txt", text);
	ASSERT_TRUE(dir.ReadFile("fresh.txt", text));
	EXPECT_EQ("fresh.txt", text);

	struct stat kept, fresh;
	ASSERT_EQ(0, stat(dir.File("kept.txt").c_str(), &kept));
	ASSERT_EQ(0, stat(dir.File("fresh.txt").c_str(), &fresh));
	EXPECT_EQ(0640u, kept.st_mode & 07777);
	mode_t mask = umask(0);
	umask(mask);
	EXPECT_EQ(0666u & ~mask, fresh.st_mode & 07777);
	EXPECT_EQ((std::vector<std::string>{ "fresh.txt", "kept.txt" }), Names(dir.GetPath()));
}

// Saving through a symbolic link changes the file the link names, as writing
// through it always did; the link stays a link.
TEST(ReplacingFile, ALinkedFileIsReplacedWhereItLies)
{
	TestSupport::CTempDir dir;
	ASSERT_TRUE(dir.WriteFile("data/real.txt", "old"));
	ASSERT_TRUE(dir.WriteFile("resource/.keep", ""));
	ASSERT_EQ(0, symlink(dir.File("data/real.txt").c_str(), dir.File("resource/link.txt").c_str()));
	{
		Strong<CReplacingFileStream> pStream = Strong<CReplacingFileStream>::Adopt(
			CReplacingFileStream::Create(dir.File("resource/link.txt").c_str()));
		ASSERT_TRUE(pStream);
		ASSERT_TRUE(WriteAll(pStream, "new"));
		ASSERT_TRUE(pStream->Commit());
	}
	struct stat st;
	ASSERT_EQ(0, lstat(dir.File("resource/link.txt").c_str(), &st));
	EXPECT_TRUE(S_ISLNK(st.st_mode));
	std::string text;
	ASSERT_TRUE(dir.ReadFile("data/real.txt", text));
	EXPECT_EQ("new", text);
	EXPECT_EQ(std::vector<std::string>{ "real.txt" }, Names(dir.File("data")));
}

// A write the system refuses (here past the file-size limit, as on a full
// disk) spoils the save: the commit fails, the old content stays and the
// temporary file goes, whether the commit is asked for or the stream released.
// Run in a child of its own, whose limit it lowers.
TEST(ReplacingFile, AFailedWriteLeavesTheOldContent)
{
	TestSupport::CTempDir dir;
	ASSERT_TRUE(dir.WriteFile("state.txt", "old"));
	ASSERT_TRUE(dir.WriteFile("released.txt", "old"));
	EXPECT_EXIT(SaveBeyondTheSizeLimit(dir.File("state.txt"), dir.File("released.txt")), ::testing::ExitedWithCode(0), "");
	std::string text;
	ASSERT_TRUE(dir.ReadFile("state.txt", text));
	EXPECT_EQ("old", text);
	ASSERT_TRUE(dir.ReadFile("released.txt", text));
	EXPECT_EQ("old", text);
	EXPECT_EQ((std::vector<std::string>{ "released.txt", "state.txt" }), Names(dir.GetPath()));
}

// The temporary file of a writer that died while saving (killed) goes with
// the next save of that file; one whose writer still lives, or that is new,
// stays.
TEST(ReplacingFile, AbandonedTemporaryFilesAreRemoved)
{
	TestSupport::CTempDir dir;
	const std::string abandoned = ".state.txt.0123456789abcdef.saving";
	const std::string young = ".state.txt.00000000000000aa.saving";
	const std::string other = ".other.txt.0123456789abcdef.saving";
	for (const std::string& name : { abandoned, young, other })
		ASSERT_TRUE(dir.WriteFile(name, "partial"));
	timeval old[2] = { { time(nullptr) - 3600, 0 }, { time(nullptr) - 3600, 0 } };
	ASSERT_EQ(0, utimes(dir.File(abandoned).c_str(), old));
	ASSERT_EQ(0, utimes(dir.File(other).c_str(), old));

	// A writer that still lives holds its own file.
	Strong<CReplacingFileStream> pLiving = Strong<CReplacingFileStream>::Adopt(
		CReplacingFileStream::Create(dir.File("state.txt").c_str()));
	ASSERT_TRUE(pLiving);
	std::vector<std::string> names = Names(dir.GetPath());
	ASSERT_EQ(3u, names.size());
	std::string living = names[0] == young ? names[1] : names[0];
	ASSERT_EQ(0, utimes(dir.File(living).c_str(), old));

	{
		Strong<Stream> pNext = Strong<Stream>::Adopt(CFileMgr::Create(dir.File("state.txt").c_str()));
		ASSERT_TRUE(pNext);
		ASSERT_TRUE(WriteAll(pNext, "next"));
	}
	names = Names(dir.GetPath());
	EXPECT_EQ(std::count(names.begin(), names.end(), abandoned), 0);
	EXPECT_EQ(std::count(names.begin(), names.end(), young), 1);
	EXPECT_EQ(std::count(names.begin(), names.end(), other), 1);
	EXPECT_EQ(std::count(names.begin(), names.end(), living), 1);
	EXPECT_TRUE(pLiving->Commit());
}

// Appending lands at the file's end as it is at each write: another writer's
// bytes and a truncation from outside leave no gap and nothing overwritten.
TEST(AppendingFile, EveryWriteLandsAtTheEnd)
{
	TestSupport::CTempDir dir;
	std::string path = dir.File("log.txt");
	Strong<CAppendingFileStream> pFirst = Strong<CAppendingFileStream>::Adopt(CAppendingFileStream::Open(path.c_str()));
	Strong<CAppendingFileStream> pSecond = Strong<CAppendingFileStream>::Adopt(CAppendingFileStream::Open(path.c_str()));
	ASSERT_TRUE(pFirst && pSecond);
	EXPECT_EQ(0u, pFirst->Tell());
	ASSERT_TRUE(WriteAll(pFirst, "one\n"));
	ASSERT_TRUE(WriteAll(pSecond, "two\n"));
	ASSERT_TRUE(WriteAll(pFirst, "three\n"));
	EXPECT_EQ(14u, pSecond->Tell());
	std::string text;
	ASSERT_TRUE(dir.ReadFile("log.txt", text));
	EXPECT_EQ("one\ntwo\nthree\n", text);

	ASSERT_EQ(0, truncate(path.c_str(), 0));
	EXPECT_EQ(0u, pFirst->Tell());
	ASSERT_TRUE(WriteAll(pFirst, "four\n"));
	ASSERT_TRUE(dir.ReadFile("log.txt", text));
	EXPECT_EQ("four\n", text);
	EXPECT_FALSE(pFirst->Seek(0, SEEK_ORIGIN_BEGIN));
	char c;
	EXPECT_EQ(0u, pFirst->Read(&c, 1));

	EXPECT_FALSE(CAppendingFileStream::Open(dir.GetPath().c_str()));
	EXPECT_FALSE(CAppendingFileStream::Open(dir.File("missing/log.txt").c_str()));
}
