/*
 * Tests for three name-keyed stores: config callbacks that turn a text value into the type their
 * handler takes, server variables with case-insensitive names and a binary serialised form, and a
 * tree of named elements and variables. Names are matched by lower-cased CRC-32 key, so the
 * colliding pair checks that full names still keep entries apart. The handlers write what they
 * received into a tSeen passed as the user pointer, and the tests read it back.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "Engine/TavrinConfig.h"
#include "Engine/TavrinHash.h"
#include "Engine/TavrinStream.h"

using namespace Tavrin3D;

namespace
{
	// Two different names whose lower-cased forms share a CRC-32 (0xB567F300).
	const char* const COLLIDING_A = "nidmovh";
	const char* const COLLIDING_B = "bubanxn";

	// What the handlers saw.
	struct tSeen
	{
		std::string m_strName;
		std::string m_strText;
		int m_iValue = -1;
		int m_iCalls = 0;
		int m_iTag = 0;
	};

	// Stores the name and text it received, counts the call and sets tag 1 so a test can see which
	// handler ran.
	bool TextHandlerA(const TChar* szName, const TChar* szValue, void* pUser)
	{
		tSeen* pSeen = static_cast<tSeen*>(pUser);
		pSeen->m_strName = szName;
		pSeen->m_strText = szValue;
		pSeen->m_iCalls++;
		pSeen->m_iTag = 1;
		return true;
	}

	bool TextHandlerB(const TChar* szName, const TChar* szValue, void* pUser)
	{
		// Reuses handler A's recording, then overwrites the tag with 2 to mark that B ran.
		TextHandlerA(szName, szValue, pUser);
		static_cast<tSeen*>(pUser)->m_iTag = 2;
		return true;
	}

	bool BooleanHandler(const TChar*, bool bValue, void* pUser)
	{
		tSeen* pSeen = static_cast<tSeen*>(pUser);
		pSeen->m_iValue = bValue ? 1 : 0;
		pSeen->m_iCalls++;
		return true;
	}

	bool IntegerHandler(const TChar*, int iValue, void* pUser)
	{
		tSeen* pSeen = static_cast<tSeen*>(pUser);
		pSeen->m_iValue = iValue;
		pSeen->m_iCalls++;
		return true;
	}

	// Serialises into a growable stream and copies out every byte written, so tests can compare
	// exact layouts.
	std::vector<uint8> Serialised(const CVarSystem& vars)
	{
		Strong<CUnlimitedStream> pStream = Strong<CUnlimitedStream>::Adopt(new CUnlimitedStream());
		EXPECT_TRUE(vars.Serialise(pStream));
		return std::vector<uint8>(pStream->GetData(), pStream->GetData() + pStream->GetLength());
	}
}

TEST(ConfigCommands, TheForgedNamesReallyCollide)
{
	EXPECT_NE(std::string(COLLIDING_A), std::string(COLLIDING_B));
	EXPECT_EQ(GetNameKey(COLLIDING_A), GetNameKey(COLLIDING_B));
	EXPECT_EQ(GetNameKey("NIDMOVH"), GetNameKey(COLLIDING_B));
}

// Registering the same name in another case replaces the handler but keeps a single entry, and the
// handler is given the spelling used in SetEntry rather than the registered one.
TEST(ConfigCommands, SameNameInAnyCaseKeepsOneEntryWithTheSecondHandler)
{
	CConfig config;
	tSeen seen;
	config.RegisterCallback("server_name", &seen, &TextHandlerA);
	config.RegisterCallback("SERVER_Name", &seen, &TextHandlerB);
	EXPECT_EQ(1u, config.GetCount());

	EXPECT_TRUE(config.SetEntry("Server_NAME", "hello"));
	EXPECT_EQ(2, seen.m_iTag);
	EXPECT_EQ("hello", seen.m_strText);
	EXPECT_EQ("Server_NAME", seen.m_strName);

	EXPECT_TRUE(config.RemoveCommand("SERVER_NAME"));
	EXPECT_EQ(0u, config.GetCount());
	EXPECT_FALSE(config.SetEntry("server_name", "x"));
	EXPECT_FALSE(config.RemoveCommand("server_name"));
}

TEST(ConfigCommands, ValuesConvertToTheHandlerType)
{
	CConfig config;
	tSeen seen;
	config.RegisterCallback("flag", &seen, &BooleanHandler);
	config.RegisterCallback("number", &seen, &IntegerHandler);

	struct tCase
	{
		const char* m_szName;
		const char* m_szValue;
		bool m_bResult;
		int m_iValue; // what the handler saw; -1 when it did not run
	};
	// Booleans accept "true" and "0" but not "yes" or the upper-case "TRUE"; integers reject
	// trailing junk, empty text and values beyond 32 bits; the lookup of the name "FLAG" itself
	// still succeeds, so the failure comes from the value.
	const tCase cases[] = {
		{ "flag", "true", true, 1 },
		{ "flag", "0", true, 0 },
		{ "flag", "yes", false, -1 },
		{ "FLAG", "TRUE", false, -1 },
		{ "number", "42", true, 42 },
		{ "number", "-7", true, -7 },
		{ "number", "4x", false, -1 },
		{ "number", "", false, -1 },
		{ "number", "99999999999", false, -1 },
		{ "unknown", "1", false, -1 },
	};
	for (const tCase& c : cases)
	{
		// Reset before each case so that m_iValue still being -1 proves the handler did not run.
		seen = tSeen();
		EXPECT_EQ(c.m_bResult, config.SetEntry(c.m_szName, c.m_szValue)) << c.m_szName << "=" << c.m_szValue;
		EXPECT_EQ(c.m_iValue, seen.m_iValue) << c.m_szName << "=" << c.m_szValue;
	}
	// A null value or a null name is rejected outright.
	EXPECT_FALSE(config.SetEntry("flag", nullptr));
	EXPECT_FALSE(config.SetEntry(nullptr, "1"));
}

TEST(ConfigCommands, NamesSharingACrcStayApart)
{
	CConfig config;
	tSeen seenA, seenB;
	config.RegisterCallback(COLLIDING_A, &seenA, &TextHandlerA);
	config.RegisterCallback(COLLIDING_B, &seenB, &TextHandlerB);
	EXPECT_EQ(2u, config.GetCount());

	EXPECT_TRUE(config.SetEntry(COLLIDING_A, "a"));
	EXPECT_TRUE(config.SetEntry(COLLIDING_B, "b"));
	EXPECT_EQ(1, seenA.m_iCalls);
	EXPECT_EQ("a", seenA.m_strText);
	EXPECT_EQ(1, seenB.m_iCalls);
	EXPECT_EQ("b", seenB.m_strText);

	// Removing one leaves the other reachable.
	EXPECT_TRUE(config.RemoveCommand(COLLIDING_A));
	// After removal the removed name is no longer found, while the other, which shares its key,
	// still maps to its own user pointer.
	EXPECT_EQ(nullptr, config.FindCommand(COLLIDING_A));
	ASSERT_NE(nullptr, config.FindCommand(COLLIDING_B));
	EXPECT_EQ(&seenB, config.FindCommand(COLLIDING_B)->GetUser());
}

TEST(ServerVariables, NamesAreCaseInsensitiveAndKeepTheirFirstSpelling)
{
	CVarSystem vars;
	// The second Set replaces the value but keeps the first spelling, and the stored CRC is that
	// of the lower-cased name.
	EXPECT_TRUE(vars.Set("MaxPing", "100"));
	EXPECT_TRUE(vars.Set("maxping", "250"));
	ASSERT_EQ(1u, vars.GetCount());
	const CVarSystem::CVar* pVar = vars.Find("MAXPING");
	ASSERT_NE(nullptr, pVar);
	EXPECT_EQ("MaxPing", pVar->m_strName);
	EXPECT_EQ("250", pVar->m_strValue);
	EXPECT_EQ(GetNameKey("maxping"), pVar->m_uiCRC);
	EXPECT_EQ(pVar, vars.Find(GetNameKey("MaxPing")));
	EXPECT_STREQ("250", vars.Get("maxPing"));
	EXPECT_EQ(nullptr, vars.Get("other"));
	EXPECT_EQ(nullptr, vars.Find(GetNameKey("other")));
	EXPECT_FALSE(vars.Set(nullptr, "1"));
	EXPECT_FALSE(vars.Set("x", nullptr));

	vars.Clear();
	EXPECT_EQ(0u, vars.GetCount());
	EXPECT_EQ(nullptr, vars.Get("MaxPing"));
}

TEST(ServerVariables, TypedReads)
{
	CVarSystem vars;
	vars.Set("b1", "1");
	vars.Set("b2", "false");
	vars.Set("bad", "maybe");
	vars.Set("i", "-12");
	vars.Set("f", "2.5");
	vars.Set("big", "99999999999");

	bool bValue = false;
	EXPECT_TRUE(vars.Get("b1", bValue));
	EXPECT_TRUE(bValue);
	EXPECT_TRUE(vars.Get("B2", bValue));
	EXPECT_FALSE(bValue);
	// A failed read leaves the output untouched, so bValue stays true here and iValue later stays
	// -12.
	bValue = true;
	EXPECT_FALSE(vars.Get("bad", bValue));
	EXPECT_TRUE(bValue);
	EXPECT_FALSE(vars.Get("missing", bValue));

	int32 iValue = 0;
	EXPECT_TRUE(vars.Get("i", iValue));
	EXPECT_EQ(-12, iValue);
	EXPECT_FALSE(vars.Get("f", iValue));
	EXPECT_FALSE(vars.Get("big", iValue));
	EXPECT_EQ(-12, iValue);

	float fValue = 0.0f;
	EXPECT_TRUE(vars.Get("f", fValue));
	EXPECT_FLOAT_EQ(2.5f, fValue);
	EXPECT_FALSE(vars.Get("bad", fValue));
}

TEST(ServerVariables, NamesSharingACrcStayApart)
{
	CVarSystem vars;
	vars.Set(COLLIDING_A, "first");
	vars.Set(COLLIDING_B, "second");
	ASSERT_EQ(2u, vars.GetCount());
	EXPECT_STREQ("first", vars.Get(COLLIDING_A));
	EXPECT_STREQ("second", vars.Get(COLLIDING_B));
	// The upper-case spelling updates the existing "bubanxn" entry, not the one set first under
	// the shared key.
	vars.Set("BUBANXN", "third");
	EXPECT_EQ(2u, vars.GetCount());
	EXPECT_STREQ("first", vars.Get(COLLIDING_A));
	EXPECT_STREQ("third", vars.Get(COLLIDING_B));
	// By key alone the first one set is found.
	EXPECT_EQ(std::string(COLLIDING_A), vars.Find(GetNameKey(COLLIDING_B))->m_strName);
}

TEST(ServerVariables, SerialiseLayout)
{
	CVarSystem vars;
	// An empty set is just a two-byte count of zero.
	EXPECT_EQ(std::vector<uint8>({ 0x00, 0x00 }), Serialised(vars));

	vars.Set("a", "b");
	// Count 1 as two bytes low first, then a block of 4 bytes: name length 1, "a", value length 1,
	// "b".
	EXPECT_EQ(std::vector<uint8>({ 0x01, 0x00, 0x04, 0x01, 'a', 0x01, 'b' }), Serialised(vars));

	// An empty value is the single byte 00; a block of 128 bytes or more has a
	// two-byte length.
	CVarSystem more;
	more.Set("e", "");
	std::string strLong(200, 'v');
	more.Set("L", strLong.c_str());
	std::vector<uint8> bytes = Serialised(more);
	std::vector<uint8> expected = { 0x02, 0x00, 0x03, 0x01, 'e', 0x00 };
	// block: name (2 bytes) + value (2-byte length + 200) = 204 = 0xCC 0x01
	expected.insert(expected.end(), { 0xCC, 0x01, 0x01, 'L', 0xC8, 0x01 });
	expected.insert(expected.end(), strLong.begin(), strLong.end());
	EXPECT_EQ(expected, bytes);
}

TEST(ServerVariables, SerialiseKeepsTheOrderOfFirstSetting)
{
	CVarSystem vars;
	std::vector<std::string> names;
	// 7919 and 101 share no factor, so i from 0 to 39 gives 40 distinct names in an unsorted
	// order; any reordering on output would show.
	for (int i = 0; i < 40; i++)
		names.push_back("var" + std::to_string((i * 7919) % 101));
	for (const std::string& name : names)
		vars.Set(name.c_str(), "x");
	// Replacing a value does not move the variable.
	vars.Set(names[0].c_str(), "y");

	std::vector<uint8> bytes = Serialised(vars);
	ASSERT_GE(bytes.size(), 2u);
	// The count is read as two bytes, low byte first.
	EXPECT_EQ(names.size(), (size_t)(bytes[0] | (bytes[1] << 8)));
	size_t offset = 2;
	for (size_t i = 0; i < names.size(); i++)
	{
		ASSERT_LT(offset + 2, bytes.size());
		// Every block here is under 128 bytes, so its size is one byte, followed by the name's
		// one-byte length and the name.
		size_t blockSize = bytes[offset++];
		size_t nameLength = bytes[offset];
		std::string name(bytes.begin() + offset + 1, bytes.begin() + offset + 1 + nameLength);
		EXPECT_EQ(names[i], name) << "position " << i;
		offset += blockSize;
	}
	// Ending exactly at the end proves no bytes follow the last block.
	EXPECT_EQ(bytes.size(), offset);
}

TEST(ServerVariables, SerialiseReportsAStreamThatIsFull)
{
	CVarSystem vars;
	vars.Set("name", "value");
	// A fixed 5-byte buffer cannot hold the count and the block for "name"/"value", so the write
	// fails and Serialise reports it.
	uint8 buffer[5] = {};
	Strong<CMemoryStream> pStream = Strong<CMemoryStream>::Adopt(new CMemoryStream(buffer, sizeof(buffer), STREAM_ACCESS_WRITE));
	EXPECT_FALSE(vars.Serialise(pStream));
	EXPECT_FALSE(vars.Serialise(nullptr));
}

TEST(SettingsTree, VariablesAndNodes)
{
	ConfigElement root("root");
	ConfigElement* pNet = root.AddElement("net");
	ASSERT_NE(nullptr, pNet);
	EXPECT_EQ(&root, pNet->GetParent());
	// Adding an existing element name returns the existing node instead of a new one.
	EXPECT_EQ(pNet, root.AddElement("net"));
	EXPECT_NE(nullptr, pNet->SetVariable("port", "22000"));
	pNet->SetVariable("on", "true");
	pNet->SetVariable("name", "srv");

	EXPECT_EQ(pNet, root.FindElement("net"));
	// Element and variable names share one namespace: "net" is not a variable, cannot become one,
	// and a variable name cannot become an element.
	EXPECT_EQ(nullptr, root.FindVariable("net"));
	EXPECT_EQ(nullptr, root.SetVariable("net", "x"));
	EXPECT_EQ(nullptr, pNet->AddElement("port"));
	EXPECT_EQ(22000, pNet->FindInteger("port", 1));
	// A value that does not convert gives back the default: "srv" yields 1 as an integer and true
	// as a boolean.
	EXPECT_EQ(1, pNet->FindInteger("name", 1));
	EXPECT_TRUE(pNet->FindBoolean("on", false));
	EXPECT_TRUE(pNet->FindBoolean("name", true));
	EXPECT_STREQ("srv", pNet->FindString("name", "d"));
	EXPECT_STREQ("d", pNet->FindString("missing", "d"));

	// Clearing the root removes its children, so "net" can no longer be found.
	root.Clear();
	EXPECT_EQ(0u, root.GetChildCount());
	EXPECT_EQ(nullptr, root.FindElement("net"));
}
