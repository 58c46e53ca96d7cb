#pragma once
// A machine: one party of the game, a connected client or the server's own console.
#include "Engine/TavrinArguments.h"
#include "Network/Packet.h"

namespace Tavrin3D
{
	class CNetObjectMgr;
	class CNetObject;

	class CNetMachine : public CBaseObject
	{
	public:
		// Index of the console in the machine table.
		enum { CONSOLE_INDEX = 255, MAX_MACHINES = 256 };
		// Bits of the flags byte of the machine record and of packet 34.
		enum { FLAG_ADMINISTRATOR = 1, FLAG_CONSOLE = 2 };

		explicit CNetMachine(CNetObjectMgr* pManager = nullptr);
		~CNetMachine() override;

		// The class given to this machine, else the manager's script class Client.
		ReflectedClass* GetReflectedClass() override;

		CNetObjectMgr* GetManager() const { return m_pManager; }
		void SetManager(CNetObjectMgr* pManager) { m_pManager = pManager; }

		CIPAddress& GetIPAddress() { return m_IPAddress; }
		const CIPAddress& GetIPAddress() const { return m_IPAddress; }

		// The transport peer (none for the console and after disconnection).
		tPeerHandle GetPeer() const { return m_Peer; }
		void SetPeer(tPeerHandle peer) { m_Peer = peer; }
		// Forgets the peer: the machine no longer stands for any connection.
		void ClearPeer() { m_Peer = tPeerHandle(); }
		uint64 GetPeerData() const { return m_uiPeerData; }
		void SetPeerData(uint64 uiData) { m_uiPeerData = uiData; }

		const TString& GetGameName() const { return m_strGameName; }
		void SetGameName(const TString& name) { m_strGameName = name; }
		uint32 GetGameId() const { return m_uiGame; }
		void SetGameId(uint32 game) { m_uiGame = game; }

		// Slot in the machine table; -1 until placed.
		int32 GetIndex() const { return m_iIndex; }
		void SetIndex(int32 index) { m_iIndex = index; }

		const TString& GetName() const { return m_strName; }
		void SetName(const TString& name) { m_strName = name; }

		bool IsJoined() const { return m_bJoined != 0; }
		void SetJoined(bool b) { m_bJoined = b ? 1 : 0; }
		bool IsAdministrator() const { return m_bAdministrator != 0; }
		void SetAdministrator(bool b) { m_bAdministrator = b ? 1 : 0; }
		bool IsConsole() const { return m_bConsole != 0; }
		void SetConsole(bool b) { m_bConsole = b ? 1 : 0; }
		bool IsObjectStreamingEnabled() const { return m_bObjectStreaming != 0; }
		void SetObjectStreamingEnabled(bool b) { m_bObjectStreaming = b ? 1 : 0; }
		// Administrator and console bits as the machine record carries them.
		uint8 GetFlags() const;

		// The player element: the cached object, or the one registered under the
		// player id (the cache is re-pointed); null when none.
		CNetObject* GetPlayer();
		int32 GetPlayerId() const { return m_iPlayerId; }
		// A new player takes the machine's name; every client hears of it (26),
		// then the machine itself (5). The same player again changes nothing.
		void SetPlayer(CNetObject* pPlayer);
		// Packet 5 to this machine (joined machines only).
		void SendPlayer();
		// The dimension this machine sees: its player's parent's when the player
		// is parented, else its player's; -1 without a player.
		int32 GetDimension();
		// Whether the object's dimension (its parent's when parented) is this
		// machine's.
		bool IsObjectOnMyDimension(CNetObject* pObject);
		// Packet 34 (administrator and console flags) to every client.
		void SendUpdate();

		// False for the console, without a transport or a peer.
		bool SendPacket(Packet* pPacket, ePacketPriority priority, ePacketFlags flags, uint8 channel);

		// The value is stored first (nil or none removes the key); then the stored
		// value is announced to every client (packet 24) when bSync is set.
		bool SetData(const TChar* szKey, CArgument* pValue, bool bSync);
		// Removes the key; only a key that was there is announced.
		bool RemoveData(const TChar* szKey);
		void ClearData();
		CArgument* GetData(const TChar* szKey) const { return m_Data.Get(szKey); }
		CArgumentMap& GetDataMap() { return m_Data; }

		// The machine record: flags, game, player id, name, data map.
		bool Write(Stream* pStream);

	protected:
		// Packet 24 for one key as it is stored now (tag 0 when absent).
		void SendDataPacket(const TChar* szKey);

		CNetObjectMgr* m_pManager;
		CIPAddress m_IPAddress;
		tPeerHandle m_Peer;
		TString m_strGameName;
		uint32 m_uiGame;
		int32 m_iIndex;
		TString m_strName;
		Weak<CNetObject> m_pPlayer;
		int32 m_iPlayerId;
		uint64 m_uiPeerData;
		CArgumentMap m_Data;
		uint8 m_bJoined;
		uint8 m_bAdministrator;
		uint8 m_bConsole;
		uint8 m_bObjectStreaming;
	};

	// The machine table: 256 slots and the local machine's index (on the server
	// the console in slot 255).
	class CNetMachines
	{
	public:
		enum { MAX_MACHINES = CNetMachine::MAX_MACHINES };

		CNetMachines();
		CNetMachines(const CNetMachines&) = delete;
		CNetMachines& operator=(const CNetMachines&) = delete;

		CNetMachine* GetMachine(size_t index) const { return index < MAX_MACHINES ? m_rgpMachines[index].Get() : nullptr; }
		// Places a machine in a slot (null empties it); the machine's index is the caller's.
		void SetMachine(size_t index, CNetMachine* pMachine);

		uint32 GetLocalIndex() const { return m_uiLocalMachine; }
		void SetLocalIndex(uint32 index) { m_uiLocalMachine = index; }
		CNetMachine* GetOurMachine() const { return GetMachine(m_uiLocalMachine); }

		// The first machine by slot holding the peer; null for no peer or none.
		CNetMachine* GetMachineFromPeer(tPeerHandle peer) const;
		// The first machine by slot whose player is the element.
		CNetMachine* FindMachineFromPlayer(CNetObject* pPlayer) const;

		// Sends to every admitted client (every machine in the table but the
		// console), except the one given. What the server tells all its clients
		// goes this way and never as a transport broadcast, which would also
		// reach peers that are connected but were never admitted.
		void SendToClients(Packet* pPacket, ePacketPriority priority, ePacketFlags flags, uint8 channel,
			CNetMachine* pExcept = nullptr) const;

	private:
		Strong<CNetMachine> m_rgpMachines[MAX_MACHINES];
		uint32 m_uiLocalMachine;
	};
}
