#include <gtest/gtest.h>
#include <algorithm>
#include <memory>
#include <random>
#include <unordered_set>
#include <vector>
#include "Engine/TavrinObject.h"
#include "Engine/TavrinPointerSet.h"

using namespace Tavrin3D;

namespace
{
	// Every member of the set, as ForEach gives them.
	std::unordered_set<void*> Members(const CPointerSet& set)
	{
		std::unordered_set<void*> members;
		set.ForEach([&](void* p) { EXPECT_TRUE(members.insert(p).second) << "visited twice"; });
		return members;
	}

	void ExpectSame(const CPointerSet& set, const std::unordered_set<void*>& expected, const std::vector<void*>& universe)
	{
		ASSERT_EQ(expected.size(), set.GetCount());
		EXPECT_EQ(expected, Members(set));
		for (void* p : universe)
			ASSERT_EQ(expected.count(p) != 0, set.Contains(p)) << p;
	}

	// Random inserts and erases against a reference set; the chance of an
	// insert goes from high to low and back, so the block grows and shrinks.
	void RunAgainstReference(const std::vector<void*>& universe, int iOperations, uint32 seed)
	{
		std::mt19937 random(seed);
		CPointerSet set;
		std::unordered_set<void*> expected;
		for (int i = 0; i < iOperations; i++)
		{
			void* p = universe[random() % universe.size()];
			bool bInsertPhase = (i / (iOperations / 8)) % 2 == 0;
			bool bInsert = (random() % 10) < (bInsertPhase ? 8u : 2u);
			if (bInsert)
				ASSERT_EQ(expected.insert(p).second, set.Insert(p));
			else
				ASSERT_EQ(expected.erase(p) != 0, set.Erase(p));
			if (universe.size() < 64 || i % 500 == 0)
				ExpectSame(set, expected, universe);
		}
		ExpectSame(set, expected, universe);

		// Emptied one by one, the set gives its block back.
		std::vector<void*> rest(expected.begin(), expected.end());
		std::shuffle(rest.begin(), rest.end(), random);
		for (void* p : rest)
			ASSERT_TRUE(set.Erase(p));
		EXPECT_EQ(0u, set.GetCount());
		EXPECT_EQ(0u, set.GetCapacity());
		EXPECT_FALSE(set.Contains(universe[0]));
	}
}

// Addresses as weak-reference cells have them (8 bytes apart in one block)
// and addresses of separate blocks; large sets, and small ones whose probe
// runs often wrap around the end of the block.
TEST(PointerSet, MatchesReferenceSet)
{
	std::vector<uint64> cells(3000);
	std::vector<std::unique_ptr<uint64>> blocks;
	std::vector<void*> universe;
	for (uint64& cell : cells)
		universe.push_back(&cell);
	for (int i = 0; i < 1000; i++)
	{
		blocks.emplace_back(new uint64());
		universe.push_back(blocks.back().get());
	}
	RunAgainstReference(universe, 40000, 11);

	std::mt19937 random(7);
	for (uint32 round = 0; round < 300; round++)
	{
		std::vector<void*> small;
		for (size_t i = 0, count = 2 + random() % 14; i < count; i++)
			small.push_back(universe[random() % universe.size()]);
		std::sort(small.begin(), small.end());
		small.erase(std::unique(small.begin(), small.end()), small.end());
		RunAgainstReference(small, 200, round);
		if (HasFatalFailure())
			return;
	}
}

TEST(PointerSet, BlockFollowsTheCount)
{
	CPointerSet set;
	std::vector<uint64> cells(1000);
	EXPECT_EQ(0u, set.GetCapacity());
	EXPECT_FALSE(set.Insert(nullptr));
	EXPECT_FALSE(set.Erase(&cells[0]));
	EXPECT_EQ(0u, set.GetCapacity());

	// One member needs no block; more never fill it beyond three quarters.
	ASSERT_TRUE(set.Insert(&cells[0]));
	EXPECT_EQ(0u, set.GetCapacity());
	EXPECT_TRUE(set.Contains(&cells[0]));
	EXPECT_FALSE(set.Insert(&cells[0]));
	for (size_t i = 1; i < cells.size(); i++)
	{
		ASSERT_TRUE(set.Insert(&cells[i]));
		ASSERT_LE(set.GetCount() * 4, set.GetCapacity() * 3);
	}
	EXPECT_FALSE(set.Insert(&cells[5]));
	EXPECT_EQ(1000u, set.GetCount());
	size_t full = set.GetCapacity();

	// Shrinks once few are left, and stays large enough for them.
	for (size_t i = 0; i < 990; i++)
		ASSERT_TRUE(set.Erase(&cells[i]));
	EXPECT_LT(set.GetCapacity(), full / 8);
	EXPECT_LE(set.GetCount() * 4, set.GetCapacity() * 3);
	for (size_t i = 990; i < 1000; i++)
		EXPECT_TRUE(set.Contains(&cells[i]));

	set.Clear();
	EXPECT_EQ(0u, set.GetCount());
	EXPECT_EQ(0u, set.GetCapacity());
	EXPECT_TRUE(set.Insert(&cells[0]));
}

// The registry of a base object: many weak references dropped in any order,
// the rest read null once the object dies.
TEST(PointerSet, WeakReferencesOfOneObject)
{
	CBaseObject* pObject = new CBaseObject();
	std::vector<std::unique_ptr<Weak<CBaseObject>>> weak;
	for (int i = 0; i < 500; i++)
		weak.emplace_back(new Weak<CBaseObject>(pObject));
	EXPECT_EQ(500u, pObject->GetWeakReferenceCount());

	std::mt19937 random(5);
	std::shuffle(weak.begin(), weak.end(), random);
	weak.resize(120);
	EXPECT_EQ(120u, pObject->GetWeakReferenceCount());
	for (auto& pWeak : weak)
		ASSERT_EQ(pObject, pWeak->Get());

	pObject->Release();
	for (auto& pWeak : weak)
		EXPECT_EQ(nullptr, pWeak->Get());
}
