// Matrix products, rotations and inverses, the named colours, and the Vec2,
// Vec3 and Matrix4x4 script classes with toColour and inPoly: through the call
// state and from Lua.
#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>
#include "Engine/TavrinContext.h"
#include "Engine/TavrinMath.h"
#include "Engine/VectorAPI.h"
#include "LuaScripting/LuaScripting.h"

using namespace Tavrin3D;

namespace
{
	// Single-precision pi. Because PI / 2 is not exactly a quarter turn in float, cos(PI / 2) is a
	// small nonzero value, so the rotation checks compare with tolerances instead of exact
	// equality.
	const float PI = 3.14159265358979f;

	// Copies the values, in the order given, into consecutive indexes starting at 0 of a
	// default-constructed matrix. Every call in this file passes exactly sixteen values, row by
	// row.
	CMatrix4x4 MatrixOf(std::initializer_list<float> values)
	{
		CMatrix4x4 mat;
		int i = 0;
		for (float f : values)
			mat.m[i++] = f;
		return mat;
	}

	// The textbook product, apart from the code under test.
	CMatrix4x4 Product(const CMatrix4x4& a, const CMatrix4x4& b)
	{
		// Starts from a default-constructed result, but every one of the 16 entries is overwritten
		// below, so what the default holds does not matter here.
		CMatrix4x4 result;
		for (int r = 0; r < 4; r++)
			for (int c = 0; c < 4; c++)
			{
				// Entry (r, c) is row r of a times column c of b, with entry (r, c) stored at
				// index r * 4 + c. For example, entry (0, 0) of g_matSkewed times the b of the
				// first test is 2*1 + 3*0 + 5*7 + 7*2 = 51.
				float fSum = 0.0f;
				for (int k = 0; k < 4; k++)
					fSum += a.m[r * 4 + k] * b.m[k * 4 + c];
				result.m[r * 4 + c] = fSum;
			}
		return result;
	}

	::testing::AssertionResult MatricesNear(const CMatrix4x4& expected, const CMatrix4x4& actual, float fTolerance = 1e-5f)
	{
		for (int i = 0; i < 16; i++)
		{
			// Written as !(difference <= tolerance) so that a NaN difference counts as a mismatch;
			// a plain difference > tolerance test would let NaN pass. A tolerance of 0 demands
			// bit-for-bit equal values, apart from signed zeros.
			if (!(std::fabs(expected.m[i] - actual.m[i]) <= fTolerance))
				return ::testing::AssertionFailure() << "element " << i << ": expected " << expected.m[i] << ", got "
													 << actual.m[i];
		}
		return ::testing::AssertionSuccess();
	}

	::testing::AssertionResult VectorsNear(const CVector3D& expected, const CVector3D& actual, float fTolerance = 1e-5f)
	{
		// Every comparison involving NaN is false, so a NaN component in either vector fails the
		// check. That is why the NaN results further down are tested with std::isnan instead.
		if (std::fabs(expected.x - actual.x) <= fTolerance && std::fabs(expected.y - actual.y) <= fTolerance &&
			std::fabs(expected.z - actual.z) <= fTolerance)
			return ::testing::AssertionSuccess();
		return ::testing::AssertionFailure() << "expected (" << expected.x << ", " << expected.y << ", " << expected.z
											 << "), got (" << actual.x << ", " << actual.y << ", " << actual.z << ")";
	}

	// Rotation matrices written out row by row, apart from the code under test.
	CMatrix4x4 RotationX(float a)
	{
		// Laid out for row vectors multiplied on the left, (x, y, z, 1) times M. Row 1 holds (0,
		// c, s), so the y axis turns toward z: with a = PI / 2, (0, 1, 0) becomes (0, 0, 1).
		float c = std::cos(a), s = std::sin(a);
		return MatrixOf({1, 0, 0, 0, 0, c, s, 0, 0, -s, c, 0, 0, 0, 0, 1});
	}
	CMatrix4x4 RotationY(float a)
	{
		float c = std::cos(a), s = std::sin(a);
		return MatrixOf({c, 0, -s, 0, 0, 1, 0, 0, s, 0, c, 0, 0, 0, 0, 1});
	}
	CMatrix4x4 RotationZ(float a)
	{
		float c = std::cos(a), s = std::sin(a);
		return MatrixOf({c, s, 0, 0, -s, c, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
	}

	// A matrix with no symmetry, so a transposed or mis-ordered result shows.
	const CMatrix4x4 g_matSkewed = MatrixOf({2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47, 53});
}

TEST(MatrixMath, ProductIsRowTimesColumnAndMayAliasItsOperands)
{
	// An asymmetric second operand: a b times g_matSkewed that happened to equal g_matSkewed times
	// b would hide swapped operands.
	const CMatrix4x4 b = MatrixOf({1, -2, 0.5f, 4, 0, 3, -1, 2, 7, 0, 1, -3, 2, 2, 2, 1});
	CMatrix4x4 result;
	result.SetMultiply(g_matSkewed, b);
	EXPECT_TRUE(MatricesNear(Product(g_matSkewed, b), result, 0.0f));
	// The two orders give different products for these matrices, so a SetMultiply that multiplied
	// b by a would fail here even with the first check passing.
	EXPECT_FALSE(MatricesNear(Product(b, g_matSkewed), result, 0.0f)) << "the operands are not swapped";

	CMatrix4x4 square = g_matSkewed;
	// Target and both operands are one object. SetMultiply has to read every source entry before
	// writing any, or partly overwritten entries would feed the later sums.
	square.SetMultiply(square, square);
	EXPECT_TRUE(MatricesNear(Product(g_matSkewed, g_matSkewed), square, 0.0f));

	CMatrix4x4 left = g_matSkewed;
	left.SetMultiply(left, b);
	EXPECT_TRUE(MatricesNear(Product(g_matSkewed, b), left, 0.0f));
	CMatrix4x4 right = b;
	right.SetMultiply(g_matSkewed, right);
	EXPECT_TRUE(MatricesNear(Product(g_matSkewed, b), right, 0.0f));
}

TEST(MatrixMath, RotationsApplyXThenYThenZToRowVectors)
{
	// Starts from the skewed matrix, so any entry that SetRotate left unwritten would show up
	// against the identity.
	CMatrix4x4 mat = g_matSkewed;
	mat.SetRotate(CVector3D(0, 0, 0));
	// A default-constructed CMatrix4x4 serves as the identity here and throughout the file, so
	// zero angles must give exactly that.
	EXPECT_EQ(CMatrix4x4(), mat);

	// A quarter turn about z carries the x axis onto y; tolerance absorbs the float error in
	// cos(PI / 2).
	mat.SetRotate(CVector3D(0, 0, PI / 2));
	EXPECT_TRUE(VectorsNear(CVector3D(0, 1, 0), mat.TransformCoordinate(CVector3D(1, 0, 0))));

	// The middle set has a pitch of exactly a quarter turn about y, where x and z rotations line
	// up, so a different order of factors can still give a different matrix.
	const float rgfAngles[][3] = {{0.3f, -1.1f, 2.5f}, {PI / 2, PI / 2, 0}, {-0.7f, 0.2f, -3.0f}};
	for (const auto& angles : rgfAngles)
	{
		mat.SetRotate(CVector3D(angles[0], angles[1], angles[2]));
		// The expected order for row vectors is v times Rx times Ry times Rz: x is applied first,
		// then y, then z.
		CMatrix4x4 expected = Product(Product(RotationX(angles[0]), RotationY(angles[1])), RotationZ(angles[2]));
		EXPECT_TRUE(MatricesNear(expected, mat)) << angles[0] << " " << angles[1] << " " << angles[2];
	}

	// Rotating (0, 1, 0) a quarter turn about x gives (0, 0, 1); a quarter turn
	// about y after that gives (1, 0, 0). The other order would give (0, 0, 1).
	mat.SetRotate(CVector3D(PI / 2, PI / 2, 0));
	EXPECT_TRUE(VectorsNear(CVector3D(1, 0, 0), mat.TransformCoordinate(CVector3D(0, 1, 0))));

	// Each single-axis setter replaces the whole matrix: mat still holds the previous combined
	// rotation, yet the result must equal the bare axis rotation.
	mat.SetRotateX(0.4f);
	EXPECT_TRUE(MatricesNear(RotationX(0.4f), mat));
	mat.SetRotateY(0.4f);
	EXPECT_TRUE(MatricesNear(RotationY(0.4f), mat));
	mat.SetRotateZ(0.4f);
	EXPECT_TRUE(MatricesNear(RotationZ(0.4f), mat));
}

TEST(MatrixMath, InverseUndoesTheMatrixAndRefusesSingularOnes)
{
	CMatrix4x4 scale;
	// Diagonal (2, 2, 2, 1): the determinant is 8, so the reciprocal is 0.125. The inverse halves
	// are powers of two and come out exact, which allows a tolerance of 0.
	scale.SetScale(CVector3D(2, 2, 2));
	CMatrix4x4 inverse = g_matSkewed;
	float fReciprocal = 0.0f;
	// The target starts as g_matSkewed to show that SetInverse overwrites every entry.
	ASSERT_TRUE(inverse.SetInverse(scale, fReciprocal));
	EXPECT_EQ(0.125f, fReciprocal);
	EXPECT_TRUE(MatricesNear(MatrixOf({0.5f, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 1}), inverse, 0.0f));

	// A rotation, scale and translation together, and a matrix that is no
	// transformation at all: either way M x inverse(M) is the identity.
	CMatrix4x4 transform, part;
	// The matrix is composed as rotation times scale times translation, using in-place SetMultiply
	// calls that rely on the aliasing checked in the first test.
	transform.SetRotate(CVector3D(0.3f, -1.2f, 0.8f));
	part.SetScale(CVector3D(1.5f, 0.5f, 3.0f));
	transform.SetMultiply(transform, part);
	part.SetTranslate(CVector3D(10, -4, 2));
	transform.SetMultiply(transform, part);
	const CMatrix4x4 general = MatrixOf({4, 7, 2, 3, 0, 5, -2, 1, 3, 0, 1, 6, 2, -1, 0, 5});
	// Both M times inverse and inverse times M are checked. The tolerance is 1e-4 because the
	// translation of 10 and the general matrix's entries magnify float rounding in the four-term
	// sums.
	for (const CMatrix4x4& mat : {transform, general})
	{
		ASSERT_TRUE(inverse.SetInverse(mat, fReciprocal));
		EXPECT_TRUE(MatricesNear(CMatrix4x4(), Product(mat, inverse), 1e-4f));
		EXPECT_TRUE(MatricesNear(CMatrix4x4(), Product(inverse, mat), 1e-4f));
	}
	ASSERT_TRUE(inverse.SetInverse(general, fReciprocal));
	EXPECT_FLOAT_EQ(1.0f / 40.0f, fReciprocal);   // det(general) = 40

	CMatrix4x4 self = general;
	// Inverting into the source itself must match the inverse computed into a separate target just
	// before.
	ASSERT_TRUE(self.SetInverse(self, fReciprocal));
	EXPECT_TRUE(MatricesNear(inverse, self, 0.0f)) << "inverting in place reads the whole source first";

	// Singular: all zero, and two equal rows. Nothing changes.
	CMatrix4x4 zero;
	zero.SetScale(CVector3D(0, 0, 0));
	zero.m[15] = 0;
	// Rows 0 and 1 are equal, so the determinant is zero even though no row is zero.
	const CMatrix4x4 twoEqualRows = MatrixOf({1, 2, 3, 4, 1, 2, 3, 4, 0, 1, 0, 1, 5, 0, 2, 1});
	for (const CMatrix4x4& mat : {zero, twoEqualRows})
	{
		CMatrix4x4 target = g_matSkewed;
		// Preset sentinel values. A refused inverse must leave both the target and the reciprocal
		// output untouched.
		fReciprocal = 42.0f;
		EXPECT_FALSE(target.SetInverse(mat, fReciprocal));
		EXPECT_EQ(g_matSkewed, target);
		EXPECT_EQ(42.0f, fReciprocal);
	}
}

TEST(MatrixMath, TranslateScaleAndTransformCoordinate)
{
	CMatrix4x4 mat = g_matSkewed;
	// The translation lands in indexes 12 to 14, the last row, where row vectors pick it up
	// through their w of 1.
	mat.SetTranslate(CVector3D(1, 2, 3));
	EXPECT_EQ(MatrixOf({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 2, 3, 1}), mat);
	EXPECT_EQ(CVector3D(1, 2, 3), mat.TransformCoordinate(CVector3D(0, 0, 0)));

	mat = g_matSkewed;
	mat.SetScale(CVector3D(2, 3, 4));
	EXPECT_EQ(MatrixOf({2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 0, 0, 0, 1}), mat);

	// x' = x m11 + y m21 + z m31 + m41, ...; the fourth column plays no part and
	// nothing is divided by w.
	CVector3D vec = g_matSkewed.TransformCoordinate(CVector3D(1, -1, 2));
	// The input (1, -1, 2) adds row 0, subtracts row 1, adds twice row 2 and adds row 3, so x = 2
	// - 11 + 46 + 41 = 78.
	EXPECT_EQ(CVector3D(2 - 11 + 46 + 41, 3 - 13 + 58 + 43, 5 - 17 + 62 + 47), vec);
}

TEST(Colours, NamedColoursHaveTheirValues)
{
	const struct { const CARGB& m_Colour; uint32 m_uiValue; } rgColours[] = {
		{CARGB::Black, 0xFF000000u}, {CARGB::White, 0xFFFFFFFFu}, {CARGB::Transparent, 0x00000000u},
		{CARGB::Red, 0xFFFF0000u}, {CARGB::Lime, 0xFF00FF00u}, {CARGB::Green, 0xFF007F00u},
		{CARGB::Blue, 0xFF0000FFu}, {CARGB::Yellow, 0xFFFFFF00u}, {CARGB::Fuchsia, 0xFFFF00FFu},
		{CARGB::Aqua, 0xFF00FFFFu}, {CARGB::Silver, 0xFFC3C3C3u}, {CARGB::Orange, 0xFFFF7F00u},
		{CARGB::SkyBlue, 0xFF66CCFFu},
	};
	for (const auto& colour : rgColours)
		EXPECT_EQ(colour.m_uiValue, colour.m_Colour.m_uiColour) << std::hex << colour.m_uiValue;

	// Transparent is black with zero alpha.
	EXPECT_EQ(CARGB(0, 0, 0, 0), CARGB::Transparent);
	// Masking the top byte off Black must give Transparent, which ties the alpha channel to the
	// top byte.
	EXPECT_EQ(CARGB::Black.m_uiColour & 0x00FFFFFFu, CARGB::Transparent.m_uiColour);

	// Constructor arguments run alpha, red, green, blue, and pack as 0xAARRGGBB.
	CARGB colour(0x80, 0x10, 0x20, 0x30);
	EXPECT_EQ(0x80102030u, colour.m_uiColour);
	EXPECT_EQ(0x80, colour.GetAlpha());
	EXPECT_EQ(0x10, colour.GetRed());
	EXPECT_EQ(0x20, colour.GetGreen());
	EXPECT_EQ(0x30, colour.GetBlue());
	uint8 rgBytes[4];
	// Reads the object's first four bytes directly. The expected order holds on a little-endian
	// host, where the packed integer's low byte, blue, comes first.
	memcpy(rgBytes, &colour, sizeof(rgBytes));
	EXPECT_EQ((std::vector<uint8>{0x30, 0x20, 0x10, 0x80}), std::vector<uint8>(rgBytes, rgBytes + 4))
		<< "stored blue, green, red, alpha";
}

// The natives through the call state.

namespace
{
	// Holds one reference to a native's return value, keeping it alive after the call state that
	// produced it is gone.
	typedef Strong<CArgument> ArgRef;

	// The result of one native call: its boolean return, the state's error text, and the returned
	// argument, which is empty when the native returned nothing.
	struct tOutcome
	{
		bool m_bResult = false;
		std::string m_strError;
		ArgRef m_pValue;
	};

	// Each helper returns a newly allocated argument. Call takes the pointers over through
	// AddAndOwn, so tests pass them inline and never free them.
	CArgument* Num(double d) { return new CArgumentDouble(d); }
	CArgument* Int(int32 i) { return new CArgumentInteger(i); }
	CArgument* Text(const char* sz) { return new CArgumentString(sz); }
	CArgument* V2(float x, float y) { return new CArgumentVector2D(CVector2D(x, y)); }
	CArgument* V3(float x, float y, float z) { return new CArgumentVector3D(CVector3D(x, y, z)); }
	CArgument* M(const CMatrix4x4& mat) { return new CArgumentMatrix4x4(mat); }

	CVector2D AsVec2(const tOutcome& outcome)
	{
		// The sentinel (-999, -999) comes back when the result is not a Vector2D. The failure is
		// recorded together with the native's error text, and the test goes on with a value that
		// cannot match.
		CVector2D vec(-999, -999);
		if (outcome.m_pValue && outcome.m_pValue->IsVector2D())
			outcome.m_pValue->ToVector2D(vec);
		else
			ADD_FAILURE() << "no Vector2D result (" << outcome.m_strError << ")";
		return vec;
	}

	CVector3D AsVec3(const tOutcome& outcome)
	{
		CVector3D vec(-999, -999, -999);
		if (outcome.m_pValue && outcome.m_pValue->IsVector3D())
			outcome.m_pValue->ToVector3D(vec);
		else
			ADD_FAILURE() << "no Vector3D result (" << outcome.m_strError << ")";
		return vec;
	}

	// Any numeric argument type passes IsNumber and is widened to double. -999 marks a missing or
	// non-number result.
	double AsNumber(const tOutcome& outcome)
	{
		double d = -999;
		if (outcome.m_pValue && outcome.m_pValue->IsNumber())
			outcome.m_pValue->ToNumber(d);
		else
			ADD_FAILURE() << "no number result (" << outcome.m_strError << ")";
		return d;
	}

	// Calls natives directly through a CNativeState on a bare CScripting, without any script
	// language. This isolates the argument checks and results from the bindings.
	class VectorNatives : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			// Global functions are registered before the vector classes. The classes end up in
			// m_Global, which the class pointers below are read from.
			Reflection::RegisterGlobalFunctions(&m_Scripting);
			Reflection::RegisterVectorClasses(&m_Scripting);
			m_pVec2 = m_Scripting.m_Global.m_pVec2Class;
			m_pVec3 = m_Scripting.m_Global.m_pVec3Class;
			m_pMatrix = m_Scripting.m_Global.m_pMatrix4x4Class;
			ASSERT_NE(nullptr, m_pVec2);
			ASSERT_NE(nullptr, m_pVec3);
			ASSERT_NE(nullptr, m_pMatrix);
		}

		// Calls the function with `this` and the arguments (their references are taken over).
		tOutcome Call(const ReflectedFunction& function, CBaseObject* pThis, std::vector<CArgument*> args = {})
		{
			// The array is sized for the arguments and owns each one, so every argument is
			// released when it goes out of scope at the end of the call.
			CArgumentArray arguments(args.size());
			for (CArgument* pArgument : args)
				arguments.AddAndOwn(pArgument);
			CNativeState state(&m_Scripting, nullptr, &arguments, pThis);
			tOutcome outcome;
			// The native receives the argument count as int, while the array reports it as a size.
			outcome.m_bResult = function.Call(&state, static_cast<int>(arguments.GetCount()));
			outcome.m_strError = state.GetError();
			// The return value is taken into a strong reference before the state goes out of
			// scope, so the outcome keeps it.
			outcome.m_pValue = state.GetReturnArgument();
			return outcome;
		}

		const ReflectedFunction& Method(ReflectedClass* pClass, const char* szName)
		{
			// A linear search by name. GetName can be null, and strcmp is only reached for
			// non-null names.
			for (ReflectedFunction* pMethod : pClass->m_Methods)
				if (pMethod->m_Function.GetName() && strcmp(pMethod->m_Function.GetName(), szName) == 0)
					return *pMethod;
			// On a miss the failure is recorded and the default m_NoFunction is returned, so
			// callers always get a reference they can pass on.
			ADD_FAILURE() << pClass->GetName() << " has no method " << szName;
			return m_NoFunction;
		}

		const ReflectedFunction& Global(const char* szName)
		{
			for (ReflectedFunction* pFunction : m_Scripting.m_Global.m_Functions)
				if (pFunction->m_Function.GetName() && strcmp(pFunction->m_Function.GetName(), szName) == 0)
					return *pFunction;
			ADD_FAILURE() << "no global function " << szName;
			return m_NoFunction;
		}

		tOutcome CallMethod(CBaseObject* pThis, const char* szName, std::vector<CArgument*> args = {})
		{
			// The method is looked up on the class of pThis itself, so calling a name on a Vec2
			// finds the Vec2 method of that name, not a Vec3 one.
			return Call(Method(pThis->GetReflectedClass(), szName), pThis, std::move(args));
		}

		tOutcome CallGlobal(const char* szName, std::vector<CArgument*> args)
		{
			return Call(Global(szName), nullptr, std::move(args));
		}

		// A new instance made by the class constructor (as the bindings make them).
		Strong<CBaseObject> New(ReflectedClass* pClass, std::vector<CArgument*> args = {})
		{
			// The constructor runs with a null this, and the new object comes back as the return
			// argument. The class check below confirms the constructor made an object of the class
			// that was called.
			tOutcome outcome = Call(pClass->m_Constructor, nullptr, std::move(args));
			EXPECT_TRUE(outcome.m_bResult) << outcome.m_strError;
			CBaseObject* pObject = outcome.m_pValue && outcome.m_pValue->IsObject() ? outcome.m_pValue->ToObject() : nullptr;
			EXPECT_NE(nullptr, pObject);
			if (pObject)
			{
				EXPECT_EQ(pClass, pObject->GetReflectedClass());
			}
			return Strong<CBaseObject>(pObject);
		}

		tOutcome Get(CBaseObject* pThis, const char* szProperty)
		{
			// Looks up the property on the object's own class. A getter gets no arguments, only
			// this.
			ReflectedProperty* pProperty = pThis->GetReflectedClass()->GetProperty(szProperty);
			if (!pProperty)
			{
				ADD_FAILURE() << "no property " << szProperty;
				return tOutcome();
			}
			CNativeState state(&m_Scripting, nullptr, nullptr, pThis);
			tOutcome outcome;
			outcome.m_bResult = pProperty->Get(&state);
			outcome.m_strError = state.GetError();
			outcome.m_pValue = state.GetReturnArgument();
			return outcome;
		}

		tOutcome Set(CBaseObject* pThis, const char* szProperty, CArgument* pValue)
		{
			// The value is put into the array before the property is looked up, so it is owned and
			// released even when the property is missing.
			CArgumentArray arguments(1);
			arguments.AddAndOwn(pValue);
			ReflectedProperty* pProperty = pThis->GetReflectedClass()->GetProperty(szProperty);
			if (!pProperty)
			{
				ADD_FAILURE() << "no property " << szProperty;
				return tOutcome();
			}
			CNativeState state(&m_Scripting, nullptr, &arguments, pThis);
			tOutcome outcome;
			// Setters return nothing, so the outcome carries only the result and the error text.
			outcome.m_bResult = pProperty->Set(&state);
			outcome.m_strError = state.GetError();
			return outcome;
		}

		template<class T>
		T& ValueOf(CBaseObject* pObject)
		{
			// A reference dynamic_cast throws std::bad_cast when the object is not a
			// CObjectValue<T>, so a wrong type aborts the test instead of reading foreign memory.
			// The reference it returns lets tests write the value in place.
			return dynamic_cast<CObjectValue<T>&>(*pObject).m_Value;
		}

		CScripting m_Scripting;
		ReflectedClass* m_pVec2 = nullptr;
		ReflectedClass* m_pVec3 = nullptr;
		ReflectedClass* m_pMatrix = nullptr;
		// A default function returned by the lookups when a name is not found.
		ReflectedFunction m_NoFunction;
	};
}

TEST_F(VectorNatives, ClassesAndFunctionsAreRegisteredWithTheirMasks)
{
	const ReflectedNamespace& global = m_Scripting.m_Global;
	// The three classes are registered in the order Matrix4x4, Vec2, Vec3, and the index checks
	// rely on that order.
	ASSERT_EQ(3u, global.m_Classes.size());
	EXPECT_STREQ("Matrix4x4", global.m_Classes[0]->GetName());
	EXPECT_STREQ("Vec2", global.m_Classes[1]->GetName());
	EXPECT_STREQ("Vec3", global.m_Classes[2]->GetName());
	EXPECT_STREQ("iii|i", Global("toColour").m_Function.GetMask());
	EXPECT_EQ(3, Global("toColour").m_Function.CalcArgumentCount());
	EXPECT_STREQ("z*", Global("inPoly").m_Function.GetMask());
	EXPECT_STREQ("txx*", Method(m_pMatrix, "setMultiply").m_Function.GetMask());
	EXPECT_STREQ("tvf", Method(m_pVec3, "sphericalInterpolate").m_Function.GetMask());
	EXPECT_STREQ("tzf", Method(m_pVec2, "interpolate").m_Function.GetMask());
	// Sixteen properties, m11 to m44, one for each element.
	EXPECT_EQ(16u, m_pMatrix->m_Properties.size());
	ASSERT_NE(nullptr, m_pVec3->GetProperty("length"));
	EXPECT_TRUE(m_pVec3->GetProperty("length")->IsReadOnly());
	EXPECT_TRUE(m_pVec3->GetProperty("squaredLength")->IsReadOnly());
	EXPECT_FALSE(m_pVec3->GetProperty("z")->IsReadOnly());

	// Objects of the classes travel as vector and matrix values.
	Strong<CBaseObject> pVec = New(m_pVec3, {Num(1), Num(2), Num(3)});
	// Converts the object into a plain vector argument; Adopt takes over the reference that
	// ToArgument returns.
	ArgRef pArgument = ArgRef::Adopt(Reflection::ToArgument(pVec, &m_Scripting));
	ASSERT_TRUE(pArgument->IsVector3D());
	CVector3D vec;
	pArgument->ToVector3D(vec);
	EXPECT_EQ(CVector3D(1, 2, 3), vec);
}

TEST_F(VectorNatives, ConstructorsFillMissingValuesWithZeroAndCheckTheGivenOnes)
{
	// An integer argument is accepted as a number, and missing components become 0.
	EXPECT_EQ(CVector2D(5, 0), ValueOf<CVector2D>(New(m_pVec2, {Int(5)})));
	EXPECT_EQ(CVector2D(0, 0), ValueOf<CVector2D>(New(m_pVec2)));
	// A third argument to Vec2 is ignored rather than refused.
	EXPECT_EQ(CVector2D(1.5f, -2), ValueOf<CVector2D>(New(m_pVec2, {Num(1.5), Int(-2), Num(9)})));
	EXPECT_EQ(CVector3D(1, 2, 0), ValueOf<CVector3D>(New(m_pVec3, {Num(1), Num(2)})));
	// The Matrix4x4 constructor ignores its argument and always starts from the identity.
	EXPECT_EQ(CMatrix4x4(), ValueOf<CMatrix4x4>(New(m_pMatrix, {Num(7)})));

	// A string holding a number is not converted; the argument position in the error text counts
	// from 1.
	tOutcome outcome = Call(m_pVec3->m_Constructor, nullptr, {Num(1), Text("2")});
	EXPECT_FALSE(outcome.m_bResult);
	EXPECT_EQ("Expected number for argument 2", outcome.m_strError);

	// The bindings make the objects for vector results through the constructor with no arguments.
	CBaseObject* pObject = Reflection::Construct(&m_Scripting, m_pVec3);
	ASSERT_NE(nullptr, pObject);
	EXPECT_EQ(CVector3D(), ValueOf<CVector3D>(pObject));
	pObject->Release();
}

TEST_F(VectorNatives, PropertiesReadAndWriteComponentsAndElements)
{
	Strong<CBaseObject> pVec2 = New(m_pVec2, {Num(1), Num(2)});
	EXPECT_EQ(2.0, AsNumber(Get(pVec2, "y")));
	EXPECT_TRUE(Set(pVec2, "x", Num(-4.5)).m_bResult);
	EXPECT_EQ(CVector2D(-4.5f, 2), ValueOf<CVector2D>(pVec2));

	Strong<CBaseObject> pVec3 = New(m_pVec3, {Num(2), Num(3), Num(6)});
	EXPECT_EQ(6.0, AsNumber(Get(pVec3, "z")));
	// (2, 3, 6) has length sqrt(4 + 9 + 36) = 7, and squared length 49.
	EXPECT_EQ(7.0, AsNumber(Get(pVec3, "length")));
	EXPECT_EQ(49.0, AsNumber(Get(pVec3, "squaredLength")));
	// A refused write leaves every component as it was.
	tOutcome outcome = Set(pVec3, "y", Text("x"));
	EXPECT_FALSE(outcome.m_bResult);
	EXPECT_EQ("Expected number for argument 1", outcome.m_strError);
	EXPECT_EQ(CVector3D(2, 3, 6), ValueOf<CVector3D>(pVec3));

	// mRC is element (R, C), stored at 4 (R - 1) + (C - 1).
	Strong<CBaseObject> pMatrix = New(m_pMatrix);
	for (int r = 1; r <= 4; r++)
		for (int c = 1; c <= 4; c++)
		{
			std::string name = "m" + std::to_string(r) + std::to_string(c);
			ASSERT_TRUE(Set(pMatrix, name.c_str(), Int(r * 10 + c)).m_bResult) << name;
		}
	for (int i = 0; i < 16; i++)
		EXPECT_EQ((i / 4 + 1) * 10 + i % 4 + 1, ValueOf<CMatrix4x4>(pMatrix).m[i]) << i;
	EXPECT_EQ(34.0, AsNumber(Get(pMatrix, "m34")));
}

TEST_F(VectorNatives, MethodsRefuseAThisOfAnotherKind)
{
	Strong<CBaseObject> pVec2 = New(m_pVec2, {Num(1), Num(2)});
	// A Vec3 method called with a Vec2 as this is refused, not read as a shorter vector.
	tOutcome outcome = Call(Method(m_pVec3, "normalise"), pVec2);
	EXPECT_FALSE(outcome.m_bResult);
	EXPECT_EQ("Vec3 expected for 'this'", outcome.m_strError);

	outcome = Call(Method(m_pMatrix, "setIdentity"), nullptr);
	EXPECT_FALSE(outcome.m_bResult);
	EXPECT_EQ("'this' is null", outcome.m_strError);

	// A class derived from Vec3 whose objects hold no vector (a module's class,
	// say) is refused instead of being read as one.
	ReflectedClass* pDerived = m_Scripting.m_Global.NewClass("Marker", m_pVec3);
	Strong<CBaseObject> pMarker = Strong<CBaseObject>::Adopt(new CBaseObject());
	pMarker->SetReflectedClass(pDerived);
	for (const char* szMethod : {"normalise", "crossProduct", "cartesianToPolar"})
	{
		outcome = Call(Method(m_pVec3, szMethod), pMarker, {V3(1, 2, 3)});
		EXPECT_FALSE(outcome.m_bResult) << szMethod;
		EXPECT_EQ("Vec3 expected for 'this'", outcome.m_strError) << szMethod;
	}
	// The property getters refuse it with the same text as the methods.
	EXPECT_EQ("Vec3 expected for 'this'", Get(pMarker, "x").m_strError);
}

TEST_F(VectorNatives, ToStringFormatsThreeDecimalsAndRefusesLongTexts)
{
	Strong<CBaseObject> pVec2 = New(m_pVec2, {Num(1), Num(-2.5)});
	tOutcome outcome = Call(m_pVec2->m_ToString, pVec2);
	ASSERT_TRUE(outcome.m_bResult);
	// Each component is printed with three decimals after its label.
	EXPECT_STREQ("X: 1.000 Y: -2.500", outcome.m_pValue->ToString());

	// 0.1236 rounds to 0.124, and 1e6 prints in full with no exponent.
	Strong<CBaseObject> pVec3 = New(m_pVec3, {Num(0.1236), Num(0), Num(1e6)});
	outcome = Call(m_pVec3->m_ToString, pVec3);
	ASSERT_TRUE(outcome.m_bResult);
	EXPECT_STREQ("X: 0.124 Y: 0.000 Z: 1000000.000", outcome.m_pValue->ToString());

	// Three components near the float limit need well over 128 characters.
	Strong<CBaseObject> pHuge = New(m_pVec3, {Num(-3e38), Num(-3e38), Num(-3e38)});
	outcome = Call(m_pVec3->m_ToString, pHuge);
	EXPECT_FALSE(outcome.m_bResult);
	EXPECT_EQ("Unable to generate the string", outcome.m_strError);
	// Two such components still fit.
	Strong<CBaseObject> pLong2 = New(m_pVec2, {Num(-3e38), Num(-3e38)});
	EXPECT_TRUE(Call(m_pVec2->m_ToString, pLong2).m_bResult);
}

TEST_F(VectorNatives, CloneMakesAnIndependentObject)
{
	// The reflection functions are registered only in this test; the fixture's SetUp does not
	// register them.
	Reflection::RegisterReflectionFunctions(&m_Scripting);
	Strong<CBaseObject> pVec3 = New(m_pVec3, {Num(1), Num(2), Num(3)});
	Strong<CBaseObject> pVec2 = New(m_pVec2, {Num(4), Num(5)});
	for (CBaseObject* pOriginal : {pVec3.Get(), pVec2.Get()})
	{
		// Through reflection.clone, as scripts reach it.
		const ReflectedFunction* pClone = nullptr;
		// Searches the reflection namespace for clone, keeping the last match.
		for (ReflectedFunction* pFunction : m_Scripting.m_pReflection->m_Functions)
			if (strcmp(pFunction->m_Function.GetName(), "clone") == 0)
				pClone = pFunction;
		ASSERT_NE(nullptr, pClone);
		tOutcome outcome = Call(*pClone, nullptr, {new CArgumentObject(pOriginal)});
		ASSERT_TRUE(outcome.m_bResult) << outcome.m_strError;
		CBaseObject* pCopy = outcome.m_pValue->ToObject();
		ASSERT_NE(nullptr, pCopy);
		EXPECT_NE(pOriginal, pCopy);
		EXPECT_EQ(pOriginal->GetReflectedClass(), pCopy->GetReflectedClass());
		// Writing the copy's x must not reach the original, which shows the copy has its own
		// storage.
		EXPECT_TRUE(Set(pCopy, "x", Num(100)).m_bResult);
		EXPECT_EQ(100.0, AsNumber(Get(pCopy, "x")));
		EXPECT_NE(100.0, AsNumber(Get(pOriginal, "x")));
		EXPECT_EQ(AsNumber(Get(pOriginal, "y")), AsNumber(Get(pCopy, "y")));
	}
}

TEST_F(VectorNatives, Vec3ArithmeticReturnsValuesAndLeavesThisAlone)
{
	Strong<CBaseObject> pVec = New(m_pVec3, {Num(1), Num(2), Num(3)});
	// (1, 2, 3) cross (4, 5, 6) is (2*6 - 3*5, 3*4 - 1*6, 1*5 - 2*4) = (-3, 6, -3).
	EXPECT_TRUE(VectorsNear(CVector3D(2 * 6 - 3 * 5, 3 * 4 - 1 * 6, 1 * 5 - 2 * 4),
		AsVec3(CallMethod(pVec, "crossProduct", {V3(4, 5, 6)}))));
	EXPECT_TRUE(VectorsNear(CVector3D(2.5f, 3.5f, 4.5f), AsVec3(CallMethod(pVec, "midPoint", {V3(4, 5, 6)}))));
	EXPECT_EQ(32.0, AsNumber(CallMethod(pVec, "dotProduct", {V3(4, 5, 6)})));
	// absDotProduct sums the absolute products: with (-4, 5, -6) it gives 4 + 10 + 18 = 32, where
	// dotProduct gives -12.
	EXPECT_EQ(1.0 * 4 + 2 * 5 + 3 * 6, AsNumber(CallMethod(pVec, "absDotProduct", {V3(-4, 5, -6)})));
	EXPECT_EQ(-4.0 + 10 - 18, AsNumber(CallMethod(pVec, "dotProduct", {V3(-4, 5, -6)})));
	// The difference vector is (3, 3, 3), so the squared distance is 27 and the distance is
	// sqrt(27).
	EXPECT_EQ(27.0, AsNumber(CallMethod(pVec, "squaredDistance", {V3(4, 5, 6)})));
	EXPECT_FLOAT_EQ(std::sqrt(27.0f), (float)AsNumber(CallMethod(pVec, "distance", {V3(4, 5, 6)})));
	// addPolar with r = 2 at angle PI / 2 adds about (0, 2) to x and y, while z stays 3.
	EXPECT_TRUE(VectorsNear(CVector3D(1, 4, 3), AsVec3(CallMethod(pVec, "addPolar", {Num(2), Num(PI / 2)}))));
	// r = 2, polar angle pi/2 (in the plane), azimuth 0: two along x.
	EXPECT_TRUE(VectorsNear(CVector3D(3, 2, 3), AsVec3(CallMethod(pVec, "addSpherical", {Num(2), Num(PI / 2), Num(0)}))));
	// Polar angle 0: straight up z.
	EXPECT_TRUE(VectorsNear(CVector3D(1, 2, 5), AsVec3(CallMethod(pVec, "addSpherical", {Num(2), Num(0), Num(1)}))));
	// An array of three numbers serves as a vector too.
	CArgumentArray* pArray = new CArgumentArray(3);
	// The array mixes integer, float and double entries, and every one is read as a component.
	pArray->AddNumber(4), pArray->AddNumber(5.0f), pArray->AddNumber(6.0);
	EXPECT_EQ(32.0, AsNumber(CallMethod(pVec, "dotProduct", {pArray})));
	// None of the calls above changed this.
	EXPECT_EQ(CVector3D(1, 2, 3), ValueOf<CVector3D>(pVec));

	Strong<CBaseObject> pPoint = New(m_pVec3, {Num(0), Num(-2), Num(5)});
	// (0, -2, 5) gives r = 2 from x and y, angle atan2(-2, 0) = -PI / 2, and z passed through
	// unchanged.
	EXPECT_TRUE(VectorsNear(CVector3D(2, -PI / 2, 5), AsVec3(CallMethod(pPoint, "cartesianToPolar"))));
	Strong<CBaseObject> pDiagonal = New(m_pVec3, {Num(1), Num(1), Num(std::sqrt(2.0))});
	// (1, 1, sqrt 2) has length 2; both its polar and azimuth angles are PI / 4.
	EXPECT_TRUE(VectorsNear(CVector3D(2, PI / 4, PI / 4), AsVec3(CallMethod(pDiagonal, "cartesianToSpherical"))));
	// At the origin the length is 0 and the angle component comes out NaN, so it is checked with
	// isnan rather than VectorsNear.
	CVector3D vecOrigin = AsVec3(CallMethod(New(m_pVec3), "cartesianToSpherical"));
	EXPECT_EQ(0.0f, vecOrigin.x);
	EXPECT_TRUE(std::isnan(vecOrigin.y));
	EXPECT_EQ(0.0f, vecOrigin.z);

	// A Vec2 is refused where a Vector3D is expected.
	tOutcome outcome = CallMethod(pVec, "distance", {V2(1, 2)});
	EXPECT_FALSE(outcome.m_bResult);
	EXPECT_EQ("Expected Vector3D for argument 1", outcome.m_strError);
	outcome = CallMethod(pVec, "addSpherical", {Num(1), Num(2)});
	EXPECT_EQ("Expected number for argument 3", outcome.m_strError);
}

TEST_F(VectorNatives, NormaliseScalesThisInPlaceAndReturnsTheOldLength)
{
	Strong<CBaseObject> pVec = New(m_pVec3, {Num(3), Num(4), Num(0)});
	// (3, 4, 0) has length 5 and scales in place to (0.6, 0.8, 0).
	EXPECT_EQ(5.0, AsNumber(CallMethod(pVec, "normalise")));
	EXPECT_TRUE(VectorsNear(CVector3D(0.6f, 0.8f, 0), ValueOf<CVector3D>(pVec)));

	Strong<CBaseObject> pZero = New(m_pVec3);
	// The zero vector returns 0 and stays exactly zero rather than turning into NaN.
	EXPECT_EQ(0.0, AsNumber(CallMethod(pZero, "normalise")));
	EXPECT_EQ(CVector3D(0, 0, 0), ValueOf<CVector3D>(pZero));
}

TEST_F(VectorNatives, BlendsClampOnlyWhereTheyShould)
{
	// In the cases below, v is (3, 6, 9), so v - this is (2, 4, 6), and the result is this plus
	// factor times that difference.
	Strong<CBaseObject> pVec = New(m_pVec3, {Num(1), Num(2), Num(3)});
	const struct
	{
		const char* m_szMethod;
		double m_dFactor;
		CVector3D m_vecExpected;
	} rgCases[] = {
		{"interpolate", 0.5, CVector3D(2, 4, 6)},
		{"interpolate", 2, CVector3D(3, 6, 9)},      // clamped to 1: the other vector
		{"interpolate", -3, CVector3D(-1, -2, -3)},  // clamped to -1: this - (v - this)
		{"extrapolate", 2, CVector3D(5, 10, 15)},
		{"extrapolate", -3, CVector3D(-5, -10, -15)},
	};
	for (const auto& test : rgCases)
	{
		EXPECT_TRUE(VectorsNear(test.m_vecExpected, AsVec3(CallMethod(pVec, test.m_szMethod, {V3(3, 6, 9), Num(test.m_dFactor)}))))
			<< test.m_szMethod << " " << test.m_dFactor;
	}
	// The blends return new values and leave this unchanged.
	EXPECT_EQ(CVector3D(1, 2, 3), ValueOf<CVector3D>(pVec));

	Strong<CBaseObject> pVec2 = New(m_pVec2, {Num(1), Num(2)});
	// A factor of 5 is clamped to 1, which gives the other vector (3, 6).
	CVector2D vec = AsVec2(CallMethod(pVec2, "interpolate", {V2(3, 6), Num(5)}));
	EXPECT_EQ(CVector2D(3, 6), vec);
	// (1, 2) + -1.5 * (2, 4) = (-2, -4).
	vec = AsVec2(CallMethod(pVec2, "extrapolate", {V2(3, 6), Num(-1.5)}));
	EXPECT_EQ(CVector2D(-2, -4), vec);

	// The Vec2 blend refuses a Vec3 as its first argument.
	tOutcome outcome = CallMethod(pVec2, "interpolate", {V3(1, 2, 3), Num(1)});
	EXPECT_EQ("Expected Vector2D for argument 1", outcome.m_strError);
	outcome = CallMethod(pVec, "interpolate", {V3(1, 2, 3)});
	EXPECT_EQ("Expected number for argument 2", outcome.m_strError);
}

TEST_F(VectorNatives, SphericalBlendsTurnThroughTheAngleOfTheDotProduct)
{
	// From (1, 0) toward (0.6, 0.8): dot 0.6, so the full turn is acos(0.6), along
	// the direction of (v - this) made unit length.
	Strong<CBaseObject> pVec2 = New(m_pVec2, {Num(1), Num(0)});
	CVector2D vec = AsVec2(CallMethod(pVec2, "sphericalInterpolate", {V2(0.6f, 0.8f), Num(1)}));
	// v - this is (-0.4, 0.8), and the turn is acos(0.6), so its cosine is 0.6 and its sine 0.8.
	// The result is 0.6 * this plus 0.8 * the unit direction.
	float fInverseLength = 1.0f / std::sqrt(0.4f * 0.4f + 0.8f * 0.8f);
	EXPECT_NEAR(0.6f - 0.8f * 0.4f * fInverseLength, vec.x, 1e-5f);
	EXPECT_NEAR(0.8f * 0.8f * fInverseLength, vec.y, 1e-5f);

	// A factor of 4 is clamped to 1, which gives exactly the full-turn result above.
	CVector2D vecClamped = AsVec2(CallMethod(pVec2, "sphericalInterpolate", {V2(0.6f, 0.8f), Num(4)}));
	EXPECT_EQ(vec, vecClamped);
	CVector2D vecFree = AsVec2(CallMethod(pVec2, "sphericalExtrapolate", {V2(0.6f, 0.8f), Num(4)}));
	EXPECT_FALSE(vec == vecFree);
	// A factor of 0 returns this exactly.
	CVector2D vecStart = AsVec2(CallMethod(pVec2, "sphericalExtrapolate", {V2(0.6f, 0.8f), Num(0)}));
	EXPECT_EQ(CVector2D(1, 0), vecStart);

	// The vectors are not normalised: a dot product above 1 has no angle.
	Strong<CBaseObject> pLong = New(m_pVec3, {Num(2), Num(0), Num(0)});
	// The dot product is 2 * 3 = 6. acos of a value above 1 is NaN, and the NaN spreads to every
	// component.
	CVector3D vecNaN = AsVec3(CallMethod(pLong, "sphericalInterpolate", {V3(3, 0, 0), Num(0.5)}));
	EXPECT_TRUE(std::isnan(vecNaN.x) && std::isnan(vecNaN.y) && std::isnan(vecNaN.z));
}

TEST_F(VectorNatives, Vec2PolarConversions)
{
	Strong<CBaseObject> pVec2 = New(m_pVec2, {Num(-3), Num(4)});
	// (-3, 4) has radius 5 and angle atan2(4, -3).
	CVector2D vec = AsVec2(CallMethod(pVec2, "cartesianToPolar"));
	EXPECT_FLOAT_EQ(5.0f, vec.x);
	EXPECT_FLOAT_EQ(std::atan2(4.0f, -3.0f), vec.y);
	// Adding radius 2 at angle PI moves x by -2, giving (-5, 4), with y off only by sin(PI)
	// rounding.
	vec = AsVec2(CallMethod(pVec2, "addPolar", {Num(2), Num(PI)}));
	EXPECT_NEAR(-5.0f, vec.x, 1e-5f);
	EXPECT_NEAR(4.0f, vec.y, 1e-5f);
	EXPECT_EQ("Expected number for argument 2", CallMethod(pVec2, "addPolar", {Num(2)}).m_strError);
}

TEST_F(VectorNatives, MatrixBuildersAndTransform)
{
	Strong<CBaseObject> pMatrix = New(m_pMatrix);
	// Holds a reference into the object's value, so it sees every change the methods below make.
	CMatrix4x4& mat = ValueOf<CMatrix4x4>(pMatrix);
	EXPECT_EQ(CMatrix4x4(), mat);

	ASSERT_TRUE(CallMethod(pMatrix, "setTranslate", {V3(1, 2, 3)}).m_bResult);
	EXPECT_EQ(CVector3D(1, 2, 3), AsVec3(CallMethod(pMatrix, "transformCoordinate", {V3(0, 0, 0)})));
	// getVector3(3) is the last row, the translation; getVector3(1) is row 1, still (0, 1, 0)
	// after a translate.
	EXPECT_EQ(CVector3D(1, 2, 3), AsVec3(CallMethod(pMatrix, "getVector3", {Int(3)})));
	EXPECT_EQ(CVector3D(0, 1, 0), AsVec3(CallMethod(pMatrix, "getVector3", {Int(1)})));

	ASSERT_TRUE(CallMethod(pMatrix, "setRotateZ", {Num(PI / 2)}).m_bResult);
	EXPECT_TRUE(VectorsNear(CVector3D(0, 1, 0), AsVec3(CallMethod(pMatrix, "transformCoordinate", {V3(1, 0, 0)}))));
	ASSERT_TRUE(CallMethod(pMatrix, "setRotateX", {Num(0.5)}).m_bResult);
	EXPECT_TRUE(MatricesNear(RotationX(0.5f), mat));
	ASSERT_TRUE(CallMethod(pMatrix, "setRotateY", {Num(0.5)}).m_bResult);
	EXPECT_TRUE(MatricesNear(RotationY(0.5f), mat));
	ASSERT_TRUE(CallMethod(pMatrix, "setRotate", {V3(0.1f, 0.2f, 0.3f)}).m_bResult);
	EXPECT_TRUE(MatricesNear(Product(Product(RotationX(0.1f), RotationY(0.2f)), RotationZ(0.3f)), mat));

	ASSERT_TRUE(CallMethod(pMatrix, "setScale", {V3(2, 3, 4)}).m_bResult);
	EXPECT_EQ(MatrixOf({2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 0, 0, 0, 1}), mat);
	ASSERT_TRUE(CallMethod(pMatrix, "setIdentity").m_bResult);
	EXPECT_EQ(CMatrix4x4(), mat);

	// A vector is refused where an angle is expected, and a number where a vector is expected.
	EXPECT_EQ("Expected number for argument 1", CallMethod(pMatrix, "setRotateZ", {V3(1, 2, 3)}).m_strError);
	EXPECT_EQ("Expected Vector3D for argument 1", CallMethod(pMatrix, "setTranslate", {Num(1)}).m_strError);
}

TEST_F(VectorNatives, MultiplyChainsItsArgumentsAndStopsAtTheFirstBadOne)
{
	const CMatrix4x4 a = g_matSkewed;
	const CMatrix4x4 b = MatrixOf({1, -2, 0.5f, 4, 0, 3, -1, 2, 7, 0, 1, -3, 2, 2, 2, 1});
	CMatrix4x4 c;
	c.SetRotate(CVector3D(0.3f, 0.2f, 0.1f));

	Strong<CBaseObject> pMatrix = New(m_pMatrix);
	CMatrix4x4& mat = ValueOf<CMatrix4x4>(pMatrix);
	// The product runs left to right, a times b times c. Entries of g_matSkewed reach 53, so the
	// products are large and float rounding needs the loose 1e-2.
	ASSERT_TRUE(CallMethod(pMatrix, "setMultiply", {M(a), M(b), M(c)}).m_bResult);
	EXPECT_TRUE(MatricesNear(Product(Product(a, b), c), mat, 1e-2f));

	mat = c;
	// multiply with no arguments leaves the matrix unchanged.
	ASSERT_TRUE(CallMethod(pMatrix, "multiply").m_bResult);
	EXPECT_EQ(c, mat);
	// multiply keeps this on the left: c times b, then times a.
	ASSERT_TRUE(CallMethod(pMatrix, "multiply", {M(b), M(a)}).m_bResult);
	EXPECT_TRUE(MatricesNear(Product(Product(c, b), a), mat, 1e-2f));

	// The second factor is no matrix: the first product stays.
	mat = c;
	// b is multiplied in before the second argument is checked, so after the refusal the matrix
	// holds c times b.
	tOutcome outcome = CallMethod(pMatrix, "multiply", {M(b), V3(1, 2, 3), M(a)});
	EXPECT_FALSE(outcome.m_bResult);
	EXPECT_EQ("Expected Matrix4x4 for argument 2", outcome.m_strError);
	EXPECT_TRUE(MatricesNear(Product(c, b), mat));

	// setMultiply checks its first argument before doing anything else.
	outcome = CallMethod(pMatrix, "setMultiply", {Num(1), M(a)});
	EXPECT_EQ("Expected Matrix4x4 for argument 1", outcome.m_strError);
}

TEST_F(VectorNatives, SetInverseReturnsTheReciprocalDeterminantOrNull)
{
	CMatrix4x4 scale;
	scale.SetScale(CVector3D(2, 2, 2));
	Strong<CBaseObject> pMatrix = New(m_pMatrix);
	tOutcome outcome = CallMethod(pMatrix, "setInverse", {M(scale)});
	ASSERT_TRUE(outcome.m_bResult);
	// The reciprocal comes back as a float argument: for diagonal (2, 2, 2, 1), 1 / 8.
	ASSERT_EQ(ARGUMENT_FLOAT, outcome.m_pValue->GetType());
	EXPECT_EQ(0.125, AsNumber(outcome));
	EXPECT_EQ(MatrixOf({0.5f, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 1}), ValueOf<CMatrix4x4>(pMatrix));

	CMatrix4x4 zero;
	zero.SetScale(CVector3D(0, 0, 0));
	zero.m[15] = 0;
	ValueOf<CMatrix4x4>(pMatrix) = g_matSkewed;
	outcome = CallMethod(pMatrix, "setInverse", {M(zero)});
	// A singular source is not an error: the call succeeds, returns a null value and leaves the
	// matrix untouched.
	ASSERT_TRUE(outcome.m_bResult) << "a singular matrix is no failure";
	ASSERT_NE(nullptr, outcome.m_pValue.Get());
	EXPECT_TRUE(outcome.m_pValue->IsNull());
	EXPECT_EQ(g_matSkewed, ValueOf<CMatrix4x4>(pMatrix));

	EXPECT_EQ("Expected Matrix4x4 for argument 1", CallMethod(pMatrix, "setInverse", {V3(1, 1, 1)}).m_strError);
}

TEST_F(VectorNatives, ElementIndicesAreChecked)
{
	Strong<CBaseObject> pMatrix = New(m_pMatrix);
	ValueOf<CMatrix4x4>(pMatrix) = g_matSkewed;
	// Index 15 is the last entry, and in g_matSkewed that is 53.
	EXPECT_EQ(53.0, AsNumber(CallMethod(pMatrix, "getElement", {Int(15)})));
	// 4.7 is cut to index 4, which holds 11 in g_matSkewed.
	EXPECT_EQ(11.0, AsNumber(CallMethod(pMatrix, "getElement", {Num(4.7)})));
	// Row 3 of g_matSkewed is (41, 43, 47).
	EXPECT_EQ(CVector3D(41, 43, 47), AsVec3(CallMethod(pMatrix, "getVector3", {Int(3)})));
	ASSERT_TRUE(CallMethod(pMatrix, "setElement", {Int(5), Num(-8)}).m_bResult);
	EXPECT_EQ(-8.0f, ValueOf<CMatrix4x4>(pMatrix).m[5]);

	// Each case's arguments are made when the table is built and handed over to Call through
	// CallMethod's copy of the pointer list, so each case must run once.
	const struct
	{
		const char* m_szMethod;
		std::vector<CArgument*> m_Arguments;
		const char* m_szError;
	} rgCases[] = {
		{"getElement", {Int(16)}, "invalid index"},
		{"getElement", {Int(-1)}, "invalid index"},
		{"getElement", {new CArgumentLongInteger(INT64_MIN)}, "invalid index"},
		{"getElement", {Text("1")}, "Expected integer for argument 1"},
		{"getElement", {}, "Expected integer for argument 1"},
		{"getVector3", {Int(4)}, "invalid index"},
		{"getVector3", {Int(-1)}, "invalid index"},
		{"setElement", {Int(16), Text("not read")}, "invalid index"},
		{"setElement", {Int(2), Text("x")}, "Expected number for argument 2"},
	};
	for (const auto& test : rgCases)
	{
		tOutcome outcome = CallMethod(pMatrix, test.m_szMethod, test.m_Arguments);
		EXPECT_FALSE(outcome.m_bResult) << test.m_szMethod;
		EXPECT_EQ(test.m_szError, outcome.m_strError) << test.m_szMethod;
	}
	// Only the setElement at index 5 took effect; none of the refused calls wrote anything.
	CMatrix4x4 expected = g_matSkewed;
	expected.m[5] = -8;
	EXPECT_EQ(expected, ValueOf<CMatrix4x4>(pMatrix));
}

TEST_F(VectorNatives, ToColourPacksTheLowBytesIntoASignedInteger)
{
	// Arguments are red, green, blue and an optional alpha that defaults to 255. Only the low byte
	// of each is kept, packed as 0xAARRGGBB and read as a signed 32-bit integer.
	const struct
	{
		std::vector<CArgument*> m_Arguments;
		int32 m_iExpected;
	} rgCases[] = {
		{{Int(1), Int(2), Int(3)}, -16711165},   // 0xFF010203
		{{Int(255), Int(0), Int(0)}, -65536},
		{{Int(256), Int(0), Int(0), Int(0)}, 0},
		{{Int(1), Int(2), Int(3), Int(4)}, 0x04010203},
		{{Int(-1), Int(0), Int(0), Int(0)}, 0x00FF0000},
		{{Num(18.9), Num(52.2), Num(86.5), Int(127)}, 0x7F123456},
		{{new CArgumentLongInteger(0x1234567FFLL), Int(0), Int(0), Int(0)}, 0x00FF0000},
	};
	for (const auto& test : rgCases)
	{
		tOutcome outcome = CallGlobal("toColour", test.m_Arguments);
		ASSERT_TRUE(outcome.m_bResult) << outcome.m_strError;
		ASSERT_EQ(ARGUMENT_INTEGER, outcome.m_pValue->GetType());
		// The integer result is read as a double and cast back, which keeps the signed value
		// exact.
		EXPECT_EQ(test.m_iExpected, (int32)AsNumber(outcome));
	}
	// With two arguments, the missing third is reported.
	EXPECT_EQ("Expected integer for argument 3", CallGlobal("toColour", {Int(1), Int(2)}).m_strError);
	EXPECT_EQ("Expected integer for argument 4", CallGlobal("toColour", {Int(1), Int(2), Int(3), Text("a")}).m_strError);
}

TEST_F(VectorNatives, InPolyCountsCrossedEdges)
{
	// The first argument is the point tested; the rest are the corners of the unit square in
	// order.
	auto Square = [](float x, float y) {
		return std::vector<CArgument*>{V2(x, y), V2(0, 0), V2(1, 0), V2(1, 1), V2(0, 1)};
	};
	auto Inside = [this](std::vector<CArgument*> args) {
		tOutcome outcome = CallGlobal("inPoly", std::move(args));
		EXPECT_TRUE(outcome.m_bResult) << outcome.m_strError;
		// Anything but a true boolean counts as outside, so a missing return value reads as false.
		return outcome.m_pValue && outcome.m_pValue->IsBoolean() && outcome.m_pValue->ToBoolean();
	};
	EXPECT_TRUE(Inside(Square(0.5f, 0.5f)));
	EXPECT_FALSE(Inside(Square(1.5f, 0.5f)));
	EXPECT_FALSE(Inside(Square(0.5f, -0.5f)));
	EXPECT_FALSE(Inside(Square(0.5f, 1.5f)));
	// A point with no polygon is outside.
	EXPECT_FALSE(Inside({V2(0.5f, 0.5f)}));

	// The closing edge, from the last point back to the first, counts too.
	EXPECT_TRUE(Inside({V2(3, 1), V2(4, 0), V2(0, 0), V2(2, 4)}));
	// The closing edge from (2, 4) back to (4, 0) crosses y = 2 at x = 3, so (3.5, 2) lies past it
	// and is outside.
	EXPECT_FALSE(Inside({V2(3.5f, 2), V2(4, 0), V2(0, 0), V2(2, 4)}));

	// A concave polygon (a U), and points given as arrays of two numbers.
	auto U = [](float x, float y) {
		// A point given as a two-number array is read as a Vector2D.
		CArgumentArray* pPoint = new CArgumentArray(2);
		pPoint->AddNumber(x), pPoint->AddNumber(y);
		return std::vector<CArgument*>{pPoint, V2(0, 0), V2(3, 0), V2(3, 3), V2(2, 3), V2(2, 1), V2(1, 1), V2(1, 3), V2(0, 3)};
	};
	EXPECT_TRUE(Inside(U(0.5f, 2.5f)));
	EXPECT_TRUE(Inside(U(2.5f, 2.5f)));
	EXPECT_TRUE(Inside(U(1.5f, 0.5f)));
	// (1.5, 2) lies in the notch of the U, between x = 1 and x = 2 above y = 1, so it is outside.
	EXPECT_FALSE(Inside(U(1.5f, 2)));

	// 128 polygon points are the most: a circle of them, then one more.
	std::vector<CArgument*> circle{V2(0, 0)};
	for (int i = 0; i < 128; i++)
		circle.push_back(V2(std::cos(i * 2 * PI / 128), std::sin(i * 2 * PI / 128)));
	EXPECT_TRUE(Inside(circle));
	std::vector<CArgument*> tooMany{V2(0, 0)};
	for (int i = 0; i < 129; i++)
		tooMany.push_back(V2(std::cos(i * 2 * PI / 129), std::sin(i * 2 * PI / 129)));
	// The list is passed by copy, so the copy's pointers go to Call, which takes ownership.
	tOutcome outcome = CallGlobal("inPoly", tooMany);
	EXPECT_FALSE(outcome.m_bResult);
	EXPECT_EQ("Too many points", outcome.m_strError);

	// With no arguments the point itself is reported missing.
	EXPECT_EQ("Expected Vector2D for argument 1", CallGlobal("inPoly", {}).m_strError);
	EXPECT_EQ("Expected Vector2D for argument 1", CallGlobal("inPoly", {V3(0, 0, 0), V2(0, 0)}).m_strError);
	// A number among the corners is reported at its own position, argument 3.
	EXPECT_EQ("Expected Vector2D for argument 3", CallGlobal("inPoly", {V2(0, 0), V2(0, 0), Num(1), V2(1, 1)}).m_strError);
}

// From Lua: the classes as scripts see them.

namespace
{
	std::string DescribeValue(CArgument* pArgument)
	{
		char sz[160];
		// A null argument is described as nil.
		switch (pArgument ? pArgument->GetType() : ARGUMENT_NIL)
		{
		case ARGUMENT_BOOLEAN: return pArgument->ToBoolean() ? "true" : "false";
		case ARGUMENT_INTEGER:
		case ARGUMENT_LONGINTEGER:
		case ARGUMENT_FLOAT:
		case ARGUMENT_DOUBLE:
		{
			double d = 0;
			pArgument->ToNumber(d);
			// Whole numbers below 1e15 print with no decimals, so 14.0 reads "14"; anything else
			// uses %g, so the float 0.6 reads "0.6" rather than its full float expansion.
			snprintf(sz, sizeof(sz), d == std::floor(d) && std::fabs(d) < 1e15 ? "%.0f" : "%g", d);
			return sz;
		}
		case ARGUMENT_STRING: return pArgument->ToString();
		case ARGUMENT_VECTOR2D:
		{
			CVector2D vec;
			pArgument->ToVector2D(vec);
			snprintf(sz, sizeof(sz), "vec2(%g,%g)", vec.x, vec.y);
			return sz;
		}
		case ARGUMENT_VECTOR3D:
		{
			CVector3D vec;
			pArgument->ToVector3D(vec);
			snprintf(sz, sizeof(sz), "vec3(%g,%g,%g)", vec.x, vec.y, vec.z);
			return sz;
		}
		case ARGUMENT_MATRIX4X4: return "matrix";
		case ARGUMENT_NIL: return "nil";
		// Any other type prints as its numeric tag.
		default: return "tag " + std::to_string(pArgument->GetType());
		}
	}

	// Joins the descriptions of all arguments with single spaces into one recorded line; pUser is
	// the fixture's m_Recorded.
	bool NativeRecordAll(CNativeState* pState, int, void* pUser)
	{
		std::string text;
		for (size_t i = 0; i < pState->GetArgumentCount(); i++)
			text += (i ? " " : "") + DescribeValue(pState->GetArgument(i));
		static_cast<std::vector<std::string>*>(pUser)->push_back(text);
		return true;
	}

	// A game native taking a position ("v").
	bool NativeTakePosition(CNativeState* pState, int, void* pUser)
	{
		CVector3D vec;
		// CheckVector3D accepts a Vec3 object or a table of three numbers, as the Lua test shows,
		// and sets the error text when it fails.
		if (!pState->CheckVector3D(0, vec))
			return false;
		pState->ReturnNumber(vec.x + vec.y + vec.z);
		return true;
	}

	class LuaVectors : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			// The Context is made before any scripting objects and deleted last in TearDown.
			m_pContext = new Context();
			Reflection::RegisterGlobalFunctions(m_pScripting);
			Reflection::RegisterVectorClasses(m_pScripting);
			// The mask "*" lets record take any arguments.
			m_pScripting->m_Global.RegisterFunction("record", "*", NativeRecordAll, &m_Recorded);
			m_pScripting->m_Global.RegisterFunction("takePosition", "v", NativeTakePosition, nullptr);
			CLuaScripting* pVM = CLuaScripting::Create(m_pScripting);
			ASSERT_NE(nullptr, pVM);
			// The Lua classes are defined before the environment is made, so scripts in it see
			// Vec2, Vec3 and Matrix4x4.
			ASSERT_TRUE(pVM->DefineClasses());
			m_pEnvironment = static_cast<CLuaScriptEnvironment*>(pVM->CreateEnvironment("vectors"));
			ASSERT_NE(nullptr, m_pEnvironment);
		}

		void TearDown() override
		{
			// The environment is destroyed, then the scripting, and only then is the user data
			// count checked. It must be 0 once all Lua-held objects are gone.
			if (m_pEnvironment)
				m_pEnvironment->Destroy();
			delete m_pScripting;
			EXPECT_EQ(0, g_iUserDataCount);
			delete m_pContext;
		}

		std::vector<std::string> Run(std::string code)
		{
			m_Recorded.clear();
			// The code is taken by value, so the stream reads from this local copy's buffer while
			// DoFile runs.
			Strong<CMemoryStream> pStream =
				Strong<CMemoryStream>::Adopt(new CMemoryStream(&code[0], code.size(), STREAM_ACCESS_READ));
			EXPECT_TRUE(m_pEnvironment->DoFile(pStream, "vectors.lua")) << code;
			return m_Recorded;
		}

		Context* m_pContext = nullptr;
		// Allocated when the fixture is constructed, before SetUp registers into it; TearDown
		// deletes it.
		CScripting* m_pScripting = new CScripting();
		CLuaScriptEnvironment* m_pEnvironment = nullptr;
		std::vector<std::string> m_Recorded;
	};
}

TEST_F(LuaVectors, ScriptsBuildAndComputeWithVectors)
{
	const char* szCode =
		"local v = Vec3(1, 2, 3)\n"
		"record(v.x, v.y, v.z, math.abs(v.length - math.sqrt(14)) < 1e-6, v.squaredLength)\n"
		"v.x = 4\n"
		"record(tostring(v))\n"
		"local c = v:crossProduct(Vec3(0, 0, 1))\n"
		"record(c:is_a(Vec3), c.x, c.y, c.z, v.x)\n"
		"local n = Vec3(3, 4, 0)\n"
		"record(n:normalise(), n.x, n.y)\n"
		"local w = Vec2(7)\n"
		"record(w.x, w.y, tostring(w:interpolate(Vec2(9, 2), 2)))\n"
		"record(w:interpolate({9, 2}, 0.5))\n"
		"local m = Matrix4x4()\n"
		"record(m.m11, m.m12, m.m44)\n"
		"m:setTranslate(Vec3(1, 2, 3))\n"
		"local p = m:transformCoordinate(Vec3(0, 0, 0))\n"
		"record(p:is_a(Vec3), p)\n"
		"local s = Matrix4x4() s:setScale(Vec3(2, 2, 2))\n"
		"record(m:setInverse(s), m.m11, m.m41)\n"
		"local z = Matrix4x4() z.m11 = 0 z.m22 = 0 z.m33 = 0 z.m44 = 0\n"
		"record(m:setInverse(z), m.m11)\n"
		"m:setMultiply(s, s, s) record(m.m11, m.m44)\n"
		"m:multiply() m:multiply(s) record(m.m11)\n"
		"m:setRotateZ(math.pi / 2)\n"
		"local r = m:transformCoordinate(Vec3(1, 0, 0))\n"
		"record(math.abs(r.x) < 1e-6, math.abs(r.y - 1) < 1e-6)\n"
		"record(m:getVector3(2), m:getElement(0) == m.m11)\n"
		"record(takePosition(Vec3(1, 2, 3)), takePosition({4, 5, 6}))\n"
		"record(toColour(1, 2, 3), toColour(255, 0, 0), toColour(256, 0, 0, 0))\n"
		"record(inPoly(Vec2(0.5, 0.5), Vec2(0, 0), Vec2(1, 0), Vec2(1, 1), Vec2(0, 1)),\n"
		"       inPoly({1.5, 0.5}, {0, 0}, {1, 0}, {1, 1}, {0, 1}))\n";
	// Cross (4, 2, 3) with (0, 0, 1) gives (2, -4, 0) while v.x stays 4. Vec2(7) is (7, 0), so
	// interpolate by 2, clamped to 1, gives (9, 2), and by 0.5 gives (8, 1). Three scalings by 2
	// give 8, and one more gives 16.
	EXPECT_EQ((std::vector<std::string>{
				  "1 2 3 true 14",
				  "X: 4.000 Y: 2.000 Z: 3.000",
				  "true 2 -4 0 4",
				  "5 0.6 0.8",
				  "7 0 X: 9.000 Y: 2.000",
				  "vec2(8,1)",
				  "1 0 1",
				  "true vec3(1,2,3)",
				  "0.125 0.5 0",
				  "nil 0.5",
				  "8 1",
				  "16",
				  "true true",
				  "vec3(0,0,1) true",
				  "6 15",
				  "-16711165 -65536 0",
				  "true false",
			  }),
		Run(szCode));
}

TEST_F(LuaVectors, FailuresBecomeLuaErrorsWithTheNativesText)
{
	const struct
	{
		const char* m_szCall;
		const char* m_szError;
	} rgCases[] = {
		{"Vec3(1, 'two')", "Expected number for argument 2"},
		{"Vec3(1, 2, 3):distance(5)", "Expected Vector3D for argument 1"},
		{"Vec3(1, 2, 3):distance(Vec2(1, 2))", "Expected Vector3D for argument 1"},
		{"Vec2(1, 2):interpolate(Vec2(1, 2))", "Expected number for argument 2"},
		{"Vec3.normalise(Vec2(1, 2))", "Vec3 expected for 'this'"},
		{"Matrix4x4():getElement(16)", "invalid index"},
		{"Matrix4x4():getElement(-1)", "invalid index"},
		{"Matrix4x4():getVector3(4)", "invalid index"},
		{"Matrix4x4():setElement(16, 'x')", "invalid index"},
		{"Matrix4x4():multiply(Vec3(1, 2, 3))", "Expected Matrix4x4 for argument 1"},
		{"tostring(Vec3(-3e38, -3e38, -3e38))", "Unable to generate the string"},
		{"toColour(1, 2)", "Expected integer for argument 3"},
		{"takePosition(Vec2(1, 2))", "Expected Vector3D for argument 1"},
		{"inPoly(Vec2(0, 0), Vec3(1, 1, 1))", "Expected Vector2D for argument 2"},
		{"inPoly(Vec2(0, 0), table.unpack(many))", "Too many points"},
	};
	for (const auto& test : rgCases)
	{
		// Each case runs in a fresh Run with the 129-point table already built. pcall turns the
		// native's failure into false and its message, which carries the native's text with no
		// prefix.
		std::vector<std::string> recorded = Run(std::string(
			"local many = {} for i = 1, 129 do many[i] = Vec2(i, i) end\n"
			"local ok, e = pcall(function() return ") + test.m_szCall + " end) record(ok, e)");
		ASSERT_EQ(1u, recorded.size()) << test.m_szCall;
		EXPECT_EQ(std::string("false ") + test.m_szError, recorded[0]) << test.m_szCall;
	}

	// A property that is not there or read-only is the binding's own error.
	EXPECT_EQ((std::vector<std::string>{"false"}),
		Run("local ok = pcall(function() local v = Vec3() v.length = 1 end) record(ok)"));
}
