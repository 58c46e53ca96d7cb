#pragma once
// The game server as start-up builds it, for the rows that run resources
// against the real game API: the context (file system with the built-in
// archive and a resources folder), the server of GTA III with its element
// manager, the networked-object and game natives and classes, and the game's
// vehicle colours. More natives can be registered before the classes are
// defined.
#include <filesystem>
#include <functional>
#include "Engine/TavrinContext.h"
#include "Engine/TavrinFileSystem.h"
#include "Engine/TavrinStream.h"
#include "Multiplayer/NetObjectAPI.h"
#include "GameConfig.h"
#include "GTAServer.h"
#include "GTAServerManager.h"
#include "ServerAPI.h"

namespace BenchGame
{
	struct tGameServer
	{
		Tavrin3D::Context* m_pContext = nullptr;
		CGTAServer* m_pServer = nullptr;
		CGTAServerManager* m_pManager = nullptr;
	};

	// Builds it with the resources under `resources`; false when the classes
	// could not be defined or the console client made.
	inline bool BuildGameServer(const std::filesystem::path& resources, tGameServer& server,
		const std::function<void(Tavrin3D::CScripting*)>& fnRegister = nullptr)
	{
		using namespace Tavrin3D;
		server.m_pContext = new Context();
		server.m_pContext->InitialiseFileSystem();
		server.m_pContext->MountBuiltinArchive();
		server.m_pContext->GetFileSystem()->Mount(new CMountedPath(resources.c_str()), "resources", true);
		server.m_pServer = new CGTAServer(server.m_pContext);
		server.m_pServer->GetSettings().m_uiGameId = GAME_ID_GTA_III;
		CResourceMgr* pResourceMgr = server.m_pServer->GetResourceMgr();
		CScripting* pScripting = pResourceMgr->GetScripting();
		server.m_pManager = new CGTAServerManager(server.m_pServer, pResourceMgr);
		server.m_pServer->SetManager(server.m_pManager);
		RegisterNetObjectFunctions(pScripting, server.m_pManager);
		RegisterNetworkEventFunction(server.m_pServer, pScripting);
		server.m_pManager->RegisterClasses(pScripting);
		server.m_pManager->RegisterFunctions(pScripting);
		if (fnRegister)
			fnRegister(pScripting);
		// Vehicles pick their colours from the game's table.
		Strong<Stream> pColours = Strong<Stream>::Adopt(
			server.m_pContext->GetFileSystem()->Open(GetGameFiles(GAME_ID_GTA_III).m_szVehicleColours, false));
		if (pColours)
			ParseVehicleColours(pColours, server.m_pManager->GetVehicleColours());
		return pScripting->DefineAllClasses() && server.m_pServer->CreateConsoleClient();
	}
}
