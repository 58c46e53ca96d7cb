#pragma once
// The XmlDocument and XmlElement script classes over the element tree.
#include <vector>
#include "Engine/TavrinNative.h"

namespace Tavrin3D
{
	class CResourceMgr;
	class CElementChunk;
	class CXmlInterface;

	// One node of a loaded (or script-made) tree. The element owns its node;
	// while it has a parent element, its node also sits in the parent's node,
	// and the parent holds the element. An element that dies first takes its
	// cached children's nodes out of its own, so a child a script still holds
	// lives on with its own subtree and no parent.
	class CXmlElement : public CBaseObject
	{
	public:
		// Takes ownership of the node (a new empty one when null).
		CXmlElement(CXmlInterface* pInterface, CElementChunk* pNode);
		~CXmlElement() override;

		// Wraps every element child node, in order, recursively.
		void BuildCache();
		// Removes every child node; cached children a script still holds keep
		// their own nodes and lose their parent.
		void Clear();

		CElementChunk* GetNode() const { return m_pNode; }
		CXmlElement* GetParent() const { return m_pParent.Get(); }
		const std::vector<Strong<CXmlElement>>& GetChildren() const { return m_Children; }

	private:
		// Takes each cached child's node out of this node and lets the child go.
		void DetachChildren();

		CXmlInterface* m_pInterface;
		CElementChunk* m_pNode;
		Weak<CXmlElement> m_pParent;
		std::vector<Strong<CXmlElement>> m_Children;
	};

	class CXmlDocument : public CBaseObject
	{
	public:
		explicit CXmlDocument(CXmlInterface* pInterface);

		// Reads a tree (HBF or XML) from the stream; false (the root kept as it
		// was) when there is none.
		bool Load(Stream* pStream);
		CXmlElement* GetRootElement() const { return m_pRoot.Get(); }

	private:
		CXmlInterface* m_pInterface;
		Strong<CXmlElement> m_pRoot;
	};

	// Registers XmlElement and XmlDocument in the global namespace; owned by the
	// resource manager.
	class CXmlInterface
	{
	public:
		explicit CXmlInterface(CResourceMgr* pManager);
		CXmlInterface(const CXmlInterface&) = delete;
		CXmlInterface& operator=(const CXmlInterface&) = delete;

		CResourceMgr* GetManager() const { return m_pManager; }
		ReflectedClass* GetDocumentClass() const { return m_pDocumentClass; }
		ReflectedClass* GetElementClass() const { return m_pElementClass; }

	private:
		CResourceMgr* m_pManager;
		ReflectedClass* m_pDocumentClass;
		ReflectedClass* m_pElementClass;
	};
}
