#pragma once
// The enum-header parser: a tokeniser over C-like text and a small grammar
// that turns every member of the `enum` declarations of a header into a
// signed script constant.
#include <cstdarg>
#include <string>
#include <unordered_map>
#include "Engine/TavrinContext.h"
#include "Engine/TavrinTypes.h"

namespace Tavrin3D
{
	class Stream;
	class CDefineHandlers;

	enum eLexToken
	{
		TK_END_OF_TEXT = 0,
		TK_IDENTIFIER = 258,
		TK_STRING_LITERAL = 259,
		TK_INTEGER = 260,
		TK_FLOAT = 261,
		TK_BASE = 262,
		TK_DELETE = 263,
		TK_EQ = 264,
		TK_NE = 265,
		TK_LE = 266,
		TK_GE = 267,
		TK_SWITCH = 268,
		TK_ARROW = 269,
		TK_AND = 270,
		TK_OR = 271,
		TK_IF = 272,
		TK_ELSE = 273,
		TK_WHILE = 274,
		TK_BREAK = 275,
		TK_FOR = 276,
		TK_DO = 277,
		TK_NULL = 278,
		TK_FOREACH = 279,
		TK_IN = 280,
		TK_NEWSLOT = 281,
		TK_MODULO = 282,
		TK_LET = 283,
		TK_CLONE = 284,
		TK_FUNCTION = 285,
		TK_RETURN = 286,
		TK_TYPEOF = 287,
		TK_UMINUS = 288,
		TK_PLUSEQ = 289,
		TK_MINUSEQ = 290,
		TK_CONTINUE = 291,
		TK_YIELD = 292,
		TK_TRY = 293,
		TK_CATCH = 294,
		TK_THROW = 295,
		TK_SHIFTL = 296,
		TK_SHIFTR = 297,
		TK_RESUME = 298,
		TK_DOUBLE_COLON = 299,
		TK_CASE = 300,
		TK_DEFAULT = 301,
		TK_THIS = 302,
		TK_PLUSPLUS = 303,
		TK_MINUSMINUS = 304,
		TK_3WAYSCMP = 305,
		TK_USHIFTR = 306,
		TK_CLASS = 307,
		TK_EXTENDS = 308,
		TK_CONSTRUCTOR = 310,
		TK_INSTANCEOF = 311,
		TK_VARPARAMS = 312,
		TK___LINE__ = 313,
		TK___FILE__ = 314,
		TK_TRUE = 315,
		TK_FALSE = 316,
		TK_MULEQ = 317,
		TK_DIVEQ = 318,
		TK_MODEQ = 319,
		TK_ATTR_OPEN = 320,
		TK_ATTR_CLOSE = 321,
		TK_STATIC = 322,
		TK_ENUM = 323,
		TK_CONST = 324,
		TK_RAWCALL = 325,
		TK_KEYWORD_END = 326,
		TK_LAST = TK_KEYWORD_END,
	};

	// Thrown by CLexer::Error to abandon the parse; carries the formatted
	// message and the line it was raised on.
	struct tParseError
	{
		TChar m_szMessage[512];
		int m_iLine;
	};

	// Reads tokens from UTF-8 text (not owned; it must outlive the tokeniser).
	// A zero byte or the end of the text ends the text.
	class CLexer
	{
	public:
		enum { TOKEN_BUFFER_SIZE = 256 };

		CLexer(const TChar* pText, size_t length);

		// The next token (TK_END_OF_TEXT at the end of the text). Errors abandon
		// the parse through tParseError.
		int Lex();
		// Formats the message (cut to 511 bytes) and throws it with the current line.
		[[noreturn]] void Error(const TChar* szFormat, ...) TAVRIN_PRINTF(2, 3);

		int GetLine() const { return m_iLine; }
		int GetColumn() const { return m_iColumn; }
		int GetToken() const { return m_iToken; }
		int GetPreviousToken() const { return m_iPreviousToken; }
		// The text of the last identifier or string token.
		const TChar* GetString() const { return m_szString; }
		size_t GetStringLength() const { return m_TokenLength; }
		// The value of the last integer (or character constant) token.
		uint32 GetInteger() const { return m_uiInteger; }
		double GetFloat() const { return m_dFloat; }

		// How a token reads in messages: its character below TK_IDENTIFIER
		// (nothing for the end of the text), otherwise its name.
		static const TChar* TokenName(int token, TChar (&szBuffer)[2]);

	private:
		int Scan();
		void Next();
		// Steps over the current character when it is `c`.
		bool Accept(TChar c);
		void Append(TChar c);
		void AppendCodePoint(uint32 uiCodePoint);
		int ReadIdentifier();
		int ReadNumber();
		int ReadString(TChar delimiter, bool bVerbatim);
		uint32 ReadHexEscape(int maxDigits);
		void SkipBlockComment();
		void SkipLine();

		const TChar* m_pText;
		size_t m_Remaining;
		TChar m_cCurrent;
		int m_iLine;
		int m_iColumn;
		int m_iToken;
		int m_iPreviousToken;
		TChar m_szTokenBuffer[TOKEN_BUFFER_SIZE];
		size_t m_TokenLength;
		const TChar* m_szString;
		uint32 m_uiInteger;
		double m_dFloat;
	};

	// Parses the `enum` declarations of a header into constants.
	class CSourceCodeParser
	{
	public:
		CSourceCodeParser();
		~CSourceCodeParser();
		CSourceCodeParser(const CSourceCodeParser&) = delete;
		CSourceCodeParser& operator=(const CSourceCodeParser&) = delete;

		// Adds or replaces a type name; a size of 0 marks a prefix ("signed").
		void RegisterType(const TChar* szName, size_t size);
		// Parses the whole stream; a parse error is logged as
		// "file(line): message" and ends the parse, keeping what was defined
		// before it. False when an error was logged.
		bool Assemble(Stream* pStream, const TChar* szFileName, CDefineHandlers* pDefines);

	private:
		void ParseText(CDefineHandlers* pDefines);
		void ParseMembers(int& token, CDefineHandlers* pDefines);
		void Expect(int& token, int expected);
		[[noreturn]] void Unexpected(int token);
		void ScanType(int& token);

		std::unordered_map<TString, size_t> m_Types;
		std::unordered_map<TString, int> m_Members;
		CLexer* m_pLexer;
	};
}
