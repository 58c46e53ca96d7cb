#pragma once
// Networked objects: every world element the server replicates to its clients.
#include "Engine/TavrinArguments.h"
#include "Engine/TavrinMath.h"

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
		enum { MAX_CHILDREN = 8, MAX_MACHINES = 256 };

		// Per-machine state bits; bits 4 to 7 are left alone by every reset.
		enum eMachineState : uint8
		{
			MACHINE_CREATED = 1 << 0,
			MACHINE_DIRTY = 1 << 1,
			MACHINE_EXISTS_FOR = 1 << 2,
			MACHINE_ALWAYS_STREAM = 1 << 3,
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
		// parent, the object itself or one of its descendants, or a full table.
		virtual bool SetParent(CNetObject* pParent);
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
		virtual bool CanBeSyncer(CNetMachine* pMachine);
		virtual bool CanExistForMachine(CNetMachine* pMachine);
		virtual bool SetPosition(const CVector3D& vecPosition) { return false; }
		virtual bool GetPosition(CVector3D& vecPosition) { return false; }
		virtual bool SetRotation(const CVector3D& vecRotation) { return false; }
		virtual bool GetRotation(CVector3D& vecRotation) { return false; }
		virtual void OnCreated() {}
		virtual void CreateNetSyncData() {}
		virtual void CreateNetBlender() {}

		// Largest coordinate a received position may have.
		static constexpr float MAX_COORDINATE = 100000.0f;
		// Finite and within MAX_COORDINATE on every axis.
		static bool IsValidPosition(const CVector3D& vecPosition);

		CNetObjectMgr* GetManager() const { return m_pManager; }

		// The owning resource (none for objects no script created).
		CBaseObject* GetResource() const { return m_pResource; }
		void SetResource(CBaseObject* pResource) { m_pResource = pResource; }

		uint32 GetTypeMask() const { return m_uiTypeMask; }
		// An object is of type M when it has every bit of M (0 matches any object).
		bool IsType(uint32 uiMask) const { return (m_uiTypeMask & uiMask) == uiMask; }

		int32 GetId() const { return m_iId; }
		void SetId(int32 iId) { m_iId = iId; }
		bool IsLocal() const { return m_iId == INVALID_NETWORK_ID; }
		int32 GetIndex() const { return m_iIndex; }

		// The type mask and the id, as every create and sync entry starts.
		bool WriteIdentifier(Stream* pStream);

		CNetMachine* GetSyncer() const { return m_pSyncer; }
		void SetSyncer(CNetMachine* pMachine, bool bForced);
		// -1 or an index above 255 means none; nothing changes while the syncer is forced.
		void SetSyncerId(int32 iIndex);

		int32 GetPendingParentId() const { return m_iPendingParentId; }
		void SetPendingParentId(int32 iId) { m_iPendingParentId = iId; }

		int32 GetDimension() const { return m_iDimension; }
		void SetDimension(int32 iDimension);

		CNetObject* GetParent() const { return m_pParent; }
		uint32 GetChildCount() const { return m_uiChildCount; }
		// The child in a slot of the child table (null for a free slot).
		CNetObject* GetChild(uint32 uiSlot) const { return uiSlot < MAX_CHILDREN && m_rgbChildUsed[uiSlot] ? m_rgpChildren[uiSlot] : nullptr; }

		// Null or empty leaves the object unnamed.
		void SetName(const TChar* szName);
		bool HasName() const { return m_bNamed; }
		const TString& GetName() const { return m_strName; }

		uint32 GetLastSyncTime() const { return m_uiLastSyncTime; }

		tNetObjectFlags& GetFlags() { return m_Flags; }
		const tNetObjectFlags& GetFlags() const { return m_Flags; }
		bool GetFlag(tNetObjectFlags::eFlag flag) const { return m_Flags.Get(flag); }
		void SetFlag(tNetObjectFlags::eFlag flag, bool bValue) { m_Flags.Set(flag, bValue); }
		bool IsRegistered() const { return m_Flags.Get(tNetObjectFlags::REGISTERED); }
		bool IsDeleting() const { return m_Flags.Get(tNetObjectFlags::DELETING); }

		uint8 GetMachineState(size_t index) const { return index < MAX_MACHINES ? m_rgucMachineState[index] : 0; }
		void SetMachineState(size_t index, uint8 ucState) { if (index < MAX_MACHINES) StoreMachineState(index, ucState); }
		bool HasMachineState(size_t index, eMachineState bit) const { return (GetMachineState(index) & bit) != 0; }
		void SetMachineState(size_t index, eMachineState bit, bool bValue);
		bool IsCreatedFor(size_t index) const { return HasMachineState(index, MACHINE_CREATED); }
		void SetCreatedFor(size_t index, bool bValue) { SetMachineState(index, MACHINE_CREATED, bValue); }
		bool IsCreatedFor(CNetMachine* pMachine) const;
		bool ExistsFor(size_t index) const { return HasMachineState(index, MACHINE_EXISTS_FOR); }
		void SetExistsFor(size_t index, bool bValue) { SetMachineState(index, MACHINE_EXISTS_FOR, bValue); }
		void SetCreatedForAll(bool bValue);
		void SetDirtyForAll(bool bValue);
		// Back to exists-for only (created, dirty and always-stream cleared).
		void ResetMachineState(size_t index);
		// True when any machine has the object created.
		bool IsCreatedForAnyone() const;
		// The lowest machine index that has the object created, or -1.
		int32 GetFirstCreatedIndex() const;
		// The 256 state bytes.
		const uint8* GetMachineStates() const { return m_rgucMachineState; }
		// How many machines have the object created / always streamed.
		uint32 GetCreatedCount() const { return m_usCreatedCount; }
		uint32 GetAlwaysStreamCount() const { return m_usAlwaysStreamCount; }
		// The created bits of all machines, 64 a word (bit i of word w: machine w * 64 + i).
		enum { CREATED_WORDS = MAX_MACHINES / 64 };
		uint64 GetCreatedWord(size_t word) const { return word < CREATED_WORDS ? m_rguiCreated[word] : 0; }

		float GetStreamInDistance() const { return m_fStreamInDistance; }
		void SetStreamInDistance(float f) { m_fStreamInDistance = f; }
		float GetStreamOutDistance() const { return m_fStreamOutDistance; }
		void SetStreamOutDistance(float f) { m_fStreamOutDistance = f; }
		// Straight-line distance between the machine's player and this object;
		// false when either position is unknown.
		bool GetDistanceToMachine(CNetMachine* pMachine, float& fDistance);
		// The same between a player's position and an object's.
		static float GetDistance(const CVector3D& vecPlayer, const CVector3D& vecObject);

		// The value is stored first (nil or none removes the key); then the stored
		// value is announced (packet 22) when bSync is set.
		bool SetData(const TChar* szKey, CArgument* pValue, bool bSync);
		bool RemoveData(const TChar* szKey);
		void ClearData();
		// The stored value (no reference added) or null.
		CArgument* GetData(const TChar* szKey) const { return m_Data.Get(szKey); }
		CArgumentMap& GetDataMap() { return m_Data; }

		CNetSyncData* GetNetSyncData() const { return m_pSyncData; }
		// Takes ownership (the previous component is deleted).
		void SetNetSyncData(CNetSyncData* pSyncData);
		CNetBlender* GetNetBlender() const { return m_pBlender; }
		void SetNetBlender(CNetBlender* pBlender);

		// Reliable, priority 3, channel 6 to the joined non-console machines that have the object.
		void SendObjectRelatedPacket(Packet* pPacket);

	protected:
		friend class CNetObjectMgr;

		// Every change of a state byte goes through here, keeping the counts right.
		void StoreMachineState(size_t index, uint8 ucState)
		{
			uint8 ucOld = m_rgucMachineState[index];
			m_rgucMachineState[index] = ucState;
			m_usCreatedCount = (uint16)(m_usCreatedCount + (ucState & MACHINE_CREATED) - (ucOld & MACHINE_CREATED));
			uint64 uiBit = 1ull << (index % 64);
			m_rguiCreated[index / 64] = (ucState & MACHINE_CREATED) ? (m_rguiCreated[index / 64] | uiBit) : (m_rguiCreated[index / 64] & ~uiBit);
			m_usAlwaysStreamCount = (uint16)(m_usAlwaysStreamCount + ((ucState & MACHINE_ALWAYS_STREAM) != 0) -
				((ucOld & MACHINE_ALWAYS_STREAM) != 0));
		}

		// Leaves the parent's child table without telling anyone.
		void LeaveParent();

		CNetObjectMgr* m_pManager;
		Weak<CBaseObject> m_pResource;
		uint32 m_uiTypeMask;
		int32 m_iIndex;
		int32 m_iId;
		CNetMachine* m_pSyncer;
		int32 m_iPendingParentId;
		int32 m_iDimension;
		CNetObject* m_pParent;
		// What the streaming pass reads of every object, kept together.
		tNetObjectFlags m_Flags;
		uint16 m_usCreatedCount;
		uint16 m_usAlwaysStreamCount;
		float m_fStreamInDistance;
		float m_fStreamOutDistance;
		uint64 m_rguiCreated[MAX_MACHINES / 64];
		uint32 m_uiChildCount;
		uint8 m_rgbChildUsed[MAX_CHILDREN];
		CNetObject* m_rgpChildren[MAX_CHILDREN];
		bool m_bNamed;
		TString m_strName;
		uint32 m_uiLastSyncTime;
		uint8 m_rgucMachineState[MAX_MACHINES];
		CArgumentMap m_Data;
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
