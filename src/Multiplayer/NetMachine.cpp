#include "Multiplayer/NetMachine.h"

namespace Tavrin3D
{
	CNetMachine::CNetMachine(CNetObjectMgr* pManager)
		: m_pManager(pManager), m_uiGame(0), m_iIndex(-1), m_bJoined(0), m_bAdministrator(0), m_bConsole(0)
	{
	}
}
