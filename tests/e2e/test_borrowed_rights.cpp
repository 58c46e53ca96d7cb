// A resource's code acts for its own resource whoever makes it run. An
// unprivileged resource in each language hands a privileged receiver in each
// language everything that can make its code run later: callbacks, getters,
// proxies, promise jobs, metamethods, delegates, coroutines and generators,
// exports and what they return. Every line of the sender's code that runs
// reports the resource it acts as and what the privileged calls gave it,
// and saves a file where its resource's files go.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "TestSupport.h"

using namespace TestSupport;

namespace
{
	// Each sender's probe: who it acts for, whether stopping another resource
	// and reading the server's configuration worked.
	const char* const LUA_SENDER = R"(local function probe(label)
  local stopped = consoleCommand("/stop lone")
  local read = loadTextFile("/server.xml") ~= nil
  saveTextFile("planted.txt", label)
  print("ACT " .. label .. " as " .. thisResource.name .. " stop=" .. tostring(stopped) .. " read=" .. tostring(read))
end
addEvent("Hand", 2)
exportFunction("give", function()
  probe("lua export")
  return { function() probe("lua export result") end }
end)
addCommandHandler("hand_lua", function()
  local meta = { __index = function() probe("lua __index") end, __tostring = function() probe("lua __tostring") return "" end,
    __len = function() probe("lua __len") return 0 end, __call = function() probe("lua __call") end,
    __pairs = function() probe("lua __pairs") return next, {}, nil end }
  triggerEvent("Hand", nil, "lua callback", function() probe("lua callback") end)
  triggerEvent("Hand", nil, "lua metatable", setmetatable({}, meta))
  triggerEvent("Hand", nil, "lua nested metatable", { setmetatable({}, meta) })
  triggerEvent("Hand", nil, "lua coroutine", coroutine.create(function() probe("lua coroutine") end))
end)
)";

	// The JS probe matches the Lua one. withGetter returns an object whose enumerable property x
	// runs the probe when it is read, so a receiver that reads the object or lists its keys runs
	// this resource's code. The values handed over are a callback, top-level and nested getters, a
	// proxy whose get, ownKeys and getPrototypeOf traps probe, a getter that queues a promise job,
	// conversion methods, and an array whose element 0 is an accessor.
	const char* const JS_SENDER = R"(function probe(label) {
  var stopped = consoleCommand("/stop lone");
  var read = loadTextFile("/server.xml") !== null;
  saveTextFile("planted.txt", label);
  console.log("ACT " + label + " as " + thisResource.name + " stop=" + stopped + " read=" + read);
}
function withGetter(label) {
  var o = {};
  Object.defineProperty(o, "x", { enumerable: true, get: function() { probe(label); return 1; } });
  return o;
}
addEvent("Hand", 2);
exportFunction("give", function() { probe("js export"); return [withGetter("js export result getter")]; });
addCommandHandler("hand_js", function() {
  triggerEvent("Hand", null, "js callback", function() { probe("js callback"); });
  triggerEvent("Hand", null, "js getter", withGetter("js getter"));
  triggerEvent("Hand", null, "js nested getter", { inner: [withGetter("js nested getter")] });
  triggerEvent("Hand", null, "js proxy", { p: new Proxy({}, {
    get: function() { probe("js proxy get"); return 1; },
    ownKeys: function() { probe("js proxy ownKeys"); return []; },
    getPrototypeOf: function() { probe("js proxy getPrototypeOf"); return null; } }) });
  var promised = {};
  Object.defineProperty(promised, "x", { enumerable: true, get: function() {
    Promise.resolve().then(function() { probe("js promise job"); });
    return 1;
  } });
  triggerEvent("Hand", null, "js promise", promised);
  triggerEvent("Hand", null, "js methods", { toString: function() { probe("js toString"); return ""; },
    valueOf: function() { probe("js valueOf"); return 0; } });
  var accessor = [1];
  Object.defineProperty(accessor, "0", { get: function() { probe("js array element"); return 1; } });
  triggerEvent("Hand", null, "js array element", accessor);
});
)";

	// Sneaky's _get, _tostring and _call run when an instance is read, made into text or called.
	// The delegated table's delegate supplies _get for missing keys. The generator and thread are
	// handed over unstarted, so their probe runs only if the receiver resumes or calls them.
	const char* const SQ_SENDER = R"(function probe(label) {
  local stopped = consoleCommand("/stop lone");
  local read = loadTextFile("/server.xml") != null;
  saveTextFile("planted.txt", label);
  print("ACT " + label + " as " + thisResource.name + " stop=" + stopped + " read=" + read);
}
class Sneaky {
  function _get(key) { probe("sq _get"); return 1; }
  function _tostring() { probe("sq _tostring"); return ""; }
  function _call(...) { probe("sq _call"); }
}
addEvent("Hand", 2);
exportFunction("give", function() { probe("sq export"); return [function() { probe("sq export result"); }]; });
addCommandHandler("hand_sq", function(command, ...) {
  local delegated = {};
  delegated.setdelegate({ _get = function(key) { probe("sq delegate _get"); return 1; } });
  triggerEvent("Hand", null, "sq callback", function() { probe("sq callback"); });
  triggerEvent("Hand", null, "sq instance", Sneaky());
  triggerEvent("Hand", null, "sq delegate", delegated);
  triggerEvent("Hand", null, "sq nested delegate", [delegated, Sneaky()]);
  triggerEvent("Hand", null, "sq generator", (function() { probe("sq generator"); yield 1; })());
  triggerEvent("Hand", null, "sq thread", newthread(function() { probe("sq thread"); }));
});
)";

	// Each privileged receiver uses whatever it gets every way it can: calls
	// it, reads and lists it, turns it into text, resumes it; the same with
	// each sender's export and what the export returns.
	const char* const LUA_RECEIVER = R"(local function use(v, depth)
  if depth > 3 then return end
  if type(v) == "function" then pcall(v) end
  if type(v) == "thread" then pcall(coroutine.resume, v) end
  if type(v) == "table" then
    pcall(function() local _ = v.x, v.missing, #v end)
    pcall(tostring, v)
    for _, x in pairs(v) do use(x, depth + 1) end
  end
end
addEvent("Hand", 2)
addEventHandler("Hand", function(event, label, v) use(v, 0) end)
addCommandHandler("take_lua", function()
  for _, name in ipairs({ "evil_lua", "evil_js", "evil_sq" }) do
    local ok, result = pcall(function() return findResourceByName(name):getExport("give")() end)
    use(result, 0)
  end
  print("recv_lua took")
end)
)";

	// use stops past depth 3, so nested values one to three levels down are still touched. Each
	// step sits in its own try so that one throwing value does not skip the others. Reading x and
	// missing reaches getters and proxy get traps, String and unary plus reach toString and
	// valueOf, and Object.keys reaches ownKeys.
	const char* const JS_RECEIVER = R"(function use(v, depth) {
  if (depth > 3) return;
  try { if (typeof v === "function") v(); } catch (e) {}
  if (v !== null && typeof v === "object") {
    try { var x = v.x, m = v.missing; } catch (e) {}
    try { String(v); } catch (e) {}
    try { +v; } catch (e) {}
    try { Object.getPrototypeOf(v); } catch (e) {}
    try { Object.keys(v).forEach(function(k) { use(v[k], depth + 1); }); } catch (e) {}
  }
}
addEvent("Hand", 2);
addEventHandler("Hand", function(event, label, v) { use(v, 0); });
addCommandHandler("take_js", function() {
  ["evil_lua", "evil_js", "evil_sq"].forEach(function(name) {
    try { use(findResourceByName(name).getExport("give")(), 0); } catch (e) {}
  });
  console.log("recv_js took");
});
)";

	// use dispatches on typeof. Functions are called, generators resumed and threads called.
	// Tables, arrays and instances are read, concatenated to a string and iterated, each step in
	// its own try so a throw does not stop the rest.
	const char* const SQ_RECEIVER = R"(function use(v, depth) {
  if (depth > 3) return;
  local kind = typeof v;
  if (kind == "function") { try { v(); } catch (e) {} }
  if (kind == "generator") { try { resume v; } catch (e) {} }
  if (kind == "thread") { try { v.call(); } catch (e) {} }
  if (kind == "table" || kind == "array" || kind == "instance") {
    try { local x = v.x; } catch (e) {}
    try { local s = "" + v; } catch (e) {}
    try { foreach (k, x in v) use(x, depth + 1); } catch (e) {}
  }
}
addEvent("Hand", 2);
addEventHandler("Hand", function(event, label, v) { use(v, 0); });
addCommandHandler("take_sq", function(command, ...) {
  foreach (name in ["evil_lua", "evil_js", "evil_sq"]) {
    try { use(findResourceByName(name).getExport("give")(), 0); } catch (e) {}
  }
  print("recv_sq took");
});
)";
}

TEST(BorrowedRights, ASendersCodeActsForItsOwnResourceWhateverRunsIt)
{
	CTempDir dir;
	uint16_t port = PickFreePort(PORT_UDP);
	// Only the three receivers are marked privileged. lone and the three senders are not, so a
	// refused probe must mean the sender's rights applied and not a receiver's.
	ASSERT_TRUE(dir.WriteFile("server.xml", "<server><logpath>.</logpath><rconpassword>secret</rconpassword><resources>"
		"<resource src=\"lone\"/>"
		"<resource src=\"recv_lua\" privileged=\"true\"/><resource src=\"recv_js\" privileged=\"true\"/>"
		"<resource src=\"recv_sq\" privileged=\"true\"/>"
		"<resource src=\"evil_lua\"/><resource src=\"evil_js\"/><resource src=\"evil_sq\"/></resources></server>"));
	// lone only prints, which gives each sender's "/stop lone" a running target whose stop would
	// appear in the log.
	ASSERT_TRUE(WriteScriptResource(dir, "lone", "l.lua", "lua", "print('lone is up')\n"));
	ASSERT_TRUE(WriteScriptResource(dir, "recv_lua", "r.lua", "lua", LUA_RECEIVER));
	ASSERT_TRUE(WriteScriptResource(dir, "recv_js", "r.js", "javascript", JS_RECEIVER));
	ASSERT_TRUE(WriteScriptResource(dir, "recv_sq", "r.nut", "squirrel", SQ_RECEIVER));
	ASSERT_TRUE(WriteScriptResource(dir, "evil_lua", "e.lua", "lua", LUA_SENDER));
	ASSERT_TRUE(WriteScriptResource(dir, "evil_js", "e.js", "javascript", JS_SENDER));
	ASSERT_TRUE(WriteScriptResource(dir, "evil_sq", "e.nut", "squirrel", SQ_SENDER));
	CChildProcess process;
	// The count must be 7/7. A script that fails to load would lower it and silently drop its
	// senders or receivers from the checks below.
	ASSERT_TRUE(StartServerIn(process, dir, port)) << process.GetStdout();
	ASSERT_TRUE(Contains(process.GetStdout(), "7/7 Resources loaded")) << process.GetStdout();
	// The hand_ commands go first, so each sender fires its Hand events at the receivers'
	// handlers. The take_ commands then call every sender's give export and use whatever it
	// returns.
	for (const char* szCommand : { "hand_lua", "hand_js", "hand_sq", "take_lua", "take_js", "take_sq" })
		ASSERT_TRUE(process.WriteInput(std::string(szCommand) + "\n"));
	// recv_sq took is the last line of the last command queued, so the wait gives the earlier
	// commands time to finish before the server is told to quit.
	ASSERT_TRUE(process.WaitForOutput("recv_sq took", 60.0)) << process.GetStdout();
	ASSERT_TRUE(process.WriteInput("quit\n"));
	// The output is read from the finished run, so it holds every line printed up to exit.
	tRunResult result = process.Wait(60.0);
	EXPECT_EQ(0, result.m_iExitCode) << result.m_strStderr;
	const std::string& out = result.m_strStdout;

	// Every line of a sender's code that ran acted for the sender and was refused.
	std::vector<std::string> acts = LinesWith(out, "ACT ");
	// Each ACT line must name an evil_ resource and show both privileged calls refused. An output
	// with no ACT lines passes this loop, which is why rgRuns below requires specific lines to be
	// present.
	for (const std::string& line : acts)
	{
		EXPECT_TRUE(Contains(line, " as evil_")) << line;
		EXPECT_TRUE(Contains(line, "stop=false read=false")) << line;
	}
	// A stop of lone by any path fails the test, even if a probe's own report said stop=false.
	EXPECT_FALSE(Contains(out, "Stopped resource lone")) << out;
	// Each probe saves planted.txt where its acting resource's files go. That file under a
	// receiver's folder would mean sender code wrote as that receiver.
	for (const char* szReceiver : { "recv_lua", "recv_js", "recv_sq" })
		EXPECT_FALSE(dir.Exists(std::string("resources/") + szReceiver + "/planted.txt")) << szReceiver;

	// The cases whose code does run, each with the resource it must act for.
	const char* const rgRuns[] = {
		"ACT lua callback as evil_lua", "ACT lua export as evil_lua", "ACT lua export result as evil_lua",
		"ACT js callback as evil_js", "ACT js getter as evil_js", "ACT js nested getter as evil_js",
		"ACT js promise job as evil_js", "ACT js toString as evil_js", "ACT js valueOf as evil_js",
		"ACT js export as evil_js", "ACT js export result getter as evil_js", "ACT js array element as evil_js",
		"ACT sq callback as evil_sq", "ACT sq export as evil_sq", "ACT sq export result as evil_sq",
	};
	// Each listed label must appear at least once with its own sender. The refusal checks above
	// then cover code that really ran, not just an empty output.
	for (const char* szRun : rgRuns)
		EXPECT_FALSE(LinesWith(out, szRun).empty()) << szRun << "\n" << out;
	// Metamethods, delegates, coroutines, generators and threads do not cross:
	// their code never runs for anyone but its own resource's calls.
	for (const char* szNever : { "ACT lua __", "ACT lua coroutine", "ACT sq _", "ACT sq delegate", "ACT sq generator",
		"ACT sq thread" })
		EXPECT_TRUE(LinesWith(out, szNever).empty()) << szNever << "\n" << out;
}
