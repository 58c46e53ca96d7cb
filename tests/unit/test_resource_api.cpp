// The resource manager's generic script API from Lua: resources and their
// exports, the file functions of the calling resource and where they may
// reach, and the engine constants.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "Engine/TavrinDefines.h"
#include "Scripting/ResourceAPI.h"
#include "ScriptAPITest.h"
#include "TarFiles.h"

using namespace Tavrin3D;
using ScriptAPITest::CScriptAPITest;
using TarFiles::MakeTar;

namespace
{
	// The fixture adds nothing of its own, so every test relies on the shared helpers:
	// StartResource, Recorded and Record1 run a script and return what its record calls produced,
	// and Logged supplies the log for failure messages.
	class ResourceAPITest : public CScriptAPITest
	{
	};
}

TEST_F(ResourceAPITest, ResourcesAreFoundListedAndDescribed)
{
	// Other is only added, never started, so it is expected to report isStarted false while self,
	// started through StartResource, reports true and is no longer starting.
	CResource* pOther = AddResource("Other");
	CResource* pSelf = StartResource("self");
	ASSERT_NE(nullptr, pOther);
	ASSERT_NE(nullptr, pSelf) << Logged();
	// Each record call becomes one space-joined line. Lookups ignore case: 'oTHER' and 'OTHER'
	// both find Other, and a missing name gives nil. getResources returns both resources, and the
	// names are sorted before joining so the order of the list does not matter.
	EXPECT_EQ((std::vector<std::string>{ "self true false", "Other false", "Resource nil", "2 Other self",
		"string Linux" }),
		Recorded(pSelf, "record(thisResource.name, thisResource.isStarted, thisResource.isStarting) "
			"local o = findResourceByName('oTHER') record(o.name, o.isStarted) "
			"record(findResourceByName('OTHER'), findResourceByName('missing')) "
			"local all = getResources() local names = {} for i, r in ipairs(all) do names[i] = r.name end table.sort(names) "
			"record(#all, table.concat(names, ' ')) record(type(platform.name), platform.name)"));

	// Started and stopped from a script; these calls do not go through the console.
	EXPECT_EQ((std::vector<std::string>{ "true true", "true false" }),
		Recorded(pSelf, "local o = findResourceByName('other') record(o:start(), o.isStarted) record(o:stop(), o.isStarted)"));
	// Calling start with a file stream in place of a resource fails, and try returns the error
	// text rather than raising it.
	EXPECT_EQ("Resource expected for 'this'", Record1(pSelf, "record(try(thisResource.start, openFile('main.lua')))"));
}

TEST_F(ResourceAPITest, ExportsOutliveTheirResourceButCannotBeCalledThen)
{
	// 'double' is exported twice; the expected 21 for 7 shows the later function, x * 3, replaced
	// the first.
	CResource* pLibrary = StartResource("library",
		"exportFunction('double', function(x) return x * 2 end) exportFunction('double', function(x) return x * 3 end)");
	CResource* pUser = StartResource("user");
	ASSERT_NE(nullptr, pLibrary) << Logged();
	ASSERT_NE(nullptr, pUser) << Logged();
	// An unknown export gives nil, exports exposes the same function as a field, and exporting a
	// non-function fails on its second argument.
	EXPECT_EQ((std::vector<std::string>{ "21", "nil", "function", "Expected Function for argument 2" }),
		Recorded(pUser, "local lib = findResourceByName('library') record(lib:getExport('double')(7)) "
			"record(lib:getExport('none')) record(type(lib.exports.double)) record(try(exportFunction, 'x', 5))"));

	// After the stop the export can still be fetched as a function, but calling it raises the
	// not-running error.
	ASSERT_TRUE(pLibrary->Stop(false));
	EXPECT_EQ((std::vector<std::string>{ "function", "The function's resource is no longer running" }),
		Recorded(pUser, "local f = findResourceByName('library'):getExport('double') record(type(f)) "
			"record(try(f, 7))"));
	// Started again, it exports anew.
	ASSERT_TRUE(pLibrary->Start());
	// Restarting runs main.lua again, which registers the x * 3 export anew, so 7 gives 21 once
	// more.
	EXPECT_EQ("21", Record1(pUser, "record(findResourceByName('library'):getExport('double')(7))"));
}

TEST_F(ResourceAPITest, TextFilesRoundTripWithAByteOrderMark)
{
	CResource* pSelf = StartResource("self");
	ASSERT_NE(nullptr, pSelf) << Logged();
	// Reading a missing file gives nil, and saving to '../escape.txt' also gives nil, because that
	// path leaves the resource folder.
	EXPECT_EQ((std::vector<std::string>{ "true", "h\xC3\xA9llo\nworld", "nil", "nil" }),
		Recorded(pSelf, "record(saveTextFile('data/notes.txt', 'h\\195\\169llo\\nworld')) "
			"record(loadTextFile('data/notes.txt')) record(loadTextFile('missing.txt')) "
			"record(saveTextFile('../escape.txt', 'x'))"));
	// On disk the saved text gains a byte order mark in front, which loadTextFile left out of what
	// it returned.
	EXPECT_EQ("\xEF\xBB\xBFh\xC3\xA9llo\nworld", ReadHost("resources/self/data/notes.txt"));
	EXPECT_FALSE(std::filesystem::exists(m_Root / "resources" / "escape.txt"));

	// A UTF-16 file is read as UTF-8 text.
	Write("resources/self/wide.txt", std::string("\xFE\xFF\x00h\x00i", 6));
	// The file is six bytes: a two-byte mark, then each of h and i preceded by a zero byte.
	EXPECT_EQ("hi", Record1(pSelf, "record(loadTextFile('wide.txt'))"));

	// openFile for writing and createFile write inside the resource.
	ASSERT_TRUE(Run(pSelf, "local s = openFile('main.lua', true) s:writeBytes('--') s:close() "
		"s = createFile('made/new.bin') s:writeUInt8(7) s:close()"));
	// Only the single byte written with writeUInt8 is expected, so createFile made the missing
	// made folder and a new file.
	EXPECT_EQ("\x07", ReadHost("resources/self/made/new.bin"));
}

TEST_F(ResourceAPITest, EnginePathsAreReadOnlyAndKeepTheServersFilesClosed)
{
	Write("server.xml", "<server><rconpassword>secret</rconpassword></server>");
	// A configuration by another name, closed by what it is, not by its name.
	Write("conf/custom.cfg", "secret too");
	// Withhold closes these exact host paths; custom.cfg is closed even though nothing in its name
	// marks it as configuration.
	m_pContext->GetFileSystem()->Withhold((m_Root / "server.xml").c_str());
	m_pContext->GetFileSystem()->Withhold((m_Root / "conf/custom.cfg").c_str());
	Write("logs/ServerLog.log", "log lines");
	Write("modules/native.so", "ELF");
	Write("modules/native.so.1", "ELF");
	Write("shared/data.txt", "shipped");
	CResource* pOther = AddResource("other");
	CResource* pSelf = StartResource("self");
	ASSERT_NE(nullptr, pOther);
	ASSERT_NE(nullptr, pSelf) << Logged();
	Write("resources/other/data.txt", "theirs");
	// Links planted in folders lead to the same closed file.
	std::filesystem::create_hard_link(m_Root / "server.xml", m_Root / "resources/other/config.txt");
	// The hard link and the symlink both sit inside resource folders, yet each is expected to be
	// as closed as server.xml itself.
	std::filesystem::create_symlink(m_Root / "server.xml", m_Root / "resources/self/peek.txt");

	// Each path: openFile for reading, for writing, createFile, fileExists, and what loadTextFile read first.
	const char* const szClosed = "nil nil nil false nil";
	// Relative paths resolve inside the calling resource and allow writing. Paths starting with
	// '/' resolve from the engine root and allow reading only. For example, '/shared/data.txt'
	// reads 'shipped' but cannot be opened for writing. A folder exists but cannot be opened, and
	// 'selfish' is not treated as part of 'self'.
	const struct { const char* m_szPath; const char* m_szExpected; } rgCases[] = {
		{ "sub/inner.txt", "Stream Stream Stream true inner" },
		{ "/resources/self/sub/inner.txt", "Stream nil nil true inner" },
		{ "/resources/other/data.txt", "Stream nil nil true theirs" },
		{ "//resources//other/./data.txt", "Stream nil nil true theirs" },
		{ "/shared/data.txt", "Stream nil nil true shipped" },
		{ "/resources/self", "nil nil nil true nil" },
		{ "/resources/selfish/x.txt", szClosed },
		{ "/", szClosed },
		{ "/server.xml", szClosed },
		{ "//server.xml", szClosed },
		{ "/./server.xml", szClosed },
		{ "/resources/../server.xml", szClosed },
		{ "/conf/custom.cfg", szClosed },
		{ "/resources/other/config.txt", szClosed },
		{ "peek.txt", szClosed },
		{ "/logs/ServerLog.log", szClosed },
		{ "/logs/SERVERLOG.LOG", szClosed },
		{ "/logs/ServerLog.log.", szClosed },
		{ "/logs/ServerLog.log. .", szClosed },
		{ "/modules/native.so", szClosed },
		{ "/modules/NATIVE.SO", szClosed },
		{ "/modules/native.so.1", szClosed },
		{ "../other/main.lua", szClosed },
		{ "sub/../../other/main.lua", szClosed },
		{ "/resources/self/../other/main.lua", szClosed },
	};
	for (const auto& c : rgCases)
	{
		SCOPED_TRACE(c.m_szPath);
		// The file is rewritten before each case so that writes or creates made by an earlier case
		// cannot change what a later case reads.
		Write("resources/self/sub/inner.txt", "inner");
		std::string strPath = std::string("'") + c.m_szPath + "'";
		// loadTextFile runs first, before the write-mode opens. keep closes each stream so that no
		// handle stays open, then returns it so record shows Stream or nil.
		EXPECT_EQ(c.m_szExpected, Record1(pSelf, "local function keep(s) if s then s:close() end return s end "
			"local e = loadTextFile(" + strPath + ") local a = keep(openFile(" + strPath + ")) "
			"local b = keep(openFile(" + strPath + ", true)) local c = keep(createFile(" + strPath + ")) "
			"record(a, b, c, fileExists(" + strPath + "), e)"));
	}
	// After all cases, the files of other resources and the engine's files are unchanged on the
	// host.
	EXPECT_EQ("theirs", ReadHost("resources/other/data.txt"));
	EXPECT_EQ("log lines", ReadHost("logs/ServerLog.log"));
	EXPECT_EQ("<server><rconpassword>secret</rconpassword></server>", ReadHost("server.xml"));

	// fileExists tells files from folders.
	EXPECT_EQ((std::vector<std::string>{ "false true true", "true false true", "false false" }),
		Recorded(pSelf, "record(fileExists('sub', true, false), fileExists('sub', false, true), fileExists('sub')) "
			"record(fileExists('main.lua', true, false), fileExists('main.lua', false, true), fileExists('main.lua')) "
			"record(fileExists('nothing'), fileExists('sub/..'))"));

	// A resource the operator made privileged may read engine paths.
	pSelf->SetPrivileged(true);
	// Privilege opens reading of the withheld file, but opening it for writing still gives nil.
	EXPECT_EQ("true Stream nil", Record1(pSelf, "local s = openFile('/server.xml') "
		"record(fileExists('/server.xml'), s, openFile('/server.xml', true)) s:close()"));
}

TEST_F(ResourceAPITest, ArchiveResourcesAreReadOnly)
{
	Write("resources/packed.tar", MakeTar({
		{ "meta.xml", "<meta><script src=\"main.lua\" type=\"server\" language=\"lua\"/></meta>" },
		{ "main.lua", ScriptAPITest::g_szPrelude },
		{ "data/", "" },
		{ "data/info.txt", "inside" },
	}));
	Write("rootfile.txt", "engine root");
	// The refresh is what picks up the new archive, so the resource can be found by its name
	// without the .tar extension.
	m_pManager->RefreshResources(false);
	CResource* pPacked = m_pManager->FindResourceByName("packed");
	ASSERT_NE(nullptr, pPacked);
	ASSERT_TRUE(pPacked->Start()) << Logged();

	// Inside the archive, reading works and 'data' counts as a folder only. rootfile.txt is not
	// seen from the archive's relative paths. Every write, create and save gives nil.
	EXPECT_EQ((std::vector<std::string>{ "inside", "true false true", "false false", "nil nil nil nil", "nil" }),
		Recorded(pPacked, "record(loadTextFile('data/info.txt')) "
			"record(fileExists('data/info.txt', true, false), fileExists('data', true, false), fileExists('data', false, true)) "
			"record(fileExists('rootfile.txt'), fileExists('missing')) "
			"record(openFile('data/info.txt', true), openFile('new.txt', true), createFile('new.txt'), openFile('rootfile.txt')) "
			"record(saveTextFile('new.txt', 'x'))"));
	// Failed writes in the archive must not fall through to the engine root.
	EXPECT_FALSE(std::filesystem::exists(m_Root / "new.txt"));
	EXPECT_EQ("engine root", ReadHost("rootfile.txt"));
}

TEST_F(ResourceAPITest, EngineConstantsReachScripts)
{
	CResource* pSelf = StartResource("self");
	ASSERT_NE(nullptr, pSelf) << Logged();
	// SDLK_APP1 and SDLK_AUDIOREWIND are expected to be nil, while SDL_SCANCODE_APP1 is 283.
	// Colour values such as 4294967295 exceed the signed 32-bit maximum of 2147483647.
	EXPECT_EQ((std::vector<std::string>{ "0 1 2", "0 4 286 512", "0 13 39 44 92 97 1073741881 1073742106", "nil nil 283",
		"3 192 768 3072 32768", "0 1 2", "0 3 6", "0 4294967295 4278190080 4294934272 4284927231" }),
		Recorded(pSelf, "record(KEYSTATE_UP, KEYSTATE_DOWN, KEYSTATE_BOTH) "
			"record(SDL_SCANCODE_UNKNOWN, SDL_SCANCODE_A, SDL_SCANCODE_AUDIOFASTFORWARD, SDL_NUM_SCANCODES) "
			"record(SDLK_UNKNOWN, SDLK_RETURN, SDLK_QUOTE, SDLK_COMMA, SDLK_BACKSLASH, SDLK_a, SDLK_CAPSLOCK, SDLK_SLEEP) "
			"record(SDLK_APP1, SDLK_AUDIOREWIND, SDL_SCANCODE_APP1) "
			"record(KMOD_SHIFT, KMOD_CTRL, KMOD_ALT, KMOD_GUI, KMOD_RESERVED) "
			"record(SEEK_SET, SEEK_CUR, SEEK_END) record(LOGTYPE_NONE, LOGTYPE_INFO, LOGTYPE_CRITICAL) "
			"record(COLOUR_TRANSPARENT, COLOUR_WHITE, COLOUR_BLACK, COLOUR_ORANGE, COLOUR_SKYBLUE)"));

	size_t scancodes = 0, keycodes = 0, colours = 0;
	// The counts cover the whole define table, not just the names the script above reads.
	for (const CDefineHandlers::IntDefine& define : m_pManager->GetDefineHandlers()->GetDefines())
	{
		const TString& name = define.m_strName;
		// rfind with position 0 tests only for a prefix at the start, and the bool result adds 0
		// or 1.
		scancodes += name.rfind("SDL_SCANCODE_", 0) == 0;
		keycodes += name.rfind("SDLK_", 0) == 0;
		if (name.rfind("COLOUR_", 0) == 0)
		{
			colours++;
			// Each colour must be flagged unsigned, because its values above 2147483647 would not
			// fit a signed 32-bit integer.
			EXPECT_TRUE(define.m_bUnsigned) << name;
		}
	}
	EXPECT_EQ(243u, scancodes);
	EXPECT_EQ(236u, keycodes);
	EXPECT_EQ(13u, colours);
}
