#pragma once
// The script API of the server core: chat messages and network events to
// clients, and the `server` namespace with the server's identity, rules, bans
// and shutdown. Every native has the server as its user pointer.

class CBaseServer;

namespace Tavrin3D
{
	class CScripting;
	class ReflectedNamespace;
}

// message, messageClient and messageAllExcept in the global namespace, and the
// `server` namespace with its properties and functions. Returns that namespace
// (created here), to which the game layer adds its own members.
Tavrin3D::ReflectedNamespace* RegisterServerFunctions(CBaseServer* pServer, Tavrin3D::CScripting* pScripting);

// triggerNetworkEvent in the global namespace; start-up registers it with the
// client and element API.
void RegisterNetworkEventFunction(CBaseServer* pServer, Tavrin3D::CScripting* pScripting);
