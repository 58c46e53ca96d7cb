// How much of this thread's native stack is left (see CScriptStack).
#include <algorithm>
#include <pthread.h>
#include "Engine/TavrinScriptLimits.h"

#if defined(__SANITIZE_ADDRESS__)
#define TAVRIN_STACK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVRIN_STACK_ASAN 1
#endif
#endif

namespace Tavrin3D
{
	namespace
	{
		// A thread whose stack cannot be told is taken to have this much.
		const size_t ASSUMED_STACK = (size_t)8 << 20;
		// The most of a stack counted on: a stack without a limit grows until
		// it meets another mapping, which may be anywhere.
		const size_t LARGEST_STACK = (size_t)256 << 20;
#ifdef TAVRIN_STACK_ASAN
		// The address sanitizer's frames are several times as large.
		const size_t RESERVE_FLOOR = (size_t)3 << 20;
#else
		const size_t RESERVE_FLOOR = (size_t)1 << 20;
#endif

		struct tStackBounds
		{
			// The lowest address the stack may use (it grows down).
			char* m_pLowest = nullptr;
			size_t m_Size = 0;
			size_t m_Reserve = 0;

			tStackBounds()
			{
				char* pHere = static_cast<char*>(__builtin_frame_address(0));
				char* pBase = nullptr;
				size_t size = 0;
				pthread_attr_t attr;
				if (pthread_getattr_np(pthread_self(), &attr) == 0)
				{
					void* pAddress = nullptr;
					if (pthread_attr_getstack(&attr, &pAddress, &size) == 0 && pAddress)
						pBase = static_cast<char*>(pAddress);
					pthread_attr_destroy(&attr);
				}
				if (!pBase || size == 0 || pHere < pBase || pHere >= pBase + size)
				{
					// Measured from here: what lies above is taken as used.
					size = ASSUMED_STACK;
					pBase = pHere - std::min(size, (size_t)(uintptr_t)pHere);
				}
				if (size > LARGEST_STACK)
				{
					pBase += size - LARGEST_STACK;
					size = LARGEST_STACK;
				}
				m_pLowest = pBase;
				m_Size = size;
				// A quarter of the stack, and never less than what one call's
				// own recursion may take.
				m_Reserve = std::max(size / 4, std::min(RESERVE_FLOOR, size / 2));
			}
		};

		const tStackBounds& Bounds()
		{
			static thread_local tStackBounds s_Bounds;
			return s_Bounds;
		}
	}

	size_t CScriptStack::Left()
	{
		char* pHere = static_cast<char*>(__builtin_frame_address(0));
		const tStackBounds& bounds = Bounds();
		return pHere > bounds.m_pLowest ? (size_t)(pHere - bounds.m_pLowest) : 0;
	}

	size_t CScriptStack::GetSize()
	{
		return Bounds().m_Size;
	}

	size_t CScriptStack::GetEntryReserve()
	{
		return Bounds().m_Reserve;
	}
}
