// The Ped, Vehicle and Train members as Lua scripts use them.
#include <gtest/gtest.h>
#include "Elements/Ped.h"
#include "Elements/Train.h"
#include "Elements/Vehicle.h"
#include "GameScriptFixture.h"

using namespace Tavrin3D;
using namespace GameScriptFixture;

namespace
{
	// An empty subclass of CGameScriptTest, so these tests form their own suite while using the
	// fixture's Exec, Recorded, Eval, Take, TakeIds, AddClient and m_pManager.
	class PedVehicleScriptTest : public CGameScriptTest {};
}

TEST_F(PedVehicleScriptTest, PedVehicleStateAndWarping)
{
	// Exec answers "true" when the whole chunk runs. The crate is made only so the refusal checks
	// below have an argument that is not a vehicle.
	ASSERT_EQ("true", Exec("ped = gta.createPed(7, Vec3(0, 0, 0)) car = gta.createVehicle(90) crate = gta.createObject(1337)"));
	CServerPed* pPed = nullptr;
	CServerVehicle* pCar = nullptr;
	// Walks every slot of the manager and keeps the first ped and the first vehicle it finds.
	// Empty slots give null and are skipped by the pObject checks.
	for (size_t slot = 0; slot < m_pManager->GetCapacity(); slot++)
	{
		CNetObject* pObject = m_pManager->GetObjectAt(slot);
		if (!pPed && pObject && pObject->IsType(ELEMENT_TYPE_PED))
			pPed = static_cast<CServerPed*>(pObject);
		if (!pCar && pObject && pObject->IsType(ELEMENT_TYPE_VEHICLE))
			pCar = static_cast<CServerVehicle*>(pObject);
	}
	ASSERT_NE(nullptr, pPed);
	ASSERT_NE(nullptr, pCar);
	// A fresh ped has no vehicle, so it reports nil, seat -1 and both flags false. The 7 is the
	// skin passed to createPed.
	EXPECT_EQ("nil -1 false false 7", Recorded("record(ped.vehicle, ped.seat, ped.isEnteringVehicle, ped.isExitingVehicle, ped.skin)")[0]);

	// Entering (state 1) is not sitting in it.
	pPed->SetVehicleEnteringState(pCar, 2, VEHICLE_ENTERING_STATE_ENTERING);
	// Seat 2 from SetVehicleEnteringState does not show while entering. The vehicle stays nil and
	// only isEnteringVehicle turns true.
	EXPECT_EQ("nil -1 true false", Recorded("record(ped.vehicle, ped.seat, ped.isEnteringVehicle, ped.isExitingVehicle)")[0]);
	// Switching to exiting clears isEnteringVehicle and sets isExitingVehicle. Vehicle and seat
	// are still unset.
	pPed->SetVehicleEnteringState(pCar, 2, VEHICLE_ENTERING_STATE_EXITING);
	EXPECT_EQ("nil -1 false true", Recorded("record(ped.vehicle, ped.seat, ped.isEnteringVehicle, ped.isExitingVehicle)")[0]);

	// Warping puts it inside (packet 101) and the vehicle knows its occupant.
	Take();
	ASSERT_EQ("true", Exec("ped:warpIntoVehicle(car, 4)"));
	// The script warp sets the server-side state straight to inside, with no entering phase.
	EXPECT_EQ(VEHICLE_ENTERING_STATE_INSIDE, pPed->GetVehicleEnteringState());
	// getOccupants records as the one-element table "[Ped]". Seat 0 is empty and gives nil, and
	// seat 9 also gives nil rather than an error, unlike warpIntoVehicle below.
	EXPECT_EQ("Vehicle 4 Ped [Ped] nil nil", Recorded(
		"record(ped.vehicle, ped.seat, car:getOccupant(4), car:getOccupants(), car:getOccupant(0), car:getOccupant(9))")[0]);

	// Bad seats and arguments of the wrong class are refused and change nothing.
	const char* const rgBad[][2] = {
		{ "ped:warpIntoVehicle(car, 9)", "Invalid seat 9 (0 to 8)" },
		{ "ped:warpIntoVehicle(car, -1)", "Invalid seat -1 (0 to 8)" },
		{ "ped:warpIntoVehicle(crate, 0)", "Expected Vehicle for argument 1" },
		{ "ped:warpIntoVehicle(getConsole(), 0)", "Expected Vehicle for argument 1" },
		{ "ped:warpIntoVehicle(car)", "Expected integer for argument 2" },
		{ "ped.warpIntoVehicle(crate, car, 0)", "Ped expected for 'this'" },
		{ "ped:giveWeapon(3)", "Expected integer for argument 2" },
	};
	// Each call must fail with exactly "false " followed by its message. SCOPED_TRACE names the
	// chunk when one differs.
	for (const auto& c : rgBad)
	{
		SCOPED_TRACE(c[0]);
		EXPECT_EQ(std::string("false ") + c[1], Exec(c[0]));
	}
	// The seat is still 4 after every refused call, so none of them moved the ped.
	EXPECT_EQ("4", Eval("ped.seat"));

	// Warping into nothing takes it out.
	ASSERT_EQ("true", Exec("ped:warpIntoVehicle(nil, 0)"));
	// Warping into nil empties the car: the occupant list has length 0 and seat 4 gives nil again.
	EXPECT_EQ("nil -1 0 nil", Recorded("record(ped.vehicle, ped.seat, #car:getOccupants(), car:getOccupant(4))")[0]);
	EXPECT_EQ(VEHICLE_ENTERING_STATE_NONE, pPed->GetVehicleEnteringState());

	// Weapons: giveWeapon without makeCurrent keeps the current weapon.
	ASSERT_EQ("true", Exec("ped:giveWeapon(4, 30)"));
	// The weapon was given, but current weapon and ammunition still read 0, because makeCurrent
	// was not passed.
	EXPECT_EQ("0 0", Recorded("record(ped.weapon, ped.weaponAmmunition)")[0]);
	ASSERT_EQ("true", Exec("ped:giveWeapon(4, 30, true)"));
	// With makeCurrent true, weapon 4 and its 30 rounds become current. Clip ammunition and weapon
	// state stay 0, and health 100 and armour 0 are the fresh-ped values.
	EXPECT_EQ("4 30 0 0 100 0", Recorded(
		"record(ped.weapon, ped.weaponAmmunition, ped.weaponClipAmmunition, ped.weaponState, ped.health, ped.armour)")[0]);
	// find is used because the error text holds more than the readonly phrase.
	EXPECT_NE(std::string::npos, Exec("ped.health = 5").find("property 'health' readonly"));
}

TEST_F(PedVehicleScriptTest, VehicleLocksColoursAndEngine)
{
	ASSERT_EQ("true", Exec("car = gta.createVehicle(90)"));
	CServerVehicle* pCar = nullptr;
	// Stops at the first slot for which FromObject yields a vehicle. Empty slots and other
	// elements leave pCar null, so the loop goes on.
	for (size_t slot = 0; slot < m_pManager->GetCapacity() && !pCar; slot++)
		pCar = CServerVehicle::FromObject(m_pManager->GetObjectAt(slot));
	ASSERT_NE(nullptr, pCar);
	// A client that has the car hears of its changes.
	CGTAClient* pClient = AddClient(0, "Driver");
	// Marking the car as created for the client makes its changes go out as packets. Take then
	// drops whatever was queued so far.
	pCar->SetCreatedFor((size_t)pClient->GetIndex(), true);
	Take();

	// Locks: true is status 2, false status 1; 0 to 6 only, checked before the byte cut.
	EXPECT_EQ("false 1", Recorded("record(car.locked, car.lockedStatus)")[0]);
	ASSERT_EQ("true", Exec("car.locked = true"));
	EXPECT_EQ("true 2", Recorded("record(car.locked, car.lockedStatus)")[0]);
	EXPECT_EQ("false invalid vehicle lock status", Exec("car.lockedStatus = 7"));
	// 263 and -1 are refused on their full value. Cut to a byte they would read as 7 and 255.
	EXPECT_EQ("false invalid vehicle lock status", Exec("car.lockedStatus = 263"));
	EXPECT_EQ("false invalid vehicle lock status", Exec("car.lockedStatus = -1"));
	ASSERT_EQ("true", Exec("car.lockedStatus = 6"));
	EXPECT_EQ(6u, pCar->GetLockedStatus());
	// One lock packet (119) each for locked = true and lockedStatus = 6. The three refused writes
	// sent nothing.
	EXPECT_EQ((std::vector<uint32_t>{ 119, 119 }), TakeIds());

	// A colour equal to the current one sends nothing.
	pCar->SetRGBColoursFlag(false);
	// Stores indexes 10 to 13 directly, so the script writes below can match them exactly.
	for (size_t i = 0; i < 4; i++)
		pCar->SetColour(i, (uint8_t)(10 + i));
	ASSERT_EQ("true", Exec("car.colour1 = 10 car.colour4 = 13"));
	EXPECT_TRUE(Take().empty());
	ASSERT_EQ("true", Exec("car.colour2 = 50"));
	std::vector<NetTest::tSent> sent = Take();
	ASSERT_EQ(1u, sent.size());
	// Packet 117 carries the vehicle id, flag 0 for indexed colours, then all four indexes, not
	// only the one that changed.
	EXPECT_EQ(NetTest::PacketBytes(117, { I32(pCar->GetId()), U8(0), U8(10), U8(50), U8(12), U8(13) }), sent[0].m_Bytes);
	EXPECT_EQ("10 50 12 13", Recorded("record(car.colour1, car.colour2, car.colour3, car.colour4)")[0]);

	// setColours: the same four indexes send nothing; c3 and c4 default to 0.
	ASSERT_EQ("true", Exec("car:setColours(10, 50, 12, 13)"));
	EXPECT_TRUE(Take().empty());
	// Only two indexes given: colour3 and colour4 become 0, which differs from the stored 12 and
	// 13, so one 117 goes out.
	ASSERT_EQ("true", Exec("car:setColours(1, 2)"));
	EXPECT_EQ("1 2 0 0", Recorded("record(car.colour1, car.colour2, car.colour3, car.colour4)")[0]);
	EXPECT_EQ((std::vector<uint32_t>{ 117 }), TakeIds());

	// setRGBColours sets the flag; c3 and c4 are opaque black; the create body carries them.
	ASSERT_EQ("true", Exec("car:setRGBColours(0xFF336699, -16777216)"));
	EXPECT_TRUE(pCar->HasRGBColours());
	const uint32_t rguiExpected[4] = { 0xFF336699u, 0xFF000000u, 0xFF000000u, 0xFF000000u };
	for (size_t i = 0; i < 4; i++)
		EXPECT_EQ(rguiExpected[i], pCar->GetRGBColour(i));
	sent = Take();
	ASSERT_EQ(1u, sent.size());
	// With flag 1 the body holds four 32-bit colours instead of four index bytes.
	EXPECT_EQ(NetTest::PacketBytes(117, { I32(pCar->GetId()), U8(1), U32(0xFF336699u), U32(0xFF000000u), U32(0xFF000000u),
		U32(0xFF000000u) }), sent[0].m_Bytes);
	Strong<CUnlimitedStream> pBody = Strong<CUnlimitedStream>::Adopt(new CUnlimitedStream());
	ASSERT_TRUE(pCar->WriteCreatePacket(pBody));
	std::string body((const char*)pBody->GetData(), pBody->GetLength());
	// The four colours in little-endian order, so 0xFF336699 appears as 99 66 33 FF. find searches
	// the whole body, so the exact offset is not fixed here.
	tBytes rgb = { 0x99, 0x66, 0x33, 0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF };
	EXPECT_NE(std::string::npos, body.find(std::string(rgb.begin(), rgb.end())));
	// The same RGB values as now stored, so nothing is sent.
	ASSERT_EQ("true", Exec("car:setRGBColours(0xFF336699, 0xFF000000)"));
	EXPECT_TRUE(Take().empty());
	// Back to indexed colours clears the flag even with the same indexes.
	ASSERT_EQ("true", Exec("car:setColours(1, 2)"));
	EXPECT_FALSE(pCar->HasRGBColours());
	EXPECT_EQ((std::vector<uint32_t>{ 117 }), TakeIds());

	// Engine, fix, strong grip.
	pCar->SetHealth(200.0f);
	// The second engine = true repeats the value and adds no packet. fix gives 118 and raises
	// health from 200 to 1000, and strongGrip sends nothing, so only two ids arrive.
	ASSERT_EQ("true", Exec("car.engine = true car.engine = true car:fix() car.strongGrip = true"));
	EXPECT_EQ((std::vector<uint32_t>{ 120, 118 }), TakeIds());
	EXPECT_FLOAT_EQ(1000.0f, pCar->GetHealth());
	EXPECT_EQ("true true", Recorded("record(car.engine, car.strongGrip)")[0]);
	ASSERT_EQ("true", Exec("car:randomiseColours()"));
	EXPECT_EQ((std::vector<uint32_t>{ 117 }), TakeIds());

	// Vehicle members on something that is no vehicle.
	ASSERT_EQ("true", Exec("ped = gta.createPed(7)"));
	// A dot call passes ped as 'this', which the vehicle member refuses.
	EXPECT_EQ("false Vehicle expected for 'this'", Exec("car.fix(ped)"));
	EXPECT_EQ("false Vehicle expected for 'this'", Exec("car.getOccupants(getConsole())"));
}

TEST_F(PedVehicleScriptTest, TrainPropertiesAreStoredOnly)
{
	// The train properties below are accepted on the first vehicle; the second is a plain car for
	// comparison.
	ASSERT_EQ("true", Exec("train = gta.createVehicle(124) car = gta.createVehicle(90)"));
	CGTAClient* pClient = AddClient(0, "Driver");
	// Every existing object is marked created for the client, so any packet the train setters sent
	// would be caught by TakeIds.
	for (size_t slot = 0; slot < m_pManager->GetCapacity(); slot++)
	{
		if (CNetObject* pObject = m_pManager->GetObjectAt(slot))
		{
			pObject->SetCreatedFor((size_t)pClient->GetIndex(), true);
		}
	}
	Take();
	// A negative speed is accepted as it stands.
	ASSERT_EQ("true", Exec("train.track = 3 train.trackPosition = 12.5 train.speed = -2 train.derailed = true "
		"train.headlights = true train.taillights = false train.locked = true"));
	EXPECT_EQ("3 12.5 -2 true true false true", Recorded(
		"record(train.track, train.trackPosition, train.speed, train.derailed, train.headlights, train.taillights, train.locked)")[0]);
	// Only the lock (a Vehicle property) sends anything.
	EXPECT_EQ((std::vector<uint32_t>{ 119 }), TakeIds());
	// NaN and infinity fail the finite check. The record below shows trackPosition and speed
	// unchanged.
	EXPECT_EQ("false Expected a finite number within 100000 for argument 1", Exec("train.speed = 0/0"));
	EXPECT_EQ("false Expected a finite number within 100000 for argument 1", Exec("train.trackPosition = math.huge"));
	EXPECT_EQ("12.5 -2", Recorded("record(train.trackPosition, train.speed)")[0]);
}
