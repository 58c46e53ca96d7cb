// Resources: the scan of /resources, meta.xml, start and stop with
// dependencies, and the resource console commands. The scripts run in a tiny
// line-based test language defined here, one command per line.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include "Engine/TavrinContext.h"
#include "Engine/TavrinFileSystem.h"
#include "Engine/TavrinHash.h"
#include "Engine/TavrinHBF.h"
#include "Scripting/Commands.h"
#include "Scripting/Events.h"
#include "Scripting/Resource.h"
#include "Scripting/ResourceMgr.h"
#include "Multiplayer/NetObjectMgr.h"
#include "EngineWorldTest.h"
#include "TarFiles.h"
#include "TestSupport.h"

using namespace Tavrin3D;
namespace fs = std::filesystem;

namespace
{
	// What the test scripts did, shared by every environment of a test.
	struct tScriptWorld
	{
		// Filled by the "ran" line of CTestEnvironment::DoFile with the resource's name and, in
		// the map test, by CRecordingMapLoader with "map:<resource>:<map>" entries. Tests clear it
		// between phases so one start's order can be compared whole.
		std::vector<std::string> m_Ran;        // resource names, in the order their scripts ran
		// Filled only by CTestEventHandler; a stop entry carries the restarting argument, e.g.
		// "stop:res:true" for a restart.
		std::vector<std::string> m_Events;     // "start:<name>" / "stop:<name>:<restarting>"
		// Raised in CTestEnvironment's constructor and lowered in its destructor, so it counts
		// environments a manager still holds; TearDown expects zero once the manager is deleted.
		int m_iLiveEnvironments = 0;
		// Set by a "quitcommand" command after the resource stopped itself from inside its own
		// code.
		bool m_bEnvironmentAliveAfterSelfStop = false;
	};

	// Declared ahead because CTestCommand keeps a pointer to it, and its Execute, defined after
	// the class, reads the environment's shared world.
	class CTestEnvironment;

	// A command registered by a test script; "quit" stops its own resource from
	// inside the script, the way a script calling a stop function would.
	class CTestCommand : public CCommandHandler
	{
	public:
		// bStopsSelf is true only for a "quitcommand" line; a plain "command" registers a handler
		// that does nothing when run.
		CTestCommand(CTestEnvironment* pEnvironment, bool bStopsSelf) : m_pEnvironment(pEnvironment), m_bStopsSelf(bStopsSelf) {}
		// Defined after CTestEnvironment, whose members it needs.
		void Execute(const TChar*, const TChar*, CBaseObject*) override;

	private:
		// The environment whose script registered the command; Execute reaches the resource and
		// the shared world through it.
		CTestEnvironment* m_pEnvironment;
		bool m_bStopsSelf;
	};

	// Records resource events; "prevent" handlers cancel the event for their own resource.
	class CTestEventHandler : public EventHandlers::CEventHandler
	{
	public:
		// pOwner is the resource whose script registered the handler, so "prevent" cancels that
		// resource's events and no other's.
		CTestEventHandler(tScriptWorld* pWorld, CResource* pOwner, bool bPrevent) : m_pWorld(pWorld), m_pOwner(pOwner), m_bPrevent(bPrevent) {}
		void Execute(EventHandlers::CEvent* pEvent, const TChar*, const CArgumentArray& arguments) override
		{
			// Only OnResourceStart records as "start"; every other event type this handler is
			// added to records as "stop".
			std::string strType = pEvent->GetEventType()->GetName() == "OnResourceStart" ? "start" : "stop";
			// Argument 0 is taken as the event's source; when it is not an object, or not a
			// CResource, the entry names "?".
			CArgument* pSource = arguments.Get(0);
			CArgumentObject* pObject = pSource && pSource->IsObject() ? static_cast<CArgumentObject*>(pSource) : nullptr;
			CResource* pResource = pObject ? dynamic_cast<CResource*>(pObject->GetObject()) : nullptr;
			std::string strEntry = strType + ":" + (pResource ? pResource->GetName() : "?");
			if (strType == "stop")
			{
				// A missing or non-boolean second argument counts as restarting false.
				bool bRestarting = arguments.Get(1) && arguments.Get(1)->IsBoolean() && arguments.Get(1)->ToBoolean();
				strEntry += bRestarting ? ":true" : ":false";
			}
			m_pWorld->m_Events.push_back(strEntry);
			// Cancels only when the event concerns the owner and is cancellable; e.g. "prevent
			// OnResourceStart" in resource prevented cancels prevented's start and lets every
			// other resource start.
			if (m_bPrevent && pResource == m_pOwner && pEvent->IsCancellable())
				static_cast<EventHandlers::CCancellableEvent*>(pEvent)->PreventDefault();
		}

	private:
		tScriptWorld* m_pWorld;
		CResource* m_pOwner;
		bool m_bPrevent;
	};

	// Runs the line-based test language: each line is a command word and one argument, and words
	// it does not know are skipped.
	class CTestEnvironment : public CScriptEnvironment
	{
	public:
		// Every environment of a test shares one world, so the live count covers all managers a
		// test makes.
		CTestEnvironment(CResourceMgr* pManager, tScriptWorld* pWorld) : m_pManager(pManager), m_pWorld(pWorld)
		{
			m_pWorld->m_iLiveEnvironments++;
		}
		~CTestEnvironment() { m_pWorld->m_iLiveEnvironments--; }

		// Deleting itself runs the destructor, which is how a stop's release of the environment
		// shows in m_iLiveEnvironments.
		void Destroy() override { delete this; }

		// Reads the whole stream, then runs it line by line; a short read or a "fail" line returns
		// false at once, so later lines never run while what earlier lines registered stays until
		// the failed start is undone.
		bool DoFile(Stream* pStream, const TChar* szFileName) override
		{
			std::string strText(pStream->GetLength(), '\0');
			if (pStream->Read(&strText[0], strText.size()) != strText.size())
				return false;
			std::istringstream lines(strText);
			std::string strLine;
			while (std::getline(lines, strLine))
			{
				std::istringstream words(strLine);
				std::string strWord, strArgument;
				// Only the first two words count; a line with one word leaves the argument empty,
				// e.g. "ran".
				words >> strWord >> strArgument;
				if (strWord == "fail")
					return false;
				if (strWord == "ran")
					m_pWorld->m_Ran.push_back(m_pResource->GetName());
				else if (strWord == "command" || strWord == "quitcommand")
				{
					// "quitcommand" makes a handler that stops its own resource when run.
					CTestCommand* pCommand = new CTestCommand(this, strWord == "quitcommand");
					// Tying the handler to the resource is what lets a stop or a failed start take
					// it back, as the tests check with FindCommandHandler.
					pCommand->SetResource(m_pResource);
					// Not console-only, since the tests run these commands through Trigger.
					pCommand->SetConsoleOnly(false);
					m_pManager->GetCommandHandlers()->AddCommandHandler(pCommand, strArgument.c_str());
				}
				else if (strWord == "watch" || strWord == "prevent")
				{
					// An event name the manager does not know fails the script like "fail".
					EventHandlers::CEventType* pType = m_pManager->GetEventHandlers()->FindEventType(strArgument.c_str());
					if (!pType)
						return false;
					// Added with the resource as owner, so a stop takes it back: OnResourceStop's
					// handler count returns to zero after "/stop res".
					pType->AddHandler(new CTestEventHandler(m_pWorld, m_pResource, strWord == "prevent"), m_pResource);
				}
			}
			// Reaching the end of the text is a successful run, even when no line did anything.
			return true;
		}

		// Public so CTestCommand::Execute can reach the shared world.
		CResourceMgr* m_pManager;
		tScriptWorld* m_pWorld;
	};

	void CTestCommand::Execute(const TChar*, const TChar*, CBaseObject*)
	{
		// A plain "command" handler does nothing when triggered.
		if (!m_bStopsSelf)
			return;
		// The host marks the resource's code as running around every call into it.
		CResource* pResource = m_pEnvironment->GetResource();
		// While this scope lives the resource counts as running its own code, so the Stop below is
		// only queued: the resource stays started and HasQueuedStops is true until the manager's
		// Process runs.
		CResource::CScriptScope scope(pResource);
		tScriptWorld* pWorld = m_pEnvironment->m_pWorld;
		// Taken before Stop so the check after it can tell that no environment was destroyed while
		// its code was still on the stack.
		int iLive = pWorld->m_iLiveEnvironments;
		// Its result is ignored; the test looks at IsStarted, the queue and Process instead.
		pResource->Stop(false);
		// Still here, and its environments too.
		pWorld->m_bEnvironmentAliveAfterSelfStop = pWorld->m_iLiveEnvironments == iLive && m_pEnvironment->GetResource() == pResource;
	}

	// A refusing VM makes no environment, as a VM out of memory.
	class CTestVM : public CScriptingVM
	{
	public:
		// bRefuses defaults to false, so a VM makes environments unless a test asks otherwise.
		CTestVM(CResourceMgr* pManager, tScriptWorld* pWorld, bool bRefuses = false)
			: m_pManager(pManager), m_pWorld(pWorld), m_bRefuses(bRefuses) {}
		// The test VMs have no classes to define and no garbage to collect.
		bool DefineClasses() override { return true; }
		void CollectGarbage() override {}
		CScriptEnvironment* CreateEnvironment(const TChar*) override
		{
			// A null environment makes the start log "No <VM> environment for resource <name>" and
			// fail, as a VM out of memory would.
			return m_bRefuses ? nullptr : new CTestEnvironment(m_pManager, m_pWorld);
		}

	private:
		CResourceMgr* m_pManager;
		tScriptWorld* m_pWorld;
		bool m_bRefuses;
	};

	// VMs are added under the CRC32 of their name, so VMId("SpiderMonkey") gives the key the
	// manager looks a JavaScript script's VM up by.
	uint32 VMId(const char* szName) { return CRC32Hash::GetHash(szName, strlen(szName), false); }

	class ResourceTest : public TestWorld::CEngineWorldTest
	{
	protected:
		void SetUp() override
		{
			TestWorld::CEngineWorldTest::SetUp();
			// A failed base setup leaves no context to mount into or build a manager on.
			if (HasFatalFailure())
				return;
			// The test folder serves engine-root files (a stand-in server.xml and the like).
			m_pContext->GetFileSystem()->Mount(new CMountedPath(m_Root.c_str()));

			// Every test starts with a Lua and a SpiderMonkey test VM unless it calls UseManager
			// again.
			UseManager(new CResourceMgr(m_pContext));
		}

		// Replaces the manager, with a test VM under each language name.
		void UseManager(CResourceMgr* pManager, std::initializer_list<const char*> vms = { "Lua", "SpiderMonkey" })
		{
			// The old manager is deleted first; its environments count in the same shared world,
			// so the live count is right for the new manager.
			delete m_pManager;
			m_pManager = pManager;
			// Server side: server scripts run at start and client scripts never do, as the
			// environment test counts.
			m_pManager->SetServerSide(true);
			// Only the names listed get a VM; a language not listed, such as Squirrel by default,
			// has none, and resources that need it fail to start.
			for (const char* szVM : vms)
				m_pManager->GetScripting()->AddVM(VMId(szVM), new CTestVM(m_pManager, &m_World));
		}

		void TearDown() override
		{
			// The manager goes first so the environments it still holds are destroyed before the
			// live count is checked.
			delete m_pManager;
			m_pManager = nullptr;
			// Nonzero here means some path left an environment alive after every resource was
			// taken back.
			EXPECT_EQ(0, m_World.m_iLiveEnvironments);
			TestWorld::CEngineWorldTest::TearDown();
		}

		// A folder resource with one server Lua script and the extra meta.xml children.
		void AddResource(const std::string& strPath, const std::string& strScript, const std::string& strExtraMeta = "")
		{
			// The extra children come before the script element, e.g. AddResource("app", "ran",
			// "<dependency src=\"LIB\"/>") writes meta.xml with the dependency and main.lua
			// containing "ran".
			WriteResourceFile(strPath + "/meta.xml", "<meta>" + strExtraMeta + "<script src=\"main.lua\" type=\"server\" language=\"lua\"/></meta>");
			WriteResourceFile(strPath + "/main.lua", strScript);
		}

		bool LoggedLine(const std::string& strLine) const
		{
			// Each logged line ends with "\r\n", so this matches only a line that ends with
			// strLine, not text in the middle of a longer line.
			return Logged().find(strLine + "\r\n") != std::string::npos;
		}

		// A folder resource whose scripts (each "ran") are given as {language, type}.
		void AddScripts(const std::string& strName, const std::vector<std::pair<std::string, std::string>>& scripts)
		{
			// Script files are named by position, so {{"lua","server"},{"javascript","client"}}
			// gives s0.txt as a server Lua script and s1.txt as a client JavaScript one, each
			// containing "ran".
			std::string strMeta = "<meta>";
			for (size_t i = 0; i < scripts.size(); i++)
			{
				std::string strFile = "s" + std::to_string(i) + ".txt";
				strMeta += "<script src=\"" + strFile + "\" type=\"" + scripts[i].second + "\" language=\"" + scripts[i].first + "\"/>";
				WriteResourceFile(strName + "/" + strFile, "ran");
			}
			WriteResourceFile(strName + "/meta.xml", strMeta + "</meta>");
		}

		CResource* Find(const char* szName) { return m_pManager->FindResourceByName(szName); }
		// Its result says the command was handled, not that it succeeded: "/start app" on a
		// started resource still returns true and logs a failure.
		bool Console(const char* szLine) { return m_pManager->GetCommandHandlers()->ConsoleCommand(szLine, nullptr, true); }

		CResourceMgr* m_pManager = nullptr;
		// Shared with every CTestEnvironment and CTestEventHandler the test's managers make; it
		// outlives each manager.
		tScriptWorld m_World;
	};
}

TEST_F(ResourceTest, DependenciesStartFirstAndNamesIgnoreCase)
{
	// The element name "Dependency" and the src "LIB" both differ in case from what they match.
	AddResource("app", "ran", "<Dependency src=\"LIB\"/>");
	// Bracketed folders only group resources; the resource inside is named lib.
	AddResource("[group]/[inner]/lib", "ran", "<dependency src=\"base\"/>");
	AddResource("Base", "ran");
	// A dot folder and a loose file are skipped by the scan, so three resources remain.
	WriteResourceFile(".hidden/meta.xml", "<meta/>");
	WriteResourceFile("notes.txt", "not a resource");
	ASSERT_TRUE(m_pManager->RefreshResources(false));

	// app, lib and Base; the "[group]" folder is not one of them.
	EXPECT_EQ(3u, m_pManager->GetResourceCount());
	EXPECT_EQ(nullptr, Find("group"));
	EXPECT_EQ(nullptr, Find(".hidden"));
	ASSERT_NE(nullptr, Find("BASE"));
	// The lookup ignores case, but the name keeps the folder's case.
	EXPECT_EQ("Base", Find("base")->GetName());

	EXPECT_TRUE(Console("/START App"));
	// Dependencies start depth first: Base before lib before app.
	EXPECT_EQ((std::vector<std::string>{ "Base", "lib", "app" }), m_World.m_Ran);
	EXPECT_TRUE(Find("app")->IsStarted() && Find("lib")->IsStarted() && Find("base")->IsStarted());
	EXPECT_TRUE(LoggedLine("START: Resource app started."));
	EXPECT_TRUE(LoggedLine("Started resource app"));

	// Already running.
	EXPECT_TRUE(Console("/start app"));
	// A second start of a running resource fails, while the console still reports the command
	// handled.
	EXPECT_TRUE(LoggedLine("Failed to start resource app"));
}

TEST_F(ResourceTest, DependencyCycleStartsBothWithoutLooping)
{
	AddResource("x", "ran", "<dependency src=\"y\"/>");
	AddResource("y", "ran", "<dependency src=\"x\"/>");
	AddResource("self", "ran", "<dependency src=\"self\"/>");
	ASSERT_TRUE(m_pManager->RefreshResources(false));

	// x starts y first; y's dependency x is already starting, so it is not started again and
	// nothing loops.
	EXPECT_TRUE(Find("x")->Start());
	EXPECT_TRUE(Find("y")->IsStarted());
	// y ran before x, because a dependency's scripts run before those of the resource that needs
	// it.
	EXPECT_EQ((std::vector<std::string>{ "y", "x" }), m_World.m_Ran);
	// A resource naming itself as a dependency still starts.
	EXPECT_TRUE(Find("self")->Start());
}

// Descriptions that fail to read take the resource out of the table, with
// the reason logged; the good neighbour stays.
TEST_F(ResourceTest, BadDescriptionsAreRefused)
{
	struct tCase
	{
		const char* m_szName;
		const char* m_szMeta;
		const char* m_szMessage;
	};
	// Each case has one fault in meta.xml; every case folder gets an a.lua, so only the
	// description is at fault.
	const tCase cases[] = {
		{ "missingdep", "<meta><dependency src=\"nosuch\"/></meta>", "Unable to find dependency nosuch for resource missingdep!" },
		{ "nodepsrc", "<meta><dependency/></meta>", "Unable to find dependency  for resource nodepsrc!" },
		{ "badtype", "<meta><script src=\"a.lua\" type=\"both\" language=\"lua\"/></meta>", "invalid type in resource badtype!" },
		{ "nolanguage", "<meta><script src=\"a.lua\" type=\"server\"/></meta>", "language attribute missing on script element in resource nolanguage!" },
		{ "nomaptype", "<meta><map src=\"a.lua\"/></meta>", "type attribute missing on map element in resource nomaptype!" },
		{ "nomapsrc", "<meta><map type=\"server\"/></meta>", "src attribute missing on map element in resource nomapsrc!" },
		{ "badmaptype", "<meta><map src=\"a.lua\" type=\"both\"/></meta>", "invalid type in resource badmaptype!" },
		{ "missingmap", "<meta><map src=\"gone.map\" type=\"client\"/></meta>", "unable to load map gone.map in resource missingmap!" },
		{ "noscriptsrc", "<meta><script/></meta>", "src attribute missing on script element in resource noscriptsrc!" },
		{ "noscripttype", "<meta><script src=\"a.lua\" language=\"lua\"/></meta>", "type attribute missing on script element in resource noscripttype!" },
		// The language is asked for before the type is judged.
		{ "languagefirst", "<meta><script src=\"a.lua\" type=\"both\"/></meta>", "language attribute missing on script element in resource languagefirst!" },
		{ "missingfile", "<meta><script src=\"gone.lua\" type=\"server\" language=\"lua\"/></meta>", "unable to load script gone.lua in resource missingfile!" },
		{ "enginefile", "<meta><file src=\"/server.xml\" type=\"client\"/></meta>", "invalid path /server.xml in resource enginefile (paths stay inside the resource)!" },
		{ "climbing", "<meta><script src=\"../good/a.lua\" type=\"server\" language=\"lua\"/></meta>", "invalid path ../good/a.lua in resource climbing (paths stay inside the resource)!" },
		{ "backslash", "<meta><map src=\"sub\\a.lua\" type=\"server\"/></meta>", "invalid path sub\\a.lua in resource backslash (paths stay inside the resource)!" },
		{ "nometa", nullptr, "unable to load meta.xml in resource nometa!" },
	};
	AddResource("good", "ran");
	for (const tCase& c : cases)
	{
		// A null meta means the folder has no meta.xml at all, the "nometa" case.
		if (c.m_szMeta)
			WriteResourceFile(std::string(c.m_szName) + "/meta.xml", c.m_szMeta);
		else
			fs::create_directories(m_Root / "resources" / c.m_szName);
		WriteResourceFile(std::string(c.m_szName) + "/a.lua", "ran");
	}
	// The scan itself succeeds; the bad resources are left out one by one.
	ASSERT_TRUE(m_pManager->RefreshResources(false));
	for (const tCase& c : cases)
	{
		SCOPED_TRACE(c.m_szName);
		EXPECT_EQ(nullptr, Find(c.m_szName));
		EXPECT_TRUE(LoggedLine(c.m_szMessage));
		EXPECT_TRUE(LoggedLine(std::string("Failed to load resource ") + c.m_szName + "!"));
	}
	ASSERT_NE(nullptr, Find("good"));
	// Only good is left in the table after the sixteen refusals.
	EXPECT_TRUE(LoggedLine("1 resources in the resource cache"));
	EXPECT_TRUE(Find("good")->Start());
}

TEST_F(ResourceTest, FailingStartRemovesWhatItRegisteredAndOthersRun)
{
	// broken registers a command and a handler before its "fail" line, so the failed start has
	// both to take back.
	AddResource("broken", "command brokencmd\nwatch OnResourceStart\nfail");
	AddResource("other", "command othercmd\nran");
	WriteResourceFile("oddlang/meta.xml", "<meta><script src=\"a.py\" type=\"server\" language=\"python\"/></meta>");
	WriteResourceFile("oddlang/a.py", "ran");
	AddResource("prevented", "prevent OnResourceStart\nwatch OnResourceStop\ncommand preventedcmd");
	AddResource("needsbroken", "ran", "<dependency src=\"broken\"/>");
	ASSERT_TRUE(m_pManager->RefreshResources(false));

	CCommandHandlers* pCommands = m_pManager->GetCommandHandlers();
	EXPECT_FALSE(Find("broken")->Start());
	EXPECT_TRUE(LoggedLine("START: Resource broken failed to load!"));
	EXPECT_EQ(nullptr, pCommands->FindCommandHandler("brokencmd"));
	EXPECT_FALSE(Find("broken")->IsStarted());
	EXPECT_EQ(0, m_World.m_iLiveEnvironments);
	// broken's handler was taken back; prevented has not started yet, so nothing else is
	// registered.
	EXPECT_EQ(0u, m_pManager->GetEventHandlers()->FindEventType("OnResourceStart")->GetHandlerCount());

	// No VM is named python, so oddlang cannot start.
	EXPECT_FALSE(Find("oddlang")->Start());
	// needsbroken's dependency fails to start, so it fails with the dependant line.
	EXPECT_FALSE(Find("needsbroken")->Start());
	EXPECT_TRUE(LoggedLine("START: Failed to start dependant resources for needsbroken!"));

	// Cancelled by its own start handler: the stop still runs, with restarting false.
	EXPECT_FALSE(Find("prevented")->Start());
	// prevented's own start handler cancelled the start and its stop watcher saw the undo;
	// broken's start watcher is gone, so it records nothing.
	EXPECT_EQ((std::vector<std::string>{ "start:prevented", "stop:prevented:false" }), m_World.m_Events);
	EXPECT_EQ(nullptr, pCommands->FindCommandHandler("preventedcmd"));

	EXPECT_TRUE(Find("other")->Start());
	EXPECT_NE(nullptr, pCommands->FindCommandHandler("othercmd"));
	// One environment: its scripts are all Lua.
	EXPECT_EQ(1, m_World.m_iLiveEnvironments);
	// A failed resource can be started again once it is mended.
	WriteResourceFile("broken/main.lua", "ran");
	// The rescan reads the mended file, and the earlier failure leaves nothing behind that blocks
	// a new start.
	ASSERT_TRUE(m_pManager->RefreshResources(false));
	EXPECT_TRUE(Find("broken")->Start());
}

TEST_F(ResourceTest, StopAndRestartTakeBackRegistrations)
{
	AddResource("res", "command rescmd\nwatch OnResourceStop\nran");
	ASSERT_TRUE(m_pManager->RefreshResources(false));
	CCommandHandlers* pCommands = m_pManager->GetCommandHandlers();
	EventHandlers::CEventType* pStopType = m_pManager->GetEventHandlers()->FindEventType("OnResourceStop");

	EXPECT_TRUE(Console("/start res"));
	EXPECT_NE(nullptr, pCommands->FindCommandHandler("rescmd"));
	EXPECT_EQ(1u, pStopType->GetHandlerCount());

	// A restart is a stop with restarting true, then a start that registers again, so there is one
	// command and one stop handler, not two.
	EXPECT_TRUE(Console("/restart res"));
	EXPECT_TRUE(LoggedLine("Restarted resource res"));
	EXPECT_EQ((std::vector<std::string>{ "stop:res:true" }), m_World.m_Events);
	EXPECT_EQ((std::vector<std::string>{ "res", "res" }), m_World.m_Ran);
	EXPECT_NE(nullptr, pCommands->FindCommandHandler("rescmd"));
	EXPECT_EQ(1u, pStopType->GetHandlerCount());

	EXPECT_TRUE(Console("/stop res"));
	EXPECT_TRUE(LoggedLine("STOP: Resource res stopped."));
	EXPECT_TRUE(LoggedLine("Stopped resource res"));
	EXPECT_EQ(nullptr, pCommands->FindCommandHandler("rescmd"));
	// Both registrations went with the stop.
	EXPECT_EQ(0u, pStopType->GetHandlerCount());
	EXPECT_EQ(0, m_World.m_iLiveEnvironments);

	// Stopping a stopped resource fails and logs it; the console still takes the line.
	EXPECT_TRUE(Console("/stop res"));
	EXPECT_TRUE(LoggedLine("Failed to stop resource res"));
	EXPECT_TRUE(Console("/restart res"));
	EXPECT_TRUE(LoggedLine("Failed to restart resource res"));
	// With no name the lookup is for the empty name, giving the double space in the line below.
	EXPECT_TRUE(Console("/start"));
	EXPECT_TRUE(LoggedLine("Unable to find the resource !"));

	EXPECT_TRUE(Console("/start res"));
	EXPECT_TRUE(Console("/stopall"));
	// Only res was running, so stopall stopped one.
	EXPECT_TRUE(LoggedLine("Stopped 1 resources"));
}

TEST_F(ResourceTest, RefreshFindsNewAndDropsRemovedResources)
{
	AddResource("first", "ran");
	ASSERT_TRUE(m_pManager->RefreshResources(false));
	ASSERT_TRUE(Find("first")->Start());

	// A resource inside a bracketed group folder is found by a later scan.
	AddResource("[more]/second", "ran");
	EXPECT_TRUE(Console("/refresh"));
	EXPECT_TRUE(LoggedLine("Found new resource second"));
	EXPECT_NE(nullptr, Find("second"));
	// A started resource stays started across the rescan.
	EXPECT_TRUE(Find("first")->IsStarted());

	fs::remove_all(m_Root / "resources" / "first");
	// The folder's removal drops the resource from the table and stops it first.
	EXPECT_TRUE(m_pManager->RefreshResources(true));
	EXPECT_TRUE(LoggedLine("Removing resource first"));
	EXPECT_TRUE(LoggedLine("STOP: Resource first stopped."));
	EXPECT_EQ(nullptr, Find("first"));
	EXPECT_EQ(0, m_World.m_iLiveEnvironments);
	// Only second is left.
	EXPECT_EQ(1u, m_pManager->GetResourceCount());
}

TEST_F(ResourceTest, DependencyDroppedByRescanIsForgotten)
{
	AddResource("lib", "ran");
	AddResource("app", "ran", "<dependency src=\"lib\"/>");
	ASSERT_TRUE(m_pManager->RefreshResources(false));
	ASSERT_EQ(1u, Find("app")->GetDependencies().size());
	// lib's description now fails: app cannot run without it and goes too,
	// holding nothing of it.
	Strong<CResource> pApp(Find("app"));
	// A script element without type or language makes lib's description fail.
	WriteResourceFile("lib/meta.xml", "<meta><script src=\"a.lua\"/></meta>");
	ASSERT_TRUE(m_pManager->RefreshResources(false));
	EXPECT_EQ(nullptr, Find("lib"));
	EXPECT_EQ(nullptr, Find("app"));
	EXPECT_TRUE(LoggedLine("Failed to load resource app!"));
	// The dropped object cannot start again, and no script ran through it.
	EXPECT_FALSE(pApp->Start());
	EXPECT_TRUE(m_World.m_Ran.empty());
}

// Twelve resources need one whose description stops loading, another needs
// one of those, and two need each other. Whatever the order of the table
// (built here one scan per resource, each joining its end), every resource
// that needs the broken one, directly or not, is refused, and the cycle starts.
TEST_F(ResourceTest, DependantsOfAFailedResourceAreRefusedWhateverTheTableOrder)
{
	std::vector<std::string> dependants;
	for (int i = 0; i < 12; i++)
		dependants.push_back("dep" + std::to_string(i));
	auto Join = [](std::initializer_list<std::vector<std::string>> parts)
	{
		std::vector<std::string> joined;
		for (const std::vector<std::string>& part : parts)
			joined.insert(joined.end(), part.begin(), part.end());
		return joined;
	};
	const std::vector<std::string> firstHalf(dependants.begin(), dependants.begin() + 6);
	const std::vector<std::string> secondHalf(dependants.begin() + 6, dependants.end());
	// Three table orders: broken first, broken near the end, and broken in the middle of the
	// dependants.
	const std::vector<std::vector<std::string>> orders = {
		Join({ { "broken" }, dependants, { "chained", "cyc1", "cyc2" } }),
		Join({ { "cyc2", "chained" }, dependants, { "cyc1", "broken" } }),
		Join({ { "chained" }, firstHalf, { "cyc1", "broken", "cyc2" }, secondHalf }),
	};
	for (size_t order = 0; order < orders.size(); order++)
	{
		SCOPED_TRACE("order " + std::to_string(order));
		// A fresh manager per order, so the table holds only what this order's scans add.
		UseManager(new CResourceMgr(m_pContext));
		fs::remove_all(m_Root / "resources");
		m_World.m_Ran.clear();
		for (const std::string& strName : orders[order])
		{
			// One scan per resource, so each joins the end of the table; the assertion below
			// checks the order came out as listed.
			AddResource(strName, "ran");
			ASSERT_TRUE(m_pManager->RefreshResources(false));
		}
		std::vector<std::string> table;
		for (const Strong<CResource>& pResource : m_pManager->GetResources())
			table.push_back(pResource->GetName());
		ASSERT_EQ(orders[order], table);

		// The descriptions change only after the table is built: the twelve need broken, chained
		// needs dep5, and cyc1 and cyc2 need each other.
		for (const std::string& strName : dependants)
			AddResource(strName, "ran", "<dependency src=\"broken\"/>");
		AddResource("chained", "ran", "<dependency src=\"dep5\"/>");
		AddResource("cyc1", "ran", "<dependency src=\"cyc2\"/>");
		AddResource("cyc2", "ran", "<dependency src=\"cyc1\"/>");
		// broken's script file is never written, so its description now fails to load.
		WriteResourceFile("broken/meta.xml", "<meta><script src=\"gone.lua\" type=\"server\" language=\"lua\"/></meta>");
		size_t before = Logged().size();
		ASSERT_TRUE(m_pManager->RefreshResources(false));
		const std::string log = Logged().substr(before);

		// broken, chained and the twelve dependants: fourteen names refused from one rescan.
		for (const std::string& strName : Join({ { "broken", "chained" }, dependants }))
		{
			SCOPED_TRACE(strName);
			EXPECT_EQ(nullptr, Find(strName.c_str()));
			EXPECT_TRUE(TestSupport::Contains(log, "Failed to load resource " + strName + "!\r\n")) << log;
		}
		for (const std::string& strName : dependants)
			EXPECT_TRUE(TestSupport::Contains(log, "Unable to find dependency broken for resource " + strName + "!\r\n")) << log;
		EXPECT_TRUE(TestSupport::Contains(log, "Unable to find dependency dep5 for resource chained!\r\n")) << log;
		// Only cyc1 and cyc2 remain.
		EXPECT_EQ(2u, m_pManager->GetResourceCount());
		ASSERT_TRUE(Find("cyc1")->Start());
		EXPECT_TRUE(Find("cyc2")->IsStarted());
		// cyc2 ran before cyc1, as the dependency x/y test shows.
		EXPECT_EQ((std::vector<std::string>{ "cyc2", "cyc1" }), m_World.m_Ran);
	}
}

// A resource gets an environment for each language of the scripts it runs and
// for no other: none without scripts, none for its client scripts.
TEST_F(ResourceTest, AResourceHasEnvironmentsOnlyForTheLanguagesOfItsScripts)
{
	// Squirrel gets a test VM here, so each of the three languages can make an environment.
	UseManager(new CResourceMgr(m_pContext), { "Lua", "SpiderMonkey", "Squirrel" });
	struct tCase
	{
		const char* m_szName;
		std::vector<std::pair<std::string, std::string>> m_Scripts;
		bool m_bLua, m_bJS, m_bSquirrel;
	};
	// Language names ignore case; "all" has two Lua scripts yet needs one Lua environment, and
	// "clientjs" needs none for its client script.
	const tCase cases[] = {
		{ "none", {}, false, false, false },
		{ "lua", { { "lua", "server" } }, true, false, false },
		{ "js", { { "JavaScript", "server" } }, false, true, false },
		{ "squirrel", { { "squirrel", "server" } }, false, false, true },
		{ "all", { { "squirrel", "server" }, { "lua", "server" }, { "javascript", "server" }, { "lua", "server" } }, true, true, true },
		{ "clientjs", { { "lua", "server" }, { "javascript", "client" } }, true, false, false },
	};
	for (const tCase& c : cases)
		AddScripts(c.m_szName, c.m_Scripts);
	ASSERT_TRUE(m_pManager->RefreshResources(false));
	for (const tCase& c : cases)
	{
		SCOPED_TRACE(c.m_szName);
		CResource* pResource = Find(c.m_szName);
		ASSERT_NE(nullptr, pResource);
		m_World.m_Ran.clear();
		ASSERT_TRUE(pResource->Start());
		EXPECT_TRUE(pResource->IsStarted());
		EXPECT_EQ(c.m_bLua, pResource->GetLuaEnvironment() != nullptr);
		EXPECT_EQ(c.m_bJS, pResource->GetJSEnvironment() != nullptr);
		EXPECT_EQ(c.m_bSquirrel, pResource->GetSquirrelEnvironment() != nullptr);
		// One environment per language the resource's server scripts use, e.g. "all" has three.
		EXPECT_EQ((int)c.m_bLua + c.m_bJS + c.m_bSquirrel, m_World.m_iLiveEnvironments);
		size_t serverScripts = 0;
		for (const auto& script : c.m_Scripts)
			serverScripts += script.second == "server";
		EXPECT_EQ(serverScripts, m_World.m_Ran.size());

		uint32 uiStarts = pResource->GetStartCount();
		ASSERT_TRUE(pResource->Restart());
		// A restart counts as one more start.
		EXPECT_EQ(uiStarts + 1, pResource->GetStartCount());
		ASSERT_TRUE(pResource->Stop(false));
		EXPECT_FALSE(pResource->IsStarted());
		EXPECT_EQ(nullptr, pResource->GetLuaEnvironment());
		EXPECT_EQ(nullptr, pResource->GetJSEnvironment());
		EXPECT_EQ(nullptr, pResource->GetSquirrelEnvironment());
		EXPECT_EQ(0, m_World.m_iLiveEnvironments);
	}
}

// A language whose environment cannot be made (its VM refuses, or there is no
// such VM) fails the resources that need it, each with its line, and only them.
TEST_F(ResourceTest, ALanguageWithoutEnvironmentFailsOnlyTheResourcesUsingIt)
{
	// Only Lua gets a working VM; SpiderMonkey's refuses, and Squirrel has none.
	UseManager(new CResourceMgr(m_pContext), { "Lua" });
	m_pManager->GetScripting()->AddVM(VMId("SpiderMonkey"), new CTestVM(m_pManager, &m_World, true));
	AddScripts("luares", { { "lua", "server" } });
	AddScripts("jsres", { { "javascript", "server" } });
	AddScripts("sqres", { { "squirrel", "server" } });
	AddScripts("mixed", { { "lua", "server" }, { "javascript", "server" } });
	AddScripts("bare", {});
	ASSERT_TRUE(m_pManager->RefreshResources(false));

	EXPECT_FALSE(Find("jsres")->Start());
	EXPECT_TRUE(LoggedLine("START: No SpiderMonkey environment for resource jsres"));
	EXPECT_TRUE(LoggedLine("START: Resource jsres failed to load!"));
	EXPECT_FALSE(Find("sqres")->Start());
	EXPECT_TRUE(LoggedLine("START: No Squirrel environment for resource sqres"));
	// Its Lua environment is taken back, and none of its scripts ran.
	EXPECT_FALSE(Find("mixed")->Start());
	EXPECT_TRUE(LoggedLine("START: No SpiderMonkey environment for resource mixed"));
	EXPECT_EQ(0, m_World.m_iLiveEnvironments);
	EXPECT_TRUE(m_World.m_Ran.empty());

	EXPECT_TRUE(Find("luares")->Start());
	EXPECT_TRUE(Find("bare")->Start());
	EXPECT_EQ((std::vector<std::string>{ "luares" }), m_World.m_Ran);
	// Only luares holds an environment; bare has no scripts and needs none.
	EXPECT_EQ(1, m_World.m_iLiveEnvironments);
	for (const char* szName : { "jsres", "sqres", "mixed" })
		EXPECT_FALSE(Find(szName)->IsStarted()) << szName;
}

TEST_F(ResourceTest, ArchiveResourceRunsFromTheArchiveAndCannotWriteTheRoot)
{
	// The upper-case extension is still read as an archive, and the resource is named from the
	// file name without it; "LUA" matches the Lua VM.
	WriteResourceFile("Packed.TAR", TarFiles::MakeTar({
		{ "meta.xml", "<meta><script src=\"s/main.lua\" type=\"server\" language=\"LUA\"/><file src=\"pic.png\" type=\"client\"/></meta>" },
		{ "s/main.lua", "ran\ncommand packedcmd" },
		{ "pic.png", "png" },
	}));
	ASSERT_TRUE(m_pManager->RefreshResources(false));
	CResource* pResource = Find("packed");
	ASSERT_NE(nullptr, pResource);
	EXPECT_EQ("Packed", pResource->GetName());
	EXPECT_EQ("/resources/Packed.TAR", pResource->GetArchivePath());
	ASSERT_EQ(1u, pResource->GetServerScripts().size());
	// A script path inside an archive stays as written in meta.xml.
	EXPECT_EQ("s/main.lua", pResource->GetServerScripts()[0].m_strFileName);
	ASSERT_EQ(1u, pResource->GetClientFiles().size());

	EXPECT_TRUE(pResource->Start());
	EXPECT_EQ((std::vector<std::string>{ "Packed" }), m_World.m_Ran);

	// Writes from an archive resource have no folder to go to; a name missing
	// from the archive is not looked up in the engine root.
	WriteResourceFile("../rootfile.txt", "engine");
	struct tWrite { const char* m_szName; bool m_bCreate; };
	// All five writes are refused: plain names, a new name, an engine path and a climbing path.
	for (const tWrite& w : { tWrite{ "rootfile.txt", false }, tWrite{ "rootfile.txt", true }, tWrite{ "new.txt", true },
		tWrite{ "/rootfile.txt", false }, tWrite{ "../rootfile.txt", true } })
	{
		SCOPED_TRACE(w.m_szName);
		Stream* pStream = w.m_bCreate ? pResource->CreateFile(w.m_szName) : pResource->OpenFile(w.m_szName, true);
		EXPECT_EQ(nullptr, pStream);
		if (pStream)
			pStream->Release();
	}
	// A relative name missing from the archive is not found, even though the engine root has such
	// a file.
	EXPECT_EQ(nullptr, pResource->OpenFile("rootfile.txt", false));
	// A leading slash is an engine path, read through the mount SetUp added.
	Stream* pRoot = pResource->OpenFile("/rootfile.txt", false);
	ASSERT_NE(nullptr, pRoot);
	pRoot->Release();
	// The root file still holds its text after all the attempts.
	EXPECT_EQ("engine", std::string((std::istreambuf_iterator<char>(std::ifstream(m_Root / "rootfile.txt").rdbuf())), std::istreambuf_iterator<char>()));
	Stream* pInside = pResource->OpenFile("pic.png", false);
	ASSERT_NE(nullptr, pInside);
	// pic.png is read from the archive: its three bytes are "png".
	EXPECT_EQ(3u, pInside->GetLength());
	pInside->Release();
}

TEST_F(ResourceTest, FolderResourceFilesStayInside)
{
	AddResource("folder", "ran");
	ASSERT_TRUE(m_pManager->RefreshResources(false));
	CResource* pResource = Find("folder");
	ASSERT_NE(nullptr, pResource);

	// Creating a file makes the missing data folder on the way.
	Stream* pCreated = pResource->CreateFile("data/out.txt");
	ASSERT_NE(nullptr, pCreated);
	pCreated->Release();
	EXPECT_TRUE(fs::exists(m_Root / "resources" / "folder" / "data" / "out.txt"));

	// Each of these reaches outside the resource's own files for writing, by climbing or by an
	// engine path, so both calls refuse it.
	for (const char* szName : { "../folder/main.lua", "/resources/folder/main.lua", "a/../../x" })
	{
		SCOPED_TRACE(szName);
		EXPECT_EQ(nullptr, pResource->CreateFile(szName));
		EXPECT_EQ(nullptr, pResource->OpenFile(szName, true));
	}
	// Engine paths may be read, without climbing.
	Stream* pEngine = pResource->OpenFile("/resources/folder/main.lua", false);
	ASSERT_NE(nullptr, pEngine);
	pEngine->Release();
	// ".." in an engine path is refused even for reading.
	EXPECT_EQ(nullptr, pResource->OpenFile("/resources/../x", false));
}

TEST_F(ResourceTest, ResourceStoppingItselfWaitsUntilItsScriptReturned)
{
	AddResource("quitter", "quitcommand quitnow\nwatch OnResourceStop");
	ASSERT_TRUE(m_pManager->RefreshResources(false));
	ASSERT_TRUE(Find("quitter")->Start());

	// Trigger runs CTestCommand::Execute, which stops its own resource inside a CScriptScope.
	EXPECT_TRUE(m_pManager->GetCommandHandlers()->Trigger("quitnow", "", nullptr, true));
	EXPECT_TRUE(m_World.m_bEnvironmentAliveAfterSelfStop);
	EXPECT_TRUE(Find("quitter")->IsStarted());
	// The stop is queued, not done, while the resource's code is on the stack.
	EXPECT_TRUE(m_pManager->HasQueuedStops());

	// Process runs the queued stop: environments, commands and handlers go, and OnResourceStop
	// sees restarting false.
	m_pManager->Process(nullptr);
	EXPECT_FALSE(Find("quitter")->IsStarted());
	EXPECT_EQ((std::vector<std::string>{ "stop:quitter:false" }), m_World.m_Events);
	EXPECT_EQ(0, m_World.m_iLiveEnvironments);
	EXPECT_EQ(nullptr, m_pManager->GetCommandHandlers()->FindCommandHandler("quitnow"));
}

TEST_F(ResourceTest, StoppedHandlerKeepsResourceRunning)
{
	AddResource("stubborn", "prevent OnResourceStop");
	ASSERT_TRUE(m_pManager->RefreshResources(false));
	ASSERT_TRUE(Find("stubborn")->Start());
	// A prevented stop returns false, logs it, and leaves the resource running with its
	// environment.
	EXPECT_FALSE(Find("stubborn")->Stop(false));
	EXPECT_TRUE(LoggedLine("STOP: Resource stubborn failed to stop!"));
	EXPECT_TRUE(Find("stubborn")->IsStarted());
	// Destruction of the manager still takes everything back (checked in TearDown).
}

// A start that fails is undone by a stop that logs and runs like any stop:
// the lines come in order, and OnResourceStop sees restarting false.
TEST_F(ResourceTest, FailedStartIsUndoneByALoggedStop)
{
	AddResource("prevented", "prevent OnResourceStart\nwatch OnResourceStop");
	AddResource("failing", "watch OnResourceStop\nfail");
	ASSERT_TRUE(m_pManager->RefreshResources(false));
	for (const char* szName : { "prevented", "failing" })
	{
		SCOPED_TRACE(szName);
		m_World.m_Events.clear();
		size_t before = Logged().size();
		EXPECT_FALSE(Find(szName)->Start());
		const std::string strName = szName;
		// The four lines a failed start logs, in the order they must appear.
		const std::string lines[] = {
			"START: Starting resource " + strName + "...",
			"START: Resource " + strName + " failed to load!",
			"STOP: Stopping resource " + strName + "...",
			"STOP: Resource " + strName + " stopped.",
		};
		// Each search starts at the previous match, so the lines must come in order; a line not
		// found leaves the position where it was.
		size_t at = before;
		for (const std::string& strLine : lines)
		{
			size_t found = Logged().find(strLine + "\r\n", at);
			EXPECT_NE(std::string::npos, found) << strLine << "\n" << Logged().substr(before);
			if (found != std::string::npos)
				at = found;
		}
		ASSERT_FALSE(m_World.m_Events.empty());
		// The last event is the undoing stop, with restarting false.
		EXPECT_EQ("stop:" + strName + ":false", m_World.m_Events.back());
		EXPECT_FALSE(Find(szName)->IsStarted());
	}
}

// The seen set of a scan compares names exactly while the table does not: a
// folder renamed only in case leaves the table (stopped) and the next scan
// finds it under its new name.
TEST_F(ResourceTest, FolderRenamedOnlyInCaseIsDroppedThenFoundAgain)
{
	AddResource("Mixed", "ran");
	ASSERT_TRUE(m_pManager->RefreshResources(false));
	ASSERT_TRUE(Find("mixed")->Start());
	fs::rename(m_Root / "resources" / "Mixed", m_Root / "resources" / "mixed");

	// The scan sees "mixed" while the table holds "Mixed"; the exact compare drops and stops the
	// old entry.
	EXPECT_TRUE(m_pManager->RefreshResources(true));
	EXPECT_TRUE(LoggedLine("Removing resource Mixed"));
	EXPECT_EQ(nullptr, Find("mixed"));
	EXPECT_EQ(0, m_World.m_iLiveEnvironments);

	// The next scan finds the folder as a new resource under its new case.
	EXPECT_TRUE(m_pManager->RefreshResources(true));
	EXPECT_TRUE(LoggedLine("Found new resource mixed"));
	ASSERT_NE(nullptr, Find("MIXED"));
	EXPECT_EQ("mixed", Find("MIXED")->GetName());
}

namespace
{
	// Records the maps handed to the manager, in the run order of the scripts.
	class CRecordingMapLoader : public CManager
	{
	public:
		explicit CRecordingMapLoader(std::vector<std::string>* pRan) : m_pRan(pRan) {}
		bool LoadMap(const CElementChunk* pMap, CResource* pResource) override
		{
			// The recorded map name comes from pMap->GetName(); e.g. "world" for world.map.
			m_pRan->push_back("map:" + pResource->GetName() + ":" + pMap->GetName());
			// Always reports success, so only the map list and its order decide what runs.
			return true;
		}

	private:
		std::vector<std::string>* m_pRan;
	};
}

// Maps are read before scripts, so they run first whatever the document order;
// a rescan re-reads a started resource's lists, and a restart runs the new ones.
TEST_F(ResourceTest, MapsRunFirstAndRestartAfterRefreshRunsChangedFiles)
{
	// Lives on the stack, so it is stopped and unset at the end before it goes.
	CRecordingMapLoader loader(&m_World.m_Ran);
	m_pManager->SetMapLoader(&loader);
	// The upper-case MAP element and the "Server" type are read as any map; the client map never
	// runs on the server.
	WriteResourceFile("mapped/meta.xml", "<meta><script src=\"main.lua\" type=\"server\" language=\"lua\"/>"
		"<MAP src=\"world.map\" type=\"Server\"/><map src=\"client.map\" type=\"client\"/></meta>");
	WriteResourceFile("mapped/main.lua", "ran");
	WriteResourceFile("mapped/world.map", "<world/>");
	WriteResourceFile("mapped/client.map", "<other/>");
	WriteResourceFile("badmap/meta.xml", "<meta><map src=\"broken.map\" type=\"server\"/></meta>");
	WriteResourceFile("badmap/broken.map", "");
	ASSERT_TRUE(m_pManager->RefreshResources(false));

	CResource* pResource = Find("mapped");
	ASSERT_NE(nullptr, pResource);
	// The map comes before main.lua, though the document lists the script first.
	ASSERT_EQ(2u, pResource->GetServerScripts().size());
	EXPECT_EQ((uint32)SCRIPT_LANGUAGE_MAP, pResource->GetServerScripts()[0].m_uiLanguage);
	// A map's name is joined with the folder path, unlike a script's.
	EXPECT_EQ(CResource::JoinPath(pResource->GetFolderPath(), "world.map"), pResource->GetServerScripts()[0].m_strFileName);
	// The client map is kept among the client scripts.
	ASSERT_EQ(1u, pResource->GetClientScripts().size());
	ASSERT_TRUE(pResource->Start());
	EXPECT_EQ((std::vector<std::string>{ "map:mapped:world", "mapped" }), m_World.m_Ran);

	WriteResourceFile("mapped/main.lua", "ran\nran");
	// A rescan re-reads a started resource's lists and leaves it running.
	ASSERT_TRUE(m_pManager->RefreshResources(false));
	EXPECT_TRUE(pResource->IsStarted());
	m_World.m_Ran.clear();
	ASSERT_TRUE(pResource->Restart());
	// The restart runs the new main.lua, whose two "ran" lines give two entries.
	EXPECT_EQ((std::vector<std::string>{ "map:mapped:world", "mapped", "mapped" }), m_World.m_Ran);

	// A map that gives no element tree fails the start.
	m_World.m_Ran.clear();
	// The empty map file gives no element tree, so the loader is never called and the start fails.
	EXPECT_FALSE(Find("badmap")->Start());
	EXPECT_TRUE(LoggedLine("START: Resource badmap failed to load!"));
	EXPECT_TRUE(m_World.m_Ran.empty());
	pResource->Stop(false);
	// Unset before the loader goes out of scope.
	m_pManager->SetMapLoader(nullptr);
}

namespace
{
	// Records what the clients would be told: "<name>:started" or "<name>:stopped".
	class CRefreshRecordingMgr : public CResourceMgr
	{
	public:
		CRefreshRecordingMgr(Context* pContext, std::vector<std::string>* pRefreshed) : CResourceMgr(pContext), m_pRefreshed(pRefreshed) {}
		void RefreshResourceState(CResource* pResource) override
		{
			// Records what the clients are told together with the state at that moment, so a
			// change still deferred shows as no entry yet.
			m_pRefreshed->push_back(pResource->GetName() + (pResource->IsStarted() ? ":started" : ":stopped"));
		}

	private:
		std::vector<std::string>* m_pRefreshed;
	};

	// A command of a resource that runs a console line from inside the resource's code.
	class CConsoleLineCommand : public CCommandHandler
	{
	public:
		CConsoleLineCommand(CResourceMgr* pManager, const char* szLine) : m_pManager(pManager), m_strLine(szLine) {}
		void Execute(const TChar*, const TChar*, CBaseObject*) override
		{
			// The console line runs as if from the resource's own code, so a stop or restart of
			// that resource is deferred.
			CResource::CScriptScope scope(GetResource());
			m_pManager->GetCommandHandlers()->ConsoleCommand(m_strLine.c_str(), nullptr, true);
		}

	private:
		CResourceMgr* m_pManager;
		std::string m_strLine;
	};
}

TEST_F(ResourceTest, ConsoleStopOrRestartOfTheRunningResourceIsToldAfterItRan)
{
	std::vector<std::string> refreshed;
	// The recording manager replaces the default one with the same two test VMs.
	UseManager(new CRefreshRecordingMgr(m_pContext, &refreshed));

	AddResource("quitter", "ran");
	AddResource("again", "ran");
	ASSERT_TRUE(m_pManager->RefreshResources(false));
	const struct { const char* m_szResource; const char* m_szLine; const char* m_szLogged; const char* m_szTold; } cases[] = {
		{ "quitter", "/stop quitter", "Stopped resource quitter", "quitter:stopped" },
		{ "again", "/restart again", "Restarted resource again", "again:started" },
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.m_szLine);
		CResource* pResource = Find(c.m_szResource);
		ASSERT_TRUE(pResource->Start());
		m_World.m_Ran.clear();
		refreshed.clear();
		CConsoleLineCommand* pCommand = new CConsoleLineCommand(m_pManager, c.m_szLine);
		pCommand->SetResource(pResource);
		pCommand->SetConsoleOnly(false);
		// The name is free again in the second pass because the first handler belonged to quitter,
		// whose stop took it back.
		ASSERT_TRUE(m_pManager->GetCommandHandlers()->AddCommandHandler(pCommand, "runline"));

		EXPECT_TRUE(m_pManager->GetCommandHandlers()->Trigger("runline", "", nullptr, true));
		// The resource's code is still on the stack: nothing happened yet, so
		// the clients are told nothing yet either.
		EXPECT_TRUE(LoggedLine(c.m_szLogged));
		EXPECT_TRUE(pResource->IsStarted());
		EXPECT_TRUE(refreshed.empty());

		// Process performs the deferred change and only then tells the clients, once.
		m_pManager->Process(nullptr);
		EXPECT_EQ((std::vector<std::string>{ c.m_szTold }), refreshed);
		if (std::string(c.m_szTold).find(":started") != std::string::npos)
		{
			// Logged once, when the restart really happens.
			EXPECT_EQ(1u, TestSupport::CountOf(Logged(), std::string("RESTART: Restarting resource ") + c.m_szResource));
			EXPECT_TRUE(pResource->IsStarted());
			// m_Ran was cleared before the trigger, so the restart ran the scripts once.
			EXPECT_EQ((std::vector<std::string>{ c.m_szResource }), m_World.m_Ran);
		}
		else
			EXPECT_FALSE(pResource->IsStarted());
		// Leaves each resource stopped so the next pass and TearDown start clean.
		if (pResource->IsStarted())
			pResource->Stop(false);
	}
}

// Scripts and the documentation see the built-in names of the scripting root in
// a fixed order: global functions, then namespaces, then the reflection
// functions, then the built-in classes.
TEST_F(ResourceTest, ScriptingRootListsItsBuiltInsInOrder)
{
	const ReflectedNamespace& global = m_pManager->GetScripting()->m_Global;
	std::vector<std::string> functions, namespaces, reflection, classes;
	// Only the first three global functions, four namespaces and five classes are checked, so
	// built-ins added after them do not change this test.
	for (size_t i = 0; i < global.m_Functions.size() && i < 3; i++)
		functions.push_back(global.m_Functions[i]->m_Function.GetName());
	for (size_t i = 0; i < global.m_Namespaces.size() && i < 4; i++)
		namespaces.push_back(global.m_Namespaces[i]->GetName());
	// Every reflection function is listed, in order.
	for (const ReflectedFunction* pFunction : m_pManager->GetScripting()->m_pReflection->m_Functions)
		reflection.push_back(pFunction->m_Function.GetName());
	for (size_t i = 0; i < global.m_Classes.size() && i < 5; i++)
		classes.push_back(global.m_Classes[i]->GetName());
	EXPECT_EQ((std::vector<std::string>{ "toColour", "collectAllGarbage", "inPoly" }), functions);
	EXPECT_EQ((std::vector<std::string>{ "reflection", "module", "platform", "sdl" }), namespaces);
	EXPECT_EQ((std::vector<std::string>{ "clone", "move", "tostring", "createFunction", "call" }), reflection);
	EXPECT_EQ((std::vector<std::string>{ "Stream", "TextReader", "Matrix4x4", "Vec2", "Vec3" }), classes);
}

// A resource leaves the table stopped, even when its OnResourceStop handler
// prevents the stop: its folder went, its description or a dependency fails,
// the manager clears the table, or its own code ran the rescan that dropped it
// (then the stop waits until that code returned).
TEST_F(ResourceTest, AResourceLeavingTheTableStopsWhateverItsHandlersSay)
{
	// Each resource prevents its own stop and owns a command; needsbad depends on badmeta, so the
	// broken description takes it out too.
	const struct { const char* m_szName; const char* m_szExtraMeta; } stubborn[] = {
		{ "gone", "" }, { "badmeta", "" }, { "needsbad", "<dependency src=\"badmeta\"/>" }, { "selfgone", "" }, { "cleared", "" },
	};
	// The held objects outlive their removal from the table so their state can be checked
	// afterwards.
	std::vector<Strong<CResource>> held;
	for (const auto& s : stubborn)
		AddResource(s.m_szName, std::string("prevent OnResourceStop\ncommand ") + s.m_szName + "cmd", s.m_szExtraMeta);
	ASSERT_TRUE(m_pManager->RefreshResources(false));
	for (const auto& s : stubborn)
	{
		held.emplace_back(Find(s.m_szName));
		ASSERT_TRUE(held.back()->Start()) << s.m_szName;
	}
	// The rescan runs as selfgone's code, so selfgone's own stop has to wait until the command
	// returned.
	CConsoleLineCommand* pRefresh = new CConsoleLineCommand(m_pManager, "/refresh");
	pRefresh->SetResource(Find("selfgone"));
	pRefresh->SetConsoleOnly(false);
	ASSERT_TRUE(m_pManager->GetCommandHandlers()->AddCommandHandler(pRefresh, "rescan"));

	// Three changes before the rescan: two folders removed and badmeta's description broken.
	fs::remove_all(m_Root / "resources" / "gone");
	fs::remove_all(m_Root / "resources" / "selfgone");
	WriteResourceFile("badmeta/meta.xml", "<meta><script src=\"a.lua\"/></meta>");
	EXPECT_TRUE(m_pManager->GetCommandHandlers()->Trigger("rescan", "", nullptr, true));
	// The code that ran the rescan is still on the stack.
	EXPECT_EQ(nullptr, Find("selfgone"));
	EXPECT_TRUE(held[3]->IsStarted());
	// Process runs selfgone's queued stop.
	m_pManager->Process(nullptr);

	auto ExpectStopped = [&](size_t index)
	{
		const std::string strName = stubborn[index].m_szName;
		SCOPED_TRACE(strName);
		EXPECT_EQ(nullptr, Find(strName.c_str()));
		EXPECT_FALSE(held[index]->IsStarted());
		EXPECT_EQ(nullptr, m_pManager->GetCommandHandlers()->FindCommandHandler((strName + "cmd").c_str()));
		EXPECT_TRUE(LoggedLine("STOP: Stopping resource " + strName + "..."));
		EXPECT_TRUE(LoggedLine("STOP: Resource " + strName + " stopped."));
		EXPECT_NE(m_World.m_Events.end(), std::find(m_World.m_Events.begin(), m_World.m_Events.end(), "stop:" + strName + ":false"));
		// Gone from the table for good: not started again through the old object.
		EXPECT_FALSE(held[index]->Start());
	};
	// gone, badmeta, needsbad and selfgone; cleared is still in the table.
	for (size_t i = 0; i < 4; i++)
		ExpectStopped(i);
	// cleared's environment is the only one left.
	EXPECT_EQ(1, m_World.m_iLiveEnvironments);
	EXPECT_FALSE(m_pManager->HasQueuedStops());

	// Clearing the table stops cleared despite its handler.
	m_pManager->ClearAllResources();
	ExpectStopped(4);
	EXPECT_EQ(0, m_World.m_iLiveEnvironments);
}
