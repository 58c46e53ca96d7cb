#pragma once
// One fixture for the tests of every script host: a Context, the shared natives
// of ScriptNatives.h, the host's VM and two environments A and B. A host is
// described by a small traits type:
//   VM, Environment          the host's VM and environment classes
//   s_szFileName             the chunk name scripts run under
//   s_szKeepSignature        the signature letter keep takes a function by
//   UserDataCount()          how many engine objects the host still wraps
// A language's fixture derives from ScriptHostTest<traits> and registers what
// only its tests use in RegisterHostNatives.
#include <gtest/gtest.h>
#include <functional>
#include <string>
#include <vector>
#include "ScriptNatives.h"

namespace ScriptNatives
{
	template<class tHost>
	class ScriptHostTest : public ::testing::Test
	{
	protected:
		using VM = typename tHost::VM;
		using Environment = typename tHost::Environment;

		void SetUp() override
		{
			m_pContext = new Context();
			RegisterScriptNatives(m_pScripting->m_Global, m_World, tHost::s_szKeepSignature);
			RegisterHostNatives(m_pScripting->m_Global);
			m_pVM = VM::Create(m_pScripting);
			ASSERT_NE(nullptr, m_pVM);
			ASSERT_TRUE(m_pVM->DefineClasses());
			m_pA = NewEnvironment();
			m_pB = NewEnvironment();
			ASSERT_NE(nullptr, m_pA);
			ASSERT_NE(nullptr, m_pB);
		}

		// What only this language's tests register, before the VM is created.
		virtual void RegisterHostNatives(ReflectedNamespace&) {}

		void TearDown() override
		{
			m_World.Clear();
			if (m_pA)
				m_pA->Destroy();
			if (m_pB)
				m_pB->Destroy();
			delete m_pScripting;
			EXPECT_EQ(0, g_iLiveThings);
			EXPECT_EQ(0, tHost::UserDataCount());
			delete m_pContext;
		}

		Environment* NewEnvironment()
		{
			return static_cast<Environment*>(m_pVM->CreateEnvironment("test"));
		}

		bool Run(Environment* pEnvironment, const std::string& code, const char* szName = tHost::s_szFileName)
		{
			std::string copy = code;
			Strong<CMemoryStream> pStream = Strong<CMemoryStream>::Adopt(new CMemoryStream(&copy[0], copy.size(), STREAM_ACCESS_READ));
			return pEnvironment->DoFile(pStream, szName);
		}

		// Runs the code and returns what it handed to record, one entry per call.
		std::vector<std::string> Recorded(const std::string& code, Environment* pEnvironment = nullptr)
		{
			m_World.m_Recorded.clear();
			EXPECT_TRUE(Run(pEnvironment ? pEnvironment : m_pA, code)) << code;
			return m_World.m_Recorded;
		}

		std::string Record1(const std::string& code)
		{
			std::vector<std::string> recorded = Recorded(code);
			return recorded.size() == 1 ? recorded[0] : "<" + std::to_string(recorded.size()) + " records>";
		}

		std::string CaptureLog(const std::function<void()>& fn)
		{
			::testing::internal::CaptureStdout();
			fn();
			return ::testing::internal::GetCapturedStdout();
		}

		Context* m_pContext = nullptr;
		CScripting* m_pScripting = new CScripting();
		VM* m_pVM = nullptr;
		Environment* m_pA = nullptr;
		Environment* m_pB = nullptr;
		tScriptWorld m_World;
	};
}
