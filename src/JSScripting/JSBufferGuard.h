// Array-buffer memory lies outside the collector's heap and its ceiling: a
// guard on every resource global holds it to a bound per allocation and to
// the VM's memory in all.
#pragma once

#include <jsapi.h>

namespace Tavrin3D
{
	namespace JSBufferGuard
	{
		// The global slot (of those left to the embedding) holding the realm's ledger.
		constexpr uint32_t GLOBAL_SLOT_LEDGER = 0;

		// Replaces the global's buffer and typed-array constructors (and the
		// methods that make new buffers) by guarded ones. Call in the global's
		// realm, before any script runs.
		bool Install(JSContext* cx, JS::HandleObject global);

		// Bytes of live buffer memory the guards have counted.
		uint64_t GetLiveBytes();
	}
}
