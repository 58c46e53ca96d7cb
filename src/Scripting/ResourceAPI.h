#pragma once
// The script API the resource manager gives every resource: resources and
// their exports, files of the calling resource, and the engine constants.
#include "Engine/TavrinNative.h"

namespace Tavrin3D
{
	class CResourceMgr;
	class CResource;

	// The global platform property, the resource functions, the members of the
	// manager's Resource class and the file functions.
	void RegisterResourceFunctions(CResourceMgr* pManager);
	// Key states, SDL scancodes, keycodes and key modifiers, seek origins, log
	// types and colours.
	void DefineEngineConstants(CDefineHandlers* pDefines);

	// Whether a script of the resource may name this path. Relative paths are
	// the resource's own; no path may climb with "..". An engine path (leading
	// '/') is open to a privileged resource, and to any other only where it lies
	// inside the resource's own folder: scripts cannot read server.xml or
	// another resource's files.
	bool IsScriptPathAllowed(CResource* pResource, const TChar* szPath);
}
