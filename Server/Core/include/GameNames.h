#pragma once
// The game-name table: the name of each game id a client or the configuration
// can give ("gta:iii" is id 1). Unused ids have an empty name.
#include "Engine/TavrinTypes.h"

// Game ids whose wire formats or defaults differ.
enum eGameId : uint32_t
{
	GAME_ID_UNKNOWN = 0,
	GAME_ID_GTA_III = 1,
	GAME_ID_GTA_VC = 2,
	GAME_ID_GTA_SA = 3,
	GAME_ID_GTA_IV = 5,
};

enum
{
	GAME_NAME_COUNT = 32,
	GAME_NAME_MAX_LENGTH = 31,
};

// The name of a game id; an empty text for an unused or unknown id.
const TChar* GetGameName(uint32_t uiGameId);

// The first id whose name equals the text, compared case-insensitively, or
// -1 when none does. Unused ids never match (not even an empty text).
int32_t FindGameId(const TChar* szName);
