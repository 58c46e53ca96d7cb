// Client-created entities: the announcements of local vehicles and peds.
#include "Peer2PeerSystem.h"
#include <algorithm>
#include "Engine/TavrinStream.h"
#include "GTAServer.h"
#include "GTAServerManager.h"
#include "Elements/Entity.h"

using namespace Tavrin3D;
using namespace Tavrin3D::ToServer;

CPeer2PeerSystem::CPeer2PeerSystem(CGTAServerManager* pManager)
	: m_pManager(pManager)
{
}

bool CPeer2PeerSystem::IsEnabled() const
{
	CGTAServer* pServer = m_pManager ? m_pManager->GetServer() : nullptr;
	return pServer && pServer->GetSyncLocalEntities();
}

bool CPeer2PeerSystem::ProcessPacket(CNetMachine* pSender, uint32_t id, Stream* pStream)
{
	if (id != PACKET_LOCAL_VEHICLE && id != PACKET_LOCAL_PED)
		return false;
	if (!IsEnabled() || !pSender || pSender->IsConsole() || !pStream)
		return false;
	CreateLocalEntity(pSender, id == PACKET_LOCAL_VEHICLE ? ELEMENT_TYPE_VEHICLE : ELEMENT_TYPE_PED, pStream);
	return true;
}

namespace
{
	bool IsInWorld(CNetObject* pEntity) { return pEntity && pEntity->IsRegistered() && !pEntity->IsDeleting(); }

	// The entities that left the world are let go.
	void DropGone(std::vector<Weak<CNetObject>>& entities)
	{
		entities.erase(std::remove_if(entities.begin(), entities.end(), [](const Weak<CNetObject>& pEntity) {
			return !IsInWorld(pEntity);
		}), entities.end());
	}

	std::string AddressOf(CNetMachine* pClient)
	{
		TChar szAddress[64];
		return pClient->GetIPAddress().ToString(szAddress, sizeof(szAddress)) ? std::string(szAddress) : std::string();
	}
}

size_t CPeer2PeerSystem::GetEntityCount(CNetMachine* pClient)
{
	int32 iSlot = pClient ? pClient->GetIndex() : -1;
	if (iSlot < 0 || iSlot >= CNetMachine::MAX_MACHINES)
		return 0;
	// Entries of entities that left the world, or of an earlier client of the
	// slot, are dropped here.
	std::vector<tCreated>& created = m_rgCreated[iSlot];
	created.erase(std::remove_if(created.begin(), created.end(), [pClient](const tCreated& entry) {
		return entry.m_pClient.Get() != pClient || !IsInWorld(entry.m_pEntity);
	}), created.end());
	return created.size();
}

size_t CPeer2PeerSystem::GetAddressEntityCount(CNetMachine* pClient)
{
	auto it = pClient ? m_ByAddress.find(AddressOf(pClient)) : m_ByAddress.end();
	if (it == m_ByAddress.end())
		return 0;
	DropGone(it->second);
	size_t count = it->second.size();
	if (!count)
		m_ByAddress.erase(it);
	return count;
}

bool CPeer2PeerSystem::HasRoomFor(CNetMachine* pClient)
{
	// An entity whose client has left stays while another client has it, and
	// counts for its address as long.
	if (GetEntityCount(pClient) >= MAX_ENTITIES_PER_CLIENT || GetAddressEntityCount(pClient) >= MAX_ENTITIES_PER_ADDRESS)
		return false;
	// Every client-made entity still in the world counts against the clients' share.
	DropGone(m_All);
	size_t limit = m_pManager->GetCapacity() / 4 * CLIENT_SHARE_QUARTERS;
	return m_All.size() < limit && m_pManager->GetObjectCount() < m_pManager->GetCapacity();
}

bool CPeer2PeerSystem::IsNearAnEntity(const CVector3D& vecPosition) const
{
	for (size_t slot = 0; slot < m_pManager->GetCapacity(); slot++)
	{
		CNetObject* pObject = m_pManager->GetObjectAt(slot);
		if (!pObject || !pObject->IsType(ELEMENT_TYPE_ENTITY))
			continue;
		CVector3D vecOther;
		if (!pObject->GetPosition(vecOther))
			continue;
		float dx = vecOther.x - vecPosition.x, dy = vecOther.y - vecPosition.y, dz = vecOther.z - vecPosition.z;
		if (dx * dx + dy * dy + dz * dz < NEARNESS_LIMIT * NEARNESS_LIMIT)
			return true;
	}
	return false;
}

void CPeer2PeerSystem::CreateLocalEntity(CNetMachine* pSender, uint32_t uiType, Stream* pStream)
{
	CBinaryReader reader(pStream);
	uint32 uiLocalId = 0;
	uint64 uiToken = 0;
	// Without the pairing values the client could not use an answer anyway.
	if (!reader.ReadUInt32(&uiLocalId) || !reader.ReadUInt64(&uiToken))
		return;
	if (!HasRoomFor(pSender))
		return;

	Strong<CNetObject> pObject = Strong<CNetObject>::Adopt(m_pManager->Create((int)uiType));
	CServerEntity* pEntity = dynamic_cast<CServerEntity*>(pObject.Get());
	if (!pEntity)
		return;
	pEntity->SetLocalId((int32)uiLocalId);

	// A body that ends early leaves what it did not carry at the creation
	// values; each reader applies its part only when it read all of it.
	pEntity->ReadCreatePacket(pStream);
	// The syncer goes sender, none, sender: the sync body is read as the
	// sender's; the entity is then settled and flagged with no syncer (a change
	// away from a syncer would clear always-exist again); and the sender
	// becomes its syncer for good only once it is registered, so that the
	// manager hears of the change.
	// The sync body is the sender's word, judged as such (a ped may sit only
	// in a vehicle the sender has), whatever syncer the create part named.
	pEntity->SetSyncer(pSender, false);
	pEntity->ReadSyncPacket(pStream);
	// The networked-object part is the client's word on the syncer, the parent
	// and the name: the announcer syncs its own entity, which hangs under no
	// other element and takes no name that scripts look elements up by.
	pEntity->SetPendingParentId(INVALID_NETWORK_ID);
	pEntity->SetName(nullptr);
	pEntity->SetSyncer(nullptr, false);
	// Set once the syncer is settled: losing a syncer clears always-exist on a
	// transient element.
	pEntity->SetFlag(tNetObjectFlags::ALWAYS_EXIST_FOR_SYNCER, true);
	pEntity->SetFlag(tNetObjectFlags::TRANSIENT, true);

	if (uiType == ELEMENT_TYPE_VEHICLE)
	{
		uint8 ucKind = pEntity->GetCreationKind();
		CVector3D vecPosition;
		if ((ucKind == 1 || ucKind == 3) && pEntity->GetPosition(vecPosition) && IsNearAnEntity(vecPosition))
		{
			SendAnswer(pSender, uiType, uiLocalId, uiToken, INVALID_NETWORK_ID);
			return;
		}
	}

	if (!m_pManager->RegisterNetObject(pEntity))
		return;
	SendAnswer(pSender, uiType, uiLocalId, uiToken, pEntity->GetId());
	pEntity->SetCreatedFor((size_t)pSender->GetIndex(), true);
	pEntity->SetSyncer(pSender, false);

	int32 iSlot = pSender->GetIndex();
	if (iSlot >= 0 && iSlot < CNetMachine::MAX_MACHINES)
	{
		tCreated created;
		created.m_pClient = pSender;
		created.m_pEntity = pEntity;
		m_rgCreated[iSlot].push_back(created);
	}
	m_All.push_back(pEntity);
	m_ByAddress[AddressOf(pSender)].push_back(pEntity);
}

void CPeer2PeerSystem::SendAnswer(CNetMachine* pClient, uint32_t uiType, uint32_t uiLocalId, uint64_t uiToken, int32_t iId)
{
	if (pClient->IsConsole())
		return;
	Strong<Packet> pPacket = Strong<Packet>::Adopt(new Packet(ToClient::PACKET_LOCAL_ENTITY));
	CBinaryWriter writer(pPacket);
	writer.WriteUInt32(uiType);
	writer.WriteUInt32(uiLocalId);
	writer.WriteUInt64(uiToken);
	writer.WriteInt32(iId);
	pClient->SendPacket(pPacket, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, 0);
}
