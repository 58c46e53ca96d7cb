#pragma once
// Key binds: scripts ask to be told when a client presses or releases a key.
// A client's key report arrives as a CKeyEvent; the binds of that key whose
// state and repeat setting match it are called with a script KeyEvent object.
//
// Binds may be removed (their own included) while a dispatch walks them: the
// removal only marks them, marked binds are skipped, and they are deleted when
// the outermost dispatch ends.
#include <map>
#include "Engine/TavrinNative.h"

namespace Tavrin3D
{
	class CResource;
	class CResourceMgr;
	class CScripting;
	class ReflectedClass;
	class CKeyBinds;

	enum eKeyState
	{
		KEYSTATE_UP = 0,
		KEYSTATE_DOWN = 1,
		KEYSTATE_BOTH = 2,
	};

	// One key report of a client, as read from its key packet. Key codes are
	// SDL 2 keycodes, scan codes SDL 2 scancodes, modifiers the SDL KMOD_ bits.
	struct CKeyEvent
	{
		uint32 m_uiScanCode;
		uint32 m_uiKeyCode;
		uint16 m_usModifiers;
		uint32 m_uiRepeatCount;   // 0: a real press or release, above: auto-repeat
		bool m_bDown;
	};

	// The script's view of one key report (reflected class KeyEvent); scripts
	// may keep it after the dispatch.
	class CKeyEventObject : public CBaseObject
	{
	public:
		CKeyEventObject(CKeyBinds* pBinds, const CKeyEvent& event);

		CKeyBinds* GetKeyBinds() const { return m_pBinds; }
		const CKeyEvent& GetEvent() const { return m_Event; }
		void PreventDefault() { m_bPrevented = true; }
		bool IsDefaultPrevented() const { return m_bPrevented; }

	private:
		CKeyBinds* m_pBinds;
		bool m_bPrevented;
		CKeyEvent m_Event;
	};

	class CKeyBind
	{
	public:
		CKeyBind();
		virtual ~CKeyBind() {}
		CKeyBind(const CKeyBind&) = delete;
		CKeyBind& operator=(const CKeyBind&) = delete;

		virtual void Execute(CBaseObject* pClient, CKeyEventObject* pEvent) = 0;

		CKeyBinds* GetKeyBinds() const { return m_pBinds; }
		CResource* GetResource() const { return m_pResource; }
		uint32 GetKeyCode() const { return m_uiKeyCode; }
		uint32 GetKeyState() const { return m_uiKeyState; }
		bool AcceptsRepeats() const { return m_bRepeat; }
		// Removed while a dispatch walked the binds; deleted when it ends.
		bool IsRemoved() const { return m_bRemoved; }

	private:
		friend class CKeyBinds;
		bool m_bRemoved;
		CKeyBinds* m_pBinds;
		CResource* m_pResource;
		uint32 m_uiKeyCode;
		uint32 m_uiKeyState;
		bool m_bRepeat;
	};

	// Calls a script function with the key event and, on the server, the client.
	class CScriptKeyBind : public CKeyBind
	{
	public:
		explicit CScriptKeyBind(CFunction* pFunction) : m_pFunction(pFunction) {}
		void Execute(CBaseObject* pClient, CKeyEventObject* pEvent) override;
		CFunction* GetFunction() const { return m_pFunction; }

	private:
		Strong<CFunction> m_pFunction;
	};

	class CKeyBinds
	{
	public:
		explicit CKeyBinds(CResourceMgr* pManager);
		~CKeyBinds();
		CKeyBinds(const CKeyBinds&) = delete;
		CKeyBinds& operator=(const CKeyBinds&) = delete;

		// Takes ownership. The newest bind of a key runs first.
		void AddBind(CKeyBind* pBind, CResource* pResource, uint32 uiKeyCode, uint32 uiKeyState, bool bRepeat);
		// The resource's binds of the key; whether at least one matched.
		bool RemoveBinds(CResource* pResource, uint32 uiKeyCode);
		// Every bind of the resource.
		void RemoveHandlers(CResource* pResource);
		// Every bind.
		void RemoveAll();
		// Deletes the binds marked removed (only once no dispatch runs).
		void FinishedIterating();

		// One key report of a client: calls the matching binds of its key.
		void HandleKeyEvent(CBaseObject* pClient, const CKeyEvent& event);

		// Live binds (not marked removed).
		size_t GetCount() const;
		bool IsIterating() const { return m_iIterating > 0; }

		// Whether binds get the sending client: the manager's side, or this
		// table's own flag when it has no manager.
		bool IsServerSide() const;
		void SetServerSide(bool b) { m_bServerSide = b; }
		CResourceMgr* GetManager() const { return m_pManager; }
		ReflectedClass* GetKeyEventClass() const { return m_pKeyEventClass; }

		// bindKey, unbindKey, unbindAllKeys and the KeyEvent class.
		void RegisterFunctions(CScripting* pScripting);

	private:
		template<class TPredicate> bool RemoveIf(TPredicate predicate);

		bool m_bServerSide;
		CResourceMgr* m_pManager;
		int32 m_iIterating;
		// Ordered by key code; within one key the newest bind comes first.
		std::multimap<uint32, CKeyBind*> m_Binds;
		ReflectedClass* m_pKeyEventClass;
	};
}
