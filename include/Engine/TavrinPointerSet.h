#pragma once
// CPointerSet: a set of non-null pointers in one open-addressed block (linear
// probing). A single member is kept in the set itself; the block is made for
// the second and given back when the set empties, so a set that holds at most
// one pointer (most weak-reference registries, and the one a native call's
// 'this' joins for the call) costs only its 16 bytes and no allocation; the
// block grows past three quarters full and shrinks below one eighth. The
// weak-reference registry of every base object is one.
#include "TavrinTypes.h"

namespace Tavrin3D
{
	class CPointerSet
	{
	public:
		CPointerSet() : m_ppSlots(nullptr), m_uiCount(0), m_uiCapacity(0) {}
		~CPointerSet() { Clear(); }
		CPointerSet(const CPointerSet&) = delete;
		CPointerSet& operator=(const CPointerSet&) = delete;

		// False when the pointer was there already (or is null).
		bool Insert(void* p);
		// False when the pointer was not there.
		bool Erase(void* p);
		bool Contains(void* p) const
		{
			if (!p || !m_uiCount)
				return false;
			return m_uiCapacity ? m_ppSlots[FindSlot(p)] == p : m_pSingle == p;
		}
		size_t GetCount() const { return m_uiCount; }
		// Slots of the block (0 while it holds at most one pointer).
		size_t GetCapacity() const { return m_uiCapacity; }
		// Empties the set and gives the block back.
		void Clear();

		// Calls f(pointer) for every member, in no particular order. The set must
		// not change meanwhile.
		template<class F> void ForEach(F f) const
		{
			if (!m_uiCapacity && m_uiCount)
				f(m_pSingle);
			for (uint32 i = 0; i < m_uiCapacity; i++)
			{
				if (m_ppSlots[i])
					f(m_ppSlots[i]);
			}
		}

	private:
		enum { MIN_CAPACITY = 2 };

		// The slot holding the pointer, or the empty slot where its probe ends.
		uint32 FindSlot(void* p) const;
		uint32 HomeSlot(void* p) const;
		// Moves every member into a block of the given power-of-two size.
		void Rehash(uint32 uiCapacity);

		// The block; without one, the member itself (when the count is 1).
		union
		{
			void** m_ppSlots;
			void* m_pSingle;
		};
		uint32 m_uiCount;
		uint32 m_uiCapacity;
	};
}
