#pragma once
// The registry of networked objects: ids, the object table, the id and name
// indexes, destruction, and the machine table.
#include <unordered_map>
#include <vector>
#include "Multiplayer/NetMachine.h"
#include "Multiplayer/NetObject.h"
#include "Multiplayer/SlotListPool.h"

namespace Tavrin3D
{
	class CStreamingIndex;
	class CSyncEntryCache;
	class CNetCompatibilityShim;
	class CElementChunk;
	class CResource;
	class CResourceMgr;
	class ReflectedClass;
	namespace EventHandlers { class CEventType; }

	class CNetObjectMgr
	{
	public:
		enum { MAX_OBJECTS = 16384 };
		// Network ids are handed out from this range (an id in use is skipped,
		// which may step just past its end once before the counter starts over).
		enum { FIRST_NETWORK_ID = 1, LAST_NETWORK_ID = 32767 };
		enum
		{
			CHANNEL_SYNC = 1,
			CHANNEL_OBJECTS = 2,        // create and delete
			CHANNEL_OBJECT_UPDATES = 6, // packets to the machines an object is created for
			CHANNEL_MACHINES = 8,
		};
		// A data map must fit the u16 length of an object's create entry, with
		// room to spare for the entry's fixed fields.
		enum { MAX_DATA_MAP_SIZE = 0xFFFF - 64, MAX_DATA_MAP_ENTRIES = 0xFFFF };

		// The capacity of the object table can be lowered (never raised) for tests.
		CNetObjectMgr(CResourceMgr* pResourceMgr, bool bServer, size_t capacity = MAX_OBJECTS);
		virtual ~CNetObjectMgr();
		CNetObjectMgr(const CNetObjectMgr&) = delete;
		CNetObjectMgr& operator=(const CNetObjectMgr&) = delete;

		// Creates and deletes are paced, so that neither a bulk change nor a
		// crowd of newcomers makes a pass long or a client's transport queue
		// long (the transport compresses every byte it sends, at a few
		// megabytes a second): in one streaming step a machine is sent at most
		// BULK_BYTES_PER_MACHINE of them, and nothing while its transport holds
		// MAX_QUEUED_BYTES of its packets (not yet sent, or not yet
		// acknowledged) or the transport holds MAX_TOTAL_QUEUED_BYTES of all
		// peers'; all machines together get at most BULK_BYTES_PER_PASS in a
		// pass. What is left goes in the passes that follow, in order, as the
		// acknowledgements make room: a machine is sent no create while deletes
		// wait for it.
		// A server also holds them to BULK_BYTES_PER_SECOND (SetBulkRate): a pass
		// sends no more than what that rate gave it since the last one, up to
		// its share, however often passes run.
		static constexpr double BULK_BYTES_PER_SECOND = 4.0 * 1024 * 1024;
		enum : size_t
		{
			BULK_BYTES_PER_PASS = 16 * 1024,
			BULK_BYTES_PER_MACHINE = 8 * 1024,
			MAX_QUEUED_BYTES = 64 * 1024,
			MAX_TOTAL_QUEUED_BYTES = 256 * 1024,
		};

		// Type mask of the vehicles, which a client is sent before anything else.
		enum : uint32 { VEHICLE_TYPE_MASK = 0x8E };
		// Every create or sync entry is preceded by its u16 length.
		enum { MAX_ENTRY_SIZE = 0xFFFF, ENTRY_HEADER_SIZE = 8 };

		// The object factory of the game (base: no object).
		virtual CNetObject* Create(int type) { return nullptr; }

		// OnElementDestroy for the object; true when a handler prevented it.
		virtual bool OnDestroyEvent(CNetObject* pObject);
		// OnElementStreamIn / OnElementStreamOut; true when a handler prevented it.
		virtual bool OnStreamInEvent(CNetObject* pObject, CNetMachine* pMachine);
		virtual bool OnStreamOutEvent(CNetObject* pObject, CNetMachine* pMachine);
		// Removes every event handler whose source is the object.
		virtual void RemoveHandlersOfSource(CBaseObject* pSource);
		// Removes the handlers of the manager's own event types (at shut-down).
		virtual void RemoveEventTypeHandlers();

		// The manager's event types (null without a resource manager).
		EventHandlers::CEventType* GetStreamInEvent() const { return m_pOnElementStreamIn; }
		EventHandlers::CEventType* GetStreamOutEvent() const { return m_pOnElementStreamOut; }
		EventHandlers::CEventType* GetDestroyEvent() const { return m_pOnElementDestroy; }

		bool IsServer() const { return m_bServer; }
		CResourceMgr* GetResourceMgr() const { return m_pResourceMgr; }

		// The sink whose transport sends (not owned).
		CNetCompatibilityShim* GetEventSink() const { return m_pEventSink; }
		void SetEventSink(CNetCompatibilityShim* pSink) { m_pEventSink = pSink; }

		CNetMachines* GetNetMachines() const { return m_pNetMachines; }

		// Slot, id and the manager's reference. False when the table is full
		// (nothing changes) or for an object being destroyed.
		bool RegisterNetObject(CNetObject* pObject);
		bool DestroyObject(CNetObject* pObject, bool bSendToHost, bool bForce);
		// A transient object that no machine has any more is destroyed; true
		// when it was.
		bool PossiblyDeleteObject(CNetObject* pObject);
		// Destroys every registered object in slot order and empties the indexes;
		// a derived manager calls it from its own destructor so its hooks still run.
		void DestroyAllObjects();

		size_t GetCapacity() const { return m_Capacity; }
		size_t GetObjectCount() const { return m_Count; }
		// The object in a slot of the object table, or null.
		CNetObject* GetObjectAt(size_t slot) const { return slot < m_Capacity && m_Used[slot] ? m_Objects[slot] : nullptr; }
		CNetObject* GetObjectFromId(int32 iId) const;
		// The object that last took the name (of those that still hold it).
		CNetObject* GetObjectFromName(const TChar* szName) const;
		int32 GetNextId() const { return m_iNextId; }
		void SetNextId(int32 iId) { m_iNextId = iId; }

		CNetObject* GetLocalPlayer() const { return m_pLocalPlayer; }
		void SetLocalPlayer(CNetObject* pPlayer) { m_pLocalPlayer = pPlayer; }

		ReflectedClass* GetClientClass() const { return m_pClientClass; }
		ReflectedClass* GetElementClass() const { return m_pElementClass; }
		ReflectedClass* GetNetObjectFlagsClass() const { return m_pNetObjectFlagsClass; }
		void SetScriptClasses(ReflectedClass* pClient, ReflectedClass* pElement, ReflectedClass* pFlags);

		// Data-map rule shared by machines and objects: no value or nil removes
		// the key; otherwise a copy is stored. False for a value that cannot be
		// copied or encoded, or one that would make the map too large for the wire.
		static bool SetData(CArgumentMap& map, const TChar* szKey, CArgument* pValue);
		// The same for a run of stores: `size` holds the map's encoded size (as
		// GetDataSize gives it) and is kept up to date.
		static bool SetData(CArgumentMap& map, const TChar* szKey, CArgument* pValue, size_t& size);
		// The encoded size of the map (u16 count and every entry); false when a
		// value has no binary form.
		static bool GetDataSize(CArgumentMap& map, size_t& size);
		// u16 count, then per entry: key, tag, body.
		static bool WriteData(CArgumentMap& map, Stream* pStream);
		// The same, reading into the map (existing keys are kept unless replaced).
		bool ReadData(CArgumentMap& map, Stream* pStream);

		// The ids of destroyed objects wait, per machine that had them, for the
		// machine's next delete packet: a bulk destruction costs each machine one
		// packet, and machines that never had an object hear nothing of it.
		// The queued ids go before anything is next created for the machine;
		// its streaming steps send them as their room allows. Sends the oldest
		// ids that fit `room` bytes (all without a limit) and returns the bytes
		// sent.
		size_t SendPendingDeletes(CNetMachine* pMachine, size_t room = SIZE_MAX);
		size_t GetPendingDeleteCount(size_t machine) const
		{
			return machine < CNetMachines::MAX_MACHINES ? m_PendingDeletes[machine].size() : 0;
		}
		// Reliable, priority 3, to every non-console machine but the given one.
		void SendPacketExcluding(Packet* pPacket, CNetMachine* pMachine, uint8 channel);
		// Reliable, priority 3, to every admitted client (server mode only).
		bool SendEveryonePacket(Packet* pPacket, uint8 channel);
		// Reliable, priority 3, to the host (client mode).
		bool SendHostPacket(Packet* pPacket, uint8 channel);

		// ---- Replication
		// Type mask, id, create data and sync data of the object: false (nothing
		// appended) when a writer fails or the entry does not fit its u16 length.
		bool WriteCreateEntry(CNetObject* pObject, Stream* pStream);
		// Packet 11 with one object for one machine (the first machine an object
		// is sent to becomes its syncer). False when nothing was sent.
		bool SendCreatePacket(CNetMachine* pMachine, CNetObject* pObject);
		// Packet 4 with every object created for the machine that has sync pending
		// for it, split into as many packets as keep each within the transport's
		// unfragmented limit for the machine (an entry longer than that goes
		// alone); nothing when there is none.
		void SendSync(CNetMachine* pMachine, ePacketPriority priority, ePacketFlags flags);
		// SendSync to every joined machine in slot order.
		void SendSyncToAll(ePacketPriority priority, ePacketFlags flags);
		// A client's packet 4. Only the object's syncer may sync it; each entry is
		// read through a window of exactly its length and an entry the object
		// refuses changes nothing. Returns the number of entries applied; entries
		// whose object read a different length than the entry gives are counted
		// into *pMisfits (when given), never reported.
		uint32 ReadSync(CNetMachine* pSender, Stream* pStream, uint32* pMisfits = nullptr);
		// A client's packet 12 (objects it dropped). A dropped object's syncer
		// that dropped it syncs it no more (another machine that has it takes
		// over); only a client-made object (transient, of no resource) that
		// always exists for its syncer goes with its syncer's word.
		void ReadDroppedObjects(CNetMachine* pSender, Stream* pStream);
		// A client's packet 31: true when the client is the object's syncer
		// now. Granted only for an object the client has, that it may sync
		// (CanBeSyncer: no other client's player, no vehicle another client
		// occupies), that no script forced to its syncer, and that the client
		// did not take over already within the last SYNCER_TAKEOVER_INTERVAL_MS.
		bool ReadSyncerRequest(CNetMachine* pSender, Stream* pStream);
		// A client takes over one object at its own word (a request, getting
		// into a vehicle, taking its wheel) at most once in this time: clients
		// trading an object back and forth tell its other machines of a new
		// syncer a few times a second at most.
		enum { SYNCER_TAKEOVER_INTERVAL_MS = 1000 };
		// Whether the machine may take the object over at its own word now;
		// notes the takeover when it may.
		bool TakeTurnAtSyncing(CNetMachine* pMachine, CNetObject* pObject);
		// A client's packet 33: its object streaming switch.
		void ReadObjectStreaming(CNetMachine* pSender, Stream* pStream);
		// A machine leaves: it syncs nothing and has nothing any more; transient
		// objects nobody has are destroyed.
		void OnMachineLeft(CNetMachine* pMachine);

		// ---- Streaming
		// Whether the object may be created for the machine now (asks OnElementStreamIn).
		bool OnStreamObjectInForClient(CNetObject* pObject, CNetMachine* pMachine);
		// Creates, in one packet 11, the objects of the type the machine should have.
		void CreateObjectsAsNeeded(CNetMachine* pMachine, uint32 uiTypeMask);
		// Deletes, in one packet 12, the objects the machine should no longer have.
		void DeleteFarAwayStuff(CNetMachine* pMachine);
		// One client's streaming step: vehicles, then (still joined) everything
		// else and the deletions.
		void ManageObjects(CNetMachine* pMachine);
		// Opens a pass over the index of objects by position and of those with
		// sync pending, so the streaming and sync steps of this pass visit only
		// the objects that can concern each machine. Valid until FindSyncers or
		// EndStreamingPass. The index is refreshed when a machine first asks for
		// its candidates, from the objects that changed since the last pass: a
		// pass with no machine to stream for reads nothing.
		void BeginStreamingPass();
		// The same at a time in milliseconds of a steady clock.
		void BeginStreamingPass(uint64 uiNowMs);
		void EndStreamingPass();
		// The rate of creates and deletes of all machines together, in bytes a
		// second; 0 (the default) holds them to each pass's share alone.
		void SetBulkRate(double fBytesPerSecond) { m_fBulkRate = fBytesPerSecond > 0.0 ? fBytesPerSecond : 0.0; }
		bool IsStreamingPassActive() const;
		// Objects that want a syncer get the machine in the lowest slot that has
		// them created. Ends the streaming pass.
		void FindSyncers();
		// Called by an object whose syncer changed (keeps the pass index right).
		void OnSyncerChanged(CNetObject* pObject);
		// Called by an object given a syncer that does not have it: it is
		// looked at again when the syncers are found (ReleaseSyncersWithout).
		void OnSyncerLacksObject(CNetObject* pObject);
		// Called by a registered object when something the streaming index
		// reads of it changed: its position, stream-in distance, streaming
		// flags, always-streamed machines, id or parent.
		void OnStreamingChanged(CNetObject* pObject);
		// Called by a registered object whose position changed (and nothing
		// else the index reads): the machines' checks may then look at its
		// index entry alone.
		void OnMoved(CNetObject* pObject);
		// Something of the object that its children may take for theirs changed.
		void OnParentChanged(CNetObject* pParent);
		// Called by a registered object whose created bit for a machine may have
		// changed (keeps the index of each machine's objects right).
		void OnCreatedChanged(CNetObject* pObject, size_t index);
		// The same, for a created bit the streaming step itself changed.
		void OnStreamedFor(CNetObject* pObject, size_t index);
		// Called by a registered object when a machine's dirty bit was set
		// (keeps the pass index of objects with sync pending right).
		void OnDirtied(CNetObject* pObject);
		// Called by an object when something FindSyncers reads changed: its
		// syncer, its syncer flags, or a machine it was created for.
		void OnSyncerStateChanged() { m_bSyncerSearchDue = true; }
		// Called by a registered object whose pending parent id changes.
		void OnPendingParentChanged(int32 iOld, int32 iNew);

		// Name index upkeep (registered objects only).
		void IndexName(CNetObject* pObject);
		void UnindexName(CNetObject* pObject);

	protected:
		int32 NextAvailableId();
		// Opens and closes a machine's paced creates (CreateObjectsFrom within).
		void BeginBulk(CNetMachine* pMachine);
		void EndBulk(CNetMachine* pMachine);
		// CreateObjectsAsNeeded within an open BeginBulk.
		void CreateNeededObjects(CNetMachine* pMachine, uint32 uiTypeMask);
		// CreateObjectsAsNeeded for the candidates given (ascending slots, a
		// superset of those of the type) of a joined machine with streaming on.
		// Every candidate not created for the machine when it was looked at goes
		// to pUncreated (when given), whatever its type.
		void CreateObjectsFrom(CNetMachine* pMachine, uint32 uiTypeMask, const std::vector<int32>& slots,
			std::vector<int32>* pUncreated);
		// The slots of the objects that may be created for the machine (of the
		// type; every slot when no pass index is active, else none it has), and
		// of those it has, ascending.
		void GetCreateCandidates(CNetMachine* pMachine, uint32 uiTypeMask, std::vector<int32>& slots);
		void GetCreatedCandidates(CNetMachine* pMachine, std::vector<int32>& slots);
		// SendSync within the open sync round (entries already written in the
		// round are copied, not written again).
		void SendSyncInRound(CNetMachine* pMachine, ePacketPriority priority, ePacketFlags flags);
		// Ends the sync round: the objects that no machine could have their
		// sync this round, set aside meanwhile, are pending again.
		void EndSyncRound();
		// The longest sync packet the machine's connection takes unfragmented.
		size_t GetSyncPacketLimit(CNetMachine* pMachine) const;
		// What the machine's packets hold in the transport, and what all peers'
		// do (0 without a transport).
		size_t GetQueuedBytes(CNetMachine* pMachine) const;
		size_t GetTotalQueuedBytes() const;
		// The bytes of creates and deletes the machine may be sent in its
		// streaming step now.
		size_t GetBulkRoom(CNetMachine* pMachine) const;
		// Sends queued deletes within the step's room (counting them to the pass).
		void SendPendingDeletesInRoom(CNetMachine* pMachine);
		// Refreshes the index for the open pass at its first use; false when no pass is open.
		bool UseStreamingIndex();
		// The index has a slot for the object (it is the one in its slot).
		bool IsIndexed(CNetObject* pObject) const;
		void FreeSlot(CNetObject* pObject);
		// Queues the object's id for every machine that has it created.
		void QueueDeletes(CNetObject* pObject);
		// A machine's queue is let go: it left (and hears nothing more).
		void DropPendingDeletes(size_t machine);
		// The objects whose syncer lacks them after a streaming pass and can
		// not have them (another dimension, an exists-for bit cleared, not
		// networked) lose that syncer, so that a machine that has them takes
		// over; those whose syncer may still get them are kept in the list.
		// A syncer that has no player, has not joined or asked for no objects
		// waits.
		void ReleaseSyncersWithout();
		// A destroyed object lets go of its syncer without telling anyone (the
		// machines were told it is gone): the syncer is not counted, and a
		// machine that leaves later looks only at registered objects.
		void ForgetSyncer(CNetObject* pObject);
		void IndexId(CNetObject* pObject);
		void UnindexId(CNetObject* pObject);
		// Stores (or for nil removes) the key given the encoded size of the map
		// without it; `size` receives the map's new encoded size.
		static bool StoreData(CArgumentMap& map, const TString& key, CArgument* pValue, size_t others, size_t& size);

		CResourceMgr* m_pResourceMgr;
		bool m_bServer;
		CNetCompatibilityShim* m_pEventSink;
		CNetMachines* m_pNetMachines;
		size_t m_Capacity;
		size_t m_Count;
		// Every slot below this one is in use.
		size_t m_FirstFree;
		std::vector<uint8> m_Used;
		std::vector<CNetObject*> m_Objects;
		// The id index: the object of each id, by id. Ids come from
		// NextAvailableId and so stay below LAST_NETWORK_ID + MAX_OBJECTS; the
		// table grows to the largest id given and is let go when it empties.
		std::vector<CNetObject*> m_IdIndex;
		size_t m_IdCount;
		// Registered objects whose pending parent id is set: while there are
		// none, a registration need not look for children waiting for it.
		size_t m_PendingParents;
		// Every holder of a name in the order they took it; the last one answers.
		std::unordered_map<TString, std::vector<CNetObject*>> m_NameIndex;
		int32 m_iNextId;
		Weak<CNetObject> m_pLocalPlayer;
		ReflectedClass* m_pClientClass;
		ReflectedClass* m_pElementClass;
		ReflectedClass* m_pNetObjectFlagsClass;
		EventHandlers::CEventType* m_pOnElementStreamIn;
		EventHandlers::CEventType* m_pOnElementStreamOut;
		EventHandlers::CEventType* m_pOnElementDestroy;
		CStreamingIndex* m_pStreamingIndex;
		CSyncEntryCache* m_pSyncEntries;
		// Scratch of the sync step: the slots of one machine's created objects.
		std::vector<int32> m_SyncSlots;
		// The objects with sync pending that no machine can have this round
		// (CanSendSyncToAny): taken out of the pass index's pending ones for the
		// rest of the round, so every other machine passes over them untouched.
		std::vector<int32> m_HeldSyncSlots;
		// Slot lists the streaming steps borrow.
		CSlotListPool m_SlotLists;
		// Per machine index: ids it is still to be told are gone, in order.
		std::vector<int32> m_PendingDeletes[CNetMachines::MAX_MACHINES];
		// Objects given a syncer that did not have them (OnSyncerLacksObject).
		std::vector<Weak<CNetObject>> m_SyncersLacking;
		// Per machine slot, the objects it took over at its own word lately: their
		// ids and the time (milliseconds of the performance counter).
		struct tTakeover
		{
			int32 m_iId;
			uint32 m_uiTime;
		};
		std::vector<tTakeover> m_Takeovers[CNetMachine::MAX_MACHINES];
		// Set by whatever can give an object a syncer to find; FindSyncers walks
		// the objects only then (an idle world costs nothing).
		bool m_bSyncerSearchDue = true;
		// Stream-in handlers asked so far (they may change anything).
		uint32 m_uiStreamInEvents = 0;
		// Pacing: whether a streaming pass is open and the bytes of creates and
		// deletes sent in it; the room left in the machine's step under way, and
		// whether that step left objects uncreated for want of room.
		bool m_bInStreamingPass = false;
		size_t m_BulkBytesInPass = 0;
		// The rate (0: none), what it has given and not yet been used (at most a
		// pass's share), when it was last looked at, and this pass's share.
		double m_fBulkRate = 0.0;
		double m_fBulkCredit = (double)BULK_BYTES_PER_PASS;
		uint64 m_uiBulkCreditMs = 0;
		size_t m_BulkPassShare = BULK_BYTES_PER_PASS;
		// Machines whose step left something for want of room, in this pass and the last.
		uint32 m_uiBulkWanting = 0;
		uint32 m_uiBulkWantingLast = 1;
		size_t m_BulkRoom = SIZE_MAX;
		bool m_bCreatesCut = false;
	};
}
