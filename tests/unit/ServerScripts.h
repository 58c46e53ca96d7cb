#pragma once
// A game server built as start-up builds it, with Lua, real resources in a
// temporary folder, joined clients in chosen slots and every packet recorded
// instead of sent. Packets from clients go in through Receive. Scripts
// report through record(...), which joins its arguments with spaces; clients
// are recorded as "Client:<name>".
#include "EngineWorldTest.h"

namespace ServerTest
{
	using namespace Tavrin3D;
	using TestWorld::Bytes;
	using TestWorld::Concat;

	inline std::string Describe(CArgument* pArgument) { return TestWorld::Describe(pArgument, true); }

	class CServerScriptTest : public TestWorld::CGameServerLuaTest
	{
	protected:
		CServerScriptTest() { m_bClientNames = true; }
	};
}
