#pragma once
// A game server built as start-up builds it (element manager, client and
// element API, network events, game classes), with Lua, real resources in a
// temporary folder, joined clients in chosen slots and every packet recorded
// instead of sent. Packets from clients go in through ProcessPacket. Scripts
// report through record(...), which joins its arguments with spaces.
#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <unistd.h>
#include "Engine/TavrinContext.h"
#include "Engine/TavrinFileSystem.h"
#include "Multiplayer/NetObjectAPI.h"
#include "Scripting/ResourceMgr.h"
#include "GTAServer.h"
#include "GTAServerManager.h"
#include "ServerAPI.h"
#include "NetRecording.h"

namespace ServerTest
{
	using namespace Tavrin3D;

	inline std::string Describe(CArgument* pArgument)
	{
		if (!pArgument)
			return "none";
		char sz[64];
		switch (pArgument->GetType())
		{
		case ARGUMENT_NIL: return "nil";
		case ARGUMENT_BOOLEAN: return pArgument->ToBoolean() ? "true" : "false";
		case ARGUMENT_INTEGER:
		case ARGUMENT_LONGINTEGER: { int64 i = 0; pArgument->ToNumber(i); return std::to_string(i); }
		case ARGUMENT_FLOAT:
		case ARGUMENT_DOUBLE: { double d = 0; pArgument->ToNumber(d); snprintf(sz, sizeof(sz), "%g", d); return sz; }
		case ARGUMENT_STRING: return pArgument->ToString();
		case ARGUMENT_NETOBJECT:
		case ARGUMENT_OBJECT:
		{
			CBaseObject* pObject = static_cast<CArgumentObject*>(pArgument)->GetObject();
			if (CNetMachine* pMachine = dynamic_cast<CNetMachine*>(pObject))
				return "Client:" + pMachine->GetName();
			ReflectedClass* pClass = pObject ? pObject->GetReflectedClass() : nullptr;
			return pClass ? pClass->GetName() : "object";
		}
		default: return "tag:" + std::to_string(pArgument->GetType());
		}
	}

	inline bool NativeRecord(CNativeState* pState, int, void* pUser)
	{
		std::string text;
		for (size_t i = 0; i < pState->GetArgumentCount(); i++)
			text += (i ? " " : "") + Describe(pState->GetArgument(i));
		static_cast<std::vector<std::string>*>(pUser)->push_back(text);
		return true;
	}

	class CServerScriptTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			const ::testing::TestInfo* pInfo = ::testing::UnitTest::GetInstance()->current_test_info();
			m_Root = std::filesystem::temp_directory_path()
				/ ("tavrin_server_" + std::to_string(getpid()) + "_" + pInfo->test_suite_name() + "_" + pInfo->name());
			std::filesystem::remove_all(m_Root);
			std::filesystem::create_directories(m_Root / "resources");

			m_pContext = new Context();
			m_pLog = Strong<CUnlimitedStream>::Adopt(new CUnlimitedStream());
			m_pContext->GetLog().SetTimestampFormat("");
			ASSERT_TRUE(m_pContext->GetLog().Open(m_pLog));
			m_pContext->InitialiseFileSystem();
			m_pContext->GetFileSystem()->Mount(new CMountedPath((m_Root / "resources").c_str()), "resources", true);

			m_pServer = new CGTAServer(m_pContext);
			CResourceMgr* pResourceMgr = m_pServer->GetResourceMgr();
			CScripting* pScripting = pResourceMgr->GetScripting();
			m_pManager = new CGTAServerManager(m_pServer, pResourceMgr);
			m_pServer->SetManager(m_pManager);
			m_pManager->SetEventSink(&m_Sink);
			RegisterNetObjectFunctions(pScripting, m_pManager);
			RegisterNetworkEventFunction(m_pServer, pScripting);
			m_pManager->RegisterClasses(pScripting);
			m_pManager->RegisterFunctions(pScripting);
			pScripting->m_Global.RegisterFunction("record", "*", NativeRecord, &m_Recorded);
			ASSERT_TRUE(pScripting->DefineAllClasses());
			ASSERT_TRUE(m_pServer->CreateConsoleClient());
		}

		void TearDown() override
		{
			delete m_pServer;
			m_pLog = nullptr;
			delete m_pContext;
			std::filesystem::remove_all(m_Root);
		}

		// A started resource whose server script is the code.
		CResource* StartResource(const std::string& strName, const std::string& strCode)
		{
			std::filesystem::path folder = m_Root / "resources" / strName;
			std::filesystem::create_directories(folder);
			std::ofstream(folder / "meta.xml") << "<meta><script src=\"main.lua\" type=\"server\" language=\"lua\"/></meta>";
			std::ofstream(folder / "main.lua") << strCode;
			CResourceMgr* pResourceMgr = m_pServer->GetResourceMgr();
			pResourceMgr->RefreshResources(false);
			CResource* pResource = pResourceMgr->FindResourceByName(strName.c_str());
			return pResource && pResource->Start() ? pResource : nullptr;
		}

		// Runs more code in the resource's environment, as its own script.
		bool Run(CResource* pResource, const std::string& code)
		{
			CResource::CScriptScope scope(pResource);
			std::string copy = code;
			Strong<CMemoryStream> pStream = Strong<CMemoryStream>::Adopt(new CMemoryStream(&copy[0], copy.size(), STREAM_ACCESS_READ));
			return pResource->GetLuaEnvironment()->DoFile(pStream, "test.lua");
		}

		// A joined client in the slot.
		CNetMachine* AddClient(int slot, const char* szName)
		{
			CNetMachine* pClient = m_pServer->NewMachine();
			pClient->SetIndex(slot);
			pClient->SetPeer(NetTest::PeerOf(slot));
			pClient->SetName(szName);
			pClient->SetJoined(true);
			// Past the game's file check, so its packets are handled.
			if (CGTAClient* pGTAClient = dynamic_cast<CGTAClient*>(pClient))
				pGTAClient->m_bAnticheatPassed = 1;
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
		// Declared first: the server's teardown still sends through it.
		NetTest::CRecordingSink m_Sink;
		Context* m_pContext = nullptr;
		Strong<CUnlimitedStream> m_pLog;
		CGTAServer* m_pServer = nullptr;
		CGTAServerManager* m_pManager = nullptr;
		std::vector<std::string> m_Recorded;
	};

	// Little-endian builders for client packet bodies.
	inline NetTest::tBytes Bytes(const std::string& text) { return NetTest::tBytes(text.begin(), text.end()); }
	inline NetTest::tBytes Concat(std::initializer_list<NetTest::tBytes> chunks)
	{
		NetTest::tBytes bytes;
		for (const NetTest::tBytes& chunk : chunks)
			bytes.insert(bytes.end(), chunk.begin(), chunk.end());
		return bytes;
	}
}
