/*
 * Native functions that scripts call on the server: chat messages, network events sent to clients,
 * the server namespace's properties and rules, IP bans, HTTP requests and shutdown. Each function
 * gets the CBaseServer through its user pointer and checks its arguments in order, returning false
 * at the first one that fails. RegisterServerFunctions and RegisterNetworkEventFunction bind the
 * functions under their script names with their argument signatures, and set the server as each
 * one's user pointer.
 */
#include "ServerAPI.h"
#include <cstring>
#include "Engine/TavrinContext.h"
#include "Engine/TavrinMath.h"
#include "Engine/TavrinStream.h"
#include "Multiplayer/NetworkEvents.h"
#include "Scripting/ScriptHttpRequest.h"
#include "BaseServer.h"

using namespace Tavrin3D;

namespace
{
	// The registration functions below pass the server itself as each function's user pointer;
	// this casts it back.
	CBaseServer* Server(void* pUser)
	{
		return static_cast<CBaseServer*>(pUser);
	}

	// An optional argument that is present (not missing, null or undefined).
	bool IsGiven(CNativeState* pState, size_t n)
	{
		// A missing argument comes back as null, so it counts as not given, just as an explicit
		// null or undefined does.
		CArgument* pArgument = pState->GetArgument(n);
		return pArgument && !pArgument->IsNull() && !pArgument->IsUndefined();
	}

	// The optional colour argument; Lime when it is not given.
	bool ReadColour(CNativeState* pState, size_t n, uint32& uiColour)
	{
		// The default is written first, so an absent colour leaves Lime, and a given colour must
		// pass as a number or the call fails.
		uiColour = CARGB::Lime.m_uiColour;
		return !IsGiven(pState, n) || pState->CheckNumber(n, uiColour);
	}

	// A client argument: a Client object, never null.
	CNetMachine* CheckClient(CNativeState* pState, CBaseServer* pServer, size_t n)
	{
		CNetObjectMgr* pManager = pServer->GetManager();
		ReflectedClass* pClass = pManager ? pManager->GetClientClass() : nullptr;
		CBaseObject* pObject = nullptr;
		if (!pState->CheckClass(pClass, n, false, &pObject))
			return nullptr;
		// CheckClass has matched the reflected class; the cast further requires the object to be a
		// CNetMachine and raises a script error when it is not.
		CNetMachine* pClient = dynamic_cast<CNetMachine*>(pObject);
		if (!pClient)
			pState->Error("Expected %s for argument %d", "Client", (int)n + 1);
		return pClient;
	}

	// ---- Chat messages

	bool FunctionMessage(CNativeState* pState, int argc, void* pUser)
	{
		size_t length = 0;
		// The length is kept and passed on with the text rather than found again by strlen.
		const TChar* szText = pState->CheckString(0, &length);
		if (!szText)
			return false;
		uint32 uiColour;
		if (!ReadColour(pState, 1, uiColour))
			return false;
		Server(pUser)->SendChat(nullptr, szText, length, uiColour);
		return true;
	}

	// The arguments of messageClient and messageAllExcept: text, client, colour.
	struct tClientMessage
	{
		const TChar* m_szText = nullptr;
		size_t m_Length = 0;
		CNetMachine* m_pClient = nullptr;
		uint32 m_uiColour = 0;

		bool Read(CNativeState* pState, CBaseServer* pServer)
		{
			m_szText = pState->CheckString(0, &m_Length);
			if (!m_szText)
				return false;
			m_pClient = CheckClient(pState, pServer, 1);
			// The client is required and the colour optional, so a missing or non-client second
			// argument fails the read.
			return m_pClient && ReadColour(pState, 2, m_uiColour);
		}
	};

	bool FunctionMessageClient(CNativeState* pState, int argc, void* pUser)
	{
		tClientMessage message;
		if (!message.Read(pState, Server(pUser)))
			return false;
		Server(pUser)->SendChat(message.m_pClient, message.m_szText, message.m_Length, message.m_uiColour);
		return true;
	}

	bool FunctionMessageAllExcept(CNativeState* pState, int argc, void* pUser)
	{
		tClientMessage message;
		if (!message.Read(pState, Server(pUser)))
			return false;
		Server(pUser)->SendChatExcept(message.m_pClient, message.m_szText, message.m_Length, message.m_uiColour);
		return true;
	}

	// ---- Network events

	bool FunctionTriggerNetworkEvent(CNativeState* pState, int argc, void* pUser)
	{
		CBaseServer* pServer = Server(pUser);
		size_t length = 0;
		const TChar* szName = pState->CheckString(0, &length);
		if (!szName)
			return false;
		CNetMachine* pClient = nullptr;
		// The second argument picks the receivers: a Client gets the event alone, null or
		// undefined sends it to every client, and leaving the argument out entirely is an error,
		// so a script must write null to broadcast.
		if (IsGiven(pState, 1))
		{
			pClient = CheckClient(pState, pServer, 1);
			if (!pClient)
				return false;
		}
		else if (!pState->GetArgument(1))
			return pState->Error("Expected %s for argument %d", "Client", 2);

		Strong<Packet> pPacket = Strong<Packet>::Adopt(new Packet(ToClient::PACKET_NETWORK_EVENT));
		// The event's own arguments start at index 2, after the name and the client; one that
		// cannot be written fails the whole call before anything is sent.
		if (!pState->GetArguments() ||
			!CNetworkHandlers::WriteNetworkEvent(pPacket, szName, length, *pState->GetArguments(), 2))
			return pState->Error("Unable to send network event %s: its arguments cannot be sent", szName);
		// A console client is sent nothing, yet the call still returns true.
		if (!pClient)
			pServer->SendToClients(pPacket, CHANNEL_NETWORK_EVENTS);
		else if (!pClient->IsConsole())
			pClient->SendPacket(pPacket, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, CHANNEL_NETWORK_EVENTS);
		pState->ReturnBoolean(true);
		return true;
	}

	// ---- The server namespace: properties

	bool FunctionServerGetGame(CNativeState* pState, int argc, void* pUser)
	{
		pState->ReturnNumber((int32)Server(pUser)->GetSettings().m_uiGameId);
		return true;
	}

	bool FunctionServerGetName(CNativeState* pState, int argc, void* pUser)
	{
		pState->ReturnString(Server(pUser)->GetSettings().m_strServerName.c_str());
		return true;
	}

	bool FunctionServerSetName(CNativeState* pState, int argc, void* pUser)
	{
		size_t length = 0;
		const TChar* szName = pState->CheckString(0, &length);
		if (!szName)
			return false;
		// The setter gets the length as well, so the whole name is taken as given.
		Server(pUser)->SetServerName(szName, length);
		return true;
	}

	bool FunctionServerGetGameMode(CNativeState* pState, int argc, void* pUser)
	{
		pState->ReturnString(Server(pUser)->GetSettings().m_strGameMode.c_str());
		return true;
	}

	bool FunctionServerSetGameMode(CNativeState* pState, int argc, void* pUser)
	{
		size_t length = 0;
		const TChar* szGameMode = pState->CheckString(0, &length);
		if (!szGameMode)
			return false;
		Server(pUser)->SetGameModeText(szGameMode, length);
		return true;
	}

	bool FunctionServerGetPort(CNativeState* pState, int argc, void* pUser)
	{
		pState->ReturnNumber((int32)Server(pUser)->GetSettings().m_usPort);
		return true;
	}

	bool FunctionServerGetMaxClients(CNativeState* pState, int argc, void* pUser)
	{
		// The maximum is returned as a 64-bit number, matching the property's ARGUMENT_LONGINTEGER
		// type.
		pState->ReturnNumber((int64)Server(pUser)->GetSettings().m_iMaxPlayers);
		return true;
	}

	// ---- The server namespace: functions

	bool FunctionServerSetRule(CNativeState* pState, int argc, void* pUser)
	{
		const TChar* szName = pState->CheckString(0);
		if (!szName)
			return false;
		const TChar* szValue = pState->CheckString(1);
		if (!szValue)
			return false;
		Server(pUser)->GetSettings().SetRule(szName, szValue);
		return true;
	}

	bool FunctionServerGetRule(CNativeState* pState, int argc, void* pUser)
	{
		const TChar* szName = pState->CheckString(0);
		if (!szName)
			return false;
		const TChar* szValue = Server(pUser)->GetSettings().GetRule(szName);
		// A null from GetRule reaches the script as null, not as an empty string.
		if (szValue)
			pState->ReturnString(szValue);
		else
			pState->ReturnNull();
		return true;
	}

	bool FunctionServerBanIP(CNativeState* pState, int argc, void* pUser)
	{
		const TChar* szAddress = pState->CheckString(0);
		if (!szAddress)
			return false;
		int64 iDuration = 0;
		if (!pState->CheckNumber(1, iDuration))
			return false;
		// A negative duration is refused before the ban list is touched.
		if (iDuration < 0)
			return pState->Error("Expected a duration of 0 or more for argument %d", 2);
		CBanList& bans = Server(pUser)->GetBanList();
		// The old ban on the address is removed first, so the new duration takes the place of any
		// earlier one.
		bans.Remove(szAddress);
		bans.Add(szAddress, (uint64_t)iDuration);
		return true;
	}

	bool FunctionServerUnbanIP(CNativeState* pState, int argc, void* pUser)
	{
		const TChar* szAddress = pState->CheckString(0);
		if (!szAddress)
			return false;
		// True only when a ban on that address was there to remove.
		pState->ReturnBoolean(Server(pUser)->GetBanList().Remove(szAddress));
		return true;
	}

	bool FunctionServerUnbanAllIPs(CNativeState* pState, int argc, void* pUser)
	{
		Server(pUser)->GetBanList().Clear();
		return true;
	}

	bool FunctionServerIsIPBanned(CNativeState* pState, int argc, void* pUser)
	{
		const TChar* szAddress = pState->CheckString(0);
		if (!szAddress)
			return false;
		pState->ReturnBoolean(Server(pUser)->GetBanList().IsBanned(szAddress));
		return true;
	}

	// ---- HTTP requests

	bool FunctionHttpGet(CNativeState* pState, int argc, void* pUser)
	{
		size_t urlLength = 0, bodyLength = 0;
		const TChar* szURL = pState->CheckString(0, &urlLength);
		// Each argument is checked only when the one before it passed, so the first failing
		// argument ends the call with false.
		const TChar* pBody = szURL ? pState->CheckString(1, &bodyLength) : nullptr;
		if (!pBody)
			return false;
		CFunction* pOnData = pState->CheckFunction(2);
		CFunction* pOnComplete = pOnData ? pState->CheckFunction(3) : nullptr;
		if (!pOnComplete)
			return false;
		// An address with a NUL inside would be cut short by libcurl and
		// fetch another address than the one asked for: no request.
		if (strlen(szURL) != urlLength)
		{
			// The script gets false, not an error, for such an address.
			pState->ReturnBoolean(false);
			return true;
		}
		CHTTPMgr* pManager = Server(pUser)->GetHTTPMgr();
		CHTTPRequestScript* pRequest = new CHTTPRequestScript(pManager, pState->GetResource(), pOnData, pOnComplete, pBody, bodyLength);
		// A request the manager does not add is deleted here and the script gets false; an added
		// request is not deleted here.
		if (!pManager->AddRequest(pRequest))
		{
			delete pRequest;
			pState->ReturnBoolean(false);
			return true;
		}
		// The transfer posts the request's own copy of the body.
		const TString& strBody = pRequest->GetBody();
		// The script gets the result of Download, not the outcome of the transfer.
		pState->ReturnBoolean(pManager->Download(pRequest, szURL, strBody.data(), strBody.size()));
		return true;
	}

	bool FunctionServerShutdown(CNativeState* pState, int argc, void* pUser)
	{
		Context::Log("Script requested server shutdown!");
		// Only sets the quit flag and the shutdown event: the call returns normally, and the main
		// loop ends when its pass next checks them.
		Server(pUser)->RequestQuit();
		return true;
	}
}

ReflectedNamespace* RegisterServerFunctions(CBaseServer* pServer, CScripting* pScripting)
{
	void* pUser = pServer;
	ReflectedNamespace* pGlobal = &pScripting->m_Global;
	pGlobal->RegisterFunction("httpGet", "sscc", FunctionHttpGet, pUser);
	pGlobal->RegisterFunction("message", "s|i", FunctionMessage, pUser);
	pGlobal->RegisterFunction("messageClient", "sx|i", FunctionMessageClient, pUser);
	pGlobal->RegisterFunction("messageAllExcept", "sx|i", FunctionMessageAllExcept, pUser);

	ReflectedNamespace* pNamespace = pGlobal->AddNamespace("server");
	// Read-only properties get this null setter.
	const NativeFunction NO_SETTER = nullptr;
	pNamespace->AddProperty(pUser, "game", ARGUMENT_INTEGER, FunctionServerGetGame, NO_SETTER);
	pNamespace->AddProperty(pUser, "name", ARGUMENT_STRING, FunctionServerGetName, FunctionServerSetName);
	pNamespace->AddProperty(pUser, "gameMode", ARGUMENT_STRING, FunctionServerGetGameMode, FunctionServerSetGameMode);
	pNamespace->AddProperty(pUser, "port", ARGUMENT_INTEGER, FunctionServerGetPort, NO_SETTER);
	pNamespace->AddProperty(pUser, "maxClients", ARGUMENT_LONGINTEGER, FunctionServerGetMaxClients, NO_SETTER);

	pNamespace->RegisterFunction("setRule", "ss", FunctionServerSetRule, pUser);
	pNamespace->RegisterFunction("getRule", "s", FunctionServerGetRule, pUser);
	pNamespace->RegisterFunction("banIP", "s|i", FunctionServerBanIP, pUser);
	pNamespace->RegisterFunction("unbanIP", "s", FunctionServerUnbanIP, pUser);
	pNamespace->RegisterFunction("unbanAllIPs", "", FunctionServerUnbanAllIPs, pUser);
	pNamespace->RegisterFunction("isIPBanned", "s", FunctionServerIsIPBanned, pUser);
	pNamespace->RegisterFunction("shutdown", "", FunctionServerShutdown, pUser);
	return pNamespace;
}

void RegisterNetworkEventFunction(CBaseServer* pServer, CScripting* pScripting)
{
	pScripting->m_Global.RegisterFunction("triggerNetworkEvent", "sx*", FunctionTriggerNetworkEvent, pServer);
}
