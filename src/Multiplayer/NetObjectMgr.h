#pragma once
// The registry of networked objects: ids, the object table, the id and name
// indexes, destruction, and the machine table.
#include <map>
#include <unordered_map>
#include <vector>
#include "Multiplayer/NetMachine.h"
#include "Multiplayer/NetObject.h"

namespace Tavrin3D
{
	class CNetCompatibilityShim;
	class CElementChunk;
	class CResource;
	class CResourceMgr;
	class ReflectedClass;
	namespace EventHandlers { class CEventType; }

	// Root of the game's element managers: map loading is the server's.
	class CManager
	{
	public:
		virtual ~CManager() {}
		virtual bool LoadMap(const CElementChunk* pMap, CResource* pResource) { return false; }
	};

	class CNetObjectMgr
	{
	public:
		enum { MAX_OBJECTS = 16384 };
		// Network ids are handed out from this range (an id in use is skipped,
		// which may step just past its end once before the counter starts over).
		enum { FIRST_NETWORK_ID = 1, LAST_NETWORK_ID = 32767 };
		enum
		{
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

		// The object factory of the game (base: no object).
		virtual CNetObject* Create(int type) { return nullptr; }

		// OnElementDestroy for the object; true when a handler prevented it.
		virtual bool OnDestroyEvent(CNetObject* pObject);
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
		// u16 count, then per entry: key, tag, body.
		static bool WriteData(CArgumentMap& map, Stream* pStream);
		// The same, reading into the map (existing keys are kept unless replaced).
		bool ReadData(CArgumentMap& map, Stream* pStream);

		// Packet 12 for one object: to one machine, or with none to every client.
		void SendDeletePacket(CNetMachine* pMachine, CNetObject* pObject);
		// Reliable, priority 3, to every non-console machine but the given one.
		void SendPacketExcluding(Packet* pPacket, CNetMachine* pMachine, uint8 channel);
		// Reliable broadcast at priority 3 (server mode only).
		bool SendEveryonePacket(Packet* pPacket, uint8 channel);
		// Reliable, priority 3, to the host (client mode).
		bool SendHostPacket(Packet* pPacket, uint8 channel);

		// Name index upkeep (registered objects only).
		void IndexName(CNetObject* pObject);
		void UnindexName(CNetObject* pObject);

	protected:
		int32 NextAvailableId();
		void FreeSlot(CNetObject* pObject);

		CResourceMgr* m_pResourceMgr;
		bool m_bServer;
		CNetCompatibilityShim* m_pEventSink;
		CNetMachines* m_pNetMachines;
		size_t m_Capacity;
		size_t m_Count;
		std::vector<uint8> m_Used;
		std::vector<CNetObject*> m_Objects;
		std::map<int32, CNetObject*> m_IdIndex;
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
	};
}
