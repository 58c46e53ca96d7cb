#pragma once
// A server-mode manager whose stream events a test can answer, clients with
// players, and an element that syncs its position.
#include <functional>
#include "NetRecording.h"

namespace NetTest
{
	// An element whose sync data is its position (three f32). A received
	// position is applied only when it was read whole and is a sane position.
	class CSyncedObject : public CTestObject
	{
	public:
		explicit CSyncedObject(CNetObjectMgr* pManager, uint32 uiType = 1) : CTestObject(pManager, uiType) {}

		bool WriteSyncPacket(Stream* pStream) override
		{
			return CNetObject::WriteSyncPacket(pStream) && CBinaryWriter(pStream).WriteVector3D(m_vecPosition);
		}
		bool ReadSyncPacket(Stream* pStream) override
		{
			CVector3D vec;
			if (!CBinaryReader(pStream).ReadVector3D(&vec) || !IsValidPosition(vec))
				return false;
			m_vecPosition = vec;
			NoteMoved();
			return true;
		}
	};

	class CStreamingMgr : public CNetObjectMgr
	{
	public:
		CStreamingMgr() : CNetObjectMgr(nullptr, true) {}
		~CStreamingMgr() override { m_fnStreamIn = nullptr; m_fnStreamOut = nullptr; DestroyAllObjects(); }

		bool OnStreamInEvent(CNetObject* pObject, CNetMachine* pMachine) override
		{
			return m_fnStreamIn ? m_fnStreamIn(pObject, pMachine) : false;
		}
		bool OnStreamOutEvent(CNetObject* pObject, CNetMachine* pMachine) override
		{
			return m_fnStreamOut ? m_fnStreamOut(pObject, pMachine) : false;
		}

		// Return true to prevent.
		std::function<bool(CNetObject*, CNetMachine*)> m_fnStreamIn, m_fnStreamOut;
	};

	class CStreamingWorld
	{
	public:
		CStreamingWorld()
		{
			m_Manager.SetEventSink(&m_Sink);
			CNetMachine* pConsole = new CNetMachine(&m_Manager);
			pConsole->SetIndex(CNetMachine::CONSOLE_INDEX);
			pConsole->SetConsole(true);
			pConsole->SetJoined(true);
			m_Manager.GetNetMachines()->SetMachine(CNetMachine::CONSOLE_INDEX, pConsole);
			pConsole->Release();
		}

		template<class T = CSyncedObject> T* AddObject(const CVector3D& vec, uint32 uiType = 1, bool bDistance = true)
		{
			T* pObject = new T(&m_Manager, uiType);
			pObject->SetPosition(vec);
			pObject->SetFlag(tNetObjectFlags::DISTANCE_STREAMING, bDistance);
			pObject->SetStreamInDistance(100.0f);
			pObject->SetStreamOutDistance(200.0f);
			EXPECT_TRUE(m_Manager.RegisterNetObject(pObject));
			pObject->Release();
			return pObject;
		}

		// A joined client whose player (not distance-streamed) stands at the position.
		// A joined client that has no player yet.
		CNetMachine* AddPlayerlessClient(int slot)
		{
			CNetMachine* pMachine = new CNetMachine(&m_Manager);
			pMachine->SetIndex(slot);
			pMachine->SetPeer(PeerOf(slot));
			pMachine->SetJoined(true);
			m_Manager.GetNetMachines()->SetMachine((size_t)slot, pMachine);
			pMachine->Release();
			return pMachine;
		}

		CNetMachine* AddClient(int slot, const CVector3D& vec)
		{
			CNetMachine* pMachine = AddPlayerlessClient(slot);
			CSyncedObject* pPlayer = AddObject(vec, 1, false);
			pPlayer->SetFlag(tNetObjectFlags::FIND_SYNCER, false);
			pMachine->SetPlayer(pPlayer);
			return pMachine;
		}

		// One pass of the main loop's streaming, with or without the pass index.
		void Pass(bool bIndexed)
		{
			if (bIndexed)
				m_Manager.BeginStreamingPass();
			ManageAll();
		}
		// An indexed pass at a time in milliseconds.
		void PassAt(uint64 uiNowMs)
		{
			m_Manager.BeginStreamingPass(uiNowMs);
			ManageAll();
		}
		void ManageAll()
		{
			for (size_t i = 0; i < CNetMachine::MAX_MACHINES; i++)
			{
				CNetMachine* pMachine = m_Manager.GetNetMachines()->GetMachine(i);
				if (pMachine && pMachine->IsJoined() && !pMachine->IsConsole())
					m_Manager.ManageObjects(pMachine);
			}
			m_Manager.FindSyncers();
		}

		std::vector<tSent>& Sent() { return m_Sink.Sent(); }

		CRecordingSink m_Sink;
		CStreamingMgr m_Manager;
	};

	// Whether two worlds sent the same packets, in the same order, to the same
	// clients (the worlds' peers stand for the same slots).
	inline testing::AssertionResult SameTraffic(CStreamingWorld& a, CStreamingWorld& b)
	{
		if (a.Sent().size() != b.Sent().size())
			return testing::AssertionFailure() << a.Sent().size() << " packets against " << b.Sent().size();
		for (size_t s = 0; s < a.Sent().size(); s++)
		{
			const tSent& one = a.Sent()[s];
			const tSent& other = b.Sent()[s];
			if (one.GetId() != other.GetId() || one.m_Bytes != other.m_Bytes || one.m_Peer != other.m_Peer)
				return testing::AssertionFailure() << "packet " << s << " differs (ids " << one.GetId() << ", " << other.GetId() << ")";
		}
		return testing::AssertionSuccess();
	}
}
