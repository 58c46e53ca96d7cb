// The heap watch: the sanitizers call a hook for every block allocated and
// freed; a build without one gets the same calls from allocator entry points
// of its own that hand every call on to the C library's allocator. The hooks
// run inside the allocator, so they never allocate: the blocks of the
// watching thread are kept in a table mapped once, under a spin lock.
#include "HeapWatch.h"
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVRIN_HEAP_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TAVRIN_HEAP_HOOKS 1
#endif
#endif

#ifdef TAVRIN_HEAP_HOOKS
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
	void (*free_hook)(const volatile void*));
#endif

namespace TestSupport
{
	namespace
	{
		// Blocks of the watching thread held at once: far more than a test's
		// calls keep alive between two collections.
		const size_t TABLE_SIZE = (size_t)1 << 21;

		struct tBlock
		{
			uintptr_t m_Address;   // 0: a free place
			size_t m_Size;
		};

		std::atomic<bool> g_bWatching(false);
		std::atomic<size_t> g_Largest(0);
		std::atomic_flag g_Lock = ATOMIC_FLAG_INIT;
		tBlock* g_pTable = nullptr;
		size_t g_Held = 0;
		bool g_bOverflowed = false;
		thread_local bool t_bWatcher = false;

		class CSpinLock
		{
		public:
			CSpinLock() { while (g_Lock.test_and_set(std::memory_order_acquire)) {} }
			~CSpinLock() { g_Lock.clear(std::memory_order_release); }
		};

		size_t Home(uintptr_t address) { return (size_t)((address >> 4) * 0x9E3779B97F4A7C15ull >> 43) & (TABLE_SIZE - 1); }

		// Open addressing with linear probing; the caller holds the lock.
		void Insert(uintptr_t address, size_t size)
		{
			for (size_t i = Home(address), n = 0; n < TABLE_SIZE / 2; i = (i + 1) & (TABLE_SIZE - 1), n++)
			{
				if (g_pTable[i].m_Address == 0 || g_pTable[i].m_Address == address)
				{
					if (g_pTable[i].m_Address == address)
						g_Held -= g_pTable[i].m_Size;
					g_pTable[i] = tBlock{address, size};
					g_Held += size;
					return;
				}
			}
			g_bOverflowed = true;
		}

		// Takes the block out (moving the ones after it back, so no probe
		// sequence is broken); its size, or false when it is not there.
		bool Remove(uintptr_t address, size_t& size)
		{
			size_t i = Home(address);
			for (size_t n = 0; g_pTable[i].m_Address != address; i = (i + 1) & (TABLE_SIZE - 1), n++)
			{
				if (g_pTable[i].m_Address == 0 || n >= TABLE_SIZE / 2)
					return false;
			}
			size = g_pTable[i].m_Size;
			size_t hole = i;
			for (size_t j = (i + 1) & (TABLE_SIZE - 1); g_pTable[j].m_Address != 0; j = (j + 1) & (TABLE_SIZE - 1))
			{
				size_t home = Home(g_pTable[j].m_Address);
				// The entry may move into the hole when its home is not between the hole and it.
				if (((j - home) & (TABLE_SIZE - 1)) >= ((j - hole) & (TABLE_SIZE - 1)))
				{
					g_pTable[hole] = g_pTable[j];
					hole = j;
				}
			}
			g_pTable[hole] = tBlock{0, 0};
			return true;
		}

		void OnAllocate(const volatile void* p, size_t size)
		{
			if (!p || !g_bWatching.load(std::memory_order_acquire))
				return;
			size_t largest = g_Largest.load(std::memory_order_relaxed);
			while (size > largest && !g_Largest.compare_exchange_weak(largest, size, std::memory_order_relaxed))
			{
			}
			if (!t_bWatcher)
				return;
			CSpinLock lock;
			Insert((uintptr_t)p, size);
		}

		void OnFree(const volatile void* p)
		{
			if (!p || !g_bWatching.load(std::memory_order_acquire))
				return;
			CSpinLock lock;
			size_t size = 0;
			if (Remove((uintptr_t)p, size))
				g_Held -= size;
		}

		bool Install()
		{
#ifdef TAVRIN_HEAP_HOOKS
			static const bool s_bInstalled = __sanitizer_install_malloc_and_free_hooks(OnAllocate, OnFree) != 0;
			return s_bInstalled;
#else
			return true;
#endif
		}
	}

	CHeapWatch::CHeapWatch()
	{
		Install();
		if (!g_pTable)
		{
			void* pTable = mmap(nullptr, TABLE_SIZE * sizeof(tBlock), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
			if (pTable == MAP_FAILED)
				abort();
			g_pTable = static_cast<tBlock*>(pTable);
		}
		{
			CSpinLock lock;
			g_Held = 0;
			g_bOverflowed = false;
		}
		g_Largest.store(0);
		t_bWatcher = true;
		g_bWatching.store(true, std::memory_order_release);
	}

	CHeapWatch::~CHeapWatch()
	{
		g_bWatching.store(false, std::memory_order_release);
		t_bWatcher = false;
		CSpinLock lock;
		for (size_t i = 0; i < TABLE_SIZE; i++)
			g_pTable[i] = tBlock{0, 0};
	}

	bool CHeapWatch::IsAvailable() { return Install(); }

	size_t CHeapWatch::GetLargestBlock() const { return g_Largest.load(); }

	size_t CHeapWatch::GetHeldBytes() const
	{
		CSpinLock lock;
		return g_Held;
	}

	bool CHeapWatch::HasOverflowed() const
	{
		CSpinLock lock;
		return g_bOverflowed;
	}
}

#ifndef TAVRIN_HEAP_HOOKS
// Without a sanitizer the test binary's allocator entry points are these: the
// C library's allocator, with the watch told of every block.
extern "C"
{
	void* __libc_malloc(size_t size);
	void* __libc_calloc(size_t count, size_t size);
	void* __libc_realloc(void* p, size_t size);
	void __libc_free(void* p);

	void* malloc(size_t size)
	{
		void* p = __libc_malloc(size);
		TestSupport::OnAllocate(p, size);
		return p;
	}

	void* calloc(size_t count, size_t size)
	{
		void* p = __libc_calloc(count, size);
		TestSupport::OnAllocate(p, count * size);
		return p;
	}

	void* realloc(void* pOld, size_t size)
	{
		void* p = __libc_realloc(pOld, size);
		if (p || size == 0)
		{
			TestSupport::OnFree(pOld);
			TestSupport::OnAllocate(p, size);
		}
		return p;
	}

	void free(void* p)
	{
		TestSupport::OnFree(p);
		__libc_free(p);
	}
}
#endif
