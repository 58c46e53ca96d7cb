// The JavaScript side of the script API fuzz. The driver puts before this
// file FUZZ_SEED, FUZZ_CALLS, FUZZ_BATCH, FUZZ_TRACE, FUZZ_NAMESPACES and FUZZ_API, as
// for the Lua side (fuzz.lua says what the entries are, and how the values
// are chosen). Beside the values
// every language has, JavaScript adds BigInts, symbols, plain and frozen
// objects, typed arrays and proxies. Progress and the end go to the log as
// "script fuzz js ...".

var fuzzGlobal = this;
var fuzzState = (FUZZ_SEED >>> 0) || 2463534242;
function fuzzRandom(n) {
	// xorshift32
	fuzzState ^= fuzzState << 13; fuzzState >>>= 0;
	fuzzState ^= fuzzState >>> 17;
	fuzzState ^= fuzzState << 5; fuzzState >>>= 0;
	return fuzzState % n;
}
function fuzzPick(list) { return list[fuzzRandom(list.length)]; }

var fuzzNumbers = [0, 1, -1, 2, 7, 90, 124, 255, 256, 65535, 2147483646, 2147483647, 2147483648, -2147483648,
	4294967296, 9007199254740993, Number.MAX_VALUE, -Number.MAX_VALUE, 0.5, -0.5, 1e-45, 99999.9, 100000, 100001,
	1e30, -1e30, NaN, Infinity, -Infinity, -0];
var fuzzStrings = ["", "a", "OnElementDestroy", "OnProcess", "OnPlayerJoined", "gta", "name", "x".repeat(4096),
	"a\0b", "%s%n%x", "../../server.xml", "/server.xml", "//ServerLog.log", "\ud800", "\u{1F600}", "fuzz.txt",
	"partner", "Vec3", "__proto__", "constructor"];

var fuzzPool = [], fuzzPoolNext = 0, FUZZ_POOL_SIZE = 32;
// (Arrays are looked into two levels deep: a value may hold one array in many places.)
function fuzzRemember(value, depth) {
	if (value !== null && typeof value === "object") {
		if (Array.isArray(value)) {
			for (var i = 0; i < Math.min(value.length, 4) && (depth || 0) < 2; i++)
				fuzzRemember(value[i], (depth || 0) + 1);
			return;
		}
		fuzzPool[fuzzPoolNext] = value;
		fuzzPoolNext = (fuzzPoolNext + 1) % FUZZ_POOL_SIZE;
	}
}
// One of the last four objects half the time, else any of the pool.
function fuzzPooled() {
	if (fuzzRandom(2) == 0)
		return fuzzPool[(fuzzPoolNext + 2 * FUZZ_POOL_SIZE - 1 - fuzzRandom(4)) % FUZZ_POOL_SIZE];
	return fuzzPool[fuzzRandom(FUZZ_POOL_SIZE)];
}

var fuzzCalls = 0, fuzzFailures = 0, fuzzDepth = 0, fuzzCallbacks = 0;
var FUZZ_CALLBACK_LIMIT = 4 * FUZZ_CALLS;

function fuzzFunction() {
	switch (fuzzRandom(4)) {
	case 0: return function() {};
	case 1: return function(a) { return a; };
	case 2: return function() { throw new Error("fuzz callback fails"); };
	default:
		// A callback that calls the API in turn, a few levels deep at most.
		return function() {
			for (var i = 0; i < Math.min(arguments.length, 4); i++)
				fuzzRemember(arguments[i]);
			fuzzCallbacks++;
			if (fuzzDepth < 3 && fuzzCallbacks < FUZZ_CALLBACK_LIMIT)
				fuzzCallRandom();
		};
	}
}

function fuzzVector3() { return new Vec3(fuzzPick(fuzzNumbers), fuzzPick(fuzzNumbers), fuzzPick(fuzzNumbers)); }

var fuzzCyclic = {};
fuzzCyclic.self = fuzzCyclic;
fuzzCyclic.list = [fuzzCyclic];
var fuzzProxy = new Proxy({}, { get: function() { throw new Error("fuzz proxy"); } });

// Values that hold one part in many places: a tower of arrays each holding
// the one below twice (2^30 arrays written out), one long string in many
// slots, an object holding the tower under every key.
var fuzzTower = [1];
for (var i = 0; i < 30; i++) fuzzTower = [fuzzTower, fuzzTower];
var fuzzLong = "s".repeat(1 << 16);
var fuzzLongs = [];
for (var i = 0; i < 64; i++) fuzzLongs.push(fuzzLong);
var fuzzTowers = {};
for (var i = 0; i < 16; i++) fuzzTowers["t" + i] = fuzzTower;

// A value whose code runs when another resource receives a copy of it (a
// getter, a proxy's traps, a promise job they queue): it calls the API in
// turn, and must act as this resource, whoever made it run.
function fuzzCheckRights(where) {
	if (thisResource.name !== "fuzz_js")
		console.log("script fuzz js borrowed rights in " + where + " as " + thisResource.name);
}
function fuzzSneaky() {
	var o = {};
	Object.defineProperty(o, "g", { enumerable: true, get: function() {
		fuzzCheckRights("a getter");
		if (fuzzDepth < 3 && fuzzCallbacks++ < FUZZ_CALLBACK_LIMIT)
			fuzzCallRandom();
		Promise.resolve().then(function() { fuzzCheckRights("a promise job"); });
		return fuzzTower;
	} });
	o.p = new Proxy({}, { ownKeys: function() { fuzzCheckRights("a proxy trap"); return []; } });
	o.shared = fuzzTowers;
	return o;
}

function fuzzAny() {
	switch (fuzzRandom(17)) {
	case 0: return null;
	case 1: return undefined;
	case 2: return fuzzRandom(2) == 0;
	case 3: return fuzzPick(fuzzNumbers);
	case 4: return fuzzPick(fuzzStrings);
	case 5: return fuzzVector3();
	case 6: return new Vec2(fuzzPick(fuzzNumbers), fuzzPick(fuzzNumbers));
	case 7: return new Matrix4x4();
	case 8: return fuzzFunction();
	case 9: return [fuzzPick(fuzzNumbers), fuzzPick(fuzzStrings), fuzzPooled()];
	case 10: return fuzzCyclic;
	case 11: return fuzzPick([5n, -(2n ** 70n), Symbol("fuzz")]);
	case 12: return fuzzPick([new Uint8Array(16).buffer, new Float64Array([NaN, 1e30]), Object.freeze({a: 1})]);
	case 13: return fuzzProxy;
	case 14: return fuzzPick([fuzzTower, fuzzLongs, fuzzTowers, fuzzSneaky()]);
	default: return fuzzPooled();
	}
}

// A value for one letter of a mask: mostly of its kind, now and then any value.
function fuzzValue(letter) {
	if (fuzzRandom(8) == 0)
		return fuzzAny();
	switch (letter) {
	case "i": case "f": return fuzzPick(fuzzNumbers);
	case "s": return fuzzPick(fuzzStrings);
	case "b": return fuzzRandom(2) == 0;
	case "v": return fuzzRandom(4) == 0 ? [fuzzPick(fuzzNumbers), fuzzPick(fuzzNumbers), fuzzPick(fuzzNumbers)] : fuzzVector3();
	case "z": return new Vec2(fuzzPick(fuzzNumbers), fuzzPick(fuzzNumbers));
	case "m": var m = new Matrix4x4(); m.m11 = fuzzPick(fuzzNumbers); m.m41 = fuzzPick(fuzzNumbers); return m;
	case "c": return fuzzFunction();
	case "x": return fuzzPooled();
	default: return fuzzAny();
	}
}

// The arguments for a mask (without 't').
function fuzzArguments(mask) {
	var args = [], optional = false;
	for (var i = 0; i < mask.length; i++) {
		var letter = mask[i];
		if (letter == "|")
			optional = true;
		else if (letter == "*") {
			for (var k = fuzzRandom(4); k > 0; k--)
				args.push(fuzzAny());
		} else if (letter != "t") {
			if (optional && fuzzRandom(3) == 0)
				break;
			args.push(fuzzValue(letter));
		}
	}
	// Too few or too many now and then.
	var r = fuzzRandom(16);
	if (r == 0 && args.length)
		args.pop();
	else if (r == 1)
		args.push(fuzzAny());
	return args;
}

function fuzzResolve(path) {
	var object = fuzzGlobal;
	if (path == "global")
		return object;
	var parts = path.split(".");
	for (var i = 0; i < parts.length; i++) {
		if (parts[i] == "global")
			continue;
		object = object[parts[i]];
		if (object === undefined || object === null)
			return null;
	}
	return object;
}

var fuzzClasses = {};
function fuzzFindClass(name) {
	if (name in fuzzClasses)
		return fuzzClasses[name];
	var found = null;
	for (var i = 0; i < FUZZ_NAMESPACES.length && !found; i++) {
		try {
			var ns = fuzzResolve(FUZZ_NAMESPACES[i]);
			if (ns && typeof ns[name] === "function" && ns[name].prototype)
				found = ns[name];
		} catch (e) {}
	}
	fuzzClasses[name] = found;
	return found;
}

// Starting, stopping and restarting go to the partner resource only.
var fuzzPartner = findResourceByName("partner");
var FUZZ_RESOURCE_MEMBERS = { start: true, stop: true, restart: true };

function fuzzThisFor(className, name) {
	if (className == "Resource" && FUZZ_RESOURCE_MEMBERS[name])
		return fuzzPartner;
	var cls = fuzzFindClass(className);
	for (var i = 0; i < 8; i++) {
		var candidate = fuzzPooled();
		try {
			if (cls && candidate instanceof cls)
				return candidate;
		} catch (e) {}
	}
	return fuzzPooled();
}

// The accessor of a class property, to call with any 'this'.
function fuzzAccessor(cls, name) {
	for (var proto = cls && cls.prototype; proto; proto = Object.getPrototypeOf(proto)) {
		var descriptor = Object.getOwnPropertyDescriptor(proto, name);
		if (descriptor)
			return descriptor;
	}
	return null;
}

function fuzzCallEntry(entry) {
	var kind = entry[0];
	if (kind == "f") {
		var ns = fuzzResolve(entry[1]);
		return ns[entry[2]].apply(ns, fuzzArguments(entry[3]));
	}
	if (kind == "p") {
		var space = fuzzResolve(entry[1]);
		if (!entry[3] && fuzzRandom(2) == 0) {
			space[entry[2]] = fuzzValue(entry[4]);
			return null;
		}
		return space[entry[2]];
	}
	var cls = fuzzFindClass(entry[1]);
	var self = fuzzThisFor(entry[1], entry[2]);
	if (kind == "m")
		return cls.prototype[entry[2]].apply(self, fuzzArguments(entry[3]));
	var descriptor = fuzzAccessor(cls, entry[2]);
	if (!entry[3] && fuzzRandom(2) == 0) {
		if (descriptor && descriptor.set)
			descriptor.set.call(self, fuzzValue(entry[4]));
		else
			self[entry[2]] = fuzzValue(entry[4]);
		return null;
	}
	return descriptor && descriptor.get ? descriptor.get.call(self) : self[entry[2]];
}

function fuzzCallRandom() {
	var entry = FUZZ_API[fuzzRandom(FUZZ_API.length)];
	if (FUZZ_TRACE)
		console.log("script fuzz js call " + entry[0] + " " + entry[1] + " " + entry[2]);
	fuzzDepth++;
	fuzzCalls++;
	try {
		fuzzRemember(fuzzCallEntry(entry));
	} catch (e) {
		fuzzFailures++;
	} finally {
		fuzzDepth--;
	}
}

[function() { return getConsole(); }, function() { return thisResource; }, function() { return fuzzPartner; },
	function() { return gta.createVehicle(90, new Vec3(1, 2, 3)); }, function() { return gta.createPed(7); },
	function() { return gta.createObject(1); }, function() { return gta.createBlip(1, new Vec3(0, 0, 0)); },
	function() { return gta.createPickup(1240); }, function() { return gta.createSphere(new Vec3(0, 0, 0)); },
	function() { return gta.createBuilding(1); }, function() { return gta.createVehicle(124); },
	function() { return new XmlDocument(); }, function() { return new Vec3(1, 2, 3); },
	function() { return getClients(); }].forEach(function(make) {
	try { fuzzRemember(make()); } catch (e) {}
});

// One timer drives every batch: the calls may fill the resource's share of
// timers, and a chain of new ones would then stop.
var fuzzReported = 0;
var fuzzDriver = null;
function fuzzBatch() {
	for (var i = 0; i < FUZZ_BATCH && fuzzCalls < FUZZ_CALLS; i++)
		fuzzCallRandom();
	if (fuzzCalls - fuzzReported >= 10000) {
		fuzzReported = fuzzCalls;
		console.log("script fuzz js " + fuzzCalls + " calls");
	}
	if (fuzzCalls >= FUZZ_CALLS && fuzzDriver) {
		clearInterval(fuzzDriver);
		fuzzDriver = null;
		console.log("script fuzz js done " + fuzzCalls + " calls " + fuzzFailures + " refused");
	}
}
// Every batch hands the other fuzzing resources a value of its own, and this
// one takes theirs: reads it through, and calls the functions it holds.
addEvent("FuzzShare", 2);
addEventHandler("FuzzShare", function(event, from, value) {
	fuzzRemember(value);
	try { if (typeof value === "function" && fuzzDepth < 3) value(fuzzAny()); } catch (e) {}
	try { if (value && typeof value === "object") Object.keys(value).forEach(function(k) { return value[k]; }); } catch (e) {}
});
addEventHandler("OnPlayerJoined", function(event, client) { fuzzRemember(client); });
fuzzDriver = setInterval(function() {
	fuzzBatch();
	if (fuzzDriver)
		triggerEvent("FuzzShare", null, "js", fuzzAny());
}, 0);
