// XmlDocument and XmlElement: scripts read XML (and HBF element files) as a
// tree of element objects built once when a document loads.
#include <cstdlib>
#include "XMLAPI.h"
#include "Scripting/ResourceMgr.h"
#include "Engine/TavrinHBF.h"
#include "Engine/TavrinString.h"

namespace Tavrin3D
{
	CXmlElement::CXmlElement(CXmlInterface* pInterface, CElementChunk* pNode)
		: m_pInterface(pInterface), m_pNode(pNode ? pNode : new CElementChunk())
	{
		// Without an interface no script class is set; the script constructor passes the interface
		// it was registered with, so elements made by scripts get one.
		if (m_pInterface)
			SetReflectedClass(m_pInterface->GetElementClass());
	}

	CXmlElement::~CXmlElement()
	{
		// Cached children's nodes leave this node first, so the delete below frees only nodes no
		// living element wraps, while a child a script still holds keeps its subtree.
		DetachChildren();
		m_pParent = nullptr;
		// Takes the remaining child nodes (those no element wraps) with it.
		m_pNode->Orphan();
		delete m_pNode;
		m_pNode = nullptr;
	}

	void CXmlElement::DetachChildren()
	{
		// Moving the list out empties m_Children before any child is released, and the references
		// drop only when this local vector goes at return, after every node has been orphaned.
		std::vector<Strong<CXmlElement>> children;
		children.swap(m_Children);
		// Last first: each node then leaves from the end of its parent's list,
		// which keeps a document of many elements quick to release.
		for (auto it = children.rbegin(); it != children.rend(); ++it)
		{
			(*it)->m_pNode->Orphan();
			(*it)->m_pParent = nullptr;
		}
		// Children nobody else holds die here, each doing the same with its own.
	}

	void CXmlElement::BuildCache()
	{
		// The element tree keeps its depth within CChunk::MAX_DEPTH, so this
		// recursion is bounded.
		for (size_t i = 0; i < m_pNode->GetChildCount(); i++)
		{
			CChunk* pChild = m_pNode->GetChild(i);
			// Only element chunks are wrapped; nulls and other chunk types are skipped, so the
			// children list holds element children in node order, not every child node.
			if (!pChild || pChild->GetType() != CHUNK_ELEMENT)
				continue;
			CElementChunk* pChildNode = dynamic_cast<CElementChunk*>(pChild);
			if (!pChildNode)
				continue;
			// Adopt takes over the reference the new element starts with, so m_Children becomes
			// its only holder.
			Strong<CXmlElement> pElement = Strong<CXmlElement>::Adopt(new CXmlElement(m_pInterface, pChildNode));
			// The parent link is weak, so a child never keeps its parent alive and parent and
			// child form no reference cycle.
			pElement->m_pParent = this;
			m_Children.push_back(pElement);
			// Recursing after the push means a child's own children are cached before its next
			// sibling is wrapped.
			pElement->BuildCache();
		}
	}

	void CXmlElement::Clear()
	{
		// Held children must lose their nodes before DestroyChildren, or it would destroy nodes
		// those elements still own.
		DetachChildren();
		m_pNode->DestroyChildren();
	}

	CXmlDocument::CXmlDocument(CXmlInterface* pInterface) : m_pInterface(pInterface)
	{
		if (m_pInterface)
			SetReflectedClass(m_pInterface->GetDocumentClass());
	}

	bool CXmlDocument::Load(Stream* pStream)
	{
		CElementChunk* pNode = pStream ? CElementChunk::Load(pStream) : nullptr;
		// A null stream or a failed read returns before m_pRoot is touched, so the previous tree
		// stays.
		if (!pNode)
			return false;
		Strong<CXmlElement> pRoot = Strong<CXmlElement>::Adopt(new CXmlElement(m_pInterface, pNode));
		pRoot->BuildCache();
		// Replacing the root drops the document's hold on the previous root element.
		m_pRoot = pRoot;
		return true;
	}

	namespace
	{
		CXmlElement* ThisElement(CNativeState* pState, void* pUser)
		{
			CXmlInterface* pInterface = static_cast<CXmlInterface*>(pUser);
			CBaseObject* pObject = nullptr;
			// A failed GetThis gives null; an object that does not cast to CXmlElement raises an
			// error and also gives null, so each caller below only checks for null.
			if (!pState->GetThis(pInterface->GetElementClass(), &pObject))
				return nullptr;
			CXmlElement* pElement = dynamic_cast<CXmlElement*>(pObject);
			if (!pElement)
				pState->Error("XmlElement expected for 'this'");
			return pElement;
		}

		CXmlDocument* ThisDocument(CNativeState* pState, void* pUser)
		{
			CXmlInterface* pInterface = static_cast<CXmlInterface*>(pUser);
			CBaseObject* pObject = nullptr;
			if (!pState->GetThis(pInterface->GetDocumentClass(), &pObject))
				return nullptr;
			CXmlDocument* pDocument = dynamic_cast<CXmlDocument*>(pObject);
			if (!pDocument)
				pState->Error("XmlDocument expected for 'this'");
			return pDocument;
		}

		bool ElementConstruct(CNativeState* pState, int, void* pUser)
		{
			CXmlElement* pElement = new CXmlElement(static_cast<CXmlInterface*>(pUser), nullptr);
			pState->ReturnObject(pElement);
			// Release gives up the reference the new element starts with (the one Adopt takes
			// elsewhere), leaving it to whatever ReturnObject keeps.
			pElement->Release();
			return true;
		}

		bool ElementGetChildrenCount(CNativeState* pState, int, void* pUser)
		{
			CXmlElement* pElement = ThisElement(pState, pUser);
			if (!pElement)
				return false;
			// The count is that of cached element children, not of every child node.
			pState->ReturnNumber((int32)pElement->GetChildren().size());
			return true;
		}

		bool ElementGetChildren(CNativeState* pState, int, void* pUser)
		{
			CXmlElement* pElement = ThisElement(pState, pUser);
			if (!pElement)
				return false;
			// Sized to the child count up front; the array then goes to the state through
			// ReturnAndOwn.
			CArgumentArray* pArray = new CArgumentArray(pElement->GetChildren().size());
			for (const Strong<CXmlElement>& pChild : pElement->GetChildren())
				pArray->AddObject(pChild.Get());
			pState->ReturnAndOwn(pArray);
			return true;
		}

		bool ElementGetParent(CNativeState* pState, int, void* pUser)
		{
			CXmlElement* pElement = ThisElement(pState, pUser);
			if (!pElement)
				return false;
			// Null for a root, or for an element whose parent has died, since the parent link is
			// weak.
			pState->ReturnObject(pElement->GetParent());
			return true;
		}

		bool ElementGetName(CNativeState* pState, int, void* pUser)
		{
			CXmlElement* pElement = ThisElement(pState, pUser);
			if (!pElement)
				return false;
			const TString& name = pElement->GetNode()->GetName();
			pState->ReturnString(name.data(), name.size());
			return true;
		}

		bool ElementGetText(CNativeState* pState, int, void* pUser)
		{
			CXmlElement* pElement = ThisElement(pState, pUser);
			if (!pElement)
				return false;
			size_t length = 0;
			// GetValue reports the length, which is passed on with the pointer instead of being
			// measured.
			const TChar* szText = pElement->GetNode()->GetValue(&length);
			pState->ReturnString(szText, length);
			return true;
		}

		bool ElementGetAttributes(CNativeState* pState, int, void* pUser)
		{
			CXmlElement* pElement = ThisElement(pState, pUser);
			if (!pElement)
				return false;
			CArgumentMap* pAttributes = pElement->GetNode()->GetAttributes();
			// A clone is returned, never the node's own map; an element without attributes gives a
			// new empty map.
			CArgument* pCopy = pAttributes ? pAttributes->Clone() : nullptr;
			pState->ReturnAndOwn(pCopy ? pCopy : new CArgumentMap());
			return true;
		}

		bool ElementClear(CNativeState* pState, int, void* pUser)
		{
			CXmlElement* pElement = ThisElement(pState, pUser);
			if (!pElement)
				return false;
			// Held for the whole of Clear so the element outlives anything released while its
			// children are let go.
			Strong<CXmlElement> pKeep(pElement);
			pElement->Clear();
			return true;
		}

		// The named attribute's text; the error names the attribute when it is missing.
		const TChar* CheckAttribute(CNativeState* pState, void* pUser, const TChar** pszName = nullptr)
		{
			CXmlElement* pElement = ThisElement(pState, pUser);
			if (!pElement)
				return nullptr;
			const TChar* szName = pState->CheckString(0);
			if (!szName)
				return nullptr;
			// The name is handed back for callers whose own error messages name the attribute.
			if (pszName)
				*pszName = szName;
			const TChar* szValue = pElement->GetNode()->Attribute(szName);
			if (!szValue)
				pState->Error("attribute %s doesn't exist", szName);
			return szValue;
		}

		bool ElementGetStringAttribute(CNativeState* pState, int, void* pUser)
		{
			size_t length = 0;
			CXmlElement* pElement = ThisElement(pState, pUser);
			if (!pElement)
				return false;
			const TChar* szName = pState->CheckString(0);
			if (!szName)
				return false;
			const TChar* szValue = pElement->GetNode()->Attribute(szName, &length);
			if (!szValue)
				return pState->Error("attribute %s doesn't exist", szName);
			pState->ReturnString(szValue, length);
			return true;
		}

		bool ElementGetBoolAttribute(CNativeState* pState, int, void* pUser)
		{
			const TChar* szName = nullptr;
			const TChar* szValue = CheckAttribute(pState, pUser, &szName);
			if (!szValue)
				return false;
			bool bValue = false;
			// ToBoolean decides which texts count as booleans; one it rejects ends the call with
			// an error.
			if (!StringManager::ToBoolean(szValue, bValue))
				return pState->Error("attribute %s doesn't exist", szName);
			pState->ReturnBoolean(bValue);
			return true;
		}

		bool ElementGetIntegerAttribute(CNativeState* pState, int, void* pUser)
		{
			const TChar* szValue = CheckAttribute(pState, pUser);
			if (!szValue)
				return false;
			// The value keeps only its low 32 bits: "4294967297" gives 1 and "4294967295" gives
			// -1, while text with no leading digits gives 0.
			long long llValue = strtoll(szValue, nullptr, 10);
			pState->ReturnNumber((int32)(uint32)(unsigned long long)llValue);
			return true;
		}

		bool ElementGetFloatAttribute(CNativeState* pState, int, void* pUser)
		{
			const TChar* szValue = CheckAttribute(pState, pUser);
			if (!szValue)
				return false;
			// strtof reads the leading number; text without one gives 0.
			pState->ReturnNumber(strtof(szValue, nullptr));
			return true;
		}

		bool DocumentConstruct(CNativeState* pState, int, void* pUser)
		{
			CXmlDocument* pDocument = new CXmlDocument(static_cast<CXmlInterface*>(pUser));
			pState->ReturnObject(pDocument);
			pDocument->Release();
			return true;
		}

		bool DocumentGetRootElement(CNativeState* pState, int, void* pUser)
		{
			CXmlDocument* pDocument = ThisDocument(pState, pUser);
			if (!pDocument)
				return false;
			pState->ReturnObject(pDocument->GetRootElement());
			return true;
		}

		bool DocumentLoad(CNativeState* pState, int, void* pUser)
		{
			CXmlDocument* pDocument = ThisDocument(pState, pUser);
			if (!pDocument)
				return false;
			Stream* pStream = pState->CheckStream(0);
			if (!pStream)
				return false;
			// The stream may be the script's only hold on it; keep it for the read.
			Strong<Stream> pKeep(pStream);
			// The document is held too, since Load replaces its root and may release the old tree
			// while the call runs.
			Strong<CXmlDocument> pKeepDocument(pDocument);
			pState->ReturnBoolean(pDocument->Load(pStream));
			return true;
		}
	}

	CXmlInterface::CXmlInterface(CResourceMgr* pManager) : m_pManager(pManager), m_pDocumentClass(nullptr),
		m_pElementClass(nullptr)
	{
		// Both classes are created in the global namespace of the manager's scripting system.
		ReflectedNamespace& global = pManager->GetScripting()->m_Global;

		m_pElementClass = global.NewClass("XmlElement", nullptr);
		// Every callback gets this interface as its user pointer, which ThisElement and
		// ThisDocument cast back to find the reflected classes.
		m_pElementClass->RegisterConstructor("t", ElementConstruct, this);
		// Each property registers a getter and a null setter.
		m_pElementClass->AddProperty(this, "childrenCount", ARGUMENT_OBJECT, ElementGetChildrenCount, (NativeFunction)nullptr);
		m_pElementClass->AddProperty(this, "children", ARGUMENT_ARRAY, ElementGetChildren, (NativeFunction)nullptr);
		m_pElementClass->AddProperty(this, "parent", ARGUMENT_OBJECT, ElementGetParent, (NativeFunction)nullptr);
		m_pElementClass->AddProperty(this, "name", ARGUMENT_STRING, ElementGetName, (NativeFunction)nullptr);
		m_pElementClass->AddProperty(this, "text", ARGUMENT_STRING, ElementGetText, (NativeFunction)nullptr);
		m_pElementClass->AddProperty(this, "attributes", ARGUMENT_MAP, ElementGetAttributes, (NativeFunction)nullptr);
		m_pElementClass->RegisterFunction("clear", "t", ElementClear, this);
		m_pElementClass->RegisterFunction("getStringAttribute", "ts", ElementGetStringAttribute, this);
		m_pElementClass->RegisterFunction("getBoolAttribute", "ts", ElementGetBoolAttribute, this);
		m_pElementClass->RegisterFunction("getIntegerAttribute", "ts", ElementGetIntegerAttribute, this);
		m_pElementClass->RegisterFunction("getFloatAttribute", "ts", ElementGetFloatAttribute, this);

		m_pDocumentClass = global.NewClass("XmlDocument", nullptr);
		m_pDocumentClass->RegisterConstructor("t", DocumentConstruct, this);
		m_pDocumentClass->AddProperty(this, "rootElement", ARGUMENT_OBJECT, DocumentGetRootElement, (NativeFunction)nullptr);
		m_pDocumentClass->RegisterFunction("load", "tx", DocumentLoad, this);
	}
}
