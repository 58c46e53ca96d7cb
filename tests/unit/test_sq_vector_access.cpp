// An element's vector properties as Squirrel scripts read and write them:
// what the instance metamethods hand to the properties' typed access and what
// they leave to the general way. Whatever the value or the instance, a write
// or a read gives what the getter and setter natives give: instances without
// an element, vectors made without their constructor, values of every other
// kind, keys that are no property, and each read a Vec3 of its own.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "GameScriptFixture.h"

using namespace Tavrin3D;

namespace
{
	// One statement or expression and what try() gives for it: "ok", the
	// value, or the error text. car and other are vehicles, ped a ped, dead a
	// destroyed vehicle, ghost a Vehicle instance without an element.
	struct tCase
	{
		const char* m_szCode;
		const char* m_szExpected;
	};

	const char* const DESTROYED = "The element has been destroyed";
	const char* const NOT_A_VECTOR = "Expected Vector3D for argument 1";
	const char* const NO_THIS = "'this' is null";

	class SquirrelVectorAccess : public GameScriptFixture::CGameScriptTest
	{
	protected:
		void SetUp() override
		{
			GameScriptFixture::CGameScriptTest::SetUp();
			if (HasFatalFailure())
				return;
			Write("resources/sqvectors/meta.xml",
				"<meta><script src=\"main.nut\" type=\"server\" language=\"squirrel\"/></meta>");
			Write("resources/sqvectors/main.nut", "// filled in by the test\n");
			CResourceMgr* pResourceMgr = m_pServer->GetResourceMgr();
			pResourceMgr->RefreshResources(false);
			m_pSquirrel = pResourceMgr->FindResourceByName("sqvectors");
			ASSERT_NE(nullptr, m_pSquirrel);
			ASSERT_TRUE(m_pSquirrel->Start()) << Logged();
		}

		bool RunSquirrel(const std::string& code)
		{
			return RunIn(m_pSquirrel, m_pSquirrel->GetSquirrelEnvironment(), code, "test.nut");
		}

		// Each case's result, run one after another in one script.
		template<size_t N>
		void ExpectCases(const tCase (&rgCases)[N])
		{
			std::string code =
				"function tryIt(f) { try { local v = f(); return v == null ? \"ok\" : v; } catch (e) { return e; } }\n"
				"car <- gta.createVehicle(90); other <- gta.createVehicle(91); ped <- gta.createPed(7);\n"
				"dead <- gta.createVehicle(92); destroyElement(dead);\n"
				"ghost <- car.getclass().instance();\n";
			for (const tCase& c : rgCases)
			{
				std::string operation = c.m_szCode;
				bool bRead = operation.find(" = ") == std::string::npos && operation.find(';') == std::string::npos;
				code += "record(tryIt(function() { " + std::string(bRead ? "return " : "") + operation + "; }));\n";
			}
			m_Recorded.clear();
			ASSERT_TRUE(RunSquirrel(code)) << code << "\n" << Logged();
			ASSERT_EQ(N, m_Recorded.size()) << Logged();
			for (size_t i = 0; i < N; i++)
				EXPECT_EQ(rgCases[i].m_szExpected, m_Recorded[i]) << rgCases[i].m_szCode;
		}

		CResource* m_pSquirrel = nullptr;   // a resource with a Squirrel script
	};
}

// Only a Vec3 made by its class is written as it is; everything else is
// refused with the setter's own error and leaves the element where it was.
TEST_F(SquirrelVectorAccess, WritesTakeOnlyAVec3MadeByItsClass)
{
	const tCase rgCases[] = {
		{ "car.position = Vec3(1, 2, 3)", "ok" },
		{ "car.position = Vec3.instance()", NOT_A_VECTOR },
		{ "car.position = [4, 5, 6]", "ok" },
		{ "car.position = [1, 2]", NOT_A_VECTOR },
		{ "car.position = Vec3(1, 2, 3)", "ok" },
		{ "car.position = Vec2(4, 5)", NOT_A_VECTOR },
		{ "car.position = other", NOT_A_VECTOR },
		{ "car.position = ghost", NOT_A_VECTOR },
		{ "car.position = null", NOT_A_VECTOR },
		{ "car.position = { x = 4, y = 5, z = 6 }", NOT_A_VECTOR },
		{ "car.velocity = 7", NOT_A_VECTOR },
		{ "car.rotation = \"north\"", NOT_A_VECTOR },
		{ "car.position", "(1,2,3)" },
		// A vector read from one element moves another.
		{ "other.position = car.position", "ok" },
		{ "other.position", "(1,2,3)" },
		{ "ped.position = Vec3(7, 8, 9)", "ok" },
		{ "ped.position", "(7,8,9)" },
		{ "car.position", "(1,2,3)" },
	};
	ExpectCases(rgCases);
}

// An instance without an element, or with one that was destroyed, is refused
// as the natives refuse it, read or written.
TEST_F(SquirrelVectorAccess, InstancesWithoutALiveElementAreRefused)
{
	const tCase rgCases[] = {
		{ "ghost.position = Vec3(1, 2, 3)", NO_THIS },
		{ "ghost.position", NO_THIS },
		{ "ghost.velocity", NO_THIS },
		{ "dead.rotation = Vec3(1, 2, 3)", DESTROYED },
		{ "dead.velocity", DESTROYED },
		// A refused access leaves nothing behind for the next call.
		{ "car.position = Vec3(1, 2, 3)", "ok" },
		{ "car.heading = \"west\"", "Expected number for argument 1" },
		{ "car.position", "(1,2,3)" },
	};
	ExpectCases(rgCases);
}

// A read gives a new Vec3 each time, a full one of its class, which the
// element does not follow; keys that name no property stay missing.
TEST_F(SquirrelVectorAccess, ReadsGiveAVec3OfTheirOwn)
{
	const tCase rgCases[] = {
		{ "car.position = Vec3(1, 2, 3)", "ok" },
		{ "typeof car.position", "Vec3" },
		{ "(car.position instanceof Vec3).tostring()", "true" },
		{ "(car.position == car.position).tostring()", "false" },
		{ "local p = car.position; p.x = 50; return car.position", "(1,2,3)" },
		{ "local p = car.position; car.position = Vec3(4, 5, 6); return p", "(1,2,3)" },
		{ "clone car.position", "(4,5,6)" },
		{ "car.position.x + car.position.y + car.position.z", "15" },
		{ "car.positio", "the index 'positio' does not exist" },
		{ "car[3]", "the index '3' does not exist" },
		{ "car.positionX = Vec3(1, 2, 3)", "the index 'positionX' does not exist" },
		{ "car.id = 5", "the index 'id' does not exist" },
	};
	ExpectCases(rgCases);
}

// The same key strings reach the properties of every class and of every
// element, in any order, and each element keeps its own values.
TEST_F(SquirrelVectorAccess, ElementsOfSeveralClassesKeepTheirOwnValues)
{
	m_Recorded.clear();
	ASSERT_TRUE(RunSquirrel(
		"local elements = [];\n"
		"for (local i = 0; i < 30; i++)\n"
		"  elements.append(i % 3 == 0 ? gta.createPed(7) : gta.createVehicle(90 + i % 5));\n"
		"foreach (i, e in elements) { e.position = Vec3(i, 2 * i, 3); e.velocity = Vec3(0, 0, i % 4); }\n"
		"local wrong = 0;\n"
		"foreach (i, e in elements) {\n"
		"  local p = e.position, v = e.velocity;\n"
		"  if (p.x != i || p.y != 2 * i || p.z != 3 || v.z != i % 4) wrong++;\n"
		"}\n"
		"record(wrong.tostring());\n"))
		<< Logged();
	ASSERT_EQ(1u, m_Recorded.size()) << Logged();
	EXPECT_EQ("0", m_Recorded[0]);
}
