#include <gtest/gtest.h>
#include "BanList.h"
#include "BaseServer.h"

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

TEST(ConnectThrottle, LimitsPerAddressAndInAll)
{
	CConnectThrottle throttle;
	uint64_t now = 1000000;
	for (int i = 0; i < CConnectThrottle::PER_ADDRESS; i++)
		EXPECT_TRUE(throttle.Allow("1.1.1.1", now));
	EXPECT_FALSE(throttle.Allow("1.1.1.1", now));
	// Another address still gets its own attempts.
	EXPECT_TRUE(throttle.Allow("2.2.2.2", now));
	// The window passes.
	EXPECT_TRUE(throttle.Allow("1.1.1.1", now + CConnectThrottle::WINDOW_MS));

	// Many addresses together hit the limit in all.
	CConnectThrottle flood;
	int allowed = 0;
	for (int i = 0; i < 100; i++)
		allowed += flood.Allow("10.0.0." + std::to_string(i), now) ? 1 : 0;
	EXPECT_EQ(CConnectThrottle::IN_ALL, allowed);
}
