-- The example resource: an event handler and a console command.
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

addEventHandler("OnPlayerJoined", function(event, client)
	print("Example resource: a player joined")
end)
