#pragma once
// A resource manager with the Lua VM and real resources in a temporary
// folder, for tests that show behaviour through Lua scripts. Scripts report
// through record(...), which joins its arguments with spaces.
#include "EngineWorldTest.h"

namespace ScriptTest
{
	using namespace Tavrin3D;

	using CScriptResourceTest = TestWorld::CResourceLuaTest;
}
