#pragma once
// Shared between the Squirrel host's own files only.
#include "SquirrelScripting/SqScripting.h"

namespace Tavrin3D
{
	// Whether the main VM is still open.
	bool SqIsLiveVM(HSQUIRRELVM v);
	// The class record is told that its VM is closing: it must not touch it again.
	void SqForgetVM(CSqScripting::tSqClass* pRecord);
}
