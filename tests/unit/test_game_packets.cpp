// The game server's packet handler: admission by connection and anticheat
// state, the reports of peds and vehicles (syncer checks, game events, relays
// to the other clients), and the GTA IV matchmaking packets.
#include <cmath>
#include <limits>
#include <string>
#include <gtest/gtest.h>
#include "GameServerTest.h"
#include "GamePackets.h"

using namespace GameTest;
using namespace Tavrin3D::ToServer;

namespace
{
	std::string Describe(CArgument* pArgument)
	{
		if (!pArgument)
			return "none";
		if (pArgument->GetType() == ARGUMENT_NIL)
			return "nil";
		if (pArgument->GetType() == ARGUMENT_OBJECT || pArgument->GetType() == ARGUMENT_NETOBJECT)
		{
			CBaseObject* pObject = pArgument->ToObject();
			if (CNetObject* pElement = dynamic_cast<CNetObject*>(pObject))
				return "element:" + std::to_string(pElement->GetId());
			if (CNetMachine* pMachine = dynamic_cast<CNetMachine*>(pObject))
				return "client:" + std::to_string(pMachine->GetIndex());
			return "object";
		}
		int64 i = 0;
		if (pArgument->ToNumber(i))
			return std::to_string(i);
		return "?";
	}
	std::vector<std::string> Describe(const std::vector<Strong<CArgument>>& arguments)
	{
		std::vector<std::string> texts;
		for (const Strong<CArgument>& pArgument : arguments)
			texts.push_back(Describe(pArgument));
		return texts;
	}
	std::string Element(CNetObject* pObject) { return "element:" + std::to_string(pObject->GetId()); }

	// Three joined clients past the anticheat check; client 0 syncs a ped that
	// everyone has, client 1 another ped.
	class GamePackets : public testing::Test
	{
	protected:
		GamePackets()
		{
			m_pClients[0] = m_World.AddClient(0);
			m_pClients[1] = m_World.AddClient(1);
			m_pClients[2] = m_World.AddClient(2);
			m_pPed = m_World.AddPed({ m_pClients[0], m_pClients[1], m_pClients[2] });
			m_pOtherPed = m_World.AddPed({ m_pClients[1], m_pClients[0], m_pClients[2] });
			m_World.Sent().clear();
		}

		CGameWorld m_World;
		CGTAClient* m_pClients[3];
		CServerPed* m_pPed;
		CServerPed* m_pOtherPed;
	};
}

// The reports that are relayed to every client that has the ped but the
// sender, rebuilt from the values read (the ped id first, or after the kind of
// 147). A report about a ped the sender does not sync, an id of another kind or
// a body cut short changes nothing.
TEST_F(GamePackets, RelaysReportsAboutPedsTheSenderSyncs)
{
	CServerVehicle* pVehicle = m_World.AddVehicle({ m_pClients[0] });
	const int32 iPed = m_pPed->GetId();
	// Client 2 is far away: it does not have the ped.
	m_pPed->SetCreatedFor(2, false);
	const struct
	{
		uint32 id;
		tBytes body;
		EventHandlers::CEventType* pEvent;
		std::vector<std::string> arguments;
	} cases[] = {
		{ 123, Cat({ I32(iPed), U32(0xFFFFFFF0), U32(7), U8(0xFE) }), m_World.m_pManager->m_pOnPedFall,
			{ Element(m_pPed), "4294967280", "7", "-2" } },
		{ 124, I32(iPed), m_World.m_pManager->m_pOnPedJump, { Element(m_pPed) } },
		{ 125, I32(iPed), m_World.m_pManager->m_pOnPedCrouch, { Element(m_pPed) } },
		{ 126, I32(iPed), m_World.m_pManager->m_pOnPedUncrouch, { Element(m_pPed) } },
		{ 128, Cat({ I32(iPed), U8(3), U32(0x01020304), U32(0xA0B0C0D0) }), nullptr, {} },
		{ 144, Cat({ I32(iPed), U8(0x81) }), nullptr, {} },
		{ 145, Cat({ I32(iPed), U8(0) }), nullptr, {} },
		{ 146, Cat({ I32(iPed), U8(1), U8(2), U8(3), U8(4) }), nullptr, {} },
		{ 147, Cat({ U8(1), I32(iPed), F32(2.0f) }), nullptr, {} },
		{ 147, Cat({ U8(2), I32(iPed), F32(1), F32(2), F32(3), F32(-4), F32(5), F32(6), F32(0.5f) }), nullptr, {} },
		{ 148, I32(iPed), nullptr, {} },
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.id);
		int iCalls = 0;
		std::vector<Strong<CArgument>> arguments;
		if (c.pEvent)
			m_World.AddHandler(c.pEvent, &iCalls, false, &arguments);

		// Client 1 does not sync the ped; a vehicle's id names no ped; cut short.
		m_World.Sent().clear();
		m_World.Receive(1, c.id, c.body);
		tBytes vehicleBody = c.body;
		size_t idOffset = c.id == 147 ? 1 : 0;
		memcpy(&vehicleBody[idOffset], I32(pVehicle->GetId()).data(), 4);
		m_World.Receive(0, c.id, vehicleBody);
		m_World.Receive(0, c.id, tBytes(c.body.begin(), c.body.end() - 1));
		EXPECT_TRUE(m_World.Sent().empty());
		EXPECT_EQ(0, iCalls);

		m_World.Receive(0, c.id, c.body);
		ASSERT_EQ(1u, m_World.Sent().size());
		EXPECT_EQ(std::vector<tPeerHandle>({ PeerOf(1) }), m_World.ReceiversOf(c.id));
		for (const tSent& sent : m_World.Sent())
		{
			EXPECT_EQ(PacketBytes(c.id, { c.body }), sent.m_Bytes);
			EXPECT_EQ(PACKET_FLAG_RELIABLE, (int)sent.m_uiFlags);
		}
		if (c.pEvent)
		{
			EXPECT_EQ(1, iCalls);
			EXPECT_EQ(c.arguments, Describe(arguments));
			c.pEvent->RemoveHandlers();
		}
	}
}

// 147 carries a value that must lie in (0, 2]; other kinds and values that are
// not finite are never relayed.
TEST_F(GamePackets, MotionReportsOutOfRangeAreNotRelayed)
{
	const float NaN = std::numeric_limits<float>::quiet_NaN();
	const float Inf = std::numeric_limits<float>::infinity();
	const int32 iPed = m_pPed->GetId();
	const tBytes refused[] = {
		Cat({ U8(1), I32(iPed), F32(0.0f) }),
		Cat({ U8(1), I32(iPed), F32(2.5f) }),
		Cat({ U8(1), I32(iPed), F32(-1.0f) }),
		Cat({ U8(1), I32(iPed), F32(NaN) }),
		Cat({ U8(2), I32(iPed), F32(NaN), F32(0), F32(0), F32(0), F32(0), F32(0), F32(1.0f) }),
		Cat({ U8(2), I32(iPed), F32(0), F32(0), F32(0), F32(0), F32(Inf), F32(0), F32(1.0f) }),
		Cat({ U8(3), I32(iPed), F32(1.0f) }),
	};
	for (const tBytes& body : refused)
		m_World.Receive(0, GAME_PACKET_PED_MOTION, body);
	EXPECT_TRUE(m_World.Sent().empty());
}

// Until its anticheat answer matched, a client's packets other than the answer
// change nothing; a connect packet from a peer that has a client is dropped.
TEST_F(GamePackets, AdmissionByAnticheatState)
{
	CGTAClient* pNew = m_World.AddClient(3, false);
	CServerPed* pPed = m_World.AddPed({ pNew, m_pClients[0], m_pClients[1], m_pClients[2] });
	m_World.Sent().clear();

	int iJumps = 0;
	m_World.AddHandler(m_World.m_pManager->m_pOnPedJump, &iJumps);
	m_World.Receive(3, GAME_PACKET_PED_JUMP, I32(pPed->GetId()));
	m_World.Receive(3, GAME_PACKET_CAMERA_INTERIOR, U8(4));
	// A sync of its ped (one entry for the ped with a position) is not read either.
	tBytes sync = Cat({ I32(-1), F32(500.0f), F32(0), F32(0) });
	tBytes entry = Cat({ U16(1), U16((uint32)(8 + sync.size())), U32(ELEMENT_TYPE_PED), I32(pPed->GetId()), sync });
	m_World.Receive(3, 4, entry);
	CVector3D vecPosition;
	pPed->GetPosition(vecPosition);
	EXPECT_EQ(0, iJumps);
	EXPECT_EQ(0, pNew->GetCameraInterior());
	EXPECT_EQ(0.0f, vecPosition.x);
	EXPECT_TRUE(m_World.Sent().empty());

	// A connect packet from a peer with a client would be refused by the
	// admission (an empty body); it never gets there.
	m_World.Receive(3, 1, {});
	m_World.Receive(0, 1, {});
	EXPECT_TRUE(m_World.Disconnected().empty());
	// A peer without a client: only a connect packet is read (and refused here).
	m_World.Receive(9, GAME_PACKET_PED_JUMP, I32(pPed->GetId()));
	EXPECT_TRUE(m_World.Disconnected().empty());
	m_World.Receive(9, 1, {});
	ASSERT_EQ(1u, m_World.Disconnected().size());
	EXPECT_EQ(PeerOf(9), m_World.Disconnected()[0].first);

	m_World.Receive(3, GAME_PACKET_ANTICHEAT, U32(0));
	EXPECT_TRUE(pNew->IsAnticheatPassed());
	m_World.Receive(3, GAME_PACKET_PED_JUMP, I32(pPed->GetId()));
	m_World.Receive(3, GAME_PACKET_CAMERA_INTERIOR, U8(4));
	EXPECT_EQ(1, iJumps);
	EXPECT_EQ(4, pNew->GetCameraInterior());
	EXPECT_EQ(3u, m_World.SentOf(GAME_PACKET_PED_JUMP).size());
}

// Entering (kinds 2 and 3) asks OnPedEnterVehicle, then gives the vehicle the
// ped's syncer and tells the clients that have the ped; leaving (kind 1) asks
// OnPedExitVehicle about the vehicle the ped is in.
TEST_F(GamePackets, EnteringAndLeavingVehicles)
{
	CGTAClient* pOutsider = m_World.AddClient(3);
	CServerVehicle* pVehicle = m_World.AddVehicle({ m_pClients[1], m_pClients[0] });
	const int32 iPed = m_pPed->GetId(), iVehicle = pVehicle->GetId();
	int iEnters = 0, iExits = 0;
	std::vector<Strong<CArgument>> arguments;
	m_World.AddHandler(m_World.m_pManager->m_pOnPedEnterVehicle, &iEnters, true, &arguments);
	m_World.Sent().clear();

	// Prevented: nothing sent, the syncer stays.
	m_World.Receive(0, GAME_PACKET_VEHICLE_ENTRY, Cat({ I32(iPed), U8(2), I32(iVehicle) }));
	EXPECT_EQ(1, iEnters);
	EXPECT_EQ((std::vector<std::string>{ Element(m_pPed), Element(pVehicle), "1" }), Describe(arguments));
	EXPECT_EQ(m_pClients[1], pVehicle->GetSyncer());
	EXPECT_TRUE(m_World.Sent().empty());

	m_World.m_pManager->m_pOnPedEnterVehicle->RemoveHandlers();
	m_World.AddHandler(m_World.m_pManager->m_pOnPedEnterVehicle, &iEnters, false, &arguments);
	m_World.Receive(0, GAME_PACKET_VEHICLE_ENTRY, Cat({ I32(iPed), U8(3), I32(iVehicle) }));
	EXPECT_EQ(2, iEnters);
	EXPECT_EQ("0", Describe(arguments[2]));
	EXPECT_EQ(m_pClients[0], pVehicle->GetSyncer());
	// To the clients that have the ped (the outsider has not).
	EXPECT_EQ(std::vector<tPeerHandle>({ PeerOf(0), PeerOf(1), PeerOf(2) }), m_World.ReceiversOf(GAME_PACKET_VEHICLE_ENTRY));
	EXPECT_EQ(Cat({ I32(iPed), U8(3), I32(iVehicle) }), m_World.SentOf(GAME_PACKET_VEHICLE_ENTRY)[0].GetBody());
	// The ped's own vehicle state comes with its sync, not from here.
	EXPECT_EQ(-1, m_pPed->GetVehicleId());

	// No vehicle, a ped's id, a vehicle the sender does not have, another
	// client's ped, or an unknown kind: nothing.
	CServerVehicle* pUnknown = m_World.AddVehicle({ pOutsider });
	m_World.Sent().clear();
	const tBytes ignored[] = {
		Cat({ I32(iPed), U8(2), I32(-1) }),
		Cat({ I32(iPed), U8(2), I32(m_pOtherPed->GetId()) }),
		Cat({ I32(iPed), U8(2), I32(pUnknown->GetId()) }),
		Cat({ I32(m_pOtherPed->GetId()), U8(2), I32(iVehicle) }),
		Cat({ I32(iPed), U8(7), I32(iVehicle) }),
		Cat({ I32(iPed), U8(2) }),
		Cat({ I32(iPed), U8(1) }), // the ped is in no vehicle
	};
	for (const tBytes& body : ignored)
		m_World.Receive(0, GAME_PACKET_VEHICLE_ENTRY, body);
	EXPECT_EQ(2, iEnters);
	EXPECT_EQ(pOutsider, pUnknown->GetSyncer());
	EXPECT_TRUE(m_World.Sent().empty());

	// A syncer a script forced stays with its client.
	pVehicle->SetSyncer(m_pClients[2], true);
	m_World.Receive(0, GAME_PACKET_VEHICLE_ENTRY, Cat({ I32(iPed), U8(2), I32(iVehicle) }));
	EXPECT_EQ(m_pClients[2], pVehicle->GetSyncer());

	// Leaving the vehicle the ped is in.
	m_pPed->SetVehicleEnteringState(pVehicle, 0, VEHICLE_ENTERING_STATE_INSIDE);
	m_World.AddHandler(m_World.m_pManager->m_pOnPedExitVehicle, &iExits, false, &arguments);
	m_World.Sent().clear();
	m_World.Receive(0, GAME_PACKET_VEHICLE_ENTRY, Cat({ I32(iPed), U8(1) }));
	EXPECT_EQ(1, iExits);
	EXPECT_EQ((std::vector<std::string>{ Element(m_pPed), Element(pVehicle) }), Describe(arguments));
	ASSERT_EQ(3u, m_World.SentOf(GAME_PACKET_VEHICLE_ENTRY).size());
	EXPECT_EQ(Cat({ I32(iPed), U8(1) }), m_World.SentOf(GAME_PACKET_VEHICLE_ENTRY)[0].GetBody());
}

// Leaving (kind 1) goes by the vehicle id the ped's sync carried: -1 does
// nothing; a vehicle's id gives OnPedExitVehicle that vehicle; a handler that
// prevents it stops the packet. A sync that names no vehicle (an id nothing
// has, another ped's) is not taken: the ped leaves the vehicle it is in.
TEST_F(GamePackets, LeavingGoesByThePedsVehicleId)
{
	CServerVehicle* pVehicle = m_World.AddVehicle({ m_pClients[0] });
	const int32 iPed = m_pPed->GetId();
	// The ped's sync as its syncer sends it, with only the vehicle id of interest.
	auto SyncVehicleId = [&](int32 iVehicle, int32 iTaken) {
		tBytes sync = Cat({ I32(-1), F32(0), F32(0), F32(0), F32(0), F32(0), F32(0), F32(0), F32(0), F32(0),
			F32(0), F32(0), F32(100.0f), U8(0), I32(iVehicle), U8(0), U16(0), U16(0), U16(0), U8(0), F32(0), U8(0), U8(0) });
		m_World.Receive(0, 4, Cat({ U16(1), U16((uint32)(8 + sync.size())), U32(ELEMENT_TYPE_PED), I32(iPed), sync }));
		ASSERT_EQ(iTaken, m_pPed->GetVehicleId());
	};
	const struct
	{
		const char* szName;
		int32 iVehicle;
		bool bPrevent;
		int iEvents;
		bool bSent;
	} cases[] = {
		{ "no vehicle", -1, false, 0, false },
		{ "a vehicle", pVehicle->GetId(), false, 1, true },
		{ "prevented", pVehicle->GetId(), true, 1, false },
		{ "an id naming nothing", 5000, false, 1, true },
		{ "another ped's id", m_pOtherPed->GetId(), false, 1, true },
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.szName);
		SyncVehicleId(c.iVehicle, c.iEvents ? pVehicle->GetId() : -1);
		int iExits = 0;
		std::vector<Strong<CArgument>> arguments;
		m_World.AddHandler(m_World.m_pManager->m_pOnPedExitVehicle, &iExits, c.bPrevent, &arguments);
		m_World.Sent().clear();
		m_World.Receive(0, GAME_PACKET_VEHICLE_ENTRY, Cat({ I32(iPed), U8(1) }));
		EXPECT_EQ(c.iEvents, iExits);
		if (c.iEvents)
		{
			EXPECT_EQ((std::vector<std::string>{ Element(m_pPed), Element(pVehicle) }), Describe(arguments));
		}
		if (c.bSent)
		{
			EXPECT_EQ(std::vector<tPeerHandle>({ PeerOf(0), PeerOf(1), PeerOf(2) }), m_World.ReceiversOf(GAME_PACKET_VEHICLE_ENTRY));
			EXPECT_EQ(Cat({ I32(iPed), U8(1) }), m_World.SentOf(GAME_PACKET_VEHICLE_ENTRY)[0].GetBody());
		}
		else
		{
			EXPECT_TRUE(m_World.Sent().empty());
		}
		m_World.m_pManager->m_pOnPedExitVehicle->RemoveHandlers();
	}
}

// Wasted, engine, siren and pickups: each only from the element's syncer.
TEST_F(GamePackets, WastedEngineSirenAndPickups)
{
	CServerVehicle* pVehicle = m_World.AddVehicle({ m_pClients[0], m_pClients[1] });
	const int32 iPed = m_pPed->GetId(), iVehicle = pVehicle->GetId();
	int iWasted = 0, iCollected = 0;
	std::vector<Strong<CArgument>> arguments;
	m_World.AddHandler(m_World.m_pManager->m_pOnPedWasted, &iWasted, false, &arguments);

	m_World.Receive(1, GAME_PACKET_PED_WASTED, Cat({ I32(iPed), I32(-1), U8(1), U8(2) }));
	EXPECT_FALSE(m_pPed->IsWasted());
	m_World.Receive(0, GAME_PACKET_PED_WASTED, Cat({ I32(iPed), I32(m_pOtherPed->GetId()), U8(9), U8(200) }));
	EXPECT_TRUE(m_pPed->IsWasted());
	EXPECT_EQ((std::vector<std::string>{ Element(m_pPed), Element(m_pOtherPed), "9", "200", "client:0" }), Describe(arguments));
	m_World.Receive(0, GAME_PACKET_PED_WASTED, Cat({ I32(iPed), I32(31000), U8(0), U8(0) }));
	EXPECT_EQ(2, iWasted);
	EXPECT_EQ("nil", Describe(arguments[1]));

	m_World.Sent().clear();
	m_World.Receive(1, GAME_PACKET_VEHICLE_ENGINE, Cat({ I32(iVehicle), U8(1) }));
	EXPECT_FALSE(pVehicle->IsEngineOn());
	m_World.Receive(0, GAME_PACKET_VEHICLE_ENGINE, Cat({ I32(iVehicle), U8(5) }));
	EXPECT_TRUE(pVehicle->IsEngineOn());
	EXPECT_EQ(2u, m_World.SentOf(ToClient::ELEMENT_PACKET_VEHICLE_ENGINE).size());

	m_World.Sent().clear();
	m_World.Receive(0, GAME_PACKET_VEHICLE_SIREN, Cat({ I32(iVehicle), U8(0) }));
	EXPECT_TRUE(m_World.Sent().empty());
	m_World.Receive(1, GAME_PACKET_VEHICLE_SIREN, Cat({ I32(iVehicle), U8(1) }));
	EXPECT_FALSE(pVehicle->IsSirenOn());
	m_World.Receive(0, GAME_PACKET_VEHICLE_SIREN, Cat({ I32(iVehicle), U8(3) }));
	m_World.Receive(0, GAME_PACKET_VEHICLE_SIREN, Cat({ I32(iVehicle), U8(1) }));
	EXPECT_TRUE(pVehicle->IsSirenOn());
	ASSERT_EQ(2u, m_World.SentOf(ToClient::ELEMENT_PACKET_VEHICLE_SIREN).size());
	EXPECT_EQ(Cat({ I32(iVehicle), U8(1) }), m_World.SentOf(ToClient::ELEMENT_PACKET_VEHICLE_SIREN)[0].GetBody());

	// The pickup's syncer reports, for a ped it syncs or its own player: never
	// for a ped another client syncs.
	CServerPickup* pPickup = m_World.Add(new CServerPickup(m_World.m_pManager), { m_pClients[1] });
	m_World.AddHandler(m_World.m_pManager->m_pOnPickupCollected, &iCollected, false, &arguments);
	m_World.Receive(0, GAME_PACKET_PICKUP_COLLECTED, Cat({ I32(pPickup->GetId()), I32(iPed) }));
	m_World.Receive(1, GAME_PACKET_PICKUP_COLLECTED, Cat({ I32(pPickup->GetId()), I32(iVehicle) }));
	m_World.Receive(1, GAME_PACKET_PICKUP_COLLECTED, Cat({ I32(iVehicle), I32(m_pOtherPed->GetId()) }));
	m_World.Receive(1, GAME_PACKET_PICKUP_COLLECTED, Cat({ I32(pPickup->GetId()), I32(iPed) }));
	EXPECT_EQ(0, iCollected);
	m_World.Receive(1, GAME_PACKET_PICKUP_COLLECTED, Cat({ I32(pPickup->GetId()), I32(m_pOtherPed->GetId()) }));
	EXPECT_EQ(1, iCollected);
	EXPECT_EQ((std::vector<std::string>{ Element(pPickup), Element(m_pOtherPed) }), Describe(arguments));
	// Its own player, whoever syncs it.
	m_pClients[1]->SetPlayer(m_pPed);
	m_World.Receive(1, GAME_PACKET_PICKUP_COLLECTED, Cat({ I32(pPickup->GetId()), I32(iPed) }));
	EXPECT_EQ(2, iCollected);
	EXPECT_EQ((std::vector<std::string>{ Element(pPickup), Element(m_pPed) }), Describe(arguments));
}

// The GTA IV matchmaking packets: session values, matchmaking answers, session
// data and the messages forwarded to one client.
TEST(GamePacketsIV, MatchmakingAndSessions)
{
	CGameWorld world(GAME_ID_GTA_IV);
	CGTAClient* pSender = world.AddClient(0);
	CGTAClient* pTarget = world.AddClient(7);

	// 138: both values sign-extended; short bodies leave them.
	world.Receive(0, GAME_PACKET_IV_SESSION_VALUES, { 9, 0xFF, 3 });
	EXPECT_EQ(0xFFFFFFFFu, pSender->GetSessionB());
	EXPECT_EQ(3u, pSender->GetSessionA());
	world.Receive(0, GAME_PACKET_IV_SESSION_VALUES, { 9, 5 });
	EXPECT_EQ(0xFFFFFFFFu, pSender->GetSessionB());

	// 139 with the default game mode 8: a quick match.
	world.Receive(0, GAME_PACKET_IV_MATCHMAKING, { 0xFE });
	ASSERT_EQ(1u, world.SentOf(ToClient::GAME_PACKET_IV_QUICK_MATCH).size());
	EXPECT_EQ(Cat({ U32(8), U32(0xFFFFFFFE) }), world.SentOf(ToClient::GAME_PACKET_IV_QUICK_MATCH)[0].GetBody());
	EXPECT_EQ(PeerOf(0), world.SentOf(ToClient::GAME_PACKET_IV_QUICK_MATCH)[0].m_Peer);
	// The episode replaces the client's; without a game mode the answer is 134.
	world.m_Server.SetIVEpisode(2);
	world.m_Server.SetIVGameMode(-1);
	world.Receive(0, GAME_PACKET_IV_MATCHMAKING, { 0x01 });
	ASSERT_EQ(1u, world.SentOf(ToClient::GAME_PACKET_IV_MATCHMAKING_REPLY).size());
	EXPECT_EQ(U32(2), world.SentOf(ToClient::GAME_PACKET_IV_MATCHMAKING_REPLY)[0].GetBody());
	EXPECT_EQ(0xFFFFFFFFu, pSender->GetSessionA());
	EXPECT_EQ(2u, pSender->GetSessionB());

	// 140: stored only when whole; 141 answers with the target's data.
	world.Receive(7, GAME_PACKET_IV_SESSION_DATA, { 1, 3, 'a', 'b' });
	EXPECT_FALSE(pTarget->HasSessionData());
	world.Receive(7, GAME_PACKET_IV_SESSION_DATA, { 1, 3, 'a', 'b', 'c' });
	world.Sent().clear();
	world.Receive(0, GAME_PACKET_IV_SESSION_QUERY, U16(7));
	world.Receive(0, GAME_PACKET_IV_SESSION_QUERY, U16(300));
	world.Receive(0, GAME_PACKET_IV_SESSION_QUERY, U16(9)); // an empty slot
	ASSERT_EQ(1u, world.Sent().size());
	EXPECT_EQ(PacketBytes(ToClient::GAME_PACKET_IV_SESSION_ANSWER, { U16(7), U8(1), U8(3), { 'a', 'b', 'c' } }), world.Sent()[0].m_Bytes);
	EXPECT_EQ(PeerOf(0), world.Sent()[0].m_Peer);
	// The console holds slot 255 (clients have it in their machine list): the
	// answer about it says it has no session data.
	world.Sent().clear();
	world.Receive(0, GAME_PACKET_IV_SESSION_QUERY, U16(255));
	ASSERT_EQ(1u, world.Sent().size());
	EXPECT_EQ(PacketBytes(ToClient::GAME_PACKET_IV_SESSION_ANSWER, { U16(255), U8(0) }), world.Sent()[0].m_Bytes);
	EXPECT_EQ(PeerOf(0), world.Sent()[0].m_Peer);
	world.Receive(7, GAME_PACKET_IV_SESSION_DATA, { 0 });
	world.Sent().clear();
	world.Receive(0, GAME_PACKET_IV_SESSION_QUERY, U16(7));
	EXPECT_EQ(PacketBytes(ToClient::GAME_PACKET_IV_SESSION_ANSWER, { U16(7), U8(0) }), world.Sent()[0].m_Bytes);

	// 133 and 143: forwarded unreliably on channel 4 with the rest of the packet.
	world.Sent().clear();
	world.Receive(0, GAME_PACKET_IV_PEER_MESSAGE, Cat({ U16(7), U16(0) , { 1, 2 } }));
	world.Receive(0, GAME_PACKET_IV_PEER_MESSAGE, Cat({ U16(8), U16(5), { 1, 2 } }));
	world.Receive(0, GAME_PACKET_IV_PEER_MESSAGE2, Cat({ U16(1), U16(7), U16(0), { 1 } }));
	EXPECT_TRUE(world.Sent().empty());
	world.Receive(0, GAME_PACKET_IV_PEER_MESSAGE, Cat({ U16(7), U16(5), { 1, 2, 3 } }));
	world.Receive(0, GAME_PACKET_IV_PEER_MESSAGE2, Cat({ U16(0xAAAA), U16(7), U16(6) }));
	ASSERT_EQ(2u, world.Sent().size());
	EXPECT_EQ(PacketBytes(GAME_PACKET_IV_PEER_MESSAGE, { U16(0), U16(5), { 1, 2, 3 } }), world.Sent()[0].m_Bytes);
	EXPECT_EQ(PacketBytes(GAME_PACKET_IV_PEER_MESSAGE2, { U16(0xAAAA), U16(0), U16(6) }), world.Sent()[1].m_Bytes);
	for (const tSent& sent : world.Sent())
	{
		EXPECT_EQ(PeerOf(7), sent.m_Peer);
		EXPECT_EQ(0u, sent.m_uiFlags);
		EXPECT_EQ(4, sent.m_ucChannel);
	}
}

// On other games the native multiplayer packets are dropped.
TEST(GamePacketsIV, NativeMultiplayerOnlyForGTAIV)
{
	CGameWorld world(GAME_ID_GTA_III);
	world.m_Server.SetIVNativeMultiplayer(true);
	EXPECT_FALSE(world.m_Server.IsIVNativeMultiplayer());
	CGTAClient* pTarget = world.AddClient(0);
	world.AddClient(1);
	world.Receive(1, GAME_PACKET_IV_PEER_MESSAGE, Cat({ U16(0), U16(5) }));
	world.Receive(1, GAME_PACKET_IV_PEER_MESSAGE2, Cat({ U16(0), U16(0), U16(5) }));
	world.Receive(1, GAME_PACKET_IV_SESSION_QUERY, U16(0));
	world.Receive(0, GAME_PACKET_IV_SESSION_DATA, { 1, 1, 'x' });
	EXPECT_TRUE(world.Sent().empty());
	EXPECT_FALSE(pTarget->HasSessionData());
	// Matchmaking still answers, without a quick match.
	world.Receive(1, GAME_PACKET_IV_MATCHMAKING, { 4 });
	EXPECT_EQ(1u, world.SentOf(ToClient::GAME_PACKET_IV_MATCHMAKING_REPLY).size());
	EXPECT_TRUE(world.SentOf(ToClient::GAME_PACKET_IV_QUICK_MATCH).empty());
}
