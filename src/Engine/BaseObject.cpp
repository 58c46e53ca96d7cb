/*
 * Reference-counted base object that keeps a set of weak-reference cells and up to four
 * attachments (user data and three script references). Release lowers the count, and at the last
 * reference either lets the JS attachment's Destruct take over or calls Obliterate. Obliterate
 * runs the destructor and hands the memory back to the object's pool if it has one, or deletes the
 * object. The destructor nulls every registered weak cell, then deletes the attachments. Cells are
 * registered through _TWeakAttach and _TWeakDetach, and each Add method accepts one attachment per
 * slot and refuses a second.
 */
#include "Engine/TavrinObject.h"

namespace Tavrin3D
{
	void _TWeakAttach(CBaseObject* pObject, CBaseObject** ppCell)
	{
		pObject->CreateReference(ppCell);
	}

	void _TWeakDetach(CBaseObject* pObject, CBaseObject** ppCell)
	{
		pObject->RemoveReference(ppCell);
	}

	CBaseObject::CBaseObject()
		: m_bObliterated(0), m_pPrivate(nullptr), m_pUser(nullptr), m_pScriptReference(nullptr),
		  m_pJSScriptReference(nullptr), m_pSqScriptReference(nullptr), m_pPool(nullptr),
		  m_pReflectedClass(nullptr), m_pBaseObjectInterface(nullptr)
	{
	}

	CBaseObject::~CBaseObject()
	{
		m_bObliterated = 1;

		// Weak references read null before any attachment runs its clean-up.
		ClearWeakReferences();

		// An attachment's clean-up may take and drop references to this object;
		// the obliterated flag keeps that from starting a second destruction.
		IUserData* rgpAttachments[4] = {m_pUser, m_pScriptReference, m_pJSScriptReference, m_pSqScriptReference};
		m_pUser = m_pScriptReference = m_pJSScriptReference = m_pSqScriptReference = nullptr;
		for (IUserData* pData : rgpAttachments)
			delete pData;

		// A weak reference an attachment's clean-up made meanwhile is let go too.
		ClearWeakReferences();
	}

	int32 CBaseObject::Release()
	{
		// fetch_sub returns the count before the decrement: with 3 references iBefore is 3 and 2
		// is returned, so only a caller that sees 1 (or less) goes on towards destruction.
		int32 iBefore = m_iRefCount.fetch_sub(1);
		if (iBefore > 1)
			return iBefore - 1;
		if (m_bObliterated)
			return 0;
		// When the JS attachment's Destruct returns true, the object stays alive and 0 is
		// returned; destroying it is then left to that attachment.
		if (m_pJSScriptReference && m_pJSScriptReference->Destruct())
			return 0;
		Obliterate();
		return 0;
	}

	void CBaseObject::Obliterate()
	{
		if (m_bObliterated)
			return;
		m_bObliterated = 1;
		if (m_pPool)
		{
			// The pool pointer is saved first because running the destructor ends the object's
			// lifetime, and the memory still has to go back to that same pool.
			Pool* pPool = m_pPool;
			this->~CBaseObject();
			pPool->Delete(this);
		}
		else
		{
			delete this;
		}
	}

	void CBaseObject::CreateReference(CBaseObject** ppCell)
	{
		m_WeakReferences.Insert(ppCell);
	}

	void CBaseObject::RemoveReference(CBaseObject** ppCell)
	{
		m_WeakReferences.Erase(ppCell);
	}

	void CBaseObject::ClearWeakReferences()
	{
		// Each cell is a pointer slot held by someone else; writing null into it is how that
		// holder finds out the object is gone.
		m_WeakReferences.ForEach([](void* pCell) { *static_cast<CBaseObject**>(pCell) = nullptr; });
		m_WeakReferences.Clear();
	}

	void CBaseObject::AddUserData(IUserData* p)
	{
		if (m_pUser)
		{
			TASSERT_TEXT("!m_pUser");
			return;
		}
		m_pUser = p;
	}

	void CBaseObject::AddScriptReference(IUserData* p)
	{
		if (m_pScriptReference)
		{
			TASSERT_TEXT("!m_pScriptReference");
			return;
		}
		m_pScriptReference = p;
	}

	void CBaseObject::AddJSScriptReference(IUserData* p)
	{
		if (m_pJSScriptReference)
		{
			TASSERT_TEXT("!m_pJSScriptReference");
			return;
		}
		m_pJSScriptReference = p;
	}

	void CBaseObject::AddSqScriptReference(IUserData* p)
	{
		if (m_pSqScriptReference)
		{
			TASSERT_TEXT("!m_pSqScriptReference");
			return;
		}
		m_pSqScriptReference = p;
	}
}
