// An idle server's pass: the replication step with many objects, no client
// and nothing changing (nothing is indexed or searched then, so the row stays
// flat as the object count grows), and the transport's steps with nobody
// connected (ENet visits each of the host's 4095 peer slots on a service).
#include <benchmark/benchmark.h>
#include "Multiplayer/NetObjectMgr.h"
#include "Network/ENetSystem.h"

using namespace Tavrin3D;

namespace
{
	class CIdleObject : public CNetObject
	{
	public:
		explicit CIdleObject(CNetObjectMgr* pManager) : CNetObject(pManager, 1) {}
		bool GetPosition(CVector3D& vec) override { vec = m_vecPosition; return true; }
		CVector3D m_vecPosition;
	};

	void IdleReplicationStep(benchmark::State& state)
	{
		CNetObjectMgr manager(nullptr, true);
		for (int i = 0; i < (int)state.range(0); i++)
		{
			CIdleObject* pObject = new CIdleObject(&manager);
			pObject->m_vecPosition = CVector3D((float)(i % 100) * 30.0f, (float)(i / 100) * 30.0f, 0);
			pObject->SetFlag(tNetObjectFlags::DISTANCE_STREAMING, true);
			pObject->SetStreamInDistance(250.0f);
			bool bRegistered = manager.RegisterNetObject(pObject);
			pObject->Release();
			if (!bRegistered)
			{
				state.SkipWithError("object table full");
				return;
			}
		}
		for (auto _ : state)
		{
			// What the main loop runs with no joined client.
			manager.BeginStreamingPass();
			manager.SendSyncToAll(PACKET_PRIORITY_HIGH, PACKET_FLAG_UNSEQUENCED);
			manager.FindSyncers();
		}
	}

	// What the main loop asks of the transport each pass, on a host bound to
	// a free loopback port that nobody connects to.
	void IdleTransportPass(benchmark::State& state)
	{
		CENetSystem transport(nullptr);
		if (!transport.InitAsServer(0, "127.0.0.1", false))
		{
			state.SkipWithError("no host");
			return;
		}
		for (auto _ : state)
		{
			transport.Update();
			transport.SendQueued();
		}
	}
}

BENCHMARK(IdleReplicationStep)->Arg(1000)->Arg(10000)->Unit(benchmark::kNanosecond);
BENCHMARK(IdleTransportPass)->Unit(benchmark::kNanosecond);
