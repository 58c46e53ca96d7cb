// The engine's part of a script's typed vector access, without any script
// VM: what every host pays below its own binding to write or read the
// position, rotation or velocity of 1,000 registered vehicles, through the
// property's typed access and one call state kept from access to access
// with a lent 'this', as the hosts reach it. The baseline row does the same
// work with the vehicle's own non-virtual setter, which keeps the matrix and
// tells the streaming index of the move: x_plain is a row's time over the
// baseline's, both measured in the same run.
#include <benchmark/benchmark.h>
#include <chrono>
#include <vector>
#include "Engine/TavrinNative.h"
#include "Multiplayer/NetObjectAPI.h"
#include "Network/NetCompatibilityShim.h"
#include "GTAServerManager.h"
#include "Elements/Vehicle.h"

using namespace Tavrin3D;

namespace
{
	enum { VEHICLES = 1000 };

	// A manager with the element and game classes and their natives, and the
	// vehicles registered (ids handed out, as the server has them).
	class CVectorWorld
	{
	public:
		CVectorWorld() : m_Manager(nullptr, nullptr)
		{
			m_Manager.SetEventSink(&m_Sink);
			RegisterNetObjectFunctions(&m_Scripting, &m_Manager);
			m_Manager.RegisterFunctions(&m_Scripting);
			for (size_t i = 0; i < VEHICLES; i++)
			{
				CServerVehicle* pVehicle = new CServerVehicle(&m_Manager);
				m_Manager.RegisterNetObject(pVehicle);
				pVehicle->SetPosition(CVector3D((float)(i % 100) * 10.0f, (float)(i / 100) * 10.0f, 5.0f));
				m_Vehicles.emplace_back(pVehicle);
				pVehicle->Release();
			}
			m_State.SetScripting(&m_Scripting);
		}
		~CVectorWorld()
		{
			for (CServerVehicle* pVehicle : m_Vehicles)
				m_Manager.DestroyObject(pVehicle, true, false);
			m_Vehicles.clear();
			m_Manager.SetEventSink(nullptr);
		}

		// The property of that name of the class or its bases; null when it
		// has no typed access.
		const ReflectedProperty* Find(eGTAClass kind, const char* szName)
		{
			ReflectedProperty* pProperty = m_Manager.GetClass(kind)->GetProperty(szName);
			return pProperty && pProperty->HasVector3Getter() && pProperty->HasVector3Setter() ? pProperty : nullptr;
		}

		CNetCompatibilityShim m_Sink;
		CScripting m_Scripting;
		CGTAServerManager m_Manager;
		std::vector<Strong<CServerVehicle>> m_Vehicles;
		CNativeState m_State;
	};

	CVectorWorld& World()
	{
		static CVectorWorld* s_pWorld = new CVectorWorld();
		return *s_pWorld;
	}

	// Times fnPass over all the vehicles, and the baseline pass beside it in
	// the same iteration.
	template<class TPass, class TBaseline>
	void TimeAgainstBaseline(benchmark::State& state, TPass fnPass, TBaseline fnBaseline)
	{
		using Clock = std::chrono::steady_clock;
		double dRow = 0.0, dBaseline = 0.0;
		for (auto _ : state)
		{
			auto start = Clock::now();
			if (!fnPass())
			{
				state.SkipWithError("an access failed");
				return;
			}
			auto middle = Clock::now();
			fnBaseline();
			auto end = Clock::now();
			double dPass = std::chrono::duration<double>(middle - start).count();
			dRow += dPass;
			dBaseline += std::chrono::duration<double>(end - middle).count();
			state.SetIterationTime(dPass);
		}
		double accesses = (double)state.iterations() * VEHICLES;
		state.counters["ns"] = dRow * 1e9 / accesses;
		state.counters["plain_ns"] = dBaseline * 1e9 / accesses;
		state.counters["x_plain"] = dBaseline > 0.0 ? dRow / dBaseline : 0.0;
		state.SetItemsProcessed((int64_t)accesses);
	}

	// The baseline: the vehicle's own setter, called directly.
	void PlainWrites()
	{
		CVector3D vec(1.0f, 2.0f, 3.0f);
		for (CServerVehicle* pVehicle : World().m_Vehicles)
		{
			vec.x += 0.25f;
			pVehicle->CServerEntity::SetPosition(vec);
		}
		benchmark::ClobberMemory();
	}

	// The property's typed access, or null after skipping the row.
	const ReflectedProperty* FindOrSkip(benchmark::State& state, eGTAClass kind, const char* szName)
	{
		const ReflectedProperty* pProperty = World().Find(kind, szName);
		if (!pProperty)
			state.SkipWithError("no typed access");
		return pProperty;
	}

	// One access as a host makes it: 'this' lent to the kept state for the access alone.
	bool Access(const ReflectedProperty* pProperty, CServerVehicle* pVehicle, CVector3D& vec, bool bWrite)
	{
		CNativeState& access = World().m_State;
		access.LendThis(pVehicle);
		g_szError[0] = '\0';
		bool bDone = bWrite ? pProperty->SetVector3(&access, vec) : pProperty->GetVector3(&access, vec);
		access.LendThis(nullptr);
		return bDone;
	}

	void VectorWrite(benchmark::State& state, eGTAClass kind, const char* szName)
	{
		const ReflectedProperty* pProperty = FindOrSkip(state, kind, szName);
		if (!pProperty)
			return;
		TimeAgainstBaseline(
			state,
			[&] {
				CVector3D vec(1.0f, 2.0f, 3.0f);
				bool bAll = true;
				for (CServerVehicle* pVehicle : World().m_Vehicles)
				{
					vec.x += 0.25f;
					bAll &= Access(pProperty, pVehicle, vec, true);
				}
				return bAll;
			},
			PlainWrites);
	}

	void VectorRead(benchmark::State& state, eGTAClass kind, const char* szName)
	{
		const ReflectedProperty* pProperty = FindOrSkip(state, kind, szName);
		if (!pProperty)
			return;
		CVectorWorld& world = World();
		TimeAgainstBaseline(
			state,
			[&] {
				float fSum = 0.0f;
				bool bAll = true;
				for (CServerVehicle* pVehicle : world.m_Vehicles)
				{
					CVector3D vec;
					bAll &= Access(pProperty, pVehicle, vec, false);
					fSum += vec.x;
				}
				benchmark::DoNotOptimize(fSum);
				return bAll;
			},
			[&] {
				float fSum = 0.0f;
				for (CServerVehicle* pVehicle : world.m_Vehicles)
				{
					CVector3D vec;
					pVehicle->CServerEntity::GetPosition(vec);
					fSum += vec.x;
				}
				benchmark::DoNotOptimize(fSum);
			});
	}
}

BENCHMARK_CAPTURE(VectorWrite, Position, GTA_CLASS_ENTITY, "position")->UseManualTime();
BENCHMARK_CAPTURE(VectorRead, Position, GTA_CLASS_ENTITY, "position")->UseManualTime();
BENCHMARK_CAPTURE(VectorWrite, Rotation, GTA_CLASS_ENTITY, "rotation")->UseManualTime();
BENCHMARK_CAPTURE(VectorRead, Rotation, GTA_CLASS_ENTITY, "rotation")->UseManualTime();
BENCHMARK_CAPTURE(VectorWrite, Velocity, GTA_CLASS_PHYSICAL, "velocity")->UseManualTime();
BENCHMARK_CAPTURE(VectorRead, Velocity, GTA_CLASS_PHYSICAL, "velocity")->UseManualTime();
