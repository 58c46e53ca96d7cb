// Element chunks: their payload, their attributes, and loading a document from
// HBF or, failing that, from XML text through TinyXML.
#include <cstring>
#include <strings.h>
#include <tinyxml.h>
#include "Engine/TavrinArguments.h"
#include "Engine/TavrinContext.h"
#include "Engine/TavrinHBF.h"

namespace Tavrin3D
{
	namespace
	{
		// Zero bytes after the text handed to TinyXML: its UTF-8 reader may step a
		// few bytes past the terminating zero of a truncated sequence.
		const size_t XML_PADDING = 8;

		bool IsAsciiLetter(unsigned char c)
		{
			return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
		}

		bool IsXmlSpace(unsigned char c)
		{
			return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
		}

		const char* SkipPast(const char* p, const char* pEnd, const char* szMark)
		{
			const char* pFound = strstr(p, szMark);
			return pFound ? pFound + strlen(szMark) : pEnd;
		}

		// Bytes TinyXML takes as one character in its UTF-8 mode.
		size_t Utf8SequenceLength(unsigned char c)
		{
			if (c >= 0xC2 && c <= 0xDF)
				return 2;
			if (c >= 0xE0 && c <= 0xEF)
				return 3;
			if (c >= 0xF0 && c <= 0xF4)
				return 4;
			return 1;
		}

		// True when every byte that starts a multi-byte sequence is followed by the
		// continuation bytes it announces. Only then is the text read as UTF-8;
		// anything else (Latin-1 files, binary garbage) is read byte by byte.
		bool IsWholeUtf8(const char* pText, size_t length)
		{
			const unsigned char* p = (const unsigned char*)pText;
			for (size_t i = 0; i < length; i++)
			{
				size_t n = Utf8SequenceLength(p[i]);
				if (n == 1)
					continue;
				if (length - i < n)
					return false;
				for (size_t j = 1; j < n; j++)
				{
					if (p[i + j] < 0x80 || p[i + j] > 0xBF)
						return false;
				}
			}
			return true;
		}

		// TinyXML descends one level of recursion per open element and has no limit
		// of its own, so a deeply nested text would exhaust the stack. This scan
		// splits the text into markup as TinyXML does and counts open elements; it
		// never counts fewer than TinyXML would reach, and markup whose extent could
		// be read two ways is refused outright (no real document uses it).
		class CXmlNestingScan
		{
		public:
			CXmlNestingScan(const char* pText, unsigned int maxDepth)
				: m_pText(pText), m_pEnd(pText + strlen(pText)), m_pReferenceEnd(nullptr), m_MaxDepth(maxDepth)
			{
			}

			bool IsWithinLimit()
			{
				unsigned int depth = 0;
				const char* p = m_pText;
				while (p < m_pEnd)
				{
					if (*p != '<')
					{
						if (!CheckReference(p))
							return false;
						p++;
						continue;
					}
					if (strncmp(p, "<!--", 4) == 0)
					{
						p = SkipPast(p + 4, m_pEnd, "-->");
						continue;
					}
					if (strncmp(p, "<![CDATA[", 9) == 0)
					{
						p = SkipPast(p + 9, m_pEnd, "]]>");
						continue;
					}
					if (p[1] == '/')
					{
						if (depth > 0)
							depth--;
						p = SkipPast(p + 2, m_pEnd, ">");
						continue;
					}
					unsigned char next = (unsigned char)p[1];
					if (IsAsciiLetter(next) || next == '_' || next >= 127)
					{
						// An element one level below the open ones, empty or not.
						if (depth + 1 > m_MaxDepth)
							return false;
						bool bOpens = false;
						if (!ScanStartTag(p, bOpens))
							return false;
						if (bOpens)
							depth++;
						continue;
					}
					// Declarations, processing instructions, DTDs and any other
					// markup end at the first '>'.
					const char* pClose = strchr(p, '>');
					if (!pClose)
						pClose = m_pEnd;
					if (strncasecmp(p, "<?xml", 5) == 0)
					{
						if (!IsPlainDeclaration(p + 5, pClose))
							return false;
					}
					else if (depth > 0 && HasQuote(p, pClose))
						return false;
					p = pClose < m_pEnd ? pClose + 1 : m_pEnd;
				}
				return true;
			}

		private:
			// A numeric character reference ("&#...;") is taken by TinyXML up to the
			// next ';' without looking at everything in between: markup there would
			// be swallowed, so such text is refused.
			bool CheckReference(const char* p)
			{
				if (p[0] != '&' || p[1] != '#')
					return true;
				if (m_pReferenceEnd && p < m_pReferenceEnd)
					return true; // this stretch was checked already
				const char* pSemicolon = strchr(p + 2, ';');
				m_pReferenceEnd = pSemicolon ? pSemicolon : m_pEnd;
				if (!pSemicolon)
					return true;
				for (const char* q = p + 2; q < pSemicolon; q++)
				{
					if (*q == '<' || *q == '>' || *q == '"' || *q == '\'')
						return false;
				}
				return true;
			}

			// From the '<' of a start tag to just after its end; quoted values may
			// hold any character.
			bool ScanStartTag(const char*& p, bool& bOpens)
			{
				p++;
				while (p < m_pEnd)
				{
					if (*p == '"' || *p == '\'')
					{
						char quote = *p++;
						while (p < m_pEnd && *p != quote)
						{
							if (!CheckReference(p))
								return false;
							p++;
						}
						if (p < m_pEnd)
							p++;
						continue;
					}
					if (*p == '/' && p[1] == '>')
					{
						p += 2;
						return true;
					}
					if (*p == '>')
					{
						p++;
						bOpens = true;
						return true;
					}
					p++;
				}
				return true;
			}

			static bool HasQuote(const char* p, const char* pEnd)
			{
				for (; p < pEnd; p++)
				{
					if (*p == '"' || *p == '\'')
						return true;
				}
				return false;
			}

			// An XML declaration whose quoted values follow '=' and hold no blank,
			// '=', markup or quote: then it ends at its first '>' however its
			// attributes are read.
			static bool IsPlainDeclaration(const char* p, const char* pEnd)
			{
				const char* pStart = p;
				while (p < pEnd)
				{
					if (*p != '"' && *p != '\'')
					{
						p++;
						continue;
					}
					const char* pBefore = p;
					while (pBefore > pStart && IsXmlSpace((unsigned char)pBefore[-1]))
						pBefore--;
					if (pBefore == pStart || pBefore[-1] != '=')
						return false;
					char quote = *p++;
					while (p < pEnd && *p != quote)
					{
						unsigned char c = (unsigned char)*p;
						if (IsXmlSpace(c) || c == '=' || c == '<' || c == '>' || c == '"' || c == '\'')
							return false;
						p++;
					}
					if (p >= pEnd)
						return false;
					p++;
				}
				return true;
			}

			const char* m_pText;
			const char* m_pEnd;
			const char* m_pReferenceEnd;
			unsigned int m_MaxDepth;
		};

		// Makes the element chunk's name, value, attributes and children from an
		// XML element.
		bool Associate(CElementChunk* pChunk, const TiXmlElement* pElement, unsigned int depth)
		{
			if (depth > CChunk::MAX_DEPTH)
				return false;
			pChunk->SetName(pElement->ValueStr());
			const TiXmlNode* pFirst = pElement->FirstChild();
			if (pFirst && pFirst->ToText())
				pChunk->SetValue(pFirst->ValueStr());
			for (const TiXmlAttribute* pAttribute = pElement->FirstAttribute(); pAttribute; pAttribute = pAttribute->Next())
			{
				const std::string& value = pAttribute->ValueStr();
				pChunk->SetAttribute(pAttribute->NameTStr(), value.data(), value.size());
			}
			for (const TiXmlElement* pChild = pElement->FirstChildElement(); pChild; pChild = pChild->NextSiblingElement())
			{
				CElementChunk* pChildChunk = new CElementChunk();
				if (!Associate(pChildChunk, pChild, depth + 1))
				{
					delete pChildChunk;
					return false;
				}
				pChunk->AddChild(pChildChunk);
			}
			return true;
		}
	}

	// ---------------------------------------------------------------- CElementChunk

	CElementChunk::CElementChunk()
		: m_pValue(new CArgumentString()), m_pAttributes(new CArgumentMap())
	{
		m_uiType = CHUNK_ELEMENT;
	}

	CElementChunk::~CElementChunk()
	{
		// The children go first, while this chunk is still whole.
		DestroyChildren();
		m_pAttributes->Release();
		m_pValue->Release();
	}

	bool CElementChunk::ReadData(Stream* pStream)
	{
		return m_pValue->Read(pStream) && m_pAttributes->Read(pStream);
	}

	bool CElementChunk::WriteData(Stream* pStream)
	{
		return m_pValue->Write(pStream) && m_pAttributes->Write(pStream);
	}

	const TChar* CElementChunk::GetValue(size_t* pLength) const
	{
		if (pLength)
			*pLength = m_pValue->GetLength();
		return m_pValue->GetString();
	}

	void CElementChunk::SetValue(const TChar* szText, size_t length)
	{
		m_pValue->SetString(szText, szText ? length : 0);
	}

	void CElementChunk::SetAttribute(const TString& szName, const TChar* szText, size_t length)
	{
		m_pAttributes->Set(szName.data(), szName.size(), new CArgumentString(szText ? szText : "", szText ? length : 0));
	}

	const TChar* CElementChunk::Attribute(const TChar* szName, size_t* pLength) const
	{
		if (!szName)
			return nullptr;
		CArgument* pValue = m_pAttributes->Get(szName);
		if (!pValue || !pValue->IsString())
			return nullptr;
		CArgumentString* pString = static_cast<CArgumentString*>(pValue);
		if (pLength)
			*pLength = pString->GetLength();
		return pString->GetString();
	}

	bool CElementChunk::AttributeText(const TChar* szName, TString& strOut) const
	{
		size_t length = 0;
		const TChar* szText = Attribute(szName, &length);
		if (!szText)
			return false;
		strOut.assign(szText, strnlen(szText, length));
		return true;
	}

	CElementChunk* CElementChunk::Load(Stream* pStream)
	{
		if (!pStream)
			return nullptr;
		CRootChunk* pRoot = new CRootChunk();
		if (pRoot->ReadFile(pStream))
		{
			// The document is the root's first child, when that is an element.
			CElementChunk* pElement = nullptr;
			CChunk* pFirst = pRoot->GetChild(0);
			if (pFirst && pFirst->GetType() == CHUNK_ELEMENT)
				pElement = dynamic_cast<CElementChunk*>(pFirst);
			if (pElement)
				pElement->Orphan();
			delete pRoot;
			return pElement;
		}
		delete pRoot;
		return LoadXML(pStream);
	}

	CElementChunk* CElementChunk::LoadXML(Stream* pStream)
	{
		if (!pStream || !pStream->Seek(0, SEEK_ORIGIN_BEGIN))
			return nullptr;

		// The text as UTF-8 (the reader converts by the byte-order mark).
		CTextReader reader(pStream);
		size_t length = reader.GetLength();
		if (length > (size_t)-1 - XML_PADDING)
			return nullptr;
		TChar* pText = (TChar*)_TAlloc(length + XML_PADDING);
		if (!pText)
			return nullptr;
		size_t got = reader.Read(pText, length);
		memset(pText + got, 0, length + XML_PADDING - got);

		// A failure leaves its reason in the last error: where the text stops
		// being XML (line and column, from 1) and what is wrong there.
		CElementChunk* pResult = nullptr;
		if (CXmlNestingScan(pText, MAX_DEPTH).IsWithinLimit())
		{
			TiXmlDocument document;
			// Columns count characters: a tab is one.
			document.SetTabSize(1);
			document.Parse(pText, nullptr, IsWholeUtf8(pText, got) ? TIXML_ENCODING_UTF8 : TIXML_ENCODING_LEGACY);
			const TiXmlElement* pRootElement = document.RootElement();
			TASSERT(pRootElement);
			// Text that is not well-formed gives no document, not part of one.
			if (document.Error())
			{
				if (document.ErrorRow() > 0)
					SetError("line %d, column %d: %s", document.ErrorRow(), document.ErrorCol(), document.ErrorDesc());
				else
					SetError("%s", document.ErrorDesc());
			}
			else if (!pRootElement)
				SetError("no root element");
			else
			{
				pResult = new CElementChunk();
				if (!Associate(pResult, pRootElement, 1))
				{
					SetError("the document cannot be held");
					delete pResult;
					pResult = nullptr;
				}
			}
		}
		else
			SetError("elements are nested deeper than %u", (unsigned)MAX_DEPTH);
		_TFree(pText);
		return pResult;
	}
}
