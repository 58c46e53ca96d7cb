// Each JavaScript resource sees the engine's objects and values as objects of
// its own realm, with prototypes of its own (made when first needed, frozen):
// they are ordinary objects there (instanceof Object, the resource's own
// constructors), one element is one object within a resource however often
// it arrives, and an element destroyed by one resource is destroyed for all.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "JSGameScriptTest.h"

using namespace Tavrin3D;

namespace
{
	class JSRealmObjectTest : public GameScriptFixture::CJSGameScriptTest
	{
	};
}

TEST_F(JSRealmObjectTest, EngineObjectsAndValuesAreObjectsOfTheResourcesRealm)
{
	CResource* pResource = StartJS("own", "var car = gta.createVehicle(90);\n");
	ASSERT_NE(nullptr, pResource) << Logged();
	std::vector<std::string> expected = {
		"element true true true",
		"value true true true",
		"read value true true",
		"resource true true",
		"frozen true true true",
	};
	EXPECT_EQ(expected, RunJS(pResource,
		"var p = new Vec3(1, 2, 3), q = car.position, proto = Object.getPrototypeOf(car);\n"
		"record('element ' + (car instanceof Object) + ' ' + (car instanceof proto.constructor)\n"
		"  + ' ' + (proto.constructor.constructor === Function));\n"
		"record('value ' + (p instanceof Object) + ' ' + (p instanceof Vec3) + ' ' + (Object.getPrototypeOf(p) === Vec3.prototype));\n"
		"record('read value ' + (q instanceof Vec3) + ' ' + (Object.getPrototypeOf(q) === Vec3.prototype));\n"
		"record('resource ' + (thisResource instanceof Resource) + ' ' + (thisResource instanceof Object));\n"
		"record('frozen ' + Object.isFrozen(proto) + ' ' + Object.isFrozen(Vec3.prototype) + ' '\n"
		"  + Object.isFrozen(Object.getOwnPropertyDescriptor(Vec3.prototype, 'x').get));\n"));
}

// The constructors of the engine's classes are there when a script names them
// or lists the global's properties; one deleted stays deleted.
TEST_F(JSRealmObjectTest, TheEngineClassesAreOnTheGlobalUntilDeleted)
{
	CResource* pResource = StartJS("names", "");
	ASSERT_NE(nullptr, pResource) << Logged();
	std::vector<std::string> expected = {"listed true true", "named function", "deleted true undefined", "still true"};
	EXPECT_EQ(expected, RunJS(pResource,
		"var names = Object.getOwnPropertyNames(globalThis);\n"
		"record('listed ' + names.includes('Vec3') + ' ' + names.includes('Resource'));\n"
		"record('named ' + typeof Vec2);\n"
		"record('deleted ' + delete globalThis.Vec2 + ' ' + typeof Vec2);\n"
		"record('still ' + (new Vec3(1, 2, 3) instanceof Vec3));\n"));
}

// An element handed from one resource to another (event arguments) is one
// object in the receiver however often it comes, equal to the one it finds
// itself, and reads there what the other resource wrote; once destroyed it
// is destroyed in both.
TEST_F(JSRealmObjectTest, AnElementIsOneObjectPerResourceAndDestroyedForAll)
{
	CResource* pGiver = StartJS("giver",
		"addEvent('handOver');\n"
		"var car = gta.createVehicle(90);\n"
		"car.position = new Vec3(1, 2, 3);\n");
	ASSERT_NE(nullptr, pGiver) << Logged();
	CResource* pTaker = StartJS("taker",
		"var seen = [];\n"
		"addEventHandler('handOver', function(event, car) { seen.push(car); });\n");
	ASSERT_NE(nullptr, pTaker) << Logged();
	RunJS(pGiver, "triggerEvent('handOver', car, car); triggerEvent('handOver', car, car);\n");

	std::vector<std::string> expected = {"2 true true", "1,2,3"};
	EXPECT_EQ(expected, RunJS(pTaker,
		"record(seen.length + ' ' + (seen[0] === seen[1]) + ' ' + (seen[0] instanceof Object));\n"
		"var p = seen[0].position; record(p.x + ',' + p.y + ',' + p.z);\n"));
	EXPECT_EQ(std::vector<std::string>{"true"}, RunJS(pGiver, "record(destroyElement(car));\n"));

	const std::string strTry =
		"function tryIt(f) { try { f(); return 'ok'; } catch (e) { return e.message; } }\n";
	expected = {"The element has been destroyed", "The element has been destroyed"};
	EXPECT_EQ(expected, RunJS(pTaker, strTry +
		"record(tryIt(function() { return seen[0].position; }));\n"
		"record(tryIt(function() { seen[1].position = new Vec3(0, 0, 0); }));\n"));
	EXPECT_EQ(std::vector<std::string>{"The element has been destroyed"},
		RunJS(pGiver, strTry + "record(tryIt(function() { return car.position; }));\n"));
}
