#include <gtest/gtest.h>
#include "BanList.h"

TEST(BanList, ExpiryAndPermanentBans)
{
	CBanList bans;
	const uint64_t now = 10000;
	bans.Add("10.0.0.1", 0, now);          // permanent
	bans.Add("10.0.0.2", 5000, now);       // until 15000
	EXPECT_TRUE(bans.IsBanned("10.0.0.1", now + 100000000000ull));
	EXPECT_TRUE(bans.IsBanned("10.0.0.2", 14999));
	EXPECT_FALSE(bans.IsBanned("10.0.0.3", now));
	EXPECT_EQ(2u, bans.GetCount());
	// An expired ban is removed by the check that finds it.
	EXPECT_FALSE(bans.IsBanned("10.0.0.2", 15000));
	EXPECT_EQ(1u, bans.GetCount());
	// Far beyond 32 bits of milliseconds (49.7 days) nothing wraps.
	const uint64_t later = 60ull * 24 * 3600 * 1000;
	bans.Add("10.0.0.4", 1000, later);
	EXPECT_TRUE(bans.IsBanned("10.0.0.4", later + 999));
	EXPECT_FALSE(bans.IsBanned("10.0.0.4", later + 1000));
	EXPECT_TRUE(bans.Remove("10.0.0.1"));
	EXPECT_FALSE(bans.IsBanned("10.0.0.1", now));
}
