// Soak load in Squirrel: every path a game mode takes all day long (a
// per-frame handler, join and quit handlers, a network event, a command, a key
// bind, timers, elements made and destroyed, vectors made per call). None of
// them keeps anything once its work is done, so the heap must stay flat.
local frames = 0;
local players = {};   // by name, from OnPlayerJoin to OnPlayerQuit
local up = Vec3(0, 0, 1);
local origin = Vec3(0, 0, 0);

addEventHandler("OnProcess", function(event, delta) {
	frames++;
	local side = Vec3(frames % 100, delta, 1).crossProduct(up);
	if (side.length < 0)
		throw "a length below 0";
});

addEventHandler("OnPlayerJoin", function(event, client) {
	players[client.name] <- { since = frames, keys = 0 };
});

addEventHandler("OnPlayerQuit", function(event, client, reason) {
	if (client.name in players)
		delete players[client.name];
});

addNetworkHandler("SoakSq", function(client, text, number, fraction, position) {
	triggerNetworkEvent("SoakEcho", client, text, number + 1, position.distance(origin));
});

addCommandHandler("soaksq", function(command, parameters, client) {
	local car = gta.createVehicle(90, Vec3(0, 7, 3));
	setTimeout(function() { destroyElement(car); }, 100);
});

bindKey(SDLK_h, KEYSTATE_BOTH, function(event, client) {
	if (event.down == 1 && client.name in players)
		players[client.name].keys++;
});

// Twice a second: a repeating timer that clears itself after three beats, a
// one-shot that gets its elements as arguments and destroys them, a timeout
// cleared before it fires and an immediate.
setInterval(function() {
	local beat = { count = 0, timer = null };
	beat.timer = setInterval(function() {
		if (++beat.count == 3)
			clearInterval(beat.timer);
	}, 50);
	local crate = gta.createObject(1337, Vec3(12, 0, 3));
	local car = gta.createVehicle(90, Vec3(7, 0, 3));
	setTimeout(function(a, b) {
		destroyElement(a);
		destroyElement(b);
	}, 300, crate, car);
	clearTimeout(setTimeout(function() { throw "a cleared timeout fired"; }, 10000));
	setImmediate(function(n) {}, frames);
}, 500);

print("soak_sq ready");
