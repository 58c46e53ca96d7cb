#pragma once
// Text helpers: UTF8String and the small string utilities.
#include <cstdint>
#include <cstring>
#include "TavrinTypes.h"

namespace Tavrin3D
{
	void _TFree(void* p);

	// A view or an owned copy of UTF-8 text. The bytes are freed (with _TFree)
	// only when the owned flag is set.
	class UTF8String
	{
	public:
		UTF8String(bool bOwned, const TChar* szText)
			: m_bOwned(bOwned), m_Length(szText ? strlen(szText) : 0), m_pszText(szText) {}
		UTF8String(bool bOwned, const TChar* szText, size_t length)
			: m_bOwned(bOwned), m_Length(length), m_pszText(szText) {}
		~UTF8String()
		{
			if (m_bOwned && m_pszText)
				_TFree(const_cast<TChar*>(m_pszText));
		}
		UTF8String(const UTF8String&) = delete;
		UTF8String& operator=(const UTF8String&) = delete;

		const TChar* CString() const { return m_pszText; }
		operator const TChar*() const { return m_pszText; }
		size_t GetLength() const { return m_Length; }

	private:
		bool m_bOwned;
		size_t m_Length;
		const TChar* m_pszText;
	};

	namespace StringManager
	{
		// "true"/"1" and "false"/"0", exactly; anything else fails and leaves bOut as it was.
		bool ToBoolean(const TChar* szText, bool& bOut);
		void LTrim(TString& text);
		void RTrim(TString& text);
		// Wide text to UTF-8; invalid code points become U+FFFD.
		TString ConvertToUTF8(const wchar_t* szText);
		// Appends the UTF-8 form of one code point (invalid ones as U+FFFD).
		void AppendUTF8(TString& text, char32_t cp);
		// The length (1 to 4) of the strict UTF-8 sequence at p and its code
		// point; 0 when the bytes there are not one: malformed, overlong, cut
		// short by `remaining`, a surrogate or beyond U+10FFFF.
		size_t DecodeUTF8(const uint8* p, size_t remaining, char32_t& cp);
		// Lower-cases ASCII letters.
		TString ToLower(const TChar* szText, size_t length);
		inline TString ToLower(const TString& text) { return ToLower(text.data(), text.size()); }

		// What EscapeControlCharacters does with line breaks and tabs: escape
		// them too (one line of text from outside), or keep LF, CRLF and tabs
		// (the server's own multi-line messages).
		enum eLineBreaks { LINE_BREAKS_ESCAPED, LINE_BREAKS_KEPT };
		// The text with every control character written visibly: C0 and DEL
		// ("\n", "\r", "\t", "\x1B"), C1 ("\u009B") and every byte that is not
		// part of UTF-8 ("\x9B", "\xFF"). Everything else, valid UTF-8 of any
		// script included, stays as it is, so the result is valid UTF-8, safe on
		// a terminal and in a line-based log. Escaping escaped text changes nothing.
		// The result holds at most `max` bytes: it ends before the first
		// character or escape that would not fit whole.
		TString EscapeControlCharacters(const TChar* szText, size_t length, eLineBreaks lineBreaks = LINE_BREAKS_ESCAPED,
			size_t max = SIZE_MAX);
		inline TString EscapeControlCharacters(const TString& text, eLineBreaks lineBreaks = LINE_BREAKS_ESCAPED,
			size_t max = SIZE_MAX)
		{
			return EscapeControlCharacters(text.data(), text.size(), lineBreaks, max);
		}
		// Whether EscapeControlCharacters would change the text.
		bool NeedsEscaping(const TChar* szText, size_t length, eLineBreaks lineBreaks = LINE_BREAKS_ESCAPED);
	}

	// Returns strlen(src); copies at most size - 1 bytes and terminates when size > 0.
	size_t _strlcpy(TChar* szDest, const TChar* szSrc, size_t size);
}
