#pragma once
// A resource manager with the Lua VM and real resources in a temporary
// folder, for tests that show behaviour through Lua scripts. Scripts report
// through record(...), which joins its arguments with spaces.
#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <unistd.h>
#include "Engine/TavrinContext.h"
#include "Engine/TavrinFileSystem.h"
#include "Engine/TavrinTime.h"
#include "LuaScripting/LuaScripting.h"
#include "Scripting/ResourceMgr.h"

namespace ScriptTest
{
	using namespace Tavrin3D;

	inline std::string Describe(CArgument* pArgument)
	{
		if (!pArgument)
			return "none";
		char sz[64];
		switch (pArgument->GetType())
		{
		case ARGUMENT_NIL: return "nil";
		case ARGUMENT_BOOLEAN: return pArgument->ToBoolean() ? "true" : "false";
		case ARGUMENT_INTEGER:
		case ARGUMENT_LONGINTEGER: { int64 i = 0; pArgument->ToNumber(i); return std::to_string(i); }
		case ARGUMENT_FLOAT:
		case ARGUMENT_DOUBLE: { double d = 0; pArgument->ToNumber(d); snprintf(sz, sizeof(sz), "%g", d); return sz; }
		case ARGUMENT_STRING: return pArgument->ToString();
		case ARGUMENT_OBJECT:
		{
			CBaseObject* pObject = static_cast<CArgumentObject*>(pArgument)->GetObject();
			ReflectedClass* pClass = pObject ? pObject->GetReflectedClass() : nullptr;
			return pClass ? pClass->GetName() : "object";
		}
		default: return "tag:" + std::to_string(pArgument->GetType());
		}
	}

	inline bool NativeRecord(CNativeState* pState, int, void* pUser)
	{
		std::string text;
		for (size_t i = 0; i < pState->GetArgumentCount(); i++)
			text += (i ? " " : "") + Describe(pState->GetArgument(i));
		static_cast<std::vector<std::string>*>(pUser)->push_back(text);
		return true;
	}

	class CScriptResourceTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			const ::testing::TestInfo* pInfo = ::testing::UnitTest::GetInstance()->current_test_info();
			m_Root = std::filesystem::temp_directory_path()
				/ ("tavrin_script_" + std::to_string(getpid()) + "_" + pInfo->test_suite_name() + "_" + pInfo->name());
			std::filesystem::remove_all(m_Root);
			std::filesystem::create_directories(m_Root / "resources");

			m_pContext = new Context();
			m_pLog = Strong<CUnlimitedStream>::Adopt(new CUnlimitedStream());
			m_pContext->GetLog().SetTimestampFormat("");
			ASSERT_TRUE(m_pContext->GetLog().Open(m_pLog));
			m_pContext->InitialiseFileSystem();
			m_pContext->GetFileSystem()->Mount(new CMountedPath((m_Root / "resources").c_str()), "resources", true);

			m_pManager = new CResourceMgr(m_pContext);
			// The server scripts of meta.xml are the ones that run.
			m_pManager->SetServerSide(true);
			CScripting* pScripting = m_pManager->GetScripting();
			pScripting->m_Global.RegisterFunction("record", "*", NativeRecord, &m_Recorded);
			RegisterNatives(pScripting);
			ASSERT_NE(nullptr, CLuaScripting::Create(pScripting));
			ASSERT_TRUE(pScripting->DefineAllClasses());
		}

		void TearDown() override
		{
			delete m_pManager;
			m_pManager = nullptr;
			m_pLog = nullptr;
			delete m_pContext;
			std::filesystem::remove_all(m_Root);
		}

		// Natives a test adds before the VM defines the classes.
		virtual void RegisterNatives(CScripting* pScripting) {}

		// A started resource whose server script is the code.
		CResource* StartResource(const std::string& strName, const std::string& strCode)
		{
			std::filesystem::path folder = m_Root / "resources" / strName;
			std::filesystem::create_directories(folder);
			std::ofstream(folder / "meta.xml") << "<meta><script src=\"main.lua\" type=\"server\" language=\"lua\"/></meta>";
			std::ofstream(folder / "main.lua") << strCode;
			m_pManager->RefreshResources(false);
			CResource* pResource = m_pManager->FindResourceByName(strName.c_str());
			return pResource && pResource->Start() ? pResource : nullptr;
		}

		// Runs more code in the resource's environment, as its own script.
		bool Run(CResource* pResource, const std::string& code)
		{
			CResource::CScriptScope scope(pResource);
			std::string copy = code;
			Strong<CMemoryStream> pStream = Strong<CMemoryStream>::Adopt(new CMemoryStream(&copy[0], copy.size(), STREAM_ACCESS_READ));
			return pResource->GetLuaEnvironment()->DoFile(pStream, "test.lua");
		}

		// One main-loop pass of the resource manager.
		void Pass(double dSeconds)
		{
			FrameTimeInfo info(dSeconds, 0, 0.0);
			m_pManager->Process(&info);
		}

		// What was recorded since the last call.
		std::vector<std::string> Take()
		{
			std::vector<std::string> recorded;
			recorded.swap(m_Recorded);
			return recorded;
		}

		std::string Logged() const { return std::string((const char*)m_pLog->GetData(), m_pLog->GetLength()); }

		std::filesystem::path m_Root;
		Context* m_pContext = nullptr;
		Strong<CUnlimitedStream> m_pLog;
		CResourceMgr* m_pManager = nullptr;
		std::vector<std::string> m_Recorded;
	};
}
