#pragma once
// ENet's memory, counted per peer. ENet allocates as it handles a peer's
// datagrams (incoming commands, reassembly buffers, acknowledgements) and
// frees once the packet is taken or the peer goes; each of those allocations
// is charged to the peer slot the datagram was for, until it is freed. An
// allocation that would take a peer past its budget, or that the system
// refuses, fails softly: ENet drops the command (the sender resends a
// reliable one later) and the process goes on. ENet's own out-of-memory
// handler, which aborts, is replaced by one that does nothing.
#include <atomic>
#include <cstddef>
#include <memory>
#include "Engine/TavrinTypes.h"

namespace Tavrin3D
{
	// The budgets of one host's peers: what each slot holds now, its limit,
	// and what peers that have not been admitted hold together.
	class CENetPeerAccounts
	{
	public:
		explicit CENetPeerAccounts(size_t slots, size_t unadmittedLimit);
		CENetPeerAccounts(const CENetPeerAccounts&) = delete;
		CENetPeerAccounts& operator=(const CENetPeerAccounts&) = delete;

		size_t GetSlotCount() const { return m_Slots; }
		// The most the slot's connection may hold at once; what it holds now.
		void SetLimit(size_t slot, size_t limit) { m_pLimits[slot].store(limit, std::memory_order_relaxed); }
		size_t GetLimit(size_t slot) const { return m_pLimits[slot].load(std::memory_order_relaxed); }
		size_t GetHeld(size_t slot) const { return m_pHeld[slot].load(std::memory_order_relaxed); }
		// Whether the slot's connection is admitted: what it allocates from then
		// on no longer counts against the budget of peers that are not.
		void SetAdmitted(size_t slot, bool bAdmitted) { m_pAdmitted[slot].store(bAdmitted, std::memory_order_relaxed); }
		bool IsAdmitted(size_t slot) const { return m_pAdmitted[slot].load(std::memory_order_relaxed); }

		// Everything charged to peers not admitted when it was allocated, and the
		// most that may be.
		size_t GetUnadmittedHeld() const { return m_UnadmittedHeld.load(std::memory_order_relaxed); }
		size_t GetUnadmittedLimit() const { return m_UnadmittedLimit; }
		// Allocations refused for a budget.
		size_t GetRefusals() const { return m_Refusals.load(std::memory_order_relaxed); }

		// Charging, for the allocator. Charge fails (charging nothing) when the
		// amount does not fit the slot's budget or, for a peer not admitted, the
		// budget of them all. SLOT_NONE charges the latter alone (a connection
		// request, before ENet has given it a slot).
		enum : uint32 { SLOT_NONE = 0xFFFFFFFFu };
		bool Charge(uint32 slot, bool bUnadmitted, size_t size);
		void Refund(uint32 slot, bool bUnadmitted, size_t size);

	private:
		size_t m_Slots;
		size_t m_UnadmittedLimit;
		std::unique_ptr<std::atomic<size_t>[]> m_pHeld;
		std::unique_ptr<std::atomic<size_t>[]> m_pLimits;
		std::unique_ptr<std::atomic<bool>[]> m_pAdmitted;
		std::atomic<size_t> m_UnadmittedHeld;
		std::atomic<size_t> m_Refusals;
	};

	namespace ENetMemory
	{
		// Installs the counting allocator and the soft out-of-memory handler into
		// ENet. Done before main in every program that links the transport, so
		// that no block ENet frees was allocated without it.
		void Install();

		// Allocations on this thread are charged to the slot of the accounts
		// (SLOT_NONE: to the peers not yet admitted, as a whole) until the next
		// call, or nothing at all after ChargeNobody. The servicing side sets it
		// for each datagram ENet is about to handle.
		void ChargeTo(CENetPeerAccounts* pAccounts, uint32 slot);
		void ChargeNobody();

		// Allocations ENet could not have: refused by a budget, or by the system.
		size_t GetFailures();
	}

	// Charges the thread's ENet allocations to a slot while it lives.
	class CENetChargeScope
	{
	public:
		CENetChargeScope(CENetPeerAccounts* pAccounts, uint32 slot) { ENetMemory::ChargeTo(pAccounts, slot); }
		~CENetChargeScope() { ENetMemory::ChargeNobody(); }
		CENetChargeScope(const CENetChargeScope&) = delete;
		CENetChargeScope& operator=(const CENetChargeScope&) = delete;
	};
}
