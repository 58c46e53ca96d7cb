// The enum-header parser: headers of enumerations turned into constants, the
// errors that end a parse (logged with file and line), and text that is no
// header at all.
#include <gtest/gtest.h>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>
#include "Engine/EnumParser.h"
#include "Engine/TavrinContext.h"
#include "Engine/TavrinDefines.h"
#include "Engine/TavrinStream.h"

using namespace Tavrin3D;

namespace
{
	// Name and value pairs in definition order, compared whole with EXPECT_EQ, so both the order
	// and any repeated names matter.
	typedef std::vector<std::pair<std::string, int>> tConstants;

	// Fixture owning a context whose log writes into an in-memory stream, plus one CDefineHandlers
	// that every Process call adds to until a test assigns a fresh one.
	class EnumParserTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			m_pContext = new Context();
			m_pLog = Strong<CUnlimitedStream>::Adopt(new CUnlimitedStream());
			// An empty timestamp format keeps times out of log lines, so a test can match the
			// whole logged text of an error.
			m_pContext->GetLog().SetTimestampFormat("");
			ASSERT_TRUE(m_pContext->GetLog().Open(m_pLog));
			// Everything written while opening the log lies before m_Start, and Logged() skips it.
			m_Start = m_pLog->GetLength();
		}

		void TearDown() override
		{
			// The fixture's reference to the log stream is dropped before the context that writes
			// into it is deleted.
			m_pLog = nullptr;
			delete m_pContext;
		}

		// Wraps text in a read-only memory stream of text.size() bytes, so zero bytes inside the
		// string are part of the input; szName is the file name that error lines begin with.
		void Process(const std::string& text, const char* szName = "Test.h")
		{
			Strong<Stream> pStream = Strong<Stream>::Adopt(
				new CMemoryStream((void*)text.data(), text.size(), STREAM_ACCESS_READ));
			m_Defines.Process(pStream, szName);
		}

		tConstants Constants() const
		{
			tConstants constants;
			for (const CDefineHandlers::IntDefine& define : m_Defines.GetDefines())
			{
				// Every constant the parser makes is expected to be signed; a failure names the
				// constant.
				EXPECT_EQ(0, define.m_bUnsigned) << define.m_strName;
				// The stored value is reinterpreted as int, so 0xFFFFFFFF reads as -1 and
				// 2147483648 as INT32_MIN.
				constants.push_back({ define.m_strName, (int)define.m_uiValue });
			}
			return constants;
		}

		// Opens a fresh log stream and moves m_Start past its opening lines, so each table case
		// checks only its own output.
		void ResetLog()
		{
			m_pLog = Strong<CUnlimitedStream>::Adopt(new CUnlimitedStream());
			ASSERT_TRUE(m_pContext->GetLog().Open(m_pLog));
			m_Start = m_pLog->GetLength();
		}

		// What was logged after the log's opening lines.
		std::string Logged() const
		{
			return std::string((const char*)m_pLog->GetData() + m_Start, m_pLog->GetLength() - m_Start);
		}

		Context* m_pContext = nullptr;
		Strong<CUnlimitedStream> m_pLog;
		size_t m_Start = 0;
		CDefineHandlers m_Defines;
	};

	struct tGoodCase
	{
		const char* m_szName;
		std::string m_strText;
		tConstants m_Expected;
	};

	// Each text parses without error. The lists show that a member with no value takes one more
	// than the member before it (B after A = 0x0010 is 17), that a member without a value is
	// defined only once a comma follows it, and that a forward declaration or an empty body
	// defines nothing.
	const tGoodCase g_rgGoodCases[] = {
		{ "CommentsAndDirectives",
			"#pragma once\n#include <inttypes.h>\n\n// a comment\n/* a block\n comment */\n"
			"enum eVehicleAddon : uint32_t\n{\n\tVEHADDON_NONE, // none\n\tVEHADDON_HOSE,\n};\n\n",
			{ { "VEHADDON_NONE", 0 }, { "VEHADDON_HOSE", 1 } } },
		{ "ValuesAndEarlierMembers",
			"enum E { A = 0x0010, B, C = A, D, };\nenum E2 { P = A, Q, };",
			{ { "A", 16 }, { "B", 17 }, { "C", 16 }, { "D", 17 }, { "P", 16 }, { "Q", 17 } } },
		{ "LastMemberWithoutCommaIsNotDefined", "enum F { X, Y };", { { "X", 0 } } },
		{ "ForwardDeclarationAndEmptyBody", "enum G;\nenum H {};\nenum I { J, };", { { "J", 0 } } },
		{ "HighHexKeepsItsBits", "enum V { Z = 0xFFFFFFFF, W, };", { { "Z", -1 }, { "W", 0 } } },
		{ "CharacterConstant", "enum L : unsigned int { A = 'x', B = '\\n', C = '\\x41', };",
			{ { "A", 120 }, { "B", 10 }, { "C", 65 } } },
		{ "TypePrefixes", "enum S : signed char { A, };\nenum T : Uint16 { B = 010, };\nenum U : unsigned long { C = 0X1f, };",
			{ { "A", 0 }, { "B", 8 }, { "C", 31 } } },
		{ "LargestDecimal", "enum M { A = 4294967295, B = 2147483648, C = 09, };",
			{ { "A", -1 }, { "B", INT32_MIN }, { "C", 9 } } },
		{ "CounterRestartsPerEnumeration", "enum A1 { X1 = 5, Y1, };\nenum A2 { X2, };", { { "X1", 5 }, { "Y1", 6 }, { "X2", 0 } } },
		{ "Empty", "", {} },
		{ "OnlyComments", "#pragma once\n// nothing\n/* nothing */\n\n", {} },
		{ "ByteOrderMarkUTF8", "\xEF\xBB\xBF" "enum E { A, };", { { "A", 0 } } },
		{ "UTF16LittleEndian", std::string("\xFF\xFE" "e\0n\0u\0m\0 \0E\0{\0A\0,\0}\0;\0", 24), { { "A", 0 } } },
		{ "ZeroByteEndsTheText", std::string("enum E { A, };\0enum garbage", 27), { { "A", 0 } } },
	};

	struct tBadCase
	{
		const char* m_szName;
		std::string m_strText;
		tConstants m_Expected;     // defined before the error
		const char* m_szMessage;   // the whole logged text after the level
	};

	// 300 bytes, past the 255-byte token limit that the overlong cases expect in their message.
	const std::string g_strLongName(300, 'N');

	// A member with a value stays defined even when the token after it is wrong ("Expression"
	// keeps A = 1, "ValueWithoutComma" keeps A = 4), while a bare member is kept only once its
	// comma has been read ("TextEndsAfterAMember" defines nothing).
	const tBadCase g_rgBadCases[] = {
		{ "HexTooLong", "enum E { A, };\nenum U { Q = 0x123456789, };", { { "A", 0 } },
			"Test.h(2): too many digits for an Hex number" },
		{ "DecimalBeyond32Bits", "enum E { A, B = 4294967296, };", { { "A", 0 } }, "Test.h(1): integer constant too large" },
		{ "OctalBeyond32Bits", "enum E { B = 0777777777777, };", {}, "Test.h(1): integer constant too large" },
		{ "EnumClass", "enum class K { A, };", {}, "Test.h(1): got 'TK_CLASS' expected 'identifier'" },
		{ "Typedef", "typedef enum { A, } T;", {}, "Test.h(1): unexpected identifier 'typedef'" },
		{ "NegativeValue", "enum E { A = -1, };", {}, "Test.h(1): unexpected '-'" },
		{ "Expression", "enum E { A = 1 << 2, };", { { "A", 1 } }, "Test.h(1): got 'TK_SHIFTL' expected ','" },
		{ "ValueWithoutComma", "enum E {\n A = 4 };", { { "A", 4 } }, "Test.h(2): got '}' expected ','" },
		{ "UnknownValueName", "enum E { A = Q, };", {}, "Test.h(1): unexpected identifier 'Q'" },
		{ "FloatValue", "enum E { A = 1.5, };", {}, "Test.h(1): unexpected 'float'" },
		{ "StringValue", "enum E { A = \"a\", };", {}, "Test.h(1): unexpected 'string'" },
		{ "PrefixOnly", "enum E : unsigned { A, };", {}, "Test.h(1): got '{' expected 'identifier'" },
		{ "LongLong", "enum E : long long { A, };", {}, "Test.h(1): got 'identifier' expected '{'" },
		{ "UnknownType", "enum E : foo { A, };", {}, "Test.h(1): unexpected identifier 'foo'" },
		{ "MissingSemicolon", "enum E { A, }", { { "A", 0 } }, "Test.h(1): got '' expected ';'" },
		{ "MissingClosingBrace", "enum E { A, B,\n", { { "A", 0 }, { "B", 1 } }, "Test.h(2): unexpected ''" },
		{ "TextEndsAtOpeningBrace", "enum E {", {}, "Test.h(1): unexpected ''" },
		{ "TextEndsAfterAMember", "enum E { A", {}, "Test.h(1): got '' expected '}'" },
		{ "MissingOpeningBrace", "enum E A, };", {}, "Test.h(1): unexpected identifier 'A'" },
		{ "MissingName", "enum { A, };", {}, "Test.h(1): got '{' expected 'identifier'" },
		{ "KeywordMember", "enum E { A, end, };", { { "A", 0 } }, "Test.h(1): unexpected 'end'" },
		{ "KeywordFirstMember", "enum E { default, };", {}, "Test.h(1): unexpected 'TK_DEFAULT'" },
		{ "MemberAfterCommaNotAName", "enum E { A, 5, };", { { "A", 0 } }, "Test.h(1): unexpected 'integer'" },
		{ "UnclosedComment", "enum E { A, };\n/* never\nclosed", { { "A", 0 } }, "Test.h(3): missing \"*/\" in comment" },
		{ "InvalidOctal", "enum E { A = 078, };", {}, "Test.h(1): invalid octal number" },
		{ "ExponentExpected", "enum E { A = 1e, };", {}, "Test.h(1): exponent expected" },
		{ "DoubleDot", "enum E { A = .., };", {}, "Test.h(1): invalid token '..'" },
		{ "ControlCharacter", "enum E { A, \x01 };", { { "A", 0 } }, "Test.h(1): unexpected character(control)" },
		{ "EmptyCharacter", "enum E { A = '', };", {}, "Test.h(1): empty constant" },
		{ "LongCharacter", "enum E { A = 'ab', };", {}, "Test.h(1): constant too long" },
		{ "UnfinishedString", "enum E { A = \"abc", {}, "Test.h(1): unfinished string" },
		{ "NewlineInString", "enum E { A = \"abc\n\", };", {}, "Test.h(1): newline in a constant" },
		{ "BadEscape", "enum E { A = \"\\q\", };", {}, "Test.h(1): unrecognised escaper char" },
		{ "HexEscapeWithoutDigits", "enum E { A = \"\\xg\", };", {}, "Test.h(1): hexadecimal number expected" },
		{ "VerbatimStringSpansLines", "enum E { A = @\"a\n\"\"b\\\", };", {}, "Test.h(2): unexpected 'string'" },
		{ "OverlongName", "enum E { A, " + g_strLongName + ", };", { { "A", 0 } },
			"Test.h(1): token too long (more than 255 bytes)" },
		{ "OverlongString", "enum E { A = \"" + g_strLongName + "\", };", {}, "Test.h(1): token too long (more than 255 bytes)" },
		{ "OverlongNumber", "enum E { A = " + std::string(300, '0') + ".5, };", {}, "Test.h(1): token too long (more than 255 bytes)" },
		// The byte alone is no UTF-8: the log shows it escaped.
		{ "HighByte", "enum E { A, \xC3\xA9 };", { { "A", 0 } }, "Test.h(1): unexpected '\\xC3'" },
	};
}

TEST_F(EnumParserTest, HeadersDefineTheirMembers)
{
	for (const tGoodCase& test : g_rgGoodCases)
	{
		SCOPED_TRACE(test.m_szName);
		// Assigning a fresh CDefineHandlers drops the names of the previous case; without it every
		// later case would also list the earlier constants.
		m_Defines = CDefineHandlers();
		ResetLog();
		Process(test.m_strText);
		EXPECT_EQ(test.m_Expected, Constants());
		// A good parse logs nothing at all.
		EXPECT_EQ("", Logged());
	}
}

TEST_F(EnumParserTest, ErrorsEndTheParseAndAreLoggedWithTheirLine)
{
	for (const tBadCase& test : g_rgBadCases)
	{
		SCOPED_TRACE(test.m_szName);
		m_Defines = CDefineHandlers();
		ResetLog();
		Process(test.m_strText);
		EXPECT_EQ(test.m_Expected, Constants());
		std::string strLogged = Logged();
		// The message must appear as a whole log line, with the level tag and its padding before
		// it and CRLF after it.
		EXPECT_NE(std::string::npos, strLogged.find(std::string("[ERROR]   ") + test.m_szMessage + "\r\n")) << strLogged;
		// One error and nothing after it.
		EXPECT_EQ(strLogged.find("[ERROR]"), strLogged.rfind("[ERROR]")) << strLogged;
	}
}

TEST_F(EnumParserTest, NamesDefinedTwiceAreKeptTwice)
{
	m_Defines.Define("A", 7);
	Process("enum E { A, B = A, A = 5, C = A, };", "First.h");
	Process("enum E { B, };", "Second.h");
	// The member table belongs to one file: the built-in A is not a member, and
	// a repeated member gives its latest value to the names after it.
	tConstants expected = { { "A", 7 }, { "A", 0 }, { "B", 0 }, { "A", 5 }, { "C", 5 }, { "B", 0 } };
	EXPECT_EQ(expected, Constants());
	EXPECT_EQ("", Logged());

	// Third.h is a new file, so neither First.h's members nor the built-in A are names its values
	// may use; the log was not reset, hence find rather than equality.
	Process("enum F { X = A, };", "Third.h");
	EXPECT_NE(std::string::npos, Logged().find("Third.h(1): unexpected identifier 'A'")) << Logged();
}

TEST_F(EnumParserTest, LexerTokens)
{
	// Each single-character token comes first, then each multi-character operator, then keywords,
	// names and literals, in the same order as rgExpected.
	const std::string text =
		"{ } ( ) [ ] ; , ? ^ ~ = < > ! & | : * % - + / . @ "
		"== != <= >= <=> && || <- << >> >>> :: ++ -- += -= *= /= %= </ /> ... "
		"enum end foo _x1 \"s\\t\" @\"v\"\"w\" 'c' 0x10 017 42 1.5 2e3 10u \xE2";
	const int rgExpected[] = {
		'{', '}', '(', ')', '[', ']', ';', ',', '?', '^', '~', '=', '<', '>', '!', '&', '|', ':', '*', '%', '-', '+',
		'/', '.', '@',
		TK_EQ, TK_NE, TK_LE, TK_GE, TK_3WAYSCMP, TK_AND, TK_OR, TK_NEWSLOT, TK_SHIFTL, TK_SHIFTR, TK_USHIFTR,
		TK_DOUBLE_COLON, TK_PLUSPLUS, TK_MINUSMINUS, TK_PLUSEQ, TK_MINUSEQ, TK_MULEQ, TK_DIVEQ, TK_MODEQ,
		TK_ATTR_OPEN, TK_ATTR_CLOSE, TK_VARPARAMS,
		TK_ENUM, TK_KEYWORD_END, TK_IDENTIFIER, TK_IDENTIFIER, TK_STRING_LITERAL, TK_STRING_LITERAL, TK_INTEGER,
		TK_INTEGER, TK_INTEGER, TK_INTEGER, TK_FLOAT, TK_FLOAT, TK_INTEGER, TK_IDENTIFIER, 0xE2, TK_END_OF_TEXT,
	};
	CLexer lexer(text.data(), text.size());
	std::vector<int> tokens;
	std::vector<std::string> strings;
	std::vector<uint32_t> integers;
	// Lexes exactly as many tokens as rgExpected holds, ending on TK_END_OF_TEXT; names and
	// strings go into strings, and integers and truncated floats go into integers.
	for (size_t i = 0; i < sizeof(rgExpected) / sizeof(rgExpected[0]); i++)
	{
		int token = lexer.Lex();
		tokens.push_back(token);
		if (token == TK_STRING_LITERAL || token == TK_IDENTIFIER)
			strings.push_back(lexer.GetString());
		if (token == TK_INTEGER)
			integers.push_back(lexer.GetInteger());
		if (token == TK_FLOAT)
			integers.push_back((uint32_t)lexer.GetFloat());
	}
	EXPECT_EQ(std::vector<int>(std::begin(rgExpected), std::end(rgExpected)), tokens);
	// "10u" lexes as the integer 10 and then the identifier u, which is why u ends this list; the
	// \t escape and the doubled quote of the verbatim string arrive decoded.
	EXPECT_EQ((std::vector<std::string>{ "foo", "_x1", "s\t", "v\"w", "u" }), strings);
	// 'c' is read as its character code, and the floats truncate: 1.5 gives 1 and 2e3 gives 2000.
	EXPECT_EQ((std::vector<uint32_t>{ 'c', 16, 15, 42, 1, 2000, 10 }), integers);

	// Two characters leave room for a single-character token such as ',' and its terminator.
	TChar szBuffer[2];
	EXPECT_STREQ("identifier", CLexer::TokenName(TK_IDENTIFIER, szBuffer));
	EXPECT_STREQ("TK_EXTENDS", CLexer::TokenName(TK_EXTENDS, szBuffer));
	EXPECT_STREQ("TK_CONSTRUCTOR", CLexer::TokenName(TK_CONSTRUCTOR, szBuffer));
	EXPECT_STREQ("TK_ENUM", CLexer::TokenName(TK_ENUM, szBuffer));
	EXPECT_STREQ("end", CLexer::TokenName(TK_KEYWORD_END, szBuffer));
	EXPECT_STREQ(",", CLexer::TokenName(',', szBuffer));
	// The end of text has the empty name, which is why errors at the end of the text read
	// "unexpected ''" or "got ''".
	EXPECT_STREQ("", CLexer::TokenName(TK_END_OF_TEXT, szBuffer));
}

TEST_F(EnumParserTest, LinesCountInCommentsAndStrings)
{
	Process("/* one\ntwo\n*/ enum E { A, };\n// x\n#y\nenum F { B = @\"x\ny\", };", "Lines.h");
	EXPECT_EQ((tConstants{ { "A", 0 } }), Constants());
	EXPECT_NE(std::string::npos, Logged().find("Lines.h(7): unexpected 'string'")) << Logged();
}

// Random bytes and mangled headers: every parse ends (defining some names or
// logging one error) without reading out of bounds.
TEST_F(EnumParserTest, GarbageNeverCrashes)
{
	// A fixed seed makes the 3000 inputs the same on every run, so a failure can be reproduced.
	std::mt19937 random(1234);
	const std::string header = "#pragma once\nenum E : uint8_t { A = 0x10, B, C = 'c', D = A, };\n/* c */ enum F;\n";
	for (int i = 0; i < 3000; i++)
	{
		std::string text;
		// Even rounds feed 0 to 299 random bytes; odd rounds change four positions of a valid
		// header to characters that open or end tokens.
		if (i % 2 == 0)
		{
			size_t length = random() % 300;
			for (size_t j = 0; j < length; j++)
				text.push_back((char)(random() % 256));
		}
		else
		{
			text = header;
			for (int j = 0; j < 4; j++)
				text[random() % text.size()] = "{};,=:'\"@/*\\x0\n#"[random() % 17];
		}
		m_Defines = CDefineHandlers();
		Process(text);
		// A loose bound: each defined name takes at least one byte of text, so the count cannot
		// exceed the input's length.
		EXPECT_LE(m_Defines.GetCount(), text.size());
	}
}
