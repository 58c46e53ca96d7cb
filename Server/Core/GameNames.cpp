/*
 * Maps game ids to names and back; an id past the table gets an empty name, and lookups ignore
 * case.
 */
#include <strings.h>
#include "GameNames.h"

namespace
{
	const TChar g_rgszGameNames[GAME_NAME_COUNT][GAME_NAME_MAX_LENGTH + 1] = {
		"",
		"gta:iii",
		"gta:vc",
		"gta:sa",
		"",
		"gta:iv",
		"",
		"bully",
	};
}

const TChar* GetGameName(uint32_t uiGameId)
{
	if (uiGameId >= GAME_NAME_COUNT)
		return "";
	return g_rgszGameNames[uiGameId];
}

int32_t FindGameId(const TChar* szName)
{
	if (!szName || !szName[0])
		return -1;
	for (int32_t i = 0; i < GAME_NAME_COUNT; i++)
	{
		// Empty entries are skipped, so no name finds their ids.
		if (g_rgszGameNames[i][0] && strcasecmp(g_rgszGameNames[i], szName) == 0)
			return i;
	}
	return -1;
}
