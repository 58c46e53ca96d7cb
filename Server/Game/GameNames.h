#pragma once
// The game-name table: the name of each game id a client or the configuration
// can give ("gta:iii" is id 1). Unused ids have an empty name.
#include "Engine/TavrinTypes.h"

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
