#pragma once
// A game server with a resource per test in JavaScript: starts resources with
// a main.js and runs code in them, recording what the code records.
#include <string>
#include <vector>
#include "GameScriptFixture.h"

namespace GameScriptFixture
{
	class CJSGameScriptTest : public CGameScriptTest
	{
	protected:
		CResource* StartJS(const std::string& strName, const std::string& strCode)
		{
			return StartScriptResource(strName, "main.js", "javascript", strCode);
		}

		std::vector<std::string> RunJS(CResource* pResource, const std::string& code)
		{
			m_Recorded.clear();
			EXPECT_TRUE(RunIn(pResource, pResource->GetJSEnvironment(), code, "test.js")) << code << "\n" << Logged();
			return m_Recorded;
		}
	};
}
