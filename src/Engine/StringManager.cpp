/*
 * Text helpers for the engine: parsing booleans, trimming ASCII white space, encoding and strictly
 * decoding UTF-8, and escaping control characters and non-UTF-8 bytes so that text can be shown in
 * a log within a byte limit. EscapeControlCharacters alternates between PrintableRun, which finds
 * how much may pass unchanged, and one escape for the byte or character that stopped it. FitRun
 * cuts a run at a character boundary once the limit is reached. DecodeUTF8 is the one decoder
 * behind all three, so its rejection of overlong forms, surrogates and values past U+10FFFF
 * decides what gets escaped.
 */
#include <cctype>
#include <cstdio>
#include "Engine/TavrinString.h"

namespace Tavrin3D
{
	namespace StringManager
	{
		// Only the exact strings true, 1, false and 0 are accepted, with case and spacing
		// counting; otherwise bOut is left as it was and false is returned.
		bool ToBoolean(const TChar* szText, bool& bOut)
		{
			if (!szText)
				return false;
			if (!strcmp(szText, "true") || !strcmp(szText, "1"))
			{
				bOut = true;
				return true;
			}
			if (!strcmp(szText, "false") || !strcmp(szText, "0"))
			{
				bOut = false;
				return true;
			}
			return false;
		}

		static bool IsSpace(TChar c)
		{
			return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
		}

		void LTrim(TString& text)
		{
			size_t i = 0;
			while (i < text.size() && IsSpace(text[i]))
				i++;
			text.erase(0, i);
		}

		void RTrim(TString& text)
		{
			size_t n = text.size();
			while (n > 0 && IsSpace(text[n - 1]))
				n--;
			text.resize(n);
		}

		void AppendUTF8(TString& text, char32_t cp)
		{
			// Values UTF-8 cannot carry become U+FFFD, so the output is always UTF-8. Example:
			// U+00E9 takes the two-byte branch and gives 0xC3 0xA9.
			if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
				cp = 0xFFFD;
			if (cp < 0x80)
				text += (TChar)cp;
			else if (cp < 0x800)
			{
				text += (TChar)(0xC0 | (cp >> 6));
				text += (TChar)(0x80 | (cp & 0x3F));
			}
			else if (cp < 0x10000)
			{
				text += (TChar)(0xE0 | (cp >> 12));
				text += (TChar)(0x80 | ((cp >> 6) & 0x3F));
				text += (TChar)(0x80 | (cp & 0x3F));
			}
			else
			{
				text += (TChar)(0xF0 | (cp >> 18));
				text += (TChar)(0x80 | ((cp >> 12) & 0x3F));
				text += (TChar)(0x80 | ((cp >> 6) & 0x3F));
				text += (TChar)(0x80 | (cp & 0x3F));
			}
		}

		TString ConvertToUTF8(const wchar_t* szText)
		{
			TString result;
			if (!szText)
				return result;
			// Each wchar_t is taken as a whole code point, so where wchar_t is 16 bits each half
			// of a surrogate pair becomes U+FFFD.
			for (const wchar_t* p = szText; *p; p++)
				AppendUTF8(result, (char32_t)*p);
			return result;
		}

		// Returns the sequence's byte count, or 0 for anything malformed: a lead byte that starts
		// no sequence, a short or broken continuation, an overlong form, a surrogate or a value
		// above U+10FFFF. Example: C0 80 decodes to 0, below the two-byte minimum 0x80, so 0 is
		// returned.
		size_t DecodeUTF8(const uint8* p, size_t remaining, char32_t& cp)
		{
			if (remaining == 0)
				return 0;
			uint8 c = p[0];
			size_t count;
			if (c < 0x80) { cp = c; return 1; }
			else if ((c & 0xE0) == 0xC0) { count = 2; cp = c & 0x1F; }
			else if ((c & 0xF0) == 0xE0) { count = 3; cp = c & 0x0F; }
			else if ((c & 0xF8) == 0xF0) { count = 4; cp = c & 0x07; }
			else return 0;
			if (count > remaining)
				return 0;
			for (size_t i = 1; i < count; i++)
			{
				if ((p[i] & 0xC0) != 0x80)
					return 0;
				cp = (cp << 6) | (p[i] & 0x3F);
			}
			static const char32_t s_rgMinimum[5] = { 0, 0, 0x80, 0x800, 0x10000 };
			if (cp < s_rgMinimum[count] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
				return 0;
			return count;
		}

		namespace
		{
			bool IsC1Control(char32_t cp) { return cp >= 0x80 && cp <= 0x9F; }

			// How many bytes from p on may be shown as they are.
			size_t PrintableRun(const uint8* p, size_t length, eLineBreaks lineBreaks)
			{
				bool bKeep = lineBreaks == LINE_BREAKS_KEPT;
				size_t i = 0;
				while (i < length)
				{
					uint8 c = p[i];
					if (c >= 0x20 && c < 0x7F)
					{
						i++;
						continue;
					}
					if (c < 0x80)
					{
						// A CR alone returns the cursor over what was written.
						bool bLineBreak = c == '\n' || c == '\t' || (c == '\r' && i + 1 < length && p[i + 1] == '\n');
						if (!bKeep || !bLineBreak)
							return i;
						i++;
						continue;
					}
					// A C1 control, or a byte that is not part of UTF-8: 0x9B is
					// CSI to a terminal in an 8-bit mode, and any such byte would
					// make the log (UTF-8 text) unreadable to its readers.
					char32_t cp = 0;
					size_t count = DecodeUTF8(p + i, length - i, cp);
					// Stops before this byte so that the caller escapes it.
					if (count == 0 || IsC1Control(cp))
						return i;
					i += count ? count : 1;
				}
				return length;
			}

			// How many of the run's first bytes fit in `room` without splitting a
			// character (bytes that are not UTF-8 count one by one).
			size_t FitRun(const uint8* p, size_t run, size_t room)
			{
				size_t i = 0;
				while (i < run)
				{
					char32_t cp = 0;
					size_t count = DecodeUTF8(p + i, run - i, cp);
					count = count ? count : 1;
					// room - i cannot wrap, as i only advances while the next character still fits
					// within room.
					if (count > room - i)
						break;
					i += count;
				}
				return i;
			}
		}

		bool NeedsEscaping(const TChar* szText, size_t length, eLineBreaks lineBreaks)
		{
			return szText && PrintableRun((const uint8*)szText, length, lineBreaks) != length;
		}

		TString EscapeControlCharacters(const TChar* szText, size_t length, eLineBreaks lineBreaks, size_t max)
		{
			TString result;
			if (!szText)
				return result;
			const uint8* p = (const uint8*)szText;
			result.reserve(length < max ? length : max);
			size_t i = 0;
			while (i < length)
			{
				size_t run = PrintableRun(p + i, length - i, lineBreaks);
				// When the run would pass max, as many whole characters of it as fit are kept and
				// the output ends there, with no escape after it.
				if (run > max - result.size())
				{
					result.append(szText + i, FitRun(p + i, run, max - result.size()));
					break;
				}
				result.append(szText + i, run);
				i += run;
				if (i >= length)
					break;

				TChar szEscape[8];
				char32_t cp = 0;
				size_t count = p[i] < 0x80 ? 1 : DecodeUTF8(p + i, length - i, cp);
				if (p[i] == '\n')
					strcpy(szEscape, "\\n");
				else if (p[i] == '\r')
					strcpy(szEscape, "\\r");
				else if (p[i] == '\t')
					strcpy(szEscape, "\\t");
				else if (count > 1)
					snprintf(szEscape, sizeof(szEscape), "\\u%04X", (unsigned)cp);
				else
					snprintf(szEscape, sizeof(szEscape), "\\x%02X", (unsigned)p[i]);
				size_t escapeLength = strlen(szEscape);
				// An escape that no longer fits is dropped whole rather than cut.
				if (escapeLength > max - result.size())
					break;
				result.append(szEscape, escapeLength);
				i += count > 1 ? count : 1;
			}
			return result;
		}

		// Only ASCII A to Z change, whatever the locale; every other byte, UTF-8 included, passes
		// through.
		TString ToLower(const TChar* szText, size_t length)
		{
			TString result(szText ? szText : "", szText ? length : 0);
			for (TChar& c : result)
				if (c >= 'A' && c <= 'Z')
					c = (TChar)(c - 'A' + 'a');
			return result;
		}
	}

	// Returns strlen of the source as strlcpy does, so a result of size or more means the copy was
	// cut; szSrc must not be null.
	size_t _strlcpy(TChar* szDest, const TChar* szSrc, size_t size)
	{
		size_t length = strlen(szSrc);
		if (size == 0)
			return length;
		size_t n = length < size - 1 ? length : size - 1;
		memcpy(szDest, szSrc, n);
		szDest[n] = '\0';
		return length;
	}
}
