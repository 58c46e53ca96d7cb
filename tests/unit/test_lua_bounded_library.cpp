// The library functions a resource's environment gets held to the time limit
// (the pattern functions, the table library's loops, math.random's checks)
// give the same results and the same errors as Lua's own: every case runs in
// a resource and in a plain Lua state with the standard libraries, and the two
// must agree.
#include <string>
#include <vector>
#include <lua5.3/lua.hpp>
#include "ScriptResources.h"

using namespace Tavrin3D;

namespace
{
	// Gives a call's results (or its error) as one text.
	const char* const g_szShow =
		"local function show(...)\n"
		"  local ok = ...\n"
		"  local parts = {tostring(ok)}\n"
		"  for i = 2, select('#', ...) do parts[#parts + 1] = tostring((select(i, ...))) end\n"
		"  return table.concat(parts, '|')\n"
		"end\n";

	const char* const g_rgszCases[] = {
		// find: plain and with patterns, positions, init, anchors, captures.
		"string.find('hello world', 'o w')",
		"string.find('hello world', 'o', 6)",
		"string.find('hello world', 'l+')",
		"string.find('hello', 'l', -2)",
		"string.find('hello', '', 10)",
		"string.find('hello', '', 6)",
		"string.find('a.b.c', '.', 1, true)",
		"string.find('a+b', '+', 1, true)",
		"string.find('hello', '^h(e)(l+)')",
		"string.find('hello', '^e')",
		"string.find('hello', 'o$')",
		"string.find('a$b', '$b')",
		"string.find('THE (quick) fox', '%((%a+)%)')",
		"string.find('  key = value  ', '^%s*(%w+)%s*=%s*(%w+)')",
		"string.find('x = 10, y = 20', '()y()')",
		"string.find('aaa', 'a-b')",
		"string.find('abcabc', '(abc)%1')",
		"string.find('f(a(b)c)d', '%b()')",
		"string.find('THE quick', '%f[%a]%a+', 4)",
		"string.find('a\\0b', '\\0')",
		"string.find('a\\0b', '%z')",
		"string.find('[x]', '[]]')",
		"string.find('a-z', '[a%-z]+')",
		"string.find('09afAF', '^[%x]+$')",
		"string.find('abc', '[^%a]')",
		"string.find('abc', '[b-]')",
		// match and gmatch.
		"string.match('key=val', '(%w+)=(%w+)')",
		"string.match('2024-01-02', '(%d+)-(%d+)-(%d+)')",
		"string.match('hello', '.-(l+)(.*)')",
		"string.match('hello', '()ll()')",
		"string.match('  trim  ', '^%s*(.-)%s*$')",
		"string.match('abc', 'x?abc?')",
		"(function() local t = {} for k, v in string.gmatch('a=1, b=2, c=3', '(%w+)=(%w+)') do t[#t + 1] = k .. v end "
			"return table.concat(t, ',') end)()",
		"(function() local t = {} for w in string.gmatch('one two  three', '%a*') do t[#t + 1] = '[' .. w .. ']' end "
			"return table.concat(t) end)()",
		"(function() local t = {} for p in string.gmatch('abc', '()') do t[#t + 1] = p end return table.concat(t, ',') end)()",
		// gsub with strings, captures, tables, functions and a limit.
		"string.gsub('hello world', 'o', '0')",
		"string.gsub('hello world', '(o)', '[%1]')",
		"string.gsub('hello', '', '-')",
		"string.gsub('hello world', '%w+', '%0 %0', 1)",
		"string.gsub('$name is $age', '%$(%w+)', {name = 'Ann', age = 7})",
		"string.gsub('abc', '%w', function(c) return c:upper() .. '.' end)",
		"string.gsub('abc', '%w', function(c) if c == 'b' then return false end return 'x' end)",
		"string.gsub('abc', '^a', 'A')",
		"string.gsub('100%', '%%', ' percent')",
		"string.gsub('abc', '(a)(b)(c)', '%3%2%1%%')",
		"string.gsub('x', 'x', 5)",
		// Errors of the pattern functions.
		"string.find('abc', '[a')",
		"string.find('abc', '%')",
		"string.find('abc', '(()')",
		"string.find('abc', '%1')",
		"string.find('abc', 'a)')",
		"string.find('abc', '%b')",
		"string.find('abc', '%f')",
		"string.gsub('abc', '(a)', '%2')",
		"string.gsub('abc', 'a', '%x')",
		"string.gsub('abc', 'a', {a = {}})",
		"string.gsub('abc', 'a', true)",
		"string.find(('a'):rep(300), ('(a'):rep(40))",
		"string.find(('x'):rep(10), ('(x?)'):rep(33))",
		"string.match(('a'):rep(500), ('a?'):rep(250) .. ('a'):rep(250))",
		// The table library's functions.
		"(function() local t = {1, 2, 3} table.insert(t, 4) table.insert(t, 1, 0) return table.concat(t, ',') end)()",
		"(function() local t = {1, 2, 3} return table.remove(t), table.remove(t, 1), table.concat(t, ',') end)()",
		"(function() local t = {} return table.remove(t), #t end)()",
		"(function() local t = {1, 2, 3} table.insert(t, 5, 9) end)()",
		"(function() local t = {1, 2, 3} table.insert(t, 1, 2, 3) end)()",
		"(function() local t = {1, 2, 3} table.remove(t, 7) end)()",
		"(function() return table.concat(table.move({1, 2, 3, 4, 5}, 2, 4, 1), ',') end)()",
		"(function() return table.concat(table.move({1, 2, 3, 4, 5}, 1, 3, 3), ',') end)()",
		"(function() return table.concat(table.move({1, 2, 3}, 1, 3, 2, {9}), ',') end)()",
		"table.move({}, -1, math.maxinteger, 1)",
		"table.move({}, 1, 2, math.maxinteger)",
		"table.concat({1, 2, 'x', 4.5}, '-', 2, 4)",
		"table.concat({1, {}, 3})",
		"table.concat({}, 'x', 3, 2)",
		"(function() local t = {5, 2, 8, 1, 9, 3} table.sort(t) return table.concat(t, ',') end)()",
		"(function() local t = {5, 2, 8, 1, 9, 3} table.sort(t, function(a, b) return a > b end) return table.concat(t, ',') end)()",
		"(function() local t = {'b', 'a', 'c'} table.sort(t, nil) return table.concat(t, ',') end)()",
		"table.sort({3, 1, 'x'})",
		"table.sort({1, 2}, 5)",
		"(function() local t = {} for i = 1, 200 do t[i] = (i * 37) % 101 end table.sort(t) return t[1], t[100], t[200] end)()",
		"(function() local t = setmetatable({}, {__len = function() return 3 end, __index = function(_, i) return i * 2 end, "
			"__newindex = function(t, i, v) rawset(t, i, v) end}) return table.concat(t, ','), table.remove(t) end)()",
		// math.random's checks.
		"math.random(3, 1)",
		"math.random(1, 2, 3)",
		"math.random(math.mininteger, math.maxinteger)",
		"math.random(1.5)",
	};

	// Adds a reference run in a separate plain Lua state to the resource fixture. Each case can
	// then be checked against Lua's own libraries rather than a hand-written expected text.
	class LuaBoundedLibraryTest : public ScriptTest::CScriptResourceTest
	{
	protected:
		// What the expression gives in a plain Lua state with the standard libraries.
		std::string InPlainLua(const std::string& code)
		{
			// A new state for every case keeps globals, seeds and loaded state from one case out
			// of the next.
			lua_State* L = luaL_newstate();
			// Opens the stock string, table and math libraries that the resource's versions are
			// compared against.
			luaL_openlibs(L);
			// Stays as the result if the chunk fails to load or raises outside its pcall. The
			// later comparison then fails with this text in place of a result.
			std::string result = "<did not run>";
			// Asks for exactly one result, the string returned by show. The chunk name "@test.lua"
			// makes places read "test.lua:N:".
			if (luaL_loadbuffer(L, code.data(), code.size(), "@test.lua") == LUA_OK && lua_pcall(L, 0, 1, 0) == LUA_OK)
				result = lua_tostring(L, -1) ? lua_tostring(L, -1) : "<no text>";
			// The state is closed before returning, so nothing is left open whichever path set the
			// result.
			lua_close(L);
			// Returns the text that the resource's recording of the same call must match.
			return result;
		}
	};
}

// Runs every case from the list twice, once in plain Lua and once in a resource, and compares the
// two texts.
TEST_F(LuaBoundedLibraryTest, ResultsAndErrorsAreLuasOwn)
{
	// The resource starts with an empty script, so only the case's own code runs in its
	// environment.
	CResource* pResource = StartResource("library", "");
	ASSERT_NE(nullptr, pResource);
	for (const char* szCase : g_rgszCases)
	{
		// Wrapping the case in a function lets pcall catch an error raised while it evaluates. The
		// results pass straight into show, so an error becomes a "false|..." text rather than
		// failing the run. For example, string.find('hello world', 'o w') shows as "true|5|7".
		std::string call = std::string("show(pcall(function() return ") + szCase + " end))";
		// The plain chunk returns show's text, which is where InPlainLua reads its result.
		std::string expected = InPlainLua(std::string(g_szShow) + "return " + call);
		// Discards anything recorded before this case, such as by earlier cases, so the next Take
		// sees only this case's value.
		Take();
		// Run should succeed even for the error cases, because the pcall inside the call catches
		// them. A failure here means the call raised outside that pcall.
		ASSERT_TRUE(Run(pResource, std::string(g_szShow) + "record(" + call + ")")) << szCase << "\n" << Logged();
		std::vector<std::string> recorded = Take();
		// record is called once per case with one string, so exactly one value is expected.
		ASSERT_EQ(1u, recorded.size()) << szCase;
		// The case text is attached so a mismatch names the expression that differed.
		EXPECT_EQ(expected, recorded[0]) << szCase;
	}
}
