// One main-loop pass of streaming and interval sync: 127 moving clients and
// objects spread over a 6000 x 6000 map; args are clients and objects, so
// doubling either shows how the pass grows (the object table holds 16384, so
// the object rows are 5000 and 10000).
#include <random>
#include <benchmark/benchmark.h>
#include "Multiplayer/NetObjectMgr.h"
#include "Network/NetCompatibilityShim.h"

using namespace Tavrin3D;

namespace
{
	class CNullNetSystem : public CENetSystem
	{
	public:
		explicit CNullNetSystem(CNetEvents* pSink) : CENetSystem(pSink) {}
		bool SendPacket(void*, Packet*, ePacketPriority, ePacketFlags, uint8) override { return true; }
	};

	class CNullSink : public CNetCompatibilityShim
	{
	public:
		CNullSink() { delete m_pNetSystem; m_pNetSystem = new CNullNetSystem(this); }
	};

	class CBenchObject : public CNetObject
	{
	public:
		CBenchObject(CNetObjectMgr* pManager) : CNetObject(pManager, 1) {}
		bool GetPosition(CVector3D& vec) override { vec = m_vecPosition; return true; }
		bool SetPosition(const CVector3D& vec) override { m_vecPosition = vec; return true; }
		bool WriteSyncPacket(Stream* pStream) override { return CBinaryWriter(pStream).WriteVector3D(m_vecPosition); }
		CVector3D m_vecPosition;
	};

	void StreamingPass(benchmark::State& state)
	{
		const int iClients = (int)state.range(0), iObjects = (int)state.range(1);
		CNullSink sink;
		CNetObjectMgr manager(nullptr, true);
		manager.SetEventSink(&sink);
		std::mt19937 random(7);
		std::uniform_real_distribution<float> coordinate(-3000.0f, 3000.0f);
		std::vector<CBenchObject*> objects, players;
		for (int i = 0; i < iObjects; i++)
		{
			CBenchObject* pObject = new CBenchObject(&manager);
			pObject->m_vecPosition = CVector3D(coordinate(random), coordinate(random), 0);
			pObject->SetFlag(tNetObjectFlags::DISTANCE_STREAMING, true);
			pObject->SetStreamInDistance(250.0f);
			pObject->SetStreamOutDistance(300.0f);
			bool bRegistered = manager.RegisterNetObject(pObject);
			pObject->Release();
			if (!bRegistered)
			{
				state.SkipWithError("object table full");
				return;
			}
			objects.push_back(pObject);
		}
		for (int i = 0; i < iClients; i++)
		{
			CNetMachine* pMachine = new CNetMachine(&manager);
			pMachine->SetIndex(i);
			pMachine->SetPeer(reinterpret_cast<void*>((uintptr_t)(0x1000 + i)));
			pMachine->SetJoined(true);
			manager.GetNetMachines()->SetMachine((size_t)i, pMachine);
			pMachine->Release();
			CBenchObject* pPlayer = new CBenchObject(&manager);
			pPlayer->m_vecPosition = CVector3D(coordinate(random), coordinate(random), 0);
			bool bRegistered = manager.RegisterNetObject(pPlayer);
			pPlayer->Release();
			if (!bRegistered)
			{
				state.SkipWithError("object table full");
				return;
			}
			pMachine->SetPlayer(pPlayer);
			players.push_back(pPlayer);
		}
		std::uniform_real_distribution<float> step(-15.0f, 15.0f);
		for (auto _ : state)
		{
			state.PauseTiming();
			for (CBenchObject* pPlayer : players)
				{ pPlayer->m_vecPosition.x += step(random); pPlayer->m_vecPosition.y += step(random); }
			for (size_t i = 0; i < objects.size(); i += 4)
				objects[i]->SetDirtyForAll(true);
			state.ResumeTiming();
			manager.BeginStreamingPass();
			for (int i = 0; i < iClients; i++)
				manager.ManageObjects(manager.GetNetMachines()->GetMachine((size_t)i));
			manager.SendSyncToAll(PACKET_PRIORITY_HIGH, PACKET_FLAG_UNSEQUENCED);
			manager.FindSyncers();
		}
	}
}

BENCHMARK(StreamingPass)->Args({ 127, 10000 })->Args({ 254, 10000 })->Args({ 127, 5000 })
	->Unit(benchmark::kMicrosecond)->Repetitions(5)->ComputeStatistics("max", [](const std::vector<double>& v) {
		double m = 0; for (double d : v) m = d > m ? d : m; return m; });
