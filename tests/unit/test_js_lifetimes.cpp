// The lives of engine objects JavaScript holds, and the values that have no
// plain counterpart on the other side: an object whose JavaScript object was
// collected while the engine had let go of it may be taken again and let go
// for good before the host gets round to destroying it; BigInts and symbols
// reach natives as undefined; NaNs reach JavaScript as NaN whatever their bits.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "Engine/TavrinContext.h"
#include "JSScripting/JSScripting.h"

using namespace Tavrin3D;

namespace
{
	struct tLifetimeWorld
	{
		ReflectedClass* m_pTokenClass = nullptr;
		CJSScripting* m_pVM = nullptr;
		// The tokens watch() was given, held as the engine's weak references are.
		std::vector<Weak<CBaseObject>> m_Watched;
		std::vector<std::string> m_Recorded;
	};

	bool TokenConstruct(CNativeState* pState, int, void* pUser)
	{
		CBaseObject* pToken = new CBaseObject();
		pToken->SetReflectedClass(static_cast<tLifetimeWorld*>(pUser)->m_pTokenClass);
		pState->ReturnObject(pToken);
		pToken->Release();
		return true;
	}

	bool NativeWatch(CNativeState* pState, int, void* pUser)
	{
		CBaseObject* pObject = pState->CheckReferenceable(0);
		if (!pObject)
			return false;
		static_cast<tLifetimeWorld*>(pUser)->m_Watched.emplace_back(pObject);
		return true;
	}

	// A full collection from inside a script: what it finalises waits until no script runs.
	bool NativeCollect(CNativeState* pState, int, void* pUser)
	{
		static_cast<tLifetimeWorld*>(pUser)->m_pVM->CollectGarbage();
		return true;
	}

	// The engine takes every watched object again and lets it go.
	bool NativeTakeAndDrop(CNativeState* pState, int, void* pUser)
	{
		for (Weak<CBaseObject>& pWatched : static_cast<tLifetimeWorld*>(pUser)->m_Watched)
			Strong<CBaseObject> pTaken = pWatched.Get();
		return true;
	}

	// Hands the watched objects that are still there back to the script, in an array.
	bool NativeGiveBack(CNativeState* pState, int, void* pUser)
	{
		CArgumentArray* pArray = new CArgumentArray(16);
		for (Weak<CBaseObject>& pWatched : static_cast<tLifetimeWorld*>(pUser)->m_Watched)
		{
			if (CBaseObject* pObject = pWatched.Get())
				pArray->AddObject(pObject);
		}
		pState->ReturnAndOwn(pArray);
		return true;
	}

	// Records the type of its argument, or the text of a string.
	bool NativeRecord(CNativeState* pState, int, void* pUser)
	{
		CArgument* pArgument = pState->GetArgument(0);
		std::string text = "none";
		if (pArgument && pArgument->IsString())
			text = pArgument->ToString();
		else if (pArgument)
			text = GetArgumentTypeWord(pArgument->GetType());
		static_cast<tLifetimeWorld*>(pUser)->m_Recorded.push_back(text);
		return true;
	}

	// NaNs with the payloads a file or another language may give them.
	bool NativeOddNaN(CNativeState* pState, int, void* pUser)
	{
		int32 iKind = 0;
		if (!pState->CheckNumber(0, iKind))
			return false;
		if (iKind == 0)
		{
			// The bits JavaScript keeps for the 32-bit integer 5.
			uint64 uiBits = 0xFFF8800000000005ull;
			double dValue;
			memcpy(&dValue, &uiBits, sizeof(dValue));
			pState->ReturnNumber(dValue);
		}
		else
		{
			uint32 uiBits = 0xFFC00001u;
			float fValue;
			memcpy(&fValue, &uiBits, sizeof(fValue));
			pState->ReturnNumber(fValue);
		}
		return true;
	}

	// Takes an integer, as most natives of the game do.
	bool NativeCount(CNativeState* pState, int, void* pUser)
	{
		int32 iCount = 0;
		if (!pState->CheckNumber(0, iCount))
			return false;
		static_cast<tLifetimeWorld*>(pUser)->m_Recorded.push_back("counted " + std::to_string(iCount));
		return true;
	}

	class JSLifetimeTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			m_pContext = new Context();
			ReflectedNamespace& global = m_pScripting->m_Global;
			global.RegisterFunction("watch", "x", NativeWatch, &m_World);
			global.RegisterFunction("collect", "", NativeCollect, &m_World);
			global.RegisterFunction("takeAndDrop", "", NativeTakeAndDrop, &m_World);
			global.RegisterFunction("giveBack", "", NativeGiveBack, &m_World);
			global.RegisterFunction("record", ".", NativeRecord, &m_World);
			global.RegisterFunction("count", "i", NativeCount, &m_World);
			global.RegisterFunction("oddNaN", "i", NativeOddNaN, &m_World);
			m_World.m_pTokenClass = global.NewClass("Token", nullptr);
			m_World.m_pTokenClass->RegisterConstructor("", TokenConstruct, &m_World);
			m_pVM = m_World.m_pVM = CJSScripting::Create(m_pScripting);
			ASSERT_NE(nullptr, m_pVM);
			ASSERT_TRUE(m_pVM->DefineClasses());
			m_pResource = new CResource(nullptr, "alpha");
			m_pEnvironment = static_cast<CJSScriptEnvironment*>(m_pVM->CreateEnvironment("alpha"));
			ASSERT_NE(nullptr, m_pEnvironment);
			m_pEnvironment->SetResource(m_pResource);
		}

		void TearDown() override
		{
			m_World.m_Watched.clear();
			if (m_pEnvironment)
				m_pEnvironment->Destroy();
			delete m_pScripting;
			m_pResource->Release();
			delete m_pContext;
		}

		bool Run(const std::string& code)
		{
			std::string copy = code;
			Strong<CMemoryStream> pStream = Strong<CMemoryStream>::Adopt(new CMemoryStream(&copy[0], copy.size(), STREAM_ACCESS_READ));
			return m_pEnvironment->DoFile(pStream, "test.js");
		}

		Context* m_pContext = nullptr;
		CScripting* m_pScripting = new CScripting();
		CJSScripting* m_pVM = nullptr;
		CResource* m_pResource = nullptr;
		CJSScriptEnvironment* m_pEnvironment = nullptr;
		tLifetimeWorld m_World;
	};
}

// Tokens only JavaScript reaches are collected inside the script, which puts
// their destruction off until the script returns; the engine takes them again
// from its weak references and lets them go meanwhile, which destroys them.
// The host's later round of destructions must not touch them.
TEST_F(JSLifetimeTest, AnObjectTakenAgainWhileItsDestructionWaitsIsDestroyedOnce)
{
	ASSERT_TRUE(Run(
		"(function() { for (var i = 0; i < 16; i++) watch(new Token()); })();\n"
		"collect();\n"
		"takeAndDrop();\n"));
	size_t gone = 0;
	for (const Weak<CBaseObject>& pWatched : m_World.m_Watched)
		gone += pWatched.Get() == nullptr;
	// The collection reached them (otherwise this test shows nothing).
	EXPECT_EQ(m_World.m_Watched.size(), gone);
	m_pVM->CollectGarbage();
}

// The same tokens handed back to the script while their destruction waits get
// JavaScript objects again, which the script keeps: they live on, and go only
// once those are collected too.
TEST_F(JSLifetimeTest, AnObjectHandedBackWhileItsDestructionWaitsLivesOn)
{
	ASSERT_TRUE(Run(
		"(function() { for (var i = 0; i < 16; i++) watch(new Token()); })();\n"
		"collect();\n"
		"var held = giveBack();\n"));
	size_t alive = 0;
	for (const Weak<CBaseObject>& pWatched : m_World.m_Watched)
		alive += pWatched.Get() != nullptr;
	EXPECT_EQ(m_World.m_Watched.size(), alive);
	ASSERT_TRUE(Run("record(String(held.length)); held.forEach(function(t) { watch(t); }); held = null;\n"));
	EXPECT_EQ(std::vector<std::string>{"16"}, m_World.m_Recorded);
	m_World.m_Watched.resize(16);
	m_pVM->CollectGarbage();
	for (const Weak<CBaseObject>& pWatched : m_World.m_Watched)
		EXPECT_EQ(nullptr, pWatched.Get());
}

TEST_F(JSLifetimeTest, BigIntsAndSymbolsReachNativesAsUndefined)
{
	ASSERT_TRUE(Run("record(5n); record(-(2n ** 70n)); record(Symbol('s')); record(5);\n"
		"try { count(5n); } catch (e) { record(e.message); }\n"
		"count(5);\n"));
	std::vector<std::string> expected = {"undefined", "undefined", "undefined", "integer",
		"Expected integer for argument 1", "counted 5"};
	EXPECT_EQ(expected, m_World.m_Recorded);
}

// However its bits came, a NaN from the engine is JavaScript's NaN.
TEST_F(JSLifetimeTest, NaNsOfEveryPayloadReachJavaScriptAsNaN)
{
	ASSERT_TRUE(Run("record(String(oddNaN(0))); record(String(oddNaN(1))); record(typeof [oddNaN(0)][0]);\n"));
	std::vector<std::string> expected = {"NaN", "NaN", "number"};
	EXPECT_EQ(expected, m_World.m_Recorded);
}
