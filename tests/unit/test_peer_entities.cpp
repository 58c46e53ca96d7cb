// Client-created entities: local vehicles and peds announced by a client
// become networked elements synced by that client, within limits, and only
// while the server allows it.
#include <string>
#include <gtest/gtest.h>
#include "GameServerTest.h"
#include "Peer2PeerSystem.h"
#include "Elements/Blip.h"

using namespace GameTest;

namespace
{
	tBytes Vec(float x, float y, float z) { return Cat({ F32(x), F32(y), F32(z) }); }

	// The networked-object create part: syncer slot, parent id, dimension, name, no data.
	tBytes NetCreatePart(uint32 uiSyncer = 0xFFFFFFFF, int32 iParent = -1, const char* szName = "")
	{
		return Cat({ U32(uiSyncer), I32(iParent), I32(0), Str(szName), U16(0) });
	}

	struct tLocalVehicle
	{
		uint32 uiLocalId = 77;
		uint64 uiToken = 0x1122334455667788ull;
		uint8 ucKind = 1;
		CVector3D vecPosition = CVector3D(100.0f, 0.0f, 10.0f);
		tBytes netPart = NetCreatePart();

		tBytes Build() const
		{
			tBytes matrix = Cat({ Vec(1, 0, 0), F32(0), Vec(0, 1, 0), F32(0), Vec(0, 0, 1), F32(0),
				Vec(vecPosition.x, vecPosition.y, vecPosition.z), F32(1) });
			return Cat({ U32(uiLocalId), U64(uiToken),
				// create: networked-object part, model, interior, kind, flags, lock, colours
				netPart, I32(130), U8(0), U8(ucKind), U32(0), U8(1), U8(1), U8(2), U8(3), U8(4),
				// sync: matrix, velocity, turn velocity, flags, health, values, sync byte and word, damage, extra flags
				matrix, Vec(0, 0, 0), Vec(0, 0, 0), U32(0), F32(800.0f), Vec(0, 0, 0), U8(0), U32(0), U8(0), U8(0) });
		}
	};

	struct tLocalPed
	{
		uint32 uiLocalId = 5;
		uint64 uiToken = 42;
		CVector3D vecPosition = CVector3D(3.0f, 4.0f, 5.0f);
		tBytes netPart = NetCreatePart();

		tBytes Build() const
		{
			return Cat({ U32(uiLocalId), U64(uiToken), netPart, I32(7), U8(0), U8(0), U32(4),
				I32(-1), Vec(vecPosition.x, vecPosition.y, vecPosition.z), Vec(0, 0, 0), Vec(0, 0, 0), F32(0), F32(0),
				F32(90.0f), U8(0), I32(-1), U8(0), U16(0), U16(0), U16(0), U8(0), F32(0), U8(0), U8(0) });
		}
	};

	class PeerEntities : public testing::Test
	{
	protected:
		PeerEntities()
		{
			m_pClient = m_World.AddClient(0);
			m_pOther = m_World.AddClient(1);
			m_World.m_Server.SetSyncLocalEntities(true);
		}

		// The answers (packet 112) sent so far, as bodies, to the client's peer.
		std::vector<tBytes> Answers(int slot = 0)
		{
			std::vector<tBytes> answers;
			for (const tSent& sent : m_World.SentOf(Tavrin3D::ToClient::PACKET_LOCAL_ENTITY))
			{
				EXPECT_EQ(PeerOf(slot), sent.m_Peer);
				EXPECT_EQ(0, sent.m_ucChannel);
				EXPECT_EQ(PACKET_FLAG_RELIABLE, (int)sent.m_uiFlags);
				answers.push_back(sent.GetBody());
			}
			return answers;
		}
		tBytes Answer(uint32 uiType, uint32 uiLocalId, uint64 uiToken, int32 iId)
		{
			return Cat({ U32(uiType), U32(uiLocalId), U64(uiToken), I32(iId) });
		}

		CGameWorld m_World;
		CGTAClient* m_pClient;
		CGTAClient* m_pOther;
	};
}

// With the switch off (as it starts) nothing is made and nothing answered.
TEST(PeerEntitySwitch, OffByDefault)
{
	CGameWorld world;
	world.AddClient(0);
	EXPECT_FALSE(world.m_Server.GetSyncLocalEntities());
	world.Receive(0, Tavrin3D::ToServer::PACKET_LOCAL_VEHICLE, tLocalVehicle().Build());
	world.Receive(0, Tavrin3D::ToServer::PACKET_LOCAL_PED, tLocalPed().Build());
	EXPECT_EQ(0u, world.m_pManager->GetObjectCount());
	EXPECT_TRUE(world.Sent().empty());
}

// A vehicle of creation kind 1 or 3 near an entity is refused with -1; of kind
// 2 it is registered wherever it stands. A registered vehicle is the
// announcer's: synced and created for it, kept while it has it.
TEST_F(PeerEntities, LocalVehiclesAndTheNearnessTest)
{
	CServerPed* pPed = m_World.AddPed();
	pPed->SetPosition(CVector3D(103.0f, 4.0f, 10.0f)); // 5 units away
	size_t count = m_World.m_pManager->GetObjectCount();

	for (uint8 ucKind : { 1, 3 })
	{
		SCOPED_TRACE(ucKind);
		m_World.Sent().clear();
		tLocalVehicle vehicle;
		vehicle.ucKind = ucKind;
		m_World.Receive(0, Tavrin3D::ToServer::PACKET_LOCAL_VEHICLE, vehicle.Build());
		EXPECT_EQ(count, m_World.m_pManager->GetObjectCount());
		EXPECT_EQ(std::vector<tBytes>({ Answer(142, 77, 0x1122334455667788ull, -1) }), Answers());
	}
	// 10.5 units away is far enough.
	m_World.Sent().clear();
	tLocalVehicle far;
	far.vecPosition = CVector3D(103.0f, 14.0f, 10.0f + 1.5f);
	far.uiLocalId = 78;
	m_World.Receive(0, Tavrin3D::ToServer::PACKET_LOCAL_VEHICLE, far.Build());
	EXPECT_EQ(count + 1, m_World.m_pManager->GetObjectCount());

	m_World.Sent().clear();
	tLocalVehicle vehicle;
	vehicle.ucKind = 2;
	m_World.Receive(0, Tavrin3D::ToServer::PACKET_LOCAL_VEHICLE, vehicle.Build());
	ASSERT_EQ(count + 2, m_World.m_pManager->GetObjectCount());
	std::vector<tBytes> answers = Answers();
	ASSERT_EQ(1u, answers.size());
	int32 iId = 0;
	memcpy(&iId, &answers[0][16], 4);
	EXPECT_EQ(Answer(142, 77, 0x1122334455667788ull, iId), answers[0]);
	CServerVehicle* pVehicle = CServerVehicle::FromObject(m_World.m_pManager->GetObjectFromId(iId));
	ASSERT_NE(nullptr, pVehicle);
	EXPECT_EQ(77, pVehicle->GetLocalId());
	EXPECT_EQ(130, pVehicle->GetModelIndex());
	EXPECT_EQ(800.0f, pVehicle->GetHealth());
	EXPECT_EQ(m_pClient, pVehicle->GetSyncer());
	EXPECT_TRUE(pVehicle->IsCreatedFor(m_pClient));
	EXPECT_FALSE(pVehicle->IsCreatedFor(m_pOther));
	EXPECT_TRUE(pVehicle->GetFlag(tNetObjectFlags::ALWAYS_EXIST_FOR_SYNCER));
	EXPECT_TRUE(pVehicle->GetFlag(tNetObjectFlags::TRANSIENT));
	EXPECT_EQ(nullptr, pVehicle->GetResource());
}

// The nearness test: only creation kinds 1 and 3 of vehicles, only against
// entities, and only nearer than 10 units (straight line, three dimensions).
TEST_F(PeerEntities, NearnessTestByKindDistanceAndElement)
{
	CServerPed* pPed = m_World.AddPed();
	pPed->SetPosition(CVector3D(0.0f, 0.0f, 0.0f));
	CServerBlip* pBlip = m_World.Add(new CServerBlip(m_World.m_pManager));
	pBlip->SetPosition(CVector3D(500.0f, 0.0f, 0.0f));
	const struct
	{
		const char* szName;
		uint32 id;
		uint8 ucKind;
		CVector3D vecPosition;
		bool bMade;
	} cases[] = {
		{ "kind 1 at 9.9 units", Tavrin3D::ToServer::PACKET_LOCAL_VEHICLE, 1, CVector3D(0.0f, 0.0f, 9.9f), false },
		{ "kind 3 at 5 units in three dimensions", Tavrin3D::ToServer::PACKET_LOCAL_VEHICLE, 3, CVector3D(3.0f, 0.0f, 4.0f), false },
		{ "kind 1 at exactly 10 units", Tavrin3D::ToServer::PACKET_LOCAL_VEHICLE, 1, CVector3D(6.0f, 0.0f, 8.0f), true },
		{ "kind 3 far away", Tavrin3D::ToServer::PACKET_LOCAL_VEHICLE, 3, CVector3D(200.0f, 0.0f, 0.0f), true },
		{ "kind 0 on the ped", Tavrin3D::ToServer::PACKET_LOCAL_VEHICLE, 0, CVector3D(1.0f, 0.0f, 0.0f), true },
		{ "kind 1 on a blip, which is no entity", Tavrin3D::ToServer::PACKET_LOCAL_VEHICLE, 1, CVector3D(500.0f, 1.0f, 0.0f), true },
		{ "a ped on the ped", Tavrin3D::ToServer::PACKET_LOCAL_PED, 1, CVector3D(1.0f, 0.0f, 0.0f), true },
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.szName);
		size_t count = m_World.m_pManager->GetObjectCount();
		m_World.Sent().clear();
		tBytes body;
		if (c.id == Tavrin3D::ToServer::PACKET_LOCAL_VEHICLE)
		{
			tLocalVehicle vehicle;
			vehicle.ucKind = c.ucKind;
			vehicle.vecPosition = c.vecPosition;
			body = vehicle.Build();
		}
		else
		{
			tLocalPed ped;
			ped.vecPosition = c.vecPosition;
			body = ped.Build();
		}
		m_World.Receive(0, c.id, body);
		std::vector<tBytes> answers = Answers();
		ASSERT_EQ(1u, answers.size());
		int32 iId = 0;
		memcpy(&iId, &answers[0][16], 4);
		EXPECT_EQ(c.bMade, iId != -1);
		EXPECT_EQ(count + (c.bMade ? 1 : 0), m_World.m_pManager->GetObjectCount());
		// The made entities stay out of the later cases' way.
		if (CNetObject* pMade = iId != -1 ? m_World.m_pManager->GetObjectFromId(iId) : nullptr)
			m_World.m_pManager->DestroyObject(pMade, true, true);
	}
}

// The answer to a ped carries type 30 and its id; the announcer syncs it. The
// networked-object part cannot hand the entity to another client, hang it
// under another element or give it a name scripts look elements up by.
TEST_F(PeerEntities, LocalPedsBelongToTheirAnnouncer)
{
	CServerPed* pScriptPed = m_World.AddPed();
	pScriptPed->SetName("boss");
	tLocalPed ped;
	ped.netPart = NetCreatePart(1, pScriptPed->GetId(), "boss");
	m_World.Receive(0, Tavrin3D::ToServer::PACKET_LOCAL_PED, ped.Build());

	std::vector<tBytes> answers = Answers();
	ASSERT_EQ(1u, answers.size());
	int32 iId = 0;
	memcpy(&iId, &answers[0][16], 4);
	EXPECT_EQ(Answer(30, 5, 42, iId), answers[0]);
	CServerPed* pPed = dynamic_cast<CServerPed*>(m_World.m_pManager->GetObjectFromId(iId));
	ASSERT_NE(nullptr, pPed);
	EXPECT_EQ(m_pClient, pPed->GetSyncer());
	EXPECT_FALSE(pPed->GetFlag(tNetObjectFlags::FORCED_SYNCER));
	EXPECT_EQ(-1, pPed->GetPendingParentId());
	EXPECT_EQ(nullptr, pPed->GetParent());
	EXPECT_FALSE(pPed->HasName());
	EXPECT_EQ(pScriptPed, m_World.m_pManager->GetObjectFromName("boss"));
	EXPECT_EQ(90.0f, pPed->GetHealth());
	EXPECT_EQ(4u, pPed->GetPedType());
	EXPECT_EQ(5, pPed->GetLocalId());
	CVector3D vecPosition;
	pPed->GetPosition(vecPosition);
	EXPECT_EQ(4.0f, vecPosition.y);
}

// Bodies cut anywhere: without the local id and token nothing is made; after
// them the entity is made with what could be read.
TEST_F(PeerEntities, BodiesCutShort)
{
	tLocalVehicle vehicle;
	vehicle.ucKind = 2;
	tBytes full = vehicle.Build();
	for (size_t length = 0; length < full.size(); length++)
	{
		SCOPED_TRACE(length);
		m_World.Receive(0, Tavrin3D::ToServer::PACKET_LOCAL_VEHICLE, tBytes(full.begin(), full.begin() + (ptrdiff_t)length));
		EXPECT_EQ(length >= 12 ? 1u : 0u, m_World.m_pManager->GetObjectCount());
		if (CNetObject* pObject = m_World.m_pManager->GetObjectAt(0))
			m_World.m_pManager->DestroyObject(pObject, true, true);
	}
	// A name longer than the packet allocates nothing; the ped is made all the same.
	m_World.Sent().clear();
	tLocalPed ped;
	ped.netPart = Cat({ U32(0xFFFFFFFF), I32(-1), I32(0), { 0xFF, 0xFF, 0xFF, 0xFF, 0x0F } });
	m_World.Receive(1, Tavrin3D::ToServer::PACKET_LOCAL_PED, ped.Build());
	EXPECT_EQ(std::vector<tPeerHandle>({ PeerOf(1) }), m_World.ReceiversOf(Tavrin3D::ToClient::PACKET_LOCAL_ENTITY));
	EXPECT_EQ(1u, m_World.m_pManager->GetObjectCount());
}

// One client cannot fill the element table: it has a share of its own, and
// clients together leave a quarter of the table to scripts.
TEST(PeerEntityLimits, ClientsCannotExhaustTheElementTable)
{
	{
		CGameWorld world;
		world.AddClient(0);
		world.AddClient(1);
		world.m_Server.SetSyncLocalEntities(true);
		for (size_t i = 0; i < CPeer2PeerSystem::MAX_ENTITIES_PER_CLIENT + 5; i++)
			world.Receive(0, Tavrin3D::ToServer::PACKET_LOCAL_PED, tLocalPed().Build());
		EXPECT_EQ((size_t)CPeer2PeerSystem::MAX_ENTITIES_PER_CLIENT, world.m_pManager->GetObjectCount());
		EXPECT_EQ((size_t)CPeer2PeerSystem::MAX_ENTITIES_PER_CLIENT, world.SentOf(112).size());
		EXPECT_EQ((size_t)CPeer2PeerSystem::MAX_ENTITIES_PER_CLIENT,
			world.m_pManager->GetPeer2PeerSystem()->GetEntityCount(world.m_pManager->GetNetMachines()->GetMachine(0)));
		// Another client has its own share; an entity that left frees its place.
		world.Receive(1, Tavrin3D::ToServer::PACKET_LOCAL_PED, tLocalPed().Build());
		EXPECT_EQ((size_t)CPeer2PeerSystem::MAX_ENTITIES_PER_CLIENT + 1, world.m_pManager->GetObjectCount());
		CNetObject* pFirst = world.m_pManager->GetObjectAt(0);
		ASSERT_NE(nullptr, pFirst);
		world.m_pManager->DestroyObject(pFirst, true, true);
		world.Receive(0, Tavrin3D::ToServer::PACKET_LOCAL_PED, tLocalPed().Build());
		EXPECT_EQ((size_t)CPeer2PeerSystem::MAX_ENTITIES_PER_CLIENT + 1, world.m_pManager->GetObjectCount());
	}
	{
		// A table of 16: clients together get 12 places, scripts keep the rest.
		CGameWorld world(GAME_ID_GTA_III, 16);
		for (int slot = 0; slot < 4; slot++)
			world.AddClient(slot);
		world.m_Server.SetSyncLocalEntities(true);
		for (int slot = 0; slot < 4; slot++)
			for (int i = 0; i < 4; i++)
				world.Receive(slot, Tavrin3D::ToServer::PACKET_LOCAL_PED, tLocalPed().Build());
		EXPECT_EQ(12u, world.m_pManager->GetObjectCount());
		// Entities whose client left still count: a new client in the slot has
		// its own share, but not the table's.
		world.AddClient(0);
		world.Receive(0, Tavrin3D::ToServer::PACKET_LOCAL_PED, tLocalPed().Build());
		EXPECT_EQ(12u, world.m_pManager->GetObjectCount());
		EXPECT_EQ(0u, world.m_pManager->GetPeer2PeerSystem()->GetEntityCount(world.m_pManager->GetNetMachines()->GetMachine(0)));
		for (int i = 0; i < 4; i++)
			world.AddPed();
		EXPECT_EQ(16u, world.m_pManager->GetObjectCount());
	}
}
