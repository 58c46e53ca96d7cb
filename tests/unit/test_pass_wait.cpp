// How long the main loop waits for input after a pass: an idle server sleeps
// long, but never past a script timer, and anything a pass has to keep moving
// brings back the short wait.
#include <gtest/gtest.h>
#include "EngineWorldTest.h"
#include "Scripting/Events.h"

using namespace Tavrin3D;

namespace
{
	class PassWaitTest : public TestWorld::CGameServerLuaTest
	{
	protected:
		uint32_t Wait() { return m_pServer->GetPassWait(); }
		// The resource manager's step of a pass of that many seconds.
		void Advance(double dSeconds)
		{
			FrameTimeInfo info(dSeconds, 0, 0.0);
			m_pServer->GetResourceMgr()->Process(&info);
		}
		EventHandlers::CEventHandlers* Events() const { return m_pServer->GetResourceMgr()->GetEventHandlers(); }
	};
}

TEST_F(PassWaitTest, AnIdleServerWaitsLongButNoLaterThanItsNextTimer)
{
	EXPECT_EQ(CBaseServer::IDLE_WAIT_MS, Wait());

	CResource* pResource = StartResource("clock", "later = setTimeout(record, 12, 'x')\n");
	ASSERT_NE(nullptr, pResource) << Logged();
	EXPECT_EQ(12u, Wait());
	Advance(0.005);
	EXPECT_EQ(7u, Wait());
	// A timer due sooner than the usual wait still waits that long.
	ASSERT_NE(nullptr, StartResource("soon", "setInterval(record, 1, 'y')\n")) << Logged();
	EXPECT_EQ(CBaseServer::PASS_WAIT_MS, Wait());
	EXPECT_TRUE(m_pServer->GetResourceMgr()->FindResourceByName("soon")->Stop(false));
	Advance(0.01);
	EXPECT_EQ(std::vector<std::string>{ "x" }, Take());
	// One due later than the idle wait does not lengthen it.
	ASSERT_NE(nullptr, StartResource("hour", "setTimeout(record, 3600000, 'z')\n")) << Logged();
	Advance(0.0);
	EXPECT_EQ(CBaseServer::IDLE_WAIT_MS, Wait());
}

TEST_F(PassWaitTest, WorkEveryPassMustSeeKeepsTheShortWait)
{
	// A handler of OnProcess is owed every pass.
	CResource* pResource = StartResource("pulse", "addEventHandler('OnProcess', function(event, delta) end)\n");
	ASSERT_NE(nullptr, pResource) << Logged();
	EXPECT_EQ(CBaseServer::PASS_WAIT_MS, Wait());
	EXPECT_TRUE(pResource->Stop(false));
	EXPECT_EQ(CBaseServer::IDLE_WAIT_MS, Wait());

	// A queued latent event runs at the next pass, held or not.
	CArgumentArray arguments;
	Events()->QueueLatentEvent(Events()->FindEventType("OnServerStart"), arguments, nullptr, true);
	EXPECT_EQ(CBaseServer::PASS_WAIT_MS, Wait());
}
