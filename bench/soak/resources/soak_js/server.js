// Soak load in JavaScript: every path a game mode takes all day long (a
// per-frame handler, join and quit handlers, a network event, a command, a key
// bind, timers, elements made and destroyed, vectors made per call). None of
// them keeps anything once its work is done, so the heap must stay flat.
"use strict";
var frames = 0;
var players = new Map();   // by name, from OnPlayerJoin to OnPlayerQuit
var up = new Vec3(0, 0, 1);
var origin = new Vec3(0, 0, 0);

addEventHandler("OnProcess", function(event, delta) {
	frames++;
	var side = new Vec3(frames % 100, delta, 1).crossProduct(up);
	if (side.length < 0)
		throw new Error("a length below 0");
});

addEventHandler("OnPlayerJoin", function(event, client) {
	players.set(client.name, { since: frames, keys: 0 });
});

addEventHandler("OnPlayerQuit", function(event, client, reason) {
	players.delete(client.name);
});

addNetworkHandler("SoakJS", function(client, text, number, fraction, position) {
	triggerNetworkEvent("SoakEcho", client, text, number + 1, position.distance(origin));
});

addCommandHandler("soakjs", function(command, parameters, client) {
	var car = gta.createVehicle(90, new Vec3(0, 6, 3));
	setTimeout(function() { destroyElement(car); }, 100);
});

bindKey(SDLK_g, KEYSTATE_BOTH, function(event, client) {
	var player = players.get(client.name);
	if (event.down == 1 && player)
		player.keys++;
});

// Twice a second: a repeating timer that clears itself after three beats, a
// one-shot that gets its elements as arguments and destroys them, a timeout
// cleared before it fires and an immediate.
setInterval(function() {
	var beats = 0;
	var ticker = setInterval(function() {
		if (++beats == 3)
			clearInterval(ticker);
	}, 50);
	var crate = gta.createObject(1337, new Vec3(11, 0, 3));
	var car = gta.createVehicle(90, new Vec3(6, 0, 3));
	setTimeout(function(a, b) {
		destroyElement(a);
		destroyElement(b);
	}, 300, crate, car);
	clearTimeout(setTimeout(function() { throw new Error("a cleared timeout fired"); }, 10000));
	setImmediate(function(n) {}, frames);
}, 500);

console.log("soak_js ready");
