// Feeds arbitrary bytes to the text reader (byte-order mark, decoding into
// UTF-8, lines and characters), then writes what it decoded with the text
// writer in every encoding and reads that back: the same text must come out.
#include <cstring>
#include <string>
#include "Engine/TavrinStream.h"

using namespace Tavrin3D;

namespace
{
	// Shortest-form UTF-8 of scalar values only: what the writer's encoders
	// take without replacing anything.
	bool IsValidUTF8(const std::string& text)
	{
		size_t i = 0;
		while (i < text.size())
		{
			uint8_t c = (uint8_t)text[i];
			size_t extra;
			char32_t cp;
			if (c < 0x80) { i++; continue; }
			else if ((c & 0xE0) == 0xC0) { extra = 1; cp = c & 0x1F; }
			else if ((c & 0xF0) == 0xE0) { extra = 2; cp = c & 0x0F; }
			else if ((c & 0xF8) == 0xF0) { extra = 3; cp = c & 0x07; }
			else return false;
			if (i + extra >= text.size())
				return false;
			for (size_t k = 1; k <= extra; k++)
			{
				uint8_t d = (uint8_t)text[i + k];
				if ((d & 0xC0) != 0x80)
					return false;
				cp = (cp << 6) | (d & 0x3F);
			}
			static const char32_t s_rgMin[4] = { 0, 0x80, 0x800, 0x10000 };
			if (cp < s_rgMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
				return false;
			i += extra + 1;
		}
		return true;
	}

	bool Decode(const void* pData, size_t size, std::string& text)
	{
		CMemoryStream* pStream = new CMemoryStream(const_cast<void*>(pData), size, STREAM_ACCESS_READ);
		bool bLoaded;
		{
			CTextReader reader(pStream);
			bLoaded = reader.Load();
			if (bLoaded)
				text.assign(reader.GetText(), reader.GetLength());
		}
		pStream->Release();
		return bLoaded;
	}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size)
{
	// Lines into a small buffer (long ones are refused and stay), then what is
	// left as characters.
	{
		CMemoryStream* pStream = new CMemoryStream(const_cast<uint8_t*>(pData), size, STREAM_ACCESS_READ);
		CTextReader reader(pStream);
		reader.DetermineEncoding();
		TChar szLine[16];
		size_t length = 0;
		int lines = 0;
		while (lines++ < 1000 && reader.ReadLine(szLine, sizeof(szLine), &length))
		{
			if (length >= sizeof(szLine) || szLine[length] != 0)
				__builtin_trap();
		}
		// A stray byte leaves the code point as it was; four bytes carry at
		// most 21 bits (the reader does not check the range).
		char32_t cp = 0;
		while (reader.ReadCharacter(cp))
		{
			if (cp > 0x1FFFFF)
				__builtin_trap();
		}
		pStream->Release();
	}

	std::string text;
	if (!Decode(pData, size, text))
		return 0;

	// Text the encoders can carry as it is comes back unchanged from each of
	// them; any text comes back from the UTF-8 writer, which copies bytes.
	struct tEncoding
	{
		eEncoding m_Encoding;
		bool m_bBigEndian;
	};
	static const tEncoding s_rgEncodings[] = {
		{ ENCODING_UTF8, false }, { ENCODING_UTF16, false }, { ENCODING_UTF16, true },
		{ ENCODING_UTF32, false }, { ENCODING_UTF32, true },
	};
	bool bValid = IsValidUTF8(text);
	for (const tEncoding& encoding : s_rgEncodings)
	{
		if (encoding.m_Encoding != ENCODING_UTF8 && !bValid)
			continue;
		// FF FE 00 00 opens UTF-32 LE: UTF-16 LE text starting with U+0000
		// cannot be told from it.
		if (encoding.m_Encoding == ENCODING_UTF16 && !encoding.m_bBigEndian && !text.empty() && text[0] == 0)
			continue;
		CUnlimitedStream* pOut = new CUnlimitedStream();
		CTextWriter writer(pOut, encoding.m_Encoding, encoding.m_bBigEndian);
		if (!writer.Write(text.data(), text.size()))
			__builtin_trap();
		size_t written = pOut->GetLength();
		std::string bytes(written, '\0');
		pOut->Seek(0, SEEK_ORIGIN_BEGIN);
		if (pOut->Read(&bytes[0], written) != written)
			__builtin_trap();
		pOut->Release();
		std::string again;
		if (!Decode(bytes.data(), bytes.size(), again) || again != text)
			__builtin_trap();
	}
	return 0;
}
