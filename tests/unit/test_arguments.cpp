/*
 * Tests the script argument values: which kinds can be made empty from a tag, the words and names
 * of the kinds, and how typed reads convert, clamp or refuse a value of another kind. Strings are
 * checked for copying out of their own text, objects and functions for being shared by reference,
 * and arrays and maps for who holds each reference as values are added, set, removed, moved and
 * cloned. Reference counts are read directly, so new values are adopted with Own, and a held value
 * gets an extra reference before it is handed to a call that takes one over.
 */
#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include "Engine/TavrinArguments.h"

using namespace Tavrin3D;

namespace
{
	typedef Strong<CArgument> ArgRef;

	// Takes over the reference a new value starts with, without adding one, so a value made here
	// counts 1; the count checks below rest on this.
	ArgRef Own(CArgument* p) { return ArgRef::Adopt(p); }

	// A value kind that has no copy (as the script-language references).
	class CUncopyable : public CArgument
	{
	public:
		// Reports the script-reference kind that Create refuses, and that Add and Clone turn into
		// an undefined value instead of copying.
		CUncopyable() : CArgument(ARGUMENT_LUAREF) {}
	};

	// A callable whose one result is the number of arguments it was given, so a call made through
	// a clone can be checked by the number it returns.
	class CCountingFunction : public CFunction
	{
	public:
		bool Call(CArgumentArray* pArguments, CReturnValue* pReturn) override
		{
			m_iCalls++;
			pReturn->AddNumber((int32)pArguments->GetCount());
			return true;
		}
		int m_iCalls = 0;
	};

	int32 Count(CRefCounted* p)
	{
		return p->GetRefCount();
	}
}

TEST(Arguments, CreateMakesEmptyValuesOfReadableKindsOnly)
{
	// The loop also runs past ARGUMENT_TYPE_COUNT; those tags must give null, like the refused
	// kinds.
	for (uint32 tag = 0; tag < 24; tag++)
	{
		// Networked-object values exist once the networking layer installed
		// their maker, which depends on what ran before in this process.
		if (tag == ARGUMENT_NETOBJECT)
			continue;
		// Containers, objects, 4D vectors and the three script-reference kinds cannot be made
		// empty; every other tag must give a value of exactly that tag.
		bool bCreatable = !(tag == ARGUMENT_TABLE || tag == ARGUMENT_OBJECT ||
			tag == ARGUMENT_VECTOR4D || tag == ARGUMENT_LUAREF || tag == ARGUMENT_JSVALUE ||
			tag == ARGUMENT_SQREF || tag >= ARGUMENT_TYPE_COUNT);
		// A refused tag gives null, which Own wraps as an empty reference and the check reads as
		// not creatable.
		ArgRef pArgument = Own(CArgument::Create(tag));
		EXPECT_EQ(bCreatable, pArgument.Get() != nullptr) << "tag " << tag;
		if (pArgument)
		{
			EXPECT_EQ(tag, (uint32)pArgument->GetType());
		}
	}

	ArgRef pFunction = Own(CArgument::Create(ARGUMENT_FUNCTION));
	EXPECT_EQ(nullptr, pFunction->ToFunction());
	// The length starts at 99 so that an empty string must overwrite it with 0; an empty function
	// value holds no callable.
	size_t length = 99;
	ArgRef pString = Own(CArgument::Create(ARGUMENT_STRING));
	EXPECT_STREQ("", pString->ToString(&length));
	EXPECT_EQ(0u, length);
}

TEST(Arguments, TypeWordsAndNames)
{
	struct tCase { uint32 tag; const char* word; const char* name; };
	// The word is the script-facing kind, shared by both floating kinds as "number"; the name is
	// the enumerator's spelling, and tags with no kind give "unknown" for both.
	const tCase cases[] = {
		{ARGUMENT_NIL, "null", "ARGUMENT_NIL"},
		{ARGUMENT_FLOAT, "number", "ARGUMENT_FLOAT"},
		{ARGUMENT_DOUBLE, "number", "ARGUMENT_DOUBLE"},
		{ARGUMENT_LONGINTEGER, "integer", "ARGUMENT_LONGINTEGER"},
		{ARGUMENT_NETOBJECT, "element", "ARGUMENT_NETOBJECT"},
		{ARGUMENT_OBJECT, "instance", "ARGUMENT_OBJECT"},
		{ARGUMENT_BYTES, "bytes", "ARGUMENT_BYTES"},
		{22, "unknown", "unknown"},
		{255, "unknown", "unknown"},
	};
	for (const tCase& c : cases)
	{
		EXPECT_STREQ(c.word, GetArgumentTypeWord(c.tag));
		EXPECT_STREQ(c.name, GetArgumentTypeName(c.tag));
	}
	// A value can also name its own class.
	EXPECT_STREQ("Matrix4x4", Own(new CArgumentMatrix4x4())->GetTypeName());
}

TEST(Arguments, NumberConversions)
{
	const int32 I32_MAX = std::numeric_limits<int32>::max();
	const int32 I32_MIN = std::numeric_limits<int32>::min();
	const uint32 U32_MAX = std::numeric_limits<uint32>::max();
	const int64 I64_MAX = std::numeric_limits<int64>::max();
	const int64 I64_MIN = std::numeric_limits<int64>::min();
	const uint64 U64_MAX = std::numeric_limits<uint64>::max();
	const double NaN = std::numeric_limits<double>::quiet_NaN();
	const double Inf = std::numeric_limits<double>::infinity();

	struct tCase
	{
		const char* what;
		std::function<CArgument*()> make;
		int32 i32;
		uint32 u32;
		int64 i64;
		uint64 u64;
	};
	// Each row gives the four integer reads of one value. Integer sources wrap by two's
	// complement: -1 reads as U32_MAX and U64_MAX, and 2^32+5 as 5 in 32 bits. Floating sources
	// are cut toward zero and clamped to the target's range: -3.7 gives -3 signed but 0 unsigned,
	// 1e20 and +inf give each maximum, NaN gives 0, and 2^63 overflows int64 to I64_MAX yet fits
	// uint64 exactly.
	const tCase cases[] = {
		{"int -1", [] { return new CArgumentInteger(-1); }, -1, U32_MAX, -1, U64_MAX},
		{"int max", [=] { return new CArgumentInteger(I32_MAX); }, I32_MAX, (uint32)I32_MAX, I32_MAX, (uint64)I32_MAX},
		{"long 2^32+5", [] { return new CArgumentLongInteger(0x100000005LL); }, 5, 5u, 0x100000005LL, 0x100000005ULL},
		{"long -2", [] { return new CArgumentLongInteger(-2); }, -2, 0xFFFFFFFEu, -2, U64_MAX - 1},
		{"float 3.7", [] { return new CArgumentFloat(3.7f); }, 3, 3u, 3, 3u},
		{"float -3.7", [] { return new CArgumentFloat(-3.7f); }, -3, 0u, -3, 0u},
		{"double 1e20", [] { return new CArgumentDouble(1e20); }, I32_MAX, U32_MAX, I64_MAX, U64_MAX},
		{"double -1e20", [] { return new CArgumentDouble(-1e20); }, I32_MIN, 0u, I64_MIN, 0u},
		{"double -0.5", [] { return new CArgumentDouble(-0.5); }, 0, 0u, 0, 0u},
		{"double NaN", [=] { return new CArgumentDouble(NaN); }, 0, 0u, 0, 0u},
		{"float NaN", [] { return new CArgumentFloat(std::numeric_limits<float>::quiet_NaN()); }, 0, 0u, 0, 0u},
		{"double +inf", [=] { return new CArgumentDouble(Inf); }, I32_MAX, U32_MAX, I64_MAX, U64_MAX},
		{"double -inf", [=] { return new CArgumentDouble(-Inf); }, I32_MIN, 0u, I64_MIN, 0u},
		{"double 2147483647.9", [] { return new CArgumentDouble(2147483647.9); }, I32_MAX, 2147483647u, 2147483647, 2147483647u},
		{"double 4294967296", [] { return new CArgumentDouble(4294967296.0); }, I32_MAX, U32_MAX, 4294967296LL, 4294967296ULL},
		{"double 2^63", [] { return new CArgumentDouble(9223372036854775808.0); }, I32_MAX, U32_MAX, I64_MAX, 9223372036854775808ULL},
		{"double 2^64", [] { return new CArgumentDouble(18446744073709551616.0); }, I32_MAX, U32_MAX, I64_MAX, U64_MAX},
	};
	for (const tCase& c : cases)
	{
		ArgRef pArgument = Own(c.make());
		// Each target starts at 42, so a read that left it unchanged would fail every row whose
		// expected value is not 42.
		int32 i32 = 42;
		uint32 u32 = 42;
		int64 i64 = 42;
		uint64 u64 = 42;
		EXPECT_TRUE(pArgument->ToNumber(i32)) << c.what;
		EXPECT_TRUE(pArgument->ToNumber(u32)) << c.what;
		EXPECT_TRUE(pArgument->ToNumber(i64)) << c.what;
		EXPECT_TRUE(pArgument->ToNumber(u64)) << c.what;
		EXPECT_EQ(c.i32, i32) << c.what;
		EXPECT_EQ(c.u32, u32) << c.what;
		EXPECT_EQ(c.i64, i64) << c.what;
		EXPECT_EQ(c.u64, u64) << c.what;
	}
}

TEST(Arguments, FloatingPointTargets)
{
	float f = 0;
	double d = 0;
	ASSERT_TRUE(Own(new CArgumentInteger(-7))->ToNumber(f));
	EXPECT_EQ(-7.0f, f);
	ASSERT_TRUE(Own(new CArgumentLongInteger(1LL << 40))->ToNumber(d));
	EXPECT_EQ(1099511627776.0, d);
	// Float 0.1 widens exactly, so it equals (double)0.1f and not the double 0.1; double 0.1
	// narrows by rounding to 0.1f.
	ASSERT_TRUE(Own(new CArgumentFloat(0.1f))->ToNumber(d));
	EXPECT_EQ((double)0.1f, d);
	ASSERT_TRUE(Own(new CArgumentDouble(0.1))->ToNumber(f));
	EXPECT_EQ(0.1f, f);
	ASSERT_TRUE(Own(new CArgumentDouble(2.5))->ToNumber(d));
	EXPECT_EQ(2.5, d);
}

// A typed read of another kind reports the assertion and leaves the target alone.
TEST(Arguments, WrongKindReadsLeaveTargetsUntouched)
{
	ArgRef pString = Own(new CArgumentString("12"));
	ArgRef pInteger = Own(new CArgumentInteger(1));

	// Each wrong-kind read prints an assertion naming the failed Is...() expression; stdout is
	// captured so that the eight expressions can be looked for at the end.
	testing::internal::CaptureStdout();
	// The preset values show that a failed read leaves its target alone instead of zeroing it.
	int32 i = 7;
	double d = 7.5;
	EXPECT_FALSE(pString->ToNumber(i));
	EXPECT_FALSE(pString->ToNumber(d));
	EXPECT_EQ(7, i);
	EXPECT_EQ(7.5, d);
	CVector3D vec(1, 2, 3);
	EXPECT_FALSE(pInteger->ToVector3D(vec));
	EXPECT_EQ(CVector3D(1, 2, 3), vec);
	CVector2D vec2(4, 5);
	EXPECT_FALSE(pInteger->ToVector2D(vec2));
	EXPECT_EQ(CVector2D(4, 5), vec2);
	CMatrix4x4 mat;
	mat.m[3] = 9;
	EXPECT_FALSE(pInteger->ToMatrix4x4(mat));
	EXPECT_EQ(9, mat.m[3]);
	// A failed string read returns null and leaves the length at 55.
	size_t length = 55;
	EXPECT_EQ(nullptr, pInteger->ToString(&length));
	EXPECT_EQ(55u, length);
	// A non-boolean value reads as false, so this check alone cannot tell a refusal from false;
	// the captured expression shows the refusal.
	EXPECT_FALSE(pInteger->ToBoolean());
	EXPECT_EQ(nullptr, pInteger->ToFunction());
	EXPECT_EQ(nullptr, pInteger->ToObject());
	std::string output = testing::internal::GetCapturedStdout();

	for (const char* szExpression : {"IsNumber()", "IsVector3D()", "IsVector2D()", "IsMatrix4x4()", "IsString()", "IsBoolean()", "IsFunction()", "IsObject()"})
		EXPECT_NE(std::string::npos, output.find(std::string("Expression: ") + szExpression)) << szExpression;
}

TEST(Arguments, TypedReadsOfTheRightKind)
{
	EXPECT_TRUE(Own(new CArgumentBoolean(true))->ToBoolean());
	CVector3D vec;
	EXPECT_TRUE(Own(new CArgumentVector3D(CVector3D(1, 2, 3)))->ToVector3D(vec));
	EXPECT_EQ(CVector3D(1, 2, 3), vec);
	CMatrix4x4 source;
	for (int i = 0; i < 16; i++)
		source.m[i] = (float)i;
	CMatrix4x4 mat;
	EXPECT_TRUE(Own(new CArgumentMatrix4x4(source))->ToMatrix4x4(mat));
	EXPECT_EQ(source, mat);

	// The embedded NUL is kept because the length is given; the value adds its own terminator
	// after the third byte.
	const char text[] = {'a', '\0', 'b'};
	ArgRef pString = Own(new CArgumentString(text, 3));
	size_t length = 0;
	const TChar* p = pString->ToString(&length);
	ASSERT_EQ(3u, length);
	EXPECT_EQ(0, memcmp(p, text, 3));
	EXPECT_EQ('\0', p[3]);
}

TEST(Arguments, SetStringCopiesAndTerminates)
{
	Strong<CArgumentString> pString = Strong<CArgumentString>::Adopt(new CArgumentString("hello world"));
	// Replacing the text with a piece of itself.
	pString->SetString(pString->GetString() + 6, 5);
	EXPECT_STREQ("world", pString->GetString());
	EXPECT_EQ(5u, pString->GetLength());
	pString->SetString("", 0);
	EXPECT_STREQ("", pString->GetString());
	EXPECT_EQ(0u, pString->GetLength());
}

// Short texts are copied into the value itself piece by piece: every length,
// from another buffer and from any place of the value's own text (inline or
// on the heap, overlapping the copy or not).
TEST(Arguments, ShortTextsOfEveryLengthAndSourceAreCopiedWhole)
{
	const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
	// For each length from 1 to 15, the copy is taken once from a separate buffer and then from
	// every offset of the value's own text.
	for (size_t length = 1; length < 16; length++)
	{
		SCOPED_TRACE(length);
		Strong<CArgumentString> pString = Strong<CArgumentString>::Adopt(new CArgumentString());
		pString->SetString(alphabet.data() + 3, length);
		EXPECT_EQ(alphabet.substr(3, length), std::string(pString->GetString(), pString->GetLength()));
		// A copy must also be terminated right after its last byte.
		EXPECT_EQ('\0', pString->GetString()[length]);
		// The two own texts are 15 and 36 characters long; for length 5 and the 15-character text,
		// offsets 0 to 10 are tried, so sources overlapping the start of the copy and sources
		// lying after it are both met.
		for (const std::string& own : {alphabet.substr(0, 15), alphabet})
		{
			for (size_t offset = 0; offset + length <= own.size(); offset++)
			{
				// Each pass first resets the value to the whole own text, since the previous pass
				// replaced it with a piece.
				pString->SetString(own.data(), own.size());
				pString->SetString(pString->GetString() + offset, length);
				ASSERT_EQ(own.substr(offset, length), std::string(pString->GetString(), pString->GetLength()))
					<< "from offset " << offset << " of " << own.size();
				EXPECT_EQ('\0', pString->GetString()[length]);
			}
		}
	}
}

TEST(Arguments, ObjectsAreSharedByReference)
{
	Strong<CBaseObject> pObject = Strong<CBaseObject>::Adopt(new CBaseObject());
	ArgRef pArgument = Own(pObject->CreateArgument());
	ASSERT_EQ(ARGUMENT_OBJECT, pArgument->GetType());
	// One reference belongs to pObject and one to the argument, so the argument holds the object
	// rather than a copy.
	EXPECT_EQ(2, Count(pObject));
	EXPECT_EQ(pObject.Get(), pArgument->ToObject());

	int context = 0;
	pArgument->SetContext(&context);
	// The clone carries the context pointer over and adds a third reference to the same object.
	ArgRef pClone = Own(pArgument->Clone());
	EXPECT_EQ(3, Count(pObject));
	EXPECT_EQ(pObject.Get(), pClone->ToObject());
	EXPECT_EQ(&context, pClone->GetContext());
	// Dropping both values leaves only pObject's reference.
	pClone = nullptr;
	pArgument = nullptr;
	EXPECT_EQ(1, Count(pObject));

	// An object value may hold no object; reading it gives null.
	ArgRef pEmpty = Own(new CArgumentObject(nullptr));
	EXPECT_EQ(nullptr, pEmpty->ToObject());
}

TEST(Arguments, FunctionsShareTheirCallable)
{
	Strong<CCountingFunction> pFunction = Strong<CCountingFunction>::Adopt(new CCountingFunction());
	ArgRef pArgument = Own(new CArgumentFunction(pFunction));
	ArgRef pClone = Own(pArgument->Clone());
	// pFunction, the original argument and the clone each hold a reference, so Clone shares the
	// callable rather than copying it.
	EXPECT_EQ(3, Count(pFunction));
	ASSERT_EQ(pFunction.Get(), pClone->ToFunction());

	Strong<CArgumentArray> pArguments = Strong<CArgumentArray>::Adopt(new CArgumentArray());
	pArguments->AddNull();
	pArguments->AddNull();
	Strong<CReturnValue> pReturn = Strong<CReturnValue>::Adopt(new CReturnValue());
	// A return value holds nothing until the callable adds a result.
	EXPECT_EQ(nullptr, pReturn->GetReturnArgument());
	// Called through the clone with two nil arguments, the counting callable returns 2, read back
	// as an int32.
	ASSERT_TRUE(pClone->ToFunction()->Call(pArguments, pReturn));
	int32 iResult = 0;
	ASSERT_NE(nullptr, pReturn->GetReturnArgument());
	EXPECT_TRUE(pReturn->GetReturnArgument()->ToNumber(iResult));
	EXPECT_EQ(2, iResult);
}

TEST(Arguments, ArrayAddersMakeTheMatchingKinds)
{
	Strong<CBaseObject> pObject = Strong<CBaseObject>::Adopt(new CBaseObject());
	// Fourteen values are added beyond the 4 given to the constructor, and all of them are kept.
	Strong<CArgumentArray> pArray = Strong<CArgumentArray>::Adopt(new CArgumentArray(4));
	pArray->AddNull();
	pArray->AddUndefined();
	pArray->AddBoolean(true);
	pArray->AddString("text");
	// Only the first two bytes are taken, which is read back as "xy" below.
	pArray->AddString("xyz", 2);
	pArray->AddNumber((int32)1);
	pArray->AddNumber((int64)2);
	pArray->AddNumber(3.0f);
	pArray->AddNumber(4.0);
	pArray->AddVector2D(CVector2D(1, 2));
	pArray->AddVector3D(CVector3D(1, 2, 3));
	pArray->AddObject(pObject);
	// A null object is stored as nil, not as an object value.
	pArray->AddObject(nullptr);
	pArray->AddBytes("\x01\x02", 2);

	const eArgumentType expected[] = {ARGUMENT_NIL, ARGUMENT_UNDEFINED, ARGUMENT_BOOLEAN, ARGUMENT_STRING, ARGUMENT_STRING,
		ARGUMENT_INTEGER, ARGUMENT_LONGINTEGER, ARGUMENT_FLOAT, ARGUMENT_DOUBLE, ARGUMENT_VECTOR2D, ARGUMENT_VECTOR3D,
		ARGUMENT_OBJECT, ARGUMENT_NIL, ARGUMENT_BYTES};
	ASSERT_EQ(sizeof(expected) / sizeof(expected[0]), pArray->GetCount());
	for (size_t i = 0; i < pArray->GetCount(); i++)
		EXPECT_EQ(expected[i], pArray->Get(i)->GetType()) << i;
	// Reading one past the last index gives null.
	EXPECT_EQ(nullptr, pArray->Get(pArray->GetCount()));
	EXPECT_STREQ("xy", pArray->Get(4)->ToString());
	EXPECT_EQ(pObject.Get(), pArray->Get(11)->ToObject());
	EXPECT_EQ(2, Count(pObject));
	// Clearing releases the object value's reference, leaving only pObject's.
	pArray->Clear();
	EXPECT_EQ(0u, pArray->GetCount());
	EXPECT_EQ(1, Count(pObject));
}

TEST(Arguments, AddCopiesAndAddAndOwnTakesOver)
{
	Strong<CArgumentArray> pArray = Strong<CArgumentArray>::Adopt(new CArgumentArray());
	ArgRef pValue = Own(new CArgumentInteger(5));
	// Add stores a copy: the slot holds another pointer and pValue's count stays 1.
	pArray->Add(pValue);
	EXPECT_NE(pValue.Get(), pArray->Get(0));
	EXPECT_EQ(1, Count(pValue));

	// AddAndOwn takes over a reference, so one is added first; the array then holds pValue itself
	// and the count is 2.
	pValue->AddRef();
	pArray->AddAndOwn(pValue);
	EXPECT_EQ(pValue.Get(), pArray->Get(1));
	EXPECT_EQ(2, Count(pValue));

	// A value without a copy becomes undefined.
	ArgRef pUncopyable = Own(new CUncopyable());
	pArray->Add(pUncopyable);
	// A null value is also stored as undefined.
	pArray->Add(nullptr);
	EXPECT_EQ(ARGUMENT_UNDEFINED, pArray->Get(2)->GetType());
	EXPECT_EQ(ARGUMENT_UNDEFINED, pArray->Get(3)->GetType());

	// Releasing the array drops its reference to pValue.
	pArray = nullptr;
	EXPECT_EQ(1, Count(pValue));
}

TEST(Arguments, CloneCopiesNestedContainersDeeply)
{
	int context = 0;
	Strong<CBaseObject> pObject = Strong<CBaseObject>::Adopt(new CBaseObject());
	Strong<CArgumentArray> pInner = Strong<CArgumentArray>::Adopt(new CArgumentArray());
	pInner->AddString("inner");
	pInner->AddAndOwn(new CUncopyable());
	Strong<CArgumentMap> pMap = Strong<CArgumentMap>::Adopt(new CArgumentMap());
	// Set takes over a reference as AddAndOwn does, so pInner, which is still used here, gets one
	// first, while freshly made values hand over their own.
	pInner->AddRef();
	pMap->Set("list", pInner);
	pMap->Set("n", new CArgumentDouble(2.5));
	pMap->Set("ref", new CUncopyable());
	pMap->Set("obj", pObject->CreateArgument());
	Strong<CArgumentArray> pOuter = Strong<CArgumentArray>::Adopt(new CArgumentArray());
	pOuter->SetContext(&context);
	pMap->SetContext(&context);
	pMap->AddRef();
	pOuter->AddAndOwn(pMap);
	pOuter->AddNumber((int32)9);

	// Clone copies each nested array and map element by element, turns uncopyable values into
	// undefined, shares objects, and carries the context pointer of each container.
	Strong<CArgumentArray> pClone = Strong<CArgumentArray>::Adopt(static_cast<CArgumentArray*>(pOuter->Clone()));
	ASSERT_EQ(ARGUMENT_ARRAY, pClone->GetType());
	EXPECT_EQ(&context, pClone->GetContext());
	ASSERT_EQ(2u, pClone->GetCount());
	CArgumentMap* pMapClone = static_cast<CArgumentMap*>(pClone->Get(0));
	ASSERT_EQ(ARGUMENT_MAP, pMapClone->GetType());
	EXPECT_NE(pMap.Get(), pMapClone);
	EXPECT_EQ(&context, pMapClone->GetContext());
	ASSERT_EQ(4u, pMapClone->GetCount());
	EXPECT_EQ(ARGUMENT_UNDEFINED, pMapClone->Get("ref")->GetType());
	EXPECT_EQ(pObject.Get(), pMapClone->Get("obj")->ToObject());
	double d = 0;
	EXPECT_TRUE(pMapClone->Get("n")->ToNumber(d));
	EXPECT_EQ(2.5, d);
	CArgumentArray* pInnerClone = static_cast<CArgumentArray*>(pMapClone->Get("list"));
	ASSERT_EQ(ARGUMENT_ARRAY, pInnerClone->GetType());
	EXPECT_NE(pInner.Get(), pInnerClone);
	ASSERT_EQ(2u, pInnerClone->GetCount());
	EXPECT_STREQ("inner", pInnerClone->Get(0)->ToString());
	EXPECT_EQ(ARGUMENT_UNDEFINED, pInnerClone->Get(1)->GetType());

	// Changing the original leaves the copy as it was.
	pInner->Clear();
	pMap->Remove("n");
	EXPECT_EQ(2u, pInnerClone->GetCount());
	EXPECT_NE(nullptr, pMapClone->Get("n"));
}

TEST(Arguments, MoveHandsOverElementsWithoutCopying)
{
	ArgRef pOld1 = Own(new CArgumentInteger(1));
	ArgRef pOld2 = Own(new CArgumentInteger(2));
	Strong<CArgumentArray> pDest = Strong<CArgumentArray>::Adopt(new CArgumentArray());
	pOld1->AddRef();
	pDest->AddAndOwn(pOld1);
	pOld2->AddRef();
	pDest->AddAndOwn(pOld2);

	ArgRef pMoved1 = Own(new CArgumentString("a"));
	ArgRef pMoved2 = Own(new CArgumentString("b"));
	ArgRef pMoved3 = Own(new CArgumentString("c"));
	Strong<CArgumentArray> pSource = Strong<CArgumentArray>::Adopt(new CArgumentArray());
	for (CArgument* p : {pMoved1.Get(), pMoved2.Get(), pMoved3.Get()})
	{
		p->AddRef();
		pSource->AddAndOwn(p);
	}

	// Move replaces the destination's contents: the old integers are released back to count 1, and
	// the strings change hands without copies, each counting 2 for its Strong and the destination.
	pSource->Move(pDest);
	EXPECT_EQ(0u, pSource->GetCount());
	ASSERT_EQ(3u, pDest->GetCount());
	EXPECT_EQ(pMoved1.Get(), pDest->Get(0));
	EXPECT_EQ(pMoved2.Get(), pDest->Get(1));
	EXPECT_EQ(pMoved3.Get(), pDest->Get(2));
	EXPECT_EQ(1, Count(pOld1));
	EXPECT_EQ(1, Count(pOld2));
	EXPECT_EQ(2, Count(pMoved1));

	// Moving into itself keeps the list.
	pDest->Move(pDest);
	EXPECT_EQ(3u, pDest->GetCount());
}

TEST(Arguments, MapSetAndRemoveKeepReferenceCountsRight)
{
	Strong<CArgumentMap> pMap = Strong<CArgumentMap>::Adopt(new CArgumentMap(0));
	ArgRef pFirst = Own(new CArgumentInteger(1));
	ArgRef pSecond = Own(new CArgumentInteger(2));

	pFirst->AddRef();
	// The map takes over the reference given to it, so pFirst counts 2.
	EXPECT_TRUE(pMap->Set("key", pFirst));
	EXPECT_EQ(2, Count(pFirst));
	EXPECT_EQ(pFirst.Get(), pMap->Get("key"));

	// The value already there: the map still holds one reference.
	pFirst->AddRef();
	EXPECT_TRUE(pMap->Set("key", pFirst));
	// Setting the same value again releases the extra reference it was handed, so the count stays
	// 2 and the map keeps one entry.
	EXPECT_EQ(2, Count(pFirst));
	EXPECT_EQ(1u, pMap->GetCount());

	// A new value releases the old one.
	pSecond->AddRef();
	EXPECT_TRUE(pMap->Set("key", pSecond));
	EXPECT_EQ(1, Count(pFirst));
	EXPECT_EQ(2, Count(pSecond));
	EXPECT_EQ(pSecond.Get(), pMap->Get("key"));

	// Keys are byte strings: case and embedded NULs count.
	EXPECT_EQ(nullptr, pMap->Get("KEY"));
	EXPECT_TRUE(pMap->Set("a\0b", 3, new CArgumentBoolean(true)));
	EXPECT_EQ(nullptr, pMap->Get("a"));
	EXPECT_NE(nullptr, pMap->Get("a\0b", 3));

	testing::internal::CaptureStdout();
	// A null value is refused and nothing is stored; its printed message is captured and dropped.
	EXPECT_FALSE(pMap->Set("null", nullptr));
	testing::internal::GetCapturedStdout();
	EXPECT_EQ(nullptr, pMap->Get("null"));

	// Remove reports whether the key was there and releases the value it held.
	EXPECT_FALSE(pMap->Remove("missing"));
	EXPECT_TRUE(pMap->Remove("key"));
	EXPECT_EQ(1, Count(pSecond));
	EXPECT_FALSE(pMap->Remove("key"));

	pSecond->AddRef();
	pMap->Set("again", pSecond);
	// Clear releases every value, leaving pSecond with its own reference only.
	pMap->Clear();
	EXPECT_EQ(0u, pMap->GetCount());
	EXPECT_EQ(1, Count(pSecond));
}
