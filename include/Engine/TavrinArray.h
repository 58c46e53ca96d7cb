/*
 * A doubly linked list whose nodes each hold a value and a pointer back to their list. AddFirst
 * and AddLast allocate a node and hand it back, so the caller can keep it and later remove that
 * exact node in constant time. The list owns its nodes and frees them all when destroyed.
 */
#pragma once
// Intrusive-node doubly linked list.
#include <type_traits>
#include "TavrinTypes.h"

namespace Tavrin3D
{
	template<class T>
	class LinkedList
	{
	public:
		struct Node
		{
			// Remove compares this with the list so that a null node or one from another list is
			// ignored.
			LinkedList* m_pList;
			Node* m_pNext;
			Node* m_pPrev;
			T m_Value;
		};

		LinkedList() : m_pHead(nullptr), m_pTail(nullptr), m_Count(0) {}
		~LinkedList() { ClearNodes(m_pHead); }
		LinkedList(const LinkedList&) = delete;
		LinkedList& operator=(const LinkedList&) = delete;

		Node* AddLast(const T& value)
		{
			// The braced order is list, next, previous, value: a new tail has no next, and the old
			// tail becomes its previous.
			Node* pNode = new Node{this, nullptr, m_pTail, value};
			if (m_pTail) m_pTail->m_pNext = pNode; else m_pHead = pNode;
			m_pTail = pNode;
			m_Count++;
			return pNode;
		}

		Node* AddFirst(const T& value)
		{
			Node* pNode = new Node{this, m_pHead, nullptr, value};
			if (m_pHead) m_pHead->m_pPrev = pNode; else m_pTail = pNode;
			m_pHead = pNode;
			m_Count++;
			return pNode;
		}

		void Remove(Node* pNode)
		{
			if (!pNode || pNode->m_pList != this)
				return;
			Unlink(pNode);
			delete pNode;
		}

		// Frees `pFirst` and every node after it.
		void ClearNodes(Node* pFirst)
		{
			Node* pNode = pFirst;
			while (pNode)
			{
				Node* pNext = pNode->m_pNext;
				// Each node is unlinked before it is freed, which keeps the head, tail and count
				// right. For example, clearing from the third of five nodes leaves two nodes, with
				// the second as the tail.
				Unlink(pNode);
				delete pNode;
				pNode = pNext;
			}
		}

		void Clear() { ClearNodes(m_pHead); }

		Node* GetHead() const { return m_pHead; }
		Node* GetTail() const { return m_pTail; }
		size_t GetCount() const { return m_Count; }

	private:
		void Unlink(Node* pNode)
		{
			if (pNode->m_pPrev) pNode->m_pPrev->m_pNext = pNode->m_pNext;
			if (pNode->m_pNext) pNode->m_pNext->m_pPrev = pNode->m_pPrev;
			if (m_pHead == pNode) m_pHead = pNode->m_pNext;
			if (m_pTail == pNode) m_pTail = pNode->m_pPrev;
			pNode->m_pNext = pNode->m_pPrev = nullptr;
			m_Count--;
		}

		Node* m_pHead;
		Node* m_pTail;
		size_t m_Count;
	};
}
