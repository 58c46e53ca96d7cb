#pragma once
// A connection of the game port as the transport hands it out: the peer slot
// it holds and the generation of that connection. The transport resolves a
// handle only while that connection is the one in its slot, so a handle kept
// after its peer left never reaches a newcomer the slot was given to.
#include <cstddef>
#include <functional>
#include "Engine/TavrinTypes.h"

namespace Tavrin3D
{
	struct tPeerHandle
	{
		uint32 m_uiSlot = 0;
		// 0: no connection (the console, a broadcast, a peer not yet known).
		uint32 m_uiGeneration = 0;

		tPeerHandle() = default;
		tPeerHandle(uint32 uiSlot, uint32 uiGeneration) : m_uiSlot(uiSlot), m_uiGeneration(uiGeneration) {}

		// Whether it names a connection at all; whether that connection is
		// still there is the transport's to say.
		explicit operator bool() const { return m_uiGeneration != 0; }
		bool operator==(const tPeerHandle& other) const
		{
			return m_uiSlot == other.m_uiSlot && m_uiGeneration == other.m_uiGeneration;
		}
		bool operator!=(const tPeerHandle& other) const { return !(*this == other); }
		bool operator<(const tPeerHandle& other) const
		{
			return m_uiSlot != other.m_uiSlot ? m_uiSlot < other.m_uiSlot : m_uiGeneration < other.m_uiGeneration;
		}
	};
}

namespace std
{
	template<>
	struct hash<Tavrin3D::tPeerHandle>
	{
		size_t operator()(const Tavrin3D::tPeerHandle& peer) const
		{
			return std::hash<uint64_t>()(((uint64_t)peer.m_uiGeneration << 32) | peer.m_uiSlot);
		}
	};
}
