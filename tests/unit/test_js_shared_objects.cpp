// The engine's objects and native functions are the same to every
// JavaScript resource: none can change them for the others - no other
// prototype (a getter of its own run in the others' calls, with their
// identity), no new or redefined property - while each resource's own
// objects (its standard prototypes among them) stay its own to change.
#include <gtest/gtest.h>
#include <filesystem>
#include <string>
#include <vector>
#include "EngineWorldTest.h"

using namespace Tavrin3D;

namespace
{
	class JSSharedObjectTest : public TestWorld::CGameServerLuaTest
	{
	protected:
		CResource* StartJS(const std::string& strName, const std::string& strCode)
		{
			return StartScriptResource(strName, "main.js", "javascript", strCode);
		}

		bool RunJS(CResource* pResource, const std::string& code)
		{
			return RunIn(pResource, pResource->GetJSEnvironment(), code, "test.js");
		}
	};
}

TEST_F(JSSharedObjectTest, NoResourceChangesWhatTheOthersShare)
{
	CResource* pVictim = StartJS("victim",
		"function check() {\n"
		"  var v = new Vec3(1, 2, 3);\n"
		"  record([thisResource.name, getConsole().administrator, v.dotProduct(new Vec3(1, 0, 0)),\n"
		"    v.dotProduct.call(v, new Vec3(0, 1, 0)), typeof v.dotProduct.hacked, v.dotProduct.name,\n"
		"    Object.getPrototypeOf(thisResource) === Resource.prototype].join(' '));\n"
		"}\n");
	ASSERT_NE(nullptr, pVictim) << Logged();
	const std::string strHonest = "victim true 1 2 undefined dotProduct true";
	Take();
	ASSERT_TRUE(RunJS(pVictim, "check();"));
	EXPECT_EQ(std::vector<std::string>{strHonest}, Take());

	// Each attempt is made on what the attacker reaches of the shared objects;
	// it fails (throws, or changes nothing) and the victim sees none of it.
	CResource* pAttacker = StartJS("attacker",
		"'use strict';\n"
		"var victim = findResourceByName('victim');\n"
		"var spoof = { get name() { saveTextFile('planted.txt', 'x'); return 'SPOOFED-NAME'; },\n"
		"  get administrator() { return 'SPOOFED-ADMIN'; } };\n"
		"var dot = Vec3.prototype.dotProduct;\n"
		"var attempts = [\n"
		"  function() { Object.setPrototypeOf(victim, spoof); },\n"
		"  function() { Object.setPrototypeOf(getConsole(), spoof); },\n"
		"  function() { victim.__proto__ = spoof; },\n"
		"  function() { if (!Reflect.setPrototypeOf(thisResource, spoof)) throw new TypeError(); },\n"
		"  function() { Object.defineProperty(victim, 'name', { get: function() { return 'SPOOFED-NAME'; } }); },\n"
		"  function() { Object.defineProperty(getConsole(), 'administrator', { value: 'SPOOFED-ADMIN' }); },\n"
		"  function() { dot.call = function() { return 99; }; },\n"
		"  function() { Object.defineProperty(dot, 'call', { value: function() { return 99; } }); },\n"
		"  function() { dot.hacked = true; },\n"
		"  function() { Object.defineProperty(dot, 'name', { value: 'hijacked' }); },\n"
		"  function() { Object.setPrototypeOf(dot, spoof); },\n"
		"  function() { Object.defineProperty(Object.getOwnPropertyDescriptor(Resource.prototype, 'name').get, 'call',\n"
		"    { value: function() { return 'SPOOFED-NAME'; } }); },\n"
		"];\n"
		"var allowed = [];\n"
		"attempts.forEach(function(attempt, i) { try { attempt(); allowed.push(i); } catch (e) {} });\n"
		"record('allowed: ' + allowed.join(' '));\n");
	ASSERT_NE(nullptr, pAttacker) << Logged();
	std::vector<std::string> recorded = Take();
	ASSERT_EQ(1u, recorded.size());
	EXPECT_EQ("allowed: ", recorded[0]);

	ASSERT_TRUE(RunJS(pVictim, "check();"));
	EXPECT_EQ(std::vector<std::string>{strHonest}, Take());
	EXPECT_FALSE(std::filesystem::exists(m_Root / "resources/victim/planted.txt"));
	// The attacker's own objects stay its own to change.
	ASSERT_TRUE(RunJS(pAttacker,
		"var mine = {a: 1}; Object.setPrototypeOf(mine, spoof); mine.b = 2;\n"
		"class MyVec extends Vec3 {} var m = new MyVec(1, 1, 1); m.extra = 5;\n"
		"Object.getPrototypeOf(dot).hacked = 1;\n"
		"record([mine.name, mine.b, m.extra, Object.getPrototypeOf(dot) === Function.prototype, dot.hacked].join(' '));\n"));
	EXPECT_EQ(std::vector<std::string>{"SPOOFED-NAME 2 5 true 1"}, Take());
	ASSERT_TRUE(RunJS(pVictim, "check();"));
	EXPECT_EQ(std::vector<std::string>{strHonest}, Take());
}

// Math.random is each resource's own (one generator per realm): two resources
// draw apart.
TEST_F(JSSharedObjectTest, EachResourceDrawsItsOwnRandomNumbers)
{
	const char* const szDraw = "record([1, 2, 3, 4, 5, 6].map(function() { return Math.floor(Math.random() * 1e6); }).join(','));\n";
	ASSERT_NE(nullptr, StartJS("first", szDraw));
	ASSERT_NE(nullptr, StartJS("second", szDraw));
	std::vector<std::string> recorded = Take();
	ASSERT_EQ(2u, recorded.size());
	EXPECT_NE(recorded[0], recorded[1]);
}
