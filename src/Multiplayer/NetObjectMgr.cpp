/*
 * Keeps the registry of networked objects: a fixed-capacity slot table with a free-slot hint, an
 * id index grown on demand, and a name index in which the latest holder answers. RegisterNetObject
 * takes a slot, assigns an id when a sink and machine table exist, indexes the object, takes a
 * reference and links pending parent-child pairs. DestroyObject raises OnElementDestroy, queues or
 * sends delete notices, undoes every index and drops that reference. The data-map helpers keep an
 * argument map within what one u16-counted wire record can carry, and ReadData fills such a map
 * from a stream.
 */
#include <algorithm>
#include "Multiplayer/NetObjectMgr.h"
#include "Multiplayer/PacketsToClient.h"
#include "StreamingIndex.h"
#include "SyncEntryCache.h"
#include "Scripting/Events.h"
#include "Scripting/ResourceMgr.h"
#include "Network/NetCompatibilityShim.h"
#include "Engine/TavrinStream.h"

namespace Tavrin3D
{
	using namespace ToClient;

	namespace
	{
		// Encoded size of one data-map entry: key, tag and body.
		bool GetEntrySize(const TString& key, CArgument* pValue, size_t& size)
		{
			size_t body = 0;
			if (!pValue->GetSize(body))
				return false;
			// The 1 is the one-byte type tag that WriteData puts between the key and the body.
			size = CBinaryWriter::GetStringSize(key.size()) + 1 + body;
			return true;
		}
	}

	CNetObjectMgr::CNetObjectMgr(CResourceMgr* pResourceMgr, bool bServer, size_t capacity)
		: m_pResourceMgr(pResourceMgr), m_bServer(bServer), m_pEventSink(nullptr), m_pNetMachines(new CNetMachines()),
		  m_Capacity(std::min<size_t>(capacity, MAX_OBJECTS)), m_Count(0), m_FirstFree(0), m_Used(m_Capacity, 0),
		  m_Objects(m_Capacity, nullptr), m_IdCount(0), m_PendingParents(0), m_iNextId(0), m_pClientClass(nullptr), m_pElementClass(nullptr),
		  m_pNetObjectFlagsClass(nullptr), m_pOnElementStreamIn(nullptr), m_pOnElementStreamOut(nullptr),
		  m_pOnElementDestroy(nullptr), m_pStreamingIndex(new CStreamingIndex()),
		  m_pSyncEntries(new CSyncEntryCache())
	{
		// Networked-object values in argument lists read through the registry
		// their container names.
		CArgument::SetNetObjectFactory([]() -> CArgument* { return new CArgumentNetObject(nullptr, nullptr); });
		// Without a resource manager the three event types stay null, and each On...Event method
		// then returns false, meaning nothing was prevented.
		if (!m_pResourceMgr)
			return;
		EventHandlers::CEventHandlers* pEvents = m_pResourceMgr->GetEventHandlers();
		m_pOnElementStreamIn = pEvents->CreateEventType("OnElementStreamIn", "Called when an element is about to stream in", 2, true);
		m_pOnElementStreamOut = pEvents->CreateEventType("OnElementStreamOut", "Called when an element is about to stream out", 2, true);
		m_pOnElementDestroy = pEvents->CreateEventType("OnElementDestroy", "Called when an element is about to be destroyed", 1, true);
		// Each trigger method puts the object first in its argument list, so argument 0 is the one
		// marked here.
		for (EventHandlers::CEventType* pType : { m_pOnElementStreamIn, m_pOnElementStreamOut, m_pOnElementDestroy })
			if (pType)
				pType->SetSourceIndex(0);
	}

	bool CNetObjectMgr::OnDestroyEvent(CNetObject* pObject)
	{
		if (!m_pOnElementDestroy)
			return false;
		// Unlike the stream events, this event has no handler-count shortcut, so arguments are
		// built on every destruction.
		CArgumentArray arguments(1);
		arguments.AddObject(pObject);
		bool bPrevented = false;
		m_pOnElementDestroy->Trigger(arguments, bPrevented);
		return bPrevented;
	}

	bool CNetObjectMgr::OnStreamInEvent(CNetObject* pObject, CNetMachine* pMachine)
	{
		// Most passes have no handler: no arguments are built for them.
		if (!m_pOnElementStreamIn || m_pOnElementStreamIn->GetHandlerCount() == 0)
			return false;
		CArgumentArray arguments(2);
		arguments.AddObject(pObject);
		arguments.AddObject(pMachine);
		bool bPrevented = false;
		m_pOnElementStreamIn->Trigger(arguments, bPrevented);
		return bPrevented;
	}

	bool CNetObjectMgr::OnStreamOutEvent(CNetObject* pObject, CNetMachine* pMachine)
	{
		if (!m_pOnElementStreamOut || m_pOnElementStreamOut->GetHandlerCount() == 0)
			return false;
		CArgumentArray arguments(2);
		arguments.AddObject(pObject);
		arguments.AddObject(pMachine);
		bool bPrevented = false;
		m_pOnElementStreamOut->Trigger(arguments, bPrevented);
		return bPrevented;
	}

	void CNetObjectMgr::RemoveHandlersOfSource(CBaseObject* pSource)
	{
		if (m_pResourceMgr)
			m_pResourceMgr->GetEventHandlers()->RemoveHandlersWithSource(pSource);
	}

	void CNetObjectMgr::RemoveEventTypeHandlers()
	{
		for (EventHandlers::CEventType* pType : { m_pOnElementStreamIn, m_pOnElementStreamOut, m_pOnElementDestroy })
			if (pType)
				pType->RemoveHandlers();
	}

	CNetObjectMgr::~CNetObjectMgr()
	{
		// Runs while the streaming index and sync cache still exist, since DestroyObject and
		// FreeSlot reach them through m_pStreamingIndex and OnSyncerStateChanged.
		DestroyAllObjects();
		delete m_pStreamingIndex;
		m_pStreamingIndex = nullptr;
		delete m_pSyncEntries;
		m_pSyncEntries = nullptr;
		delete m_pNetMachines;
		m_pNetMachines = nullptr;
	}

	void CNetObjectMgr::SetScriptClasses(ReflectedClass* pClient, ReflectedClass* pElement, ReflectedClass* pFlags)
	{
		m_pClientClass = pClient;
		m_pElementClass = pElement;
		m_pNetObjectFlagsClass = pFlags;
	}

	void CNetObjectMgr::DestroyAllObjects()
	{
		RemoveEventTypeHandlers();
		// Both passes test m_Used and never m_Count, because DestroyObject frees slots while the
		// walk is in progress.
		for (size_t i = 0; i < m_Capacity; i++)
		{
			if (m_Used[i])
				DestroyObject(m_Objects[i], true, false);
		}
		// What refused destruction is let go: it must not keep pointing at a
		// manager that is about to disappear.
		for (size_t i = 0; i < m_Capacity; i++)
		{
			if (!m_Used[i])
				continue;
			// The strong hold keeps the object alive past Release below, which drops the reference
			// RegisterNetObject took.
			Strong<CNetObject> pObject = m_Objects[i];
			pObject->DropData();
			pObject->LeaveParent();
			pObject->m_iId = INVALID_NETWORK_ID;
			FreeSlot(pObject);
			ForgetSyncer(pObject);
			pObject->m_pManager = nullptr;
			pObject->Release();
		}
		// Swapping with an empty vector releases the storage, which clear() would keep.
		std::vector<CNetObject*>().swap(m_IdIndex);
		m_IdCount = 0;
		m_NameIndex.clear();
		m_pLocalPlayer = nullptr;
	}

	CNetObject* CNetObjectMgr::GetObjectFromId(int32 iId) const
	{
		// Negative ids and ids past the grown index both yield null, so INVALID_NETWORK_ID can be
		// passed safely.
		return iId >= 0 && (size_t)iId < m_IdIndex.size() ? m_IdIndex[(size_t)iId] : nullptr;
	}

	void CNetObjectMgr::IndexId(CNetObject* pObject)
	{
		size_t id = (size_t)pObject->m_iId;
		// The index grows to the highest id seen; for example, registering id 300 into an empty
		// index makes it 301 entries long.
		if (id >= m_IdIndex.size())
			m_IdIndex.resize(id + 1, nullptr);
		// m_IdCount counts only the non-null entries, so overwriting an id that already has an
		// object does not count it twice.
		if (!m_IdIndex[id])
			m_IdCount++;
		m_IdIndex[id] = pObject;
	}

	void CNetObjectMgr::UnindexId(CNetObject* pObject)
	{
		int32 iId = pObject->m_iId;
		// Checking the holder first keeps an object whose id was reused by another from clearing
		// that other's entry.
		if (GetObjectFromId(iId) != pObject)
			return;
		m_IdIndex[(size_t)iId] = nullptr;
		if (--m_IdCount == 0)
			std::vector<CNetObject*>().swap(m_IdIndex);
	}

	void CNetObjectMgr::OnPendingParentChanged(int32 iOld, int32 iNew)
	{
		// Each bool counts as 0 or 1: going from -1 to 5 adds one, 5 to 7 adds nothing, and 5 to
		// -1 subtracts one.
		m_PendingParents = m_PendingParents + (iNew >= 0) - (iOld >= 0);
	}

	CNetObject* CNetObjectMgr::GetObjectFromName(const TChar* szName) const
	{
		if (!szName)
			return nullptr;
		auto it = m_NameIndex.find(szName);
		// The vector's back is the latest holder; an emptied vector is erased by UnindexName, and
		// the empty() test covers any left behind.
		return (it != m_NameIndex.end() && !it->second.empty()) ? it->second.back() : nullptr;
	}

	void CNetObjectMgr::IndexName(CNetObject* pObject)
	{
		if (!pObject->HasName())
			return;
		std::vector<CNetObject*>& holders = m_NameIndex[pObject->GetName()];
		// Any earlier entry for this object is removed first, so indexing again moves it to the
		// end instead of listing it twice.
		holders.erase(std::remove(holders.begin(), holders.end(), pObject), holders.end());
		holders.push_back(pObject);
	}

	void CNetObjectMgr::UnindexName(CNetObject* pObject)
	{
		if (!pObject->HasName())
			return;
		auto it = m_NameIndex.find(pObject->GetName());
		if (it == m_NameIndex.end())
			return;
		std::vector<CNetObject*>& holders = it->second;
		holders.erase(std::remove(holders.begin(), holders.end(), pObject), holders.end());
		if (holders.empty())
			m_NameIndex.erase(it);
	}

	int32 CNetObjectMgr::NextAvailableId()
	{
		// A counter reset to 0 by DestroyObject, or one set out of range through SetNextId, starts
		// again at FIRST_NETWORK_ID.
		if (m_iNextId < FIRST_NETWORK_ID || m_iNextId > LAST_NETWORK_ID)
			m_iNextId = FIRST_NETWORK_ID;
		// The table holds fewer objects than the range has ids, so a free one
		// turns up; counting stays in positive numbers.
		while (GetObjectFromId(m_iNextId))
		{
			if (m_iNextId == INT32_MAX)
				m_iNextId = FIRST_NETWORK_ID;
			else
				m_iNextId++;
		}
		int32 iId = m_iNextId;
		// The id after the one handed out becomes the next to try; INT32_MAX wraps to
		// FIRST_NETWORK_ID instead of overflowing.
		m_iNextId = (iId == INT32_MAX) ? FIRST_NETWORK_ID : iId + 1;
		return iId;
	}

	bool CNetObjectMgr::RegisterNetObject(CNetObject* pObject)
	{
		if (!pObject)
			return false;
		// Registering twice is a success that changes nothing.
		if (pObject->IsRegistered())
			return true;
		// A destroyed object stays destroyed: it could never be destroyed again.
		if (pObject->IsDeleting())
			return false;
		if (m_Count >= m_Capacity)
			return false;
		// No slot below m_FirstFree is free, because FreeSlot lowers it to any slot it releases,
		// so the scan can start there.
		size_t slot = m_FirstFree;
		while (slot < m_Capacity && m_Used[slot])
			slot++;
		if (slot == m_Capacity)
			return false;

		m_Used[slot] = 1;
		m_Objects[slot] = pObject;
		m_Count++;
		// This is only a hint: slot + 1 may be in use, and the next registration then scans
		// forward from it.
		m_FirstFree = slot + 1;
		pObject->m_iIndex = (int32)slot;
		pObject->SetFlag(tNetObjectFlags::REGISTERED, true);
		pObject->m_pManager = this;
		// GetFirstCreatedIndex returns a negative value once no machine remains, which ends the
		// walk; each machine the object already exists on is reported here.
		for (int32 i = pObject->GetFirstCreatedIndex(); i >= 0; i = pObject->GetFirstCreatedIndex((size_t)i + 1))
			OnCreatedChanged(pObject, (size_t)i);
		if (pObject->m_iPendingParentId >= 0)
			m_PendingParents++;

		// Without a sink and machine table, or with an id already set, no id is drawn; an object
		// that keeps INVALID_NETWORK_ID returns early below and takes no part in parent linking.
		if (pObject->m_iId == INVALID_NETWORK_ID && m_pEventSink && m_pNetMachines)
		{
			pObject->m_iId = NextAvailableId();
			IndexId(pObject);
		}
		IndexName(pObject);
		// An object registered during a streaming pass is looked at by every
		// machine still to come in that pass, and indexed at the next.
		if (m_pStreamingIndex)
		{
			m_pStreamingIndex->MarkStale(slot);
			if (m_pStreamingIndex->m_bActive)
				m_pStreamingIndex->m_AddedInPass.push_back((int32)slot);
		}
		if (pObject->IsDirtyForAnyone())
			OnDirtied(pObject);
		OnSyncerStateChanged();

		// This reference belongs to the manager and is dropped in DestroyObject or
		// DestroyAllObjects.
		pObject->AddRef();
		if (!pObject->m_pSyncData)
			pObject->CreateNetSyncData();
		if (!pObject->m_pBlender)
			pObject->CreateNetBlender();
		pObject->OnCreated();

		int32 iId = pObject->m_iId;
		// OnCreated may destroy or unregister the object, so registration is checked again before
		// parents are linked.
		if (iId == INVALID_NETWORK_ID || !pObject->IsRegistered())
			return true;
		if (pObject->m_iPendingParentId >= 0)
		{
			CNetObject* pParent = GetObjectFromId(pObject->m_iPendingParentId);
			if (pParent && pParent->IsRegistered())
				pObject->SetParent(pParent);
		}
		// Children that named this object before it was registered, in id
		// order. Linking sends packets, so the candidates are collected first.
		std::vector<Strong<CNetObject>> children;
		// The scan is skipped entirely when no registered object has a pending parent.
		for (size_t id = 0; m_PendingParents && id < m_IdIndex.size(); id++)
		{
			CNetObject* pCandidate = m_IdIndex[id];
			if (pCandidate && pCandidate != pObject && pCandidate->m_iPendingParentId == iId)
				children.push_back(pCandidate);
		}
		for (CNetObject* pChild : children)
			pChild->SetParent(pObject);
		return true;
	}

	void CNetObjectMgr::FreeSlot(CNetObject* pObject)
	{
		int32 slot = pObject->m_iIndex;
		// Each condition is checked, so freeing an object that never held this slot leaves the
		// table untouched, while the flag and index below are still cleared.
		if (slot >= 0 && (size_t)slot < m_Capacity && m_Used[slot] && m_Objects[slot] == pObject)
		{
			if (m_pStreamingIndex)
				m_pStreamingIndex->ForgetSlot((size_t)slot);
			m_Used[slot] = 0;
			m_Objects[slot] = nullptr;
			m_Count--;
			// Keeps the rule that no free slot lies below m_FirstFree.
			m_FirstFree = std::min(m_FirstFree, (size_t)slot);
		}
		if (pObject->IsRegistered() && pObject->m_iPendingParentId >= 0)
			m_PendingParents--;
		pObject->m_iIndex = -1;
		pObject->SetFlag(tNetObjectFlags::REGISTERED, false);
	}

	bool CNetObjectMgr::DestroyObject(CNetObject* pObject, bool bSendToHost, bool bForce)
	{
		if (!pObject)
			return false;
		// The DELETING check stops a handler that destroys the object again from re-entering this
		// method.
		if (pObject->IsDeleting() || !pObject->CanBeDeleted())
			return false;
		// Handlers and the steps below may drop every other reference.
		Strong<CNetObject> pHold = pObject;
		pObject->SetFlag(tNetObjectFlags::DELETING, true);

		bool bPrevented = OnDestroyEvent(pObject);
		// A prevention by a handler is acted on only in this branch, and bForce overrides it; the
		// flag is then cleared so the object can be destroyed later.
		if (pObject->m_iId == INVALID_NETWORK_ID)
		{
			if (!bForce && bPrevented)
			{
				pObject->SetFlag(tNetObjectFlags::DELETING, false);
				return false;
			}
		}
		else if (m_bServer)
		{
			if (!m_pNetMachines)
			{
				if (g_bAsserts)
					TASSERT_TEXT("m_pNetMachines != nullptr");
			}
			else
				QueueDeletes(pObject);
		}
		else if (bSendToHost)
		{
			Strong<Packet> pPacket = Strong<Packet>::Adopt(new Packet(PACKET_DELETE));
			CBinaryWriter writer(pPacket);
			// A count of 1 followed by the one id, the same layout SendPendingDeletes uses for
			// many ids.
			writer.WriteUInt16(1);
			writer.WriteInt32(pObject->m_iId);
			SendHostPacket(pPacket, CHANNEL_OBJECTS);
		}

		// An object destroyed without ever being registered keeps no data
		// either (values that refer back to it would keep it forever), and no
		// syncer: only registered objects hear of a machine leaving.
		if (!pObject->IsRegistered() || pObject->m_pManager != this)
		{
			pObject->DropData();
			ForgetSyncer(pObject);
			// DELETING stays set here, so RegisterNetObject refuses this object from now on.
			return true;
		}

		if (m_pNetMachines)
		{
			// Any machine whose player is this object stops referring to it.
			for (size_t i = 0; i < CNetMachines::MAX_MACHINES; i++)
			{
				CNetMachine* pMachine = m_pNetMachines->GetMachine(i);
				if (pMachine && pMachine->GetPlayer() == pObject)
					pMachine->SetPlayer(nullptr);
			}
		}

		RemoveHandlersOfSource(pObject);
		pObject->DropData();
		pObject->Remove();

		// Runs before the id is cleared, because UnindexId looks the object up by m_iId.
		UnindexId(pObject);
		pObject->m_iId = INVALID_NETWORK_ID;
		OnStreamingChanged(pObject);
		pObject->ResetMachineStates();
		pObject->ClearWeakReferences();
		pObject->m_pResource = nullptr;
		// Remove() leaves the name index; an override that does not is covered here.
		UnindexName(pObject);

		FreeSlot(pObject);
		ForgetSyncer(pObject);
		// pHold still keeps the object alive until the method returns.
		pObject->Release();
		if (!m_IdCount)
			m_iNextId = 0;
		return true;
	}

	void CNetObjectMgr::ForgetSyncer(CNetObject* pObject)
	{
		pObject->m_pSyncer = nullptr;
		pObject->m_Flags.Set(tNetObjectFlags::FORCED_SYNCER, false);
		OnSyncerStateChanged();
	}

	bool CNetObjectMgr::PossiblyDeleteObject(CNetObject* pObject)
	{
		// Only registered transient objects that no machine has created are destroyed; the return
		// says whether DestroyObject did so.
		if (!pObject || !pObject->IsRegistered() || !pObject->GetFlag(tNetObjectFlags::TRANSIENT) ||
			pObject->IsCreatedForAnyone())
			return false;
		return DestroyObject(pObject, true, false);
	}

	void CNetObjectMgr::QueueDeletes(CNetObject* pObject)
	{
		// Machine indexes outside the per-machine queues are skipped, and the walk stops at the
		// first such one.
		for (int32 i = pObject->GetFirstCreatedIndex(); i >= 0 && i < CNetMachines::MAX_MACHINES;
			 i = pObject->GetFirstCreatedIndex((size_t)i + 1))
			m_PendingDeletes[i].push_back(pObject->GetId());
	}

	void CNetObjectMgr::DropPendingDeletes(size_t machine)
	{
		if (machine < CNetMachines::MAX_MACHINES)
			std::vector<int32>().swap(m_PendingDeletes[machine]);
	}

	size_t CNetObjectMgr::SendPendingDeletes(CNetMachine* pMachine, size_t room)
	{
		int32 index = pMachine ? pMachine->GetIndex() : -1;
		if (index < 0 || index >= CNetMachines::MAX_MACHINES || m_PendingDeletes[index].empty())
			return 0;
		std::vector<int32>& ids = m_PendingDeletes[index];
		// The count is a u16: a long queue goes in as many packets as it takes.
		size_t sent = 0, bytes = 0;
		// room - min(room, bytes) cannot go below zero even when a packet's length overshoots
		// room.
		while (sent < ids.size() && (room - std::min(room, bytes)) >= sizeof(int32))
		{
			// For example, with room 100 and 30 queued ids, the first packet carries min(30,
			// 65535, 25) = 25 ids; the other 5 stay queued if that packet's length has already
			// used up the room.
			size_t count = std::min<size_t>({ ids.size() - sent, 0xFFFF, (room - bytes) / sizeof(int32) });
			Strong<Packet> pPacket = Strong<Packet>::Adopt(new Packet(PACKET_DELETE));
			CBinaryWriter writer(pPacket);
			writer.WriteUInt16((uint16)count);
			for (size_t i = sent; i < sent + count; i++)
				writer.WriteInt32(ids[i]);
			// A console machine's packet is built and counted, but it is not sent.
			if (!pMachine->IsConsole())
				pMachine->SendPacket(pPacket, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, CHANNEL_OBJECTS);
			sent += count;
			bytes += pPacket->GetLength();
		}
		if (sent < ids.size())
			ids.erase(ids.begin(), ids.begin() + (ptrdiff_t)sent);
		// What a bulk destruction made this long is not kept.
		else if (ids.capacity() > 1024)
			std::vector<int32>().swap(ids);
		else
			ids.clear();
		// The return is the bytes the packets took, including those built for a console machine.
		return bytes;
	}

	void CNetObjectMgr::SendPacketExcluding(Packet* pPacket, CNetMachine* pMachine, uint8 channel)
	{
		if (!m_pNetMachines)
		{
			if (g_bAsserts)
				TASSERT_TEXT("m_pNetMachines != nullptr");
			return;
		}
		m_pNetMachines->SendToClients(pPacket, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, channel, pMachine);
	}

	bool CNetObjectMgr::SendEveryonePacket(Packet* pPacket, uint8 channel)
	{
		// False in client mode or without a sink or machine table, and then nothing is sent.
		if (!m_bServer || !m_pEventSink || !m_pNetMachines)
			return false;
		m_pNetMachines->SendToClients(pPacket, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, channel);
		return true;
	}

	bool CNetObjectMgr::SendHostPacket(Packet* pPacket, uint8 channel)
	{
		if (m_bServer || !m_pEventSink)
			return false;
		// In client mode the one connected peer is the host.
		return m_pEventSink->SendEveryonePacket(pPacket, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, channel);
	}

	bool CNetObjectMgr::SetData(CArgumentMap& map, const TChar* szKey, CArgument* pValue)
	{
		if (!szKey)
			return false;
		if (!pValue || pValue->IsNull())
		{
			map.Remove(szKey);
			return true;
		}
		// The map without the key: what the key held now is replaced.
		TString key(szKey);
		// Starts at 2 for the u16 entry count written by WriteData.
		size_t others = 2;
		for (const auto& other : map)
		{
			if (other.first == key)
				continue;
			size_t size = 0;
			if (!GetEntrySize(other.first, other.second, size))
				return false;
			others += size;
			// Stops as soon as the other entries alone are too large, without measuring the rest.
			if (others > MAX_DATA_MAP_SIZE)
				return false;
		}
		size_t size = 0;
		// The running size is discarded; this overload measures the map afresh on each call.
		return StoreData(map, key, pValue, others, size);
	}

	bool CNetObjectMgr::SetData(CArgumentMap& map, const TChar* szKey, CArgument* pValue, size_t& size)
	{
		if (!szKey)
			return false;
		TString key(szKey);
		// The size parameter is the map's current encoded size; the old entry for the key is taken
		// out before the new one is measured.
		CArgument* pOld = map.Get(szKey);
		size_t oldEntry = 0;
		if (pOld && !GetEntrySize(key, pOld, oldEntry))
			return false;
		// For example, with size 50 and an old entry of 10 bytes, others is 40, and a new 12-byte
		// entry leaves size at 52.
		return StoreData(map, key, pValue, size - oldEntry, size);
	}

	bool CNetObjectMgr::StoreData(CArgumentMap& map, const TString& key, CArgument* pValue, size_t others, size_t& size)
	{
		if (!pValue || pValue->IsNull())
		{
			map.Remove(key.c_str());
			size = others;
			return true;
		}

		// Only what the wire can carry is kept: a value without a binary form
		// would make every later record of the map unwritable.
		size_t entry = 0;
		if (!GetEntrySize(key, pValue, entry))
			return false;
		// A key already present may always be replaced; only a new key is refused once the map
		// holds MAX_DATA_MAP_ENTRIES.
		if (!map.Get(key.c_str()) && map.GetCount() >= MAX_DATA_MAP_ENTRIES)
			return false;
		size_t total = others + entry;
		if (total > MAX_DATA_MAP_SIZE)
			return false;

		// The map stores a clone, so the caller keeps ownership of pValue; size changes only on
		// success.
		CArgument* pClone = pValue->Clone();
		if (!pClone || !map.Set(key.c_str(), pClone))
			return false;
		size = total;
		return true;
	}

	bool CNetObjectMgr::GetDataSize(CArgumentMap& map, size_t& size)
	{
		// The 2 bytes of the u16 count plus each entry; false if any value has no encoded size.
		size = 2;
		for (const auto& entry : map)
		{
			size_t entrySize = 0;
			if (!GetEntrySize(entry.first, entry.second, entrySize))
				return false;
			size += entrySize;
		}
		return true;
	}

	bool CNetObjectMgr::WriteData(CArgumentMap& map, Stream* pStream)
	{
		// With at most 0xFFFF entries the u16 cast below does not truncate.
		if (!pStream || map.GetCount() > MAX_DATA_MAP_ENTRIES)
			return false;
		CBinaryWriter writer(pStream);
		if (!writer.WriteUInt16((uint16)map.GetCount()))
			return false;
		for (const auto& entry : map)
		{
			// Writing stops at the first failure, and the stream keeps whatever was already
			// written.
			if (!writer.WriteString(entry.first) || !writer.WriteUInt8(entry.second->GetType()) ||
				!entry.second->Write(pStream))
				return false;
		}
		return true;
	}

	bool CNetObjectMgr::ReadData(CArgumentMap& map, Stream* pStream)
	{
		CBinaryReader reader(pStream);
		uint16 count = 0;
		// The map's size is kept as entries arrive: measuring the whole map for
		// each of them would let one packet cost seconds.
		size_t size = 0;
		// The starting size includes the entries the map already holds, since received keys are
		// added to them.
		if (!reader.ReadUInt16(&count) || !GetDataSize(map, size))
			return false;
		for (uint32 i = 0; i < count; i++)
		{
			TString key;
			uint8 type = 0;
			if (!reader.ReadString(key) || !reader.ReadUInt8(&type))
				return false;
			// A networked-object value gets this manager so that it can find objects by the ids it
			// reads.
			CArgument* pValue = (type == ARGUMENT_NETOBJECT) ? new CArgumentNetObject(this, nullptr) : CArgument::Create(type);
			if (!pValue)
				return false;
			pValue->SetContext(this);
			// Reading and size checking run for each entry, so a failure leaves the entries
			// already stored in the map.
			bool bOk = pValue->Read(pStream) && SetData(map, key.c_str(), pValue, size);
			// The map holds a clone, so this reference to the value read is dropped either way.
			pValue->Release();
			if (!bOk)
				return false;
		}
		return true;
	}
}
