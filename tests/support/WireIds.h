#pragma once
// The numbers a test peer puts on the game port and reads from it: packet ids
// (the engine's below 100, the game's above), the type masks of the element
// kinds as create and sync entries carry them, and the tags of the values in
// network events. Written out here rather than taken from the server's
// headers, so that a test notices when the server's numbers move.
#include <cstdint>

namespace TestSupport
{
	enum ePacketId : uint32_t
	{
		PACKET_CONNECT = 1,
		PACKET_CONNECT_ANSWER = 2,
		PACKET_READY = 3,
		PACKET_SYNC = 4,
		PACKET_YOUR_PLAYER = 5,
		PACKET_CHAT = 6,
		PACKET_COMMAND = 7,
		PACKET_NETWORK_EVENT = 10,
		PACKET_CREATE = 11,
		PACKET_DELETE = 12,
		PACKET_OBJECTS_DROPPED = 12,   // what a client sends under the delete's id
		PACKET_SYNCER = 13,
		PACKET_GAME_START = 14,
		PACKET_PARENT = 15,
		PACKET_LEAVE = 16,
		PACKET_NAME = 18,
		PACKET_MACHINE_LIST = 19,
		PACKET_OBJECT_DATA = 22,
		PACKET_MACHINE_DATA = 24,
		PACKET_MACHINE_DATA_CLEARED = 25,
		PACKET_MACHINE_PLAYER = 26,
		PACKET_KEY = 27,
		PACKET_DIMENSION = 28,
		PACKET_SYNCER_REQUEST = 31,
		PACKET_MACHINE_UPDATE = 34,

		PACKET_CLOCK = 103,
		PACKET_WEATHER = 104,
		PACKET_VEHICLE_ENTRY = 106,
		PACKET_PED_WASTED = 107,
		PACKET_TIMER = 109,
		PACKET_BRIDGE = 110,
		PACKET_LOCAL_ENTITY = 112,
		PACKET_LOCAL_PED = 116,
		PACKET_PED_FALL = 123,
		PACKET_PED_JUMP = 124,
		PACKET_PED_CROUCH = 125,
		PACKET_PED_UNCROUCH = 126,
		PACKET_PED_ACTION = 128,
		PACKET_MINUTE_DURATION = 130,
		PACKET_PICKUP_COLLECTED = 132,
		PACKET_IV_MATCHMAKING_REPLY = 134,
		PACKET_IV_MATCHMAKING = 139,
		PACKET_PED_VALUE = 144,
		PACKET_PED_VALUE2 = 145,
		PACKET_PED_BYTES = 146,
		PACKET_PED_MOTION = 147,
		PACKET_PED_ACTION2 = 148,
		PACKET_ANTICHEAT = 149,
	};

	// Each kind's mask holds its own bit and those of the kinds it derives from.
	enum eElementType : uint32_t
	{
		TYPE_PED = 30,
		TYPE_PLAYER = 94,
		TYPE_VEHICLE = 142,
		TYPE_OBJECT = 526,
		TYPE_TRAIN = 2190,
		TYPE_PICKUP = 4098,
	};

	enum eArgumentTag : uint32_t
	{
		TAG_STRING = 2,
		TAG_INTEGER = 4,
		TAG_FLOAT = 5,
		TAG_VECTOR3D = 9,
	};
}
