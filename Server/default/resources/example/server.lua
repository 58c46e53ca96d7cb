-- The example resource: event handlers, a console command and a spawn point.
addEventHandler("OnServerStart", function(event)
	print("Example resource: the server has started")
end)

addCommandHandler("hello", function(command, parameters, client)
	if parameters and parameters ~= "" then
		print("Hello, " .. parameters .. "!")
	else
		print("Hello from the example resource!")
	end
end)

-- Every player who joins is spawned at the same place.
local spawn = Vec3(0, 0, 3)

addEventHandler("OnPlayerJoined", function(event, client)
	print("Example resource: " .. client.name .. " joined")
	spawnPlayer(client, spawn)
end)
