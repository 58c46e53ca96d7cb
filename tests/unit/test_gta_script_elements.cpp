// The game's natives that create and list elements, as Lua scripts use them:
// creating world elements, spawning players, listing and counting elements,
// the Entity and Physical properties, and what a stopping resource takes with it.
#include <gtest/gtest.h>
#include <cmath>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>
#include <unistd.h>
#include "Engine/TavrinContext.h"
#include "Engine/TavrinFileSystem.h"
#include "Multiplayer/NetObjectAPI.h"
#include "Scripting/ResourceMgr.h"
#include "GTAScriptAPI.h"
#include "GTAServer.h"
#include "GTAServerManager.h"
#include "Elements/Blip.h"
#include "Elements/Building.h"
#include "Elements/Marker.h"
#include "Elements/Object.h"
#include "Elements/Pickup.h"
#include "Elements/Player.h"
#include "Elements/Train.h"
#include "EngineWorldTest.h"

using namespace Tavrin3D;
namespace fs = std::filesystem;

namespace
{
	// A fixture that runs Lua in started resources on a game server. Its helpers read the created
	// elements back from the manager's table in slot order.
	class GTAScriptTest : public TestWorld::CGameServerLuaTest
	{
	protected:
		void SetUp() override
		{
			// Without the network event function: these scripts need only the game API.
			m_bNetworkEvents = false;
			TestWorld::CGameServerLuaTest::SetUp();
			if (HasFatalFailure())
				return;
			// Every test's code runs in this resource unless Run is given another.
			m_pResource = StartResource("game");
			ASSERT_NE(nullptr, m_pResource);
		}

		// A started resource with an empty server script.
		CResource* StartResource(const std::string& strName)
		{
			return TestWorld::CGameServerLuaTest::StartResource(strName, "-- filled in by the test\n");
		}

		// Runs Lua code in the resource's environment, as its own script.
		bool Run(const std::string& code, CResource* pResource = nullptr)
		{
			return TestWorld::CGameServerLuaTest::Run(pResource ? pResource : m_pResource, code);
		}

		// Runs the code and returns what it recorded.
		std::vector<std::string> Recorded(const std::string& code)
		{
			// Cleared first so the result holds only what this code recorded.
			m_Recorded.clear();
			// On failure, the code and the server log are printed with the message.
			EXPECT_TRUE(Run(code)) << code << "\n" << Logged();
			return m_Recorded;
		}

		// The registered elements in slot order.
		std::vector<CNetObject*> Elements() const
		{
			std::vector<CNetObject*> elements;
			for (size_t slot = 0; slot < m_pManager->GetCapacity(); slot++)
				if (CNetObject* pObject = m_pManager->GetObjectAt(slot))
					elements.push_back(pObject);
			return elements;
		}

		template<class T> T* Element(size_t index) const
		{
			std::vector<CNetObject*> elements = Elements();
			// Gives null for an index past the end or an element of another type, so callers test
			// the result before use.
			return index < elements.size() ? dynamic_cast<T*>(elements[index]) : nullptr;
		}

		// A joined client in the slot, still before the game's file check.
		CNetMachine* AddClient(int slot, const char* szName)
		{
			return TestWorld::CGameServerLuaTest::AddClient(slot, szName, false);
		}

		CResource* m_pResource = nullptr;
	};

	// A machine's new player, announced to every client.
	const uint32 PACKET_MACHINE_PLAYER = 26;

	void ExpectPosition(CNetObject* pObject, float x, float y, float z)
	{
		ASSERT_NE(nullptr, pObject);
		CVector3D vec;
		ASSERT_TRUE(pObject->GetPosition(vec));
		EXPECT_FLOAT_EQ(x, vec.x);
		EXPECT_FLOAT_EQ(y, vec.y);
		EXPECT_FLOAT_EQ(z, vec.z);
	}
}

TEST_F(GTAScriptTest, CreationFunctionsMakeRegisteredElementsOwnedByTheScript)
{
	std::vector<std::string> recorded = Recorded(
		"addEventHandler(\"OnPedSpawn\", function(event, ped) record(\"spawn\", ped) end)\n"
		"record(gta.createVehicle(90, Vec3(1, 2, 3)), game.createVehicle(124), gta.createPed(7, Vec3(4, 5, 6)),\n"
		"  gta.createPlayer(8, {7, 8, 9}), gta.createBuilding(1000), gta.createObject(1337, Vec3(0, 0, 1)),\n"
		"  gta.createSphere(Vec3(9, 9, 9)), gta.createPickup(1240, Vec3(1, 0, 0)), gta.createBlip(3, Vec3(7, 7, 7)),\n"
		"  gta.createBlip(0, Vec3(1, 1, 1), 4, 5), gta.createBlip(6))\n");
	// The two spawn records come from the handler, raised while the ped and then the player were
	// made. The third record is the list of created elements.
	ASSERT_EQ(3u, recorded.size());
	// Peds and players announce themselves as they are made.
	EXPECT_EQ("spawn Ped", recorded[0]);
	EXPECT_EQ("spawn Player", recorded[1]);
	// Model 124 from createVehicle gives a Train, createSphere gives a Marker, and all three blip
	// calls give Blips.
	EXPECT_EQ("Vehicle Train Ped Player Building Object Marker Pickup Blip Blip Blip", recorded[2]);

	std::vector<CNetObject*> elements = Elements();
	ASSERT_EQ(11u, elements.size());
	for (CNetObject* pObject : elements)
	{
		EXPECT_NE(INVALID_NETWORK_ID, pObject->GetId());
		EXPECT_EQ(m_pResource, pObject->GetResource());
	}
	CServerVehicle* pCar = Element<CServerVehicle>(0);
	ASSERT_NE(nullptr, pCar);
	EXPECT_EQ(90, pCar->GetModelIndex());
	ExpectPosition(pCar, 1, 2, 3);
	CServerTrain* pTrain = Element<CServerTrain>(1);
	ASSERT_NE(nullptr, pTrain);
	EXPECT_EQ(124, pTrain->GetModelIndex());
	ExpectPosition(pTrain, 0, 0, 0);
	CServerPed* pPed = Element<CServerPed>(2);
	ASSERT_NE(nullptr, pPed);
	// createPed sets ped type 21 and createPlayer sets 0, as the next checks show.
	EXPECT_EQ(21u, pPed->GetPedType());
	EXPECT_EQ(7, pPed->GetModelIndex());
	ExpectPosition(pPed, 4, 5, 6);
	CServerPlayer* pPlayer = Element<CServerPlayer>(3);
	ASSERT_NE(nullptr, pPlayer);
	EXPECT_EQ(0u, pPlayer->GetPedType());
	EXPECT_EQ(8, pPlayer->GetModelIndex());
	ExpectPosition(pPlayer, 7, 8, 9);
	// A scripted player belongs to no client machine.
	EXPECT_EQ(nullptr, m_pManager->GetNetMachines()->FindMachineFromPlayer(pPlayer));
	ASSERT_NE(nullptr, Element<CServerBuilding>(4));
	EXPECT_EQ(1000, Element<CServerBuilding>(4)->GetModelIndex());
	ASSERT_NE(nullptr, Element<CServerObject>(5));
	ExpectPosition(Element<CServerObject>(5), 0, 0, 1);
	CServerMarker* pSphere = Element<CServerMarker>(6);
	ASSERT_NE(nullptr, pSphere);
	// No radius was passed, so the sphere has radius 3.
	EXPECT_FLOAT_EQ(3.0f, pSphere->GetRadius());
	ExpectPosition(pSphere, 9, 9, 9);
	CServerPickup* pPickup = Element<CServerPickup>(7);
	ASSERT_NE(nullptr, pPickup);
	EXPECT_EQ(1240, pPickup->GetModel());
	// No type argument was passed, so the pickup has type 2.
	EXPECT_EQ(2u, pPickup->GetPickupType());

	// An icon sets flag bit 2; icon 0 takes the colour and leaves it clear.
	struct tBlipCase
	{
		uint32_t uiField;
		bool bIcon;
		uint8_t ucSize;
		CVector3D vecPosition;
	};
	// Traced: createBlip(3, pos) stores icon 3 with size 2. createBlip(0, pos, 4, 5) stores colour
	// 5 with size 4. createBlip(6) stores icon 6 at the origin.
	const tBlipCase rgBlips[] = {
		{ 3, true, 2, CVector3D(7, 7, 7) },
		{ 5, false, 4, CVector3D(1, 1, 1) },
		{ 6, true, 2, CVector3D(0, 0, 0) },
	};
	for (size_t i = 0; i < 3; i++)
	{
		SCOPED_TRACE(i);
		CServerBlip* pBlip = Element<CServerBlip>(8 + i);
		ASSERT_NE(nullptr, pBlip);
		EXPECT_EQ(rgBlips[i].uiField, pBlip->GetIconOrColour());
		EXPECT_EQ(rgBlips[i].bIcon, pBlip->HasIcon());
		EXPECT_EQ(rgBlips[i].ucSize, pBlip->GetSize());
		ExpectPosition(pBlip, rgBlips[i].vecPosition.x, rgBlips[i].vecPosition.y, rgBlips[i].vecPosition.z);
	}
}

TEST_F(GTAScriptTest, FailedCallsReportTheirErrorAndRegisterNothing)
{
	const char* const rgCases[][2] = {
		{ "gta.createPickup(1240, Vec3(0, 0, 0), 0)", "Pickup type 0 is invalid" },
		{ "gta.createVehicle(\"car\")", "Expected integer for argument 1" },
		{ "gta.createPed(7, 5)", "Expected Vector3D for argument 2" },
		{ "gta.createObject(7, {1, 2})", "Expected Vector3D for argument 2" },
		{ "gta.createBlip(1, Vec3(0, 0, 0), nil)", "Expected integer for argument 3" },
		{ "gta.createSphere()", "Expected Vector3D for argument 1" },
		{ "gta.createSphere(Vec3(0, 0, 0), \"big\")", "Expected number for argument 2" },
		{ "gta.createBlipAttachedTo(3, 1)", "Expected Element for argument 1" },
		{ "gta.createBlipAttachedTo(getConsole(), 1)", "Expected Element for argument 1" },
		{ "gta.createBlipAttachedTo(gta.createBlip(1, Vec3(0, 0, 0)), 1, 2, 3, 4)", "Expected boolean for argument 5" },
		{ "spawnPlayer(5, Vec3(0, 0, 0))", "Expected Client for argument 1" },
		{ "spawnPlayer(getConsole())", "Expected Vector3D for argument 2" },
	};
	for (const auto& c : rgCases)
	{
		SCOPED_TRACE(c[0]);
		size_t before = m_pManager->GetObjectCount();
		// The call is wrapped so its error comes back as pcall's false and message rather than
		// failing Run.
		std::vector<std::string> recorded = Recorded(std::string("record(pcall(function() return ") + c[0] + " end))");
		ASSERT_EQ(1u, recorded.size());
		EXPECT_EQ(std::string("false ") + c[1], recorded[0]);
		// Only the blip made as an argument is there.
		EXPECT_LE(m_pManager->GetObjectCount(), before + 1);
	}
	// The console calls at the end of the table must not have given the console a player.
	EXPECT_EQ(nullptr, m_pServer->GetConsoleClient()->GetPlayer());
}

TEST_F(GTAScriptTest, PropertiesCheckTheClassOfThis)
{
	ASSERT_TRUE(Run("blip = gta.createBlip(1, Vec3(0, 0, 0)); car = gta.createVehicle(90)"));
	CServerBlip* pBlip = Element<CServerBlip>(0);
	CServerVehicle* pCar = Element<CServerVehicle>(1);
	ASSERT_TRUE(pBlip && pCar);
	// Called with an element of another class, the natives refuse it.
	struct tCase
	{
		NativeFunction pfnNative;
		CBaseObject* pThis;
		const char* szError;
	};
	const tCase rgCases[] = {
		{ FunctionEntityGetModelIndex, pBlip, "Entity expected for 'this'" },
		{ FunctionEntitySetHeading, pBlip, "Entity expected for 'this'" },
		{ FunctionPhysicalGetVelocity, pBlip, "Physical expected for 'this'" },
		{ FunctionEntityGetMatrix, nullptr, "'this' is null" },
	};
	for (const tCase& c : rgCases)
	{
		SCOPED_TRACE(c.szError);
		CArgumentArray arguments;
		arguments.AddNumber(1.0f);
		// Each native gets an argument list holding 1.0 and the case's 'this'. The resource and
		// scripting are those of the server.
		CNativeState state(m_pServer->GetResourceMgr()->GetScripting(), m_pResource, &arguments, c.pThis);
		// With a 'this' of the wrong class, or none, the native returns false and leaves the
		// matching message in the state.
		EXPECT_FALSE(c.pfnNative(&state, 1, m_pManager));
		EXPECT_STREQ(c.szError, state.GetError());
	}
	// A building is an entity but no physical element.
	ASSERT_TRUE(Run("building = gta.createBuilding(1)"));
	CArgumentArray none;
	CNativeState state(m_pServer->GetResourceMgr()->GetScripting(), m_pResource, &none, Element<CServerBuilding>(2));
	EXPECT_FALSE(FunctionPhysicalGetTurnVelocity(&state, 0, m_pManager));
	EXPECT_STREQ("Physical expected for 'this'", state.GetError());
	// From Lua, a building has modelIndex, but velocity reads as nil instead of raising an error.
	std::vector<std::string> recorded = Recorded("record(building.modelIndex, building.velocity)");
	ASSERT_EQ(1u, recorded.size());
	EXPECT_EQ("1 nil", recorded[0]);
}

TEST_F(GTAScriptTest, AttachedBlipsFollowTheirParentAndTakeTheDisplayBits)
{
	// The blip a passes icon 0, so 255 is a colour with size 4. Its two display flags are false
	// and true, which gives DISPLAY1 only. The blip b passes only icon 5, so its defaults give
	// DISPLAY0, the icon bit and size 2.
	std::vector<std::string> recorded = Recorded(
		"car = gta.createVehicle(90, Vec3(10, 20, 30))\n"
		"local a = gta.createBlipAttachedTo(car, 0, 4, 255, false, true)\n"
		"local b = gta.createBlipAttachedTo(car, 5)\n"
		"record(a.position, b.parent, a.resource == b.resource)\n");
	ASSERT_EQ(1u, recorded.size());
	// a's position is its parent's (10, 20, 30), and both blips share the car's resource.
	EXPECT_EQ("(10,20,30) Vehicle true", recorded[0]);
	CServerVehicle* pCar = Element<CServerVehicle>(0);
	CServerBlip* pA = Element<CServerBlip>(1);
	CServerBlip* pB = Element<CServerBlip>(2);
	ASSERT_TRUE(pCar && pA && pB);
	EXPECT_EQ(pCar, pA->GetParent());
	EXPECT_EQ(pCar, pB->GetParent());
	EXPECT_EQ(CServerBlip::BLIP_FLAG_DISPLAY1, pA->GetBlipFlags());
	EXPECT_EQ(255u, pA->GetIconOrColour());
	EXPECT_EQ(4u, pA->GetSize());
	EXPECT_EQ(CServerBlip::BLIP_FLAG_DISPLAY0 | CServerBlip::BLIP_FLAG_ICON, pB->GetBlipFlags());
	EXPECT_EQ(5u, pB->GetIconOrColour());
	EXPECT_EQ(2u, pB->GetSize());
	EXPECT_EQ(m_pResource, pA->GetResource());

	// A parent whose child table is full takes no blip, and no blip is left behind.
	ASSERT_TRUE(Run("for i = 3, 8 do gta.createBlipAttachedTo(car, i) end"));
	ASSERT_EQ(8u, pCar->GetChildCount());
	size_t count = m_pManager->GetObjectCount();
	recorded = Recorded("record(pcall(gta.createBlipAttachedTo, car, 9))");
	ASSERT_EQ(1u, recorded.size());
	EXPECT_EQ("false Failed to create blip", recorded[0]);
	// The ninth blip fails and is gone again: neither the table nor the car's children grew.
	EXPECT_EQ(count, m_pManager->GetObjectCount());
	EXPECT_EQ(8u, pCar->GetChildCount());
}

TEST_F(GTAScriptTest, ListsAndCountsTakeEveryElementOfTheKindInSlotOrder)
{
	ASSERT_TRUE(Run(
		"gta.createPed(1); gta.createVehicle(90); gta.createPlayer(2); gta.createVehicle(124)\n"
		"gta.createObject(3); gta.createBuilding(4); gta.createBlip(1, Vec3(0, 0, 0))\n"
		"gta.createPickup(5); gta.createSphere(Vec3(0, 0, 0))\n"));
	// Lists run in slot order, so Player comes before Train: createPlayer ran before
	// createVehicle(124). Physicals are peds, vehicles and objects; buildings, blips, pickups and
	// markers are not.
	const char* const rgCases[][3] = {
		{ "getElements", "getElementCount", "[Ped,Vehicle,Player,Train,Object,Building,Blip,Pickup,Marker] 9" },
		{ "getPeds", "getPedCount", "[Ped,Player] 2" },
		{ "getPlayers", "getPlayerCount", "[Player] 1" },
		{ "getVehicles", "getVehicleCount", "[Vehicle,Train] 2" },
		{ "getTrains", "getTrainCount", "[Train] 1" },
		{ "getPhysicals", "getPhysicalCount", "[Ped,Vehicle,Player,Train,Object] 5" },
		{ "getObjects", "getObjectCount", "[Object] 1" },
		{ "getBuildings", "getBuildingCount", "[Building] 1" },
		{ "getBlips", "getBlipCount", "[Blip] 1" },
		{ "getPickups", "getPickupCount", "[Pickup] 1" },
		{ "getMarkers", "getMarkerCount", "[Marker] 1" },
	};
	for (const auto& c : rgCases)
	{
		SCOPED_TRACE(c[0]);
		std::vector<std::string> recorded = Recorded(std::string("record(") + c[0] + "(), " + c[1] + "())");
		ASSERT_EQ(1u, recorded.size());
		EXPECT_EQ(c[2], recorded[0]);
	}
	// Destroyed elements leave the lists; an empty list is an empty array.
	std::vector<std::string> recorded = Recorded(
		"for _, p in ipairs(getPeds()) do destroyElement(p) end\n"
		"local peds = getPeds()\n"
		"record(type(peds), #peds, getPedCount(), getPhysicalCount(), #getElements())\n");
	ASSERT_EQ(1u, recorded.size());
	// Destroying the Ped and the Player leaves 0 peds, 5 - 2 = 3 physicals and 9 - 2 = 7 elements.
	EXPECT_EQ("table 0 0 3 7", recorded[0]);
}

TEST_F(GTAScriptTest, EntityAndPhysicalPropertiesSendOnlyWhatTheyMust)
{
	AddClient(0, "Alice");
	ASSERT_TRUE(Run("car = gta.createVehicle(90, Vec3(1, 2, 3)); ped = gta.createPed(7)"));
	CServerVehicle* pCar = Element<CServerVehicle>(0);
	CServerPed* pPed = Element<CServerPed>(1);
	ASSERT_TRUE(pCar && pPed);
	// Alice is marked as having the car, so any change that is sent would go to her.
	pCar->SetCreatedFor(0, true);
	// The creation packets are cleared so the checks below see only what the properties send.
	m_Sink.Sent().clear();

	// Nothing goes out for the matrix, the velocities or the heading.
	std::vector<std::string> recorded = Recorded(
		"local m = car.matrix\n"
		"m.m41 = 10\n"
		"car.matrix = m\n"
		"car.velocity = Vec3(1, 2, 3)\n"
		"car.turnVelocity = {4, 5, 6}\n"
		"car.heading = 0.5\n"
		"ped.heading = 1.5\n"
		"record(car.matrix.m41, car.position, car.velocity, car.turnVelocity, car.heading, ped.heading)\n");
	ASSERT_EQ(1u, recorded.size());
	// Setting m41 to 10 moves the position to (10, 2, 3): the fourth matrix row is the
	// translation.
	EXPECT_EQ("10 (10,2,3) (1,2,3) (4,5,6) 0.5 1.5", recorded[0]);
	EXPECT_TRUE(m_Sink.Sent().empty());
	EXPECT_FLOAT_EQ(1.5f, pPed->GetPedRotation());

	// The model and the interior (cut to 8 bits) reach the client that has the car.
	recorded = Recorded("car.modelIndex = 91; car.interior = 260; record(car.modelIndex, car.interior)");
	ASSERT_EQ(1u, recorded.size());
	// 260 cut to 8 bits is 260 - 256 = 4.
	EXPECT_EQ("91 4", recorded[0]);
	// One packet per change, in the order made, each sent to Alice's peer as the loop below
	// checks.
	EXPECT_EQ((std::vector<uint32>{ ToClient::ELEMENT_PACKET_MODEL_INDEX, ToClient::ELEMENT_PACKET_INTERIOR }), SentIds());
	for (const NetTest::tSent& sent : m_Sink.Sent())
		EXPECT_EQ(NetTest::PeerOf(0), sent.m_Peer);

	// A value of the wrong type changes nothing.
	recorded = Recorded("local ok, message = pcall(function() car.modelIndex = \"big\" end); record(ok, message, car.modelIndex)");
	ASSERT_EQ(1u, recorded.size());
	// The refused assignment leaves the model at 91.
	EXPECT_EQ("false Expected integer for argument 1 91", recorded[0]);
}

TEST_F(GTAScriptTest, SpawnPlayerGivesTheClientExactlyOnePlayer)
{
	CNetMachine* pAlice = AddClient(0, "Alice");
	AddClient(1, "Bob");
	std::vector<std::string> recorded = Recorded(
		"addEventHandler(\"OnPedSpawn\", function(event, ped) record(\"spawn\", ped, ped.position) end)\n"
		"record(spawnPlayer(getClient(0), Vec3(1, 2, 3), 1.5, 7, 3))\n");
	ASSERT_EQ(2u, recorded.size());
	EXPECT_EQ("spawn Player (1,2,3)", recorded[0]);
	// spawnPlayer returns nothing, which records as an empty string.
	EXPECT_EQ("", recorded[1]);

	CServerPlayer* pPlayer = dynamic_cast<CServerPlayer*>(pAlice->GetPlayer());
	ASSERT_NE(nullptr, pPlayer);
	EXPECT_TRUE(pPlayer->IsRegistered());
	EXPECT_EQ(pAlice, pPlayer->GetSyncer());
	EXPECT_TRUE(pPlayer->GetFlag(tNetObjectFlags::FORCED_SYNCER));
	EXPECT_FLOAT_EQ(1.5f, pPlayer->GetHeading());
	// The heading of 1.5 is also in the matrix, as atan2(m[1], m[0]).
	EXPECT_NEAR(1.5f, atan2f(pPlayer->GetMatrix().m[1], pPlayer->GetMatrix().m[0]), 1e-6f);
	ExpectPosition(pPlayer, 1, 2, 3);
	EXPECT_EQ(7, pPlayer->GetModelIndex());
	EXPECT_EQ(3u, pPlayer->GetInterior());
	EXPECT_EQ(0, pPlayer->GetDimension());
	EXPECT_EQ("Alice", pPlayer->GetName());
	// The player belongs to no resource, so stopping the script's resource leaves it in place.
	EXPECT_EQ(nullptr, pPlayer->GetResource());
	// Everyone hears of the client's new player; no model packet goes out.
	std::vector<uint32> ids = SentIds();
	EXPECT_NE(ids.end(), std::find(ids.begin(), ids.end(), PACKET_MACHINE_PLAYER));
	EXPECT_EQ(ids.end(), std::find(ids.begin(), ids.end(), (uint32)ToClient::ELEMENT_PACKET_MODEL_INDEX));
	// The client gets its player with the next streaming pass wherever it
	// stands (it is the forced syncer).
	m_Sink.Sent().clear();
	// One streaming pass for Alice, who gets her player created with the first packet.
	m_pManager->ManageObjects(pAlice);
	EXPECT_TRUE(pPlayer->IsCreatedFor((size_t)0));
	ASSERT_FALSE(m_Sink.Sent().empty());
	EXPECT_EQ((uint32)ToClient::PACKET_CREATE, m_Sink.Sent()[0].GetId());
	EXPECT_EQ(NetTest::PeerOf(0), m_Sink.Sent()[0].m_Peer);
	EXPECT_EQ(pAlice, pPlayer->GetSyncer());
	int32 iOldId = pPlayer->GetId();
	// A strong reference keeps the old player valid after it leaves the table.
	Strong<CNetObject> pOld = pPlayer;

	// Again: the old player goes (with its delete packet) before the new one
	// comes, at the client's next streaming step.
	m_Sink.Sent().clear();
	// The extra arguments are heading 0, model 0, interior 0 and dimension 2.
	recorded = Recorded("spawnPlayer(getClient(0), Vec3(5, 5, 5), 0, 0, 0, 2); record(getPlayerCount(), getClient(0).player.position)");
	ASSERT_EQ(2u, recorded.size());
	EXPECT_EQ("1 (5,5,5)", recorded[1]);
	EXPECT_FALSE(pOld->IsRegistered());
	EXPECT_NE(pOld.Get(), pAlice->GetPlayer());
	m_pManager->ManageObjects(pAlice);
	std::vector<NetTest::tSent> objects;
	// Only the objects channel is kept, which holds the delete and the create.
	for (const NetTest::tSent& sent : m_Sink.Sent())
		if (sent.m_ucChannel == CNetObjectMgr::CHANNEL_OBJECTS)
			objects.push_back(sent);
	ASSERT_EQ(2u, objects.size());
	EXPECT_EQ(NetTest::PeerOf(0), objects[0].m_Peer);
	// The delete for the old id comes first, then the create of the new player.
	EXPECT_EQ(std::vector<int32>{ iOldId }, NetTest::DeleteIds(objects[0]));
	EXPECT_EQ((uint32)ToClient::PACKET_CREATE, objects[1].GetId());
	CServerPlayer* pNew = dynamic_cast<CServerPlayer*>(pAlice->GetPlayer());
	ASSERT_NE(nullptr, pNew);
	EXPECT_EQ(0.0f, pNew->GetHeading());
	EXPECT_EQ(0, pNew->GetModelIndex());
	EXPECT_EQ(0u, pNew->GetInterior());
	EXPECT_EQ(2, pNew->GetDimension());

	// Left out, heading, model, interior and dimension are 0.
	recorded = Recorded("spawnPlayer(getClient(0), Vec3(6, 6, 6)); record(getPlayerCount())");
	pNew = dynamic_cast<CServerPlayer*>(pAlice->GetPlayer());
	ASSERT_NE(nullptr, pNew);
	EXPECT_EQ(0.0f, pNew->GetHeading());
	EXPECT_EQ(0, pNew->GetModelIndex());
	EXPECT_EQ(0u, pNew->GetInterior());
	EXPECT_EQ(0, pNew->GetDimension());
	// Only Alice's latest player is in the table; the earlier ones are gone.
	EXPECT_EQ(1u, m_pManager->GetObjectCount());
}

TEST_F(GTAScriptTest, SpawnPlayerRefusesClientsThatLeft)
{
	AddClient(0, "Alice");
	ASSERT_TRUE(Run("alice = getClient(0)"));
	// Alice leaves; the script still holds her client.
	m_pManager->GetNetMachines()->SetMachine(0, nullptr);
	std::vector<std::string> recorded = Recorded("record(pcall(spawnPlayer, alice, Vec3(0, 0, 0)))");
	ASSERT_EQ(1u, recorded.size());
	EXPECT_EQ("false Client is not connected", recorded[0]);
	EXPECT_EQ(0u, m_pManager->GetObjectCount());
}

TEST_F(GTAScriptTest, StoppingTheResourceRemovesWhatItsScriptsCreated)
{
	AddClient(0, "Alice");
	CResource* pOther = StartResource("other");
	ASSERT_NE(nullptr, pOther);
	ASSERT_TRUE(Run("a = gta.createVehicle(90); b = gta.createVehicle(91); c = gta.createBlip(2, Vec3(0, 0, 0))\n"
		"spawnPlayer(getClient(0), Vec3(0, 0, 0))\n"));
	ASSERT_TRUE(Run("gta.createObject(1)", pOther));
	std::vector<int32> ids;
	for (CNetObject* pObject : Elements())
		if (pObject->GetResource() == m_pResource)
			ids.push_back(pObject->GetId());
	// Three: the two vehicles and the blip. The player has no resource, and the object belongs to
	// other.
	ASSERT_EQ(3u, ids.size());
	// Alice has every element.
	for (CNetObject* pObject : Elements())
		pObject->SetCreatedFor(0, true);
	m_Sink.Sent().clear();

	ASSERT_TRUE(m_pResource->Stop(false));
	std::vector<CNetObject*> elements = Elements();
	// Alice's player and other's object remain.
	ASSERT_EQ(2u, elements.size());
	EXPECT_NE(nullptr, dynamic_cast<CServerPlayer*>(elements[0]));
	EXPECT_NE(nullptr, dynamic_cast<CServerObject*>(elements[1]));
	// She is told of the three that went, in one packet.
	m_pManager->SendPendingDeletes(m_pManager->GetNetMachines()->GetMachine(0));
	std::vector<int32> deleted;
	size_t packets = 0;
	for (const NetTest::tSent& sent : m_Sink.Sent())
	{
		if (sent.GetId() != ToClient::PACKET_DELETE)
			continue;
		packets++;
		for (int32 iId : NetTest::DeleteIds(sent))
			deleted.push_back(iId);
	}
	// All three ids travel in a single delete packet, in slot order.
	EXPECT_EQ(1u, packets);
	EXPECT_EQ(ids, deleted);
}

TEST_F(GTAScriptTest, SpawnPlayerFromADestroyHandlerLeavesOnePlayer)
{
	// A script that respawns a client whenever its player element goes, by
	// spawnPlayer replacing it or by destroyElement.
	CNetMachine* pAlice = AddClient(0, "Alice");
	ASSERT_TRUE(Run(
		"addEventHandler(\"OnElementDestroy\", function(event, element)\n"
		"  if respawn and getClient(0).player == element then respawn = false; spawnPlayer(getClient(0), Vec3(9, 9, 9)) end\n"
		"end)\n"
		"spawnPlayer(getClient(0), Vec3(1, 1, 1))\n"));
	const char* const rgCases[] = {
		"respawn = true; spawnPlayer(getClient(0), Vec3(2, 2, 2))",
		"respawn = true; destroyElement(getClient(0).player)",
	};
	for (const char* szCode : rgCases)
	{
		SCOPED_TRACE(szCode);
		// respawn being false shows the handler ran and respawned once. A count of 1 shows no
		// second player was left behind.
		std::vector<std::string> recorded = Recorded(std::string(szCode) + "; record(getPlayerCount(), respawn)");
		ASSERT_EQ(1u, recorded.size());
		EXPECT_EQ("1 false", recorded[0]);
		EXPECT_EQ(1u, m_pManager->GetObjectCount());
		ASSERT_NE(nullptr, pAlice->GetPlayer());
		EXPECT_TRUE(pAlice->GetPlayer()->IsRegistered());
		EXPECT_EQ(pAlice, pAlice->GetPlayer()->GetSyncer());
	}
}

TEST_F(GTAScriptTest, CreationFailsWithItsMessageWhenTheElementTableIsFull)
{
	ASSERT_TRUE(Run("car = gta.createVehicle(90)"));
	CServerVehicle* pCar = Element<CServerVehicle>(0);
	ASSERT_NE(nullptr, pCar);
	// Fill every remaining slot with plain objects.
	std::vector<Strong<CNetObject>> filler;
	for (;;)
	{
		Strong<CNetObject> pObject = Strong<CNetObject>::Adopt(m_pManager->Create(ELEMENT_TYPE_OBJECT));
		// The loop ends at the first refusal, when the table is full. The refused object is freed
		// with its Strong reference.
		if (!m_pManager->RegisterNetObject(pObject))
			break;
		filler.push_back(pObject);
	}
	size_t count = m_pManager->GetObjectCount();
	// Every slot is now taken.
	ASSERT_EQ(m_pManager->GetCapacity(), count);

	const char* const rgCases[][2] = {
		{ "gta.createVehicle(90)", "Failed to create vehicle" },
		{ "gta.createVehicle(124)", "Failed to create vehicle" },
		{ "gta.createPed(7)", "Failed to create ped" },
		{ "gta.createPlayer(7)", "Failed to create player" },
		{ "gta.createBuilding(1)", "Failed to create building" },
		{ "gta.createObject(1)", "Failed to create object" },
		{ "gta.createBlip(1, Vec3(0, 0, 0))", "Failed to create blip" },
		{ "gta.createBlipAttachedTo(car, 1)", "Failed to create blip" },
		{ "gta.createPickup(1240)", "Failed to create pickup" },
		{ "gta.createSphere(Vec3(0, 0, 0))", "Failed to create marker" },
	};
	for (const auto& c : rgCases)
	{
		SCOPED_TRACE(c[0]);
		std::vector<std::string> recorded = Recorded(std::string("record(pcall(function() return ") + c[0] + " end))");
		ASSERT_EQ(1u, recorded.size());
		EXPECT_EQ(std::string("false ") + c[1], recorded[0]);
		// No failed call takes a slot.
		EXPECT_EQ(count, m_pManager->GetObjectCount());
		// The blip that could not be registered is not left among the car's children.
		EXPECT_EQ(0u, pCar->GetChildCount());
	}
	for (Strong<CNetObject>& pObject : filler)
		m_pManager->DestroyObject(pObject, false, true);
}
