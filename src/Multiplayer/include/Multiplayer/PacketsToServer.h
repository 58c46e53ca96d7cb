#pragma once
// The packets a game client sends to the server, with their ids on the wire:
// the engine's below 100, the game's above. The game's reports that are
// relayed to the other clients keep their id there (see PacketsToClient.h).
#include "Multiplayer/PacketTable.h"

#define TAVRIN_PACKETS_TO_SERVER(X) \
	X(PACKET_CONNECT, 1) \
	X(PACKET_READY, 3) \
	X(PACKET_SYNC, 4) \
	X(PACKET_CHAT, 6) \
	X(PACKET_COMMAND, 7) \
	X(PACKET_NETWORK_EVENT, 10) \
	X(PACKET_OBJECTS_DROPPED, 12) \
	X(PACKET_LEAVE, 16) \
	X(PACKET_KEY, 27) \
	X(PACKET_SYNCER_REQUEST, 31) \
	X(PACKET_OBJECT_STREAMING, 33) \
	X(GAME_PACKET_VEHICLE_ENTRY, 106) /* a ped enters (kinds 2, 3) or leaves (kind 1) a vehicle */ \
	X(GAME_PACKET_PED_WASTED, 107) \
	X(PACKET_LOCAL_VEHICLE, 111) /* a vehicle the client's game made by itself */ \
	X(PACKET_LOCAL_PED, 116) /* a ped the client's game made by itself */ \
	X(GAME_PACKET_VEHICLE_ENGINE, 120) \
	X(GAME_PACKET_VEHICLE_SIREN, 121) \
	X(GAME_PACKET_PED_FALL, 123) \
	X(GAME_PACKET_PED_JUMP, 124) \
	X(GAME_PACKET_PED_CROUCH, 125) \
	X(GAME_PACKET_PED_UNCROUCH, 126) \
	X(GAME_PACKET_PED_ACTION, 128) \
	X(GAME_PACKET_PICKUP_COLLECTED, 132) \
	X(GAME_PACKET_IV_PEER_MESSAGE, 133) /* forwarded to one client */ \
	X(GAME_PACKET_IV_SESSION_VALUES, 138) \
	X(GAME_PACKET_IV_MATCHMAKING, 139) \
	X(GAME_PACKET_IV_SESSION_DATA, 140) \
	X(GAME_PACKET_IV_SESSION_QUERY, 141) \
	X(GAME_PACKET_IV_PEER_MESSAGE2, 143) /* forwarded to one client */ \
	X(GAME_PACKET_PED_VALUE, 144) \
	X(GAME_PACKET_PED_VALUE2, 145) \
	X(GAME_PACKET_PED_BYTES, 146) \
	X(GAME_PACKET_PED_MOTION, 147) \
	X(GAME_PACKET_PED_ACTION2, 148) \
	X(GAME_PACKET_ANTICHEAT, 149) /* the answer to the server's file check */ \
	X(GAME_PACKET_CAMERA_INTERIOR, 151)

namespace Tavrin3D
{
	namespace ToServer
	{
		enum ePacket : uint32_t
		{
			TAVRIN_PACKETS_TO_SERVER(TAVRIN_PACKET_ENUMERATOR)
		};

		inline constexpr tPacketName PACKETS[] = { TAVRIN_PACKETS_TO_SERVER(TAVRIN_PACKET_TABLE_ENTRY) };
		static_assert(HasDistinctIds(PACKETS), "two packets to the server share an id");
	}
}
