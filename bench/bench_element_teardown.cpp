// Tearing a large world down: N vehicles, one in ten with a ped inside (half
// of them a script's ped, which is taken out, half a ped no script owns, which
// goes with its vehicle), made and then destroyed one by one, as a resource
// that stops or a destroyElement loop does. The baseline row makes and
// destroys the same number of plain objects: what a vehicle costs beyond that
// is its occupants, and must not grow with the size of the world.
#include <benchmark/benchmark.h>
#include <vector>
#include "Engine/TavrinObject.h"
#include "Network/NetCompatibilityShim.h"
#include "GTAServerManager.h"
#include "Elements/Object.h"
#include "Elements/Vehicle.h"

using namespace Tavrin3D;

namespace
{
	enum { PED_EVERY = 10 };

	// A manager as the server has it (ids are handed out), with no one connected.
	struct tWorld
	{
		tWorld() : m_Manager(nullptr, nullptr) { m_Manager.SetEventSink(&m_Sink); }
		~tWorld() { m_Manager.SetEventSink(nullptr); }

		template<class T> T* Add(T* pElement)
		{
			m_Manager.RegisterNetObject(pElement);
			pElement->Release();
			return pElement;
		}

		CNetCompatibilityShim m_Sink;
		CGTAServerManager m_Manager;
	};

	void VehiclesWithPedsTornDown(benchmark::State& state)
	{
		const size_t count = (size_t)state.range(0);
		Strong<CBaseObject> pResource = Strong<CBaseObject>::Adopt(new CBaseObject());
		for (auto _ : state)
		{
			tWorld world;
			std::vector<Strong<CNetObject>> vehicles;
			std::vector<Strong<CNetObject>> peds;
			vehicles.reserve(count);
			for (size_t i = 0; i < count; i++)
			{
				CServerVehicle* pVehicle = world.Add(new CServerVehicle(&world.m_Manager));
				vehicles.emplace_back(pVehicle);
				if (i % PED_EVERY != 0)
					continue;
				CServerPed* pPed = world.Add(new CServerPed(&world.m_Manager));
				if ((i / PED_EVERY) % 2 == 0)
					pPed->SetResource(pResource);
				pPed->SetVehicleEnteringState(pVehicle, 0, VEHICLE_ENTERING_STATE_INSIDE);
				peds.emplace_back(pPed);
			}
			for (CNetObject* pVehicle : vehicles)
				world.m_Manager.DestroyObject(pVehicle, true, false);
			for (CNetObject* pPed : peds)
				world.m_Manager.DestroyObject(pPed, true, false);
			if (world.m_Manager.GetObjectCount() != 0)
				state.SkipWithError("elements were left");
		}
		state.SetItemsProcessed((int64_t)(state.iterations() * count));
	}

	void PlainObjectsTornDown(benchmark::State& state)
	{
		const size_t count = (size_t)state.range(0);
		for (auto _ : state)
		{
			tWorld world;
			std::vector<Strong<CNetObject>> objects;
			objects.reserve(count);
			for (size_t i = 0; i < count; i++)
				objects.emplace_back(world.Add(new CServerObject(&world.m_Manager)));
			for (CNetObject* pObject : objects)
				world.m_Manager.DestroyObject(pObject, true, false);
			if (world.m_Manager.GetObjectCount() != 0)
				state.SkipWithError("elements were left");
		}
		state.SetItemsProcessed((int64_t)(state.iterations() * count));
	}
}

BENCHMARK(PlainObjectsTornDown)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(VehiclesWithPedsTornDown)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
