// One line per cause and interval: the first error of a cause is logged, the
// same cause within the interval only counted, and its next line tells how
// many were held back; causes are told apart by their whole text, and the
// remembered causes stay bounded.
#include <gtest/gtest.h>
#include <string>
#include "Engine/RepeatedErrors.h"

using namespace Tavrin3D;

TEST(RepeatedErrors, ACauseGetsOneLinePerInterval)
{
	CRepeatedErrors errors;
	const std::string a = "main.lua:4: failing again", b = "main.lua:5: failing again";
	uint32 held = 99;
	EXPECT_TRUE(errors.Admit(a.data(), a.size(), 1000, held));
	EXPECT_EQ(0u, held);
	// Another place is another cause.
	EXPECT_TRUE(errors.Admit(b.data(), b.size(), 1001, held));
	for (uint64 t = 1002; t < 1000 + CRepeatedErrors::INTERVAL_MS; t += 10)
		EXPECT_FALSE(errors.Admit(a.data(), a.size(), t, held)) << t;
	EXPECT_TRUE(errors.Admit(a.data(), a.size(), 1000 + CRepeatedErrors::INTERVAL_MS, held));
	EXPECT_EQ((CRepeatedErrors::INTERVAL_MS - 2) / 10 + 1, held);
	// The count starts again from the line that told it.
	EXPECT_FALSE(errors.Admit(a.data(), a.size(), 1000 + CRepeatedErrors::INTERVAL_MS + 1, held));
	EXPECT_TRUE(errors.Admit(a.data(), a.size(), 1000 + 2 * CRepeatedErrors::INTERVAL_MS + 1, held));
	EXPECT_EQ(1u, held);
}

TEST(RepeatedErrors, TheCausesRememberedStayBounded)
{
	CRepeatedErrors errors;
	uint32 held = 0;
	// Far more distinct causes than are remembered, all within one interval:
	// each gets its line, and the oldest are forgotten rather than kept.
	for (size_t i = 0; i < 4 * CRepeatedErrors::MAX_CAUSES; i++)
	{
		std::string cause = "cause " + std::to_string(i);
		EXPECT_TRUE(errors.Admit(cause.data(), cause.size(), 5000, held)) << i;
	}
	// A recent cause still counts as seen when the table has room.
	std::string last = "cause " + std::to_string(4 * CRepeatedErrors::MAX_CAUSES - 1);
	EXPECT_FALSE(errors.Admit(last.data(), last.size(), 5001, held));
}
