// The load benchmark's world and game mode in Lua, JavaScript and Squirrel:
// the same vehicles, the same moves, the same commands in each.
#include "GameModeScripts.h"

namespace LoadBench
{
	// Any other value, LANGUAGES included, falls back to Lua; the same holds for the file name.
	const char* GetLanguageName(eScriptLanguage language)
	{
		switch (language)
		{
		case LANGUAGE_JAVASCRIPT: return "javascript";
		case LANGUAGE_SQUIRREL: return "squirrel";
		default: return "lua";
		}
	}

	const char* GetScriptFileName(eScriptLanguage language)
	{
		switch (language)
		{
		case LANGUAGE_JAVASCRIPT: return "server.js";
		case LANGUAGE_SQUIRREL: return "server.nut";
		default: return "server.lua";
		}
	}

	// counts is spliced into each script as a literal pair such as "1000, 1000": JavaScript
	// destructures it as an array, Squirrel indexes an array, and Lua assigns both values at once.
	std::string GameModeScript(eScriptLanguage language, int iElements, int iMoving)
	{
		std::string counts = std::to_string(iElements) + ", " + std::to_string(iMoving);
		switch (language)
		{
		case LANGUAGE_JAVASCRIPT:
			// Vehicles fill a square of side ceil(sqrt(count)) cells, 10 units apart and centred
			// on the origin; with 1000 vehicles, side is 32, vehicle 0 sits at (-155, -155) and
			// vehicle 528 at (5, 5). Sorting by squared distance makes the first min(moving,
			// count) vehicles the nearest to the spawn. In the script phase, each mover circles
			// its cell at radius 2 with angle t + i + 1, so neighbouring vehicles are out of step.
			// loadsyncers hands the movers to the clients round-robin.
			return "(function() {\n"
				"const [count, moving] = [" + counts + "];\n"
				"const side = Math.ceil(Math.sqrt(count));\n"
				"const all = [];\n"
				"for (let i = 0; i < count; i++) {\n"
				"  const x = (i % side - side / 2) * 10 + 5, y = (Math.floor(i / side) - side / 2) * 10 + 5;\n"
				"  all.push({ vehicle: gta.createVehicle(411, new Vec3(x, y, 0)), x: x, y: y });\n"
				"}\n"
				"all.sort((a, b) => (a.x * a.x + a.y * a.y) - (b.x * b.x + b.y * b.y));\n"
				"const movers = all.slice(0, Math.min(moving, all.length));\n"
				"let phase = \"still\", t = 0;\n"
				"addEventHandler(\"OnPlayerJoined\", function(event, client) { spawnPlayer(client, new Vec3(0, 0, 3)); });\n"
				"addCommandHandler(\"loadphase\", function(command, parameters) { phase = parameters; });\n"
				"addCommandHandler(\"loadsyncers\", function() {\n"
				"  const clients = getClients();\n"
				"  movers.forEach((m, i) => m.vehicle.setSyncer(clients[i % clients.length], true));\n"
				"  console.log(\"load syncers \" + clients.length);\n"
				"});\n"
				"addEventHandler(\"OnProcess\", function(event, delta) {\n"
				"  if (phase !== \"script\") return;\n"
				"  t += delta;\n"
				"  for (let i = 0; i < movers.length; i++) {\n"
				"    const m = movers[i], a = t + i + 1;\n"
				"    m.vehicle.position = new Vec3(m.x + 2 * Math.cos(a), m.y + 2 * Math.sin(a), 0);\n"
				"  }\n"
				"});\n"
				"console.log(\"load world ready\");\n"
				"})();\n";
		case LANGUAGE_SQUIRREL:
			// side / 2.0 keeps the offset fractional, as in the other languages, while i / side
			// divides integers. The comparator returns -1, 0 or 1, and phase and t live in one
			// table that both handlers read and write.
			return "local counts = [" + counts + "];\n"
				"local count = counts[0], moving = counts[1];\n"
				"local side = ceil(sqrt(count)).tointeger();\n"
				"local all = [];\n"
				"for (local i = 0; i < count; i++) {\n"
				"  local x = (i % side - side / 2.0) * 10 + 5, y = (i / side - side / 2.0) * 10 + 5;\n"
				"  all.append({ vehicle = gta.createVehicle(411, Vec3(x, y, 0)), x = x, y = y });\n"
				"}\n"
				"all.sort(function(a, b) {\n"
				"  local da = a.x * a.x + a.y * a.y, db = b.x * b.x + b.y * b.y;\n"
				"  return da < db ? -1 : (da > db ? 1 : 0);\n"
				"});\n"
				"local movers = all.len() > moving ? all.slice(0, moving) : all;\n"
				"local state = { phase = \"still\", t = 0.0 };\n"
				"addEventHandler(\"OnPlayerJoined\", function(event, client) { spawnPlayer(client, Vec3(0, 0, 3)); });\n"
				"addCommandHandler(\"loadphase\", function(command, parameters, client) { state.phase = parameters; });\n"
				"addCommandHandler(\"loadsyncers\", function(command, parameters, client) {\n"
				"  local clients = getClients();\n"
				"  foreach (i, m in movers) m.vehicle.setSyncer(clients[i % clients.len()], true);\n"
				"  print(\"load syncers \" + clients.len());\n"
				"});\n"
				"addEventHandler(\"OnProcess\", function(event, delta) {\n"
				"  if (state.phase != \"script\") return;\n"
				"  state.t += delta;\n"
				"  foreach (i, m in movers) {\n"
				"    local a = state.t + i + 1;\n"
				"    m.vehicle.position = Vec3(m.x + 2 * cos(a), m.y + 2 * sin(a), 0);\n"
				"  }\n"
				"});\n"
				"print(\"load world ready\");\n";
		default:
			// Lua counts movers from 1, so angle t + i here equals t + i + 1 for the same mover
			// elsewhere, and (i - 1) % #clients + 1 gives the same round-robin syncer order as the
			// 0-based languages.
			return "local count, moving = " + counts + "\n"
				"local side = math.ceil(math.sqrt(count))\n"
				"local all = {}\n"
				"for i = 0, count - 1 do\n"
				"  local x = (i % side - side / 2) * 10 + 5\n"
				"  local y = (i // side - side / 2) * 10 + 5\n"
				"  all[#all + 1] = { vehicle = gta.createVehicle(411, Vec3(x, y, 0)), x = x, y = y }\n"
				"end\n"
				"table.sort(all, function(a, b) return a.x * a.x + a.y * a.y < b.x * b.x + b.y * b.y end)\n"
				"local movers = {}\n"
				"for i = 1, math.min(moving, #all) do movers[i] = all[i] end\n"
				"local phase, t = \"still\", 0\n"
				"addEventHandler(\"OnPlayerJoined\", function(event, client) spawnPlayer(client, Vec3(0, 0, 3)) end)\n"
				"addCommandHandler(\"loadphase\", function(command, parameters) phase = parameters end)\n"
				"addCommandHandler(\"loadsyncers\", function()\n"
				"  local clients = getClients()\n"
				"  for i, m in ipairs(movers) do m.vehicle:setSyncer(clients[(i - 1) % #clients + 1], true) end\n"
				"  print(\"load syncers \" .. #clients)\n"
				"end)\n"
				"addEventHandler(\"OnProcess\", function(event, delta)\n"
				"  if phase ~= \"script\" then return end\n"
				"  t = t + delta\n"
				"  for i = 1, #movers do\n"
				"    local m, a = movers[i], t + i\n"
				"    m.vehicle.position = Vec3(m.x + 2 * math.cos(a), m.y + 2 * math.sin(a), 0)\n"
				"  end\n"
				"end)\n"
				"print(\"load world ready\")\n";
		}
	}
}
