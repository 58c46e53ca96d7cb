/*
 * Tests the call state that natives read their arguments through and write their results and
 * errors to. The helpers at the top build reference-counted argument values and fill lists with
 * them, and ReadByMask reads a list letter by letter the way a native with that mask would. Each
 * test builds a CNativeState over such a list, or over none, runs the typed checks, the 'this'
 * checks, the nested calls or the result calls, and compares what they return and the error text
 * the failing check left. Most tests call Reset between steps so that errors and 'this' from one
 * check do not leak into the next.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <vector>
#include "Engine/TavrinNative.h"

using namespace Tavrin3D;

namespace
{
	// Every helper below sends its new value through Own, so the values in the case tables are
	// held by ArgRef and go when the table goes.
	typedef Strong<CArgument> ArgRef;
	typedef std::vector<ArgRef> Args;

	ArgRef Own(CArgument* p) { return ArgRef::Adopt(p); }
	ArgRef Int(int32 i) { return Own(new CArgumentInteger(i)); }
	ArgRef Long(int64 i) { return Own(new CArgumentLongInteger(i)); }
	ArgRef Flt(float f) { return Own(new CArgumentFloat(f)); }
	ArgRef Dbl(double d) { return Own(new CArgumentDouble(d)); }
	ArgRef Str(const char* sz) { return Own(new CArgumentString(sz)); }
	ArgRef Bool(bool b) { return Own(new CArgumentBoolean(b)); }
	ArgRef Nil() { return Own(CArgument::Create(ARGUMENT_NIL)); }
	ArgRef Undef() { return Own(CArgument::Create(ARGUMENT_UNDEFINED)); }
	ArgRef V2(float x, float y) { return Own(new CArgumentVector2D(CVector2D(x, y))); }
	ArgRef V3(float x, float y, float z) { return Own(new CArgumentVector3D(CVector3D(x, y, z))); }
	ArgRef Obj(CBaseObject* p) { return Own(new CArgumentObject(p)); }
	ArgRef Fn(CFunction* p) { return Own(new CArgumentFunction(p)); }
	// Builds an array argument; the vector checks accept these when they have the right count of
	// numeric elements.
	ArgRef Arr(const Args& elements)
	{
		CArgumentArray* pArray = new CArgumentArray();
		for (const ArgRef& p : elements)
			pArray->Add(p);
		return Own(pArray);
	}

	// Clears first, so the list ends up with exactly the given values, in order.
	void Fill(CArgumentArray& list, const Args& args)
	{
		list.Clear();
		for (const ArgRef& p : args)
			list.Add(p);
	}

	// A new object given the class (the caller's count).
	CBaseObject* NewObjectOf(ReflectedClass* pClass)
	{
		CBaseObject* pObject = new CBaseObject();
		pObject->SetReflectedClass(pClass);
		return pObject;
	}

	// Does nothing and succeeds; it exists so that Fn has a real function for the 'c' check to
	// accept.
	class CNullFunction : public CFunction
	{
	public:
		bool Call(CArgumentArray*, CReturnValue*) override { return true; }
	};

	// Reads the arguments the way a native with that mask would, letter by letter,
	// through the typed checks.
	bool ReadByMask(CNativeState& state, const char* szMask)
	{
		// n counts only the letters that read a value: 't' and '|' take no argument. So n is
		// zero-based while the error text counts from one. For "iii|i" with two values, the third
		// 'i' reads n = 2 and fails as "argument 3".
		size_t n = 0;
		bool bOptional = false;
		for (const char* p = szMask; *p; p++)
		{
			if (*p == 't')
			{
				// Checks only that a 'this' is present; no class is asked for and no object is
				// handed back.
				if (!state.GetThis(nullptr, nullptr))
					return false;
				continue;
			}
			if (*p == '|')
			{
				bOptional = true;
				continue;
			}
			// Accepts whatever follows without reading it.
			if (*p == '*')
				return true;
			// After '|', a missing value ends the read with success, but a value that is present
			// is still checked. For "iii|i" with Bool(true) fourth, the read fails as "argument
			// 4".
			if (bOptional && n >= state.GetArgumentCount())
				return true;
			bool bOk = true;
			int32 i;
			double d;
			bool b;
			CVector2D v2;
			CVector3D v3;
			switch (*p)
			{
			case 'i': bOk = state.CheckNumber(n, i); break;
			case 'f': bOk = state.CheckNumber(n, d); break;
			case 's': bOk = state.CheckString(n) != nullptr; break;
			case 'b': bOk = state.CheckBoolean(n, b); break;
			case 'v': bOk = state.CheckVector3D(n, v3); break;
			case 'z': bOk = state.CheckVector2D(n, v2); break;
			case 'x': bOk = state.CheckReferenceable(n) != nullptr; break;
			case 'c': bOk = state.CheckFunction(n) != nullptr; break;
			// Accepts any value, nil and undefined included, but still moves on to the next
			// argument.
			case '.': break;
			// An unknown letter fails the case table itself, not the code under test.
			default: ADD_FAILURE() << "mask letter " << *p; return false;
			}
			if (!bOk)
				return false;
			n++;
		}
		return true;
	}

	// Switches assertion reports off for a test that provokes one on purpose.
	struct AssertsOff
	{
		// Keeps the old flag and puts it back in the destructor, so a test that fails early still
		// restores it.
		AssertsOff() : m_bOld(g_bAsserts) { g_bAsserts = false; }
		~AssertsOff() { g_bAsserts = m_bOld; }
		bool m_bOld;
	};
}

TEST(NativeState, MasksAgainstArgumentLists)
{
	// The object gets a class so that 'x' accepts it; a bare object would trigger the classless
	// report.
	ReflectedClass element("Element", nullptr);
	CBaseObject* pObject = new CBaseObject();
	pObject->SetReflectedClass(&element);
	CNullFunction* pFunction = new CNullFunction();
	struct tCase
	{
		const char* m_szMask;
		Args m_Args;
		const char* m_szError;   // null: accepted
	};
	const tCase cases[] = {
		{"iii|i", {Int(1), Int(2), Int(3)}, nullptr},
		{"iii|i", {Int(1), Int(2), Int(3), Int(4)}, nullptr},
		{"iii|i", {Int(1), Dbl(2.5), Long(3)}, nullptr},
		{"iii|i", {Int(1), Int(2)}, "Expected integer for argument 3"},
		{"iii|i", {}, "Expected integer for argument 1"},
		{"iii|i", {Int(1), Str("2"), Int(3)}, "Expected integer for argument 2"},
		{"iii|i", {Int(1), Int(2), Int(3), Bool(true)}, "Expected integer for argument 4"},
		{"s|x*", {Str("a")}, nullptr},
		{"s|x*", {Str("a"), Obj(pObject), Int(1), Str("b")}, nullptr},
		{"s|x*", {Int(1)}, "Expected string for argument 1"},
		{"s|x*", {Str("a"), Int(5)}, "Expected Instance for argument 2"},
		{"s|x*", {Str("a"), Obj(nullptr)}, "Expected Instance for argument 2"},
		{"tii|b", {Int(1), Int(2)}, nullptr},
		{"tii|b", {Int(1), Int(2), Bool(false)}, nullptr},
		{"tii|b", {Int(1), Int(2), Int(0)}, "Expected boolean for argument 3"},
		{"fv", {Flt(1.5f), V3(1, 2, 3)}, nullptr},
		{"fv", {Int(1), Arr({Int(1), Flt(2), Dbl(3)})}, nullptr},
		{"fv", {Int(1), Arr({Int(1), Int(2), Int(3), Int(4)})}, "Expected Vector3D for argument 2"},
		{"fv", {Int(1), Arr({Int(1), Str("2"), Int(3)})}, "Expected Vector3D for argument 2"},
		{"fv", {Str("1"), V3(1, 2, 3)}, "Expected number for argument 1"},
		{"fv", {Int(1), V2(1, 2)}, "Expected Vector3D for argument 2"},
		{"z*", {V2(1, 2), V2(3, 4), Arr({Int(5), Int(6)})}, nullptr},
		{"z*", {Arr({Int(1)})}, "Expected Vector2D for argument 1"},
		{"z*", {V3(1, 2, 3)}, "Expected Vector2D for argument 1"},
		{"sc", {Str("name"), Fn(pFunction)}, nullptr},
		{"sc", {Str("name"), Fn(nullptr)}, "Expected Function for argument 2"},
		{"sc", {Str("name"), Int(1)}, "Expected Function for argument 2"},
		{"s.b", {Str("k"), Nil(), Bool(true)}, nullptr},
		{"s.b", {Str("k"), Undef(), Str("x")}, "Expected boolean for argument 3"},
		// The mask is not enforced: a native reads what it needs and ignores the rest.
		{"", {Int(1), Int(2)}, nullptr},
	};

	for (const tCase& c : cases)
	{
		CArgumentArray arguments;
		Fill(arguments, c.m_Args);
		// The object is passed as 'this', so the 't' in "tii|b" passes.
		CNativeState state(nullptr, nullptr, &arguments, pObject);
		bool bOk = ReadByMask(state, c.m_szMask);
		std::string strWhere = std::string("mask \"") + c.m_szMask + "\" with " + std::to_string(c.m_Args.size()) + " arguments";
		// The three checks must agree: a false return, HasError set and the expected text, or
		// success with an empty text.
		EXPECT_EQ(c.m_szError == nullptr, bOk) << strWhere;
		EXPECT_EQ(c.m_szError != nullptr, state.HasError()) << strWhere;
		EXPECT_STREQ(c.m_szError ? c.m_szError : "", state.GetError()) << strWhere;
	}
	// Releases the references taken by the two news above.
	pFunction->Release();
	pObject->Release();
}

TEST(NativeState, NumberChecksConvert)
{
	CArgumentArray arguments;
	// Index by index: a float with a fraction, a double far beyond int32, a negative, an integer
	// beyond uint8, a float beyond uint8, a negative double, an int64 above 32 bits, and a numeric
	// string.
	Fill(arguments, {Flt(3.7f), Dbl(1e20), Int(-5), Int(300), Flt(300.5f), Dbl(-3.0), Long(0x100000001LL), Str("7")});
	CNativeState state(nullptr, nullptr, &arguments);

	int32 i = 0;
	EXPECT_TRUE(state.CheckNumber(0, i));
	EXPECT_EQ(3, i);
	EXPECT_TRUE(state.CheckNumber(1, i));
	// 1e20 is clamped to the int32 maximum, not wrapped.
	EXPECT_EQ(2147483647, i);
	int64 l = 0;
	EXPECT_TRUE(state.CheckNumber(2, l));
	EXPECT_EQ(-5, l);
	uint32 u = 0;
	EXPECT_TRUE(state.CheckNumber(2, u));
	// -5 read as uint32 wraps to 2^32 - 5.
	EXPECT_EQ(0xFFFFFFFBu, u);
	uint8 uc = 0;
	EXPECT_TRUE(state.CheckNumber(3, uc));
	// 300 - 256 = 44: only the low byte survives.
	EXPECT_EQ(44, uc);   // integers keep their low bits
	EXPECT_TRUE(state.CheckNumber(4, uc));
	EXPECT_EQ(255, uc);  // floats stop at the bounds
	EXPECT_TRUE(state.CheckNumber(5, uc));
	// -3.0 is clamped up to the lower bound 0.
	EXPECT_EQ(0, uc);
	EXPECT_TRUE(state.CheckNumber(6, i));
	// 0x100000001 keeps its low 32 bits, which give 1.
	EXPECT_EQ(1, i);
	float f = 0;
	EXPECT_TRUE(state.CheckNumber(2, f));
	EXPECT_EQ(-5.0f, f);
	EXPECT_FALSE(state.HasError());

	i = 99;
	// A string is never converted, even when it holds a number.
	EXPECT_FALSE(state.CheckNumber(7, i));
	// A failed check leaves the output as it was.
	EXPECT_EQ(99, i);
	// The text names the kind the output asks for: "integer" for an int32 output, "number" for a
	// float one.
	EXPECT_STREQ("Expected integer for argument 8", state.GetError());
	EXPECT_FALSE(state.CheckNumber(8, f));
	// An index past the end of the list fails like a wrong kind, here as argument 9.
	EXPECT_STREQ("Expected number for argument 9", state.GetError());
}

TEST(NativeState, ValueChecksReadTheirPayload)
{
	CMatrix4x4 mat;
	mat.m[12] = 5.0f;
	const char text[] = "a\0b";
	CArgumentArray arguments;
	Fill(arguments, {Own(new CArgumentString(text, 3)), Own(new CArgumentMatrix4x4(mat)), Arr({Int(1), Dbl(2.5), Long(3)}), Bool(true)});
	CNativeState state(nullptr, nullptr, &arguments);

	size_t length = 0;
	// The length comes from the value, so an embedded nul does not cut it short.
	const TChar* pText = state.CheckString(0, &length);
	ASSERT_NE(nullptr, pText);
	EXPECT_EQ(3u, length);
	// Four bytes are compared so that the terminator after the three characters is checked too.
	EXPECT_EQ(0, memcmp(text, pText, 4));
	CMatrix4x4 out;
	EXPECT_TRUE(state.CheckMatrix4x4(1, out));
	EXPECT_EQ(mat, out);
	CVector3D vec;
	// An array of integer, double and long values reads as a vector, each element converted to
	// float.
	EXPECT_TRUE(state.CheckVector3D(2, vec));
	EXPECT_EQ(CVector3D(1.0f, 2.5f, 3.0f), vec);
	bool b = false;
	EXPECT_TRUE(state.CheckBoolean(3, b));
	EXPECT_TRUE(b);
	EXPECT_FALSE(state.CheckMatrix4x4(0, out));
	EXPECT_STREQ("Expected Matrix4x4 for argument 1", state.GetError());
	// Past the end, CheckString returns null and sets the usual text.
	EXPECT_EQ(nullptr, state.CheckString(4));
	EXPECT_STREQ("Expected string for argument 5", state.GetError());
}

TEST(NativeState, ClassChecksWalkTheBaseChain)
{
	// Ped derives from Element, and Blip is unrelated to both.
	ReflectedClass element("Element", nullptr);
	ReflectedClass ped("Ped", &element);
	ReflectedClass blip("Blip", nullptr);
	Strong<CBaseObject> pPed = Strong<CBaseObject>::Adopt(new CBaseObject());
	pPed->SetReflectedClass(&ped);

	struct tCase
	{
		ArgRef m_pArgument;   // null: missing
		ReflectedClass* m_pClass;
		bool m_bOptional;
		bool m_bAccepted;
		bool m_bObject;   // the result is the object (else null)
	};
	// An optional argument accepts nil or undefined and yields null, but a null object, a value of
	// another kind or a missing argument is refused even when optional.
	const tCase cases[] = {
		{Obj(pPed), &element, false, true, true},
		{Obj(pPed), &ped, false, true, true},
		{Obj(pPed), &blip, false, false, false},
		{Obj(pPed), &blip, true, false, false},
		{Nil(), &element, true, true, false},
		{Undef(), &element, true, true, false},
		{Nil(), &element, false, false, false},
		{Obj(nullptr), &element, true, false, false},
		{Int(1), &element, true, false, false},
		{ArgRef(), &element, true, false, false},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
	{
		const tCase& c = cases[i];
		CArgumentArray arguments;
		if (c.m_pArgument)
			arguments.Add(c.m_pArgument);
		CNativeState state(nullptr, nullptr, &arguments);
		// pOut starts at a non-null address so the test sees that every case writes it, with null
		// on refusal.
		CBaseObject* pOut = reinterpret_cast<CBaseObject*>(&state);
		EXPECT_EQ(c.m_bAccepted, state.CheckClass(c.m_pClass, 0, c.m_bOptional, &pOut)) << "case " << i;
		EXPECT_EQ(c.m_bObject ? pPed.Get() : nullptr, pOut) << "case " << i;
		std::string strExpected = c.m_bAccepted ? "" : std::string("Expected ") + c.m_pClass->GetName() + " for argument 1";
		EXPECT_EQ(strExpected, state.GetError()) << "case " << i;
	}

	// Values reach natives with the class of the object too.
	ArgRef pArgument = Obj(pPed);
	// ToObject follows the same base chain: the Ped object is an Element but not a Blip.
	EXPECT_EQ(pPed.Get(), pArgument->ToObject(&element));
	EXPECT_EQ(nullptr, pArgument->ToObject(&blip));
}

TEST(NativeState, ThisChecks)
{
	ReflectedClass element("Element", nullptr);
	ReflectedClass ped("Ped", &element);
	CBaseObject* pPed = NewObjectOf(&ped);
	CBaseObject* pBare = new CBaseObject();

	// A fresh state has no 'this', so any class check of it fails.
	CNativeState state;
	CBaseObject* pOut = nullptr;
	EXPECT_FALSE(state.GetThis(&element, &pOut));
	EXPECT_STREQ("'this' is null", state.GetError());

	// Reset clears the previous error before 'this' is set.
	state.Reset();
	state.SetThis(pPed);
	EXPECT_TRUE(state.GetThis(&element, &pOut));
	EXPECT_EQ(pPed, pOut);
	EXPECT_TRUE(state.GetThis(nullptr, &pOut));
	ReflectedClass vehicle("Vehicle", &element);
	// A failed class check writes null to the output; the text for 'this' is worded the other way
	// round from the argument errors.
	EXPECT_FALSE(state.GetThis(&vehicle, &pOut));
	EXPECT_EQ(nullptr, pOut);
	EXPECT_STREQ("Vehicle expected for 'this'", state.GetError());

	{
		// An object without class passes a check for no class only; with a class asked, it fails
		// and is reported through an assertion.
		AssertsOff quiet;   // a 'this' without class is reported
		state.Reset();
		state.SetThis(pBare);
		EXPECT_TRUE(state.GetThis(nullptr, &pOut));
		EXPECT_EQ(pBare, pOut);
		EXPECT_FALSE(state.GetThis(&element, &pOut));
		EXPECT_STREQ("Element expected for 'this'", state.GetError());
	}
	pBare->Release();

	// The state holds 'this' weakly: once the object died it reads null.
	state.Reset();
	state.SetThis(pPed);
	// pPed had only the one reference from NewObjectOf, so this destroys it.
	pPed->Release();
	EXPECT_EQ(nullptr, state.GetThis());
	EXPECT_FALSE(state.GetThis(&element, &pOut));
	EXPECT_STREQ("'this' is null", state.GetError());
}

// A lent 'this' is checked as a weak one is, registers no weak reference with
// its object, and is forgotten when the state is reset or given another.
TEST(NativeState, LentThisIsCheckedAndForgotten)
{
	ReflectedClass element("Element", nullptr);
	ReflectedClass vehicle("Vehicle", &element);
	CBaseObject* pCar = NewObjectOf(&vehicle);
	CBaseObject* pOther = NewObjectOf(&element);

	CNativeState state;
	CBaseObject* pOut = nullptr;
	state.LendThis(pCar);
	// Lending registers no weak reference, unlike SetThis.
	EXPECT_EQ(0u, pCar->GetWeakReferenceCount());
	EXPECT_TRUE(state.GetThis(&element, &pOut));
	EXPECT_EQ(pCar, pOut);
	state.LendThis(pOther);
	// Lending another object replaces the first one: the Element object is no Vehicle.
	EXPECT_FALSE(state.GetThis(&vehicle, &pOut));
	EXPECT_STREQ("Vehicle expected for 'this'", state.GetError());

	// Reset forgets it.
	state.Reset();
	EXPECT_EQ(nullptr, state.GetThis());
	EXPECT_FALSE(state.GetThis(&element, &pOut));
	EXPECT_STREQ("'this' is null", state.GetError());

	// A weak 'this' replaces a lent one, and the other way round.
	state.Reset();
	state.LendThis(pCar);
	state.SetThis(pOther);
	EXPECT_EQ(pOther, state.GetThis());
	// SetThis registers one weak reference, which the following LendThis drops again.
	EXPECT_EQ(1u, pOther->GetWeakReferenceCount());
	state.LendThis(pCar);
	EXPECT_EQ(pCar, state.GetThis());
	EXPECT_EQ(0u, pOther->GetWeakReferenceCount());

	// The state forgets 'this' before the objects go.
	state.Reset();
	pCar->Release();
	pOther->Release();
}

// A call state kept from call to call answers every class check of 'this' as
// a fresh one would: when many pairs of classes take turns, when the object
// is given another class, and when a class is deleted and another, with
// another base, is made in its place.
TEST(NativeState, ThisChecksOfAKeptStateFollowTheClasses)
{
	// Two chains share Physical, Blip hangs directly off Element, and World stands alone.
	ReflectedClass element("Element", nullptr);
	ReflectedClass entity("Entity", &element);
	ReflectedClass physical("Physical", &entity);
	ReflectedClass vehicle("Vehicle", &physical);
	ReflectedClass ped("Ped", &physical);
	ReflectedClass blip("Blip", &element);
	ReflectedClass world("World", nullptr);

	struct tCase
	{
		ReflectedClass* m_pClass;
		ReflectedClass* m_pAsked;
		bool m_bAccepted;
	};
	const tCase rgCases[] = {
		{ &vehicle, &element, true }, { &vehicle, &physical, true }, { &vehicle, &vehicle, true },
		{ &vehicle, &ped, false }, { &ped, &element, true }, { &ped, &entity, true }, { &ped, &vehicle, false },
		{ &blip, &element, true }, { &blip, &physical, false }, { &world, &element, false }, { &element, &vehicle, false },
		{ &element, &element, true },
	};
	CBaseObject* pObject = new CBaseObject();
	CNativeState state;
	state.LendThis(pObject);
	// Forwards, backwards and in strides, each pair many times over.
	for (size_t round = 0; round < 3 * std::size(rgCases); round++)
	{
		for (size_t i = 0; i < std::size(rgCases); i++)
		{
			// Round mod 3 picks the order: forwards, backwards, or index (i * 5 + round) mod 12.
			// Since 5 and 12 share no factor, each round still visits every case once. With 12
			// cases there are 36 rounds.
			size_t index = round % 3 == 0 ? i : round % 3 == 1 ? std::size(rgCases) - 1 - i : (i * 5 + round) % std::size(rgCases);
			const tCase& c = rgCases[index];
			SCOPED_TRACE(std::string(c.m_pClass->GetName()) + " as " + c.m_pAsked->GetName());
			// The same object changes class before each check, so any answer remembered from the
			// previous check would be out of date.
			pObject->SetReflectedClass(c.m_pClass);
			state.Reset();
			state.LendThis(pObject);
			// Any non-null start value shows whether a refusal writes null.
			CBaseObject* pOut = reinterpret_cast<CBaseObject*>(1);
			EXPECT_EQ(c.m_bAccepted, state.GetThis(c.m_pAsked, &pOut));
			EXPECT_EQ(c.m_bAccepted ? pObject : nullptr, pOut);
			EXPECT_STREQ(c.m_bAccepted ? "" : (std::string(c.m_pAsked->GetName()) + " expected for 'this'").c_str(),
				state.GetError());
		}
	}

	// A class deleted and another made at the same address with another base.
	alignas(ReflectedClass) unsigned char storage[sizeof(ReflectedClass)];
	// The class is built in local storage so that another one can be built later at exactly this
	// address.
	ReflectedClass* pCar = new (storage) ReflectedClass("Car", &vehicle);
	pObject->SetReflectedClass(pCar);
	state.Reset();
	state.LendThis(pObject);
	EXPECT_TRUE(state.GetThis(&element, nullptr));
	EXPECT_TRUE(state.GetThis(&vehicle, nullptr));
	pCar->~ReflectedClass();
	// Marker takes the old class's address but derives from World, so the checks must now follow
	// World's chain.
	ReflectedClass* pMarker = new (storage) ReflectedClass("Marker", &world);
	// The checks below depend on the address being the same.
	ASSERT_EQ(static_cast<void*>(pCar), static_cast<void*>(pMarker));
	state.Reset();
	state.LendThis(pObject);
	EXPECT_FALSE(state.GetThis(&element, nullptr));
	EXPECT_STREQ("Element expected for 'this'", state.GetError());
	state.Reset();
	state.LendThis(pObject);
	EXPECT_FALSE(state.GetThis(&vehicle, nullptr));
	EXPECT_STREQ("Vehicle expected for 'this'", state.GetError());
	EXPECT_TRUE(state.GetThis(&world, nullptr));
	// Built by placement new, so it must be destroyed by hand.
	pMarker->~ReflectedClass();

	// A 'this' of no class is accepted for no class only, kept or not.
	{
		AssertsOff quiet;
		pObject->SetReflectedClass(nullptr);
		// The second pass runs on the state already used by the first.
		for (int i = 0; i < 2; i++)
		{
			state.Reset();
			state.LendThis(pObject);
			EXPECT_TRUE(state.GetThis(nullptr, nullptr));
			EXPECT_FALSE(state.GetThis(&element, nullptr));
			EXPECT_STREQ("Element expected for 'this'", state.GetError());
		}
	}
	state.Reset();
	pObject->Release();
}

namespace
{
	// A method that drops the last reference to its own instance mid-call.
	bool DestroysThis(CNativeState* pState, int argc, void* pUser)
	{
		CBaseObject* pThis = nullptr;
		if (!pState->GetThis(nullptr, &pThis))
			return false;
		// This drops the only reference, so the object dies here.
		pThis->Release();
		// The weak 'this' now reads null, so this check fails and becomes the native's result.
		return pState->GetThis(nullptr, &pThis);
	}
}

TEST(NativeState, InstanceDyingDuringTheCallReadsNull)
{
	ReflectedClass element("Element", nullptr);
	CBaseObject* pObject = new CBaseObject();
	pObject->SetReflectedClass(&element);
	ScriptFunction method("destroy", "t", DestroysThis);
	CNativeState state(nullptr, nullptr, nullptr, pObject);
	// The call fails with the error from the second GetThis.
	EXPECT_FALSE(method.Call(&state, 0, nullptr));
	EXPECT_STREQ("'this' is null", state.GetError());
}

namespace
{
	// Passed to the outer native through pUser: it carries the inner function in and the inner
	// error text out.
	struct tNested
	{
		ScriptFunction* m_pInner;
		std::string m_strInnerError;
	};

	bool FailsWithError(CNativeState* pState, int argc, void* pUser)
	{
		// The value Error returns is the native's result, and the test expects the call to fail.
		return pState->Error("inner %s", "failed");
	}

	bool FailsWithSetError(CNativeState* pState, int argc, void* pUser)
	{
		// Writes the thread's error text; the tests expect the call to carry it into the state's
		// error.
		return SetError("engine said %d", 7);
	}

	bool FailsSilently(CNativeState* pState, int argc, void* pUser)
	{
		// Fails without any text; that case expects an empty inner error.
		return false;
	}

	// Records its error, runs a failing nested call, then fails itself.
	bool OuterWithError(CNativeState* pState, int argc, void* pUser)
	{
		tNested* pNested = static_cast<tNested*>(pUser);
		pState->Error("outer failed");
		// The inner state shares the scripting and resource but has its own error buffer, so the
		// inner error must not overwrite the outer one.
		CNativeState inner(pState->GetScripting(), pState->GetResource(), nullptr);
		EXPECT_FALSE(pNested->m_pInner->Call(&inner, 0, nullptr));
		pNested->m_strInnerError = inner.GetError();
		return false;
	}

	// The same, but the outer text comes from SetError before the nested call.
	bool OuterWithSetError(CNativeState* pState, int argc, void* pUser)
	{
		tNested* pNested = static_cast<tNested*>(pUser);
		// This text is set before the nested call, which must not overwrite it.
		SetError("outer engine text");
		CNativeState inner(pState->GetScripting(), pState->GetResource(), nullptr);
		EXPECT_FALSE(pNested->m_pInner->Call(&inner, 0, nullptr));
		pNested->m_strInnerError = inner.GetError();
		return false;
	}
}

TEST(NativeState, ErrorsBelongToTheirCall)
{
	ScriptFunction viaError("a", "", FailsWithError);
	ScriptFunction viaSetError("b", "", FailsWithSetError);
	ScriptFunction silent("c", "", FailsSilently);

	struct tCase
	{
		NativeFunction m_pfnOuter;
		ScriptFunction* m_pInner;
		const char* m_szOuter;
		const char* m_szInner;
	};
	const tCase cases[] = {
		{OuterWithError, &viaError, "outer failed", "inner failed"},
		{OuterWithError, &viaSetError, "outer failed", "engine said 7"},
		{OuterWithSetError, &viaError, "outer engine text", "inner failed"},
		{OuterWithSetError, &viaSetError, "outer engine text", "engine said 7"},
		{OuterWithSetError, &silent, "outer engine text", ""},
	};
	for (const tCase& c : cases)
	{
		// Set before each call so the test can check it is put back afterwards.
		SetError("before");
		tNested nested = {c.m_pInner, std::string()};
		ScriptFunction outer("outer", "", c.m_pfnOuter);
		CNativeState state;
		EXPECT_FALSE(outer.Call(&state, 0, &nested));
		EXPECT_STREQ(c.m_szOuter, state.GetError());
		EXPECT_EQ(c.m_szInner, nested.m_strInnerError);
		// The thread's text the caller had is left alone.
		EXPECT_STREQ("before", g_szError);
	}
	// Clears the thread's text so later tests start with none.
	g_szError[0] = '\0';

	// A long text is cut to the size of the error buffer.
	CNativeState state;
	state.Error("%s", std::string(5000, 'e').c_str());
	// 5000 characters are cut to ERROR_SIZE - 1, leaving room for the terminator.
	EXPECT_EQ(std::string(CNativeState::ERROR_SIZE - 1, 'e'), state.GetError());
	// Formatting from the state's own text is safe.
	state.Error("again: %s", state.GetError());
	// The source and the target are the same buffer; only the prefix is checked.
	EXPECT_EQ(0, strncmp("again: eee", state.GetError(), 10));
}

namespace
{
	// Set when the module native runs, so the test sees the call reached it.
	bool g_bModuleRan = false;

	bool ModuleNative(Interfaces::INativeState* pState, int argc, void* pUser)
	{
		g_bModuleRan = true;
		return argc == 2;
	}

	// Forwards to the module native with a null interface and the same count and user pointer.
	bool FakeModuleCaller(ModuleNativeFunction pfnNative, CNativeState* pState, int argc, void* pUser)
	{
		return pfnNative(nullptr, argc, pUser);
	}
}

TEST(NativeState, FunctionsWithoutNativeCannotBeCalled)
{
	struct tCase
	{
		ScriptFunction m_Function;
		const char* m_szError;
	};
	// With a null native, the text names the function; a null name leaves "Cannot call " followed
	// by nothing.
	const tCase cases[] = {
		{ScriptFunction("doThing", "i", nullptr), "Cannot call doThing"},
		{ScriptFunction(nullptr, nullptr, nullptr), "Cannot call "},
		// A module native without the module interface loaded.
		{ScriptFunction("modFn", "", nullptr, ModuleNative), "Cannot call modFn"},
	};
	for (const tCase& c : cases)
	{
		CNativeState state;
		EXPECT_FALSE(c.m_Function.Call(&state, 0, nullptr));
		EXPECT_STREQ(c.m_szError, state.GetError());
		// The text is set, yet HasError stays false for these failures.
		EXPECT_FALSE(state.HasError());
	}

	ScriptFunction::SetModuleNativeCaller(FakeModuleCaller);
	CNativeState state;
	// Two arguments make ModuleNative return true, so the call succeeds only through the installed
	// caller.
	EXPECT_TRUE(ScriptFunction("modFn", "", nullptr, ModuleNative).Call(&state, 2, nullptr));
	EXPECT_TRUE(g_bModuleRan);
	// Removes the caller so later tests again see none installed.
	ScriptFunction::SetModuleNativeCaller(nullptr);
}

TEST(NativeState, ResultsKeepTheirKinds)
{
	struct CUncopyable : public CArgument
	{
		// A value of the Lua reference kind; when returned, it comes back as undefined.
		CUncopyable() : CArgument(ARGUMENT_LUAREF) {}
	};

	CNativeState state;
	state.ReturnNumber(int32(1));
	state.ReturnNumber(int64(2));
	state.ReturnNumber(3.0f);
	state.ReturnNumber(4.0);
	state.ReturnObject(nullptr);
	state.ReturnString("x\0y", 3);
	ArgRef pUncopyable = Own(new CUncopyable());
	state.Return(pUncopyable);
	state.ReturnMatrix4x4(CMatrix4x4());
	CArgument* pOwned = new CArgumentBoolean(true);
	state.ReturnAndOwn(pOwned);

	// In order: the three number widths, a null object as nil, the string, the reference as
	// undefined, the matrix, and the owned boolean.
	const eArgumentType expected[] = {ARGUMENT_INTEGER, ARGUMENT_LONGINTEGER, ARGUMENT_FLOAT, ARGUMENT_DOUBLE,
		ARGUMENT_NIL, ARGUMENT_STRING, ARGUMENT_UNDEFINED, ARGUMENT_MATRIX4X4, ARGUMENT_BOOLEAN};
	CReturnValue& results = state.GetReturnValue();
	ASSERT_EQ(sizeof(expected) / sizeof(expected[0]), results.GetCount());
	for (size_t i = 0; i < results.GetCount(); i++)
		EXPECT_EQ(expected[i], results.Get(i)->GetType()) << "result " << i;
	EXPECT_EQ(results.Get(0), state.GetReturnArgument());
	// ReturnAndOwn puts that exact value into the results.
	EXPECT_EQ(pOwned, results.Get(8));
	size_t length = 0;
	results.Get(5)->ToString(&length);
	EXPECT_EQ(3u, length);

	// A state can be reused: results, error and 'this' go, the arguments stay.
	CArgumentArray arguments;
	arguments.AddNumber(int32(5));
	CBaseObject* pObject = new CBaseObject();
	state.SetArguments(&arguments);
	state.SetThis(pObject);
	state.Error("x");
	// Clears the results, the error and 'this', but keeps the argument list set before it.
	state.Reset();
	EXPECT_EQ(0u, results.GetCount());
	EXPECT_FALSE(state.HasError());
	EXPECT_STREQ("", state.GetError());
	EXPECT_EQ(nullptr, state.GetThis());
	EXPECT_EQ(1u, state.GetArgumentCount());
	// The weak reference from SetThis is gone after Reset.
	EXPECT_EQ(0u, pObject->GetWeakReferenceCount());

	// A list kept from call to call releases what it held when emptied.
	CCallArguments reused(2);
	reused.AddObject(pObject);
	reused.AddObject(pObject);
	// One reference from new plus one from each AddObject gives 3.
	EXPECT_EQ(3, pObject->GetRefCount());
	// Empty drops both list references, back to 1, and leaves the list ready to be filled again.
	reused.Empty();
	EXPECT_EQ(0u, reused.GetCount());
	EXPECT_EQ(1, pObject->GetRefCount());
	reused.AddObject(pObject);
	EXPECT_EQ(2, pObject->GetRefCount());
	// Empties the list before the last Release so that the object goes with it.
	reused.Empty();
	pObject->Release();
}

TEST(NativeState, StreamsAsResultsAndArguments)
{
	CScripting scripting;
	// Registers the Stream class that ReturnStream and CheckStream look for in the scripting's
	// globals.
	ReflectedClass* pStreamClass = scripting.m_Global.NewClass("Stream", nullptr);
	Stream* pStream = new CUnlimitedStream();

	CNativeState producer(&scripting, nullptr, nullptr);
	producer.ReturnStream(pStream);
	CArgument* pResult = producer.GetReturnArgument();
	ASSERT_NE(nullptr, pResult);
	ASSERT_TRUE(pResult->IsObject());
	CBaseObject* pObject = pResult->ToObject(pStreamClass);
	ASSERT_NE(nullptr, pObject);
	// The result is a script object of the Stream class that wraps the stream; the stream has 2
	// references, the test's and the wrapper's.
	EXPECT_EQ(1, pObject->GetRefCount());   // the return list holds the only reference
	EXPECT_EQ(2, pStream->GetRefCount());

	CArgumentArray arguments;
	arguments.Add(pResult);
	arguments.AddNumber(int32(1));
	CNativeState consumer(&scripting, nullptr, &arguments);
	EXPECT_EQ(pStream, consumer.CheckStream(0));
	// A number in place of a stream fails with the argument's number in the text.
	EXPECT_EQ(nullptr, consumer.CheckStream(1));
	EXPECT_STREQ("Expected Stream for argument 2", consumer.GetError());

	// A null value in the wrapper means closed; the check fails with its own text, not a kind
	// error.
	static_cast<CScriptStream*>(pObject)->m_Value = nullptr;   // closed by the script
	EXPECT_EQ(nullptr, consumer.CheckStream(0));
	EXPECT_STREQ("Stream closed", consumer.GetError());

	// An object of the Stream class that is no script stream is refused, not misread.
	CBaseObject* pImpostor = new CBaseObject();
	pImpostor->SetReflectedClass(pStreamClass);
	arguments.Clear();
	arguments.AddObject(pImpostor);
	// The list still holds the object after this release.
	pImpostor->Release();
	EXPECT_EQ(nullptr, consumer.CheckStream(0));
	EXPECT_STREQ("Expected Stream for argument 1", consumer.GetError());

	{
		AssertsOff quiet;   // no Stream class is reported
		// Without scripting there is no Stream class, so the check refuses the value and reports
		// it through an assertion.
		CNativeState bare(nullptr, nullptr, &arguments);
		EXPECT_EQ(nullptr, bare.CheckStream(0));
		EXPECT_STREQ("Expected Stream for argument 1", bare.GetError());
	}
	pStream->Release();
}
