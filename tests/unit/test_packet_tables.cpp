// The server's two packet tables against the ids a game client uses, written
// out here once more: a renamed, moved or added id shows up as a difference.
#include <gtest/gtest.h>
#include <map>
#include <string>
#include "Multiplayer/PacketsToClient.h"
#include "Multiplayer/PacketsToServer.h"

namespace
{
	using tIds = std::map<std::string, uint32_t>;

	// Builds a name-to-id map from a table of any length. Because emplace returns false for a name
	// already present, a repeated name fails the test and names itself, instead of being hidden
	// when the map keeps the first entry.
	template<size_t N>
	tIds IdsOf(const Tavrin3D::tPacketName (&table)[N])
	{
		tIds ids;
		for (const Tavrin3D::tPacketName& packet : table)
			EXPECT_TRUE(ids.emplace(packet.m_szName, packet.m_uiId).second) << packet.m_szName << " twice";
		return ids;
	}

	// The ids the client sends, which ToServer::PACKETS must match exactly. Both the name and the
	// number are compared, so renaming an entry fails just as renumbering does.
	const tIds CLIENT_SENDS = {
		{ "PACKET_CONNECT", 1 }, { "PACKET_READY", 3 }, { "PACKET_SYNC", 4 }, { "PACKET_CHAT", 6 },
		{ "PACKET_COMMAND", 7 }, { "PACKET_NETWORK_EVENT", 10 }, { "PACKET_OBJECTS_DROPPED", 12 },
		{ "PACKET_LEAVE", 16 }, { "PACKET_KEY", 27 }, { "PACKET_SYNCER_REQUEST", 31 },
		{ "PACKET_OBJECT_STREAMING", 33 },
		{ "GAME_PACKET_VEHICLE_ENTRY", 106 }, { "GAME_PACKET_PED_WASTED", 107 },
		{ "PACKET_LOCAL_VEHICLE", 111 }, { "PACKET_LOCAL_PED", 116 },
		{ "GAME_PACKET_VEHICLE_ENGINE", 120 }, { "GAME_PACKET_VEHICLE_SIREN", 121 },
		{ "GAME_PACKET_PED_FALL", 123 }, { "GAME_PACKET_PED_JUMP", 124 }, { "GAME_PACKET_PED_CROUCH", 125 },
		{ "GAME_PACKET_PED_UNCROUCH", 126 }, { "GAME_PACKET_PED_ACTION", 128 },
		{ "GAME_PACKET_PICKUP_COLLECTED", 132 }, { "GAME_PACKET_IV_PEER_MESSAGE", 133 },
		{ "GAME_PACKET_IV_SESSION_VALUES", 138 }, { "GAME_PACKET_IV_MATCHMAKING", 139 },
		{ "GAME_PACKET_IV_SESSION_DATA", 140 }, { "GAME_PACKET_IV_SESSION_QUERY", 141 },
		{ "GAME_PACKET_IV_PEER_MESSAGE2", 143 }, { "GAME_PACKET_PED_VALUE", 144 },
		{ "GAME_PACKET_PED_VALUE2", 145 }, { "GAME_PACKET_PED_BYTES", 146 }, { "GAME_PACKET_PED_MOTION", 147 },
		{ "GAME_PACKET_PED_ACTION2", 148 }, { "GAME_PACKET_ANTICHEAT", 149 },
		{ "GAME_PACKET_CAMERA_INTERIOR", 151 },
	};

	// The ids the server sends. One id may carry a different name in each direction: 12 is
	// PACKET_OBJECTS_DROPPED towards the server but PACKET_DELETE here, and 149 is
	// GAME_PACKET_ANTICHEAT there but PACKET_ANTICHEAT here.
	const tIds SERVER_SENDS = {
		{ "PACKET_ACCEPT", 2 }, { "PACKET_SYNC", 4 }, { "PACKET_YOUR_PLAYER", 5 }, { "PACKET_CHAT", 6 },
		{ "PACKET_RESOURCES", 8 }, { "PACKET_RESOURCE_STOPPED", 9 }, { "PACKET_NETWORK_EVENT", 10 },
		{ "PACKET_CREATE", 11 }, { "PACKET_DELETE", 12 }, { "PACKET_SYNCER", 13 }, { "PACKET_JOINED", 14 },
		{ "PACKET_PARENT", 15 }, { "PACKET_GAMEMODE", 17 }, { "PACKET_NAME", 18 },
		{ "PACKET_MACHINE_LIST", 19 }, { "PACKET_MACHINE_ADDED", 20 }, { "PACKET_MACHINE_REMOVED", 21 },
		{ "PACKET_OBJECT_DATA", 22 }, { "PACKET_OBJECT_DATA_CLEARED", 23 }, { "PACKET_MACHINE_DATA", 24 },
		{ "PACKET_MACHINE_DATA_CLEARED", 25 }, { "PACKET_MACHINE_PLAYER", 26 }, { "PACKET_DIMENSION", 28 },
		{ "PACKET_SERVER_NAME", 29 }, { "PACKET_SERVER_VARIABLES", 30 }, { "PACKET_MACHINE_UPDATE", 34 },
		{ "ELEMENT_PACKET_VEHICLE_ENTERING_STATE", 101 }, { "WORLD_PACKET_CLOCK", 103 },
		{ "WORLD_PACKET_WEATHER", 104 }, { "ELEMENT_PACKET_MODEL_INDEX", 105 },
		{ "GAME_PACKET_VEHICLE_ENTRY", 106 }, { "CLIENT_PACKET_FADE_CAMERA", 108 },
		{ "WORLD_PACKET_TIMER", 109 }, { "WORLD_PACKET_SSV_BRIDGE", 110 }, { "PACKET_LOCAL_ENTITY", 112 },
		{ "ELEMENT_PACKET_VEHICLE_COLOURS", 117 }, { "ELEMENT_PACKET_VEHICLE_FIX", 118 },
		{ "ELEMENT_PACKET_VEHICLE_LOCKED", 119 }, { "ELEMENT_PACKET_VEHICLE_ENGINE", 120 },
		{ "ELEMENT_PACKET_VEHICLE_SIREN", 121 }, { "GAME_PACKET_PED_FALL", 123 },
		{ "GAME_PACKET_PED_JUMP", 124 }, { "GAME_PACKET_PED_CROUCH", 125 }, { "GAME_PACKET_PED_UNCROUCH", 126 },
		{ "GAME_PACKET_PED_ACTION", 128 }, { "ELEMENT_PACKET_GIVE_WEAPON", 129 },
		{ "WORLD_PACKET_MINUTE_DURATION", 130 }, { "GAME_PACKET_IV_PEER_MESSAGE", 133 },
		{ "GAME_PACKET_IV_MATCHMAKING_REPLY", 134 }, { "GAME_PACKET_IV_QUICK_MATCH", 135 },
		{ "CLIENT_PACKET_HOST_SESSION", 136 }, { "CLIENT_PACKET_JOIN_SESSION", 137 },
		{ "GAME_PACKET_IV_SESSION_ANSWER", 142 }, { "GAME_PACKET_IV_PEER_MESSAGE2", 143 },
		{ "GAME_PACKET_PED_VALUE", 144 }, { "GAME_PACKET_PED_VALUE2", 145 }, { "GAME_PACKET_PED_BYTES", 146 },
		{ "GAME_PACKET_PED_MOTION", 147 }, { "GAME_PACKET_PED_ACTION2", 148 }, { "PACKET_ANTICHEAT", 149 },
		{ "ELEMENT_PACKET_INTERIOR", 150 }, { "CLIENT_PACKET_CAMERA_INTERIOR", 151 },
		{ "ELEMENT_PACKET_PLAYER_POSITION", 180 },
	};
}

TEST(PacketTables, PacketsToTheServerKeepTheirIds)
{
	// Map equality compares every name and id at once. A missing, extra or renumbered entry
	// therefore shows up in gtest's printout of both maps.
	EXPECT_EQ(CLIENT_SENDS, IdsOf(Tavrin3D::ToServer::PACKETS));
}

TEST(PacketTables, PacketsToAClientKeepTheirIds)
{
	EXPECT_EQ(SERVER_SENDS, IdsOf(Tavrin3D::ToClient::PACKETS));
}

TEST(PacketTables, AnIdGivenTwiceInOneDirectionIsFound)
{
	constexpr Tavrin3D::tPacketName distinct[] = { { "A", 1 }, { "B", 2 }, { "C", 3 } };
	constexpr Tavrin3D::tPacketName twice[] = { { "A", 1 }, { "B", 2 }, { "C", 1 } };
	// HasDistinctIds is usable in a constant expression, so these checks run at compile time. The
	// second table repeats id 1 under names A and C, which IdsOf alone would not catch because it
	// keys only by name.
	static_assert(Tavrin3D::HasDistinctIds(distinct));
	static_assert(!Tavrin3D::HasDistinctIds(twice));
}
