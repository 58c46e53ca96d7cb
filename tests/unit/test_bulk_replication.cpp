// Bulk changes reach each client at what the wire needs: destructions as ids
// batched into its next delete packet (and only to clients that had the
// objects), creates spread over passes within the pacing room, and the delete
// of an id always ahead of a create that reuses it.
#include <algorithm>
#include <gtest/gtest.h>
#include "StreamingWorld.h"

using namespace Tavrin3D;
using namespace NetTest;

namespace
{
	// Every create entry's id and every delete packet's ids that went to the
	// peer, in the order they went ("c" for a create, "d" for a delete).
	std::vector<std::pair<char, int32>> ObjectTraffic(const std::vector<tSent>& sent, tPeerHandle peer)
	{
		std::vector<std::pair<char, int32>> traffic;
		for (const tSent& packet : sent)
		{
			if (packet.m_Peer != peer || packet.m_ucChannel != CNetObjectMgr::CHANNEL_OBJECTS)
				continue;
			if (packet.GetId() == 12)
			{
				for (int32 iId : DeleteIds(packet))
					traffic.push_back({ 'd', iId });
				continue;
			}
			tBytes body = packet.GetBody();
			for (size_t at = 2; at + 10 <= body.size();)
			{
				uint16 length = (uint16)(body[at] | (body[at + 1] << 8));
				int32 iId;
				memcpy(&iId, &body[at + 6], 4);
				traffic.push_back({ 'c', iId });
				at += 2 + length;
			}
		}
		return traffic;
	}

	// An object whose create entry carries `padding` bytes of data map.
	CSyncedObject* AddPadded(CStreamingWorld& world, const CVector3D& vec, size_t padding)
	{
		CSyncedObject* pObject = world.AddObject(vec);
		Strong<CArgument> pValue = Strong<CArgument>::Adopt(new CArgumentString(std::string(padding, 'x').c_str()));
		EXPECT_TRUE(pObject->SetData("pad", pValue, false));
		return pObject;
	}
}

// Destroying many objects costs each client one packet of their ids, sent with
// its next streaming step; a client that never had an object hears nothing of it.
TEST(BulkReplication, DestructionsAreBatchedForTheClientsThatHadThem)
{
	CStreamingWorld world;
	CNetMachine* pNear = world.AddClient(0, CVector3D(0, 0, 0));
	CNetMachine* pHalf = world.AddClient(1, CVector3D(0, 0, 0));
	CNetMachine* pFar = world.AddClient(2, CVector3D(5000, 0, 0));
	// The clients have their players.
	world.Pass(true);
	std::vector<Strong<CNetObject>> objects;
	std::vector<int32> all, half;
	for (int i = 0; i < 300; i++)
	{
		CSyncedObject* pObject = world.AddObject(CVector3D((float)(i % 20), (float)(i / 20), 0));
		objects.emplace_back(pObject);
		all.push_back(pObject->GetId());
		pObject->SetCreatedFor(0, true);
		if (i % 2 == 0)
		{
			pObject->SetCreatedFor(1, true);
			half.push_back(pObject->GetId());
		}
	}
	world.Sent().clear();
	for (CNetObject* pObject : objects)
		ASSERT_TRUE(world.m_Manager.DestroyObject(pObject, true, false));
	EXPECT_TRUE(world.Sent().empty());
	EXPECT_EQ(all.size(), world.m_Manager.GetPendingDeleteCount(0));

	world.Pass(true);
	std::vector<std::pair<char, int32>> expectedNear, expectedHalf;
	for (int32 iId : all)
		expectedNear.push_back({ 'd', iId });
	for (int32 iId : half)
		expectedHalf.push_back({ 'd', iId });
	EXPECT_EQ(expectedNear, ObjectTraffic(world.Sent(), PeerOf(0)));
	EXPECT_EQ(expectedHalf, ObjectTraffic(world.Sent(), PeerOf(1)));
	EXPECT_TRUE(ObjectTraffic(world.Sent(), PeerOf(2)).empty());
	size_t deletePackets = (size_t)std::count_if(world.Sent().begin(), world.Sent().end(), [](const tSent& s) { return s.GetId() == 12; });
	EXPECT_EQ(2u, deletePackets);
	EXPECT_EQ(0u, world.m_Manager.GetPendingDeleteCount(0));
	(void)pNear, (void)pHalf, (void)pFar;
}

// The world empties, so the next object takes the id of one a client still
// has: the client is sent that id's delete before the create that reuses it,
// in the same pass or the next.
TEST(BulkReplication, AReusedIdIsDeletedBeforeItIsCreatedAgain)
{
	for (bool bIndexed : { false, true })
	{
		SCOPED_TRACE(bIndexed);
		CStreamingWorld world;
		// Without a player the client sees what is in every dimension and not streamed by distance.
		CNetMachine* pClient = world.AddPlayerlessClient(3);
		CSyncedObject* pOld = world.AddObject(CVector3D(0, 0, 0), 1, false);
		pOld->SetFlag(tNetObjectFlags::ON_ALL_DIMENSIONS, true);
		int32 iId = pOld->GetId();
		world.Pass(bIndexed);
		ASSERT_TRUE(pOld->IsCreatedFor(pClient));
		world.Sent().clear();

		ASSERT_TRUE(world.m_Manager.DestroyObject(pOld, true, false));
		CSyncedObject* pNew = world.AddObject(CVector3D(0, 0, 0), 1, false);
		pNew->SetFlag(tNetObjectFlags::ON_ALL_DIMENSIONS, true);
		ASSERT_EQ(iId, pNew->GetId());
		world.Pass(bIndexed);
		ASSERT_TRUE(pNew->IsCreatedFor(pClient));
		std::vector<std::pair<char, int32>> expected = { { 'd', iId }, { 'c', iId } };
		EXPECT_EQ(expected, ObjectTraffic(world.Sent(), PeerOf(3)));
	}
}

// A world far larger than one pass may send reaches its clients over several
// passes: no pass sends more than its share (and no client more than its own,
// but for the one entry that starts a batch), and in the end every client has
// every object, each created once.
TEST(BulkReplication, ABulkStartIsSpreadOverPasses)
{
	CStreamingWorld world;
	const int CLIENTS = 4, OBJECTS = 1500;
	std::vector<CNetMachine*> clients;
	for (int i = 0; i < CLIENTS; i++)
		clients.push_back(world.AddClient(i, CVector3D(0, 0, 0)));
	world.Pass(true);
	world.Sent().clear();
	for (int i = 0; i < OBJECTS; i++)
		AddPadded(world, CVector3D((float)(i % 40), (float)(i / 40), 0), 150);

	int passes = 0;
	std::vector<std::vector<std::pair<char, int32>>> traffic(CLIENTS);
	for (; passes < 1000; passes++)
	{
		world.Sent().clear();
		world.Pass(true);
		size_t passBytes = 0;
		for (const tSent& sent : world.Sent())
		{
			if (sent.GetId() != 11)
				continue;
			passBytes += sent.m_Bytes.size();
			EXPECT_LE(sent.m_Bytes.size(), CNetObjectMgr::BULK_BYTES_PER_MACHINE + 512);
		}
		EXPECT_LE(passBytes, CNetObjectMgr::BULK_BYTES_PER_PASS + CLIENTS * 512);
		for (int i = 0; i < CLIENTS; i++)
		{
			std::vector<std::pair<char, int32>> part = ObjectTraffic(world.Sent(), PeerOf(i));
			traffic[i].insert(traffic[i].end(), part.begin(), part.end());
		}
		if (passBytes == 0)
			break;
	}
	EXPECT_GT(passes, 4);
	for (int i = 0; i < CLIENTS; i++)
	{
		SCOPED_TRACE(i);
		std::vector<int32> created;
		for (const auto& entry : traffic[i])
			if (entry.first == 'c')
				created.push_back(entry.second);
		std::sort(created.begin(), created.end());
		EXPECT_EQ((size_t)OBJECTS, created.size());
		EXPECT_EQ(created.end(), std::adjacent_find(created.begin(), created.end()));
	}
}

// A server's rate holds creates to what it gives however often passes run:
// passes with no time between them send nothing after the first, and over
// a stretch of time no more than the rate's share of it goes out.
TEST(BulkReplication, TheRateHoldsHoweverOftenPassesRun)
{
	CStreamingWorld world;
	const double RATE = 64.0 * 1024;
	world.m_Manager.SetBulkRate(RATE);
	for (int i = 0; i < 4; i++)
		world.AddClient(i, CVector3D(0, 0, 0));
	world.PassAt(1000);
	for (int i = 0; i < 1500; i++)
		AddPadded(world, CVector3D((float)(i % 40), (float)(i / 40), 0), 150);
	auto createBytes = [&] {
		size_t bytes = 0;
		for (const tSent& sent : world.Sent())
			bytes += sent.GetId() == 11 ? sent.m_Bytes.size() : 0;
		world.Sent().clear();
		return bytes;
	};
	world.Sent().clear();
	world.PassAt(1000);
	EXPECT_LE(createBytes(), (size_t)CNetObjectMgr::BULK_BYTES_PER_PASS + 4 * 512);
	for (int i = 0; i < 10; i++)
		world.PassAt(1000);
	EXPECT_EQ(0u, createBytes());
	// Two seconds in passes 5 ms apart.
	size_t total = 0;
	for (uint64 t = 1005; t <= 3000; t += 5)
	{
		world.PassAt(t);
		total += createBytes();
	}
	EXPECT_LE((double)total, 2.0 * RATE + CNetObjectMgr::BULK_BYTES_PER_PASS + 4 * 512);
	EXPECT_GE((double)total, 1.5 * RATE);
}

// Deletes still waiting for a client hold back every create for it, so a
// bulk stop and start never cross; both are paced alike.
TEST(BulkReplication, CreatesWaitForTheDeletesAheadOfThem)
{
	CStreamingWorld world;
	CNetMachine* pClient = world.AddClient(0, CVector3D(0, 0, 0));
	std::vector<Strong<CNetObject>> objects;
	// More ids than one step may send.
	const int OBJECTS = (int)(CNetObjectMgr::BULK_BYTES_PER_MACHINE / 4) * 3 / 2;
	for (int i = 0; i < OBJECTS; i++)
	{
		CSyncedObject* pObject = world.AddObject(CVector3D(0, 0, 0), 1, false);
		pObject->SetCreatedFor(0, true);
		objects.emplace_back(pObject);
	}
	for (CNetObject* pObject : objects)
		ASSERT_TRUE(world.m_Manager.DestroyObject(pObject, true, false));
	objects.clear();
	CSyncedObject* pNew = world.AddObject(CVector3D(1, 0, 0));
	world.Sent().clear();

	// They take more than one step.
	world.Pass(true);
	EXPECT_NE(0u, world.m_Manager.GetPendingDeleteCount(0));
	EXPECT_FALSE(pNew->IsCreatedFor(pClient));
	bool bSeenCreate = false;
	for (const tSent& sent : world.Sent())
		bSeenCreate |= sent.GetId() == 11;
	EXPECT_FALSE(bSeenCreate);
	world.Sent().clear();
	for (int pass = 0; pass < 100 && !pNew->IsCreatedFor(pClient); pass++)
	{
		world.Pass(true);
		for (const tSent& sent : world.Sent())
		{
			if (sent.m_ucChannel != CNetObjectMgr::CHANNEL_OBJECTS)
				continue;
			if (sent.GetId() == 11)
				bSeenCreate = true;
			else
				EXPECT_FALSE(bSeenCreate) << "a delete after the create";
		}
		world.Sent().clear();
	}
	EXPECT_TRUE(pNew->IsCreatedFor(pClient));
	EXPECT_EQ(0u, world.m_Manager.GetPendingDeleteCount(0));
}

// A client that leaves takes its waiting deletes with it: whoever takes its
// slot next hears nothing of objects it never had.
TEST(BulkReplication, AClientThatLeavesTakesItsDeletesWithIt)
{
	CStreamingWorld world;
	CNetMachine* pClient = world.AddClient(5, CVector3D(0, 0, 0));
	Strong<CNetObject> pObject = world.AddObject(CVector3D(1, 0, 0));
	world.Pass(true);
	ASSERT_TRUE(pObject->IsCreatedFor(pClient));
	ASSERT_TRUE(world.m_Manager.DestroyObject(pObject, true, false));
	EXPECT_EQ(1u, world.m_Manager.GetPendingDeleteCount(5));
	world.m_Manager.OnMachineLeft(pClient);
	EXPECT_EQ(0u, world.m_Manager.GetPendingDeleteCount(5));
}
