// Replication packets: byte-exact create, delete and sync packets, reading a
// client's sync (only from the syncer, one entry at a time, never half
// applied), the packets clients send about their objects, and machines leaving.
#include <algorithm>
#include <cmath>
#include <map>
#include <limits>
#include <gtest/gtest.h>
#include "StreamingWorld.h"

using namespace Tavrin3D;
using namespace NetTest;

namespace
{
	tBytes F32(float f) { uint32 u; memcpy(&u, &f, 4); return U32(u); }
	tBytes Vec(float x, float y, float z) { tBytes b = F32(x); for (float f : { y, z }) { tBytes p = F32(f); b.insert(b.end(), p.begin(), p.end()); } return b; }
	tBytes Cat(std::initializer_list<tBytes> parts) { tBytes b; for (const tBytes& p : parts) b.insert(b.end(), p.begin(), p.end()); return b; }

	// A client packet body as a readable stream.
	Strong<Stream> Body(const tBytes& bytes)
	{
		Strong<CUnlimitedStream> pStream = Strong<CUnlimitedStream>::Adopt(new CUnlimitedStream());
		pStream->Write(bytes.data(), bytes.size());
		pStream->Seek(0, SEEK_ORIGIN_BEGIN);
		return Strong<Stream>(pStream.Get());
	}

	// Ids of the entries of a packet 11 body.
	std::vector<int32> CreateIds(const tBytes& body)
	{
		std::vector<int32> ids;
		uint16 count = 0;
		memcpy(&count, &body[0], 2);
		size_t at = 2;
		for (uint32 i = 0; i < count && at + 10 <= body.size(); i++)
		{
			uint16 length = 0;
			int32 id = 0;
			memcpy(&length, &body[at], 2);
			memcpy(&id, &body[at + 6], 4);
			ids.push_back(id);
			at += 2 + length;
		}
		return ids;
	}

	tBytes SyncEntry(uint32 type, int32 id, const tBytes& data)
	{
		return Cat({ U16((uint32)(8 + data.size())), U32(type), I32(id), data });
	}
}

TEST(Replication, CreateDeleteAndSyncPacketsAreByteExact)
{
	CStreamingWorld world;
	CNetMachine* pClient = world.AddClient(0, CVector3D(0, 0, 0));
	CNetObject* pPlayer = pClient->GetPlayer();
	CSyncedObject* pObject = world.AddObject(CVector3D(1, 2, 3), 4, false);
	world.Sent().clear();

	// Packet 11 for one named object: the machine becomes syncer only after it was sent.
	pObject->SetName("car");
	ASSERT_TRUE(world.m_Manager.SendCreatePacket(pClient, pObject));
	tBytes entry = Cat({ U32(4), I32(pObject->GetId()), U32(0xFFFFFFFF), I32(-1), I32(0), Str("car"), U16(0), Vec(1, 2, 3) });
	ExpectSent({ world.Sent()[0] }, { { PeerOf(0), 2, PacketBytes(11, { U16(1), U16((uint32)entry.size()), entry }) } }, "create");
	EXPECT_EQ(pClient, pObject->GetSyncer());
	EXPECT_TRUE(pObject->IsCreatedFor(pClient));
	EXPECT_FALSE(world.m_Manager.SendCreatePacket(pClient, pObject));

	// Sync: the player is synced by nobody; a second client gets the object's sync.
	CNetMachine* pOther = world.AddClient(1, CVector3D(0, 0, 0));
	world.m_Manager.SendCreatePacket(pOther, pObject);
	world.Sent().clear();
	pObject->SetDirtyForAll(true);
	pPlayer->SetDirtyForAll(true);
	world.m_Manager.SendSync(pOther, PACKET_PRIORITY_HIGH, PACKET_FLAG_UNSEQUENCED);
	ASSERT_EQ(1u, world.Sent().size());
	EXPECT_EQ(PacketBytes(4, { U16(1), SyncEntry(4, pObject->GetId(), Vec(1, 2, 3)) }), world.Sent()[0].m_Bytes);
	EXPECT_EQ(1, world.Sent()[0].m_ucChannel);
	EXPECT_EQ(PACKET_PRIORITY_HIGH, world.Sent()[0].m_Priority);
	EXPECT_EQ((uint32)PACKET_FLAG_UNSEQUENCED, world.Sent()[0].m_uiFlags);
	// Nothing dirty any more, and the syncer is never sent its own object.
	world.m_Manager.SendSync(pOther, PACKET_PRIORITY_HIGH, PACKET_FLAG_UNSEQUENCED);
	world.m_Manager.SendSync(pClient, PACKET_PRIORITY_HIGH, PACKET_FLAG_UNSEQUENCED);
	EXPECT_EQ(1u, world.Sent().size());

	// Stream-out by distance: packet 12 to the one machine.
	pObject->SetFlag(tNetObjectFlags::DISTANCE_STREAMING, true);
	pObject->SetPosition(CVector3D(500, 0, 0));
	world.Sent().clear();
	world.m_Manager.DeleteFarAwayStuff(pOther);
	ExpectSent(world.Sent(), { { PeerOf(1), 2, PacketBytes(12, { U16(1), I32(pObject->GetId()) }) } }, "delete");
}

TEST(Replication, OversizedEntryIsRefused)
{
	CStreamingWorld world;
	CNetMachine* pClient = world.AddClient(0, CVector3D(0, 0, 0));
	CSyncedObject* pObject = world.AddObject(CVector3D(0, 0, 0), 1, false);
	// The data map alone fits its limit; with a long name the entry passes 64 KB.
	TString big(0xFF00, 'x');
	Strong<CArgument> pValue = Strong<CArgument>::Adopt(new CArgumentString(big.c_str()));
	ASSERT_TRUE(pObject->SetData("k", pValue, false));
	pObject->SetName(TString(0x200, 'n').c_str());
	world.Sent().clear();
	EXPECT_FALSE(world.m_Manager.SendCreatePacket(pClient, pObject));
	world.m_Manager.CreateObjectsAsNeeded(pClient, 0);
	for (const tSent& sent : world.Sent())
		for (int32 id : CreateIds(sent.GetBody()))
			EXPECT_NE(pObject->GetId(), id);
	EXPECT_FALSE(pObject->IsCreatedFor(pClient));
	EXPECT_EQ(nullptr, pObject->GetSyncer());
}

TEST(Replication, ReadSyncOnlyFromTheSyncerAndNeverHalfApplied)
{
	const float fNaN = std::numeric_limits<float>::quiet_NaN();
	struct tCase
	{
		const char* m_szName;
		int m_iSender;     // client slot sending
		int m_iIdDelta;    // added to the object's id
		uint32 m_uiType;
		tBytes m_Data;
		bool m_bApplied;
	};
	const tCase cases[] = {
		{ "syncer", 0, 0, 1, Vec(5, 6, 7), true },
		{ "not the syncer", 1, 0, 1, Vec(5, 6, 7), false },
		{ "unknown id", 0, 100, 1, Vec(5, 6, 7), false },
		{ "wrong type", 0, 0, 2, Vec(5, 6, 7), false },
		{ "body too short", 0, 0, 1, Cat({ F32(5), F32(6) }), false },
		{ "NaN", 0, 0, 1, Vec(fNaN, 6, 7), false },
		{ "huge", 0, 0, 1, Vec(1.0e30f, 6, 7), false },
	};
	for (const tCase& c : cases)
	{
		SCOPED_TRACE(c.m_szName);
		CStreamingWorld world;
		CNetMachine* rgpClients[2] = { world.AddClient(0, CVector3D(0, 0, 0)), world.AddClient(1, CVector3D(0, 0, 0)) };
		CSyncedObject* pObject = world.AddObject(CVector3D(1, 1, 1), 1, false);
		CSyncedObject* pSecond = world.AddObject(CVector3D(2, 2, 2), 1, false);
		pObject->SetSyncer(rgpClients[0], false);
		pSecond->SetSyncer(rgpClients[0], false);

		// The entry under test, then one good entry that must still be applied.
		tBytes packet = Cat({ U16(2), SyncEntry(c.m_uiType, pObject->GetId() + c.m_iIdDelta, c.m_Data),
			SyncEntry(1, pSecond->GetId(), Vec(9, 9, 9)) });
		uint32 applied = world.m_Manager.ReadSync(rgpClients[c.m_iSender], Body(packet));
		bool bSecondOk = c.m_iSender == 0;
		EXPECT_EQ((c.m_bApplied ? 1u : 0u) + (bSecondOk ? 1u : 0u), applied);
		CVector3D expected = c.m_bApplied ? CVector3D(5, 6, 7) : CVector3D(1, 1, 1);
		EXPECT_EQ(expected.x, pObject->m_vecPosition.x);
		EXPECT_EQ(expected.y, pObject->m_vecPosition.y);
		EXPECT_EQ(c.m_bApplied, pObject->HasMachineState(1, CNetObject::MACHINE_DIRTY));
		EXPECT_EQ(bSecondOk ? 9.0f : 2.0f, pSecond->m_vecPosition.x);
	}
}

TEST(Replication, ReadSyncFramingFaults)
{
	CStreamingWorld world;
	CNetMachine* pClient = world.AddClient(0, CVector3D(0, 0, 0));
	CSyncedObject* pObject = world.AddObject(CVector3D(1, 1, 1), 1, false);
	pObject->SetSyncer(pClient, false);
	int32 id = pObject->GetId();

	// An entry longer than what the object reads: the object cannot over-read
	// into the next entry, and the next entry is found at its place.
	tBytes longer = Cat({ U16(2), SyncEntry(1, id, Cat({ Vec(3, 3, 3), U32(0xDEADBEEF) })), SyncEntry(1, id, Vec(4, 4, 4)) });
	EXPECT_EQ(2u, world.m_Manager.ReadSync(pClient, Body(longer)));
	EXPECT_EQ(4.0f, pObject->m_vecPosition.x);

	// An entry whose length runs past the packet is not applied; L < 8 ends the packet.
	tBytes cut = Cat({ U16(1), U16(8 + 12), U32(1), I32(id), F32(7), F32(7) });
	EXPECT_EQ(0u, world.m_Manager.ReadSync(pClient, Body(cut)));
	tBytes tiny = Cat({ U16(2), U16(7), U32(1), I32(id), SyncEntry(1, id, Vec(8, 8, 8)) });
	EXPECT_EQ(0u, world.m_Manager.ReadSync(pClient, Body(tiny)));
	EXPECT_EQ(0u, world.m_Manager.ReadSync(pClient, Body(U16(0))));
	EXPECT_EQ(4.0f, pObject->m_vecPosition.x);
}

TEST(Replication, ClientCreateDataIsReadWholeOrNotAtAll)
{
	CStreamingWorld world;
	CSyncedObject* pObject = world.AddObject(CVector3D(0, 0, 0), 1, false);
	pObject->SetName("keep");
	// A name claiming 4 GiB, and a data-map string claiming more than is left.
	tBytes hugeName = Cat({ U32(0xFFFFFFFF), I32(-1), I32(3), tBytes{ 0xFF, 0xFF, 0xFF, 0xFF, 0x0F }, U16(0) });
	tBytes hugeString = Cat({ U32(0xFFFFFFFF), I32(-1), I32(3), Str("n"), U16(1), Str("k"), U8(ARGUMENT_STRING), tBytes{ 0xFF, 0xFF, 0xFF, 0x7F }, tBytes{ 'a' } });
	for (const tBytes& bytes : { hugeName, hugeString })
	{
		EXPECT_FALSE(pObject->ReadCreatePacket(Body(bytes)));
		EXPECT_EQ("keep", pObject->GetName());
		EXPECT_EQ(0, pObject->GetDimension());
		EXPECT_EQ(0u, pObject->GetDataMap().GetCount());
	}
	tBytes good = Cat({ U32(0xFFFFFFFF), I32(-1), I32(3), Str("n"), U16(1), Str("k"), U8(ARGUMENT_STRING), Str("v") });
	EXPECT_TRUE(pObject->ReadCreatePacket(Body(good)));
	EXPECT_EQ("n", pObject->GetName());
	EXPECT_EQ(3, pObject->GetDimension());
	EXPECT_NE(nullptr, pObject->GetData("k"));
}

TEST(Replication, SyncerRequestsDroppedObjectsAndLeavingMachines)
{
	CStreamingWorld world;
	CNetMachine* pFirst = world.AddClient(0, CVector3D(0, 0, 0));
	CNetMachine* pSecond = world.AddClient(1, CVector3D(0, 0, 0));
	CSyncedObject* pObject = world.AddObject(CVector3D(0, 0, 0), 1, false);

	// A client cannot take over an object it does not have.
	EXPECT_FALSE(world.m_Manager.ReadSyncerRequest(pSecond, Body(I32(pObject->GetId()))));
	world.Pass(true);
	EXPECT_EQ(pFirst, pObject->GetSyncer());
	EXPECT_TRUE(world.m_Manager.ReadSyncerRequest(pSecond, Body(I32(pObject->GetId()))));
	EXPECT_EQ(pSecond, pObject->GetSyncer());
	pObject->SetSyncer(pFirst, true);
	EXPECT_FALSE(world.m_Manager.ReadSyncerRequest(pSecond, Body(I32(pObject->GetId()))));
	EXPECT_FALSE(world.m_Manager.ReadSyncerRequest(pSecond, Body(U16(1))));
	pObject->SetSyncer(nullptr, false);
	pObject->SetSyncer(pFirst, false);

	// The syncer leaves: the next pass hands the object to the next client that has it.
	world.m_Manager.OnMachineLeft(pFirst);
	world.m_Manager.GetNetMachines()->SetMachine(0, nullptr);
	EXPECT_EQ(nullptr, pObject->GetSyncer());
	world.Pass(true);
	EXPECT_EQ(pSecond, pObject->GetSyncer());

	// A transient object dropped by its last client goes for everyone.
	pObject->SetFlag(tNetObjectFlags::TRANSIENT, true);
	int32 id = pObject->GetId();
	Strong<CNetObject> pHold = pObject;
	world.m_Manager.ReadDroppedObjects(pSecond, Body(Cat({ U16(1), I32(id) })));
	EXPECT_FALSE(pHold->IsRegistered());

	// Streaming switch.
	world.m_Manager.ReadObjectStreaming(pSecond, Body(U8(0)));
	EXPECT_FALSE(pSecond->IsObjectStreamingEnabled());
	world.m_Manager.ReadObjectStreaming(pSecond, Body(U8(1)));
	EXPECT_TRUE(pSecond->IsObjectStreamingEnabled());
	world.m_Manager.ReadObjectStreaming(pSecond, Body(tBytes()));
	EXPECT_FALSE(pSecond->IsObjectStreamingEnabled());
}

// A syncer that drops an object syncs it no more, and a client that has it
// takes over; the drop destroys the object only when a client made it
// (transient, of no resource, always there for its syncer), and then ends the
// packet. A script's object always there for its syncer (a train) stays, and
// so does a script's transient object another client has.
TEST(Replication, DroppedObjectsLoseTheirSyncerAndOnlyClientMadeOnesGo)
{
	CStreamingWorld world;
	CNetMachine* pFirst = world.AddClient(0, CVector3D(0, 0, 0));
	CNetMachine* pSecond = world.AddClient(1, CVector3D(0, 0, 0));
	Strong<CBaseObject> pResource = Strong<CBaseObject>::Adopt(new CBaseObject());
	struct tCase
	{
		const char* m_szName;
		bool m_bTransient, m_bScript, m_bDestroyed;
	};
	const tCase cases[] = {
		{ "a script's train", false, true, false },
		{ "a script's transient object", true, true, false },
		{ "an ambient ped no script owns", false, false, false },
		{ "what a client made", true, false, true },
	};
	for (const tCase& c : cases)
	{
		SCOPED_TRACE(c.m_szName);
		Strong<CNetObject> pObject = world.AddObject(CVector3D(0, 0, 0), 1, false);
		Strong<CNetObject> pAfter = world.AddObject(CVector3D(0, 0, 0), 1, false);
		world.Pass(true);
		ASSERT_EQ(pFirst, pObject->GetSyncer());
		pObject->SetFlag(tNetObjectFlags::ALWAYS_EXIST_FOR_SYNCER, true);
		pObject->SetFlag(tNetObjectFlags::TRANSIENT, c.m_bTransient);
		pAfter->SetFlag(tNetObjectFlags::TRANSIENT, true);
		pAfter->SetResource(pResource);
		if (c.m_bScript)
			pObject->SetResource(pResource);

		world.m_Manager.ReadDroppedObjects(pFirst, Body(Cat({ U16(2), I32(pObject->GetId()), I32(pAfter->GetId()) })));
		EXPECT_EQ(!c.m_bDestroyed, pObject->IsRegistered());
		// The id after a destroyed one is not read.
		EXPECT_EQ(c.m_bDestroyed, pAfter->IsCreatedFor(pFirst));
		if (c.m_bDestroyed)
			continue;
		EXPECT_EQ(nullptr, pObject->GetSyncer());
		world.m_Manager.FindSyncers();
		EXPECT_EQ(pSecond, pObject->GetSyncer());
		world.m_Manager.DestroyObject(pObject, true, false);
		world.m_Manager.DestroyObject(pAfter, true, false);
	}
}

// A client takes one object over by request once a second at most: two
// clients trading it change its syncer twice, not at each request.
TEST(Replication, AClientTakesAnObjectOverOnceASecondAtMost)
{
	CStreamingWorld world;
	CNetMachine* pFirst = world.AddClient(0, CVector3D(0, 0, 0));
	CNetMachine* pSecond = world.AddClient(1, CVector3D(0, 0, 0));
	CSyncedObject* pObject = world.AddObject(CVector3D(0, 0, 0), 1, false);
	CSyncedObject* pOther = world.AddObject(CVector3D(0, 0, 0), 1, false);
	world.Pass(true);
	ASSERT_EQ(pFirst, pObject->GetSyncer());

	EXPECT_TRUE(world.m_Manager.ReadSyncerRequest(pSecond, Body(I32(pObject->GetId()))));
	EXPECT_TRUE(world.m_Manager.ReadSyncerRequest(pFirst, Body(I32(pObject->GetId()))));
	EXPECT_FALSE(world.m_Manager.ReadSyncerRequest(pSecond, Body(I32(pObject->GetId()))));
	EXPECT_EQ(pFirst, pObject->GetSyncer());
	// What it syncs already it may ask for; another object it may take.
	EXPECT_TRUE(world.m_Manager.ReadSyncerRequest(pFirst, Body(I32(pObject->GetId()))));
	EXPECT_TRUE(world.m_Manager.ReadSyncerRequest(pSecond, Body(I32(pOther->GetId()))));
	EXPECT_EQ(pSecond, pOther->GetSyncer());
	// A client that leaves takes its turns with it: the slot's next client starts afresh.
	world.m_Manager.OnMachineLeft(pSecond);
	EXPECT_TRUE(world.m_Manager.TakeTurnAtSyncing(pSecond, pObject));
}

// A syncer given an object it cannot have (hidden from it, in another
// dimension) gives it up once the streaming had its turn, and a client that
// has it takes over; one that merely stands too far keeps it, as does a
// syncer that has no player yet.
TEST(Replication, ASyncerThatCannotHaveItsObjectGivesItUp)
{
	CStreamingWorld world;
	CNetMachine* pFirst = world.AddClient(0, CVector3D(0, 0, 0));
	CNetMachine* pSecond = world.AddClient(1, CVector3D(1000, 0, 0));
	CNetMachine* pPlayerless = world.AddPlayerlessClient(2);
	CNetMachine* pElsewhereClient = world.AddClient(3, CVector3D(1000, 0, 0));
	pElsewhereClient->GetPlayer()->SetDimension(3);
	CSyncedObject* pHidden = world.AddObject(CVector3D(1000, 0, 0));
	CSyncedObject* pElsewhere = world.AddObject(CVector3D(1000, 0, 0));
	CSyncedObject* pFar = world.AddObject(CVector3D(1000, 0, 0));
	CSyncedObject* pWaiting = world.AddObject(CVector3D(1000, 0, 0));
	world.Pass(true);
	for (CSyncedObject* pObject : { pHidden, pElsewhere, pFar, pWaiting })
		ASSERT_EQ(pSecond, pObject->GetSyncer());

	pHidden->SetExistsFor(0, false);
	pHidden->SetSyncer(pFirst, true);
	pElsewhere->SetSyncer(pElsewhereClient, true);
	pFar->SetSyncer(pFirst, true);
	pWaiting->SetSyncer(pPlayerless, true);
	pWaiting->SetExistsFor(2, false);
	world.Pass(true);
	EXPECT_EQ(pSecond, pHidden->GetSyncer());
	EXPECT_EQ(pSecond, pElsewhere->GetSyncer());
	EXPECT_EQ(pFirst, pFar->GetSyncer());
	EXPECT_EQ(pPlayerless, pWaiting->GetSyncer());
	// Once the far syncer comes near, it has what it syncs.
	world.m_Manager.DestroyObject(pFirst->GetPlayer(), true, true);
	CSyncedObject* pNear = world.AddObject(CVector3D(1000, 0, 0), 1, false);
	pFirst->SetPlayer(pNear);
	world.Pass(true);
	EXPECT_TRUE(pFar->IsCreatedFor(pFirst));
	EXPECT_EQ(pFirst, pFar->GetSyncer());
}

TEST(Replication, ObjectDestroyedMidBatchLeavesNoGhost)
{
	for (bool bIndexed : { false, true })
	{
		SCOPED_TRACE(bIndexed);
		CStreamingWorld world;
		CNetMachine* pClient = world.AddClient(0, CVector3D(0, 0, 0));
		CSyncedObject* pFirst = world.AddObject(CVector3D(1, 0, 0), 1, false);
		CSyncedObject* pSecond = world.AddObject(CVector3D(2, 0, 0), 1, false);
		int32 firstId = pFirst->GetId();
		// Asked about the second object, a handler destroys the first, whose
		// create entry is already written.
		world.m_Manager.m_fnStreamIn = [&](CNetObject* pObject, CNetMachine*) {
			if (pObject == pSecond && pFirst->IsRegistered())
				world.m_Manager.DestroyObject(pFirst, true, false);
			return false;
		};
		world.Sent().clear();
		world.Pass(bIndexed);
		// The destruction's delete went to everyone; the batch does not carry its create.
		ASSERT_FALSE(world.Sent().empty());
		bool bCreateAfterDelete = false, bDeleted = false;
		for (const tSent& sent : world.Sent())
		{
			if (sent.GetId() == 12)
				bDeleted = true;
			if (sent.GetId() == 11 && bDeleted)
				for (int32 id : CreateIds(sent.GetBody()))
					if (id == firstId)
						bCreateAfterDelete = true;
		}
		EXPECT_TRUE(bDeleted);
		EXPECT_FALSE(bCreateAfterDelete);
		EXPECT_TRUE(pSecond->IsCreatedFor(pClient));
	}
}

namespace
{
	// An element whose sync data is its position and a block of padding.
	class CBulkyObject : public CSyncedObject
	{
	public:
		CBulkyObject(CNetObjectMgr* pManager, size_t padding) : CSyncedObject(pManager), m_Padding(padding, 0x5A) {}
		bool WriteSyncPacket(Stream* pStream) override
		{
			return CSyncedObject::WriteSyncPacket(pStream) && pStream->Write(m_Padding.data(), m_Padding.size()) == m_Padding.size();
		}
		tBytes m_Padding;
	};
}

// Many clients in range of each other: each one's sync batch is split into
// packets the transport sends whole (and so unreliably, as configured), each
// packet readable alone, every entry in exactly one of them and byte for byte
// as it would be in a single batch. An entry longer than the limit goes alone.
TEST(Replication, SyncBatchIsSplitIntoUnfragmentedPackets)
{
	const int CLIENTS = 64;
	CStreamingWorld world;
	std::vector<CNetMachine*> clients;
	for (int i = 0; i < CLIENTS; i++)
	{
		clients.push_back(world.AddClient(i, CVector3D((float)i, 0, 0)));
		clients.back()->GetPlayer()->SetSyncer(clients.back(), true);
	}
	CBulkyObject* pBulky = new CBulkyObject(&world.m_Manager, 3000);
	ASSERT_TRUE(world.m_Manager.RegisterNetObject(pBulky));
	pBulky->Release();
	pBulky->SetFlag(tNetObjectFlags::DISTANCE_STREAMING, false);
	pBulky->SetSyncer(clients[0], true);
	// So many creates are spread over passes.
	auto allCreated = [&] {
		for (CNetMachine* pClient : clients)
			if (!pBulky->IsCreatedFor(pClient))
				return false;
		return true;
	};
	for (int i = 0; i < 1000 && !allCreated(); i++)
		world.Pass(true);
	ASSERT_TRUE(allCreated());

	world.Sent().clear();
	for (CNetMachine* pClient : clients)
		pClient->GetPlayer()->SetDirtyForAll(true);
	pBulky->SetDirtyForAll(true);
	world.m_Manager.SendSyncToAll(PACKET_PRIORITY_HIGH, PACKET_FLAG_NONE);

	size_t limit = world.m_Sink.GetNetSystem()->GetUnfragmentedLimit(PeerOf(0));
	ASSERT_EQ(1400u - 28u, limit);
	size_t largest = 0;
	for (int r = 0; r < CLIENTS; r++)
	{
		SCOPED_TRACE(r);
		// The entries each client must get, keyed by id.
		std::map<int32, tBytes> expected;
		for (int i = 0; i < CLIENTS; i++)
			if (i != r)
			{
				CNetObject* pPlayer = clients[i]->GetPlayer();
				expected[pPlayer->GetId()] = SyncEntry(1, pPlayer->GetId(), Vec((float)i, 0, 0));
			}
		if (r != 0)
			expected[pBulky->GetId()] = SyncEntry(1, pBulky->GetId(), Cat({ Vec(0, 0, 0), pBulky->m_Padding }));

		std::map<int32, int> seen;
		size_t packets = 0;
		for (const tSent& sent : world.Sent())
		{
			if (sent.m_Peer != PeerOf(r))
				continue;
			packets++;
			EXPECT_EQ(4u, sent.GetId());
			EXPECT_EQ(1, sent.m_ucChannel);
			EXPECT_EQ(PACKET_PRIORITY_HIGH, sent.m_Priority);
			EXPECT_EQ((uint32)PACKET_FLAG_NONE, sent.m_uiFlags);
			largest = std::max(largest, sent.m_Bytes.size());
			// Each packet read alone: its count, then exactly its entries.
			tBytes body = sent.GetBody();
			ASSERT_GE(body.size(), 2u);
			uint16 count = 0;
			memcpy(&count, &body[0], 2);
			size_t at = 2;
			bool bBulky = false;
			for (uint32 i = 0; i < count; i++)
			{
				ASSERT_LE(at + 10, body.size());
				uint16 length = 0;
				int32 id = 0;
				memcpy(&length, &body[at], 2);
				memcpy(&id, &body[at + 6], 4);
				ASSERT_LE(at + 2 + length, body.size());
				EXPECT_EQ(expected[id], tBytes(body.begin() + at, body.begin() + at + 2 + length)) << id;
				bBulky |= id == pBulky->GetId();
				seen[id]++;
				at += 2 + length;
			}
			EXPECT_EQ(body.size(), at);
			if (bBulky)
				EXPECT_EQ(1u, count);
			else
				EXPECT_LE(sent.m_Bytes.size(), limit);
		}
		EXPECT_GT(packets, 1u);
		for (const auto& entry : expected)
			EXPECT_EQ(1, seen[entry.first]) << entry.first;
		EXPECT_EQ(expected.size(), seen.size());
	}
	// The bulky entry went whole, past the limit.
	EXPECT_GT(largest, limit);
}

namespace
{
	// An element that counts how often its sync data is written, and can be
	// made to fail after writing part of it.
	class CCountedSyncObject : public CSyncedObject
	{
	public:
		explicit CCountedSyncObject(CNetObjectMgr* pManager) : CSyncedObject(pManager) {}
		bool WriteSyncPacket(Stream* pStream) override
		{
			m_uiWrites++;
			bool bOk = CSyncedObject::WriteSyncPacket(pStream);
			return bOk && !m_bFail;
		}
		uint32 m_uiWrites = 0;
		bool m_bFail = false;
	};
}

// Every receiver of a sync round gets an object's entry as it was written
// once for the round; the next round, or one machine's sync on its own,
// writes it again from the object as it is then. An entry that failed to be
// written goes to nobody and leaves nothing behind in the others.
TEST(Replication, SyncEntryIsWrittenOnceARoundAndAgainEachRound)
{
	CStreamingWorld world;
	std::vector<CNetMachine*> clients;
	for (int i = 0; i < 3; i++)
		clients.push_back(world.AddClient(i, CVector3D(0, 0, 0)));
	CCountedSyncObject* pBroken = new CCountedSyncObject(&world.m_Manager);
	CCountedSyncObject* pObject = new CCountedSyncObject(&world.m_Manager);
	for (CCountedSyncObject* p : { pBroken, pObject })
	{
		ASSERT_TRUE(world.m_Manager.RegisterNetObject(p));
		p->Release();
		p->SetSyncer(clients[0], true);
	}
	ASSERT_LT(pBroken->GetIndex(), pObject->GetIndex());
	world.Pass(true);
	for (CNetMachine* pClient : clients)
	{
		ASSERT_TRUE(pObject->IsCreatedFor(pClient) && pBroken->IsCreatedFor(pClient));
		pClient->GetPlayer()->SetDirtyForAll(false);
	}
	pBroken->m_bFail = true;
	pBroken->m_uiWrites = pObject->m_uiWrites = 0;

	// What each client other than the syncer got, as one packet's entries.
	auto expectRound = [&](const std::vector<int>& receivers, const CVector3D& vec) {
		tBytes expected = PacketBytes(4, { U16(1), SyncEntry(1, pObject->GetId(), Vec(vec.x, vec.y, vec.z)) });
		ASSERT_EQ(receivers.size(), world.Sent().size());
		for (size_t i = 0; i < receivers.size(); i++)
		{
			EXPECT_EQ(PeerOf(receivers[i]), world.Sent()[i].m_Peer);
			EXPECT_EQ(expected, world.Sent()[i].m_Bytes);
		}
		world.Sent().clear();
	};
	const CVector3D positions[] = { CVector3D(1, 2, 3), CVector3D(4, 5, 6) };
	uint32 uiRound = 0;
	for (const CVector3D& vec : positions)
	{
		SCOPED_TRACE(uiRound);
		pObject->SetPosition(vec);
		pObject->SetDirtyForAll(true);
		pBroken->SetDirtyForAll(true);
		world.Sent().clear();
		world.m_Manager.SendSyncToAll(PACKET_PRIORITY_HIGH, PACKET_FLAG_NONE);
		expectRound({ 1, 2 }, vec);
		uiRound++;
		EXPECT_EQ(uiRound, pObject->m_uiWrites);
		EXPECT_EQ(uiRound, pBroken->m_uiWrites);
	}
	pObject->SetPosition(CVector3D(7, 8, 9));
	pObject->SetDirtyForAll(true);
	world.m_Manager.SendSync(clients[2], PACKET_PRIORITY_HIGH, PACKET_FLAG_NONE);
	expectRound({ 2 }, CVector3D(7, 8, 9));
	world.m_Manager.SendSync(clients[1], PACKET_PRIORITY_HIGH, PACKET_FLAG_NONE);
	expectRound({ 1 }, CVector3D(7, 8, 9));
	EXPECT_EQ(4u, pObject->m_uiWrites);
}

namespace
{
	// An element whose sync no machine may have while it is held (as an empty
	// vehicle's is).
	class CHeldSyncObject : public CSyncedObject
	{
	public:
		CHeldSyncObject(CNetObjectMgr* pManager, uint32 uiType) : CSyncedObject(pManager, uiType) {}
		bool CanSendSyncToAny() override { return !m_bHeld && CSyncedObject::CanSendSyncToAny(); }
		bool CanSendSync(CNetMachine* pMachine) override { return !m_bHeld && CSyncedObject::CanSendSync(pMachine); }
		bool m_bHeld = true;
	};
}

// Sync that no machine may have stays pending through passes in which the
// sync step passes over the object, and goes out to every machine but the
// syncer in the first pass after it may.
TEST(Replication, SyncNoMachineMayHaveStaysPendingUntilItMay)
{
	CStreamingWorld world;
	std::vector<CNetMachine*> clients;
	for (int i = 0; i < 3; i++)
		clients.push_back(world.AddClient(i, CVector3D(0, 0, 0)));
	CHeldSyncObject* pObject = world.AddObject<CHeldSyncObject>(CVector3D(1, 2, 3));
	pObject->SetSyncer(clients[0], true);
	world.Pass(true);
	for (CNetMachine* pClient : clients)
	{
		ASSERT_TRUE(pObject->IsCreatedFor(pClient));
		pClient->GetPlayer()->SetDirtyForAll(false);
	}

	pObject->SetPosition(CVector3D(4, 5, 6));
	pObject->SetDirtyForAll(true);
	// A main-loop pass: streaming, then the sync step within it, then the syncer search.
	auto pass = [&]() {
		world.m_Manager.BeginStreamingPass();
		for (CNetMachine* pClient : clients)
			world.m_Manager.ManageObjects(pClient);
		ASSERT_TRUE(world.m_Manager.IsStreamingPassActive());
		world.m_Manager.SendSyncToAll(PACKET_PRIORITY_HIGH, PACKET_FLAG_NONE);
		world.m_Manager.FindSyncers();
	};
	auto syncSent = [&]() {
		std::vector<tPeerHandle> peers;
		for (const auto& sent : world.Sent())
			if (sent.GetId() == 4)
				peers.push_back(sent.m_Peer);
		world.Sent().clear();
		return peers;
	};
	for (int i = 0; i < 3; i++)
	{
		pass();
		EXPECT_TRUE(syncSent().empty()) << i;
		for (size_t machine = 1; machine < clients.size(); machine++)
			EXPECT_TRUE(pObject->IsDirtyFor(machine)) << i << " " << machine;
	}
	pObject->m_bHeld = false;
	pass();
	EXPECT_EQ((std::vector<tPeerHandle>{ PeerOf(1), PeerOf(2) }), syncSent());
	pass();
	EXPECT_TRUE(syncSent().empty());
}
