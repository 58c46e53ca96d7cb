// What scripts can do with elements that are gone or going, and with values
// no world keeps: a stopping resource takes every element it owns, a
// destroyed element is refused wherever it is taken or called on, a call that
// cannot do what it is asked fails, and places, turns and speeds outside the
// world's range are refused by every entry point.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "GameScriptFixture.h"
#include "Elements/Blip.h"
#include "Elements/Train.h"

using namespace Tavrin3D;

namespace
{
	class ElementLifetimeTest : public GameScriptFixture::CGameScriptTest
	{
	protected:
		// Every registered element the resource owns.
		size_t CountOwnedBy(CResource* pResource) const
		{
			size_t count = 0;
			for (size_t slot = 0; slot < m_pManager->GetCapacity(); slot++)
			{
				CNetObject* pObject = m_pManager->GetObjectAt(slot);
				if (pObject && pObject->GetResource() == pResource)
					count++;
			}
			return count;
		}

		CNetObject* ElementNamed(const char* szName) const { return m_pManager->GetObjectFromName(szName); }
	};
}

TEST_F(ElementLifetimeTest, StoppingAResourceTakesTheElementsItsStopWouldMake)
{
	// The handler makes a new vehicle while the resource's last one goes: a
	// slot the stop has already passed is free for it by then.
	CResource* pResource = StartResource("maker",
		"first = gta.createVehicle(90)\n"
		"last = gta.createVehicle(91)\n"
		"addEventHandler(\"OnElementDestroy\", function(event, element)\n"
		"  if element == last then gta.createVehicle(92) end\n"
		"end)\n");
	ASSERT_NE(nullptr, pResource);
	ASSERT_EQ(2u, CountOwnedBy(pResource));

	ASSERT_TRUE(pResource->Stop(false));
	EXPECT_EQ(0u, CountOwnedBy(pResource));
	EXPECT_EQ(0u, m_pManager->GetObjectCount()) << Logged();
	// The handler was told why it could not.
	EXPECT_NE(std::string::npos, Logged().find("Resource maker is stopping")) << Logged();

	// Restarted, the resource makes elements again.
	ASSERT_TRUE(pResource->Start());
	EXPECT_EQ(2u, CountOwnedBy(pResource));
}

TEST_F(ElementLifetimeTest, NoElementCanBeGivenToAResourceThatIsNotRunning)
{
	CResource* pOther = StartResource("other", "-- nothing\n");
	ASSERT_NE(nullptr, pOther);
	ASSERT_TRUE(pOther->Stop(false));
	ASSERT_TRUE(Run("car = gta.createVehicle(90)"));
	EXPECT_EQ("false Resource other is not running", Exec("car.resource = findResourceByName(\"other\")"));
	EXPECT_EQ("true", Exec("car.resource = findResourceByName(\"game\")"));
}

TEST_F(ElementLifetimeTest, AnElementOfAStoppedResourceRefusesWritesAsItRefusesReads)
{
	CResource* pOwner = StartResource("owner", "car = gta.createVehicle(90, Vec3(1, 2, 3)); car.name = \"kept\"\n");
	ASSERT_NE(nullptr, pOwner);
	// Another resource keeps a reference to it.
	ASSERT_TRUE(Run("kept = getElementFromName(\"kept\")"));
	EXPECT_EQ("Vehicle", Eval("kept"));
	ASSERT_TRUE(pOwner->Stop(false));

	// What it is and that it is gone still read.
	EXPECT_EQ("-1", Eval("kept.id"));
	EXPECT_EQ("true", Eval("kept.isLocal"));
	EXPECT_EQ("true false", Eval("kept.netFlags.deleting, kept.netFlags.registered"));
	// Everything else fails, reads and writes alike.
	for (const char* szCode : { "kept.name = \"x\"", "return kept.name", "return kept.position",
			 "kept.position = Vec3(0, 0, 0)", "kept.dimension = 2", "return kept.modelIndex", "kept:fix()",
			 "kept.netFlags.sendSync = false" })
	{
		SCOPED_TRACE(szCode);
		EXPECT_EQ("false The element has been destroyed", Exec(szCode));
	}
	EXPECT_EQ(nullptr, m_pManager->GetObjectFromName("x"));
}

// Every call that takes an element, given one that has been destroyed, fails
// with an error and changes nothing; so does every call on one.
TEST_F(ElementLifetimeTest, ADestroyedElementIsRefusedWhereverAnElementIsTaken)
{
	AddClient(0, "Alice");
	ASSERT_TRUE(Run(
		"car = gta.createVehicle(90)\n"
		"ped = gta.createPed(7)\n"
		"blip = gta.createBlip(1, Vec3(0, 0, 0))\n"
		"deadCar = gta.createVehicle(91)\n"
		"deadPed = gta.createPed(8)\n"
		"destroyElement(deadCar)\n"
		"destroyElement(deadPed)\n"));
	const size_t elements = m_pManager->GetObjectCount();
	const char* const DESTROYED = "false The element has been destroyed";
	struct tCase
	{
		const char* m_szCode;
		const char* m_szError;
	};
	const tCase rgCases[] = {
		// As an argument: a player, a parent, an attachment, a vehicle to enter, a lookup.
		{ "getConsole().player = deadPed", "false The element for argument 1 has been destroyed" },
		{ "getClient(0).player = deadPed", "false The element for argument 1 has been destroyed" },
		{ "blip.parent = deadCar", "false The element for argument 1 has been destroyed" },
		{ "gta.createBlipAttachedTo(deadCar, 1)", "false The element for argument 1 has been destroyed" },
		{ "ped:warpIntoVehicle(deadCar, 0)", "false The element for argument 1 has been destroyed" },
		{ "destroyElement(deadCar)", "false The element for argument 1 has been destroyed" },
		{ "registerNetObject(deadCar)", "false The element for argument 1 has been destroyed" },
		{ "addToWorld(deadPed)", "false The element for argument 1 has been destroyed" },
		{ "getClientFromPlayerElement(deadPed)", "false The element for argument 1 has been destroyed" },
		// As 'this': data, the transform, vehicle and ped members, the client links.
		{ "deadCar:setData(\"self\", deadCar)", DESTROYED },
		{ "deadCar:getData(\"self\")", DESTROYED },
		{ "deadCar:removeAllData()", DESTROYED },
		{ "deadCar.position = Vec3(1, 1, 1)", DESTROYED },
		{ "deadCar.rotation = Vec3(1, 1, 1)", DESTROYED },
		{ "deadCar.heading = 1", DESTROYED },
		{ "deadCar.matrix = Matrix4x4()", DESTROYED },
		{ "deadCar.velocity = Vec3(1, 1, 1)", DESTROYED },
		{ "deadCar.parent = car", DESTROYED },
		{ "deadCar.resource = thisResource", DESTROYED },
		{ "deadCar.syncer = getClient(0)", DESTROYED },
		{ "deadCar:setSyncer(getClient(0), true)", DESTROYED },
		{ "deadCar:setExistsFor(getClient(0), false)", DESTROYED },
		{ "deadCar:isCreatedFor(getClient(0))", DESTROYED },
		{ "deadCar.streamInDistance = 1", DESTROYED },
		{ "deadCar:fix()", DESTROYED },
		{ "deadCar.locked = true", DESTROYED },
		{ "deadCar:setColours(1, 2)", DESTROYED },
		{ "deadCar:getOccupants()", DESTROYED },
		{ "deadPed:warpIntoVehicle(car, 0)", DESTROYED },
		{ "deadPed:giveWeapon(1, 1)", DESTROYED },
		{ "deadPed.skin = 3", DESTROYED },
		{ "deadCar.netFlags.networked = false", DESTROYED },
	};
	for (const tCase& c : rgCases)
	{
		SCOPED_TRACE(c.m_szCode);
		Take();
		EXPECT_EQ(c.m_szError, Exec(c.m_szCode));
		// Nothing was told to anyone, nothing was made.
		for (uint32_t id : TakeIds())
			ADD_FAILURE() << "packet " << id;
		EXPECT_EQ(elements, m_pManager->GetObjectCount());
	}
	EXPECT_EQ(nullptr, m_pServer->GetConsoleClient()->GetPlayer());
	EXPECT_EQ("nil nil 0", Eval("getClient(0).player, blip.parent, #car:getOccupants()"));
}

TEST_F(ElementLifetimeTest, DataOfADestroyedElementIsRefusedAndNothingHoldsIt)
{
	ASSERT_TRUE(Run("car = gta.createVehicle(90); car.name = \"car\""));
	Weak<CNetObject> pCar = ElementNamed("car");
	ASSERT_NE(nullptr, pCar.Get());
	// Data that refers to the element itself goes with it.
	ASSERT_EQ("true", Exec("car:setData(\"self\", car); car:setData(\"list\", {car, car})"));
	ASSERT_EQ("true", Exec("destroyElement(car)"));
	EXPECT_EQ("false The element has been destroyed", Exec("car:setData(\"self\", car)"));
	ASSERT_EQ("true", Exec("car = nil; collectgarbage()"));
	EXPECT_EQ(nullptr, pCar.Get());
}

// The syncer is not counted: a destroyed element, which no machine leaving
// looks at any more, lets go of it.
TEST_F(ElementLifetimeTest, ADestroyedElementKeepsNoSyncer)
{
	CNetMachine* pAlice = AddClient(0, "Alice");
	ASSERT_TRUE(Run("car = gta.createVehicle(90); car.name = \"car\"; car:setSyncer(getClient(0), true)"));
	Strong<CNetObject> pCar = ElementNamed("car");
	ASSERT_NE(nullptr, pCar.Get());
	ASSERT_EQ(pAlice, pCar->GetSyncer());
	ASSERT_EQ("true", Exec("destroyElement(car)"));
	EXPECT_EQ(nullptr, pCar->GetSyncer());
	EXPECT_FALSE(pCar->GetFlag(tNetObjectFlags::FORCED_SYNCER));
}

TEST_F(ElementLifetimeTest, AParentThatCannotBeTakenFailsAndChangesNothing)
{
	ASSERT_TRUE(Run(
		"top = gta.createVehicle(90)\n"
		"middle = gta.createObject(1)\n"
		"bottom = gta.createObject(2)\n"
		"middle.parent = top\n"
		"bottom.parent = middle\n"
		"full = gta.createVehicle(91)\n"
		"for i = 1, 8 do gta.createObject(i).parent = full end\n"
		"dying = gta.createVehicle(92)\n"));
	const char* const rgCases[][2] = {
		{ "top.parent = top", "false An element cannot be its own parent" },
		{ "top.parent = bottom", "false An element cannot be the child of its own descendant" },
		{ "top.parent = middle", "false An element cannot be the child of its own descendant" },
		{ "bottom.parent = full", "false The parent has no room for another child" },
	};
	for (const auto& c : rgCases)
	{
		SCOPED_TRACE(c[0]);
		Take();
		EXPECT_EQ(c[1], Exec(c[0]));
		EXPECT_TRUE(TakeIds().empty());
	}
	EXPECT_EQ("nil Vehicle Object 8", Eval("top.parent, middle.parent, bottom.parent, #full.children"));
	// The parent it has already is no change, and no failure.
	EXPECT_EQ("true", Exec("bottom.parent = middle; top.parent = nil"));
	// An element that is being destroyed takes no child.
	m_Recorded.clear();
	ASSERT_TRUE(Run("addEventHandler(\"OnElementDestroy\", function(event, element)\n"
		"  if element == dying then record(pcall(function() bottom.parent = dying end)) end\n"
		"end)\n"
		"destroyElement(dying)\n"));
	ASSERT_EQ(1u, m_Recorded.size());
	EXPECT_EQ("false The parent has been destroyed", m_Recorded[0]);
	EXPECT_EQ("Object", Eval("bottom.parent"));
}

// Each entry point that takes a place, a turn or a speed refuses what the
// position setter refuses, and the element stays as it was.
TEST_F(ElementLifetimeTest, EveryEntryPointRefusesValuesNoWorldKeeps)
{
	CGTAClient* pAlice = AddClient(0, "Alice");
	ASSERT_TRUE(Run(
		"car = gta.createVehicle(90, Vec3(1, 2, 3))\n"
		"train = gta.createVehicle(124)\n"
		"nan, inf = 0 / 0, math.huge\n"));
	CNetObject* pCar = m_pManager->GetObjectAt(0);
	ASSERT_NE(nullptr, pCar);
	pCar->SetCreatedFor(0, true);
	const size_t elements = m_pManager->GetObjectCount();
	const char* const rgValues[] = { "nan", "inf", "-inf", "1e30", "100001" };
	const char* const rgEntryPoints[] = {
		"gta.createVehicle(90, Vec3(@, 0, 0))",
		"gta.createPed(7, Vec3(0, @, 0))",
		"gta.createPlayer(7, Vec3(0, 0, @))",
		"gta.createBuilding(1, Vec3(@, @, @))",
		"gta.createObject(1, Vec3(@, 0, 0))",
		"gta.createBlip(1, Vec3(@, 0, 0))",
		"gta.createPickup(1240, Vec3(@, 0, 0))",
		"gta.createSphere(Vec3(@, 0, 0))",
		"gta.createSphere(Vec3(0, 0, 0), @)",
		"spawnPlayer(getClient(0), Vec3(@, 0, 0))",
		"spawnPlayer(getClient(0), Vec3(0, 0, 0), @)",
		"car.position = Vec3(@, 0, 0)",
		"car.rotation = Vec3(0, @, 0)",
		"car.heading = @",
		"car.velocity = Vec3(@, 0, 0)",
		"car.turnVelocity = Vec3(0, 0, @)",
		"local m = Matrix4x4(); m.m41 = @; car.matrix = m",
		"local m = Matrix4x4(); m.m11 = @; car.matrix = m",
		"train.speed = @",
		"train.trackPosition = @",
	};
	for (const char* szEntryPoint : rgEntryPoints)
	{
		for (const char* szValue : rgValues)
		{
			std::string code = szEntryPoint;
			for (size_t at = code.find('@'); at != std::string::npos; at = code.find('@', at))
				code.replace(at, 1, szValue);
			SCOPED_TRACE(code);
			Take();
			std::string result = Exec(code);
			EXPECT_EQ(0u, result.find("false ")) << result;
			EXPECT_EQ(elements, m_pManager->GetObjectCount());
			EXPECT_TRUE(TakeIds().empty());
		}
	}
	EXPECT_EQ(nullptr, pAlice->GetPlayer());
	EXPECT_EQ("(1,2,3) 0 (0,0,0) (0,0,0) 0 0", Eval("car.position, car.heading, car.velocity, car.turnVelocity, "
		"train.speed, train.trackPosition"));
	EXPECT_EQ("false Unable to set position", Exec("car.position = Vec3(nan, 0, 0)"));
	EXPECT_EQ("false Expected a position of finite coordinates within 100000 for argument 2",
		Exec("gta.createVehicle(90, Vec3(1e30, 0, 0))"));
	EXPECT_EQ("false Expected a finite number within 100000 for argument 1", Exec("car.heading = 1e30"));
	// The edge of the world is in it.
	EXPECT_EQ("true", Exec("car.position = Vec3(100000, -100000, 0); car.heading = -100000"));
}
