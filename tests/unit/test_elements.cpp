// World elements: values at creation, transforms, the create and sync bodies
// of every class (and where GTA IV differs), sync bodies that are short or
// insane, vehicle occupants, and the packets about single elements.
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <gtest/gtest.h>
#include "NetRecording.h"
#include "Engine/TavrinContext.h"
#include "Engine/TavrinStream.h"
#include "Scripting/Events.h"
#include "GTAServer.h"
#include "GTAServerManager.h"
#include "Elements/Blip.h"
#include "Elements/Building.h"
#include "Elements/Marker.h"
#include "Elements/Object.h"
#include "Elements/Pickup.h"
#include "Elements/Player.h"
#include "Elements/Train.h"
#include "Elements/Vehicle.h"

using namespace Tavrin3D;
using namespace NetTest;
using namespace Tavrin3D::ToClient;

namespace
{
	const float NaN = std::numeric_limits<float>::quiet_NaN();
	const float Inf = std::numeric_limits<float>::infinity();

	tBytes F32(float f)
	{
		uint32 u = 0;
		memcpy(&u, &f, 4);
		return U32(u);
	}
	tBytes Vec(float x, float y, float z)
	{
		tBytes b = F32(x), c = F32(y), d = F32(z);
		b.insert(b.end(), c.begin(), c.end());
		b.insert(b.end(), d.begin(), d.end());
		return b;
	}
	tBytes Cat(std::initializer_list<tBytes> parts)
	{
		tBytes bytes;
		for (const tBytes& part : parts)
			bytes.insert(bytes.end(), part.begin(), part.end());
		return bytes;
	}
	tBytes Repeat(uint8 value, size_t count) { return tBytes(count, value); }
	tBytes Matrix(const CMatrix4x4& matrix)
	{
		tBytes bytes;
		for (float f : matrix.m)
		{
			tBytes b = F32(f);
			bytes.insert(bytes.end(), b.begin(), b.end());
		}
		return bytes;
	}
	void PutF32(tBytes& bytes, size_t offset, float f) { memcpy(&bytes[offset], &f, 4); }

	// The networked-object create part of an element without syncer, parent,
	// name or data in dimension 0.
	const tBytes NET_CREATE = Cat({ U32(0xFFFFFFFF), I32(-1), I32(0), U8(0), U16(0) });

	tBytes WriteCreate(CNetObject* pObject)
	{
		Strong<Packet> pStream = Strong<Packet>::Adopt(new Packet());
		EXPECT_TRUE(pObject->WriteCreatePacket(pStream));
		return tBytes(pStream->GetData(), pStream->GetData() + pStream->GetLength());
	}
	tBytes WriteSync(CNetObject* pObject)
	{
		Strong<Packet> pStream = Strong<Packet>::Adopt(new Packet());
		EXPECT_TRUE(pObject->WriteSyncPacket(pStream));
		return tBytes(pStream->GetData(), pStream->GetData() + pStream->GetLength());
	}
	// Reads a body through a window of exactly its bytes, as replication does;
	// `pRead` receives how many bytes the element took.
	bool ReadBody(CNetObject* pObject, const tBytes& body, bool bSync, size_t* pRead = nullptr)
	{
		tBytes copy = body;
		copy.push_back(0xEE); // a byte past the window that must never be read
		Strong<CMemoryStream> pParent = Strong<CMemoryStream>::Adopt(new CMemoryStream(copy.data(), copy.size(), STREAM_ACCESS_READ));
		Strong<CStreamRangeStream> pWindow = Strong<CStreamRangeStream>::Adopt(new CStreamRangeStream(pParent, 0, body.size()));
		bool bOk = bSync ? pObject->ReadSyncPacket(pWindow) : pObject->ReadCreatePacket(pWindow);
		if (pRead)
			*pRead = pWindow->Tell();
		return bOk;
	}

	// A game server whose settings the elements read (game id, stream distances).
	struct CGameServer
	{
		explicit CGameServer(uint32 uiGame) : m_Server(&m_Context)
		{
			m_Server.GetSettings().m_uiGameId = uiGame;
		}
		Context m_Context;
		CGTAServer m_Server;
	};

	// An element manager with recorded sends, the console in slot 255 and
	// joined clients on demand.
	class CElementWorld
	{
	public:
		explicit CElementWorld(CGTAServer* pServer = nullptr) : m_Manager(pServer, nullptr)
		{
			m_Manager.SetEventSink(&m_Sink);
			CNetMachine* pConsole = new CNetMachine(&m_Manager);
			pConsole->SetIndex(CNetMachine::CONSOLE_INDEX);
			pConsole->SetConsole(true);
			pConsole->SetJoined(true);
			m_Manager.GetNetMachines()->SetMachine(CNetMachine::CONSOLE_INDEX, pConsole);
			pConsole->Release();
		}

		CNetMachine* AddClient(int slot)
		{
			CNetMachine* pMachine = new CNetMachine(&m_Manager);
			pMachine->SetIndex(slot);
			pMachine->SetPeer(PeerOf(slot));
			pMachine->SetJoined(true);
			m_Manager.GetNetMachines()->SetMachine((size_t)slot, pMachine);
			pMachine->Release();
			return pMachine;
		}

		// Registers a new element; the manager keeps it.
		template<class T> T* Add(T* pElement)
		{
			EXPECT_TRUE(m_Manager.RegisterNetObject(pElement));
			pElement->Release();
			return pElement;
		}

		std::vector<tSent>& Sent() { return m_Sink.Sent(); }
		// The bodies of the sent packets of one id, with their receivers.
		std::vector<std::pair<tPeerHandle, tBytes>> SentOf(uint32 id)
		{
			std::vector<std::pair<tPeerHandle, tBytes>> found;
			for (const tSent& sent : Sent())
			{
				if (sent.GetId() == id)
					found.push_back({ sent.m_Peer, sent.GetBody() });
			}
			return found;
		}

		CRecordingSink m_Sink;
		CGTAServerManager m_Manager;
	};

	// A ped sync body, field by field, with values that are not the defaults.
	struct tPedBody
	{
		int32 iReference = 0x11223344;
		CVector3D vecPosition = CVector3D(10.0f, -20.0f, 30.5f);
		CVector3D vecReference = CVector3D(NaN, -0.0f, 7.0f); // relayed as it is, NaN included
		CVector3D vecVelocity = CVector3D(0.5f, 0.25f, -1.0f);
		float fRotation = 1.5f;
		float fHeading = -0.75f;
		float fHealth = 55.0f;
		uint8 ucState = 3;
		int32 iVehicle = -1;
		uint8 ucSeat = 2;
		uint16 usWeapon = 31;
		// GTA IV
		tBytes extended = { 9, 8, 7 };
		// Other games
		uint16 usAmmunition = 300;
		uint16 usClip = 30;
		uint8 ucWeaponState = 5;
		float fArmour = 42.0f;
		uint8 ucSyncByte = 0xA5;
		tBytes blob = { 1, 2, 3, 4, 5 };

		tBytes Build(bool bIV) const
		{
			tBytes bytes = Cat({ I32(iReference), Vec(vecPosition.x, vecPosition.y, vecPosition.z),
				Vec(vecReference.x, vecReference.y, vecReference.z), Vec(vecVelocity.x, vecVelocity.y, vecVelocity.z),
				F32(fRotation), F32(fHeading), F32(fHealth), U8(ucState), I32(iVehicle), U8(ucSeat), U16(usWeapon) });
			if (bIV)
				return Cat({ bytes, U16((uint32)extended.size()), extended });
			bytes = Cat({ bytes, U16(usAmmunition), U16(usClip), U8(ucWeaponState), F32(fArmour), U8(ucSyncByte) });
			if (blob.empty())
				return Cat({ bytes, U8(0) });
			return Cat({ bytes, U8(1), U16((uint32)blob.size()), blob });
		}
	};
	// Offsets in a ped sync body.
	enum { PED_POSITION = 4, PED_VELOCITY = 28, PED_ROTATION = 40, PED_HEADING = 44, PED_HEALTH = 48, PED_ARMOUR = 65 };

	// The non-IV player block: u16, 48 bytes, u32, u8, u16.
	tBytes PlayerBlock()
	{
		tBytes block;
		for (uint8 i = 0; i < 48; i++)
			block.push_back((uint8)(0x40 + i));
		return Cat({ U16(0xBEEF), block, U32(0xCAFEF00D), U8(7), U16(0x1234) });
	}

	// A physical sync body: matrix, velocity, turn velocity.
	tBytes PhysicalBody(const CVector3D& vecPosition, float fHeading = 0.5f)
	{
		CMatrix4x4 matrix;
		matrix.SetRotate(CVector3D(0.1f, -0.2f, fHeading));
		matrix.m[12] = vecPosition.x, matrix.m[13] = vecPosition.y, matrix.m[14] = vecPosition.z;
		return Cat({ Matrix(matrix), Vec(1.0f, 2.0f, 3.0f), Vec(-0.5f, 0.0f, 0.25f) });
	}
	enum { MATRIX_POSITION = 48, PHYSICAL_VELOCITY = 64, PHYSICAL_TURN = 76, PHYSICAL_SIZE = 88 };

	// A non-IV vehicle sync body after the physical part, with a damage block
	// and the extra values.
	tBytes VehicleTail(bool bIV, const tBytes& damage, bool bExtra)
	{
		tBytes bytes = Cat({ U32(1), F32(640.0f), F32(NaN), F32(-3.0f), F32(1e-30f) });
		if (bIV)
			return bytes;
		bytes = Cat({ bytes, U8(1), U32(0xDEADBEEF), damage });
		if (!bExtra)
			return Cat({ bytes, U8(0) });
		return Cat({ bytes, U8(1), F32(12.5f), F32(-7.0f) });
	}
	// A full damage block: doors 1,2,3,0,1,2, lights 1,0,1,1, panels 3,2,1,0,3,2,1, wheels 1,2,3,0.
	tBytes FullDamage()
	{
		uint32 word = 1;
		const uint32 doors[6] = { 1, 2, 3, 0, 1, 2 }, lights[4] = { 1, 0, 1, 1 }, panels[7] = { 3, 2, 1, 0, 3, 2, 1 };
		for (int i = 0; i < 6; i++)
			word |= doors[i] << (2 + 2 * i);
		for (int i = 0; i < 4; i++)
			word |= lights[i] << (14 + i);
		for (int i = 0; i < 7; i++)
			word |= panels[i] << (18 + 2 * i);
		return Cat({ U32(word), U8(1 | (2 << 2) | (3 << 4) | (0 << 6)) });
	}
}

// ---- Creation

TEST(Elements, KindsFlagsAndDistancesAtCreation)
{
	CGameServer server(GAME_ID_GTA_SA);
	server.m_Server.GetSettings().m_fStreamInDistance = 123.0f;
	server.m_Server.GetSettings().m_fStreamOutDistance = 456.0f;
	server.m_Server.SetPickupStreamInDistance(11.0f);
	server.m_Server.SetPickupStreamOutDistance(22.0f);
	CGTAServerManager manager(&server.m_Server, nullptr);

	struct tCase
	{
		const char* szName;
		std::function<CNetObject*()> fnMake;
		uint32 uiMask;
		uint16 usFlags;
		float fIn, fOut;
	};
	CGTAServerManager* pManager = &manager;
	const tCase cases[] = {
		{ "entity", [&] { return new CServerEntity(pManager); }, 6, 0x970, 123, 456 },
		{ "building", [&] { return new CServerBuilding(pManager); }, 1030, 0x940, 123, 456 },
		{ "object", [&] { return new CServerObject(pManager); }, 526, 0x940, 123, 456 },
		{ "ped", [&] { return new CServerPed(pManager); }, 30, 0x970, 123, 456 },
		{ "player", [&] { return new CServerPlayer(pManager); }, 94, 0x9F0, 123, 456 },
		{ "vehicle", [&] { return new CServerVehicle(pManager); }, 142, 0x970, 123, 456 },
		{ "train", [&] { return new CServerTrain(pManager); }, 2190, 0x9B0, 123, 456 },
		{ "blip", [&] { return new CServerBlip(pManager); }, 258, 0xD60, 123, 456 },
		{ "marker", [&] { return new CServerMarker(pManager); }, 8194, 0x940, 123, 456 },
		{ "pickup", [&] { return new CServerPickup(pManager); }, 4098, 0x940, 11, 22 },
	};
	for (const tCase& c : cases)
	{
		SCOPED_TRACE(c.szName);
		Strong<CNetObject> pElement = Strong<CNetObject>::Adopt(c.fnMake());
		EXPECT_EQ(c.uiMask, pElement->GetTypeMask());
		EXPECT_EQ(c.usFlags, pElement->GetFlags().m_usFlags);
		EXPECT_EQ(c.fIn, pElement->GetStreamInDistance());
		EXPECT_EQ(c.fOut, pElement->GetStreamOutDistance());
		EXPECT_EQ(INVALID_NETWORK_ID, pElement->GetId());
	}
}

TEST(Elements, FieldsAtCreation)
{
	CElementWorld world;
	Strong<CServerVehicle> pVehicle = Strong<CServerVehicle>::Adopt(new CServerVehicle(&world.m_Manager));
	EXPECT_EQ(1000.0f, pVehicle->GetHealth());
	EXPECT_EQ(1u, pVehicle->GetLockedStatus());
	EXPECT_FALSE(pVehicle->IsLocked());
	EXPECT_FALSE(pVehicle->IsEngineOn());
	EXPECT_FALSE(pVehicle->HasRGBColours());
	for (size_t i = 0; i < 4; i++)
		EXPECT_EQ(0, pVehicle->GetColour(i));
	for (size_t seat = 0; seat < 10; seat++)
		EXPECT_EQ(nullptr, pVehicle->GetOccupant(seat));
	EXPECT_EQ(-1, pVehicle->GetModelIndex());
	EXPECT_EQ(CMatrix4x4(), pVehicle->GetMatrix());

	Strong<CServerPed> pPed = Strong<CServerPed>::Adopt(new CServerPed(&world.m_Manager));
	EXPECT_EQ(100.0f, pPed->GetHealth());
	EXPECT_EQ(0.0f, pPed->GetArmour());
	EXPECT_EQ(-1, pPed->GetVehicleId());
	EXPECT_EQ(VEHICLE_ENTERING_STATE_NONE, pPed->GetVehicleEnteringState());
	EXPECT_EQ(0u, pPed->GetPedType());
	EXPECT_EQ(-1, pPed->GetSyncReferenceId());
	EXPECT_EQ(-1, pPed->GetLocalId());

	Strong<CServerTrain> pTrain = Strong<CServerTrain>::Adopt(new CServerTrain(&world.m_Manager));
	EXPECT_EQ(CServerTrain::TRAIN_HEADLIGHTS | CServerTrain::TRAIN_TAILLIGHTS, pTrain->GetTrainFlags());

	Strong<CServerBlip> pBlip = Strong<CServerBlip>::Adopt(new CServerBlip(&world.m_Manager));
	EXPECT_EQ(1, pBlip->GetBlipFlags());
	EXPECT_EQ(3, pBlip->GetSize());
	EXPECT_EQ(0x00FF00FFu, pBlip->GetIconOrColour());
	pBlip->SetIcon(3);
	EXPECT_EQ(1 | 4, pBlip->GetBlipFlags());
	pBlip->SetColour(5);
	EXPECT_EQ(1, pBlip->GetBlipFlags());
	EXPECT_EQ(5u, pBlip->GetIconOrColour());

	Strong<CServerMarker> pMarker = Strong<CServerMarker>::Adopt(new CServerMarker(&world.m_Manager));
	EXPECT_EQ(1.0f, pMarker->GetRadius());
	Strong<CServerPickup> pPickup = Strong<CServerPickup>::Adopt(new CServerPickup(&world.m_Manager));
	EXPECT_EQ(2u, pPickup->GetPickupType());
	EXPECT_EQ(0, pPickup->GetModel());
}

// ---- Transforms

TEST(Elements, HeadingAndRotationKeepThePosition)
{
	CElementWorld world;
	Strong<CServerObject> pObject = Strong<CServerObject>::Adopt(new CServerObject(&world.m_Manager));
	const CVector3D vecPosition(5.0f, -6.0f, 7.0f);
	pObject->SetPosition(vecPosition);

	pObject->SetHeading(1.0f);
	EXPECT_NEAR(1.0f, pObject->GetHeading(), 1e-6f);
	const CMatrix4x4& m = pObject->GetMatrix();
	EXPECT_NEAR(std::cos(1.0f), m.m[0], 1e-6f);
	EXPECT_NEAR(-std::sin(1.0f), m.m[4], 1e-6f);
	EXPECT_EQ(1.0f, m.m[10]);
	EXPECT_EQ(1.0f, m.m[15]);
	CVector3D vec;
	pObject->GetPosition(vec);
	EXPECT_EQ(vecPosition, vec);

	const CVector3D angles[] = { { 0.0f, 0.0f, 0.0f }, { 0.3f, -0.5f, 1.2f }, { -2.0f, 1.0f, 3.0f }, { 1.0f, 0.2f, -0.7f },
		{ 3.0f, -1.4f, -3.0f } };
	for (const CVector3D& angle : angles)
	{
		SCOPED_TRACE(angle.x);
		pObject->SetRotation(angle);
		CVector3D back;
		EXPECT_TRUE(pObject->GetRotation(back));
		EXPECT_NEAR(angle.x, back.x, 1e-4f);
		EXPECT_NEAR(angle.y, back.y, 1e-4f);
		EXPECT_NEAR(angle.z, back.z, 1e-4f);
		pObject->GetPosition(vec);
		EXPECT_EQ(vecPosition, vec);
	}
	// The pitch of a quarter turn is clamped rather than lost to rounding.
	pObject->SetRotation(CVector3D(0.0f, (float)M_PI / 2.0f, 0.0f));
	CVector3D pitched;
	pObject->GetRotation(pitched);
	EXPECT_NEAR(M_PI / 2.0, pitched.y, 1e-3);
	EXPECT_TRUE(std::isfinite(pitched.x) && std::isfinite(pitched.z));

	// A ped's heading is its own field; the matrix and the rotation follow it.
	Strong<CServerPed> pPed = Strong<CServerPed>::Adopt(new CServerPed(&world.m_Manager));
	pPed->SetPosition(vecPosition);
	pPed->SetHeading(2.5f);
	EXPECT_EQ(2.5f, pPed->GetHeading());
	EXPECT_EQ(2.5f, pPed->GetPedRotation());
	EXPECT_NEAR(2.5f, pPed->CServerEntity::GetHeading(), 1e-6f);
	pPed->GetPosition(vec);
	EXPECT_EQ(vecPosition, vec);
}

// ---- Create bodies

TEST(ElementBodies, CreateBodies)
{
	CElementWorld world;
	CGTAServerManager* pManager = &world.m_Manager;

	Strong<CServerBuilding> pBuilding = Strong<CServerBuilding>::Adopt(new CServerBuilding(pManager));
	pBuilding->StoreModelIndex(4000);
	pBuilding->SetInterior(7);
	pBuilding->SetCreationKind(3);
	EXPECT_EQ(Cat({ NET_CREATE, I32(4000), U8(7), U8(3) }), WriteCreate(pBuilding));

	Strong<CServerPed> pPed = Strong<CServerPed>::Adopt(new CServerPed(pManager));
	pPed->StoreModelIndex(7);
	pPed->SetPedType(CServerPed::SCRIPT_PED_TYPE);
	EXPECT_EQ(Cat({ NET_CREATE, I32(7), U8(0), U8(0), U32(21) }), WriteCreate(pPed));

	Strong<CServerVehicle> pVehicle = Strong<CServerVehicle>::Adopt(new CServerVehicle(pManager));
	pVehicle->StoreModelIndex(90);
	pVehicle->SetEngine(true);
	for (size_t i = 0; i < 4; i++)
		pVehicle->SetColour(i, (uint8)(10 + i));
	pVehicle->SetDoorsLocked(258);
	EXPECT_EQ(Cat({ NET_CREATE, I32(90), U8(0), U8(0), U32(4), U8(2), U8(10), U8(11), U8(12), U8(13) }), WriteCreate(pVehicle));
	pVehicle->SetStrongGrip(true);
	pVehicle->SetRGBColoursFlag(true);
	for (size_t i = 0; i < 4; i++)
		pVehicle->SetRGBColour(i, 0xFF000001u + (uint32)i);
	EXPECT_EQ(Cat({ NET_CREATE, I32(90), U8(0), U8(0), U32(7), U8(2), U32(0xFF000001), U32(0xFF000002), U32(0xFF000003),
		U32(0xFF000004) }), WriteCreate(pVehicle));

	Strong<CServerTrain> pTrain = Strong<CServerTrain>::Adopt(new CServerTrain(pManager));
	pTrain->StoreModelIndex(124);
	pTrain->SetTrack(3);
	pTrain->SetTrainFlag(true);
	pTrain->SetTaillights(false);
	EXPECT_EQ(Cat({ NET_CREATE, I32(124), U8(0), U8(0), U32(0), U8(1), Repeat(0, 4), U8(1 | 4), U8(3) }), WriteCreate(pTrain));

	Strong<CServerBlip> pBlip = Strong<CServerBlip>::Adopt(new CServerBlip(pManager));
	pBlip->SetPosition(CVector3D(1.0f, 2.0f, 3.0f));
	pBlip->SetIcon(42);
	pBlip->SetSize(2);
	EXPECT_EQ(Cat({ NET_CREATE, Vec(1, 2, 3), U8(5), U8(2), U32(42) }), WriteCreate(pBlip));

	Strong<CServerMarker> pMarker = Strong<CServerMarker>::Adopt(new CServerMarker(pManager));
	pMarker->SetPosition(CVector3D(4.0f, 5.0f, 6.0f));
	pMarker->SetRadius(3.0f);
	EXPECT_EQ(Cat({ NET_CREATE, Vec(4, 5, 6), F32(3.0f) }), WriteCreate(pMarker));

	Strong<CServerPickup> pPickup = Strong<CServerPickup>::Adopt(new CServerPickup(pManager));
	pPickup->SetPosition(CVector3D(-1.0f, 0.0f, 1.0f));
	pPickup->SetModel(1240);
	pPickup->SetPickupType(0x103);
	pPickup->SetPickupValue(0xAABBCCDD);
	EXPECT_EQ(Cat({ NET_CREATE, Vec(-1, 0, 1), I32(1240), U8(3), U32(0xAABBCCDD) }), WriteCreate(pPickup));
}

// A create body read by an element (elements announced by a client) and
// written back is the same body; a body cut anywhere applies nothing of the
// element's own fields.
TEST(ElementBodies, CreateBodiesReadBackAndShortOnes)
{
	CElementWorld world;
	CGTAServerManager* pManager = &world.m_Manager;
	struct tCase
	{
		const char* szName;
		std::function<CNetObject*()> fnMake;
		tBytes body;
	};
	const tCase cases[] = {
		{ "ped", [&] { return new CServerPed(pManager); }, Cat({ NET_CREATE, I32(7), U8(1), U8(3), U32(21) }) },
		{ "vehicle", [&] { return new CServerVehicle(pManager); },
			Cat({ NET_CREATE, I32(90), U8(2), U8(1), U32(5), U8(4), U8(1), U8(2), U8(3), U8(4) }) },
		{ "vehicle rgb", [&] { return new CServerVehicle(pManager); },
			Cat({ NET_CREATE, I32(90), U8(0), U8(0), U32(2), U8(1), U32(1), U32(2), U32(3), U32(4) }) },
		{ "train", [&] { return new CServerTrain(pManager); },
			Cat({ NET_CREATE, I32(124), U8(0), U8(0), U32(0), U8(1), Repeat(0, 4), U8(0xF), U8(9) }) },
		{ "blip", [&] { return new CServerBlip(pManager); }, Cat({ NET_CREATE, Vec(1, 2, 3), U8(6), U8(1), U32(9) }) },
		{ "marker", [&] { return new CServerMarker(pManager); }, Cat({ NET_CREATE, Vec(1, 2, 3), F32(2.0f) }) },
		{ "pickup", [&] { return new CServerPickup(pManager); }, Cat({ NET_CREATE, Vec(1, 2, 3), I32(5), U8(9), U32(77) }) },
	};
	for (const tCase& c : cases)
	{
		SCOPED_TRACE(c.szName);
		Strong<CNetObject> pElement = Strong<CNetObject>::Adopt(c.fnMake());
		size_t read = 0;
		EXPECT_TRUE(ReadBody(pElement, c.body, false, &read));
		EXPECT_EQ(c.body.size(), read);
		EXPECT_EQ(c.body, WriteCreate(pElement));

		Strong<CNetObject> pFresh = Strong<CNetObject>::Adopt(c.fnMake());
		const tBytes before = WriteCreate(pFresh);
		for (size_t length = 0; length < c.body.size(); length++)
		{
			EXPECT_FALSE(ReadBody(pFresh, tBytes(c.body.begin(), c.body.begin() + (long)length), false)) << length;
			EXPECT_EQ(before, WriteCreate(pFresh)) << length;
		}
	}
}

// ---- Sync bodies

TEST(ElementBodies, FreshSyncBodies)
{
	CElementWorld world;
	CGTAServerManager* pManager = &world.m_Manager;
	const tBytes identity = Matrix(CMatrix4x4());
	const tBytes zero3 = Vec(0, 0, 0);

	Strong<CServerBuilding> pBuilding = Strong<CServerBuilding>::Adopt(new CServerBuilding(pManager));
	EXPECT_EQ(identity, WriteSync(pBuilding));
	Strong<CServerObject> pObject = Strong<CServerObject>::Adopt(new CServerObject(pManager));
	EXPECT_EQ(Cat({ identity, zero3, zero3 }), WriteSync(pObject));

	// Vehicle: flags word, health, three values, byte, word, damage kind 0, extra flags 0.
	Strong<CServerVehicle> pVehicle = Strong<CServerVehicle>::Adopt(new CServerVehicle(pManager));
	EXPECT_EQ(Cat({ identity, zero3, zero3, U32(0), F32(1000.0f), Repeat(0, 12), U8(0), U32(0), U8(0), U8(0) }), WriteSync(pVehicle));

	// Ped: no matrix; no blob present.
	Strong<CServerPed> pPed = Strong<CServerPed>::Adopt(new CServerPed(pManager));
	const tBytes pedHead = Cat({ I32(-1), zero3, zero3, zero3, F32(0), F32(0), F32(100.0f), U8(0), I32(-1), U8(0), U16(0) });
	EXPECT_EQ(Cat({ pedHead, U16(0), U16(0), U8(0), F32(0), U8(0), U8(0) }), WriteSync(pPed));

	// Player: the ped body and the relayed block at its creation values.
	Strong<CServerPlayer> pPlayer = Strong<CServerPlayer>::Adopt(new CServerPlayer(pManager));
	EXPECT_EQ(Cat({ pedHead, U16(0), U16(0), U8(0), F32(0), U8(0), U8(0), U16(0), Repeat(0, 48), U32(0), U8(1), U16(4) }),
		WriteSync(pPlayer));

	// A train on its track: the flags byte, track position and speed (nine bytes).
	Strong<CServerTrain> pTrain = Strong<CServerTrain>::Adopt(new CServerTrain(pManager));
	pTrain->SetTrackPosition(0.5f);
	pTrain->SetSpeed(-2.0f);
	EXPECT_EQ(Cat({ U8(0xC), F32(0.5f), F32(-2.0f) }), WriteSync(pTrain));
	// Derailed: the flags byte and the physical body, nothing of the vehicle.
	pTrain->SetDerailed(true);
	EXPECT_EQ(Cat({ U8(0xE), identity, zero3, zero3 }), WriteSync(pTrain));

	Strong<CServerBlip> pBlip = Strong<CServerBlip>::Adopt(new CServerBlip(pManager));
	pBlip->SetPosition(CVector3D(1, 2, 3));
	EXPECT_EQ(Vec(1, 2, 3), WriteSync(pBlip));
}

// Sync bodies read and written back unchanged: every relayed value is kept
// bit for bit, for GTA IV and for the other games.
TEST(ElementBodies, SyncBodiesRoundTrip)
{
	for (uint32 uiGame : { (uint32)GAME_ID_GTA_III, (uint32)GAME_ID_GTA_IV })
	{
		const bool bIV = uiGame == GAME_ID_GTA_IV;
		SCOPED_TRACE(uiGame);
		CGameServer server(uiGame);
		CElementWorld world(&server.m_Server);
		CGTAServerManager* pManager = &world.m_Manager;

		tPedBody ped;
		const tBytes physical = PhysicalBody(CVector3D(100.0f, -200.0f, 15.0f));
		struct tCase
		{
			const char* szName;
			std::function<CNetObject*()> fnMake;
			tBytes body;
		};
		const tCase cases[] = {
			{ "building", [&] { return new CServerBuilding(pManager); }, tBytes(physical.begin(), physical.begin() + 64) },
			{ "object", [&] { return new CServerObject(pManager); }, physical },
			{ "vehicle full damage", [&] { return new CServerVehicle(pManager); }, Cat({ physical, VehicleTail(bIV, FullDamage(), true) }) },
			{ "vehicle wheels", [&] { return new CServerVehicle(pManager); }, Cat({ physical, VehicleTail(bIV, U8(0x26), false) }) },
			{ "vehicle kind 3", [&] { return new CServerVehicle(pManager); }, Cat({ physical, VehicleTail(bIV, U8(3), false) }) },
			{ "train on track", [&] { return new CServerTrain(pManager); }, Cat({ U8(0xC), F32(77.0f), F32(3.5f) }) },
			{ "train derailed", [&] { return new CServerTrain(pManager); }, Cat({ U8(0xE), physical }) },
			{ "ped", [&] { return new CServerPed(pManager); }, ped.Build(bIV) },
			{ "player", [&] { return new CServerPlayer(pManager); }, bIV ? ped.Build(true) : Cat({ ped.Build(false), PlayerBlock() }) },
			{ "blip", [&] { return new CServerBlip(pManager); }, Vec(-5.0f, 6.0f, 99999.0f) },
		};
		for (const tCase& c : cases)
		{
			SCOPED_TRACE(c.szName);
			Strong<CNetObject> pElement = Strong<CNetObject>::Adopt(c.fnMake());
			size_t read = 0;
			EXPECT_TRUE(ReadBody(pElement, c.body, true, &read));
			EXPECT_EQ(c.body.size(), read);
			EXPECT_EQ(c.body, WriteSync(pElement));
		}
	}
}

TEST(ElementBodies, SyncFieldsAreApplied)
{
	CElementWorld world;
	Strong<CServerPed> pPed = Strong<CServerPed>::Adopt(new CServerPed(&world.m_Manager));
	tPedBody body;
	ASSERT_TRUE(ReadBody(pPed, body.Build(false), true));
	CVector3D vec;
	pPed->GetPosition(vec);
	EXPECT_EQ(body.vecPosition, vec);
	// The matrix is the position turned by the rotation, not by the heading.
	EXPECT_NEAR(body.fRotation, pPed->CServerEntity::GetHeading(), 1e-6f);
	EXPECT_EQ(1.0f, pPed->GetMatrix().m[15]);
	EXPECT_EQ(body.fHeading, pPed->GetHeading());
	EXPECT_EQ(body.fHealth, pPed->GetHealth());
	EXPECT_EQ(body.fArmour, pPed->GetArmour());
	EXPECT_EQ(VEHICLE_ENTERING_STATE_INSIDE, pPed->GetVehicleEnteringState());
	EXPECT_EQ(body.usWeapon, pPed->GetWeapon());
	EXPECT_EQ(body.usAmmunition, pPed->GetAmmunition());
	EXPECT_EQ(body.usClip, pPed->GetClipAmmunition());
	EXPECT_EQ(body.ucWeaponState, pPed->GetWeaponState());
	ASSERT_EQ(body.blob.size(), pPed->GetBlobLength());
	EXPECT_EQ(0, memcmp(body.blob.data(), pPed->GetBlob(), body.blob.size()));

	// Damage kinds: kind 2 changes the first two wheels only; kinds 0 and 3 nothing.
	Strong<CServerVehicle> pVehicle = Strong<CServerVehicle>::Adopt(new CServerVehicle(&world.m_Manager));
	const tBytes physical = PhysicalBody(CVector3D(1, 2, 3));
	ASSERT_TRUE(ReadBody(pVehicle, Cat({ physical, VehicleTail(false, FullDamage(), true) }), true));
	EXPECT_EQ(1, pVehicle->GetDamageKind());
	EXPECT_EQ(3, pVehicle->GetDoorState(2));
	EXPECT_EQ(0, pVehicle->GetLightState(1));
	EXPECT_EQ(1, pVehicle->GetLightState(3));
	EXPECT_EQ(1, pVehicle->GetPanelState(6));
	EXPECT_EQ(3, pVehicle->GetWheelState(2));
	EXPECT_EQ(640.0f, pVehicle->GetHealth());
	EXPECT_TRUE(pVehicle->GetSyncFlag());
	EXPECT_EQ(12.5f, pVehicle->GetExtraValue(0));
	ASSERT_TRUE(ReadBody(pVehicle, Cat({ physical, VehicleTail(false, U8(2 | (0 << 2) | (1 << 4)), false) }), true));
	EXPECT_EQ(2, pVehicle->GetDamageKind());
	EXPECT_EQ(0, pVehicle->GetWheelState(0));
	EXPECT_EQ(1, pVehicle->GetWheelState(1));
	EXPECT_EQ(3, pVehicle->GetWheelState(2));
	EXPECT_EQ(3, pVehicle->GetDoorState(2));
	// Extra values not carried keep theirs.
	EXPECT_EQ(12.5f, pVehicle->GetExtraValue(0));
	ASSERT_TRUE(ReadBody(pVehicle, Cat({ physical, VehicleTail(false, U8(0), false) }), true));
	EXPECT_EQ(0, pVehicle->GetDamageKind());
	EXPECT_EQ(1, pVehicle->GetWheelState(1));

	// A train on its track takes the derailed bit only; the flags it does not own stay.
	Strong<CServerTrain> pTrain = Strong<CServerTrain>::Adopt(new CServerTrain(&world.m_Manager));
	ASSERT_TRUE(ReadBody(pTrain, Cat({ U8(0x1), F32(5.0f), F32(6.0f) }), true));
	EXPECT_FALSE(pTrain->GetTrainFlag());
	EXPECT_TRUE(pTrain->GetHeadlights());
	EXPECT_EQ(5.0f, pTrain->GetTrackPosition());
	EXPECT_EQ(6.0f, pTrain->GetSpeed());
	ASSERT_TRUE(ReadBody(pTrain, Cat({ U8(0x2), physical }), true));
	EXPECT_TRUE(pTrain->IsDerailed());
	pTrain->GetPosition(vec);
	EXPECT_EQ(CVector3D(1, 2, 3), vec);
}

// A damage block of kind 2 with wheel states 1 and 2 is the single byte 0x26.
TEST(ElementBodies, DamageBlocks)
{
	CElementWorld world;
	Strong<CServerVehicle> pVehicle = Strong<CServerVehicle>::Adopt(new CServerVehicle(&world.m_Manager));
	const size_t damage = PHYSICAL_SIZE + 4 + 4 + 12 + 1 + 4;
	pVehicle->SetDamageKind(2);
	pVehicle->SetWheelState(0, 1);
	pVehicle->SetWheelState(1, 2);
	pVehicle->SetWheelState(2, 3);
	tBytes body = WriteSync(pVehicle);
	ASSERT_EQ(damage + 2, body.size());
	EXPECT_EQ(0x26, body[damage]);

	pVehicle->SetDamageKind(1);
	pVehicle->SetDoorState(5, 3);
	pVehicle->SetLightState(3, 1);
	pVehicle->SetPanelState(6, 2);
	body = WriteSync(pVehicle);
	ASSERT_EQ(damage + 6, body.size());
	EXPECT_EQ(Cat({ U32(1 | (3u << 12) | (1u << 17) | (2u << 30)), U8(1 | (2 << 2) | (3 << 4)) }),
		tBytes(body.begin() + (long)damage, body.begin() + (long)damage + 5));

	pVehicle->SetDamageKind(3);
	body = WriteSync(pVehicle);
	ASSERT_EQ(damage + 2, body.size());
	EXPECT_EQ(3, body[damage]);
}

// GTA IV ped sync ends after the weapon with the extended block; its
// vehicle sync ends after the three values; its player sync has no block.
TEST(ElementBodies, GTAIVBodies)
{
	CGameServer server(GAME_ID_GTA_IV);
	CElementWorld world(&server.m_Server);
	Strong<CServerPed> pPed = Strong<CServerPed>::Adopt(new CServerPed(&world.m_Manager));
	tBytes body = WriteSync(pPed);
	ASSERT_EQ(62u, body.size());
	EXPECT_EQ(U16(0), tBytes(body.begin() + 60, body.end()));
	Strong<CServerPlayer> pPlayer = Strong<CServerPlayer>::Adopt(new CServerPlayer(&world.m_Manager));
	EXPECT_EQ(body, WriteSync(pPlayer));
	Strong<CServerVehicle> pVehicle = Strong<CServerVehicle>::Adopt(new CServerVehicle(&world.m_Manager));
	EXPECT_EQ((size_t)PHYSICAL_SIZE + 20, WriteSync(pVehicle).size());
}

// Lengths 1 to 1024 bring bytes; any other brings none and is written back as no block.
TEST(ElementSync, BlockLengths)
{
	for (bool bIV : { false, true })
	{
		SCOPED_TRACE(bIV);
		CGameServer server(bIV ? GAME_ID_GTA_IV : GAME_ID_GTA_VC);
		CElementWorld world(&server.m_Server);
		Strong<CServerPed> pPed = Strong<CServerPed>::Adopt(new CServerPed(&world.m_Manager));
		tPedBody ped;
		auto blockLength = [&] { return bIV ? pPed->GetExtendedSyncLength() : pPed->GetBlobLength(); };
		auto block = [&] { return bIV ? pPed->GetExtendedSync() : pPed->GetBlob(); };

		for (size_t length : { (size_t)1, (size_t)1024 })
		{
			ped.extended = ped.blob = Repeat(0x5A, length);
			tBytes body = ped.Build(bIV);
			size_t read = 0;
			ASSERT_TRUE(ReadBody(pPed, body, true, &read));
			EXPECT_EQ(body.size(), read);
			ASSERT_EQ(length, blockLength());
			EXPECT_EQ(0x5A, block()[length - 1]);
			EXPECT_EQ(body, WriteSync(pPed));
		}

		// 1025: the length is read, nothing is copied, and the body goes out without a block.
		ped.extended = ped.blob = Repeat(0x77, 1025);
		tBytes body = ped.Build(bIV);
		size_t read = 0;
		ASSERT_TRUE(ReadBody(pPed, body, true, &read));
		EXPECT_EQ(body.size() - 1025, read);
		EXPECT_EQ(0u, blockLength());
		ped.extended.clear();
		ped.blob.clear();
		EXPECT_EQ(ped.Build(bIV), WriteSync(pPed));

		// 0xFFFF likewise.
		body = ped.Build(bIV);
		if (bIV)
		{
			body[60] = body[61] = 0xFF;
		}
		else
		{
			body = Cat({ body, U16(0xFFFF) });
			body[70] = 1;
		}
		ASSERT_TRUE(ReadBody(pPed, body, true));
		EXPECT_EQ(0u, blockLength());
	}

	// Other games: a present byte without bit 0 carries no length; length 0 no bytes.
	CElementWorld world;
	Strong<CServerPed> pPed = Strong<CServerPed>::Adopt(new CServerPed(&world.m_Manager));
	tPedBody ped;
	ped.blob.clear();
	tBytes body = ped.Build(false);
	body[70] = 2;
	size_t read = 0;
	ASSERT_TRUE(ReadBody(pPed, body, true, &read));
	EXPECT_EQ(body.size(), read);
	body[70] = 1;
	body = Cat({ body, U16(0) });
	ASSERT_TRUE(ReadBody(pPed, body, true, &read));
	EXPECT_EQ(body.size(), read);
	EXPECT_EQ(0u, pPed->GetBlobLength());
}

// A sync body that ends early, or carries a position, velocity, rotation,
// heading or health that is not a sane number, changes nothing at all.
TEST(ElementSync, ShortOrInsaneBodiesChangeNothing)
{
	for (uint32 uiGame : { (uint32)GAME_ID_GTA_SA, (uint32)GAME_ID_GTA_IV })
	{
		const bool bIV = uiGame == GAME_ID_GTA_IV;
		SCOPED_TRACE(uiGame);
		CGameServer server(uiGame);
		CElementWorld world(&server.m_Server);
		CGTAServerManager* pManager = &world.m_Manager;
		CNetMachine* pClient = world.AddClient(0);

		// A vehicle the bodies name: a whole body would seat the ped in it and,
		// for a player, hand the vehicle to the player's client.
		CServerVehicle* pVehicle = world.Add(new CServerVehicle(pManager));
		tPedBody ped;
		ped.iVehicle = pVehicle->GetId();
		ped.ucSeat = 0;
		tPedBody first;
		first.vecPosition = CVector3D(-1.0f, -2.0f, -3.0f);
		first.blob = first.extended = { 0x33 };

		const tBytes physical = PhysicalBody(CVector3D(50.0f, 60.0f, 70.0f), 1.0f);
		const tBytes otherPhysical = PhysicalBody(CVector3D(-5.0f, 0.0f, 5.0f), -1.0f);
		struct tCase
		{
			const char* szName;
			std::function<CNetObject*()> fnMake;
			tBytes first;                       // a whole body read beforehand
			tBytes body;                        // the body cut or spoilt
			std::vector<std::pair<size_t, float>> insane;
		};
		const std::vector<std::pair<size_t, float>> matrixInsane = { { MATRIX_POSITION, NaN }, { MATRIX_POSITION + 4, Inf },
			{ MATRIX_POSITION + 8, 100000.5f }, { MATRIX_POSITION, -1e9f }, { 0, NaN }, { 36, -Inf } };
		std::vector<std::pair<size_t, float>> physicalInsane = matrixInsane;
		physicalInsane.push_back({ PHYSICAL_VELOCITY, NaN });
		physicalInsane.push_back({ PHYSICAL_TURN + 8, Inf });
		std::vector<std::pair<size_t, float>> vehicleInsane = physicalInsane;
		vehicleInsane.push_back({ PHYSICAL_SIZE + 4, NaN });
		std::vector<std::pair<size_t, float>> pedInsane = { { PED_POSITION, NaN }, { PED_POSITION + 4, 100001.0f },
			{ PED_POSITION + 8, -Inf }, { PED_VELOCITY + 4, NaN }, { PED_ROTATION, Inf }, { PED_HEADING, NaN },
			{ PED_HEALTH, NaN } };
		if (!bIV)
			pedInsane.push_back({ PED_ARMOUR, Inf });
		std::vector<std::pair<size_t, float>> trainDerailedInsane;
		for (const auto& entry : physicalInsane)
			trainDerailedInsane.push_back({ entry.first + 1, entry.second });

		const tCase cases[] = {
			{ "building", [&] { return new CServerBuilding(pManager); }, tBytes(otherPhysical.begin(), otherPhysical.begin() + 64),
				tBytes(physical.begin(), physical.begin() + 64), matrixInsane },
			{ "object", [&] { return new CServerObject(pManager); }, otherPhysical, physical, physicalInsane },
			{ "vehicle", [&] { return new CServerVehicle(pManager); }, Cat({ otherPhysical, VehicleTail(bIV, U8(0), false) }),
				Cat({ physical, VehicleTail(bIV, FullDamage(), true) }), vehicleInsane },
			{ "train on track", [&] { return new CServerTrain(pManager); }, Cat({ U8(0), F32(1.0f), F32(2.0f) }),
				Cat({ U8(0), F32(3.0f), F32(4.0f) }), { { 1, NaN }, { 5, Inf } } },
			{ "train derailed", [&] { return new CServerTrain(pManager); }, Cat({ U8(0), F32(1.0f), F32(2.0f) }),
				Cat({ U8(2), physical }), trainDerailedInsane },
			{ "ped", [&] { return new CServerPed(pManager); }, first.Build(bIV), ped.Build(bIV), pedInsane },
			{ "player", [&] { return new CServerPlayer(pManager); }, bIV ? first.Build(true) : Cat({ first.Build(false), PlayerBlock() }),
				bIV ? ped.Build(true) : Cat({ ped.Build(false), PlayerBlock() }), pedInsane },
			{ "blip", [&] { return new CServerBlip(pManager); }, Vec(1, 1, 1), Vec(2, 2, 2),
				{ { 0, NaN }, { 4, Inf }, { 8, -100000.5f } } },
		};
		for (const tCase& c : cases)
		{
			SCOPED_TRACE(c.szName);
			CNetObject* pElement = world.Add(c.fnMake());
			pElement->SetSyncer(pClient, false);
			ASSERT_TRUE(ReadBody(pElement, c.first, true));
			const tBytes before = WriteSync(pElement);

			for (size_t length = 0; length < c.body.size(); length++)
			{
				EXPECT_FALSE(ReadBody(pElement, tBytes(c.body.begin(), c.body.begin() + (long)length), true)) << length;
				EXPECT_EQ(before, WriteSync(pElement)) << length;
			}
			for (const auto& insane : c.insane)
			{
				tBytes body = c.body;
				PutF32(body, insane.first, insane.second);
				EXPECT_FALSE(ReadBody(pElement, body, true)) << insane.first << " " << insane.second;
				EXPECT_EQ(before, WriteSync(pElement)) << insane.first;
			}
			// Nothing of the above seated anyone or moved the vehicle's syncer.
			EXPECT_EQ(nullptr, pVehicle->GetOccupant(0));
			EXPECT_EQ(nullptr, pVehicle->GetSyncer());

			// The whole body is taken.
			EXPECT_TRUE(ReadBody(pElement, c.body, true));
			EXPECT_NE(before, WriteSync(pElement));
			world.m_Manager.DestroyObject(pElement, true, true);
			pVehicle->SetSyncer(nullptr, false);
		}
	}
}

// Through packet 4: only the syncer's whole, sane entries are applied (and
// make the element dirty for everyone); the rest of the packet still counts.
TEST(ElementSync, ClientSyncPackets)
{
	CElementWorld world;
	CNetMachine* pSyncer = world.AddClient(0);
	CNetMachine* pOther = world.AddClient(1);
	CServerObject* pObject = world.Add(new CServerObject(&world.m_Manager));
	CServerObject* pSecond = world.Add(new CServerObject(&world.m_Manager));
	pObject->SetSyncer(pSyncer, false);
	pSecond->SetSyncer(pSyncer, false);
	const tBytes before = WriteSync(pObject);

	auto entry = [](CNetObject* pElement, const tBytes& body) {
		return Cat({ U16((uint32)body.size() + 8), U32(pElement->GetTypeMask()), I32(pElement->GetId()), body });
	};
	auto read = [&](CNetMachine* pSender, const tBytes& packet) {
		tBytes copy = packet;
		Strong<CMemoryStream> pStream = Strong<CMemoryStream>::Adopt(new CMemoryStream(copy.data(), copy.size(), STREAM_ACCESS_READ));
		return world.m_Manager.ReadSync(pSender, pStream);
	};

	tBytes good = PhysicalBody(CVector3D(1, 2, 3));
	tBytes nan = good;
	PutF32(nan, MATRIX_POSITION, NaN);
	tBytes shortBody(good.begin(), good.end() - 4);
	tBytes second = PhysicalBody(CVector3D(4, 5, 6));
	EXPECT_EQ(1u, read(pSyncer, Cat({ U16(3), entry(pObject, nan), entry(pObject, shortBody), entry(pSecond, second) })));
	EXPECT_EQ(before, WriteSync(pObject));
	EXPECT_FALSE(pObject->HasMachineState(1, CNetObject::MACHINE_DIRTY));
	EXPECT_EQ(second, WriteSync(pSecond));

	EXPECT_EQ(0u, read(pOther, Cat({ U16(1), entry(pObject, good) })));
	EXPECT_EQ(before, WriteSync(pObject));
	EXPECT_EQ(1u, read(pSyncer, Cat({ U16(1), entry(pObject, good) })));
	EXPECT_EQ(good, WriteSync(pObject));
	EXPECT_TRUE(pObject->HasMachineState(1, CNetObject::MACHINE_DIRTY));
}

// ---- Vehicles and their occupants

TEST(Vehicles, OccupantsFollowPedSync)
{
	CElementWorld world;
	CNetMachine* pClient = world.AddClient(0);
	CServerVehicle* pVehicle = world.Add(new CServerVehicle(&world.m_Manager));
	CServerPed* pPed = world.Add(new CServerPed(&world.m_Manager));
	CServerBuilding* pBuilding = world.Add(new CServerBuilding(&world.m_Manager));
	pVehicle->SetSyncer(pClient, false);
	// The ped's client, which has the vehicle.
	pPed->SetSyncer(pClient, false);
	pVehicle->SetCreatedFor(0, true);

	EXPECT_FALSE(pVehicle->CanSendSync());
	EXPECT_FALSE(pVehicle->CanSendSync(world.AddClient(1)));

	tPedBody ped;
	ped.iVehicle = pVehicle->GetId();
	ped.ucSeat = 4;
	ped.ucState = 1;
	ASSERT_TRUE(ReadBody(pPed, ped.Build(false), true));
	EXPECT_EQ(pPed, pVehicle->GetOccupant(4));
	EXPECT_EQ(nullptr, pVehicle->GetOccupant(0));
	EXPECT_EQ(nullptr, pVehicle->GetOccupant(9));
	EXPECT_EQ(nullptr, pVehicle->GetOccupant(1000));
	EXPECT_TRUE(pVehicle->CanSendSync());
	EXPECT_TRUE(pVehicle->CanSendSync(world.m_Manager.GetNetMachines()->GetMachine(1)));
	EXPECT_EQ(pVehicle, pPed->GetVehicle());

	// The ped moves to another seat: the old slot no longer counts.
	ped.ucSeat = 5;
	ASSERT_TRUE(ReadBody(pPed, ped.Build(false), true));
	EXPECT_EQ(nullptr, pVehicle->GetOccupant(4));
	EXPECT_EQ(pPed, pVehicle->GetOccupant(5));

	// A seat past the last is refused with the whole body; an element that is
	// no vehicle, or nothing, leaves the ped where it is; -1 takes it out.
	ped.ucSeat = 9;
	EXPECT_FALSE(ReadBody(pPed, ped.Build(false), true));
	EXPECT_EQ(pPed, pVehicle->GetOccupant(5));
	ped.ucSeat = 0;
	ped.iVehicle = pBuilding->GetId();
	ASSERT_TRUE(ReadBody(pPed, ped.Build(false), true));
	EXPECT_EQ(pVehicle, pPed->GetVehicle());
	ped.iVehicle = 31000;
	ASSERT_TRUE(ReadBody(pPed, ped.Build(false), true));
	EXPECT_EQ(pVehicle, pPed->GetVehicle());
	EXPECT_EQ(pPed, pVehicle->GetOccupant(5));
	ped.iVehicle = -1;
	ASSERT_TRUE(ReadBody(pPed, ped.Build(false), true));
	EXPECT_EQ(nullptr, pPed->GetVehicle());
	EXPECT_FALSE(pVehicle->HasOccupants());
	EXPECT_FALSE(pVehicle->CanSendSync());

	// A ped that dies leaves its slot empty.
	ped.iVehicle = pVehicle->GetId();
	ASSERT_TRUE(ReadBody(pPed, ped.Build(false), true));
	EXPECT_TRUE(pVehicle->HasOccupants());
	world.m_Manager.DestroyObject(pPed, true, true);
	EXPECT_FALSE(pVehicle->HasOccupants());
}

// The driver's client becomes the syncer of the vehicle it drives, unless the
// vehicle's syncer is forced.
TEST(Vehicles, DriverBecomesVehicleSyncer)
{
	CElementWorld world;
	CNetMachine* pDriver = world.AddClient(0);
	CNetMachine* pOther = world.AddClient(1);
	CServerVehicle* pVehicle = world.Add(new CServerVehicle(&world.m_Manager));
	CServerPlayer* pPlayer = world.Add(new CServerPlayer(&world.m_Manager));
	pPlayer->SetSyncer(pDriver, true);
	pVehicle->SetSyncer(pOther, false);
	pVehicle->SetCreatedFor(0, true);

	struct tCase
	{
		uint8 ucSeat, ucState;
		bool bForced;
		CNetMachine* pExpected;
	};
	const tCase cases[] = {
		{ 1, 3, false, pOther },   // a passenger
		{ 0, 1, false, pOther },   // still entering
		{ 0, 3, true, pOther },    // forced syncer
		{ 0, 3, false, pDriver },
	};
	for (const tCase& c : cases)
	{
		SCOPED_TRACE(c.ucSeat * 10 + c.ucState);
		pVehicle->SetSyncer(pOther, c.bForced);
		tPedBody ped;
		ped.iVehicle = pVehicle->GetId();
		ped.ucSeat = c.ucSeat;
		ped.ucState = c.ucState;
		ASSERT_TRUE(ReadBody(pPlayer, Cat({ ped.Build(false), PlayerBlock() }), true));
		EXPECT_EQ(c.pExpected, pVehicle->GetSyncer());
	}
}

// A ped's sync seats it only in a vehicle its client has, and only in a seat
// no other ped holds; otherwise the vehicle part is ignored (the ped stays
// where it was) and the rest of the body is taken. A player that claims a
// driven car's driver's seat neither sits there nor becomes its syncer.
TEST(Vehicles, SyncSeatsOnlyInTheClientsVehiclesAndFreeSeats)
{
	CElementWorld world;
	CNetMachine* pDriversClient = world.AddClient(0);
	CNetMachine* pThiefsClient = world.AddClient(1);
	CServerVehicle* pCar = world.Add(new CServerVehicle(&world.m_Manager));
	CServerVehicle* pElsewhere = world.Add(new CServerVehicle(&world.m_Manager));
	CServerPlayer* pDriver = world.Add(new CServerPlayer(&world.m_Manager));
	CServerPlayer* pThief = world.Add(new CServerPlayer(&world.m_Manager));
	pDriver->SetSyncer(pDriversClient, false);
	pThief->SetSyncer(pThiefsClient, false);
	pCar->SetCreatedFor(0, true);
	pCar->SetCreatedFor(1, true);
	pElsewhere->SetCreatedFor(0, true);

	auto sync = [](CServerPlayer* pPlayer, int32 iVehicle, uint8 ucSeat, uint8 ucState, float x) {
		tPedBody ped;
		ped.iVehicle = iVehicle;
		ped.ucSeat = ucSeat;
		ped.ucState = ucState;
		ped.vecPosition.x = x;
		return ReadBody(pPlayer, Cat({ ped.Build(false), PlayerBlock() }), true);
	};
	ASSERT_TRUE(sync(pDriver, pCar->GetId(), 0, 3, 1.0f));
	ASSERT_EQ(pDriver, pCar->GetOccupant(0));
	ASSERT_EQ(pDriversClient, pCar->GetSyncer());

	struct tCase
	{
		const char* m_szName;
		CServerVehicle* m_pVehicle;
		uint8 m_ucSeat, m_ucState;
		bool m_bTaken;
	};
	const tCase cases[] = {
		{ "the driver's seat of a driven car", pCar, 0, 3, false },
		{ "entering that seat", pCar, 0, 1, false },
		{ "a seat in a car the client does not have", pElsewhere, 1, 3, false },
		{ "a free seat", pCar, 1, 3, true },
		{ "the same seat again", pCar, 1, 3, true },
		{ "no vehicle", nullptr, 0, 0, true },
	};
	float x = 10.0f;
	for (const tCase& c : cases)
	{
		SCOPED_TRACE(c.m_szName);
		const int32 iVehicleBefore = pThief->GetVehicleId();
		const uint8 ucSeatBefore = pThief->GetSeat();
		const eVehicleEnteringState stateBefore = pThief->GetVehicleEnteringState();
		int32 iVehicle = c.m_pVehicle ? c.m_pVehicle->GetId() : -1;
		x += 1.0f;
		ASSERT_TRUE(sync(pThief, iVehicle, c.m_ucSeat, c.m_ucState, x));
		CVector3D vecPosition;
		ASSERT_TRUE(pThief->GetPosition(vecPosition));
		EXPECT_EQ(x, vecPosition.x);
		EXPECT_EQ(c.m_bTaken ? iVehicle : iVehicleBefore, pThief->GetVehicleId());
		EXPECT_EQ(c.m_bTaken ? c.m_ucSeat : ucSeatBefore, pThief->GetSeat());
		EXPECT_EQ(c.m_bTaken ? (eVehicleEnteringState)c.m_ucState : stateBefore, pThief->GetVehicleEnteringState());
		// The driver keeps the car and its sync throughout.
		EXPECT_EQ(pDriver, pCar->GetOccupant(0));
		EXPECT_EQ(pDriversClient, pCar->GetSyncer());
		EXPECT_EQ(nullptr, pElsewhere->GetOccupant(1));
	}

	// A seat past the last, or an entering state past exiting, is no sync at all.
	EXPECT_FALSE(sync(pThief, pCar->GetId(), 9, 3, 99.0f));
	EXPECT_FALSE(sync(pThief, pCar->GetId(), 1, 5, 99.0f));
	CVector3D vecThief;
	ASSERT_TRUE(pThief->GetPosition(vecThief));
	EXPECT_EQ(x, vecThief.x);

	// Once the driver got out, the seat is the thief's, and so is the car's sync.
	ASSERT_TRUE(sync(pDriver, -1, 0, 0, 1.0f));
	ASSERT_TRUE(sync(pThief, pCar->GetId(), 0, 3, 2.0f));
	EXPECT_EQ(pThief, pCar->GetOccupant(0));
	EXPECT_EQ(pThiefsClient, pCar->GetSyncer());
}

TEST(Vehicles, PedInVehicleExistsWhereTheVehicleDoes)
{
	CElementWorld world;
	CNetMachine* pHas = world.AddClient(0);
	CNetMachine* pHasNot = world.AddClient(1);
	CServerVehicle* pVehicle = world.Add(new CServerVehicle(&world.m_Manager));
	CServerPed* pPed = world.Add(new CServerPed(&world.m_Manager));
	pVehicle->SetCreatedFor(0, true);
	pPed->SetSyncer(pHas, false);

	EXPECT_TRUE(pPed->CanExistForMachine(pHas));
	EXPECT_TRUE(pPed->CanExistForMachine(pHasNot));
	tPedBody ped;
	ped.iVehicle = pVehicle->GetId();
	ASSERT_TRUE(ReadBody(pPed, ped.Build(false), true));
	EXPECT_TRUE(pPed->CanExistForMachine(pHas));
	EXPECT_FALSE(pPed->CanExistForMachine(pHasNot));
	// A ped hidden from a client stays hidden in a vehicle the client has.
	pPed->SetExistsFor(0, false);
	EXPECT_FALSE(pPed->CanExistForMachine(pHas));
	pPed->SetExistsFor(0, true);
	// A vehicle id that names nothing is not taken; out of the vehicle the
	// usual rule holds.
	ped.iVehicle = 999;
	ASSERT_TRUE(ReadBody(pPed, ped.Build(false), true));
	EXPECT_FALSE(pPed->CanExistForMachine(pHasNot));
	ped.iVehicle = -1;
	ASSERT_TRUE(ReadBody(pPed, ped.Build(false), true));
	EXPECT_TRUE(pPed->CanExistForMachine(pHasNot));
}

// Removing a vehicle takes every ped out of it: a script's ped and a player
// stay in the world outside it (packet 101), a ped no script owns goes with
// the vehicle, and no ped is left naming the vehicle's id, which the next
// vehicle may take.
TEST(Vehicles, RemoveTakesOccupantsOut)
{
	CElementWorld world;
	CNetMachine* pClient = world.AddClient(0);
	Strong<CBaseObject> pResource = Strong<CBaseObject>::Adopt(new CBaseObject());
	CServerVehicle* pVehicle = world.Add(new CServerVehicle(&world.m_Manager));
	const int32 iVehicleId = pVehicle->GetId();
	CServerPed* pScriptPed = world.Add(new CServerPed(&world.m_Manager));
	pScriptPed->SetResource(pResource);
	Strong<CServerPed> pAmbient = world.Add(new CServerPed(&world.m_Manager));
	const int32 iAmbientId = pAmbient->GetId();
	CServerPlayer* pPlayer = world.Add(new CServerPlayer(&world.m_Manager));
	CServerPed* pEntering = world.Add(new CServerPed(&world.m_Manager));
	CServerPed* pElsewhere = world.Add(new CServerPed(&world.m_Manager));
	CServerVehicle* pOtherVehicle = world.Add(new CServerVehicle(&world.m_Manager));

	struct tSeat
	{
		CServerPed* pPed;
		CServerVehicle* pIn;
		uint8 ucSeat, ucState;
	};
	const tSeat seats[] = { { pScriptPed, pVehicle, 0, 3 }, { pAmbient, pVehicle, 1, 3 }, { pPlayer, pVehicle, 2, 3 },
		{ pEntering, pVehicle, 3, 1 }, { pElsewhere, pOtherVehicle, 0, 3 } };
	// Every ped is synced by the client, which has both vehicles.
	pVehicle->SetCreatedFor(0, true);
	pOtherVehicle->SetCreatedFor(0, true);
	for (const tSeat& seat : seats)
	{
		seat.pPed->SetSyncer(pClient, false);
		tPedBody ped;
		ped.iVehicle = seat.pIn->GetId();
		ped.ucSeat = seat.ucSeat;
		ped.ucState = seat.ucState;
		tBytes body = ped.Build(false);
		if (seat.pPed == pPlayer)
			body = Cat({ body, PlayerBlock() });
		ASSERT_TRUE(ReadBody(seat.pPed, body, true));
		seat.pPed->SetCreatedFor(0, true);
	}
	world.Sent().clear();

	ASSERT_TRUE(world.m_Manager.DestroyObject(pVehicle, true, false));

	EXPECT_TRUE(pScriptPed->IsRegistered());
	EXPECT_EQ(-1, pScriptPed->GetVehicleId());
	EXPECT_EQ(VEHICLE_ENTERING_STATE_NONE, pScriptPed->GetVehicleEnteringState());
	EXPECT_FALSE(pAmbient->IsRegistered());
	EXPECT_TRUE(pPlayer->IsRegistered());
	EXPECT_EQ(-1, pPlayer->GetVehicleId());
	EXPECT_EQ(-1, pEntering->GetVehicleId());
	EXPECT_EQ(pOtherVehicle->GetId(), pElsewhere->GetVehicleId());
	EXPECT_EQ(pElsewhere, pOtherVehicle->GetOccupant(0));

	// Packet 101 {ped, -1, seat 0, state 0} for each ped that left, to the client that has it.
	auto packets = world.SentOf(ELEMENT_PACKET_VEHICLE_ENTERING_STATE);
	ASSERT_EQ(3u, packets.size());
	EXPECT_EQ(Cat({ I32(pScriptPed->GetId()), I32(-1), U8(0), U8(0) }), packets[0].second);
	EXPECT_EQ(PeerOf(0), packets[0].first);
	// The ambient ped goes with the vehicle, for the client that had both.
	world.m_Manager.SendPendingDeletes(pClient);
	auto deletes = world.SentOf(ToClient::PACKET_DELETE);
	ASSERT_EQ(1u, deletes.size());
	EXPECT_EQ(Cat({ U16(2), I32(iVehicleId), I32(iAmbientId) }), deletes[0].second);

	// A new vehicle with the old id: no ped sits in it.
	world.m_Manager.SetNextId(iVehicleId);
	CServerVehicle* pNewVehicle = world.Add(new CServerVehicle(&world.m_Manager));
	ASSERT_EQ(iVehicleId, pNewVehicle->GetId());
	EXPECT_FALSE(pNewVehicle->HasOccupants());
	for (CServerPed* pPed : { (CServerPed*)pScriptPed, (CServerPed*)pPlayer, pEntering })
		EXPECT_EQ(nullptr, pPed->GetVehicle());
}

// Removing a vehicle finds every ped that names it, however the ped came to:
// entered by a script, told by its client's sync (also before the ped was
// registered, and naming an id before a vehicle took it). A ped that moved
// on, left or was destroyed first is no concern of the vehicle any more.
TEST(Vehicles, RemoveFindsPedsByEveryPathToTheirVehicle)
{
	CElementWorld world;
	CNetMachine* pClient = world.AddClient(0);
	Strong<CBaseObject> pResource = Strong<CBaseObject>::Adopt(new CBaseObject());
	CServerVehicle* pVehicle = world.Add(new CServerVehicle(&world.m_Manager));
	CServerVehicle* pOther = world.Add(new CServerVehicle(&world.m_Manager));
	pVehicle->SetCreatedFor(0, true);
	pOther->SetCreatedFor(0, true);
	// A script's ped is taken out of a removed vehicle; one no script owns goes with it.
	auto MakePed = [&](bool bScript) {
		CServerPed* pPed = world.Add(new CServerPed(&world.m_Manager));
		pPed->SetSyncer(pClient, false);
		pPed->SetCreatedFor(0, true);
		if (bScript)
			pPed->SetResource(pResource);
		return Strong<CServerPed>(pPed);
	};
	auto Sync = [](CServerPed* pPed, int32 iVehicle, uint8 ucSeat) {
		tPedBody body;
		body.iVehicle = iVehicle;
		body.ucSeat = ucSeat;
		body.ucState = VEHICLE_ENTERING_STATE_INSIDE;
		return ReadBody(pPed, body.Build(false), true);
	};
	const eVehicleEnteringState INSIDE = VEHICLE_ENTERING_STATE_INSIDE;

	Strong<CServerPed> pScriptEntered = MakePed(true);
	pScriptEntered->SetVehicleEnteringState(pVehicle, 0, INSIDE);
	Strong<CServerPed> pAmbientEntered = MakePed(false);
	pAmbientEntered->SetVehicleEnteringState(pVehicle, 1, INSIDE);
	Strong<CServerPed> pSynced = MakePed(true);
	ASSERT_TRUE(Sync(pSynced, pVehicle->GetId(), 2));
	Strong<CServerPed> pAmbientSynced = MakePed(false);
	ASSERT_TRUE(Sync(pAmbientSynced, pVehicle->GetId(), 3));
	// A client's ped is read before it is registered.
	Strong<CServerPed> pSyncedUnregistered = Strong<CServerPed>::Adopt(new CServerPed(&world.m_Manager));
	pSyncedUnregistered->SetSyncer(pClient, false);
	pSyncedUnregistered->SetResource(pResource);
	ASSERT_TRUE(Sync(pSyncedUnregistered, pVehicle->GetId(), 4));
	ASSERT_TRUE(world.m_Manager.RegisterNetObject(pSyncedUnregistered));
	pSyncedUnregistered->SetCreatedFor(0, true);
	// Peds that moved to the other vehicle, by script and by sync, and one that left.
	Strong<CServerPed> pMovedByScript = MakePed(true);
	pMovedByScript->SetVehicleEnteringState(pVehicle, 5, INSIDE);
	pMovedByScript->SetVehicleEnteringState(pOther, 0, INSIDE);
	Strong<CServerPed> pMovedBySync = MakePed(true);
	ASSERT_TRUE(Sync(pMovedBySync, pVehicle->GetId(), 6));
	ASSERT_TRUE(Sync(pMovedBySync, pOther->GetId(), 1));
	Strong<CServerPed> pLeft = MakePed(true);
	pLeft->SetVehicleEnteringState(pVehicle, 7, INSIDE);
	pLeft->SetVehicleEnteringState(nullptr, 0, VEHICLE_ENTERING_STATE_NONE);
	// Destroyed while naming the vehicle, or an id nothing else names (both
	// still held by a script).
	Strong<CServerPed> pGone = MakePed(true);
	ASSERT_TRUE(Sync(pGone, pVehicle->GetId(), 8));
	ASSERT_TRUE(world.m_Manager.DestroyObject(pGone, true, false));
	Strong<CServerPed> pGoneElsewhere = MakePed(true);
	ASSERT_TRUE(Sync(pGoneElsewhere, 30000, 0));
	ASSERT_TRUE(world.m_Manager.DestroyObject(pGoneElsewhere, true, false));
	world.Sent().clear();

	ASSERT_TRUE(world.m_Manager.DestroyObject(pVehicle, true, false));
	for (CServerPed* pPed : { pScriptEntered.Get(), pSynced.Get(), pSyncedUnregistered.Get() })
	{
		EXPECT_TRUE(pPed->IsRegistered());
		EXPECT_EQ(-1, pPed->GetVehicleId());
		EXPECT_EQ(VEHICLE_ENTERING_STATE_NONE, pPed->GetVehicleEnteringState());
	}
	EXPECT_FALSE(pAmbientEntered->IsRegistered());
	EXPECT_FALSE(pAmbientSynced->IsRegistered());
	EXPECT_EQ(pOther->GetId(), pMovedByScript->GetVehicleId());
	EXPECT_EQ(pOther->GetId(), pMovedBySync->GetVehicleId());
	EXPECT_EQ(pMovedBySync, pOther->GetOccupant(1));
	// One packet 101 for each ped taken out, in the order of their slots.
	auto packets = world.SentOf(ELEMENT_PACKET_VEHICLE_ENTERING_STATE);
	ASSERT_EQ(3u, packets.size());
	EXPECT_EQ(Cat({ I32(pScriptEntered->GetId()), I32(-1), U8(0), U8(0) }), packets[0].second);
	EXPECT_EQ(Cat({ I32(pSynced->GetId()), I32(-1), U8(0), U8(0) }), packets[1].second);
	EXPECT_EQ(Cat({ I32(pSyncedUnregistered->GetId()), I32(-1), U8(0), U8(0) }), packets[2].second);

	ASSERT_TRUE(world.m_Manager.DestroyObject(pOther, true, false));
	EXPECT_EQ(-1, pMovedByScript->GetVehicleId());
	EXPECT_EQ(-1, pMovedBySync->GetVehicleId());

	// A late sync names an id no vehicle has; the vehicle that takes it later
	// still takes the ped out when it goes.
	const int32 iFreeId = world.m_Manager.GetNextId() + 10;
	Strong<CServerPed> pEarly = MakePed(true);
	ASSERT_TRUE(Sync(pEarly, iFreeId, 0));
	world.m_Manager.SetNextId(iFreeId);
	CServerVehicle* pLate = world.Add(new CServerVehicle(&world.m_Manager));
	ASSERT_EQ(iFreeId, pLate->GetId());
	ASSERT_TRUE(world.m_Manager.DestroyObject(pLate, true, false));
	EXPECT_EQ(-1, pEarly->GetVehicleId());

	// Nothing is left linked: every ped let go of the ids it named.
	EXPECT_EQ(0u, world.m_Manager.GetPedVehicleLinks().GetLinkedIdCount());
}

// Entering a vehicle by the server: the ped's syncer is sent the vehicle
// before packet 101 tells about the ped in it.
TEST(Vehicles, EnteringStateSendsTheVehicleFirst)
{
	CElementWorld world;
	CNetMachine* pClient = world.AddClient(0);
	CServerPlayer* pPlayer = world.Add(new CServerPlayer(&world.m_Manager));
	pPlayer->SetFlag(tNetObjectFlags::DISTANCE_STREAMING, false);
	pClient->SetPlayer(pPlayer);
	world.m_Manager.CreateObjectsAsNeeded(pClient, 0);
	ASSERT_TRUE(pPlayer->IsCreatedFor((size_t)0));
	ASSERT_EQ(pClient, pPlayer->GetSyncer());
	CServerVehicle* pVehicle = world.Add(new CServerVehicle(&world.m_Manager));
	pVehicle->SetFlag(tNetObjectFlags::DISTANCE_STREAMING, false);
	world.Sent().clear();

	pPlayer->SetVehicleEnteringState(pVehicle, 1, VEHICLE_ENTERING_STATE_INSIDE);
	ASSERT_EQ(2u, world.Sent().size());
	EXPECT_EQ((uint32)ToClient::PACKET_CREATE, world.Sent()[0].GetId());
	EXPECT_EQ(PeerOf(0), world.Sent()[0].m_Peer);
	EXPECT_EQ(PacketBytes(ELEMENT_PACKET_VEHICLE_ENTERING_STATE, { I32(pPlayer->GetId()), I32(pVehicle->GetId()), U8(1), U8(3) }),
		world.Sent()[1].m_Bytes);
	EXPECT_EQ(pClient, pVehicle->GetSyncer());
	EXPECT_TRUE(pVehicle->IsCreatedFor((size_t)0));
	EXPECT_EQ(VEHICLE_ENTERING_STATE_INSIDE, pPlayer->GetVehicleEnteringState());
	EXPECT_EQ(1, pPlayer->GetSeat());
	EXPECT_EQ(pVehicle, pPlayer->GetVehicle());
}

TEST(Vehicles, RandomColours)
{
	CElementWorld world;
	tVehicleColour indexed;
	indexed.m_rguiColours[0] = 1, indexed.m_rguiColours[1] = 2, indexed.m_rguiColours[2] = 3, indexed.m_rguiColours[3] = 4;
	world.m_Manager.GetVehicleColours().FindDefinitions(90).push_back(indexed);
	tVehicleColour rgb;
	rgb.m_bRGB = 1;
	rgb.m_rguiColours[0] = 0xFF112233, rgb.m_rguiColours[3] = 0xFF445566;
	world.m_Manager.GetVehicleColours().FindDefinitions(91).push_back(rgb);
	world.m_Manager.GetVehicleColours().FindDefinitions(92);

	CServerVehicle* pVehicle = world.Add(new CServerVehicle(&world.m_Manager));
	world.AddClient(0);
	pVehicle->SetCreatedFor(0, true);
	pVehicle->SetModelIndex(91);
	EXPECT_TRUE(pVehicle->HasRGBColours());
	EXPECT_EQ(0xFF112233u, pVehicle->GetRGBColour(0));
	EXPECT_EQ(0xFF445566u, pVehicle->GetRGBColour(3));
	pVehicle->SetModelIndex(90);
	EXPECT_FALSE(pVehicle->HasRGBColours());
	EXPECT_EQ(1, pVehicle->GetColour(0));
	EXPECT_EQ(4, pVehicle->GetColour(3));
	// No list, or an empty one: the colours stay.
	pVehicle->SetModelIndex(92);
	pVehicle->SetModelIndex(93);
	EXPECT_EQ(93, pVehicle->GetModelIndex());
	EXPECT_EQ(1, pVehicle->GetColour(0));
	// Only the model packets went out: random colours are not sent by themselves.
	for (const tSent& sent : world.Sent())
		EXPECT_EQ((uint32)ELEMENT_PACKET_MODEL_INDEX, sent.GetId());
	EXPECT_EQ(4u, world.Sent().size());
}

// ---- Packets about single elements

// Each goes, reliable on channel 6, to exactly the clients that have the element.
TEST(ElementPackets, ReachTheClientsThatHaveTheElement)
{
	CElementWorld world;
	for (int slot : { 0, 1, 2 })
		world.AddClient(slot);
	CServerVehicle* pVehicle = world.Add(new CServerVehicle(&world.m_Manager));
	CServerPed* pPed = world.Add(new CServerPed(&world.m_Manager));
	CServerPlayer* pPlayer = world.Add(new CServerPlayer(&world.m_Manager));
	CServerObject* pObject = world.Add(new CServerObject(&world.m_Manager));
	for (CNetObject* pElement : { (CNetObject*)pVehicle, (CNetObject*)pPed, (CNetObject*)pPlayer, (CNetObject*)pObject })
	{
		pElement->SetCreatedFor(0, true);
		pElement->SetCreatedFor(2, true);
		pElement->SetCreatedFor(CNetMachine::CONSOLE_INDEX, true);
	}
	const int32 v = pVehicle->GetId(), p = pPed->GetId();

	struct tCase
	{
		const char* szName;
		std::function<void()> fnAct;
		uint32 uiId;
		tBytes body;   // empty: nothing is sent
	};
	const tCase cases[] = {
		{ "model", [&] { pObject->SetModelIndex(1337); }, 105, Cat({ I32(pObject->GetId()), I32(1337) }) },
		{ "interior", [&] { pObject->SetInterior(9); }, 150, Cat({ I32(pObject->GetId()), U8(9) }) },
		{ "player position", [&] { pPlayer->SetPosition(CVector3D(1, 2, 3)); }, 180, Cat({ I32(pPlayer->GetId()), Vec(1, 2, 3) }) },
		{ "colours", [&] { pVehicle->SetColour(2, 6); pVehicle->ApplyColourChanges(); }, 117, Cat({ I32(v), U8(0), U8(0), U8(0), U8(6), U8(0) }) },
		{ "rgb colours", [&] { pVehicle->SetRGBColoursFlag(true); pVehicle->SetRGBColour(1, 0xFF0000FF); pVehicle->ApplyColourChanges(); },
			117, Cat({ I32(v), U8(1), U32(0), U32(0xFF0000FF), U32(0), U32(0) }) },
		{ "fix", [&] { pVehicle->SetHealth(5.0f); pVehicle->Fix(); }, 118, I32(v) },
		{ "locked 258", [&] { pVehicle->SetDoorsLocked(258); }, 119, Cat({ I32(v), U8(2) }) },
		{ "locked again", [&] { pVehicle->SetDoorsLocked(258); }, 119, {} },
		{ "engine", [&] { pVehicle->SetEngine(true); }, 120, Cat({ I32(v), U8(1) }) },
		{ "engine again", [&] { pVehicle->SetEngine(true); }, 120, {} },
		{ "siren", [&] { pVehicle->SetSiren(true); }, 121, Cat({ I32(v), U8(1) }) },
		{ "siren again", [&] { pVehicle->SetSiren(true); }, 121, {} },
		{ "weapon", [&] { pPed->GiveWeapon(0x10020, 0x70001, false); }, 129, Cat({ I32(p), U32(0x10020), U32(0x70001), U8(0) }) },
		{ "entering", [&] { pPed->SetVehicleEnteringState(pVehicle, 2, VEHICLE_ENTERING_STATE_ENTERING); }, 101,
			Cat({ I32(p), I32(v), U8(2), U8(1) }) },
		{ "leaving", [&] { pPed->SetVehicleEnteringState(nullptr, 0, VEHICLE_ENTERING_STATE_NONE); }, 101, Cat({ I32(p), I32(-1), U8(0), U8(0) }) },
	};
	for (const tCase& c : cases)
	{
		SCOPED_TRACE(c.szName);
		world.Sent().clear();
		c.fnAct();
		if (c.body.empty())
		{
			EXPECT_TRUE(world.Sent().empty());
			continue;
		}
		const tBytes bytes = PacketBytes(c.uiId, { c.body });
		ExpectSent(world.Sent(), { { PeerOf(0), 6, bytes }, { PeerOf(2), 6, bytes } }, c.szName);
	}
	EXPECT_EQ(1000.0f, pVehicle->GetHealth());
	EXPECT_TRUE(pVehicle->IsLocked());
	EXPECT_EQ(0, pPed->GetWeapon());
	pPed->GiveWeapon(0x10020, 0x70001, true);
	EXPECT_EQ(0x20, pPed->GetWeapon());
	EXPECT_EQ(1, pPed->GetAmmunition());
}

// Model and interior changes of an element without a network id (-1, or -2)
// are stored and told to nobody.
TEST(ElementPackets, NothingBeforeTheElementHasAnId)
{
	CElementWorld world;
	world.AddClient(0);
	for (int32 iId : { -1, -2 })
	{
		Strong<CServerVehicle> pVehicle = Strong<CServerVehicle>::Adopt(new CServerVehicle(&world.m_Manager));
		pVehicle->SetId(iId);
		pVehicle->SetCreatedForAll(true);
		pVehicle->SetModelIndex(400);
		pVehicle->SetInterior(3);
		EXPECT_EQ(400, pVehicle->GetModelIndex());
		EXPECT_EQ(3, pVehicle->GetInterior());
		EXPECT_FALSE(pVehicle->HasNetworkId());
		pVehicle->SetId(INVALID_NETWORK_ID);
	}
	EXPECT_TRUE(world.Sent().empty());
}

TEST(Peds, SpawnTriggersOnPedSpawn)
{
	using namespace Tavrin3D::EventHandlers;
	class CCountingHandler : public CEventHandler
	{
	public:
		void Execute(CEvent*, const TChar*, const CArgumentArray& arguments) override
		{
			m_iCalls++;
			m_Count = arguments.GetCount();
		}
		int m_iCalls = 0;
		size_t m_Count = 0;
	};
	CEventHandlers handlers;
	CEventType* pType = handlers.CreateEventType("OnPedSpawn", "Called when a ped is spawned.", 1, false);
	ASSERT_NE(nullptr, pType);
	CCountingHandler* pHandler = new CCountingHandler();
	ASSERT_TRUE(pType->AddHandler(pHandler, nullptr));

	CElementWorld world;
	CServerPed* pPed = world.Add(new CServerPed(&world.m_Manager));
	pPed->OnSpawned();   // no event type yet: nothing
	world.m_Manager.m_pOnPedSpawn = pType;
	pPed->OnSpawned();
	EXPECT_EQ(1, pHandler->m_iCalls);
	EXPECT_EQ(1u, pHandler->m_Count);
	world.m_Manager.m_pOnPedSpawn = nullptr;
}

// An attached blip is where its parent is, in its bodies too; a position a
// client sends for it is ignored while it stays attached.
TEST(ElementBodies, BlipAttachedToAVehicle)
{
	CElementWorld world;
	CServerVehicle* pVehicle = world.Add(new CServerVehicle(&world.m_Manager));
	pVehicle->SetPosition(CVector3D(10, 20, 30));
	CServerBlip* pBlip = world.Add(new CServerBlip(&world.m_Manager));
	pBlip->SetPosition(CVector3D(1, 1, 1));
	ASSERT_TRUE(pBlip->SetParent(pVehicle));

	CVector3D vec;
	pBlip->GetPosition(vec);
	EXPECT_EQ(CVector3D(10, 20, 30), vec);
	const tBytes create = WriteCreate(pBlip);
	EXPECT_EQ(Vec(10, 20, 30), tBytes(create.begin() + 15, create.begin() + 27));
	EXPECT_EQ(Vec(10, 20, 30), WriteSync(pBlip));

	EXPECT_TRUE(ReadBody(pBlip, Vec(5, 5, 5), true));
	EXPECT_EQ(Vec(10, 20, 30), WriteSync(pBlip));
	pBlip->SetParent(nullptr);
	EXPECT_EQ(Vec(1, 1, 1), WriteSync(pBlip));
	EXPECT_TRUE(ReadBody(pBlip, Vec(5, 5, 5), true));
	EXPECT_EQ(Vec(5, 5, 5), WriteSync(pBlip));
}

// Streaming reads where an element stands from the index the manager keeps,
// which hears of every move: each way an element's place changes must make it
// stream in for a client it came near.
TEST(Elements, EveryWayAnElementMovesReachesStreaming)
{
	const CVector3D near(5, 0, 0);
	// A sync body as a client sends it, taken from an element of the class standing near.
	auto syncedNear = [&](CElementWorld& world, CNetObject* pFrom) {
		pFrom->SetPosition(near);
		tBytes body = WriteSync(pFrom);
		world.m_Manager.DestroyObject(pFrom, false, true);
		return body;
	};
	struct tCase
	{
		const char* m_szName;
		std::function<CNetObject*(CElementWorld&)> m_fnMake;
		std::function<void(CElementWorld&, CNetObject*)> m_fnMove;
	};
	const tCase cases[] = {
		{ "vehicle placed", [](CElementWorld& w) { return (CNetObject*)w.Add(new CServerVehicle(&w.m_Manager)); },
			[&](CElementWorld&, CNetObject* p) { p->SetPosition(near); } },
		{ "vehicle's matrix set", [](CElementWorld& w) { return (CNetObject*)w.Add(new CServerVehicle(&w.m_Manager)); },
			[&](CElementWorld&, CNetObject* p) {
				CMatrix4x4 matrix = static_cast<CServerVehicle*>(p)->GetMatrix();
				matrix.m[12] = near.x, matrix.m[13] = near.y, matrix.m[14] = near.z;
				static_cast<CServerVehicle*>(p)->SetMatrix(matrix);
			} },
		{ "vehicle synced", [](CElementWorld& w) { return (CNetObject*)w.Add(new CServerVehicle(&w.m_Manager)); },
			[&](CElementWorld& w, CNetObject* p) {
				EXPECT_TRUE(ReadBody(p, syncedNear(w, w.Add(new CServerVehicle(&w.m_Manager))), true));
			} },
		{ "object synced", [](CElementWorld& w) { return (CNetObject*)w.Add(new CServerObject(&w.m_Manager)); },
			[&](CElementWorld& w, CNetObject* p) {
				EXPECT_TRUE(ReadBody(p, syncedNear(w, w.Add(new CServerObject(&w.m_Manager))), true));
			} },
		{ "building synced", [](CElementWorld& w) { return (CNetObject*)w.Add(new CServerBuilding(&w.m_Manager)); },
			[&](CElementWorld& w, CNetObject* p) {
				EXPECT_TRUE(ReadBody(p, syncedNear(w, w.Add(new CServerBuilding(&w.m_Manager))), true));
			} },
		{ "marker placed", [](CElementWorld& w) { return (CNetObject*)w.Add(new CServerMarker(&w.m_Manager)); },
			[&](CElementWorld&, CNetObject* p) { p->SetPosition(near); } },
		{ "pickup placed", [](CElementWorld& w) { return (CNetObject*)w.Add(new CServerPickup(&w.m_Manager)); },
			[&](CElementWorld&, CNetObject* p) { p->SetPosition(near); } },
		{ "blip placed", [](CElementWorld& w) { return (CNetObject*)w.Add(new CServerBlip(&w.m_Manager)); },
			[&](CElementWorld&, CNetObject* p) { p->SetPosition(near); } },
		{ "blip synced", [](CElementWorld& w) { return (CNetObject*)w.Add(new CServerBlip(&w.m_Manager)); },
			[&](CElementWorld& w, CNetObject* p) {
				EXPECT_TRUE(ReadBody(p, syncedNear(w, w.Add(new CServerBlip(&w.m_Manager))), true));
			} },
		{ "blip's vehicle moved", [](CElementWorld& w) {
				CServerBlip* pBlip = w.Add(new CServerBlip(&w.m_Manager));
				CServerVehicle* pVehicle = w.Add(new CServerVehicle(&w.m_Manager));
				pVehicle->SetFlag(tNetObjectFlags::DISTANCE_STREAMING, false);
				pVehicle->SetPosition(CVector3D(5000, 0, 0));
				EXPECT_TRUE(pBlip->SetParent(pVehicle));
				return (CNetObject*)pBlip;
			},
			[&](CElementWorld&, CNetObject* p) { p->GetParent()->SetPosition(near); } },
	};
	for (const tCase& test : cases)
	{
		SCOPED_TRACE(test.m_szName);
		CElementWorld world;
		CNetMachine* pClient = world.AddClient(0);
		CServerPlayer* pPlayer = world.Add(new CServerPlayer(&world.m_Manager));
		pPlayer->SetFlag(tNetObjectFlags::DISTANCE_STREAMING, false);
		pClient->SetPlayer(pPlayer);
		CNetObject* pElement = test.m_fnMake(world);
		pElement->SetStreamInDistance(100.0f);
		pElement->SetStreamOutDistance(200.0f);
		pElement->SetPosition(CVector3D(5000, 0, 0));
		auto pass = [&]() {
			world.m_Manager.BeginStreamingPass();
			world.m_Manager.ManageObjects(pClient);
			world.m_Manager.FindSyncers();
		};
		pass();
		ASSERT_FALSE(pElement->IsCreatedFor((size_t)0));
		test.m_fnMove(world, pElement);
		pass();
		EXPECT_TRUE(pElement->IsCreatedFor((size_t)0));
	}
}

// A client that stands still has only what changed looked at again: a ped in
// a vehicle still goes when the client loses the vehicle, and when it gets
// into a vehicle the client does not have, though nothing else of it changed.
TEST(Vehicles, PedGoesWithItsVehicleForAClientStandingStill)
{
	for (bool bGetsIn : { false, true })
	{
		SCOPED_TRACE(bGetsIn ? "gets into a vehicle the client lacks" : "its vehicle leaves the client");
		CElementWorld world;
		CNetMachine* pClient = world.AddClient(0);
		CServerPlayer* pPlayer = world.Add(new CServerPlayer(&world.m_Manager));
		pPlayer->SetFlag(tNetObjectFlags::DISTANCE_STREAMING, false);
		pClient->SetPlayer(pPlayer);
		CServerVehicle* pNear = world.Add(new CServerVehicle(&world.m_Manager));
		CServerVehicle* pFar = world.Add(new CServerVehicle(&world.m_Manager));
		CServerPed* pPed = world.Add(new CServerPed(&world.m_Manager));
		for (CNetObject* pElement : { (CNetObject*)pNear, (CNetObject*)pFar, (CNetObject*)pPed })
		{
			pElement->SetStreamInDistance(100.0f);
			pElement->SetStreamOutDistance(200.0f);
		}
		pNear->SetPosition(CVector3D(10, 0, 0));
		pFar->SetPosition(CVector3D(5000, 0, 0));
		pPed->SetPosition(CVector3D(10, 0, 0));
		if (!bGetsIn)
			pPed->SetVehicleEnteringState(pNear, 0, VEHICLE_ENTERING_STATE_INSIDE);
		auto pass = [&]() {
			world.m_Manager.BeginStreamingPass();
			world.m_Manager.ManageObjects(pClient);
			world.m_Manager.FindSyncers();
		};
		pass();
		pass();
		ASSERT_TRUE(pPed->IsCreatedFor((size_t)0));
		ASSERT_FALSE(pFar->IsCreatedFor((size_t)0));
		if (bGetsIn)
			pPed->SetVehicleEnteringState(pFar, 0, VEHICLE_ENTERING_STATE_INSIDE);
		else
			pNear->SetPosition(CVector3D(5000, 0, 0));
		pass();
		pass();
		EXPECT_FALSE(pPed->IsCreatedFor((size_t)0));
	}
}
