#include <gtest/gtest.h>
#include <vector>
#include "Elements/RelayBlock.h"

namespace
{
	std::vector<uint8_t> Bytes(size_t length, uint8_t first)
	{
		std::vector<uint8_t> bytes(length);
		for (size_t i = 0; i < length; i++)
			bytes[i] = (uint8_t)(first + i);
		return bytes;
	}

	std::vector<uint8_t> Held(const CRelayBlock& block)
	{
		return std::vector<uint8_t>(block.GetData(), block.GetData() + block.GetLength());
	}
}

TEST(RelayBlock, EmptyUntilBytesArrive)
{
	CRelayBlock block;
	EXPECT_EQ(0u, block.GetLength());
	EXPECT_NE(nullptr, block.GetData());
	EXPECT_EQ(0u, block.GetCapacity());

	// An empty block or one over the limit keeps nothing and makes no buffer.
	std::vector<uint8_t> tooLong = Bytes(CRelayBlock::MAX_LENGTH + 1, 1);
	block.Assign(tooLong.data(), 0);
	block.Assign(tooLong.data(), (uint32_t)tooLong.size());
	EXPECT_EQ(0u, block.GetLength());
	EXPECT_EQ(0u, block.GetCapacity());
}

// Blocks of changing lengths read back whole; the buffer only grows.
TEST(RelayBlock, KeepsEachBlockWhole)
{
	CRelayBlock block;
	size_t capacity = 0;
	for (size_t length : { 1, 63, 64, 65, 10, 0, 1000, (int)CRelayBlock::MAX_LENGTH, 3 })
	{
		SCOPED_TRACE(length);
		std::vector<uint8_t> bytes = Bytes(length, (uint8_t)length);
		block.Assign(bytes.data(), (uint32_t)length);
		EXPECT_EQ(bytes, Held(block));
		EXPECT_GE(block.GetCapacity(), length);
		EXPECT_GE(block.GetCapacity(), capacity);
		capacity = block.GetCapacity();
	}
	EXPECT_EQ((size_t)CRelayBlock::MAX_LENGTH, capacity);

	// One over the limit leaves an empty block.
	std::vector<uint8_t> tooLong = Bytes(CRelayBlock::MAX_LENGTH + 1, 9);
	block.Assign(tooLong.data(), (uint32_t)tooLong.size());
	EXPECT_EQ(0u, block.GetLength());
}
