#pragma once
// The shared test fixtures, in layers:
// - CEngineWorldTest: a temporary root folder, a Context whose log goes to a
//   stream, and the file system with the root's "resources" folder mounted.
//   Scripts report through record(...), which joins its arguments with spaces.
// - CResourceLuaTest: on top, a server-side resource manager with the Lua VM.
// - CGameServerLuaTest: on top, a game server built as start-up builds it
//   (element manager, client and element API, network events, game classes)
//   with Lua, joined clients in chosen slots and every packet recorded
//   instead of sent.
#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>
#include <unistd.h>
#include "Engine/TavrinContext.h"
#include "Engine/TavrinFileSystem.h"
#include "Engine/TavrinTime.h"
#include "LuaScripting/LuaScripting.h"
#include "Multiplayer/NetObjectAPI.h"
#include "Scripting/ResourceMgr.h"
#include "GTAServer.h"
#include "GTAServerManager.h"
#include "ServerAPI.h"
#include "NetRecording.h"

namespace TestWorld
{
	using namespace Tavrin3D;

	// A short text for a value: objects by class name (clients as
	// "Client:<name>" when asked), vectors, arrays and a matrix (its first
	// element and the x of its position) by their values.
	inline std::string Describe(CArgument* pArgument, bool bClientNames = false)
	{
		if (!pArgument)
			return "none";
		char sz[128];
		switch (pArgument->GetType())
		{
		case ARGUMENT_NIL: return "nil";
		case ARGUMENT_UNDEFINED: return "undefined";
		case ARGUMENT_BOOLEAN: return pArgument->ToBoolean() ? "true" : "false";
		case ARGUMENT_INTEGER:
		case ARGUMENT_LONGINTEGER: { int64 i = 0; pArgument->ToNumber(i); return std::to_string(i); }
		case ARGUMENT_FLOAT:
		case ARGUMENT_DOUBLE: { double d = 0; pArgument->ToNumber(d); snprintf(sz, sizeof(sz), "%g", d); return sz; }
		case ARGUMENT_STRING: { size_t length = 0; const TChar* p = pArgument->ToString(&length); return std::string(p, length); }
		case ARGUMENT_VECTOR2D:
		{
			CVector2D vec;
			pArgument->ToVector2D(vec);
			snprintf(sz, sizeof(sz), "(%g,%g)", vec.x, vec.y);
			return sz;
		}
		case ARGUMENT_VECTOR3D:
		{
			CVector3D vec;
			pArgument->ToVector3D(vec);
			snprintf(sz, sizeof(sz), "(%g,%g,%g)", vec.x, vec.y, vec.z);
			return sz;
		}
		case ARGUMENT_MATRIX4X4:
		{
			CMatrix4x4 mat;
			pArgument->ToMatrix4x4(mat);
			snprintf(sz, sizeof(sz), "matrix(%g,%g)", mat.m[0], mat.m[12]);
			return sz;
		}
		case ARGUMENT_NETOBJECT:
		case ARGUMENT_OBJECT:
		{
			CBaseObject* pObject = static_cast<CArgumentObject*>(pArgument)->GetObject();
			if (bClientNames)
			{
				if (CNetMachine* pMachine = dynamic_cast<CNetMachine*>(pObject))
					return "Client:" + pMachine->GetName();
			}
			ReflectedClass* pClass = pObject ? pObject->GetReflectedClass() : nullptr;
			return pClass ? pClass->GetName() : "object";
		}
		case ARGUMENT_ARRAY:
		{
			CArgumentArray* pArray = static_cast<CArgumentArray*>(pArgument);
			std::string text = "[";
			for (size_t i = 0; i < pArray->GetCount(); i++)
				text += (i ? "," : "") + Describe(pArray->Get(i), bClientNames);
			return text + "]";
		}
		default: return "tag:" + std::to_string(pArgument->GetType());
		}
	}

	// Little-endian builders for client packet bodies.
	inline NetTest::tBytes Bytes(const std::string& text) { return NetTest::tBytes(text.begin(), text.end()); }
	inline NetTest::tBytes Concat(std::initializer_list<NetTest::tBytes> chunks)
	{
		NetTest::tBytes bytes;
		for (const NetTest::tBytes& chunk : chunks)
			bytes.insert(bytes.end(), chunk.begin(), chunk.end());
		return bytes;
	}

	const char* const g_szLuaMeta = "<meta><script src=\"main.lua\" type=\"server\" language=\"lua\"/></meta>";

	class CEngineWorldTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			const ::testing::TestInfo* pInfo = ::testing::UnitTest::GetInstance()->current_test_info();
			m_Root = std::filesystem::temp_directory_path()
				/ ("tavrin_world_" + std::to_string(getpid()) + "_" + pInfo->test_suite_name() + "_" + pInfo->name());
			std::filesystem::remove_all(m_Root);
			std::filesystem::create_directories(m_Root / "resources");

			m_pContext = new Context();
			m_pLog = Strong<CUnlimitedStream>::Adopt(new CUnlimitedStream());
			m_pContext->GetLog().SetTimestampFormat("");
			ASSERT_TRUE(m_pContext->GetLog().Open(m_pLog));
			m_pContext->InitialiseFileSystem();
			m_pContext->GetFileSystem()->Mount(new CMountedPath((m_Root / "resources").c_str()), "resources", true);
		}

		void TearDown() override
		{
			m_pLog = nullptr;
			delete m_pContext;
			m_pContext = nullptr;
			std::filesystem::remove_all(m_Root);
		}

		// Makes record(...) of the scripting add to m_Recorded.
		void RegisterRecord(CScripting* pScripting)
		{
			pScripting->m_Global.RegisterFunction("record", "*", NativeRecord, this);
		}

		static bool NativeRecord(CNativeState* pState, int, void* pUser)
		{
			CEngineWorldTest* pTest = static_cast<CEngineWorldTest*>(pUser);
			std::string text;
			for (size_t i = 0; i < pState->GetArgumentCount(); i++)
				text += (i ? " " : "") + Describe(pState->GetArgument(i), pTest->m_bClientNames);
			pTest->m_Recorded.push_back(text);
			return true;
		}

		// A file below the root folder.
		void Write(const std::filesystem::path& relative, const std::string& data)
		{
			std::filesystem::path path = m_Root / relative;
			std::filesystem::create_directories(path.parent_path());
			std::ofstream(path, std::ios::binary) << data;
		}

		// A file below the resources folder.
		void WriteResourceFile(const std::filesystem::path& relative, const std::string& data)
		{
			Write("resources" / relative, data);
		}

		std::string ReadHost(const std::filesystem::path& relative)
		{
			std::ifstream file(m_Root / relative, std::ios::binary);
			std::stringstream text;
			text << file.rdbuf();
			return text.str();
		}

		// A folder resource under /resources whose server script is the Lua code.
		void WriteLuaResource(const std::string& strName, const std::string& strCode)
		{
			Write("resources/" + strName + "/meta.xml", g_szLuaMeta);
			Write("resources/" + strName + "/main.lua", strCode);
		}

		// Runs more code in one of the resource's environments, as its own script.
		bool RunIn(CResource* pResource, CScriptEnvironment* pEnvironment, const std::string& code, const char* szFile)
		{
			CResource::CScriptScope scope(pResource);
			std::string copy = code;
			Strong<CMemoryStream> pStream = Strong<CMemoryStream>::Adopt(new CMemoryStream(&copy[0], copy.size(), STREAM_ACCESS_READ));
			return pEnvironment && pEnvironment->DoFile(pStream, szFile);
		}

		// Runs more code in the resource's Lua environment, as its own script.
		bool Run(CResource* pResource, const std::string& code)
		{
			return RunIn(pResource, pResource->GetLuaEnvironment(), code, "test.lua");
		}

		// What was recorded since the last call.
		std::vector<std::string> Take()
		{
			std::vector<std::string> recorded;
			recorded.swap(m_Recorded);
			return recorded;
		}

		std::string Logged() const { return std::string((const char*)m_pLog->GetData(), m_pLog->GetLength()); }
		size_t CountInLog(const std::string& text) const
		{
			std::string log = Logged();
			size_t count = 0;
			for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size()))
				count++;
			return count;
		}

		std::filesystem::path m_Root;
		Context* m_pContext = nullptr;
		Strong<CUnlimitedStream> m_pLog;
		std::vector<std::string> m_Recorded;
		// Clients recorded as "Client:<name>" instead of their class name.
		bool m_bClientNames = false;
	};

	class CResourceLuaTest : public CEngineWorldTest
	{
	protected:
		void SetUp() override
		{
			CEngineWorldTest::SetUp();
			if (HasFatalFailure())
				return;
			MountFolders();
			m_pManager = new CResourceMgr(m_pContext);
			// The server scripts of meta.xml are the ones that run.
			m_pManager->SetServerSide(true);
			CScripting* pScripting = m_pManager->GetScripting();
			RegisterRecord(pScripting);
			RegisterNatives(pScripting);
			ASSERT_NE(nullptr, CLuaScripting::Create(pScripting));
			ASSERT_TRUE(pScripting->DefineAllClasses());
		}

		void TearDown() override
		{
			delete m_pManager;
			m_pManager = nullptr;
			CEngineWorldTest::TearDown();
		}

		// Mounts a test adds before the manager is made.
		virtual void MountFolders() {}
		// Natives a test adds before the VM defines the classes.
		virtual void RegisterNatives(CScripting* pScripting) {}

		// A started resource whose server script is the code.
		CResource* StartResource(const std::string& strName, const std::string& strCode)
		{
			WriteLuaResource(strName, strCode);
			m_pManager->RefreshResources(false);
			CResource* pResource = m_pManager->FindResourceByName(strName.c_str());
			return pResource && pResource->Start() ? pResource : nullptr;
		}

		// One main-loop pass of the resource manager.
		void Pass(double dSeconds)
		{
			FrameTimeInfo info(dSeconds, 0, 0.0);
			m_pManager->Process(&info);
		}

		CResourceMgr* m_pManager = nullptr;
	};

	class CGameServerLuaTest : public CEngineWorldTest
	{
	protected:
		void SetUp() override
		{
			CEngineWorldTest::SetUp();
			if (HasFatalFailure())
				return;
			// The server's start-up order: element manager, client and element
			// API, game classes, game natives; then the VMs define the classes.
			m_pServer = new CGTAServer(m_pContext);
			// The cases hand the server packets far faster than a player sends them.
			m_pServer->GetRateLimits().SetLimited(false);
			ConfigureServer();
			CResourceMgr* pResourceMgr = m_pServer->GetResourceMgr();
			CScripting* pScripting = pResourceMgr->GetScripting();
			m_pManager = new CGTAServerManager(m_pServer, pResourceMgr);
			m_pServer->SetManager(m_pManager);
			// Packets are recorded instead of sent.
			m_pManager->SetEventSink(&m_Sink);
			RegisterNetObjectFunctions(pScripting, m_pManager);
			if (m_bNetworkEvents)
				RegisterNetworkEventFunction(m_pServer, pScripting);
			m_pManager->RegisterClasses(pScripting);
			m_pManager->RegisterFunctions(pScripting);
			RegisterRecord(pScripting);
			ASSERT_TRUE(pScripting->DefineAllClasses());
			ASSERT_TRUE(m_pServer->CreateConsoleClient());
		}

		void TearDown() override
		{
			delete m_pServer;
			m_pServer = nullptr;
			CEngineWorldTest::TearDown();
		}

		// Settings a test gives the server before its element manager is made.
		virtual void ConfigureServer() {}

		// A started resource whose one server script is the file, in the
		// language as meta.xml names it.
		CResource* StartScriptResource(const std::string& strName, const std::string& strFile, const std::string& strLanguage,
			const std::string& strCode)
		{
			WriteResourceFile(strName + "/meta.xml", "<meta><script src=\"" + strFile + "\" type=\"server\" language=\""
				+ strLanguage + "\"/></meta>");
			WriteResourceFile(strName + "/" + strFile, strCode);
			CResourceMgr* pResourceMgr = m_pServer->GetResourceMgr();
			pResourceMgr->RefreshResources(false);
			CResource* pResource = pResourceMgr->FindResourceByName(strName.c_str());
			return pResource && pResource->Start() ? pResource : nullptr;
		}

		// A started resource whose server script is the Lua code.
		CResource* StartResource(const std::string& strName, const std::string& strCode)
		{
			return StartScriptResource(strName, "main.lua", "lua", strCode);
		}

		// A joined client in the slot, past the game's file check (so its
		// packets are handled) unless said otherwise.
		CNetMachine* AddClient(int slot, const char* szName, bool bAnticheatPassed = true)
		{
			CNetMachine* pClient = m_pServer->NewMachine();
			pClient->SetIndex(slot);
			pClient->SetPeer(NetTest::PeerOf(slot));
			pClient->SetName(szName);
			pClient->SetJoined(true);
			if (bAnticheatPassed)
			{
				if (CGTAClient* pGTAClient = dynamic_cast<CGTAClient*>(pClient))
					pGTAClient->SetAnticheatPassed(true);
			}
			m_pManager->GetNetMachines()->SetMachine((size_t)slot, pClient);
			pClient->Release();
			return pClient;
		}

		// A packet from the client in the slot, as the transport hands it over.
		void Receive(int slot, uint32 id, const NetTest::tBytes& body)
		{
			NetTest::tBytes copy = body;
			copy.push_back(0);
			Strong<CMemoryStream> pStream = Strong<CMemoryStream>::Adopt(new CMemoryStream(copy.data(), body.size(), STREAM_ACCESS_READ));
			tPeerInfo peer = { NetTest::PeerOf(slot), 0 };
			m_pServer->ProcessPacket(peer, id, pStream);
		}

		// The packets with the id sent so far, in order.
		std::vector<NetTest::tSent> SentWithId(uint32 id)
		{
			std::vector<NetTest::tSent> sent;
			for (const NetTest::tSent& packet : m_Sink.Sent())
				if (packet.GetId() == id)
					sent.push_back(packet);
			return sent;
		}

		// The ids of the packets sent so far, in order.
		std::vector<uint32> SentIds()
		{
			std::vector<uint32> ids;
			for (const NetTest::tSent& sent : m_Sink.Sent())
				ids.push_back(sent.GetId());
			return ids;
		}

		// Kept alive until the base tears the context down: the server's
		// teardown still sends through it.
		NetTest::CRecordingSink m_Sink;
		CGTAServer* m_pServer = nullptr;
		CGTAServerManager* m_pManager = nullptr;
		// Whether scripts get the network event function.
		bool m_bNetworkEvents = true;
	};
}
