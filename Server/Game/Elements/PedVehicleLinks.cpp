// The peds that name each vehicle id. Links are weak: a ped that dies without
// being removed leaves an empty link, dropped the next time its id is touched.
#include <algorithm>
#include "Elements/PedVehicleLinks.h"
#include "Ped.h"

using namespace Tavrin3D;

void CPedVehicleLinks::Unlink(CServerPed* pPed, int32_t iId)
{
	auto it = m_Peds.find(iId);
	if (it == m_Peds.end())
		return;
	std::vector<Weak<CServerPed>>& links = it->second;
	links.erase(std::remove_if(links.begin(), links.end(), [pPed](const Weak<CServerPed>& pLinked) {
		return !pLinked || pLinked.Get() == pPed;
	}), links.end());
	if (links.empty())
		m_Peds.erase(it);
}

void CPedVehicleLinks::Move(CServerPed* pPed, int32_t iOld, int32_t iNew)
{
	if (!pPed || iOld == iNew)
		return;
	if (iOld != INVALID_NETWORK_ID)
		Unlink(pPed, iOld);
	if (iNew != INVALID_NETWORK_ID)
		m_Peds[iNew].emplace_back(pPed);
}

void CPedVehicleLinks::Gather(int32_t iId, std::vector<Strong<CServerPed>>& peds)
{
	auto it = m_Peds.find(iId);
	if (it == m_Peds.end())
		return;
	std::vector<Weak<CServerPed>>& links = it->second;
	links.erase(std::remove_if(links.begin(), links.end(), [](const Weak<CServerPed>& pLinked) { return !pLinked; }),
		links.end());
	for (const Weak<CServerPed>& pLinked : links)
	{
		CServerPed* pPed = pLinked.Get();
		if (pPed->IsRegistered() && !pPed->IsDeleting() && pPed->GetVehicleId() == iId)
			peds.push_back(pPed);
	}
	if (links.empty())
		m_Peds.erase(it);
	// Slot order, as a walk of the table would meet them: the packets that
	// clear or destroy them go out in a fixed order.
	std::sort(peds.begin(), peds.end(), [](const Strong<CServerPed>& a, const Strong<CServerPed>& b) {
		return a->GetIndex() < b->GetIndex();
	});
}
