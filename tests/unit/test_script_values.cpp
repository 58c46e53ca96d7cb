// Vec2, Vec3 and Matrix4x4 as the script VMs keep them (as their components,
// without an engine object each), in Lua, JavaScript and Squirrel: values
// share like the objects they were, a read is a copy, methods that change
// 'this' change the value, a native that keeps 'this' keeps its own copy,
// class tests and sealing hold, and engine objects of the value classes
// arrive as values.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "Engine/TavrinContext.h"
#include "Engine/TavrinStream.h"
#include "Engine/VectorAPI.h"
#include "EngineWorldTest.h"
#include "JSScripting/JSScripting.h"
#include "LuaScripting/LuaScripting.h"
#include "SquirrelScripting/SqScripting.h"

using namespace Tavrin3D;

namespace
{
	enum eLanguage { LUA, JAVASCRIPT, SQUIRREL };

	// An engine object with a position, as an element keeps one.
	class CMover : public CBaseObject
	{
	public:
		CVector3D m_vecPosition = CVector3D(1, 2, 3);
		int32 m_iHeight = 7;
	};

	class ScriptValues : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			m_pContext = new Context();
			ReflectedNamespace& global = m_pScripting->m_Global;
			Reflection::RegisterGlobalFunctions(m_pScripting);
			Reflection::RegisterVectorClasses(m_pScripting);
			global.RegisterFunction("record", "*", NativeRecord, this);
			global.RegisterFunction("makeVec3Object", "fff", NativeMakeVec3Object, this);
			global.m_pVec3Class->RegisterFunction("keep", "t", NativeKeepThis, this);
			m_pMoverClass = global.NewClass("Mover", nullptr);
			m_pMoverClass->RegisterConstructor("t", NativeNewMover, this);
			m_pMoverClass->AddProperty(this, "position", ARGUMENT_VECTOR3D, NativeGetPosition, NativeSetPosition);
			ASSERT_NE(nullptr, CLuaScripting::Create(m_pScripting));
			ASSERT_NE(nullptr, CJSScripting::Create(m_pScripting));
			ASSERT_NE(nullptr, CSqScripting::Create(m_pScripting));
			ASSERT_TRUE(m_pScripting->DefineAllClasses());
			const uint32 rgVMs[] = { CLuaScripting::VM_ID, CJSScripting::VM_ID, CSqScripting::VM_ID };
			for (int i = 0; i < 3; i++)
			{
				m_rgpEnvironments[i] = m_pScripting->GetVM(rgVMs[i])->CreateEnvironment("values");
				ASSERT_NE(nullptr, m_rgpEnvironments[i]);
			}
		}

		void TearDown() override
		{
			m_pKept = nullptr;
			for (CScriptEnvironment* pEnvironment : m_rgpEnvironments)
			{
				if (pEnvironment)
					pEnvironment->Destroy();
			}
			delete m_pScripting;
			delete m_pContext;
		}

		std::vector<std::string> Run(eLanguage language, std::string code)
		{
			static const char* const s_rgszFiles[] = { "values.lua", "values.js", "values.nut" };
			m_Recorded.clear();
			Strong<CMemoryStream> pStream =
				Strong<CMemoryStream>::Adopt(new CMemoryStream(&code[0], code.size(), STREAM_ACCESS_READ));
			EXPECT_TRUE(m_rgpEnvironments[language]->DoFile(pStream, s_rgszFiles[language])) << code;
			return m_Recorded;
		}

		static bool NativeRecord(CNativeState* pState, int, void* pUser)
		{
			std::string text;
			for (size_t i = 0; i < pState->GetArgumentCount(); i++)
				text += (i ? " " : "") + TestWorld::Describe(pState->GetArgument(i));
			static_cast<ScriptValues*>(pUser)->m_Recorded.push_back(text);
			return true;
		}

		// A Vec3 as an engine object of the class (as a module might return one).
		static bool NativeMakeVec3Object(CNativeState* pState, int, void* pUser)
		{
			CVector3D vec;
			if (!pState->CheckNumber(0, vec.x) || !pState->CheckNumber(1, vec.y) || !pState->CheckNumber(2, vec.z))
				return false;
			CObjectValue<CVector3D>* pObject = new CObjectValue<CVector3D>(vec);
			pObject->SetReflectedClass(static_cast<ScriptValues*>(pUser)->m_pScripting->m_Global.m_pVec3Class);
			pState->ReturnObject(pObject);
			pObject->Release();
			return true;
		}

		// Keeps 'this' (a counted reference) and returns its x.
		static bool NativeKeepThis(CNativeState* pState, int, void* pUser)
		{
			ScriptValues* pTest = static_cast<ScriptValues*>(pUser);
			CBaseObject* pThis = nullptr;
			if (!pState->GetThis(pTest->m_pScripting->m_Global.m_pVec3Class, &pThis))
				return false;
			pTest->m_pKept = pThis;
			pState->ReturnNumber(static_cast<CObjectValue<CVector3D>*>(pThis)->m_Value.x);
			return true;
		}

		static bool NativeNewMover(CNativeState* pState, int, void* pUser)
		{
			CMover* pMover = new CMover();
			pMover->SetReflectedClass(static_cast<ScriptValues*>(pUser)->m_pMoverClass);
			pState->ReturnObject(pMover);
			pMover->Release();
			return true;
		}

		static CMover* ThisMover(CNativeState* pState, void* pUser)
		{
			CBaseObject* pThis = nullptr;
			if (!pState->GetThis(static_cast<ScriptValues*>(pUser)->m_pMoverClass, &pThis))
				return nullptr;
			return static_cast<CMover*>(pThis);
		}

		static bool NativeGetPosition(CNativeState* pState, int, void* pUser)
		{
			CMover* pMover = ThisMover(pState, pUser);
			if (!pMover)
				return false;
			pState->ReturnVector3D(pMover->m_vecPosition);
			return true;
		}

		static bool NativeSetPosition(CNativeState* pState, int, void* pUser)
		{
			CMover* pMover = ThisMover(pState, pUser);
			return pMover && pState->CheckVector3D(0, pMover->m_vecPosition);
		}

		static bool NativeGetHeight(CNativeState* pState, int, void* pUser)
		{
			CMover* pMover = ThisMover(pState, pUser);
			if (!pMover)
				return false;
			pState->ReturnNumber(pMover->m_iHeight);
			return true;
		}

		Context* m_pContext = nullptr;
		CScripting* m_pScripting = new CScripting();
		ReflectedClass* m_pMoverClass = nullptr;
		CScriptEnvironment* m_rgpEnvironments[3] = {};
		std::vector<std::string> m_Recorded;
		Strong<CBaseObject> m_pKept;
	};
}

// A value is shared by every name for it, as the object it used to be; what
// a property read gives is a copy; a method that changes 'this' changes it.
TEST_F(ScriptValues, ValuesShareReadsCopyAndMethodsChangeThis)
{
	const std::vector<std::string> expected = {
		"5 5",             // b = a; b.x = 5
		"1 9",             // a read is a copy
		"(4,5,6)",     // a write takes the value
		"0.6 0.8 5",       // normalise changes this and returns the old length
		"true true",       // of its class
		"(1,2,3) (1,2) matrix(1,0)",
	};
	EXPECT_EQ(expected, Run(LUA,
		"local a = Vec3(1, 2, 3) local b = a b.x = 5 record(a.x, b.x)\n"
		"local m = Mover() local p = m.position p.y = 9 record(m.position.x, p.y)\n"
		"m.position = Vec3(4, 5, 6) record(m.position)\n"
		"local n = Vec3(3, 4, 0) local len = n:normalise() record(n.x, n.y, len)\n"
		"record(n:is_a(Vec3), Vec2(1, 2):is_a(Vec2))\n"
		"record(Vec3(1, 2, 3), Vec2(1, 2), Matrix4x4())\n"));
	EXPECT_EQ(expected, Run(JAVASCRIPT,
		"let a = new Vec3(1, 2, 3), b = a; b.x = 5; record(a.x, b.x);\n"
		"let m = new Mover(), p = m.position; p.y = 9; record(m.position.x, p.y);\n"
		"m.position = new Vec3(4, 5, 6); record(m.position);\n"
		"let n = new Vec3(3, 4, 0), len = n.normalise(); record(n.x, n.y, len);\n"
		"record(n instanceof Vec3, new Vec2(1, 2) instanceof Vec2);\n"
		"record(new Vec3(1, 2, 3), new Vec2(1, 2), new Matrix4x4());\n"));
	EXPECT_EQ(expected, Run(SQUIRREL,
		"local a = Vec3(1, 2, 3); local b = a; b.x = 5; record(a.x, b.x);\n"
		"local m = Mover(); local p = m.position; p.y = 9; record(m.position.x, p.y);\n"
		"m.position = Vec3(4, 5, 6); record(m.position);\n"
		"local n = Vec3(3, 4, 0); local len = n.normalise(); record(n.x, n.y, len);\n"
		"record(n instanceof Vec3, Vec2(1, 2) instanceof Vec2);\n"
		"record(Vec3(1, 2, 3), Vec2(1, 2), Matrix4x4());\n"));
	// The class's string function sees the value.
	EXPECT_EQ((std::vector<std::string>{ "X: 5.000 Y: 2.000 Z: 3.000" }), Run(LUA, "local a = Vec3(5, 2, 3) record(tostring(a))"));
	EXPECT_EQ((std::vector<std::string>{ "X: 5.000 Y: 2.000 Z: 3.000" }), Run(SQUIRREL, "local a = Vec3(5, 2, 3); record(a.tostring());"));
}

// An engine object of a value class reaches scripts as a value holding its
// components; a Squirrel clone is a value of its own.
TEST_F(ScriptValues, EngineObjectsOfValueClassesArriveAsValuesAndClonesAreApart)
{
	const std::vector<std::string> expected = { "(7,8,9) true" };
	EXPECT_EQ(expected, Run(LUA, "local v = makeVec3Object(7, 8, 9) record(v, v:is_a(Vec3))\n"));
	EXPECT_EQ(expected, Run(JAVASCRIPT, "let v = makeVec3Object(7, 8, 9); record(v, v instanceof Vec3);\n"));
	EXPECT_EQ(expected, Run(SQUIRREL, "local v = makeVec3Object(7, 8, 9); record(v, v instanceof Vec3);\n"));
	EXPECT_EQ((std::vector<std::string>{ "1 2 true" }),
		Run(SQUIRREL, "local a = Vec3(1, 0, 0); local c = clone a; c.x = 2; record(a.x, c.x, c instanceof Vec3);\n"));
}

// A native that keeps a reference to the 'this' of a value keeps an object of
// its own: what the script does to the value later does not reach it, and the
// calls after it still work.
TEST_F(ScriptValues, ANativeThatKeepsThisOfAValueKeepsItsOwnCopy)
{
	const char* const rgszCode[] = {
		"local v = Vec3(3, 0, 0) record(v:keep()) v.x = 4 record(v.x, v:keep(), Vec3(5, 0, 0):keep())\n",
		"let v = new Vec3(3, 0, 0); record(v.keep()); v.x = 4; record(v.x, v.keep(), new Vec3(5, 0, 0).keep());\n",
		"local v = Vec3(3, 0, 0); record(v.keep()); v.x = 4; record(v.x, v.keep(), Vec3(5, 0, 0).keep());\n",
	};
	for (int language = LUA; language <= SQUIRREL; language++)
	{
		SCOPED_TRACE(language);
		m_Recorded.clear();
		EXPECT_EQ((std::vector<std::string>{ "3", "4 4 5" }), Run((eLanguage)language, rgszCode[language]));
		// The last kept object holds what the value had then, and nothing later changes it.
		ASSERT_NE(nullptr, m_pKept.Get());
		CObjectValue<CVector3D>* pKept = static_cast<CObjectValue<CVector3D>*>(m_pKept.Get());
		EXPECT_EQ(5.0f, pKept->m_Value.x);
		Run((eLanguage)language, language == JAVASCRIPT ? "let w = new Vec3(6, 0, 0); w.x = 7;" : "local w = Vec3(6, 0, 0); w.x = 7;");
		EXPECT_EQ(5.0f, pKept->m_Value.x);
		m_pKept = nullptr;
	}
}

// JavaScript values are sealed as engine objects are, but not those of a
// script class that extends one; Squirrel instances made without their
// constructor hold no value.
TEST_F(ScriptValues, SealingAndInstancesWithoutAValue)
{
	EXPECT_EQ((std::vector<std::string>{ "can't define property \"foo\": Object is not extensible", "1 2 (1,2,0)" }),
		Run(JAVASCRIPT,
			"try { new Vec3().foo = 1; record('added'); } catch (e) { record(e.message); }\n"
			"class Tagged extends Vec3 { constructor() { super(1, 2, 0); this.tag = 2; } }\n"
			"let t = new Tagged(); record(t.x, t.tag, t);\n"));
	EXPECT_EQ((std::vector<std::string>{ "'this' is null", "nil" }), Run(SQUIRREL,
		"local v = Vec3.instance();\n"
		"try { record(v.x); } catch (e) { record(e); }\n"
		"record(v);\n"));
}

// Properties registered after the classes were defined are found by their
// name all the same (Lua and Squirrel look them up when they are read).
TEST_F(ScriptValues, PropertiesAddedLaterAreFound)
{
	Run(LUA, "mover = Mover() record(pcall(function() return mover.height end))\n");
	m_pMoverClass->AddProperty(this, "height", ARGUMENT_INTEGER, NativeGetHeight, (NativeFunction)nullptr);
	EXPECT_EQ((std::vector<std::string>{ "true 7" }), Run(LUA, "record(pcall(function() return mover.height end))\n"));
	EXPECT_EQ((std::vector<std::string>{ "7" }), Run(SQUIRREL, "record(Mover().height);\n"));
}
