// Connected machines: the machine record, the machine packets and their
// receivers, player elements, the data map and peer lookups.
#include <functional>
#include <gtest/gtest.h>
#include "NetRecording.h"

using namespace Tavrin3D;
using namespace NetTest;

namespace
{
	// Wraps an int32 in an argument. Adopt takes over the reference from new without adding one,
	// so the caller's Strong is the only holder.
	Strong<CArgument> Int(int32 v) { return Strong<CArgument>::Adopt(new CArgumentInteger(v)); }

	// Registers an element, optionally created for some machine slots.
	CTestObject* NewElement(CNetWorld& world, std::initializer_list<int> createdFor = {})
	{
		// The object starts with one reference from new. Registration gives the manager its own
		// reference, so the Release below leaves the manager as the owner.
		CTestObject* pObject = new CTestObject(&world.m_Manager);
		EXPECT_TRUE(world.m_Manager.RegisterNetObject(pObject));
		// From here the returned pointer is borrowed. It stays valid only while the manager keeps
		// the element registered.
		pObject->Release();
		// Marks the element as already created on those machine slots. This is what lets a
		// player's name packet reach its own machine in MachinePackets.
		for (int slot : createdFor)
			pObject->SetCreatedFor((size_t)slot, true);
		return pObject;
	}
}

TEST(NetMachine, RecordBytes)
{
	CNetWorld world;
	CNetMachine* pClient = world.AddClient(4, true, "Bob");
	pClient->SetAdministrator(true);
	pClient->SetGameId(3);
	CTestObject* pPlayer = NewElement(world);
	pClient->SetPlayer(pPlayer);
	ASSERT_TRUE(pClient->SetData("k", Int(7), false));

	Packet record;
	ASSERT_TRUE(pClient->Write(&record));
	// Expected record: flags byte 1 (administrator), game id 3, player id, length-prefixed name, a
	// u16 data count of 1, then the key, type tag and value of "k".
	tBytes expected = PacketBytes(0, { U8(1), U8(3), I32(pPlayer->GetId()), Str("Bob"), U16(1), Str("k"), U8(ARGUMENT_INTEGER), I32(7) });
	// PacketBytes puts 8 bytes before the fields and Write emits only the fields, so those 8 bytes
	// are cut before comparing.
	expected.erase(expected.begin(), expected.begin() + 8);
	EXPECT_EQ(tBytes(record.GetData(), record.GetData() + record.GetLength()), expected);

	Packet console;
	ASSERT_TRUE(world.GetConsole()->Write(&console));
	// The console has no player, so its id is four 0xFF bytes (-1). "Console" is prefixed by its
	// length 7, and the empty data map ends as a u16 count of 0.
	expected = { 3, 0, 0xFF, 0xFF, 0xFF, 0xFF, 7, 'C', 'o', 'n', 's', 'o', 'l', 'e', 0, 0 };
	EXPECT_EQ(tBytes(console.GetData(), console.GetData() + console.GetLength()), expected);
}

// Each case prepares a client in slot 2 (and maybe a player), forgets what was
// sent so far, acts, and lists exactly what must go out.
TEST(NetMachine, MachinePackets)
{
	// One scenario: Prepare sets the state, Act performs the change under test, and Expected
	// builds the packets Act alone must produce.
	struct tCase
	{
		const char* m_szName;
		std::function<void(CNetWorld&, CNetMachine*)> m_Prepare;
		std::function<void(CNetWorld&, CNetMachine*)> m_Act;
		std::function<std::vector<tExpected>(CNetWorld&, CNetMachine*)> m_Expected;
	};
	// Every machine packet in these cases travels on this channel. Only the player-name packet
	// uses the object-update channel.
	const uint8 M = CNetObjectMgr::CHANNEL_MACHINES;
	auto none = [](CNetWorld&, CNetMachine*) {};
	// Reads the player id at expectation time, after Act has registered the player and so given it
	// an id. It yields -1 when there is no player.
	auto player = [](CNetWorld& w, CNetMachine* p) { return p->GetPlayer() ? p->GetPlayer()->GetId() : -1; };

	// In every expected packet the U32(2) field matches the client's slot 2, the slot each case's
	// client is added in.
	const tCase cases[] = {
		{ "data synced", none,
			[](CNetWorld&, CNetMachine* p) { EXPECT_TRUE(p->SetData("k", Int(5), true)); },
			[](CNetWorld&, CNetMachine*) { return std::vector<tExpected>{
				{ PeerOf(2), M, PacketBytes(24, { U16(1), U32(2), U16(1), Str("k"), U8(ARGUMENT_INTEGER), I32(5) }) } }; } },
		{ "data not synced", none,
			[](CNetWorld&, CNetMachine* p) { EXPECT_TRUE(p->SetData("k", Int(5), false)); },
			[](CNetWorld&, CNetMachine*) { return std::vector<tExpected>{}; } },
		{ "nil removes and tells", [](CNetWorld&, CNetMachine* p) { p->SetData("k", Int(5), false); },
			[](CNetWorld&, CNetMachine* p) { Strong<CArgument> nil = Strong<CArgument>::Adopt(new CArgument()); EXPECT_TRUE(p->SetData("k", nil, true)); EXPECT_EQ(p->GetData("k"), nullptr); },
			[](CNetWorld&, CNetMachine*) { return std::vector<tExpected>{
				{ PeerOf(2), M, PacketBytes(24, { U16(1), U32(2), U16(1), Str("k"), U8(ARGUMENT_NIL) }) } }; } },
		{ "remove of an unsynced key still tells", [](CNetWorld&, CNetMachine* p) { p->SetData("k", Int(5), false); },
			[](CNetWorld&, CNetMachine* p) { EXPECT_TRUE(p->RemoveData("k")); },
			[](CNetWorld&, CNetMachine*) { return std::vector<tExpected>{
				{ PeerOf(2), M, PacketBytes(24, { U16(1), U32(2), U16(1), Str("k"), U8(ARGUMENT_NIL) }) } }; } },
		{ "remove of an absent key sends nothing", none,
			[](CNetWorld&, CNetMachine* p) { EXPECT_FALSE(p->RemoveData("absent")); },
			[](CNetWorld&, CNetMachine*) { return std::vector<tExpected>{}; } },
		{ "clear always sends 25", none,
			[](CNetWorld&, CNetMachine* p) { p->ClearData(); },
			[](CNetWorld&, CNetMachine*) { return std::vector<tExpected>{ { PeerOf(2), M, PacketBytes(25, { U16(1), U32(2) }) } }; } },
		{ "update carries the flags", none,
			[](CNetWorld&, CNetMachine* p) { p->SetAdministrator(true); p->SendUpdate(); },
			[](CNetWorld&, CNetMachine*) { return std::vector<tExpected>{ { PeerOf(2), M, PacketBytes(34, { U16(1), U32(2), U8(1) }) } }; } },
		{ "player not yet created for the machine", none,
			[](CNetWorld& w, CNetMachine* p) { p->SetPlayer(NewElement(w)); },
			[=](CNetWorld& w, CNetMachine* p) { return std::vector<tExpected>{
				{ PeerOf(2), M, PacketBytes(26, { U16(1), U32(2), I32(player(w, p)) }) },
				{ PeerOf(2), M, PacketBytes(5, { I32(-1) }) } }; } },
		{ "player created for the machine takes its name", none,
			[](CNetWorld& w, CNetMachine* p) { p->SetPlayer(NewElement(w, { 2 })); },
			[=](CNetWorld& w, CNetMachine* p) { return std::vector<tExpected>{
				{ PeerOf(2), CNetObjectMgr::CHANNEL_OBJECT_UPDATES, PacketBytes(18, { U16(1), I32(player(w, p)), Str("Client") }) },
				{ PeerOf(2), M, PacketBytes(26, { U16(1), U32(2), I32(player(w, p)) }) },
				{ PeerOf(2), M, PacketBytes(5, { I32(player(w, p)) }) } }; } },
		{ "same player again sends nothing", [](CNetWorld& w, CNetMachine* p) { p->SetPlayer(NewElement(w, { 2 })); },
			[](CNetWorld&, CNetMachine* p) { p->SetPlayer(p->GetPlayer()); },
			[](CNetWorld&, CNetMachine*) { return std::vector<tExpected>{}; } },
		{ "no player", [](CNetWorld& w, CNetMachine* p) { p->SetPlayer(NewElement(w, { 2 })); },
			[](CNetWorld&, CNetMachine* p) { p->SetPlayer(nullptr); },
			[](CNetWorld&, CNetMachine*) { return std::vector<tExpected>{
				{ PeerOf(2), M, PacketBytes(26, { U16(1), U32(2), I32(-1) }) },
				{ PeerOf(2), M, PacketBytes(5, { I32(-1) }) } }; } },
		{ "a machine that has not joined hears nothing of its own player", [](CNetWorld&, CNetMachine* p) { p->SetJoined(false); },
			[](CNetWorld& w, CNetMachine* p) { p->SetPlayer(NewElement(w)); },
			[=](CNetWorld& w, CNetMachine* p) { return std::vector<tExpected>{
				{ PeerOf(2), M, PacketBytes(26, { U16(1), U32(2), I32(player(w, p)) }) } }; } },
		{ "destroying the player takes it from the machine", [](CNetWorld& w, CNetMachine* p) { p->SetPlayer(NewElement(w)); },
			[](CNetWorld& w, CNetMachine* p) { int32 id = p->GetPlayerId(); EXPECT_TRUE(w.m_Manager.DestroyObject(p->GetPlayer(), true, false)); EXPECT_EQ(p->GetPlayer(), nullptr); EXPECT_NE(id, -1); },
			[](CNetWorld&, CNetMachine*) { return std::vector<tExpected>{
				{ PeerOf(2), M, PacketBytes(26, { U16(1), U32(2), I32(-1) }) },
				{ PeerOf(2), M, PacketBytes(5, { I32(-1) }) } }; } },
	};

	// A fresh world per case keeps ids, slots and sent packets from leaking between cases.
	for (const tCase& c : cases)
	{
		CNetWorld world;
		CNetMachine* pClient = world.AddClient(2);
		c.m_Prepare(world, pClient);
		// Clearing here means packets from AddClient and Prepare are not counted, only those
		// caused by Act.
		world.Sent().clear();
		c.m_Act(world, pClient);
		// Built after Act because the expected bytes may embed ids that exist only once Act has
		// run.
		std::vector<tExpected> expected = c.m_Expected(world, pClient);
		ExpectSent(world.Sent(), expected, c.m_szName);
	}
}

// What cannot travel in the data map is refused before anything is stored or sent.
TEST(NetMachine, UnstorableDataIsRefused)
{
	CNetWorld world;
	CNetMachine* pClient = world.AddClient(1);
	Strong<CBaseObject> pPlain = Strong<CBaseObject>::Adopt(new CBaseObject());
	// 0x10000 bytes is more than a create entry can carry, so the value is refused by size rather
	// than by type.
	std::vector<uint8_t> big(0x10000, 0xAB);
	Strong<CArgument> rgpValues[] = {
		Strong<CArgument>::Adopt(new CArgumentObject(pPlain)),      // no binary form
		Strong<CArgument>::Adopt(new CArgumentBytes(big.data(), big.size())), // larger than a create entry
	};
	// Each Strong converts to a raw pointer here. The array keeps the arguments alive for the
	// loop.
	for (CArgument* pValue : rgpValues)
	{
		SCOPED_TRACE(pValue->GetTypeName());
		EXPECT_FALSE(pClient->SetData("k", pValue, true));
		EXPECT_EQ(pClient->GetData("k"), nullptr);
		// A refused value must send nothing even though sync was requested.
		EXPECT_TRUE(world.Sent().empty());
	}
	// A null key is refused as well.
	EXPECT_FALSE(pClient->SetData(nullptr, Int(1), true));

	// A value that replaces a large one is measured without the old one.
	std::vector<uint8_t> half(0x8000, 0xCD);
	Strong<CArgument> pHalf = Strong<CArgument>::Adopt(new CArgumentBytes(half.data(), half.size()));
	EXPECT_TRUE(pClient->SetData("a", pHalf, false));
	// Storing the same 0x8000 bytes under "a" again fits because the old value of "a" is left out
	// of the measure.
	EXPECT_TRUE(pClient->SetData("a", pHalf, false));
	// A second 0x8000-byte value under another key, plus keys and headers, no longer fits, so "b"
	// is refused.
	EXPECT_FALSE(pClient->SetData("b", pHalf, false));
	Packet record;
	// After the refusals the record still writes, so no oversized state was kept.
	EXPECT_TRUE(pClient->Write(&record));
}

TEST(NetMachine, GetMachineFromPeer)
{
	CNetWorld world;
	CNetMachines* pMachines = world.m_Manager.GetNetMachines();
	CNetMachine* pThird = world.AddClient(3);
	CNetMachine* pSeventh = world.AddClient(7);
	// Slot 7 now shares slot 3's peer, which sets up the duplicate-peer lookup below.
	pSeventh->SetPeer(PeerOf(3));
	CNetMachine* pNinth = world.AddClient(9);

	// With two slots on one peer, the lookup returns slot 3, not slot 7.
	EXPECT_EQ(pMachines->GetMachineFromPeer(PeerOf(3)), pThird);   // the lowest slot holding it
	EXPECT_EQ(pMachines->GetMachineFromPeer(PeerOf(9)), pNinth);
	EXPECT_EQ(pMachines->GetMachineFromPeer(PeerOf(100)), nullptr);
	// The console has no peer; "no peer" must not find it.
	EXPECT_EQ(pMachines->GetMachineFromPeer(tPeerHandle()), nullptr);
	EXPECT_EQ(pMachines->GetOurMachine(), world.GetConsole());

	// A disconnected machine lets go of its peer: nothing reaches whoever gets it next.
	pThird->ClearPeer();
	// Once slot 3 lets go of the peer, the same lookup falls through to slot 7.
	EXPECT_EQ(pMachines->GetMachineFromPeer(PeerOf(3)), pSeventh);
	Packet packet(99);
	// A machine with a cleared peer refuses to send, and the console likewise. Neither records
	// anything.
	EXPECT_FALSE(pThird->SendPacket(&packet, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, 0));
	EXPECT_FALSE(world.GetConsole()->SendPacket(&packet, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, 0));
	EXPECT_TRUE(world.Sent().empty());
	// Slot 9 still has its peer, so exactly one packet is recorded.
	EXPECT_TRUE(pNinth->SendPacket(&packet, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, 0));
	EXPECT_EQ(world.Sent().size(), 1u);

	CTestObject* pPlayer = NewElement(world);
	pSeventh->SetPlayer(pPlayer);
	// Looking up by player finds the machine whose player was set, here slot 7.
	EXPECT_EQ(pMachines->FindMachineFromPlayer(pPlayer), pSeventh);
}
