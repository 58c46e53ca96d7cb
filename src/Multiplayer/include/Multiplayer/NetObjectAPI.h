#pragma once
// The script API of machines and networked objects: the classes Client,
// Element and NetObjectFlags, the global lookups of clients and elements, and
// their two constants.

namespace Tavrin3D
{
	class CScripting;
	class CDefineHandlers;
	class CNetObjectMgr;

	// Registers the classes Client, Element and NetObjectFlags and the global
	// functions and properties in the scripting root's global namespace, every
	// native with the manager as its user pointer, and hands the three classes to
	// the manager (CNetObjectMgr::SetScriptClasses): machines and networked
	// objects without a class of their own are then Client and Element objects,
	// and the game's element classes derive from GetElementClass().
	// Call it once, before the script VMs define their classes.
	void RegisterNetObjectFunctions(CScripting* pScripting, CNetObjectMgr* pManager);

	// INVALID_NETWORK_ID and INVALID_CLIENT_ID, both -1.
	void DefineNetObjectConstants(CDefineHandlers* pDefines);
}
