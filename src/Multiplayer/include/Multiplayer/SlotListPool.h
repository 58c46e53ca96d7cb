#pragma once
// Lists of object slots lent out for one step of the streaming walk and taken
// back when it ends, so that a pass over every machine does not allocate the
// same lists again for each. A step that runs handlers may start another step
// (a handler can move a player); each borrower gets a list of its own.
#include <utility>
#include <vector>
#include "Engine/TavrinTypes.h"

namespace Tavrin3D
{
	class CSlotListPool
	{
	public:
		typedef std::vector<int32> tSlots;

		// One borrowed list, empty when lent, given back when it goes.
		class CBorrowed
		{
		public:
			explicit CBorrowed(CSlotListPool& pool) : m_Pool(pool)
			{
				if (!pool.m_Free.empty())
				{
					m_Slots.swap(pool.m_Free.back());
					pool.m_Free.pop_back();
				}
				m_Slots.clear();
			}
			~CBorrowed()
			{
				// A list that grew very large is let go rather than kept.
				if (m_Slots.capacity() <= MAX_KEPT_CAPACITY)
				{
					m_Pool.m_Free.emplace_back();
					m_Pool.m_Free.back().swap(m_Slots);
				}
			}
			CBorrowed(const CBorrowed&) = delete;
			CBorrowed& operator=(const CBorrowed&) = delete;

			tSlots& operator*() { return m_Slots; }
			tSlots* operator->() { return &m_Slots; }

		private:
			CSlotListPool& m_Pool;
			tSlots m_Slots;
		};

	private:
		// Enough for every object a server keeps; beyond it a list is freed.
		static constexpr size_t MAX_KEPT_CAPACITY = 1u << 20;
		std::vector<tSlots> m_Free;
	};
}
