/*
 * Starts a copy of the server in a temporary folder with the -DumpDoc switch and checks the XML
 * files it writes under Documentation. The test waits for the dump message on stdout, then quits
 * the server through its stdin pipe and expects exit code 0. It then loads each of the four files
 * with TinyXML and checks the root element and one entry found by the Named helper. It also checks
 * the GAME_GTA_III define's value and the gta namespace nested in global.
 */
#include <string>
#include <gtest/gtest.h>
#include <tinyxml.h>
#include "TestSupport.h"

using namespace TestSupport;

namespace
{
	// The element under `pParent` of that kind whose Name is `name`.
	TiXmlElement* Named(TiXmlElement* pParent, const char* szElement, const std::string& name)
	{
		// A null parent gives no loop at all, so a lookup chained from a failed one returns null
		// instead of crashing, as in the gta namespace check at the end.
		for (TiXmlElement* p = pParent ? pParent->FirstChildElement(szElement) : nullptr; p;
			p = p->NextSiblingElement(szElement))
		{
			// Elements without a Name attribute are skipped, and the first match in document order
			// wins.
			const char* szName = p->Attribute("Name");
			if (szName && name == szName)
				return p;
		}
		return nullptr;
	}
}

// -dumpdoc writes the four documents into the Documentation folder beside the
// program once the server has started, and the server then runs on.
TEST(DumpDoc, CommandLineSwitchWritesTheFiles)
{
	CTempDir dir;
	std::string program = dir.CopyProgram(ServerBinary());
	ASSERT_FALSE(program.empty());
	ASSERT_TRUE(dir.WriteFile("server.xml", "<server><servername>Doc</servername></server>\n"));
	std::vector<std::string> args = ServerPortArgs(PickFreePort(PORT_UDP));
	args.push_back("-DumpDoc");

	CChildProcess process;
	// stdin is piped so that the server can be told to quit once the dump message has appeared.
	ASSERT_TRUE(process.Start(program, args, dir.GetPath(), STDIN_PIPE));
	ASSERT_TRUE(process.WaitForOutput("Documentation dumped", 30.0)) << process.GetStdout() << process.GetStderr();
	ASSERT_TRUE(process.WriteInput("quit\n"));
	tRunResult result = process.Wait(30.0);
	// Exit code 0 after quit shows that the server kept running after the dump instead of exiting
	// on its own.
	EXPECT_EQ(0, result.m_iExitCode) << result.m_strStdout << result.m_strStderr;

	struct tExpectation
	{
		const char* m_szFile;
		const char* m_szRoot;
		const char* m_szElement;
		const char* m_szName;
	};
	const tExpectation expectations[] = {
		{ "Defines.xml", "Defines", "Define", "GAME_GTA_III" },
		{ "EventTypes.xml", "EventTypes", "EventType", "OnPlayerJoined" },
		{ "Commands.xml", "Commands", "Command", "dumpdoc" },
		{ "Documentation.xml", "Documentation", "Namespace", "global" },
	};
	for (const tExpectation& e : expectations)
	{
		// Each assertion failure in the loop is labelled with the file it was checking.
		SCOPED_TRACE(e.m_szFile);
		std::string path = dir.File(std::string("Documentation/") + e.m_szFile);
		TiXmlDocument document;
		ASSERT_TRUE(document.LoadFile(path.c_str())) << document.ErrorDesc();
		TiXmlElement* pRoot = document.RootElement();
		ASSERT_NE(nullptr, pRoot);
		EXPECT_STREQ(e.m_szRoot, pRoot->Value());
		EXPECT_NE(nullptr, Named(pRoot, e.m_szElement, e.m_szName));
	}

	TiXmlDocument defines;
	ASSERT_TRUE(defines.LoadFile(dir.File("Documentation/Defines.xml").c_str()));
	TiXmlElement* pGame = Named(defines.RootElement(), "Define", "GAME_GTA_III");
	ASSERT_NE(nullptr, pGame);
	// The define's value is stored as a string attribute, so it is compared as "1".
	EXPECT_STREQ("1", pGame->Attribute("Value"));

	// The game's namespace and its classes are in the API documentation.
	TiXmlDocument documentation;
	ASSERT_TRUE(documentation.LoadFile(dir.File("Documentation/Documentation.xml").c_str()));
	TiXmlElement* pGlobal = Named(documentation.RootElement(), "Namespace", "global");
	EXPECT_NE(nullptr, Named(pGlobal, "Namespace", "gta"));
}
