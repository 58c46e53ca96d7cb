#pragma once
// The registered peds that name each vehicle id, so that removing a vehicle
// finds the peds pointing at it without walking the object table.
#include <cstdint>
#include <unordered_map>
#include <vector>
#include "Engine/TavrinReference.h"

class CServerPed;

class CPedVehicleLinks
{
public:
	// The ped named iOld and now names iNew (-1: none).
	void Move(CServerPed* pPed, int32_t iOld, int32_t iNew);
	// The registered peds not being destroyed that still name the id, in slot
	// order, held so that destroying one cannot free another.
	void Gather(int32_t iId, std::vector<Tavrin3D::Strong<CServerPed>>& peds);
	// Ids that some ped is linked to (dead links included until their id is touched).
	size_t GetLinkedIdCount() const { return m_Peds.size(); }

private:
	void Unlink(CServerPed* pPed, int32_t iId);

	// Keyed by id, not by vehicle: a ped may name an id before a vehicle takes
	// it (a client's late sync), and that vehicle's removal must still find it.
	std::unordered_map<int32_t, std::vector<Tavrin3D::Weak<CServerPed>>> m_Peds;
};
