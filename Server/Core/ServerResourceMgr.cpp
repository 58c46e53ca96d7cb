/*
 * Acts as the server-side resource manager: it tells joined clients when resources start or stop,
 * and removes a stopping resource's elements before the base class cleans up.
 * WriteAnnouncedResources builds the whole list for a joining client, while RefreshResourceState
 * sends one-resource updates through SendToJoinedClients.
 */
#include "ServerResourceMgr.h"
#include "Multiplayer/PacketsToClient.h"
#include "ServerView.h"
#include "Engine/TavrinHash.h"
#include "Multiplayer/NetObjectMgr.h"

using namespace Tavrin3D;

CServerResourceMgr::CServerResourceMgr(Context* pContext, IServerView* pServer)
	: CNetGameResourceMgr(pContext), m_pServer(pServer)
{
}

CServerResourceMgr::~CServerResourceMgr()
{
}

bool CServerResourceMgr::IsAnnounced(CResource* pResource)
{
	return pResource && pResource->IsStarted() && !pResource->IsStopping();
}

bool CServerResourceMgr::WriteAnnouncedResources(Stream* pStream) const
{
	// The count is written before the entries, so both loops apply the same IsAnnounced test to
	// this one local vector.
	std::vector<Strong<CResource>> resources = GetResources();
	uint32 uiCount = 0;
	for (const Strong<CResource>& pResource : resources)
		if (IsAnnounced(pResource))
			uiCount++;
	if (!CBinaryWriter(pStream).WriteUInt32(uiCount))
		return false;
	for (const Strong<CResource>& pResource : resources)
		if (IsAnnounced(pResource) && !pResource->WriteClientInfo(pStream))
			return false;
	return true;
}

void CServerResourceMgr::RefreshResourceState(CResource* pResource)
{
	if (!pResource)
		return;
	Strong<Packet> pPacket;
	if (pResource->IsStarted())
	{
		pPacket = Strong<Packet>::Adopt(new Packet(ToClient::PACKET_RESOURCES));
		// This is a one-entry list in the same layout as WriteAnnouncedResources produces; if
		// either write fails, nothing is sent.
		if (!CBinaryWriter(pPacket).WriteUInt32(1) || !pResource->WriteClientInfo(pPacket))
			return;
	}
	else
	{
		pPacket = Strong<Packet>::Adopt(new Packet(ToClient::PACKET_RESOURCE_STOPPED));
		CBinaryWriter(pPacket).WriteUInt32(GetNameKey(pResource->GetName()));
	}
	SendToJoinedClients(pPacket);
}

void CServerResourceMgr::SendToJoinedClients(Packet* pPacket)
{
	CNetMachines* pMachines = m_pServer ? m_pServer->GetMachines() : nullptr;
	if (!pMachines)
		return;
	// Every machine slot is checked, and consoles, machines without a peer and machines not yet
	// joined are skipped.
	for (size_t i = 0; i < CNetMachines::MAX_MACHINES; i++)
	{
		CNetMachine* pMachine = pMachines->GetMachine(i);
		if (pMachine && !pMachine->IsConsole() && pMachine->GetPeer() && pMachine->IsJoined())
			pMachine->SendPacket(pPacket, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, RESOURCE_CHANNEL);
	}
}

void CServerResourceMgr::RemoveThingsAssociatedWithResource(CResource* pResource)
{
	CNetObjectMgr* pElements = GetElementManager();
	if (pResource && pElements)
	{
		// Slot by slot, looking each one up again: a destruction takes the
		// element's children with it, and destroy handlers may change the
		// table. The resource takes no new elements meanwhile
		// (CResource::CanOwnElements); passes repeat while one destroys
		// anything, so an element registered meanwhile in a slot already
		// passed is not left behind.
		for (bool bFound = true; bFound;)
		{
			bFound = false;
			for (size_t slot = 0; slot < pElements->GetCapacity(); slot++)
			{
				CNetObject* pObject = pElements->GetObjectAt(slot);
				if (pObject && pObject->GetResource() == pResource)
					bFound |= pElements->DestroyObject(pObject, true, false);
			}
		}
	}
	// This runs even when pResource or the element manager is null.
	CNetGameResourceMgr::RemoveThingsAssociatedWithResource(pResource);
}
