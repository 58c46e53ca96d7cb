// The enum-header parser: the game's C header of enumerations becomes script
// constants, one signed constant per member.
#include "EnumParser.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "Engine/TavrinContext.h"
#include "Engine/TavrinDefines.h"
#include "Engine/TavrinStream.h"

namespace Tavrin3D
{
	namespace
	{
		// Token names from TK_IDENTIFIER on, in token order (309 is never produced).
		const TChar* const rgpszTokens[TK_LAST - TK_IDENTIFIER + 1] = {
			"identifier", "string", "integer", "float", "base", "delete", "TK_EQ", "TK_NE", "TK_LE", "TK_GE",
			"TK_SWITCH", "TK_ARROW", "TK_AND", "TK_OR", "TK_IF", "TK_ELSE", "TK_WHILE", "TK_BREAK", "TK_FOR",
			"TK_DO", "TK_NULL", "TK_FOREACH", "TK_IN", "TK_NEWSLOT", "TK_MODULO", "let", "TK_CLONE",
			"TK_FUNCTION", "TK_RETURN", "TK_TYPEOF", "TK_UMINUS", "TK_PLUSEQ", "TK_MINUSEQ", "TK_CONTINUE",
			"yield", "TK_TRY", "TK_CATCH", "TK_THROW", "TK_SHIFTL", "TK_SHIFTR", "TK_RESUME", "TK_DOUBLE_COLON",
			"TK_CASE", "TK_DEFAULT", "TK_THIS", "TK_PLUSPLUS", "TK_MINUSMINUS", "TK_3WAYSCMP", "TK_USHIFTR",
			"TK_CLASS", "TK_EXTENDS", "", "TK_CONSTRUCTOR", "TK_INSTANCEOF", "TK_VARPARAMS", "TK___LINE__",
			"TK___FILE__", "TK_TRUE", "TK_FALSE", "TK_MULEQ", "TK_DIVEQ", "TK_MODEQ", "TK_ATTR_OPEN",
			"TK_ATTR_CLOSE", "TK_STATIC", "TK_ENUM", "TK_CONST", "TK_RAWCALL", "end",
		};

		// Spelling of a reserved word and the token ReadIdentifier returns in place of
		// TK_IDENTIFIER when an identifier matches it exactly.
		struct tKeyword
		{
			const TChar* m_szName;
			int m_iToken;
		};

		// Searched front to back after each identifier; a match turns the word into its keyword
		// token, so a header member spelled like one of these words (for example "default" or
		// "end") is rejected by ParseMembers, which takes only TK_IDENTIFIER as a member name.
		const tKeyword g_rgKeywords[] = {
			{ "base", TK_BASE }, { "delete", TK_DELETE }, { "switch", TK_SWITCH }, { "if", TK_IF },
			{ "else", TK_ELSE }, { "while", TK_WHILE }, { "break", TK_BREAK }, { "for", TK_FOR }, { "do", TK_DO },
			{ "null", TK_NULL }, { "foreach", TK_FOREACH }, { "in", TK_IN }, { "let", TK_LET },
			{ "clone", TK_CLONE }, { "function", TK_FUNCTION }, { "return", TK_RETURN }, { "typeof", TK_TYPEOF },
			{ "continue", TK_CONTINUE }, { "yield", TK_YIELD }, { "try", TK_TRY }, { "catch", TK_CATCH },
			{ "throw", TK_THROW }, { "resume", TK_RESUME }, { "case", TK_CASE }, { "default", TK_DEFAULT },
			{ "this", TK_THIS }, { "class", TK_CLASS }, { "extends", TK_EXTENDS },
			{ "constructor", TK_CONSTRUCTOR }, { "instanceof", TK_INSTANCEOF }, { "__LINE__", TK___LINE__ },
			{ "__FILE__", TK___FILE__ }, { "true", TK_TRUE }, { "false", TK_FALSE }, { "static", TK_STATIC },
			{ "enum", TK_ENUM }, { "const", TK_CONST }, { "rawcall", TK_RAWCALL }, { "end", TK_KEYWORD_END },
		};

		// C-locale character classes on bytes (bytes from 0x80 are none of them).
		bool IsDigit(TChar c) { return c >= '0' && c <= '9'; }
		// ReadNumber uses this both to choose the octal path after a leading zero and to keep
		// reading octal digits.
		bool IsOctalDigit(TChar c) { return c >= '0' && c <= '7'; }
		bool IsHexDigit(TChar c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
		bool IsLetter(TChar c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
		// The cast keeps bytes from 0x80 out of the control range whether TChar is signed or not,
		// so Scan returns them as single-byte tokens instead of raising an error.
		bool IsControl(TChar c) { return (unsigned char)c < 0x20 || c == 0x7F; }

		// Callers test IsHexDigit first, so only the three ranges reach here; for example '7'
		// gives 7, 'b' gives 11 and 'F' gives 15.
		uint32 HexValue(TChar c)
		{
			if (IsDigit(c))
				return (uint32)(c - '0');
			if (c >= 'a' && c <= 'f')
				return (uint32)(c - 'a' + 10);
			return (uint32)(c - 'A' + 10);
		}
	}

	// A null text is read as empty.
	CLexer::CLexer(const TChar* pText, size_t length)
		: m_pText(pText), m_Remaining(pText ? length : 0), m_cCurrent(0), m_iLine(1), m_iColumn(1),
		  m_iToken(TK_END_OF_TEXT), m_iPreviousToken(TK_END_OF_TEXT), m_TokenLength(0), m_szString(m_szTokenBuffer),
		  m_uiInteger(0), m_dFloat(0.0)
	{
		m_szTokenBuffer[0] = 0;
		// Loads the first byte into m_cCurrent, so Scan always starts with one byte of lookahead.
		Next();
		// Next counted a column for that first byte; resetting puts the first character at column
		// 1, as after each newline in Scan.
		m_iColumn = 1;
	}

	// Never returns: the message is formatted into the error's fixed buffer (longer text is cut),
	// tagged with the current line and thrown as tParseError, which Assemble catches and logs.
	// Callers depend on this, e.g. the zero-byte cases in SkipBlockComment and ReadString would
	// otherwise fall into the next case.
	void CLexer::Error(const TChar* szFormat, ...)
	{
		tParseError error;
		va_list args;
		va_start(args, szFormat);
		vsnprintf(error.m_szMessage, sizeof(error.m_szMessage), szFormat, args);
		va_end(args);
		error.m_iLine = m_iLine;
		throw error;
	}

	// Named tokens come from rgpszTokens by their distance from TK_IDENTIFIER; a single-character
	// token below TK_IDENTIFIER is written as a one-character string into the caller's two-byte
	// buffer (';' gives ";"), and any other value gives an empty string. The buffer must outlive
	// the use of the returned pointer.
	const TChar* CLexer::TokenName(int token, TChar (&szBuffer)[2])
	{
		if (token >= TK_IDENTIFIER && token <= TK_LAST)
			return rgpszTokens[token - TK_IDENTIFIER];
		szBuffer[0] = token > 0 && token < TK_IDENTIFIER ? (TChar)token : 0;
		szBuffer[1] = 0;
		return szBuffer;
	}

	// The current character becomes the next byte of the text; a zero byte
	// ends the text like its end does.
	void CLexer::Next()
	{
		// Past the end m_cCurrent stays 0 on every call, which is what stops each scanning loop in
		// this lexer.
		if (m_Remaining == 0)
		{
			m_cCurrent = 0;
			return;
		}
		m_cCurrent = *m_pText++;
		m_Remaining--;
		// Clearing the count makes a zero byte inside the text end it for good, so later bytes are
		// never read.
		if (m_cCurrent == 0)
			m_Remaining = 0;
		// The column moves with every byte consumed, newlines included; Scan and the comment and
		// string readers set it back to 1 after a newline.
		m_iColumn++;
	}

	bool CLexer::Accept(TChar c)
	{
		// Consumes only a matching character; Scan uses it for two- and three-character operators
		// such as "==" or ">>>".
		if (m_cCurrent != c)
			return false;
		Next();
		return true;
	}

	// Token text is bounded by the buffer: a longer token ends the parse
	// instead of running over it.
	void CLexer::Append(TChar c)
	{
		// The last byte is kept for the terminating zero, and Error throws before the write, so
		// the buffer never overruns.
		if (m_TokenLength >= TOKEN_BUFFER_SIZE - 1)
			Error("token too long (more than %d bytes)", TOKEN_BUFFER_SIZE - 1);
		m_szTokenBuffer[m_TokenLength++] = c;
		// Terminating after every byte keeps the buffer a valid C string at each step, which
		// ReadIdentifier's strcmp and ReadNumber's strtod depend on.
		m_szTokenBuffer[m_TokenLength] = 0;
	}

	// UTF-8 of a code point; one that no UTF-8 text can hold (a surrogate or
	// beyond U+10FFFF) is stored as U+FFFD.
	void CLexer::AppendCodePoint(uint32 uiCodePoint)
	{
		// Worked example: U+00E9 takes the two-byte branch, 0xC0 | (0xE9 >> 6) gives 0xC3 and 0x80
		// | (0xE9 & 0x3F) gives 0xA9. Each byte goes through Append, so an escape can still hit
		// the token length limit.
		if (uiCodePoint > 0x10FFFF || (uiCodePoint >= 0xD800 && uiCodePoint <= 0xDFFF))
			uiCodePoint = 0xFFFD;
		if (uiCodePoint < 0x80)
			Append((TChar)uiCodePoint);
		else if (uiCodePoint < 0x800)
		{
			Append((TChar)(0xC0 | (uiCodePoint >> 6)));
			Append((TChar)(0x80 | (uiCodePoint & 0x3F)));
		}
		else if (uiCodePoint < 0x10000)
		{
			Append((TChar)(0xE0 | (uiCodePoint >> 12)));
			Append((TChar)(0x80 | ((uiCodePoint >> 6) & 0x3F)));
			Append((TChar)(0x80 | (uiCodePoint & 0x3F)));
		}
		else
		{
			Append((TChar)(0xF0 | (uiCodePoint >> 18)));
			Append((TChar)(0x80 | ((uiCodePoint >> 12) & 0x3F)));
			Append((TChar)(0x80 | ((uiCodePoint >> 6) & 0x3F)));
			Append((TChar)(0x80 | (uiCodePoint & 0x3F)));
		}
	}

	void CLexer::SkipLine()
	{
		// Stops on the newline without consuming it, so Scan still counts the line; used for '#'
		// lines and "//" comments.
		while (m_cCurrent != '\n' && m_cCurrent != 0)
			Next();
	}

	void CLexer::SkipBlockComment()
	{
		for (;;)
		{
			switch (m_cCurrent)
			{
			case '*':
				Next();
				if (m_cCurrent == '/')
				{
					Next();
					return;
				}
				continue;
			case '\n':
				// Lines inside a block comment still count, so errors after it report the right
				// line.
				m_iLine++;
				Next();
				m_iColumn = 1;
				continue;
			case 0:
				Error("missing \"*/\" in comment");
			default:
				Next();
			}
		}
	}

	int CLexer::Lex()
	{
		// The previous token is kept for callers; Lex is the only place m_iToken changes.
		m_iPreviousToken = m_iToken;
		m_iToken = Scan();
		return m_iToken;
	}

	int CLexer::Scan()
	{
		// Reset at every call, so the token text always belongs to the token just returned;
		// punctuation leaves it empty.
		m_TokenLength = 0;
		m_szTokenBuffer[0] = 0;
		m_szString = m_szTokenBuffer;
		while (m_cCurrent != 0)
		{
			TChar c = m_cCurrent;
			switch (c)
			{
			case '\t':
			case '\r':
			case ' ':
				Next();
				continue;
			case '\n':
				m_iLine++;
				Next();
				m_iColumn = 1;
				continue;
			case '#':
				SkipLine();
				continue;
			case '/':
				Next();
				if (m_cCurrent == '*')
				{
					Next();
					SkipBlockComment();
					continue;
				}
				if (m_cCurrent == '/')
				{
					SkipLine();
					continue;
				}
				if (m_cCurrent == '=')
				{
					Next();
					return TK_DIVEQ;
				}
				if (m_cCurrent == '>')
				{
					Next();
					return TK_ATTR_CLOSE;
				}
				return '/';
			case '=':
				Next();
				// Single-character tokens are returned as their own character code; the cast gives
				// both branches the type int.
				return Accept('=') ? (int)TK_EQ : '=';
			case '<':
				Next();
				switch (m_cCurrent)
				{
				case '=':
					Next();
					if (m_cCurrent == '>')
					{
						Next();
						return TK_3WAYSCMP;
					}
					return TK_LE;
				case '-':
					Next();
					return TK_NEWSLOT;
				case '<':
					Next();
					return TK_SHIFTL;
				case '/':
					Next();
					return TK_ATTR_OPEN;
				}
				return '<';
			case '>':
				Next();
				if (Accept('='))
					return TK_GE;
				// Two '>' make a right shift and a third makes it unsigned: ">>>" gives
				// TK_USHIFTR.
				if (Accept('>'))
					return Accept('>') ? TK_USHIFTR : TK_SHIFTR;
				return '>';
			case '!':
				Next();
				return Accept('=') ? (int)TK_NE : '!';
			case '@':
				Next();
				// '@' directly before a double quote starts a verbatim string; otherwise it is a
				// token by itself.
				if (m_cCurrent != '"')
					return '@';
				return ReadString('"', true);
			case '"':
			case '\'':
				return ReadString(c, false);
			case '{': case '}': case '(': case ')': case '[': case ']':
			case ';': case ',': case '?': case '^': case '~':
				Next();
				return c;
			case '.':
				Next();
				if (m_cCurrent != '.')
					return '.';
				Next();
				// A single '.' and "..." are tokens; two dots alone are not.
				if (m_cCurrent != '.')
					Error("invalid token '..'");
				Next();
				return TK_VARPARAMS;
			case '&':
				Next();
				return Accept('&') ? (int)TK_AND : '&';
			case '|':
				Next();
				return Accept('|') ? (int)TK_OR : '|';
			case ':':
				Next();
				return Accept(':') ? (int)TK_DOUBLE_COLON : ':';
			case '*':
				Next();
				return Accept('=') ? (int)TK_MULEQ : '*';
			case '%':
				Next();
				return Accept('=') ? (int)TK_MODEQ : '%';
			case '-':
				Next();
				if (Accept('='))
					return TK_MINUSEQ;
				return Accept('-') ? (int)TK_MINUSMINUS : '-';
			case '+':
				Next();
				if (Accept('='))
					return TK_PLUSEQ;
				return Accept('+') ? (int)TK_PLUSPLUS : '+';
			default:
				if (IsDigit(c))
					return ReadNumber();
				if (IsLetter(c) || c == '_')
					return ReadIdentifier();
				// Control bytes other than tab, carriage return, newline and the zero that ends
				// the text have no token and end the parse.
				if (IsControl(c))
					Error("unexpected character(control)");
				// Any other byte, including non-ASCII bytes from 0x80, becomes a token of its own
				// value; the cast keeps those values in 128 to 255 rather than negative.
				Next();
				return (unsigned char)c;
			}
		}
		return TK_END_OF_TEXT;
	}

	int CLexer::ReadIdentifier()
	{
		// Digits are allowed after the first character only, because Scan sends only letters and
		// '_' here.
		while (IsLetter(m_cCurrent) || IsDigit(m_cCurrent) || m_cCurrent == '_')
		{
			Append(m_cCurrent);
			Next();
		}
		// Keywords match case-sensitively against the whole identifier, so "If" stays an
		// identifier.
		for (const tKeyword& keyword : g_rgKeywords)
		{
			if (strcmp(keyword.m_szName, m_szTokenBuffer) == 0)
				return keyword.m_iToken;
		}
		return TK_IDENTIFIER;
	}

	// Integers are 32-bit: more than 8 hexadecimal digits, or an octal or
	// decimal number above 0xFFFFFFFF, ends the parse rather than keeping a
	// value the header never meant.
	int CLexer::ReadNumber()
	{
		// A leading zero followed by 'x' or an octal digit selects hexadecimal or octal: "017"
		// gives 15 and "0x1F" gives 31. A lone "0", or "0.5", goes on to the decimal path.
		TChar first = m_cCurrent;
		Next();
		if (first == '0' && (m_cCurrent == 'x' || m_cCurrent == 'X' || IsOctalDigit(m_cCurrent)))
		{
			uint64_t uiValue = 0;
			if (IsOctalDigit(m_cCurrent))
			{
				while (IsOctalDigit(m_cCurrent))
				{
					uiValue = uiValue * 8 + (uint64_t)(m_cCurrent - '0');
					// The value is built in 64 bits so the test sees it pass 0xFFFFFFFF before it
					// could wrap.
					if (uiValue > 0xFFFFFFFFu)
						Error("integer constant too large");
					Append(m_cCurrent);
					Next();
				}
				// A digit 8 or 9 right after octal digits, as in "019", ends the parse.
				if (IsDigit(m_cCurrent))
					Error("invalid octal number");
			}
			else
			{
				// Skips the 'x'; the token buffer holds only the digits after it.
				Next();
				int iDigits = 0;
				while (IsHexDigit(m_cCurrent))
				{
					// Nine digits end the parse even when they are leading zeros, since digits are
					// counted, not the value.
					if (++iDigits > 8)
						Error("too many digits for an Hex number");
					uiValue = uiValue * 16 + HexValue(m_cCurrent);
					Append(m_cCurrent);
					Next();
				}
			}
			// Kept unsigned here; ParseMembers later stores it as int, so 0xFFFFFFFF becomes -1
			// there.
			m_uiInteger = (uint32)uiValue;
			return TK_INTEGER;
		}

		bool bFloat = false;
		// Decimal path: the first digit is appended here, and the loop adds digits, '.' and an
		// exponent with its optional sign.
		Append(first);
		while (m_cCurrent == '.' || IsDigit(m_cCurrent) || m_cCurrent == 'e' || m_cCurrent == 'E')
		{
			if (m_cCurrent == '.')
				bFloat = true;
			else if (m_cCurrent == 'e' || m_cCurrent == 'E')
			{
				bFloat = true;
				Append(m_cCurrent);
				Next();
				if (m_cCurrent == '+' || m_cCurrent == '-')
				{
					Append(m_cCurrent);
					Next();
				}
				// An 'e' must be followed by a digit after any sign, so "1e" or "1e+" ends the
				// parse. Example: "1.5e-3" sets bFloat at the '.' and the buffer holds "1.5e-3".
				if (!IsDigit(m_cCurrent))
					Error("exponent expected");
			}
			Append(m_cCurrent);
			Next();
		}
		if (bFloat)
		{
			// strtod reads the collected text; bFloat is set by either '.' or an exponent, so
			// "1e5" is a float too.
			m_dFloat = strtod(m_szTokenBuffer, nullptr);
			return TK_FLOAT;
		}
		// With no '.' and no exponent the buffer holds only decimal digits; they are summed here
		// under the same 32-bit bound: "4294967295" is accepted and "4294967296" ends the parse.
		uint64_t uiValue = 0;
		for (size_t i = 0; i < m_TokenLength; i++)
		{
			uiValue = uiValue * 10 + (uint64_t)(m_szTokenBuffer[i] - '0');
			if (uiValue > 0xFFFFFFFFu)
				Error("integer constant too large");
		}
		m_uiInteger = (uint32)uiValue;
		return TK_INTEGER;
	}

	uint32 CLexer::ReadHexEscape(int maxDigits)
	{
		// At least one hex digit is required; reading stops at maxDigits or at the first other
		// character, so "\x41z" gives 0x41 and leaves 'z' as the next string character.
		if (!IsHexDigit(m_cCurrent))
			Error("hexadecimal number expected");
		uint32 uiValue = 0;
		for (int i = 0; i < maxDigits && IsHexDigit(m_cCurrent); i++)
		{
			uiValue = uiValue * 16 + HexValue(m_cCurrent);
			Next();
		}
		// For \x two digits keep the value under 0x100, so the caller's cast to one byte loses
		// nothing; \U with eight digits can exceed U+10FFFF, which AppendCodePoint replaces.
		return uiValue;
	}

	// A string between `delimiter` characters (a character constant when the
	// delimiter is a single quote). Verbatim strings keep backslashes and
	// newlines, and a doubled quote stands for one.
	int CLexer::ReadString(TChar delimiter, bool bVerbatim)
	{
		// Skips the opening delimiter; the token buffer receives only the decoded content.
		Next();
		for (;;)
		{
			while (m_cCurrent != delimiter)
			{
				switch (m_cCurrent)
				{
				case 0:
					Error("unfinished string");
				case '\n':
					if (!bVerbatim)
						Error("newline in a constant");
					// Only verbatim strings may span lines; the newline is kept and counted so
					// later errors report the right line.
					Append(m_cCurrent);
					Next();
					m_iLine++;
					m_iColumn = 1;
					break;
				case '\\':
					if (bVerbatim)
					{
						// The backslash is kept as it stands and the character after it is read on
						// the next pass like any other.
						Append('\\');
						Next();
						break;
					}
					Next();
					switch (m_cCurrent)
					{
					case 'x':
						Next();
						Append((TChar)ReadHexEscape(2));
						break;
					case 'u':
						Next();
						AppendCodePoint(ReadHexEscape(4));
						break;
					case 'U':
						Next();
						AppendCodePoint(ReadHexEscape(8));
						break;
					case 't': Append('\t'); Next(); break;
					case 'a': Append('\a'); Next(); break;
					case 'b': Append('\b'); Next(); break;
					case 'n': Append('\n'); Next(); break;
					case 'r': Append('\r'); Next(); break;
					case 'v': Append('\v'); Next(); break;
					case 'f': Append('\f'); Next(); break;
					// The string may hold a zero byte; the token length still counts it.
					case '0': Append('\0'); Next(); break;
					case '\\': case '"': case '\'':
						Append(m_cCurrent);
						Next();
						break;
					default:
						Error("unrecognised escaper char");
					}
					break;
				default:
					Append(m_cCurrent);
					Next();
				}
			}
			// Consumes the closing delimiter. In a verbatim string a second double quote right
			// after it stands for one quote and reading goes on: @"a""b" yields a"b.
			Next();
			if (bVerbatim && m_cCurrent == '"')
			{
				Append('"');
				Next();
				continue;
			}
			break;
		}
		if (delimiter == '\'')
		{
			if (m_TokenLength == 0)
				Error("empty constant");
			if (m_TokenLength > 1)
				Error("constant too long");
			m_uiInteger = (unsigned char)m_szTokenBuffer[0];
			return TK_INTEGER;
		}
		return TK_STRING_LITERAL;
	}

	CSourceCodeParser::CSourceCodeParser() : m_pLexer(nullptr)
	{
	}

	CSourceCodeParser::~CSourceCodeParser()
	{
	}

	// A size of zero marks a prefix word for ScanType; registering a name again replaces its size.
	void CSourceCodeParser::RegisterType(const TChar* szName, size_t size)
	{
		if (szName)
			m_Types[szName] = size;
	}

	// Returns false without parsing when either argument is null or the text cannot be loaded. The
	// lexer reads straight from the reader's loaded text, so both stay locals of this call and
	// m_pLexer is cleared before returning.
	bool CSourceCodeParser::Assemble(Stream* pStream, const TChar* szFileName, CDefineHandlers* pDefines)
	{
		if (!pStream || !pDefines)
			return false;
		CTextReader reader(pStream);
		if (!reader.Load())
			return false;
		CLexer lexer(reader.GetText(), reader.GetLength());
		m_pLexer = &lexer;
		// Cleared before and after, so "= Name" only finds members of this one file, across all of
		// its enums.
		m_Members.clear();
		bool bResult = true;
		try
		{
			ParseText(pDefines);
		}
		catch (const tParseError& error)
		{
			// A parse error is logged as "file(line): message" and stops the whole file; members
			// handed to pDefines before it stay defined.
			Context::LogError("%s(%d): %s", szFileName ? szFileName : "", error.m_iLine, error.m_szMessage);
			bResult = false;
		}
		m_pLexer = nullptr;
		m_Members.clear();
		return bResult;
	}

	void CSourceCodeParser::ParseText(CDefineHandlers* pDefines)
	{
		// The accepted text is a list of "enum Name;", "enum Name { ... };" and "enum Name : type
		// { ... };"; anything else at the top level ends the parse.
		int token = m_pLexer->Lex();
		while (token != TK_END_OF_TEXT)
		{
			if (token != TK_ENUM)
				Unexpected(token);
			token = m_pLexer->Lex();
			// Expect also reads the next token, so the switch sees what follows the name.
			Expect(token, TK_IDENTIFIER);
			switch (token)
			{
			case ':':
				token = m_pLexer->Lex();
				ScanType(token);
				Expect(token, '{');
				ParseMembers(token, pDefines);
				break;
			case ';':
				// A forward declaration.
				token = m_pLexer->Lex();
				// The ';' has already been read past, so the loop skips the final Expect.
				continue;
			case '{':
				token = m_pLexer->Lex();
				ParseMembers(token, pDefines);
				break;
			default:
				Unexpected(token);
			}
			// After ParseMembers the token is the one after '}'; Expect requires the ';' and reads
			// the next top-level token.
			Expect(token, ';');
		}
	}

	// The body after `{`, up to and past the closing `}`. Every member is
	// followed by a comma; a member given as `= value` takes an integer or an
	// earlier member of the file, and the counter goes on from it.
	void CSourceCodeParser::ParseMembers(int& token, CDefineHandlers* pDefines)
	{
		// Entered with the first token after '{'; an empty body "{}" is allowed. Worked example:
		// "{ A, B = 5, C, D = A, }" defines A=0, B=5, C=6 and D=0, leaving the counter at 1.
		if (token != '}' && token != TK_IDENTIFIER)
			Unexpected(token);
		TString strName;
		uint32 uiCounter = 0;
		while (token != '}')
		{
			// An unclosed body: the text ended inside it.
			if (token == TK_END_OF_TEXT)
				Expect(token, '}');
			if (token == TK_IDENTIFIER)
				strName = m_pLexer->GetString();
			int next = m_pLexer->Lex();
			if (next == ',')
			{
				// Each member goes to the define handlers and to m_Members, so a later "= Name"
				// can refer back to it; a repeated name replaces its m_Members entry.
				pDefines->Define(strName.c_str(), (int)uiCounter);
				m_Members[strName] = (int)uiCounter;
				token = m_pLexer->Lex();
				if (token != TK_IDENTIFIER && token != '}')
					Unexpected(token);
				uiCounter++;
			}
			else if (next == '=')
			{
				int value = m_pLexer->Lex();
				uint32 uiValue = 0;
				if (value == TK_INTEGER)
					uiValue = m_pLexer->GetInteger();
				else if (value == TK_IDENTIFIER)
				{
					// Only names already defined in this file can be used as a value; any other
					// identifier ends the parse.
					auto it = m_Members.find(m_pLexer->GetString());
					if (it == m_Members.end())
						Unexpected(value);
					uiValue = (uint32)it->second;
				}
				else
					Unexpected(value);
				pDefines->Define(strName.c_str(), (int)uiValue);
				m_Members[strName] = (int)uiValue;
				// The counter is unsigned 32-bit, so after a member with value 0xFFFFFFFF the next
				// one gets 0.
				uiCounter = uiValue + 1;
				int comma = m_pLexer->Lex();
				Expect(comma, ',');
				// Expect has already read past the comma, so token is the next member's name or
				// '}'.
				token = comma;
			}
			else
				token = next;
		}
		// Reads past '}' so the caller sees the token after the body.
		token = m_pLexer->Lex();
	}

	// The token must be `expected`; the next one is read in its place.
	void CSourceCodeParser::Expect(int& token, int expected)
	{
		// Consumes the token too; the error names both tokens, such as "got ',' expected '{'".
		if (token != expected)
		{
			TChar szGot[2], szExpected[2];
			m_pLexer->Error("got '%s' expected '%s'", CLexer::TokenName(token, szGot),
				CLexer::TokenName(expected, szExpected));
		}
		token = m_pLexer->Lex();
	}

	void CSourceCodeParser::Unexpected(int token)
	{
		// Error throws, so an identifier never reaches the second message.
		if (token == TK_IDENTIFIER)
			m_pLexer->Error("unexpected identifier '%s'", m_pLexer->GetString());
		TChar szToken[2];
		m_pLexer->Error("unexpected '%s'", CLexer::TokenName(token, szToken));
	}

	// Type words up to the first one of non-zero size; "signed" and
	// "unsigned" only prefix another.
	void CSourceCodeParser::ScanType(int& token)
	{
		// Example: ": unsigned int {" reads "unsigned" (size 0) and goes on, then "int" (size 4)
		// ends the scan with '{' as the token. The sizes are only tested against zero here.
		for (;;)
		{
			if (token != TK_IDENTIFIER)
			{
				TChar szGot[2];
				m_pLexer->Error("got '%s' expected 'identifier'", CLexer::TokenName(token, szGot));
			}
			auto it = m_Types.find(m_pLexer->GetString());
			if (it == m_Types.end())
				Unexpected(token);
			token = m_pLexer->Lex();
			if (it->second != 0)
				return;
		}
	}

	// Registers the underlying types accepted after ':' and parses the file; failures are already
	// logged by Assemble, so its result is not passed on.
	void CDefineHandlers::Process(Stream* pStream, const TChar* szFileName)
	{
		struct tType
		{
			const TChar* m_szName;
			size_t m_Size;
		};
		static const tType rgTypes[] = {
			{ "signed", 0 }, { "unsigned", 0 },
			{ "char", 1 }, { "int8_t", 1 }, { "uint8_t", 1 }, { "Sint8", 1 }, { "Uint8", 1 },
			{ "short", 2 }, { "int16_t", 2 }, { "uint16_t", 2 }, { "Sint16", 2 }, { "Uint16", 2 },
			{ "int", 4 }, { "int32_t", 4 }, { "uint32_t", 4 }, { "Sint32", 4 }, { "Uint32", 4 },
			{ "long", 8 }, { "int64_t", 8 }, { "uint64_t", 8 }, { "Sint64", 8 }, { "Uint64", 8 },
		};
		CSourceCodeParser parser;
		for (const tType& type : rgTypes)
			parser.RegisterType(type.m_szName, type.m_Size);
		parser.Assemble(pStream, szFileName, this);
	}
}
