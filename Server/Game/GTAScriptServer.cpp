// The game's members of the server namespace: the configuration the game
// layer reads (ports, switches, sync and stream settings, cvars) and
// setPassword. The server core registers the namespace's other members.
#include <cstdio>
#include <cstring>
#include "GTAScriptAPI.h"
#include "GTAScriptArguments.h"
#include "GTAServer.h"

using namespace Tavrin3D;
using namespace GTAScript;

namespace
{
	CGTAServer* Server(void* pUser)
	{
		return Manager(pUser)->GetServer();
	}

	// Every server native needs the game server behind the manager.
	CGTAServer* CheckServer(CNativeState* pState, void* pUser)
	{
		CGTAServer* pServer = Server(pUser);
		// A missing server raises a script error and still returns null, so each native stops at
		// its own null test and never touches the settings.
		if (!pServer)
			pState->Error("No server");
		return pServer;
	}

	// One getter serves every boolean switch in CServerSettings: the pointer to member picks the
	// field at compile time, so exposing another switch only needs another instantiation in
	// RegisterServerFunctions.
	template<bool CServerSettings::*FIELD> bool FunctionServerGetSwitch(CNativeState* pState, int, void* pUser)
	{
		CGTAServer* pServer = CheckServer(pState, pUser);
		if (!pServer)
			return false;
		pState->ReturnBoolean(pServer->GetSettings().*FIELD);
		return true;
	}

	// Ports are 16-bit, so widening to int32 keeps every value from 0 to 65535 positive when the
	// script receives it as a number.
	template<uint16_t CServerSettings::*FIELD> bool FunctionServerGetPort(CNativeState* pState, int, void* pUser)
	{
		CGTAServer* pServer = CheckServer(pState, pUser);
		if (!pServer)
			return false;
		pState->ReturnNumber((int32)(pServer->GetSettings().*FIELD));
		return true;
	}

	// The stored text is returned together with its stored length, rather than having the length
	// measured again from the character pointer.
	template<TString CServerSettings::*FIELD> bool FunctionServerGetText(CNativeState* pState, int, void* pUser)
	{
		CGTAServer* pServer = CheckServer(pState, pUser);
		if (!pServer)
			return false;
		const TString& text = pServer->GetSettings().*FIELD;
		pState->ReturnString(text.c_str(), text.size());
		return true;
	}

	bool FunctionServerGetMinClientVersion(CNativeState* pState, int, void* pUser)
	{
		CGTAServer* pServer = CheckServer(pState, pUser);
		if (!pServer)
			return false;
		const uint32_t* rguiVersion = pServer->GetSettings().m_rguiMinClientVersion;
		char szVersion[48];
		// The first three entries are printed as dotted decimals, so {1, 2, 3} becomes "1.2.3". At
		// most that is three 10-digit values, two dots and the terminator, 33 bytes, so the
		// 48-byte buffer is never cut short.
		snprintf(szVersion, sizeof(szVersion), "%u.%u.%u", rguiVersion[0], rguiVersion[1], rguiVersion[2]);
		pState->ReturnString(szVersion);
		return true;
	}

	bool FunctionServerGetSyncMethod(CNativeState* pState, int, void* pUser)
	{
		CGTAServer* pServer = CheckServer(pState, pUser);
		if (!pServer)
			return false;
		// The sync method goes to scripts as the integer value of its enum, so scripts compare it
		// against numbers.
		pState->ReturnNumber((int32)pServer->GetSettings().m_eSyncMethod);
		return true;
	}

	// A stream distance: finite and not negative, or every distance test
	// against it would fail or pass by accident.
	bool CheckDistance(CNativeState* pState, float& fDistance)
	{
		// The finite check comes first because a NaN would also pass the sign test below, since
		// NaN < 0 is false.
		if (!CheckFiniteNumber(pState, 0, fDistance))
			return false;
		// Zero is accepted. Only values below it are refused, and the refused value is reported in
		// the error.
		if (fDistance < 0.0f)
			return pState->Error("Invalid distance %g", (double)fDistance);
		return true;
	}

	bool FunctionServerGetStreamInDistance(CNativeState* pState, int, void* pUser)
	{
		CGTAServer* pServer = CheckServer(pState, pUser);
		if (!pServer)
			return false;
		pState->ReturnNumber(pServer->GetSettings().m_fStreamInDistance);
		return true;
	}

	bool FunctionServerSetStreamInDistance(CNativeState* pState, int, void* pUser)
	{
		CGTAServer* pServer = CheckServer(pState, pUser);
		float fDistance = 0.0f;
		// The || stops at a missing server, so CheckDistance never reads the argument then and
		// only one error is raised. On either failure the setting is left unchanged.
		if (!pServer || !CheckDistance(pState, fDistance))
			return false;
		// The in and out distances are set independently. Nothing here compares one with the
		// other.
		pServer->GetSettings().m_fStreamInDistance = fDistance;
		return true;
	}

	bool FunctionServerGetStreamOutDistance(CNativeState* pState, int, void* pUser)
	{
		CGTAServer* pServer = CheckServer(pState, pUser);
		if (!pServer)
			return false;
		pState->ReturnNumber(pServer->GetSettings().m_fStreamOutDistance);
		return true;
	}

	bool FunctionServerSetStreamOutDistance(CNativeState* pState, int, void* pUser)
	{
		CGTAServer* pServer = CheckServer(pState, pUser);
		float fDistance = 0.0f;
		if (!pServer || !CheckDistance(pState, fDistance))
			return false;
		pServer->GetSettings().m_fStreamOutDistance = fDistance;
		return true;
	}

	bool FunctionServerGetPickupStreamInDistance(CNativeState* pState, int, void* pUser)
	{
		CGTAServer* pServer = CheckServer(pState, pUser);
		if (!pServer)
			return false;
		// The pickup distances are kept on the server object, not in CServerSettings, so they go
		// through its accessors. The CGTAServer constructor starts them at 50 and 100.
		pState->ReturnNumber(pServer->GetPickupStreamInDistance());
		return true;
	}

	bool FunctionServerSetPickupStreamInDistance(CNativeState* pState, int, void* pUser)
	{
		CGTAServer* pServer = CheckServer(pState, pUser);
		float fDistance = 0.0f;
		if (!pServer || !CheckDistance(pState, fDistance))
			return false;
		pServer->SetPickupStreamInDistance(fDistance);
		return true;
	}

	bool FunctionServerGetPickupStreamOutDistance(CNativeState* pState, int, void* pUser)
	{
		CGTAServer* pServer = CheckServer(pState, pUser);
		if (!pServer)
			return false;
		pState->ReturnNumber(pServer->GetPickupStreamOutDistance());
		return true;
	}

	bool FunctionServerSetPickupStreamOutDistance(CNativeState* pState, int, void* pUser)
	{
		CGTAServer* pServer = CheckServer(pState, pUser);
		float fDistance = 0.0f;
		if (!pServer || !CheckDistance(pState, fDistance))
			return false;
		pServer->SetPickupStreamOutDistance(fDistance);
		return true;
	}

	bool FunctionServerGetSyncLocalEntities(CNativeState* pState, int, void* pUser)
	{
		CGTAServer* pServer = CheckServer(pState, pUser);
		if (!pServer)
			return false;
		pState->ReturnBoolean(pServer->GetSyncLocalEntities());
		return true;
	}

	bool FunctionServerGetSyncInterval(CNativeState* pState, int, void* pUser)
	{
		CGTAServer* pServer = CheckServer(pState, pUser);
		if (!pServer)
			return false;
		pState->ReturnNumber((int32)pServer->GetSettings().m_usSyncInterval);
		return true;
	}

	bool FunctionServerGetCVar(CNativeState* pState, int, void* pUser)
	{
		CGTAServer* pServer = CheckServer(pState, pUser);
		// The name is only read once the server is known. A null szName therefore stands for
		// either failure, a missing server or an argument that is not a string.
		const TChar* szName = pServer ? pState->CheckString(0) : nullptr;
		if (!szName)
			return false;
		// The cvar is looked up by name. An unknown name gives the script null rather than an
		// error, so a script can use getCVar to test whether a cvar exists.
		const CVarSystem::CVar* pVariable = pServer->GetSettings().m_CVars.Find(szName);
		if (pVariable)
			pState->ReturnString(pVariable->m_strValue.c_str(), pVariable->m_strValue.size());
		else
			pState->ReturnNull();
		return true;
	}

	bool FunctionServerSetPassword(CNativeState* pState, int, void* pUser)
	{
		CGTAServer* pServer = CheckServer(pState, pUser);
		size_t length = 0;
		// length is the argument's full length as CheckString reports it. The test below compares
		// it with strlen.
		const TChar* szPassword = pServer ? pState->CheckString(0, &length) : nullptr;
		if (!szPassword)
			return false;
		// The hash covers the text up to its first zero byte: a password with a
		// zero inside would be stored cut short, and one that starts with a zero
		// would open the server while the script believes it set a password.
		// A failed hash keeps the old password (the stored one is untouched).
		if (strlen(szPassword) != length || !pServer->GetSettings().m_Password.SetPassword(szPassword))
			return pState->Error("Failed to change the server password.");
		// A successful change returns true to the script. Every failure has already raised an
		// error instead.
		pState->ReturnBoolean(true);
		return true;
	}
}

void RegisterServerFunctions(CGTAServerManager* pManager, CScripting* pScripting)
{
	// The manager is the user data bound to every native registered here, and each native reaches
	// the game server through it at call time.
	void* pUser = pManager;
	// A null setter makes a property read-only. Only the four stream distances below get setters.
	const NativeFunction NO_SETTER = nullptr;
	// The server namespace is shared with the server core's members; whoever
	// registers first creates it.
	ReflectedNamespace* pServer = pScripting->m_Global.AddNamespace("server");
	// Each switch or port property is an instantiation of the templates above, chosen by the
	// CServerSettings field it reads.
	pServer->AddProperty(pUser, "rcon", ARGUMENT_BOOLEAN, FunctionServerGetSwitch<&CServerSettings::m_bRCon>, NO_SETTER);
	pServer->AddProperty(pUser, "rconPort", ARGUMENT_INTEGER, FunctionServerGetPort<&CServerSettings::m_usRConPort>, NO_SETTER);
	pServer->AddProperty(pUser, "listed", ARGUMENT_BOOLEAN, FunctionServerGetSwitch<&CServerSettings::m_bServerBrowser>, NO_SETTER);
	pServer->AddProperty(pUser, "httpServer", ARGUMENT_BOOLEAN, FunctionServerGetSwitch<&CServerSettings::m_bHTTPServer>, NO_SETTER);
	pServer->AddProperty(pUser, "httpPort", ARGUMENT_INTEGER, FunctionServerGetPort<&CServerSettings::m_usHTTPPort>, NO_SETTER);
	pServer->AddProperty(pUser, "httpURL", ARGUMENT_STRING, FunctionServerGetText<&CServerSettings::m_strHTTPURL>, NO_SETTER);
	pServer->AddProperty(pUser, "minClientVersion", ARGUMENT_STRING, FunctionServerGetMinClientVersion, NO_SETTER);
	pServer->AddProperty(pUser, "syncInterval", ARGUMENT_INTEGER, FunctionServerGetSyncInterval, NO_SETTER);
	pServer->AddProperty(pUser, "syncMethod", ARGUMENT_INTEGER, FunctionServerGetSyncMethod, NO_SETTER);
	pServer->AddProperty(pUser, "duplicateNames", ARGUMENT_BOOLEAN, FunctionServerGetSwitch<&CServerSettings::m_bDuplicateNames>, NO_SETTER);
	// The four writable distances share CheckDistance, so each accepts only finite values of zero
	// or more.
	pServer->AddProperty(pUser, "streamInDistance", ARGUMENT_FLOAT, FunctionServerGetStreamInDistance, FunctionServerSetStreamInDistance);
	pServer->AddProperty(pUser, "streamOutDistance", ARGUMENT_FLOAT, FunctionServerGetStreamOutDistance, FunctionServerSetStreamOutDistance);
	pServer->AddProperty(pUser, "pickupStreamInDistance", ARGUMENT_FLOAT, FunctionServerGetPickupStreamInDistance,
		FunctionServerSetPickupStreamInDistance);
	pServer->AddProperty(pUser, "pickupStreamOutDistance", ARGUMENT_FLOAT, FunctionServerGetPickupStreamOutDistance,
		FunctionServerSetPickupStreamOutDistance);
	// logPath and bindIP reuse the text getter with their own settings fields.
	pServer->AddProperty(pUser, "logPath", ARGUMENT_STRING, FunctionServerGetText<&CServerSettings::m_strLogPath>, NO_SETTER);
	pServer->AddProperty(pUser, "syncLocalEntities", ARGUMENT_BOOLEAN, FunctionServerGetSyncLocalEntities, NO_SETTER);
	pServer->AddProperty(pUser, "bindIP", ARGUMENT_STRING, FunctionServerGetText<&CServerSettings::m_strBindIP>, NO_SETTER);
	// getCVar and setPassword are functions, not properties, and each takes one string as the "s"
	// signature declares.
	pServer->RegisterFunction("getCVar", "s", FunctionServerGetCVar, pUser);
	pServer->RegisterFunction("setPassword", "s", FunctionServerSetPassword, pUser);
}
