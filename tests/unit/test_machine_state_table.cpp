#include <gtest/gtest.h>
#include <random>
#include "Multiplayer/MachineStateTable.h"

using namespace Tavrin3D;

namespace
{
	typedef CMachineStateTable T;

	// The table reads back exactly the reference bytes, and its counts, bitmaps
	// and iteration agree with them.
	void ExpectTable(const T& table, const uint8 (&expected)[T::MACHINES])
	{
		uint32 created = 0, alwaysStream = 0;
		bool bOther = false;
		for (size_t i = 0; i < T::MACHINES; i++)
		{
			ASSERT_EQ(expected[i], table.Get(i)) << "machine " << i;
			ASSERT_EQ((expected[i] & T::CREATED) != 0, table.IsCreated(i)) << i;
			ASSERT_EQ((expected[i] & T::CREATED) != 0, ((table.GetCreatedWord(i / 64) >> (i % 64)) & 1) != 0) << i;
			created += (expected[i] & T::CREATED) != 0;
			alwaysStream += (expected[i] & T::ALWAYS_STREAM) != 0;
			bOther |= (expected[i] & ~(T::CREATED | T::DIRTY)) != T::DEFAULT_STATE;
		}
		EXPECT_EQ(created, table.GetCreatedCount());
		EXPECT_EQ(created != 0, table.IsCreatedForAnyone());
		EXPECT_EQ(alwaysStream, table.GetAlwaysStreamCount());
		// The block of the other bits exists exactly while some machine needs it.
		EXPECT_EQ(bOther, table.HasOtherStates());

		// Walking the created machines visits each once, in ascending order.
		int32 previous = -1;
		uint32 visited = 0;
		for (int32 i = table.GetNextCreated(0); i >= 0; i = table.GetNextCreated((size_t)i + 1))
		{
			ASSERT_GT(i, previous);
			ASSERT_TRUE(expected[i] & T::CREATED) << i;
			previous = i;
			visited++;
		}
		EXPECT_EQ(created, visited);
		EXPECT_EQ(-1, table.GetNextCreated(T::MACHINES));
		EXPECT_EQ(0u, table.GetCreatedWord(T::WORDS));
	}
}

TEST(MachineStateTable, StartsAtTheDefaultForEveryMachine)
{
	T table;
	uint8 expected[T::MACHINES];
	for (uint8& uc : expected)
		uc = T::DEFAULT_STATE;
	ExpectTable(table, expected);
	EXPECT_EQ(-1, table.GetNextCreated(0));
}

// Every byte value in every machine slot, and random runs of changes, read
// back as they were stored.
TEST(MachineStateTable, EveryStateOfEveryMachine)
{
	T table;
	uint8 expected[T::MACHINES];
	for (uint8& uc : expected)
		uc = T::DEFAULT_STATE;
	for (size_t i = 0; i < T::MACHINES; i++)
	{
		for (int value = 0; value < 256; value++)
		{
			table.Set(i, (uint8)value);
			expected[i] = (uint8)value;
			ASSERT_EQ((uint8)value, table.Get(i)) << i;
		}
		// Left with a value that depends on the slot: machines differ from
		// each other, and some keep the default.
		uint8 kept = (uint8)((i * 37) & 0xFF);
		if (i % 3 == 0)
			kept = (uint8)(T::DEFAULT_STATE | (i % 2 ? T::CREATED : T::DIRTY));
		table.Set(i, kept);
		expected[i] = kept;
	}
	ExpectTable(table, expected);

	std::mt19937 random(3);
	for (int step = 0; step < 20000; step++)
	{
		size_t i = random() % T::MACHINES;
		uint8 value = (random() % 2) ? (uint8)(random() & 0xFF) : (uint8)(T::DEFAULT_STATE | (random() & 3));
		table.Set(i, value);
		expected[i] = value;
		if (step % 1000 == 0)
			ExpectTable(table, expected);
	}
	ExpectTable(table, expected);

	// Back to the default everywhere: the block of the other bits goes.
	for (size_t i = 0; i < T::MACHINES; i++)
	{
		table.Set(i, T::DEFAULT_STATE);
		expected[i] = T::DEFAULT_STATE;
	}
	ExpectTable(table, expected);
}

TEST(MachineStateTable, CreatedAndDirtyForAll)
{
	T table;
	uint8 expected[T::MACHINES];
	for (size_t i = 0; i < T::MACHINES; i++)
	{
		expected[i] = (uint8)(i % 5 == 0 ? 0xF0 | T::ALWAYS_STREAM : T::DEFAULT_STATE);
		table.Set(i, expected[i]);
	}

	// Only the one bit changes, for every machine; the others are kept.
	table.SetCreatedForAll(true);
	for (uint8& uc : expected)
		uc |= T::CREATED;
	ExpectTable(table, expected);
	table.SetDirtyForAll(true);
	for (uint8& uc : expected)
		uc |= T::DIRTY;
	ExpectTable(table, expected);
	table.SetCreatedForAll(false);
	for (uint8& uc : expected)
		uc &= (uint8)~T::CREATED;
	ExpectTable(table, expected);
	table.SetDirtyForAll(false);
	for (uint8& uc : expected)
		uc &= (uint8)~T::DIRTY;
	ExpectTable(table, expected);

	// The last machine of each 64-bit word and the first of the next.
	for (size_t i : { 63, 64, 127, 128, 255 })
	{
		table.Set(i, (uint8)(table.Get(i) | T::CREATED));
		expected[i] |= T::CREATED;
	}
	ExpectTable(table, expected);
	EXPECT_EQ(63, table.GetNextCreated(0));
	EXPECT_EQ(64, table.GetNextCreated(64));
	EXPECT_EQ(127, table.GetNextCreated(65));
	EXPECT_EQ(255, table.GetNextCreated(129));
}

// The created and dirty bits changed alone, mixed with whole bytes, change
// only their own bit of their own machine.
TEST(MachineStateTable, CreatedAndDirtyAloneKeepEverythingElse)
{
	T table;
	uint8 expected[T::MACHINES];
	for (uint8& uc : expected)
		uc = T::DEFAULT_STATE;
	std::mt19937 random(11);
	for (int step = 0; step < 20000; step++)
	{
		size_t i = random() % T::MACHINES;
		bool bValue = random() % 2;
		switch (random() % 3)
		{
		case 0:
			table.SetCreated(i, bValue);
			expected[i] = (uint8)(bValue ? expected[i] | T::CREATED : expected[i] & ~T::CREATED);
			break;
		case 1:
			table.SetDirty(i, bValue);
			expected[i] = (uint8)(bValue ? expected[i] | T::DIRTY : expected[i] & ~T::DIRTY);
			break;
		default:
			expected[i] = (random() % 2) ? (uint8)(random() & 0xFF) : (uint8)(T::DEFAULT_STATE | (random() & 3));
			table.Set(i, expected[i]);
			break;
		}
		ASSERT_EQ((expected[i] & T::DIRTY) != 0, table.IsDirty(i)) << i;
		if (step % 1000 == 0)
			ExpectTable(table, expected);
	}
	ExpectTable(table, expected);
}
