// The Lua heap's cache of small blocks: blocks keep their contents however
// they grow or shrink, across the small sizes and the C allocator's, freed
// small blocks are taken again, and the cache keeps no more than its capacity.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <vector>
#include "LuaScripting/LuaBlockCache.h"

using namespace Tavrin3D;

namespace
{
	void Fill(void* pBlock, size_t size, unsigned char ucSeed)
	{
		for (size_t i = 0; i < size; i++)
			static_cast<unsigned char*>(pBlock)[i] = (unsigned char)(ucSeed + i);
	}

	bool Holds(const void* pBlock, size_t size, unsigned char ucSeed)
	{
		for (size_t i = 0; i < size; i++)
		{
			if (static_cast<const unsigned char*>(pBlock)[i] != (unsigned char)(ucSeed + i))
				return false;
		}
		return true;
	}
}

TEST(LuaBlockCache, BlocksKeepTheirContentsAsTheyGrowAndShrink)
{
	CLuaBlockCache cache;
	// old size -> new size: within a class, across classes, small to large and back.
	const size_t rgSizes[][2] = {
		{ 20, 30 }, { 30, 17 }, { 17, 100 }, { 100, 128 }, { 128, 129 }, { 129, 5000 }, { 5000, 64 }, { 64, 1 },
		{ 1, 300 }, { 300, 200 }, { 200, 48 },
	};
	void* pBlock = cache.Reallocate(nullptr, 0, rgSizes[0][0]);
	ASSERT_NE(nullptr, pBlock);
	Fill(pBlock, rgSizes[0][0], 7);
	for (const auto& sizes : rgSizes)
	{
		SCOPED_TRACE(testing::Message() << sizes[0] << " -> " << sizes[1]);
		void* pNew = cache.Reallocate(pBlock, sizes[0], sizes[1]);
		ASSERT_NE(nullptr, pNew);
		EXPECT_TRUE(Holds(pNew, std::min(sizes[0], sizes[1]), 7));
		// The whole new size is the block's to write.
		Fill(pNew, sizes[1], 7);
		pBlock = pNew;
	}
	EXPECT_EQ(nullptr, cache.Reallocate(pBlock, 48, 0));
}

TEST(LuaBlockCache, FreedSmallBlocksAreTakenAgainUpToTheCapacity)
{
	CLuaBlockCache cache;
	void* pFirst = cache.Reallocate(nullptr, 0, 40);
	cache.Reallocate(pFirst, 40, 0);
	EXPECT_EQ(CLuaBlockCache::ClassSize(40), cache.GetKept());
	// Any size of the class takes it again.
	EXPECT_EQ(pFirst, cache.Reallocate(nullptr, 0, 33));
	EXPECT_EQ(0u, cache.GetKept());
	cache.Reallocate(pFirst, 33, 0);

	// Large blocks are not kept; small ones no further than the capacity.
	cache.Reallocate(cache.Reallocate(nullptr, 0, 1000), 1000, 0);
	EXPECT_EQ(CLuaBlockCache::ClassSize(40), cache.GetKept());
	std::vector<void*> blocks;
	for (size_t i = 0; i < 2 * CLuaBlockCache::CAPACITY / CLuaBlockCache::LARGEST; i++)
		blocks.push_back(cache.Reallocate(nullptr, 0, CLuaBlockCache::LARGEST));
	for (void* pBlock : blocks)
		cache.Reallocate(pBlock, CLuaBlockCache::LARGEST, 0);
	EXPECT_LE(cache.GetKept(), (size_t)CLuaBlockCache::CAPACITY);
	EXPECT_GT(cache.GetKept(), (size_t)CLuaBlockCache::CAPACITY - CLuaBlockCache::LARGEST);
	cache.Clear();
	EXPECT_EQ(0u, cache.GetKept());
}
