// The Squirrel side of the script API fuzz. The driver puts before this file
// FUZZ_SEED, FUZZ_CALLS, FUZZ_BATCH, FUZZ_TRACE, FUZZ_NAMESPACES and FUZZ_API, as for the
// Lua side (fuzz.lua says what the entries are, and how the values are chosen). Beside the values every
// language has, Squirrel adds tables, classes, blobs, weak references and
// 64-bit integers. Progress and the end go to the log as "script fuzz
// squirrel ...".

fuzzState <- FUZZ_SEED & 0xFFFFFFFF;
if (fuzzState == 0) ::fuzzState = 2463534242;
function fuzzRandom(n) {
	// xorshift32
	::fuzzState = fuzzState ^ ((fuzzState << 13) & 0xFFFFFFFF);
	::fuzzState = fuzzState ^ (fuzzState >> 17);
	::fuzzState = fuzzState ^ ((fuzzState << 5) & 0xFFFFFFFF);
	return fuzzState % n;
}
function fuzzPick(list) { return list[fuzzRandom(list.len())]; }

fuzzInf <- 1e30 * 1e30 * 1e30;
fuzzNumbers <- [0, 1, -1, 2, 7, 90, 124, 255, 256, 65535, 2147483646, 2147483647, 2147483648, -2147483648,
	4294967296, 0x7FFFFFFFFFFFFFFF, -0x7FFFFFFFFFFFFFFF - 1, 0.5, -0.5, 1e-45, 99999.9, 100000, 100001,
	1e30, -1e30, fuzzInf - fuzzInf, fuzzInf, -fuzzInf];
fuzzLong <- "";
for (local i = 0; i < 4096; i++) fuzzLong += "x";
fuzzStrings <- ["", "a", "OnElementDestroy", "OnProcess", "OnPlayerJoined", "gta", "name", fuzzLong,
	"a\x00b", "%s%n%x", "../../server.xml", "/server.xml", "//ServerLog.log", "\xff\xfe\x80", "fuzz.txt",
	"partner", "Vec3"];

fuzzPool <- array(32, null);
fuzzPoolNext <- 0;
// (Arrays are looked into two levels deep: a value may hold one array in many places.)
function fuzzRemember(value, depth = 0) {
	local kind = typeof value;
	if (kind == "array") {
		for (local i = 0; i < value.len() && i < 4 && depth < 2; i++)
			fuzzRemember(value[i], depth + 1);
		return;
	}
	if (value == null || kind == "integer" || kind == "float" || kind == "bool" || kind == "string")
		return;
	fuzzPool[fuzzPoolNext] = value;
	::fuzzPoolNext = (fuzzPoolNext + 1) % fuzzPool.len();
}
// One of the last four objects half the time, else any of the pool.
function fuzzPooled() {
	local size = fuzzPool.len();
	if (fuzzRandom(2) == 0)
		return fuzzPool[(fuzzPoolNext + 2 * size - 1 - fuzzRandom(4)) % size];
	return fuzzPool[fuzzRandom(size)];
}

fuzzCalls <- 0;
fuzzFailures <- 0;
fuzzDepth <- 0;
fuzzCallbacks <- 0;

function fuzzFunction() {
	switch (fuzzRandom(4)) {
	case 0: return function(...) {};
	case 1: return function(...) { return vargv.len() ? vargv[0] : null; };
	case 2: return function(...) { throw "fuzz callback fails"; };
	default:
		// A callback that calls the API in turn, a few levels deep at most.
		return function(...) {
			for (local i = 0; i < vargv.len() && i < 4; i++)
				fuzzRemember(vargv[i]);
			::fuzzCallbacks++;
			if (::fuzzDepth < 3 && ::fuzzCallbacks < 4 * FUZZ_CALLS)
				fuzzCallRandom();
		};
	}
}

function fuzzVector3() { return Vec3(fuzzPick(fuzzNumbers), fuzzPick(fuzzNumbers), fuzzPick(fuzzNumbers)); }

fuzzCyclic <- {};
fuzzCyclic.self <- fuzzCyclic;
fuzzCyclicList <- [];
fuzzCyclicList.append(fuzzCyclicList);
class FuzzClass { value = 1; }

// Values that hold one part in many places: a tower of arrays each holding
// the one below twice (2^30 arrays written out), one long string in many
// slots.
fuzzTower <- [1];
for (local i = 0; i < 30; i++) fuzzTower = [fuzzTower, fuzzTower];
fuzzLongs <- array(64, fuzzLong + fuzzLong + fuzzLong + fuzzLong);
fuzzShared <- [fuzzTower, fuzzLongs, [fuzzTower, fuzzLongs, fuzzTower]];

function fuzzAny() {
	switch (fuzzRandom(16)) {
	case 0: return null;
	case 1: return fuzzRandom(2) == 0;
	case 2: return fuzzPick(fuzzNumbers);
	case 3: return fuzzPick(fuzzStrings);
	case 4: return fuzzVector3();
	case 5: return Vec2(fuzzPick(fuzzNumbers), fuzzPick(fuzzNumbers));
	case 6: return Matrix4x4();
	case 7: return fuzzFunction();
	case 8: return [fuzzPick(fuzzNumbers), fuzzPick(fuzzStrings), fuzzPooled()];
	case 9: return fuzzRandom(2) == 0 ? fuzzCyclic : fuzzCyclicList;
	case 10: return { a = fuzzPick(fuzzNumbers) };
	case 11: return fuzzRandom(2) == 0 ? FuzzClass : FuzzClass();
	case 12: return fuzzRandom(2) == 0 ? fuzzCyclic.weakref() : print;
	case 13: return fuzzPick(fuzzShared);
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
	case "z": return Vec2(fuzzPick(fuzzNumbers), fuzzPick(fuzzNumbers));
	case "m": local m = Matrix4x4(); m.m11 = fuzzPick(fuzzNumbers); m.m41 = fuzzPick(fuzzNumbers); return m;
	case "c": return fuzzFunction();
	case "x": return fuzzPooled();
	default: return fuzzAny();
	}
}

// The arguments for a mask (without 't'), after the given 'this'.
function fuzzArguments(self, mask) {
	local args = [self];
	local optional = false;
	foreach (c in mask) {
		local letter = c.tochar();
		if (letter == "|")
			optional = true;
		else if (letter == "*") {
			for (local k = fuzzRandom(4); k > 0; k--)
				args.append(fuzzAny());
		} else if (letter != "t") {
			if (optional && fuzzRandom(3) == 0)
				break;
			args.append(fuzzValue(letter));
		}
	}
	// Too few or too many now and then.
	local r = fuzzRandom(16);
	if (r == 0 && args.len() > 1)
		args.pop();
	else if (r == 1)
		args.append(fuzzAny());
	return args;
}

// The parts of a dotted path.
function fuzzSplit(path) {
	local parts = [];
	local start = 0;
	for (local i = 0; i <= path.len(); i++) {
		if (i == path.len() || path[i] == '.') {
			parts.append(path.slice(start, i));
			start = i + 1;
		}
	}
	return parts;
}

function fuzzResolve(path) {
	local object = getroottable();
	if (path == "global")
		return object;
	foreach (part in fuzzSplit(path)) {
		if (part == "global")
			continue;
		object = object[part];
		if (object == null)
			return null;
	}
	return object;
}

fuzzClasses <- {};
function fuzzFindClass(name) {
	if (name in fuzzClasses)
		return fuzzClasses[name];
	local found = null;
	foreach (path in FUZZ_NAMESPACES) {
		try {
			local ns = fuzzResolve(path);
			local candidate = ns[name];
			if (typeof candidate == "class") {
				found = candidate;
				break;
			}
		} catch (e) {}
	}
	fuzzClasses[name] <- found;
	return found;
}

// Starting, stopping and restarting go to the partner resource only.
fuzzPartner <- findResourceByName("partner");
function fuzzThisFor(className, name) {
	if (className == "Resource" && (name == "start" || name == "stop" || name == "restart"))
		return fuzzPartner;
	local cls = fuzzFindClass(className);
	for (local i = 0; i < 8; i++) {
		local candidate = fuzzPooled();
		try {
			if (cls != null && candidate instanceof cls)
				return candidate;
		} catch (e) {}
	}
	return fuzzPooled();
}

function fuzzCallEntry(entry) {
	local kind = entry[0];
	if (kind == "f") {
		local ns = fuzzResolve(entry[1]);
		return ns[entry[2]].acall(fuzzArguments(ns, entry[3]));
	}
	if (kind == "p") {
		local space = fuzzResolve(entry[1]);
		if (!entry[3] && fuzzRandom(2) == 0) {
			space[entry[2]] = fuzzValue(entry[4]);
			return null;
		}
		return space[entry[2]];
	}
	local self = fuzzThisFor(entry[1], entry[2]);
	if (kind == "m")
		return fuzzFindClass(entry[1])[entry[2]].acall(fuzzArguments(self, entry[3]));
	if (!entry[3] && fuzzRandom(2) == 0) {
		self[entry[2]] = fuzzValue(entry[4]);
		return null;
	}
	return self[entry[2]];
}

function fuzzCallRandom() {
	local entry = FUZZ_API[fuzzRandom(FUZZ_API.len())];
	if (FUZZ_TRACE)
		print("script fuzz squirrel call " + entry[0] + " " + entry[1] + " " + entry[2]);
	::fuzzDepth++;
	::fuzzCalls++;
	try {
		fuzzRemember(fuzzCallEntry(entry));
	} catch (e) {
		::fuzzFailures++;
	}
	::fuzzDepth--;
}

foreach (make in [function() { return getConsole(); }, function() { return thisResource; }, function() { return fuzzPartner; },
	function() { return gta.createVehicle(90, Vec3(1, 2, 3)); }, function() { return gta.createPed(7); },
	function() { return gta.createObject(1); }, function() { return gta.createBlip(1, Vec3(0, 0, 0)); },
	function() { return gta.createPickup(1240); }, function() { return gta.createSphere(Vec3(0, 0, 0)); },
	function() { return gta.createBuilding(1); }, function() { return gta.createVehicle(124); },
	function() { return XmlDocument(); }, function() { return Vec3(1, 2, 3); },
	function() { return getClients(); }]) {
	try { fuzzRemember(make()); } catch (e) {}
}

// One timer drives every batch: the calls may fill the resource's share of
// timers, and a chain of new ones would then stop.
fuzzReported <- 0;
fuzzDriver <- null;
function fuzzBatch() {
	for (local i = 0; i < FUZZ_BATCH && fuzzCalls < FUZZ_CALLS; i++)
		fuzzCallRandom();
	if (fuzzCalls - fuzzReported >= 10000) {
		::fuzzReported = fuzzCalls;
		print("script fuzz squirrel " + fuzzCalls + " calls");
	}
	if (fuzzCalls >= FUZZ_CALLS && ::fuzzDriver != null) {
		clearInterval(::fuzzDriver);
		::fuzzDriver = null;
		print("script fuzz squirrel done " + fuzzCalls + " calls " + fuzzFailures + " refused");
	}
}
// Every batch hands the other fuzzing resources a value of its own, and this
// one takes theirs: reads it through.
addEvent("FuzzShare", 2);
addEventHandler("FuzzShare", function(event, from, value) {
	fuzzRemember(value);
	if (typeof value == "table")
		foreach (part in value) fuzzRemember(part);
});
addEventHandler("OnPlayerJoined", function(event, client) { fuzzRemember(client); });
fuzzDriver = setInterval(function() {
	fuzzBatch();
	if (::fuzzDriver != null)
		triggerEvent("FuzzShare", null, "squirrel", fuzzAny());
}, 0);
