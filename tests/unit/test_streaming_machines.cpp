// Streaming and replication corner cases: machines without a player, the
// vehicle batch, and objects whose position or parent changes how they are seen.
#include <gtest/gtest.h>
#include "StreamingWorld.h"

using namespace Tavrin3D;
using namespace NetTest;

TEST(StreamingMachines, MachineWithoutPlayerSeesDimensionMinusOneOrAllDimensionsOnly)
{
	for (bool bIndexed : { false, true })
	{
		SCOPED_TRACE(bIndexed);
		CStreamingWorld world;
		CNetMachine* pClient = world.AddPlayerlessClient(0);
		CSyncedObject* pZero = world.AddObject(CVector3D(0, 0, 0), 1, false);
		CSyncedObject* pMinusOne = world.AddObject(CVector3D(0, 0, 0), 1, false);
		pMinusOne->SetDimension(-1);
		CSyncedObject* pAll = world.AddObject(CVector3D(0, 0, 0), 1, false);
		pAll->SetFlag(tNetObjectFlags::ON_ALL_DIMENSIONS, true);
		CSyncedObject* pDistance = world.AddObject(CVector3D(0, 0, 0), 1, true);
		pDistance->SetDimension(-1);
		world.Pass(bIndexed);
		EXPECT_FALSE(pZero->IsCreatedFor(pClient));
		EXPECT_TRUE(pMinusOne->IsCreatedFor(pClient));
		EXPECT_TRUE(pAll->IsCreatedFor(pClient));
		EXPECT_FALSE(pDistance->IsCreatedFor(pClient));
	}
}

TEST(StreamingMachines, VehiclesComeInTheirOwnBatchFirst)
{
	for (bool bIndexed : { false, true })
	{
		SCOPED_TRACE(bIndexed);
		CStreamingWorld world;
		CNetMachine* pClient = world.AddClient(0, CVector3D(0, 0, 0));
		CSyncedObject* pOther = world.AddObject(CVector3D(1, 0, 0), 0x2);
		CSyncedObject* pVehicle = world.AddObject(CVector3D(1, 0, 0), 0x8E | 0x100);
		world.Sent().clear();
		world.Pass(bIndexed);
		ASSERT_TRUE(pVehicle->IsCreatedFor(pClient));
		ASSERT_TRUE(pOther->IsCreatedFor(pClient));
		std::vector<tSent> creates;
		for (const tSent& sent : world.Sent())
			if (sent.GetId() == 11)
				creates.push_back(sent);
		ASSERT_EQ(2u, creates.size());
		// u16 count, u16 length, u32 type mask, i32 id
		tBytes first = creates[0].GetBody();
		ASSERT_GE(first.size(), 12u);
		EXPECT_EQ(1, first[0]);
		uint32 uiType = 0;
		memcpy(&uiType, &first[4], 4);
		EXPECT_EQ(0x8Eu | 0x100u, uiType);
	}
}

TEST(StreamingMachines, MachineDimensionFollowsItsPlayerAndItsParent)
{
	CStreamingWorld world;
	CNetMachine* pPlayerless = world.AddPlayerlessClient(1);
	EXPECT_EQ(-1, pPlayerless->GetDimension());

	CNetMachine* pClient = world.AddClient(0, CVector3D(0, 0, 0));
	CNetObject* pPlayer = pClient->GetPlayer();
	pPlayer->SetDimension(4);
	EXPECT_EQ(4, pClient->GetDimension());
	CSyncedObject* pCar = world.AddObject(CVector3D(0, 0, 0), 1, false);
	pCar->SetDimension(9);
	ASSERT_TRUE(pPlayer->SetParent(pCar));
	EXPECT_EQ(9, pClient->GetDimension());

	// An object is on the machine's dimension by its parent's, when it has one.
	CSyncedObject* pObject = world.AddObject(CVector3D(0, 0, 0), 1, false);
	pObject->SetDimension(9);
	EXPECT_TRUE(pClient->IsObjectOnMyDimension(pObject));
	CSyncedObject* pHolder = world.AddObject(CVector3D(0, 0, 0), 1, false);
	pHolder->SetDimension(4);
	ASSERT_TRUE(pObject->SetParent(pHolder));
	EXPECT_FALSE(pClient->IsObjectOnMyDimension(pObject));
	pHolder->SetDimension(9);
	EXPECT_TRUE(pClient->IsObjectOnMyDimension(pObject));
	EXPECT_FALSE(pPlayerless->IsObjectOnMyDimension(pObject));
	EXPECT_FALSE(pClient->IsObjectOnMyDimension(nullptr));
}

TEST(StreamingMachines, PossiblyDeleteObjectDestroysOnlyTransientsNobodyHas)
{
	CStreamingWorld world;
	CNetMachine* pClient = world.AddClient(0, CVector3D(0, 0, 0));
	Strong<CNetObject> pKept = world.AddObject(CVector3D(1, 0, 0), 1, false);
	Strong<CNetObject> pHeld = world.AddObject(CVector3D(1, 0, 0), 1, false);
	Strong<CNetObject> pLoose = world.AddObject(CVector3D(1, 0, 0), 1, false);
	for (CNetObject* pObject : { pHeld.Get(), pLoose.Get() })
		pObject->SetFlag(tNetObjectFlags::TRANSIENT, true);
	pHeld->SetCreatedFor((size_t)pClient->GetIndex(), true);

	EXPECT_FALSE(world.m_Manager.PossiblyDeleteObject(pKept));   // not transient
	EXPECT_FALSE(world.m_Manager.PossiblyDeleteObject(pHeld));   // a machine has it
	EXPECT_TRUE(pKept->IsRegistered());
	EXPECT_TRUE(pHeld->IsRegistered());
	world.Sent().clear();
	EXPECT_TRUE(world.m_Manager.PossiblyDeleteObject(pLoose));
	EXPECT_FALSE(pLoose->IsRegistered());
	EXPECT_TRUE(world.Sent().empty());                            // nobody had it: nobody is told
	EXPECT_FALSE(world.m_Manager.PossiblyDeleteObject(pLoose));   // gone already
	EXPECT_FALSE(world.m_Manager.PossiblyDeleteObject(nullptr));
}

// A vehicle's stream-in handler may change what the rest of the same pass
// must send the machine: an object registered next to its player, or the
// player moved next to another object. Either is created in that pass.
TEST(StreamingMachines, WhatAVehicleHandlerChangesIsStreamedInTheSamePass)
{
	for (bool bMove : { false, true })
		for (bool bIndexed : { false, true })
		{
			SCOPED_TRACE(testing::Message() << "move " << bMove << " indexed " << bIndexed);
			CStreamingWorld world;
			CNetMachine* pClient = world.AddClient(0, CVector3D(0, 0, 0));
			CSyncedObject* pPlayer = static_cast<CSyncedObject*>(pClient->GetPlayer());
			CSyncedObject* pVehicle = world.AddObject(CVector3D(1, 0, 0), 0x8E);
			CSyncedObject* pFar = world.AddObject(CVector3D(1000, 0, 0), 0x2);
			CSyncedObject* pTarget = bMove ? pFar : nullptr;
			world.m_Manager.m_fnStreamIn = [&](CNetObject* pObject, CNetMachine*) {
				if (pObject == pVehicle && !pTarget)
					pTarget = world.AddObject(CVector3D(2, 0, 0), 0x2);
				else if (pObject == pVehicle)
					pPlayer->SetPosition(CVector3D(999, 0, 0));
				return false;
			};
			world.Pass(bIndexed);
			// (The moved player leaves the vehicle behind, out of range.)
			EXPECT_EQ(!bMove, pVehicle->IsCreatedFor(pClient));
			ASSERT_NE(nullptr, pTarget);
			EXPECT_TRUE(pTarget->IsCreatedFor(pClient));
		}
}
