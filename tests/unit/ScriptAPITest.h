#pragma once
// A resource manager with the Lua VM and resources in a temporary folder, for
// the tests of the script API the manager registers. Scripts report through
// record(...), which joins its arguments with spaces; try(f, ...) runs f and
// gives "ok" or the error text.
#include "EngineWorldTest.h"

namespace ScriptAPITest
{
	using namespace Tavrin3D;
	using TestWorld::Describe;

	// Lua helpers every test script may use.
	const char* const g_szPrelude =
		"function try(f, ...) local ok, e = pcall(f, ...) if ok then return 'ok' end "
		"e = tostring(e) return (e:gsub('^.-:%d+: ', '')) end\n"
		"function hex(s) if s == nil then return 'nil' end "
		"return (s:gsub('.', function(c) return string.format('%02X', c:byte()) end)) end\n";

	class CScriptAPITest : public TestWorld::CResourceLuaTest
	{
	protected:
		// The test folder stands in for the program's folder (server.xml beside the resources).
		void MountFolders() override { m_pContext->GetFileSystem()->Mount(new CMountedPath(m_Root.c_str())); }

		// A folder resource under /resources whose server script is the code.
		CResource* AddResource(const std::string& strName, const std::string& strCode = "")
		{
			WriteLuaResource(strName, g_szPrelude + strCode);
			m_pManager->RefreshResources(false);
			return m_pManager->FindResourceByName(strName.c_str());
		}

		CResource* StartResource(const std::string& strName, const std::string& strCode = "")
		{
			CResource* pResource = AddResource(strName, strCode);
			return pResource && pResource->Start() ? pResource : nullptr;
		}

		// Runs the code and returns what it recorded.
		std::vector<std::string> Recorded(CResource* pResource, const std::string& code)
		{
			m_Recorded.clear();
			EXPECT_TRUE(Run(pResource, code)) << code << "\n" << Logged();
			return Take();
		}

		std::string Record1(CResource* pResource, const std::string& code)
		{
			std::vector<std::string> recorded = Recorded(pResource, code);
			return recorded.size() == 1 ? recorded[0] : "<" + std::to_string(recorded.size()) + " records>";
		}
	};
}
