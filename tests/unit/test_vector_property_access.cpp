// An element's position, rotation and velocity as scripts read and write them
// in Lua, JavaScript and Squirrel, where the script hosts reach them through
// the properties' typed vector access: every check of the getter and setter
// natives holds there too, with the same errors (a destroyed element, a value
// no world keeps, a value that is no vector, 'this' that is no element), and
// a refused write leaves the element as it was. The rotation read follows
// every change of the element's turn. New Vec2 and Vec3 values are made with
// their constructors' values and errors.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "Engine/TavrinStream.h"
#include "GameScriptFixture.h"

using namespace Tavrin3D;

namespace
{
	enum eLanguage { LUA, JAVASCRIPT, SQUIRREL, LANGUAGES };
	const char* const g_rgszLanguages[LANGUAGES] = { "Lua", "JavaScript", "Squirrel" };

	// Each language's try(f): "ok", the value f returns, or the error text.
	const char* const g_rgszPreludes[LANGUAGES] = {
		"function try(f) local ok, e = pcall(f) if not ok then return tostring(e) end "
		"if e == nil then return 'ok' end return e end\n",
		"function tryIt(f) { try { let v = f(); return v === undefined ? 'ok' : v; } "
		"catch (e) { return e && e.message !== undefined ? e.message : String(e); } }\n",
		"function tryIt(f) { try { local v = f(); return v == null ? \"ok\" : v; } catch (e) { return e; } }\n",
	};

	// One operation as Lua and Squirrel write it (JavaScript makes its values
	// with new); car is a vehicle, dead one that was destroyed, nan a NaN.
	struct tCase
	{
		const char* m_szCode;
		const char* m_szExpected;
	};

	const char* const DESTROYED = "The element has been destroyed";

	const tCase g_rgCases[] = {
		// Writes and reads go through.
		{ "car.position = Vec3(1, 2, 3)", "ok" },
		{ "car.position", "(1,2,3)" },
		{ "car.velocity = Vec3(0.5, 0, -1)", "ok" },
		{ "car.velocity", "(0.5,0,-1)" },
		{ "car.rotation = Vec3(0, 0, 0)", "ok" },
		{ "car.rotation", "(0,0,0)" },
		// A destroyed element is refused, read or written.
		{ "dead.position = Vec3(1, 1, 1)", DESTROYED },
		{ "dead.position", DESTROYED },
		{ "dead.rotation = Vec3(1, 1, 1)", DESTROYED },
		{ "dead.rotation", DESTROYED },
		{ "dead.velocity = Vec3(1, 1, 1)", DESTROYED },
		{ "dead.velocity", DESTROYED },
		// A destroyed element is refused before its value is looked at.
		{ "dead.position = Vec3(nan, 0, 0)", DESTROYED },
		// Values no world keeps.
		{ "car.position = Vec3(nan, 0, 0)", "Unable to set position" },
		{ "car.position = Vec3(0, 100001, 0)", "Unable to set position" },
		{ "car.rotation = Vec3(0, 0, nan)", "Unable to set the rotation" },
		{ "car.velocity = Vec3(1e30, 0, 0)", "Expected a vector of finite numbers within 100000 for argument 1" },
		// Values that are no vector.
		{ "car.position = 5", "Expected Vector3D for argument 1" },
		{ "car.velocity = \"fast\"", "Expected Vector3D for argument 1" },
		{ "car.rotation = Vec2(1, 2)", "Expected Vector3D for argument 1" },
		// Nothing refused moved the car.
		{ "car.position", "(1,2,3)" },
		{ "car.velocity", "(0.5,0,-1)" },
	};

	class VectorPropertyAccess : public GameScriptFixture::CGameScriptTest
	{
	protected:
		void SetUp() override
		{
			GameScriptFixture::CGameScriptTest::SetUp();
			if (HasFatalFailure())
				return;
			// A resource with a script in each language.
			Write("resources/languages/meta.xml",
				"<meta><script src=\"a.lua\" type=\"server\" language=\"lua\"/>"
				"<script src=\"b.js\" type=\"server\" language=\"javascript\"/>"
				"<script src=\"c.nut\" type=\"server\" language=\"squirrel\"/></meta>");
			Write("resources/languages/a.lua", "-- filled in by the test\n");
			Write("resources/languages/b.js", "// filled in by the test\n");
			Write("resources/languages/c.nut", "// filled in by the test\n");
			CResourceMgr* pResourceMgr = m_pServer->GetResourceMgr();
			pResourceMgr->RefreshResources(false);
			m_pLanguages = pResourceMgr->FindResourceByName("languages");
			ASSERT_NE(nullptr, m_pLanguages);
			ASSERT_TRUE(m_pLanguages->Start()) << Logged();
		}

		// Runs the code in the resource's environment of the language.
		bool RunIn(eLanguage language, const std::string& code)
		{
			static const char* const s_rgszFiles[LANGUAGES] = { "test.lua", "test.js", "test.nut" };
			CScriptEnvironment* rgpEnvironments[LANGUAGES] = { m_pLanguages->GetLuaEnvironment(),
				m_pLanguages->GetJSEnvironment(), m_pLanguages->GetSquirrelEnvironment() };
			CScriptEnvironment* pEnvironment = rgpEnvironments[language];
			if (!pEnvironment)
				return false;
			CResource::CScriptScope scope(m_pLanguages);
			std::string copy = code;
			Strong<CMemoryStream> pStream =
				Strong<CMemoryStream>::Adopt(new CMemoryStream(&copy[0], copy.size(), STREAM_ACCESS_READ));
			return pEnvironment->DoFile(pStream, s_rgszFiles[language]);
		}

		// The result of each case, run in the language one after another.
		template<size_t N>
		std::vector<std::string> RunCases(eLanguage language, const tCase (&rgCases)[N])
		{
			std::string code = g_rgszPreludes[language];
			switch (language)
			{
			case LUA:
				code += "car = gta.createVehicle(90) dead = gta.createVehicle(91) destroyElement(dead) nan = 0 / 0\n";
				break;
			case JAVASCRIPT:
				code += "var car = gta.createVehicle(90), dead = gta.createVehicle(91); destroyElement(dead);"
						" var nan = NaN;\n";
				break;
			case SQUIRREL:
				code += "car <- gta.createVehicle(90); dead <- gta.createVehicle(91); destroyElement(dead);"
						" nan <- sqrt(-1.0);\n";
				break;
			default:
				break;
			}
			for (const tCase& c : rgCases)
			{
				std::string operation = c.m_szCode;
				for (size_t at = operation.find("Vec"); language == JAVASCRIPT && at != std::string::npos;
					 at = operation.find("Vec", at + 8))
					operation.insert(at, "new ");
				bool bRead = operation.find('=') == std::string::npos;
				if (language == LUA)
					code += "record(try(function() " + std::string(bRead ? "return " : "") + operation + " end))\n";
				else
					code += "record(tryIt(function() { " + std::string(bRead ? "return " : "") + operation + "; }));\n";
			}
			m_Recorded.clear();
			EXPECT_TRUE(RunIn(language, code)) << code << "\n" << Logged();
			return m_Recorded;
		}

		// Each case gives its expected result in every language.
		template<size_t N>
		void ExpectInEveryLanguage(const tCase (&rgCases)[N])
		{
			for (int language = 0; language < LANGUAGES; language++)
			{
				SCOPED_TRACE(g_rgszLanguages[language]);
				std::vector<std::string> results = RunCases(static_cast<eLanguage>(language), rgCases);
				ASSERT_EQ(N, results.size()) << Logged();
				for (size_t i = 0; i < N; i++)
					EXPECT_EQ(rgCases[i].m_szExpected, results[i]) << rgCases[i].m_szCode;
			}
		}

		CResource* m_pLanguages = nullptr;
	};
}

TEST_F(VectorPropertyAccess, EveryLanguageMakesTheNativesChecksWithTheirErrors)
{
	ExpectInEveryLanguage(g_rgCases);
}

// A property read on something that is no element (a value, a plain table
// or object) goes the general way and is refused as before.
TEST_F(VectorPropertyAccess, AGetterCalledOnSomethingElseIsRefused)
{
	m_Recorded.clear();
	ASSERT_TRUE(RunIn(JAVASCRIPT,
		"let p = gta.createVehicle(90);\n"
		"while (p && !Object.getOwnPropertyDescriptor(p, 'position')) p = Object.getPrototypeOf(p);\n"
		"let d = Object.getOwnPropertyDescriptor(p, 'position');\n"
		"try { record(d.get.call({})); } catch (e) { record(e.message); }\n"
		"try { d.set.call(new Vec3(1, 2, 3), new Vec3(1, 2, 3)); record('ok'); } catch (e) { record(e.message); }\n"))
		<< Logged();
	ASSERT_EQ(2u, m_Recorded.size()) << Logged();
	EXPECT_EQ("'get position' called on an object that does not implement interface Referenceable.", m_Recorded[0]);
	EXPECT_EQ("Element expected for 'this'", m_Recorded[1]);
}

// New vectors are made of their numbers straight away where every number the
// constructor reads is one; anything else goes to the constructor, which
// tells what is wrong. Both ways give the same values and errors.
TEST_F(VectorPropertyAccess, VectorsAreMadeOfTheirNumbersWithTheConstructorsErrors)
{
	const tCase rgCases[] = {
		{ "Vec3(1, 2, 3)", "(1,2,3)" },
		{ "Vec3(1.5)", "(1.5,0,0)" },
		{ "Vec3()", "(0,0,0)" },
		{ "Vec3(-2, 0.25, 7, \"more\")", "(-2,0.25,7)" },
		{ "Vec3(1, \"two\", 3)", "Expected number for argument 2" },
		{ "Vec3(1, 2, Vec3(1, 2, 3))", "Expected number for argument 3" },
		{ "Vec2(3, 4)", "(3,4)" },
		{ "Vec2(3, 4, \"more\")", "(3,4)" },
		{ "Vec2(true)", "Expected number for argument 1" },
	};
	ExpectInEveryLanguage(rgCases);
}

// The angles read follow the rotation however it was last changed: by the
// rotation itself, by the heading, by the same rotation again, or not at all
// while the element moves.
TEST_F(VectorPropertyAccess, RotationReadsFollowEveryChangeOfTheTurn)
{
	const tCase rgCases[] = {
		{ "car.rotation = Vec3(0, 0, 1)", "ok" },
		{ "car.rotation", "(0,0,1)" },
		{ "car.heading = 0.5", "ok" },
		{ "car.rotation", "(0,0,0.5)" },
		{ "car.rotation = Vec3(0, 0, 1)", "ok" },
		{ "car.rotation", "(0,0,1)" },
		{ "car.position = Vec3(4, 5, 6)", "ok" },
		{ "car.rotation", "(0,0,1)" },
		{ "car.rotation = Vec3(0.25, 0, 0)", "ok" },
		{ "car.rotation", "(0.25,0,0)" },
		{ "car.heading = 0.5", "ok" },
		{ "car.rotation = Vec3(0.25, 0, 0)", "ok" },
		{ "car.rotation", "(0.25,0,0)" },
	};
	ExpectInEveryLanguage(rgCases);
}

// Squirrel keys made while the script runs, and collected again, each find
// their own property or none while other keys come and go at the addresses
// of the ones before.
TEST_F(VectorPropertyAccess, SquirrelKeysMadeAtRunTimeFindTheirOwnProperty)
{
	m_Recorded.clear();
	ASSERT_TRUE(RunIn(SQUIRREL,
		"local car = gta.createVehicle(90);\n"
		"car.velocity = Vec3(4, 5, 6);\n"
		"local wrong = 0, missing = 0;\n"
		"for (local i = 0; i < 2000; i++) {\n"
		"  local v = car[\"velo\" + \"city\"];\n"
		"  if (v.x != 4) wrong++;\n"
		"  try { car[\"no\" + i]; } catch (e) { missing++; }\n"
		"  try { car[\"po\" + (i % 7)] = Vec3(1, 2, 3); } catch (e) { missing++; }\n"
		"}\n"
		"record(wrong + \" \" + missing);\n"
		"record(car.velocity.x + \" \" + car.position.x);\n"))
		<< Logged();
	ASSERT_EQ(2u, m_Recorded.size()) << Logged();
	EXPECT_EQ("0 4000", m_Recorded[0]);
	EXPECT_EQ("4 0", m_Recorded[1]);
}
