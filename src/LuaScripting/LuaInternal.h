#pragma once
// Shared between the Lua host's own files only.
#include <lua5.3/lua.hpp>
#include "LuaScripting/LuaScripting.h"

namespace Tavrin3D
{
	// The error value at the index as log text (values without a string form are described).
	const char* LuaErrorText(lua_State* L, int index);
	// Whether the main state is still open.
	bool LuaIsLiveState(lua_State* L);
	// Creates the registry tables the bindings use (class set, function boxes).
	void LuaInitialiseBindings(lua_State* L);
	// The state of the record's VM is closing: the record must not touch it again.
	void LuaForgetState(CLuaScripting::tLuaClass* pRecord);
}
