#pragma once
// The per-pass index of the streaming step: distance-streamed objects in a
// uniform grid by position, the objects every machine must look at whatever
// its position, and each machine's created objects.
#include <vector>
#include "Engine/TavrinTypes.h"

namespace Tavrin3D
{
	class CNetObjectMgr;

	class CStreamingIndex
	{
	public:
		enum { MAX_MACHINES = 256 };
		// Edge of a grid cell in world units.
		static constexpr float CELL_SIZE = 128.0f;

		struct tGridEntry
		{
			uint64 m_uiCell;
			int32 m_iSlot;
			float m_fX, m_fY;
			float m_fStreamIn;
		};
		struct tCell
		{
			uint64 m_uiCell;
			uint32 m_uiBegin, m_uiEnd;
		};

		void Build(CNetObjectMgr& manager);
		void Clear();
		// Slots of grid objects whose stream-in box holds the point, unsorted.
		void Query(float x, float y, std::vector<int32>& slots) const;

		static uint64 CellOf(float x, float y);

		bool m_bActive = false;
		std::vector<tGridEntry> m_Grid;       // ordered by cell
		std::vector<tCell> m_Cells;           // ordered by cell
		float m_fMaxStreamIn = 0.0f;
		// Objects that do not stream by distance, that some machine always has
		// streamed, or that were registered during the pass.
		std::vector<int32> m_Always;
		// Objects kept for their syncer, by the syncer's index.
		std::vector<int32> m_SyncerKept[MAX_MACHINES];
		// Objects created for each machine.
		std::vector<int32> m_Created[MAX_MACHINES];
	};
}
