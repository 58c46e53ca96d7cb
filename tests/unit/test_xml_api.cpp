// XmlDocument and XmlElement from Lua: loading, the element tree's members,
// typed attributes, clearing, elements that outlive their document, and
// documents that refuse garbage and runaway nesting.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "ScriptAPITest.h"

using namespace Tavrin3D;
using ScriptAPITest::CScriptAPITest;

namespace
{
	// The root's first child is `spawn`, and the typed-attribute test reads its attributes. The
	// text "Some text" sits beside the elements, yet the root is expected to report only its two
	// elements as children.
	const char* const g_szMap =
		"<map version=\"3\">\n"
		"  Some text\n"
		"  <spawn x=\"12abc\" y=\"-7\" z=\"1.25e1\" on=\"true\" off=\"0\" odd=\"yes\" big=\"4294967297\" none=\"\"/>\n"
		"  <group name=\"g\"><item id=\"1\"/><item id=\"2\"/></group>\n"
		"</map>\n";

	class XmlAPITest : public CScriptAPITest
	{
	protected:
		void SetUp() override
		{
			CScriptAPITest::SetUp();
			// `loadDoc` is a global in the resource that every test calls: it returns the document
			// and `load`'s result, and it closes the stream only after `load` has read from it.
			m_pResource = StartResource("xml", "function loadDoc(name) local s = openFile(name) "
				"local d = XmlDocument() local ok = d:load(s) s:close() return d, ok end");
			// An ASSERT failing in SetUp ends the test before its body runs; `Logged()` adds the
			// log to the failure message.
			ASSERT_NE(nullptr, m_pResource) << Logged();
			Put("map.xml", g_szMap);
		}

		// Each file goes under the resource's own directory, so `openFile` in scripts takes the
		// bare name.
		void Put(const std::string& strName, const std::string& data) { Write("resources/xml/" + strName, data); }

		CResource* m_pResource = nullptr;
	};
}

TEST_F(XmlAPITest, DocumentsExposeTheTreeInDocumentOrder)
{
	// `record` joins its arguments with spaces, prints nil as "nil" and prints an element as
	// "XmlElement", as the expected strings show.
	EXPECT_EQ((std::vector<std::string>{ "true map 2 nil", "3", "spawn group", "group 2 XmlElement map", "item 1 item 2",
		"true" }),
		Recorded(m_pResource, "local d, ok = loadDoc('map.xml') local root = d.rootElement "
			"record(ok, root.name, root.childrenCount, root.parent) record(root.attributes.version) "
			"local c = root.children record(c[1].name, c[2].name) "
			"record(c[2].name, c[2].childrenCount, c[2].parent, c[2].parent.name) "
			"local items = c[2].children record(items[1].name, items[1]:getStringAttribute('id'), items[2].name, "
			"items[2]:getStringAttribute('id')) "
			"record(root.text:find('Some text') ~= nil)"));
}

TEST_F(XmlAPITest, TypedAttributesReadTheirLeadingValue)
{
	// Integer reads take the leading digits: "12abc" gives 12 and "yes" gives 0. The value
	// 4294967297 is expected to read as 1, which is 4294967297 minus 2^32.
	const struct { const char* m_szCall; const char* m_szExpected; } rgCases[] = {
		{ "getIntegerAttribute('x')", "12" },
		{ "getIntegerAttribute('y')", "-7" },
		{ "getIntegerAttribute('odd')", "0" },
		{ "getIntegerAttribute('none')", "0" },
		{ "getIntegerAttribute('big')", "1" },
		{ "getFloatAttribute('z')", "12.5" },
		{ "getFloatAttribute('x')", "12" },
		{ "getBoolAttribute('on')", "true" },
		{ "getBoolAttribute('off')", "false" },
		{ "getBoolAttribute('odd')", "attribute odd doesn't exist" },
		{ "getBoolAttribute('missing')", "attribute missing doesn't exist" },
		{ "getStringAttribute('odd')", "yes" },
		{ "getStringAttribute('none')", "" },
		{ "getStringAttribute('missing')", "attribute missing doesn't exist" },
		{ "getIntegerAttribute('missing')", "attribute missing doesn't exist" },
		{ "getStringAttribute(5)", "Expected string for argument 1" },
	};
	for (const auto& c : rgCases)
	{
		SCOPED_TRACE(c.m_szCall);
		// The gsub drops the "chunk:line: " prefix so only the message is compared. The extra
		// parentheses keep only gsub's first result, not its count.
		EXPECT_EQ(c.m_szExpected, Record1(m_pResource, std::string("local d = loadDoc('map.xml') "
			"local e = d.rootElement.children[1] local ok, v = pcall(function() return e:") + c.m_szCall + " end) "
			"if ok then record(v) else record((tostring(v):gsub('^.-:%d+: ', ''))) end"));
	}
}

TEST_F(XmlAPITest, FailedLoadsKeepThePreviousRoot)
{
	// 20000 opening tags followed by 20000 closing tags are well formed, yet the document is
	// expected to refuse them for their depth.
	std::string strNested;
	for (int i = 0; i < 20000; i++)
		strNested += "<e>";
	for (int i = 0; i < 20000; i++)
		strNested += "</e>";
	// `m_Data` is a std::string so the garbage case can hold embedded zero bytes; the explicit
	// length 14 keeps it from ending at the first `\x00`.
	const struct { const char* m_szName; std::string m_Data; } rgCases[] = {
		{ "not xml", "this is not xml at all" },
		{ "unclosed", "<a><b></a>" },
		{ "empty", "" },
		{ "binary garbage", std::string("HBF\xFF\x07\x00\x00\x00\xFF\xFF\xFF\xFF\x5D\x00", 14) },
		{ "nested too deeply", strNested },
	};
	for (const auto& c : rgCases)
	{
		SCOPED_TRACE(c.m_szName);
		const std::string& data = c.m_Data;
		Put("bad.xml", data);
		// Each bad load returns false, and the root from the earlier load of map.xml is still
		// named "map".
		EXPECT_EQ("false map", Record1(m_pResource, "local d = loadDoc('map.xml') local s = openFile('bad.xml') "
			"record(d:load(s), d.rootElement.name) s:close()"));
	}

	// The stream argument is checked.
	EXPECT_EQ((std::vector<std::string>{ "Expected Stream for argument 1", "Stream closed", "nil" }),
		Recorded(m_pResource, "local d = XmlDocument() record(try(d.load, d, 'map.xml')) "
			"local s = openFile('map.xml') s:close() record(try(d.load, d, s)) record(d.rootElement)"));
}

TEST_F(XmlAPITest, ElementsHeldByScriptsOutliveTheirDocument)
{
	// Globals keep the elements reachable after `d = nil` drops the only reference to the
	// document.
	ASSERT_TRUE(Run(m_pResource, "local d = loadDoc('map.xml') kept = d.rootElement.children[2] "
		"keptItem = kept.children[1] d = nil"));
	// Collecting here frees the document, so the reads below run on elements that have outlived
	// it.
	m_pManager->CollectGarbage();
	EXPECT_EQ((std::vector<std::string>{ "group g nil 2", "item 1 XmlElement" }),
		Recorded(m_pResource, "record(kept.name, kept:getStringAttribute('name'), kept.parent, kept.childrenCount) "
			"record(keptItem.name, keptItem.attributes.id, keptItem.parent)"));

	// Releasing the group leaves the item with its own node.
	ASSERT_TRUE(Run(m_pResource, "kept = nil"));
	// Once the group is collected, the item is expected to report no parent.
	m_pManager->CollectGarbage();
	EXPECT_EQ("item 1 nil", Record1(m_pResource, "record(keptItem.name, keptItem:getIntegerAttribute('id'), keptItem.parent)"));
	ASSERT_TRUE(Run(m_pResource, "keptItem = nil"));
	// The last collection frees the item while the test is still running.
	m_pManager->CollectGarbage();
}

TEST_F(XmlAPITest, ClearEmptiesTheCacheAndFreesTheChildren)
{
	// After `root:clear()` the detached group keeps its name and its two children but has no
	// parent. A second `clear` on the empty root still returns "ok".
	EXPECT_EQ((std::vector<std::string>{ "0 0", "group nil 2", "0", "ok" }),
		Recorded(m_pResource, "local d = loadDoc('map.xml') local root = d.rootElement local group = root.children[2] "
			"root:clear() record(root.childrenCount, #root.children) "
			"record(group.name, group.parent, group.childrenCount) group:clear() record(group.childrenCount) "
			"record(try(root.clear, root))"));
	m_pManager->CollectGarbage();

	// A free element made by a script has an empty node.
	EXPECT_EQ("XmlElement  0 nil", Record1(m_pResource, "local e = XmlElement() record(e, e.name, e.childrenCount, e.parent)"));
	// Passing a document as `self` to `clear` is expected to fail with a type error.
	EXPECT_EQ("XmlElement expected for 'this'", Record1(m_pResource, "record(try(XmlElement().clear, XmlDocument()))"));
}

TEST_F(XmlAPITest, LargeDocumentsAreReleasedAndCleared)
{
	// Each child node leaves its parent's list on its own, last first (the cost
	// is measured in the element tree benchmark).
	std::string strBig = "<map>";
	// 60000 sibling children under one root.
	for (int i = 0; i < 60000; i++)
		strBig += "<o a=\"1\"/>";
	strBig += "</map>";
	Put("big.xml", strBig);
	const struct { const char* m_szName; const char* m_szCode; const char* m_szExpected; } rgCases[] = {
		{ "released", "local d = loadDoc('big.xml') record(d.rootElement.childrenCount) d = nil "
			"collectgarbage() collectgarbage()", "60000" },
		{ "cleared", "local d = loadDoc('big.xml') local root = d.rootElement local n = root.childrenCount root:clear() "
			"record(n, root.childrenCount, #root.children)", "60000 0 0" },
	};
	for (const auto& c : rgCases)
	{
		SCOPED_TRACE(c.m_szName);
		// After each case, `CollectGarbage` frees that case's document before the next case loads
		// its own.
		EXPECT_EQ(c.m_szExpected, Record1(m_pResource, c.m_szCode));
		m_pManager->CollectGarbage();
	}
}
