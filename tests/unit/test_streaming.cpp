// Streaming by distance and dimension, the stream events, and syncer choice;
// every case runs with and without the per-pass index, which must not change
// what is sent.
#include <gtest/gtest.h>
#include "StreamingWorld.h"

using namespace Tavrin3D;
using namespace NetTest;

TEST(Streaming, DistanceAndDimension)
{
	for (bool bIndexed : { false, true })
	{
		SCOPED_TRACE(bIndexed);
		CStreamingWorld world;
		CNetMachine* pNear = world.AddClient(0, CVector3D(0, 0, 0));
		CNetMachine* pFar = world.AddClient(1, CVector3D(1000, 0, 0));
		CSyncedObject* pObject = world.AddObject(CVector3D(50, 0, 0));
		CSyncedObject* pEdge = world.AddObject(CVector3D(0, 100, 0));      // exactly at stream-in
		CSyncedObject* pDefault = world.AddObject(CVector3D(1, 0, 0));
		pDefault->SetStreamInDistance(0.0f);                                 // default distances: never
		world.Pass(bIndexed);
		EXPECT_TRUE(pObject->IsCreatedFor(pNear));
		EXPECT_FALSE(pObject->IsCreatedFor(pFar));
		EXPECT_FALSE(pEdge->IsCreatedFor(pNear));
		EXPECT_FALSE(pDefault->IsCreatedFor(pNear));
		EXPECT_EQ(pNear, pObject->GetSyncer());

		// 150 away: neither created nor deleted; exactly at stream-out: kept; beyond: deleted.
		pObject->SetPosition(CVector3D(150, 0, 0));
		world.Pass(bIndexed);
		EXPECT_TRUE(pObject->IsCreatedFor(pNear));
		EXPECT_FALSE(pObject->IsCreatedFor(pFar));
		pObject->SetPosition(CVector3D(200, 0, 0));
		world.Pass(bIndexed);
		EXPECT_TRUE(pObject->IsCreatedFor(pNear));
		pObject->SetPosition(CVector3D(201, 0, 0));
		world.Sent().clear();
		world.Pass(bIndexed);
		EXPECT_FALSE(pObject->IsCreatedFor(pNear));
		ASSERT_EQ(1u, world.Sent().size());
		EXPECT_EQ(12u, world.Sent()[0].GetId());
		EXPECT_EQ(nullptr, pObject->GetSyncer());

		// Moving the client's player across the distances streams it in and out.
		pObject->SetPosition(CVector3D(1020, 0, 0));
		world.Pass(bIndexed);
		EXPECT_TRUE(pObject->IsCreatedFor(pFar));
		static_cast<CSyncedObject*>(pFar->GetPlayer())->SetPosition(CVector3D(5000, 0, 0));
		world.Pass(bIndexed);
		EXPECT_FALSE(pObject->IsCreatedFor(pFar));

		// Dimension: another dimension deletes it, onAllDimensions brings it back.
		pObject->SetPosition(CVector3D(10, 0, 0));
		world.Pass(bIndexed);
		EXPECT_TRUE(pObject->IsCreatedFor(pNear));
		pObject->SetDimension(2);
		world.Pass(bIndexed);
		EXPECT_FALSE(pObject->IsCreatedFor(pNear));
		pObject->SetFlag(tNetObjectFlags::ON_ALL_DIMENSIONS, true);
		world.Pass(bIndexed);
		EXPECT_TRUE(pObject->IsCreatedFor(pNear));
		// A player's dimension follows its parent.
		pObject->SetFlag(tNetObjectFlags::ON_ALL_DIMENSIONS, false);
		pNear->GetPlayer()->SetDimension(2);
		world.Pass(bIndexed);
		EXPECT_TRUE(pObject->IsCreatedFor(pNear));
	}
}

// An object in reach but in another dimension is never created for the
// client: not for a moment within a pass either, so no pass sends a create
// and a delete for it.
TEST(Streaming, AnotherDimensionIsNeverStreamedIn)
{
	for (bool bIndexed : { false, true })
	{
		for (bool bObjectMoves : { true, false })
		{
			SCOPED_TRACE(testing::Message() << "indexed " << bIndexed << ", object moves " << bObjectMoves);
			CStreamingWorld world;
			CNetMachine* pClient = world.AddClient(0, CVector3D(0, 0, 0));
			CSyncedObject* pObject = world.AddObject(CVector3D(10, 0, 0));
			if (bObjectMoves)
				pObject->SetDimension(2);
			else
				pClient->GetPlayer()->SetDimension(2);
			// The first pass creates the client's player for it.
			world.Pass(bIndexed);
			EXPECT_FALSE(pObject->IsCreatedFor(pClient));
			world.Sent().clear();
			for (int pass = 0; pass < 3; pass++)
			{
				world.Pass(bIndexed);
				EXPECT_FALSE(pObject->IsCreatedFor(pClient)) << "pass " << pass;
			}
			for (const tSent& sent : world.Sent())
				EXPECT_TRUE(sent.GetId() != 11u && sent.GetId() != 12u) << "packet " << sent.GetId() << " sent";
		}
	}
}

TEST(Streaming, EventsStreamingSwitchAndTransients)
{
	for (bool bIndexed : { false, true })
	{
		SCOPED_TRACE(bIndexed);
		CStreamingWorld world;
		CNetMachine* pClient = world.AddClient(0, CVector3D(0, 0, 0));
		CSyncedObject* pObject = world.AddObject(CVector3D(10, 0, 0));
		int iAsked = 0;
		world.m_Manager.m_fnStreamIn = [&](CNetObject* p, CNetMachine*) { if (p == pObject) iAsked++; return p == pObject; };
		world.Pass(bIndexed);
		world.Pass(bIndexed);
		EXPECT_EQ(2, iAsked);                       // asked again every pass
		EXPECT_FALSE(pObject->IsCreatedFor(pClient));
		world.m_Manager.m_fnStreamIn = nullptr;

		// Streaming off: no creates, but deletes still go.
		pClient->SetObjectStreamingEnabled(false);
		world.Pass(bIndexed);
		EXPECT_FALSE(pObject->IsCreatedFor(pClient));
		pClient->SetObjectStreamingEnabled(true);
		world.Pass(bIndexed);
		ASSERT_TRUE(pObject->IsCreatedFor(pClient));
		pClient->SetObjectStreamingEnabled(false);
		world.m_Manager.m_fnStreamOut = [&](CNetObject*, CNetMachine*) { return true; };
		pObject->SetPosition(CVector3D(500, 0, 0));
		world.Pass(bIndexed);
		EXPECT_TRUE(pObject->IsCreatedFor(pClient)); // held by the handler
		world.m_Manager.m_fnStreamOut = nullptr;

		// A transient object streamed out of its last machine is destroyed.
		pObject->SetFlag(tNetObjectFlags::TRANSIENT, true);
		Strong<CNetObject> pHold = pObject;
		world.Pass(bIndexed);
		EXPECT_FALSE(pHold->IsRegistered());
	}
}

TEST(Streaming, SyncerChoiceAndKeptForSyncer)
{
	for (bool bIndexed : { false, true })
	{
		SCOPED_TRACE(bIndexed);
		CStreamingWorld world;
		CNetMachine* pSeven = world.AddClient(7, CVector3D(0, 0, 0));
		CNetMachine* pThree = world.AddClient(3, CVector3D(0, 0, 0));
		CSyncedObject* pObject = world.AddObject(CVector3D(10, 0, 0));
		pObject->SetFlag(tNetObjectFlags::FIND_SYNCER, true);
		world.Pass(bIndexed);
		EXPECT_EQ(pThree, pObject->GetSyncer());  // lowest slot streams first
		pObject->SetSyncer(nullptr, false);
		world.m_Manager.FindSyncers();
		EXPECT_EQ(pThree, pObject->GetSyncer());

		// Kept for its syncer whatever the distance.
		pObject->SetSyncer(pSeven, false);
		pObject->SetFlag(tNetObjectFlags::ALWAYS_EXIST_FOR_SYNCER, true);
		pObject->SetPosition(CVector3D(900, 0, 0));
		world.Pass(bIndexed);
		EXPECT_TRUE(pObject->IsCreatedFor(pSeven));
		EXPECT_FALSE(pObject->IsCreatedFor(pThree));
	}
}

// The syncer search runs only after something it reads changed: each change
// below, made after passes that found nothing to do, must still be seen.
TEST(Streaming, SyncerSearchSeesEveryChangeAfterQuietPasses)
{
	struct tCase
	{
		const char* m_szName;
		std::function<void(CSyncedObject*)> m_fnBefore, m_fnChange;
		bool m_bSyncerBefore;
	};
	const tCase cases[] = {
		{ "findSyncer turned on",
			[](CSyncedObject* p) { p->SetFlag(tNetObjectFlags::FIND_SYNCER, false); p->SetCreatedFor(3, true); },
			[](CSyncedObject* p) { p->SetFlag(tNetObjectFlags::FIND_SYNCER, true); }, false },
		{ "forcedSyncer turned off",
			[](CSyncedObject* p) { p->SetFlag(tNetObjectFlags::FORCED_SYNCER, true); p->SetCreatedFor(3, true); },
			[](CSyncedObject* p) { p->SetFlag(tNetObjectFlags::FORCED_SYNCER, false); }, false },
		{ "created for a machine",
			[](CSyncedObject*) {},
			[](CSyncedObject* p) { p->SetCreatedFor(3, true); }, false },
		{ "created through the raw state",
			[](CSyncedObject*) {},
			[](CSyncedObject* p) { p->SetMachineState(3, (uint8)(p->GetMachineState(3) | CNetObject::MACHINE_CREATED)); }, false },
		{ "syncer let go",
			[](CSyncedObject* p) { p->SetCreatedFor(3, true); },
			[](CSyncedObject* p) { p->SetSyncer(nullptr, false); }, true },
	};
	for (const tCase& test : cases)
	{
		SCOPED_TRACE(test.m_szName);
		CStreamingWorld world;
		CNetMachine* pThree = world.AddPlayerlessClient(3);
		CSyncedObject* pObject = world.AddObject(CVector3D(10, 0, 0));
		pObject->SetFlag(tNetObjectFlags::FIND_SYNCER, true);
		test.m_fnBefore(pObject);
		world.m_Manager.FindSyncers();
		world.m_Manager.FindSyncers();
		EXPECT_EQ(test.m_bSyncerBefore ? pThree : nullptr, pObject->GetSyncer());
		test.m_fnChange(pObject);
		if (test.m_bSyncerBefore)
		{
			EXPECT_EQ(nullptr, pObject->GetSyncer());
		}
		world.m_Manager.FindSyncers();
		EXPECT_EQ(pThree, pObject->GetSyncer());
	}
}

// A pass in which no machine looks for candidates builds no index.
TEST(Streaming, IndexBuiltOnlyWhenAMachineAsks)
{
	CStreamingWorld world;
	for (int i = 0; i < 100; i++)
		world.AddObject(CVector3D((float)i, 0, 0));
	world.m_Manager.BeginStreamingPass();
	EXPECT_FALSE(world.m_Manager.IsStreamingPassActive());
	world.m_Manager.FindSyncers();

	CNetMachine* pClient = world.AddClient(1, CVector3D(0, 0, 0));
	world.m_Manager.BeginStreamingPass();
	world.m_Manager.ManageObjects(pClient);
	EXPECT_TRUE(world.m_Manager.IsStreamingPassActive());
	world.m_Manager.FindSyncers();
	EXPECT_FALSE(world.m_Manager.IsStreamingPassActive());
	EXPECT_TRUE(world.Sent().size() > 0);
}

// What a machine has is kept aside for the streaming and sync steps, which
// pass over it without asking the objects: every way an object's created bit
// changes outside the streaming step must reach that record, or the object is
// never sent again (or never taken back).
TEST(Streaming, WhatAMachineHasFollowsEveryChangeMadeOutsideTheStep)
{
	struct tCase
	{
		const char* m_szName;
		bool m_bCreatedBefore;
		std::function<void(CStreamingWorld&, CSyncedObject*)> m_fnChange;
		bool m_bCreatedAfter;
	};
	const tCase cases[] = {
		{ "created bit cleared", true, [](CStreamingWorld&, CSyncedObject* p) { p->SetCreatedFor(2, false); }, true },
		{ "raw state cleared", true, [](CStreamingWorld&, CSyncedObject* p) { p->SetMachineState(2, (uint8)CNetObject::MACHINE_EXISTS_FOR); }, true },
		{ "machine state reset", true, [](CStreamingWorld&, CSyncedObject* p) { p->ResetMachineState(2); }, true },
		{ "created for nobody", true, [](CStreamingWorld&, CSyncedObject* p) { p->SetCreatedForAll(false); }, true },
		// Created behind the step's back, then out of range: it must be taken back.
		{ "created bit set", false,
			[](CStreamingWorld&, CSyncedObject* p) { p->SetCreatedFor(2, true); p->SetPosition(CVector3D(900, 0, 0)); }, false },
		{ "raw state set", false,
			[](CStreamingWorld&, CSyncedObject* p) {
				p->SetMachineState(2, (uint8)(CNetObject::MACHINE_CREATED | CNetObject::MACHINE_EXISTS_FOR));
				p->SetPosition(CVector3D(900, 0, 0));
			}, false },
		{ "created for everyone", false,
			[](CStreamingWorld&, CSyncedObject* p) { p->SetCreatedForAll(true); p->SetPosition(CVector3D(900, 0, 0)); }, false },
	};
	for (bool bIndexed : { false, true })
	{
		for (const tCase& test : cases)
		{
			SCOPED_TRACE(std::string(test.m_szName) + (bIndexed ? " indexed" : ""));
			CStreamingWorld world;
			CNetMachine* pClient = world.AddClient(2, CVector3D(0, 0, 0));
			CSyncedObject* pObject = world.AddObject(test.m_bCreatedBefore ? CVector3D(10, 0, 0) : CVector3D(900, 0, 0));
			world.Pass(bIndexed);
			ASSERT_EQ(test.m_bCreatedBefore, pObject->IsCreatedFor(pClient));
			test.m_fnChange(world, pObject);
			world.Pass(bIndexed);
			EXPECT_EQ(test.m_bCreatedAfter, pObject->IsCreatedFor(pClient));
		}
	}
}

// A slot given back and taken by a new object: the new one is sent to the
// machine that had the old one, which is deleted for it first.
TEST(Streaming, NewObjectInTheSlotOfOneAMachineHadIsSent)
{
	for (bool bIndexed : { false, true })
	{
		SCOPED_TRACE(bIndexed);
		CStreamingWorld world;
		CNetMachine* pClient = world.AddClient(2, CVector3D(0, 0, 0));
		Strong<CSyncedObject> pOld = world.AddObject(CVector3D(10, 0, 0));
		int32 slot = pOld->GetIndex(), oldId = pOld->GetId();
		world.Pass(bIndexed);
		ASSERT_TRUE(pOld->IsCreatedFor(pClient));
		world.Sent().clear();
		ASSERT_TRUE(world.m_Manager.DestroyObject(pOld, false, true));
		CSyncedObject* pNew = world.AddObject(CVector3D(20, 0, 0));
		ASSERT_EQ(slot, pNew->GetIndex());
		EXPECT_TRUE(world.Sent().empty());
		world.Pass(bIndexed);
		EXPECT_TRUE(pNew->IsCreatedFor(pClient));
		ASSERT_EQ(2u, world.Sent().size());
		EXPECT_EQ(std::vector<int32>{ oldId }, DeleteIds(world.Sent()[0]));
		EXPECT_EQ(11u, world.Sent()[1].GetId());
	}
}

// Sync made pending during a pass (here by a stream-in handler, after the
// pass's index was built) goes out in that pass's sync round.
TEST(Streaming, SyncPendingSinceThePassBeganGoesInItsRound)
{
	CStreamingWorld world;
	CNetMachine* pSyncer = world.AddClient(2, CVector3D(0, 0, 0));
	CNetMachine* pOther = world.AddClient(3, CVector3D(0, 0, 0));
	CSyncedObject* pQuiet = world.AddObject(CVector3D(10, 0, 0));
	world.Pass(true);
	ASSERT_EQ(pSyncer, pQuiet->GetSyncer());
	ASSERT_TRUE(pQuiet->IsCreatedFor(pOther));
	ASSERT_FALSE(pQuiet->IsDirtyFor(3));
	CSyncedObject* pLater = world.AddObject(CVector3D(20, 0, 0));
	world.m_Manager.m_fnStreamIn = [&](CNetObject* p, CNetMachine*) {
		if (p == pLater)
			pQuiet->SetMachineState(3, CNetObject::MACHINE_DIRTY, true);
		return false;
	};
	world.Sent().clear();
	world.m_Manager.BeginStreamingPass();
	world.m_Manager.ManageObjects(pSyncer);
	ASSERT_TRUE(world.m_Manager.IsStreamingPassActive());
	world.m_Manager.SendSyncToAll(PACKET_PRIORITY_HIGH, PACKET_FLAG_NONE);
	world.m_Manager.FindSyncers();
	EXPECT_FALSE(pQuiet->IsDirtyFor(3));
	bool bSync = false;
	for (const tSent& sent : world.Sent())
		bSync |= sent.GetId() == 4u && sent.m_Peer == pOther->GetPeer();
	EXPECT_TRUE(bSync);
}
