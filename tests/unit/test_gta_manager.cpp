// The game's element manager: the element factory, the game's event types and
// script classes, map files (loaded for starting resources) and the removal of
// a stopped resource's elements.
#include <gtest/gtest.h>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <unistd.h>
#include "Engine/TavrinContext.h"
#include "Engine/TavrinFileSystem.h"
#include "Engine/TavrinHBF.h"
#include "Scripting/Events.h"
#include "Scripting/ResourceMgr.h"
#include "GTAServerManager.h"
#include "ServerResourceMgr.h"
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
	// The root element of an XML text.
	std::unique_ptr<CElementChunk> Xml(const std::string& text)
	{
		std::string copy = text;
		Strong<CMemoryStream> pStream = Strong<CMemoryStream>::Adopt(new CMemoryStream(&copy[0], copy.size(), STREAM_ACCESS_READ));
		// The caller owns the returned root and gets null when the text can't be parsed; every
		// caller tests it before use, as LoadMap below does.
		return std::unique_ptr<CElementChunk>(CElementChunk::LoadXML(pStream));
	}

	// A fixture that builds a server resource manager and a game element manager on top of the
	// engine world. The tests below reach both through its two raw pointers.
	class GTAManagerTest : public TestWorld::CEngineWorldTest
	{
	protected:
		// Order matters: the base world must exist before the resource manager is built on its
		// context. The resource manager must exist, and be server-side, before the element manager
		// is handed to it.
		void SetUp() override
		{
			TestWorld::CEngineWorldTest::SetUp();
			// After a fatal failure in the base both pointers stay null, so TearDown's null check
			// and its deletes of null pointers do nothing harmful.
			if (HasFatalFailure())
				return;
			m_pResourceMgr = new CServerResourceMgr(m_pContext, nullptr);
			m_pResourceMgr->SetServerSide(true);
			// Built with the resource manager, the element manager becomes its map loader and
			// element manager and registers the game event types there; the tests later check each
			// of these.
			m_pManager = new CGTAServerManager(nullptr, m_pResourceMgr);
			// Every packet the manager sends lands in the recording sink, which DeletedIds and the
			// streaming checks read back.
			m_pManager->SetEventSink(&m_Sink);
		}

		void TearDown() override
		{
			// As the server goes: resources, then the element manager, then the
			// resource manager.
			if (m_pResourceMgr)
				m_pResourceMgr->ClearAllResources();
			// This runs after ClearAllResources has dropped every resource, and before the
			// resource manager it was handed is deleted. A test that has already deleted the
			// manager leaves m_pManager null here, so the delete does nothing.
			delete m_pManager;
			delete m_pResourceMgr;
			TestWorld::CEngineWorldTest::TearDown();
		}

		// A resource with one server map file.
		void AddMapResource(const std::string& strName, const std::string& strMap)
		{
			// The meta names world.map as a server map, and the next line writes that file. Once
			// RefreshResources has picked up the directory, starting the resource loads the map.
			WriteResourceFile(strName + "/meta.xml", "<meta><map src=\"world.map\" type=\"server\"/></meta>");
			WriteResourceFile(strName + "/world.map", strMap);
		}

		bool LoadMap(const std::string& text, CResource* pResource = nullptr)
		{
			// EXPECT rather than ASSERT, because an ASSERT can't return a value from a helper; the
			// failure still shows the text that did not parse.
			std::unique_ptr<CElementChunk> pRoot = Xml(text);
			EXPECT_TRUE(pRoot) << text;
			// Short-circuit: the manager's LoadMap is never reached with a null root from a failed
			// parse.
			return pRoot && m_pManager->LoadMap(pRoot.get(), pResource);
		}

		// The registered elements in slot order.
		std::vector<CNetObject*> Elements() const
		{
			std::vector<CNetObject*> elements;
			// Every slot up to the capacity is scanned and the empty ones are skipped. The result
			// is therefore in slot order, which the tests compare against.
			for (size_t slot = 0; slot < m_pManager->GetCapacity(); slot++)
				if (CNetObject* pObject = m_pManager->GetObjectAt(slot))
					elements.push_back(pObject);
			return elements;
		}

		// Ids in the delete packets sent so far.
		std::vector<int32> DeletedIds()
		{
			std::vector<int32> ids;
			for (const NetTest::tSent& sent : m_Sink.Sent())
			{
				// Only delete packets count; creates and any other packets recorded by the sink
				// are passed over.
				if (sent.GetId() != ToClient::PACKET_DELETE)
					continue;
				NetTest::tBytes body = sent.GetBody();
				// The first two bytes of the body are skipped, and then each whole 4-byte group is
				// read as one id. A partial group at the end is never read. For example, a 14-byte
				// body yields the ids at offsets 2, 6 and 10.
				for (size_t at = 2; at + 4 <= body.size(); at += 4)
				{
					int32 iId;
					// memcpy avoids an unaligned int32 read from the byte buffer; the id is taken
					// in host byte order.
					memcpy(&iId, &body[at], 4);
					ids.push_back(iId);
				}
			}
			return ids;
		}

		// Kept alive until the base tears the context down: the manager's
		// teardown still sends through it.
		NetTest::CRecordingSink m_Sink;
		// Both pointers are owned by the fixture and freed in TearDown, the manager first.
		CServerResourceMgr* m_pResourceMgr = nullptr;
		CGTAServerManager* m_pManager = nullptr;
	};

	// Despite its name, this compares each axis with EXPECT_FLOAT_EQ, so the values must be equal
	// to within a few ULPs.
	void ExpectNear(const CVector3D& actual, float x, float y, float z)
	{
		EXPECT_FLOAT_EQ(x, actual.x);
		EXPECT_FLOAT_EQ(y, actual.y);
		EXPECT_FLOAT_EQ(z, actual.z);
	}
}

TEST_F(GTAManagerTest, FactoryMakesEachKindByItsMaskAndNothingElse)
{
	// The shared Element class is created with no base. SetScriptClasses hands it to the manager
	// so the game classes can derive from it.
	ReflectedClass* pElement = m_pResourceMgr->GetScripting()->m_Global.NewClass("Element", nullptr);
	m_pManager->SetScriptClasses(nullptr, pElement, nullptr);
	// RegisterClasses must come after SetScriptClasses, because GetClass(kind) at the end of each
	// case compares against the classes made here.
	m_pManager->RegisterClasses(m_pResourceMgr->GetScripting());

	struct tCase
	{
		int iType;
		eGTAClass kind;
		std::function<bool(CNetObject*)> isKind;
	};
	const tCase rgCases[] = {
		{ 30, GTA_CLASS_PED, [](CNetObject* p) { return dynamic_cast<CServerPed*>(p) && !dynamic_cast<CServerPlayer*>(p); } },
		{ 94, GTA_CLASS_PLAYER, [](CNetObject* p) { return dynamic_cast<CServerPlayer*>(p) != nullptr; } },
		{ 142, GTA_CLASS_VEHICLE, [](CNetObject* p) { return dynamic_cast<CServerVehicle*>(p) && !dynamic_cast<CServerTrain*>(p); } },
		{ 2190, GTA_CLASS_TRAIN, [](CNetObject* p) { return dynamic_cast<CServerTrain*>(p) != nullptr; } },
		{ 526, GTA_CLASS_OBJECT, [](CNetObject* p) { return dynamic_cast<CServerObject*>(p) != nullptr; } },
		{ 1030, GTA_CLASS_BUILDING, [](CNetObject* p) { return dynamic_cast<CServerBuilding*>(p) != nullptr; } },
		{ 258, GTA_CLASS_BLIP, [](CNetObject* p) { return dynamic_cast<CServerBlip*>(p) != nullptr; } },
		{ 8194, GTA_CLASS_MARKER, [](CNetObject* p) { return dynamic_cast<CServerMarker*>(p) != nullptr; } },
		{ 4098, GTA_CLASS_PICKUP, [](CNetObject* p) { return dynamic_cast<CServerPickup*>(p) != nullptr; } },
	};
	for (const tCase& c : rgCases)
	{
		SCOPED_TRACE(c.iType);
		// Create hands back a fresh reference that the caller owns. Adopt takes it over without
		// adding one, so the count is exactly 1, as checked below.
		Strong<CNetObject> pObject = Strong<CNetObject>::Adopt(m_pManager->Create(c.iType));
		ASSERT_TRUE(pObject);
		EXPECT_TRUE(c.isKind(pObject));
		// The element keeps the very mask it was made from, so every mask in the table names one
		// kind exactly.
		EXPECT_EQ((uint32)c.iType, pObject->GetTypeMask());
		EXPECT_EQ(m_pManager, pObject->GetManager());
		// New and unregistered, owned by the caller alone.
		EXPECT_EQ(INVALID_NETWORK_ID, pObject->GetId());
		EXPECT_FALSE(pObject->IsRegistered());
		EXPECT_EQ(1u, pObject->GetRefCount());
		EXPECT_EQ(m_pManager->GetClass(c.kind), pObject->GetReflectedClass());
	}
	// Entities and physical elements are only bases; other masks name nothing.
	for (int iType : { 6, 14, 0, 2, 1, -1, 142 | 0x100, 30 | 0x80, 0x40, 65536 + 142 })
		EXPECT_EQ(nullptr, m_pManager->Create(iType)) << iType;
	// Neither the objects built above nor the refused masks put anything in the table.
	EXPECT_EQ(0u, m_pManager->GetObjectCount());
}

TEST_F(GTAManagerTest, GameEventTypesAreCreatedWithTheManager)
{
	struct tCase
	{
		const char* szName;
		const char* szDescription;
		int32 iArguments;
		bool bCancellable;
		EventHandlers::CEventType* pMember;
	};
	const tCase rgCases[] = {
		{ "OnPedEnterVehicle", "Called when a ped is entering a vehicle.", 3, true, m_pManager->m_pOnPedEnterVehicle },
		{ "OnPedExitVehicle", "Called when a ped is exiting a vehicle.", 2, true, m_pManager->m_pOnPedExitVehicle },
		{ "OnPedWasted", "Called when a ped is wasted.", 5, false, m_pManager->m_pOnPedWasted },
		{ "OnPedSpawn", "Called when a ped is spawned.", 1, false, m_pManager->m_pOnPedSpawn },
		{ "OnPedFall", "Called when a ped starts falling to floor", 4, false, m_pManager->m_pOnPedFall },
		{ "OnPedJump", "Called when a ped starts jumping", 1, false, m_pManager->m_pOnPedJump },
		{ "OnPedCrouch", "Called when a ped starts crouching", 1, false, m_pManager->m_pOnPedCrouch },
		{ "OnPedUncrouch", "Called when a ped starts uncrouching", 1, false, m_pManager->m_pOnPedUncrouch },
		{ "OnPickupCollected", "Called when a pickup is collected", 2, false, m_pManager->m_pOnPickupCollected },
	};
	for (const tCase& c : rgCases)
	{
		SCOPED_TRACE(c.szName);
		// Each type is looked up by name in the resource manager's event handlers. The next check
		// shows the manager's member points at that same registered type.
		EventHandlers::CEventType* pType = m_pResourceMgr->GetEventHandlers()->FindEventType(c.szName);
		ASSERT_NE(nullptr, pType);
		EXPECT_EQ(pType, c.pMember);
		EXPECT_EQ(c.szDescription, pType->GetDescription());
		EXPECT_EQ(c.iArguments, pType->GetRequiredArgumentCount());
		EXPECT_EQ(c.bCancellable, pType->IsCancellable());
		EXPECT_FALSE(pType->IsBindable());
	}

	// Without a resource manager there are no event types, and maps still load.
	CGTAServerManager bare(nullptr, nullptr);
	EXPECT_EQ(nullptr, bare.m_pOnPedSpawn);
	EXPECT_EQ(nullptr, bare.m_pOnPickupCollected);
	std::unique_ptr<CElementChunk> pMap = Xml("<map><vehicle x=\"1\"/></map>");
	ASSERT_TRUE(pMap);
	// The one vehicle in the map is still made and registered in the bare manager's own table.
	EXPECT_TRUE(bare.LoadMap(pMap.get(), nullptr));
	EXPECT_EQ(1u, bare.GetObjectCount());
	// The element manager of the resource manager is still the first one.
	EXPECT_EQ(m_pManager, m_pResourceMgr->GetMapLoader());
}

TEST_F(GTAManagerTest, GameNamespaceHoldsTheClassesInOrderWithTheirBases)
{
	CScripting* pScripting = m_pResourceMgr->GetScripting();
	ReflectedClass* pElement = pScripting->m_Global.NewClass("Element", nullptr);
	m_pManager->SetScriptClasses(nullptr, pElement, nullptr);
	m_pManager->RegisterClasses(pScripting);
	// Registering again changes nothing.
	m_pManager->RegisterClasses(pScripting);

	ReflectedNamespace* pGTA = m_pManager->GetNamespace();
	ASSERT_NE(nullptr, pGTA);
	EXPECT_STREQ("gta", pGTA->GetName());
	EXPECT_STREQ("game", pGTA->GetAlias());
	size_t namespaces = 0;
	for (ReflectedNamespace* pChild : pScripting->m_Global.m_Namespaces)
		namespaces += strcmp(pChild->GetName(), "gta") == 0;
	EXPECT_EQ(1u, namespaces);

	struct tCase
	{
		const char* szName;
		const char* szBase;
		eGTAClass kind;
	};
	// The rows are in the order the classes must appear in the namespace, since the loop below
	// pairs rgCases[i] with m_Classes[i].
	const tCase rgCases[] = {
		{ "World", nullptr, GTA_CLASS_WORLD },
		{ "Entity", "Element", GTA_CLASS_ENTITY },
		{ "Physical", "Entity", GTA_CLASS_PHYSICAL },
		{ "Ped", "Physical", GTA_CLASS_PED },
		{ "Player", "Ped", GTA_CLASS_PLAYER },
		{ "Vehicle", "Physical", GTA_CLASS_VEHICLE },
		{ "Train", "Vehicle", GTA_CLASS_TRAIN },
		{ "Blip", "Element", GTA_CLASS_BLIP },
		{ "Object", "Physical", GTA_CLASS_OBJECT },
		{ "Building", "Entity", GTA_CLASS_BUILDING },
		{ "Pickup", "Element", GTA_CLASS_PICKUP },
		{ "Marker", "Element", GTA_CLASS_MARKER },
		{ "CarGenerator", "Element", GTA_CLASS_CARGENERATOR },
	};
	// Thirteen classes, no more and no fewer, so the index-by-index comparison below covers them
	// all.
	ASSERT_EQ(sizeof(rgCases) / sizeof(rgCases[0]), pGTA->m_Classes.size());
	for (size_t i = 0; i < pGTA->m_Classes.size(); i++)
	{
		const tCase& c = rgCases[i];
		SCOPED_TRACE(c.szName);
		ReflectedClass* pClass = pGTA->m_Classes[i];
		EXPECT_STREQ(c.szName, pClass->GetName());
		EXPECT_EQ(pClass, m_pManager->GetClass(c.kind));
		if (c.szBase)
		{
			ASSERT_NE(nullptr, pClass->GetBase());
			EXPECT_STREQ(c.szBase, pClass->GetBase()->GetName());
		}
		else
			EXPECT_EQ(nullptr, pClass->GetBase());
	}
	// IsA follows the bases Train, Vehicle, Physical, Entity and then the shared Element.
	EXPECT_TRUE(m_pManager->GetClass(GTA_CLASS_TRAIN)->IsA(pElement));
	// GTA_CLASS_COUNT is past the last kind, and asking for it gives null rather than a class.
	EXPECT_EQ(nullptr, m_pManager->GetClass(GTA_CLASS_COUNT));
}

TEST(GTAManagerPosition, MapPositionPrefersLongNamesAndKeepsMissingAxes)
{
	struct tCase
	{
		const char* szAttributes;
		CVector3D vecExpected;
	};
	// Every case starts from (7, 8, 9).
	const tCase rgCases[] = {
		{ "", CVector3D(7, 8, 9) },
		{ "posX=\"1\" x=\"5\"", CVector3D(1, 8, 9) },
		{ "x=\"5\" posX=\"1\"", CVector3D(1, 8, 9) },
		{ "x=\"5\"", CVector3D(5, 8, 9) },
		{ "posY=\"-2.5\" z=\"3e2\"", CVector3D(7, -2.5f, 300) },
		{ "x=\"1\" y=\"2\" z=\"3\" posZ=\"4\"", CVector3D(1, 2, 4) },
		// Names are matched exactly.
		{ "POSX=\"1\" X=\"2\" posx=\"3\"", CVector3D(7, 8, 9) },
		// A value that is no finite number counts as missing.
		{ "posX=\"nan\" x=\"4\"", CVector3D(4, 8, 9) },
		{ "posY=\"inf\"", CVector3D(7, 8, 9) },
		{ "posZ=\"1e39\"", CVector3D(7, 8, 9) },
	};
	for (const tCase& c : rgCases)
	{
		SCOPED_TRACE(c.szAttributes);
		std::unique_ptr<CElementChunk> pElement = Xml(std::string("<vehicle ") + c.szAttributes + "/>");
		ASSERT_TRUE(pElement);
		CVector3D vecPosition(7, 8, 9);
		CGTAServerManager::GetXMLElementPosition(pElement.get(), vecPosition);
		ExpectNear(vecPosition, c.vecExpected.x, c.vecExpected.y, c.vecExpected.z);
	}
	CVector3D vecPosition(7, 8, 9);
	// A null element changes nothing, and the starting vector comes back as it was.
	CGTAServerManager::GetXMLElementPosition(nullptr, vecPosition);
	ExpectNear(vecPosition, 7, 8, 9);
}

TEST_F(GTAManagerTest, MapVehicleTakesPositionHeadingModelColoursAndOwner)
{
	tVehicleColour colour;
	colour.m_rguiColours[0] = 3;
	colour.m_rguiColours[1] = 4;
	colour.m_rguiColours[2] = 5;
	colour.m_rguiColours[3] = 6;
	// Colour definitions are registered for model 90 as indices 3, 4, 5 and 6. The map vehicle
	// below has model 90, takes them, and reads back as 3 + i.
	m_pManager->GetVehicleColours().FindDefinitions(90).push_back(colour);
	Strong<CResource> pResource = Strong<CResource>::Adopt(new CResource(m_pResourceMgr, "cars"));

	// The element name is in capitals and is still loaded, unlike the attribute names, which must
	// match exactly. posX and y give x 1 and y 2, and a missing z gives 0.
	ASSERT_TRUE(LoadMap("<map><VEHICLE posX=\"1\" y=\"2\" rotZ=\"90\" model=\"90\"/></map>", pResource));
	std::vector<CNetObject*> elements = Elements();
	ASSERT_EQ(1u, elements.size());
	CServerVehicle* pVehicle = dynamic_cast<CServerVehicle*>(elements[0]);
	ASSERT_NE(nullptr, pVehicle);
	EXPECT_EQ(nullptr, dynamic_cast<CServerTrain*>(pVehicle));
	EXPECT_NE(INVALID_NETWORK_ID, pVehicle->GetId());
	EXPECT_EQ(pResource.Get(), pVehicle->GetResource());
	CVector3D vecPosition;
	ASSERT_TRUE(pVehicle->GetPosition(vecPosition));
	ExpectNear(vecPosition, 1, 2, 0);
	// A quarter turn about the up axis: right (0, 1, 0), forward (-1, 0, 0).
	const float* m = pVehicle->GetMatrix().m;
	// The rows hold right (0, 1, 0), forward (-1, 0, 0), up (0, 0, 1) and then the translation (1,
	// 2, 0) taken from the position.
	const float rgfExpected[16] = { 0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 1, 2, 0, 1 };
	for (int i = 0; i < 16; i++)
		EXPECT_NEAR(rgfExpected[i], m[i], 1e-6f) << i;
	EXPECT_EQ(90, pVehicle->GetModelIndex());
	for (size_t i = 0; i < 4; i++)
		EXPECT_EQ(3 + i, pVehicle->GetColour(i));
	// The colours come from the definitions as palette indices, so the vehicle isn't marked as
	// using RGB colours.
	EXPECT_FALSE(pVehicle->HasRGBColours());
}

TEST_F(GTAManagerTest, MapVehicleHeadingPrefersAngleAndDefaultsToNoTurn)
{
	// angle 180 wins over rotZ 90 and gives a half turn, m[0] = m[5] = -1. In the third vehicle,
	// angle "nan" is no number, so rotZ -90 is used: m[0] = 0, m[1] = -1.
	ASSERT_TRUE(LoadMap("<map>"
		"<vehicle angle=\"180\" rotZ=\"90\"/>"
		"<vehicle/>"
		"<vehicle angle=\"nan\" rotZ=\"-90\" model=\"124\"/>"
		"</map>"));
	std::vector<CNetObject*> elements = Elements();
	ASSERT_EQ(3u, elements.size());
	const float* m = static_cast<CServerEntity*>(elements[0])->GetMatrix().m;
	EXPECT_NEAR(-1.0f, m[0], 1e-6f);
	EXPECT_NEAR(0.0f, m[1], 1e-6f);
	EXPECT_NEAR(-1.0f, m[5], 1e-6f);
	// No heading, no model: the identity and the model of a new vehicle.
	CServerVehicle* pPlain = static_cast<CServerVehicle*>(elements[1]);
	EXPECT_TRUE(pPlain->GetMatrix() == CMatrix4x4());
	EXPECT_EQ(-1, pPlain->GetModelIndex());
	// This map is loaded without a resource, so no element from it has an owner.
	EXPECT_EQ(nullptr, pPlain->GetResource());
	// The train model makes no train from a map.
	CServerVehicle* pTrainModel = static_cast<CServerVehicle*>(elements[2]);
	EXPECT_EQ(nullptr, dynamic_cast<CServerTrain*>(pTrainModel));
	// The plain vehicle mask, even with model 124. Compare gta.createVehicle(124), which makes a
	// train.
	EXPECT_EQ((uint32)ELEMENT_TYPE_VEHICLE, pTrainModel->GetTypeMask());
	EXPECT_EQ(124, pTrainModel->GetModelIndex());
	EXPECT_NEAR(0.0f, pTrainModel->GetMatrix().m[0], 1e-6f);
	EXPECT_NEAR(-1.0f, pTrainModel->GetMatrix().m[1], 1e-6f);
}

TEST_F(GTAManagerTest, MapPickupsKeepTheirTypeAndOtherElementsAreIgnored)
{
	Strong<CResource> pResource = Strong<CResource>::Adopt(new CResource(m_pResourceMgr, "things"));
	// Only the pickups are loaded. Text and comments are skipped, ped and object elements are not
	// made from a map, and the vehicle inside group is not read, since only direct children of the
	// root are looked at.
	ASSERT_TRUE(LoadMap("<map>some text"
		"<ped x=\"1\" model=\"7\"/>"
		"<object model=\"1337\"/>"
		"<group><vehicle/></group>"
		"<!-- a comment -->"
		"<Pickup x=\"1\" y=\"2\" z=\"3\" model=\"1240\" type=\"5\" pickupType=\"9\"/>"
		"<pickup/>"
		"</map>", pResource));
	std::vector<CNetObject*> elements = Elements();
	ASSERT_EQ(2u, elements.size());
	CServerPickup* pPickup = dynamic_cast<CServerPickup*>(elements[0]);
	ASSERT_NE(nullptr, pPickup);
	EXPECT_EQ(1240, pPickup->GetModel());
	// Neither type="5" nor pickupType="9" is used. The pickup keeps type 2, the same as the bare
	// pickup below.
	EXPECT_EQ(2u, pPickup->GetPickupType());
	EXPECT_EQ(pResource.Get(), pPickup->GetResource());
	CVector3D vecPosition;
	ASSERT_TRUE(pPickup->GetPosition(vecPosition));
	ExpectNear(vecPosition, 1, 2, 3);
	CServerPickup* pBare = dynamic_cast<CServerPickup*>(elements[1]);
	ASSERT_NE(nullptr, pBare);
	EXPECT_EQ(0, pBare->GetModel());
	EXPECT_EQ(2u, pBare->GetPickupType());

	// Maps without elements load nothing and succeed.
	EXPECT_TRUE(LoadMap("<map/>"));
	EXPECT_TRUE(LoadMap("<map>only text</map>"));
	// A null root also counts as success and loads nothing.
	EXPECT_TRUE(m_pManager->LoadMap(nullptr, nullptr));
	// Only the two pickups from the first map are in the table.
	EXPECT_EQ(2u, m_pManager->GetObjectCount());
}

TEST_F(GTAManagerTest, StartingResourceLoadsItsMapsAndStoppingOneRemovesItsElements)
{
	AddMapResource("cars", "<map><vehicle x=\"1\"/><pickup x=\"2\"/><vehicle x=\"3\"/></map>");
	AddMapResource("other", "<map><vehicle x=\"4\"/></map>");
	// A client, to be told of what goes.
	CNetMachine* pClient = new CNetMachine(m_pManager);
	pClient->SetIndex(0);
	pClient->SetPeer(NetTest::PeerOf(0));
	pClient->SetJoined(true);
	m_pManager->GetNetMachines()->SetMachine(0, pClient);
	// The machine table now holds the client, so the creating reference is dropped. pClient stays
	// usable for as long as slot 0 keeps it.
	pClient->Release();
	// The scan finds both directories that AddMapResource wrote.
	ASSERT_TRUE(m_pResourceMgr->RefreshResources(false));
	CResource* pCars = m_pResourceMgr->FindResourceByName("cars");
	CResource* pOther = m_pResourceMgr->FindResourceByName("other");
	ASSERT_TRUE(pCars && pOther);
	ASSERT_TRUE(pCars->Start());
	// Starting loads each map: three elements for cars and one for other.
	ASSERT_TRUE(pOther->Start());
	// An element no resource owns.
	Strong<CNetObject> pLoose = Strong<CNetObject>::Adopt(m_pManager->Create(ELEMENT_TYPE_BLIP));
	ASSERT_TRUE(m_pManager->RegisterNetObject(pLoose));

	std::vector<CNetObject*> elements = Elements();
	ASSERT_EQ(5u, elements.size());
	std::vector<int32> carIds;
	// The ids are collected in slot order, which is the order the delete packet must list them in.
	for (CNetObject* pObject : elements)
		if (pObject->GetResource() == pCars)
			carIds.push_back(pObject->GetId());
	ASSERT_EQ(3u, carIds.size());
	// The client has every element.
	for (CNetObject* pObject : elements)
		pObject->SetCreatedFor(0, true);

	ASSERT_TRUE(pCars->Stop(false));
	elements = Elements();
	ASSERT_EQ(2u, elements.size());
	// What is left, in slot order: other's vehicle, then the blip no resource owns.
	EXPECT_EQ(pOther, elements[0]->GetResource());
	EXPECT_EQ(pLoose.Get(), elements[1]);
	// The client is told of each one that went, when its deletes are next sent.
	m_pManager->SendPendingDeletes(pClient);
	// Only the three ids of cars are in the deletes, in slot order. The loose blip and other's
	// vehicle stay untouched.
	EXPECT_EQ(carIds, DeletedIds());

	// Started again, the map is loaded again.
	ASSERT_TRUE(pCars->Start());
	// The three elements of the reloaded map join the two that stayed.
	EXPECT_EQ(5u, m_pManager->GetObjectCount());
}

TEST_F(GTAManagerTest, ResourceManagerForgetsTheManagerWhenItGoes)
{
	AddMapResource("cars", "<map><vehicle x=\"1\"/></map>");
	ASSERT_TRUE(m_pResourceMgr->RefreshResources(false));
	EXPECT_EQ(m_pManager, m_pResourceMgr->GetMapLoader());
	EXPECT_EQ(m_pManager, m_pResourceMgr->GetElementManager());
	// Deleting the manager empties both of the resource manager's pointers to it. Nulling
	// m_pManager keeps TearDown from deleting it a second time.
	delete m_pManager;
	m_pManager = nullptr;
	EXPECT_EQ(nullptr, m_pResourceMgr->GetMapLoader());
	EXPECT_EQ(nullptr, m_pResourceMgr->GetElementManager());
	// Without a map loader maps load nothing, and start and stop still work.
	CResource* pCars = m_pResourceMgr->FindResourceByName("cars");
	ASSERT_NE(nullptr, pCars);
	EXPECT_TRUE(pCars->Start());
	EXPECT_TRUE(pCars->Stop(false));
}
