#pragma once
// A game server with the Lua VM and one started resource, for the tests of the
// game's script natives as Lua scripts use them: runs code as the resource's
// script, evaluates expressions, adds clients of the game and takes the
// packets sent to them.
#include <cstring>
#include <string>
#include <vector>
#include "Scripting/ResourceMgr.h"
#include "GTAServer.h"
#include "GTAServerManager.h"
#include "World.h"
#include "EngineWorldTest.h"

namespace GameScriptFixture
{
	using namespace Tavrin3D;
	using NetTest::tBytes;
	using NetTest::U8;
	using NetTest::U32;
	using NetTest::I32;

	inline tBytes F32(float f)
	{
		uint32_t u = 0;
		memcpy(&u, &f, 4);
		return U32(u);
	}

	class CGameScriptTest : public TestWorld::CGameServerLuaTest
	{
	protected:
		void SetUp() override
		{
			// Without the network event function: these scripts need only the game API.
			m_bNetworkEvents = false;
			TestWorld::CGameServerLuaTest::SetUp();
			if (HasFatalFailure())
				return;
			m_pWorld = m_pManager->GetWorld();
			m_pResource = StartResource("game", "-- filled in by the test\n");
			ASSERT_NE(nullptr, m_pResource);
		}

		void ConfigureServer() override { m_pServer->GetSettings().SetGame("gta:iii"); }

		bool Run(const std::string& code) { return TestWorld::CGameServerLuaTest::Run(m_pResource, code); }

		std::vector<std::string> Recorded(const std::string& code)
		{
			m_Recorded.clear();
			EXPECT_TRUE(Run(code)) << code << "\n" << Logged();
			return m_Recorded;
		}

		// What a single expression gives ("false <error>" when it fails).
		std::string Eval(const std::string& expression)
		{
			std::vector<std::string> recorded = Recorded("record(pcall(function() return " + expression + " end))");
			if (recorded.size() != 1)
				return "<" + std::to_string(recorded.size()) + " records>";
			return recorded[0].compare(0, 5, "true ") == 0 ? recorded[0].substr(5) : recorded[0];
		}

		// Runs statements; their error ("false <error>") or "true".
		std::string Exec(const std::string& statements)
		{
			std::vector<std::string> recorded = Recorded("record(pcall(function() " + statements + " end))");
			return recorded.size() == 1 ? recorded[0] : "<" + std::to_string(recorded.size()) + " records>";
		}

		// A joined client of the game in the slot, still before the game's file check.
		CGTAClient* AddClient(int slot, const char* szName, uint32_t uiGame = GAME_ID_GTA_III)
		{
			CNetMachine* pClient = TestWorld::CGameServerLuaTest::AddClient(slot, szName, false);
			pClient->SetGameId(uiGame);
			return static_cast<CGTAClient*>(pClient);
		}

		// The packets sent since the last call.
		std::vector<NetTest::tSent> Take()
		{
			std::vector<NetTest::tSent> sent = m_Sink.Sent();
			m_Sink.Sent().clear();
			return sent;
		}

		std::vector<uint32_t> TakeIds()
		{
			std::vector<uint32_t> ids;
			for (const NetTest::tSent& sent : Take())
				ids.push_back(sent.GetId());
			return ids;
		}

		CWorld* m_pWorld = nullptr;
		CResource* m_pResource = nullptr;
	};
}
