// The streaming index is kept across passes and refreshed only from the
// objects that said something it reads of them changed: each such change must
// reach it, and a long run of every kind of change must stream exactly as the
// walk over every object does.
#include <functional>
#include <random>
#include <gtest/gtest.h>
#include "StreamingWorld.h"

using namespace Tavrin3D;
using namespace NetTest;

namespace
{
	// An object that stands where its parent stands, when it has one (as a
	// blip attached to an element does).
	class CFollower : public CSyncedObject
	{
	public:
		using CSyncedObject::CSyncedObject;
		bool GetPosition(CVector3D& vec) override
		{
			if (GetParent())
				return GetParent()->GetPosition(vec);
			vec = m_vecPosition;
			return true;
		}
	};

	// An object that exists for a machine only while the machine has another
	// (as a ped in a vehicle does).
	class CRider : public CSyncedObject
	{
	public:
		using CSyncedObject::CSyncedObject;
		bool CanExistForMachine(CNetMachine* pMachine) override
		{
			return CSyncedObject::CanExistForMachine(pMachine) && (!m_pMount || m_pMount->IsCreatedFor(pMachine));
		}
		bool ExistenceFollowsOthers() const override { return true; }
		Weak<CNetObject> m_pMount;
	};

	// A pass as the server runs it: streaming for every client, the sync
	// round, the syncer search.
	void ServerPass(CStreamingWorld& world, bool bIndexed)
	{
		if (bIndexed)
			world.m_Manager.BeginStreamingPass();
		for (size_t i = 0; i < CNetMachine::MAX_MACHINES; i++)
		{
			CNetMachine* pMachine = world.m_Manager.GetNetMachines()->GetMachine(i);
			if (pMachine && pMachine->IsJoined() && !pMachine->IsConsole())
				world.m_Manager.ManageObjects(pMachine);
		}
		world.m_Manager.SendSyncToAll(PACKET_PRIORITY_HIGH, PACKET_FLAG_NONE);
		world.m_Manager.FindSyncers();
	}
}

// Each change is made between two indexed passes, to an object the client
// does not have; after the second pass the client must have it.
TEST(StreamingIndex, EveryChangeOfWhatTheIndexReadsReachesIt)
{
	struct tCase
	{
		const char* m_szName;
		CVector3D m_vecStart;
		std::function<void(CStreamingWorld&, CNetMachine*, CSyncedObject*)> m_fnChange;
	};
	const tCase cases[] = {
		{ "moved within its cell", CVector3D(120, 0, 0),
			[](CStreamingWorld&, CNetMachine*, CSyncedObject* p) { p->SetPosition(CVector3D(90, 0, 0)); } },
		{ "moved across cells", CVector3D(700, 300, 0),
			[](CStreamingWorld&, CNetMachine*, CSyncedObject* p) { p->SetPosition(CVector3D(-50, 20, 0)); } },
		{ "stream-in distance raised", CVector3D(150, 0, 0),
			[](CStreamingWorld&, CNetMachine*, CSyncedObject* p) { p->SetStreamInDistance(300.0f); } },
		{ "distance streaming turned off", CVector3D(900, 0, 0),
			[](CStreamingWorld&, CNetMachine*, CSyncedObject* p) { p->SetFlag(tNetObjectFlags::DISTANCE_STREAMING, false); } },
		{ "always streamed for the machine", CVector3D(900, 0, 0),
			[](CStreamingWorld&, CNetMachine* m, CSyncedObject* p) {
				p->SetMachineState((size_t)m->GetIndex(), CNetObject::MACHINE_ALWAYS_STREAM, true);
			} },
		{ "kept for its new syncer", CVector3D(900, 0, 0),
			[](CStreamingWorld&, CNetMachine* m, CSyncedObject* p) {
				p->SetFlag(tNetObjectFlags::ALWAYS_EXIST_FOR_SYNCER, true);
				p->SetSyncer(m, true);
			} },
		{ "its parent moved near the player", CVector3D(900, 0, 0),
			[](CStreamingWorld& w, CNetMachine*, CSyncedObject* p) {
				CSyncedObject* pParent = w.AddObject(CVector3D(900, 900, 0));
				pParent->SetFlag(tNetObjectFlags::DISTANCE_STREAMING, false);
				p->SetParent(pParent);
				w.Pass(true);
				pParent->SetPosition(CVector3D(30, 0, 0));
			} },
	};
	for (const tCase& test : cases)
	{
		SCOPED_TRACE(test.m_szName);
		CStreamingWorld world;
		CNetMachine* pClient = world.AddClient(2, CVector3D(0, 0, 0));
		CSyncedObject* pObject = world.AddObject<CFollower>(test.m_vecStart);
		// Others in the grid keep it from being laid out around this one alone.
		world.AddObject(CVector3D(-500, -500, 0));
		world.AddObject(CVector3D(500, 500, 0));
		world.Pass(true);
		ASSERT_FALSE(pObject->IsCreatedFor(pClient));
		test.m_fnChange(world, pClient, pObject);
		world.Pass(true);
		EXPECT_TRUE(pObject->IsCreatedFor(pClient));
	}
}

// The far-away check looks only at what changed while a client stands still:
// each change that takes an object out of a client's reach must reach it.
// Every case is a client that stays where it is and has the object.
TEST(StreamingIndex, EveryChangeThatTakesAnObjectAwayReachesTheFarAwayCheck)
{
	struct tCase
	{
		const char* m_szName;
		std::function<void(CStreamingWorld&, CNetMachine*, CSyncedObject*)> m_fnChange;
	};
	const tCase cases[] = {
		{ "moved away", [](CStreamingWorld&, CNetMachine*, CSyncedObject* p) { p->SetPosition(CVector3D(900, 0, 0)); } },
		{ "stream-out distance lowered", [](CStreamingWorld&, CNetMachine*, CSyncedObject* p) { p->SetStreamOutDistance(20.0f); } },
		{ "other dimension", [](CStreamingWorld&, CNetMachine*, CSyncedObject* p) { p->SetDimension(4); } },
		{ "parent to another dimension", [](CStreamingWorld& w, CNetMachine*, CSyncedObject* p) {
				CSyncedObject* pParent = w.AddObject(CVector3D(900, 900, 0));
				p->SetParent(pParent);
				w.Pass(true);
				pParent->SetDimension(4);
			} },
		{ "no longer networked", [](CStreamingWorld&, CNetMachine*, CSyncedObject* p) { p->SetFlag(tNetObjectFlags::NETWORKED, false); } },
		{ "no longer existing by default", [](CStreamingWorld&, CNetMachine*, CSyncedObject* p) {
				p->SetFlag(tNetObjectFlags::DEFAULT_EXISTANCE, false);
			} },
		{ "not to exist for the client", [](CStreamingWorld&, CNetMachine* m, CSyncedObject* p) {
				p->SetExistsFor((size_t)m->GetIndex(), false);
			} },
		{ "on all dimensions no more", [](CStreamingWorld& w, CNetMachine* m, CSyncedObject* p) {
				p->SetFlag(tNetObjectFlags::ON_ALL_DIMENSIONS, true);
				p->SetDimension(4);
				w.Pass(true);
				EXPECT_TRUE(p->IsCreatedFor(m));
				p->SetFlag(tNetObjectFlags::ON_ALL_DIMENSIONS, false);
			} },
		{ "no longer always streamed", [](CStreamingWorld& w, CNetMachine* m, CSyncedObject* p) {
				p->SetMachineState((size_t)m->GetIndex(), CNetObject::MACHINE_ALWAYS_STREAM, true);
				p->SetPosition(CVector3D(900, 0, 0));
				w.Pass(true);
				EXPECT_TRUE(p->IsCreatedFor(m));
				p->SetMachineState((size_t)m->GetIndex(), CNetObject::MACHINE_ALWAYS_STREAM, false);
			} },
		{ "created behind the step's back", [](CStreamingWorld& w, CNetMachine* m, CSyncedObject* p) {
				CSyncedObject* pFar = w.AddObject(CVector3D(900, 0, 0));
				w.Pass(true);
				pFar->SetCreatedFor((size_t)m->GetIndex(), true);
				p->SetPosition(CVector3D(900, 0, 0));
			} },
		{ "a stream-out handler refused once", [](CStreamingWorld& w, CNetMachine*, CSyncedObject* p) {
				int calls = 0;
				w.m_Manager.m_fnStreamOut = [&calls](CNetObject*, CNetMachine*) { return calls++ == 0; };
				p->SetPosition(CVector3D(900, 0, 0));
				w.Pass(true);
				EXPECT_EQ(1, calls);
				w.m_Manager.m_fnStreamOut = nullptr;
			} },
	};
	for (const tCase& test : cases)
	{
		SCOPED_TRACE(test.m_szName);
		CStreamingWorld world;
		CNetMachine* pClient = world.AddClient(2, CVector3D(0, 0, 0));
		CSyncedObject* pObject = world.AddObject(CVector3D(50, 0, 0));
		world.Pass(true);
		world.Pass(true);
		ASSERT_TRUE(pObject->IsCreatedFor(pClient));
		test.m_fnChange(world, pClient, pObject);
		world.Pass(true);
		EXPECT_FALSE(pObject->IsCreatedFor(pClient));
	}
}

// When only the client moved, what did not change has only its distance
// tried, from the place the index keeps: in every direction, and up and down.
TEST(StreamingIndex, AClientThatMovesLeavesBehindWhatIsOutOfReach)
{
	const CVector3D moves[] = { CVector3D(300, 0, 100), CVector3D(0, -300, 100), CVector3D(0, 0, -100) };
	for (const CVector3D& to : moves)
	{
		SCOPED_TRACE(testing::Message() << to.x << " " << to.y << " " << to.z);
		CStreamingWorld world;
		CNetMachine* pClient = world.AddClient(2, CVector3D(0, 0, 100));
		CSyncedObject* pObject = world.AddObject(CVector3D(50, 0, 150));
		CSyncedObject* pStays = world.AddObject(CVector3D(-20, 10, 90));
		pStays->SetStreamOutDistance(1000.0f);
		world.Pass(true);
		world.Pass(true);
		ASSERT_TRUE(pObject->IsCreatedFor(pClient));
		ASSERT_TRUE(pStays->IsCreatedFor(pClient));
		pClient->GetPlayer()->SetPosition(to);
		world.Pass(true);
		EXPECT_FALSE(pObject->IsCreatedFor(pClient));
		EXPECT_TRUE(pStays->IsCreatedFor(pClient));
	}
}

// A ped in a vehicle exists for a client only while the client has the
// vehicle: losing the vehicle takes the ped away, though nothing of the ped changed.
TEST(StreamingIndex, AnObjectWhoseExistenceFollowsAnotherIsCheckedWithIt)
{
	CStreamingWorld world;
	CNetMachine* pClient = world.AddClient(2, CVector3D(0, 0, 0));
	CSyncedObject* pMount = world.AddObject(CVector3D(50, 0, 0));
	CRider* pRider = world.AddObject<CRider>(CVector3D(40, 0, 0));
	pRider->m_pMount = pMount;
	world.Pass(true);
	world.Pass(true);
	ASSERT_TRUE(pRider->IsCreatedFor(pClient));
	ASSERT_TRUE(pMount->IsCreatedFor(pClient));
	pMount->SetPosition(CVector3D(900, 0, 0));
	world.Pass(true);
	ASSERT_FALSE(pMount->IsCreatedFor(pClient));
	world.Pass(true);
	EXPECT_FALSE(pRider->IsCreatedFor(pClient));
}

// Two worlds take the same long run of random changes; one streams through
// the kept index and checks only what changed, the other walks every object
// each pass. Every pass must send the same packets to the same clients.
TEST(StreamingIndex, ARandomRunStreamsAsTheFullWalkDoes)
{
	enum { CLIENTS = 4, OBJECTS = 60, PASSES = 400 };
	CStreamingWorld worlds[2];
	std::vector<CNetMachine*> clients[2];
	std::vector<Strong<CSyncedObject>> objects[2];
	uint32 uiPass = 0;
	auto make = [&](int w, int i, const CVector3D& vec) -> CSyncedObject* {
		if (i % 5 == 0)
			return worlds[w].AddObject<CFollower>(vec);
		if (i % 7 == 0)
		{
			CRider* pRider = worlds[w].AddObject<CRider>(vec);
			pRider->m_pMount = objects[w][(size_t)(i + 1) % objects[w].size()].Get();
			return pRider;
		}
		return worlds[w].AddObject(vec);
	};
	for (int w = 0; w < 2; w++)
	{
		for (int i = 0; i < CLIENTS; i++)
			clients[w].push_back(worlds[w].AddClient(i + 1, CVector3D((float)(i * 150), 0, 0)));
		for (int i = 0; i < OBJECTS; i++)
			objects[w].push_back(worlds[w].AddObject(CVector3D((float)(i * 20), 40, 0)));
		for (int i = 0; i < OBJECTS; i += 7)
		{
			worlds[w].m_Manager.DestroyObject(objects[w][(size_t)i], false, true);
			objects[w][(size_t)i] = make(w, i, CVector3D((float)(i * 20), 40, 0));
		}
		// Handlers that refuse now and then, the same way in both worlds.
		worlds[w].m_Manager.m_fnStreamIn = [&uiPass](CNetObject* p, CNetMachine* m) {
			return (p->GetId() + m->GetIndex() + uiPass) % 9 == 0;
		};
		// The stream-out handler moves the client, or takes it to another
		// dimension, now and then, in the middle of its check.
		worlds[w].m_Manager.m_fnStreamOut = [&uiPass](CNetObject* p, CNetMachine* m) {
			uint32 roll = (uint32)(p->GetId() * 3 + m->GetIndex()) + uiPass;
			if (roll % 17 == 0)
				m->GetPlayer()->SetPosition(CVector3D((float)(roll % 600) - 300.0f, 0, 0));
			if (roll % 23 == 0)
				m->GetPlayer()->SetDimension((int32)(roll % 2));
			return roll % 11 == 0;
		};
	}

	std::mt19937 random(12345);
	auto pick = [&](int n) { return (int)(random() % (uint32)n); };
	auto place = [&]() { return CVector3D((float)(pick(1400) - 700), (float)(pick(1400) - 700), (float)(pick(300) - 150)); };
	for (int pass = 0; pass < PASSES; pass++)
	{
		SCOPED_TRACE(pass);
		for (int change = pick(8); change >= 0; change--)
		{
			int kind = pick(16), i = pick(OBJECTS), c = pick(CLIENTS);
			CVector3D vec = place();
			float fDistance = (float)(pick(4) * 80);
			bool bValue = pick(2) != 0;
			int parent = pick(OBJECTS), dimension = pick(3) == 0 ? 1 : 0;
			for (int w = 0; w < 2; w++)
			{
				CSyncedObject* pObject = objects[w][(size_t)i];
				CNetMachine* pClient = clients[w][(size_t)c];
				// A parent's destruction takes its children along: what is gone
				// is only replaced.
				if (!pObject->IsRegistered() && kind != 9)
					continue;
				switch (kind)
				{
				case 0: pObject->SetPosition(vec); break;
				case 1:
				{
					CVector3D now;
					pObject->GetPosition(now);
					pObject->SetPosition(CVector3D(now.x + vec.x / 40, now.y + vec.y / 40, now.z));
					break;
				}
				case 2: pObject->SetStreamInDistance(fDistance); break;
				case 3: pObject->SetFlag(tNetObjectFlags::DISTANCE_STREAMING, bValue); break;
				case 4: pObject->SetMachineState((size_t)pClient->GetIndex(), CNetObject::MACHINE_ALWAYS_STREAM, bValue); break;
				case 5:
					pObject->SetFlag(tNetObjectFlags::ALWAYS_EXIST_FOR_SYNCER, bValue);
					pObject->SetSyncer(bValue ? pClient : nullptr, bValue);
					break;
				case 6:
					if (!bValue || objects[w][(size_t)parent]->IsRegistered())
						pObject->SetParent(bValue ? objects[w][(size_t)parent].Get() : nullptr);
					break;
				case 7: pObject->SetDirtyForAll(true); break;
				case 8: pClient->GetPlayer()->SetPosition(vec); break;
				case 9:
					// A destroyed object's place goes to a new one.
					if (pObject->IsRegistered())
						worlds[w].m_Manager.DestroyObject(pObject, false, true);
					objects[w][(size_t)i] = make(w, bValue ? i - i % 5 : i, vec);
					break;
				case 10: pObject->SetStreamOutDistance(fDistance + 100.0f); break;
				case 11: pObject->SetDimension(dimension); break;
				case 12: pClient->GetPlayer()->SetDimension(bValue ? 1 : 0); break;
				case 13:
				{
					static const tNetObjectFlags::eFlag flags[] = { tNetObjectFlags::NETWORKED,
						tNetObjectFlags::DEFAULT_EXISTANCE, tNetObjectFlags::ON_ALL_DIMENSIONS };
					pObject->SetFlag(flags[parent % 3], bValue || parent % 2);
					break;
				}
				case 14: pObject->SetExistsFor((size_t)pClient->GetIndex(), bValue || parent % 2); break;
				case 15: pObject->SetCreatedFor((size_t)pClient->GetIndex(), bValue); break;
				}
			}
		}
		for (int w = 0; w < 2; w++)
		{
			worlds[w].Sent().clear();
			ServerPass(worlds[w], w == 0);
		}
		uiPass++;
		ASSERT_TRUE(SameTraffic(worlds[0], worlds[1]));
	}
}
