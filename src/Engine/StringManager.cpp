#include <cctype>
#include "Engine/TavrinString.h"

namespace Tavrin3D
{
	namespace StringManager
	{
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
			for (const wchar_t* p = szText; *p; p++)
				AppendUTF8(result, (char32_t)*p);
			return result;
		}

		TString ToLower(const TChar* szText, size_t length)
		{
			TString result(szText ? szText : "", szText ? length : 0);
			for (TChar& c : result)
				if (c >= 'A' && c <= 'Z')
					c = (TChar)(c - 'A' + 'a');
			return result;
		}
	}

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
