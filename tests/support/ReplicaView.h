#pragma once
// What a test client knows of the server's world: the objects the server has
// created for it (packet 11), deleted (12), synced (4), and the changes of
// syncer (13), parent (15), name (18) and dimension (28) it was told about.
#include <cstdint>
#include <map>
#include <string>
#include <vector>
#include "TestClient.h"

namespace TestSupport
{
	struct tReplica
	{
		uint32_t m_uiType = 0;
		int32_t m_iId = -1;
		int32_t m_iSyncer = -1;    // machine index, -1 for none
		int32_t m_iParent = -1;
		int32_t m_iDimension = 0;
		std::string m_strName;
		// The element's own create and sync data after the networked-object part
		// (empty when the data map could not be decoded).
		std::vector<uint8_t> m_Body;
		// The position the create or the latest sync entry carried, when the
		// element kind has one there.
		bool m_bHasPosition = false;
		float m_rgfPosition[3] = {0, 0, 0};
		uint32_t m_uiSyncCount = 0;
	};

	class CReplicaView
	{
	public:
		// Takes in one packet; false when it is no replication packet or it was
		// malformed (then GetErrors says why).
		bool Consume(const tPacket& packet);
		// Every packet in the client's inbox, which is emptied.
		void ConsumeInbox(CTestClient& client);

		bool Has(int32_t iId) const { return m_Objects.count(iId) != 0; }
		const tReplica* Get(int32_t iId) const;
		const std::map<int32_t, tReplica>& GetObjects() const { return m_Objects; }
		// Ids of the objects of the type (every bit of the mask).
		std::vector<int32_t> GetIdsOfType(uint32_t uiMask) const;

		int32_t GetPlayerId() const { return m_iPlayerId; }
		uint32_t GetCreateCount() const { return m_uiCreates; }
		uint32_t GetDeleteCount() const { return m_uiDeletes; }
		const std::vector<std::string>& GetErrors() const { return m_Errors; }

	private:
		bool ReadCreate(CBodyReader& reader);
		bool ReadDelete(CBodyReader& reader);
		bool ReadSync(CBodyReader& reader);
		bool Fail(const std::string& error);

		std::map<int32_t, tReplica> m_Objects;
		int32_t m_iPlayerId = -1;
		uint32_t m_uiCreates = 0;
		uint32_t m_uiDeletes = 0;
		std::vector<std::string> m_Errors;
	};

	// Connects and joins as a game client (packets 1, 2, 3, 14); false when the
	// server did not let the client in.
	bool JoinGame(CTestClient& client, uint16_t port, const std::string& name, uint8_t ucGame = 1,
		uint32_t* pSlot = nullptr);

	// Joins from the address and takes in what arrives until the client knows
	// its player (the server must spawn one); false when either did not happen in time.
	bool JoinWithPlayer(CTestClient& client, CReplicaView& view, uint16_t port, const std::string& name,
		const std::string& from, double timeoutSeconds = 30.0);

	// The sync body a client sends for its player (every game but GTA IV).
	struct tPlayerSync
	{
		float m_rgfPosition[3] = {0, 0, 0};
		float m_fHeading = 0.0f;
		float m_fHealth = 100.0f;
		// The vehicle part: entering state (3 inside), vehicle id and seat.
		uint8_t m_ucVehicleState = 0;
		int32_t m_iVehicle = -1;
		uint8_t m_ucSeat = 0;
	};
	std::vector<uint8_t> PlayerSyncBody(const tPlayerSync& sync);
	// The sync body a client sends for a vehicle it syncs (every game but GTA
	// IV): an upright vehicle at the position, moving at the velocity, with
	// full health and no damage state.
	std::vector<uint8_t> VehicleSyncBody(const float rgfPosition[3], const float rgfVelocity[3]);
	// Packet 4 with one entry for the object.
	std::vector<uint8_t> SyncPacket(uint32_t uiType, int32_t iId, const std::vector<uint8_t>& body);
	// The body of packet 116, a ped the client's game made by itself (every
	// game but GTA IV): its local id and token, then its create and sync bodies
	// for a ped standing at the position. The server answers with packet 112.
	std::vector<uint8_t> LocalPedBody(uint32_t uiLocalId, uint64_t uiToken, const float rgfPosition[3]);
	// The network id in an answer (packet 112) and the local id it is for;
	// false for a body that is none.
	bool ReadLocalEntityAnswer(const std::vector<uint8_t>& body, uint32_t& uiLocalId, int32_t& iId);
}
