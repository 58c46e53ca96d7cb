/*
 * A networked object (element): its place in a parent/child tree of fixed child slots, its
 * per-machine states, its syncer, name, dimension, data map and sync data, and the packets that
 * carry changes to them. Changes that affect streaming, syncing or naming are passed to the
 * manager through its On hooks, most of them only once the object is registered. Change packets go
 * out only after the object has an id, and only to joined, non-console machines whose created bit
 * is set. CArgumentNetObject carries an object as its id and resolves it again through the manager
 * when read.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include "Multiplayer/NetObject.h"
#include "Multiplayer/NetObjectMgr.h"
#include "Multiplayer/PacketsToClient.h"
#include "Engine/TavrinContext.h"
#include "Engine/TavrinStream.h"
#include "Engine/TavrinTime.h"

namespace Tavrin3D
{
	using namespace ToClient;

	namespace
	{
		// An object packet: u16 1, i32 id.
		Strong<Packet> NewObjectPacket(uint32 id, CNetObject* pObject)
		{
			Strong<Packet> pPacket = Strong<Packet>::Adopt(new Packet(id));
			CBinaryWriter writer(pPacket);
			writer.WriteUInt16(1);
			writer.WriteInt32(pObject->GetId());
			return pPacket;
		}
	}

	// A machine's index is used unchecked between the machine table and the
	// objects' per-machine states.
	static_assert((int)CNetMachine::MAX_MACHINES == (int)CNetObject::MAX_MACHINES, "one machine count");

	// CNetObject

	CNetObject::CNetObject(CNetObjectMgr* pManager, uint32 uiTypeMask)
		: m_pManager(pManager), m_uiTypeMask(uiTypeMask), m_iIndex(-1), m_ucChildCount(0), m_bSyncerCheckQueued(0), m_iId(INVALID_NETWORK_ID),
		  m_iPendingParentId(INVALID_NETWORK_ID), m_iDimension(0), m_uiLastSyncTime(0), m_pSyncer(nullptr), m_pParent(nullptr),
		  m_fStreamInDistance(0.0f), m_fStreamOutDistance(std::numeric_limits<float>::infinity()),
		  m_pSyncData(nullptr), m_pBlender(nullptr)
	{
		m_Flags.Reset();
	}

	CNetObject::~CNetObject()
	{
		// By this point the object should already be unregistered, detached and childless; the
		// steps after still leave the tree consistent when it is not.
		if (g_bAsserts)
		{
			if (GetId() != INVALID_NETWORK_ID)
				TASSERT_TEXT("GetId() == INVALID_NETWORK_ID");
			if (m_pParent != nullptr)
				TASSERT_TEXT("m_pParent == nullptr");
			if (m_ucChildCount != 0)
				TASSERT_TEXT("m_Children.GetCount() == 0");
		}
		LeaveParent();
		// Children that outlive their parent must not point at freed memory.
		if (m_pChildren)
		{
			for (CNetObject* pChild : m_pChildren->m_rgpSlots)
			{
				if (pChild)
					pChild->m_pParent = nullptr;
			}
			m_pChildren.reset();
		}
		m_ucChildCount = 0;
		delete m_pSyncData;
		delete m_pBlender;
	}

	ReflectedClass* CNetObject::GetReflectedClass()
	{
		if (m_pReflectedClass)
			return m_pReflectedClass;
		// The object's own class wins; otherwise the manager's element class is used.
		return m_pManager ? m_pManager->GetElementClass() : nullptr;
	}

	// The argument records the manager and the object's id as it is at the time the argument is
	// made.
	CArgument* CNetObject::CreateArgument()
	{
		return new CArgumentNetObject(m_pManager, this);
	}

	void CNetObject::LeaveParent()
	{
		CNetObject* pParent = m_pParent;
		if (!pParent)
			return;
		// A parent that had a child has its table (kept once made).
		for (uint32 i = 0; pParent->m_pChildren && i < MAX_CHILDREN; i++)
		{
			if (pParent->m_pChildren->m_rgpSlots[i] == this)
			{
				pParent->m_pChildren->m_rgpSlots[i] = nullptr;
				// The count drops only when this object was found in a slot.
				pParent->m_ucChildCount--;
				break;
			}
		}
		m_pParent = nullptr;
	}

	uint32 CNetObject::FindFreeChildSlot() const
	{
		// Returns the lowest empty slot; MAX_CHILDREN means the parent is full.
		for (uint32 i = 0; i < MAX_CHILDREN; i++)
		{
			if (!GetChild(i))
				return i;
		}
		return MAX_CHILDREN;
	}

	const TChar* CNetObject::GetParentRefusal(CNetObject* pParent) const
	{
		// Leaving a parent is always possible.
		if (!pParent)
			return nullptr;
		if (IsDestroyed())
			return "The element has been destroyed";
		if (pParent == this)
			return "An element cannot be its own parent";
		// The walk starts above pParent, which was already compared with this. For example, A
		// placed under its own child B finds A as B's parent and is refused.
		for (CNetObject* pAncestor = pParent->m_pParent; pAncestor; pAncestor = pAncestor->m_pParent)
		{
			if (pAncestor == this)
				return "An element cannot be the child of its own descendant";
		}
		// It would be taken apart with its parent at once, or never.
		if (pParent->IsDeleting())
			return "The parent has been destroyed";
		if (pParent->FindFreeChildSlot() == MAX_CHILDREN)
			return "The parent has no room for another child";
		return nullptr;
	}

	bool CNetObject::SetParent(CNetObject* pParent)
	{
		// Everything that can refuse is checked before anything changes.
		if (pParent == m_pParent || GetParentRefusal(pParent))
			return false;
		// The slot is found before leaving the old parent; the new parent differs from the old
		// one, so leaving frees none of its slots.
		uint32 uiSlot = pParent ? pParent->FindFreeChildSlot() : (uint32)MAX_CHILDREN;

		LeaveParent();
		if (pParent)
		{
			if (!pParent->m_pChildren)
				pParent->m_pChildren.reset(new tChildTable());
			pParent->m_pChildren->m_rgpSlots[uiSlot] = this;
			pParent->m_ucChildCount++;
			m_pParent = pParent;
		}
		// An attached object may be where its parent is, and is in its dimension.
		NoteStreamingChanged();
		// A parent set now supersedes one named by a create packet, which must
		// not link the object to whatever takes that id later.
		SetPendingParentId(INVALID_NETWORK_ID);

		Strong<Packet> pPacket = NewObjectPacket(PACKET_PARENT, this);
		// Machines that have the object get the new parent's id, or INVALID_NETWORK_ID when the
		// object is detached.
		CBinaryWriter(pPacket).WriteInt32(pParent ? pParent->GetId() : INVALID_NETWORK_ID);
		SendObjectRelatedPacket(pPacket);
		return true;
	}

	void CNetObject::Remove()
	{
		// Detaches from its own parent first; an object that has no parent is left as it is, since
		// SetParent refuses an unchanged parent.
		SetParent(nullptr);

		// Destroying a child changes the child table: walk a copy and keep every
		// child alive until it has been dealt with.
		Strong<CNetObject> rgpChildren[MAX_CHILDREN];
		for (uint32 i = 0; i < MAX_CHILDREN; i++)
			rgpChildren[i] = GetChild(i);
		for (uint32 i = 0; i < MAX_CHILDREN; i++)
		{
			CNetObject* pChild = rgpChildren[i];
			if (!pChild)
				continue;
			// Without a manager nothing is destroyed, and each child is only detached.
			bool bDestroyed = m_pManager && m_pManager->DestroyObject(pChild, false, true);
			// A child that was not destroyed, or not registered and so not taken
			// apart, is detached.
			if (!bDestroyed || pChild->m_pParent == this)
				pChild->SetParent(nullptr);
		}

		// Only a named object has an index entry to drop.
		if (HasName() && m_pManager)
			m_pManager->UnindexName(this);
	}

	bool CNetObject::WriteIdentifier(Stream* pStream)
	{
		CBinaryWriter writer(pStream);
		// Writes the type mask, then the id: 8 bytes.
		return writer.WriteUInt32(m_uiTypeMask) && writer.WriteInt32(m_iId);
	}

	bool CNetObject::WriteCreatePacket(Stream* pStream)
	{
		CBinaryWriter writer(pStream);
		// All bits set stands for no syncer; the reader turns any index above 255 into none.
		uint32 uiSyncer = m_pSyncer ? (uint32)m_pSyncer->GetIndex() : 0xFFFFFFFFu;
		bool bOk = writer.WriteUInt32(uiSyncer) && writer.WriteInt32(m_pParent ? m_pParent->GetId() : INVALID_NETWORK_ID) &&
			writer.WriteInt32(m_iDimension) && writer.WriteString(GetName()) && WriteDataMap(pStream);
		if (bOk && m_pSyncData)
			bOk = m_pSyncData->WriteCreateBlock(pStream);
		// The sync time is stamped even when a write failed.
		m_uiLastSyncTime = OS::GetTicks();
		return bOk;
	}

	bool CNetObject::WriteSyncPacket(Stream* pStream)
	{
		bool bOk = true;
		// Without sync data nothing is written, but the time is still stamped.
		if (m_pSyncData)
			bOk = m_pSyncData->WriteSyncBlock(pStream);
		m_uiLastSyncTime = OS::GetTicks();
		return bOk;
	}

	bool CNetObject::ReadCreatePacket(Stream* pStream)
	{
		// Everything is read first and applied only when the whole entry was
		// there: a malformed create leaves the object as it was.
		CBinaryReader reader(pStream);
		uint32 uiSyncer = 0xFFFFFFFFu;
		int32 iParent = INVALID_NETWORK_ID;
		int32 iDimension = 0;
		if (!reader.ReadUInt32(&uiSyncer) || !reader.ReadInt32(&iParent) || !reader.ReadInt32(&iDimension))
			return false;
		// A name longer than the bytes left is refused before anything is
		// allocated; reading on from inside it would misread the rest.
		TString name;
		if (!reader.ReadString(name))
			return false;
		if (!m_pManager)
			return false;
		CArgumentMap data;
		if (!m_pManager->ReadData(data, pStream))
			return false;
		// The sync block is read last, in the same order WriteCreatePacket writes it.
		if (m_pSyncData && !m_pSyncData->ReadCreateBlock(pStream))
			return false;

		// A forced syncer is kept, because SetSyncerId ignores the packet's choice in that case;
		// the parent is kept only as a pending id and is not linked here.
		SetSyncerId(uiSyncer > 255 ? -1 : (int32)uiSyncer);
		SetPendingParentId(iParent);
		m_iDimension = iDimension;
		SetName(name.c_str());
		if (data.GetCount())
		{
			// Every stored value has a binary form (storing refuses any other),
			// so the map always has a size.
			CArgumentMap& map = GetDataMap();
			size_t size = 0;
			// When the map's size cannot be had, no value is applied; keys absent from the packet
			// stay in the map either way.
			if (CNetObjectMgr::GetDataSize(map, size))
			{
				for (const auto& entry : data)
					CNetObjectMgr::SetData(map, entry.first.c_str(), entry.second, size);
			}
		}
		m_uiLastSyncTime = OS::GetTicks();
		return true;
	}

	bool CNetObject::ReadSyncPacket(Stream* pStream)
	{
		bool bOk = true;
		if (m_pSyncData)
			bOk = m_pSyncData->ReadSyncBlock(pStream);
		m_uiLastSyncTime = OS::GetTicks();
		return bOk;
	}

	bool CNetObject::CanSendSync()
	{
		// An attached object with ONLY_SYNC_IF_DETACHED sends no sync at all.
		return GetFlag(tNetObjectFlags::SEND_SYNC) && GetFlag(tNetObjectFlags::NETWORKED) &&
			(!m_pParent || !GetFlag(tNetObjectFlags::ONLY_SYNC_IF_DETACHED));
	}

	bool CNetObject::CanSendSyncToAny()
	{
		return GetFlag(tNetObjectFlags::SEND_SYNC) && GetFlag(tNetObjectFlags::NETWORKED) && m_pSyncer != nullptr;
	}

	bool CNetObject::CanSendSync(CNetMachine* pMachine)
	{
		if (!GetFlag(tNetObjectFlags::SEND_SYNC) || !GetFlag(tNetObjectFlags::NETWORKED))
			return false;
		// With no syncer there is no sync, and the syncer is never sent its own data.
		if (!m_pSyncer || m_pSyncer == pMachine)
			return false;
		// The object is skipped only for machines that have its parent.
		if (m_pParent && GetFlag(tNetObjectFlags::ONLY_SYNC_IF_DETACHED) && m_pParent->IsCreatedFor(pMachine))
			return false;
		return true;
	}

	bool CNetObject::CanBeSyncer(CNetMachine* pMachine)
	{
		// Any machine may sync a networked object.
		return GetFlag(tNetObjectFlags::NETWORKED);
	}

	bool CNetObject::CanExistForMachine(CNetMachine* pMachine)
	{
		if (!GetFlag(tNetObjectFlags::NETWORKED) || !pMachine)
			return false;
		int32 index = pMachine->GetIndex();
		if (index < 0 || index >= MAX_MACHINES || !ExistsFor((size_t)index))
			return false;
		// Once past the existence check, the object exists for the machine only when
		// DEFAULT_EXISTANCE is set.
		return GetFlag(tNetObjectFlags::DEFAULT_EXISTANCE);
	}

	void CNetObject::SetSyncer(CNetMachine* pMachine, bool bForced)
	{
		if (pMachine != m_pSyncer)
		{
			// A transient object stops always existing for the old syncer.
			if (m_pSyncer && GetFlag(tNetObjectFlags::TRANSIENT))
				SetFlag(tNetObjectFlags::ALWAYS_EXIST_FOR_SYNCER, false);
			m_pSyncer = pMachine;
			if (m_pManager)
				m_pManager->OnSyncerStateChanged();
			if (m_pManager && IsRegistered())
				m_pManager->OnSyncerChanged(this);
			CNetMachines* pMachines = m_pManager ? m_pManager->GetNetMachines() : nullptr;
			// Logged only when this process's own machine becomes the syncer of an object that has
			// an id.
			if (m_iId != INVALID_NETWORK_ID && pMachine && pMachines && pMachine == pMachines->GetOurMachine())
				Context::Log("Became syncer of %i", m_iId);
			Strong<Packet> pPacket = NewObjectPacket(PACKET_SYNCER, this);
			// Sends the new syncer's index, or -1 for none.
			CBinaryWriter(pPacket).WriteInt32(pMachine ? pMachine->GetIndex() : -1);
			SendObjectRelatedPacket(pPacket);
			// A syncer that does not have the object yet (a script's choice, a
			// player not yet sent to its client) is looked at again once the
			// streaming had its turn: one that cannot have it gives it up.
			if (pMachine && m_pManager && !IsCreatedFor(pMachine))
				m_pManager->OnSyncerLacksObject(this);
		}
		if (pMachine)
		{
			// The forced flag is set on every call, even one that names the current syncer.
			SetFlag(tNetObjectFlags::FORCED_SYNCER, bForced);
		}
		else
		{
			SetFlag(tNetObjectFlags::FORCED_SYNCER, false);
			if (GetFlag(tNetObjectFlags::TRANSIENT))
				SetFlag(tNetObjectFlags::ALWAYS_EXIST_FOR_SYNCER, false);
		}
	}

	void CNetObject::SetSyncerId(int32 iIndex)
	{
		// A forced syncer stays; an index out of range, or one for an empty slot, clears the
		// syncer.
		if (GetFlag(tNetObjectFlags::FORCED_SYNCER))
			return;
		CNetMachine* pMachine = nullptr;
		CNetMachines* pMachines = m_pManager ? m_pManager->GetNetMachines() : nullptr;
		if (iIndex >= 0 && iIndex < MAX_MACHINES && pMachines)
			pMachine = pMachines->GetMachine((size_t)iIndex);
		SetSyncer(pMachine, false);
	}

	void CNetObject::SetPendingParentId(int32 iId)
	{
		// The manager hears the old and new ids before the field changes.
		if (IsRegistered() && m_pManager)
			m_pManager->OnPendingParentChanged(m_iPendingParentId, iId);
		m_iPendingParentId = iId;
	}

	void CNetObject::SetDimension(int32 iDimension)
	{
		// No change means no packet.
		if (iDimension == m_iDimension)
			return;
		m_iDimension = iDimension;
		// Attached objects are in their parent's dimension.
		NoteStreamingChanged();
		Strong<Packet> pPacket = NewObjectPacket(PACKET_DIMENSION, this);
		CBinaryWriter(pPacket).WriteInt32(iDimension);
		SendObjectRelatedPacket(pPacket);
	}

	void CNetObject::SetName(const TChar* szName)
	{
		if (HasName())
		{
			// Only this object's own entry leaves the index.
			if (IsRegistered() && m_pManager)
				m_pManager->UnindexName(this);
			m_pName.reset();
		}
		// A null or empty name clears the name; the packet then carries an empty string.
		if (szName && szName[0])
		{
			m_pName.reset(new TString(szName));
			if (IsRegistered() && m_pManager)
				m_pManager->IndexName(this);
		}
		// The packet is sent even when the name did not change.
		if (m_iId != INVALID_NETWORK_ID)
		{
			Strong<Packet> pPacket = NewObjectPacket(PACKET_NAME, this);
			CBinaryWriter(pPacket).WriteString(GetName());
			SendObjectRelatedPacket(pPacket);
		}
	}

	const TString& CNetObject::GetName() const
	{
		static const TString s_strNone;
		return m_pName ? *m_pName : s_strNone;
	}

	void CNetObject::SetFlag(tNetObjectFlags::eFlag flag, bool bValue)
	{
		// A flag that does not change notifies nobody.
		if (m_Flags.Get(flag) == bValue)
			return;
		m_Flags.Set(flag, bValue);
		// Only the two syncer flags concern the syncer search, but any flag change may affect
		// streaming.
		if ((flag & (tNetObjectFlags::FIND_SYNCER | tNetObjectFlags::FORCED_SYNCER)) && m_pManager)
			m_pManager->OnSyncerStateChanged();
		NoteStreamingChanged();
	}

	void CNetObject::SetStreamInDistance(float f)
	{
		// There is no range check, and the manager is notified even when the value is the same;
		// the out distance starts infinite.
		m_fStreamInDistance = f;
		NoteStreamingChanged();
	}

	void CNetObject::SetStreamOutDistance(float f)
	{
		m_fStreamOutDistance = f;
		NoteStreamingChanged();
	}

	void CNetObject::NoteStreamingChanged()
	{
		if (m_pManager && IsRegistered())
			m_pManager->OnStreamingChanged(this);
	}

	void CNetObject::NoteMoved()
	{
		if (m_pManager && IsRegistered())
			m_pManager->OnMoved(this);
	}

	void CNetObject::SetMachineState(size_t index, uint8 ucState)
	{
		if (index >= MAX_MACHINES)
			return;
		m_MachineStates.Set(index, ucState);
		// The syncer state is told whenever the created bit is in the new state, whether or not
		// that bit changed.
		if ((ucState & MACHINE_CREATED) && m_pManager)
			m_pManager->OnSyncerStateChanged();
		NoteCreatedChanged(index);
		// Whether and how it streams for the machine may have changed.
		NoteStreamingChanged();
		if (ucState & MACHINE_DIRTY)
			NoteDirtied();
	}

	void CNetObject::SetDirtyForAll(bool bValue)
	{
		m_MachineStates.SetDirtyForAll(bValue);
		// Clearing dirtiness notifies nobody.
		if (bValue)
			NoteDirtied();
	}

	void CNetObject::SetCreatedForAll(bool bValue)
	{
		m_MachineStates.SetCreatedForAll(bValue);
		if (bValue && m_pManager)
			m_pManager->OnSyncerStateChanged();
		// Every index is notified, changed or not: 256 calls.
		for (size_t index = 0; index < MAX_MACHINES; index++)
			NoteCreatedChanged(index);
	}

	void CNetObject::NoteCreatedChanged(size_t index)
	{
		if (m_pManager && IsRegistered())
			m_pManager->OnCreatedChanged(this, index);
	}

	void CNetObject::NoteDirtied()
	{
		if (m_pManager && IsRegistered())
			m_pManager->OnDirtied(this);
	}

	void CNetObject::SetMachineState(size_t index, eMachineState bit, bool bValue)
	{
		if (index >= MAX_MACHINES)
			return;
		if (bit == MACHINE_CREATED && bValue && m_pManager)
			m_pManager->OnSyncerStateChanged();
		// The bits the streaming and sync steps change most go straight to their bitmaps.
		if (bit == MACHINE_CREATED)
		{
			m_MachineStates.SetCreated(index, bValue);
			NoteCreatedChanged(index);
		}
		else if (bit == MACHINE_DIRTY)
		{
			m_MachineStates.SetDirty(index, bValue);
			if (bValue)
				NoteDirtied();
		}
		else
		{
			// Other bits go through the byte block, which Set frees again once every machine is
			// back to the default.
			uint8 ucState = m_MachineStates.Get(index);
			m_MachineStates.Set(index, bValue ? (uint8)(ucState | bit) : (uint8)(ucState & ~bit));
			// Whether and how it streams for the machine may have changed.
			NoteStreamingChanged();
		}
	}

	void CNetObject::SetStreamedFor(size_t index, bool bValue)
	{
		if (index >= MAX_MACHINES)
			return;
		if (bValue && m_pManager)
			m_pManager->OnSyncerStateChanged();
		// Sets only the created bit, and tells the manager through OnStreamedFor instead of
		// OnCreatedChanged.
		m_MachineStates.SetCreated(index, bValue);
		if (m_pManager && IsRegistered())
			m_pManager->OnStreamedFor(this, index);
	}

	bool CNetObject::IsCreatedFor(CNetMachine* pMachine) const
	{
		// A machine not yet placed (index -1) has nothing created.
		return pMachine && pMachine->GetIndex() >= 0 && IsCreatedFor((size_t)pMachine->GetIndex());
	}

	void CNetObject::ResetMachineState(size_t index)
	{
		if (index >= MAX_MACHINES)
			return;
		// Only the MACHINE_RESET_KEPT bits survive, and MACHINE_EXISTS_FOR is set.
		m_MachineStates.Set(index, (uint8)((m_MachineStates.Get(index) & MACHINE_RESET_KEPT) | MACHINE_EXISTS_FOR));
		NoteCreatedChanged(index);
		// Whether and how it streams for the machine may have changed.
		NoteStreamingChanged();
	}

	void CNetObject::ResetMachineStates()
	{
		// The created bits are copied first, because the reset below may clear them and the
		// machines to notify are those that had the object.
		uint64 rguiCreated[CMachineStateTable::WORDS];
		for (size_t word = 0; word < CMachineStateTable::WORDS; word++)
			rguiCreated[word] = m_MachineStates.GetCreatedWord(word);
		if (m_MachineStates.HasOtherStates())
		{
			for (size_t index = 0; index < MAX_MACHINES; index++)
				m_MachineStates.Set(index, (uint8)((m_MachineStates.Get(index) & MACHINE_RESET_KEPT) | MACHINE_EXISTS_FOR));
		}
		else
		{
			// When no machine differs from the default in the byte block, clearing the two bitmaps
			// is the whole reset.
			m_MachineStates.SetCreatedForAll(false);
			m_MachineStates.SetDirtyForAll(false);
		}
		for (size_t word = 0; word < CMachineStateTable::WORDS; word++)
		{
			for (uint64 uiBits = rguiCreated[word]; uiBits; uiBits &= uiBits - 1)
				NoteCreatedChanged(word * 64 + (size_t)__builtin_ctzll(uiBits));
		}
		NoteStreamingChanged();
	}

	bool CNetObject::GetDistanceToMachine(CNetMachine* pMachine, float& fDistance)
	{
		if (!pMachine)
			return false;
		CNetObject* pPlayer = pMachine->GetPlayer();
		CVector3D vecPlayer, vecObject;
		if (!pPlayer || !pPlayer->GetPosition(vecPlayer) || !GetPosition(vecObject))
			return false;
		// The distance is measured to the machine's player; false without a player or without
		// either position.
		fDistance = GetDistance(vecPlayer, vecObject);
		return true;
	}

	CArgumentMap& CNetObject::GetDataMap()
	{
		// The map is made on first use, and DropData lets it go again.
		if (!m_pData)
			m_pData = Strong<CArgumentMap>::Adopt(new CArgumentMap());
		return *m_pData;
	}

	bool CNetObject::WriteDataMap(Stream* pStream)
	{
		if (m_pData)
			return CNetObjectMgr::WriteData(*m_pData, pStream);
		// No map: the encoding of an empty one.
		return CBinaryWriter(pStream).WriteUInt16(0);
	}

	void CNetObject::DropData()
	{
		m_pData = nullptr;
	}

	bool CNetObject::SetData(const TChar* szKey, CArgument* pValue, bool bSync)
	{
		if (!szKey || IsDestroyed())
			return false;
		// Removing from an object that has no data needs no map.
		bool bRemoving = !pValue || pValue->IsNull();
		if (!(bRemoving && !m_pData) && !CNetObjectMgr::SetData(GetDataMap(), szKey, pValue))
			return false;
		if (bSync)
		{
			Strong<Packet> pPacket = NewObjectPacket(PACKET_OBJECT_DATA, this);
			CBinaryWriter writer(pPacket);
			writer.WriteUInt16(1);
			writer.WriteString(szKey);
			CArgument* pStored = GetData(szKey);
			// After a removal the key has no entry, so nil is sent.
			writer.WriteUInt8(pStored ? (uint8)pStored->GetType() : (uint8)ARGUMENT_NIL);
			// When the stored value cannot be written, the packet is dropped, yet the value stays
			// stored and true is returned.
			if (pStored && !pStored->Write(pPacket))
				return true;
			SendObjectRelatedPacket(pPacket);
		}
		return true;
	}

	bool CNetObject::RemoveData(const TChar* szKey)
	{
		// Always synced, unlike SetData; a missing key sends nothing and returns false.
		if (!szKey || !m_pData || !m_pData->Remove(szKey))
			return false;
		Strong<Packet> pPacket = NewObjectPacket(PACKET_OBJECT_DATA, this);
		CBinaryWriter writer(pPacket);
		writer.WriteUInt16(1);
		writer.WriteString(szKey);
		writer.WriteUInt8(ARGUMENT_NIL);
		SendObjectRelatedPacket(pPacket);
		return true;
	}

	void CNetObject::ClearData()
	{
		if (m_pData)
			m_pData->Clear();
		// The cleared packet goes out even when there was no map.
		Strong<Packet> pPacket = NewObjectPacket(PACKET_OBJECT_DATA_CLEARED, this);
		SendObjectRelatedPacket(pPacket);
	}

	void CNetObject::SetNetSyncData(CNetSyncData* pSyncData)
	{
		// Takes ownership and deletes the previous object; setting the same one again deletes
		// nothing.
		if (pSyncData == m_pSyncData)
			return;
		delete m_pSyncData;
		m_pSyncData = pSyncData;
	}

	void CNetObject::SetNetBlender(CNetBlender* pBlender)
	{
		if (pBlender == m_pBlender)
			return;
		delete m_pBlender;
		m_pBlender = pBlender;
	}

	void CNetObject::SendObjectRelatedPacket(Packet* pPacket, CNetMachine* pExcluded)
	{
		CNetMachines* pMachines = m_pManager ? m_pManager->GetNetMachines() : nullptr;
		// Nothing is sent before the object has an id.
		if (!pMachines || m_iId == INVALID_NETWORK_ID)
			return;
		// Only the machines that have the object: most objects are streamed
		// to few of them.
		for (int32 i = GetFirstCreatedIndex(); i >= 0; i = GetFirstCreatedIndex((size_t)i + 1))
		{
			CNetMachine* pMachine = pMachines->GetMachine((size_t)i);
			if (pMachine && pMachine != pExcluded && pMachine->IsJoined() && !pMachine->IsConsole())
				pMachine->SendPacket(pPacket, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, CNetObjectMgr::CHANNEL_OBJECT_UPDATES);
		}
	}

	// CArgumentNetObject

	CArgumentNetObject::CArgumentNetObject(CNetObjectMgr* pManager, CNetObject* pObject)
		: CArgumentObject(ARGUMENT_NETOBJECT, pObject), m_pManager(pManager),
		  m_iId(pObject ? pObject->GetId() : INVALID_NETWORK_ID)
	{
		// The manager is also kept as the context, which Read falls back to when m_pManager is
		// null.
		m_pContext = pManager;
	}

	bool CArgumentNetObject::Read(Stream* pStream)
	{
		int32 iId = INVALID_NETWORK_ID;
		if (!CBinaryReader(pStream).ReadInt32(&iId))
			return false;
		CNetObjectMgr* pManager = m_pManager ? m_pManager : static_cast<CNetObjectMgr*>(m_pContext);
		// The id is kept even when no object is found, so Write can echo it.
		m_iId = iId;
		m_pObject = (iId >= 0 && pManager) ? pManager->GetObjectFromId(iId) : nullptr;
		return true;
	}

	bool CArgumentNetObject::GetSize(size_t& size)
	{
		// One int32 id.
		size = 4;
		return true;
	}

	bool CArgumentNetObject::Write(Stream* pStream)
	{
		CNetObject* pObject = GetNetObject();
		// The live object's id wins over the one stored when the argument was made or read.
		return CBinaryWriter(pStream).WriteInt32(pObject ? pObject->GetId() : m_iId);
	}

	CArgument* CArgumentNetObject::Clone()
	{
		CArgumentNetObject* pClone = new CArgumentNetObject(m_pManager, GetNetObject());
		// The stored id is copied, so an unresolved reference keeps the same id.
		pClone->m_iId = m_iId;
		pClone->m_pContext = m_pContext;
		return pClone;
	}
}
