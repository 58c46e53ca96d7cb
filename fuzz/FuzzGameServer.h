#pragma once
// A game server for the fuzz targets that drive the server's packet path: no
// transport (sends succeed and go nowhere, disconnections come back as the
// transport's events), peers that are plain tokens, and a world built anew on
// demand: three clients joined and past the anticheat check (each with a
// spawned player), a fourth still waiting for its anticheat answer, and one
// element of every other kind (vehicle, ped, train, object, blips, pickup,
// marker), all near the players so that the streaming step creates them for
// everyone. The element table is kept small (64 slots): several steps walk all of it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>
#include "Engine/TavrinContext.h"
#include "Engine/TavrinHBF.h"
#include "Engine/TavrinStream.h"
#include "Multiplayer/NetObjectAPI.h"
#include "GTAServer.h"
#include "GTAServerManager.h"
#include "ServerAPI.h"
#include "Elements/Blip.h"
#include "Elements/Marker.h"
#include "Elements/Object.h"
#include "Elements/Pickup.h"
#include "Elements/Player.h"
#include "Elements/Train.h"
#include "FuzzSupport.h"

namespace FuzzGame
{
	using namespace Tavrin3D;

	enum { CLIENTS = 4, JOINED_CLIENTS = 3, OBJECT_CAPACITY = 64 };
	enum { TRAIN_MODEL = 124 };

	inline const uint32_t g_rguiGames[4] = { GAME_ID_GTA_III, GAME_ID_GTA_VC, GAME_ID_GTA_SA, GAME_ID_GTA_IV };
	inline const char* const g_rgszGames[4] = { "gta:iii", "gta:vc", "gta:sa", "gta:iv" };

	inline tPeerHandle PeerOf(int slot) { return tPeerHandle((uint32)slot, 1); }

	// A transport that sends nothing; the disconnections it is asked for are
	// handed back as the transport's disconnect events once the packet is done.
	class CNullNetSystem : public CENetSystem
	{
	public:
		explicit CNullNetSystem(CNetEvents* pSink) : CENetSystem(pSink) {}

		bool SendPacket(tPeerHandle peer, Packet* pPacket, ePacketPriority, ePacketFlags, uint8) override
		{
			return pPacket != nullptr && pPacket->GetLength() >= Packet::HEADER_SIZE;
		}
		void Disconnect(tPeerHandle peer, uint32 data) override { m_Pending.push_back({ peer, data }); }

		std::vector<std::pair<tPeerHandle, uint32>> m_Pending;
	};

	class CFuzzGameServer : public CGTAServer
	{
	public:
		explicit CFuzzGameServer(Context* pContext) : CGTAServer(pContext)
		{
			delete m_pNetSystem;
			m_pNetSystem = m_pNullNet = new CNullNetSystem(this);
		}

		bool GetPeerAddressText(tPeerHandle peer, TChar* pBuffer, size_t size) override
		{
			snprintf(pBuffer, size, "127.0.0.%u", (unsigned)(peer.m_uiSlot & 0xFF));
			return true;
		}

		// Counts what the framing hands on, then handles it as the server does.
		void ProcessPacket(const tPeerInfo& peer, uint32_t id, Stream* pStream) override
		{
			if (pStream->Tell() != Packet::HEADER_SIZE)
				__builtin_trap();
			m_iDispatched++;
			m_uiLastId = id;
			CGTAServer::ProcessPacket(peer, id, pStream);
		}

		// The disconnections asked for, as the transport reports them.
		void DeliverDisconnects()
		{
			while (!m_pNullNet->m_Pending.empty())
			{
				std::pair<tPeerHandle, uint32> pending = m_pNullNet->m_Pending.front();
				m_pNullNet->m_Pending.erase(m_pNullNet->m_Pending.begin());
				DisconnectEvent(pending.first, pending.second);
			}
		}

		// The streaming and sync part of a main-loop pass.
		void Step()
		{
			ReplicateWorld();
			FrameTimeInfo frameInfo(1.0 / 60.0, 0, 0.0);
			CBaseServer::OnProcess(&frameInfo);
			DeliverDisconnects();
		}

		// Every client gone, every element destroyed, ids from the start again.
		void ClearWorld()
		{
			DeliverDisconnects();
			for (size_t i = 0; i < CNetMachines::MAX_MACHINES; i++)
			{
				CNetMachine* pClient = GetMachine(i);
				if (pClient && !pClient->IsConsole())
					OnPlayerDisconnect(pClient->GetPeer(), DISCONNECT_LEFT);
			}
			DeliverDisconnects();
			m_pManager->DestroyAllObjects();
			m_pManager->SetNextId(CNetObjectMgr::FIRST_NETWORK_ID);
		}

		void Receive(int slot, const uint8_t* pData, size_t size)
		{
			PacketEvent(PeerOf(slot), size, pData);
			DeliverDisconnects();
		}

		CGTAClient* AddClient(int slot, uint32_t uiGameIndex)
		{
			CGTAClient* pClient = static_cast<CGTAClient*>(NewMachine());
			char szName[16];
			snprintf(szName, sizeof(szName), "Player%d", slot);
			pClient->SetIndex(slot);
			pClient->SetPeer(PeerOf(slot));
			pClient->SetName(szName);
			pClient->SetGameName(g_rgszGames[uiGameIndex]);
			pClient->SetGameId(g_rguiGames[uiGameIndex]);
			GetMachines()->SetMachine((size_t)slot, pClient);
			pClient->Release();
			return pClient;
		}

		template<class T> T* Register(T* pElement, const CVector3D& vecPosition)
		{
			pElement->SetPosition(vecPosition);
			if (!m_pManager->RegisterNetObject(pElement))
				abort();
			pElement->Release();
			return pElement;
		}

		// As spawnPlayer does it.
		void SpawnPlayer(CNetMachine* pClient, const CVector3D& vecPosition)
		{
			CGTAServerManager* pManager = GetGTAManager();
			CServerPlayer* pPlayer = new CServerPlayer(pManager);
			pPlayer->StoreModelIndex(0);
			pPlayer->SetSyncer(pClient, true);
			pPlayer->SetHeading(1.0f);
			Register(pPlayer, vecPosition);
			pManager->SendCreatePacket(pClient, pPlayer);
			pClient->SetPlayer(pPlayer);
			pPlayer->OnSpawned();
		}

		void BuildWorld(uint32_t uiGameIndex, bool bReplay)
		{
			uiGameIndex &= 3;
			const uint32_t uiGame = g_rguiGames[uiGameIndex];
			m_Settings.m_uiGameId = uiGame;
			m_Settings.m_eSyncMethod = bReplay ? SYNCMETHOD_REPLAY : SYNCMETHOD_INTERVAL;
			m_pConsoleClient->SetGameId(uiGame);
			CGTAServerManager* pManager = GetGTAManager();

			// Joined clients: past the anticheat check, then ready as their
			// packet 3 makes them; the last one still owes its answer.
			for (int slot = 0; slot < CLIENTS; slot++)
			{
				CGTAClient* pClient = AddClient(slot, uiGameIndex);
				if (slot < JOINED_CLIENTS)
				{
					pClient->SetAnticheatPassed(true);
					const uint32_t ready[2] = { Packet::MAGIC, PACKET_READY };
					Receive(slot, reinterpret_cast<const uint8_t*>(ready), sizeof(ready));
					SpawnPlayer(pClient, CVector3D(4.0f * slot, 0.0f, 10.0f));
				}
				else
					OnPlayerJoin(pClient);
			}

			CServerVehicle* pVehicle = new CServerVehicle(pManager);
			pVehicle->SetModelIndex(130);
			Register(pVehicle, CVector3D(2.0f, 6.0f, 10.0f));
			CServerPed* pPed = new CServerPed(pManager);
			pPed->SetPedType(CServerPed::SCRIPT_PED_TYPE);
			pPed->SetModelIndex(7);
			Register(pPed, CVector3D(-3.0f, 2.0f, 10.0f));
			pPed->OnSpawned();
			CServerTrain* pTrain = new CServerTrain(pManager);
			pTrain->SetModelIndex(TRAIN_MODEL);
			Register(pTrain, CVector3D(0.0f, -8.0f, 10.0f));
			CServerObject* pObject = new CServerObject(pManager);
			pObject->SetModelIndex(1000);
			Register(pObject, CVector3D(6.0f, 6.0f, 10.0f));
			CServerBlip* pBlip = new CServerBlip(pManager);
			pBlip->SetIcon(3);
			Register(pBlip, CVector3D(1.0f, 1.0f, 10.0f));
			CServerBlip* pAttached = new CServerBlip(pManager);
			if (!pAttached->SetParent(pVehicle))
				abort();
			pAttached->SetColour(0xFF0000FF);
			Register(pAttached, CVector3D(0.0f, 0.0f, 0.0f));
			CServerPickup* pPickup = new CServerPickup(pManager);
			pPickup->SetModel(1240);
			pPickup->SetPickupType(CServerPickup::DEFAULT_PICKUP_TYPE);
			Register(pPickup, CVector3D(-2.0f, -2.0f, 10.0f));
			CServerMarker* pMarker = new CServerMarker(pManager);
			pMarker->SetRadius(3.0f);
			Register(pMarker, CVector3D(5.0f, -5.0f, 10.0f));

			// Streamed to every joined client, syncers found; the ped and the
			// train then go to the other clients, so that each syncs something.
			Step();
			pPed->SetSyncer(GetMachine(1), false);
			pTrain->SetSyncer(GetMachine(2), false);
			if (m_bTrace)
				DescribeWorld();
		}

		// What a world holds, in numbers: elements, the next id to give and
		// clients. A change shows that something was made or removed.
		struct tWorldShape
		{
			size_t m_Objects;
			int32 m_iNextId;
			size_t m_Clients;
			bool operator==(const tWorldShape& other) const
			{
				return m_Objects == other.m_Objects && m_iNextId == other.m_iNextId && m_Clients == other.m_Clients;
			}
		};
		tWorldShape GetWorldShape()
		{
			tWorldShape shape = { m_pManager->GetObjectCount(), m_pManager->GetNextId(), 0 };
			for (size_t i = 0; i < CNetMachines::MAX_MACHINES; i++)
				shape.m_Clients += GetMachine(i) != nullptr ? 1 : 0;
			return shape;
		}

		// The elements with their syncers and the clients they are created for.
		void DescribeWorld()
		{
			for (size_t slot = 0; slot < m_pManager->GetCapacity(); slot++)
			{
				CNetObject* pObject = m_pManager->GetObjectAt(slot);
				if (!pObject)
					continue;
				CNetMachine* pSyncer = pObject->GetSyncer();
				fprintf(stderr, "element %d type %u syncer %d created for", (int)pObject->GetId(), (unsigned)pObject->GetTypeMask(),
					pSyncer ? (int)pSyncer->GetIndex() : -1);
				for (int client = 0; client < CLIENTS; client++)
				{
					if (pObject->IsCreatedFor((size_t)client))
						fprintf(stderr, " %d", client);
				}
				fprintf(stderr, "\n");
			}
		}

		CNullNetSystem* m_pNullNet;
		// Packets the framing let through to the handlers.
		int m_iDispatched = 0;
		uint32_t m_uiLastId = 0;
		// FUZZ_VERBOSE: the world is described after it is built.
		bool m_bTrace = false;
	};

	inline CFuzzGameServer* Server()
	{
		static CFuzzGameServer* s_pServer = nullptr;
		if (!s_pServer)
		{
			g_bAsserts = false;
			new Context();
			s_pServer = new CFuzzGameServer(Context::Get());
			CResourceMgr* pResourceMgr = s_pServer->GetResourceMgr();
			CScripting* pScripting = pResourceMgr->GetScripting();
			CGTAServerManager* pManager = new CGTAServerManager(s_pServer, pResourceMgr, OBJECT_CAPACITY);
			s_pServer->SetManager(pManager);
			RegisterNetObjectFunctions(pScripting, pManager);
			RegisterNetworkEventFunction(s_pServer, pScripting);
			pManager->RegisterClasses(pScripting);
			pManager->RegisterFunctions(pScripting);
			if (!pScripting->DefineAllClasses())
				abort();
			s_pServer->GetSettings().m_usPort = 0;
			s_pServer->GetSettings().m_iMaxPlayers = 8;
			s_pServer->GetSettings().SetGame("gta:sa");
			s_pServer->SetSyncLocalEntities(true);
			s_pServer->SetIVNativeMultiplayer(true);
			if (!s_pServer->CreateConsoleClient())
				abort();
		}
		return s_pServer;
	}

	// The server logs every chat line and refusal to standard output;
	// FUZZ_VERBOSE keeps it (and describes each world built).
	inline void QuietOutput()
	{
		Server()->m_bTrace = !FuzzSupport::QuietStandardOutput();
	}

	// The input read as an element tree (XML or HBF), or null.
	inline std::unique_ptr<Tavrin3D::CElementChunk> LoadElementTree(const uint8_t* pData, size_t size)
	{
		Tavrin3D::CMemoryStream* pStream =
			new Tavrin3D::CMemoryStream(const_cast<uint8_t*>(pData), size, Tavrin3D::STREAM_ACCESS_READ);
		std::unique_ptr<Tavrin3D::CElementChunk> pRoot(Tavrin3D::CElementChunk::Load(pStream));
		pStream->Release();
		return pRoot;
	}
}

// SpiderMonkey keeps what it allocates at start-up reachable only from memory
// it maps itself, which the leak checker does not scan; the server here is
// never taken down, so those blocks would read as leaks.
extern "C" const char* __lsan_default_suppressions()
{
	return "leak:libmozjs-102.so\n";
}
