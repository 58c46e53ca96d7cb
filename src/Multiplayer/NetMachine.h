#pragma once
// A machine: one party of the game, a connected client or the server's own console.
#include "Engine/TavrinObject.h"

namespace Tavrin3D
{
	class CNetObjectMgr;

	class CNetMachine : public CBaseObject
	{
	public:
		// Index of the console in the machine table.
		enum { CONSOLE_INDEX = 255, MAX_MACHINES = 256 };

		explicit CNetMachine(CNetObjectMgr* pManager = nullptr);

		CNetObjectMgr* GetManager() const { return m_pManager; }

		const TString& GetGameName() const { return m_strGameName; }
		void SetGameName(const TString& name) { m_strGameName = name; }
		uint32 GetGameId() const { return m_uiGame; }
		void SetGameId(uint32 game) { m_uiGame = game; }

		// Slot in the machine table; -1 until placed.
		int32 GetIndex() const { return m_iIndex; }
		void SetIndex(int32 index) { m_iIndex = index; }

		const TString& GetName() const { return m_strName; }
		void SetName(const TString& name) { m_strName = name; }

		bool IsJoined() const { return m_bJoined != 0; }
		void SetJoined(bool b) { m_bJoined = b ? 1 : 0; }
		bool IsAdministrator() const { return m_bAdministrator != 0; }
		void SetAdministrator(bool b) { m_bAdministrator = b ? 1 : 0; }
		bool IsConsole() const { return m_bConsole != 0; }
		void SetConsole(bool b) { m_bConsole = b ? 1 : 0; }

	protected:
		CNetObjectMgr* m_pManager;
		TString m_strGameName;
		uint32 m_uiGame;
		int32 m_iIndex;
		TString m_strName;
		uint8 m_bJoined;
		uint8 m_bAdministrator;
		uint8 m_bConsole;
	};
}
