#pragma once
// A game server whose transport records what it is given and remembers the
// peers it was asked to disconnect, with its element manager, the console and
// game clients on demand. Packets reach the server's handler as the transport
// would hand them over.
#include <cstdio>
#include <cstring>
#include <vector>
#include <gtest/gtest.h>
#include "NetRecording.h"
#include "Engine/TavrinContext.h"
#include "Engine/TavrinStream.h"
#include "Scripting/Events.h"
#include "GTAServer.h"
#include "GTAServerManager.h"
#include "Elements/Pickup.h"
#include "Elements/Player.h"
#include "Elements/Vehicle.h"

namespace GameTest
{
	using namespace Tavrin3D;
	using namespace NetTest;

	class CDisconnectingNetSystem : public CRecordingNetSystem
	{
	public:
		explicit CDisconnectingNetSystem(CNetEvents* pSink) : CRecordingNetSystem(pSink) {}
		void Disconnect(tPeerHandle peer, uint32 data) override { m_Disconnected.push_back({ peer, data }); }
		std::vector<std::pair<tPeerHandle, uint32>> m_Disconnected;
	};

	class CTestGameServer : public CGTAServer
	{
	public:
		explicit CTestGameServer(Context* pContext) : CGTAServer(pContext)
		{
			delete m_pNetSystem;
			m_pNetSystem = m_pRecorder = new CDisconnectingNetSystem(this);
		}

		// Peers have the address 10.0.0.<slot> unless addresses are switched off.
		bool GetPeerAddressText(tPeerHandle peer, TChar* pBuffer, size_t size) override
		{
			if (!m_bAddresses)
				return false;
			snprintf(pBuffer, size, "10.0.0.%d", (int)peer.m_uiSlot);
			return true;
		}

		CDisconnectingNetSystem* m_pRecorder;
		bool m_bAddresses = true;
	};

	// Counts the triggers of an event, keeps the arguments of the last one and
	// prevents the default when asked to.
	class CRecordingHandler : public EventHandlers::CEventHandler
	{
	public:
		CRecordingHandler(int* piCalls, bool bPrevent, std::vector<Strong<CArgument>>* pArguments = nullptr)
			: m_piCalls(piCalls), m_bPrevent(bPrevent), m_pArguments(pArguments) {}
		void Execute(EventHandlers::CEvent* pEvent, const TChar*, const CArgumentArray& arguments) override
		{
			(*m_piCalls)++;
			if (m_pArguments)
			{
				m_pArguments->clear();
				for (size_t i = 0; i < arguments.GetCount(); i++)
					m_pArguments->push_back(arguments.Get(i));
			}
			if (m_bPrevent)
			{
				if (auto* pCancellable = dynamic_cast<EventHandlers::CCancellableEvent*>(pEvent))
					pCancellable->PreventDefault();
			}
		}
		int* m_piCalls;
		bool m_bPrevent;
		std::vector<Strong<CArgument>>* m_pArguments;
	};

	inline tBytes Cat(std::initializer_list<tBytes> parts)
	{
		tBytes bytes;
		for (const tBytes& part : parts)
			bytes.insert(bytes.end(), part.begin(), part.end());
		return bytes;
	}
	inline tBytes F32(float f)
	{
		uint32 u = 0;
		memcpy(&u, &f, 4);
		return U32(u);
	}
	inline tBytes U64(uint64 v)
	{
		tBytes b;
		for (int i = 0; i < 8; i++)
			b.push_back((uint8)(v >> (8 * i)));
		return b;
	}

	// A connect packet's body: protocol 29, client 1.0.0.0, the password and
	// the name, game 1 (GTA III).
	inline tBytes ConnectBody(const std::string& strPassword, const std::string& strName)
	{
		tBytes body = U32(29);
		for (uint32_t v : { 1u, 0u, 0u, 0u })
		{
			tBytes part = U32(v);
			body.insert(body.end(), part.begin(), part.end());
		}
		body.push_back((uint8_t)strPassword.size());
		body.insert(body.end(), strPassword.begin(), strPassword.end());
		tBytes length = U16((uint32_t)strName.size());
		body.insert(body.end(), length.begin(), length.end());
		body.insert(body.end(), strName.begin(), strName.end());
		body.push_back(1);
		return body;
	}

	class CGameWorld
	{
	public:
		explicit CGameWorld(uint32 uiGame = GAME_ID_GTA_III, size_t capacity = CNetObjectMgr::MAX_OBJECTS) : m_Server(&m_Context)
		{
			m_Server.GetSettings().m_uiGameId = uiGame;
			m_pManager = new CGTAServerManager(&m_Server, m_Server.GetResourceMgr(), capacity);
			m_Server.SetManager(m_pManager);
			m_Server.CreateConsoleClient();
		}

		// A joined client in the slot (peer PeerOf(slot)), past the anticheat check unless said otherwise.
		CGTAClient* AddClient(int slot, bool bPassed = true)
		{
			CGTAClient* pClient = new CGTAClient(m_pManager);
			pClient->SetIndex(slot);
			pClient->SetPeer(PeerOf(slot));
			pClient->SetJoined(true);
			pClient->SetAnticheatPassed(bPassed);
			m_pManager->GetNetMachines()->SetMachine((size_t)slot, pClient);
			pClient->Release();
			return pClient;
		}

		// Registers an element (created for every client given, synced by the
		// first); the manager keeps it.
		template<class T> T* Add(T* pElement, std::initializer_list<CNetMachine*> clients = {})
		{
			EXPECT_TRUE(m_pManager->RegisterNetObject(pElement));
			pElement->Release();
			for (CNetMachine* pClient : clients)
				pElement->SetCreatedFor((size_t)pClient->GetIndex(), true);
			if (clients.size())
				pElement->SetSyncer(*clients.begin(), false);
			return pElement;
		}
		CServerPed* AddPed(std::initializer_list<CNetMachine*> clients = {}) { return Add(new CServerPed(m_pManager), clients); }
		CServerVehicle* AddVehicle(std::initializer_list<CNetMachine*> clients = {}) { return Add(new CServerVehicle(m_pManager), clients); }

		// The packet as the transport hands it over from the slot's peer.
		// The packet as the transport hands it over from the slot's peer, and
		// the join steps the pass runs after it.
		void Receive(int slot, uint32 id, const tBytes& body)
		{
			Deliver(slot, id, body);
			m_Server.RunJoinLine();
		}

		// The packet alone, as the transport step hands it over.
		void Deliver(int slot, uint32 id, const tBytes& body)
		{
			tBytes copy = body;
			copy.push_back(0xEE); // past the window: never read
			Strong<CMemoryStream> pParent = Strong<CMemoryStream>::Adopt(new CMemoryStream(copy.data(), copy.size(), STREAM_ACCESS_READ));
			Strong<CStreamRangeStream> pBody = Strong<CStreamRangeStream>::Adopt(new CStreamRangeStream(pParent, 0, body.size()));
			tPeerInfo peer = { PeerOf(slot), 0 };
			m_Server.ProcessPacket(peer, id, pBody);
		}

		std::vector<tSent>& Sent() { return m_Server.m_pRecorder->m_Sent; }
		std::vector<std::pair<tPeerHandle, uint32>>& Disconnected() { return m_Server.m_pRecorder->m_Disconnected; }
		// The sent packets of one id.
		std::vector<tSent> SentOf(uint32 id)
		{
			std::vector<tSent> found;
			for (const tSent& sent : Sent())
				if (sent.GetId() == id)
					found.push_back(sent);
			return found;
		}
		// The receivers of the sent packets of one id.
		std::vector<tPeerHandle> ReceiversOf(uint32 id)
		{
			std::vector<tPeerHandle> peers;
			for (const tSent& sent : SentOf(id))
				peers.push_back(sent.m_Peer);
			return peers;
		}

		void AddHandler(EventHandlers::CEventType* pType, int* piCalls, bool bPrevent = false,
			std::vector<Strong<CArgument>>* pArguments = nullptr)
		{
			ASSERT_NE(nullptr, pType);
			ASSERT_TRUE(pType->AddHandler(new CRecordingHandler(piCalls, bPrevent, pArguments), nullptr));
		}

		Context m_Context;
		CTestGameServer m_Server;
		CGTAServerManager* m_pManager;
	};
}
