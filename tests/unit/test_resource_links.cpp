// Symbolic links shipped in a resource's folder lead nowhere outside it: a
// script's file functions (and the client files of its meta.xml, which the
// HTTP server publishes) follow a link only while it stays inside the
// folder, engine paths only while they stay inside their mount, and the
// program's own files are never a script's to write.
#include <gtest/gtest.h>
#include <filesystem>
#include <string>
#include <vector>
#include <sys/stat.h>
#include "ScriptAPITest.h"
#include "TestSupport.h"

using namespace Tavrin3D;
using ScriptAPITest::CScriptAPITest;

namespace
{
	class ResourceLinkTest : public CScriptAPITest
	{
	protected:
		void Link(const std::filesystem::path& target, const std::filesystem::path& relative)
		{
			std::filesystem::create_directory_symlink(target, m_Root / relative);
		}
		void LinkFile(const std::filesystem::path& target, const std::filesystem::path& relative)
		{
			std::filesystem::create_symlink(target, m_Root / relative);
		}

		// What a path gives: openFile for reading, for writing, createFile,
		// fileExists and loadTextFile.
		std::string Probe(CResource* pResource, const std::string& strPath)
		{
			std::string quoted = "'" + strPath + "'";
			return Record1(pResource, "local function keep(s) if s then s:close() end return s end "
				"local e = loadTextFile(" + quoted + ") local a = keep(openFile(" + quoted + ")) "
				"local b = keep(openFile(" + quoted + ", true)) local c = keep(createFile(" + quoted + ")) "
				"record(a, b, c, fileExists(" + quoted + "), e)");
		}
	};
}

TEST_F(ResourceLinkTest, LinksLeadingOutOfTheFolderAreNotFollowed)
{
	Write("commandline.txt", "say kept");
	Write("secret.txt", "outside");
	CResource* pVictim = StartResource("victim", "record('victim')");
	CResource* pSelf = StartResource("self");
	ASSERT_NE(nullptr, pVictim);
	ASSERT_NE(nullptr, pSelf) << Logged();
	Write("resources/self/sub/inner.txt", "inner");
	Write("resources/self/sub/deeper/file.txt", "deeper");
	Link("../..", "resources/self/up");
	Link("/", "resources/self/root");
	Link("../victim", "resources/self/other");
	Link("sub", "resources/self/inside");
	Link("../sub/deeper", "resources/self/sub/across");
	Link(m_Root / "resources/self/sub", "resources/self/absolute");
	LinkFile("../../secret.txt", "resources/self/sub/escape.txt");
	LinkFile("inner.txt", "resources/self/sub/alias.txt");

	const char* const szRefused = "nil nil nil false nil";
	const struct { const char* m_szPath; const char* m_szExpected; } rgCases[] = {
		// Links that stay inside the folder are followed.
		{"inside/inner.txt", "Stream Stream Stream true inner"},
		{"sub/across/file.txt", "Stream Stream Stream true deeper"},
		{"sub/alias.txt", "Stream Stream Stream true inner"},
		// Links that lead out are not, whatever is behind them.
		{"up/secret.txt", szRefused},
		{"up/commandline.txt", szRefused},
		{"up/resources/victim/main.lua", szRefused},
		{"root/etc/passwd", szRefused},
		{"other/main.lua", szRefused},
		{"sub/escape.txt", szRefused},
		// An absolute link is refused even when it names the folder itself.
		{"absolute/inner.txt", szRefused},
		// Engine paths stay inside their mount.
		{"/resources/self/root/etc/passwd", "nil nil nil false nil"},
		{"/resources/self/up/secret.txt", "nil nil nil false nil"},
		{"/resources/self/inside/inner.txt", "Stream nil nil true inner"},
	};
	for (const auto& c : rgCases)
	{
		SCOPED_TRACE(c.m_szPath);
		Write("resources/self/sub/inner.txt", "inner");
		Write("resources/self/sub/deeper/file.txt", "deeper");
		EXPECT_EQ(c.m_szExpected, Probe(pSelf, c.m_szPath));
	}
	// Nothing outside the folder was written or made.
	EXPECT_EQ("say kept", ReadHost("commandline.txt"));
	EXPECT_EQ("outside", ReadHost("secret.txt"));
	EXPECT_EQ(std::string(ScriptAPITest::g_szPrelude) + "record('victim')", ReadHost("resources/victim/main.lua"));
	EXPECT_FALSE(std::filesystem::exists(m_Root / "resources/victim/made.txt"));
	EXPECT_TRUE(Run(pSelf, "saveTextFile('other/made.txt', 'x') saveTextFile('up/made.txt', 'x')"));
	EXPECT_FALSE(std::filesystem::exists(m_Root / "resources/victim/made.txt"));
	EXPECT_FALSE(std::filesystem::exists(m_Root / "made.txt"));
	// The refusal says why.
	EXPECT_TRUE(TestSupport::Contains(Logged(), "'root/etc/passwd' is refused: a symbolic link on its way leads outside "
		"'/resources/self'")) << Logged();
	// New folders made on the way stay inside too.
	EXPECT_EQ("true", Record1(pSelf, "record(saveTextFile('made/deep/new.txt', 'new'))"));
	EXPECT_EQ("\xEF\xBB\xBFnew", ReadHost("resources/self/made/deep/new.txt"));
}

namespace
{
	// The hidden files of saves under way in a folder of the root.
	std::vector<std::string> SavesUnderWay(const std::filesystem::path& folder)
	{
		std::vector<std::string> names;
		for (const auto& entry : std::filesystem::directory_iterator(folder))
		{
			std::string name = entry.path().filename().string();
			if (name[0] == '.' && name.size() > 7 && name.compare(name.size() - 7, 7, ".saving") == 0)
				names.push_back(name);
		}
		return names;
	}
}

// A script's save is whole and stays inside: the new content waits in a
// hidden file in the directory the confined walk ended in (through a link
// inside the folder, the directory of the file the link names) and is renamed
// over the file there, which keeps its mode; the link stays a link. That
// directory is held from the start: swapped for a link that leads out while
// the save is under way, it still gets the file, and nothing lands outside.
TEST_F(ResourceLinkTest, ASaveIsWholeAndStaysInTheDirectoryItWalkedTo)
{
	CResource* pSelf = StartResource("self");
	ASSERT_NE(nullptr, pSelf);
	Write("outside/.keep", "");
	Write("resources/self/sub/kept.txt", "old");
	Write("resources/self/sub/inner.txt", "inner");
	ASSERT_EQ(0, chmod((m_Root / "resources/self/sub/kept.txt").c_str(), 0640));
	Link("sub", "resources/self/inside");
	LinkFile("inner.txt", "resources/self/sub/alias.txt");

	EXPECT_EQ("true", Record1(pSelf, "record(saveTextFile('sub/alias.txt', 'through the link'))"));
	EXPECT_TRUE(std::filesystem::is_symlink(m_Root / "resources/self/sub/alias.txt"));
	EXPECT_EQ("\xEF\xBB\xBFthrough the link", ReadHost("resources/self/sub/inner.txt"));

	ASSERT_TRUE(Run(pSelf, "saving = createFile('inside/kept.txt') saving:writeBytes('new')")) << Logged();
	EXPECT_EQ("old", ReadHost("resources/self/sub/kept.txt"));
	EXPECT_EQ(1u, SavesUnderWay(m_Root / "resources/self/sub").size());
	EXPECT_TRUE(SavesUnderWay(m_Root / "resources/self").empty());

	std::filesystem::rename(m_Root / "resources/self/sub", m_Root / "resources/self/moved");
	Link("../../outside", "resources/self/sub");
	ASSERT_TRUE(Run(pSelf, "saving:close() saving = nil")) << Logged();
	EXPECT_EQ("new", ReadHost("resources/self/moved/kept.txt"));
	EXPECT_FALSE(std::filesystem::exists(m_Root / "outside/kept.txt"));
	EXPECT_TRUE(SavesUnderWay(m_Root / "resources/self/moved").empty());
	struct stat st;
	ASSERT_EQ(0, stat((m_Root / "resources/self/moved/kept.txt").c_str(), &st));
	EXPECT_EQ(0640u, st.st_mode & 07777);
	// A new save through the swapped link is refused as any link out.
	EXPECT_EQ("nil", Record1(pSelf, "record(createFile('inside/kept.txt'))"));
	EXPECT_FALSE(std::filesystem::exists(m_Root / "outside/kept.txt"));
}

// A save whose way leads out of the folder is refused before anything is
// written: through a folder link, over a file that is a link to a file
// outside, or over a link that names a file outside yet to be made. Neither
// the file outside nor a temporary file of the save appears anywhere
// outside, the link stays as it was, and saveTextFile says the save failed.
TEST_F(ResourceLinkTest, ASaveWhoseWayLeadsOutIsRefusedAndWritesNothingOutside)
{
	CResource* pSelf = StartResource("self");
	ASSERT_NE(nullptr, pSelf);
	Write("outside/kept.txt", "outside");
	Link("../../outside", "resources/self/out");
	LinkFile("../../outside/kept.txt", "resources/self/kept.txt");
	LinkFile("../../outside/new.txt", "resources/self/new.txt");
	LinkFile(m_Root / "outside/kept.txt", "resources/self/absolute.txt");

	const char* const rgszPaths[] = {"out/kept.txt", "out/new.txt", "kept.txt", "new.txt", "absolute.txt", "./kept.txt"};
	for (const char* szPath : rgszPaths)
	{
		SCOPED_TRACE(szPath);
		std::string quoted = std::string("'") + szPath + "'";
		EXPECT_EQ("nil nil", Record1(pSelf, "local s = createFile(" + quoted + ") if s then s:writeBytes('in') s:close() end "
			"record(s, saveTextFile(" + quoted + ", 'in'))"));
		EXPECT_EQ("outside", ReadHost("outside/kept.txt"));
		EXPECT_FALSE(std::filesystem::exists(m_Root / "outside/new.txt"));
		EXPECT_TRUE(SavesUnderWay(m_Root / "outside").empty());
		EXPECT_TRUE(SavesUnderWay(m_Root / "resources/self").empty());
	}
	EXPECT_TRUE(std::filesystem::is_symlink(m_Root / "resources/self/kept.txt"));
	EXPECT_TRUE(std::filesystem::is_symlink(m_Root / "resources/self/new.txt"));
	EXPECT_TRUE(TestSupport::Contains(Logged(), "'new.txt' is refused: a symbolic link on its way leads outside "
		"'/resources/self'")) << Logged();
}

// A resource's folder that is itself a link (the operator's choice) works as
// any folder; links inside it are judged against it.
TEST_F(ResourceLinkTest, AFolderThatIsALinkIsTheResourcesOwn)
{
	Write("elsewhere/linked/meta.xml", TestWorld::g_szLuaMeta);
	Write("elsewhere/linked/main.lua", ScriptAPITest::g_szPrelude);
	Write("elsewhere/linked/data/notes.txt", "notes");
	Write("elsewhere/outside.txt", "outside");
	Link(m_Root / "elsewhere/linked", "resources/linked");
	LinkFile("../../outside.txt", "elsewhere/linked/data/out.txt");
	m_pManager->RefreshResources(false);
	CResource* pLinked = m_pManager->FindResourceByName("linked");
	ASSERT_TRUE(pLinked && pLinked->Start()) << Logged();
	EXPECT_EQ("Stream Stream Stream true notes", Probe(pLinked, "data/notes.txt"));
	EXPECT_EQ("nil nil nil false nil", Probe(pLinked, "data/out.txt"));
}

// A client file that a link takes out of the folder is not published: the
// resource is refused, and nothing of the host reaches the HTTP files.
TEST_F(ResourceLinkTest, AClientFileBehindALinkOutIsRefused)
{
	Write("secret.txt", "outside");
	Write("resources/leaky/meta.xml", "<meta><script src=\"main.lua\" type=\"server\" language=\"lua\"/>"
		"<file src=\"up/secret.txt\" type=\"client\"/></meta>");
	Write("resources/leaky/main.lua", "record('started')");
	Link("../..", "resources/leaky/up");
	m_pManager->RefreshResources(false);
	CResource* pLeaky = m_pManager->FindResourceByName("leaky");
	EXPECT_TRUE(!pLeaky || !pLeaky->Start());
	EXPECT_TRUE(TestSupport::Contains(Logged(), "unable to load file up/secret.txt in resource leaky")) << Logged();
	for (const auto& entry : std::filesystem::recursive_directory_iterator(m_Root))
	{
		if (entry.is_regular_file() && entry.path().string().find("htdocs") != std::string::npos)
		{
			EXPECT_NE("outside", ReadHost(std::filesystem::relative(entry.path(), m_Root))) << entry.path();
		}
	}
}

// The program's own files cannot be written by any script, privileged or
// not, whichever name reaches them.
TEST_F(ResourceLinkTest, TheProgramsOwnFilesAreNeverWritten)
{
	Write("server.xml", "<server/>");
	m_pContext->GetFileSystem()->Withhold((m_Root / "server.xml").c_str());
	CResource* pSelf = StartResource("self");
	ASSERT_NE(nullptr, pSelf);
	pSelf->SetPrivileged(true);
	std::filesystem::create_hard_link(m_Root / "server.xml", m_Root / "resources/self/config.xml");
	EXPECT_EQ("Stream nil nil true <server/>", Probe(pSelf, "config.xml"));
	EXPECT_EQ("nil", Record1(pSelf, "record(saveTextFile('config.xml', 'changed'))"));
	EXPECT_EQ("<server/>", ReadHost("server.xml"));
}

// Only regular files open: a pipe shipped in a resource would hold the main
// loop in the first read.
TEST_F(ResourceLinkTest, APipeInTheFolderIsNoFile)
{
	CResource* pSelf = StartResource("self");
	ASSERT_NE(nullptr, pSelf);
	ASSERT_EQ(0, mkfifo((m_Root / "resources/self/pipe").c_str(), 0644));
	EXPECT_EQ("nil nil nil false nil", Probe(pSelf, "pipe"));
}
