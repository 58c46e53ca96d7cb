#pragma once
// The load benchmark's worlds as resource scripts, in each script language:
// M vehicles on a square grid 10 units apart centred on the spawn point, a
// player spawned there for every client that joins, and (for the game-mode
// scenario) an OnProcess handler that moves the N vehicles nearest the spawn
// every pass while the phase is "script". The console commands
//   loadphase still|script|sync   the phase (only "script" moves vehicles;
//                                 in "sync" the bots move theirs)
//   loadsyncers                   makes the clients, in turn, the forced
//                                 syncers of the moving vehicles
// steer it; "load world ready" is logged once the world is made.
#include <string>

namespace LoadBench
{
	enum eScriptLanguage
	{
		LANGUAGE_LUA,
		LANGUAGE_JAVASCRIPT,
		LANGUAGE_SQUIRREL,
		LANGUAGES
	};

	// The language's name in meta.xml ("lua", "javascript", "squirrel").
	const char* GetLanguageName(eScriptLanguage language);
	// The script's file name ("server.lua", ...).
	const char* GetScriptFileName(eScriptLanguage language);
	// The world of iElements vehicles whose iMoving nearest the spawn move in
	// the "script" phase.
	std::string GameModeScript(eScriptLanguage language, int iElements, int iMoving);
}
