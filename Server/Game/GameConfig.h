#pragma once
// The game layer's configuration: the files each game reads at start-up and
// the vehicle colour table parser.
#include <cstdint>
#include "Engine/TavrinTypes.h"

class CVehicleColours;
namespace Tavrin3D
{
	class Stream;
}

// The data files of one game: its enum header (null when it has none), the
// name its parse errors carry, and its vehicle colour table (null: the game
// cannot be served).
struct tGameFiles
{
	const TChar* m_szEnumHeader;
	const TChar* m_szConstantsName;
	const TChar* m_szVehicleColours;
};

// The files of a game id; every field null for a game without them.
const tGameFiles& GetGameFiles(uint32_t uiGameId);

// Reads a vehicle colour table into `colours`, appending to each model's list.
// A line of up to five decimal numbers (model, colour 1 to 4; 3 and 4 are 0
// when absent) adds one entry with each colour cut to its low 8 bits; an empty
// line or one starting with "#" is skipped. Any other line (fewer than three
// numbers, a number outside 32 bits, a negative model, more than 128 bytes) is
// logged as "vehiclecolours.conf[line] - bad syntax 'text'" and skipped.
// Returns the number of entries added.
size_t ParseVehicleColours(Tavrin3D::Stream* pStream, CVehicleColours& colours);
