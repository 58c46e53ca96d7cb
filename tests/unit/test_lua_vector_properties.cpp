// An element's position, rotation and velocity as Lua reads and writes them
// through the instance closures' typed vector access: every read is a new
// Vec3 of the script's Vec3 class (its own value, whatever the script does to
// it afterwards), in the main script and in coroutines alike; a written
// vector is copied; and the closures, called with something that is no
// instance of their class, refuse it as the property's natives do. A Vec3
// made of numbers takes each one as a float as it is: integers beyond a
// double's exact range and a negative zero too.
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>
#include "GameScriptFixture.h"

using namespace Tavrin3D;

namespace
{
	class LuaVectorProperties : public GameScriptFixture::CGameScriptTest
	{
	};
}

TEST_F(LuaVectorProperties, EveryReadIsANewVec3OfItsOwn)
{
	std::vector<std::string> recorded = Recorded(
		"local car = gta.createVehicle(90)\n"
		"car.position = Vec3(1, 2, 3)\n"
		"car.velocity = Vec3(0.5, 0, -1)\n"
		"car.rotation = Vec3(0, 0, 1)\n"
		"for _, name in ipairs({ 'position', 'velocity', 'rotation' }) do\n"
		"  local a, b = car[name], car[name]\n"
		"  record(name .. ' ' .. tostring(rawequal(a, b)) .. ' ' .. tostring(a == b) .. ' ' .. tostring(a:is_a(Vec3))\n"
		"    .. ' ' .. tostring(getmetatable(a) == getmetatable(Vec3(0, 0, 0))) .. ' ' .. a.x .. ',' .. a.y .. ',' .. a.z)\n"
		"  a.x = 99\n"
		"  record(name .. ' ' .. car[name].x .. ' ' .. b.x)\n"
		"end\n"
		"local co = coroutine.wrap(function() local p = car.position coroutine.yield(p:is_a(Vec3) and p.y) end)\n"
		"record('coroutine ' .. co())\n"
		"local reads = {}\n"
		"for i = 1, 3000 do reads[i] = car.position end\n"
		"collectgarbage()\n"
		"local wrong = 0\n"
		"for i = 1, 3000 do if not reads[i]:is_a(Vec3) or reads[i].z ~= 3 then wrong = wrong + 1 end end\n"
		"record('kept ' .. wrong)\n");
	const std::vector<std::string> expected = {
		"position false false true true 1.0,2.0,3.0",
		"position 1.0 1.0",
		"velocity false false true true 0.5,0.0,-1.0",
		"velocity 0.5 0.5",
		"rotation false false true true 0.0,0.0,1.0",
		"rotation 0.0 0.0",
		"coroutine 2.0",
		"kept 0",
	};
	EXPECT_EQ(expected, recorded) << Logged();
}

TEST_F(LuaVectorProperties, AWrittenVectorIsCopied)
{
	std::vector<std::string> recorded = Recorded(
		"local car = gta.createVehicle(90)\n"
		"local p = Vec3(1, 2, 3)\n"
		"car.position = p\n"
		"p.x = 50\n"
		"car.velocity = car.position\n"
		"record(car.position.x .. ' ' .. car.velocity.y .. ' ' .. p.x)\n");
	ASSERT_EQ(1u, recorded.size()) << Logged();
	EXPECT_EQ("1.0 2.0 50.0", recorded[0]);
}

// Only a Vec3 is written straight away; every other value and key goes the
// general way, which tells what is wrong with it.
TEST_F(LuaVectorProperties, WhatIsNoVec3OrNoPropertyIsRefusedAsBefore)
{
	const char* const rgszWrites[] = {
		"car.position = {}",
		"car.position = { x = 1, y = 2, z = 3 }",
		"car.position = setmetatable({}, Vec3)",
		"car.position = Vec3",
		"car.position = getmetatable(Vec3(1, 2, 3))",
		"car.position = io.stdout",
		"car.position = Vec2(1, 2)",
		"car.position = Matrix4x4()",
		"car.position = car",
		"car[1] = Vec3(1, 2, 3)",
		"car[true] = Vec3(1, 2, 3)",
		"car.posit = Vec3(1, 2, 3)",
	};
	const char* const rgszExpected[] = {
		"Expected Vector3D for argument 1",
		"Expected Vector3D for argument 1",
		"Expected Vector3D for argument 1",
		"Expected Vector3D for argument 1",
		"Expected Vector3D for argument 1",
		"Expected Vector3D for argument 1",
		"Expected Vector3D for argument 1",
		"Expected Vector3D for argument 1",
		"Expected Vector3D for argument 1",
		"property '1' not found",
		"property 'boolean' not found",
		"property 'posit' not found",
	};
	static_assert(sizeof(rgszWrites) == sizeof(rgszExpected), "one result per write");
	std::string code = "car = gta.createVehicle(90) car.position = Vec3(7, 8, 9)\n";
	for (const char* szWrite : rgszWrites)
		code += std::string("do local ok, e = pcall(function() ") + szWrite + " end) record((tostring(e):gsub('^.-:%d+: ', ''))) end\n";
	code += "record(car.position.x .. ' ' .. car.position.z)\n";
	std::vector<std::string> recorded = Recorded(code);
	ASSERT_EQ(std::size(rgszWrites) + 1, recorded.size()) << Logged();
	for (size_t i = 0; i < std::size(rgszWrites); i++)
		EXPECT_EQ(rgszExpected[i], recorded[i]) << rgszWrites[i];
	EXPECT_EQ("7.0 9.0", recorded.back());
}

// The instance closures are fields of the class a script sees, so a script
// can call them with anything: only an instance of their own class takes the
// typed access; the rest is refused as the getter and setter refuse it.
TEST_F(LuaVectorProperties, TheClosuresRefuseWhatIsNoInstanceOfTheirClass)
{
	std::vector<std::string> recorded = Recorded(
		"local car = gta.createVehicle(90)\n"
		"local ped = gta.createPed(1, Vec3(0, 0, 0))\n"
		"car.position = Vec3(1, 2, 3)\n"
		"local class = getmetatable(car)\n"
		"local function try(f, ...) local ok, e = pcall(f, ...) record(tostring(ok) .. ' ' .. tostring(e)) end\n"
		"try(class.__index, Vec3(1, 2, 3), 'position')\n"
		"try(class.__newindex, Vec3(1, 2, 3), 'position', Vec3(4, 5, 6))\n"
		"try(class.__index, {}, 'position')\n"
		"try(class.__newindex, 'text', 'velocity', Vec3(4, 5, 6))\n"
		"try(function() return class.__index(ped, 'position').x end)\n"
		"try(class.__newindex, ped, 'position', Vec3(4, 5, 6))\n"
		"record(tostring(ped.position.x) .. ' ' .. tostring(car.position.x))\n"
		// Vec3s whose bytes read as an element's place in the host's tables
		// (the smallest slots and generations) are still no element.
		"local tiny, refused = 2 ^ -149, 0\n"
		"for slot = 1, 64 do for generation = 0, 3 do\n"
		"  local v = Vec3(slot * tiny, generation * tiny, 0)\n"
		"  if not pcall(class.__index, v, 'position') then refused = refused + 1 end\n"
		"  if not pcall(class.__newindex, v, 'position', Vec3(4, 5, 6)) then refused = refused + 1 end\n"
		"end end\n"
		"record(refused .. ' ' .. car.position.x)\n");
	const std::vector<std::string> expected = {
		// A value is no element; a table or a string is no object at all.
		"false Element expected for 'this'",
		"false Element expected for 'this'",
		"false 'this' is null",
		"false 'this' is null",
		// Another element class's instance is still an element.
		"true 0.0",
		"true nil",
		"4.0 1.0",
		// Every made-up element was refused, and the car stayed where it was.
		"512 1.0",
	};
	EXPECT_EQ(expected, recorded) << Logged();
}

TEST_F(LuaVectorProperties, NumbersBecomeTheNearestFloats)
{
	std::vector<std::string> recorded = Recorded(
		"local v = Vec3(-0.0, 9007199254740993, 1152921573326323713)\n"
		"record(tostring(1 / v.x) .. ' ' .. tostring(v.y == 2 ^ 53) .. ' ' .. tostring(v.z == 2 ^ 60 + 2 ^ 37))\n"
		"local w = Vec3(0.1, -3, 1e300)\n"
		"record(tostring(w.x == string.unpack('f', string.pack('f', 0.1))) .. ' ' .. w.y .. ' ' .. tostring(w.z))\n");
	const std::vector<std::string> expected = { "-inf true true", "true -3.0 inf" };
	EXPECT_EQ(expected, recorded) << Logged();
}
