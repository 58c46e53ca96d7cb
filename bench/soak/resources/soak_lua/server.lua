-- Soak load in Lua: every path a game mode takes all day long (a per-frame
-- handler, join and quit handlers, a network event, a command, a key bind,
-- timers, elements made and destroyed, vectors made per call). None of them
-- keeps anything once its work is done, so the heap must stay flat.
-- This resource also spawns the players; the bots send their sync for them.
local frames = 0
local players = {}   -- by name, from OnPlayerJoin to OnPlayerQuit
local up = Vec3(0, 0, 1)
local origin = Vec3(0, 0, 0)

addEventHandler("OnProcess", function(event, delta)
	frames = frames + 1
	local v = Vec3(frames % 100, delta, 1)
	local side = v:crossProduct(up)
	if side.length < 0 then error("a length below 0") end
end)

addEventHandler("OnPlayerJoin", function(event, client)
	players[client.name] = { since = frames }
end)

addEventHandler("OnPlayerJoined", function(event, client)
	spawnPlayer(client, Vec3(math.random(-20, 20), math.random(-20, 20), 3))
end)

addEventHandler("OnPlayerQuit", function(event, client, reason)
	players[client.name] = nil
end)

addNetworkHandler("SoakLua", function(client, text, number, fraction, position)
	triggerNetworkEvent("SoakEcho", client, text, number + 1, position:distance(origin))
end)

addCommandHandler("soaklua", function(command, parameters, client)
	local car = gta.createVehicle(90, Vec3(0, 5, 3))
	setTimeout(function() destroyElement(car) end, 100)
end)

bindKey(SDLK_f, KEYSTATE_BOTH, function(event, client)
	if event.down == 1 and players[client.name] then
		players[client.name].keys = (players[client.name].keys or 0) + 1
	end
end)

-- Twice a second: a repeating timer that clears itself after three beats, a
-- one-shot that gets its elements as arguments and destroys them, a timeout
-- cleared before it fires and an immediate.
setInterval(function()
	local beats = 0
	local ticker
	ticker = setInterval(function()
		beats = beats + 1
		if beats == 3 then clearInterval(ticker) end
	end, 50)
	local crate = gta.createObject(1337, Vec3(10, 0, 3))
	local car = gta.createVehicle(90, Vec3(5, 0, 3))
	setTimeout(function(a, b)
		destroyElement(a)
		destroyElement(b)
	end, 300, crate, car)
	clearTimeout(setTimeout(function() error("a cleared timeout fired") end, 10000))
	setImmediate(function(n) end, frames)
end, 500)

print("soak_lua ready")
