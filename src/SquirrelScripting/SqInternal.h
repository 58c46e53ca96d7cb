#pragma once
// Shared between the Squirrel host's own files only.
#include "SquirrelScripting/SqScripting.h"

namespace Tavrin3D
{
	// Whether the main VM is still open.
	bool SqIsLiveVM(HSQUIRRELVM v);
	// The class record is told that its VM is closing: it must not touch it again.
	void SqForgetVM(CSqScripting::tSqClass* pRecord);
	// Seals the class at the index: scripts can no longer add or replace its
	// members or attributes. Gives the sealed class (null for any other value).
	void* SqSealClass(HSQUIRRELVM v, SQInteger index);
	// Forgets a sealed class (its VM is closing).
	void SqUnsealClass(void* pClass);

	// Logs the Squirrel call stack of the thread, innermost first.
	void SqLogStack(HSQUIRRELVM v);

	// Script calls nested deeper on one thread fail with "stack overflow".
	const SQInteger SQ_MAX_CALL_DEPTH = 10000;
	// What the runaway guard throws through the library once it stopped a call;
	// the error is logged already.
	struct tSqStop
	{
	};
	// Puts the runaway guard on the thread: each thread a guarded call runs on needs it.
	void SqGuardThread(HSQUIRRELVM v);
	// Held around every call into Squirrel that catches tSqStop; the outermost
	// one starts the call's time budget. Once a call was stopped, every guarded
	// call is stopped at its next line or call until the outermost one returned.
	class CSqGuardedCall
	{
	public:
		CSqGuardedCall();
		~CSqGuardedCall();
		CSqGuardedCall(const CSqGuardedCall&) = delete;
		CSqGuardedCall& operator=(const CSqGuardedCall&) = delete;
	};
	// Makes the allocating functions of the root table on top of the stack (and
	// of every array) refuse sizes beyond the heap ceiling.
	void SqLimitAllocations(HSQUIRRELVM v);
	// What the VMs may still allocate before they reach their ceiling.
	size_t SqMemoryLeft();
	// Tests shorten the call time and lower the memory ceiling.
	void SqSetGuardLimits(uint64 uiCallTimeMs, size_t memoryCeiling);
}
