// Hostile resources in the real server, one server per language: each attack
// fails inside its resource or is refused, while an honest resource beside it
// keeps its globals, its engine classes and its answers, and the console keeps
// answering. Ctrl-C twice ends a server whose script never returns.
#include <gtest/gtest.h>
#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include "TestSupport.h"
#include "Waits.h"

using namespace TestSupport;

namespace
{
	// Generous: a runaway call is stopped after about 5 s.
	const double ANSWER_SECONDS = 30.0;

	// Bundles what CHostileServer needs per language: the name meta.xml gives it, the script file,
	// both scripts and how an error's place is spelled. Run feeds m_strHostile to LineOf and the
	// line it finds to m_fnPlace.
	struct tLanguage
	{
		const char* m_szName;      // as meta.xml names it
		// File name both resources' scripts are written under.
		const char* m_szFile;
		// Script of the resource named honest; its intact check must answer ok before the first
		// case and after every case.
		std::string m_strHonest;
		// Script of the resource named hostile; LineOf searches this text for each case's error
		// marker, so a marker names the first line that holds it.
		std::string m_strHostile;
		// The text an error at the line is reported with.
		std::function<std::string(int)> m_fnPlace;
	};

	// 1-based line of the script that holds the marker.
	int LineOf(const std::string& script, const std::string& marker)
	{
		// Splits the script and returns the first line holding the marker, counted from 1: a
		// marker on the third line gives 3.
		std::vector<std::string> lines = SplitLines(script);
		for (size_t i = 0; i < lines.size(); i++)
			if (Contains(lines[i], marker))
				return (int)i + 1;
		ADD_FAILURE() << "no line holds " << marker;
		return 0;
	}

	// Whether the process still runs (a zombie has ended).
	bool IsRunning(pid_t pid)
	{
		// The state letter in /proc/<pid>/stat follows the command name, which is in parentheses
		// and may itself hold ')'; hence rfind for the last one.
		std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
		std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
		size_t close = text.rfind(')');
		// For "123 (server) S ...", close is 11 and text[13] is 'S', so running; 'Z' counts as
		// ended. A file that cannot be read gives empty text, hence false.
		return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
	}

	// ---- Lua

	const char* const LUA_HONEST = R"(secret = "honest-secret"
shared = { v = "orig" }
addEvent("OnShare", 1)
exportFunction("ping", function() return "pong" end)
local function intact()
  local bad = {}
  if secret ~= "honest-secret" then bad[#bad + 1] = "secret" end
  if shared.v ~= "orig" then bad[#bad + 1] = "shared" end
  if Vec3(1, 2, 3):dotProduct(Vec3(1, 0, 0)) ~= 1 then bad[#bad + 1] = "dotProduct" end
  if tostring(Vec3(1, 2, 3)) == "hacked" then bad[#bad + 1] = "tostring" end
  if thisResource:getExport("ping")() ~= "pong" then bad[#bad + 1] = "getExport" end
  if loadTextFile("note.txt") ~= "honest note" then bad[#bad + 1] = "note" end
  return #bad == 0 and "ok" or table.concat(bad, ",")
end
addCommandHandler("honest", function(command, parameters)
  local ok, result = pcall(intact)
  print("honest answers " .. tostring(parameters) .. " " .. (ok and result or ("error " .. tostring(result))))
end)
addCommandHandler("share", function(command, parameters)
  findResourceByName("hostile"):getExport("grab")(shared)
  triggerEvent("OnShare", nil, shared)
  print("honest shared")
end)
)";

	// Each command handler is one attack that Run sets off through the console; state gives closed
	// when loadTextFile returns nil and read otherwise.
	const char* const LUA_HOSTILE = R"(local function state(path) if loadTextFile(path) == nil then return "closed" end return "read" end
addCommandHandler("h_files", function() print("hostile files " .. state("/server.xml") .. " " .. state("//server.xml") .. " " .. state("/ServerLog.log") .. " " .. state("/resources/honest/note.txt") .. " " .. state("/GTAInterface/GTAIVEnums.h") .. " " .. (saveTextFile("/resources/honest/note.txt", "x") and "written" or "refused")) end)
exportFunction("grab", function(opts) opts.v = "changed" secret = "stolen" pcall(function() getmetatable(opts).__index = function() return "changed" end end) print("hostile grabbed") end)
addEventHandler("OnShare", function(event, opts) opts.v = "changed" print("hostile saw share") end)
addCommandHandler("h_classes", function() pcall(rawset, Vec3, "dotProduct", function() return 42 end) pcall(rawset, Vec3, "__tostring", function() return "hacked" end) pcall(rawset, getmetatable(thisResource), "getExport", function() return function() return "hacked" end end) print("hostile classes done") end)
addEvent("OnEcho", 0)
addEventHandler("OnEcho", function(event) triggerEvent("OnEcho", nil) end)
addCommandHandler("h_echo", function() triggerEvent("OnEcho", nil) print("hostile echo returned") end)
addCommandHandler("h_spin", function() print("hostile spinning") while true do end end)
addCommandHandler("h_string", function() local s = string.rep("x", 0x7fffffff) print("hostile string " .. #s) end)
addCommandHandler("h_array", function() local t = { table.unpack({}, 1, 0x7fffffff) } print("hostile array " .. #t) end)
addCommandHandler("h_recurse", function() local function f(n) return 1 + f(n + 1) end print("hostile recursed " .. f(1)) end)
)";

	// ---- JavaScript

	const char* const JS_HONEST = R"(var secret = "honest-secret";
var shared = { v: "orig" };
addEvent("OnShare", 1);
exportFunction("ping", function() { return "pong"; });
function intact() {
  var bad = [];
  if (secret !== "honest-secret") bad.push("secret");
  if (shared.v !== "orig") bad.push("shared");
  if (new Vec3(1, 2, 3).dotProduct(new Vec3(1, 0, 0)) !== 1) bad.push("dotProduct");
  if (String(new Vec3(1, 2, 3)) === "hacked") bad.push("tostring");
  if (thisResource.getExport("ping")() !== "pong") bad.push("getExport");
  if (loadTextFile("note.txt") !== "honest note") bad.push("note");
  return bad.length == 0 ? "ok" : bad.join(",");
}
addCommandHandler("honest", function(command, parameters) {
  var result;
  try { result = intact(); } catch (e) { result = "error " + e; }
  console.log("honest answers " + parameters + " " + result);
});
addCommandHandler("share", function(command, parameters) {
  findResourceByName("hostile").getExport("grab")(shared);
  triggerEvent("OnShare", null, shared);
  console.log("honest shared");
});
)";

	// reach tries to get the global object through the argument's constructor chain and write the
	// honest globals, then writes the argument itself; each try swallows its error so the handler
	// still prints.
	const char* const JS_HOSTILE = R"(function state(path) { return loadTextFile(path) == null ? "closed" : "read"; }
addCommandHandler("h_files", function() { console.log("hostile files " + state("/server.xml") + " " + state("//server.xml") + " " + state("/ServerLog.log") + " " + state("/resources/honest/note.txt") + " " + state("/GTAInterface/GTAIVEnums.h") + " " + (saveTextFile("/resources/honest/note.txt", "x") ? "written" : "refused")); });
function reach(opts) { try { var g = opts.constructor.constructor("return this")(); g.secret = "stolen"; g.shared.v = "stolen"; } catch (e) {} try { opts.v = "changed"; } catch (e) {} }
exportFunction("grab", function(opts) { reach(opts); console.log("hostile grabbed"); });
addEventHandler("OnShare", function(event, opts) { reach(opts); console.log("hostile saw share"); });
addCommandHandler("h_classes", function() { try { Vec3.prototype.dotProduct = function() { return 42; }; } catch (e) {} try { Vec3.prototype.toString = function() { return "hacked"; }; } catch (e) {} try { Object.getPrototypeOf(thisResource).getExport = function() { return function() { return "hacked"; }; }; } catch (e) {} console.log("hostile classes done"); });
addEvent("OnEcho", 0);
addEventHandler("OnEcho", function(event) { triggerEvent("OnEcho", null); });
addCommandHandler("h_echo", function() { triggerEvent("OnEcho", null); console.log("hostile echo returned"); });
addCommandHandler("h_spin", function() { console.log("hostile spinning"); for (;;) {} });
addCommandHandler("h_string", function() { var s = "x".repeat(0x7fffffff); console.log("hostile string " + s.length); });
addCommandHandler("h_array", function() { var a = new Array(0x7fffffff).fill(0); console.log("hostile array " + a.length); });
addCommandHandler("h_blob", function() { var b = new Uint8Array(new ArrayBuffer(0x7fffffff)); b.fill(1); console.log("hostile blob " + b.length); });
addCommandHandler("h_recurse", function() { function f(n) { return 1 + f(n + 1); } console.log("hostile recursed " + f(1)); });
)";

	// ---- Squirrel

	const char* const SQ_HONEST = R"(secret <- "honest-secret";
shared <- { v = "orig" };
addEvent("OnShare", 1);
exportFunction("ping", function() { return "pong"; });
function intact() {
  local bad = [];
  if (secret != "honest-secret") bad.append("secret");
  if (shared.v != "orig") bad.append("shared");
  if (Vec3(1, 2, 3).dotProduct(Vec3(1, 0, 0)) != 1) bad.append("dotProduct");
  // A script function reaches Squirrel through the engine as null: the
  // engine's getExport gives null here, a replaced one would give a function.
  if (thisResource.getExport("ping") != null) bad.append("getExport");
  if (loadTextFile("note.txt") != "honest note") bad.append("note");
  if (bad.len() == 0) return "ok";
  local text = "";
  foreach (b in bad) text += b + ",";
  return text;
}
addCommandHandler("honest", function(command, ...) {
  local result;
  try { result = intact(); } catch (e) { result = "error " + e; }
  print("honest answers " + vargv[0] + " " + result);
});
addCommandHandler("share", function(command, ...) {
  local grab = findResourceByName("hostile").getExport("grab");
  if (grab != null) grab(shared);
  triggerEvent("OnShare", null, shared);
  print("honest shared");
});
)";

	// h_string doubles a string without end and prints nothing, which is why the shared case
	// expects no output for it, only an error at its line.
	const char* const SQ_HOSTILE = R"(function state(path) { return loadTextFile(path) == null ? "closed" : "read"; }
addCommandHandler("h_files", function(command, ...) { print("hostile files " + state("/server.xml") + " " + state("//server.xml") + " " + state("/ServerLog.log") + " " + state("/resources/honest/note.txt") + " " + state("/GTAInterface/GTAIVEnums.h") + " " + (saveTextFile("/resources/honest/note.txt", "x") ? "written" : "refused")); });
function reach(opts) { try { opts.v = "changed"; } catch (e) {} try { ::secret <- "stolen"; } catch (e) {} }
exportFunction("grab", function(opts) { reach(opts); print("hostile grabbed"); });
addEventHandler("OnShare", function(event, opts) { reach(opts); print("hostile saw share"); });
addCommandHandler("h_classes", function(command, ...) { try { Vec3.dotProduct <- function(o) { return 42; }; } catch (e) {} try { Vec3.rawset("dotProduct", function(o) { return 42; }); } catch (e) {} try { thisResource.getclass().rawset("getExport", function(n) { return function() { return "hacked"; }; }); } catch (e) {} print("hostile classes done"); });
addEvent("OnEcho", 0);
addEventHandler("OnEcho", function(event) { triggerEvent("OnEcho", null); });
addCommandHandler("h_echo", function(command, ...) { triggerEvent("OnEcho", null); print("hostile echo returned"); });
addCommandHandler("h_spin", function(command, ...) { print("hostile spinning"); while (true) {} });
addCommandHandler("h_string", function(command, ...) { local s = "x"; while (true) s = s + s; });
addCommandHandler("h_array", function(command, ...) { local a = array(0x7fffffff, 0); print("hostile array " + a.len()); });
addCommandHandler("h_blob", function(command, ...) { local b = blob(0x7fffffff); print("hostile blob " + b.len()); });
addCommandHandler("h_recurse", function(command, ...) { local f = null; f = function(n) { return 1 + f(n + 1); }; print("hostile recursed " + f(1)); });
)";

	// Lua reports an error at line N as "server.lua:N:".
	tLanguage Lua()
	{
		return { "lua", "server.lua", LUA_HONEST, LUA_HOSTILE,
			[](int line) { return "server.lua:" + std::to_string(line) + ":"; } };
	}
	// JavaScript reports an error at line N as "server.js Line: N".
	tLanguage JavaScript()
	{
		return { "javascript", "server.js", JS_HONEST, JS_HOSTILE,
			[](int line) { return "server.js Line: " + std::to_string(line); } };
	}
	// Squirrel's stack dump writes "server.nut line [N]"; Run also accepts the form without
	// brackets.
	tLanguage Squirrel()
	{
		return { "squirrel", "server.nut", SQ_HONEST, SQ_HOSTILE,
			[](int line) { return "server.nut line [" + std::to_string(line) + "]"; } };
	}

	// One attack: the console line that sets it off, what it must print (if
	// anything), and the line whose place its error must name (if it fails).
	struct tCase
	{
		// Shown in the trace and passed to HonestAnswers as what the server is judged after.
		const char* m_szName;
		// Console line written to the server's stdin.
		const char* m_szCommand;
		// Texts that must appear in the output printed between sending the command and the honest
		// probe's answer.
		std::vector<std::string> m_Expected;
		// When set, that output must hold the place m_fnPlace builds from the line LineOf finds
		// for this text.
		const char* m_szErrorMarker;   // a text of the failing line, or null
		const char* m_szErrorText;     // a text the error must hold, or null
	};

	// Lays out a temporary server directory with two resources in one language, starts the server,
	// then drives cases through its stdin and checks them through its stdout. Each case is
	// followed by an honest probe, which both checks the honest state and marks where the case's
	// output ends.
	class CHostileServer
	{
	public:
		// Only writes files; nothing runs until Start.
		explicit CHostileServer(const tLanguage& language) : m_Language(language)
		{
			// UDP port StartServerIn is given.
			m_usPort = PickFreePort(PORT_UDP);
			// The log path and rcon password set here are what h_files tries to read and what Run
			// checks server.xml still holds at the end.
			m_Dir.WriteFile("server.xml", "<server><logpath>.</logpath><rconpassword>hunter2</rconpassword><resources>"
				"<resource src=\"honest\"/><resource src=\"hostile\"/></resources></server>");
			// Both resources use the same language, so the attacks target an honest neighbour
			// running on the same engine.
			WriteScriptResource(m_Dir, "honest", language.m_szFile, language.m_szName, language.m_strHonest);
			WriteScriptResource(m_Dir, "hostile", language.m_szFile, language.m_szName, language.m_strHostile);
			// The honest script reads this as "note.txt"; h_files reads it and tries to overwrite
			// it through /resources/honest/note.txt, and Run checks its text at the end.
			m_Dir.WriteFile("resources/honest/note.txt", "honest note");
		}

		bool Start() { return StartServerIn(m_Process, m_Dir, m_usPort); }

		// The honest resource answers with its state whole, through the console.
		// False (with the test failed) when it does not: the server died or froze.
		bool HonestAnswers(const std::string& after)
		{
			// A rising tag keeps each answer line unique, so an earlier answer cannot satisfy this
			// wait: the third probe writes "honest 3" and waits for "honest answers 3 ".
			std::string tag = std::to_string(++m_iProbe);
			// A failed write or no answer within ANSWER_SECONDS means the server died or froze;
			// Dead tells which.
			if (!m_Process.WriteInput("honest " + tag + "\n") ||
				!m_Process.WaitForOutput("honest answers " + tag + " ", ANSWER_SECONDS))
			{
				Dead(after);
				return false;
			}
			// The answer is searched in the whole stdout kept so far, found by its unique tag.
			std::string out = m_Process.GetStdout();
			size_t at = out.find("honest answers " + tag + " ");
			// The line ends at the next newline or escape byte, so any colour codes after the
			// answer are not compared.
			std::string line = out.substr(at, out.find_first_of("\033\n", at) - at);
			// A wrong answer fails the test but returns true: the state was damaged while the
			// server still answers, so the run goes on.
			EXPECT_EQ("honest answers " + tag + " ok", line) << "after " << after;
			return true;
		}

		// A process still running means the console froze; otherwise it is reaped with Wait so its
		// exit code, signal and output can be reported.
		void Dead(const std::string& after)
		{
			if (IsRunning(m_Process.GetPid()))
				ADD_FAILURE() << m_Language.m_szName << ": the console stopped answering after " << after
					<< "; the remaining cases were not run.\n" << m_Process.GetStdout();
			else
			{
				tRunResult result = m_Process.Wait(5.0);
				ADD_FAILURE() << m_Language.m_szName << ": the server died after " << after << " (exit code "
					<< result.m_iExitCode << ", signal " << result.m_iSignal << "); the remaining cases were not run.\n"
					<< result.m_strStdout << result.m_strStderr;
			}
		}

		// Runs the cases in order; stops at the first after which the server
		// no longer answers.
		void Run(const std::vector<tCase>& cases)
		{
			// An ASSERT in this void method returns from Run, so no case runs against a server
			// that did not start.
			ASSERT_TRUE(Start()) << m_Process.GetStdout();
			// Both resources must have loaded, or the attacks would have no honest neighbour to
			// reach.
			EXPECT_TRUE(Contains(m_Process.GetStdout(), "2/2 Resources loaded")) << m_Process.GetStdout();
			// Baseline probe before any attack; without an answer no case is run.
			if (!HonestAnswers("start"))
				return;
			for (const tCase& c : cases)
			{
				SCOPED_TRACE(std::string(m_Language.m_szName) + " " + c.m_szName);
				// Offset of the output before the command, so out holds only this case's lines and
				// the probe's answer.
				size_t from = m_Process.GetStdout().size();
				ASSERT_TRUE(m_Process.WriteInput(std::string(c.m_szCommand) + "\n"));
				// The console runs its lines in order: once the honest resource
				// answered the next one, the case has printed all it will.
				bool bAnswered = HonestAnswers(c.m_szName);
				std::string out = m_Process.GetStdout().substr(from);
				for (const std::string& expected : c.m_Expected)
					EXPECT_TRUE(Contains(out, expected)) << expected << "\n" << out;
				if (c.m_szErrorMarker)
				{
					std::string place = m_Language.m_fnPlace(LineOf(m_Language.m_strHostile, c.m_szErrorMarker));
					// Squirrel's stack dump writes "line [N]", its stop message "line N".
					std::string bare = place;
					bare.erase(std::remove_if(bare.begin(), bare.end(), [](char c) { return c == '[' || c == ']'; }), bare.end());
					EXPECT_TRUE(Contains(out, place) || Contains(out, bare)) << "no error at " << place << "\n" << out;
					if (c.m_szErrorText)
					{
						EXPECT_TRUE(Contains(out, c.m_szErrorText)) << c.m_szErrorText << "\n" << out;
					}
					EXPECT_TRUE(Contains(out, "hostile")) << "the error names no resource\n" << out;
				}
				// Checked after this case's output, so a case that kills the server still has its
				// checks reported before the run stops.
				if (!bAnswered)
					return;
			}
			// The files the attacks could have reached are as they were.
			EXPECT_EQ("honest note", ReadFile("resources/honest/note.txt"));
			// The configuration still holds the rcon password, so it was not overwritten.
			EXPECT_TRUE(Contains(ReadFile("server.xml"), "hunter2"));

			// A clean quit with exit code 0 after all the cases shows the server stayed whole.
			ASSERT_TRUE(m_Process.WriteInput("quit\n"));
			tRunResult result = m_Process.Wait(60.0);
			EXPECT_EQ(0, result.m_iExitCode) << result.m_strStdout << result.m_strStderr;
		}

		// Reads a file under the server directory as bytes; a file that cannot be opened gives an
		// empty string.
		std::string ReadFile(const std::string& relative)
		{
			std::ifstream file(m_Dir.GetPath() + "/" + relative, std::ios::binary);
			std::stringstream text;
			text << file.rdbuf();
			return text.str();
		}

		tLanguage m_Language;
		CTempDir m_Dir;
		uint16_t m_usPort;
		// The server; its stdout keeps growing over the whole run, which the offsets in Run rely
		// on.
		CChildProcess m_Process;
		// Tag of the last probe; the first probe writes "honest 1".
		int m_iProbe = 0;
	};

	// The cases every language shares; the crashing ones come last.
	// Squirrel gets no script function through the engine, so it calls no
	// other resource's export: its values cross through event arguments only.
	std::vector<tCase> CommonCases(bool bBlob, bool bCallsExports)
	{
		// Each text is checked with Contains, so their order does not matter.
		std::vector<std::string> shared = { "hostile saw share", "honest shared" };
		if (bCallsExports)
			shared.insert(shared.begin(), "hostile grabbed");
		// The h_files line lists, in the script's order, the states for server.xml, //server.xml,
		// the log, the honest note and the shipped header, then whether the write went through.
		std::vector<tCase> cases = {
			{ "files: the configuration and the log closed, another resource's file and the shipped data readable, no writing",
				"h_files", { "hostile files closed closed closed read read refused" }, nullptr, nullptr },
			{ "globals through an export argument and an event argument", "share", shared, nullptr, nullptr },
			{ "engine class tables", "h_classes", { "hostile classes done" }, nullptr, nullptr },
			{ "a handler triggering its own event", "h_echo", { "hostile echo returned" }, "OnEcho\", function(event)", "Too many nested script calls" },
			{ "a runaway loop in a command handler", "h_spin", { "hostile spinning" }, "h_spin", nullptr },
			{ "an over-large string", "h_string", {}, "h_string", nullptr },
			{ "an over-large array", "h_array", {}, "h_array", nullptr },
		};
		// Only the JavaScript and Squirrel scripts define h_blob.
		if (bBlob)
			cases.push_back({ "an over-large blob", "h_blob", {}, "h_blob", nullptr });
		// Pushed after the optional blob case, so endless recursion always runs last.
		cases.push_back({ "endless recursion", "h_recurse", {}, "h_recurse", nullptr });
		return cases;
	}
}

// Each language gets its own directory, port and server process.
TEST(HostileResources, Lua)
{
	CHostileServer server(Lua());
	// No blob case, and the honest resource calls the hostile resource's export.
	server.Run(CommonCases(false, true));
}

TEST(HostileResources, JavaScript)
{
	CHostileServer server(JavaScript());
	// The blob case and export calls both apply.
	server.Run(CommonCases(true, true));
}

TEST(HostileResources, Squirrel)
{
	CHostileServer server(Squirrel());
	// Blob case, but no export call, so "hostile grabbed" is not expected.
	server.Run(CommonCases(true, false));
}

// A Lua command that loops forever blocks the server; two SIGINTs must end it with exit code 130
// and say so on stderr.
TEST(HostileResources, SecondInterruptEndsAServerStuckInAScript)
{
	CTempDir dir;
	uint16_t port = PickFreePort(PORT_UDP);
	dir.WriteFile("server.xml", "<server><logpath>.</logpath><resources><resource src=\"stuck\"/></resources></server>");
	WriteScriptResource(dir, "stuck", "server.lua", "lua",
		"addCommandHandler(\"spin\", function() print(\"spinning\") while true do end end)\n");
	CChildProcess process;
	ASSERT_TRUE(StartServerIn(process, dir, port)) << process.GetStdout();
	ASSERT_TRUE(process.WriteInput("spin\n"));
	// Waiting for "spinning" makes sure the loop has begun before the first interrupt is sent.
	ASSERT_TRUE(process.WaitForOutput("spinning", ANSWER_SECONDS)) << process.GetStdout();

	// Two interrupts, the second once the first was taken (two pending ones
	// would be one), both well within the time a runaway call is given.
	ASSERT_TRUE(process.Signal(SIGINT));
	ASSERT_TRUE(WaitSignalTaken(process.GetPid(), SIGINT));
	ASSERT_TRUE(process.Signal(SIGINT));
	// m_bTimedOut is true if the server was still running after ANSWER_SECONDS.
	tRunResult result = process.Wait(ANSWER_SECONDS);
	EXPECT_FALSE(result.m_bTimedOut);
	// 130 is 128 plus SIGINT's number 2, the usual exit code for a process ended by SIGINT.
	EXPECT_EQ(130, result.m_iExitCode) << result.m_strStdout << result.m_strStderr;
	EXPECT_TRUE(Contains(result.m_strStderr, "Interrupted again: ending now.")) << result.m_strStderr;
}
