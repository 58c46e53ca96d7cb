// Resource environments on the real script hosts, in a server built as
// start-up builds it: a JavaScript heap that runs out fails only the resources
// that need a new JavaScript environment, and the JavaScript host's error
// reports are safe outside every script.
#include <gtest/gtest.h>
#include <algorithm>
#include <string>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/GCAPI.h>
#include <js/Realm.h>
#include "JSScripting/JSScripting.h"
#include "EngineWorldTest.h"
#include "TestSupport.h"

using namespace Tavrin3D;

namespace
{
	class ResourceEnvironmentTest : public TestWorld::CGameServerLuaTest
	{
	protected:
		CResourceMgr* Resources() const { return m_pServer->GetResourceMgr(); }

		CJSScripting* JavaScript() const
		{
			return static_cast<CJSScripting*>(Resources()->GetScripting()->GetVM("SpiderMonkey"));
		}

		void WriteScriptResource(const std::string& strName, const std::string& strFile, const std::string& strLanguage,
			const std::string& strCode)
		{
			WriteResourceFile(strName + "/meta.xml", "<meta><script src=\"" + strFile + "\" type=\"server\" language=\""
				+ strLanguage + "\"/></meta>");
			WriteResourceFile(strName + "/" + strFile, strCode);
		}

		bool Start(const std::string& strName)
		{
			CResource* pResource = Resources()->FindResourceByName(strName.c_str());
			return pResource && pResource->Start();
		}
	};
}

// The heap gets room for a few JavaScript environments only. The JavaScript
// resources that find it full fail with their line; every Lua resource starts
// between them; with room again the failed ones start.
TEST_F(ResourceEnvironmentTest, AFullJavaScriptHeapFailsOnlyTheResourcesThatNeedIt)
{
	CJSScripting* pJS = JavaScript();
	ASSERT_NE(nullptr, pJS);
	JSContext* cx = pJS->GetContext();
	const uint32_t uiLimit = JS_GetGCParameter(cx, JSGC_MAX_BYTES);
	JS_GC(cx);
	JS_SetGCParameter(cx, JSGC_MAX_BYTES, JS_GetGCParameter(cx, JSGC_BYTES) + 0x200000);

	const int COUNT = 40;
	for (int i = 0; i < COUNT; i++)
	{
		WriteScriptResource("js" + std::to_string(i), "main.js", "javascript", "record('js', thisResource.name);");
		WriteScriptResource("lua" + std::to_string(i), "main.lua", "lua", "record('lua', thisResource.name)");
	}
	ASSERT_TRUE(Resources()->RefreshResources(false));

	std::vector<std::string> failed;
	for (int i = 0; i < COUNT; i++)
	{
		const std::string strJS = "js" + std::to_string(i), strLua = "lua" + std::to_string(i);
		if (!Start(strJS))
		{
			failed.push_back(strJS);
			EXPECT_TRUE(TestSupport::Contains(Logged(), "START: Resource " + strJS + " failed to load!"));
		}
		EXPECT_TRUE(Start(strLua)) << strLua;
	}
	ASSERT_FALSE(failed.empty());
	EXPECT_TRUE(TestSupport::Contains(Logged(), "out of memory")) << Logged();
	EXPECT_TRUE(TestSupport::Contains(Logged(), "START: No SpiderMonkey environment for resource ")) << Logged();
	std::vector<std::string> recorded = Take();
	EXPECT_EQ((size_t)COUNT, (size_t)std::count_if(recorded.begin(), recorded.end(),
		[](const std::string& text) { return text.rfind("lua ", 0) == 0; }));
	EXPECT_EQ((size_t)(COUNT - failed.size()), (size_t)std::count_if(recorded.begin(), recorded.end(),
		[](const std::string& text) { return text.rfind("js ", 0) == 0; }));

	JS_SetGCParameter(cx, JSGC_MAX_BYTES, uiLimit);
	for (const std::string& strName : failed)
		EXPECT_TRUE(Start(strName)) << strName;
	EXPECT_EQ(failed.size(), Take().size());
}

// Nothing pending: nothing reported. Outside every realm (where a global that
// could not be made leaves the host) a pending error and a given value are
// reported and cleared, and the host goes on running scripts.
TEST_F(ResourceEnvironmentTest, JavaScriptErrorsAreReportedOutsideEveryRealm)
{
	CJSScripting* pJS = JavaScript();
	ASSERT_NE(nullptr, pJS);
	JSContext* cx = pJS->GetContext();
	ASSERT_EQ(nullptr, JS::GetCurrentRealmOrNull(cx));

	size_t before = Logged().size();
	pJS->HandleError();
	EXPECT_EQ(before, Logged().size());

	JS_ReportOutOfMemory(cx);
	pJS->HandleError();
	EXPECT_FALSE(JS_IsExceptionPending(cx));
	EXPECT_TRUE(TestSupport::Contains(Logged().substr(before), "out of memory")) << Logged();

	JS::RootedValue value(cx, JS::Int32Value(1234));
	pJS->HandleError(value);
	EXPECT_TRUE(TestSupport::Contains(Logged().substr(before), "1234")) << Logged();
	EXPECT_EQ(nullptr, JS::GetCurrentRealmOrNull(cx));

	WriteScriptResource("after", "main.js", "javascript", "record('still', 'here');");
	ASSERT_TRUE(Resources()->RefreshResources(false));
	EXPECT_TRUE(Start("after"));
	EXPECT_EQ((std::vector<std::string>{ "still here" }), Take());
}
