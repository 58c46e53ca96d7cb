#pragma once
// Text helpers: UTF8String and the small string utilities.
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
		// Lower-cases ASCII letters.
		TString ToLower(const TChar* szText, size_t length);
		inline TString ToLower(const TString& text) { return ToLower(text.data(), text.size()); }
	}

	// Returns strlen(src); copies at most size - 1 bytes and terminates when size > 0.
	size_t _strlcpy(TChar* szDest, const TChar* szSrc, size_t size);
}
