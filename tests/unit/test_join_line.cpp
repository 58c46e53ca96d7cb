// The join line: admissions and ready packets wait for a pass to run them, a
// few a pass, in the order they came; a peer that goes meanwhile leaves
// nothing behind, and a step asked for twice runs once.
#include <gtest/gtest.h>
#include "GameServerTest.h"

using namespace GameTest;

namespace
{
	// Passes of the join line until it is empty; how many it took.
	int RunLine(CGameWorld& world)
	{
		int passes = 0;
		while (world.m_Server.GetJoinLineLength() > 0 && passes < 10000)
		{
			world.m_Server.RunJoinLine();
			passes++;
		}
		return passes;
	}

	struct JoinLine : ::testing::Test
	{
		JoinLine() { m_World.m_Server.GetSettings().SetGame("gta:iii"); }
		CGameWorld m_World;
	};
}

TEST_F(JoinLine, AWaveIsAdmittedInTheOrderItCame)
{
	const int PEERS = 30;   // within the default player limit
	for (int i = 0; i < PEERS; i++)
		m_World.Deliver(i + 1, PACKET_CONNECT, ConnectBody("", "Wave" + std::to_string(i)));
	// Nothing is decided until a pass runs the line.
	EXPECT_TRUE(m_World.SentOf(PACKET_ACCEPT).empty());
	EXPECT_EQ((size_t)PEERS, m_World.m_Server.GetJoinLineLength());
	EXPECT_GE(RunLine(m_World), 1);

	std::vector<tPeerHandle> expected;
	for (int i = 0; i < PEERS; i++)
		expected.push_back(PeerOf(i + 1));
	EXPECT_EQ(expected, m_World.ReceiversOf(PACKET_ACCEPT));
	for (int i = 0; i < PEERS; i++)
	{
		CNetMachine* pClient = m_World.m_Server.GetMachineFromPeer(PeerOf(i + 1));
		ASSERT_NE(nullptr, pClient) << i;
		EXPECT_EQ(i, pClient->GetIndex());
		EXPECT_EQ("Wave" + std::to_string(i), pClient->GetName());
	}
	EXPECT_EQ((size_t)PEERS, m_World.m_Server.GetClientCount());
}

TEST_F(JoinLine, APeerThatGoesWhileInLineLeavesNothing)
{
	m_World.Deliver(5, PACKET_CONNECT, ConnectBody("", "Ghost"));
	m_World.Deliver(6, PACKET_CONNECT, ConnectBody("", "Stays"));
	m_World.m_Server.OnPlayerDisconnect(PeerOf(5), 0);
	RunLine(m_World);
	EXPECT_EQ(nullptr, m_World.m_Server.GetMachineFromPeer(PeerOf(5)));
	EXPECT_EQ(std::vector<tPeerHandle>{ PeerOf(6) }, m_World.ReceiversOf(PACKET_ACCEPT));
	EXPECT_EQ(1u, m_World.m_Server.GetClientCount());
}

TEST_F(JoinLine, AStepAskedForTwiceRunsOnce)
{
	// A second connect while the first waits is ignored.
	m_World.Deliver(3, PACKET_CONNECT, ConnectBody("", "First"));
	m_World.Deliver(3, PACKET_CONNECT, ConnectBody("", "Second"));
	RunLine(m_World);
	ASSERT_NE(nullptr, m_World.m_Server.GetMachineFromPeer(PeerOf(3)));
	EXPECT_EQ("First", m_World.m_Server.GetMachineFromPeer(PeerOf(3))->GetName());
	EXPECT_EQ(1u, m_World.SentOf(PACKET_ACCEPT).size());

	// The client answers the anticheat request, then sends its ready packet twice.
	CGTAClient* pClient = dynamic_cast<CGTAClient*>(m_World.m_Server.GetMachineFromPeer(PeerOf(3)));
	ASSERT_NE(nullptr, pClient);
	pClient->SetAnticheatPassed(true);
	m_World.Deliver(3, PACKET_READY, tBytes());
	m_World.Deliver(3, PACKET_READY, tBytes());
	EXPECT_FALSE(pClient->IsJoined());
	RunLine(m_World);
	EXPECT_TRUE(pClient->IsJoined());
	EXPECT_EQ(1u, m_World.SentOf(PACKET_JOINED).size());
}
