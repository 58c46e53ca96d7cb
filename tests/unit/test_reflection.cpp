/*
 * Unit tests for the reflection layer: namespaces, registered functions and their argument masks,
 * classes with properties, constructors and base chains, and each namespace's cache of value
 * classes. They also cover the scripting root with its VMs and per-class VM data, turning objects
 * into arguments, construction, and the functions of the reflection namespace. The helpers run a
 * registered function by building a CNativeState over an argument array, then copy out its result,
 * error text and return value. Tests that use the shared log pointer aim it at a local vector
 * before the recording VMs or the data destructor append to it.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "Engine/TavrinNative.h"

using namespace Tavrin3D;

namespace
{
	typedef Strong<CArgument> ArgRef;
	// Takes a raw argument into an ArgRef through Adopt. It is only used on pointers fresh from
	// new or Create, so the test never releases them by hand.
	ArgRef Own(CArgument* p) { return ArgRef::Adopt(p); }

	// Scoped guard that switches the global assert flag off and restores the earlier value on
	// destruction. It lets a test drive a full table without the assert firing.
	struct AssertsOff
	{
		AssertsOff() : m_bOld(g_bAsserts) { g_bAsserts = false; }
		~AssertsOff() { g_bAsserts = m_bOld; }
		bool m_bOld;
	};

	// Native that succeeds without returning anything. It serves as a placeholder callable, and it
	// triggers the "didn't return anything" errors in the construct, clone and tostring tests.
	bool Nothing(CNativeState*, int, void*) { return true; }

	// The outcome of one call of a registered function.
	struct tOutcome
	{
		bool m_bResult;
		std::string m_strError;
		ArgRef m_pValue;
	};

	// The state is local, so its error text and return argument are copied into the outcome before
	// it is destroyed. The outcome keeps a strong reference to the returned value, and argc is
	// always the full argument count.
	tOutcome RunFunction(CScripting& scripting, const ReflectedFunction* pFunction, CArgumentArray& arguments)
	{
		CNativeState state(&scripting, nullptr, &arguments);
		tOutcome outcome;
		outcome.m_bResult = pFunction->Call(&state, static_cast<int>(arguments.GetCount()));
		outcome.m_strError = state.GetError();
		outcome.m_pValue = state.GetReturnArgument();
		return outcome;
	}

	// Linear, case-sensitive search by exact name that skips functions registered with a null
	// name. The first match wins, and null means no match.
	const ReflectedFunction* Find(const ReflectedNamespace* pNamespace, const char* szName)
	{
		for (const ReflectedFunction* pFunction : pNamespace->m_Functions)
			if (pFunction->m_Function.GetName() && strcmp(pFunction->m_Function.GetName(), szName) == 0)
				return pFunction;
		return nullptr;
	}
}

TEST(Reflection, NamespacesAreFoundByExactName)
{
	ReflectedNamespace global("global");
	ReflectedNamespace* pGta = global.AddNamespace("gta");
	// The same exact name returns the existing namespace, but a different case makes a new one.
	EXPECT_EQ(pGta, global.AddNamespace("gta"));
	ReflectedNamespace* pUpper = global.AddNamespace("GTA");
	EXPECT_NE(pGta, pUpper);
	EXPECT_EQ(2u, global.m_Namespaces.size());

	// AddNamespace clears the global error text, so a stale message does not survive it.
	SetError("stale");
	global.AddNamespace("new");
	EXPECT_STREQ("", g_szError);

	pGta->SetAlias("game");
	EXPECT_STREQ("gta", pGta->GetName());
	EXPECT_STREQ("game", pGta->GetAlias());
	// The root namespace has no alias unless one is set.
	EXPECT_EQ(nullptr, global.GetAlias());
	// An alias is a second name, not a parent: the namespace is still found by its own.
	EXPECT_EQ(pGta, global.AddNamespace("gta"));
	EXPECT_EQ(3u, global.m_Namespaces.size());

	pGta->NewClass("Ped", nullptr);
	// Clear drops the child namespaces, including the one holding a class, but keeps the
	// namespace's own name.
	global.Clear();
	EXPECT_TRUE(global.m_Namespaces.empty());
	EXPECT_STREQ("global", global.GetName());
}

TEST(Reflection, FunctionsKeepTheirOwnCopies)
{
	ReflectedNamespace ns("ns");
	char szName[] = "getThing";
	char szMask[] = "s|i";
	int user = 0;
	// Name and mask are copied at registration: the caller's buffers are changed afterwards and
	// the stored texts stay the same. The trailing true is kept as m_bObsolete, which defaults to
	// 0 when omitted.
	ReflectedFunction* pFirst = ns.RegisterFunction(szName, szMask, Nothing, &user, true);
	szName[0] = 'X';
	szMask[0] = 'X';
	ReflectedFunction* pSecond = ns.RegisterFunction("getThing", nullptr, Nothing, nullptr);
	// A null name stays null, and the function is still callable because it has a native.
	ReflectedFunction* pThird = ns.RegisterFunction(nullptr, "", Nothing, nullptr);

	ASSERT_EQ(3u, ns.m_Functions.size());
	EXPECT_STREQ("getThing", pFirst->m_Function.GetName());
	EXPECT_STREQ("s|i", pFirst->m_Function.GetMask());
	EXPECT_EQ(1, pFirst->m_bObsolete);
	EXPECT_EQ(&user, pFirst->m_pUser);
	EXPECT_EQ(nullptr, pSecond->m_Function.GetMask());
	EXPECT_EQ(0, pSecond->m_bObsolete);
	EXPECT_EQ(nullptr, pThird->m_Function.GetName());
	EXPECT_TRUE(pThird->m_Function.IsCallable());

	// Moving frees the target's texts and empties the source's.
	ScriptFunction target("old", "i", nullptr);
	ScriptFunction source("new", "s", Nothing);
	// Move assignment hands over name, mask and native, and leaves the source's texts null.
	target = std::move(source);
	EXPECT_STREQ("new", target.GetName());
	EXPECT_STREQ("s", target.GetMask());
	EXPECT_EQ(&Nothing, target.GetNative());
	EXPECT_EQ(nullptr, source.GetName());
	EXPECT_EQ(nullptr, source.GetMask());
}

// The required count is the number of mask characters before the first '|', with 't' and '*'
// adding nothing. Example: "tii|b" skips t, counts i and i, stops at '|', giving 2. A null or
// empty mask gives 0.
TEST(Reflection, RequiredArgumentCount)
{
	const struct
	{
		const char* m_szMask;
		int m_iCount;
	} cases[] = {
		{"tii|b", 2}, {"s|x*", 1}, {"", 0}, {nullptr, 0}, {"t", 0}, {"iii|i", 3}, {"z*", 1}, {"sxf", 3}, {"*", 0}, {"|s", 0},
	};
	for (const auto& c : cases)
	{
		EXPECT_EQ(c.m_iCount, ScriptFunction::CalcArgumentCount(c.m_szMask)) << (c.m_szMask ? c.m_szMask : "(null)");
		// The member form on a ScriptFunction built with the same mask must give the same count.
		EXPECT_EQ(c.m_iCount, ScriptFunction("f", c.m_szMask, Nothing).CalcArgumentCount());
	}
}

namespace
{
	// Fails when the state has no this object. The cast relies on the test binding only
	// CObjectValue<float> objects to this accessor.
	bool GetHealth(CNativeState* pState, int argc, void* pUser)
	{
		CBaseObject* pThis = nullptr;
		if (!pState->GetThis(nullptr, &pThis))
			return false;
		pState->ReturnNumber(static_cast<CObjectValue<float>*>(pThis)->m_Value);
		return true;
	}

	// CheckNumber on argument 0 fails for a string, nil or missing argument with "Expected number
	// for argument 1", and the stored value is left untouched.
	bool SetHealth(CNativeState* pState, int argc, void* pUser)
	{
		CBaseObject* pThis = nullptr;
		float fValue = 0;
		if (!pState->GetThis(nullptr, &pThis) || !pState->CheckNumber(0, fValue))
			return false;
		static_cast<CObjectValue<float>*>(pThis)->m_Value = fValue;
		return true;
	}
}

TEST(Reflection, ClassesPropertiesAndTheBaseChain)
{
	ReflectedNamespace global("global");
	ReflectedClass* pElement = global.NewClass("Element", nullptr);
	ReflectedClass* pPed = global.NewClass("Ped", pElement);
	ReflectedClass* pPlayer = global.NewClass("Player", pPed);
	pElement->AddProperty(nullptr, "name", ARGUMENT_STRING, Nothing, nullptr);
	ReflectedProperty* pBaseHealth = pElement->AddProperty(nullptr, "health", ARGUMENT_FLOAT, Nothing, nullptr);
	ReflectedProperty* pHealth = pPed->AddProperty(nullptr, "health", ARGUMENT_FLOAT, GetHealth, SetHealth);

	// Lookup walks the base chain: Player declares nothing, so Element's "name" is found.
	EXPECT_EQ(pElement->m_Properties[0], pPlayer->GetProperty("name"));
	// The nearest class wins: Ped's "health" shadows Element's when asked from Player.
	EXPECT_EQ(pHealth, pPlayer->GetProperty("health"));
	EXPECT_EQ(pBaseHealth, pElement->GetProperty("health"));
	// Lookup is case-sensitive, and a miss writes the error text that the test then clears.
	EXPECT_EQ(nullptr, pPlayer->GetProperty("Name"));
	EXPECT_STREQ("Property Name not found.", g_szError);
	g_szError[0] = '\0';

	// A property registered with a null setter is read-only.
	EXPECT_TRUE(pBaseHealth->IsReadOnly());
	EXPECT_FALSE(pHealth->IsReadOnly());
	// A class property's getter gets mask "t" and its setter an empty name. A namespace-level
	// property's getter gets an empty mask, since it has no instance.
	EXPECT_STREQ("t", pHealth->m_Getter.GetMask());
	EXPECT_STREQ("", pHealth->m_Setter.GetName());
	ReflectedProperty* pGlobalProperty = global.AddProperty(nullptr, "gravity", ARGUMENT_FLOAT, Nothing, nullptr);
	EXPECT_STREQ("", pGlobalProperty->m_Getter.GetMask());

	// IsA counts the class itself and its bases, never its derived classes, and a null class is
	// never derived from anything.
	EXPECT_TRUE(pPlayer->IsA(pElement));
	EXPECT_TRUE(pPlayer->IsA(pPlayer));
	EXPECT_FALSE(pElement->IsA(pPed));
	EXPECT_FALSE(ReflectedClass::IsClassOrDerived(nullptr, pElement));

	// Accessors run with the instance; a setter refuses a value of the wrong kind.
	CObjectValue<float>* pObject = new CObjectValue<float>(100.0f);
	// The object's class is Player, yet the property registered on Ped applies to it.
	pObject->SetReflectedClass(pPlayer);
	struct
	{
		ArgRef m_pValue;
		bool m_bResult;
		const char* m_szError;
		float m_fAfter;
	} sets[] = {
		{Own(new CArgumentInteger(50)), true, "", 50.0f},
		{Own(new CArgumentString("full")), false, "Expected number for argument 1", 50.0f},
		{Own(CArgument::Create(ARGUMENT_NIL)), false, "Expected number for argument 1", 50.0f},
		{ArgRef(), false, "Expected number for argument 1", 50.0f},
	};
	// Order matters: the first case stores 50, and the later failing cases prove a refused set
	// keeps that value.
	for (const auto& s : sets)
	{
		CArgumentArray arguments;
		if (s.m_pValue)
			arguments.Add(s.m_pValue);
		// No root and no this-object class are given, only the arguments and the instance passed
		// as this.
		CNativeState state(nullptr, nullptr, &arguments, pObject);
		EXPECT_EQ(s.m_bResult, pHealth->Set(&state));
		EXPECT_STREQ(s.m_szError, state.GetError());
		EXPECT_EQ(s.m_fAfter, pObject->m_Value);
	}
	CNativeState getter(nullptr, nullptr, nullptr, pObject);
	ASSERT_TRUE(pHealth->Get(&getter));
	float fValue = 0;
	getter.GetReturnArgument()->ToNumber(fValue);
	EXPECT_EQ(50.0f, fValue);
	pObject->Release();

	// The constructor takes the class name; a later one replaces it.
	int a = 1, b = 2;
	// A second constructor replaces the first. The name stays the class name, while mask, native
	// and user pointer come from the later call.
	pPed->RegisterConstructor("tf", Nothing, &a);
	pPed->RegisterConstructor("t", GetHealth, &b);
	EXPECT_STREQ("Ped", pPed->m_Constructor.m_Function.GetName());
	EXPECT_STREQ("t", pPed->m_Constructor.m_Function.GetMask());
	EXPECT_EQ(&GetHealth, pPed->m_Constructor.m_Function.GetNative());
	EXPECT_EQ(&b, pPed->m_Constructor.m_pUser);
	// ToString is registered under the fixed name "toString" with mask "t".
	pPed->RegisterToString(Nothing, nullptr);
	EXPECT_STREQ("toString", pPed->m_ToString.m_Function.GetName());
	EXPECT_STREQ("t", pPed->m_ToString.m_Function.GetMask());
	EXPECT_TRUE(pPed->HasConstructor());
	EXPECT_FALSE(pElement->HasConstructor());
}

TEST(Reflection, ClassCacheKeepsTheLaterDuplicate)
{
	ReflectedNamespace global("global");
	// NewClass caches a class named Vec3, Stream, Matrix4x4 or Vec2 in the namespace's matching
	// pointer. A later duplicate takes the cache while both stay listed, and matching is
	// case-sensitive, so "vec2" leaves the Vec2 cache alone.
	ReflectedClass* pFirst = global.NewClass("Vec3", nullptr);
	ReflectedClass* pSecond = global.NewClass("Vec3", nullptr);
	ReflectedClass* pStream = global.NewClass("Stream", nullptr);
	ReflectedClass* pMatrix = global.NewClass("Matrix4x4", nullptr);
	ReflectedClass* pVec2 = global.NewClass("Vec2", nullptr);
	global.NewClass("vec2", nullptr);
	EXPECT_EQ(6u, global.m_Classes.size());
	EXPECT_NE(pFirst, pSecond);
	EXPECT_EQ(pSecond, global.m_pVec3Class);
	EXPECT_EQ(pStream, global.m_pStreamClass);
	EXPECT_EQ(pMatrix, global.m_pMatrix4x4Class);
	EXPECT_EQ(pVec2, global.m_pVec2Class);

	ReflectedNamespace* pChild = global.AddNamespace("child");
	// Each namespace keeps its own cache: the child's Vec3 leaves the global one as it was.
	ReflectedClass* pChildVec3 = pChild->NewClass("Vec3", nullptr);
	EXPECT_EQ(pChildVec3, pChild->m_pVec3Class);
	EXPECT_EQ(pSecond, global.m_pVec3Class);
}

namespace
{
	std::vector<std::string>* g_pLog = nullptr;

	// Logs which VM's data is being given back and nulls the slot.
	void LogDestructor(void** ppData)
	{
		g_pLog->push_back(std::string("class data ") + static_cast<const char*>(*ppData));
		*ppData = nullptr;
	}

	// VM that logs each define, collect and delete by name. DefineClasses returns the configured
	// flag so a test can make defining fail.
	class CRecordingVM : public CScriptingVM
	{
	public:
		CRecordingVM(const char* szName, bool bDefines) : m_strName(szName), m_bDefines(bDefines) {}
		~CRecordingVM() { g_pLog->push_back("delete " + m_strName); }
		bool DefineClasses() override
		{
			g_pLog->push_back("define " + m_strName);
			return m_bDefines;
		}
		void CollectGarbage() override { g_pLog->push_back("collect " + m_strName); }
		CScriptEnvironment* CreateEnvironment(const TChar*) override { return nullptr; }

		std::string m_strName;
		bool m_bDefines;
	};
}

TEST(Reflection, ScriptingRootAndItsVMs)
{
	std::vector<std::string> log;
	g_pLog = &log;
	// Created outside the root's scope because the root refuses it later, and it must outlive the
	// root.
	CRecordingVM* pOverflow = new CRecordingVM("overflow", true);
	{
		CScripting scripting;
		EXPECT_STREQ("global", scripting.m_Global.GetName());
		// A fresh root holds two namespaces, reflection first and then module. The reflection
		// namespace's first class is Function, which has no base.
		ASSERT_EQ(2u, scripting.m_Global.m_Namespaces.size());
		EXPECT_STREQ("reflection", scripting.m_pReflection->GetName());
		EXPECT_STREQ("module", scripting.m_pModule->GetName());
		EXPECT_EQ(scripting.m_Global.m_Namespaces[0], scripting.m_pReflection);
		ASSERT_NE(nullptr, scripting.m_pFunctionClass);
		EXPECT_STREQ("Function", scripting.m_pFunctionClass->GetName());
		EXPECT_EQ(nullptr, scripting.m_pFunctionClass->GetBase());
		EXPECT_EQ(scripting.m_pReflection->m_Classes[0], scripting.m_pFunctionClass);

		CRecordingVM* pLua = new CRecordingVM("Lua", true);
		CRecordingVM* pJs = new CRecordingVM("SpiderMonkey", false);
		CRecordingVM* pSq = new CRecordingVM("Squirrel", true);
		EXPECT_TRUE(scripting.AddVM(0xEE3C71CB, pLua));
		EXPECT_TRUE(scripting.AddVM(0x071F870A, pJs));
		EXPECT_TRUE(scripting.AddVM(0xF1941F25, pSq));
		// GetVM works both by the key given to AddVM and by name. The name lookup is
		// case-sensitive, and an unknown key gives null.
		EXPECT_EQ(pJs, scripting.GetVM(0x071F870A));
		EXPECT_EQ(pLua, scripting.GetVM("Lua"));
		EXPECT_EQ(pSq, scripting.GetVM("Squirrel"));
		EXPECT_EQ(nullptr, scripting.GetVM("lua"));
		EXPECT_EQ(nullptr, scripting.GetVM(1u));

		// Defining stops at the first VM that fails.
		EXPECT_FALSE(scripting.DefineAllClasses());
		scripting.CollectGarbage();
		EXPECT_EQ((std::vector<std::string>{"define Lua", "define SpiderMonkey", "collect Lua", "collect SpiderMonkey",
			"collect Squirrel"}), log);
		log.clear();

		// Each VM keeps its data with a class; the table holds 16.
		ReflectedClass* pClass = scripting.m_Global.NewClass("Element", nullptr);
		static char szLuaData[] = "Lua";
		static char szSquirrelData[] = "Squirrel";
		*pClass->m_UserData.AddUserData(0xEE3C71CB, LogDestructor) = szLuaData;
		*pClass->m_UserData.AddUserData(0xF1941F25, LogDestructor) = szSquirrelData;
		EXPECT_EQ(static_cast<void*>(szSquirrelData), *pClass->m_UserData.GetUserData(0xF1941F25));
		// A key with no entry gives null rather than a slot.
		EXPECT_EQ(nullptr, pClass->m_UserData.GetUserData(0x071F870A));
		ReflectedClass* pFull = scripting.m_Global.NewClass("Full", pClass);
		// A fresh class's table accepts MAX_ENTRIES entries, keys 0 upwards. The next add returns
		// null, which is why asserts are off.
		for (uint32 i = 0; i < ReflectedUserData::MAX_ENTRIES; i++)
			EXPECT_NE(nullptr, pFull->m_UserData.AddUserData(i, nullptr));
		AssertsOff quiet;
		EXPECT_EQ(nullptr, pFull->m_UserData.AddUserData(99, nullptr));
		// Together with the three earlier VMs that makes 16. The next AddVM returns false and
		// ownership stays with the caller.
		for (uint32 i = 0; i < 13; i++)
			EXPECT_TRUE(scripting.AddVM(100 + i, new CRecordingVM("extra", true)));
		EXPECT_FALSE(scripting.AddVM(200, pOverflow));   // not taken: the caller keeps it
		// The log is cleared so that only the destruction order is checked below.
		log.clear();
	}
	delete pOverflow;
	// The classes give their VM data back before any VM goes; the VMs go in order.
	ASSERT_GE(log.size(), 6u);
	EXPECT_EQ("class data Lua", log[0]);
	EXPECT_EQ("class data Squirrel", log[1]);
	EXPECT_EQ("delete Lua", log[2]);
	EXPECT_EQ("delete SpiderMonkey", log[3]);
	EXPECT_EQ("delete Squirrel", log[4]);
	EXPECT_EQ("delete extra", log[5]);
	EXPECT_EQ("delete overflow", log.back());
	g_pLog = nullptr;
}

TEST(Reflection, ValueObjectsTravelByValue)
{
	CScripting scripting;
	ReflectedClass* pMatrix = scripting.m_Global.NewClass("Matrix4x4", nullptr);
	ReflectedClass* pVec2 = scripting.m_Global.NewClass("Vec2", nullptr);
	ReflectedClass* pVec3 = scripting.m_Global.NewClass("Vec3", nullptr);
	ReflectedClass* pDerived = scripting.m_Global.NewClass("Position", pVec3);
	ReflectedClass* pOther = scripting.m_Global.NewClass("Element", nullptr);
	ReflectedClass* pForeignVec3 = scripting.m_Global.AddNamespace("other")->NewClass("Vec3", nullptr);
	(void)pMatrix;

	CMatrix4x4 mat;
	// Sets one non-default element so the comparison proves the matrix is copied.
	mat.m[3] = 9.0f;
	// Sets the class before adopting the new object's reference.
	auto Make = [](CBaseObject* pObject, ReflectedClass* pClass) {
		pObject->SetReflectedClass(pClass);
		return Strong<CBaseObject>::Adopt(pObject);
	};
	struct
	{
		Strong<CBaseObject> m_pObject;
		eArgumentType m_eType;
	} cases[] = {
		{Make(new CObjectValue<CVector3D>(CVector3D(1, 2, 3)), pVec3), ARGUMENT_VECTOR3D},
		{Make(new CObjectValue<CVector3D>(CVector3D(1, 2, 3)), pDerived), ARGUMENT_VECTOR3D},
		{Make(new CObjectValue<CVector2D>(CVector2D(4, 5)), pVec2), ARGUMENT_VECTOR2D},
		{Make(new CObjectValue<CMatrix4x4>(mat), pMatrix), ARGUMENT_MATRIX4X4},
		{Make(new CBaseObject(), pOther), ARGUMENT_OBJECT},
		{Make(new CBaseObject(), nullptr), ARGUMENT_OBJECT},
		// Only the global namespace's value classes count, and only for value objects.
		{Make(new CObjectValue<CVector3D>(CVector3D(1, 2, 3)), pForeignVec3), ARGUMENT_OBJECT},
		{Make(new CBaseObject(), pVec3), ARGUMENT_OBJECT},
	};
	// Value objects of the global Vec3, Vec2 or Matrix4x4 classes, or classes derived from them,
	// become value arguments. Anything else becomes an object argument referring to the same
	// object.
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
	{
		ArgRef pArgument = Own(Reflection::ToArgument(cases[i].m_pObject, &scripting));
		ASSERT_NE(nullptr, pArgument.Get());
		EXPECT_EQ(cases[i].m_eType, pArgument->GetType()) << "case " << i;
		if (pArgument->IsObject())
		{
			EXPECT_EQ(cases[i].m_pObject.Get(), pArgument->ToObject()) << "case " << i;
		}
	}

	CVector3D vec;
	ArgRef pVector = Own(Reflection::ToArgument(cases[0].m_pObject, &scripting));
	ASSERT_TRUE(pVector->ToVector3D(vec));
	EXPECT_EQ(CVector3D(1, 2, 3), vec);
	CMatrix4x4 out;
	ArgRef pMatrixValue = Own(Reflection::ToArgument(cases[3].m_pObject, &scripting));
	ASSERT_TRUE(pMatrixValue->ToMatrix4x4(out));
	EXPECT_EQ(mat, out);
	// A null object becomes a nil argument.
	EXPECT_EQ(ARGUMENT_NIL, Own(Reflection::ToArgument(nullptr, &scripting))->GetType());
}

namespace
{
	// Chooses what TestConstructor does; it is read through the user pointer, so changing the
	// variable changes the next construction.
	enum eConstructorOutcome
	{
		CONSTRUCT_OK,
		CONSTRUCT_FAIL,
		CONSTRUCT_NOTHING,
		CONSTRUCT_NUMBER,
		CONSTRUCT_NULL_OBJECT,
	};

	bool TestConstructor(CNativeState* pState, int argc, void* pUser)
	{
		switch (*static_cast<eConstructorOutcome*>(pUser))
		{
		case CONSTRUCT_OK:
		{
			// ReturnObject takes its own reference, so the local one is released. Construct's
			// result then has a single reference.
			CBaseObject* pObject = new CBaseObject();
			pState->ReturnObject(pObject);
			pObject->Release();
			return true;
		}
		// The error text is formatted with argc, which is 0 because Construct passes no arguments.
		case CONSTRUCT_FAIL: return pState->Error("Not today (%d)", argc);
		case CONSTRUCT_NOTHING: return true;
		case CONSTRUCT_NUMBER: pState->ReturnNumber(int32(3)); return true;
		// An object argument that holds no object, which Construct reports as "Constructor
		// returned null".
		case CONSTRUCT_NULL_OBJECT: pState->ReturnAndOwn(new CArgumentObject(nullptr)); return true;
		}
		return false;
	}
}

TEST(Reflection, ConstructReportsEveryFailure)
{
	CScripting scripting;
	ReflectedClass* pBare = scripting.m_Global.NewClass("Bare", nullptr);
	SetError("stale");
	// A class without a constructor and a null class both give null and "Class is not
	// constructable", overwriting any stale error.
	EXPECT_EQ(nullptr, Reflection::Construct(&scripting, pBare));
	EXPECT_STREQ("Class is not constructable", g_szError);
	EXPECT_EQ(nullptr, Reflection::Construct(&scripting, nullptr));
	EXPECT_STREQ("Class is not constructable", g_szError);

	ReflectedClass* pClass = scripting.m_Global.NewClass("Thing", nullptr);
	eConstructorOutcome outcome = CONSTRUCT_OK;
	pClass->RegisterConstructor("", TestConstructor, &outcome);
	const struct
	{
		eConstructorOutcome m_eOutcome;
		const char* m_szError;
	} failures[] = {
		{CONSTRUCT_FAIL, "Not today (0)"},
		{CONSTRUCT_NOTHING, "Constructor didn't return anything"},
		{CONSTRUCT_NUMBER, "Constructor didn't return object"},
		{CONSTRUCT_NULL_OBJECT, "Constructor returned null"},
	};
	for (const auto& f : failures)
	{
		outcome = f.m_eOutcome;
		SetError("stale");
		EXPECT_EQ(nullptr, Reflection::Construct(&scripting, pClass));
		EXPECT_STREQ(f.m_szError, g_szError);
	}

	outcome = CONSTRUCT_OK;
	CBaseObject* pObject = Reflection::Construct(&scripting, pClass);
	ASSERT_NE(nullptr, pObject);
	// Construction leaves the caller the only reference.
	EXPECT_EQ(1, pObject->GetRefCount());   // the caller's only
	pObject->Release();
}

namespace
{
	// A script callable of the Function class that records its arguments.
	class CTestFunction : public CFunction
	{
	public:
		CTestFunction(CScripting& scripting, bool bSucceeds, const char* szError = nullptr)
			: m_bSucceeds(bSucceeds), m_szError(szError)
		{
			// Gives the callable the root's Function class so the reflection functions accept it
			// as a Function object.
			SetReflectedClass(scripting.m_pFunctionClass);
		}
		// Records how many arguments arrived. On failure it sets the global error from the
		// configured text, or returns false with no text, which "call" reports as "Function call
		// failed". On success it returns two strings, and only the first is seen as the call's
		// result.
		bool Call(CArgumentArray* pArguments, CReturnValue* pReturn) override
		{
			m_iArguments = static_cast<int>(pArguments->GetCount());
			if (!m_bSucceeds)
				return m_szError ? SetError("%s", m_szError) : false;
			pReturn->AddString("first");
			pReturn->AddString("second");
			return true;
		}
		bool m_bSucceeds;
		const char* m_szError;
		int m_iArguments = -1;
	};

	// These record what MoveValue received so the test can check which object was this and which
	// was the source.
	CBaseObject* g_pMoveThis = nullptr;
	CBaseObject* g_pMoveSource = nullptr;

	bool CloneValue(CNativeState* pState, int, void* pUser)
	{
		CBaseObject* pThis = nullptr;
		if (!pState->GetThis(nullptr, &pThis))
			return false;
		// The copy carries the same int and the same class as the original.
		CObjectValue<int>* pCopy = new CObjectValue<int>(static_cast<CObjectValue<int>*>(pThis)->m_Value);
		pCopy->SetReflectedClass(pThis->GetReflectedClass());
		pState->ReturnObject(pCopy);
		pCopy->Release();
		return true;
	}

	bool MoveValue(CNativeState* pState, int argc, void*)
	{
		// this is the destination and argument 0 the source. It succeeds only with a referenceable
		// source and exactly one argument.
		if (!pState->GetThis(nullptr, &g_pMoveThis))
			return false;
		g_pMoveSource = pState->CheckReferenceable(0);
		return g_pMoveSource != nullptr && argc == 1;
	}

	bool ValueToString(CNativeState* pState, int, void*)
	{
		// Seven bytes with an embedded NUL, used to check that the length is kept rather than cut
		// at the NUL.
		pState->ReturnString("value\0!", 7);
		return true;
	}

	bool RefuseWithError(CNativeState* pState, int, void*) { return pState->Error("refused"); }
	bool ReturnNumberOnly(CNativeState* pState, int, void*)
	{
		pState->ReturnNumber(int32(1));
		return true;
	}
}

TEST(Reflection, ReflectionNamespaceFunctions)
{
	std::vector<std::string> log;
	g_pLog = &log;
	CScripting scripting;
	// The garbage function goes into the global namespace. The five reflection functions go into
	// the reflection namespace in a fixed order, each with the root as user pointer.
	Reflection::RegisterGarbageFunction(&scripting);
	Reflection::RegisterReflectionFunctions(&scripting);
	// Gives collectAllGarbage one VM to log.
	scripting.AddVM(1, new CRecordingVM("one", true));

	// Registered once, with their masks and the root as user pointer.
	const char* rgszNames[] = {"clone", "move", "tostring", "createFunction", "call"};
	const char* rgszMasks[] = {"x", "xx", "x", "c", "x"};
	ASSERT_EQ(5u, scripting.m_pReflection->m_Functions.size());
	for (size_t i = 0; i < 5; i++)
	{
		const ReflectedFunction* pFunction = scripting.m_pReflection->m_Functions[i];
		EXPECT_STREQ(rgszNames[i], pFunction->m_Function.GetName());
		EXPECT_STREQ(rgszMasks[i], pFunction->m_Function.GetMask());
		EXPECT_EQ(&scripting, pFunction->m_pUser);
	}

	// Value implements clone, move and tostring. Plain implements none, Broken refuses or returns
	// a number, and Silent returns nothing and has no move.
	ReflectedClass* pValue = scripting.m_Global.NewClass("Value", nullptr);
	pValue->RegisterClone(CloneValue, nullptr);
	pValue->RegisterMove(MoveValue, nullptr);
	pValue->RegisterToString(ValueToString, nullptr);
	ReflectedClass* pPlain = scripting.m_Global.NewClass("Plain", nullptr);
	ReflectedClass* pBroken = scripting.m_Global.NewClass("Broken", nullptr);
	pBroken->RegisterClone(RefuseWithError, nullptr);
	pBroken->RegisterMove(RefuseWithError, nullptr);
	pBroken->RegisterToString(ReturnNumberOnly, nullptr);
	ReflectedClass* pSilent = scripting.m_Global.NewClass("Silent", nullptr);
	pSilent->RegisterClone(Nothing, nullptr);
	pSilent->RegisterToString(Nothing, nullptr);

	auto Make = [](ReflectedClass* pClass) {
		CObjectValue<int>* pObject = new CObjectValue<int>(7);
		pObject->SetReflectedClass(pClass);
		return Strong<CBaseObject>::Adopt(pObject);
	};
	Strong<CBaseObject> pA = Make(pValue), pB = Make(pValue), pPlainObject = Make(pPlain);
	Strong<CBaseObject> pBrokenObject = Make(pBroken), pSilentObject = Make(pSilent), pBare = Make(nullptr);
	CTestFunction* pGood = new CTestFunction(scripting, true);
	CTestFunction* pFailing = new CTestFunction(scripting, false, "script error here");
	CTestFunction* pMute = new CTestFunction(scripting, false);
	// Has the Function class but is not a CFunction, so "call" must reject it.
	CBaseObject* pNotCallable = new CBaseObject();
	pNotCallable->SetReflectedClass(scripting.m_pFunctionClass);

	struct tCase
	{
		const char* m_szFunction;
		std::vector<ArgRef> m_Args;
		const char* m_szError;   // null: succeeds
	};
	auto O = [](CBaseObject* p) { return Own(new CArgumentObject(p)); };
	auto F = [](CFunction* p) { return Own(new CArgumentFunction(p)); };
	auto I = [](int32 i) { return Own(new CArgumentInteger(i)); };
	// Every case must fail. A missing argument gets the same text as one of the wrong kind, and
	// "call" rejects a raw function argument, accepting only the object value that createFunction
	// returns.
	const tCase cases[] = {
		{"clone", {I(1)}, "Expected Object for argument 1"},
		{"clone", {}, "Expected Object for argument 1"},
		{"clone", {O(nullptr)}, "Expected Object for argument 1"},
		{"clone", {O(pBare)}, "Class not part of reflection"},
		{"clone", {O(pPlainObject)}, "Class is not cloneable"},
		{"clone", {O(pBrokenObject)}, "refused"},
		{"clone", {O(pSilentObject)}, "Clone didn't return anything"},
		{"move", {O(pA), O(pA)}, "Cannot move to same place"},
		{"move", {O(pA), I(2)}, "Expected Object for argument 2"},
		{"move", {O(pBare), O(pA)}, "Class not part of reflection"},
		{"move", {O(pPlainObject), O(pA)}, "Class is not movable"},
		{"move", {O(pBrokenObject), O(pA)}, "refused"},
		{"tostring", {O(pPlainObject)}, "Class doesn't implement ToString"},
		{"tostring", {O(pBrokenObject)}, "ToString didn't return a string"},
		{"tostring", {O(pSilentObject)}, "ToString didn't return anything"},
		{"createFunction", {I(1)}, "Expected Function for argument 1"},
		{"createFunction", {F(nullptr)}, "Expected Function for argument 1"},
		{"call", {I(1)}, "Expected Function for argument 1"},
		{"call", {F(pGood)}, "Expected Function for argument 1"},
		{"call", {O(pNotCallable)}, "Expected Function for argument 1"},
		// A failing callable fails the call, with its text or a plain one.
		{"call", {O(pFailing), I(1)}, "script error here"},
		{"call", {O(pMute)}, "Function call failed"},
	};
	// Each failure must give its exact text and leave no return value.
	for (const tCase& c : cases)
	{
		CArgumentArray arguments;
		for (const ArgRef& p : c.m_Args)
			arguments.Add(p);
		tOutcome outcome = RunFunction(scripting, Find(scripting.m_pReflection, c.m_szFunction), arguments);
		EXPECT_FALSE(outcome.m_bResult) << c.m_szFunction << ": " << c.m_szError;
		EXPECT_EQ(c.m_szError, outcome.m_strError) << c.m_szFunction;
		EXPECT_EQ(nullptr, outcome.m_pValue.Get()) << c.m_szFunction;
	}

	// And the paths that succeed.
	CArgumentArray arguments;
	arguments.AddObject(pA);
	tOutcome cloned = RunFunction(scripting, Find(scripting.m_pReflection, "clone"), arguments);
	ASSERT_TRUE(cloned.m_bResult) << cloned.m_strError;
	CBaseObject* pCopy = cloned.m_pValue->ToObject(pValue);
	ASSERT_NE(nullptr, pCopy);
	EXPECT_NE(pA.Get(), pCopy);

	tOutcome text = RunFunction(scripting, Find(scripting.m_pReflection, "tostring"), arguments);
	ASSERT_TRUE(text.m_bResult);
	size_t length = 0;
	// Compared over all seven bytes because the text holds an embedded NUL.
	EXPECT_EQ(std::string("value\0!", 7), std::string(text.m_pValue->ToString(&length), 7));
	EXPECT_EQ(7u, length);

	arguments.AddObject(pB);
	tOutcome moved = RunFunction(scripting, Find(scripting.m_pReflection, "move"), arguments);
	ASSERT_TRUE(moved.m_bResult) << moved.m_strError;
	EXPECT_TRUE(moved.m_pValue->ToBoolean());
	EXPECT_EQ(pA.Get(), g_pMoveThis);
	EXPECT_EQ(pB.Get(), g_pMoveSource);

	arguments.Clear();
	arguments.AddAndOwn(new CArgumentFunction(pGood));
	tOutcome created = RunFunction(scripting, Find(scripting.m_pReflection, "createFunction"), arguments);
	ASSERT_TRUE(created.m_bResult);
	EXPECT_EQ(pGood, created.m_pValue->ToObject(scripting.m_pFunctionClass));

	arguments.Clear();
	// The callable sees 2 arguments: the function value itself is not passed on.
	arguments.Add(created.m_pValue);
	arguments.AddNumber(int32(1));
	arguments.AddNumber(int32(2));
	tOutcome called = RunFunction(scripting, Find(scripting.m_pReflection, "call"), arguments);
	ASSERT_TRUE(called.m_bResult);
	EXPECT_EQ(2, pGood->m_iArguments);
	EXPECT_STREQ("first", called.m_pValue->ToString());

	// Engine function values called from a script go through the callback.
	ReflectedFunction callback;
	// FunctionCallback calls the CFunction held in the user pointer with all three arguments, and
	// passes a failing callable's error text through.
	callback.m_Function = ScriptFunction("", "", Reflection::FunctionCallback);
	callback.m_pUser = pGood;
	called = RunFunction(scripting, &callback, arguments);
	ASSERT_TRUE(called.m_bResult);
	EXPECT_EQ(3, pGood->m_iArguments);
	EXPECT_STREQ("first", called.m_pValue->ToString());
	callback.m_pUser = pFailing;
	called = RunFunction(scripting, &callback, arguments);
	EXPECT_FALSE(called.m_bResult);
	EXPECT_EQ("script error here", called.m_strError);

	log.clear();
	arguments.Clear();
	const ReflectedFunction* pCollect = Find(&scripting.m_Global, "collectAllGarbage");
	ASSERT_NE(nullptr, pCollect);
	// The garbage function takes no arguments and asks each VM to collect.
	EXPECT_STREQ("", pCollect->m_Function.GetMask());
	EXPECT_TRUE(RunFunction(scripting, pCollect, arguments).m_bResult);
	EXPECT_EQ(std::vector<std::string>{"collect one"}, log);

	// The test's own references are released and the held return values dropped while the root is
	// still alive.
	pGood->Release();
	pFailing->Release();
	pMute->Release();
	pNotCallable->Release();
	arguments.Clear();
	cloned.m_pValue = nullptr;
	created.m_pValue = nullptr;
	called.m_pValue = nullptr;
	moved.m_pValue = nullptr;
	text.m_pValue = nullptr;
	log.clear();
}
