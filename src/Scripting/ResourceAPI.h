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
	// the resource's own; no path may climb with "..". Engine paths (leading
	// '/') are read-only (CResource::OpenFile) and open to a privileged
	// resource; any other may read them (other resources' files, the shipped
	// data) except log files and native modules, named however, and the files
	// the file system withholds (the configuration, the log, loaded modules).
	bool IsScriptPathAllowed(CResource* pResource, const TChar* szPath);
}
