// The documentation dump. TinyXML builds and saves the documents.
//
// Names and descriptions come from scripts and modules as well as from the
// engine, so every text is made safe for XML before it goes into a document:
// bytes that are not UTF-8 and control characters become '?', and comments
// never contain "--" (which would end them early).
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <tinyxml.h>
#include "Scripting/DocDump.h"
#include "Scripting/ResourceMgr.h"
#include "Scripting/Events.h"
#include "Engine/TavrinNative.h"
#include "Engine/TavrinDefines.h"
#include "Engine/TavrinFileSystem.h"
#include "Engine/TavrinReplacingFile.h"
#include "Engine/TavrinArguments.h"

namespace Tavrin3D
{
	namespace
	{
		const TChar* const MASK_LEGEND =
			"\n"
			"        Mask Values\n"
			"\n"
			"        b - bool\n"
			"        i - int32\n"
			"        f - float\n"
			"        s - string\n"
			"        c - function/callback\n"
			"        x - class/instance\n"
			"        z - vector2D\n"
			"        v - vector3D\n"
			"        t - thiscall\n"
			"        | - optional arguments\n"
			"        * - infinite arguments\n"
			"        . - any type\n"
			"    ";

		// The length of the UTF-8 sequence at p (at most `left` bytes), or 0 when
		// it is not a valid one.
		size_t Utf8SequenceLength(const uint8* p, size_t left)
		{
			uint8 c = p[0];
			size_t length;
			uint32 value;
			if (c < 0x80)
				return 1;
			if (c >= 0xC2 && c <= 0xDF)
			{
				length = 2;
				value = c & 0x1F;
			}
			else if (c >= 0xE0 && c <= 0xEF)
			{
				length = 3;
				value = c & 0x0F;
			}
			else if (c >= 0xF0 && c <= 0xF4)
			{
				length = 4;
				value = c & 0x07;
			}
			else
				return 0;
			if (length > left)
				return 0;
			for (size_t i = 1; i < length; i++)
			{
				if ((p[i] & 0xC0) != 0x80)
					return 0;
				value = (value << 6) | (p[i] & 0x3F);
			}
			// Overlong forms, surrogates and values past the last code point.
			if ((length == 3 && value < 0x800) || (length == 4 && (value < 0x10000 || value > 0x10FFFF)) ||
				(value >= 0xD800 && value <= 0xDFFF))
				return 0;
			return length;
		}

		// Valid UTF-8 without control characters (tab, newline and carriage
		// return stay in comments only).
		TString CleanText(const TChar* szText, bool bComment)
		{
			TString out;
			if (!szText)
				return out;
			const uint8* p = (const uint8*)szText;
			size_t left = strlen(szText);
			while (left > 0)
			{
				size_t length = Utf8SequenceLength(p, left);
				if (length == 0)
				{
					out += '?';
					p++;
					left--;
					continue;
				}
				if (length == 1 && (p[0] < 0x20 || p[0] == 0x7F) &&
					!(bComment && (p[0] == '\t' || p[0] == '\n' || p[0] == '\r')))
					out += '?';
				else if (length == 1 && p[0] == '-' && bComment && !out.empty() && out.back() == '-')
					out += " -";
				else
					out.append((const TChar*)p, length);
				p += length;
				left -= length;
			}
			// A comment may not end with '-' either (it would run into "-->").
			if (bComment && !out.empty() && out.back() == '-')
				out += ' ';
			return out;
		}

		void SetText(TiXmlElement* pElement, const TChar* szName, const TChar* szValue)
		{
			pElement->SetAttribute(szName, CleanText(szValue, false).c_str());
		}

		void SetBool(TiXmlElement* pElement, const TChar* szName, bool bValue)
		{
			pElement->SetAttribute(szName, bValue ? "true" : "false");
		}

		void SetUnsigned(TiXmlElement* pElement, const TChar* szName, uint32 uiValue)
		{
			TChar szText[16];
			snprintf(szText, sizeof(szText), "%u", (unsigned int)uiValue);
			pElement->SetAttribute(szName, szText);
		}

		void SetSigned(TiXmlElement* pElement, const TChar* szName, int32 iValue)
		{
			TChar szText[16];
			snprintf(szText, sizeof(szText), "%d", (int)iValue);
			pElement->SetAttribute(szName, szText);
		}

		// The type word of a property's type code; null writes no type.
		const TChar* PropertyTypeName(uint8 ucType)
		{
			switch (ucType)
			{
			case ARGUMENT_NIL: return "void";
			case ARGUMENT_BOOLEAN: return "bool";
			case ARGUMENT_STRING: return "string";
			case ARGUMENT_INTEGER: return "int";
			case ARGUMENT_FLOAT: return "number";
			case ARGUMENT_NETOBJECT: return "NetObject";
			case ARGUMENT_OBJECT: return "Object";
			case ARGUMENT_VECTOR2D: return "Vector2D";
			case ARGUMENT_VECTOR3D: return "Vector3D";
			case ARGUMENT_VECTOR4D: return "Vector4D";
			case ARGUMENT_MATRIX4X4: return "Matrix4x4";
			case ARGUMENT_LONGINTEGER: return "int64";
			case ARGUMENT_DOUBLE: return "number";
			default: return nullptr;
			}
		}

		void WriteProperty(TiXmlElement* pParent, const ReflectedProperty* pProperty)
		{
			TiXmlElement* pElement = new TiXmlElement("Property");
			SetText(pElement, "Name", pProperty->GetName());
			SetBool(pElement, "ReadOnly", !pProperty->m_Setter.IsCallable());
			SetBool(pElement, "Obsolete", (pProperty->m_ucFlags & 1) != 0);
			if (const TChar* szType = PropertyTypeName(pProperty->m_ucType))
				pElement->SetAttribute("Type", szType);
			pParent->LinkEndChild(pElement);
		}

		void WriteFunction(TiXmlElement* pParent, const ReflectedFunction* pFunction)
		{
			TiXmlElement* pElement = new TiXmlElement("Function");
			SetText(pElement, "Name", pFunction->m_Function.GetName());
			SetText(pElement, "Mask", pFunction->m_Function.GetMask());
			SetSigned(pElement, "RequiredArguments", pFunction->m_Function.CalcArgumentCount());
			SetBool(pElement, "Obsolete", pFunction->m_bObsolete != 0);
			pParent->LinkEndChild(pElement);
		}

		// A new document with the XML declaration and its root element.
		TiXmlElement* NewDocument(TiXmlDocument& document, const TChar* szRoot)
		{
			document.LinkEndChild(new TiXmlDeclaration("1.0", "", ""));
			TiXmlElement* pRoot = new TiXmlElement(szRoot);
			document.LinkEndChild(pRoot);
			return pRoot;
		}

		bool Save(const TiXmlDocument& document, const TString& strFolder, const TChar* szFile)
		{
			TString strPath = strFolder;
			if (!strPath.empty() && strPath.back() != '/')
				strPath += '/';
			strPath += szFile;
			// Written beside and renamed into place: a dump cut short leaves the
			// previous file whole.
			Strong<CReplacingFileStream> pFile = Strong<CReplacingFileStream>::Adopt(CReplacingFileStream::Create(strPath.c_str()));
			return pFile && document.SaveFile(pFile->GetFile()) && pFile->Commit();
		}
	}

	CDumpDocumentationCommandHandler::CDumpDocumentationCommandHandler(CResourceMgr* pManager)
		: m_pManager(pManager)
	{
	}

	void CDumpDocumentationCommandHandler::Execute(const TChar* szCommand, const TChar* szParameters, CBaseObject* pClient)
	{
		Context* pContext = m_pManager ? m_pManager->GetContext() : nullptr;
		CFileSystem* pFileSystem = pContext ? pContext->GetFileSystem() : nullptr;
		TString strRoot;
		if (!pFileSystem || !pFileSystem->ResolvePath("/", strRoot) || strRoot.empty())
			return;

		TString strFolder = strRoot;
		if (strFolder.back() != '/')
			strFolder += '/';
		strFolder += "Documentation";
		// An existing folder is fine; any other failure shows as failed saves.
		mkdir(strFolder.c_str(), 0755);

		WriteFiles(strFolder);

		Logger defaultLogger;
		Logger* pLogger = GetHandlers() ? GetHandlers()->GetLogger() : &defaultLogger;
		pLogger->LogFormatted(LOGTYPE_INFO, "Documentation dumped");
	}

	bool CDumpDocumentationCommandHandler::WriteFiles(const TString& strFolder)
	{
		bool bAll = true;

		// Defines.xml: every constant in registration order.
		{
			TiXmlDocument document;
			TiXmlElement* pRoot = NewDocument(document, "Defines");
			if (CDefineHandlers* pDefines = m_pManager->GetDefineHandlers())
			{
				for (const CDefineHandlers::IntDefine& define : pDefines->GetDefines())
				{
					TiXmlElement* pElement = new TiXmlElement("Define");
					SetText(pElement, "Name", define.m_strName.c_str());
					if (define.m_bUnsigned)
						SetUnsigned(pElement, "Value", define.m_uiValue);
					else
						SetSigned(pElement, "Value", (int32)define.m_uiValue);
					pRoot->LinkEndChild(pElement);
				}
			}
			bAll &= Save(document, strFolder, "Defines.xml");
		}

		// EventTypes.xml: each type's description as a comment, then the type.
		{
			TiXmlDocument document;
			TiXmlElement* pRoot = NewDocument(document, "EventTypes");
			if (EventHandlers::CEventHandlers* pEvents = m_pManager->GetEventHandlers())
			{
				for (EventHandlers::CEventType* pType : pEvents->GetEventTypes())
				{
					TiXmlComment* pComment = new TiXmlComment();
					pComment->SetValue(CleanText(pType->GetDescription().c_str(), true).c_str());
					pRoot->LinkEndChild(pComment);
					TiXmlElement* pElement = new TiXmlElement("EventType");
					SetText(pElement, "Name", pType->GetName().c_str());
					SetUnsigned(pElement, "Hash", pType->GetHash());
					if (pType->GetRequiredArgumentCount() != -1)
						SetSigned(pElement, "Arguments", pType->GetRequiredArgumentCount());
					SetBool(pElement, "CanPreventDefault", pType->IsCancellable());
					pRoot->LinkEndChild(pElement);
				}
			}
			bAll &= Save(document, strFolder, "EventTypes.xml");
		}

		// Commands.xml.
		{
			TiXmlDocument document;
			TiXmlElement* pRoot = NewDocument(document, "Commands");
			if (CCommandHandlers* pCommands = m_pManager->GetCommandHandlers())
			{
				for (const auto& entry : pCommands->GetHandlerMap())
				{
					TiXmlElement* pElement = new TiXmlElement("Command");
					SetText(pElement, "Name", entry.second->GetName().c_str());
					SetUnsigned(pElement, "Hash", entry.second->GetHash());
					pRoot->LinkEndChild(pElement);
				}
			}
			bAll &= Save(document, strFolder, "Commands.xml");
		}

		// Documentation.xml: the mask legend, then the global namespace.
		{
			TiXmlDocument document;
			TiXmlElement* pRoot = NewDocument(document, "Documentation");
			TiXmlComment* pLegend = new TiXmlComment();
			pLegend->SetValue(MASK_LEGEND);
			pRoot->LinkEndChild(pLegend);
			if (CScripting* pScripting = m_pManager->GetScripting())
				WriteNamespace(pRoot, &pScripting->m_Global, "global");
			bAll &= Save(document, strFolder, "Documentation.xml");
		}

		m_Classes.clear();
		return bAll;
	}

	void CDumpDocumentationCommandHandler::WriteNamespace(TiXmlElement* pParent, ReflectedNamespace* pNamespace,
		const TChar* szName)
	{
		TiXmlElement* pElement = new TiXmlElement("Namespace");
		SetText(pElement, "Name", szName);
		for (const ReflectedProperty* pProperty : pNamespace->m_Properties)
			WriteProperty(pElement, pProperty);
		for (const ReflectedFunction* pFunction : pNamespace->m_Functions)
			WriteFunction(pElement, pFunction);
		for (ReflectedClass* pClass : pNamespace->m_Classes)
			WriteClass(pElement, pClass);
		for (ReflectedNamespace* pChild : pNamespace->m_Namespaces)
			WriteNamespace(pElement, pChild, pChild->GetName());
		pParent->LinkEndChild(pElement);
	}

	void CDumpDocumentationCommandHandler::WriteClass(TiXmlElement* pNamespaceElement, ReflectedClass* pClass)
	{
		TiXmlElement* pElement = new TiXmlElement("Class");
		SetText(pElement, "Name", pClass->GetName());
		for (const ReflectedProperty* pProperty : pClass->m_Properties)
			WriteProperty(pElement, pProperty);
		for (const ReflectedFunction* pMethod : pClass->m_Methods)
			WriteFunction(pElement, pMethod);

		// Nested in the base class's element wherever that was written; a class
		// whose base has not been written (yet) stays in its own namespace.
		TiXmlElement* pParent = pNamespaceElement;
		if (pClass->GetBase())
		{
			auto found = m_Classes.find(pClass->GetBase());
			if (found != m_Classes.end())
				pParent = found->second;
		}
		pParent->LinkEndChild(pElement);
		m_Classes[pClass] = pElement;
	}
}
