/*
 * Manages key binds: script functions registered per key code, each owned by a resource, and run
 * when a key event for that code arrives. Binds live in a multimap keyed by code and are owned by
 * the table. HandleKeyEvent wraps the event in a script-visible KeyEvent object and walks that
 * code's binds. Removals during a walk only mark, and FinishedIterating deletes marked binds once
 * the outermost walk ends. RegisterFunctions exposes bindKey, unbindKey, unbindAllKeys and the
 * read-only KeyEvent class.
 */
#include "Scripting/KeyBinds.h"
#include "Scripting/HandlerArguments.h"
#include "Scripting/ResourceMgr.h"
#include "Engine/TavrinArguments.h"
#include "Engine/TavrinDebug.h"

namespace Tavrin3D
{
	// The class is set only when a table is given.
	CKeyEventObject::CKeyEventObject(CKeyBinds* pBinds, const CKeyEvent& event)
		: m_pBinds(pBinds), m_bPrevented(false), m_Event(event)
	{
		if (pBinds)
			SetReflectedClass(pBinds->GetKeyEventClass());
	}

	CKeyBind::CKeyBind()
		: m_bRemoved(false), m_pBinds(nullptr), m_pResource(nullptr), m_uiKeyCode(0), m_uiKeyState(KEYSTATE_BOTH),
		m_bRepeat(false)
	{
	}

	// The function gets the event object and, on the server side only, the client as a second
	// argument.
	void CScriptKeyBind::Execute(CBaseObject* pClient, CKeyEventObject* pEvent)
	{
		// Held for the call: the bind may be removed (and deleted) meanwhile.
		Strong<CFunction> pFunction = m_pFunction;
		if (!pFunction)
			return;
		CArgumentArray arguments(2);
		arguments.AddObject(pEvent);
		if (GetKeyBinds() && GetKeyBinds()->IsServerSide())
			arguments.AddObject(pClient);
		CReturnValue results;
		pFunction->Call(&arguments, &results);
	}

	CKeyBinds::CKeyBinds(CResourceMgr* pManager)
		: m_bServerSide(false), m_pManager(pManager), m_iIterating(0), m_pKeyEventClass(nullptr)
	{
	}

	// Every bind is owned by the table and deleted here.
	CKeyBinds::~CKeyBinds()
	{
		TASSERT(m_iIterating == 0);
		for (auto& entry : m_Binds)
			delete entry.second;
		m_Binds.clear();
	}

	bool CKeyBinds::IsServerSide() const
	{
		// The manager knows which side this runs on; a table of its own says so itself.
		return m_pManager ? m_pManager->IsServerSide() : m_bServerSide;
	}

	// Takes ownership. With the hint at lower_bound the bind goes before equal keys: if A and then
	// B are bound to one code, B runs before A.
	void CKeyBinds::AddBind(CKeyBind* pBind, CResource* pResource, uint32 uiKeyCode, uint32 uiKeyState, bool bRepeat)
	{
		if (!pBind)
			return;
		pBind->m_pBinds = this;
		pBind->m_pResource = pResource;
		pBind->m_uiKeyCode = uiKeyCode;
		pBind->m_uiKeyState = uiKeyState;
		pBind->m_bRepeat = bRepeat;
		pBind->m_bRemoved = false;
		// Placed before the key's first bind, so the newest runs first. A
		// dispatch in progress is past that point and does not see it.
		m_Binds.emplace_hint(m_Binds.lower_bound(uiKeyCode), uiKeyCode, pBind);
	}

	// Returns true if any bind matched, even when it was only marked.
	template<class TPredicate>
	bool CKeyBinds::RemoveIf(TPredicate predicate)
	{
		bool bAny = false;
		for (auto it = m_Binds.begin(); it != m_Binds.end();)
		{
			CKeyBind* pBind = it->second;
			if (pBind->m_bRemoved || !predicate(pBind))
			{
				++it;
				continue;
			}
			bAny = true;
			if (m_iIterating > 0)
			{
				// A dispatch may be standing on it: it goes when the dispatch ends.
				pBind->m_bRemoved = true;
				++it;
				continue;
			}
			it = m_Binds.erase(it);
			delete pBind;
		}
		return bAny;
	}

	bool CKeyBinds::RemoveBinds(CResource* pResource, uint32 uiKeyCode)
	{
		// Matches the resource exactly; a null resource matches only binds that have no resource.
		return RemoveIf([=](CKeyBind* pBind) { return pBind->m_pResource == pResource && pBind->m_uiKeyCode == uiKeyCode; });
	}

	void CKeyBinds::RemoveHandlers(CResource* pResource)
	{
		RemoveIf([=](CKeyBind* pBind) { return pBind->m_pResource == pResource; });
	}

	void CKeyBinds::RemoveAll()
	{
		RemoveIf([](CKeyBind*) { return true; });
	}

	// Does nothing while any dispatch is active. Otherwise it erases and deletes the marked binds.
	void CKeyBinds::FinishedIterating()
	{
		if (m_iIterating > 0)
			return;
		for (auto it = m_Binds.begin(); it != m_Binds.end();)
		{
			if (!it->second->m_bRemoved)
			{
				++it;
				continue;
			}
			CKeyBind* pBind = it->second;
			it = m_Binds.erase(it);
			delete pBind;
		}
	}

	// Counts only binds that are not marked.
	size_t CKeyBinds::GetCount() const
	{
		size_t count = 0;
		for (const auto& entry : m_Binds)
			if (!entry.second->m_bRemoved)
				count++;
		return count;
	}

	// All binds share one event object, so a later bind sees an earlier bind's preventDefault. A
	// repeat (nonzero repeat count) runs only binds that allow repeats. A key state other than
	// both, up or down never matches.
	void CKeyBinds::HandleKeyEvent(CBaseObject* pClient, const CKeyEvent& event)
	{
		Strong<CKeyEventObject> pEvent = Strong<CKeyEventObject>::Adopt(new CKeyEventObject(this, event));
		bool bRepeat = event.m_uiRepeatCount != 0;
		m_iIterating++;
		// Removals during the walk only mark, so the iterator stays valid; binds
		// added during it go before the key's first one (already passed), and
		// binds of other keys are not this key's (the walk stops at the first).
		for (auto it = m_Binds.lower_bound(event.m_uiKeyCode); it != m_Binds.end() && it->first == event.m_uiKeyCode; ++it)
		{
			CKeyBind* pBind = it->second;
			if (pBind->m_bRemoved)
				continue;
			if (bRepeat && !pBind->m_bRepeat)
				continue;
			bool bMatches = pBind->m_uiKeyState == KEYSTATE_BOTH
				|| (pBind->m_uiKeyState == KEYSTATE_UP && !event.m_bDown)
				|| (pBind->m_uiKeyState == KEYSTATE_DOWN && event.m_bDown);
			if (bMatches)
				pBind->Execute(pClient, pEvent);
		}
		m_iIterating--;
		// Only the outermost dispatch cleans up.
		if (m_iIterating < 1)
			FinishedIterating();
	}

	namespace
	{
		// Takes the code, state, function and an optional repeat flag. The state is stored as
		// given. Always returns true to the script.
		bool BindKey(CNativeState* pState, int argc, void* pUser)
		{
			tHandlerArguments<CKeyBinds> call(pUser);
			uint32 uiKeyCode = 0;
			uint32 uiKeyState = 0;
			if (!pState->CheckNumber(0, uiKeyCode) || !pState->CheckNumber(1, uiKeyState) || !call.ReadFunction(pState, 2))
				return false;
			bool bRepeat = false;
			if (pState->GetArgumentCount() > 3 && !pState->CheckBoolean(3, bRepeat))
				return false;
			call.m_pTable->AddBind(new CScriptKeyBind(call.m_pFunction), pState->GetResource(), uiKeyCode, uiKeyState, bRepeat);
			pState->ReturnBoolean(true);
			return true;
		}

		// Removes only the caller's own binds for that code.
		bool UnbindKey(CNativeState* pState, int argc, void* pUser)
		{
			CKeyBinds* pBinds = static_cast<CKeyBinds*>(pUser);
			uint32 uiKeyCode = 0;
			if (!pState->CheckNumber(0, uiKeyCode))
				return false;
			pState->ReturnBoolean(pBinds->RemoveBinds(pState->GetResource(), uiKeyCode));
			return true;
		}

		// Returns nothing to the script.
		bool UnbindAllKeys(CNativeState* pState, int argc, void* pUser)
		{
			CKeyBinds* pBinds = static_cast<CKeyBinds*>(pUser);
			pBinds->RemoveHandlers(pState->GetResource());
			return true;
		}

		// Returns null when the 'this' check fails or 'this' is some other type; the latter raises
		// an error.
		CKeyEventObject* ThisKeyEvent(CNativeState* pState, void* pUser)
		{
			CKeyBinds* pBinds = static_cast<CKeyBinds*>(pUser);
			CBaseObject* pThis = nullptr;
			if (!pState->GetThis(pBinds->GetKeyEventClass(), &pThis))
				return nullptr;
			CKeyEventObject* pEvent = dynamic_cast<CKeyEventObject*>(pThis);
			if (!pEvent)
				pState->Error("'this' is not a KeyEvent");
			return pEvent;
		}

		bool PreventDefault(CNativeState* pState, int argc, void* pUser)
		{
			CKeyEventObject* pEvent = ThisKeyEvent(pState, pUser);
			if (!pEvent)
				return false;
			pEvent->PreventDefault();
			return true;
		}

		bool IsDefaultPrevented(CNativeState* pState, int argc, void* pUser)
		{
			CKeyEventObject* pEvent = ThisKeyEvent(pState, pUser);
			if (!pEvent)
				return false;
			pState->ReturnBoolean(pEvent->IsDefaultPrevented());
			return true;
		}

		bool GetKeyCode(CNativeState* pState, int argc, void* pUser)
		{
			CKeyEventObject* pEvent = ThisKeyEvent(pState, pUser);
			if (!pEvent)
				return false;
			pState->ReturnNumber((int64)pEvent->GetEvent().m_uiKeyCode);
			return true;
		}

		bool GetScanCode(CNativeState* pState, int argc, void* pUser)
		{
			CKeyEventObject* pEvent = ThisKeyEvent(pState, pUser);
			if (!pEvent)
				return false;
			pState->ReturnNumber((int64)pEvent->GetEvent().m_uiScanCode);
			return true;
		}

		bool GetModifiers(CNativeState* pState, int argc, void* pUser)
		{
			CKeyEventObject* pEvent = ThisKeyEvent(pState, pUser);
			if (!pEvent)
				return false;
			pState->ReturnNumber((int32)pEvent->GetEvent().m_usModifiers);
			return true;
		}

		bool GetRepeat(CNativeState* pState, int argc, void* pUser)
		{
			CKeyEventObject* pEvent = ThisKeyEvent(pState, pUser);
			if (!pEvent)
				return false;
			pState->ReturnNumber((int64)pEvent->GetEvent().m_uiRepeatCount);
			return true;
		}

		// Declared boolean, but scripts receive the number 0 or 1.
		bool GetDown(CNativeState* pState, int argc, void* pUser)
		{
			CKeyEventObject* pEvent = ThisKeyEvent(pState, pUser);
			if (!pEvent)
				return false;
			pState->ReturnNumber((int32)(pEvent->GetEvent().m_bDown ? 1 : 0));
			return true;
		}
	}

	// Key event objects take their class when they are constructed, so only those created after
	// this call get KeyEvent.
	void CKeyBinds::RegisterFunctions(CScripting* pScripting)
	{
		ReflectedNamespace* pGlobal = &pScripting->m_Global;
		pGlobal->RegisterFunction("bindKey", "iic", BindKey, this);
		pGlobal->RegisterFunction("unbindKey", "i", UnbindKey, this);
		pGlobal->RegisterFunction("unbindAllKeys", "", UnbindAllKeys, this);

		// Every property gets no setter, so scripts can only read them.
		const NativeFunction NO_SETTER = nullptr;
		m_pKeyEventClass = pGlobal->NewClass("KeyEvent", nullptr);
		m_pKeyEventClass->RegisterFunction("preventDefault", "t", PreventDefault, this);
		m_pKeyEventClass->RegisterFunction("isDefaultPrevented", "t", IsDefaultPrevented, this);
		m_pKeyEventClass->AddProperty(this, "keyCode", ARGUMENT_INTEGER, GetKeyCode, NO_SETTER);
		m_pKeyEventClass->AddProperty(this, "scanCode", ARGUMENT_INTEGER, GetScanCode, NO_SETTER);
		m_pKeyEventClass->AddProperty(this, "mod", ARGUMENT_INTEGER, GetModifiers, NO_SETTER);
		m_pKeyEventClass->AddProperty(this, "repeat", ARGUMENT_INTEGER, GetRepeat, NO_SETTER);
		m_pKeyEventClass->AddProperty(this, "down", ARGUMENT_BOOLEAN, GetDown, NO_SETTER);
	}
}
