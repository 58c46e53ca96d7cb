#pragma once
// Networked objects: every world element the server replicates to its clients.
#include <cmath>
#include <memory>
#include "Engine/TavrinArguments.h"
#include "Engine/TavrinMath.h"
#include "Multiplayer/MachineStateTable.h"
#include "Multiplayer/WorldValues.h"

namespace Tavrin3D
{
	class CNetObjectMgr;
	class CNetMachine;
	class Stream;
	class Packet;

	enum { INVALID_NETWORK_ID = -1 };

	// Replication flags of an object (a u16; the script class NetObjectFlags views them).
	struct tNetObjectFlags
	{
		enum eFlag : uint16
		{
			REGISTERED = 1 << 0,            // in the manager's object table
			DELETING = 1 << 1,              // destruction under way
			ON_ALL_DIMENSIONS = 1 << 2,
			FORCED_SYNCER = 1 << 3,         // automatic syncer changes leave the syncer
			FIND_SYNCER = 1 << 4,
			SEND_SYNC = 1 << 5,
			DISTANCE_STREAMING = 1 << 6,
			ALWAYS_EXIST_FOR_SYNCER = 1 << 7,
			DEFAULT_EXISTANCE = 1 << 8,
			TRANSIENT = 1 << 9,             // destroyed when no machine has it any more
			ONLY_SYNC_IF_DETACHED = 1 << 10,
			NETWORKED = 1 << 11,
		};
		enum : uint16
		{
			DEFAULT_FLAGS = FIND_SYNCER | SEND_SYNC | DEFAULT_EXISTANCE | NETWORKED,
			KEPT_BITS = 0xF000,             // the top four bits survive a reset
		};

		tNetObjectFlags() : m_usFlags(DEFAULT_FLAGS) {}

		void Reset() { m_usFlags = (uint16)((m_usFlags & KEPT_BITS) | DEFAULT_FLAGS); }
		bool Get(eFlag flag) const { return (m_usFlags & flag) != 0; }
		void Set(eFlag flag, bool bValue)
		{
			m_usFlags = bValue ? (uint16)(m_usFlags | flag) : (uint16)(m_usFlags & ~flag);
		}

		uint16 m_usFlags;
	};

	// Extra create and sync data of an object; an element class that needs one
	// makes it in CreateNetSyncData.
	class CNetSyncData
	{
	public:
		virtual ~CNetSyncData() {}
		virtual bool WriteCreateBlock(Stream* pStream) = 0;
		virtual bool ReadCreateBlock(Stream* pStream) = 0;
		virtual bool WriteSyncBlock(Stream* pStream) = 0;
		virtual bool ReadSyncBlock(Stream* pStream) = 0;
	};

	// Smoothing of received state; made by CreateNetBlender when a class needs one.
	class CNetBlender
	{
	public:
		virtual ~CNetBlender() {}
	};

	class CNetObject : public CBaseObject
	{
	public:
		enum { MAX_CHILDREN = 8, MAX_MACHINES = CMachineStateTable::MACHINES };

		// Per-machine state bits; bits 4 to 7 are left alone by every reset.
		enum eMachineState : uint8
		{
			MACHINE_CREATED = CMachineStateTable::CREATED,
			MACHINE_DIRTY = CMachineStateTable::DIRTY,
			MACHINE_EXISTS_FOR = CMachineStateTable::EXISTS_FOR,
			MACHINE_ALWAYS_STREAM = CMachineStateTable::ALWAYS_STREAM,
			MACHINE_RESET_KEPT = 0xF0,
		};

		explicit CNetObject(CNetObjectMgr* pManager, uint32 uiTypeMask = 0);
		~CNetObject() override;

		// The class given to this object (a game element's own), else the
		// manager's script class Element.
		ReflectedClass* GetReflectedClass() override;
		CArgument* CreateArgument() override;
		// Joins the parent's child table (null: detach) and tells the machines
		// that have the object. Refused, with nothing changed, for the same
		// parent and for whatever GetParentRefusal refuses.
		virtual bool SetParent(CNetObject* pParent);
		// Why the object cannot take the parent (null: it can, and null, no
		// parent, it always can): the object itself or one of its descendants,
		// a full child table, a parent that is destroyed or being destroyed, or
		// an object that is destroyed.
		const TChar* GetParentRefusal(CNetObject* pParent) const;
		// Takes the object apart during destruction: detach, destroy the
		// children, leave the name index.
		virtual void Remove();
		virtual bool ReadCreatePacket(Stream* pStream);
		virtual bool ReadSyncPacket(Stream* pStream);
		virtual bool WriteCreatePacket(Stream* pStream);
		virtual bool WriteSyncPacket(Stream* pStream);
		virtual bool CanBeDeleted() { return true; }
		virtual bool CanSendSync();
		virtual bool CanSendSync(CNetMachine* pMachine);
		// False when CanSendSync(machine) is false for every machine (no
		// syncer, sync switched off): the sync step then asks once a round
		// rather than once a machine. A class that refuses sync for a reason of
		// its own refuses here too.
		virtual bool CanSendSyncToAny();
		virtual bool CanBeSyncer(CNetMachine* pMachine);
		virtual bool CanExistForMachine(CNetMachine* pMachine);
		// True for a class whose CanExistForMachine reads other objects as
		// well: the streaming checks then look at it on every pass, where they
		// look at other objects only when something of theirs changed. Read
		// when the object notes a change: a class whose answer changes calls
		// NoteStreamingChanged.
		virtual bool ExistenceFollowsOthers() const { return false; }
		// A class that keeps a position calls NoteMoved whenever it changes
		// (the streaming index reads it only then).
		virtual bool SetPosition(const CVector3D& vecPosition) { return false; }
		virtual bool GetPosition(CVector3D& vecPosition) { return false; }
		virtual bool SetRotation(const CVector3D& vecRotation) { return false; }
		virtual bool GetRotation(CVector3D& vecRotation) { return false; }
		virtual void OnCreated() {}
		virtual void CreateNetSyncData() {}
		virtual void CreateNetBlender() {}

		// A position the world keeps (WorldValues.h), whoever gives it.
		static bool IsValidPosition(const CVector3D& vecPosition) { return IsWorldVector(vecPosition); }

		CNetObjectMgr* GetManager() const { return m_pManager; }

		// The owning resource (none for objects no script created).
		CBaseObject* GetResource() const { return m_pResource; }
		void SetResource(CBaseObject* pResource) { m_pResource = pResource; }

		uint32 GetTypeMask() const { return m_uiTypeMask; }
		// An object is of type M when it has every bit of M (0 matches any object).
		bool IsType(uint32 uiMask) const { return (m_uiTypeMask & uiMask) == uiMask; }

		int32 GetId() const { return m_iId; }
		void SetId(int32 iId)
		{
			m_iId = iId;
			NoteStreamingChanged();
		}
		bool IsLocal() const { return m_iId == INVALID_NETWORK_ID; }
		int32 GetIndex() const { return m_iIndex; }

		// The type mask and the id, as every create and sync entry starts.
		bool WriteIdentifier(Stream* pStream);

		CNetMachine* GetSyncer() const { return m_pSyncer; }
		void SetSyncer(CNetMachine* pMachine, bool bForced);
		// -1 or an index above 255 means none; nothing changes while the syncer is forced.
		void SetSyncerId(int32 iIndex);

		int32 GetPendingParentId() const { return m_iPendingParentId; }
		void SetPendingParentId(int32 iId);

		int32 GetDimension() const { return m_iDimension; }
		void SetDimension(int32 iDimension);

		CNetObject* GetParent() const { return m_pParent; }
		uint32 GetChildCount() const { return m_ucChildCount; }
		// The child in a slot of the child table (null for a free slot).
		CNetObject* GetChild(uint32 uiSlot) const { return uiSlot < MAX_CHILDREN && m_pChildren ? m_pChildren->m_rgpSlots[uiSlot] : nullptr; }

		// Null or empty leaves the object unnamed.
		void SetName(const TChar* szName);
		bool HasName() const { return m_pName != nullptr; }
		// The name; empty when unnamed.
		const TString& GetName() const;

		uint32 GetLastSyncTime() const { return m_uiLastSyncTime; }

		tNetObjectFlags& GetFlags() { return m_Flags; }
		const tNetObjectFlags& GetFlags() const { return m_Flags; }
		bool GetFlag(tNetObjectFlags::eFlag flag) const { return m_Flags.Get(flag); }
		void SetFlag(tNetObjectFlags::eFlag flag, bool bValue);
		bool IsRegistered() const { return m_Flags.Get(tNetObjectFlags::REGISTERED); }
		// Set from the start of the destruction on, and kept: a destroyed
		// object is never registered again.
		bool IsDeleting() const { return m_Flags.Get(tNetObjectFlags::DELETING); }
		// Taken apart and out of the world for good (its destruction is over):
		// it takes no parent, data or anything else that would outlive it.
		bool IsDestroyed() const { return IsDeleting() && !IsRegistered(); }

		uint8 GetMachineState(size_t index) const { return index < MAX_MACHINES ? m_MachineStates.Get(index) : 0; }
		void SetMachineState(size_t index, uint8 ucState);
		bool HasMachineState(size_t index, eMachineState bit) const { return (GetMachineState(index) & bit) != 0; }
		// Whether the machine's state is what ResetMachineState leaves.
		bool HasResetMachineState(size_t index) const
		{
			return (uint8)(GetMachineState(index) & ~MACHINE_RESET_KEPT) == MACHINE_EXISTS_FOR;
		}
		void SetMachineState(size_t index, eMachineState bit, bool bValue);
		bool IsCreatedFor(size_t index) const { return index < MAX_MACHINES && m_MachineStates.IsCreated(index); }
		bool IsDirtyFor(size_t index) const { return index < MAX_MACHINES && m_MachineStates.IsDirty(index); }
		void SetCreatedFor(size_t index, bool bValue) { SetMachineState(index, MACHINE_CREATED, bValue); }
		bool IsCreatedFor(CNetMachine* pMachine) const;
		bool ExistsFor(size_t index) const { return HasMachineState(index, MACHINE_EXISTS_FOR); }
		void SetExistsFor(size_t index, bool bValue) { SetMachineState(index, MACHINE_EXISTS_FOR, bValue); }
		void SetCreatedForAll(bool bValue);
		void SetDirtyForAll(bool bValue);
		// Back to exists-for only (created, dirty and always-stream cleared).
		// The created bit as the streaming step sets it: the object is where the
		// step found it, which the streaming index need not read again.
		void SetStreamedFor(size_t index, bool bValue);
		void ResetMachineState(size_t index);
		// ResetMachineState for every machine, at the cost of those whose state
		// is not the default.
		void ResetMachineStates();
		// True when any machine has the object created.
		bool IsCreatedForAnyone() const { return m_MachineStates.IsCreatedForAnyone(); }
		// True when any machine has sync of the object pending.
		bool IsDirtyForAnyone() const { return m_MachineStates.IsDirtyForAnyone(); }
		// True when a machine that has the object has sync of it pending.
		bool IsDirtyForAnyCreated() const { return m_MachineStates.IsDirtyForAnyCreated(); }
		// The lowest machine index that has the object created (at or after
		// `from`), or -1.
		int32 GetFirstCreatedIndex(size_t from = 0) const { return m_MachineStates.GetNextCreated(from); }
		// How many machines have the object always streamed.
		uint32 GetAlwaysStreamCount() const { return m_MachineStates.GetAlwaysStreamCount(); }
		// The created bits of all machines, 64 a word (bit i of word w: machine w * 64 + i).
		enum { CREATED_WORDS = CMachineStateTable::WORDS };
		uint64 GetCreatedWord(size_t word) const { return m_MachineStates.GetCreatedWord(word); }

		float GetStreamInDistance() const { return m_fStreamInDistance; }
		void SetStreamInDistance(float f);
		float GetStreamOutDistance() const { return m_fStreamOutDistance; }
		void SetStreamOutDistance(float f);
		// Straight-line distance between the machine's player and this object;
		// false when either position is unknown.
		bool GetDistanceToMachine(CNetMachine* pMachine, float& fDistance);
		// The same between a player's position and an object's.
		static float GetDistance(const CVector3D& vecPlayer, const CVector3D& vecObject)
		{
			float dx = vecPlayer.x - vecObject.x, dy = vecPlayer.y - vecObject.y, dz = vecPlayer.z - vecObject.z;
			return std::sqrt(dx * dx + dy * dy + dz * dz);
		}

		// The value is stored first (nil or none removes the key); then the stored
		// value is announced (packet 22) when bSync is set. A destroyed object
		// keeps no data: its map went with it, and a value stored now (one that
		// holds the object itself, say) would never be let go.
		bool SetData(const TChar* szKey, CArgument* pValue, bool bSync);
		bool RemoveData(const TChar* szKey);
		void ClearData();
		// The stored value (no reference added) or null.
		CArgument* GetData(const TChar* szKey) const { return m_pData ? m_pData->Get(szKey) : nullptr; }
		// The data map, made on first use.
		CArgumentMap& GetDataMap();

		CNetSyncData* GetNetSyncData() const { return m_pSyncData; }
		// Takes ownership (the previous component is deleted).
		void SetNetSyncData(CNetSyncData* pSyncData);
		CNetBlender* GetNetBlender() const { return m_pBlender; }
		void SetNetBlender(CNetBlender* pBlender);

		// Reliable, priority 3, channel 6 to the joined non-console machines
		// that have the object (but the excluded one, when given).
		void SendObjectRelatedPacket(Packet* pPacket, CNetMachine* pExcluded = nullptr);

		// Tells the manager the position changed (or may have: the parent's,
		// which an attached object may take for its own).
		void NoteMoved();

	protected:
		friend class CNetObjectMgr;

		// Tells the manager something the streaming index reads changed.
		void NoteStreamingChanged();

		// The child table, made when the first child joins; a free slot is null.
		struct tChildTable
		{
			CNetObject* m_rgpSlots[MAX_CHILDREN];
		};

		// Leaves the parent's child table without telling anyone.
		void LeaveParent();
		// The first free slot of the child table, or MAX_CHILDREN when it is full.
		uint32 FindFreeChildSlot() const;
		// Tells the manager the created bit of a machine may have changed.
		void NoteCreatedChanged(size_t index);
		// Tells the manager some machine's dirty bit was set.
		void NoteDirtied();
		// The data map as the create entry carries it (an empty one when there is none).
		bool WriteDataMap(Stream* pStream);
		// Releases every value and the map itself (destruction).
		void DropData();

		// What every move of the object reads (by a script, a sync or a
		// parent's) and what the streaming pass reads of every object, kept
		// together right after the base object's fields: a script that moves
		// a thousand objects a pass touches one line of each for all of it.
		CNetObjectMgr* m_pManager;
		uint32 m_uiTypeMask;
		int32 m_iIndex;
		tNetObjectFlags m_Flags;
		uint8 m_ucChildCount;
		// Set while the manager holds the object in its list of objects whose
		// syncer does not have them (CNetObjectMgr::OnSyncerLacksObject).
		uint8 m_bSyncerCheckQueued;
		int32 m_iId;
		Weak<CBaseObject> m_pResource;
		int32 m_iPendingParentId;
		int32 m_iDimension;
		uint32 m_uiLastSyncTime;
		CNetMachine* m_pSyncer;
		CNetObject* m_pParent;
		std::unique_ptr<tChildTable> m_pChildren;
		float m_fStreamInDistance;
		float m_fStreamOutDistance;
		CMachineStateTable m_MachineStates;
		// Unnamed objects (most) keep no text.
		std::unique_ptr<TString> m_pName;
		// Made by the first value stored.
		Strong<CArgumentMap> m_pData;
		CNetSyncData* m_pSyncData;
		CNetBlender* m_pBlender;
	};

	// A networked object as a script value (tag 6). On the wire only the id
	// travels; reading resolves it through the manager's id index.
	class CArgumentNetObject : public CArgumentObject
	{
	public:
		CArgumentNetObject(CNetObjectMgr* pManager, CNetObject* pObject);

		bool Read(Stream* pStream) override;
		bool GetSize(size_t& size) override;
		bool Write(Stream* pStream) override;
		CArgument* Clone() override;

		CNetObject* GetNetObject() const { return static_cast<CNetObject*>(m_pObject.Get()); }
		// The id last read or given; the held object's current id is what gets written.
		int32 GetId() const { return m_iId; }

		CNetObjectMgr* GetManager() const { return m_pManager; }

	private:
		CNetObjectMgr* m_pManager;
		int32 m_iId;
	};
}
