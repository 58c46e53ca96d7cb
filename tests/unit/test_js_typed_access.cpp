// An element's position, rotation and velocity read and written from
// JavaScript behave alike however the script reaches them: in code the
// interpreter runs, and in hot code the JIT has compiled, whose inline caches
// call the accessors directly. Values, the new Vec3 of every read, and the
// errors of a wrong 'this', a wrong value and a destroyed element are the
// same on both ways, and a runaway loop of accesses is stopped all the same.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <js/GCAPI.h>
#include "JSGameScriptTest.h"
#include "JSScripting/JSScripting.h"
#include "CallTimeLimit.h"

using namespace Tavrin3D;

namespace
{
	// Enough passes for the JIT to compile the accessing functions and their
	// loops (the optimising tier starts after some thousands).
	const char* const g_szHot = "var HOT = 6000;\n";

	class JSTypedAccessTest : public GameScriptFixture::CJSGameScriptTest
	{
	protected:
		CJSScripting* JavaScript() const
		{
			return static_cast<CJSScripting*>(m_pServer->GetResourceMgr()->GetScripting()->GetVM("SpiderMonkey"));
		}
	};

	// A typed Vec3 property of vehicles that notes the resource each access
	// is made for.
	std::vector<CResource*> g_ProbedFor;

	bool ProbeGet(CNativeState* pState, void*, CVector3D& vec)
	{
		g_ProbedFor.push_back(pState->GetResource());
		vec = CVector3D(1.0f, 2.0f, 3.0f);
		return true;
	}

	bool ProbeSet(CNativeState* pState, void*, const CVector3D&)
	{
		g_ProbedFor.push_back(pState->GetResource());
		return true;
	}

	bool ProbeGetNative(CNativeState* pState, int argc, void* pUser)
	{
		return Vector3GetterNative<ProbeGet>(pState, argc, pUser);
	}

	bool ProbeSetNative(CNativeState* pState, int, void* pUser)
	{
		CVector3D vec;
		return pState->CheckVector3D(0, vec) && ProbeSet(pState, pUser, vec);
	}
}

// Hot loops write each vehicle's three vectors and read them back: every read
// is what was written to that vehicle's own property, as a new sealed Vec3.
TEST_F(JSTypedAccessTest, HotAccessesReadWhatWasWrittenToEachProperty)
{
	CResource* pResource = StartJS("hot", std::string(g_szHot) +
		"var vs = [];\n"
		"for (var i = 0; i < 20; i++) vs.push(gta.createVehicle(90));\n"
		"function writeAll(k) {\n"
		"  for (var i = 0; i < vs.length; i++) {\n"
		"    vs[i].position = new Vec3(i, k, 3);\n"
		"    vs[i].rotation = new Vec3(0, 0, i / 100);\n"
		"    vs[i].velocity = new Vec3(k % 7, i, 1);\n"
		"  }\n"
		"}\n"
		"function takesProperty(o) { try { o.extra = 1; return true; } catch (e) { return false; } }\n"
		"function readAll(k) {\n"
		"  var wrong = 0;\n"
		"  for (var i = 0; i < vs.length; i++) {\n"
		"    var p = vs[i].position, r = vs[i].rotation, v = vs[i].velocity;\n"
		"    if (p.x != i || p.y != k || p.z != 3) wrong++;\n"
		"    if (Math.abs(r.z - i / 100) > 1e-4 || r.x != 0 || r.y != 0) wrong++;\n"
		"    if (v.x != k % 7 || v.y != i || v.z != 1) wrong++;\n"
		"    if (!(p instanceof Vec3) || p === vs[i].position || takesProperty(v)) wrong++;\n"
		"  }\n"
		"  return wrong;\n"
		"}\n");
	ASSERT_NE(nullptr, pResource) << Logged();
	EXPECT_EQ(std::vector<std::string>{"0"}, RunJS(pResource,
		"var wrong = 0;\n"
		"for (var k = 0; k < HOT / 20; k++) { writeAll(k); wrong += readAll(k); }\n"
		"record(wrong);\n"));
}

// A hot reading or writing site met with something other than an engine
// object and a Vec3 fails as a direct call of the accessor does (the
// reference), and then goes on working for the vehicles.
TEST_F(JSTypedAccessTest, AHotSiteFailsAsTheAccessorDoes)
{
	CResource* pResource = StartJS("odd", std::string(g_szHot) +
		"var vs = [];\n"
		"for (var i = 0; i < 10; i++) vs.push(gta.createVehicle(90));\n"
		"var gone = gta.createVehicle(90);\n"
		"destroyElement(gone);\n"
		"var proto = Object.getPrototypeOf(vs[0]);\n"
		"while (!Object.getOwnPropertyDescriptor(proto, 'position')) proto = Object.getPrototypeOf(proto);\n"
		"var accessor = Object.getOwnPropertyDescriptor(proto, 'position');\n"
		"function read(o) { return o.position; }\n"
		"function write(o, value) { o.position = value; }\n"
		"function message(f) { try { f(); return 'ok'; } catch (e) { return e.message; } }\n"
		"function warm() {\n"
		"  for (var n = 0; n < HOT; n++) {\n"
		"    var o = vs[n % vs.length];\n"
		"    write(o, new Vec3(n, 1, 2));\n"
		"    if (read(o).x != n) throw new Error('read ' + read(o).x + ' after writing ' + n);\n"
		"  }\n"
		"}\n"
		"function check(name, o, value) {\n"
		"  warm();\n"
		"  var hot = value === undefined ? message(function() { return read(o); })\n"
		"    : message(function() { write(o, value); });\n"
		"  var cold = value === undefined ? message(function() { return accessor.get.call(o); })\n"
		"    : message(function() { accessor.set.call(o, value); });\n"
		"  warm();\n"
		"  record(name + ': ' + (hot === cold ? hot : 'hot \"' + hot + '\", cold \"' + cold + '\"'));\n"
		"}\n");
	ASSERT_NE(nullptr, pResource) << Logged();
	const char* const szNotReferenceable = "called on an object that does not implement interface Referenceable.";
	std::vector<std::string> recorded = RunJS(pResource,
		"check('prototype read', proto);\n"
		"check('prototype write', proto, new Vec3(1, 2, 3));\n"
		"check('destroyed read', gone);\n"
		"check('destroyed write', gone, new Vec3(1, 2, 3));\n"
		"check('inheriting read', Object.create(vs[0]));\n"
		"check('inheriting write', Object.create(vs[0]), new Vec3(1, 2, 3));\n"
		"check('number', vs[0], 5);\n"
		"check('null', vs[0], null);\n"
		"check('Vec2', vs[0], new Vec2(1, 2));\n"
		"check('look-alike', vs[0], {x: 1, y: 2, z: 3});\n");
	const struct { const char* m_szName; const char* m_szMessage; } rgCases[] = {
		{"prototype read", szNotReferenceable},
		{"prototype write", szNotReferenceable},
		{"destroyed read", "The element has been destroyed"},
		{"destroyed write", "The element has been destroyed"},
		{"inheriting read", szNotReferenceable},
		{"inheriting write", szNotReferenceable},
		{"number", "Expected Vector3D for argument 1"},
		{"null", "Expected Vector3D for argument 1"},
		{"Vec2", "Expected Vector3D for argument 1"},
		{"look-alike", "Expected Vector3D for argument 1"},
	};
	ASSERT_EQ(sizeof(rgCases) / sizeof(rgCases[0]), recorded.size()) << Logged();
	for (size_t i = 0; i < recorded.size(); i++)
	{
		std::string prefix = std::string(rgCases[i].m_szName) + ": ";
		EXPECT_EQ(0u, recorded[i].find(prefix)) << recorded[i];
		EXPECT_NE(std::string::npos, recorded[i].find(rgCases[i].m_szMessage)) << recorded[i];
		EXPECT_EQ(std::string::npos, recorded[i].find("hot \"")) << recorded[i];
	}
}

// A loop of writes that never ends is stopped at its place once it has run
// too long, and no catch inside the loop holds the stop. The stop may find
// the loop in its function's entry as well as in its body: both are on the
// one line the stop must name.
TEST_F(JSTypedAccessTest, ARunawayLoopOfAccessesIsStopped)
{
	CResource* pResource = StartJS("runaway",
		"var car = gta.createVehicle(90), p = new Vec3(1, 2, 3);\n"
		"function spin() { for (;;) { try { car.position = p; p = car.position; } catch (e) {} } }\n");
	ASSERT_NE(nullptr, pResource) << Logged();
	size_t from = Logged().size();
	m_Recorded.clear();
	{
		TestSupport::CCallTimeLimit limit;
		EXPECT_FALSE(RunIn(pResource, pResource->GetJSEnvironment(), "spin();\nrecord('after');\n", "test.js"));
	}
	std::string log = Logged().substr(from);
	EXPECT_TRUE(m_Recorded.empty()) << log;
	EXPECT_NE(std::string::npos, log.find("Script call ran too long in resource 'runaway'")) << log;
	EXPECT_NE(std::string::npos, log.find("File: /resources/runaway/main.js Line: 2 ")) << log;
	EXPECT_EQ(std::vector<std::string>{"1,2,3"}, RunJS(pResource, "var q = car.position; record(q.x + ',' + q.y + ',' + q.z);\n"));
}

// A typed access is made for the resource whose script makes it, also in a
// handler of another resource that runs beneath it, and again after it.
TEST_F(JSTypedAccessTest, AnAccessIsMadeForTheResourceWhoseScriptRuns)
{
	m_pManager->GetClass(GTA_CLASS_VEHICLE)
		->AddProperty(nullptr, "probe", ARGUMENT_VECTOR3D, ProbeGetNative, ProbeSetNative)
		->SetVector3Access(ProbeGet, ProbeSet);
	CResource* pOuter = StartJS("outer", std::string(g_szHot) +
		"addEvent('probeInner');\n"
		"var car = gta.createVehicle(90);\n"
		"function touch(o) { var q = o.probe; o.probe = q; }\n"
		"function warm() { for (var n = 0; n < HOT; n++) touch(car); }\n");
	ASSERT_NE(nullptr, pOuter) << Logged();
	CResource* pInner = StartJS("inner",
		"addEventHandler('probeInner', function(event, car) { car.probe = car.probe; });\n");
	ASSERT_NE(nullptr, pInner) << Logged();

	RunJS(pOuter, "warm();\n");
	g_ProbedFor.clear();
	RunJS(pOuter, "touch(car); triggerEvent('probeInner', car, car); touch(car);\n");
	std::vector<CResource*> expected = {pOuter, pOuter, pInner, pInner, pOuter, pOuter};
	EXPECT_EQ(expected, g_ProbedFor) << Logged();
}

// Every read makes its Vec3 with the prototype of the reading resource's own
// realm, whichever resource read last, and still after collections that
// empty the nursery or move objects.
TEST_F(JSTypedAccessTest, AReadVectorHasItsRealmsPrototypeThroughCollections)
{
	const std::string strScript = std::string(g_szHot) +
		"var car = gta.createVehicle(90);\n"
		"function read(o) { return o.position; }\n"
		"function check() {\n"
		"  var wrong = 0;\n"
		"  for (var n = 0; n < HOT; n++) {\n"
		"    var q = read(car);\n"
		"    if (Object.getPrototypeOf(q) !== Vec3.prototype || !(q instanceof Vec3) || q.x !== 0) wrong++;\n"
		"  }\n"
		"  return wrong;\n"
		"}\n"
		"function churn() { var junk; for (var n = 0; n < 300000; n++) junk = {n: n}; return junk.n; }\n"
		"var crowd = [];\n"
		"function gather() { for (var n = 0; n < 2000; n++) crowd.push(gta.createVehicle(90)); }\n"
		"function scatter() { crowd.forEach(function(v) { destroyElement(v); }); crowd = []; }\n";
	// The first read of a realm makes its Vec3 prototype (among element
	// objects that go later, so a shrinking collection moves it), and minor
	// collections follow at once.
	CResource* pFirst = StartJS("first", strScript);
	ASSERT_NE(nullptr, pFirst) << Logged();
	EXPECT_EQ(std::vector<std::string>{"0 0"}, RunJS(pFirst,
		"gather(); var first = read(car); gather(); churn();\n"
		"record(check() + ' ' + (Object.getPrototypeOf(first) === Vec3.prototype ? 0 : 1));\n"));
	CResource* pSecond = StartJS("second", strScript);
	ASSERT_NE(nullptr, pSecond) << Logged();
	EXPECT_EQ(std::vector<std::string>{"0"}, RunJS(pSecond, "gather(); record(check()); gather();\n"));
	EXPECT_EQ(std::vector<std::string>{"0"}, RunJS(pFirst, "record(check());\n"));

	RunJS(pFirst, "scatter();\n");
	RunJS(pSecond, "scatter();\n");
	JSContext* cx = JavaScript()->GetContext();
	JS_GC(cx);
	JS::PrepareForFullGC(cx);
	JS::NonIncrementalGC(cx, JS::GCOptions::Shrink, JS::GCReason::API);
	EXPECT_EQ(std::vector<std::string>{"0"}, RunJS(pFirst, "record(check());\n"));
	EXPECT_EQ(std::vector<std::string>{"0"}, RunJS(pSecond, "record(check());\n"));
}

