#include "Network/ENetMemory.h"
#include <cstdlib>
#include <mutex>
#include <enet/enet.h>

namespace Tavrin3D
{
	namespace
	{
		// In front of every block the allocator hands ENet: whom it is charged to.
		// Sixteen bytes keep the block as aligned as malloc's.
		struct tBlockHeader
		{
			CENetPeerAccounts* m_pAccounts;   // null: charged to nobody
			uint32 m_uiSize;
			uint32 m_uiSlot;                  // SLOT_NONE: the peers not admitted as a whole
		};
		static_assert(sizeof(tBlockHeader) == 16, "the header keeps malloc's alignment");

		// The high bit of the recorded slot: charged while not admitted.
		const uint32 UNADMITTED_BIT = 0x80000000u;

		struct tCharge
		{
			CENetPeerAccounts* m_pAccounts = nullptr;
			uint32 m_uiSlot = CENetPeerAccounts::SLOT_NONE;
		};
		thread_local tCharge t_Charge;

		std::atomic<size_t> s_Failures(0);

		uint32 SlotOf(uint32 recorded)
		{
			uint32 slot = recorded & ~UNADMITTED_BIT;
			return slot == (CENetPeerAccounts::SLOT_NONE & ~UNADMITTED_BIT) ? CENetPeerAccounts::SLOT_NONE : slot;
		}

		void* ENET_CALLBACK Allocate(size_t size)
		{
			if (size > 0xFFFFFFFFu - sizeof(tBlockHeader))
				return nullptr;
			tBlockHeader header = { nullptr, (uint32)size, CENetPeerAccounts::SLOT_NONE };
			CENetPeerAccounts* pAccounts = t_Charge.m_pAccounts;
			if (pAccounts)
			{
				uint32 slot = t_Charge.m_uiSlot;
				bool bUnadmitted = slot == CENetPeerAccounts::SLOT_NONE || !pAccounts->IsAdmitted(slot);
				if (!pAccounts->Charge(slot, bUnadmitted, size))
					return nullptr;
				header.m_pAccounts = pAccounts;
				header.m_uiSlot = (slot & ~UNADMITTED_BIT) | (bUnadmitted ? UNADMITTED_BIT : 0);
			}
			void* pBlock = malloc(sizeof(tBlockHeader) + size);
			if (!pBlock)
			{
				if (header.m_pAccounts)
					header.m_pAccounts->Refund(SlotOf(header.m_uiSlot), (header.m_uiSlot & UNADMITTED_BIT) != 0, size);
				return nullptr;
			}
			*(tBlockHeader*)pBlock = header;
			return (uint8*)pBlock + sizeof(tBlockHeader);
		}

		void ENET_CALLBACK Free(void* pMemory)
		{
			if (!pMemory)
				return;
			tBlockHeader* pHeader = (tBlockHeader*)((uint8*)pMemory - sizeof(tBlockHeader));
			if (pHeader->m_pAccounts)
				pHeader->m_pAccounts->Refund(SlotOf(pHeader->m_uiSlot), (pHeader->m_uiSlot & UNADMITTED_BIT) != 0, pHeader->m_uiSize);
			free(pHeader);
		}

		// ENet calls this when an allocation came back empty; its own aborts.
		// Every caller in ENet copes with the empty result: the command, packet
		// or connection it was for is dropped.
		void ENET_CALLBACK NoMemory()
		{
			s_Failures.fetch_add(1, std::memory_order_relaxed);
		}

		// Before main: no block ENet frees in this program comes from another allocator.
		struct tInstaller
		{
			tInstaller() { ENetMemory::Install(); }
		} s_Installer;
	}

	CENetPeerAccounts::CENetPeerAccounts(size_t slots, size_t unadmittedLimit)
		: m_Slots(slots), m_UnadmittedLimit(unadmittedLimit), m_pHeld(new std::atomic<size_t>[slots]),
		  m_pLimits(new std::atomic<size_t>[slots]), m_pAdmitted(new std::atomic<bool>[slots]), m_UnadmittedHeld(0), m_Refusals(0)
	{
		for (size_t i = 0; i < slots; i++)
		{
			m_pHeld[i].store(0);
			m_pLimits[i].store(0);
			m_pAdmitted[i].store(false);
		}
	}

	bool CENetPeerAccounts::Charge(uint32 slot, bool bUnadmitted, size_t size)
	{
		bool bSlot = slot != SLOT_NONE && slot < m_Slots;
		if (bSlot)
		{
			size_t held = m_pHeld[slot].fetch_add(size, std::memory_order_relaxed) + size;
			if (held > m_pLimits[slot].load(std::memory_order_relaxed))
			{
				m_pHeld[slot].fetch_sub(size, std::memory_order_relaxed);
				m_Refusals.fetch_add(1, std::memory_order_relaxed);
				return false;
			}
		}
		if (bUnadmitted)
		{
			size_t held = m_UnadmittedHeld.fetch_add(size, std::memory_order_relaxed) + size;
			if (held > m_UnadmittedLimit)
			{
				m_UnadmittedHeld.fetch_sub(size, std::memory_order_relaxed);
				if (bSlot)
					m_pHeld[slot].fetch_sub(size, std::memory_order_relaxed);
				m_Refusals.fetch_add(1, std::memory_order_relaxed);
				return false;
			}
		}
		return true;
	}

	void CENetPeerAccounts::Refund(uint32 slot, bool bUnadmitted, size_t size)
	{
		if (slot != SLOT_NONE && slot < m_Slots)
			m_pHeld[slot].fetch_sub(size, std::memory_order_relaxed);
		if (bUnadmitted)
			m_UnadmittedHeld.fetch_sub(size, std::memory_order_relaxed);
	}

	namespace ENetMemory
	{
		void Install()
		{
			static std::once_flag s_Once;
			std::call_once(s_Once, [] {
				ENetCallbacks callbacks;
				callbacks.malloc = Allocate;
				callbacks.free = Free;
				callbacks.no_memory = NoMemory;
				enet_initialize_with_callbacks(ENET_VERSION, &callbacks);
			});
		}

		void ChargeTo(CENetPeerAccounts* pAccounts, uint32 slot)
		{
			t_Charge.m_pAccounts = pAccounts;
			t_Charge.m_uiSlot = slot;
		}

		void ChargeNobody()
		{
			t_Charge.m_pAccounts = nullptr;
			t_Charge.m_uiSlot = CENetPeerAccounts::SLOT_NONE;
		}

		size_t GetFailures()
		{
			return s_Failures.load(std::memory_order_relaxed);
		}
	}
}
