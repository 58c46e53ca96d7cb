#pragma once
// A resource manager with the Lua VM and resources in a temporary folder, for
// the tests of the script API the manager registers. Scripts report through
// record(...), which joins its arguments with spaces; try(f, ...) runs f and
// gives "ok" or the error text.
#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <unistd.h>
#include "Engine/TavrinContext.h"
#include "Engine/TavrinFileSystem.h"
#include "LuaScripting/LuaScripting.h"
#include "Scripting/ResourceMgr.h"

namespace ScriptAPITest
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
		case ARGUMENT_UNDEFINED: return "undefined";
		case ARGUMENT_BOOLEAN: return pArgument->ToBoolean() ? "true" : "false";
		case ARGUMENT_INTEGER:
		case ARGUMENT_LONGINTEGER: { int64 i = 0; pArgument->ToNumber(i); return std::to_string(i); }
		case ARGUMENT_FLOAT:
		case ARGUMENT_DOUBLE: { double d = 0; pArgument->ToNumber(d); snprintf(sz, sizeof(sz), "%g", d); return sz; }
		case ARGUMENT_STRING: { size_t length = 0; const TChar* p = pArgument->ToString(&length); return std::string(p, length); }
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

	// Lua helpers every test script may use.
	const char* const g_szPrelude =
		"function try(f, ...) local ok, e = pcall(f, ...) if ok then return 'ok' end "
		"e = tostring(e) return (e:gsub('^.-:%d+: ', '')) end\n"
		"function hex(s) if s == nil then return 'nil' end "
		"return (s:gsub('.', function(c) return string.format('%02X', c:byte()) end)) end\n";

	class CScriptAPITest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			const ::testing::TestInfo* pInfo = ::testing::UnitTest::GetInstance()->current_test_info();
			m_Root = std::filesystem::temp_directory_path()
				/ ("tavrin_api_" + std::to_string(getpid()) + "_" + pInfo->test_suite_name() + "_" + pInfo->name());
			std::filesystem::remove_all(m_Root);
			std::filesystem::create_directories(m_Root / "resources");

			m_pContext = new Context();
			m_pLog = Strong<CUnlimitedStream>::Adopt(new CUnlimitedStream());
			m_pContext->GetLog().SetTimestampFormat("");
			ASSERT_TRUE(m_pContext->GetLog().Open(m_pLog));
			m_pContext->InitialiseFileSystem();
			m_pContext->GetFileSystem()->Mount(new CMountedPath((m_Root / "resources").c_str()), "resources", true);
			// The test folder stands in for the program's folder (server.xml beside the resources).
			m_pContext->GetFileSystem()->Mount(new CMountedPath(m_Root.c_str()));

			m_pManager = new CResourceMgr(m_pContext);
			m_pManager->SetServerSide(true);
			CScripting* pScripting = m_pManager->GetScripting();
			pScripting->m_Global.RegisterFunction("record", "*", NativeRecord, &m_Recorded);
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

		void Write(const std::filesystem::path& relative, const std::string& data)
		{
			std::filesystem::path path = m_Root / relative;
			std::filesystem::create_directories(path.parent_path());
			std::ofstream(path, std::ios::binary) << data;
		}

		std::string ReadHost(const std::filesystem::path& relative)
		{
			std::ifstream file(m_Root / relative, std::ios::binary);
			std::stringstream text;
			text << file.rdbuf();
			return text.str();
		}

		// A folder resource under /resources whose server script is the code.
		CResource* AddResource(const std::string& strName, const std::string& strCode = "")
		{
			Write("resources/" + strName + "/meta.xml", "<meta><script src=\"main.lua\" type=\"server\" language=\"lua\"/></meta>");
			Write("resources/" + strName + "/main.lua", g_szPrelude + strCode);
			m_pManager->RefreshResources(false);
			return m_pManager->FindResourceByName(strName.c_str());
		}

		CResource* StartResource(const std::string& strName, const std::string& strCode = "")
		{
			CResource* pResource = AddResource(strName, strCode);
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

		// Runs the code and returns what it recorded.
		std::vector<std::string> Recorded(CResource* pResource, const std::string& code)
		{
			m_Recorded.clear();
			EXPECT_TRUE(Run(pResource, code)) << code << "\n" << Logged();
			std::vector<std::string> recorded;
			recorded.swap(m_Recorded);
			return recorded;
		}

		std::string Record1(CResource* pResource, const std::string& code)
		{
			std::vector<std::string> recorded = Recorded(pResource, code);
			return recorded.size() == 1 ? recorded[0] : "<" + std::to_string(recorded.size()) + " records>";
		}

		std::string Logged() const { return std::string((const char*)m_pLog->GetData(), m_pLog->GetLength()); }

		std::filesystem::path m_Root;
		Context* m_pContext = nullptr;
		Strong<CUnlimitedStream> m_pLog;
		CResourceMgr* m_pManager = nullptr;
		std::vector<std::string> m_Recorded;
	};
}
