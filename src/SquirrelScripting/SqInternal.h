#pragma once
// Shared between the Squirrel host's own files only.
#include "SquirrelScripting/SqScripting.h"

namespace Tavrin3D
{
	// Whether the main VM is still open.
	bool SqIsLiveVM(HSQUIRRELVM v);
	// The class record is told that its VM is closing: it must not touch it again.
	void SqForgetVM(CSqScripting::tSqClass* pRecord);

	// The innermost script function on the thread (natives skipped): false when there is none.
	bool SqScriptPlace(HSQUIRRELVM v, SQStackInfos& info);
	// Logs a runtime error of the thread: the message, the resource and the
	// Squirrel call stack, innermost first; when the stack holds no script
	// function, the function the engine called. A cause (the same message at
	// the same place) logged within the last interval is only counted.
	void SqReportError(HSQUIRRELVM v, const SQChar* szMessage);

	// Script calls nested deeper on one thread fail with "stack overflow".
	const SQInteger SQ_MAX_CALL_DEPTH = 10000;
	// Puts the runaway guard on the VM: the library asks it on every backward
	// jump and at the start of every call.
	void SqGuardVM(HSQUIRRELVM v);
	// Held around every call the engine makes into Squirrel; the outermost one
	// starts the call's time budget. Once a call ran too long or took the heap
	// past its ceiling, every check fails again until the outermost one returned.
	class CSqGuardedCall
	{
	public:
		CSqGuardedCall();
		~CSqGuardedCall();
		CSqGuardedCall(const CSqGuardedCall&) = delete;
		CSqGuardedCall& operator=(const CSqGuardedCall&) = delete;
	};
	// Gives the table on top of the stack its own rand and srand, with a
	// random state of their own.
	void SqInstallRandom(HSQUIRRELVM v);
	// Makes the allocating functions of the root table on top of the stack (and
	// of every array) refuse sizes beyond the heap ceiling.
	void SqLimitAllocations(HSQUIRRELVM v);
	// Whether the guarded call under way is past its time (or being stopped):
	// the VM's next check (sq_watch) then fails it at its place.
	bool SqIsOutOfTime();
	// What the VMs may still allocate before they reach their ceiling.
	size_t SqMemoryLeft();
	// Tests lower the memory ceiling (the call time is ScriptLimits'
	// GetCallTimeMs, as in every host).
	void SqSetMemoryCeiling(size_t memoryCeiling);
}
