#include <gtest/gtest.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <tinyxml.h>
#include "Scripting/DocDump.h"
#include "Scripting/ResourceMgr.h"
#include "Scripting/Events.h"
#include "Engine/TavrinContext.h"
#include "Engine/TavrinFileSystem.h"
#include "Engine/TavrinDefines.h"
#include "Engine/TavrinNative.h"
#include "Engine/TavrinArguments.h"

using namespace Tavrin3D;
namespace fs = std::filesystem;

namespace
{
	bool NativeNothing(CNativeState*, int, void*) { return true; }

	class CNamedCommand : public CCommandHandler
	{
	public:
		void Execute(const TChar*, const TChar*, CBaseObject*) override {}
	};

	// Names as scripts may give them: markup, quotes, a character reference,
	// a control character and a byte that is not UTF-8.
	const char* const ODD_NAME = "Odd\"<x>&#x41;'&amp\x01\xff\xc3\xa9";
	// What the name reads back as.
	const char* const ODD_NAME_READ = "Odd\"<x>&#x41;'&amp??\xc3\xa9";

	class DocDump : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			const ::testing::TestInfo* pInfo = ::testing::UnitTest::GetInstance()->current_test_info();
			m_Root = fs::temp_directory_path() / ("tavrin_docdump_" + std::to_string(getpid()) + "_" + pInfo->name());
			fs::remove_all(m_Root);
			fs::create_directories(m_Root / "program");

			m_pContext = new Context();
			m_pLog = Strong<CUnlimitedStream>::Adopt(new CUnlimitedStream());
			m_pContext->GetLog().SetTimestampFormat("");
			ASSERT_TRUE(m_pContext->GetLog().Open(m_pLog));
			m_pContext->InitialiseFileSystem();
			// The test's folder stands in for the program's folder at the root.
			m_pContext->GetFileSystem()->Mount(new CMountedPath((m_Root / "program").c_str()), "");

			m_pManager = new CResourceMgr(m_pContext);
			m_pManager->GetCommandHandlers()->AddCommandHandler(new CDumpDocumentationCommandHandler(m_pManager), "dumpdoc");
		}

		void TearDown() override
		{
			delete m_pManager;
			m_pLog = nullptr;
			delete m_pContext;
			fs::remove_all(m_Root);
		}

		bool Dump(const char* szLine = "/dumpdoc")
		{
			return m_pManager->GetCommandHandlers()->ConsoleCommand(szLine, nullptr, true);
		}

		// Loads one of the written files; its root element.
		TiXmlElement* Load(TiXmlDocument& document, const char* szFile)
		{
			fs::path path = m_Root / "program" / "Documentation" / szFile;
			if (!document.LoadFile(path.c_str()))
			{
				ADD_FAILURE() << szFile << ": " << document.ErrorDesc();
				return nullptr;
			}
			return document.RootElement();
		}

		std::string Logged() const { return std::string((const char*)m_pLog->GetData(), m_pLog->GetLength()); }

		// The child element with this Name attribute.
		static TiXmlElement* Named(TiXmlElement* pParent, const char* szElement, const std::string& strName)
		{
			for (TiXmlElement* p = pParent ? pParent->FirstChildElement(szElement) : nullptr; p;
				p = p->NextSiblingElement(szElement))
			{
				const char* szName = p->Attribute("Name");
				if (szName && strName == szName)
					return p;
			}
			return nullptr;
		}

		static std::string Attr(TiXmlElement* p, const char* szName)
		{
			const char* sz = p ? p->Attribute(szName) : nullptr;
			return sz ? sz : "<none>";
		}

		fs::path m_Root;
		Context* m_pContext = nullptr;
		Strong<CUnlimitedStream> m_pLog;
		CResourceMgr* m_pManager = nullptr;
	};
}

// Constants keep their sign, events their optional argument count, and odd
// names and descriptions come back exactly (no markup injected, no broken
// comments).
TEST_F(DocDump, DefinesEventsAndCommands)
{
	CDefineHandlers* pDefines = m_pManager->GetDefineHandlers();
	pDefines->Define("ALL_ONES_UNSIGNED", 0xFFFFFFFFu);
	pDefines->Define("ALL_ONES_SIGNED", -1);
	pDefines->Define(ODD_NAME, 5);
	EventHandlers::CEventHandlers* pEvents = m_pManager->GetEventHandlers();
	pEvents->CreateEventType("OnScriptEvent", nullptr, -1, true);
	pEvents->CreateEventType("OnCounted", "Two -- dashes -->< <!-- end-", 2, false);
	pEvents->CreateEventType(ODD_NAME, "x", 0, false);
	m_pManager->GetCommandHandlers()->AddCommandHandler(new CNamedCommand(), ODD_NAME);

	ASSERT_TRUE(Dump());
	EXPECT_NE(std::string::npos, Logged().find("Documentation dumped\r\n")) << Logged();

	TiXmlDocument defines;
	TiXmlElement* pDefinesRoot = Load(defines, "Defines.xml");
	ASSERT_NE(nullptr, pDefinesRoot);
	EXPECT_STREQ("Defines", pDefinesRoot->Value());
	EXPECT_EQ("4294967295", Attr(Named(pDefinesRoot, "Define", "ALL_ONES_UNSIGNED"), "Value"));
	EXPECT_EQ("-1", Attr(Named(pDefinesRoot, "Define", "ALL_ONES_SIGNED"), "Value"));
	EXPECT_EQ("5", Attr(Named(pDefinesRoot, "Define", ODD_NAME_READ), "Value"));
	// Registration order: the last three are ours, in order.
	std::vector<std::string> names;
	for (TiXmlElement* p = pDefinesRoot->FirstChildElement("Define"); p; p = p->NextSiblingElement("Define"))
		names.push_back(Attr(p, "Name"));
	ASSERT_GE(names.size(), 3u);
	EXPECT_EQ("ALL_ONES_UNSIGNED", names[names.size() - 3]);
	EXPECT_EQ(ODD_NAME_READ, names.back());

	TiXmlDocument events;
	TiXmlElement* pEventsRoot = Load(events, "EventTypes.xml");
	ASSERT_NE(nullptr, pEventsRoot);
	TiXmlElement* pScriptEvent = Named(pEventsRoot, "EventType", "OnScriptEvent");
	ASSERT_NE(nullptr, pScriptEvent);
	EXPECT_EQ("<none>", Attr(pScriptEvent, "Arguments"));
	EXPECT_EQ("true", Attr(pScriptEvent, "CanPreventDefault"));
	EXPECT_EQ(std::to_string(pEvents->FindEventType("OnScriptEvent")->GetHash()), Attr(pScriptEvent, "Hash"));
	TiXmlElement* pCounted = Named(pEventsRoot, "EventType", "OnCounted");
	ASSERT_NE(nullptr, pCounted);
	EXPECT_EQ("2", Attr(pCounted, "Arguments"));
	EXPECT_EQ("false", Attr(pCounted, "CanPreventDefault"));
	// Each type follows its description comment; an absent one is empty.
	ASSERT_NE(nullptr, pScriptEvent->PreviousSibling());
	ASSERT_NE(nullptr, pScriptEvent->PreviousSibling()->ToComment());
	EXPECT_STREQ("", pScriptEvent->PreviousSibling()->Value());
	ASSERT_NE(nullptr, pCounted->PreviousSibling()->ToComment());
	std::string description = pCounted->PreviousSibling()->Value();
	EXPECT_EQ(std::string::npos, description.find("--"));
	EXPECT_NE(std::string::npos, description.find("Two"));
	EXPECT_NE(nullptr, Named(pEventsRoot, "EventType", ODD_NAME_READ));

	TiXmlDocument commands;
	TiXmlElement* pCommandsRoot = Load(commands, "Commands.xml");
	ASSERT_NE(nullptr, pCommandsRoot);
	TiXmlElement* pDumpdoc = Named(pCommandsRoot, "Command", "dumpdoc");
	ASSERT_NE(nullptr, pDumpdoc);
	EXPECT_EQ(std::to_string(m_pManager->GetCommandHandlers()->FindCommandHandler("dumpdoc")->GetHash()),
		Attr(pDumpdoc, "Hash"));
	EXPECT_NE(nullptr, Named(pCommandsRoot, "Command", ODD_NAME_READ));

	// The declaration is version 1.0 alone.
	ASSERT_NE(nullptr, defines.FirstChild()->ToDeclaration());
	EXPECT_STREQ("1.0", defines.FirstChild()->ToDeclaration()->Version());
	EXPECT_STREQ("", defines.FirstChild()->ToDeclaration()->Encoding());
	EXPECT_STREQ("", defines.FirstChild()->ToDeclaration()->Standalone());
}

// Namespaces nest, classes sit in their base class's element wherever it was
// written, and members carry their masks, types and flags.
TEST_F(DocDump, NamespacesAndClasses)
{
	CScripting* pScripting = m_pManager->GetScripting();
	ReflectedNamespace* pOuter = pScripting->m_Global.AddNamespace("outer");
	ReflectedNamespace* pInner = pOuter->AddNamespace("inner");
	ReflectedClass* pBase = pOuter->NewClass("BaseThing", nullptr);
	pBase->RegisterFunction("act", "tsi|b", NativeNothing, nullptr, true);
	pBase->AddProperty(nullptr, "size", ARGUMENT_FLOAT, NativeNothing, NativeNothing);
	pBase->RegisterConstructor("s", NativeNothing, nullptr);
	ReflectedClass* pDerived = pInner->NewClass("DerivedThing", pBase);
	pDerived->RegisterFunction("more", "t*", NativeNothing, nullptr);
	// Its base comes later: it stays in its own namespace.
	ReflectedClass* pLateBase = pInner->NewClass("Late", nullptr);
	pOuter->NewClass("EarlyChild", pLateBase);
	pInner->RegisterFunction(nullptr, nullptr, NativeNothing, nullptr);
	pInner->AddProperty(nullptr, "list", ARGUMENT_ARRAY, NativeNothing, nullptr);
	pInner->AddProperty(nullptr, "whole", ARGUMENT_LONGINTEGER, NativeNothing, nullptr);

	ASSERT_TRUE(Dump());
	TiXmlDocument documentation;
	TiXmlElement* pRoot = Load(documentation, "Documentation.xml");
	ASSERT_NE(nullptr, pRoot);
	EXPECT_STREQ("Documentation", pRoot->Value());
	ASSERT_NE(nullptr, pRoot->FirstChild()->ToComment());
	EXPECT_EQ(std::string("\n        Mask Values\n\n        b - bool\n        i - int32\n        f - float\n"
		"        s - string\n        c - function/callback\n        x - class/instance\n        z - vector2D\n"
		"        v - vector3D\n        t - thiscall\n        | - optional arguments\n        * - infinite arguments\n"
		"        . - any type\n    "), pRoot->FirstChild()->Value());

	TiXmlElement* pGlobal = Named(pRoot, "Namespace", "global");
	ASSERT_NE(nullptr, pGlobal);
	// The resource manager's own API is there too.
	EXPECT_NE(nullptr, Named(pGlobal, "Function", "addEventHandler"));
	TiXmlElement* pOuterElement = Named(pGlobal, "Namespace", "outer");
	TiXmlElement* pInnerElement = Named(pOuterElement, "Namespace", "inner");
	ASSERT_NE(nullptr, pInnerElement);

	TiXmlElement* pBaseElement = Named(pOuterElement, "Class", "BaseThing");
	ASSERT_NE(nullptr, pBaseElement);
	TiXmlElement* pAct = Named(pBaseElement, "Function", "act");
	EXPECT_EQ("tsi|b", Attr(pAct, "Mask"));
	EXPECT_EQ("2", Attr(pAct, "RequiredArguments"));
	EXPECT_EQ("true", Attr(pAct, "Obsolete"));
	TiXmlElement* pSize = Named(pBaseElement, "Property", "size");
	EXPECT_EQ("false", Attr(pSize, "ReadOnly"));
	EXPECT_EQ("number", Attr(pSize, "Type"));
	EXPECT_EQ("false", Attr(pSize, "Obsolete"));
	// Constructors are not written.
	EXPECT_EQ(nullptr, Named(pBaseElement, "Function", "BaseThing"));

	// The derived class of another namespace is inside its base's element.
	TiXmlElement* pDerivedElement = Named(pBaseElement, "Class", "DerivedThing");
	ASSERT_NE(nullptr, pDerivedElement);
	EXPECT_EQ(nullptr, Named(pInnerElement, "Class", "DerivedThing"));
	EXPECT_EQ("0", Attr(Named(pDerivedElement, "Function", "more"), "RequiredArguments"));
	EXPECT_NE(nullptr, Named(pOuterElement, "Class", "EarlyChild"));
	EXPECT_NE(nullptr, Named(pInnerElement, "Class", "Late"));

	// A nameless function with no mask; a property without a type word.
	TiXmlElement* pNameless = Named(pInnerElement, "Function", "");
	ASSERT_NE(nullptr, pNameless);
	EXPECT_EQ("", Attr(pNameless, "Mask"));
	EXPECT_EQ("0", Attr(pNameless, "RequiredArguments"));
	TiXmlElement* pList = Named(pInnerElement, "Property", "list");
	EXPECT_EQ("true", Attr(pList, "ReadOnly"));
	EXPECT_EQ("<none>", Attr(pList, "Type"));
	EXPECT_EQ("int64", Attr(Named(pInnerElement, "Property", "whole"), "Type"));

	// A second dump starts from a fresh class map and gives the same file.
	ASSERT_TRUE(Dump());
	TiXmlDocument again;
	ASSERT_NE(nullptr, Load(again, "Documentation.xml"));
	TiXmlPrinter first, second;
	documentation.Accept(&first);
	again.Accept(&second);
	EXPECT_EQ(std::string(first.CStr()), std::string(second.CStr()));
}

// The parameters never choose where the files go, and an existing folder is
// reused.
TEST_F(DocDump, WritesOnlyIntoTheDocumentationFolder)
{
	fs::create_directories(m_Root / "program" / "Documentation");
	ASSERT_TRUE(Dump("/dumpdoc ../elsewhere"));
	ASSERT_TRUE(Dump("/dumpdoc /tmp"));
	for (const char* szFile : { "Defines.xml", "EventTypes.xml", "Commands.xml", "Documentation.xml" })
		EXPECT_TRUE(fs::exists(m_Root / "program" / "Documentation" / szFile)) << szFile;
	EXPECT_FALSE(fs::exists(m_Root / "elsewhere"));
	size_t entries = 0;
	for (const auto& entry : fs::recursive_directory_iterator(m_Root))
	{
		(void)entry;
		entries++;
	}
	EXPECT_EQ(6u, entries);   // program, Documentation and the four files

	// The folder-level writer reports a folder it cannot write to.
	CDumpDocumentationCommandHandler writer(m_pManager);
	EXPECT_FALSE(writer.WriteFiles((m_Root / "missing" / "folder").string()));
}

// The dump is a console command: a client's command line writes nothing.
TEST_F(DocDump, OnlyTheConsoleMayDump)
{
	m_pManager->GetCommandHandlers()->ConsoleCommand("/dumpdoc", nullptr, false);
	EXPECT_FALSE(fs::exists(m_Root / "program" / "Documentation"));
	EXPECT_EQ(std::string::npos, Logged().find("Documentation dumped")) << Logged();
	ASSERT_TRUE(Dump());
	EXPECT_TRUE(fs::exists(m_Root / "program" / "Documentation" / "Defines.xml"));
}
