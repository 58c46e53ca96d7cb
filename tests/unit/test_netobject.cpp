// Networked objects and their registry: ids, the object table, parents and
// children, names, destruction, the object packets and networked-object arguments.
#include <functional>
#include <gtest/gtest.h>
#include "NetRecording.h"

using namespace Tavrin3D;
using namespace NetTest;

namespace
{
	Strong<CArgument> Int(int32 v) { return Strong<CArgument>::Adopt(new CArgumentInteger(v)); }

	// An object not yet registered, held by the caller.
	Strong<CTestObject> NewObject(CNetObjectMgr& manager)
	{
		return Strong<CTestObject>::Adopt(new CTestObject(&manager));
	}

	// Registers a new object; it lives as long as the manager holds it.
	CTestObject* Register(CNetObjectMgr& manager)
	{
		CTestObject* pObject = new CTestObject(&manager);
		EXPECT_TRUE(manager.RegisterNetObject(pObject));
		pObject->Release();
		return pObject;
	}

	// (packet id, object id) of every packet sent, for order checks.
	std::vector<std::pair<uint32, int32>> Summary(const std::vector<tSent>& sent)
	{
		std::vector<std::pair<uint32, int32>> summary;
		for (const tSent& s : sent)
		{
			tBytes body = s.GetBody();
			int32 id = -2;
			if (body.size() >= 6)
				memcpy(&id, &body[2], 4);
			summary.push_back({ s.GetId(), id });
		}
		return summary;
	}

	// A manager whose destroy event handlers can prevent destruction.
	class CPreventingMgr : public CNetObjectMgr
	{
	public:
		CPreventingMgr() : CNetObjectMgr(nullptr, true) {}
		~CPreventingMgr() override { m_bPrevent = false; DestroyAllObjects(); }
		bool OnDestroyEvent(CNetObject* pObject) override { m_Asked.push_back(pObject); return m_bPrevent; }
		void RemoveHandlersOfSource(CBaseObject* pSource) override { m_Unbound.push_back(pSource); }

		bool m_bPrevent = false;
		std::vector<CNetObject*> m_Asked;
		std::vector<CBaseObject*> m_Unbound;
	};
}

TEST(NetObject, IdAllocation)
{
	struct tCase
	{
		const char* m_szName;
		std::vector<int32> m_InUse;   // ids taken first (the counter set to each in turn)
		int32 m_iCounter;
		int32 m_iExpected;
		int32 m_iExpectedCounter;
	};
	const tCase cases[] = {
		{ "first object", {}, 0, 1, 2 },
		{ "ids 1 to 5 in use, counter at 3", { 1, 2, 3, 4, 5 }, 3, 6, 7 },
		{ "counter at the top, top in use", { 32767 }, 32767, 32768, 32769 },
		{ "counter past the top", {}, 32768, 1, 2 },
		{ "counter past the top, 1 in use", { 1 }, 40000, 2, 3 },
		{ "negative counter", {}, -7, 1, 2 },
		{ "counter at the top, free", {}, 32767, 32767, 32768 },
	};
	for (const tCase& c : cases)
	{
		SCOPED_TRACE(c.m_szName);
		CNetWorld world;
		for (int32 id : c.m_InUse)
		{
			world.m_Manager.SetNextId(id);
			ASSERT_EQ(Register(world.m_Manager)->GetId(), id);
		}
		world.m_Manager.SetNextId(c.m_iCounter);
		CTestObject* pObject = Register(world.m_Manager);
		EXPECT_EQ(pObject->GetId(), c.m_iExpected);
		EXPECT_EQ(world.m_Manager.GetNextId(), c.m_iExpectedCounter);
		EXPECT_EQ(world.m_Manager.GetObjectFromId(c.m_iExpected), pObject);
	}

	// After 32768 the counter starts over; once every object is gone the next one gets 1.
	CNetWorld world;
	world.m_Manager.SetNextId(32767);
	CTestObject* pTop = Register(world.m_Manager);
	world.m_Manager.SetNextId(32767);
	CTestObject* pPast = Register(world.m_Manager);
	EXPECT_EQ(pPast->GetId(), 32768);
	EXPECT_EQ(Register(world.m_Manager)->GetId(), 1);
	EXPECT_EQ(Register(world.m_Manager)->GetId(), 2);
	for (size_t slot = 0; slot < world.m_Manager.GetCapacity(); slot++)
	{
		if (CNetObject* pObject = world.m_Manager.GetObjectAt(slot))
		{
			EXPECT_TRUE(world.m_Manager.DestroyObject(pObject, true, false));
		}
	}
	(void)pTop;
	EXPECT_EQ(Register(world.m_Manager)->GetId(), 1);

	// Without a transport nothing is given an id, yet the object is registered.
	CNetObjectMgr bare(nullptr, true);
	CTestObject* pBare = Register(bare);
	EXPECT_TRUE(pBare->IsRegistered());
	EXPECT_EQ(pBare->GetId(), INVALID_NETWORK_ID);
}

TEST(NetObject, FullObjectTable)
{
	EXPECT_EQ(CNetObjectMgr(nullptr, true).GetCapacity(), 16384u);

	CNetWorld world(4);
	CTestObject* rgpObjects[4];
	for (CTestObject*& pObject : rgpObjects)
		pObject = Register(world.m_Manager);
	EXPECT_EQ(world.m_Manager.GetObjectCount(), 4u);

	Strong<CTestObject> pExtra = Strong<CTestObject>::Adopt(new CTestObject(&world.m_Manager));
	EXPECT_FALSE(world.m_Manager.RegisterNetObject(pExtra));
	EXPECT_FALSE(pExtra->IsRegistered());
	EXPECT_EQ(pExtra->GetId(), INVALID_NETWORK_ID);
	EXPECT_EQ(pExtra->GetRefCount(), 1);
	EXPECT_EQ(world.m_Manager.GetObjectCount(), 4u);
	for (size_t slot = 0; slot < 4; slot++)
		EXPECT_EQ(world.m_Manager.GetObjectAt(slot), rgpObjects[slot]);

	// A freed slot is taken again, the lowest first.
	ASSERT_TRUE(world.m_Manager.DestroyObject(rgpObjects[1], true, false));
	EXPECT_TRUE(world.m_Manager.RegisterNetObject(pExtra));
	EXPECT_EQ(pExtra->GetIndex(), 1);
	EXPECT_EQ(world.m_Manager.GetObjectAt(1), pExtra.Get());
}

// Every refusal leaves both tables as they were and tells no one.
TEST(NetObject, ParentRefusals)
{
	struct tCase
	{
		const char* m_szName;
		// Builds the tree and returns {child, requested parent}.
		std::function<std::pair<CNetObject*, CNetObject*>(CNetObjectMgr&)> m_Build;
	};
	const tCase cases[] = {
		{ "ninth child", [](CNetObjectMgr& m) {
			CNetObject* pParent = Register(m);
			for (int i = 0; i < 8; i++)
				EXPECT_TRUE(Register(m)->SetParent(pParent));
			return std::pair<CNetObject*, CNetObject*>(Register(m), pParent); } },
		{ "moving to a full parent keeps the old one", [](CNetObjectMgr& m) {
			CNetObject* pFull = Register(m);
			for (int i = 0; i < 8; i++)
				Register(m)->SetParent(pFull);
			CNetObject* pChild = Register(m);
			pChild->SetParent(Register(m));
			return std::make_pair(pChild, pFull); } },
		{ "itself", [](CNetObjectMgr& m) { CNetObject* p = Register(m); return std::make_pair(p, p); } },
		{ "its own child", [](CNetObjectMgr& m) {
			CNetObject* pParent = Register(m);
			CNetObject* pChild = Register(m);
			pChild->SetParent(pParent);
			return std::make_pair(pParent, pChild); } },
		{ "a grandchild", [](CNetObjectMgr& m) {
			CNetObject* pTop = Register(m);
			CNetObject* pMiddle = Register(m);
			CNetObject* pBottom = Register(m);
			pMiddle->SetParent(pTop);
			pBottom->SetParent(pMiddle);
			return std::make_pair(pTop, pBottom); } },
		{ "the same parent", [](CNetObjectMgr& m) {
			CNetObject* pParent = Register(m);
			CNetObject* pChild = Register(m);
			pChild->SetParent(pParent);
			return std::make_pair(pChild, pParent); } },
	};
	for (const tCase& c : cases)
	{
		SCOPED_TRACE(c.m_szName);
		CNetWorld world;
		world.AddClient(0);
		auto pair = c.m_Build(world.m_Manager);
		CNetObject* pChild = pair.first;
		CNetObject* pParent = pair.second;
		pChild->SetCreatedForAll(true);
		pParent->SetCreatedForAll(true);
		CNetObject* pOldParent = pChild->GetParent();
		uint32 uiOldCount = pOldParent ? pOldParent->GetChildCount() : 0;
		uint32 uiParentCount = pParent->GetChildCount();
		world.Sent().clear();

		EXPECT_FALSE(pChild->SetParent(pParent));
		EXPECT_EQ(pChild->GetParent(), pOldParent);
		if (pOldParent)
		{
			EXPECT_EQ(pOldParent->GetChildCount(), uiOldCount);
		}
		EXPECT_EQ(pParent->GetChildCount(), uiParentCount);
		EXPECT_TRUE(world.Sent().empty());
	}
}

TEST(NetObject, PendingParentLinkedAtRegistration)
{
	CNetWorld world;
	world.AddClient(0);

	// The child comes first and names the id its parent will get.
	Strong<CTestObject> pChild = NewObject(world.m_Manager);
	pChild->SetPendingParentId(2);
	ASSERT_TRUE(world.m_Manager.RegisterNetObject(pChild));
	EXPECT_EQ(pChild->GetId(), 1);
	EXPECT_EQ(pChild->GetParent(), nullptr);
	pChild->SetCreatedFor(0, true);

	CTestObject* pParent = Register(world.m_Manager);
	ASSERT_EQ(pParent->GetId(), 2);
	EXPECT_EQ(pChild->GetParent(), pParent);
	EXPECT_EQ(pParent->GetChild(0), pChild);
	ExpectSent(world.Sent(), { { PeerOf(0), 6, PacketBytes(15, { U16(1), I32(1), I32(2) }) } }, "link");

	// A child that comes after its parent is linked at its own registration.
	Strong<CTestObject> pLate = NewObject(world.m_Manager);
	pLate->SetPendingParentId(2);
	ASSERT_TRUE(world.m_Manager.RegisterNetObject(pLate));
	EXPECT_EQ(pLate->GetParent(), pParent);
	EXPECT_EQ(pParent->GetChildCount(), 2u);

	// Once linked, the id no longer matters: an object that takes it after the
	// parent is gone does not adopt the old children.
	ASSERT_TRUE(pLate->SetParent(nullptr));
	ASSERT_TRUE(world.m_Manager.DestroyObject(pParent, true, false));
	world.m_Manager.SetNextId(2);
	CTestObject* pStranger = Register(world.m_Manager);
	ASSERT_EQ(pStranger->GetId(), 2);
	EXPECT_EQ(pStranger->GetChildCount(), 0u);
}

// A child may name its pending parent after it registered (as a create packet
// read for a registered object does): the parent still adopts it when it
// registers. A pending parent taken back, or a child destroyed meanwhile, is
// not linked.
TEST(NetObject, PendingParentNamedAfterRegistration)
{
	CNetWorld world;
	Strong<CTestObject> pGone = NewObject(world.m_Manager);
	pGone->SetPendingParentId(5);
	ASSERT_TRUE(world.m_Manager.RegisterNetObject(pGone));
	ASSERT_TRUE(world.m_Manager.DestroyObject(pGone, true, false));
	CTestObject* pChild = Register(world.m_Manager);
	CTestObject* pTakenBack = Register(world.m_Manager);
	pChild->SetPendingParentId(5);
	pTakenBack->SetPendingParentId(5);
	pTakenBack->SetPendingParentId(INVALID_NETWORK_ID);

	world.m_Manager.SetNextId(5);
	CTestObject* pParent = Register(world.m_Manager);
	ASSERT_EQ(pParent->GetId(), 5);
	EXPECT_EQ(pChild->GetParent(), pParent);
	EXPECT_EQ(pTakenBack->GetParent(), nullptr);
	EXPECT_EQ(pGone->GetParent(), nullptr);
	EXPECT_EQ(pParent->GetChildCount(), 1u);
}

TEST(NetObject, DestroyTree)
{
	int iAliveBefore = CTestObject::s_iAlive;
	{
		CNetWorld world;
		world.AddClient(0);
		// A client that never had any of them hears nothing of them.
		world.AddClient(1);
		CTestObject* pRoot = Register(world.m_Manager);
		CTestObject* pA = Register(world.m_Manager);
		CTestObject* pB = Register(world.m_Manager);
		CTestObject* pA1 = Register(world.m_Manager);
		CTestObject* pKept = Register(world.m_Manager);
		pKept->m_bDeletable = false;
		ASSERT_TRUE(pA->SetParent(pRoot));
		ASSERT_TRUE(pB->SetParent(pRoot));
		ASSERT_TRUE(pA1->SetParent(pA));
		ASSERT_TRUE(pKept->SetParent(pB));
		int32 root = pRoot->GetId(), a = pA->GetId(), b = pB->GetId(), a1 = pA1->GetId(), kept = pKept->GetId();
		for (CTestObject* pObject : { pRoot, pA, pB, pA1, pKept })
			pObject->SetCreatedFor(0, true);
		Strong<CTestObject> pHeld = pA1;   // a script still holds one of them
		world.Sent().clear();

		ASSERT_TRUE(world.m_Manager.DestroyObject(pRoot, true, false));
		// Taken apart at once: the detaches go to the client that has them,
		// never to the console.
		std::vector<std::pair<uint32, int32>> expected = {
			{ 15, a }, { 15, a1 }, { 15, b },
			{ 15, kept },   // refuses destruction: detached only
		};
		EXPECT_EQ(Summary(world.Sent()), expected);
		for (const tSent& sent : world.Sent())
			EXPECT_EQ(sent.m_Peer, PeerOf(0));
		// The ids wait for the client's next delete packet: one packet, in the
		// order they went.
		world.Sent().clear();
		world.m_Manager.SendPendingDeletes(world.m_Manager.GetNetMachines()->GetMachine(1));
		EXPECT_TRUE(world.Sent().empty());
		world.m_Manager.SendPendingDeletes(world.m_Manager.GetNetMachines()->GetMachine(0));
		ASSERT_EQ(world.Sent().size(), 1u);
		EXPECT_EQ(world.Sent()[0].m_Peer, PeerOf(0));
		EXPECT_EQ(world.Sent()[0].m_ucChannel, CNetObjectMgr::CHANNEL_OBJECTS);
		EXPECT_EQ(DeleteIds(world.Sent()[0]), (std::vector<int32>{ root, a, a1, b }));

		EXPECT_EQ(world.m_Manager.GetObjectCount(), 1u);
		EXPECT_TRUE(pKept->IsRegistered());
		EXPECT_EQ(pKept->GetParent(), nullptr);
		EXPECT_FALSE(pHeld->IsRegistered());
		EXPECT_EQ(pHeld->GetId(), INVALID_NETWORK_ID);
		EXPECT_EQ(pHeld->GetParent(), nullptr);
		EXPECT_FALSE(pHeld->IsCreatedForAnyone());
		EXPECT_EQ(world.m_Manager.GetObjectFromId(a1), nullptr);
		// Only the held object and the kept one are still alive.
		EXPECT_EQ(CTestObject::s_iAlive - iAliveBefore, 2);
		// A destroyed object does not come back.
		EXPECT_FALSE(world.m_Manager.RegisterNetObject(pHeld));
	}
	// The manager lets go of what refused destruction.
	EXPECT_EQ(CTestObject::s_iAlive, iAliveBefore);
}

TEST(NetObject, DestroyRules)
{
	CRecordingSink sink;
	CPreventingMgr manager;
	manager.SetEventSink(&sink);

	// Without an id a handler can prevent destruction, unless it is forced.
	Strong<CTestObject> pLocal = NewObject(manager);
	pLocal->SetId(INVALID_NETWORK_ID);
	manager.SetEventSink(nullptr);
	ASSERT_TRUE(manager.RegisterNetObject(pLocal));
	manager.SetEventSink(&sink);
	manager.m_bPrevent = true;
	EXPECT_FALSE(manager.DestroyObject(pLocal, true, false));
	EXPECT_FALSE(pLocal->IsDeleting());
	EXPECT_TRUE(pLocal->IsRegistered());
	EXPECT_TRUE(manager.DestroyObject(pLocal, true, true));

	// With an id the event is asked but cannot prevent it.
	CTestObject* pNetworked = Register(manager);
	Weak<CTestObject> pWatch = pNetworked;
	EXPECT_TRUE(manager.DestroyObject(pNetworked, true, false));
	EXPECT_EQ(manager.m_Asked.back(), pNetworked);
	EXPECT_EQ(manager.m_Unbound.back(), pNetworked);
	EXPECT_EQ(pWatch.Get(), nullptr);

	// An object that refuses is left as it is.
	CTestObject* pStubborn = Register(manager);
	pStubborn->m_bDeletable = false;
	size_t asked = manager.m_Asked.size();
	EXPECT_FALSE(manager.DestroyObject(pStubborn, true, false));
	EXPECT_EQ(manager.m_Asked.size(), asked);
	EXPECT_TRUE(pStubborn->IsRegistered());
}

TEST(NetObject, Names)
{
	struct tCase
	{
		const char* m_szName;
		std::function<void(CNetObjectMgr&, CNetObject*, CNetObject*)> m_Act;
		int m_iUnderX;   // 0 none, 1 A, 2 B
	};
	const tCase cases[] = {
		{ "B took the name last", [](CNetObjectMgr&, CNetObject*, CNetObject*) {}, 2 },
		{ "renaming A keeps B", [](CNetObjectMgr&, CNetObject* a, CNetObject*) { a->SetName("y"); }, 2 },
		{ "renaming B falls back to A", [](CNetObjectMgr&, CNetObject*, CNetObject* b) { b->SetName("y"); }, 1 },
		{ "A taking it again wins", [](CNetObjectMgr&, CNetObject* a, CNetObject*) { a->SetName("x"); }, 1 },
		{ "destroying B falls back to A", [](CNetObjectMgr& m, CNetObject*, CNetObject* b) { m.DestroyObject(b, true, false); }, 1 },
		{ "destroying A keeps B", [](CNetObjectMgr& m, CNetObject* a, CNetObject*) { m.DestroyObject(a, true, false); }, 2 },
		{ "both unnamed", [](CNetObjectMgr&, CNetObject* a, CNetObject* b) { a->SetName(nullptr); b->SetName(""); }, 0 },
	};
	for (const tCase& c : cases)
	{
		SCOPED_TRACE(c.m_szName);
		CNetWorld world;
		CNetObject* pA = Register(world.m_Manager);
		CNetObject* pB = Register(world.m_Manager);
		pA->SetName("x");
		pB->SetName("x");
		c.m_Act(world.m_Manager, pA, pB);
		CNetObject* rgpExpected[] = { nullptr, pA, pB };
		EXPECT_EQ(world.m_Manager.GetObjectFromName("x"), rgpExpected[c.m_iUnderX]);
	}

	// An unregistered object is found by name only once registered.
	CNetWorld world;
	world.AddClient(0);
	Strong<CTestObject> pLate = NewObject(world.m_Manager);
	pLate->SetName("late");
	EXPECT_EQ(world.m_Manager.GetObjectFromName("late"), nullptr);
	ASSERT_TRUE(world.m_Manager.RegisterNetObject(pLate));
	EXPECT_EQ(world.m_Manager.GetObjectFromName("late"), pLate);

	// Clearing the name tells the clients an empty one.
	pLate->SetCreatedFor(0, true);
	pLate->SetName(nullptr);
	EXPECT_FALSE(pLate->HasName());
	EXPECT_EQ(world.m_Manager.GetObjectFromName("late"), nullptr);
	ExpectSent(world.Sent(), { { PeerOf(0), 6, PacketBytes(18, { U16(1), I32(pLate->GetId()), U8(0) }) } }, "unnamed");
}

// Object packets reach exactly the joined, non-console machines that have the
// object: client 0 (joined, created), 1 (joined, not created), 2 (created, not joined) and the console.
TEST(NetObject, ObjectPackets)
{
	struct tCase
	{
		const char* m_szName;
		std::function<void(CNetWorld&, CNetObject*)> m_Act;
		std::function<std::vector<tBytes>(CNetObject*)> m_Expected;   // all to client 0 on channel 6
	};
	const tCase cases[] = {
		{ "syncer", [](CNetWorld& w, CNetObject* o) { o->SetSyncer(w.m_Manager.GetNetMachines()->GetMachine(1), false); },
			[](CNetObject* o) { return std::vector<tBytes>{ PacketBytes(13, { U16(1), I32(o->GetId()), I32(1) }) }; } },
		{ "no syncer", [](CNetWorld& w, CNetObject* o) { o->SetSyncer(w.m_Manager.GetNetMachines()->GetMachine(1), false); w.Sent().clear(); o->SetSyncer(nullptr, false); },
			[](CNetObject* o) { return std::vector<tBytes>{ PacketBytes(13, { U16(1), I32(o->GetId()), I32(-1) }) }; } },
		{ "parent", [](CNetWorld& w, CNetObject* o) { CNetObject* p = Register(w.m_Manager); o->SetParent(p); },
			[](CNetObject* o) { return std::vector<tBytes>{ PacketBytes(15, { U16(1), I32(o->GetId()), I32(o->GetParent()->GetId()) }) }; } },
		{ "name", [](CNetWorld&, CNetObject* o) { o->SetName("car"); },
			[](CNetObject* o) { return std::vector<tBytes>{ PacketBytes(18, { U16(1), I32(o->GetId()), Str("car") }) }; } },
		{ "data", [](CNetWorld&, CNetObject* o) { EXPECT_TRUE(o->SetData("hp", Int(100), true)); },
			[](CNetObject* o) { return std::vector<tBytes>{ PacketBytes(22, { U16(1), I32(o->GetId()), U16(1), Str("hp"), U8(ARGUMENT_INTEGER), I32(100) }) }; } },
		{ "data kept quiet", [](CNetWorld&, CNetObject* o) { EXPECT_TRUE(o->SetData("hp", Int(100), false)); },
			[](CNetObject*) { return std::vector<tBytes>{}; } },
		{ "data removed", [](CNetWorld&, CNetObject* o) { o->SetData("hp", Int(100), false); EXPECT_TRUE(o->RemoveData("hp")); EXPECT_FALSE(o->RemoveData("hp")); },
			[](CNetObject* o) { return std::vector<tBytes>{ PacketBytes(22, { U16(1), I32(o->GetId()), U16(1), Str("hp"), U8(ARGUMENT_NIL) }) }; } },
		{ "unstorable data", [](CNetWorld& w, CNetObject* o) {
				Strong<CArgument> pValue = Strong<CArgument>::Adopt(new CArgumentObject(w.GetConsole()));
				EXPECT_FALSE(o->SetData("who", pValue, true));
				EXPECT_EQ(o->GetData("who"), nullptr); },
			[](CNetObject*) { return std::vector<tBytes>{}; } },
		{ "element as data", [](CNetWorld&, CNetObject* o) { Strong<CArgument> pSelf = Strong<CArgument>::Adopt(o->CreateArgument()); EXPECT_TRUE(o->SetData("me", pSelf, true)); },
			[](CNetObject* o) { return std::vector<tBytes>{ PacketBytes(22, { U16(1), I32(o->GetId()), U16(1), Str("me"), U8(ARGUMENT_NETOBJECT), I32(o->GetId()) }) }; } },
		{ "data cleared", [](CNetWorld&, CNetObject* o) { o->ClearData(); },
			[](CNetObject* o) { return std::vector<tBytes>{ PacketBytes(23, { U16(1), I32(o->GetId()) }) }; } },
		{ "dimension", [](CNetWorld&, CNetObject* o) { o->SetDimension(5); o->SetDimension(5); },
			[](CNetObject* o) { return std::vector<tBytes>{ PacketBytes(28, { U16(1), I32(o->GetId()), I32(5) }) }; } },
	};
	for (const tCase& c : cases)
	{
		CNetWorld world;
		world.AddClient(0);
		world.AddClient(1);
		world.AddClient(2, false);
		CTestObject* pObject = Register(world.m_Manager);
		pObject->SetCreatedFor(0, true);
		pObject->SetCreatedFor(2, true);
		pObject->SetCreatedFor(CNetMachine::CONSOLE_INDEX, true);
		world.Sent().clear();
		c.m_Act(world, pObject);
		std::vector<tExpected> expected;
		for (tBytes& bytes : c.m_Expected(pObject))
			expected.push_back({ PeerOf(0), CNetObjectMgr::CHANNEL_OBJECT_UPDATES, bytes });
		ExpectSent(world.Sent(), expected, c.m_szName);
	}

	// An object without an id tells no one.
	CRecordingSink sink;
	CNetObjectMgr bare(nullptr, true);
	CTestObject* pLocal = Register(bare);
	bare.SetEventSink(&sink);
	pLocal->SetCreatedForAll(true);
	pLocal->SetName("quiet");
	pLocal->SetDimension(3);
	EXPECT_TRUE(sink.Sent().empty());
}

TEST(NetObject, Syncer)
{
	CNetWorld world;
	CNetMachine* pFirst = world.AddClient(0);
	CNetMachine* pSecond = world.AddClient(1);
	CTestObject* pObject = Register(world.m_Manager);

	pObject->SetSyncer(pFirst, true);
	EXPECT_TRUE(pObject->GetFlag(tNetObjectFlags::FORCED_SYNCER));
	pObject->SetSyncerId(1);   // a forced syncer stays
	EXPECT_EQ(pObject->GetSyncer(), pFirst);
	pObject->SetSyncer(nullptr, true);
	EXPECT_FALSE(pObject->GetFlag(tNetObjectFlags::FORCED_SYNCER));

	const struct { int32 m_iIndex; CNetMachine* m_pExpected; } ids[] = {
		{ 1, pSecond }, { -1, nullptr }, { 0, pFirst }, { 256, nullptr }, { 7, nullptr },
	};
	for (const auto& id : ids)
	{
		pObject->SetSyncerId(id.m_iIndex);
		EXPECT_EQ(pObject->GetSyncer(), id.m_pExpected) << id.m_iIndex;
	}

	// A transient object loses alwaysExistForSyncer when its syncer goes.
	pObject->SetFlag(tNetObjectFlags::TRANSIENT, true);
	pObject->SetSyncer(pFirst, false);
	pObject->SetFlag(tNetObjectFlags::ALWAYS_EXIST_FOR_SYNCER, true);
	pObject->SetSyncer(nullptr, false);
	EXPECT_FALSE(pObject->GetFlag(tNetObjectFlags::ALWAYS_EXIST_FOR_SYNCER));
}

TEST(NetObject, FlagsAndPredicates)
{
	CNetWorld world;
	CNetMachine* pClient = world.AddClient(0);
	CNetMachine* pOther = world.AddClient(1);
	CTestObject* pObject = Register(world.m_Manager);
	EXPECT_EQ(pObject->GetFlags().m_usFlags, 0x930 | tNetObjectFlags::REGISTERED);
	pObject->GetFlags().m_usFlags |= 0xF000;
	pObject->GetFlags().Reset();
	EXPECT_EQ(pObject->GetFlags().m_usFlags, 0xF930);

	EXPECT_TRUE(pObject->CanExistForMachine(pClient));
	pObject->SetExistsFor(0, false);
	EXPECT_FALSE(pObject->CanExistForMachine(pClient));
	EXPECT_TRUE(pObject->CanExistForMachine(pOther));

	EXPECT_FALSE(pObject->CanSendSync(pOther));   // no syncer
	pObject->SetSyncer(pClient, false);
	EXPECT_FALSE(pObject->CanSendSync(pClient));
	EXPECT_TRUE(pObject->CanSendSync(pOther));
	CTestObject* pParent = Register(world.m_Manager);
	pObject->SetParent(pParent);
	pObject->SetFlag(tNetObjectFlags::ONLY_SYNC_IF_DETACHED, true);
	pParent->SetCreatedFor(1, true);
	EXPECT_FALSE(pObject->CanSendSync(pOther));
	EXPECT_FALSE(pObject->CanSendSync());

	// Distance from the machine's player.
	float fDistance = 0.0f;
	EXPECT_FALSE(pObject->GetDistanceToMachine(pClient, fDistance));
	CTestObject* pPlayer = Register(world.m_Manager);
	pClient->SetPlayer(pPlayer);
	pPlayer->SetPosition(CVector3D(1.0f, 2.0f, 3.0f));
	pObject->SetPosition(CVector3D(4.0f, 6.0f, 15.0f));
	ASSERT_TRUE(pObject->GetDistanceToMachine(pClient, fDistance));
	EXPECT_FLOAT_EQ(fDistance, 13.0f);

	// Resetting a machine's state keeps bits 4 to 7 and sets exists-for only.
	pObject->SetMachineState(3, (uint8)0xFB);
	pObject->ResetMachineState(3);
	EXPECT_EQ(pObject->GetMachineState(3), 0xF4);
}

TEST(NetObject, NetObjectArgument)
{
	CNetWorld world;
	CTestObject* pObject = Register(world.m_Manager);
	Strong<CArgument> pArgument = Strong<CArgument>::Adopt(pObject->CreateArgument());
	ASSERT_EQ(pArgument->GetType(), ARGUMENT_NETOBJECT);
	size_t size = 0;
	ASSERT_TRUE(pArgument->GetSize(size));
	EXPECT_EQ(size, 4u);

	// A data map with an element in it, written and read back through the id index.
	CArgumentMap map;
	ASSERT_TRUE(CNetObjectMgr::SetData(map, "e", pArgument));
	Packet bytes;
	ASSERT_TRUE(CNetObjectMgr::WriteData(map, &bytes));
	bytes.Seek(0, 0);
	CArgumentMap read;
	ASSERT_TRUE(world.m_Manager.ReadData(read, &bytes));
	CArgumentNetObject* pRead = static_cast<CArgumentNetObject*>(read.Get("e"));
	ASSERT_NE(pRead, nullptr);
	ASSERT_EQ(pRead->GetType(), ARGUMENT_NETOBJECT);
	EXPECT_EQ(pRead->GetNetObject(), pObject);

	// An unknown id reads as no object but keeps the id; a short body fails.
	const struct { tBytes m_Body; bool m_bOk; int32 m_iId; } reads[] = {
		{ I32(999), true, 999 }, { I32(-1), true, -1 }, { { 1, 0 }, false, 0 },
	};
	for (const auto& r : reads)
	{
		Packet body;
		body.Write(r.m_Body.data(), r.m_Body.size());
		body.Seek(0, 0);
		CArgumentNetObject argument(&world.m_Manager, nullptr);
		EXPECT_EQ(argument.Read(&body), r.m_bOk);
		if (r.m_bOk)
		{
			EXPECT_EQ(argument.GetNetObject(), nullptr);
			EXPECT_EQ(argument.GetId(), r.m_iId);
			Packet out;
			ASSERT_TRUE(argument.Write(&out));
			EXPECT_EQ(tBytes(out.GetData(), out.GetData() + out.GetLength()), r.m_Body);
		}
	}

	// A clone shares the object; the written id follows the object's current one.
	Strong<CArgument> pClone = Strong<CArgument>::Adopt(pArgument->Clone());
	EXPECT_EQ(static_cast<CArgumentNetObject*>(pClone.Get())->GetNetObject(), pObject);
	int32 id = pObject->GetId();
	Strong<CTestObject> pHold = pObject;
	ASSERT_TRUE(world.m_Manager.DestroyObject(pObject, true, false));
	Packet out;
	ASSERT_TRUE(pClone->Write(&out));
	EXPECT_EQ(tBytes(out.GetData(), out.GetData() + out.GetLength()), I32(-1));
	(void)id;
}

TEST(NetObject, CreateDataRoundTrip)
{
	CNetWorld world;
	CNetMachine* pClient = world.AddClient(3);
	CTestObject* pParent = Register(world.m_Manager);
	CTestObject* pObject = Register(world.m_Manager);
	pObject->SetSyncer(pClient, false);
	pObject->SetParent(pParent);
	pObject->SetDimension(-4);
	pObject->SetName("crate");
	pObject->SetData("n", Int(9), false);

	Packet block;
	ASSERT_TRUE(pObject->WriteCreatePacket(&block));
	tBytes expected = { 3, 0, 0, 0 };
	for (const tBytes& part : { I32(pParent->GetId()), I32(-4), Str("crate"), U16(1), Str("n"), U8(ARGUMENT_INTEGER), I32(9) })
		expected.insert(expected.end(), part.begin(), part.end());
	EXPECT_EQ(tBytes(block.GetData(), block.GetData() + block.GetLength()), expected);

	// Read into a fresh object: syncer, pending parent, dimension, name and data.
	block.Seek(0, 0);
	Strong<CTestObject> pCopy = Strong<CTestObject>::Adopt(new CTestObject(&world.m_Manager));
	ASSERT_TRUE(pCopy->ReadCreatePacket(&block));
	EXPECT_EQ(pCopy->GetSyncer(), pClient);
	EXPECT_EQ(pCopy->GetPendingParentId(), pParent->GetId());
	EXPECT_EQ(pCopy->GetDimension(), -4);
	EXPECT_EQ(pCopy->GetName(), "crate");
	ASSERT_NE(pCopy->GetData("n"), nullptr);

	// An unnamed object carries a single 0 byte for its name; an unknown tag fails the read.
	Strong<CTestObject> pPlain = Strong<CTestObject>::Adopt(new CTestObject(&world.m_Manager));
	Packet plain;
	ASSERT_TRUE(pPlain->WriteCreatePacket(&plain));
	EXPECT_EQ(tBytes(plain.GetData(), plain.GetData() + plain.GetLength()),
		(tBytes{ 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0 }));
	tBytes broken = { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 1, 0, 1, 'k', 99 };
	Packet bad;
	bad.Write(broken.data(), broken.size());
	bad.Seek(0, 0);
	EXPECT_FALSE(pPlain->ReadCreatePacket(&bad));
}

// A data map read from the wire is measured as its entries arrive: a key read
// again replaces what it held, a nil entry frees its room, what the map held
// before counts, and the map stops at exactly the size a create entry can carry.
TEST(NetObject, DataMapReadKeepsItsSizeAcrossEntries)
{
	// Entry of a byte buffer of n bytes under a one-letter key (n < 0: nil).
	auto entry = [](const char* szKey, int n) {
		tBytes b = Str(szKey);
		if (n < 0)
		{
			b.push_back(ARGUMENT_NIL);
			return b;
		}
		b.push_back(ARGUMENT_BYTES);
		for (uint32 v = (uint32)n; ; v >>= 7)
		{
			b.push_back((uint8_t)((v & 0x7F) | (v >= 0x80 ? 0x80 : 0)));
			if (v < 0x80)
				break;
		}
		b.insert(b.end(), (size_t)n, 0x5A);
		return b;
	};
	// u16 count + "a" holding 0x8000 bytes (key 2, tag 1, length 3, bytes) + "b"
	// (key 2, tag 1, length 3) leaves this many bytes for "b".
	const int room = (int)CNetObjectMgr::MAX_DATA_MAP_SIZE - 2 - (2 + 1 + 3 + 0x8000) - (2 + 1 + 3);
	struct tCase
	{
		const char* m_szName;
		bool m_bPrefilled;   // "a" holds 0x8000 bytes before the read
		std::vector<std::pair<const char*, int>> m_Entries;
		bool m_bOk;
		std::vector<const char*> m_Keys;
	};
	const tCase cases[] = {
		{ "exactly full", false, { { "a", 0x8000 }, { "b", room } }, true, { "a", "b" } },
		{ "one byte over", false, { { "a", 0x8000 }, { "b", room + 1 } }, false, {} },
		{ "a key read again replaces", false, { { "a", 0x8000 }, { "a", 0x8000 }, { "a", 0x8000 } }, true, { "a" } },
		{ "nil frees its room", false, { { "a", 0x8000 }, { "a", -1 }, { "b", 0x8000 } }, true, { "b" } },
		{ "held entries count: full", true, { { "b", room } }, true, { "a", "b" } },
		{ "held entries count: over", true, { { "b", room + 1 } }, false, {} },
		{ "held entries count: replaced", true, { { "a", 0x8000 }, { "a", -1 }, { "b", 0x8000 } }, true, { "b" } },
	};
	CNetWorld world;
	for (const tCase& c : cases)
	{
		SCOPED_TRACE(c.m_szName);
		CArgumentMap map;
		if (c.m_bPrefilled)
		{
			std::vector<uint8_t> held(0x8000, 1);
			Strong<CArgument> pHeld = Strong<CArgument>::Adopt(new CArgumentBytes(held.data(), held.size()));
			ASSERT_TRUE(CNetObjectMgr::SetData(map, "a", pHeld));
		}
		tBytes bytes = U16((uint32)c.m_Entries.size());
		for (const auto& e : c.m_Entries)
		{
			tBytes part = entry(e.first, e.second);
			bytes.insert(bytes.end(), part.begin(), part.end());
		}
		Packet stream;
		stream.Write(bytes.data(), bytes.size());
		stream.Seek(0, 0);
		EXPECT_EQ(world.m_Manager.ReadData(map, &stream), c.m_bOk);
		if (!c.m_bOk)
			continue;
		EXPECT_EQ(map.GetCount(), c.m_Keys.size());
		for (const char* szKey : c.m_Keys)
			EXPECT_NE(map.Get(szKey), nullptr) << szKey;
		// What was read always fits on the wire again.
		Packet out;
		EXPECT_TRUE(CNetObjectMgr::WriteData(map, &out));
		EXPECT_LE(out.GetLength(), (size_t)CNetObjectMgr::MAX_DATA_MAP_SIZE);
	}
}
